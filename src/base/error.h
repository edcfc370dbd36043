// Errors as values.
//
// An `Error` is either empty (no error, the default) or a handle to an immutable
// node: a message, the errors it wraps, and optionally a typed payload. Nodes are
// shared, so copying an error is cheap and identity is stable: a sentinel made once
// with `Error::New` is recognised anywhere it travels with `Is`, however deeply it
// was wrapped. A typed payload (`Error::Typed(value)`) is recovered with `As<T>`.
//
//   inline const Error kErrNotFound = Error::New("not found");
//   Error e = Wrap(kErrNotFound, "loading alias");      // "loading alias: not found"
//   Is(e, kErrNotFound) == true
//
// The texts follow the conventions the program's messages were written in: a wrap
// "context: %w" puts the wrapped text after a colon; `Join` puts texts on lines.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace qov::base {

class Error;

namespace detail {
struct ErrorNode {
  explicit ErrorNode(std::string m, std::vector<Error> c);
  virtual ~ErrorNode();
  std::string message;
  std::vector<Error> causes;
  // Typed payload access, overridden by TypedNode<T>.
  virtual const void* Payload(const std::type_info&) const { return nullptr; }
};
}  // namespace detail

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with this text and no cause. Each call makes a distinct identity.
  static Error New(std::string message);
  // An error with its own full text that wraps `cause` (Go's "...%w..." forms).
  static Error WithCause(std::string message, Error cause);
  // The same with several causes (each matched by `Is` and `As`).
  static Error WithCauses(std::string message, std::vector<Error> causes);
  // An error whose payload is `value`; T must have `std::string Message() const`.
  // The payload's own cause, if any, can be given to keep `Is` working through it.
  template <class T>
  static Error Typed(T value, Error cause = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // The full text ("" for no error).
  const std::string& Message() const;
  // The errors this one wraps directly.
  const std::vector<Error>& Causes() const;

  // Identity: two errors are the same when they share their node.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> n) : node_(std::move(n)) {}
  template <class U>
  friend const U* As(const Error& err);
  std::shared_ptr<const detail::ErrorNode> node_;
};

// What an operation that fails returns:
//  - one that yields a value returns `Result<T>`: the value, or the error that stopped it;
//  - one that yields nothing returns `Error` itself, empty on success (`Error Close()`,
//    `Error Serve(const Context&)`), never `Result<void>`.
// Both are [[nodiscard]]: dropping one is a compiler warning. Where ignoring a failure is
// right, say so with a `(void)` cast and a comment that says why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // What the monadic operations of std::expected (and_then, transform) give back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Shorthand to return an error from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// "prefix: <cause>"; an empty cause stays empty (nothing to wrap).
Error Wrap(Error cause, std::string_view prefix);

// fmt-style wrap: the format is applied to the arguments, then ": <cause>" follows.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  if (!cause) return cause;
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// A new error from a format, without a cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// One error that matches each of `errs`; its text is their texts on separate lines.
// Empty errors are skipped; none left gives no error; a single one is returned as is.
Error Join(std::vector<Error> errs);

// True when `err` or anything it wraps is `target` (by identity).
bool Is(const Error& err, const Error& target);

// The first payload of type T in `err`'s tree (depth first), or nullptr.
template <class U>
const U* As(const Error& err) {
  if (!err) return nullptr;
  if (const void* p = err.node_->Payload(typeid(U))) return static_cast<const U*>(p);
  for (const Error& c : err.node_->causes)
    if (const U* found = As<U>(c)) return found;
  return nullptr;
}

// An error from errno-style codes: the text is strerror's ("no such file or directory"
// lower-cased the way Go's syscall texts are). Use `Errno(err)` to read the code back.
Error FromErrno(int code);
// "op path: <errno text>" as the os package phrases path errors.
Error PathError(std::string_view op, std::string_view path, int code);
// The errno behind `err`, or 0.
int Errno(const Error& err);

struct ErrnoPayload {
  int code;
  std::string Message() const;
};

// --- implementation of Typed ---
namespace detail {
template <class T>
struct TypedNode final : ErrorNode {
  TypedNode(T v, std::vector<Error> c)
      : ErrorNode(v.Message(), std::move(c)), value(std::move(v)) {}
  const void* Payload(const std::type_info& t) const override {
    return t == typeid(T) ? &value : nullptr;
  }
  T value;
};
}  // namespace detail

template <class T>
Error Error::Typed(T value, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<const detail::TypedNode<T>>(std::move(value), std::move(causes)));
}

}  // namespace qov::base

template <>
struct fmt::formatter<qov::base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class FormatContext>
  auto format(const qov::base::Error& e, FormatContext& ctx) const {
    std::string_view text = e ? std::string_view(e.Message()) : std::string_view("<nil>");
    auto out = ctx.out();
    for (char c : text) *out++ = c;
    return out;
  }
};
