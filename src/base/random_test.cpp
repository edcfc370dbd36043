#include "base/random.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "base/scope_exit.h"

namespace qov::base {
namespace {

// True when no 4 KiB stretch of `bytes` is all zero: a stretch the source left unwritten
// stays zero, while 4 KiB of random bytes all being zero never happens.
bool everyPageWritten(const std::vector<uint8_t>& bytes) {
  constexpr size_t kPage = 4096;
  for (size_t off = 0; off < bytes.size(); off += kPage) {
    auto begin = bytes.begin() + ptrdiff_t(off);
    auto end = bytes.begin() + ptrdiff_t(std::min(off + kPage, bytes.size()));
    if (std::all_of(begin, end, [](uint8_t b) { return b == 0; })) return false;
  }
  return true;
}

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  std::vector<uint8_t> a(16), b(16);
  ASSERT_FALSE(RandomBytes(a));
  ASSERT_FALSE(RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(RandomBytes({}));
}

// Reads long enough that signals land in the middle of them (and, on older kernels, more
// than one call returns): a signal without SA_RESTART makes the kernel stop a read early
// with what it has. (EINTR itself comes only while the source waits to be seeded, early in
// boot, which a test cannot bring about.)
std::atomic<int> alarms{0};
void countAlarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

TEST(RandomBytes, CompletesReadsCutShortBySignals) {
  struct sigaction action = {}, previous = {};
  action.sa_handler = countAlarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  itimerval every = {{0, 50}, {0, 50}}, stop = {};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  ScopeExit restore([&] {
    ::setitimer(ITIMER_REAL, &stop, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
  });

  for (size_t size : {size_t(40) << 20, size_t(4) << 20, size_t(1) << 20}) {
    std::vector<uint8_t> bytes(size);
    Error err = RandomBytes(bytes);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(everyPageWritten(bytes)) << "size " << size;
  }
  EXPECT_GT(alarms.load(), 0) << "no signal arrived during the reads";
}

TEST(RandomBytes, AnUnwritableBufferIsAnErrorValue) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  void* p = ::mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  ScopeExit unmap([&] { ::munmap(p, page); });
  Error err = RandomBytes({static_cast<uint8_t*>(p), page});
  ASSERT_TRUE(err);
  EXPECT_EQ(Errno(err), EFAULT);
  EXPECT_EQ(err.Message().rfind("reading random bytes: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace qov::base
