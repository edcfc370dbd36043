/*
 * Edits the project's configuration file under lock and moves secret-looking environment values
 * into the secret store or back to the caller. Public changes run as mutations inside
 * withLockedConfigTx, which loads the project layer, lends it to the mutation and gives it a
 * commit that writes the edited copy. Changes that bring secret values store them first and commit
 * second, deleting the stored ones if the commit fails. Configure also merges a patch into an
 * existing entry, and deletes the stored values of removed secrets once the locks are released.
 */
#include "mgmt/server_manager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "config/gitignore.h"
#include "config/merge.h"
#include "config/parse.h"
#include "config/secret_ref.h"
#include "config/service.h"
#include "config/toml_writer.h"
#include "mgmt/json_values.h"

namespace qov::mgmt {

using base::Error;
using config::Config;
using detail::Json;

// These are returned as causes of longer messages, so callers should match them with base::Is and
// not by comparing text.
const Error kErrAliasExists = Error::New("alias already exists");
const Error kErrServerNotFound = Error::New("server not found");
const Error kErrReservedAlias = Error::New("reserved alias, cannot be removed");
const Error kErrValidation = Error::New("validation error");

void ConfigServicePoker::Poke() { service_->ReloadNow(); }

config::Scope ConfigServicePoker::ScopeFor(std::string_view alias) const {
  return service_->ScopeFor(alias);
}

namespace {

constexpr mode_t kProjectDirMode = 0750;

// "<sentinel>: <alias quoted>", matching the sentinel.
Error withAlias(const Error& sentinel, std::string_view alias) {
  return Error::WithCause(fmt::format("{}: {}", sentinel.Message(), base::Quote(alias)), sentinel);
}

// Both the general validation sentinel and the specific alias error are attached as causes, so a
// caller can match either one.
Error validateAlias(std::string_view alias) {
  Error err = config::ValidateAlias(alias);
  if (!err) return {};
  return Error::WithCauses(fmt::format("{}: {}", kErrValidation.Message(), err.Message()),
                           {kErrValidation, err});
}

// The most specific member of a path, for messages.
std::string secretPathLabel(const config::SecretPath& path) {
  // The first non-empty member wins: a path with both an input and a variable is labelled by the
  // variable. With all four empty the kind is used.
  for (const std::string* member : {&path.name, &path.variable, &path.header, &path.input})
    if (!member->empty()) return *member;
  return path.kind;
}

bool contains(const config::TextList& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Removes the first match only, and a name that is not in the list is no error.
void removeFromSlice(config::TextList& list, std::string_view name) {
  auto it = std::find(list.begin(), list.end(), name);
  if (it != list.end()) list.erase(it);
}

config::SecretPath secretNamed(std::string_view name) {
  config::SecretPath path;
  path.kind = std::string(config::kSecretKindSecret);
  path.name = std::string(name);
  return path;
}

// The names left after dropping those the catalog declares (only when both are given).
void excludeSchemaSecrets(config::TextList& names, const config::TextList& declared) {
  if (names.empty() || declared.empty()) return;
  std::erase_if(names, [&](const std::string& name) { return contains(declared, name); });
}

// Secret-looking variables never reach the file: each leaves the environment, its name
// joins the secret names and its value, when it has one, is stored with the call's
// secrets (a value the caller gave for the same path wins).
void keepEnvSecretsOut(config::Server& entry, std::vector<SecretInput>& secrets) {
  if (!entry.env) return;
  // The iterator below is used unchecked, which relies on DetectSecretKeys returning only keys of
  // the map it was given.
  for (const std::string& key : DetectSecretKeys(*entry.env)) {
    auto it = entry.env->find(key);
    // The value is moved out first because erasing the node destroys it.
    std::string value = std::move(it->second);
    entry.env->erase(it);
    if (!entry.secrets) entry.secrets.emplace();
    if (!contains(*entry.secrets, key)) entry.secrets->push_back(key);
    config::SecretPath path = secretNamed(key);
    const bool given = std::any_of(secrets.begin(), secrets.end(),
                                   [&](const SecretInput& s) { return s.path == path; });
    // An empty value still declares the name as a secret above, but leaves nothing to store.
    if (!value.empty() && !given) secrets.push_back({std::move(path), std::move(value)});
  }
  if (entry.env->empty()) entry.env.reset();
}

// The inputs table of a new entry from the client's inputs map.
std::optional<std::map<std::string, config::InputConfig>> rawInputsToConfig(
    std::string_view inputs) {
  const Json raw = detail::ParseObject(inputs);
  if (!raw.is_object() || raw.empty()) return std::nullopt;
  std::map<std::string, config::InputConfig> out;
  for (const auto& [name, member] : raw.items()) {
    config::InputConfig input;
    // A string is short for an object with only a value: {"a":"x"} and {"a":{"value":"x"}} give
    // the same entry. A member of another kind, such as a number, still creates an entry, with
    // neither value nor variables.
    if (member.is_object()) {
      if (auto value = member.find("value"); value != member.end() && !value->is_null())
        input.value = detail::PlainText(*value);
      if (auto vars = member.find("variables"); vars != member.end() && vars->is_object())
        input.variables = detail::ToValue(*vars).table;
    } else if (member.is_string()) {
      input.value = member.get<std::string>();
    }
    out.insert_or_assign(name, std::move(input));
  }
  return out;
}

// Only `variables` is taken over; other members of the client's remote object are dropped. Without
// an object there, the new entry gets no remote table.
std::optional<config::RemoteConfig> rawRemoteToConfig(std::string_view remote) {
  const Json raw = detail::ParseObject(remote);
  if (!raw.is_object()) return std::nullopt;
  auto vars = raw.find("variables");
  if (vars == raw.end() || !vars->is_object()) return std::nullopt;
  config::RemoteConfig out;
  out.variables = detail::ToValue(*vars).table;
  return out;
}

// Null deletes a variable, any other value sets it; none left means no table.
void deepMergeVariables(std::optional<config::ValueTable>& variables, const Json& patch) {
  // The table is created up front so that the loop need not test for it, and dropped again at the
  // end if it stayed empty. Patching {A:1, B:2} with {A:null, C:3} leaves {B:2, C:3}.
  if (!variables) variables.emplace();
  for (const auto& [name, value] : patch.items()) {
    if (value.is_null())
      variables->erase(name);
    else
      variables->insert_or_assign(name, detail::ToValue(value));
  }
  if (variables->empty()) variables.reset();
}

// Merges at three levels: null deletes a whole input, null for `value` or `variables` clears that
// part, and null inside `variables` deletes one variable. Text that does not parse to an object
// leaves the entry unchanged.
void deepMergeInputs(config::Server& entry, std::string_view patch_text) {
  const Json patch = detail::ParseObject(patch_text);
  if (!patch.is_object()) return;
  if (!entry.inputs) entry.inputs.emplace();
  for (const auto& [name, member] : patch.items()) {
    if (member.is_null()) {
      entry.inputs->erase(name);
      continue;
    }
    if (!member.is_object()) continue;  // a text or number changes nothing
    config::InputConfig input;
    // Starting from the existing input keeps what the patch does not mention: a patch with only
    // `variables` leaves the value in place. An unknown name starts empty and is added.
    if (auto it = entry.inputs->find(name); it != entry.inputs->end()) input = it->second;
    if (auto value = member.find("value"); value != member.end()) {
      if (value->is_null())
        input.value.reset();
      else
        input.value = detail::PlainText(*value);
    }
    if (auto vars = member.find("variables"); vars != member.end()) {
      if (vars->is_null())
        input.variables.reset();
      else if (vars->is_object())
        deepMergeVariables(input.variables, *vars);
    }
    entry.inputs->insert_or_assign(name, std::move(input));
  }
  if (entry.inputs->empty()) entry.inputs.reset();
}

void deepMergeRemote(config::Server& entry, std::string_view patch_text) {
  const Json patch = detail::ParseObject(patch_text);
  if (!patch.is_object()) return;
  auto vars = patch.find("variables");
  if (vars == patch.end()) return;
  // The merge works on a copy, so a `variables` member of the wrong type returns below without
  // having touched the entry.
  std::optional<config::ValueTable> variables;
  if (entry.remote) variables = entry.remote->variables;
  if (vars->is_null())
    variables.reset();
  else if (vars->is_object())
    deepMergeVariables(variables, *vars);
  else
    return;
  if (variables) {
    if (!entry.remote) entry.remote.emplace();
    entry.remote->variables = std::move(variables);
  } else {
    // Without variables the whole remote table goes, whether the patch cleared them with null or
    // deleted the last one.
    entry.remote.reset();
  }
}

// Applies the env patch; the secret names it deletes are appended to `removed`.
void applyEnvPatch(config::Server& entry, const std::optional<config::TextMap>& env,
                   config::TextList& removed) {
  if (!env) return;
  if (!entry.env) entry.env.emplace();
  // Taken before the loop because the loop edits entry.secrets; the membership test then sees the
  // names as they were before this patch.
  const config::TextList secrets_before = entry.secrets.value_or(config::TextList{});
  for (const auto& [name, value] : *env) {
    if (!value.empty()) {
      entry.env->insert_or_assign(name, value);
      continue;
    }
    // An empty value means delete. A secret's variable may already be gone from the environment,
    // since keepEnvSecretsOut moves it to the secret names, so this erase can find nothing while
    // the check below still removes the name.
    entry.env->erase(name);
    if (contains(secrets_before, name)) {
      if (entry.secrets) removeFromSlice(*entry.secrets, name);
      removed.push_back(name);
    }
  }
  if (entry.env->empty()) entry.env.reset();
}

// An absent field keeps the entry's value and a present one replaces it whole, with no merging:
// args ["x"] over ["a","b"] leaves just ["x"].
void applyStructuralPatch(config::Server& entry, const ConfigPatch& patch) {
  if (patch.args) entry.args = patch.args;
  if (patch.tools) entry.tools = *patch.tools;
  if (patch.version) entry.version = *patch.version;
  if (patch.command) entry.command = *patch.command;
  if (patch.image) entry.image = *patch.image;
  if (patch.url) entry.url = *patch.url;
  if (patch.headers) entry.headers = patch.headers;
  if (patch.volumes) entry.volumes = patch.volumes;
}

void applySecretsPatch(config::Server& entry, const config::TextList& add,
                       const config::TextList& remove) {
  // Names are added before others are removed, so a name in both lists ends up removed.
  if (!add.empty()) {
    if (!entry.secrets) entry.secrets.emplace();
    for (const std::string& name : add)
      if (!contains(*entry.secrets, name)) entry.secrets->push_back(name);
  }
  if (entry.secrets) {
    for (const std::string& name : remove) removeFromSlice(*entry.secrets, name);
    if (entry.secrets->empty()) entry.secrets.reset();
  }
}

// Secret-looking variables the patch sets are kept out of the file like the catalog's
// secret values: the name joins the secret names, the value is reported, not written.
void keepPatchEnvSecretsOut(ConfigPatch& patch, std::vector<DetectedSchemaSecret>& detected) {
  if (!patch.env) return;
  // Works on the caller's patch, and must run before applyEnvPatch, which would otherwise copy
  // these values into the entry. Empty values stay in the patch so that applyEnvPatch still sees
  // them as deletions.
  for (const std::string& key : DetectSecretKeys(*patch.env)) {
    auto it = patch.env->find(key);
    if (it->second.empty()) continue;  // a deletion
    patch.env->erase(it);
    if (!contains(patch.secrets, key)) patch.secrets.push_back(key);
    detected.push_back({key, secretNamed(key)});
  }
}

}  // namespace

// scoper_ is the poker seen through a second interface, and stays null when the poker does not
// implement it. It is initialised from the member poker_, so the class must declare poker_ before
// scoper_.
ServerManager::ServerManager(std::string config_path, logging::Logger logger,
                             std::shared_ptr<SecretStore> secret_store,
                             std::shared_ptr<const CatalogEntryGetter> catalog,
                             std::shared_ptr<ConfigPoker> poker,
                             const config::ProjectID& project_id, ServerManagerHooks hooks)
    : config_path_(std::move(config_path)),
      project_id_(project_id.SecretKey()),
      logger_(logger.Component("mgmt")),
      secret_store_(std::move(secret_store)),
      catalog_(std::move(catalog)),
      poker_(std::move(poker)),
      scoper_(std::dynamic_pointer_cast<AliasScoper>(poker_)),
      hooks_(std::move(hooks)) {}

std::shared_ptr<ServerManager> NewServerManager(std::string config_path, logging::Logger logger,
                                                std::shared_ptr<SecretStore> secret_store,
                                                std::shared_ptr<const CatalogEntryGetter> catalog,
                                                std::shared_ptr<ConfigPoker> poker,
                                                const config::ProjectID& project_id) {
  return std::make_shared<ServerManager>(std::move(config_path), std::move(logger),
                                         std::move(secret_store), std::move(catalog),
                                         std::move(poker), project_id);
}

// The directory holding the config file is created, and the ignore file is reconciled one level
// above it: for /p/d/c.toml that means /p/d and /p. The lock file lives in the same directory, so
// this has to come before the file lock is taken.
Error ServerManager::ensureProjectDir(const base::Context& ctx) {
  const std::string qov_dir = base::DirName(config_path_);
  if (Error err = base::MkdirAll(qov_dir, kProjectDirMode)) return err;
  return config::ReconcileGitignore(ctx, base::DirName(qov_dir));
}

// Runs one read-change-write cycle. The mutation edits `layer` and calls `commit` when the file
// should be written; returning without calling it leaves the file as it was. mu_ is not taken
// recursively, so a mutation must not call a method that comes back here.
Error ServerManager::withLockedConfigTx(const base::Context& ctx, const Mutation& mutation) {
  // The in-process lock orders callers sharing this manager, and the file lock below orders
  // different processes. Waiting for either one takes the context.
  if (Error err = mu_.Acquire(ctx, 1)) return err;
  base::ScopeExit release_mu([this] { mu_.Release(1); });

  if (Error err = ensureProjectDir(ctx)) return base::Wrap(err, "bootstrapping project directory");

  // A separate file is locked because writeConfig replaces the config by rename: a lock on the
  // config itself would stay with the replaced file, and the next process would lock a different
  // one.
  base::Result<base::FileLock> lock =
      base::FileLock::Acquire(ctx, config_path_ + ".lock", kConfigLockRetry);
  if (!lock) return base::Wrap(lock.error(), "acquiring config lock");
  // Runs before release_mu: the file lock is released before the in-process one. A
  // failure to let go changes nothing of the result; the lock is gone either way.
  base::ScopeExit release_lock([this, &lock] {
    if (Error err = lock->Release())
      logger_.Warn("failed to release config file lock", logging::Err(err),
                   logging::String("path", lock->Path()));
  });

  // Loading happens after both locks are held, so the edit starts from the last finished write and
  // cannot overwrite another caller's change with stale data.
  base::Result<Config> loaded = config::LoadLayerOrEmpty(config_path_, config::Layer::kProject);
  if (!loaded) return base::Wrap(loaded.error(), "reading config");
  Config layer = std::move(*loaded);
  if (!layer.version) layer.version = 1;

  bool written = false;
  // Captures `layer` by reference, so the file gets the layer as it stands at the moment of the
  // call; edits made after it are not written.
  const Commit commit = [&]() -> Error {
    if (Error err = writeConfig(ctx, layer)) return base::Wrap(err, "writing config");
    written = true;
    return {};
  };
  if (Error err = mutation(layer, commit)) return err;
  // Reached only without an error, and skipped when nothing was committed. Both locks are still
  // held here, so Poke must not wait for another change made through this manager.
  if (written && poker_) poker_->Poke();
  return {};
}

// For changes that bring no secrets: `change` edits the layer, and the file is written unless it
// returns an error.
Error ServerManager::withLockedConfig(const base::Context& ctx, const Change& change) {
  return withLockedConfigTx(ctx, [&](Config& layer, const Commit& commit) -> Error {
    if (Error err = change(layer)) return err;
    return commit();
  });
}

// Must run inside withLockedConfigTx, with the layer already complete. Storing first means a
// written entry does not name a secret value that failed to store. Without a secret store the call
// still works as long as `secrets` is empty.
Error ServerManager::commitSecretsThenConfig(const base::Context& ctx, std::string_view alias,
                                             const std::vector<SecretInput>& secrets,
                                             const Commit& commit) {
  const config::Scope scope = config::ScopeFromProjectID(project_id_);
  std::vector<config::SecretPath> stored;
  for (const SecretInput& secret : secrets) {
    Error err = secret_store_
                    ? secret_store_->SetSecretByPath(ctx, scope, alias, secret.path, secret.value)
                    : Error::New("no secret store");
    if (err) {
      rollbackSecretsLocked(ctx, alias, stored);
      return base::Wrapf(err, "storing secret {}", secretPathLabel(secret.path));
    }
    // Noted only after the write succeeded, so a rollback deletes just what this call stored: if
    // the third of three secrets fails, the first two are deleted.
    stored.push_back(secret.path);
  }
  if (Error err = commit()) {
    rollbackSecretsLocked(ctx, alias, stored);
    return err;
  }
  return {};
}

void ServerManager::rollbackSecretsLocked(const base::Context& ctx, std::string_view alias,
                                          const std::vector<config::SecretPath>& stored) {
  // Also guards the store pointer: a non-empty list means at least one write went through it, so
  // it is not null below.
  if (stored.empty()) return;
  // A cancelled request still cleans up after itself.
  const base::Context cleanup = base::WithoutCancel(ctx);
  const config::Scope scope = config::ScopeFromProjectID(project_id_);
  // A failed delete is logged and the rest are still tried; the caller gets the error that started
  // the rollback, not this one.
  for (const config::SecretPath& path : stored) {
    if (Error err = secret_store_->DeleteSecretByPath(cleanup, scope, alias, path))
      logger_.Warn("rolling back partial secret write failed; an inert orphaned secret may remain",
                   logging::String("alias", alias),
                   logging::String("secret", secretPathLabel(path)), logging::Err(err));
  }
}

// Replaces the file in one step: the text goes to a temporary file, is flushed and then renamed
// over the old one. Until the rename, each failure leaves the old file as it was and removes the
// temporary one.
Error ServerManager::writeConfig(const base::Context& /*ctx*/, const Config& layer) {
  base::Result<std::string> text = config::EncodeToml(layer);
  if (!text) return text.error();
  // A file the loader refuses would block every later change and every reload.
  if (base::Result<Config> back = config::Parse(*text, config_path_, config::Layer::kProject);
      !back)
    return back.error();

  // The temporary file sits beside the target because a rename replaces a file atomically only
  // within one filesystem.
  const std::string dir = base::DirName(config_path_);
  std::string tmp = base::JoinPath({dir, ".config-XXXXXX.toml"});
  constexpr int kSuffix = 5;                           // ".toml"
  // mkostemps overwrites the six X's in place, so `tmp` holds the real name from here on; the
  // suffix length tells it to leave the last five characters alone.
  int fd = mkostemps(tmp.data(), kSuffix, O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::PathError("createtemp", base::JoinPath({dir, ".config-*.toml"}), errno);
  // The error is passed in already built, so errno has been read before close and unlink can
  // change it.
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (int e = base::WriteAll(fd, *text)) return fail(base::PathError("write", tmp, e));
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (::fsync(fd) != 0) return fail(base::PathError("sync", tmp, errno));
  const int closed = ::close(fd);
  // Cleared even when close failed, so that `fail` does not close the number again after another
  // thread may have been given it.
  fd = -1;
  if (closed != 0) return fail(base::PathError("close", tmp, errno));
  if (Error err = base::Rename(tmp, config_path_)) return fail(err);

  // The new file is in place and the entry is live: a directory that could not be
  // flushed only weakens what survives a crash, so the call still succeeds.
  auto sync_dir = hooks_.sync_dir ? hooks_.sync_dir : base::SyncDir;
  if (Error err = sync_dir(dir))
    logger_.Warn("config written but its directory was not flushed",
                 logging::String("path", config_path_), logging::Err(err));
  return {};
}

void ServerManager::cleanupKeychainEntries(const base::Context& ctx, std::string_view alias,
                                           const config::TextList& names) {
  if (!secret_store_ || names.empty()) return;
  // When the poker can tell the alias's scope, that scope is used; otherwise the project's own.
  const config::Scope scope =
      scoper_ ? scoper_->ScopeFor(alias) : config::ScopeFromProjectID(project_id_);
  for (const std::string& name : names) {
    Error err = secret_store_->DeleteSecretByPath(ctx, scope, alias, secretNamed(name));
    // A secret that is not stored is already in the wanted state. Other failures are only logged,
    // because the config change is written by then and is not undone.
    if (err && !base::Is(err, config::kErrSecretNotFound))
      logger_.Warn("failed to delete keychain entry for removed secret",
                   logging::String("alias", alias), logging::String("key", name),
                   logging::Err(err));
  }
}

Error ServerManager::Add(const base::Context& ctx, std::string_view alias, ServerConfig server,
                         std::vector<SecretInput> secrets) {
  return withLockedConfigTx(ctx, [&](Config& layer, const Commit& commit) -> Error {
    if (layer.servers && layer.servers->contains(std::string(alias)))
      return withAlias(kErrAliasExists, alias);
    if (Error err = validateAlias(alias)) return err;

    config::Server entry;
    entry.enabled = true;
    // Empty lists and maps are left out of the entry, so they appear as unset and not as empty
    // tables.
    auto nonEmpty = [](const auto& optional) { return optional && !optional->empty(); };
    // The first one set, in the order image, command, url, picks the branch; an image may also
    // carry a command to go with it.
    if (!server.image.empty()) {
      entry.image = server.image;
      entry.command = server.command;
      if (nonEmpty(server.args)) entry.args = server.args;
      if (nonEmpty(server.volumes)) entry.volumes = server.volumes;
    } else if (!server.command.empty()) {
      entry.command = server.command;
      if (nonEmpty(server.args)) entry.args = server.args;
    } else if (!server.url.empty()) {
      entry.url = server.url;
      if (nonEmpty(server.headers)) entry.headers = server.headers;
    } else {
      return Error::WithCause(
          kErrValidation.Message() + ": exactly one of command, image, or url is required",
          kErrValidation);
    }
    if (nonEmpty(server.env)) entry.env = server.env;
    if (nonEmpty(server.secrets)) entry.secrets = server.secrets;
    if (server.tools) entry.tools = server.tools;
    // Needs env and secrets already copied into the entry, and must come before the entry enters
    // the layer. It may append to `secrets`, which is then stored before the commit.
    keepEnvSecretsOut(entry, secrets);

    if (!layer.servers) layer.servers.emplace();
    layer.servers->insert_or_assign(std::string(alias), std::move(entry));
    return commitSecretsThenConfig(ctx, alias, secrets, commit);
  });
}

Error ServerManager::Enable(const base::Context& ctx, std::string_view alias,
                            std::string_view source, config::TextList secret_names,
                            config::TextMap env, base::json::RawJson& inputs,
                            base::json::RawJson& remote, std::vector<SecretInput> secrets) {
  // Done before any lock is taken, so a slow catalog does not hold up other changes. The entry
  // below is built from `inputs` and `remote` as this call leaves them.
  base::Result<SchemaSecrets> schema =
      stripSchemaSecrets(ctx, catalog_.get(), source, "", inputs, "", remote);
  if (!schema) return schema.error();
  // Names the catalog already declares are not listed again in the entry.
  excludeSchemaSecrets(secret_names, schema->declared_names);

  return withLockedConfigTx(ctx, [&](Config& layer, const Commit& commit) -> Error {
    if (layer.servers && layer.servers->contains(std::string(alias)))
      return withAlias(kErrAliasExists, alias);
    if (Error err = validateAlias(alias)) return err;

    config::Server entry;
    entry.source = std::string(source);
    entry.enabled = true;
    // The version that is latest now is pinned.
    if (!schema->version.empty()) entry.version = schema->version;
    if (!secret_names.empty()) entry.secrets = secret_names;
    if (!env.empty()) entry.env = env;
    entry.inputs = rawInputsToConfig(inputs);
    entry.remote = rawRemoteToConfig(remote);
    keepEnvSecretsOut(entry, secrets);

    if (!layer.servers) layer.servers.emplace();
    layer.servers->insert_or_assign(std::string(alias), std::move(entry));
    return commitSecretsThenConfig(ctx, alias, secrets, commit);
  });
}

// Needs an existing entry in the project layer. Enabling one that is already enabled still writes
// the file and pokes.
Error ServerManager::Reenable(const base::Context& ctx, std::string_view alias) {
  return withLockedConfig(ctx, [&](Config& layer) -> Error {
    if (!layer.servers) return withAlias(kErrServerNotFound, alias);
    auto it = layer.servers->find(std::string(alias));
    if (it == layer.servers->end()) return withAlias(kErrServerNotFound, alias);
    it->second.enabled = true;
    return {};
  });
}

Error ServerManager::Disable(const base::Context& ctx, std::string_view alias) {
  return withLockedConfig(ctx, [&](Config& layer) -> Error {
    if (layer.servers) {
      if (auto it = layer.servers->find(std::string(alias)); it != layer.servers->end()) {
        it->second.enabled = false;
        return {};
      }
    }
    // A virtual alias can be in use without an entry in the file, so one is created just to record
    // that it is off. Other unknown aliases are refused.
    if (!config::IsVirtualAlias(alias)) return withAlias(kErrServerNotFound, alias);
    config::Server entry;
    entry.enabled = false;
    if (!layer.servers) layer.servers.emplace();
    layer.servers->insert_or_assign(std::string(alias), std::move(entry));
    return {};
  });
}

Error ServerManager::Remove(const base::Context& ctx, std::string_view alias) {
  // Refused before any lock is taken, even if Disable has written an entry for the alias; Reenable
  // is the way to turn such an entry back on.
  if (config::IsVirtualAlias(alias)) return withAlias(kErrReservedAlias, alias);
  return withLockedConfig(ctx, [&](Config& layer) -> Error {
    if (!layer.servers || layer.servers->erase(std::string(alias)) == 0)
      return withAlias(kErrServerNotFound, alias);
    return {};
  });
}

base::Result<ConfigureResult> ServerManager::Configure(const base::Context& ctx,
                                                       std::string_view alias, ConfigPatch& patch) {
  ConfigureResult result;
  // Declared outside the mutation because the keychain cleanup needs it after the locks are
  // released.
  config::TextList removed_secrets;
  Error err = withLockedConfigTx(ctx, [&](Config& layer, const Commit& commit) -> Error {
    if (!layer.servers) return withAlias(kErrServerNotFound, alias);
    auto it = layer.servers->find(std::string(alias));
    if (it == layer.servers->end()) return withAlias(kErrServerNotFound, alias);
    // Changes are merged into a copy, and the layer gets it only when all the steps before have
    // succeeded.
    config::Server entry = it->second;

    // Unlike in Enable, this lookup runs with the locks held, since the source and version come
    // from the entry just loaded. The timeout limits how long it can block other changes.
    base::CancelableContext lookup = base::WithTimeout(ctx, kConfigureCatalogTimeout);
    base::ScopeExit release_lookup([&lookup] { lookup.cancel(); });
    base::Result<SchemaSecrets> schema = stripSchemaSecrets(
        lookup.ctx, catalog_.get(), entry.source, patch.version ? *patch.version : entry.version,
        patch.inputs, entry.registry, patch.remote);
    if (!schema) return schema.error();
    std::vector<DetectedSchemaSecret> detected = std::move(schema->detected);
    // Adds names to patch.secrets, so it has to run before `to_add` is copied from there, as well
    // as before the env patch is applied.
    keepPatchEnvSecretsOut(patch, detected);

    deepMergeInputs(entry, patch.inputs);
    deepMergeRemote(entry, patch.remote);
    applyEnvPatch(entry, patch.env, removed_secrets);
    applyStructuralPatch(entry, patch);
    config::TextList to_add = patch.secrets;
    excludeSchemaSecrets(to_add, schema->declared_names);
    applySecretsPatch(entry, to_add, patch.delete_secrets);

    // The layer takes a copy because the result needs the entry too. If the commit then fails, the
    // result is discarded along with the layer.
    it->second = entry;
    result.entry = std::move(entry);
    result.detected = std::move(detected);
    // Values that come with the patch (a header's credential) are stored before the file
    // is written and deleted again when the write fails, as with an add.
    return commitSecretsThenConfig(ctx, alias, patch.secret_values, commit);
  });
  if (err) return base::Fail(std::move(err));

  // Outside every lock, and only after the write succeeded.
  config::TextList names;
  // A secret can be removed through an empty env value and through delete_secrets in the same
  // patch; listing it once avoids a second delete.
  for (const config::TextList* list : {&removed_secrets, &patch.delete_secrets})
    for (const std::string& name : *list)
      if (!contains(names, name)) names.push_back(name);
  cleanupKeychainEntries(ctx, alias, names);
  return result;
}

}  // namespace qov::mgmt
