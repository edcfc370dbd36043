#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/check.h"

namespace qov::base {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // While callbacks run after cancellation: the thread running them, so that a
  // callback that stops another registration of the same context does not wait on itself.
  bool running = false;
  std::thread::id runner;
  // Registration in the parent, removed when this state ends first.
  DoneCallback parent_reg;
  uint64_t timer_id = 0;

  void Cancel(Error e, Error c);
  uint64_t Add(std::function<void()> fn);  // 0 when already done (fn not stored)
  bool Remove(uint64_t id);
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;  // for value lookup
  std::shared_ptr<CancelState> cancel;        // nearest cancellation, may be null
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

// One timer thread for every deadline in the process, started on first use and joined
// at exit. It holds only weak references, so a released context leaves no work.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  uint64_t Add(Clock::time_point at, std::weak_ptr<CancelState> s) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    by_time_.emplace(std::make_pair(at, id), std::move(s));
    when_[id] = at;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // Woken only when the new deadline comes before the time it sleeps until: most
    // deadlines are later than one already waited for (and most are removed unfired),
    // so a context with a deadline rarely costs a thread switch.
    if (at < sleeping_until_) cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = when_.find(id);
    if (it == when_.end()) return;
    by_time_.erase(std::make_pair(it->second, id));
    when_.erase(it);
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (by_time_.empty()) {
        sleeping_until_ = Clock::time_point::max();
        cv_.wait(lock);
        sleeping_until_ = Clock::time_point::min();
        continue;
      }
      auto first = by_time_.begin();
      const Clock::time_point due = first->first.first;  // the node may go while we wait
      if (Clock::now() < due) {
        sleeping_until_ = due;
        cv_.wait_until(lock, due);
        sleeping_until_ = Clock::time_point::min();
        continue;
      }
      std::weak_ptr<CancelState> weak = first->second;
      when_.erase(first->first.second);
      by_time_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(kErrDeadlineExceeded, kErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<CancelState>> by_time_;
  std::map<uint64_t, Clock::time_point> when_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  // What the thread waits for: max() while it waits with nothing due, min() while it is
  // awake (it looks at the map again before it sleeps).
  Clock::time_point sleeping_until_ = Clock::time_point::min();
  std::thread thread_;
};

void CancelState::Cancel(Error e, Error c) {
  // A waiter woken below may free the context's owner (a Signal, say) at once; this
  // state stays alive until the callbacks have run and the last notify is done.
  std::shared_ptr<CancelState> self = shared_from_this();
  std::map<uint64_t, std::function<void()>> to_run;
  uint64_t tid;
  DoneCallback reg;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cause = c ? std::move(c) : err;
    to_run.swap(callbacks);
    running = true;
    runner = std::this_thread::get_id();
    tid = timer_id;
    timer_id = 0;
    reg = std::move(parent_reg);
  }
  cv.notify_all();
  if (tid) detail::DeadlineTimer::Get().Remove(tid);
  // Children are callbacks too, so cancellation spreads depth first from here.
  for (auto& [id, fn] : to_run) fn();
  reg.Stop();
  {
    std::lock_guard lock(mu);
    running = false;
  }
  cv.notify_all();
}

uint64_t CancelState::Add(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (done) return 0;
  uint64_t id = next_id++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

bool CancelState::Remove(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id)) return true;
  // Already taken by a cancellation: wait until it has run, unless we are that thread.
  if (running && runner != std::this_thread::get_id()) cv.wait(lock, [&] { return !running; });
  return false;
}

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

DoneCallback::DoneCallback(DoneCallback&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

DoneCallback& DoneCallback::operator=(DoneCallback&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneCallback::~DoneCallback() { Stop(); }

bool DoneCallback::Stop() {
  if (!state_ || id_ == 0) return false;
  bool pending = state_->Remove(id_);
  id_ = 0;
  state_.reset();
  return pending;
}

namespace {
const std::shared_ptr<const ContextNode>& backgroundNode() {
  static const auto node = std::make_shared<const ContextNode>();
  return node;
}
}  // namespace

Context::Context() : node_(backgroundNode()) {}

bool Context::Done() const {
  auto& s = node_->cancel;
  if (!s) return false;
  std::lock_guard lock(s->mu);
  return s->done;
}

Error Context::Err() const {
  auto& s = node_->cancel;
  if (!s) return {};
  std::lock_guard lock(s->mu);
  return s->err;
}

Error Context::Cause() const {
  auto& s = node_->cancel;
  if (!s) return {};
  std::lock_guard lock(s->mu);
  return s->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  auto& s = node_->cancel;
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu);
  return s->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  auto& s = node_->cancel;
  if (!s) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(s->mu);
  return s->cv.wait_until(lock, until, [&] { return s->done; });
}

void Context::Wait() const {
  auto& s = node_->cancel;
  // A context that never ends: waiting on it is a programming error.
  QOV_CHECK(s, "qov::base::Context: Wait on a context that never ends");
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->done; });
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  auto& s = node_->cancel;
  if (!s) return {};
  uint64_t id = s->Add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return DoneCallback(s, id);
}

const void* Context::lookup(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

Context Context::withValue(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<ContextNode>();
  n->parent = node_;
  n->cancel = node_->cancel;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

void CancelFunc::operator()(Error cause) const {
  if (state) state->Cancel(kErrCanceled, std::move(cause));
}

CancelableContext Context::derive(const Context& parent,
                                  std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<CancelState>();
  const auto& ps = parent.node_->cancel;
  if (ps) {
    std::lock_guard lock(ps->mu);
    if (ps->deadline && (!deadline || *ps->deadline < *deadline)) deadline = ps->deadline;
  }
  s->deadline = deadline;
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = s;
  if (ps) {
    std::weak_ptr<CancelState> weak = s;
    DoneCallback reg = parent.OnDone([weak, parent_state = ps.get()] {
      auto child = weak.lock();
      if (!child) return;
      Error e, c;
      {
        std::lock_guard lock(parent_state->mu);
        e = parent_state->err;
        c = parent_state->cause;
      }
      child->Cancel(e, c);
    });
    std::unique_lock lock(s->mu);
    if (!s->done) {
      s->parent_reg = std::move(reg);
    } else {
      lock.unlock();
      reg.Stop();
    }
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      s->Cancel(kErrDeadlineExceeded, kErrDeadlineExceeded);
    } else {
      uint64_t id = detail::DeadlineTimer::Get().Add(*deadline, s);
      std::unique_lock lock(s->mu);
      if (!s->done) {
        s->timer_id = id;
      } else {
        lock.unlock();
        detail::DeadlineTimer::Get().Remove(id);
      }
    }
  }
  return CancelableContext{Context(std::move(n)), CancelFunc{std::move(s)}};
}

CancelableContext WithCancel(const Context& parent) {
  return Context::derive(parent, std::nullopt);
}

CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context::derive(parent, deadline);
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = nullptr;
  return Context(std::move(n));
}

}  // namespace qov::base
