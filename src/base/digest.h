// Message digests (SHA-256 and SHA-1) of byte strings, and their hex form.
//
// SHA-1 is here only for name-based (version 5) UUIDs, which are defined over it; use
// SHA-256 for anything new.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qov::base {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;

Sha256Digest Sha256(std::string_view data);
Sha1Digest Sha1(std::string_view data);

// Lower-case hex, two digits a byte.
std::string HexEncode(std::span<const uint8_t> bytes);

}  // namespace qov::base
