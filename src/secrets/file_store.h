// The secrets file store: values in `secrets.toml` in the user's data directory.
//
// The second backend beside the keyring. Several qov processes (one per client session)
// share the file, so writers serialise on an advisory lock on "<file>.lock" and replace
// the file by rename: a reader in any process sees the old file or the new one whole and
// takes no lock. Within one process a semaphore of weight 1 orders every operation of
// the store, and a writer waiting for the lock file holds it.
//
// The file holds a `global` table (storage key -> value) and a `project` table with one
// sub-table per project key (storage key without the "project:<key>." prefix -> value).
// It is kept at mode 0600 in a 0700 directory; a file found with wider permissions is
// narrowed at the next read, with a warning.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/semaphore.h"
#include "config/secret_ref.h"
#include "logging/logger.h"
#include "secrets/keys.h"

namespace qov::secrets {

class FileSecretStore final : public config::SecretStore, public SecretManager {
 public:
  // `logger` is used as given (the process logger, no component of its own).
  FileSecretStore(std::string path, logging::Logger logger);

  const std::string& Path() const { return path_; }

  // `service` is ignored; `user` is the scoped key. config::kErrSecretNotFound when the
  // file or the key is absent; any other failure as "file store get: %w".
  base::Result<std::string> Get(std::string_view service, std::string_view user) const override;
  // Stores the value (replacing one). Waits for the store and the lock file at most
  // until `ctx` ends.
  base::Error Set(const base::Context& ctx, std::string_view service, std::string_view user,
                  std::string_view value);
  // Removes the key; config::kErrSecretNotFound when absent, and then nothing is written.
  base::Error Delete(const base::Context& ctx, std::string_view service, std::string_view user);

  // kErrEmptyAlias without an alias.
  base::Error SetSecretByPath(const base::Context& ctx, const config::Scope& scope,
                              std::string_view alias, const config::SecretPath& path,
                              std::string_view value) override;
  base::Error DeleteSecretByPath(const base::Context& ctx, const config::Scope& scope,
                                 std::string_view alias, const config::SecretPath& path) override;
  // One read of the file; when it fails (an absent file included) every slot is
  // reported not stored and nothing is logged.
  std::vector<SecretStatusWithPath> ListBySlots(std::string_view alias,
                                                const std::vector<config::SecretSlot>& slots,
                                                const config::Scope& scope) const override;

 private:
  struct Document;
  base::Result<Document> readFileLocked() const;
  base::Error withLockedFileLocked(const base::Context& ctx,
                                   const std::function<base::Error(Document&)>& change);
  base::Error checkAndFixFilePermissions(unsigned mode) const;

  mutable base::Semaphore mu_{1};
  const std::string path_;
  const logging::Logger logger_;
};

// The data directory's "secrets.toml".
std::string DefaultFileStorePath();

// A file store that replaces the default one (tests, embedders).
inline const base::ContextKey<std::shared_ptr<FileSecretStore>> kFileSecretStoreKey{
    "file secret store"};

// The store under kFileSecretStoreKey in the start-up context, else one on
// DefaultFileStorePath() logging to `logger`.
std::shared_ptr<FileSecretStore> ProvideFileSecretStore(const base::Context& ctx,
                                                        logging::Logger logger);

}  // namespace qov::secrets
