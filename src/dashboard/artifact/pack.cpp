/*
 * Turns a dashboard directory and a shared pool into one checked, sorted list of entries, streams
 * that list into a zip, and moves a finished archive into place. Walk opens the directories and
 * hands the open handles on in its result; Pack later opens each file through the same handles, so
 * they must stay open until packing ends. Sizes are judged twice: Walk adds up what it saw on
 * disk, and BudgetedSink counts the bytes really streamed, through one budget shared by all
 * members of a pack. Publish does not depend on the packing code, since its content comes from a
 * callback.
 */
#include "dashboard/artifact/pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/core.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/case_fold.h"

namespace qov::dashboard::artifact {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;

const base::Error kErrComponentsFile =
    Error::New("dashboard directory holds a regular file named components");
const base::Error kErrCaseFoldCollision =
    Error::New("archive entry names collide under case folding");

std::string ComponentsFileError::Message() const {
  return fmt::format("{}: {}", kErrComponentsFile.Message(), path);
}

std::string CaseFoldCollisionError::Message() const {
  return fmt::format("{}: {} and {}", kErrCaseFoldCollision.Message(), Quote(first_archive_path),
                     Quote(second_archive_path));
}

// Both handles are closed before the results are joined, so a failure on the dashboard's does not
// leave the pool's open.
Error SourceRoots::Close() {
  Error a = dashboard.Close();
  Error b = pool.Close();
  return base::Join({a, b});
}

Result<SourceRoots> OpenSourceRoots(const std::string& dashboard_dir, const std::string& pool_dir) {
  SourceRoots roots;
  Result<base::RootedDir> dash = base::RootedDir::Open(dashboard_dir);
  if (!dash) return Fail(base::Wrap(dash.error(), "pinning dashboard directory"));
  roots.dashboard = std::move(*dash);
  if (pool_dir.empty()) return roots;
  Result<base::RootedDir> pool = base::RootedDir::Open(pool_dir);
  if (!pool) {
    // A missing pool directory is an ordinary case: roots.pool stays as default-constructed, and
    // Walk and openSource detect that through Valid(). Failures other than ENOENT are reported.
    if (base::Errno(pool.error()) == ENOENT) return roots;
    (void)roots.dashboard.Close();  // the pool's failure is the one to report
    return Fail(base::Wrap(pool.error(), "pinning component pool"));
  }
  roots.pool = std::move(*pool);
  return roots;
}

namespace {

// Builds one entry for each regular file below `root`. With the prefix "components", the file
// "a/b.js" gets the archive path "components/a/b.js", while source_rel stays "a/b.js", because
// openSource opens it relative to the pinned directory. source_path serves messages only.
Result<std::vector<Entry>> collect(const base::RootedDir& root, const std::string& dir_path,
                                   std::string_view prefix, bool pool) {
  std::vector<Entry> out;
  Error err = root.Walk([&](const std::string& rel, const struct stat& st) -> Error {
    if (!S_ISREG(st.st_mode)) return {};  // directories are descended; the rest is skipped
    Entry e;
    e.archive_path = prefix.empty() ? rel : std::string(prefix) + "/" + rel;
    e.source_path = base::JoinPath({dir_path, rel});
    e.size = st.st_size;
    e.from_pool = pool;
    e.source_rel = rel;
    out.push_back(std::move(e));
    return {};
  });
  if (err) return Fail(err);
  return out;
}

std::string shadowMessage(std::string_view archive_path, const std::string& local,
                          const std::string& shared) {
  std::string_view name = archive_path;
  // Shortens "components/chart.js" to "chart.js", as the message names the directory itself.
  if (name.starts_with("components/")) name.remove_prefix(std::string_view("components/").size());
  return fmt::format(
      "Component {} is carried by both the dashboard's own {}/ directory and the shared "
      "components. The archive carries the dashboard-local file. Dashboard-local: {}. Shared: {}.",
      Quote(name), kComponentsDir, local, shared);
}

std::vector<Advisory> capAdvisories(const WalkResult& w) {
  std::vector<Advisory> out;
  if (w.total_bytes > kMaxDecompressedBytes)
    out.push_back(NewAdvisory(
        kAdvisoryDecompressedTotal,
        fmt::format("This dashboard's exported content totals {} bytes, over the {}-byte limit on "
                    "its unpacked size. Shared components are the dominant contributor: {} bytes "
                    "across {} of the {} files.",
                    w.total_bytes, kMaxDecompressedBytes, w.pool.bytes, w.pool.files,
                    w.total_files)));
  if (w.total_files > kMaxEntries)
    out.push_back(NewAdvisory(
        kAdvisoryEntryCount,
        fmt::format("This dashboard's exported content holds {} files, over the limit of {} "
                    "files. Shared components are the dominant contributor: {} of the {} files, "
                    "totalling {} bytes.",
                    w.total_files, kMaxEntries, w.pool.files, w.total_files, w.pool.bytes)));
  return out;
}

// Entries stand for regular files only, so a components directory shows up just as a prefix such
// as "components/x". An exact match therefore means a file sits where the pool's directory has to
// go.
Error checkComponentsIsDirectory(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (e.archive_path != kComponentsDir) continue;
    ComponentsFileError err{
        e.source_path,
        fmt::format("Cannot export this dashboard: {} is a regular file, and the archive needs "
                    "{}/ to be a directory so the shared component pool can land inside it. "
                    "Rename the file and export again.",
                    e.source_path, kComponentsDir)};
    return Error::Typed(std::move(err), kErrComponentsFile);
  }
  return {};
}

// Compares directories as well as full names. "Lib/a.js" and "lib/b.js" are different files, but
// their first parts share a folded key with two spellings, so they are refused.
Error checkCaseFold(const std::vector<Entry>& entries) {
  struct Occupant {
    std::string spelling;
    std::string source;
  };
  // Keyed by the simple case folding of each prefix: names that differ only by letter
  // case meet under one key.
  std::map<std::string, Occupant> seen;
  for (const Entry& e : entries) {
    size_t at = 0;
    while (true) {
      size_t slash = e.archive_path.find('/', at);
      // Takes "a/b/c" apart into "a", "a/b" and "a/b/c". On the last round slash is npos, and
      // substr then yields the whole name. A prefix met again in the same spelling is just a
      // shared directory and passes.
      std::string prefix = e.archive_path.substr(0, slash);
      std::string key = base::SimpleFoldKey(prefix);
      auto it = seen.find(key);
      if (it == seen.end()) {
        seen.emplace(std::move(key), Occupant{prefix, e.source_path});
      } else if (it->second.spelling != prefix) {
        const Occupant& o = it->second;
        CaseFoldCollisionError err{
            o.spelling, prefix, o.source, e.source_path,
            fmt::format("Cannot export this dashboard: the archive names {} and {} differ only "
                        "in letter case, so the artifact would unpack to different content on a "
                        "case-insensitive filesystem. The two names resolve to {} and {}. Rename "
                        "one of them and export again.",
                        Quote(o.spelling), Quote(prefix), o.source, e.source_path)};
        return Error::Typed(std::move(err), kErrCaseFoldCollision);
      }
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
  }
  return {};
}

}  // namespace

// The two checks complement each other: a file named "Components" passes the first, but collides
// in the second as soon as an entry lies under "components/".
Error CheckEntrySet(const std::vector<Entry>& entries) {
  if (Error err = checkComponentsIsDirectory(entries)) return err;
  return checkCaseFold(entries);
}

Result<WalkResult> Walk(const std::string& dashboard_dir, const std::string& pool_dir) {
  Result<SourceRoots> roots = OpenSourceRoots(dashboard_dir, pool_dir);
  if (!roots) return Fail(roots.error());
  WalkResult w;
  w.roots = std::move(*roots);
  // The handles already belong to `w` at this point, so each later failure has to go through here
  // to close them.
  auto fail = [&](Error err) -> Result<WalkResult> {
    (void)w.roots.Close();  // the walk's failure is the one to report
    return Fail(std::move(err));
  };
  Result<std::vector<Entry>> local = collect(w.roots.dashboard, dashboard_dir, "", false);
  if (!local) return fail(base::Wrap(local.error(), "walking dashboard directory"));
  // The map does two jobs: it finds pool files whose archive name the dashboard already uses, and
  // its iteration gives the sorted order of the archive.
  std::map<std::string, Entry> index;
  for (Entry& e : *local) index.emplace(e.archive_path, std::move(e));
  std::vector<Advisory> shadows;
  if (w.roots.pool.Valid()) {
    Result<std::vector<Entry>> pool = collect(w.roots.pool, pool_dir, kComponentsDir, true);
    if (!pool) return fail(base::Wrap(pool.error(), "walking component pool"));
    for (Entry& e : *pool) {
      auto it = index.find(e.archive_path);
      if (it != index.end()) {
        shadows.push_back(
            NewAdvisory(kAdvisoryComponentShadowed,
                        shadowMessage(e.archive_path, it->second.source_path, e.source_path)));
        // The pool's file is dropped here, so it counts neither in the totals nor in the pool's
        // share.
        continue;
      }
      index.emplace(e.archive_path, std::move(e));
    }
  }
  // std::map orders std::string keys byte-wise.
  for (auto& [name, e] : index) w.entries.push_back(std::move(e));
  if (Error err = CheckEntrySet(w.entries)) return fail(err);
  // Totals cover only what will be packed. With three dashboard files and two pool files, one of
  // them shadowed, total_files is 4 and pool.files is 1. capAdvisories reads these numbers, so it
  // has to run after this loop.
  for (const Entry& e : w.entries) {
    w.total_bytes += e.size;
    w.total_files += 1;
    if (e.from_pool) {
      w.pool.bytes += e.size;
      w.pool.files += 1;
    }
  }
  w.advisories = std::move(shadows);
  for (Advisory& a : capAdvisories(w)) w.advisories.push_back(std::move(a));
  return w;
}

// The comparisons are strict, so a walk exactly at a limit passes. Walk itself only advises; a
// caller that wants a refusal has to ask for it here.
Error RefuseWalkCaps(const WalkResult& walk) {
  if (walk.total_bytes > kMaxDecompressedBytes)
    return NewCapExceededError(kCapDecompressedBytes, kMaxDecompressedBytes, walk.total_bytes,
                               walk.pool);
  if (walk.total_files > kMaxEntries)
    return NewCapExceededError(kCapEntryCount, kMaxEntries, walk.total_files, walk.pool);
  return {};
}

std::vector<Entry> SubstituteManifest(const std::vector<Entry>& entries, std::string document) {
  std::vector<Entry> out;
  out.reserve(entries.size() + 1);
  bool found = false;
  for (const Entry& e : entries) {
    out.push_back(e);
    if (e.archive_path != kManifestName) continue;
    found = true;
    // Once content is set, Pack never opens the source, so the paths are cleared. The size keeps
    // the walk's value; the budget counts the document's real length when it is streamed.
    out.back().content = document;
    out.back().source_path.clear();
    out.back().source_rel.clear();
  }
  if (!found) {
    Entry e;
    e.archive_path = std::string(kManifestName);
    e.content = std::move(document);
    out.push_back(std::move(e));
  }
  return out;
}

Error BudgetedSink::Write(std::string_view data) {
  // The count goes up before the check, so the error's actual value includes the refused write:
  // with a limit of 10 and 8 already streamed, a write of 4 reports 12. It is the count at the
  // moment of refusal, not the full size of the content.
  budget_.streamed += int64_t(data.size());
  if (budget_.streamed > budget_.limit)
    return NewCapExceededError(kCapDecompressedBytes, budget_.limit, budget_.streamed,
                               budget_.pool);
  return member_.Write(data);
}

namespace {

Result<base::UniqueFd> openSource(const Entry& e, const SourceRoots& roots) {
  const base::RootedDir& dir = e.from_pool ? roots.pool : roots.dashboard;
  // An entry that has neither content nor a relative path, or whose directory was not opened,
  // cannot be read and is refused here.
  if (e.source_rel.empty() || !dir.Valid())
    return Fail(Error::New("entry has no pinned source directory"));
  // Non-blocking and regular files only: a named pipe swapped in since the walk cannot
  // stall the export.
  Result<base::UniqueFd> fd = dir.OpenRead(e.source_rel);
  if (!fd) {
    if (base::Is(fd.error(), base::kErrNotRegularFile))
      return Fail(Error::New("source is no longer a regular file"));
    return Fail(fd.error());
  }
  return fd;
}

Error packStream(ZipWriter& zip, const std::string& name,
                 const std::function<Error(ByteSink&)>& copy, StreamBudget& budget) {
  Result<ByteSink*> member = zip.Create(name);
  if (!member) return base::Wrapf(member.error(), "creating archive entry {}", name);
  BudgetedSink sink(budget, **member);
  Error err = copy(sink);
  if (!err) return {};
  // A cap error is rebuilt from its fields instead of being wrapped, so its message stays the
  // plain cap text without the entry's name.
  if (const CapExceededError* cap = base::As<CapExceededError>(err))
    return NewCapExceededError(cap->cap, cap->limit, cap->actual,
                               PoolShare{cap->pool_bytes, cap->pool_files});
  return base::Wrapf(err, "writing archive entry {}", name);
}

// Reads to the end of the file and not to the size seen by the walk, so a file that has grown
// since is charged to the budget in full. A read interrupted by a signal is retried.
Error copyFd(int fd, ByteSink& out) {
  char buf[32 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno);
    }
    if (n == 0) return {};
    if (Error err = out.Write(std::string_view(buf, size_t(n)))) return err;
  }
}

}  // namespace

Error Pack(ByteSink& out, const std::vector<Entry>& entries, PoolShare pool,
           const SourceRoots& roots) {
  // The set can have changed since Walk. If the disk holds "Dashboard.json", SubstituteManifest
  // finds no "dashboard.json" and appends one, and the two names collide only now.
  if (Error err = CheckEntrySet(entries)) return err;
  ZipWriter zip(out);
  StreamBudget budget{kMaxDecompressedBytes, 0, pool};
  for (const Entry& e : entries) {
    if (e.content) {
      const std::string& content = *e.content;
      if (Error err = packStream(
              zip, e.archive_path, [&](ByteSink& sink) { return sink.Write(content); }, budget))
        return err;
      continue;
    }
    Result<base::UniqueFd> fd = openSource(e, roots);
    if (!fd) return base::Wrapf(fd.error(), "opening {}", e.source_path);
    if (Error err = packStream(
            zip, e.archive_path, [&](ByteSink& sink) { return copyFd(fd->Get(), sink); }, budget))
      return err;
  }
  if (Error err = zip.Close()) return base::Wrap(err, "closing archive");
  return {};
}

Result<std::string> PackBytes(const std::vector<Entry>& entries, PoolShare pool,
                              const SourceRoots& roots) {
  std::string buffer;
  StringSink sink(buffer);
  if (Error err = Pack(sink, entries, pool, roots)) return Fail(err);
  // The compressed size is known only once the archive is complete, so this cap is checked last.
  if (int64_t(buffer.size()) > kMaxArchiveBytes)
    return Fail(
        NewCapExceededError(kCapArchiveBytes, kMaxArchiveBytes, int64_t(buffer.size()), pool));
  return buffer;
}

PublishOps DefaultPublishOps() {
  return PublishOps{
      [](const base::Context&, const std::string& from, const std::string& to) {
        // Renames are never blocked by another process on Linux: one attempt.
        return base::Rename(from, to);
      },
      [](const std::string& dir) { return base::SyncDir(dir); },
  };
}

Result<PublishResult> Publish(const base::Context& ctx, const std::string& exports_dir,
                              const std::string& name, const std::function<Error(ByteSink&)>& write,
                              int64_t pool_bytes, int pool_files, const PublishOps& ops) {
  if (Error err = base::MkdirAll(exports_dir, 0750))
    return Fail(base::Wrap(err, "creating exports directory"));
  // The temporary file lies in the target's own directory, because a rename is atomic only within
  // one filesystem. mkstemps replaces the six X characters in place, and the 4 is the length of
  // the ".zip" suffix it must leave alone.
  std::string tmp = base::JoinPath({exports_dir, ".export-XXXXXX.zip"});
  int raw = ::mkstemps(tmp.data(), 4);
  if (raw < 0)
    return Fail(base::Wrap(base::PathError("open", tmp, errno), "creating export temp file"));
  base::UniqueFd fd(raw);
  // Declared only after the file exists, so an early return above never unlinks anything, while
  // each return below removes the temporary file.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }  // finds nothing after a successful rename
  } remove_temp{tmp};

  FdSink sink(fd.Get());
  if (Error err = write(sink)) return Fail(err);
  // The sink must be flushed before fsync, which can only persist bytes the kernel already has.
  if (Error err = sink.Flush()) return Fail(base::Wrap(err, "writing export temp file"));
  if (::fsync(fd.Get()) != 0)
    return Fail(base::Wrap(base::PathError("sync", tmp, errno), "syncing export temp file"));
  // Release gives up ownership first, so the descriptor is not closed a second time when `fd` is
  // destroyed.
  if (::close(fd.Release()) != 0)
    return Fail(base::Wrap(base::PathError("close", tmp, errno), "closing export temp file"));
  struct stat st {};
  if (::stat(tmp.c_str(), &st) != 0)
    return Fail(base::Wrap(base::PathError("stat", tmp, errno), "measuring export temp file"));
  if (st.st_size > kMaxArchiveBytes)
    return Fail(NewCapExceededError(kCapArchiveBytes, kMaxArchiveBytes, st.st_size,
                                    PoolShare{pool_bytes, pool_files}));
  PublishResult result;
  result.path = base::JoinPath({exports_dir, name + ".zip"});
  struct stat existing {};
  // Has to be asked before the rename, after which the path exists in any case. Only ENOENT counts
  // as nothing there: if stat fails with EACCES, for example, replaced is true.
  result.replaced = ::stat(result.path.c_str(), &existing) == 0 || errno != ENOENT;
  if (Error err = ops.rename(ctx, tmp, result.path))
    return Fail(base::Wrap(err, "publishing export artifact"));
  // The rename changes the directory, not the file's data, so the new name needs its own flush to
  // survive a crash.
  if (Error err = ops.sync_dir(exports_dir))
    return Fail(base::Wrap(err, "syncing exports directory"));
  return result;
}

}  // namespace qov::dashboard::artifact
