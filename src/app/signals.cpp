#include "app/signals.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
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
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return base::Fail(Wrap(base::FromErrno(errno), "signalfd"));
  int efd = eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    int e = errno;
    close(sfd);
    return base::Fail(Wrap(base::FromErrno(e), "eventfd"));
  }
  ParentWatch parent = watchParent();
  return std::unique_ptr<SignalContext>(
      new SignalContext(sfd, efd, parent.fd, parent.gone, std::move(parent.error)));
}

SignalContext::SignalContext(int signal_fd, int stop_fd, int parent_fd, bool parent_gone,
                             base::Error watch_error)
    : signal_fd_(signal_fd), stop_fd_(stop_fd), parent_fd_(parent_fd), parent_gone_(parent_gone) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ctx_ = watch_error ? ctx.WithValue(kParentWatchErrorKey, std::move(watch_error)) : ctx;
  cancel_ = cancel;
  thread_ = std::thread([this] { run(); });
}

SignalContext::~SignalContext() {
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(signal_fd_);
  close(stop_fd_);
  if (parent_fd_ >= 0) close(parent_fd_);
  cancel_();
}

void SignalContext::run() {
  if (parent_gone_) cancel_();
  // A negative descriptor is skipped by poll.
  pollfd fds[3] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {parent_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) {
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof info) == sizeof info) cancel_();  // repeats: no effect
    }
    if (fds[2].revents) {
      cancel_();  // the parent has exited; its pidfd stays readable
      fds[2].fd = -1;
    }
  }
}

}  // namespace qov::app
