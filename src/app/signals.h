// The process's cancellation by SIGINT and SIGTERM, and by the end of the process that
// started it.
//
// Both signals are blocked in every thread and read from a signalfd by one thread of
// this object's own: the first one cancels the context, later ones are absorbed, so a
// second Ctrl-C cannot cut the shutdown short. Create it in `main` before any other
// thread exists (threads inherit the blocked mask).
//
// A client that crashes sends no signal; its end only closes qov's standard input, and
// in view mode not even that. So the same thread also waits on a pidfd of the parent
// taken at start, and the parent's exit cancels the context just as SIGTERM does. (The
// parent-death signal of prctl would fire when the thread that forked qov ends, not
// the process.) A process started by init (parent 1) has no parent to watch.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"

namespace qov::app {

// In the context of a SignalContext whose parent watch could not be set up (an old
// kernel, a sandbox refusing pidfd_open): why. The run logs it once logging is set up.
inline const base::ContextKey<base::Error> kParentWatchErrorKey{"parent-watch-error"};

class SignalContext {
 public:
  static base::Result<std::unique_ptr<SignalContext>> Install();
  ~SignalContext();  // stops reading; the signals stay blocked until the process exits
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& Ctx() const { return ctx_; }

 private:
  SignalContext(int signal_fd, int stop_fd, int parent_fd, bool parent_gone,
                base::Error watch_error);
  void run();

  int signal_fd_;
  int stop_fd_;
  int parent_fd_;     // the parent's pidfd, or -1 when it is not watched
  bool parent_gone_;  // the parent had ended before the watch began
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace qov::app
