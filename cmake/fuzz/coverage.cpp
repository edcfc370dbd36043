// Coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc: each instrumented basic
// block calls __sanitizer_cov_trace_pc; the edge from the previous block to this one is
// hashed into a fixed table of 8-bit counters, which libFuzzer is given once, at start,
// as an inline-counter region. Collisions only make two edges look alike.
#include <cstddef>
#include <cstdint>

// Weak: a build-time tool of an instrumented build has no libFuzzer, and counts for nobody.
extern "C" __attribute__((weak)) void __sanitizer_cov_8bit_counters_init(uint8_t* start,
                                                                          uint8_t* stop);

namespace {

constexpr size_t kCounters = size_t{1} << 18;
alignas(64) uint8_t counters[kCounters];
thread_local uintptr_t previous = 0;

struct Registration {
  Registration() {
    if (__sanitizer_cov_8bit_counters_init)
      __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  }
} registration;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 40;
  ++counters[(block ^ previous) & (kCounters - 1)];
  previous = block >> 1;
}

// g++ traces floating-point comparisons too; libFuzzer has no use for them.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
