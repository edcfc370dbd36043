#include "config/project.h"

#include "base/format.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/check.h"
#include "base/digest.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "config/dirs.h"
#include "config/git_remote.h"

namespace qov::config {

using base::Context;

namespace detail {

std::optional<std::string> VcsRemoteUrl(const Context& ctx, const std::string& dir,
                                        std::chrono::milliseconds timeout) {
  auto [bounded, cancel] = base::WithTimeout(ctx, timeout);
  base::ScopeExit release([cancel = cancel] { cancel(); });
  base::Result<base::Process> git = base::Process::Start({
      .path = "git",
      .args = {"config", "--get", "remote.origin.url"},
      .dir = dir,
      .stdin_mode = base::StdioMode::kNull,
      .stdout_mode = base::StdioMode::kPipe,
      .stderr_mode = base::StdioMode::kNull,
  });
  if (!git) return std::nullopt;
  std::optional<std::string> out = base::ReadUntilEof(bounded, git->Stdout().Get());
  if (!out) return std::nullopt;  // dropping the process kills and reaps it
  base::Result<base::ExitStatus> status = git->Wait(bounded);
  if (!status || !status->Success()) return std::nullopt;
  std::string url(base::TrimAsciiSpace(*out));
  if (url.empty()) return std::nullopt;
  return url;
}

}  // namespace detail

std::string ProjectID::SecretKey() const {
  bool zero = true;
  for (uint8_t b : digest_) zero = zero && b == 0;
  if (zero) return "";
  return base::HexEncode(std::span(digest_).first(8));
}

int ProjectID::Port() const {
  uint32_t v = uint32_t(digest_[8]) << 24 | uint32_t(digest_[9]) << 16 |
               uint32_t(digest_[10]) << 8 | uint32_t(digest_[11]);
  return 49152 + int(v & 0x3FFF);
}

ProjectID ProjectIDFromIdentity(std::string_view identity) {
  return ProjectID(base::Sha256(identity));
}

namespace detail {

std::string ProjectIdentity(const Context& ctx, const std::string& working_dir,
                            std::chrono::milliseconds git_timeout) {
  // Reading git's files answers the same as asking git, some 15 ms sooner; where the
  // reader is unsure, git is asked.
  GitRemoteAnswer read = ReadGitRemoteUrl(working_dir);
  std::optional<std::string> url =
      read.known ? read.url : VcsRemoteUrl(ctx, working_dir, git_timeout);
  if (url) return *url;
  base::Result<std::string> abs = base::AbsPath(working_dir);
  if (!abs) return working_dir;
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(abs->c_str(), nullptr), &::free);
  if (!resolved) return *abs;
  return resolved.get();
}

}  // namespace detail

ProjectID ProvideProjectID(const Context& ctx, const std::string& working_dir,
                           std::chrono::milliseconds git_timeout) {
  return ProjectIDFromIdentity(detail::ProjectIdentity(ctx, working_dir, git_timeout));
}

GlobalConfigPath ProvideGlobalConfigPath() {
  return {base::JoinPath({ConfigDir(), "config.toml"})};
}

ProjectConfigPath ProvideProjectConfigPath(std::string_view working_dir) {
  return {base::JoinPath({working_dir, ".qov", "config.toml"})};
}

LocalConfigPath ProvideLocalConfigPath(std::string_view working_dir) {
  return {base::JoinPath({working_dir, ".qov", "config.local.toml"})};
}

DashboardURL ProvideDashboardURL(int listener_port) {
  return {fmt::format("http://localhost:{}", listener_port)};
}

}  // namespace qov::config
