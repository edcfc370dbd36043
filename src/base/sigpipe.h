// Writing to a pipe whose reader has gone raises SIGPIPE, whose default action ends the
// process: a child that dies (a server, the bundler) must not take qov with it. A guard
// blocks SIGPIPE on its thread while it lives, so such a write just fails with EPIPE; a
// SIGPIPE that a write of the guard's raised (said by Raised()) is taken back before the
// signal is unblocked. No process-wide disposition changes.
//
//   base::SigpipeGuard sigpipe;
//   ssize_t n = ::write(fd, data, size);
//   if (n < 0 && errno == EPIPE) sigpipe.Raised();
#pragma once

#include <signal.h>

namespace qov::base {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // A write under this guard failed with EPIPE: its SIGPIPE is pending on this thread.
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace qov::base
