#include "base/worker_pool.h"

#include <utility>

#include "base/check.h"
#include "base/panic.h"

namespace qov::base {

namespace {

// The pool whose task the calling thread runs, to catch a task that would wait for
// its own thread to end.
thread_local const WorkerPool* running_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : options_{.max_threads = options.max_threads < 1 ? 1 : options.max_threads,
               .idle_timeout = options.idle_timeout,
               .stack_bytes = options.stack_bytes} {}

WorkerPool::~WorkerPool() { Shutdown(); }

Error WorkerPool::Submit(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (shutting_down_) return kErrPoolShutDown;
  queue_.push_back(std::move(fn));
  // Idle threads, and those made but not yet waiting, each take one queued task.
  if (queue_.size() <= static_cast<size_t>(idle_ + starting_) || live_ >= options_.max_threads) {
    lock.unlock();
    work_ready_.notify_one();
    return {};
  }
  // Made under the lock, so the count of threads never passes the bound; the new thread
  // waits for the lock before it looks at the queue.
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0 && options_.stack_bytes > 0)
    rc = pthread_attr_setstacksize(&attr, options_.stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &WorkerPool::entry, this);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    ++live_;
    ++starting_;
    return {};
  }
  // A thread that is still alive gets to the task in its turn; with none, nobody would.
  if (live_ > 0) return {};
  queue_.pop_back();
  return Wrap(FromErrno(rc), "worker pool: starting a thread");
}

void WorkerPool::Shutdown() {
  QOV_CHECK(running_pool != this, "qov::base::WorkerPool: Shutdown called from its own task");
  pthread_t last{};
  bool join = false;
  {
    std::unique_lock lock(mu_);
    shutting_down_ = true;
    work_ready_.notify_all();
    all_ended_.wait(lock, [&] { return live_ == 0; });
    // Each ending thread joined the one that ended before it, so joining the last one
    // joins them all.
    if (last_ended_valid_) {
      last = last_ended_;
      last_ended_valid_ = false;
      join = true;
      joining_ = true;
    } else {
      all_ended_.wait(lock, [&] { return !joining_; });
    }
  }
  if (!join) return;
  pthread_join(last, nullptr);
  {
    std::lock_guard lock(mu_);
    joining_ = false;
  }
  all_ended_.notify_all();
}

int WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

int WorkerPool::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void* WorkerPool::entry(void* self) {
  static_cast<WorkerPool*>(self)->work();
  return nullptr;
}

void WorkerPool::work() {
  running_pool = this;
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      if (shutting_down_) break;
      ++idle_;
      bool woken = work_ready_.wait_for(lock, options_.idle_timeout,
                                        [&] { return !queue_.empty() || shutting_down_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (...) {
      Fatal("qov::base::WorkerPool: a task threw: " + CurrentExceptionText());
    }
    fn = nullptr;  // what the task captured goes before the pool may end
    lock.lock();
  }
  // This thread is now the last to end: whoever ends next, or Shutdown, joins it, and it
  // joins the one before it. After the unlock it touches nothing of the pool.
  pthread_t previous = last_ended_;
  bool join_previous = std::exchange(last_ended_valid_, true);
  last_ended_ = pthread_self();
  --live_;
  // Under the lock: once it is released, Shutdown may return and the pool be gone.
  if (live_ == 0) all_ended_.notify_all();
  lock.unlock();
  if (join_previous) pthread_join(previous, nullptr);
}

}  // namespace qov::base
