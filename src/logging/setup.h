// Builds the process logger from the logging flags at start-up.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"
#include "logging/file_writer.h"
#include "logging/mcp_handler.h"

namespace qov::logging {

// Closes the log file SetupLogger opened. Nothing to close, or closing again, is no
// error. Lines logged after the close are dropped.
class Closer {
 public:
  Closer() = default;
  explicit Closer(std::shared_ptr<FileWriter> file) : file_(std::move(file)) {}
  base::Error Close();

 private:
  std::shared_ptr<FileWriter> file_;
};

struct SetupResult {
  std::shared_ptr<MCPHandler> mcp;  // null unless to_mcp
  Closer closer;
};

// Makes the process default logger: text or JSON lines ("json" exactly gives JSON) at
// `level` (see ParseLevel) to standard error when `to_stderr` and then to the file at
// `file_path` when one is given (appended to, created 0600), plus records of WARN and
// above to MCP clients when `to_mcp`. With no destination every record is discarded.
// Fails only when the file cannot be opened ("open log file: open <path>: <reason>"),
// and then changes nothing.
base::Result<SetupResult> SetupLogger(std::string_view level, std::string_view format,
                                      std::string_view file_path, bool to_stderr, bool to_mcp);
// The same with `stderr_writer` standing for standard error.
base::Result<SetupResult> SetupLogger(std::string_view level, std::string_view format,
                                      std::string_view file_path, bool to_stderr, bool to_mcp,
                                      std::shared_ptr<base::Writer> stderr_writer);

}  // namespace qov::logging
