// Poller: one event loop for the descriptors the program waits on.
//
// Instead of a thread blocked on every pipe, socket or pidfd, a descriptor is
// registered with a callback, and one loop thread (epoll) runs the callback when the
// descriptor becomes readable, hangs up or fails. The loop thread is started by the
// first `Add`, not before; the poller's destructor stops and joins it.
//
// The watch is level-triggered: the callback runs again as long as the condition holds,
// so a callback may read one chunk and return (other descriptors get their turn), but a
// callback told of a hang-up or an error must `Remove` the watch (or the descriptor keeps
// reporting it). Callbacks run on the loop thread, one at a time, never with a lock of
// the poller held; they must not block, since every other watch waits for them.
//
//   Result<Poller::WatchId> id = Poller::Shared().Add(fd, [&](uint32_t events) {
//     if (events & Poller::kReadable) ... read what is there, without blocking ...
//     if (events & (Poller::kHangUp | Poller::kError)) Poller::Shared().Remove(*id);
//   });
//   ...
//   Poller::Shared().Remove(*id);  // from here on the callback neither runs nor will
//   ::close(fd);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/fd.h"

namespace qov::base {

class Poller {
 public:
  // What a callback is told; any combination.
  enum Events : uint32_t {
    kReadable = 1,  // data (or the end of it) can be read without blocking
    kHangUp = 2,    // the other end closed
    kError = 4,     // the descriptor reports an error
  };
  using Callback = std::function<void(uint32_t events)>;
  // Names one registration; never reused within a poller.
  using WatchId = uint64_t;

  // The poller of the process, created on first use and stopped at program end (later
  // Adds fail; Removes still work).
  static Poller& Shared();

  // A poller of its own (tests); its thread starts with the first Add.
  Poller();
  // Stops and joins the loop thread. Watches still registered are dropped; their
  // callbacks never run again. Not from a callback of this poller.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `fd` (which stays the caller's: remove the watch before closing it) and
  // runs `fn` on the loop thread whenever it is readable, hung up or failed.
  Result<WatchId> Add(int fd, Callback fn);
  // Like Add, but the watch reports once and then rests until `Rearm`: for a reader that
  // hands the reading to another thread, which re-arms the watch once it has read all
  // there is (a level-triggered watch would report the same data again meanwhile).
  Result<WatchId> AddOneShot(int fd, Callback fn);
  // Arms a resting one-shot watch again; the callback runs once more as soon as the
  // descriptor is (or already was) readable, hung up or failed.
  Error Rearm(WatchId id);
  // Ends a watch. Once it returns the callback is not running (unless Remove was called
  // from that very callback, which then simply returns) and never runs again. Removing
  // a watch twice, or one that is gone, does nothing more; so does removing id 0, which
  // no watch ever has.
  void Remove(WatchId id);

  // True on the loop thread, i.e. inside a callback of this poller.
  bool OnLoopThread() const;

 private:
  struct Entry {
    int fd;
    Callback fn;
  };
  // Ends and joins the loop; later Adds fail.
  void stop();
  Error startLocked();
  Result<WatchId> add(int fd, Callback fn, uint32_t extra_events);
  void run();

  mutable std::mutex mu_;
  std::condition_variable idle_;  // a callback returned, for Remove waiting on it
  std::map<WatchId, std::shared_ptr<Entry>> entries_;  // guarded by mu_
  WatchId next_id_ = 1;                                // guarded by mu_; 0 is the wake
  WatchId running_ = 0;  // guarded by mu_: the watch whose callback runs now
  int removers_ = 0;     // guarded by mu_: Removes waiting for running_ to change
  bool stop_ = false;    // guarded by mu_
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd that ends the loop's wait
  std::thread thread_;
  std::thread::id loop_id_;  // set before the thread can run a callback
};

}  // namespace qov::base
