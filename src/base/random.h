// Random bytes from the kernel, for identifiers that must not repeat or be guessed.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace qov::base {

// Fills all of `out` from the kernel's random source (getrandom(2)), waiting at most once,
// early in boot, for the source to be seeded. A failure is the errno behind it
// (`Errno(err)`); `out` is then partly filled and must not be used.
Error RandomBytes(std::span<uint8_t> out);

}  // namespace qov::base
