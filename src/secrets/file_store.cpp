#include "secrets/file_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include <fmt/core.h>
#include <toml++/toml.h>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "config/dirs.h"
#include "config/toml_depth.h"
#include "config/toml_writer.h"

namespace qov::secrets {

using base::Error;

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr std::chrono::milliseconds kLockRetryInterval{100};
constexpr std::string_view kProjectPrefix = "project:";

using Entries = std::map<std::string, std::string>;

// Where a scoped key lives in the file: the project sub-table ("" for `global`) and the
// key inside it.
struct Placement {
  std::string project;
  std::string key;
};

Placement parseUserKey(std::string_view user) {
  if (user.starts_with(kProjectPrefix)) {
    size_t dot = user.find('.', kProjectPrefix.size());
    if (dot != std::string_view::npos)
      return {std::string(user.substr(kProjectPrefix.size(), dot - kProjectPrefix.size())),
              std::string(user.substr(dot + 1))};
  }
  return {"", std::string(user)};
}

Error decodeEntries(const toml::node& node, std::string_view where, Entries& out) {
  const toml::table* table = node.as_table();
  if (!table) return base::Errorf("{}: expected a table", where);
  for (const auto& [key, value] : *table) {
    const std::string* text = value.is_string() ? &value.as_string()->get() : nullptr;
    if (!text) return base::Errorf("{}.{}: expected a string", where, base::Quote(key.str()));
    out.emplace(std::string(key.str()), *text);
  }
  return {};
}

}  // namespace

struct FileSecretStore::Document {
  Entries global;
  std::map<std::string, Entries> project;  // project key -> entries

  const std::string* Find(std::string_view user) const {
    Placement at = parseUserKey(user);
    const Entries* entries = &global;
    if (!at.project.empty()) {
      auto it = project.find(at.project);
      if (it == project.end()) return nullptr;
      entries = &it->second;
    }
    auto it = entries->find(at.key);
    return it == entries->end() ? nullptr : &it->second;
  }

  void Put(std::string_view user, std::string_view value) {
    Placement at = parseUserKey(user);
    Entries& entries = at.project.empty() ? global : project[at.project];
    entries.insert_or_assign(at.key, std::string(value));
  }

  // False when the key is absent. A project left without entries goes too.
  bool Remove(std::string_view user) {
    Placement at = parseUserKey(user);
    if (at.project.empty()) return global.erase(at.key) > 0;
    auto it = project.find(at.project);
    if (it == project.end() || it->second.erase(at.key) == 0) return false;
    if (it->second.empty()) project.erase(it);
    return true;
  }

  // Other tables and keys are ignored (and dropped by the next write); a known key of
  // the wrong type is an error.
  static base::Result<Document> Decode(std::string_view data, std::string_view path) {
    if (Error err = config::CheckTomlDepth(data)) return base::Fail(base::Wrapf(err, "{}", path));
    toml::table root;
    try {
      root = toml::parse(data, path);
    } catch (const toml::parse_error& e) {
      // The decoder's own description may quote the text it stopped at, which can be
      // part of a value: only the position is reported.
      const toml::source_position pos = e.source().begin;
      return base::Fail(
          base::Errorf("{}: invalid TOML at line {}, column {}", path, pos.line, pos.column));
    }
    Document doc;
    if (const toml::node* g = root.get("global"))
      if (Error err = decodeEntries(*g, "global", doc.global)) return base::Fail(err);
    if (const toml::node* p = root.get("project")) {
      const toml::table* projects = p->as_table();
      if (!projects) return base::Fail(Error::New("project: expected a table"));
      for (const auto& [key, sub] : *projects) {
        Entries entries;
        if (Error err =
                decodeEntries(sub, fmt::format("project.{}", base::Quote(key.str())), entries))
          return base::Fail(err);
        if (!entries.empty()) doc.project.emplace(std::string(key.str()), std::move(entries));
      }
    }
    return doc;
  }

  // Tables without entries are left out; no entries at all give an empty file.
  base::Result<std::string> Encode() const {
    std::string out;
    auto table = [&](const std::string& header, const Entries& entries) -> Error {
      if (entries.empty()) return {};
      if (!out.empty()) out.push_back('\n');
      out += "[" + header + "]\n";
      for (const auto& [key, value] : entries) {
        // The message names the key only: a value never appears in an error.
        if (!base::ValidUtf8(key) || !base::ValidUtf8(value))
          return base::Errorf("invalid UTF-8 in the entry {}", base::Quote(key));
        out += config::TomlKey(key) + " = " + config::TomlString(value) + "\n";
      }
      return {};
    };
    if (Error err = table("global", global)) return base::Fail(err);
    for (const auto& [project_key, entries] : project) {
      if (!base::ValidUtf8(project_key))
        return base::Fail(
            base::Errorf("invalid UTF-8 in the project {}", base::Quote(project_key)));
      if (Error err = table("project." + config::TomlKey(project_key), entries))
        return base::Fail(err);
    }
    return out;
  }
};

FileSecretStore::FileSecretStore(std::string path, logging::Logger logger)
    : path_(std::move(path)), logger_(std::move(logger)) {}

Error FileSecretStore::checkAndFixFilePermissions(unsigned mode) const {
  unsigned perm = mode & 07777;
  if ((perm & 0777 & ~0600u) == 0) return {};
  logger_.Warn("secret file permissions too open", logging::String("path", path_),
               logging::String("was", fmt::format("{:04o}", perm & 0777)),
               logging::String("fixed", "0600"));
  if (::chmod(path_.c_str(), kFileMode) != 0)
    return base::Wrap(base::PathError("chmod", path_, errno), "fixing permissions");
  return {};
}

base::Result<FileSecretStore::Document> FileSecretStore::readFileLocked() const {
  (void)mu_.Acquire(base::Context::Background(), 1);
  base::ScopeExit release([this] { mu_.Release(1); });

  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path_, errno));
  if (Error err = checkAndFixFilePermissions(st.st_mode)) return base::Fail(err);
  base::Result<std::string> data = base::ReadWholeFile(path_);
  if (!data) return base::Fail(data.error());
  base::Result<Document> doc = Document::Decode(*data, path_);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "parsing secrets file"));
  return doc;
}

Error FileSecretStore::withLockedFileLocked(const base::Context& ctx,
                                            const std::function<Error(Document&)>& change) {
  if (Error err = mu_.Acquire(ctx, 1)) return err;
  base::ScopeExit release([this] { mu_.Release(1); });

  if (Error err = base::MkdirAll(base::DirName(path_), kDirMode))
    return base::Wrap(err, "creating secrets directory");

  // Held until the end of this call, on every way out. FileLock creates the lock file
  // with mode 0600 and never removes it.
  base::Result<base::FileLock> lock =
      base::FileLock::Acquire(ctx, path_ + ".lock", kLockRetryInterval);
  if (!lock) return base::Wrap(lock.error(), "acquiring secrets lock");

  Document doc;
  base::Result<std::string> data = base::ReadWholeFile(path_);
  if (data) {
    base::Result<Document> decoded = Document::Decode(*data, path_);
    if (!decoded) return base::Wrap(decoded.error(), "parsing secrets file");
    doc = std::move(*decoded);
  } else if (base::Errno(data.error()) != ENOENT) {
    return base::Wrap(data.error(), "reading secrets file");
  }

  if (Error err = change(doc)) return err;

  base::Result<std::string> text = doc.Encode();
  if (!text) return base::Wrap(text.error(), "encoding secrets file");
  if (Error err = base::WriteFileAtomic(path_, *text, kFileMode))
    return base::Wrap(err, "writing secrets file");
  return {};
}

base::Result<std::string> FileSecretStore::Get(std::string_view, std::string_view user) const {
  base::Result<Document> doc = readFileLocked();
  if (!doc) {
    if (base::Errno(doc.error()) == ENOENT) return base::Fail(config::kErrSecretNotFound);
    return base::Fail(base::Wrap(doc.error(), "file store get"));
  }
  const std::string* value = doc->Find(user);
  if (!value) return base::Fail(config::kErrSecretNotFound);
  return *value;
}

Error FileSecretStore::Set(const base::Context& ctx, std::string_view, std::string_view user,
                           std::string_view value) {
  return withLockedFileLocked(ctx, [&](Document& doc) -> Error {
    doc.Put(user, value);
    return {};
  });
}

Error FileSecretStore::Delete(const base::Context& ctx, std::string_view, std::string_view user) {
  return withLockedFileLocked(ctx, [&](Document& doc) -> Error {
    return doc.Remove(user) ? Error{} : config::kErrSecretNotFound;
  });
}

Error FileSecretStore::SetSecretByPath(const base::Context& ctx, const config::Scope& scope,
                                       std::string_view alias, const config::SecretPath& path,
                                       std::string_view value) {
  if (alias.empty()) return kErrEmptyAlias;
  return Set(ctx, config::kSecretServiceName, config::ScopedKeyFor(scope, alias, path), value);
}

Error FileSecretStore::DeleteSecretByPath(const base::Context& ctx, const config::Scope& scope,
                                          std::string_view alias, const config::SecretPath& path) {
  if (alias.empty()) return kErrEmptyAlias;
  return Delete(ctx, config::kSecretServiceName, config::ScopedKeyFor(scope, alias, path));
}

std::vector<SecretStatusWithPath> FileSecretStore::ListBySlots(
    std::string_view alias, const std::vector<config::SecretSlot>& slots,
    const config::Scope& scope) const {
  base::Result<Document> doc = readFileLocked();
  std::vector<SecretStatusWithPath> out;
  out.reserve(slots.size());
  for (const config::SecretSlot& slot : slots) {
    SecretStatusWithPath status{DisplayKeyForPath(slot.path), slot.path, false, ""};
    if (doc && doc->Find(config::ScopedKeyFor(scope, alias, slot.path))) {
      status.found = true;
      status.source = std::string(kSourceFile);
    }
    out.push_back(std::move(status));
  }
  return out;
}

std::string DefaultFileStorePath() { return base::JoinPath({config::DataDir(), "secrets.toml"}); }

std::shared_ptr<FileSecretStore> ProvideFileSecretStore(const base::Context& ctx,
                                                        logging::Logger logger) {
  if (const auto* store = ctx.Value(kFileSecretStoreKey); store && *store) return *store;
  return std::make_shared<FileSecretStore>(DefaultFileStorePath(), std::move(logger));
}

}  // namespace qov::secrets
