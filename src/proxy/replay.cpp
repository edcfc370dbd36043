/*
 * Re-establishes an alias's tracked resource subscriptions on a downstream session that has taken
 * the place of an earlier one. The callback from BuildPostInitCallback walks the tracker's URIs
 * for the alias and sends each through a ReplayArm, which pairs the session with the generation it
 * was sampled at. Comparing that pair with what the provider holds after the answer decides
 * whether a refusal evicts the tracking entry or leaves it for the next session.
 * rearmSupersededEstablishment takes the same path for a single subscribe that completed on a
 * session replaced in the meantime.
 */
#include "proxy/replay.h"

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "mcp/client.h"
#include "mcp/jsonrpc.h"
#include "mcp/transport.h"
#include "proxy/dispatch.h"

namespace qov::proxy {
namespace {

// Replay records outlive the call that caused them: they are written under a context
// that no cancellation reaches.
void warn(const base::Context& ctx, const logging::Logger& logger, std::string_view msg,
          std::vector<logging::Attr> attrs) {
  logger.Log(base::WithoutCancel(ctx), logging::Level::kWarn, msg, std::move(attrs));
}

// Replays one URI under its own admission, and fails only when the admission does or the admitted
// context has ended.
base::Error replayOneURI(const base::Context& ctx, SubscriptionTracker& tracker,
                         const std::shared_ptr<lifecycle::SessionProvider>& provider,
                         const admission::Admit& admit_shared, const logging::Logger& logger,
                         const std::string& alias, const std::string& uri,
                         const lifecycle::ClientSessionPtr& session) {
  auto admitted = admit_shared(ctx, alias);
  if (!admitted) {
    std::string what = fmt::format("admission for replaying subscription {} on {}",
                                   base::Quote(uri), base::Quote(alias));
    // The context's error becomes the cause, so a caller testing for cancellation recognises it;
    // the admission's answer survives only as text.
    if (ctx.Done())
      return base::Error::WithCause(
          fmt::format("{}: {} (the admission's own answer: {})", what, ctx.Err(), admitted.error()),
          ctx.Err());
    return base::Wrap(admitted.error(), what);
  }
  // The hold lasts until the replay has finished, on every return path below.
  base::ScopeExit release([&] { admission::Release(admitted->hold); });
  ReplayArm arm(alias, uri, logger, provider, armedSample(*provider, session));
  base::Error err = tracker.ReplaySubscription(
      admitted->ctx, alias, uri, [&arm](const base::Context& c) { return arm.Send(c); });
  // A failure under a live context counts as handled, so one refused or unreachable URI does not
  // keep the remaining ones from being replayed.
  if (!err || !admitted->ctx.Done()) return {};
  base::Error ended = admitted->ctx.Err();
  std::string what =
      fmt::format("replaying subscription {} on {}", base::Quote(uri), base::Quote(alias));
  // When the call failed with the context's own error, naming both would say the same thing twice.
  if (base::Is(err, ended))
    return base::Error::WithCause(fmt::format("{}: {}", what, ended), ended);
  return base::Error::WithCause(fmt::format("{}: {} (the call's own error: {})", what, ended, err),
                                ended);
}

}  // namespace

ReplayArm::ReplayArm(std::string alias, std::string uri, logging::Logger logger,
                     std::shared_ptr<lifecycle::SessionProvider> provider,
                     lifecycle::SessionSample armed)
    : alias_(std::move(alias)),
      uri_(std::move(uri)),
      logger_(std::move(logger)),
      provider_(std::move(provider)),
      armed_(std::move(armed)) {}

// Pointer and generation must both match: an arm taken at generation 3 no longer stands once the
// provider reports 4. Generation 0 marks a session that was not current when sampled, so it does
// not stand either.
bool ReplayArm::SessionStands() const {
  if (!armed_.session || armed_.generation == 0 || !provider_) return false;
  lifecycle::SessionSample now = provider_->PeekClientSession();
  return now.session == armed_.session && now.generation == armed_.generation;
}

ReplayOutcome ReplayArm::Send(const base::Context& ctx) const {
  base::Error err;
  // Reported as a closed connection, which serverDeclined does not count as a refusal, so the
  // entry is kept.
  if (!armed_.session) {
    err = base::Wrap(mcp::kErrConnectionClosed, "replayed subscription armed without a session");
  } else {
    err = armed_.session->Subscribe(ctx, uri_);
    if (!err) return {ReplayVerdict::kKeep, {}};
  }
  if (serverDeclined(err)) {
    // Checked after the answer arrived, because the session may have been replaced while the
    // request was under way. Only a refusal from the session still in place speaks for the current
    // server.
    if (SessionStands()) {
      warn(ctx, logger_, "downstream declined a replayed subscription; dropped from tracking",
           {logging::String("server", alias_), logging::String("uri", uri_), logging::Err(err)});
      return {ReplayVerdict::kEvict, err};
    }
    warn(ctx, logger_,
         "a session the server has replaced declined a replayed subscription; tracking entry "
         "kept for the next session",
         {logging::String("server", alias_), logging::String("uri", uri_),
          logging::Uint("armed_generation", armed_.generation), logging::Err(err)});
    return {ReplayVerdict::kKeep, err};
  }
  // An ended context is left to the returned error instead of being logged as an unreachable
  // session.
  if (!ctx.Done())
    warn(ctx, logger_,
         "replayed subscription reached no session; tracking entry kept for the next session",
         {logging::String("server", alias_), logging::String("uri", uri_), logging::Err(err)});
  return {ReplayVerdict::kKeep, err};
}

// Pairs the session with the provider's current generation, or with 0 if the provider has already
// moved on or the session is null. With 0, a later refusal cannot evict the entry.
lifecycle::SessionSample armedSample(const lifecycle::SessionProvider& provider,
                                     const lifecycle::ClientSessionPtr& session) {
  lifecycle::SessionSample now = provider.PeekClientSession();
  return {session, now.session == session && session ? now.generation : 0, {}};
}

// True only for a JSON-RPC error answer; a closed connection is ruled out first, since it says
// nothing about the URI.
bool serverDeclined(const base::Error& err) {
  if (!err || base::Is(err, mcp::kErrConnectionClosed)) return false;
  return base::As<mcp::JsonRpcError>(err) != nullptr;
}

lifecycle::PostInitCallback BuildPostInitCallback(
    std::string alias, std::shared_ptr<SubscriptionTracker> tracker,
    std::shared_ptr<lifecycle::SessionProvider> provider, admission::Admit admit_shared,
    std::optional<logging::Logger> logger, std::function<void()> on_refresh) {
  if (!tracker)
    base::Fatal(fmt::format("proxy: post-init callback for {} built without the tracking set",
                            base::Quote(alias)));
  if (!provider)
    base::Fatal(
        fmt::format("proxy: post-init callback for {} built without the alias's session provider",
                    base::Quote(alias)));
  return [alias = std::move(alias), tracker = std::move(tracker), provider = std::move(provider),
          admit = orNoopAdmit(std::move(admit_shared)), log = logger ? *logger : logging::Default(),
          on_refresh = std::move(on_refresh)](
             const base::Context& ctx, const lifecycle::ClientSessionPtr& session,
             const mcp::ServerCapabilities* capabilities) -> base::Error {
    // Without the resources capability no subscribe is sent and the tracked entries stay
    // untouched, but the refresh below still runs.
    if (capabilities && capabilities->resources) {
      for (const std::string& uri : tracker->ActiveSubscriptions(alias)) {
        // The first error ends the callback: later URIs are not replayed and on_refresh is not
        // called.
        if (base::Error err =
                replayOneURI(ctx, *tracker, provider, admit, log, alias, uri, session))
          return err;
      }
    }
    if (on_refresh) on_refresh();
    return {};
  };
}

void rearmSupersededEstablishment(const base::Context& ctx, SubscriptionTracker& tracker,
                                  const std::shared_ptr<lifecycle::SessionProvider>& provider,
                                  const logging::Logger& logger, std::string_view alias,
                                  std::string_view uri, const lifecycle::SessionSample& settled) {
  if (!provider) return;
  ReplayArm settled_arm(std::string(alias), std::string(uri), logger, provider, settled);
  // A null session is tested separately because SessionStands is false for it too, which would
  // otherwise start a replay for a subscribe that never had a session.
  if (!settled.session || settled_arm.SessionStands()) return;
  lifecycle::SessionSample current = provider->PeekClientSession();
  if (!current.session) {
    warn(ctx, logger,
         "subscribe settled on a session the server has replaced and the alias holds none now; "
         "the next session replays the entry",
         {logging::String("server", alias), logging::String("uri", uri),
          logging::Uint("settled_generation", settled.generation)});
    return;
  }
  warn(ctx, logger,
       "subscribe settled on a session the server has replaced; re-arming replay for "
       "the URI",
       {logging::String("server", alias), logging::String("uri", uri),
        logging::Uint("settled_generation", settled.generation),
        logging::Uint("current_generation", current.generation)});
  // Armed with the current sample, not the settled one: if a subscribe settled at generation 3 and
  // the provider now holds 4, a refusal is judged against 4 and can evict the entry.
  ReplayArm arm(std::string(alias), std::string(uri), logger, provider, current);
  if (base::Error err = tracker.ReplaySubscription(
          ctx, alias, uri, [&arm](const base::Context& c) { return arm.Send(c); }))
    warn(ctx, logger, "re-armed replay did not complete; the next session replays the entry",
         {logging::String("server", alias), logging::String("uri", uri), logging::Err(err)});
}

}  // namespace qov::proxy
