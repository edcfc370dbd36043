/*
 * Turns the logging flags into handlers and installs them as the process default. Standard error
 * and the file share one line handler, MCP has its own, and a MultiHandler joins the two only when
 * both exist. The file is opened before anything is installed, which is what lets a failed open
 * leave the old default in place.
 */
#include "logging/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "logging/logger.h"
#include "logging/multi_handler.h"

namespace qov::logging {

base::Error Closer::Close() {
  if (!file_) return {};
  return file_->Close();
}

base::Result<SetupResult> SetupLogger(std::string_view level, std::string_view format,
                                      std::string_view file_path, bool to_stderr, bool to_mcp) {
  return SetupLogger(level, format, file_path, to_stderr, to_mcp,
                     std::make_shared<base::FdWriter>(STDERR_FILENO));
}

base::Result<SetupResult> SetupLogger(std::string_view level_text, std::string_view format,
                                      std::string_view file_path, bool to_stderr, bool to_mcp,
                                      std::shared_ptr<base::Writer> stderr_writer) {
  Level level = ParseLevel(level_text);

  std::vector<std::shared_ptr<base::Writer>> writers;
  if (to_stderr && stderr_writer) writers.push_back(std::move(stderr_writer));
  SetupResult result;
  if (!file_path.empty()) {
    std::string path(file_path);
    // O_APPEND makes each write land at the current end of the file, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      return base::Fail(base::Wrap(base::PathError("open", path, errno), "open log file"));
    auto file = std::make_shared<FileWriter>(fd, path);
    // The logger and the Closer share one FileWriter, so closing through the result reaches the
    // writer in use.
    writers.push_back(file);
    result.closer = Closer(std::move(file));
  }

  std::vector<std::shared_ptr<Handler>> handlers;
  if (!writers.empty()) {
    auto formatter = format == "json" ? NewJsonFormatter() : NewTextFormatter();
    handlers.push_back(
        std::make_shared<LineHandler>(std::move(formatter), level, std::move(writers)));
  }
  if (to_mcp) {
    // Starts at WARN whatever `level` is; the caller gets the same handler and can change its
    // level later.
    result.mcp = NewMCPHandler(Level::kWarn);
    handlers.push_back(result.mcp);
  }

  if (handlers.empty())
    SetDefault(Logger::Discard());
  else if (handlers.size() == 1)
    SetDefault(Logger(handlers.front()));
  else
    SetDefault(Logger(std::make_shared<MultiHandler>(std::move(handlers))));
  return result;
}

}  // namespace qov::logging
