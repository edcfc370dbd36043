// Admission: when a caller may talk to a downstream server.
//
// Every path that sends to a downstream server first takes a `Hold` and releases it when
// done. Three modes: process-exclusive (one code-mode script at a time, granted only
// when no server is held, blocking every other grant), server-exclusive (one holder per
// alias) and shared (any number per alias, never beside an exclusive one). Waiters are
// served in arrival order; a shared waiter may go ahead of its turn only when every
// waiter ahead of it is shared too.
//
// The hold travels inside the request's context, so a downstream session's sending
// middleware can refuse a call that carries none (`Holds`), and reverse flows can tell
// whether a server's request belongs to a caller at work on it (`Attribute`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"

namespace qov::admission {

enum class Mode { kProcessExclusive = 0, kServerExclusive = 1, kShared = 2 };
// "process-exclusive", "server-exclusive", "shared".
std::string_view String(Mode mode);

enum class Attribution { kNoCaller = 0, kScript = 1, kCall = 2 };
// "no_caller", "script", "call".
std::string_view String(Attribution attribution);

inline const base::Error kErrNotAdmitted =
    base::Error::New("call not admitted: another caller holds admission; send the call again");
inline const base::Error kErrAlreadyAdmitted = base::Error::New(
    "admission: the caller's context already carries admission covering this server");
inline const base::Error kErrNoServer = base::Error::New("admission: acquisition named no server");

class Admission;

// One granted admission. Shared by the context that carries it and the acquirer.
class Hold {
 public:
  Mode GetMode() const { return mode_; }
  const std::string& Alias() const { return alias_; }
  std::chrono::system_clock::time_point Taken() const { return taken_; }

 private:
  friend class Admission;
  friend void Release(const std::shared_ptr<Hold>& hold);
  friend void Settle(const std::shared_ptr<Hold>& hold);
  Hold(Admission* adm, Mode mode, std::string alias)
      : adm_(adm),
        mode_(mode),
        alias_(std::move(alias)),
        taken_(std::chrono::system_clock::now()) {}
  Admission* const adm_;
  const Mode mode_;
  const std::string alias_;
  const std::chrono::system_clock::time_point taken_;
  bool settled_ = false;   // guarded by adm_->mu_
  bool released_ = false;  // guarded by adm_->mu_
};
using HoldPtr = std::shared_ptr<Hold>;

// Frees a hold; a missing hold or a second release does nothing.
void Release(const HoldPtr& hold);
// Ends a hold's attribution (reverse flows stop reaching the caller); no grant changes.
void Settle(const HoldPtr& hold);

// What an acquisition gives: the context carrying the hold, and the hold (null when
// none was needed: a virtual server, or no admission at all).
struct Admitted {
  base::Context ctx;
  HoldPtr hold;
};

// (context, alias) → admitted context and hold. The surfaces wrap these with ceilings.
using Admit = std::function<base::Result<Admitted>(const base::Context&, std::string_view alias)>;

class Admission {
 public:
  // `logger` gets component=admission.
  explicit Admission(logging::Logger logger = logging::Default());
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  base::Result<Admitted> Process(const base::Context& ctx);
  base::Result<Admitted> Exclusive(const base::Context& ctx, std::string_view alias);
  base::Result<Admitted> Shared(const base::Context& ctx, std::string_view alias);

  Attribution Attribute(std::string_view alias) const;
  // When the current process-exclusive / the alias's exclusive hold was granted, or the
  // zero time point.
  std::chrono::system_clock::time_point ProcessHeld() const;
  std::chrono::system_clock::time_point ExclusiveHeld(std::string_view alias) const;
  // True when `ctx` carries a live hold of this admission that covers `alias`.
  bool Holds(const base::Context& ctx, std::string_view alias) const;
  // How many acquisitions are waiting (for tests that order waiters).
  size_t Waiting() const;

 private:
  friend void Release(const HoldPtr& hold);
  friend void Settle(const HoldPtr& hold);
  struct Waiter {
    Mode mode;
    std::string alias;
    std::condition_variable wake;  // with mu_
    HoldPtr hold;                  // set on grant; guarded by mu_
  };
  struct Slot {
    HoldPtr exclusive;
    long shared = 0;
  };

  base::Result<Admitted> acquire(const base::Context& ctx, Mode mode, std::string_view alias);
  bool permitsLocked(const Waiter& w) const;
  void walkLocked();
  void grantLocked(Waiter& w);
  void releaseLocked(Hold& hold);
  static bool covers(const Hold& hold, Mode mode, std::string_view alias);

  logging::Logger logger_;
  mutable std::mutex mu_;
  HoldPtr process_;                                   // guarded by mu_
  std::map<std::string, Slot, std::less<>> servers_;  // guarded by mu_
  std::list<std::shared_ptr<Waiter>> queue_;          // guarded by mu_
};

}  // namespace qov::admission
