// Joining the reconciler to the transports: one session provider per alias for the life
// of the process, and the creator that turns an entry into a server service.
//
// For every start the creator resolves the launch description (a catalog-sourced entry
// through the catalog), checks the entry's inputs, picks the transport and its init
// time-out, issues the start's session writer, and gives every downstream client the
// gateway's identity ("qov" 0.0.0) and the admission sending middleware, so that no
// call reaches a published session without an admission hold. Failures to resolve or
// validate do not stop a start from being built: the service reports them as its
// termination without launching anything.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"
#include "config/model.h"
#include "config/secret_ref.h"
#include "connectivity/admission_middleware.h"
#include "connectivity/launch_resolve.h"
#include "lifecycle/reconciler.h"
#include "lifecycle/server_service.h"
#include "lifecycle/session.h"
#include "mcp/client.h"
#include "telemetry/trace.h"

namespace qov::admission {
class Admission;
}

namespace qov::connectivity {

enum class TransportType : int { kStdio = 0, kContainer = 1, kRemoteHTTP = 2, kRemoteSSE = 3 };

// An image gives a container; else no URL gives stdio; else "sse" the legacy SSE
// transport; else streamable HTTP.
TransportType ChooseTransport(const config::Server& entry);
// 300 s for a child process, 60 s for a container, 30 s for a remote.
std::chrono::nanoseconds InitTimeoutFor(TransportType type);

using PostInitFactory = std::function<lifecycle::PostInitCallback(
    std::string_view alias, const std::shared_ptr<lifecycle::SessionProvider>& provider)>;
using StderrFactory = std::function<std::shared_ptr<base::Writer>(std::string_view alias)>;

class SessionProviderFactory final : public lifecycle::SessionWriterRegistry {
 public:
  struct Options {
    // A transport left null is not offered: a start that needs it fails with
    // kErrTransportUnavailable.
    std::shared_ptr<lifecycle::TransportFactory> stdio;
    std::shared_ptr<lifecycle::TransportFactory> container;
    std::shared_ptr<lifecycle::TransportFactory> remote_http;
    std::shared_ptr<lifecycle::TransportFactory> remote_sse;
    std::shared_ptr<lifecycle::LifecycleChannel> events;     // required
    std::shared_ptr<lifecycle::RestartRequester> restarter;  // required
    lifecycle::ShutdownSignal shutdown;
    PostInitFactory post_init_factory;  // optional
    StderrFactory stderr_factory;       // optional: standard error is then discarded
  };
  explicit SessionProviderFactory(Options options);

  // The alias's provider, or null when it has none yet (creates nothing).
  std::shared_ptr<lifecycle::SessionProvider> GetSessionProvider(std::string_view alias) const;
  // Every alias that has a provider, in ascending byte order.
  std::vector<std::string> ProviderAliases() const;
  // A new writer (empty description), creating the provider when missing.
  std::shared_ptr<lifecycle::SessionWriter> GetSessionWriter(std::string_view alias) override;
  bool WriterDisabled(std::string_view alias) const override;
  // What the latest built service of the alias used.
  bool LastTransportType(std::string_view alias, TransportType* type) const;
  bool LastConfig(std::string_view alias, config::Server* entry) const;

 private:
  friend class ServerServiceCreator;
  struct ProviderEntry {
    std::shared_ptr<lifecycle::SessionProvider> provider;
    std::shared_ptr<lifecycle::SessionWriterIssuer> writers;
    lifecycle::PostInitCallback post_init;
  };
  ProviderEntry getOrCreateProvider(std::string_view alias);
  std::shared_ptr<lifecycle::TransportFactory> selectFactory(TransportType type) const;
  void record(std::string_view alias, TransportType type, const config::Server& entry,
              std::string fingerprint);
  bool fingerprint(std::string_view alias, std::string* out) const;

  const Options o_;
  mutable std::mutex mu_;
  std::map<std::string, ProviderEntry, std::less<>> providers_;       // guarded by mu_
  std::map<std::string, TransportType, std::less<>> last_transport_;  // guarded by mu_
  std::map<std::string, config::Server, std::less<>> last_config_;    // guarded by mu_
  std::map<std::string, std::string, std::less<>> last_fingerprint_;  // guarded by mu_
};

// A start needs a transport this process does not offer ("transport unavailable").
extern const base::Error kErrTransportUnavailable;

using ClientOptionsFactory = std::function<mcp::ClientOptions(std::string_view alias)>;
// The entry checks against the catalog's declarations (templated inputs, value formats,
// unknown keys): the failures joined, or none.
using InputValidator =
    std::function<base::Error(std::string_view alias, const config::Server& entry)>;

// Admission as the middleware asks it.
class AdmissionHolds final : public AdmissionQuerier {
 public:
  explicit AdmissionHolds(std::shared_ptr<const admission::Admission> admission)
      : admission_(std::move(admission)) {}
  bool Holds(const base::Context& ctx, std::string_view alias) const override;

 private:
  std::shared_ptr<const admission::Admission> admission_;
};

struct ServerServiceCreatorDeps {
  std::shared_ptr<SessionProviderFactory> factory;                   // required
  ClientOptionsFactory client_options;                               // optional
  std::shared_ptr<const CatalogResolver> catalog_resolver;           // optional
  std::shared_ptr<const telemetry::TracerProvider> tracer_provider;  // optional
  InputValidator validate_inputs;                                    // optional
  std::shared_ptr<const config::SecretResolver> secret_resolver;     // optional
  std::shared_ptr<const AdmissionQuerier> holds;                     // required
  std::shared_ptr<const lifecycle::ScopeLookup> scope_lookup;        // optional: global scope
};

class ServerServiceCreator final : public lifecycle::ServerServiceFactory,
                                   public lifecycle::ResolvedConfigProber {
 public:
  // Stops the program without `holds` or `factory`.
  explicit ServerServiceCreator(ServerServiceCreatorDeps deps);

  std::shared_ptr<supervisor::Service> NewServerService(const base::Context& ctx,
                                                        std::string_view alias,
                                                        const config::Server& entry,
                                                        std::string_view reason,
                                                        uint64_t instance_id) override;
  // Only for a catalog-sourced entry with a recorded fingerprint; a failed resolution
  // counts as unchanged.
  bool ResolvedConfigChanged(const base::Context& ctx, std::string_view alias,
                             const config::Server& entry) override;

 private:
  base::Result<ServerConfig> resolveEffectiveServerConfig(const base::Context& ctx,
                                                          std::string_view alias,
                                                          const config::Server& entry) const;
  config::Scope scopeFor(std::string_view alias) const;

  ServerServiceCreatorDeps d_;
};

}  // namespace qov::connectivity
