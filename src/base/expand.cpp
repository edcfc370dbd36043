#include "base/expand.h"

#include <algorithm>
#include <utility>

namespace qov::base {
namespace {

bool isShellSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name at the start of `s` (the text after a "$") and how many bytes it
// takes. An empty name with a width means bad syntax whose bytes are dropped; an empty
// name without one leaves the "$" in place.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] != '}') continue;
      if (i == 1) return {{}, 2};  // "${}"
      return {s.substr(1, i - 1), i + 1};
    }
    return {{}, 1};  // "${" without its "}"
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string ExpandVariables(
    std::string_view value,
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::string out;
  out.reserve(value.size());
  size_t copied = 0;
  for (size_t j = 0; j < value.size(); ++j) {
    if (value[j] != '$' || j + 1 >= value.size()) continue;
    out.append(value.substr(copied, j - copied));
    auto [name, width] = shellName(value.substr(j + 1));
    if (!name.empty()) {
      if (auto found = lookup(name)) out += *found;
    } else if (width == 0) {
      out.push_back('$');
    }
    j += width;
    copied = j + 1;
  }
  out.append(value.substr(std::min(copied, value.size())));
  return out;
}

}  // namespace qov::base
