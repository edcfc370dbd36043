// The health observer: the only reader of the lifecycle channel and the only writer of
// server states in the health registry.
//
// Each event becomes a recorded transition. Events of an older start are dropped by
// their start number (the reconciler may replace a start whose last events are still on
// their way), and running, stop and panic events are dropped while the server is
// disabled or deleted, until a new start. Every abnormal stop is told to the AI client
// as one logging notification saying what happened and what to do.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "lifecycle/health.h"
#include "lifecycle/state.h"
#include "logging/logger.h"
#include "mcp/protocol.h"
#include "supervisor/service.h"

namespace qov::lifecycle {

// The client sessions of the stdio surface.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends notifications/message to every bound session; fails when none is bound.
  virtual base::Error Log(const base::Context& ctx, mcp::LogLevel level, std::string_view logger,
                          const base::json::RawJson& data) = 0;
};

// The logger name of the notices.
inline constexpr std::string_view kLifecycleNoticeLogger = "qov.lifecycle";

// The notice text for a stop (`reason` is a termination reason other than "completed").
std::string NoticeText(std::string_view alias, std::string_view reason, std::string_view message,
                       const base::Error& err);

class HealthObserver final : public supervisor::Service {
 public:
  // `notifier` may be null (nothing is told to the client).
  HealthObserver(std::shared_ptr<LifecycleChannel> events, std::shared_ptr<HealthRegistry> registry,
                 std::shared_ptr<Notifier> notifier, logging::Logger logger = logging::Default());

  std::string String() const override { return "HealthObserver"; }
  // Handles events until the context ends, then handles what is still queued; no error.
  base::Error Serve(const base::Context& ctx) override;

 private:
  void handleEvent(const base::Context& ctx, const LifecycleEvent& event);
  bool isTerminal(const std::string& alias) const;
  void notify(const base::Context& ctx, const std::string& alias, std::string_view reason,
              std::string_view message, const base::Error& err);

  std::shared_ptr<LifecycleChannel> events_;
  std::shared_ptr<HealthRegistry> registry_;
  std::shared_ptr<Notifier> notifier_;
  logging::Logger logger_;
  // The Serve task's alone.
  std::map<std::string, uint64_t> latest_gen_;
  std::set<std::string> deleted_;
};

}  // namespace qov::lifecycle
