// The process's cancellation by SIGINT and SIGTERM.
//
// Both signals are blocked in every thread and read from a signalfd by one thread of
// this object's own: the first one cancels the context, later ones are absorbed, so a
// second Ctrl-C cannot cut the shutdown short. Create it in `main` before any other
// thread exists (threads inherit the blocked mask).
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"

namespace qov::app {

class SignalContext {
 public:
  static base::Result<std::unique_ptr<SignalContext>> Install();
  ~SignalContext();  // stops reading; the signals stay blocked until the process exits
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& Ctx() const { return ctx_; }

 private:
  SignalContext(int signal_fd, int stop_fd);
  void run();

  int signal_fd_;
  int stop_fd_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace qov::app
