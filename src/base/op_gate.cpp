#include "base/op_gate.h"

namespace qov::base {

OpGate::Op::Op(OpGate& gate) : gate_(gate) {
  std::lock_guard lock(gate_.mu_);
  admitted_ = !gate_.closed_;
  if (admitted_) ++gate_.active_;
}

OpGate::Op::~Op() {
  if (!admitted_) return;
  std::lock_guard lock(gate_.mu_);
  if (--gate_.active_ == 0) gate_.idle_.notify_all();
}

bool OpGate::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool OpGate::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  return true;
}

void OpGate::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return active_ == 0; });
}

}  // namespace qov::base
