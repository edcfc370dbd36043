#include "logging/file_writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace qov::logging {

FileWriter::~FileWriter() { (void)Close(); }

void FileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) (void)base::WriteAll(fd_, line);
}

base::Error FileWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error: never retry.
  if (::close(fd) != 0) return base::PathError("close", path_, errno);
  return {};
}

}  // namespace qov::logging
