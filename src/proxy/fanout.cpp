#include "proxy/fanout.h"

#include <thread>

#include "base/wait.h"
#include "config/model.h"
#include "logging/mcp_handler.h"

namespace qov::proxy {

std::vector<FanoutTarget> SessionFanoutRegistry::Targets() const {
  std::vector<FanoutTarget> out;
  for (const std::string& alias : providers_->ProviderAliases()) {
    if (config::IsVirtualAlias(alias)) continue;
    auto snapshot = health_ ? health_->Snapshot(alias, 0, 1) : std::nullopt;
    if (!snapshot || snapshot->state != lifecycle::State::kRunning) continue;
    auto provider = providers_->GetSessionProvider(alias);
    if (!provider) continue;
    out.push_back({alias, std::move(provider), false, nullptr});
  }
  return out;
}

bool takesSetLevel(const mcp::InitializeResult& init) {
  return init.capabilities.logging && !init.protocol_version.empty() &&
         init.protocol_version < "2026-07-28";
}

FanoutState::FanoutState(std::shared_ptr<LevelSetter> level_setter, logging::Logger logger,
                         admission::Admit admit, std::chrono::nanoseconds timeout)
    : level_setter_(std::move(level_setter)),
      logger_(std::move(logger)),
      admit_(std::move(admit)),
      timeout_(timeout) {}

FanoutState::~FanoutState() { (void)WaitForPending(base::Context::Background()); }

void FanoutState::startTask(std::function<void()> fn) {
  {
    std::lock_guard lock(pending_->mu);
    ++pending_->count;
  }
  // Each task ends within the time limit; the destructor waits for the count to drain.
  std::thread([pending = pending_, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(pending->mu);
    if (--pending->count == 0) pending->drained.notify_all();
  }).detach();
}

void FanoutState::setLevelOn(const FanoutTarget& target, const std::string& level_text) {
  auto bounded = base::WithTimeout(base::Context::Background(), timeout_);
  auto sample = target.provider->AcquireClientSession(bounded.ctx);
  if (!sample || !sample->session || !takesSetLevel(sample->session->Initialize())) return;
  auto level = mcp::ParseLogLevel(level_text);
  if (!level) return;
  auto admitted = admit_ ? admit_(bounded.ctx, target.alias)
                         : base::Result<admission::Admitted>({bounded.ctx, nullptr});
  if (!admitted) {
    logger_.Warn("fan-out setLevel not admitted", logging::String("server", target.alias),
                 logging::Err(admitted.error()));
    return;
  }
  base::Error sent = sample->session->SetLoggingLevel(admitted->ctx, *level);
  if (sent)
    logger_.Warn("fan-out setLevel failed", logging::String("server", target.alias),
                 logging::Err(sent));
  admission::Release(admitted->hold);
}

mcp::ReceivingMiddleware FanoutState::SetLevelMiddleware(std::shared_ptr<FanoutRegistry> registry) {
  return [self = shared_from_this(), registry](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [self, registry, next](const base::Context& ctx,
                                  mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
      if (req.method != "logging/setLevel") return next(ctx, req);
      auto answer = next(ctx, req);
      if (!answer) return answer;
      auto level = base::json::Member(req.params, "level");
      auto text = level ? base::json::AsString(*level) : std::nullopt;
      if (!text) return answer;
      {
        std::lock_guard lock(self->mu_);
        self->cached_level_ = *text;
      }
      if (self->level_setter_) self->level_setter_->SetLevel(logging::SlogLevel(*text));
      if (registry)
        for (FanoutTarget& target : registry->Targets())
          self->startTask([s = self.get(), target = std::move(target), l = *text] {
            s->setLevelOn(target, l);
          });
      return answer;
    };
  };
}

std::function<void(const base::Context&, const mcp::ServerRequest&)>
FanoutState::RootsListChangedHandler(std::shared_ptr<FanoutRegistry> registry) {
  return [self = shared_from_this(), registry](const base::Context&, const mcp::ServerRequest&) {
    if (!registry) return;
    for (FanoutTarget& target : registry->Targets()) {
      if (!target.has_roots) continue;
      self->startTask([s = self.get(), target = std::move(target)] {
        if (!target.roots) return;
        auto bounded = base::WithTimeout(base::Context::Background(), s->timeout_);
        if (base::Error err = target.roots->NotifyRootsListChanged(bounded.ctx))
          s->logger_.Warn("fan-out roots_list_changed failed",
                          logging::String("server", target.alias), logging::Err(err));
      });
    }
  };
}

std::optional<std::string> FanoutState::CachedLogLevel() const {
  std::lock_guard lock(mu_);
  return cached_level_;
}

base::Error FanoutState::WaitForPending(const base::Context& ctx) const {
  std::unique_lock lock(pending_->mu);
  if (!base::WaitOrDone(ctx, lock, pending_->drained, [this] { return pending_->count == 0; }))
    return ctx.Err();
  return {};
}

}  // namespace qov::proxy
