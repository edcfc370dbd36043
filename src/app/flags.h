// The command line of qov.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/writer.h"

namespace qov::app {

struct runFlags {
  bool version = false;
  std::string working_directory;
  std::string log_level;
  std::string log_format;
  std::string log_file;
  bool log_stderr = true;
  bool log_mcp = false;
};

// The fixed text printed before the flag list on a help request.
extern const char* const kUsageBanner;

// Parses the arguments after the program name (a leading "view" already removed).
// A help request writes the usage to `usage_out` and fails with base::kErrHelp inside.
// QOV_LOG_LEVEL and QOV_LOG_FORMAT fill flags that were not given, when not empty.
// Errors: "parsing flags: %w".
base::Result<runFlags> parseFlags(const std::vector<std::string>& args, base::Writer& usage_out);

// The absolute project directory for `dir` ("" = the current directory); it must
// exist and be a directory. Symbolic links are kept.
base::Result<std::string> resolveWorkingDir(const std::string& dir);

}  // namespace qov::app
