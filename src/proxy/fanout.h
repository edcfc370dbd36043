// Fan-out of the client's logging/setLevel and roots changes to the downstream servers.
//
// The client sees one server; the level it picks is kept, applied to the gateway's own
// forwarding of log records, and passed on to every running downstream server that
// still takes the request, each in a task of its own under a shared hold and a time
// limit. The client's answer never waits for a downstream server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "lifecycle/session.h"
#include "logging/logger.h"
#include "mcp/client.h"
#include "mcp/server.h"
#include "proxy/deps.h"

namespace qov::proxy {

class RootsNotifier {
 public:
  virtual ~RootsNotifier() = default;
  virtual base::Error NotifyRootsListChanged(const base::Context& ctx) = 0;
};

struct FanoutTarget {
  std::string alias;
  std::shared_ptr<lifecycle::SessionProvider> provider;
  bool has_roots = false;
  std::shared_ptr<RootsNotifier> roots;
};

class FanoutRegistry {
 public:
  virtual ~FanoutRegistry() = default;
  virtual std::vector<FanoutTarget> Targets() const = 0;
};

class LevelSetter {
 public:
  virtual ~LevelSetter() = default;
  virtual void SetLevel(logging::Level level) = 0;
};

// The session providers by alias, and the aliases that have one (sorted).
class SessionProviderEnumerator : public SessionProviderQuerier {
 public:
  virtual std::vector<std::string> ProviderAliases() const = 0;
};

// The running servers, the in-process ui_builder aside. Roots are left to each target's
// own session: no target carries a roots notifier.
class SessionFanoutRegistry final : public FanoutRegistry {
 public:
  SessionFanoutRegistry(std::shared_ptr<SessionProviderEnumerator> providers,
                        std::shared_ptr<HealthQuerier> health)
      : providers_(std::move(providers)), health_(std::move(health)) {}
  std::vector<FanoutTarget> Targets() const override;

 private:
  std::shared_ptr<SessionProviderEnumerator> providers_;
  std::shared_ptr<HealthQuerier> health_;
};

// Whether a server takes logging/setLevel: it advertised logging, and the negotiated
// version predates the one that dropped the request.
bool takesSetLevel(const mcp::InitializeResult& init);

// Made with std::make_shared: the middleware and handler it gives out keep it alive.
class FanoutState : public std::enable_shared_from_this<FanoutState> {
 public:
  FanoutState(std::shared_ptr<LevelSetter> level_setter, logging::Logger logger,
              admission::Admit admit, std::chrono::nanoseconds timeout = std::chrono::seconds(30));
  // Waits for the fan-out tasks still running, so none outlives the state.
  ~FanoutState();
  FanoutState(const FanoutState&) = delete;
  FanoutState& operator=(const FanoutState&) = delete;

  // For the stdio server's receiving chain. `registry` may be null.
  mcp::ReceivingMiddleware SetLevelMiddleware(std::shared_ptr<FanoutRegistry> registry);
  std::function<void(const base::Context&, const mcp::ServerRequest&)> RootsListChangedHandler(
      std::shared_ptr<FanoutRegistry> registry);

  std::optional<std::string> CachedLogLevel() const;
  // No error once every task started so far has finished; the context's error if it
  // ends first.
  base::Error WaitForPending(const base::Context& ctx) const;

 private:
  void startTask(std::function<void()> fn);
  void setLevelOn(const FanoutTarget& target, const std::string& level);

  std::shared_ptr<LevelSetter> level_setter_;
  logging::Logger logger_;
  admission::Admit admit_;
  std::chrono::nanoseconds timeout_;
  mutable std::mutex mu_;
  std::optional<std::string> cached_level_;  // guarded by mu_
  // The count of running tasks; each task holds it, so the last one may outlive us.
  struct pendingTasks {
    std::mutex mu;
    int count = 0;  // guarded by mu
    std::condition_variable drained;
  };
  std::shared_ptr<pendingTasks> pending_ = std::make_shared<pendingTasks>();
};

}  // namespace qov::proxy
