/*
 * Turns the program's arguments into a runFlags value and finds the project directory. Parsing has
 * a fixed order: the flags are declared with their defaults, the arguments are parsed, and only
 * then does the environment fill the two log settings, because whether a flag was given is not
 * known before. The spelling of a level or format is not checked here.
 */
#include "app/flags.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/flags.h"
#include "base/format.h"

namespace qov::app {

using base::Error;

const char* const kUsageBanner =
    "QOV is a gateway that proxies MCP servers: it is the one\n"
    "server your client starts, and every other MCP server is added to\n"
    "and reached through it \xe2\x80\x94 configure the client once\n"
    "({ \"command\": \"qov\" }) and manage the rest with QOV's own tools:\n"
    "\n"
    "  qov__add_server        add a server: command/args (e.g. uvx <package>), url, or image\n"
    "  qov__enable_server     enable a server from a registry\n"
    "  qov__configure_server  change a server's inputs, env, args, tool filters\n"
    "  qov__status            server health and state\n"
    "  qov__server_logs       a server's stderr \xe2\x80\x94 why it stopped\n"
    "  qov__discover          recommend servers for this project\n"
    "  qov__search_catalog    search the registry catalog\n"
    "  qov__explore           read the downstream tool catalog\n"
    "  qov__execute           call downstream tools from JavaScript\n"
    "\n"
    "Servers are added with qov__add_server (QOV writes its own config and\n"
    "starts the server) \xe2\x80\x94 not by editing your client's MCP config.\n"
    "\n"
    "Flags:\n";

namespace {
// An environment value fills a flag only when the flag was not given and the value
// is not empty.
void applyEnv(const base::FlagSet& fs, const char* flag, const char* var, std::string& target) {
  // Changed tells a flag given with its default value from one left out: with QOV_LOG_LEVEL=debug,
  // --log-level=info stays info, while no flag at all gives debug.
  if (fs.Changed(flag)) return;
  const char* v = std::getenv(var);
  if (v && *v) target = v;
}
}  // namespace

base::Result<runFlags> parseFlags(const std::vector<std::string>& args, base::Writer& usage_out) {
  runFlags f;
  base::FlagSet fs("qov");
  fs.Bool("version", &f.version, false, "Print version information and exit");
  fs.String("working-directory", &f.working_directory, "",
            "Project root directory for config resolution");
  fs.String("log-level", &f.log_level, "info", "Minimum log level: debug, info, warn, error");
  fs.String("log-format", &f.log_format, "text", "Log output format: text, json");
  fs.String("log-file", &f.log_file, "",
            "Log file path (tees output alongside other destinations)");
  fs.Bool("log-stderr", &f.log_stderr, true, "Write log output to stderr");
  fs.Bool("log-mcp", &f.log_mcp, false, "Send WARN+ log messages to MCP client as notifications");
  // The lambda holds fs and usage_out by reference, so it may run only while parseFlags does.
  fs.SetUsage([&] { usage_out.Write(std::string(kUsageBanner) + fs.FlagUsages()); });
  // A help request leaves through this path too, with the usage already written.
  if (Error err = fs.Parse(args)) return base::Fail(Wrap(err, "parsing flags"));
  applyEnv(fs, "log-level", "QOV_LOG_LEVEL", f.log_level);
  applyEnv(fs, "log-format", "QOV_LOG_FORMAT", f.log_format);
  return f;
}

base::Result<std::string> resolveWorkingDir(const std::string& dir) {
  std::string path = dir;
  // Empty means the process's current directory. A path too long for the buffer makes getcwd fail,
  // and that error is returned.
  if (path.empty()) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf))
      return base::Fail(Wrap(base::FromErrno(errno), "getting current working directory"));
    path = buf;
  }
  auto abs = base::AbsPath(path);
  if (!abs) return base::Fail(Wrap(abs.error(), "resolving absolute path"));
  struct stat st;
  // stat follows a symbolic link, so a link to a directory passes, while the returned path keeps
  // the link's name.
  if (stat(abs->c_str(), &st) != 0)
    return base::Fail(base::Wrapf(base::PathError("stat", *abs, errno), "working directory {}",
                                  base::Quote(*abs)));
  if (!S_ISDIR(st.st_mode))
    return base::Fail(
        base::Wrapf(Error::New("not a directory"), "working directory {}", base::Quote(*abs)));
  return *abs;
}

}  // namespace qov::app
