#include "base/poller.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>

#include "base/check.h"

namespace qov::base {

namespace {

constexpr Poller::WatchId kWakeId = 0;

uint32_t eventsOf(uint32_t epoll_events) {
  uint32_t events = 0;
  if (epoll_events & EPOLLIN) events |= Poller::kReadable;
  if (epoll_events & (EPOLLHUP | EPOLLRDHUP)) events |= Poller::kHangUp;
  if (epoll_events & EPOLLERR) events |= Poller::kError;
  return events;
}

}  // namespace

Poller& Poller::Shared() {
  // Stopped and joined at program end, but never freed: whatever still runs while the
  // program's statics go (a late Remove, a Process dropped last) finds a poller that
  // has stopped rather than one destroyed. Still reachable, so no leak to report.
  static Poller* const poller = new Poller();
  static const struct Stopper {
    ~Stopper() { poller->stop(); }
  } stopper;
  return *poller;
}

Poller::Poller() = default;

Poller::~Poller() { stop(); }

void Poller::stop() {
  {
    std::lock_guard lock(mu_);
    QOV_CHECK(!thread_.joinable() || std::this_thread::get_id() != loop_id_);
    stop_ = true;
  }
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }
}

Error Poller::startLocked() {
  if (thread_.joinable()) return {};
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return Wrap(FromErrno(errno), "epoll_create1");
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Wrap(FromErrno(errno), "eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0)
    return Wrap(FromErrno(errno), "epoll_ctl");
  epoll_ = std::move(ep);
  wake_ = std::move(wake);
  thread_ = std::thread([this] { run(); });
  loop_id_ = thread_.get_id();
  // Named from here rather than by the thread itself, so it is named once Add returns.
  ::pthread_setname_np(thread_.native_handle(), "poller");
  return {};
}

Result<Poller::WatchId> Poller::Add(int fd, Callback fn) { return add(fd, std::move(fn), 0); }

Result<Poller::WatchId> Poller::AddOneShot(int fd, Callback fn) {
  return add(fd, std::move(fn), EPOLLONESHOT);
}

Error Poller::Rearm(WatchId id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return Error::New("rearming a watch that is gone");
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, it->second->fd, &ev) != 0)
    return Wrapf(FromErrno(errno), "rearming descriptor {}", it->second->fd);
  return {};
}

Result<Poller::WatchId> Poller::add(int fd, Callback fn, uint32_t extra_events) {
  std::lock_guard lock(mu_);
  if (stop_) return Fail(Error::New("the poller has stopped"));
  if (Error err = startLocked()) return Fail(Wrap(std::move(err), "starting the poller"));
  const WatchId id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | extra_events;
  ev.data.u64 = id;
  // Entered before the descriptor is armed: the loop may report it at once.
  entries_.emplace(id, std::make_shared<Entry>(Entry{fd, std::move(fn)}));
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    entries_.erase(id);
    return Fail(Wrapf(FromErrno(err), "watching descriptor {}", fd));
  }
  return id;
}

void Poller::Remove(WatchId id) {
  if (id == kWakeId) return;    // no watch has it (an id never set)
  std::shared_ptr<Entry> gone;  // its callback's captures go outside the lock
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    gone = std::move(it->second);
    entries_.erase(it);
    // The descriptor is still open (the caller closes it after this returns).
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, gone->fd, nullptr);
  }
  if (std::this_thread::get_id() != loop_id_) {
    ++removers_;
    idle_.wait(lock, [&] { return running_ != id; });
    --removers_;
  }
  lock.unlock();
}

bool Poller::OnLoopThread() const {
  std::lock_guard lock(mu_);
  return thread_.joinable() && std::this_thread::get_id() == loop_id_;
}

void Poller::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.Get(), events, 64, -1);
    if (n < 0) {
      QOV_CHECK(errno == EINTR);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const WatchId id = events[i].data.u64;
      std::shared_ptr<Entry> entry;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        if (id == kWakeId) continue;
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;  // removed since the wait returned
        entry = it->second;
        running_ = id;
      }
      entry->fn(eventsOf(events[i].events));
      bool notify;
      {
        std::lock_guard lock(mu_);
        running_ = 0;
        notify = removers_ > 0;
      }
      if (notify) idle_.notify_all();
      entry.reset();  // may be the last owner of what the callback captured
    }
  }
}

}  // namespace qov::base
