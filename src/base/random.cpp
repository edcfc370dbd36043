#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace qov::base {

Error RandomBytes(std::span<uint8_t> out) {
  // A large request comes back short when a signal arrives during it (and, on older
  // kernels, whenever it asks for more than 32 MiB): keep drawing until all of it is filled.
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(FromErrno(errno), "reading random bytes");
    }
    // The kernel never answers a non-empty request with nothing; if it did, looping would
    // never end.
    if (n == 0) return Error::New("reading random bytes: the random source returned nothing");
    filled += size_t(n);
  }
  return {};
}

}  // namespace qov::base
