// One row of a component listing: a built-in of the component kit or a file component of
// the project's shared pool or of one dashboard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qov::dashboard {

inline constexpr std::string_view kSourceBuiltin = "builtin";
inline constexpr std::string_view kSourceUser = "user";
inline constexpr std::string_view kBuiltinImportPath = "/qov/components.js";

struct Component {
  std::string name;
  std::string description;         // always written, may be empty
  std::vector<std::string> props;  // left out when empty
  std::string source;              // "builtin" or "user"
  std::string import_path;
  std::string file_path;  // always written; empty for built-ins
  // The kit file's whole text for built-ins (static storage, shared by every row of the
  // file), empty for file components. Search text only: never written out.
  std::string_view source_code;
  std::string resolved_root;  // "dashboard" or "pool", only in a listing for one dashboard
  std::string shadowed_path;  // the pool file a dashboard-local component hides

  bool operator==(const Component&) const = default;
};

// The row as a JSON object with the keys `name`, `description`, `props` (when any),
// `source`, `import_path`, `file_path` (when with_file_path), `resolved_root` and
// `shadowed_path` (when set).
std::string ComponentJson(const Component& component, bool with_file_path = true);

}  // namespace qov::dashboard
