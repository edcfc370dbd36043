// Programming errors that must stop the program at once: an impossible state reached,
// a component built without what it cannot work without.
//
//   QOV_CHECK(capacity >= 1);
//       // fatal: src/base/channel.h:<line>: check failed: capacity >= 1
//   QOV_CHECK(provider, "the middleware was built without a tracer provider");
//   QOV_UNREACHABLE(fmt::format("unhandled Layer({})", int(layer)));
//
// Checks are never compiled out: the condition is always evaluated, the message only
// when the check fails. Failures the program can meet in normal operation (bad input, a
// missing file, a peer that went away) are errors, not checks.
#pragma once

#include <source_location>
#include <string_view>

namespace qov::base {

// Writes "fatal: <file>:<line>: <message>" to standard error and aborts.
[[noreturn]] void Fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

namespace detail {
[[noreturn]] void CheckFailed(std::source_location where, std::string_view condition);
[[noreturn]] void CheckFailed(std::source_location where, std::string_view condition,
                              std::string_view message);
}  // namespace detail

}  // namespace qov::base

// Aborts with the source location and `message` (or the condition's text) unless `cond`.
#define QOV_CHECK(cond, ...)                                                                   \
  (static_cast<bool>(cond) ? static_cast<void>(0)                                              \
                           : ::qov::base::detail::CheckFailed(std::source_location::current(), \
                                                              #cond __VA_OPT__(, __VA_ARGS__)))

// Marks a state the program never reaches; reaching it aborts with `message`.
#define QOV_UNREACHABLE(message) ::qov::base::Fatal(message, std::source_location::current())
