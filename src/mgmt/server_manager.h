// The only writer of server entries in the project configuration layer
// (.qov/config.toml): the management tools and the web API add, enable, re-enable,
// configure, disable and remove servers through it.
//
// Every change is one transaction on that file: the in-process lock, the project
// directory and its .gitignore, the cross-process lock on "config.toml.lock", a fresh
// read of the project layer (never the merged configuration), the change, an atomic
// rewrite of the whole file in the written TOML form (mode 0600), and a request to the
// configuration service to reload at once. The global and local layers are never
// written; running servers follow the new file through the configuration service and
// the reconciler, not through this component.
//
// Secret values that come with an add or an enable are stored in the project's scope
// before the file is written and deleted again when the transaction fails. Secret-looking
// environment variables never reach the file: their names join the entry's secret names
// and their values are kept out (stored with the call's secrets by Add and Enable,
// reported by Configure).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "base/json.h"
#include "base/semaphore.h"
#include "config/model.h"
#include "config/project.h"
#include "logging/logger.h"
#include "mgmt/secret_checks.h"
#include "secrets/keys.h"

namespace qov::config {
class ConfigService;
}

namespace qov::mgmt {

// The sentinels; callers test them by identity through every wrapping:
//   kErrAliasExists    "alias already exists"               Add, Enable
//   kErrServerNotFound "server not found"                   Reenable, Disable, Remove, Configure
//   kErrReservedAlias  "reserved alias, cannot be removed"  Remove
//   kErrValidation     "validation error"                   Add, Enable
//   kErrLockNotAcquired "lock not acquired"                 every change, when the file
//                       lock was not taken and the context reports no error
extern const base::Error kErrAliasExists;
extern const base::Error kErrServerNotFound;
extern const base::Error kErrReservedAlias;
extern const base::Error kErrValidation;
inline const base::Error& kErrLockNotAcquired = base::kErrLockNotAcquired;

// How often a writer tries the file lock again while another process holds it.
inline constexpr std::chrono::milliseconds kConfigLockRetry{100};
// How long Configure waits for the catalog's settings schema.
inline constexpr std::chrono::seconds kConfigureCatalogTimeout{5};

// The secret manager's store and delete.
using SecretStore = secrets::SecretManager;

// Tells the configuration service that the project file was just written: once Poke
// returns, the service's current configuration holds the write, so that the writer's
// next request (a page reading the configuration, a tool's next call) sees it.
class ConfigPoker {
 public:
  virtual ~ConfigPoker() = default;
  virtual void Poke() = 0;
};

// The secret scope an alias's entry takes in the current configuration.
class AliasScoper {
 public:
  virtual ~AliasScoper() = default;
  virtual config::Scope ScopeFor(std::string_view alias) const = 0;
};

// Both views over the configuration service.
class ConfigServicePoker final : public ConfigPoker, public AliasScoper {
 public:
  explicit ConfigServicePoker(std::shared_ptr<config::ConfigService> service)
      : service_(std::move(service)) {}
  void Poke() override;
  config::Scope ScopeFor(std::string_view alias) const override;

 private:
  std::shared_ptr<config::ConfigService> service_;
};

// A custom server for Add. Of the transports one stays, by precedence: the image (with
// the command it runs, the arguments and the volumes), else the command (with the
// arguments), else the URL (with the headers).
struct ServerConfig {
  std::string command;
  std::optional<config::TextList> args;
  std::string image;
  std::optional<config::TextList> volumes;
  std::string url;
  std::optional<config::TextMap> headers;
  std::optional<config::TextMap> env;
  std::optional<config::TextList> secrets;  // names; the values live in the secret store
  std::optional<config::Tools> tools;
};

// One secret value to store with an Add or Enable.
struct SecretInput {
  config::SecretPath path;
  std::string value;
};

// A partial update for Configure. An absent field leaves the entry's field as it is.
struct ConfigPatch {
  // Per variable: a non-empty value sets it, the empty text deletes it.
  std::optional<config::TextMap> env;
  std::optional<config::TextList> args;  // replaces the arguments
  // JSON objects (empty: absent). Per input: null deletes it; an object merges its
  // `value` (null clears) and `variables` (null clears all, members merge, a null member
  // deletes one). Of `remote` only `variables` counts, merged the same way.
  base::json::RawJson inputs;
  base::json::RawJson remote;
  // Present: replaces the tools override, or removes it when it holds none.
  std::optional<std::optional<config::Tools>> tools;
  config::TextList secrets;         // secret names to add
  config::TextList delete_secrets;  // secret names to remove
  std::optional<std::string> version;
  std::optional<std::string> command;
  std::optional<std::string> image;
  std::optional<std::string> url;
  std::optional<config::TextMap> headers;  // replaces all headers
  std::optional<config::TextList> volumes;
  // Secret values stored with the change, in the project scope, before the file is
  // written (and deleted again when the write fails).
  std::vector<SecretInput> secret_values;
};

struct ConfigureResult {
  config::Server entry;  // as written
  // Every secret value found in the patch and kept out of the file; storing them is the
  // caller's business.
  std::vector<DetectedSchemaSecret> detected;
};

// The manager's roles, each a consumer's view.
class ServerAdder {
 public:
  virtual ~ServerAdder() = default;
  virtual base::Error Add(const base::Context& ctx, std::string_view alias, ServerConfig server,
                          std::vector<SecretInput> secrets) = 0;
};
class ServerReenabler {
 public:
  virtual ~ServerReenabler() = default;
  virtual base::Error Reenable(const base::Context& ctx, std::string_view alias) = 0;
};
class ServerEnabler {
 public:
  virtual ~ServerEnabler() = default;
  virtual base::Error Enable(const base::Context& ctx, std::string_view alias,
                             std::string_view source, config::TextList secret_names,
                             config::TextMap env, base::json::RawJson& inputs,
                             base::json::RawJson& remote, std::vector<SecretInput> secrets) = 0;
  virtual base::Error Reenable(const base::Context& ctx, std::string_view alias) = 0;
};
class ServerConfigurer {
 public:
  virtual ~ServerConfigurer() = default;
  virtual base::Result<ConfigureResult> Configure(const base::Context& ctx, std::string_view alias,
                                                  ConfigPatch& patch) = 0;
};
class ServerDisabler {
 public:
  virtual ~ServerDisabler() = default;
  virtual base::Error Disable(const base::Context& ctx, std::string_view alias) = 0;
};
class ServerRemover {
 public:
  virtual ~ServerRemover() = default;
  virtual base::Error Remove(const base::Context& ctx, std::string_view alias) = 0;
};

// Seams for tests.
struct ServerManagerHooks {
  // Flushes the directory after the rename; default base::SyncDir.
  std::function<base::Error(const std::string& dir)> sync_dir;
};

class ServerManager final : public ServerAdder,
                            public ServerEnabler,
                            public ServerReenabler,
                            public ServerConfigurer,
                            public ServerDisabler,
                            public ServerRemover {
 public:
  // `secret_store`, `catalog` and `poker` may be null: without a store no secret value
  // can be passed and the clean-up after Configure is skipped; without a catalog a
  // catalog server cannot be enabled or configured ("schema unavailable"); without a
  // poker the reload follows the file watch. The poker doubles as the scope lookup
  // when it is an AliasScoper too.
  ServerManager(std::string config_path, logging::Logger logger,
                std::shared_ptr<SecretStore> secret_store,
                std::shared_ptr<const CatalogEntryGetter> catalog,
                std::shared_ptr<ConfigPoker> poker, const config::ProjectID& project_id,
                ServerManagerHooks hooks = {});

  // A new custom entry. Errors: "alias already exists: %q"; "validation error: <alias
  // check>"; "validation error: exactly one of command, image, or url is required";
  // "storing secret %s: %w"; the transaction's errors.
  base::Error Add(const base::Context& ctx, std::string_view alias, ServerConfig server,
                  std::vector<SecretInput> secrets) override;
  // A new entry for a registry source, pinned to the catalog's latest version. The
  // values of catalog-declared secrets are removed from `inputs` and `remote` (in place)
  // and kept out of the file; declared names are dropped from `secret_names`. Errors:
  // the catalog lookup's ("schema unavailable"), then those of Add.
  base::Error Enable(const base::Context& ctx, std::string_view alias, std::string_view source,
                     config::TextList secret_names, config::TextMap env,
                     base::json::RawJson& inputs, base::json::RawJson& remote,
                     std::vector<SecretInput> secrets) override;
  // `enabled` = true on the project entry (rewritten even when it already was).
  base::Error Reenable(const base::Context& ctx, std::string_view alias) override;
  // `enabled` = false; for a built-in virtual alias without a project entry, a new entry
  // holding only that.
  base::Error Disable(const base::Context& ctx, std::string_view alias) override;
  // Deletes the project entry; stored secret values stay. A virtual alias is refused
  // before any lock is taken.
  base::Error Remove(const base::Context& ctx, std::string_view alias) override;
  // Applies `patch` to the project entry; `patch.inputs` and `patch.remote` lose their
  // secret values in place. After the write, the stored values of the secret names the
  // patch removed are deleted from the alias's scope.
  base::Result<ConfigureResult> Configure(const base::Context& ctx, std::string_view alias,
                                          ConfigPatch& patch) override;

  const std::string& ConfigPath() const { return config_path_; }

 private:
  using Commit = std::function<base::Error()>;
  using Mutation = std::function<base::Error(config::Config& layer, const Commit& commit)>;
  using Change = std::function<base::Error(config::Config& layer)>;

  base::Error withLockedConfigTx(const base::Context& ctx, const Mutation& mutation);
  base::Error withLockedConfig(const base::Context& ctx, const Change& change);
  base::Error commitSecretsThenConfig(const base::Context& ctx, std::string_view alias,
                                      const std::vector<SecretInput>& secrets,
                                      const Commit& commit);
  void rollbackSecretsLocked(const base::Context& ctx, std::string_view alias,
                             const std::vector<config::SecretPath>& stored);
  base::Error ensureProjectDir(const base::Context& ctx);
  base::Error writeConfig(const base::Context& ctx, const config::Config& layer);
  void cleanupKeychainEntries(const base::Context& ctx, std::string_view alias,
                              const config::TextList& names);

  base::Semaphore mu_{1};
  const std::string config_path_;
  const std::string project_id_;  // the secret scope key; empty for no identity
  const logging::Logger logger_;
  const std::shared_ptr<SecretStore> secret_store_;
  const std::shared_ptr<const CatalogEntryGetter> catalog_;
  const std::shared_ptr<ConfigPoker> poker_;
  const std::shared_ptr<AliasScoper> scoper_;
  const ServerManagerHooks hooks_;
};

std::shared_ptr<ServerManager> NewServerManager(std::string config_path, logging::Logger logger,
                                                std::shared_ptr<SecretStore> secret_store,
                                                std::shared_ptr<const CatalogEntryGetter> catalog,
                                                std::shared_ptr<ConfigPoker> poker,
                                                const config::ProjectID& project_id);

}  // namespace qov::mgmt
