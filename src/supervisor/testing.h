// Helpers for the supervisor tests (header only; production code does not include it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "logging/logger.h"
#include "supervisor/supervisor.h"

namespace qov::supervisor::testing {

using namespace std::chrono_literals;

// What happened, in order: service starts and supervisor events, as short texts.
class Timeline {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool Has(const std::string& entry) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e == entry) return true;
    return false;
  }
  // Waits until `entry` has been added; false after `limit` (a guard against hangs).
  bool WaitFor(const std::string& entry, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : entries_)
        if (e == entry) return true;
      return false;
    });
  }
  // The hook that records events: "terminated <svc>: <err>", "panicked <svc>: <value>",
  // "stop timeout <svc>", "backoff", "resume".
  EventHook Hook(EventHook also = {}) {
    return [this, also](const Event& ev) {
      switch (ev.kind) {
        case Event::Kind::kTerminated:
          Add("terminated " + ev.service_name + ": " + fmt::format("{}", ev.error));
          break;
        case Event::Kind::kPanicked:
          Add("panicked " + ev.service_name + ": " + ev.panic);
          break;
        case Event::Kind::kStopTimeout:
          Add("stop timeout " + ev.service_name);
          break;
        case Event::Kind::kBackoff:
          Add("backoff");
          break;
        case Event::Kind::kResume:
          Add("resume");
          break;
      }
      if (also) also(ev);
    };
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// A service whose runs follow a script: run n (from 1) returns script(ctx, n). Each
// start is recorded as "start <name> <n>"; the destructor closes `gone`.
class ScriptedService : public Service {
 public:
  using Script = std::function<base::Error(const base::Context&, int run)>;
  ScriptedService(std::string name, Timeline& timeline, Script script,
                  std::shared_ptr<base::Signal> gone = nullptr)
      : name_(std::move(name)),
        timeline_(timeline),
        script_(std::move(script)),
        gone_(std::move(gone)) {}
  ~ScriptedService() override {
    if (gone_) gone_->Close();
  }
  std::string String() const override { return name_; }
  base::Error Serve(const base::Context& ctx) override {
    int run = ++runs_;
    timeline_.Add("start " + name_ + " " + std::to_string(run));
    return script_(ctx, run);
  }

 private:
  std::string name_;
  Timeline& timeline_;
  Script script_;
  std::shared_ptr<base::Signal> gone_;
  std::atomic<int> runs_{0};
};

// A script step that serves until the context ends.
inline base::Error UntilDone(const base::Context& ctx) {
  ctx.Wait();
  return ctx.Err();
}

// A logger that writes text lines at DEBUG and above into a string.
struct CapturedLog {
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  logging::Logger logger{
      std::make_shared<logging::LineHandler>(logging::NewTextFormatter(), logging::Level::kDebug,
                                             std::vector<std::shared_ptr<base::Writer>>{out})};
  std::string Text() const { return out->Text(); }
  bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }
};

// Serves a supervisor on a thread of its own until Stop.
class Serving {
 public:
  explicit Serving(Supervisor& sup) {
    auto c = base::WithCancel(base::Context());
    cancel_ = c.cancel;
    thread_ = std::thread([this, &sup, ctx = c.ctx] { result_ = sup.Serve(ctx); });
  }
  ~Serving() { (void)Stop(); }
  // Cancels the context and returns what Serve returned.
  base::Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
};

}  // namespace qov::supervisor::testing
