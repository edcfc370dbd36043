#include "app/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace qov::app {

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
  return std::unique_ptr<SignalContext>(new SignalContext(sfd, efd));
}

SignalContext::SignalContext(int signal_fd, int stop_fd)
    : signal_fd_(signal_fd), stop_fd_(stop_fd) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ctx_ = ctx;
  cancel_ = cancel;
  thread_ = std::thread([this] { run(); });
}

SignalContext::~SignalContext() {
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(signal_fd_);
  close(stop_fd_);
  cancel_();
}

void SignalContext::run() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) {
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof info) == sizeof info) cancel_();  // repeats: no effect
    }
  }
}

}  // namespace qov::app
