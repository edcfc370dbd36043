// Which backend receives new secret values, decided once at start.
//
// The keyring is probed by reading one item. A keyring that answers, with the item or
// with "no such item", takes new values; any other answer (no session bus, no Secret
// Service, a locked collection whose unlock was refused or not answered) selects the
// secrets file. The choice holds until the process ends, whatever the keyring does
// meanwhile; reads always try both backends (see resolver.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"

namespace qov::secrets {

// "keychain" or "file".
using BackendType = std::string;
inline constexpr std::string_view kBackendKeychain = "keychain";
inline constexpr std::string_view kBackendFile = "file";

// The keyring read the probe uses: (service, user) -> value, or
// kErrKeyringItemNotFound, or any other failure.
using ProbeFunc =
    std::function<base::Result<std::string>(std::string_view service, std::string_view user)>;

class BackendSelector {
 public:
  BackendSelector(BackendType backend, std::string file_path)
      : backend_(std::move(backend)), file_path_(std::move(file_path)) {}

  const BackendType& Backend() const { return backend_; }
  // The secrets file's path, whichever backend was chosen.
  const std::string& FilePath() const { return file_path_; }

 private:
  BackendType backend_;
  std::string file_path_;
};

// Probes the item ("qov", "__probe__") with `probe`.
BackendSelector NewBackendSelector(std::string file_path, const ProbeFunc& probe);

// Start-up overrides: a ready selector, or the probe to use in place of the keyring read.
inline const base::ContextKey<BackendSelector> kBackendSelectorKey{"backend selector"};
inline const base::ContextKey<ProbeFunc> kProbeFuncKey{"secret backend probe"};

// The selector under kBackendSelectorKey, else a probe (kProbeFuncKey, else the keyring
// read) with DefaultFileStorePath(). Either way logs INFO "secret backend selected" with
// `backend` (and `path` for the file) on `logger` with component "secrets".
BackendSelector ProvideBackendSelector(const base::Context& ctx, const logging::Logger& logger);

}  // namespace qov::secrets
