// Arguments of async host functions, checked and copied before the host body runs.
//
// When a script calls an async host function, each argument yields three things on the
// loop thread: its text as the script would print it, a check whether it is JSON data
// (with an account of every part that is not), and a copy that shares nothing with the
// script. The body, on a thread of its own, sees only these: the script may go on
// changing its objects meanwhile.
//
// The copy is the argument's JSON text in the sandbox JSON form (json_form.h). Parts
// that are not JSON data (NaN, functions, a structure that contains itself) are written
// as null there; `NotDispatchable` tells whether there were any, and where:
//
//   callTool("srv__t", {when: NaN, cb() {}})
//   args.NotDispatchable(1, "args") == "args.cb is a function and args.when is NaN"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/vm/host_value.h"

namespace qov::sandbox {

// A check stops recording after this many offending places (and then reports only
// that there were more).
inline constexpr size_t kMaxArgFaults = 100;

// One offending place below an argument.
struct argFault {
  // Steps from the argument down: ".name", "[\"key\"]", "[index]"; empty for the
  // argument itself.
  std::string path;
  // What the value is ("NaN", "a function", "a Proxy"); empty for a cycle.
  std::string what;
  // For a cycle: the path of the enclosing container the value refers back to.
  std::string target;
};

// The outcome of checking one argument.
struct argFaults {
  std::vector<argFault> list;  // at most kMaxArgFaults; empty on overflow
  bool overflow = false;       // more than kMaxArgFaults places were found

  // The offending places as one text under the argument's `name`, sorted by path:
  // "args.a is NaN, args.f is a function and args.self references args"; empty when
  // the argument is JSON data.
  std::string reason(std::string_view name) const;
};

class AsyncArgs {
 public:
  AsyncArgs() = default;
  // All three of one length: one entry per argument the script passed.
  AsyncArgs(std::vector<std::optional<std::string>> values, std::vector<std::string> texts,
            std::vector<argFaults> faults);

  // Read-only and safe on any thread.
  size_t Len() const { return texts_.size(); }
  // The JSON text of the argument's copy; none for undefined, null and a missing one.
  const std::optional<std::string>& Value(size_t index) const;
  // The argument converted to text by the script's rules; "undefined" when missing.
  std::string Text(size_t index) const;
  // Empty when the argument is missing or is JSON data; else its fault text under
  // `name`.
  std::string NotDispatchable(size_t index, std::string_view name) const;

 private:
  std::vector<std::optional<std::string>> values_;
  std::vector<std::string> texts_;
  std::vector<argFaults> faults_;
};

// The check of one exported argument. A container reached again without a cycle is
// walked once when clean; a faulty one is reported under every path that reaches it.
argFaults scanArg(const vm::HostValue& value);

// The argument's copy: its lenient JSON text, none for none. Fails with the run's
// memory-limit error when the text would exceed `max_bytes`.
base::Result<std::optional<std::string>> plainCopy(const vm::HostValue& value, size_t max_bytes);

// "x", "x and y", "x, y and z".
std::string joinClauses(const std::vector<std::string>& clauses);

// The path step for an object key: ".key" for an identifier, else ["key"] quoted.
std::string keyStep(std::string_view key);

}  // namespace qov::sandbox
