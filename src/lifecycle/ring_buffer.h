// A fixed-size byte ring: it keeps the last `size` bytes written to it. Each launched
// server's standard error is copied into the ring of its alias, so the most recent
// output of a failing server can be shown without the gateway's memory growing with it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"

namespace qov::lifecycle {

// The size of every stderr ring the health registry makes.
inline constexpr size_t kStderrRingSize = 65536;

class RingBuffer final : public base::Writer {
 public:
  // Allocates all `size` bytes at once; writes never allocate.
  explicit RingBuffer(size_t size = kStderrRingSize);

  // Keeps `bytes`, overwriting the oldest bytes once the ring is full. Never fails and
  // never blocks on anything but the ring's own mutex. Any thread.
  void Write(std::string_view bytes) override;
  // A copy of what the ring holds, oldest byte first.
  std::string Bytes() const;
  // Empties the ring (and zeroes its bytes).
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<char> buf_;  // guarded by mu_
  size_t pos_ = 0;         // guarded by mu_; where the next byte goes
  bool wrapped_ = false;   // guarded by mu_; the ring has been filled at least once
};

}  // namespace qov::lifecycle
