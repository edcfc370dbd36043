// Where text goes: the process's own messages, log lines, captured output in tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace qov::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `text`; failures are the writer's business (most callers cannot act
  // on them: a message that cannot be printed is dropped).
  virtual void Write(std::string_view text) = 0;
};

// Writes to a file descriptor it does not own, one write(2) per call where the kernel
// allows, so lines written by different threads do not interleave.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;

 private:
  int fd_;
};

// Collects what is written; for tests and for text built in pieces.
class StringWriter final : public Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.append(text);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace qov::base
