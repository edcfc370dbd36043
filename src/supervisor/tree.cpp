#include "supervisor/tree.h"

#include <string>
#include <utility>

namespace qov::supervisor {
namespace {

// Runs another supervisor as a plain service of its parent.
class supervisorService final : public Service {
 public:
  supervisorService(std::shared_ptr<Supervisor> sup, std::string name)
      : sup_(std::move(sup)), name_(std::move(name)) {}
  std::string String() const override { return name_; }
  base::Error Serve(const base::Context& ctx) override { return sup_->Serve(ctx); }

 private:
  std::shared_ptr<Supervisor> sup_;
  std::string name_;
};

}  // namespace

SharedServerSupervisor ProvideServerSupervisor(PanicSink panics, logging::Logger logger,
                                               Policy policy) {
  return SharedServerSupervisor{std::make_shared<Supervisor>(
      "servers", policy, ServersEventHook(std::move(panics), std::move(logger)))};
}

std::unique_ptr<Supervisor> NewRootSupervisor(RootDeps deps, Policy policy) {
  auto root = std::make_unique<Supervisor>("qov", policy, SupervisorEventHook(deps.logger));
  auto add = [&root](const std::shared_ptr<Service>& service) {
    if (service) root->Add(service);
  };
  add(deps.config);
  add(deps.catalog);
  add(deps.http_server);
  add(deps.dashboard_http_server);
  root->Add(std::make_shared<supervisorService>(deps.servers.supervisor, "servers"));
  for (const auto& service :
       {deps.health_observer, deps.reconciler, deps.savings_export, deps.shared_discovery,
        deps.refresh, deps.surface_event_broker, deps.dashboard_registrar, deps.dashboard_startup})
    add(service);
  if (deps.view_mode) return root;
  add(deps.stdio_registrar);
  add(deps.stdio_startup);
  return root;
}

}  // namespace qov::supervisor
