#include "config/gitignore.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <chrono>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "base/semaphore.h"
#include "config/dirs.h"

namespace qov::config {

using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRequiredLines[] = {"config.local.toml", "cache/", "exports/",
                                               "/*.lock"};
constexpr auto kBound = 2s;
constexpr auto kLockRetry = 100ms;

// Serialises every reconcile of this process, whatever the project: the advisory lock
// below only excludes other processes (flock is per open file, and two opens in one
// process would otherwise race each other).
base::Semaphore& processGate() {
  static base::Semaphore gate(1);
  return gate;
}

}  // namespace

std::string GitignoreAppend(std::string_view content) {
  std::vector<std::string_view> present;
  for (size_t pos = 0; pos <= content.size();) {
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    present.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out;
  for (std::string_view want : kRequiredLines) {
    if (std::find(present.begin(), present.end(), want) != present.end()) continue;
    out.append(want).push_back('\n');
  }
  if (!out.empty() && !content.empty() && content.back() != '\n') out.insert(0, "\n");
  return out;
}

Error ReconcileGitignore(const base::Context& ctx, const std::string& working_dir) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kBound);
  base::ScopeExit release_deadline([cancel = cancel] { cancel(); });

  base::Semaphore& gate = processGate();
  if (Error err = gate.Acquire(bounded, 1)) return Wrap(err, "acquiring in-process gitignore lock");
  base::ScopeExit release_gate([&gate] { gate.Release(1); });

  std::string project_dir = base::JoinPath({working_dir, ".qov"});
  if (Error err = base::MkdirAll(project_dir, kDirMode))
    return Wrap(err, "bootstrapping project directory");

  std::string path = base::JoinPath({project_dir, ".gitignore"});
  auto lock = base::FileLock::Acquire(bounded, path + ".lock", kLockRetry);
  if (!lock) return Wrap(lock.error(), "acquiring gitignore lock");

  std::string content;
  if (auto read = base::ReadWholeFile(path)) {
    content = std::move(*read);
  } else if (base::Errno(read.error()) != ENOENT) {
    return base::Wrapf(read.error(), "reading {}", path);
  }
  std::string append = GitignoreAppend(content);
  if (append.empty()) return {};

  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Wrapf(base::PathError("open", path, errno), "opening {}", path);
  // One write, so a concurrent reader sees the lines whole or not at all.
  ssize_t n = write(fd, append.data(), append.size());
  if (n != ssize_t(append.size())) {
    int e = n < 0 ? errno : EIO;
    close(fd);
    return base::Wrapf(base::PathError("write", path, e), "appending to {}", path);
  }
  if (close(fd) != 0) return base::Wrapf(base::PathError("close", path, errno), "closing {}", path);
  return {};
}

}  // namespace qov::config
