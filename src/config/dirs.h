// Where qov keeps its per-user files, and their creation at start.
//
// Every function reads the environment afresh (tests and child processes change it)
// and joins paths lexically: no check that a variable holds an absolute path and no
// resolution of symbolic links. Several qov processes share these directories, so the
// first-run seed of the global configuration is safe against concurrent processes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::config {

inline constexpr unsigned kDirMode = 0750;
inline constexpr std::string_view kGlobalSeed = "version = 1\n";

// $XDG_CONFIG_HOME/qov, else $HOME/.config/qov, else .config/qov (relative).
std::string ConfigDir();
// $XDG_DATA_HOME/qov, else $HOME/.local/share/qov, else .local/share/qov (relative).
std::string DataDir();
// The data directory's "registries".
std::string RegistriesCacheDir();
// The data directory's "metrics/savings".
std::string MetricsSavingsDir();

// Creates the configuration directory, seeds its config.toml when absent, then creates
// the data and registry-cache directories (all 0750, parents included).
base::Error EnsureGlobalDirs();

namespace detail {
// The hard-link step, replaceable so tests can play a file system that refuses links.
using LinkFn = int (*)(const char* from, const char* to);
// Publishes `content` at `path` only when nothing (not even a dangling link) is there.
base::Error SeedFileIfAbsent(const std::string& path, std::string_view content,
                             LinkFn link_fn = nullptr);
base::Error SeedFileByExclusiveCreate(const std::string& path, std::string_view content);
bool LinkUnsupported(int code);
}  // namespace detail

}  // namespace qov::config
