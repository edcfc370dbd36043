#include "admission/admission.h"

#include "base/check.h"
#include "base/format.h"
#include "base/wait.h"
#include "config/model.h"

namespace qov::admission {
namespace {

// Where an admitted context keeps its hold.
const base::ContextKey<HoldPtr> kHoldKey("admission.hold");

}  // namespace

std::string_view String(Mode mode) {
  switch (mode) {
    case Mode::kProcessExclusive:
      return "process-exclusive";
    case Mode::kServerExclusive:
      return "server-exclusive";
    case Mode::kShared:
      return "shared";
  }
  base::Fatal(fmt::format("admission: unhandled mode {}", static_cast<int>(mode)));
}

std::string_view String(Attribution attribution) {
  switch (attribution) {
    case Attribution::kNoCaller:
      return "no_caller";
    case Attribution::kScript:
      return "script";
    case Attribution::kCall:
      return "call";
  }
  base::Fatal(fmt::format("admission: unhandled Attribution({})", static_cast<int>(attribution)));
}

Admission::Admission(logging::Logger logger) : logger_(logger.Component("admission")) {}

base::Result<Admitted> Admission::Process(const base::Context& ctx) {
  return acquire(ctx, Mode::kProcessExclusive, "");
}
base::Result<Admitted> Admission::Exclusive(const base::Context& ctx, std::string_view alias) {
  return acquire(ctx, Mode::kServerExclusive, alias);
}
base::Result<Admitted> Admission::Shared(const base::Context& ctx, std::string_view alias) {
  return acquire(ctx, Mode::kShared, alias);
}

bool Admission::covers(const Hold& hold, Mode mode, std::string_view alias) {
  if (mode == Mode::kProcessExclusive) return true;
  return hold.mode_ == Mode::kProcessExclusive || hold.alias_ == alias;
}

base::Result<Admitted> Admission::acquire(const base::Context& ctx, Mode mode,
                                          std::string_view alias) {
  if (mode != Mode::kProcessExclusive && config::IsVirtualAlias(alias))
    return Admitted{ctx, nullptr};
  if (mode != Mode::kProcessExclusive && alias.empty()) return base::Fail(kErrNoServer);

  auto waiter = std::make_shared<Waiter>();
  waiter->mode = mode;
  waiter->alias = std::string(alias);
  std::unique_lock lock(mu_);
  if (const HoldPtr* carried = ctx.Value(kHoldKey)) {
    const Hold& h = **carried;
    if (h.adm_ == this && !h.released_ && covers(h, mode, alias))
      return base::Fail(kErrAlreadyAdmitted);
  }
  queue_.push_back(waiter);
  walkLocked();
  if (waiter->hold) return Admitted{ctx.WithValue(kHoldKey, waiter->hold), waiter->hold};

  auto started = std::chrono::steady_clock::now();
  bool granted = base::WaitOrDone(ctx, lock, waiter->wake, [&] { return waiter->hold != nullptr; });
  if (granted && ctx.Done()) {
    // Granted at the last moment to a caller that has given up: hand it back.
    releaseLocked(*waiter->hold);
    granted = false;
  } else if (!granted) {
    queue_.remove(waiter);
    walkLocked();  // its departure may unblock those behind it
  }
  lock.unlock();
  std::string server = mode == Mode::kProcessExclusive ? "every server" : std::string(alias);
  auto wait = std::chrono::steady_clock::now() - started;
  base::Context quiet = base::WithoutCancel(ctx);
  if (!granted) {
    logger_.Log(quiet, logging::Level::kWarn,
                "downstream call admission released on the caller's own deadline",
                logging::String("server", server), logging::String("mode", String(mode)),
                logging::Duration("wait", wait));
    return base::Fail(kErrNotAdmitted);
  }
  logger_.Log(quiet, logging::Level::kDebug, "downstream call admission granted after a wait",
              logging::String("server", server), logging::String("mode", String(mode)),
              logging::Duration("wait", wait));
  return Admitted{ctx.WithValue(kHoldKey, waiter->hold), waiter->hold};
}

bool Admission::permitsLocked(const Waiter& w) const {
  if (process_) return false;
  if (w.mode == Mode::kProcessExclusive) return servers_.empty();
  auto it = servers_.find(w.alias);
  if (it == servers_.end()) return true;
  if (w.mode == Mode::kServerExclusive) return !it->second.exclusive && it->second.shared == 0;
  return !it->second.exclusive;
}

void Admission::walkLocked() {
  bool granted_one = true;
  while (granted_one) {
    granted_one = false;
    bool all_shared_ahead = true;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      Waiter& w = **it;
      bool head = it == queue_.begin();
      bool eligible = head || (w.mode == Mode::kShared && all_shared_ahead);
      if (eligible && permitsLocked(w)) {
        grantLocked(w);
        queue_.erase(it);
        granted_one = true;
        break;  // start again from the head
      }
      if (w.mode != Mode::kShared) all_shared_ahead = false;
    }
  }
}

void Admission::grantLocked(Waiter& w) {
  auto hold = HoldPtr(new Hold(this, w.mode, w.alias));
  switch (w.mode) {
    case Mode::kProcessExclusive:
      process_ = hold;
      break;
    case Mode::kServerExclusive:
      servers_[w.alias].exclusive = hold;
      break;
    case Mode::kShared:
      servers_[w.alias].shared++;
      break;
  }
  w.hold = std::move(hold);
  w.wake.notify_all();
}

void Admission::releaseLocked(Hold& hold) {
  if (hold.released_) return;
  hold.released_ = true;
  if (hold.mode_ == Mode::kProcessExclusive) {
    if (process_.get() == &hold) process_.reset();
  } else {
    auto it = servers_.find(hold.alias_);
    if (it != servers_.end()) {
      Slot& slot = it->second;
      if (hold.mode_ == Mode::kServerExclusive && slot.exclusive.get() == &hold)
        slot.exclusive.reset();
      if (hold.mode_ == Mode::kShared && slot.shared > 0) slot.shared--;
      if (!slot.exclusive && slot.shared == 0) servers_.erase(it);
    }
  }
  walkLocked();
}

void Release(const HoldPtr& hold) {
  if (!hold) return;
  std::lock_guard lock(hold->adm_->mu_);
  hold->adm_->releaseLocked(*hold);
}

void Settle(const HoldPtr& hold) {
  if (!hold) return;
  std::lock_guard lock(hold->adm_->mu_);
  hold->settled_ = true;
}

Attribution Admission::Attribute(std::string_view alias) const {
  std::lock_guard lock(mu_);
  if (process_ && !process_->settled_) return Attribution::kScript;
  auto it = servers_.find(alias);
  if (it != servers_.end() && it->second.exclusive && !it->second.exclusive->settled_)
    return Attribution::kCall;
  return Attribution::kNoCaller;
}

std::chrono::system_clock::time_point Admission::ProcessHeld() const {
  std::lock_guard lock(mu_);
  return process_ ? process_->taken_ : std::chrono::system_clock::time_point{};
}

std::chrono::system_clock::time_point Admission::ExclusiveHeld(std::string_view alias) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(alias);
  if (it == servers_.end() || !it->second.exclusive) return {};
  return it->second.exclusive->taken_;
}

size_t Admission::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool Admission::Holds(const base::Context& ctx, std::string_view alias) const {
  const HoldPtr* carried = ctx.Value(kHoldKey);
  if (!carried || (*carried)->adm_ != this) return false;
  std::lock_guard lock(mu_);
  const Hold& h = **carried;
  if (h.released_) return false;
  return h.alias_.empty() || h.alias_ == alias;
}

}  // namespace qov::admission
