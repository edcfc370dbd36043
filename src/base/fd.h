// Ownership of a file descriptor.
//
// `UniqueFd` closes its descriptor when destroyed or reset. Ownership moves with the
// object, so a pipe end can pass from the code that made it (a started process) to the
// code that reads it (a transport) without either closing it twice.
#pragma once

#include <unistd.h>

#include <utility>

namespace qov::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing; the caller closes the returned descriptor.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (if any) and takes `fd`. A failing close is not
  // retried: on Linux the descriptor is released even when close reports EINTR.
  void Reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace qov::base
