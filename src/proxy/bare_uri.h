// Resource URIs that arrive without their server's "<alias>+" prefix.
//
// Every downstream resource is offered on a surface under its prefixed URI, yet a
// client may still send the server's own URI. A `resources/read` on the stdio surface
// is forgiven when exactly one server owns such a bare URI: the middleware rewrites it
// to that server's prefixed URI before routing. Subscriptions and completion references
// are never rewritten: a subscription made under a guessed owner would outlive the
// guess, so those requests are refused and the refusal names the URI to use.
//
// Ownership is judged on a snapshot of the side index taken per request: a server owns
// a bare URI when one of its resources has exactly that URI or one of its resource
// templates matches it. Nothing is cached between requests.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lifecycle/state.h"
#include "logging/logger.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "proxy/errors.h"
#include "proxy/side_index.h"

namespace qov::proxy {

using AliasSet = std::set<std::string, std::less<>>;

// The DEBUG and WARN records of the bare-URI decisions, on the given logger (or the
// process default) under component "proxy". Read-only once built.
class ResolveLogger {
 public:
  explicit ResolveLogger(std::optional<logging::Logger> logger = std::nullopt);

  // DEBUG "bare resource URI resolved" {surface, method, uri, server}.
  void logResolved(const base::Context& ctx, lifecycle::Surface surface, std::string_view method,
                   std::string_view uri, std::string_view owner) const;
  // "bare resource URI rejected" {surface, method, uri, reason} at levelForReason.
  void logRejected(const base::Context& ctx, lifecycle::Surface surface, std::string_view method,
                   std::string_view uri, ResolveReason reason) const;

 private:
  logging::Logger logger_;
};

// WARN for a URI nobody owns (likely a client mistake worth seeing), DEBUG otherwise.
logging::Level levelForReason(ResolveReason reason);

// Rewrites a bare URI of `resources/read` to its single owner's prefixed URI, and
// answers a bare URI with no owner or several owners with the bare-URI error; every
// other message passes untouched. `index` is required.
mcp::ReceivingMiddleware NewBareReadMiddleware(std::shared_ptr<SideIndex> index,
                                               lifecycle::Surface surface,
                                               std::optional<logging::Logger> logger);

// For subscribe and unsubscribe: no error when `uri` is prefixed by a known alias,
// else the bare-URI error (one owner included: it gets "requires_prefixed").
base::Error rejectBareInboundURI(const base::Context& ctx, const SideIndex& index,
                                 const ResolveLogger& logger, lifecycle::Surface surface,
                                 std::string_view method, std::string_view uri);

// The refusal of a bare URI judged against `snapshot`, with one owner allowed, logged
// as rejected. Shared by rejectBareInboundURI and the completion handler.
base::Error refuseBareURI(const base::Context& ctx,
                          const std::vector<ResourceSnapshotEntry>& snapshot,
                          const ResolveLogger& logger, lifecycle::Surface surface,
                          std::string_view method, std::string_view uri);

AliasSet aliasSetFromSnapshot(const std::vector<ResourceSnapshotEntry>& snapshot);
// Ascending byte order.
std::vector<std::string> aliasRosterFromSnapshot(
    const std::vector<ResourceSnapshotEntry>& snapshot);

// Prefixed exactly when the text before the first "+" is a known alias. A "+" after an
// unknown word is part of a bare URI.
bool classifyPrefixed(std::string_view uri, const AliasSet& aliases);

// Every alias that owns `uri`, once each, ascending.
std::vector<std::string> resolveBareOwners(std::string_view uri,
                                           const std::vector<ResourceSnapshotEntry>& snapshot);

// Whether the alias's stored (prefixed) resources or templates own the bare `uri`.
// Entries not under the alias's own prefix are skipped.
bool entryOwnsBareURI(std::string_view uri, std::string_view alias,
                      const std::vector<mcp::JsonObject>& resources,
                      const std::vector<mcp::JsonObject>& resource_templates);

// Whether the whole of `uri` fits the RFC 6570 template; a template that does not
// parse matches nothing.
bool templateMatches(std::string_view uri_template, std::string_view uri);

}  // namespace qov::proxy
