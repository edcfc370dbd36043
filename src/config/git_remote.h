// The URL of a checkout's `origin` remote read straight from git's configuration files,
// without running git: the answer `git config --get remote.origin.url` would print in a
// directory, for the plain set-ups that cover nearly every project (a repository or a
// linked worktree found by walking up, owned by the user, its config and the user's and
// system's config files in the common syntax). Anything this reader does not follow
// exactly (includes, escapes, git's environment variables, a bare repository, another
// owner) makes it decline, and the caller asks git itself.
#pragma once

#include <optional>
#include <string>

namespace qov::config::detail {

struct GitRemoteAnswer {
  bool known = false;              // false: ask git
  std::optional<std::string> url;  // when known: the URL, or nothing when git prints none
};

GitRemoteAnswer ReadGitRemoteUrl(const std::string& dir);

}  // namespace qov::config::detail
