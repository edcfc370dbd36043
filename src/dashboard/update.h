// The inputs, result and refusals of the two dashboard updates (Service::UpdateMetadata
// and Service::UpdateDashboard).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qov::dashboard {

// Display metadata changes; an absent field leaves the stored value alone.
struct MetadataUpdate {
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  std::optional<std::string> type{};               // stored lower-cased
  std::optional<std::vector<std::string>> tags{};  // an empty list clears the tags
};

// What the agent's update tool may change.
struct DashboardUpdate : MetadataUpdate {
  std::optional<std::string> entry{};  // a bare .jsx file name
  // The complete set of declared names (an empty list declares no server); absent
  // leaves the declaration alone.
  std::optional<std::vector<std::string>> requirements{};
  std::map<std::string, std::string, std::less<>> notes{};     // empty text removes the note
  std::map<std::string, std::string, std::less<>> bindings{};  // empty or self removes it
};

struct UpdateResult {
  bool upgraded = false;     // this call performed the one-time upgrade
  std::string preserved_id;  // the id the upgrade kept; empty when it minted one
  bool operator==(const UpdateResult&) const = default;
};

// An update stopped on a pre-manifest dashboard. Unwraps to
// kErrPredatesManifest; text "dashboard predates the requirements manifest: \"name\"".
struct Pre026StopError {
  std::string name;
  std::vector<std::string> candidates;  // configured aliases found in the source, sorted
  bool build_failed = false;            // no scan was made; candidates is empty
  std::string Message() const;
};

// Notes or bindings naming requirements that are not declared. Unwraps to
// kErrValidation; text "validation error: <param> names no declared requirement".
struct UndeclaredKeysError {
  std::string param;                 // "notes" or "bindings"
  std::vector<std::string> unknown;  // sorted
  std::vector<std::string> current;  // the declared names, sorted
  std::string Message() const;
};

}  // namespace qov::dashboard
