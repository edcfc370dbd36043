// SingleFlight<K, V>: collapses concurrent calls for the same key into one.
//
// The first caller for a key runs the function; callers that arrive while it runs wait
// for it and get a copy of its result instead of running their own. Once the call
// completes the key is forgotten, so the next caller runs the function afresh: this
// de-duplicates work in flight, it does not cache.
//
//   SingleFlight<std::string, Manifest> loads;
//   Result<Manifest> m = loads.Do(ctx, name, [&] { return LoadManifest(ctx, name); });
//
// A waiter whose context ends stops waiting with the context's error; the running
// call goes on for the others, so the function should honour a context of its own.
// V must be copyable. A function that throws is reported to every
// caller as the error "call panicked: <what>".
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/wait.h"

namespace qov::base {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Runs `fn` for `key` unless a call for it is already running, in which case that
  // call's result is returned (or the error of `ctx` if it ends first). `*shared` (when
  // given) tells whether the result went to more than one caller: always true for a
  // waiter, true for the runner when anyone waited on it.
  Result<V> Do(const Context& ctx, const K& key, std::function<Result<V>()> fn,
               bool* shared = nullptr) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->waiters;
      if (!WaitOrDone(ctx, lock, cv_, [&] { return call->result.has_value(); })) {
        --call->waiters;
        return Fail(ctx.Err());
      }
      if (shared) *shared = true;
      return *call->result;
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();

    Result<V> result = invoke(fn);

    lock.lock();
    // Forget may have dropped the key, and a newer call may hold it now.
    if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
    if (shared) *shared = call->waiters > 0;
    if (call->waiters == 0) return result;
    call->result = result;
    cv_.notify_all();
    return result;
  }

  // Drops the running call for `key`, if any: later callers start a new call, while
  // those already waiting still get the old one's result.
  void Forget(const K& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

 private:
  struct Call {
    int waiters = 0;                  // guarded by mu_
    std::optional<Result<V>> result;  // guarded by mu_; set once the call completes
  };

  static Result<V> invoke(const std::function<Result<V>()>& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return Fail(Errorf("call panicked: {}", e.what()));
    } catch (...) {
      return Fail(Error::New("call panicked: unknown exception"));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;  // with mu_: a call completed or a waiter's context ended
  std::unordered_map<K, std::shared_ptr<Call>, Hash, KeyEqual> calls_;  // guarded by mu_
};

}  // namespace qov::base
