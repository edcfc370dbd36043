// The first two import gates: the dashboard schema version and the dashboard runtime API
// version that an uploaded artifact declares, against what this program understands.
//
// Each refusal is a typed error with a finished diagnostic for people and the facts
// behind it; the gates keep no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qov::dashboard::importgate {

extern const base::Error kErrSchemaNewer;
extern const base::Error kErrRuntimeVersionNotServed;

enum class SchemaVerdict { kNewer = 0, kEqual = 1, kOlder = 2 };

// The artifact declares a schema newer than this program understands. Matches
// kErrSchemaNewer.
struct SchemaNewerError {
  std::string declared;
  std::string supported;
  std::string diagnostic;
  std::string Message() const;
};

class SchemaGate {
 public:
  // `current` is a positive decimal; anything else is a wiring fault and stops the program.
  explicit SchemaGate(std::string_view current);
  const std::string& Current() const { return current_text_; }
  // The verdict, with a SchemaNewerError for a newer version. `declared` has passed the
  // artifact-form check (a positive decimal without a leading zero).
  std::pair<SchemaVerdict, base::Error> Check(std::string_view declared) const;

 private:
  uint64_t current_;
  std::string current_text_;
};

SchemaGate NewSchemaGate(std::string_view current);
std::string SchemaNewerDiagnostic(std::string_view declared, std::string_view supported);

// The dashboard runtime API versions this program serves.
inline constexpr std::array<std::string_view, 1> kServedRuntimeVersions = {"1"};

// The artifact records no runtime version, or one not served. Matches
// kErrRuntimeVersionNotServed.
struct RuntimeVersionUnsupportedError {
  std::string declared;  // empty when the artifact records none
  std::vector<std::string> served;
  std::string diagnostic;
  bool Declares() const { return !declared.empty(); }
  std::string Message() const;
};

// None when `declared` is one of the served versions; else the refusal.
base::Error GateRuntimeVersion(std::string_view declared);
base::Error GateRuntimeVersion(std::string_view declared, std::span<const std::string_view> served);

}  // namespace qov::dashboard::importgate
