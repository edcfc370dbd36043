// Dashboard components: the built-ins of the kit, the project's shared pool under
// .qov/ui-components and a dashboard's own components directory, listed as one
// list, and new pool components written from a fixed template.
//
// A dashboard-local file hides a pool file of the same base name for that dashboard,
// the way the bundler resolves "@components/Name". Component files are read and
// written through the directory itself, never through a symbolic link, so a link in
// the pool cannot make the store read or write a file outside it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dashboard/component.h"
#include "dashboard/service.h"
#include "logging/logger.h"

namespace qov::dashboard {

// "component already exists", wrapped as "%w: %q" with the component name.
extern const Error kErrComponentExists;

// The store's critical sections as the component operations use them: a read section
// and a write section (which first brings .gitignore and .qov up to date).
class Sections {
 public:
  virtual ~Sections() = default;
  virtual Error WithSection(const base::Context& ctx, const std::function<Error()>& op) = 0;
  virtual Error WithWriteSection(const base::Context& ctx, const std::function<Error()>& op) = 0;
};

struct ComponentsOptions {
  std::string components_dir{};  // <project>/.qov/ui-components
  std::string dashboards_dir{};  // <project>/.qov/dashboards
  Sections* sections = nullptr;  // required; outlives the Components
  logging::Logger logger{};
  DirReader dir_reader{};    // default ReadDirSorted
  FsyncDirFunc fsync_dir{};  // default base::SyncDir
};

class Components {
 public:
  explicit Components(ComponentsOptions options);

  // Writes <pool>/<name>.jsx from the template. The name must be PascalCase; an
  // existing entry of that name in the pool (file, directory or link) is refused.
  Result<Component> CreateComponent(const base::Context& ctx, std::string_view name,
                                    std::string_view description,
                                    const std::vector<std::string>& props);
  // Built-ins, then (for a named dashboard) its own components, then the pool, filtered
  // by `query` (a case-insensitive substring; empty = all) and ordered: built-ins by
  // name, then file components by name.
  Result<std::vector<Component>> ListComponents(const base::Context& ctx, std::string_view query,
                                                std::string_view dashboard);

 private:
  struct ComponentFile {
    std::string base;
    Component component;
  };
  Result<std::vector<ComponentFile>> readComponentDirLocked(const std::string& dir);

  ComponentsOptions opts_;
};

// The built-in rows only, filtered and ordered; no disk, no lock.
std::vector<Component> builtinListing(std::string_view query);

struct JSDoc {
  std::string description;
  std::optional<std::vector<std::string>> props;  // absent when no @props line gave one
};
// The first /** ... */ block's @description and @props lines.
JSDoc parseJSDoc(std::string_view text);

struct FallbackMetadata {
  std::string name;
  std::string description;
};
// The first exported PascalCase function and the // comment lines right above it.
FallbackMetadata extractFallbackMetadata(std::string_view text);

// The components whose name, description, props or source text hold `query`, compared
// in lower case; file components without a match there are searched in their file.
std::vector<Component> filterComponents(const std::vector<Component>& list, std::string_view query);
// Stable: built-ins before user components, then by name in byte order.
void sortComponents(std::vector<Component>& list);

// The template CreateComponent writes.
std::string ComponentTemplate(std::string_view name, std::string_view description,
                              const std::vector<std::string>& props);

// Unicode lower case of UTF-8 text (bytes that are not UTF-8 are kept).
std::string ToLowerUnicode(std::string_view text);

}  // namespace qov::dashboard
