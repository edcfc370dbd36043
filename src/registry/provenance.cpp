#include "registry/provenance.h"

#include "registry/catalog_service.h"
#include "registry/version.h"

namespace qov::registry {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

const Error kErrCatalogUnavailable = Error::New("registry catalog unavailable");
const Error kErrSourceNotInCatalog = Error::New("source not found in any catalog");
const Error kErrVersionConstraintInvalid =
    Error::New("configured version is not a version constraint");
const Error kErrCachedVersionUnparseable = Error::New("cached entry version does not parse");
const Error kErrNoVersionOperand = Error::New("declaration has no version operand");

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

std::string CatalogUnavailableError::Message() const {
  return kErrCatalogUnavailable.Message() + ": " + (source.empty() ? joined(registries) : source);
}
std::string SourceNotInCatalogError::Message() const {
  return kErrSourceNotInCatalog.Message() + ": " + source;
}
std::string VersionConstraintInvalidError::Message() const {
  return kErrVersionConstraintInvalid.Message() + ": " + constraint;
}
std::string VersionUnavailableError::Message() const {
  return kErrVersionUnavailable.Message() + ": " + source;
}
std::string CachedVersionUnparseableError::Message() const {
  return kErrCachedVersionUnparseable.Message() + ": " + version;
}

struct CatalogService::DecidingRegistry {
  std::string url;
  std::string cache_path;
  bool builtin = false;
};

struct CatalogService::DecidingMatch {
  DecidingRegistry registry;
  CacheFile file;
};

std::vector<CatalogService::DecidingRegistry> CatalogService::registrySnapshot() const {
  std::shared_lock lock(registries_mu_);
  std::vector<DecidingRegistry> out;
  for (const RegistryConfig& r : registries_)
    out.push_back({r.url, r.cache_path, builtin_ && builtin_->url == r.url});
  return out;
}

Result<CatalogService::DecidingMatch> CatalogService::matchDecidingCache(
    const Context& ctx, const ServerDeclaration& declaration, const RequirementLabel& label) const {
  std::vector<DecidingRegistry> deciding = registrySnapshot();
  if (!declaration.registry.empty()) {
    std::vector<DecidingRegistry> pinned;
    for (const DecidingRegistry& r : deciding)
      if (r.url == declaration.registry) pinned.push_back(r);
    if (pinned.empty())
      return Fail(Error::Typed(CatalogUnavailableError{label.local_name,
                                                       label.alias,
                                                       declaration.source,
                                                       {declaration.registry},
                                                       {declaration.registry}},
                               kErrCatalogUnavailable));
    deciding = std::move(pinned);
  }

  std::vector<std::string> unreadable, searched;
  for (const DecidingRegistry& r : deciding) {
    Result<std::optional<CacheFile>> file = opts_.cache_file_reader(ctx, r.cache_path);
    if (!file || !*file) {
      unreadable.push_back(r.url);
      continue;
    }
    searched.push_back(r.url);
    bool holds = false;
    for (const ServerResponse& record : (*file)->servers)
      if (record.server.name == declaration.source) {
        holds = true;
        break;
      }
    if (!holds) continue;
    if (unreadable.empty()) return DecidingMatch{r, std::move(**file)};
    // An earlier registry might hold the source too: the decision is unsure.
    unreadable.push_back(r.url);
    break;
  }
  if (!unreadable.empty())
    return Fail(Error::Typed(
        CatalogUnavailableError{label.local_name, label.alias, declaration.source, unreadable, {}},
        kErrCatalogUnavailable));
  return Fail(Error::Typed(
      SourceNotInCatalogError{label.local_name, label.alias, declaration.source, searched},
      kErrSourceNotInCatalog));
}

Result<ProvenanceTag> CatalogService::ClassifyProvenance(const Context& ctx,
                                                         const ServerDeclaration& declaration,
                                                         const RequirementLabel& label) const {
  if (declaration.source.empty()) return ProvenanceTag{std::string(kProvenanceCustom), "", ""};
  Result<DecidingMatch> match = matchDecidingCache(ctx, declaration, label);
  if (!match) return Fail(match.error());
  if (match->registry.builtin)
    return ProvenanceTag{std::string(kProvenanceBrimvale), declaration.source, ""};
  return ProvenanceTag{std::string(kProvenanceExternal), declaration.source, match->registry.url};
}

Result<EffectiveVersion> CatalogService::ResolveEffectiveVersion(
    const Context& ctx, const ServerDeclaration& declaration, const RequirementLabel& label) const {
  if (declaration.source.empty()) return Fail(kErrNoVersionOperand);
  Result<DecidingMatch> match = matchDecidingCache(ctx, declaration, label);
  if (!match) return Fail(match.error());
  const std::string& url = match->registry.url;

  std::vector<ServerResponse> records;
  std::vector<std::string> available;
  for (const ServerResponse& record : match->file.servers)
    if (record.server.name == declaration.source) {
      records.push_back(record);
      available.push_back(record.server.version);
    }

  if (!declaration.version.empty() && !Constraint::Parse(declaration.version))
    return Fail(Error::Typed(
        VersionConstraintInvalidError{label.local_name, label.alias, declaration.source, url,
                                      declaration.version, available},
        kErrVersionConstraintInvalid));

  Result<Resolution> resolved =
      ResolveVersion(records, declaration.version, /*allow_deleted=*/true);
  if (!resolved) {
    if (base::Is(resolved.error(), kErrVersionUnavailable))
      return Fail(
          Error::Typed(VersionUnavailableError{label.local_name, label.alias, declaration.source,
                                               url, declaration.version, available},
                       kErrVersionUnavailable));
    return Fail(resolved.error());
  }
  const std::string& chosen = resolved->record.server.version;
  if (!ParseSemVer(chosen))
    return Fail(Error::Typed(
        CachedVersionUnparseableError{label.local_name, label.alias, declaration.source, url,
                                      chosen, declaration.version, available},
        kErrCachedVersionUnparseable));
  return EffectiveVersion{chosen, url, std::move(available), std::move(resolved->warnings)};
}

}  // namespace qov::registry
