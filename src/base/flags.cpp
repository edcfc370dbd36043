/*
 * Parses long command-line flags and writes their values straight into variables owned by the
 * caller. Declaring a flag stores its default in the target and records the pointer in `flags_`;
 * `Parse` then looks names up in that map and passes values to `set`, which converts and stores
 * them. Flags must therefore be declared before `Parse`, and their targets must outlive it.
 * Parsing stops at the first error or help request, and values stored before that point stay.
 */
#include "base/flags.h"

#include <algorithm>

#include "base/format.h"

namespace qov::base {

const Error kErrHelp = Error::New("help requested");

// The default is copied to the target before it is moved into the flag, which keeps its text for
// the usage listing. Declaring a name again replaces the earlier entry.
void FlagSet::String(std::string name, std::string* target, std::string default_value,
                     std::string usage) {
  *target = default_value;
  Flag f;
  f.str = target;
  f.default_text = std::move(default_value);
  f.usage = std::move(usage);
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  Flag f;
  f.is_bool = true;
  f.boolean = target;
  f.default_text = default_value ? "true" : "false";
  f.usage = std::move(usage);
  flags_[std::move(name)] = std::move(f);
}

// Only these exact spellings count, so `tRUE`, `yes` and an empty string are errors.
Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return Fail(Error::New(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(s))));
}

// A value that does not parse leaves both the target and `changed` as they were. The parse error
// is kept as the cause besides being quoted in the text.
Error FlagSet::set(const std::string& name, Flag& f, std::string_view value) {
  if (f.is_bool) {
    auto parsed = ParseBool(value);
    if (!parsed)
      return Error::WithCause(fmt::format("invalid argument {} for {} flag: {}", Quote(value),
                                          Quote("--" + name), parsed.error().Message()),
                              parsed.error());
    *f.boolean = *parsed;
  } else {
    *f.str = std::string(value);
  }
  f.changed = true;
  return {};
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the positional arguments start afresh; targets and `changed` marks from an earlier call
  // are kept.
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone `-` and an empty argument are too short to be flags, so they are positional.
    if (a.size() < 2 || a[0] != '-') {
      args_.push_back(a);
      continue;
    }
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (a[1] != '-') {
      // Only long flags are declared; a lone -h (or a cluster starting with h) asks for help.
      if (a[1] == 'h') {
        if (usage_) usage_();
        return kErrHelp;
      }
      return Errorf("unknown shorthand flag: '{}' in {}", a[1], a);
    }
    std::string_view body = std::string_view(a).substr(2);
    // The first `=` splits, so `--log-file=a=b` gives the value `a=b`. Without one, `eq` is `npos`
    // and the name is the whole body.
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup failed, so a declared `help` flag is treated like any other.
      if (name == "help") {
        if (usage_) usage_();
        return kErrHelp;
      }
      return Errorf("unknown flag: --{}", name);
    }
    Flag& f = it->second;
    if (eq != std::string_view::npos) {
      if (Error err = set(name, f, body.substr(eq + 1))) return err;
    } else if (f.is_bool) {
      if (Error err = set(name, f, "true")) return err;
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even `--version`, and the increment
      // keeps the loop from reading it again.
      if (Error err = set(name, f, args[++i])) return err;
    } else {
      return Errorf("flag needs an argument: --{}", name);
    }
  }
  return {};
}

// The map's transparent comparison lets a `string_view` be looked up without building a string.
bool FlagSet::Changed(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.changed;
}

std::string FlagSet::FlagUsages() const {
  std::vector<std::pair<std::string, const Flag*>> heads;
  size_t widest = 0;
  for (const auto& [name, f] : flags_) {
    std::string head = "      --" + name + (f.is_bool ? "" : " string");
    widest = std::max(widest, head.size());
    heads.emplace_back(std::move(head), &f);
  }
  std::string out;
  for (const auto& [head, f] : heads) {
    out += head;
    // Usage texts start three columns after the longest head. With a longest head of 24, one of 18
    // gets 9 spaces.
    out.append(widest + 3 - head.size(), ' ');
    out += f->usage;
    // Defaults of `false` and the empty string are left out as they tell the reader nothing.
    if (f->is_bool ? f->default_text != "false" : !f->default_text.empty())
      out += f->is_bool ? " (default " + f->default_text + ")"
                        : " (default " + Quote(f->default_text) + ")";
    out += '\n';
  }
  return out;
}

}  // namespace qov::base
