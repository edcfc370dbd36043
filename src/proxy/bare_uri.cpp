/*
 * Decides what happens to a resource URI that may lack its server prefix. Both ways in, the read
 * middleware and rejectBareInboundURI, take one snapshot of the side index, let a URI with a known
 * alias through, and otherwise collect the owners from that same snapshot. The number of owners
 * then settles the outcome: the middleware rewrites the request when there is exactly one, while
 * refuseBareURI refuses whatever the count. Each decision on a bare URI is logged before the
 * request moves on or the error is returned.
 */
#include "proxy/bare_uri.h"

#include <algorithm>

#include "base/check.h"
#include "base/json.h"
#include "proxy/names.h"
#include "uritemplate/uri_template.h"

namespace qov::proxy {
namespace {

constexpr std::string_view kRead = "resources/read";

// The remainder of `stored` after "<alias>+", or nullopt when it is not under it.
std::optional<std::string_view> underPrefix(std::string_view stored, std::string_view alias) {
  // The separator must follow the alias directly, so alias "al" does not claim "alpha+x": what
  // follows "al" there is "pha+x". The first test also guarantees that substr starts within the
  // text.
  if (!stored.starts_with(alias) || !stored.substr(alias.size()).starts_with(kURISeparator))
    return std::nullopt;
  // The result is a view into `stored`, so the caller has to keep that string alive while using
  // it.
  return stored.substr(alias.size() + kURISeparator.size());
}

// The single-owner reason is reached only through refuseBareURI, because the middleware rewrites
// that case and returns before it asks for a reason.
ResolveReason reasonForOwners(size_t owners) {
  if (owners == 0) return ResolveReason::kUnattributable;
  if (owners == 1) return ResolveReason::kRequiresPrefixed;
  return ResolveReason::kAmbiguous;
}

// The URI of read parameters, or nullopt when the parameters are absent or no read.
std::optional<std::string> readURI(const base::json::RawJson& params) {
  // The kind is checked before the member lookup, so parameters such as [] count as no read
  // instead of being searched for "uri".
  if (params.empty() || base::json::KindOf(params) != base::json::Kind::kObject)
    return std::nullopt;
  auto raw = base::json::Member(params, "uri");
  if (!raw) return std::nullopt;
  // A "uri" that is not a string, such as 42, also ends as nullopt, and the middleware then hands
  // the request on for the next handler to judge.
  return base::json::AsString(*raw);
}

}  // namespace

ResolveLogger::ResolveLogger(std::optional<logging::Logger> logger)
    : logger_((logger ? *logger : logging::Default()).Component("proxy")) {}

void ResolveLogger::logResolved(const base::Context& ctx, lifecycle::Surface surface,
                                std::string_view method, std::string_view uri,
                                std::string_view owner) const {
  logger_.Log(ctx, logging::Level::kDebug, "bare resource URI resolved",
              logging::String("surface", lifecycle::String(surface)),
              logging::String("method", method), logging::String("uri", uri),
              logging::String("server", owner));
}

void ResolveLogger::logRejected(const base::Context& ctx, lifecycle::Surface surface,
                                std::string_view method, std::string_view uri,
                                ResolveReason reason) const {
  logger_.Log(ctx, levelForReason(reason), "bare resource URI rejected",
              logging::String("surface", lifecycle::String(surface)),
              logging::String("method", method), logging::String("uri", uri),
              logging::String("reason", String(reason)));
}

logging::Level levelForReason(ResolveReason reason) {
  return reason == ResolveReason::kUnattributable ? logging::Level::kWarn : logging::Level::kDebug;
}

AliasSet aliasSetFromSnapshot(const std::vector<ResourceSnapshotEntry>& snapshot) {
  AliasSet out;
  for (const auto& e : snapshot) out.insert(e.alias);
  return out;
}

std::vector<std::string> aliasRosterFromSnapshot(
    const std::vector<ResourceSnapshotEntry>& snapshot) {
  std::vector<std::string> out;
  out.reserve(snapshot.size());
  for (const auto& e : snapshot) out.push_back(e.alias);
  std::sort(out.begin(), out.end());
  return out;
}

bool classifyPrefixed(std::string_view uri, const AliasSet& aliases) {
  size_t plus = uri.find(kURISeparator);
  if (plus == std::string_view::npos) return false;
  return aliases.contains(uri.substr(0, plus));
}

bool templateMatches(std::string_view uri_template, std::string_view uri) {
  auto parsed = uritemplate::Template::Parse(uri_template);
  // A template that fails to parse counts as no match, so the caller's loop goes on to the
  // server's other templates.
  if (!parsed) return false;
  return parsed->Match(uri).has_value();
}

bool entryOwnsBareURI(std::string_view uri, std::string_view alias,
                      const std::vector<mcp::JsonObject>& resources,
                      const std::vector<mcp::JsonObject>& resource_templates) {
  for (const auto& r : resources) {
    // The string needs a name of its own because `rest` points into it.
    std::string stored = r.GetString("uri");
    auto rest = underPrefix(stored, alias);
    if (rest && *rest == uri) return true;
  }
  for (const auto& t : resource_templates) {
    std::string stored = t.GetString("uriTemplate");
    auto rest = underPrefix(stored, alias);
    if (rest && templateMatches(*rest, uri)) return true;
  }
  return false;
}

std::vector<std::string> resolveBareOwners(std::string_view uri,
                                           const std::vector<ResourceSnapshotEntry>& snapshot) {
  std::vector<std::string> owners;
  for (const auto& e : snapshot)
    if (entryOwnsBareURI(uri, e.alias, e.resources, e.resource_templates))
      owners.push_back(e.alias);
  // std::unique drops only neighbouring duplicates, so the sort has to come first. The count after
  // it picks the outcome, and an alias listed twice would otherwise look ambiguous.
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  return owners;
}

base::Error refuseBareURI(const base::Context& ctx,
                          const std::vector<ResourceSnapshotEntry>& snapshot,
                          const ResolveLogger& logger, lifecycle::Surface surface,
                          std::string_view method, std::string_view uri) {
  std::vector<std::string> owners = resolveBareOwners(uri, snapshot);
  logger.logRejected(ctx, surface, method, uri, reasonForOwners(owners.size()));
  // The flag true admits a single owner in this error. The middleware passes false, having already
  // dealt with that case.
  return newBareResolutionError(ctx, uri, owners, true, aliasRosterFromSnapshot(snapshot));
}

base::Error rejectBareInboundURI(const base::Context& ctx, const SideIndex& index,
                                 const ResolveLogger& logger, lifecycle::Surface surface,
                                 std::string_view method, std::string_view uri) {
  // One snapshot serves the prefix check, the owner search and the roster in the error, so a
  // commit to the index in between cannot make them disagree.
  std::vector<ResourceSnapshotEntry> snapshot = index.SnapshotResources();
  if (classifyPrefixed(uri, aliasSetFromSnapshot(snapshot))) return {};
  return refuseBareURI(ctx, snapshot, logger, surface, method, uri);
}

mcp::ReceivingMiddleware NewBareReadMiddleware(std::shared_ptr<SideIndex> index,
                                               lifecycle::Surface surface,
                                               std::optional<logging::Logger> logger) {
  // The handler dereferences the index on each bare or prefixed read without testing it, so a null
  // one is caught here, at construction.
  if (!index) base::Fatal("proxy: bare-read middleware built without a side index");
  auto log = std::make_shared<const ResolveLogger>(std::move(logger));
  return [index = std::move(index), surface, log](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [index, surface, log, next = std::move(next)](
               const base::Context& ctx,
               mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
      // Other methods leave before the snapshot is taken and so do not pay for it.
      if (req.method != kRead) return next(ctx, req);
      std::optional<std::string> uri = readURI(req.params);
      if (!uri) return next(ctx, req);
      std::vector<ResourceSnapshotEntry> snapshot = index->SnapshotResources();
      if (classifyPrefixed(*uri, aliasSetFromSnapshot(snapshot))) return next(ctx, req);
      std::vector<std::string> owners = resolveBareOwners(*uri, snapshot);
      if (owners.size() == 1) {
        // The parameters are replaced inside the request itself, so the next handler sees the
        // prefixed URI. `uri` is a separate string and still holds what the client sent, which is
        // what the log line below records.
        req.params = base::json::WithMember(req.params, "uri",
                                            base::json::String(PrefixURI(owners.front(), *uri)));
        log->logResolved(ctx, surface, kRead, *uri, owners.front());
        return next(ctx, req);
      }
      // Here the owner count is zero or at least two, and `next` is not called.
      log->logRejected(ctx, surface, kRead, *uri, reasonForOwners(owners.size()));
      return base::Fail(
          newBareResolutionError(ctx, *uri, owners, false, aliasRosterFromSnapshot(snapshot)));
    };
  };
}

}  // namespace qov::proxy
