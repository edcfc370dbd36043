// The process's cancellation by SIGINT and SIGTERM, and by the end of the process that
// started it.
//
// Both signals are blocked in every thread and read from a signalfd that the process's
// poller watches: the first one cancels the context, later ones are absorbed, so a
// second Ctrl-C cannot cut the shutdown short. Create it in `main` before any other
// thread exists (threads inherit the blocked mask). The cancellation runs on a thread
// of its own, made for it: it runs every callback of every context below, which must
// not hold up the poller.
//
// A client that crashes sends no signal; its end only closes qov's standard input, and
// in view mode not even that. So the poller also watches a pidfd of the parent taken
// at start, and the parent's exit cancels the context just as SIGTERM does. (The
// parent-death signal of prctl would fire when the thread that forked qov ends, not
// the process.) A process started by init (parent 1) has no parent to watch.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/poller.h"
#include "base/worker_pool.h"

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
  SignalContext(int signal_fd, int parent_fd, base::Error watch_error);
  base::Error watch();
  void cancel();

  int signal_fd_;
  int parent_fd_;  // the parent's pidfd, or -1 when it is not watched
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::WorkerPool canceller_{{.max_threads = 1}};
  base::Poller::WatchId signal_watch_ = 0;
  base::Poller::WatchId parent_watch_ = 0;  // removed by its own report
};

}  // namespace qov::app
