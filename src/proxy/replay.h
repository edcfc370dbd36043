// Putting the client's subscriptions back after a downstream server got a new session.
//
// A new session knows none of the subscriptions its predecessor held. Each alias's
// server service runs a post-initialisation callback right after publishing a session;
// the callback re-subscribes every tracked URI of the alias on that session, each under
// a shared admission hold and inside the pair's tracker section. Only the current
// session's refusal drops an entry: a refusal from a session the server has already
// replaced, or a call that reached no session, keeps it for the next session.
//
// The same machinery re-arms a subscribe that settled on a session the server replaced
// while the subscribe was in flight.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "lifecycle/server_service.h"
#include "lifecycle/session.h"
#include "logging/logger.h"
#include "proxy/subscriptions.h"

namespace qov::proxy {

// One replay attempt of (alias, downstream URI) on an armed session.
class ReplayArm {
 public:
  ReplayArm(std::string alias, std::string uri, logging::Logger logger,
            std::shared_ptr<lifecycle::SessionProvider> provider, lifecycle::SessionSample armed);

  // Sends `resources/subscribe` on the armed session: kEvict only for a refusal by the
  // session that still stands; every other failure keeps the entry.
  ReplayOutcome Send(const base::Context& ctx) const;
  // True when the armed session is the provider's current one, same generation (never
  // for an arm without a session or with generation 0).
  bool SessionStands() const;

 private:
  std::string alias_;
  std::string uri_;
  logging::Logger logger_;
  std::shared_ptr<lifecycle::SessionProvider> provider_;
  lifecycle::SessionSample armed_;
};

// The alias's post-initialisation callback: when the capabilities announce resources,
// replays every tracked URI of the alias in ascending order (the first error ends the
// pass and is returned), then calls `on_refresh` (may be empty). `tracker` and
// `provider` are required; an empty `admit_shared` takes no hold.
lifecycle::PostInitCallback BuildPostInitCallback(
    std::string alias, std::shared_ptr<SubscriptionTracker> tracker,
    std::shared_ptr<lifecycle::SessionProvider> provider, admission::Admit admit_shared,
    std::optional<logging::Logger> logger, std::function<void()> on_refresh);

// After a subscribe settled on `settled`: when the server has replaced that session
// since, replays the URI on the current one. Outcomes are logged only.
void rearmSupersededEstablishment(const base::Context& ctx, SubscriptionTracker& tracker,
                                  const std::shared_ptr<lifecycle::SessionProvider>& provider,
                                  const logging::Logger& logger, std::string_view alias,
                                  std::string_view uri, const lifecycle::SessionSample& settled);

// `session` with the current generation when it is the current session, else with 0
// (such an arm never counts as standing).
lifecycle::SessionSample armedSample(const lifecycle::SessionProvider& provider,
                                     const lifecycle::ClientSessionPtr& session);

// True when the server answered with a JSON-RPC error; a closed connection is not a
// refusal, whatever else the error holds.
bool serverDeclined(const base::Error& err);

}  // namespace qov::proxy
