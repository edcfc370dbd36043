#include "lifecycle/health_observer.h"

#include <fmt/format.h>

#include "base/format.h"
#include "lifecycle/server_service.h"

namespace qov::lifecycle {
namespace {

std::string incompatibleVersions(const base::Error& err) {
  const IncompatibleError* e = base::As<IncompatibleError>(err);
  if (!e || e->required.empty()) return {};
  return fmt::format("{} or later (running {})", e->required, e->running);
}

std::string setupFailureCause(const base::Error& err) {
  if (const SetupFailedError* e = base::As<SetupFailedError>(err);
      e && e->err && !e->err.Message().empty())
    return e->err.Message();
  if (err && !err.Message().empty()) return err.Message();
  return "no cause reported";
}

}  // namespace

std::string NoticeText(std::string_view alias, std::string_view reason, std::string_view message,
                       const base::Error& err) {
  if (reason == kReasonIncompatible) {
    std::string versions = incompatibleVersions(err);
    if (!versions.empty())
      return fmt::format("Server '{}' requires QOV {}. Update QOV to use this server.", alias,
                         versions);
    return fmt::format("Server '{}' is not compatible with this system. Check server requirements.",
                       alias);
  }
  if (reason == kReasonInitTimeout) {
    const InitTimeoutError* e = base::As<InitTimeoutError>(err);
    std::string duration = e ? base::FormatDuration(e->timeout) : std::string("timeout");
    if (e && e->bound == InitTimeoutBound::kIdle)
      return fmt::format(
          "Server '{}' made no progress for {} during initialization. Check server logs or update "
          "config to retry.",
          alias, duration);
    return fmt::format(
        "Server '{}' failed to initialize within {}. Check server logs or update config to retry.",
        alias, duration);
  }
  if (reason == kReasonSetupFailed)
    return fmt::format(
        "Server '{}' started and answered requests, then QOV stopped it \u2014 restoring its "
        "resource subscriptions and log level failed: {}. Those are not in effect. Call the "
        "server again to restart it; state and history: qov__status(server='{}').",
        alias, setupFailureCause(err), alias);
  if (reason == kReasonSourceUnavailable)
    return fmt::format(
        "Server '{}' could not be found in any configured registry. Check the source field in "
        "your config or refresh the catalog.",
        alias);
  return fmt::format(
      "Server '{}' stopped with error: {}. Its stderr usually names the cause \u2014 "
      "qov__server_logs(server='{}'); state and history: qov__status(server='{}').",
      alias, message, alias, alias);
}

HealthObserver::HealthObserver(std::shared_ptr<LifecycleChannel> events,
                               std::shared_ptr<HealthRegistry> registry,
                               std::shared_ptr<Notifier> notifier, logging::Logger logger)
    : events_(std::move(events)),
      registry_(std::move(registry)),
      notifier_(std::move(notifier)),
      logger_(logger.Component("health_observer")) {}

base::Error HealthObserver::Serve(const base::Context& ctx) {
  for (;;) {
    auto event = events_->Receive(ctx);
    if (!event) break;  // the context ended (the channel is never closed while served)
    handleEvent(ctx, *event);
  }
  // What is still queued is recorded, under a context that has not ended.
  const base::Context background;
  while (auto event = events_->TryReceive()) handleEvent(background, *event);
  return {};
}

bool HealthObserver::isTerminal(const std::string& alias) const {
  if (deleted_.contains(alias)) return true;
  StateReading r = registry_->CurrentState(alias);
  return r.found && r.state == State::kDisabled;
}

void HealthObserver::handleEvent(const base::Context& ctx, const LifecycleEvent& e) {
  const std::string& a = e.alias;
  auto gen = latest_gen_.find(a);
  const uint64_t latest = gen == latest_gen_.end() ? 0 : gen->second;
  if (auto* s = std::get_if<Starting>(&e.variant)) {
    if (gen != latest_gen_.end() && e.instance_id < latest) return;
    deleted_.erase(a);
    latest_gen_[a] = e.instance_id;
    registry_->RecordTransition(a, State::kStarting, s->reason, "");
  } else if (std::holds_alternative<Running>(e.variant)) {
    if (isTerminal(a) || e.instance_id != latest) return;
    registry_->RecordTransition(a, State::kRunning, "", "");
  } else if (auto* t = std::get_if<Terminated>(&e.variant)) {
    if (isTerminal(a) || e.instance_id != latest) return;
    std::string reason(TerminationReasonFromError(t->err));
    std::string message = t->err ? t->err.Message() : std::string();
    registry_->RecordTransition(a, State::kStopped, reason, message);
    if (reason != kReasonCompleted) notify(ctx, a, reason, message, t->err);
  } else if (auto* p = std::get_if<Panicked>(&e.variant)) {
    if (isTerminal(a)) return;
    std::string message = "panic: " + p->value;
    registry_->RecordTransition(a, State::kStopped, kReasonError, message);
    std::string ring_text = fmt::format("panic: {}\n{}\n", p->value, p->stack);
    (void)registry_->GetOrCreateBuffer(a)->Write(ring_text);
    notify(ctx, a, kReasonError, message, {});
  } else if (std::holds_alternative<Disabled>(e.variant)) {
    latest_gen_.erase(a);
    registry_->RecordTransition(a, State::kDisabled, "", "");
  } else if (std::holds_alternative<Replacing>(e.variant)) {
    if (e.instance_id > latest) latest_gen_[a] = e.instance_id;  // no transition of its own
  } else if (std::holds_alternative<Deleted>(e.variant)) {
    latest_gen_.erase(a);
    deleted_.insert(a);
    registry_->Delete(a);
  }
}

void HealthObserver::notify(const base::Context& ctx, const std::string& alias,
                            std::string_view reason, std::string_view message,
                            const base::Error& err) {
  if (!notifier_) return;
  std::string text = NoticeText(alias, reason, message, err);
  (void)notifier_->Log(ctx, mcp::LogLevel::kError, kLifecycleNoticeLogger,
                       base::json::String(text));
}

}  // namespace qov::lifecycle
