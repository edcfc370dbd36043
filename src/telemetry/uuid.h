// RFC 4122 UUIDs: random ones (version 4) and name-based ones (version 5, SHA-1).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::telemetry {

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  // The canonical 36-character lower-case form.
  std::string String() const;
  bool operator==(const Uuid&) const = default;
};

// A random UUID. A failing random source cannot be worked around: the process aborts.
Uuid NewRandomUuid();
// The name-based UUID of `name` in `ns`: the same inputs always give the same UUID.
Uuid NewSha1Uuid(const Uuid& ns, std::string_view name);
// The canonical form (hexadecimal digits of either case): "invalid UUID length: %d"
// or "invalid UUID format" otherwise.
base::Result<Uuid> ParseUuid(std::string_view text);

}  // namespace qov::telemetry
