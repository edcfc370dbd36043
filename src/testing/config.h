// Helpers shared by the tests of the configuration and of its users (header only;
// production code does not include it).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/writer.h"

namespace qov::config::testing {

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
// Tests that use it run one per process under CTest, so nothing else reads the
// environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value)
      setenv(name_.c_str(), value, 1);
    else
      unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects log lines and lets a test wait, bounded, until a message was logged n times
// (a JSON line holds "msg":"<message>", a text line msg=<message> or msg="<message>").
class LogSink final : public base::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.append(text);
    cv_.notify_all();
  }
  int Count(std::string_view msg) const {
    std::lock_guard lock(mu_);
    return countLocked(msg);
  }
  // True once `msg` was logged at least `n` times; false when `bound` passes first.
  bool WaitCount(std::string_view msg, int n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return countLocked(msg) >= n; });
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int countLocked(std::string_view msg) const {
    const std::string needles[] = {"\"msg\":\"" + std::string(msg) + "\"",
                                   "msg=" + std::string(msg) + " ",
                                   "msg=\"" + std::string(msg) + "\""};
    int n = 0;
    for (const std::string& needle : needles)
      for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1))
        ++n;
    return n;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

}  // namespace qov::config::testing
