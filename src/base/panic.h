// Texts that describe a fault caught by `catch (...)`: what was thrown, and where the
// catching thread stands. Supervisors and request dispatchers log both when they
// recover from an exception that a component let escape.
#pragma once

#include <cstddef>
#include <string>

namespace qov::base {

// The exception being handled, as text: what() of a std::exception, the text of a
// thrown string, else the thrown type ("exception of type int"). Call it inside a
// catch handler; elsewhere it gives "no exception".
std::string CurrentExceptionText();

// The calling thread's stack, one frame a line (innermost first), cut after the last
// whole line that fits in `max_bytes`. The program's own frames are named from its
// file's symbol table (as offsets when the file has none), shared libraries' from
// their exported symbols.
std::string StackTrace(size_t max_bytes = 65535);

}  // namespace qov::base
