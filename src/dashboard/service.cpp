/*
 * Keeps each dashboard as a directory under one root and creates, deletes, renames, lists and
 * duplicates those directories. Operations that take names check them first, then do their work
 * inside a section that holds an in-process lock and a lock file, so an existence check and the
 * change that depends on it belong together. Writers enter through withWriteSection, which first
 * prepares the project directory; List uses the plain section. dashboard.json is replaced through
 * a temporary file, and parent directories are flushed after a change. Component operations share
 * the same sections through a small adapter.
 */
#include "dashboard/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/check.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/gitignore.h"
#include "dashboard/components.h"
#include "dashboard/copy/copy.h"
#include "telemetry/uuid.h"

namespace qov::dashboard {

// These sentinels serve as classes for base::Is and as message prefixes: named and detail start
// their text with the sentinel's own message, so rewording one changes what users read.
const Error kErrNotFound = Error::New("dashboard not found");
const Error kErrAlreadyExists = Error::New("dashboard already exists");
const Error kErrValidation = Error::New("validation error");
const Error kErrUnreadableMetadata = Error::New("dashboard.json could not be read");
const Error kErrPredatesManifest = Error::New("dashboard predates the requirements manifest");
const Error kErrSourceScan =
    Error::New("dashboard source could not be read for the requirements scan");
const Error kErrFileLockNotAcquired = Error::New("dashboard: dashboards file lock not acquired");

namespace {

// Written unchanged under whatever entry name the record has, so the component is called App even
// in a file named main.jsx.
constexpr std::string_view kSkeleton =
    "export default function App() {\n"
    "  return <div>New dashboard</div>;\n"
    "}\n";

// "<sentinel>: \"name\"", classifying as the sentinel.
Error named(const Error& sentinel, std::string_view name) {
  return Error::WithCause(sentinel.Message() + ": " + base::Quote(name), sentinel);
}

// "<sentinel>: detail", classifying as the sentinel.
Error detail(const Error& sentinel, std::string_view text) {
  return Error::WithCause(sentinel.Message() + ": " + std::string(text), sentinel);
}

bool isNotExist(const Error& err) { return base::Errno(err) == ENOENT; }

// A status query that does not follow a final symbolic link: anything at the path counts.
Error lstatPath(const std::string& path) {
  // The returned Error is false when something exists, so callers read !lstatPath(p) as "the name
  // is taken". A dangling link counts as taken too.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  return {};
}

std::string freshID() { return telemetry::NewRandomUuid().String(); }

bool isUnder(std::string_view path, std::string_view root) {
  // The character after the root must be a separator, or siblings would match. With root /a/b, the
  // path /a/b/c has '/' at index 4 and passes; /a/bc has 'c' there and fails. A root that itself
  // ends in '/' needs no such check.
  return path == root || (path.starts_with(root) && path.size() > root.size() &&
                          (root.ends_with('/') || path[root.size()] == '/'));
}

// A lexical look at a link's target misses a ".." that follows another link; where the
// target exists, where the kernel resolves it decides too.
bool resolvesUnder(const std::string& link, const std::string& root) {
  // Suppose b links to a directory elsewhere and the link reads b/../x. Cleaned as text it is x,
  // inside the dashboard, but the kernel enters b's target first and then goes up from there. Both
  // sides are resolved, because the project may itself lie below a link and a resolved path can
  // only be compared with a resolved root.
  char resolved[PATH_MAX];
  char real_root[PATH_MAX];
  if (!::realpath(link.c_str(), resolved)) return true;  // dangling: it carries no content
  if (!::realpath(root.c_str(), real_root)) return false;
  return isUnder(resolved, real_root);
}

Error writeSkeleton(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  int werr = base::WriteAll(fd, kSkeleton);
  // The descriptor is closed whether or not the write succeeded, and the write error, being the
  // earlier one, is reported in preference to the close error.
  int cerr = ::close(fd) == 0 ? 0 : errno;
  if (werr) return base::PathError("write", path, werr);
  if (cerr) return base::PathError("close", path, cerr);
  return {};
}

Error copyFile(const std::string& source, const std::string& target) {
  // Non-blocking, so that a FIFO put there cannot stall the section that copies.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (in < 0) return base::PathError("open", source, errno);
  struct stat st;
  // The check is made on the open descriptor, so it describes the very file that will be read,
  // even if the path is replaced meanwhile. O_NOFOLLOW likewise makes the open fail if the final
  // component has become a link.
  if (::fstat(in, &st) != 0) {
    Error err = base::PathError("stat", source, errno);
    ::close(in);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return base::Errorf("copying {}: not a regular file, directory or symbolic link",
                        base::Quote(source));
  }
  // The source's permission bits are passed on, but the process umask still applies to them, and
  // they take effect only when the open creates the file.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    Error err = base::PathError("open", target, errno);
    ::close(in);
    return err;
  }
  char buf[64 * 1024];
  Error err;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A read interrupted by a signal has transferred nothing and is simply repeated; zero bytes
    // mean end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::PathError("read", source, errno);
      break;
    }
    if (n == 0) break;
    if (int w = base::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      err = base::PathError("write", target, w);
      break;
    }
  }
  // The result of closing the target is kept, since a file system may report a delayed write error
  // only here. It is returned only if the copy loop itself had no error.
  int cerr = ::close(out) == 0 ? 0 : errno;
  ::close(in);
  if (err) return err;
  if (cerr) return base::PathError("close", target, cerr);
  return {};
}

}  // namespace

// Builds the same form as named does for the sentinel: for the name old the text is dashboard
// predates the requirements manifest: "old".
std::string Pre026StopError::Message() const {
  return kErrPredatesManifest.Message() + ": " + base::Quote(name);
}

std::string UndeclaredKeysError::Message() const {
  return kErrValidation.Message() + ": " + param + " names no declared requirement";
}

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(base::PathError("open", dir, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared here and again after each entry, because the lstat below may leave a value that would
  // look like a read error.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{.name = std::string(name)};
    unsigned char type = e->d_type;
    // Some file systems do not fill in d_type, so the type is then looked up without following
    // links. If that fails too, the entry is still returned, as kOther.
    if (type == DT_UNKNOWN) {
      struct stat st;
      std::string path = base::JoinPath({dir, name});
      if (::lstat(path.c_str(), &st) == 0)
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
    }
    entry.type = type == DT_DIR   ? DirEntry::Type::kDir
                 : type == DT_LNK ? DirEntry::Type::kSymlink
                 : type == DT_REG ? DirEntry::Type::kFile
                                  : DirEntry::Type::kOther;
    out.push_back(std::move(entry));
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int rerr = errno;
  ::closedir(d);
  if (rerr) return Fail(base::PathError("readdirent", dir, rerr));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<render::DashboardValidation> RendererPageValidator::ValidateDashboardPage(
    const base::Context& ctx, const render::DashboardSource& src) {
  return renderer_->ValidateDashboardPage(ctx, src);
}

// The name becomes a directory under the dashboards root, and the allowed characters leave no room
// for a '/' or a dot. So q1-sales passes, Sales fails at its first letter, and ../x fails at the
// first dot. The first bad character ends the check, and the message quotes the whole name.
Error validateSlug(std::string_view name) {
  if (name.empty()) return detail(kErrValidation, "name must not be empty");
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return detail(kErrValidation, fmt::format("name {} must match [a-z0-9-]", base::Quote(name)));
  return {};
}

// Gives Components the service's own sections, so that component and dashboard operations wait on
// the same locks. It holds a reference to the Service that owns it, so that Service must stay at
// its address.
class Service::componentSections final : public Sections {
 public:
  explicit componentSections(Service& service) : service_(service) {}
  Error WithSection(const base::Context& ctx, const std::function<Error()>& op) override {
    return service_.withSection(ctx, op);
  }
  Error WithWriteSection(const base::Context& ctx, const std::function<Error()>& op) override {
    return service_.withWriteSection(ctx, op);
  }

 private:
  Service& service_;
};

Service::Service(ServiceOptions options) : opts_(std::move(options)) {
  // Unset hooks get working defaults here, so the other methods call them without checking. This
  // has to come before Components is built below, as dir_reader and fsync_dir are passed on to it.
  if (!opts_.configured_aliases)
    opts_.configured_aliases = [] { return std::vector<std::string>{}; };
  if (!opts_.dir_reader) opts_.dir_reader = ReadDirSorted;
  if (!opts_.rename_path)
    opts_.rename_path = [](const base::Context&, const std::string& from, const std::string& to) {
      return base::Rename(from, to);
    };
  if (!opts_.fsync_dir) opts_.fsync_dir = base::SyncDir;
  if (!opts_.manifest_reader) opts_.manifest_reader = readManifest;
  // Cleaning drops a trailing slash, so /p/dashboards/ gives /p/dashboards.lock, beside the
  // directory. Without it the lock file would be named .lock and lie inside the directory it
  // guards.
  lock_path_ = base::CleanPath(opts_.dashboards_dir) + ".lock";
  // The notices read the embedded copy; a faulty build of it stops the program at start
  // rather than at the first refusal.
  (void)copy::LoadBlockedCopy();
  // Created before Components, which receives a plain pointer to it while the Service keeps
  // ownership.
  component_sections_ = std::make_unique<componentSections>(*this);
  components_ = std::make_unique<Components>(ComponentsOptions{
      .components_dir = opts_.components_dir,
      .dashboards_dir = opts_.dashboards_dir,
      .sections = component_sections_.get(),
      .logger = opts_.logger,
      .dir_reader = opts_.dir_reader,
      .fsync_dir = opts_.fsync_dir,
  });
}

Service::~Service() = default;

Result<Component> Service::CreateComponent(const base::Context& ctx, std::string_view name,
                                           std::string_view description,
                                           const std::vector<std::string>& props) {
  return components_->CreateComponent(ctx, name, description, props);
}

Result<std::vector<Component>> Service::ListComponents(const base::Context& ctx,
                                                       std::string_view query,
                                                       std::string_view dashboard) {
  return components_->ListComponents(ctx, query, dashboard);
}

std::unique_ptr<Service> NewService(ServiceOptions options) {
  return std::make_unique<Service>(std::move(options));
}

std::string Service::DashboardDir(std::string_view name) const {
  // Joins without checking. Callers pass names that went through validateSlug or, in List, names
  // read from the directory itself.
  return base::JoinPath({opts_.dashboards_dir, name});
}

// --- sections ---------------------------------------------------------------

Error Service::withSection(const base::Context& ctx, const std::function<Error()>& op) {
  // The in-process lock comes first and the lock file second, and they are given back in the
  // reverse order. Every early return below must release mu_ itself, since nothing here does so
  // automatically.
  if (Error err = mu_.Acquire(ctx, 1)) return base::Wrap(err, "acquiring dashboard lock");
  // The deadline bounds only the wait for the lock file; the operation sees `ctx`.
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, opts_.file_lock_wait);
  Result<base::FileLock> lock = base::FileLock::Acquire(lock_ctx, lock_path_, kFileLockRetry);
  if (!lock || !lock->Held()) {
    // Three outcomes are told apart: the lock call's own error, a lock not held because the wait
    // ended, and a lock not held for no stated reason, for which the sentinel stands in.
    Error err = !lock ? lock.error() : lock_ctx.Err() ? lock_ctx.Err() : kErrFileLockNotAcquired;
    cancel();
    mu_.Release(1);
    return base::Wrap(err, "acquiring dashboards file lock");
  }
  // The operation's result is what the caller gets. A failure to release the lock file comes after
  // the work is done, so it is logged and does not replace that result.
  Error result = op();
  if (Error err = lock->Release())
    opts_.logger.Warn("failed to release dashboards file lock", logging::Err(err),
                      logging::String("path", lock_path_));
  cancel();
  mu_.Release(1);
  return result;
}

// Both preparations run before any lock is taken. The lock file's parent has to exist before the
// file can be created in it; the dashboards directory itself is not made here, but by Create along
// with the new dashboard.
Error Service::withWriteSection(const base::Context& ctx, const std::function<Error()>& op) {
  if (Error err = config::ReconcileGitignore(ctx, opts_.project_dir))
    return base::Wrap(err, "reconciling gitignore");
  if (Error err = base::MkdirAll(base::DirName(lock_path_), 0750))
    return base::Wrap(err, "bootstrapping project directory");
  return withSection(ctx, op);
}

// ENOENT from a read could also concern something inside the directory, so the directory is looked
// up again. The answer is true only when it is itself missing; other failures stay errors.
bool Service::dirNotCreatedYet(const std::string& dir, const Error& err) const {
  if (!isNotExist(err)) return false;
  struct stat st;
  return ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

// Lets List answer for a fresh project without taking the section, whose lock file needs a parent
// directory that only the write path creates.
bool Service::dashboardsDirAbsent() const {
  struct stat st;
  if (::stat(opts_.dashboards_dir.c_str(), &st) == 0) return false;
  return dirNotCreatedYet(opts_.dashboards_dir, base::FromErrno(errno));
}

// The cached image is found by dashboard name, so a leftover would still be there for a later
// dashboard of that name. A missing file is normal, and other failures are only logged because the
// main operation has already succeeded. With no thumbnails directory set, nothing happens.
void Service::removeThumbnail(std::string_view name) {
  if (opts_.thumbnails_dir.empty()) return;
  std::string path = base::JoinPath({opts_.thumbnails_dir, std::string(name) + ".png"});
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    opts_.logger.Warn("failed to remove cached thumbnail", logging::String("dashboard", name),
                      logging::Err(base::PathError("remove", path, errno)));
}

// --- metadata writer ----------------------------------------------------------

Error Service::writeMetadata(const base::Context& ctx, const std::string& dashboard_dir,
                             const Metadata& md) {
  // The default runtime version goes into a copy, so the caller's record stays as it was.
  Metadata copy = md;
  if (copy.runtime_version.empty()) copy.runtime_version = std::string(kDefaultRuntimeVersion);
  std::string bytes = renderMetadata(copy);

  const std::string target = base::JoinPath({dashboard_dir, kMetadataFile});
  // Written, flushed and closed beside the target (mkostemps creates it 0600) under a
  // name no listing takes for a dashboard file; on any failure nothing is left behind.
  std::string tmp = base::JoinPath({dashboard_dir, ".dashboard-XXXXXX.json"});
  // mkostemps needs the length of the text after the X's and overwrites the X's in place, so from
  // here on tmp holds the real file name. The constant must change along with the suffix.
  constexpr int kSuffix = 5;  // ".json"
  int fd = ::mkostemps(tmp.data(), kSuffix, O_CLOEXEC);
  if (fd < 0)
    return base::Wrap(
        base::PathError("createtemp", base::JoinPath({dashboard_dir, ".dashboard-*.json"}), errno),
        "creating temp file");
  // Closes the descriptor if it is still open, removes the temporary file and adds the step's
  // description to the error.
  auto fail = [&](Error err, std::string_view what) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Wrap(err, what);
  };
  if (int e = base::WriteAll(fd, bytes))
    return fail(base::PathError("write", tmp, e), "writing temp file");
  // The contents are flushed before the rename. Otherwise a crash could leave the final name
  // pointing at a file whose data never reached the disk.
  if (::fsync(fd) != 0) return fail(base::PathError("sync", tmp, errno), "syncing temp file");
  const int closed = ::close(fd);
  // Marks the descriptor as gone before the result is examined, so that fail does not close the
  // same number a second time.
  fd = -1;
  if (closed != 0) return fail(base::PathError("close", tmp, errno), "closing temp file");
  // The rename swaps the whole file in one step: a reader sees the old record or the new one,
  // never half of one. The flush after it makes the new directory entry durable, and its error is
  // returned although the replacement has already taken place.
  if (Error err = opts_.rename_path(ctx, tmp, target)) return fail(err, "renaming temp file");
  return opts_.fsync_dir(dashboard_dir);
}

// --- store operations -----------------------------------------------------------

Error Service::Create(const base::Context& ctx, const Metadata& md) {
  if (Error err = validateSlug(md.name)) return err;
  // The skeleton is written under the entry's name: a path there would write outside the
  // dashboard, so it is held to the same rule as an update's entry.
  if (!md.entry.empty())
    if (Error err = validateEntry(md.entry)) return err;
  return withWriteSection(ctx, [&]() -> Error {
    const std::string dir = DashboardDir(md.name);
    // Checked inside the section, so that two concurrent creators cannot both find the name free.
    if (!lstatPath(dir)) return named(kErrAlreadyExists, md.name);
    Metadata rec = md;
    rec.type = base::ToLowerAscii(rec.type);
    // Whatever id and schema version the caller supplied are replaced, and a missing requirements
    // declaration becomes an empty one. A new dashboard therefore states that it needs no server,
    // instead of looking like one without a manifest.
    rec.id = freshID();
    rec.schema_version = std::string(kCurrentSchemaVersion);
    if (!rec.requirements) rec.requirements = Requirements{};
    if (Error err = base::MkdirAll(dir, 0750))
      return base::Wrap(err, "creating dashboard directory");
    // From here on a failure removes the whole directory, so the name is free for another attempt.
    auto fail = [&](Error err) {
      (void)base::RemoveAll(dir);  // best effort: the refusal is what the caller needs
      return err;
    };
    if (Error err = writeMetadata(ctx, dir, rec)) return fail(err);
    if (Error err = writeSkeleton(base::JoinPath({dir, rec.EntryOrDefault()})))
      return fail(base::Wrap(err, "writing skeleton entry point"));
    // writeMetadata flushed this directory before the skeleton was added, so it is flushed once
    // more for that entry. The parent follows, because it holds the new directory's own name.
    if (Error err = opts_.fsync_dir(dir)) return fail(err);
    if (Error err = opts_.fsync_dir(opts_.dashboards_dir)) return fail(err);
    return {};
  });
}

Error Service::Delete(const base::Context& ctx, std::string_view name) {
  if (Error err = validateSlug(name)) return err;
  return withWriteSection(ctx, [&]() -> Error {
    const std::string dir = DashboardDir(name);
    // Only ENOENT becomes "not found"; for example, a permission error is passed on with its
    // cause.
    if (Error err = lstatPath(dir)) {
      if (isNotExist(err)) return named(kErrNotFound, name);
      return base::Wrap(err, "checking dashboard directory");
    }
    if (Error err = base::RemoveAll(dir)) return base::Wrap(err, "removing dashboard directory");
    if (Error err = opts_.fsync_dir(opts_.dashboards_dir)) return err;
    removeThumbnail(name);
    return {};
  });
}

Error Service::Rename(const base::Context& ctx, std::string_view old_name,
                      std::string_view new_name) {
  if (Error err = validateSlug(old_name)) return err;
  if (Error err = validateSlug(new_name)) return err;
  return withWriteSection(ctx, [&]() -> Error {
    const std::string from = DashboardDir(old_name);
    const std::string to = DashboardDir(new_name);
    if (Error err = lstatPath(from)) {
      if (isNotExist(err)) return named(kErrNotFound, old_name);
      return base::Wrap(err, "checking source dashboard");
    }
    // Renaming a dashboard to its own name ends here as well, since the target then exists.
    if (!lstatPath(to)) return named(kErrAlreadyExists, new_name);
    // Read before anything is changed: a dashboard whose metadata cannot be loaded is refused and
    // left untouched. The id is carried over, so the renamed dashboard keeps its identity.
    Result<Metadata> md = LoadMetadata(from);
    if (!md) return base::Wrap(md.error(), "reading dashboard metadata");
    md->name = std::string(new_name);
    // The record is updated while the directory still has its old name. Once the directory appears
    // under the new name, its dashboard.json already agrees with it.
    if (Error err = writeMetadata(ctx, from, *md))
      return base::Wrap(err, "updating dashboard metadata");
    if (Error err = opts_.rename_path(ctx, from, to))
      return base::Wrap(err, "renaming dashboard directory");
    if (Error err = opts_.fsync_dir(opts_.dashboards_dir)) return err;
    removeThumbnail(old_name);
    return {};
  });
}

Result<std::vector<Listing>> Service::List(const base::Context& ctx) {
  std::vector<Listing> rows;
  if (dashboardsDirAbsent()) return rows;
  Error err = withSection(ctx, [&]() -> Error {
    Result<std::vector<DirEntry>> entries = opts_.dir_reader(opts_.dashboards_dir);
    if (!entries) {
      // The directory may have disappeared between the check above and the section; that counts as
      // an empty list.
      if (dirNotCreatedYet(opts_.dashboards_dir, entries.error())) return {};
      return base::Wrap(entries.error(), "reading dashboards directory");
    }
    for (const DirEntry& e : *entries) {
      // Links are passed over too, even those that lead to a directory, because the entry type
      // describes the link itself.
      if (e.type != DirEntry::Type::kDir) continue;
      Result<Metadata> md = LoadMetadata(DashboardDir(e.name));
      // Each row is named after the directory, not after the name in the record. A directory
      // without dashboard.json is skipped, a malformed file is listed with its own error, and any
      // other read failure is listed with a general sentinel while the details go to the log. One
      // bad dashboard thus never fails the whole list.
      if (md) {
        rows.push_back({.name = e.name, .metadata = std::move(*md), .load_err = {}});
      } else if (isNotExist(md.error())) {
        opts_.logger.Warn("skipping directory with no dashboard.json",
                          logging::String("dir", e.name));
      } else if (base::Is(md.error(), kErrInvalidDashboardJson)) {
        opts_.logger.Warn("listing dashboard whose dashboard.json fails the read",
                          logging::String("dir", e.name), logging::Err(md.error()));
        rows.push_back({.name = e.name, .metadata = std::nullopt, .load_err = md.error()});
      } else {
        opts_.logger.Error("failed to read dashboard metadata",
                           logging::String("dashboard", e.name), logging::Err(md.error()));
        rows.push_back(
            {.name = e.name, .metadata = std::nullopt, .load_err = kErrUnreadableMetadata});
      }
    }
    return {};
  });
  if (err) return Fail(err);
  // The sort is repeated because dir_reader can be replaced, and a replacement need not return
  // sorted entries.
  std::sort(rows.begin(), rows.end(),
            [](const Listing& a, const Listing& b) { return a.name < b.name; });
  return rows;
}

// Calls itself for each subdirectory while source_root stays the top of the dashboard, the
// boundary for every link below it. Directories are created with mode 0750 whatever the source
// had. The first error ends the copy and leaves a partial target, which Duplicate removes.
Error Service::copyDir(const std::string& source_root, const std::string& source,
                       const std::string& target) {
  if (Error err = base::MkdirAll(target, 0750)) return err;
  Result<std::vector<DirEntry>> entries = opts_.dir_reader(source);
  if (!entries) return entries.error();
  for (const DirEntry& e : *entries) {
    const std::string from = base::JoinPath({source, e.name});
    const std::string to = base::JoinPath({target, e.name});
    if (e.type == DirEntry::Type::kDir) {
      if (Error err = copyDir(source_root, from, to)) return err;
      continue;
    }
    if (e.type == DirEntry::Type::kSymlink) {
      // A link is carried as a link, and only when it stays inside the dashboard: a link
      // out of it would pull whatever it names on this machine into the copy (and into
      // any later export of it).
      std::string link(4096, '\0');
      ssize_t n = ::readlink(from.c_str(), link.data(), link.size());
      if (n < 0) return base::PathError("readlink", from, errno);
      link.resize(static_cast<size_t>(n));
      // The path shown in the message: with root /p/d, the link /p/d/sub/l is reported as sub/l.
      std::string rel = from.substr(source_root.size() + 1);
      // An absolute link is refused even if it points inside, since the copy's link would lead
      // back to the original. For /p/d/sub/l, the target ../x cleans to /p/d/x and passes, while
      // ../../x cleans to /p/x and is refused.
      if (link.starts_with('/') ||
          !isUnder(base::CleanPath(base::DirName(from) + "/" + link), source_root) ||
          !resolvesUnder(from, source_root))
        return detail(kErrValidation,
                      fmt::format("symbolic link {} points outside the dashboard (to {}); only "
                                  "relative links to files inside the dashboard are copied",
                                  base::Quote(rel), base::Quote(link)));
      // The link text is copied unchanged. Being relative, it leads to the matching place within
      // the copy.
      if (::symlink(link.c_str(), to.c_str()) != 0) return base::PathError("symlink", to, errno);
      continue;
    }
    // Entries of kind kOther also arrive here; copyFile refuses anything that is not a regular
    // file, so a FIFO or socket fails the whole duplication.
    if (Error err = copyFile(from, to)) return err;
  }
  return {};
}

namespace {

// Flushes `dir` and then every directory below it, in name order, links not followed.
Error fsyncTree(const std::string& dir, const DirReader& reader, const FsyncDirFunc& fsync_dir) {
  if (Error err = fsync_dir(dir)) return err;
  Result<std::vector<DirEntry>> entries = reader(dir);
  if (!entries) return entries.error();
  for (const DirEntry& e : *entries)
    if (e.type == DirEntry::Type::kDir)
      if (Error err = fsyncTree(base::JoinPath({dir, e.name}), reader, fsync_dir)) return err;
  return {};
}

}  // namespace

Result<std::vector<std::string>> Service::Duplicate(const base::Context& ctx, std::string_view name,
                                                    std::string_view new_name) {
  if (Error err = validateSlug(name)) return Fail(err);
  if (Error err = validateSlug(new_name)) return Fail(err);
  // Filled inside the section through the reference capture and returned after the locks are
  // released.
  std::vector<std::string> files;
  Error err = withWriteSection(ctx, [&]() -> Error {
    const std::string source = DashboardDir(name);
    const std::string target = DashboardDir(new_name);
    if (Error e = lstatPath(source)) {
      if (isNotExist(e)) return named(kErrNotFound, name);
      return base::Wrap(e, "checking source dashboard");
    }
    Result<Metadata> md = LoadMetadata(source);
    if (!md) {
      if (isNotExist(md.error())) return named(kErrNotFound, name);
      // The validation error goes back as it is, since its text names the faulty field. Other read
      // failures are logged and replaced by a sentinel with the dashboard's name.
      if (base::Is(md.error(), kErrInvalidDashboardJson)) return md.error();
      opts_.logger.Error("failed to read source dashboard metadata",
                         logging::String("dashboard", name), logging::Err(md.error()));
      return named(kErrUnreadableMetadata, name);
    }
    // An empty schema version marks a dashboard without a manifest. It is refused before the
    // target name is looked at, so this error wins when the new name is also taken.
    if (md->schema_version.empty())
      return Error::WithCause(
          kErrPredatesManifest.Message() + ": " + base::Quote(name) +
              " cannot be duplicated until ui_builder__update_dashboard upgrades it",
          kErrPredatesManifest);
    if (!lstatPath(target)) return named(kErrAlreadyExists, new_name);
    auto fail = [&](Error e) {
      (void)base::RemoveAll(target);  // best effort: the refusal is what the caller needs
      return e;
    };
    // The root is passed in cleaned form because the link check compares it, as text, with cleaned
    // paths.
    if (Error e = copyDir(base::CleanPath(source), source, target))
      return fail(base::Wrap(e, "copying dashboard directory"));
    if (Error e = fsyncTree(target, opts_.dir_reader, opts_.fsync_dir))
      return fail(base::Wrap(e, "persisting duplicated dashboard directories"));
    // The copy still holds the source's dashboard.json, which is now replaced. It gets a fresh id,
    // so the two dashboards do not share an identity, and a longer title: Sales becomes Sales
    // (copy), and a copy of that Sales (copy) (copy).
    Metadata rec = *md;
    rec.name = std::string(new_name);
    rec.title += " (copy)";
    rec.id = freshID();
    if (Error e = writeMetadata(ctx, target, rec))
      return fail(base::Wrap(e, "updating copied dashboard metadata"));
    if (Error e = opts_.fsync_dir(opts_.dashboards_dir)) return fail(e);
    Result<std::vector<DirEntry>> top = opts_.dir_reader(target);
    if (!top) return base::Wrap(top.error(), "listing duplicated dashboard files");
    // Only top-level names are returned, dashboard.json and links among them; files in
    // subdirectories are copied but not listed.
    for (const DirEntry& e : *top)
      if (e.type != DirEntry::Type::kDir) files.push_back(e.name);
    return {};
  });
  if (err) return Fail(err);
  return files;
}

}  // namespace qov::dashboard
