// The stdio surface's handlers for `resources/subscribe`, `resources/unsubscribe` and
// `completion/complete`, shaped for the slots of mcp::ServerOptions.
//
// The client names downstream resources and prompts by their prefixed names; each
// handler finds the owning alias, takes the surface's admission hold and carries the
// request to that server's current session under the downstream name. Subscriptions go
// through the SubscriptionTracker so that repeated subscriptions reach the server once;
// completions go straight to the server. A bare resource URI is refused here even with
// a single owner (see bare_uri.h).
//
// An unsubscribe is bounded on its own: the admission wait and the downstream call get
// 5 s that the client's cancellation does not cut short, so a client that gives up
// cannot leave a count that no longer matches what it holds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "lifecycle/state.h"
#include "logging/logger.h"
#include "mcp/server.h"
#include "proxy/deps.h"
#include "proxy/dispatch.h"
#include "proxy/side_index.h"
#include "proxy/subscriptions.h"

namespace qov::proxy {

// What a completion reference of another type gets; compare by identity.
inline const base::Error kErrUnknownCompletionRefType =
    base::Error::New("unknown completion ref type");

// How long an unsubscribe may wait for admission and the server, whatever the client does.
inline constexpr std::chrono::seconds kUnsubscribeBound{5};

// The handler shapes of the server's subscribe/unsubscribe and completion slots.
using SubscriptionHandler =
    std::function<base::Error(const base::Context&, const mcp::ServerRequest&)>;
using CompletionHandler = std::function<base::Result<base::json::RawJson>(
    const base::Context&, const mcp::ServerRequest&)>;

// `querier`, `tracker` and `index` are required; `logger` none is the process default.
SubscriptionHandler NewSubscribeHandler(std::shared_ptr<SessionProviderQuerier> querier,
                                        std::shared_ptr<SubscriptionTracker> tracker,
                                        std::shared_ptr<SideIndex> index, AdmitFor admit_for,
                                        lifecycle::Surface surface,
                                        std::optional<logging::Logger> logger);
SubscriptionHandler NewUnsubscribeHandler(std::shared_ptr<SessionProviderQuerier> querier,
                                          std::shared_ptr<SubscriptionTracker> tracker,
                                          std::shared_ptr<SideIndex> index, AdmitFor admit_for,
                                          lifecycle::Surface surface,
                                          std::optional<logging::Logger> logger);

// `surface` gives the health querier (required), the tracer provider and server-meta
// lookup (either may be null) and the surface; its Reader is not used.
CompletionHandler NewCompletionHandler(std::shared_ptr<SessionProviderQuerier> querier,
                                       std::shared_ptr<SideIndex> index, AdmitFor admit_for,
                                       std::optional<logging::Logger> logger, SurfaceDeps surface);

// One WARN record {server, uri, error}, written even when `ctx` has ended.
void warnUnsubscribe(const base::Context& ctx, const logging::Logger& logger,
                     std::string_view message, std::string_view alias, std::string_view uri,
                     const base::Error& err);

}  // namespace qov::proxy
