// Fixtures of the import flow's tests: a service with its import collaborators over a
// fixed server list, and artifacts made by the export packer from a source directory.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "dashboard/artifact/pack.h"
#include "dashboard/import.h"
#include "dashboard/service.h"

namespace qov::dashboard::testing {

inline importgate::Candidate Server(std::string alias, std::string command,
                                    std::string source = "") {
  importgate::Candidate c;
  c.alias = std::move(alias);
  c.enabled = true;
  c.declaration.command = std::move(command);
  c.declaration.source = std::move(source);
  return c;
}

// The catalog answers "brimvale" at version 1.0.0 for every source.
inline ImportDeps FakeImportDeps(const std::string& project_dir,
                                 std::shared_ptr<std::vector<importgate::Candidate>> servers,
                                 importstage::AreaOptions area_options = {}) {
  importgate::ConfiguredServersFunc list = [servers] { return *servers; };
  registry::ClassifyProvenanceFunc classify =
      [](const base::Context&, const registry::ServerDeclaration& d,
         const registry::RequirementLabel&) -> Result<registry::ProvenanceTag> {
    return registry::ProvenanceTag{"brimvale", d.source, ""};
  };
  registry::ResolveEffectiveVersionFunc resolve =
      [](const base::Context&, const registry::ServerDeclaration&,
         const registry::RequirementLabel&) -> Result<registry::EffectiveVersion> {
    return registry::EffectiveVersion{"1.0.0", "https://registry.test", {"1.0.0"}, {}};
  };
  ImportDeps deps;
  deps.schema = std::make_shared<importgate::SchemaGate>(importgate::NewSchemaGate("1"));
  deps.satisfaction = std::make_shared<importgate::SatisfactionChecker>(
      importgate::NewSatisfactionChecker(list, classify, resolve));
  deps.alias_mapper = std::make_shared<importgate::Mapper>(list);
  deps.area = std::make_shared<importstage::Area>(importstage::Root(project_dir), project_dir,
                                                  std::move(area_options));
  return deps;
}

// Packs <source_dir> (dashboard.json and its files) the way an export does.
inline Result<std::string> PackDashboard(const std::string& source_dir) {
  Result<artifact::WalkResult> walk = artifact::Walk(source_dir, "");
  if (!walk) return Fail(walk.error());
  Result<std::string> bytes = artifact::PackBytes(walk->entries, walk->pool, walk->roots);
  (void)walk->roots.Close();
  return bytes;
}

// A source directory holding `manifest` as dashboard.json and the given files.
inline Result<std::string> PackFixture(
    const std::string& source_dir, std::string_view manifest,
    const std::vector<std::pair<std::string, std::string>>& files) {
  if (Error err = base::MkdirAll(source_dir, 0750)) return Fail(err);
  if (Error err = base::WriteFileAtomic(source_dir + "/dashboard.json", manifest, 0644))
    return Fail(err);
  for (const auto& [name, text] : files) {
    const std::string path = source_dir + "/" + name;
    if (Error err = base::MkdirAll(base::DirName(path), 0750)) return Fail(err);
    if (Error err = base::WriteFileAtomic(path, text, 0644)) return Fail(err);
  }
  return PackDashboard(source_dir);
}

}  // namespace qov::dashboard::testing
