#include "config/git_remote.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace qov::config::detail {

namespace {

constexpr GitRemoteAnswer kAskGit{};

// What one configuration file says about remote.origin.url.
enum class fileVerdict { kUnchanged, kSet, kDecline };

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A directory git would take for a repository: HEAD in it, objects and refs in its
// common directory (itself, or the main repository's for a linked worktree).
bool looksLikeGitDir(const std::string& dir, const std::string& common) {
  return exists(dir + "/HEAD") && isDir(common + "/objects") && isDir(common + "/refs");
}

// Whether an executable `git` is on PATH, as the subprocess would find it.
bool gitOnPath() {
  const char* path = std::getenv("PATH");
  if (!path || !*path) return false;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    std::string candidate = std::string(entry.empty() ? "." : entry) + "/git";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

bool onlyCommentLeft(std::string_view s) {
  s = skipBlanks(s);
  return s.empty() || s.front() == '#' || s.front() == ';';
}

// Reads one file in the common syntax; `value` takes the last url of [remote "origin"].
fileVerdict scanConfig(std::string_view text, std::string& value) {
  // A backslash can continue a line or escape a quote, and a carriage return is read
  // in ways this reader does not follow: such files are git's to read.
  if (text.find('\\') != std::string_view::npos || text.find('\r') != std::string_view::npos)
    return fileVerdict::kDecline;
  fileVerdict verdict = fileVerdict::kUnchanged;
  bool in_origin = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = skipBlanks(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      line.remove_prefix(1);
      size_t n = 0;
      while (n < line.size() && (isKeyChar(line[n]))) ++n;
      std::string section = base::ToLowerAscii(line.substr(0, n));
      line.remove_prefix(n);
      if (section.empty() || section == "include" || section == "includeif")
        return fileVerdict::kDecline;
      std::optional<std::string_view> sub;
      if (!line.empty() && isBlank(line.front())) {
        line = skipBlanks(line);
        if (line.empty() || line.front() != '"') return fileVerdict::kDecline;
        size_t close = line.find('"', 1);
        if (close == std::string_view::npos) return fileVerdict::kDecline;
        sub = line.substr(1, close - 1);
        line.remove_prefix(close + 1);
      }
      // "[section.sub]" (the old form) or anything after the header: git's to read.
      if (line.empty() || line.front() != ']' || !onlyCommentLeft(line.substr(1)))
        return fileVerdict::kDecline;
      in_origin = section == "remote" && sub == "origin";
      continue;
    }
    size_t n = 0;
    while (n < line.size() && isKeyChar(line[n])) ++n;
    if (n == 0) return fileVerdict::kDecline;
    bool is_url = in_origin && base::EqualFoldAscii(line.substr(0, n), "url");
    std::string_view rest = skipBlanks(line.substr(n));
    if (rest.empty() || rest.front() != '=') {
      if (!onlyCommentLeft(rest) || is_url) return fileVerdict::kDecline;
      continue;  // a boolean of some other key
    }
    if (!is_url) continue;
    std::string_view v = base::TrimAsciiSpace(rest.substr(1));
    // Quotes, comments and inner white space change the value in ways git spells out;
    // plain URLs have none.
    for (char c : v)
      if (c == '"' || c == '#' || c == ';' || isBlank(c)) return fileVerdict::kDecline;
    value.assign(v);
    verdict = fileVerdict::kSet;
  }
  return verdict;
}

// Applies one file; false to decline. A missing file says nothing.
bool applyFile(const std::string& path, std::string& value, bool& set) {
  if (!exists(path)) return errno == ENOENT || errno == ENOTDIR;
  // The usual way to have git read no such file; anything else that is not a regular
  // file is refused unread (a FIFO would block), and git itself is asked.
  if (path == "/dev/null") return true;
  auto text = base::ReadWholeFile(path);
  if (!text) return false;
  fileVerdict verdict = scanConfig(*text, value);
  if (verdict == fileVerdict::kDecline) return false;
  if (verdict == fileVerdict::kSet) set = true;
  return true;
}

// The common directory of the repository holding `dir`: "" when there is none, nullopt
// when git's own discovery is needed.
std::optional<std::string> findCommonDir(const std::string& dir) {
  struct stat start;
  if (::stat(dir.c_str(), &start) != 0) return std::nullopt;
  const uid_t me = ::geteuid();
  std::string at = dir;
  for (;;) {
    std::string dot_git = at == "/" ? "/.git" : at + "/.git";
    struct stat st;
    if (::stat(dot_git.c_str(), &st) == 0) {
      std::string git_dir;
      if (S_ISDIR(st.st_mode)) {
        git_dir = dot_git;
      } else if (S_ISREG(st.st_mode)) {
        auto text = base::ReadWholeFile(dot_git);
        if (!text) return std::nullopt;
        std::string_view line = base::TrimAsciiSpace(*text);
        if (!line.starts_with("gitdir: ") || line.find('\n') != std::string_view::npos)
          return std::nullopt;
        std::string target(base::TrimAsciiSpace(line.substr(8)));
        git_dir = target.starts_with('/') ? target : base::JoinPath({at, target});
      } else {
        return std::nullopt;
      }
      struct stat top;
      // Another user's checkout is subject to git's safe.directory rules.
      if (::stat(at.c_str(), &top) != 0 || top.st_uid != me || st.st_uid != me) return std::nullopt;
      std::string common = git_dir;
      if (exists(git_dir + "/commondir")) {
        auto text = base::ReadWholeFile(git_dir + "/commondir");
        if (!text) return std::nullopt;
        std::string target(base::TrimAsciiSpace(*text));
        if (target.empty()) return std::nullopt;
        common = target.starts_with('/') ? target : base::JoinPath({git_dir, target});
      }
      if (!looksLikeGitDir(git_dir, common)) return std::nullopt;
      return common;
    }
    if (errno != ENOENT) return std::nullopt;
    // The directory itself may be a bare repository.
    if (exists(at + "/HEAD")) return std::nullopt;
    if (at == "/") return std::string();
    std::string parent = base::DirName(at);
    struct stat up;
    if (::stat(parent.c_str(), &up) != 0) return std::nullopt;
    // Git's search ends at a file-system boundary, finding nothing.
    if (up.st_dev != start.st_dev) return std::string();
    at = parent;
  }
}

// GIT_CONFIG_NOSYSTEM as git reads a boolean; nullopt for a spelling this reader does
// not know.
std::optional<bool> noSystem() {
  const char* v = std::getenv("GIT_CONFIG_NOSYSTEM");
  if (!v) return false;
  std::string s = base::ToLowerAscii(v);
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s.empty() || s == "0" || s == "false" || s == "no" || s == "off") return false;
  return std::nullopt;
}

}  // namespace

GitRemoteAnswer ReadGitRemoteUrl(const std::string& dir) {
  // Variables that move or add configuration, or change discovery.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES",
                           "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_CONFIG", "GIT_CONFIG_COUNT",
                           "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_SYSTEM", "GIT_NAMESPACE"})
    if (std::getenv(name)) return kAskGit;
  if (!gitOnPath()) return kAskGit;  // git's own absence is the subprocess's answer
  auto no_system = noSystem();
  if (!no_system) return kAskGit;

  std::unique_ptr<char, decltype(&::free)> real(::realpath(dir.c_str(), nullptr), &::free);
  if (!real) return kAskGit;
  auto common = findCommonDir(real.get());
  if (!common) return kAskGit;

  std::vector<std::string> files;
  if (!*no_system) files.push_back("/etc/gitconfig");
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
    if (!*global) return kAskGit;
    files.push_back(global);
  } else {
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
      files.push_back(std::string(xdg) + "/git/config");
    else if (home && *home)
      files.push_back(std::string(home) + "/.config/git/config");
    if (home && *home) files.push_back(std::string(home) + "/.gitconfig");
  }
  if (!common->empty()) {
    std::string local = *common + "/config";
    // Per-worktree configuration is read only when this extension is on.
    if (auto text = base::ReadWholeFile(local);
        text && base::ToLowerAscii(*text).find("worktreeconfig") != std::string::npos)
      return kAskGit;
    files.push_back(local);
  }

  std::string value;
  bool set = false;
  for (const std::string& file : files)
    if (!applyFile(file, value, set)) return kAskGit;
  GitRemoteAnswer answer{.known = true, .url = std::nullopt};
  if (set && !value.empty()) answer.url = value;
  return answer;
}

}  // namespace qov::config::detail
