#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace qov::base {

void Fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qov::base
