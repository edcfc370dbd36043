// A small tmpfs mounted for one test, to give it a second file system (a rename across
// two of them fails with EXDEV). Mounting needs privilege: `Refused()` says the system
// refused it for want of one, so the test can skip; any other failure is the test's.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/files.h"

namespace qov::base::testing {

class TmpfsMount {
 public:
  // Creates `dir` when missing and mounts a tmpfs of at most `size` bytes there.
  explicit TmpfsMount(std::string dir, size_t size = 4 << 20) : dir_(std::move(dir)) {
    if (Error err = MkdirAll(dir_, 0755)) {
      refusal_ = err.Message();
      return;
    }
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      refused_ = errno == EPERM || errno == EACCES;
      refusal_ = "mount -t tmpfs " + dir_ + ": " + std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    // Lazily, so that a descriptor a failed test left open cannot keep it mounted.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool Mounted() const { return mounted_; }
  bool Refused() const { return refused_; }
  const std::string& Refusal() const { return refusal_; }
  const std::string& Path() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  bool refused_ = false;
  std::string refusal_;
};

}  // namespace qov::base::testing
