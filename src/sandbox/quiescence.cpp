#include "sandbox/quiescence.h"

#include "base/check.h"
#include "sandbox/vm/loop.h"

namespace qov::sandbox {

bool quiescence::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (in_flight_ == 0) zero_ = std::make_shared<base::Signal>();
  ++in_flight_;
  return true;
}

void quiescence::leave() {
  std::shared_ptr<base::Signal> zero;
  {
    std::lock_guard lock(mu_);
    QOV_CHECK(in_flight_ > 0, "sandbox: quiescence.leave without a matching successful enter");
    if (--in_flight_ == 0) zero = zero_;
  }
  if (zero) zero->Close();
}

std::shared_ptr<base::Signal> quiescence::zeroChan() {
  std::lock_guard lock(mu_);
  return in_flight_ == 0 ? nullptr : zero_;
}

void quiescence::waitZero(const base::Context& ctx) {
  while (auto zero = zeroChan())
    if (zero->Wait(ctx)) return;
}

void quiescence::closeGate() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

int64_t quiescence::inFlight() {
  std::lock_guard lock(mu_);
  return in_flight_;
}

bool quiescence::closeIfIdle() {
  std::lock_guard lock(mu_);
  if (in_flight_ != 0) return false;
  closed_ = true;
  return true;
}

void quiescence::closeGateOnLoop(const base::Context& ctx) {
  auto closed = std::make_shared<base::Signal>();
  if (!loop_ || !loop_->Post([this, closed](vm::Vm&) {
        closeGate();
        closed->Close();
      })) {
    closeGate();
    return;
  }
  (void)closed->Wait(ctx);
}

void quiescence::quiesceViaLoop(const base::Context& ctx) {
  waitZero(ctx);
  closeGateOnLoop(ctx);
  waitZero(ctx);
}

void quiescence::quiesceNow(const base::Context& ctx) {
  closeGate();
  waitZero(ctx);
}

}  // namespace qov::sandbox
