// The log file as a writer that can be closed while loggers still hold it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace qov::logging {

// Owns an open descriptor; each line is one write(2) (continued only after a short
// write or an interrupt). After `Close` writes are dropped, so a descriptor number the
// kernel hands out again never receives our lines.
class FileWriter final : public base::Writer {
 public:
  // `path` names the file in a close error.
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Failures are dropped.
  void Write(std::string_view line) override;
  // Closing twice does nothing.
  base::Error Close();

 private:
  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
  const std::string path_;
};

}  // namespace qov::logging
