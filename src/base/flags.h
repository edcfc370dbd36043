// A small command-line flag parser for long flags (`--name value`, `--name=value`).
//
// The rules are those users know from GNU-style tools: flags and positional arguments
// may be mixed, `--` ends the flags, a boolean flag takes a value only as `--name=v`
// (so `--log-stderr false` leaves the flag on and `false` is a positional argument),
// and `-h` or `--help`, when not declared, are a help request: the usage callback runs
// and `Parse` returns `kErrHelp`.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qov::base {

extern const Error kErrHelp;  // "help requested"

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Declares a flag that writes into `*target`, which receives the default now.
  void String(std::string name, std::string* target, std::string default_value, std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);

  // Called on a help request, before Parse returns kErrHelp.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses the arguments after the program name. Errors name the offending flag.
  Error Parse(const std::vector<std::string>& args);

  // True when the flag was given on the command line (also with its default value).
  bool Changed(std::string_view name) const;
  // The positional arguments, in order.
  const std::vector<std::string>& Args() const { return args_; }
  // One line per flag in name order: "      --name string   usage (default "x")".
  std::string FlagUsages() const;
  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string default_text;
    std::string usage;
    bool changed = false;
  };
  Error set(const std::string& name, Flag& f, std::string_view value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);

}  // namespace qov::base
