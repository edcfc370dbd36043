// Project identity and the paths of the configuration layers.
//
// Several qov processes may serve one project (one per client session), and many
// projects share one user's secrets and data, so project state is keyed by a stable
// identity computed once at start: the URL of the project's `origin` git remote as git
// prints it, else the project directory's absolute path with symbolic links resolved.
// Two checkouts of one repository therefore share a project key (and so their project
// secrets) and a preferred web port; remotes written differently (SSH and HTTPS) do not.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "config/model.h"

namespace qov::config {

// How long `git` may take to name the remote before the path identity is used.
inline constexpr std::chrono::milliseconds kGitRemoteTimeout = std::chrono::seconds(5);

// The SHA-256 digest of the identity text. The all-zero digest (the default) stands for
// a missing identity, whose key is the global scope's empty key.
class ProjectID {
 public:
  using Digest = std::array<uint8_t, 32>;

  ProjectID() = default;
  explicit ProjectID(const Digest& digest) : digest_(digest) {}

  const Digest& digest() const { return digest_; }
  // The first 8 digest bytes as 16 lower-case hex digits; "" for the all-zero digest.
  std::string SecretKey() const;
  // 49152 + (digest bytes 8..11 read big-endian, AND 0x3FFF): always 49152..65535.
  int Port() const;

  bool operator==(const ProjectID&) const = default;

 private:
  Digest digest_{};
};

// The identity of the project in `working_dir`, computed from what `git config --get
// remote.origin.url` answers there (read from git's files where that is certain, else
// git run in that directory, killed after `git_timeout` or when `ctx` ends) or the path. Never
// fails: every failure falls back to the next candidate, the last being the directory text itself.
ProjectID ProvideProjectID(const base::Context& ctx, const std::string& working_dir,
                           std::chrono::milliseconds git_timeout = kGitRemoteTimeout);

// SHA-256 over the bytes of `identity`, nothing added.
ProjectID ProjectIDFromIdentity(std::string_view identity);

// ConfigDir()/config.toml.
GlobalConfigPath ProvideGlobalConfigPath();
// <working_dir>/.qov/config.toml and <working_dir>/.qov/config.local.toml, cleaned
// lexically ("/p/" gives "/p/.qov/config.toml").
ProjectConfigPath ProvideProjectConfigPath(std::string_view working_dir);
LocalConfigPath ProvideLocalConfigPath(std::string_view working_dir);
// "http://localhost:<port>" for the port the local listener actually bound.
DashboardURL ProvideDashboardURL(int listener_port);

namespace detail {

// The URL of the `origin` remote of the repository holding `dir`, as `git config --get
// remote.origin.url` prints it less surrounding white space; nothing when git is
// missing, fails, prints nothing or is still running when the bound passes (it is then
// killed with its process group).
std::optional<std::string> VcsRemoteUrl(const base::Context& ctx, const std::string& dir,
                                        std::chrono::milliseconds timeout);
// The identity text ProvideProjectID digests.
std::string ProjectIdentity(const base::Context& ctx, const std::string& working_dir,
                            std::chrono::milliseconds git_timeout);
}  // namespace detail

}  // namespace qov::config
