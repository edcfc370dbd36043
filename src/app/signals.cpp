#include "app/signals.h"

#include <fmt/format.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace qov::app {

namespace {

struct ParentWatch {
  int fd = -1;
  bool gone = false;
  base::Error error;
};

// A pidfd of the parent. The parent may end between getppid and pidfd_open: then the
// process has been handed to another parent, or there is no such process any more.
ParentWatch watchParent() {
  ParentWatch w;
  const pid_t parent = getppid();
  if (parent <= 1) return w;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
  if (fd < 0) {
    if (errno == ESRCH) {
      w.gone = true;
    } else {
      w.error = Wrap(base::FromErrno(errno), fmt::format("pidfd_open of parent {}", parent));
    }
    return w;
  }
  if (getppid() != parent) {
    close(fd);
    w.gone = true;
    return w;
  }
  w.fd = fd;
  return w;
}

}  // namespace

base::Result<std::unique_ptr<SignalContext>> SignalContext::Install() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr))
    return base::Fail(Wrap(base::FromErrno(rc), "blocking signals"));
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return base::Fail(Wrap(base::FromErrno(errno), "signalfd"));
  ParentWatch parent = watchParent();
  std::unique_ptr<SignalContext> signals(
      new SignalContext(sfd, parent.fd, std::move(parent.error)));
  if (parent.gone) signals->cancel();
  if (base::Error err = signals->watch()) return base::Fail(err);
  return signals;
}

SignalContext::SignalContext(int signal_fd, int parent_fd, base::Error watch_error)
    : signal_fd_(signal_fd), parent_fd_(parent_fd) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ctx_ = watch_error ? ctx.WithValue(kParentWatchErrorKey, std::move(watch_error)) : ctx;
  cancel_ = cancel;
}

base::Error SignalContext::watch() {
  base::Poller& poller = base::Poller::Shared();
  auto sig = poller.Add(signal_fd_, [this](uint32_t) {
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof info) == sizeof info) cancel();  // repeats: no effect
  });
  if (!sig) return Wrap(sig.error(), "watching signals");
  signal_watch_ = *sig;
  if (parent_fd_ < 0) return {};
  auto parent = poller.Add(parent_fd_, [this](uint32_t) {
    cancel();  // the parent has exited; its pidfd stays readable
    base::Poller::Shared().Remove(parent_watch_);
  });
  if (!parent) return Wrap(parent.error(), "watching the parent process");
  parent_watch_ = *parent;
  return {};
}

void SignalContext::cancel() {
  // Not on the poller's thread: cancelling runs the callbacks of every context below.
  if (canceller_.Submit([this] { cancel_(); })) cancel_();
}

SignalContext::~SignalContext() {
  base::Poller::Shared().Remove(signal_watch_);
  base::Poller::Shared().Remove(parent_watch_);
  canceller_.Shutdown();
  close(signal_fd_);
  if (parent_fd_ >= 0) close(parent_fd_);
  cancel_();
}

}  // namespace qov::app
