/*
 * Builds the handlers for resource subscribe, resource unsubscribe and completion, each a closure
 * over a shared const core. A request is resolved to an alias and a downstream name, then to that
 * alias's session provider, then admitted, and only then sent downstream, with errors mapped on
 * the way back. Subscribe and unsubscribe leave the downstream call to the tracker, which drives a
 * peer object that lives on the handler's stack. Unsubscribe runs under its own time bound,
 * detached from the client's cancellation. Once admission is granted, a scope exit releases it on
 * every return path.
 */
#include "proxy/subscription_handlers.h"

#include <chrono>
#include <string>

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "mcp/client.h"
#include "proxy/bare_uri.h"
#include "proxy/errors.h"
#include "proxy/names.h"
#include "proxy/replay.h"
#include "telemetry/span_conventions.h"

namespace qov::proxy {
namespace {

constexpr std::string_view kSubscribe = "resources/subscribe";
constexpr std::string_view kUnsubscribe = "resources/unsubscribe";
constexpr std::string_view kComplete = "completion/complete";

// A member that is missing or is not a string comes back as an empty string, so callers cannot
// tell either from a value that really is empty.
std::string stringMember(std::string_view object, std::string_view key) {
  auto raw = base::json::Member(object, key);
  if (!raw) return {};
  return base::json::AsString(*raw).value_or("");
}

// Returns a view of the member's raw JSON, not a copy, so use it only while the text behind
// `object` is alive. A missing member gives an empty view.
std::string_view rawMember(std::string_view object, std::string_view key) {
  auto raw = base::json::Member(object, key);
  return raw ? base::json::Trim(*raw) : std::string_view();
}

// With no admit_for, an empty Admit goes through orNoopAdmit, and so does whatever admit_for
// returns. The handlers can therefore call the result without testing it.
admission::Admit admitOf(const AdmitFor& admit_for, lifecycle::Surface surface) {
  return orNoopAdmit(admit_for ? admit_for(surface) : admission::Admit());
}

// The session, or the acquisition's error (a published provider never yields none, but
// an empty sample is no session either).
base::Result<lifecycle::SessionSample> acquire(lifecycle::SessionProvider& provider,
                                               const base::Context& ctx) {
  auto got = provider.AcquireClientSession(ctx);
  if (!got) return got;
  // After this check a successful result carries a session, which is why the peers dereference it
  // untested.
  if (!got->session) return base::Fail(lifecycle::kErrServerUnavailable);
  return got;
}

// What the tracker calls to reach the server for one subscribe. It borrows the alias, URI and
// provider from the handler's routed request, so it must not outlive that request.
class SubscribePeer final : public EstablishmentPeer {
 public:
  SubscribePeer(std::string_view alias, std::string_view uri, lifecycle::SessionProvider& provider)
      : alias_(alias), uri_(uri), provider_(provider) {}

  SampleOutcome SampleSession(const base::Context& ctx) override {
    auto got = acquire(provider_, ctx);
    if (!got) return {{}, got.error()};
    return {std::move(*got), {}};
  }
  SampleOutcome Subscribe(const base::Context& ctx) override {
    // A failed acquisition returns its error as it is; only an error from the downstream call
    // below is attributed to the alias. In that second case the outcome still carries the sample,
    // so the caller can see which session was used.
    SampleOutcome out = SampleSession(ctx);
    if (out.err) return out;
    if (base::Error err = out.sample.session->Subscribe(ctx, uri_))
      out.err = attributeDownstreamError(alias_, err);
    return out;
  }

 private:
  std::string_view alias_;
  std::string_view uri_;
  lifecycle::SessionProvider& provider_;
};

// The withdrawal counterpart, which also borrows everything from the handler's frame. It keeps two
// contexts apart: finding a session uses inbound_, while the unsubscribe call uses the context
// passed to it. It logs its own failures as well as returning them.
class UnsubscribePeer final : public WithdrawalPeer {
 public:
  UnsubscribePeer(std::string_view alias, std::string_view uri,
                  lifecycle::SessionProvider& provider, const logging::Logger& logger,
                  const base::Context& inbound)
      : alias_(alias), uri_(uri), provider_(provider), logger_(logger), inbound_(inbound) {}

  // Under the client's own context: finding the session follows the client's wait.
  SampleOutcome SampleSession(const base::Context&) override {
    auto got = acquire(provider_, inbound_);
    if (!got) {
      warnUnsubscribe(inbound_, logger_, "no session to unsubscribe on; took the count down by one",
                      alias_, uri_, got.error());
      return {{}, got.error()};
    }
    return {std::move(*got), {}};
  }
  SampleOutcome Unsubscribe(const base::Context& ctx) override {
    SampleOutcome out = SampleSession(ctx);
    if (out.err) return out;
    if (base::Error err = out.sample.session->Unsubscribe(ctx, uri_)) {
      warnUnsubscribe(ctx, logger_,
                      "downstream unsubscribe failed; the count moved on the client's withdrawal "
                      "regardless",
                      alias_, uri_, err);
      // Attributed only after the warning, so the log carries the downstream error as it came.
      out.err = attributeDownstreamError(alias_, err);
    }
    return out;
  }

 private:
  std::string_view alias_;
  std::string_view uri_;
  lifecycle::SessionProvider& provider_;
  const logging::Logger& logger_;
  const base::Context& inbound_;
};

// What the subscribe and unsubscribe handlers share.
struct SubscriptionCore {
  // newCore refuses to build a core without these three, so requests use them without null checks.
  std::shared_ptr<SessionProviderQuerier> querier;
  std::shared_ptr<SubscriptionTracker> tracker;
  std::shared_ptr<SideIndex> index;
  admission::Admit admit;
  lifecycle::Surface surface;
  logging::Logger logger;
  ResolveLogger bare_logger;

  // Owns its strings because the peers keep only views of them. The shared provider pointer keeps
  // the provider alive until the request ends.
  struct Routed {
    std::string alias;
    std::string uri;  // downstream
    std::shared_ptr<lifecycle::SessionProvider> provider;
  };
  // The bare-URI refusal, the split and the provider lookup.
  base::Result<Routed> route(const base::Context& ctx, const mcp::ServerRequest& req,
                             std::string_view method) const {
    std::string uri = stringMember(req.params, "uri");
    // Comes before the split, so a bare URI gets the refusal that draws on the index and not a
    // plain split error. A request without a `uri` arrives here as an empty string.
    if (base::Error err = rejectBareInboundURI(ctx, *index, bare_logger, surface, method, uri))
      return base::Fail(err);
    auto split = UnprefixURI(uri);
    if (!split) return base::Fail(split.error());
    auto provider = querier->GetSessionProvider(split->alias);
    if (!provider) return base::Fail(unknownServerError(ctx, split->alias));
    return Routed{std::move(split->alias), std::move(split->name), std::move(provider)};
  }
};

// Checks the dependencies when the handler is built, not at the first request; `what` serves only
// that message. The core is const and shared by all copies of the handler, so nothing that belongs
// to a single request may be stored in it.
std::shared_ptr<const SubscriptionCore> newCore(
    std::shared_ptr<SessionProviderQuerier> querier, std::shared_ptr<SubscriptionTracker> tracker,
    std::shared_ptr<SideIndex> index, const AdmitFor& admit_for, lifecycle::Surface surface,
    std::optional<logging::Logger> logger, std::string_view what) {
  if (!querier || !tracker || !index)
    base::Fatal(
        fmt::format("proxy: {} handler built without its querier, tracker or side index", what));
  logging::Logger log = logger ? *logger : logging::Default();
  return std::make_shared<const SubscriptionCore>(
      SubscriptionCore{std::move(querier), std::move(tracker), std::move(index),
                       admitOf(admit_for, surface), surface, log, ResolveLogger(log)});
}

}  // namespace

void warnUnsubscribe(const base::Context& ctx, const logging::Logger& logger,
                     std::string_view message, std::string_view alias, std::string_view uri,
                     const base::Error& err) {
  // Logged under a detached context, so a client that has already gone does not stop the warning.
  logger.Log(base::WithoutCancel(ctx), logging::Level::kWarn, message,
             logging::String("server", alias), logging::String("uri", uri), logging::Err(err));
}

SubscriptionHandler NewSubscribeHandler(std::shared_ptr<SessionProviderQuerier> querier,
                                        std::shared_ptr<SubscriptionTracker> tracker,
                                        std::shared_ptr<SideIndex> index, AdmitFor admit_for,
                                        lifecycle::Surface surface,
                                        std::optional<logging::Logger> logger) {
  auto core = newCore(std::move(querier), std::move(tracker), std::move(index), admit_for, surface,
                      std::move(logger), "subscribe");
  return [core](const base::Context& ctx, const mcp::ServerRequest& req) -> base::Error {
    auto routed = core->route(ctx, req, kSubscribe);
    if (!routed) return routed.error();
    // Admission comes after routing, so a request with a bad URI or an unknown server never takes
    // a hold.
    auto admitted = core->admit(ctx, routed->alias);
    if (!admitted) return admissionError(ctx, core->surface, routed->alias, admitted.error());
    // The clock starts after admission, so time spent waiting to be admitted is not counted in the
    // warning.
    auto start = std::chrono::steady_clock::now();
    // Set up only now because there is no hold to release before this point. It covers the error
    // returns below as well as success.
    base::ScopeExit done([&] {
      warnCallReleasedOnItsBound(admitted->ctx, ctx, core->logger, routed->alias, kSubscribe,
                                 std::chrono::steady_clock::now() - start);
      admission::Release(admitted->hold);
    });
    SubscribePeer peer(routed->alias, routed->uri, *routed->provider);
    SampleOutcome out = core->tracker->Establish(admitted->ctx, routed->alias, routed->uri, peer);
    // Runs before the error check, so a failed establishment passes through here too. The sample
    // tells it which session was used, and it is empty if none was acquired.
    rearmSupersededEstablishment(admitted->ctx, *core->tracker, routed->provider, core->logger,
                                 routed->alias, routed->uri, out.sample);
    if (out.err) return out.err;
    return {};
  };
}

SubscriptionHandler NewUnsubscribeHandler(std::shared_ptr<SessionProviderQuerier> querier,
                                          std::shared_ptr<SubscriptionTracker> tracker,
                                          std::shared_ptr<SideIndex> index, AdmitFor admit_for,
                                          lifecycle::Surface surface,
                                          std::optional<logging::Logger> logger) {
  auto core = newCore(std::move(querier), std::move(tracker), std::move(index), admit_for, surface,
                      std::move(logger), "unsubscribe");
  return [core](const base::Context& ctx, const mcp::ServerRequest& req) -> base::Error {
    auto routed = core->route(ctx, req, kUnsubscribe);
    if (!routed) return routed.error();
    // The withdrawal must finish even when the client stops waiting for it.
    auto bounded = base::WithTimeout(base::WithoutCancel(ctx), kUnsubscribeBound);
    // The bound is already running here, so waiting for admission uses up part of it.
    auto admitted = core->admit(bounded.ctx, routed->alias);
    if (!admitted) {
      // The error is built before the cancel, because admissionError is given the bounded context
      // and would otherwise see one ended by this cleanup.
      base::Error err = admissionError(bounded.ctx, core->surface, routed->alias, admitted.error());
      // The scope exit does not exist yet on this path, so the timeout has to be cancelled by
      // hand.
      bounded.cancel();
      return err;
    }
    auto start = std::chrono::steady_clock::now();
    base::ScopeExit done([&] {
      warnCallReleasedOnItsBound(admitted->ctx, ctx, core->logger, routed->alias, kUnsubscribe,
                                 std::chrono::steady_clock::now() - start);
      admission::Release(admitted->hold);
      // Cancelled last, so that the warning above sees the context as the call left it and not as
      // cancelled by this cleanup.
      bounded.cancel();
    });
    // Gets the client's own ctx, not the bounded one: its session lookup ends with the client's
    // wait, while the withdrawal itself goes on.
    UnsubscribePeer peer(routed->alias, routed->uri, *routed->provider, core->logger, ctx);
    base::Error err = core->tracker->Withdraw(admitted->ctx, routed->alias, routed->uri, peer);
    // This adds a warning only; the error still goes back to the client below.
    if (base::Is(err, kErrNoTrackedEstablishment))
      warnUnsubscribe(admitted->ctx, core->logger,
                      "unsubscribe names a URI the tracking set counts no establishment for; sent "
                      "nothing downstream",
                      routed->alias, routed->uri, err);
    if (err) return err;
    return {};
  };
}

// Completion needs no tracker: it routes by prompt name or resource URI, rebuilds the parameters
// with the downstream name, and makes one call on a session.
CompletionHandler NewCompletionHandler(std::shared_ptr<SessionProviderQuerier> querier,
                                       std::shared_ptr<SideIndex> index, AdmitFor admit_for,
                                       std::optional<logging::Logger> logger, SurfaceDeps surface) {
  if (!querier || !index)
    base::Fatal("proxy: completion handler built without its querier or side index");
  struct Core {
    std::shared_ptr<SessionProviderQuerier> querier;
    std::shared_ptr<SideIndex> index;
    admission::Admit admit;
    logging::Logger logger;
    ResolveLogger bare_logger;
    SurfaceDeps surface;
  };
  logging::Logger log = logger ? *logger : logging::Default();
  auto core = std::make_shared<const Core>(Core{std::move(querier), std::move(index),
                                                admitOf(admit_for, surface.surface), log,
                                                ResolveLogger(log), std::move(surface)});
  return [core](const base::Context& ctx,
                const mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
    // A view into req.params, which stays alive for the whole call.
    std::string_view ref = rawMember(req.params, "ref");
    std::string type = stringMember(ref, "type");
    // The ref is rebuilt from its type and one name or URI, so any other member the client put in
    // it is not forwarded.
    base::json::Writer new_ref;
    new_ref.BeginObject().Member("type", type);
    std::string alias, prompt_name;
    if (type == "ref/prompt") {
      // A prompt name such as "gh__triage" gives the alias "gh" and goes downstream as "triage".
      auto split = UnprefixName(stringMember(ref, "name"));
      if (!split) return base::Fail(base::Wrap(split.error(), "unprefix completion prompt ref"));
      alias = std::move(split->alias);
      prompt_name = std::move(split->name);
      new_ref.Member("name", prompt_name);
    } else if (type == "ref/resource") {
      std::string uri = stringMember(ref, "uri");
      // One snapshot serves both the prefix test and the refusal, so both judge by the same set of
      // aliases even if the index changes meanwhile.
      std::vector<ResourceSnapshotEntry> snapshot = core->index->SnapshotResources();
      if (!classifyPrefixed(uri, aliasSetFromSnapshot(snapshot)))
        return base::Fail(
            refuseBareURI(ctx, snapshot, core->bare_logger, core->surface.surface, kComplete, uri));
      auto split = UnprefixURI(uri);
      if (!split) return base::Fail(base::Wrap(split.error(), "unprefix completion resource ref"));
      alias = std::move(split->alias);
      // prompt_name stays empty on this branch, and the telemetry attributes below then carry it
      // empty.
      new_ref.Member("uri", split->name);
    } else {
      // The message quotes the type received, and the shared error stays attached as the cause so
      // callers can still recognise it.
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: {}", base::Quote(type), kErrUnknownCompletionRefType.Message()),
          kErrUnknownCompletionRefType));
    }
    new_ref.EndObject();

    auto provider = core->querier->GetSessionProvider(alias);
    if (!provider) return base::Fail(unknownServerError(ctx, alias));
    // Stays at its defaults when there is no metadata source or the source does not know the
    // alias.
    ServerMeta meta;
    if (core->surface.server_meta)
      meta = core->surface.server_meta->Lookup(alias).value_or(ServerMeta{});
    // Set before admission, so a request that is then refused still carries its routing
    // attributes.
    telemetry::SetPostRoutingAttributes(ctx, {.prompt_name = prompt_name,
                                              .alias = alias,
                                              .source = meta.source,
                                              .enablement = meta.enablement});

    auto admitted = core->admit(ctx, alias);
    if (!admitted)
      return base::Fail(admissionError(ctx, core->surface.surface, alias, admitted.error()));
    auto start = std::chrono::steady_clock::now();
    base::ScopeExit done([&] {
      warnCallReleasedOnItsBound(admitted->ctx, ctx, core->logger, alias, kComplete,
                                 std::chrono::steady_clock::now() - start);
      admission::Release(admitted->hold);
    });

    // Only `name` and `value` are copied from the argument, and a missing one is sent as an empty
    // string. `context` is passed on as raw JSON, without being interpreted here.
    std::string_view argument = rawMember(req.params, "argument");
    base::json::Writer params;
    params.BeginObject().RawMember("ref", new_ref.Text());
    params.Key("argument")
        .BeginObject()
        .Member("name", stringMember(argument, "name"))
        .Member("value", stringMember(argument, "value"))
        .EndObject();
    params.RawMemberIfSet("context", rawMember(req.params, "context")).EndObject();

    ObtainedSession got =
        ObtainSession(admitted->ctx, *provider, core->surface.health.get(), alias);
    // Without a sample, got.err holds the reason. Past this line the session can be used.
    if (!got.sample) return base::Fail(got.err);
    // The span starts once a session is in hand, so it measures the downstream call and not the
    // wait for a session.
    auto [span_ctx, span] =
        telemetry::StartClientSpan(admitted->ctx, core->surface.tracer_provider.get(), kComplete);
    auto result = got.sample->session->Complete(span_ctx, params.Text());
    // Ended before the result is tested, so a failed call closes its span too. The span gets the
    // downstream error as it came, while the client gets the attributed one.
    telemetry::EndClientSpan(span, result ? base::Error{} : result.error());
    if (!result) return base::Fail(attributeDownstreamError(alias, result.error()));
    return result;
  };
}

}  // namespace qov::proxy
