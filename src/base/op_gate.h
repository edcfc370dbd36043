// Operations in flight on an object that can be closed from another thread.
//
// Each operation holds an `OpGate::Op` while it runs; once the gate is closed no new one
// is admitted, and the closer waits for those in flight before it frees what they use
// (a descriptor, a stream), so nothing is closed under a running operation.
//
//   OpGate::Op op(gate_);
//   if (!op) return Fail(kErrConnectionClosed);
//   ...                                  // Close: if (!gate_.Close()) return; wake;
//   gate_.WaitIdle();
#pragma once

#include <condition_variable>
#include <mutex>

namespace qov::base {

class OpGate {
 public:
  class Op {
   public:
    explicit Op(OpGate& gate);
    ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    // False when the gate was already closed: the operation must not start.
    explicit operator bool() const { return admitted_; }

   private:
    OpGate& gate_;
    bool admitted_ = false;
  };

  bool Closed() const;
  // Refuses further operations; true for the first call only.
  bool Close();
  // Waits until no admitted operation is still running. Not from inside one.
  void WaitIdle();

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;  // with mu_
  bool closed_ = false;           // guarded by mu_
  int active_ = 0;                // guarded by mu_
};

}  // namespace qov::base
