#include "lifecycle/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace qov::lifecycle {

RingBuffer::RingBuffer(size_t size) : buf_(size) {}

void RingBuffer::Write(std::string_view bytes) {
  if (bytes.empty() || buf_.empty()) return;
  std::lock_guard lock(mu_);
  const size_t size = buf_.size();
  if (bytes.size() >= size) {
    std::memcpy(buf_.data(), bytes.data() + (bytes.size() - size), size);
    pos_ = 0;
    wrapped_ = true;
    return;
  }
  const size_t room = size - pos_;
  if (bytes.size() > room) {
    std::memcpy(buf_.data() + pos_, bytes.data(), room);
    std::memcpy(buf_.data(), bytes.data() + room, bytes.size() - room);
    pos_ = bytes.size() - room;
    wrapped_ = true;
    return;
  }
  std::memcpy(buf_.data() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
  if (pos_ == size) {
    pos_ = 0;
    wrapped_ = true;
  }
}

std::string RingBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  if (!wrapped_) return std::string(buf_.data(), pos_);
  std::string out;
  out.reserve(buf_.size());
  out.append(buf_.data() + pos_, buf_.size() - pos_);
  out.append(buf_.data(), pos_);
  return out;
}

void RingBuffer::Reset() {
  std::lock_guard lock(mu_);
  std::fill(buf_.begin(), buf_.end(), '\0');
  pos_ = 0;
  wrapped_ = false;
}

}  // namespace qov::lifecycle
