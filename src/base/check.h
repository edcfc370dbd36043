// Programming errors that must stop the program at once: an impossible state reached,
// a component built without what it cannot work without.
#pragma once

#include <string_view>

namespace qov::base {

// Writes "fatal: <message>" to standard error and aborts.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace qov::base
