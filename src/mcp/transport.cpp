#include "mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/op_gate.h"
#include "base/poller.h"
#include "base/sigpipe.h"
#include "base/wait.h"

namespace qov::mcp {

base::Result<std::unique_ptr<Connection>> ConnectionTransport::Connect(const base::Context&) {
  if (!conn_) return base::Fail(base::Error::New("transport already connected"));
  return std::move(conn_);
}

namespace {

// A wake-up descriptor per direction: an operation's context end or Close writes to it,
// so a poll on the data descriptor returns. Reads are serialised by the session's one
// reader and writes by the write mutex, so each direction's descriptor has one waiter.
class Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Fd() const { return fd_; }
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

class StreamConnection final : public Connection {
 public:
  StreamConnection(int read_fd, int write_fd, StreamOptions options)
      : read_fd_(read_fd), write_fd_(write_fd), options_(options) {
    read_flags_ = fcntl(read_fd_, F_GETFL);
    write_flags_ = fcntl(write_fd_, F_GETFL);
    if (read_flags_ >= 0) fcntl(read_fd_, F_SETFL, read_flags_ | O_NONBLOCK);
    if (write_flags_ >= 0 && write_fd_ != read_fd_)
      fcntl(write_fd_, F_SETFL, write_flags_ | O_NONBLOCK);
  }
  ~StreamConnection() override { (void)Close(); }

  base::Result<std::string> Read(const base::Context& ctx) override {
    base::OpGate::Op op(gate_);
    if (!op || broken_) return base::Fail(kErrConnectionClosed);
    read_waker_.Drain();
    base::DoneCallback wake = ctx.OnDone([this] { read_waker_.Wake(); });
    return next(&ctx);
  }

  base::Result<std::string> TryRead() override {
    base::OpGate::Op op(gate_);
    if (!op || broken_) return base::Fail(kErrConnectionClosed);
    return next(nullptr);
  }

  bool ArmRead(std::function<void()> ready) override {
    std::unique_lock lock(arm_mu_);
    // Something to say already: closed, the end seen, or a whole line buffered (the
    // buffer is the reader's, and the reader is who arms).
    if (closed_ || eof_ || buffer_.find('\n', scanned_) != std::string::npos) {
      lock.unlock();
      ready();
      return true;
    }
    // In place before the watch can report, which it may do the moment it is armed.
    armed_ = std::move(ready);
    if (watch_ == 0) {
      base::Result<base::Poller::WatchId> id =
          base::Poller::Shared().AddOneShot(read_fd_, [this](uint32_t) { fireArmed(); });
      if (id) {
        watch_ = *id;
        return true;
      }
    } else if (!base::Poller::Shared().Rearm(watch_)) {
      return true;
    }
    // Not a descriptor epoll can watch (a regular file, /dev/null), or the poller has
    // stopped at exit: the reader blocks in Read instead.
    armed_ = nullptr;
    return false;
  }

 private:
  // The reader's step: the next whole line, reading what the descriptor has. With no
  // context it never waits and says kErrNoMessageYet instead.
  base::Result<std::string> next(const base::Context* ctx) {
    while (true) {
      // A complete line in the buffer?
      size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        // A line that came whole in one read is held to the limit too.
        bool too_long = skipping_ || nl > options_.max_message_bytes;
        std::string line = too_long ? std::string() : buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        skipping_ = false;
        if (too_long) return base::Fail(base::Wrapf(kErrMessageTooLong, "reading message"));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank line
        return line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > options_.max_message_bytes) {
        // Keep reading to the end of the line but drop what it holds.
        skipping_ = true;
        buffer_.clear();
        scanned_ = 0;
      }
      if (eof_) {
        if (!buffer_.empty() && !skipping_) {
          // A last message without its newline still counts.
          std::string line = std::move(buffer_);
          buffer_.clear();
          scanned_ = 0;
          if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
        }
        return base::Fail(kErrConnectionClosed);
      }
      char chunk[65536];
      ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        if (options_.on_read_bytes) options_.on_read_bytes({chunk, static_cast<size_t>(n)});
        if (options_.on_read) options_.on_read();
        continue;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return base::Fail(base::Wrap(base::FromErrno(errno), "reading message"));
      if (!ctx) return base::Fail(kErrNoMessageYet);
      if (base::Error err = waitFor(read_fd_, POLLIN, read_waker_, *ctx)) return base::Fail(err);
    }
  }

  // The watch reported: the armed reader is told, once.
  void fireArmed() {
    std::function<void()> ready;
    {
      std::lock_guard lock(arm_mu_);
      ready = std::move(armed_);
      armed_ = nullptr;
    }
    if (ready) ready();
  }

 public:
  base::Error Write(const base::Context& ctx, std::string_view message) override {
    base::OpGate::Op op(gate_);
    if (!op || broken_) return kErrConnectionClosed;
    std::lock_guard lock(write_mu_);
    write_waker_.Drain();
    base::DoneCallback wake = ctx.OnDone([this] { write_waker_.Wake(); });
    frame_.assign(message);
    frame_.push_back('\n');
    if (options_.on_write_bytes) options_.on_write_bytes(frame_);
    base::SigpipeGuard sigpipe;
    size_t off = 0;
    while (off < frame_.size()) {
      ssize_t n = ::write(write_fd_, frame_.data() + off, frame_.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) {
        sigpipe.Raised();
        return base::Wrapf(kErrConnectionClosed, "broken pipe");
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return base::Wrap(base::FromErrno(errno), "writing message");
      if (base::Error err = waitFor(write_fd_, POLLOUT, write_waker_, ctx)) {
        // A partly written line would corrupt the stream; nothing more may follow it.
        if (off > 0) broken_ = true;
        return err;
      }
    }
    return {};
  }

  base::Error Close() override {
    if (!gate_.Close()) return {};
    read_waker_.Wake();
    write_waker_.Wake();
    gate_.WaitIdle();
    std::function<void()> ready;
    base::Poller::WatchId watch = 0;
    {
      std::lock_guard lock(arm_mu_);
      closed_ = true;
      ready = std::move(armed_);
      armed_ = nullptr;
      watch = std::exchange(watch_, 0);
    }
    // Gone from the poller before the descriptor closes; a report running now has
    // taken the armed reader and tells it itself.
    base::Poller::Shared().Remove(watch);
    if (read_flags_ >= 0) fcntl(read_fd_, F_SETFL, read_flags_);
    if (write_flags_ >= 0 && write_fd_ != read_fd_) fcntl(write_fd_, F_SETFL, write_flags_);
    int err = 0;
    if (options_.owns_write && ::close(write_fd_) != 0) err = errno;
    if (options_.owns_read && read_fd_ != write_fd_) ::close(read_fd_);
    // An armed reader learns of the close from its next TryRead.
    if (ready) ready();
    if (err) return base::Wrap(base::FromErrno(err), "closing");
    return {};
  }

 private:
  base::Error waitFor(int fd, short events, const Waker& waker, const base::Context& ctx) {
    while (true) {
      if (gate_.Closed()) return kErrConnectionClosed;
      if (ctx.Done()) return ctx.Err();
      pollfd fds[2] = {{fd, events, 0}, {waker.Fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Wrap(base::FromErrno(errno), "waiting for the stream");
      }
      if (fds[1].revents) waker.Drain();
      if (fds[0].revents & (events | POLLHUP | POLLERR)) return {};
    }
  }

  const int read_fd_;
  const int write_fd_;
  const StreamOptions options_;
  int read_flags_ = -1;
  int write_flags_ = -1;
  Waker read_waker_;
  Waker write_waker_;

  // The reader waiting without a thread: told once when the watch reports or on Close.
  std::mutex arm_mu_;
  std::function<void()> armed_;      // guarded by arm_mu_
  base::Poller::WatchId watch_ = 0;  // guarded by arm_mu_; 0 until the first ArmRead
  bool closed_ = false;              // guarded by arm_mu_

  // Reader state: used by the one reader at a time only.
  std::string buffer_;
  size_t scanned_ = 0;
  bool skipping_ = false;
  bool eof_ = false;

  std::mutex write_mu_;
  std::string frame_;  // guarded by write_mu_

  // Operations in flight, so Close never closes a descriptor under one.
  base::OpGate gate_;
  // A write stopped halfway: the stream is corrupt and nothing more may go out.
  std::atomic<bool> broken_{false};
};

// Both ends of an in-memory pair share this.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queues[2];  // queues[i]: messages for end i; guarded by mu
  std::function<void()> armed[2];     // armed[i]: end i's reader waiting; guarded by mu
  bool closed = false;                // guarded by mu
};

class MemoryConnection final : public Connection {
 public:
  MemoryConnection(std::shared_ptr<Pipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
  ~MemoryConnection() override { (void)Close(); }

  base::Result<std::string> Read(const base::Context& ctx) override {
    std::unique_lock lock(pipe_->mu);
    auto& queue = pipe_->queues[side_];
    if (!base::WaitOrDone(ctx, lock, pipe_->cv, [&] { return !queue.empty() || pipe_->closed; }))
      return base::Fail(ctx.Err());
    if (queue.empty()) return base::Fail(kErrConnectionClosed);
    std::string msg = std::move(queue.front());
    queue.pop_front();
    return msg;
  }
  base::Result<std::string> TryRead() override {
    std::lock_guard lock(pipe_->mu);
    auto& queue = pipe_->queues[side_];
    if (queue.empty()) return base::Fail(pipe_->closed ? kErrConnectionClosed : kErrNoMessageYet);
    std::string msg = std::move(queue.front());
    queue.pop_front();
    return msg;
  }
  bool ArmRead(std::function<void()> ready) override {
    {
      std::lock_guard lock(pipe_->mu);
      if (pipe_->queues[side_].empty() && !pipe_->closed) {
        pipe_->armed[side_] = std::move(ready);
        return true;
      }
    }
    ready();
    return true;
  }
  base::Error Write(const base::Context& ctx, std::string_view message) override {
    if (ctx.Done()) return ctx.Err();
    std::function<void()> ready;
    {
      std::lock_guard lock(pipe_->mu);
      if (pipe_->closed) return kErrConnectionClosed;
      pipe_->queues[1 - side_].emplace_back(message);
      ready = std::move(pipe_->armed[1 - side_]);
      pipe_->armed[1 - side_] = nullptr;
      pipe_->cv.notify_all();
    }
    if (ready) ready();
    return {};
  }
  base::Error Close() override {
    std::function<void()> ready[2];
    {
      std::lock_guard lock(pipe_->mu);
      pipe_->closed = true;
      for (int i = 0; i < 2; ++i) {
        ready[i] = std::move(pipe_->armed[i]);
        pipe_->armed[i] = nullptr;
      }
      pipe_->cv.notify_all();
    }
    for (auto& r : ready)
      if (r) r();
    return {};
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  const int side_;
};

}  // namespace

std::unique_ptr<Connection> NewStreamConnection(int read_fd, int write_fd, StreamOptions options) {
  return std::make_unique<StreamConnection>(read_fd, write_fd, options);
}

std::unique_ptr<Connection> NewStdioConnection() {
  return NewStreamConnection(STDIN_FILENO, STDOUT_FILENO,
                             {.owns_read = false, .owns_write = false});
}

std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> NewInMemoryPair() {
  auto pipe = std::make_shared<Pipe>();
  return {std::make_unique<MemoryConnection>(pipe, 0), std::make_unique<MemoryConnection>(pipe, 1)};
}

}  // namespace qov::mcp
