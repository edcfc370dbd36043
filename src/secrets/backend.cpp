#include "secrets/backend.h"

#include "config/secret_ref.h"
#include "secrets/file_store.h"
#include "secrets/secret_service.h"

namespace qov::secrets {

namespace {

constexpr std::string_view kProbeUser = "__probe__";

void logBackendSelection(const logging::Logger& logger, const BackendSelector& selector) {
  logging::Logger log = logger.Component("secrets");
  if (selector.Backend() == kBackendKeychain)
    log.Info("secret backend selected", logging::String("backend", selector.Backend()));
  else
    log.Info("secret backend selected", logging::String("backend", selector.Backend()),
             logging::String("path", selector.FilePath()));
}

}  // namespace

BackendSelector NewBackendSelector(std::string file_path, const ProbeFunc& probe) {
  base::Result<std::string> got = probe(config::kSecretServiceName, kProbeUser);
  bool usable = got || base::Is(got.error(), kErrKeyringItemNotFound);
  return BackendSelector(std::string(usable ? kBackendKeychain : kBackendFile),
                         std::move(file_path));
}

BackendSelector ProvideBackendSelector(const base::Context& ctx, const logging::Logger& logger) {
  if (const BackendSelector* given = ctx.Value(kBackendSelectorKey)) {
    logBackendSelection(logger, *given);
    return *given;
  }
  ProbeFunc probe;
  if (const ProbeFunc* p = ctx.Value(kProbeFuncKey); p && *p) {
    probe = *p;
  } else {
    probe = [client = SecretServiceClient()](std::string_view service, std::string_view user) {
      return client.Get(service, user);
    };
  }
  BackendSelector selector = NewBackendSelector(DefaultFileStorePath(), probe);
  logBackendSelection(logger, selector);
  return selector;
}

}  // namespace qov::secrets
