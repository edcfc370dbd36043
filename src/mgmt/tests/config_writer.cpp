// A second process for the configuration writer's cross-process tests.
//
//   qov_mgmt_config_writer add <config.toml> <prefix> <count>
//       adds the custom servers "<prefix>-0" ... one Add each, and exits 0 when every
//       Add succeeded (an error is printed on standard error);
//   qov_mgmt_config_writer hold <lock file>
//       takes the lock, prints "held" on standard output and keeps it until standard
//       input is closed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/file_lock.h"
#include "config/project.h"
#include "logging/logger.h"
#include "mgmt/server_manager.h"

namespace {

int add(const std::string& config_path, const std::string& prefix, int count) {
  auto manager =
      qov::mgmt::NewServerManager(config_path, qov::logging::Logger::Discard(), nullptr, nullptr,
                                  nullptr, qov::config::ProjectIDFromIdentity("two processes"));
  for (int i = 0; i < count; ++i) {
    qov::mgmt::ServerConfig server;
    server.command = "serve-" + prefix;
    server.args = {"--instance", std::to_string(i)};
    server.env = qov::config::TextMap{{"INSTANCE", std::to_string(i)}};
    const std::string alias = prefix + "-" + std::to_string(i);
    if (qov::base::Error err =
            manager->Add(qov::base::Context::Background(), alias, std::move(server), {})) {
      std::fprintf(stderr, "add %s: %s\n", alias.c_str(), err.Message().c_str());
      return 1;
    }
  }
  return 0;
}

int hold(const std::string& lock_path) {
  auto lock = qov::base::FileLock::TryLock(lock_path);
  if (!lock) {
    std::fprintf(stderr, "lock %s: %s\n", lock_path.c_str(), lock.error().Message().c_str());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "add" && argc == 5) return add(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "hold" && argc == 3) return hold(argv[2]);
  std::fprintf(stderr, "usage: %s add <config.toml> <prefix> <count> | hold <lock file>\n",
               argv[0]);
  return 2;
}
