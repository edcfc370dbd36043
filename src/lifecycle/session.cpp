#include "lifecycle/session.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/check.h"
#include "base/signal.h"
#include "logging/logger.h"

namespace qov::lifecycle {

const base::Error kErrServerUnavailable = base::Error::New("server unavailable");
const base::Error kErrServerDisabled = base::Error::New("server disabled");

namespace {

// Why no session is present.
struct Waiting {};  // a publish is expected
struct Stopped {
  std::string reason;
};
struct DisabledAlias {};
using Absence =
    std::variant<std::monostate, Waiting, Stopped, DisabledAlias>;  // monostate: present

// One immutable snapshot of a provider, replaced whole.
struct SessionState {
  uint64_t gen = 0;
  ClientSessionPtr session;
  std::string desc;
  Absence absence;
};

// A log record built under the provider's mutex and written after it is released.
struct PendingLog {
  std::string msg;
  std::vector<logging::Attr> attrs;
  void Write() const {
    if (!msg.empty())
      logging::Default().Log(base::Context::Background(), logging::Level::kDebug, msg, attrs);
  }
};

class Provider final : public SessionProvider,
                       public SessionWriterIssuer,
                       public std::enable_shared_from_this<Provider> {
 public:
  Provider(std::string alias, std::shared_ptr<RestartRequester> restarter, ShutdownSignal shutdown)
      : alias_(std::move(alias)),
        restarter_(std::move(restarter)),
        shutdown_(std::move(shutdown)),
        ready_(std::make_shared<base::Signal>()) {
    current_.store(std::make_shared<const SessionState>(SessionState{0, nullptr, "", Waiting{}}));
  }

  base::Result<SessionSample> AcquireClientSession(const base::Context& ctx) override {
    const bool started_only = [&] {
      const bool* v = ctx.Value(kAcquireStartedOnlyKey);
      return v && *v;
    }();
    for (;;) {
      PendingLog log;
      Check check = checkState(log, started_only);
      // Asked with the mutex free: the restarter is another component's.
      if (check.restart && restarter_) restarter_->RestartServer(alias_);
      log.Write();
      if (check.err) return base::Fail(check.err);
      if (check.sample) return *check.sample;
      // Wait outside the mutex for the signal the check handed out under it, so no change
      // made between the check and the wait is missed.
      auto waiter = base::WithCancel(ctx);
      base::DoneCallback on_shutdown =
          shutdown_.Done().OnDone([cancel = waiter.cancel] { cancel(); });
      (void)check.ready->Wait(waiter.ctx);
      if (ctx.Done() && !check.ready->Closed()) {
        logging::Default().Debug("session unavailable: caller context expired while waiting",
                                 logging::String("server", alias_), logging::Err(ctx.Err()));
        return base::Fail(kErrServerUnavailable);
      }
    }
  }

  SessionSample PeekClientSession() const override {
    std::shared_ptr<const SessionState> s = current_.load();
    return {s->session, s->gen, s->desc};
  }

  std::shared_ptr<SessionWriter> IssueWriter(std::string description) override;

  bool Disabled() const override {
    return std::holds_alternative<DisabledAlias>(current_.load()->absence);
  }

  uint64_t publish(uint64_t ordinal, const std::string& desc, ClientSessionPtr session) {
    QOV_CHECK(session, "lifecycle: Publish of a null session");
    PendingLog log;
    uint64_t gen = 0;
    std::shared_ptr<base::Signal> wake;
    {
      std::lock_guard lock(mu_);
      auto cur = current_.load();
      if (ordinal < written_) {
        log = {"session not published: a later server service has already written",
               {logging::String("server", alias_), logging::Uint("writer", ordinal)}};
      } else if (!std::holds_alternative<DisabledAlias>(cur->absence)) {
        written_ = ordinal;
        gen = cur->gen + 1;
        wake = storeLocked(SessionState{gen, std::move(session), desc, std::monostate{}}, true);
      }
    }
    if (wake) wake->Close();
    log.Write();
    return gen;
  }

  void invalidate(uint64_t ordinal, std::string_view reason) {
    PendingLog log;
    std::shared_ptr<base::Signal> wake;
    {
      std::lock_guard lock(mu_);
      auto cur = current_.load();
      if (ordinal < written_) {
        log = {"stop not recorded: a later server service has already written",
               {logging::String("server", alias_), logging::Uint("writer", ordinal),
                logging::String("reason", reason)}};
      } else if (!std::holds_alternative<DisabledAlias>(cur->absence)) {
        written_ = ordinal;
        wake = storeLocked(SessionState{cur->gen, nullptr, "", Stopped{std::string(reason)}}, true);
      }
    }
    if (wake) wake->Close();
    log.Write();
  }

  void disable() {
    std::shared_ptr<base::Signal> wake;
    {
      std::lock_guard lock(mu_);
      auto cur = current_.load();
      if (std::holds_alternative<DisabledAlias>(cur->absence)) return;
      written_ = ++issued_;
      // The ready signal stays closed while disabled, so whoever waits wakes at once.
      wake = storeLocked(SessionState{cur->gen, nullptr, "", DisabledAlias{}}, false);
    }
    wake->Close();
  }

  void reenable() {
    std::lock_guard lock(mu_);
    auto cur = current_.load();
    if (!std::holds_alternative<DisabledAlias>(cur->absence)) return;
    written_ = ++issued_;
    current_.store(
        std::make_shared<const SessionState>(SessionState{cur->gen, nullptr, "", Waiting{}}));
    ready_ = std::make_shared<base::Signal>();  // the old one is already closed
  }

 private:
  // Exactly one of: a sample, a signal to wait on, an error. With a signal, `restart`
  // says that this caller is the one to ask for a restart.
  struct Check {
    std::optional<SessionSample> sample;
    std::shared_ptr<base::Signal> ready;
    base::Error err;
    bool restart = false;
  };

  Check checkState(PendingLog& log, bool started_only) {
    std::lock_guard lock(mu_);
    auto cur = current_.load();
    if (cur->session) return {SessionSample{cur->session, cur->gen, cur->desc}, nullptr, {}};
    if (const Stopped* stopped = std::get_if<Stopped>(&cur->absence)) {
      if (IsStructuralReason(stopped->reason)) {
        log = {"session unavailable: structural stop",
               {logging::String("server", alias_), logging::String("reason", stopped->reason)}};
        return {std::nullopt, nullptr, kErrServerUnavailable};
      }
      if (shutdown_.Begun()) {
        log = {"session unavailable: shutdown has begun, no restart can complete",
               {logging::String("server", alias_)}};
        if (!stopped->reason.empty())
          log.attrs.push_back(logging::String("reason", stopped->reason));
        return {std::nullopt, nullptr, kErrServerUnavailable};
      }
      if (started_only) {
        // A writer issued after the last one that wrote belongs to a start still under
        // way: its publish or stop wakes this caller. Without one, nothing is coming.
        if (issued_ > written_) return {std::nullopt, ready_, {}};
        log = {"session unavailable: the last start failed and no new start is under way",
               {logging::String("server", alias_), logging::String("reason", stopped->reason)}};
        return {std::nullopt, nullptr, kErrServerUnavailable};
      }
      // A transient stop: the first caller after it asks for a restart, the others find
      // the alias waiting.
      log = {"triggering restart-on-request after transient stop",
             {logging::String("server", alias_), logging::String("reason", stopped->reason)}};
      current_.store(
          std::make_shared<const SessionState>(SessionState{cur->gen, nullptr, "", Waiting{}}));
      return {std::nullopt, ready_, {}, true};
    }
    if (std::holds_alternative<DisabledAlias>(cur->absence))
      return {std::nullopt, nullptr, kErrServerDisabled};
    if (std::holds_alternative<Waiting>(cur->absence)) {
      if (shutdown_.Begun()) {
        log = {"session unavailable: shutdown has begun, no restart can complete",
               {logging::String("server", alias_)}};
        return {std::nullopt, nullptr, kErrServerUnavailable};
      }
      return {std::nullopt, ready_, {}};
    }
    QOV_UNREACHABLE("unhandled absence(state without session and without absence)");
  }

  // Stores `next` and returns the ready signal to close once the lock is free (closing
  // wakes the waiters). With `replace_ready`, a fresh signal is installed for the next
  // wait; otherwise the returned one stays the current one.
  std::shared_ptr<base::Signal> storeLocked(SessionState next, bool replace_ready) {
    current_.store(std::make_shared<const SessionState>(std::move(next)));
    std::shared_ptr<base::Signal> wake = ready_;
    if (replace_ready) ready_ = std::make_shared<base::Signal>();
    return wake;
  }

  const std::string alias_;
  const std::shared_ptr<RestartRequester> restarter_;
  const ShutdownSignal shutdown_;
  std::atomic<std::shared_ptr<const SessionState>> current_;  // written under mu_, read freely

  std::mutex mu_;
  std::shared_ptr<base::Signal> ready_;  // guarded by mu_
  uint64_t issued_ = 0;                  // guarded by mu_
  uint64_t written_ = 0;                 // guarded by mu_; writers below it are superseded
};

class CycleWriter final : public SessionWriter {
 public:
  CycleWriter(std::shared_ptr<Provider> provider, uint64_t ordinal, std::string description)
      : provider_(std::move(provider)), ordinal_(ordinal), description_(std::move(description)) {}

  uint64_t Publish(ClientSessionPtr session) override {
    // Marked first: callers woken by the publish must already find the session guarded,
    // or one of their calls could pass the admission middleware without a hold.
    published_.store(true);
    uint64_t gen = provider_->publish(ordinal_, description_, std::move(session));
    if (gen == 0) published_.store(false);
    return gen;
  }
  void Invalidate(std::string_view reason) override {
    provider_->invalidate(ordinal_, reason);
    published_.store(false);
  }
  void Disable() override { provider_->disable(); }
  void Reenable() override { provider_->reenable(); }
  bool Published() const override { return published_.load(); }

 private:
  const std::shared_ptr<Provider> provider_;
  const uint64_t ordinal_;
  const std::string description_;
  std::atomic<bool> published_{false};
};

std::shared_ptr<SessionWriter> Provider::IssueWriter(std::string description) {
  uint64_t ordinal;
  {
    std::lock_guard lock(mu_);
    ordinal = ++issued_;
  }
  return std::make_shared<CycleWriter>(shared_from_this(), ordinal, std::move(description));
}

}  // namespace

SessionProviderViews NewSessionProvider(std::string alias,
                                        std::shared_ptr<RestartRequester> restarter,
                                        ShutdownSignal shutdown) {
  auto p = std::make_shared<Provider>(std::move(alias), std::move(restarter), std::move(shutdown));
  return {p, p};
}

}  // namespace qov::lifecycle
