// Context: cancellation with a cause, deadlines and request-scoped values.
//
// A `Context` is a cheap, copyable handle. Cancelling a context cancels every context
// derived from it; a deadline cancels it when the time comes (with
// `kErrDeadlineExceeded`). `WithoutCancel` keeps the values but none of the
// cancellation. Every blocking wait in the program takes a context, so the wait ends
// when the context does: waits are built on `OnDone`, which runs a callback once when
// the context ends, or on `WaitUntil`.
//
//   auto [ctx, cancel] = WithTimeout(parent, 2s);
//   if (Error err = lock.Acquire(ctx)) ...      // ends with kErrDeadlineExceeded
//   cancel();                                   // releases the context's resources
//
// A `CancelFunc` left uncalled is fine: the context is released with its last handle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace qov::base {

using Clock = std::chrono::steady_clock;

// The errors of an ended context ("context canceled", "context deadline exceeded").
extern const Error kErrCanceled;
extern const Error kErrDeadlineExceeded;

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

// A typed key for context values; identity is the key object's address, so define
// keys as constants with static storage (`inline const ContextKey<Writer*> kOutputKey{"output"};`).
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

// Unregisters an `OnDone` callback when destroyed or stopped. Once `Stop` has
// returned the callback is not running and will never run.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&&) noexcept;
  DoneCallback& operator=(DoneCallback&&) noexcept;
  ~DoneCallback();
  // True when the callback was still pending (so it will now never run).
  bool Stop();

 private:
  friend class Context;
  DoneCallback(std::shared_ptr<detail::CancelState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

struct CancelableContext;

class Context {
 public:
  // The background context: never ends, holds no values.
  Context();
  static Context Background() { return Context(); }

  // True once the context has ended. Never blocks.
  bool Done() const;
  // Empty until the context ends; then kErrCanceled or kErrDeadlineExceeded.
  Error Err() const;
  // Why the context ended: the cause given to the cancel function, else Err().
  Error Cause() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `until` passes; true when the context ended.
  bool WaitUntil(Clock::time_point until) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Blocks until the context ends. Only for contexts that can end.
  void Wait() const;

  // Runs `fn` once when the context ends, on the thread that ends it (at once on this
  // thread when it has already ended). `fn` must not block for long.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return withValue(&key, std::make_shared<const T>(std::move(value)));
  }

 private:
  friend struct CancelFunc;
  friend struct CancelableContext WithCancel(const Context&);
  friend struct CancelableContext WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<const detail::ContextNode> n) : node_(std::move(n)) {}
  static CancelableContext derive(const Context& parent, std::optional<Clock::time_point> deadline);
  const void* lookup(const void* key) const;
  Context withValue(const void* key, std::shared_ptr<const void> value) const;
  std::shared_ptr<const detail::ContextNode> node_;
};

// Cancels its context (and every context derived from it). The first call wins; the
// cause is what `Cause()` reports (kErrCanceled when empty). Safe from any thread.
struct CancelFunc {
  void operator()(Error cause = {}) const;
  std::shared_ptr<detail::CancelState> state;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);
template <class Rep, class Period>
CancelableContext WithTimeout(const Context& parent, std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}
// The parent's values without its cancellation or deadline.
Context WithoutCancel(const Context& parent);

// Waits `d` unless the context ends first; returns the context's error then, else none.
template <class Rep, class Period>
Error Sleep(const Context& ctx, std::chrono::duration<Rep, Period> d) {
  return ctx.WaitFor(d) ? ctx.Err() : Error{};
}

}  // namespace qov::base
