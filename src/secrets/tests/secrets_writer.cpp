// A second process for the file store's cross-process tests: stores `count` values
// under "<prefix>-<i>" (global keys, or project keys when the prefix says so) in the
// given secrets file, one Set each, and exits 0 when every Set succeeded.
//
//   qov_secrets_writer <secrets.toml> <prefix> <count>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "logging/logger.h"
#include "secrets/file_store.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <secrets.toml> <prefix> <count>\n", argv[0]);
    return 2;
  }
  qov::secrets::FileSecretStore store(argv[1], qov::logging::Logger::Discard());
  int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    std::string key = std::string(argv[2]) + "-" + std::to_string(i);
    qov::base::Error err =
        store.Set(qov::base::Context::Background(), "qov", key, "value of " + key);
    if (err) {
      std::fprintf(stderr, "set %s: %s\n", key.c_str(), err.Message().c_str());
      return 1;
    }
  }
  return 0;
}
