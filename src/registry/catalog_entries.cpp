// Entry lookups of the catalog service: reads of the published snapshot only.
#include <optional>

#include <nlohmann/json.hpp>

#include "registry/catalog_service.h"
#include "registry/version.h"

namespace qov::registry {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

const Error kErrMinVersionIncompatible = Error::New("min-version incompatible");

std::string MinVersionError::Message() const {
  return source + " requires QOV " + required + " (running " + running +
         "): " + kErrMinVersionIncompatible.Message();
}

Error NewMinVersionError(std::string required, std::string running, std::string source) {
  return Error::Typed(MinVersionError{std::move(required), std::move(running), std::move(source)},
                      kErrMinVersionIncompatible);
}

namespace {

inline constexpr std::string_view kMarkersMetaKey = "com.brimvale.qov/markers";

// Every record of `source` in the first cache (in snapshot order, only the pinned one
// when a URL is given) that holds it, and that cache's URL.
struct Collected {
  std::vector<ServerResponse> records;
  std::string registry_url;
};
Collected collect(const CacheList& caches, std::string_view source, std::string_view registry_url) {
  Collected out;
  for (const RegistryCache& cache : caches) {
    if (!registry_url.empty() && cache.registry_url != registry_url) continue;
    for (const ServerResponse& record : cache.servers)
      if (record.server.name == source) out.records.push_back(record);
    if (!out.records.empty()) {
      out.registry_url = cache.registry_url;
      break;
    }
  }
  return out;
}

std::vector<std::string> markers(const std::string& server_meta) {
  std::vector<std::string> out;
  if (server_meta.empty()) return out;
  nlohmann::json meta = nlohmann::json::parse(server_meta, nullptr, false);
  if (!meta.is_object()) return out;
  auto it = meta.find(std::string(kMarkersMetaKey));
  if (it == meta.end() || !it->is_array()) return out;
  for (const nlohmann::json& element : *it) {
    if (!element.is_object()) continue;
    auto file = element.find("file");
    if (file != element.end() && file->is_string()) out.push_back(file->get<std::string>());
  }
  return out;
}

std::string statusOf(const ServerResponse& record) {
  std::string status = OfficialMeta(record).status;
  return status.empty() ? "active" : status;
}

// Newest first; a pair that does not both read as versions goes by byte order. The
// order is not transitive across readable and unreadable texts, so this is an insertion
// sort, which stays well defined (and stable) whatever the comparison answers; a
// source has few versions.
void sortNewestFirst(std::vector<VersionInfo>& versions) {
  auto before = [](const VersionInfo& a, const VersionInfo& b) {
    Result<int> c = CompareServerVersions(a.version, b.version);
    if (!c) return a.version > b.version;
    return *c > 0;
  };
  for (size_t i = 1; i < versions.size(); ++i) {
    VersionInfo moving = std::move(versions[i]);
    size_t j = i;
    while (j > 0 && before(moving, versions[j - 1])) {
      versions[j] = std::move(versions[j - 1]);
      --j;
    }
    versions[j] = std::move(moving);
  }
}

}  // namespace

Result<CatalogEntry> CatalogService::GetEntry(const Context& ctx, std::string_view source,
                                              std::string_view version,
                                              std::string_view registry_url) const {
  if (Error err = snapshotGate()->Wait(ctx)) return Fail(err);
  std::shared_ptr<const CacheList> caches = caches_.load();
  Collected found = collect(*caches, source, registry_url);
  if (found.records.empty()) return Fail(kErrSourceUnavailable);

  Result<Resolution> resolved = ResolveVersion(found.records, version, /*allow_deleted=*/false);
  if (!resolved) return Fail(resolved.error());
  const ServerResponse& chosen = resolved->record;
  const ServerJSON& server = chosen.server;

  Result<PackageSelection> selection = SelectPackage(server);
  if (!selection) {
    if (base::Is(selection.error(), kErrNoCompatiblePackage))
      return Fail(base::Wrapf(kErrNoCompatiblePackage, "{} {}", source, server.version));
    return Fail(selection.error());
  }

  MinVersionCheck gate = CheckQOVMinVersion(server.meta, opts_.qov_version);
  if (!gate.compatible)
    return Fail(NewMinVersionError(gate.required, opts_.qov_version, std::string(source)));

  CatalogEntry entry;
  entry.source = std::string(source);
  entry.version = server.version;
  entry.title = server.title;
  entry.description = server.description;
  entry.registry_url = found.registry_url;
  const Package* package = selection->package ? &*selection->package : nullptr;
  if (package) {
    entry.package_type = package->registry_type;
    entry.package_identifier = package->identifier;
  }
  entry.execution = std::move(selection->meta);
  entry.settings_schema = BuildSettingsSchema(package, server.remotes);
  entry.status = statusOf(chosen);
  entry.markers = markers(server.meta);
  entry.min_version = gate.required;
  entry.warnings = std::move(resolved->warnings);
  entry.all_secret_slots = CollectAllSecretSlots(chosen);
  return entry;
}

std::vector<VersionInfo> CatalogService::AvailableVersions(const Context& ctx,
                                                           std::string_view source,
                                                           std::string_view registry_url) const {
  if (snapshotGate()->Wait(ctx)) return {};
  std::shared_ptr<const CacheList> caches = caches_.load();
  Collected found = collect(*caches, source, registry_url);
  std::vector<VersionInfo> out;
  for (const ServerResponse& record : found.records)
    out.push_back({record.server.version, OfficialMeta(record).is_latest, statusOf(record)});
  sortNewestFirst(out);
  return out;
}

}  // namespace qov::registry
