/*
 * Carries out file operations below a held directory descriptor. Most operations pass their path
 * to resolve, which opens the parent directories one by one and yields a parent descriptor plus a
 * final name; a single *at system call then acts on that pair. MkdirAll does its own descent
 * because it creates what it passes through, and Walk starts directly from the held descriptor.
 * Listing, tree removal and walking share readDir, which consumes the descriptor it is given. The
 * stored path serves error messages, not lookups.
 */
#include "base/rooted_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"

namespace qov::base {

const Error kErrPathEscapes = Error::New("path escapes the directory");
const Error kErrNotRegularFile = Error::New("not a regular file");
const Error kErrNulInPath = Error::New("path contains a NUL byte");

namespace {

// The components of a relative path; false when it is absolute or names "..". A NUL
// byte must have been refused before: the system would read the name only up to it,
// so "..\0" would climb.
bool splitRel(std::string_view rel, std::vector<std::string>& out) {
  // Has to be tested up front: the loop drops empty components, so "/etc/passwd" would otherwise
  // turn into "etc", "passwd" below the root.
  if (!rel.empty() && rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  // With "a/" the last round starts at i == 2 == size, finds an empty part and skips it; i then
  // becomes 3 and the loop ends. An empty path takes one such round and yields no components.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where the path would come back inside, as in "sub/../a.txt". The output may
    // already hold earlier components, so callers must not use it after false.
    if (part == "..") return false;
    out.emplace_back(part);
  }
  return true;
}

// The parent directory of a path's last component, opened by walking the components
// without following links, and that last component ("" for the root itself).
struct Resolved {
  UniqueFd parent;  // invalid: the root's own descriptor is the parent
  std::string name;
};

}  // namespace

Result<RootedDir> RootedDir::Open(const std::string& path) {
  // O_PATH gives a descriptor that can anchor *at calls but cannot be read, so listing has to
  // reopen the directory.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return RootedDir(UniqueFd(fd), path);
}

namespace {

std::string display(const std::string& root, std::string_view rel) {
  return rel.empty() || rel == "." ? root : JoinPath({root, rel});
}

Error escapes(std::string_view op, const std::string& root, std::string_view rel) {
  // splitRel reports just true or false, so the reason is worked out again here. NUL is tested
  // first: "..\0/made" is reported as a NUL path, and quoting makes the byte visible.
  if (rel.find('\0') != std::string_view::npos)
    return Wrapf(kErrNulInPath, "{} {}", op, Quote(display(root, rel)));
  return Wrapf(kErrPathEscapes, "{} {}", op, display(root, rel));
}

// Walks every component but the last from `root_fd`; each must be a real directory.
Result<Resolved> resolve(int root_fd, const std::string& root, std::string_view rel,
                         std::string_view op) {
  std::vector<std::string> parts;
  if (!splitRel(rel, parts)) return Fail(escapes(op, root, rel));
  Resolved out;
  // "", "." and "./" end here with an empty name and no parent. Each caller must handle the empty
  // name, which stands for the root.
  if (parts.empty()) return out;
  // For "a/b/c" this opens "a" from the root and "b" from "a", leaving "c" as the name. A single
  // component opens nothing.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int at = out.parent.Valid() ? out.parent.Get() : root_fd;
    // With O_PATH, O_NOFOLLOW alone would open a link itself; O_DIRECTORY makes the call fail on
    // it instead.
    int fd = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(PathError(op, display(root, rel), errno));
    // Replaced only after the child is open, since `at` may be the very descriptor held here.
    out.parent.Reset(fd);
  }
  out.name = parts.back();
  return out;
}

// The result is borrowed, so the Resolved must outlive its use.
int parentFd(const Resolved& r, int root_fd) { return r.parent.Valid() ? r.parent.Get() : root_fd; }

}  // namespace

Result<UniqueFd> RootedDir::OpenRead(std::string_view rel) const {
  Result<Resolved> r = resolve(fd_.Get(), path_, rel, "open");
  if (!r) return Fail(r.error());
  if (r->name.empty()) return Fail(PathError("open", display(path_, rel), EISDIR));
  int fd = ::openat(parentFd(*r, fd_.Get()), r->name.c_str(),
                    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", display(path_, rel), errno));
  // Owned from here on, so the error returns below close it.
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Fail(PathError("stat", display(path_, rel), errno));
  // A directory can be opened with O_RDONLY, so it gets this far and is refused here, like a pipe.
  if (!S_ISREG(st.st_mode)) return Fail(Wrapf(kErrNotRegularFile, "open {}", display(path_, rel)));
  return file;
}

Result<UniqueFd> RootedDir::CreateExclusive(std::string_view rel, mode_t mode) const {
  Result<Resolved> r = resolve(fd_.Get(), path_, rel, "open");
  if (!r) return Fail(r.error());
  if (r->name.empty()) return Fail(PathError("open", display(path_, rel), EISDIR));
  // O_CREAT with O_EXCL makes the existence test and the creation one atomic step, and a dangling
  // link counts as existing.
  int fd = ::openat(parentFd(*r, fd_.Get()), r->name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", display(path_, rel), errno));
  return UniqueFd(fd);
}

Result<struct stat> RootedDir::Lstat(std::string_view rel) const {
  Result<Resolved> r = resolve(fd_.Get(), path_, rel, "lstat");
  if (!r) return Fail(r.error());
  struct stat st {};
  // The root has no name to look up below itself, so its status comes from the held descriptor.
  int rc = r->name.empty()
               ? ::fstat(fd_.Get(), &st)
               : ::fstatat(parentFd(*r, fd_.Get()), r->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return Fail(PathError("lstat", display(path_, rel), errno));
  return st;
}

Error RootedDir::Mkdir(std::string_view rel, mode_t mode) const {
  Result<Resolved> r = resolve(fd_.Get(), path_, rel, "mkdir");
  if (!r) return r.error();
  if (r->name.empty()) return PathError("mkdir", display(path_, rel), EEXIST);
  if (::mkdirat(parentFd(*r, fd_.Get()), r->name.c_str(), mode) != 0)
    return PathError("mkdir", display(path_, rel), errno);
  return {};
}

Error RootedDir::MkdirAll(std::string_view rel, mode_t mode) const {
  std::vector<std::string> parts;
  // resolve cannot be used because it needs the parents to exist. A failure further down leaves
  // the directories already created in place, and a path without components succeeds without
  // creating anything.
  if (!splitRel(rel, parts)) return escapes("mkdir", path_, rel);
  UniqueFd current;
  for (const std::string& part : parts) {
    int at = current.Valid() ? current.Get() : fd_.Get();
    // EEXIST does not say what exists. The open that follows decides: a file or a link of that
    // name fails there.
    if (::mkdirat(at, part.c_str(), mode) != 0 && errno != EEXIST)
      return PathError("mkdir", display(path_, rel), errno);
    int fd = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PathError("mkdir", display(path_, rel), errno);
    current.Reset(fd);
  }
  return {};
}

namespace {

// Reads a directory opened for reading; takes ownership of `fd`.
Result<std::vector<RootedDir::DirEntry>> readDir(int fd, const std::string& shown) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first because close may overwrite errno. fdopendir takes over the descriptor only on
    // success, so on failure it is closed here.
    int code = errno;
    ::close(fd);
    return Fail(PathError("readdir", shown, code));
  }
  std::vector<RootedDir::DirEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart. Clearing
    // it each round also wipes the ENOENT left by an entry that vanished.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int code = errno;
      if (code == ENOENT) continue;  // gone since it was listed
      ::closedir(dir);
      return Fail(PathError("lstat", JoinPath({shown, name}), code));
    }
    out.push_back({std::string(name), st.st_mode & S_IFMT});
  }
  // Still the value left by the last readdir: 0 at the end of the directory. It must be read
  // before closedir can change it.
  int code = errno;
  ::closedir(dir);
  if (code != 0) return Fail(PathError("readdir", shown, code));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

int openDirFd(int at, const std::string& name, int flags) {
  // An empty name becomes ".", which reopens `at` itself. That is how an O_PATH descriptor is
  // turned into a readable one with its own read position.
  return ::openat(at, name.empty() ? "." : name.c_str(),
                  flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

Result<std::vector<RootedDir::DirEntry>> RootedDir::List(std::string_view rel) const {
  Result<Resolved> r = resolve(fd_.Get(), path_, rel, "open");
  if (!r) return Fail(r.error());
  int fd = openDirFd(parentFd(*r, fd_.Get()), r->name, O_RDONLY);
  if (fd < 0) return Fail(PathError("open", display(path_, rel), errno));
  return readDir(fd, display(path_, rel));
}

Error RootedDir::Remove(std::string_view rel) const {
  Result<Resolved> r = resolve(fd_.Get(), path_, rel, "remove");
  if (!r) return r.error();
  if (r->name.empty()) return PathError("remove", display(path_, rel), EBUSY);
  int at = parentFd(*r, fd_.Get());
  if (::unlinkat(at, r->name.c_str(), 0) == 0) return {};
  int code = errno;
  // EISDIR and EPERM are what unlink gives for a directory. EPERM can also be a real refusal; the
  // second call then fails too and the first code is reported.
  if ((code == EISDIR || code == EPERM) && ::unlinkat(at, r->name.c_str(), AT_REMOVEDIR) == 0)
    return {};
  return PathError("remove", display(path_, rel), code);
}

namespace {

// Empties and removes the directory `name` in `at`, never following a link.
int removeTree(int at, const std::string& name) {
  // Files and links go here at once. The function returns an errno value, with 0 for success, and
  // treats an item that is already gone as success.
  if (::unlinkat(at, name.c_str(), 0) == 0) return 0;
  if (errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  int fd = openDirFd(at, name, O_RDONLY);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  // readDir closes what it is given, so it gets a duplicate, and `fd` stays open as the base for
  // removing the entries.
  Result<std::vector<RootedDir::DirEntry>> entries = readDir(::dup(fd), name);
  if (!entries) {
    ::close(fd);
    // An error without an errno becomes EIO, because returning 0 would read as success.
    return Errno(entries.error()) ? Errno(entries.error()) : EIO;
  }
  for (const RootedDir::DirEntry& e : *entries) {
    int code = S_ISDIR(e.type)
                   ? removeTree(fd, e.name)
                   : (::unlinkat(fd, e.name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno);
    if (code != 0) {
      ::close(fd);
      return code;
    }
  }
  ::close(fd);
  // The directory must be empty by now; an entry added since the listing makes this fail and the
  // error is returned.
  if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

Error RootedDir::RemoveAll(std::string_view rel) const {
  Result<Resolved> r = resolve(fd_.Get(), path_, rel, "remove");
  // A missing parent means the item is missing too, which counts as done. A refused path is still
  // returned as an error.
  if (!r) return Errno(r.error()) == ENOENT ? Error{} : r.error();
  if (r->name.empty()) return PathError("remove", display(path_, rel), EBUSY);
  if (int code = removeTree(parentFd(*r, fd_.Get()), r->name))
    return PathError("remove", display(path_, rel), code);
  return {};
}

Result<RootedDir> RootedDir::OpenDir(std::string_view rel) const {
  Result<Resolved> r = resolve(fd_.Get(), path_, rel, "open");
  if (!r) return Fail(r.error());
  int fd = openDirFd(parentFd(*r, fd_.Get()), r->name, O_PATH);
  if (fd < 0) return Fail(PathError("open", display(path_, rel), errno));
  return RootedDir(UniqueFd(fd), display(path_, rel));
}

Error RootedDir::walkDir(int dir_fd, const std::string& prefix, const WalkFn& fn) const {
  // `dir_fd` is borrowed and may be unreadable, hence the reopening. readDir collects the names
  // and closes this descriptor before the first callback, so `fn` may remove files without
  // disturbing the listing.
  int fd = openDirFd(dir_fd, "", O_RDONLY);
  if (fd < 0) return PathError("open", display(path_, prefix), errno);
  Result<std::vector<DirEntry>> entries = readDir(fd, display(path_, prefix));
  if (!entries) return entries.error();
  for (const DirEntry& e : *entries) {
    std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    struct stat st {};
    if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return PathError("lstat", display(path_, rel), errno);
    }
    // Runs before the directory is opened, so `fn` must leave a directory in place: if it removes
    // one, the open below fails and ends the walk.
    if (Error err = fn(rel, st)) return err;
    if (!S_ISDIR(st.st_mode)) continue;
    int sub = ::openat(dir_fd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return PathError("open", display(path_, rel), errno);
    // Closed at the end of each round, so open descriptors grow with the depth of the tree, not
    // with its number of entries.
    UniqueFd hold(sub);
    if (Error err = walkDir(hold.Get(), rel, fn)) return err;
  }
  return {};
}

Error RootedDir::Walk(const WalkFn& fn) const { return walkDir(fd_.Get(), "", fn); }

Error RootedDir::Close() {
  if (!fd_.Valid()) return {};
  // Ownership is given up before closing, so the destructor cannot close the same number again,
  // even when close reports an error.
  int fd = fd_.Release();
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return {};
}

}  // namespace qov::base
