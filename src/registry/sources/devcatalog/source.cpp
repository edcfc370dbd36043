#include "registry/sources/devcatalog/source.h"

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "registry/version.h"

namespace qov::registry::sources::devcatalog {

using base::Error;
using base::Fail;
using base::Result;

const Error kErrDevcatalogValidationFailed = Error::New("devcatalog validation failed");
const Error kErrDevcatalogNilFilesystem = Error::New("devcatalog: filesystem is nil");
const Error kErrDevcatalogRootNotDirectory = Error::New("devcatalog: root is not a directory");

std::string ValidationError::Message() const {
  std::string out = kErrDevcatalogValidationFailed.Message() + ": ";
  for (size_t i = 0; i < file_errors.size(); ++i) {
    if (i > 0) out += "; ";
    out += file_errors[i].rel + ": " + file_errors[i].msg;
  }
  return out;
}

namespace {

constexpr std::string_view kServerFile = "server.json";

struct Entry {
  std::string name;
  bool is_dir;
};

// The entries of a directory sorted by name; `rel` names it in errors.
Result<std::vector<Entry>> listDir(const std::string& abs, const std::string& rel) {
  DIR* d = opendir(abs.c_str());
  if (!d) return Fail(base::PathError("open", rel, errno));
  std::vector<Entry> out;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = lstat((abs + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  int err = errno;
  closedir(d);
  if (err != 0) return Fail(base::PathError("readdirent", rel, err));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

struct Loaded {
  ServerResponse record;
  std::string rel;
};

std::optional<std::string> validateServerJSON(std::string_view content, ServerJSON& out) {
  Result<ServerJSON> parsed = ParseServerJSON(content);
  if (!parsed) return "malformed JSON: " + parsed.error().Message();
  if (parsed->name.empty()) return std::string("server.name is required");
  if (parsed->version.empty()) return std::string("server.version is required");
  if (Result<SemVer> v = ParseSemVer(parsed->version); !v)
    return "server.version " + base::Quote(parsed->version) +
           " is not valid semver: " + v.error().Message();
  out = std::move(*parsed);
  return std::nullopt;
}

// Flags the latest record of each name: the highest release, else the highest
// prerelease; of equal versions the first.
void synthesizeMeta(std::vector<ServerResponse>& records) {
  std::map<std::string, size_t> latest;
  std::vector<SemVer> versions;
  for (const ServerResponse& r : records) versions.push_back(*ParseSemVer(r.server.version));
  for (size_t i = 0; i < records.size(); ++i) {
    auto [it, inserted] = latest.emplace(records[i].server.name, i);
    if (inserted) continue;
    const SemVer& best = versions[it->second];
    const SemVer& cand = versions[i];
    bool better = best.HasPrerelease() != cand.HasPrerelease() ? best.HasPrerelease()
                                                               : CompareSemVer(cand, best) > 0;
    if (better) it->second = i;
  }
  for (size_t i = 0; i < records.size(); ++i)
    SetOfficialMeta(records[i], "active", "", "", latest[records[i].server.name] == i);
}

}  // namespace

Source::Source(std::string root, std::string url)
    : root_(std::move(root)),
      url_(std::move(url)),
      logger_(logging::Default().With(logging::String("component", "devcatalog-source"),
                                      logging::String("source_url", url_))) {}

Result<Source> NewSource(std::string root, std::string url) {
  if (root.empty()) return Fail(kErrDevcatalogNilFilesystem);
  struct stat st;
  if (stat(root.c_str(), &st) != 0)
    return Fail(base::Wrap(base::PathError("stat", root, errno), "devcatalog " + base::Quote(url)));
  if (!S_ISDIR(st.st_mode))
    return Fail(Error::WithCause(kErrDevcatalogRootNotDirectory.Message() + ": " + base::Quote(url),
                                 kErrDevcatalogRootNotDirectory));
  return Source(std::move(root), std::move(url));
}

Result<std::vector<ServerResponse>> Source::ListServers(const base::Context& ctx,
                                                        const ListOptions&) const {
  if (Error err = ctx.Err()) return Fail(err);

  std::vector<FileError> file_errors;
  std::vector<Loaded> loaded;
  auto walkError = [](const Error& err) { return base::Wrap(err, "devcatalog: walking source"); };

  Result<std::vector<Entry>> top = listDir(root_, ".");
  if (!top) return Fail(walkError(top.error()));
  for (const Entry& dir : *top) {
    if (!dir.is_dir) continue;  // files directly under the root are not descriptions
    Result<std::vector<Entry>> entries = listDir(root_ + "/" + dir.name, dir.name);
    if (!entries) return Fail(walkError(entries.error()));
    for (const Entry& e : *entries) {
      if (e.is_dir || e.name != kServerFile) continue;  // deeper directories are not entered
      std::string rel = dir.name + "/" + e.name;
      Result<std::string> content = base::ReadWholeFile(root_ + "/" + rel);
      if (!content) {
        file_errors.push_back({rel, "read: " + content.error().Message()});
        continue;
      }
      ServerResponse record;
      if (auto why = validateServerJSON(*content, record.server)) {
        file_errors.push_back({rel, std::move(*why)});
        continue;
      }
      loaded.push_back({std::move(record), std::move(rel)});
    }
  }

  std::map<std::pair<std::string, std::string>, std::string> first_seen;
  std::vector<ServerResponse> records;
  for (Loaded& l : loaded) {
    auto [it, inserted] =
        first_seen.emplace(std::pair(l.record.server.name, l.record.server.version), l.rel);
    if (!inserted) {
      file_errors.push_back({l.rel, "duplicate (server.name=" + base::Quote(l.record.server.name) +
                                        ", server.version=" + base::Quote(l.record.server.version) +
                                        ") \u2014 first seen in " + it->second});
      continue;
    }
    records.push_back(std::move(l.record));
  }

  if (!file_errors.empty()) {
    for (const FileError& fe : file_errors)
      logger_.Log(ctx, logging::Level::kWarn, "devcatalog per-file validation error",
                  logging::String("relative_path", fe.rel), logging::String("error", fe.msg));
    return Fail(
        Error::Typed(ValidationError{std::move(file_errors)}, kErrDevcatalogValidationFailed));
  }
  synthesizeMeta(records);
  return records;
}

}  // namespace qov::registry::sources::devcatalog
