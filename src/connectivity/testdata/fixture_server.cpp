// A downstream server for the edge cases of a start and a stop. Without options it is a
// small MCP server on standard input and output (one tool, "echo"). Options, in any
// combination:
//   --silent              never write anything and never answer (read input to its end)
//   --exit-on-initialize  exit with status 3 as soon as the first message arrives
//   --stderr-bytes N      write N bytes of the fixture pattern to standard error first
//   --stderr-every MS     write a line to standard error every MS milliseconds, and never
//                         answer
//   --ignore-term         ignore SIGTERM
//   --grandchild          fork a grandchild (ignoring SIGTERM too) that keeps only standard
//                         error and waits forever; its pid goes to standard error as
//                         "grandchild=<pid>"
//   --linger              after the MCP session has ended, wait forever instead of exiting
//   --no-read             never read standard input (and never answer)
//   --ready               write "ready" to standard error once set up
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "fixture_pattern.h"
#include "logging/logger.h"
#include "mcp/server.h"

using namespace qov;

namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

[[noreturn]] void waitForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  bool silent = false, exit_on_initialize = false, ignore_term = false, grandchild = false;
  bool linger = false, no_read = false, ready = false;
  long stderr_bytes = 0, stderr_every_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--silent")
      silent = true;
    else if (a == "--exit-on-initialize")
      exit_on_initialize = true;
    else if (a == "--ignore-term")
      ignore_term = true;
    else if (a == "--grandchild")
      grandchild = true;
    else if (a == "--linger")
      linger = true;
    else if (a == "--no-read")
      no_read = true;
    else if (a == "--ready")
      ready = true;
    else if (a == "--stderr-bytes" && i + 1 < argc)
      stderr_bytes = std::atol(argv[++i]);
    else if (a == "--stderr-every" && i + 1 < argc)
      stderr_every_ms = std::atol(argv[++i]);
    else {
      std::fprintf(stderr, "fixture_server: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (ignore_term) ::signal(SIGTERM, SIG_IGN);
  if (grandchild) {
    pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      ::close(0);
      ::close(1);
      waitForever();
    }
    writeAll(2, "grandchild=" + std::to_string(pid) + "\n");
  }
  if (stderr_bytes > 0)
    writeAll(2, qov::connectivity::testdata::StderrPattern(size_t(stderr_bytes)));
  if (ready) writeAll(2, "ready\n");
  if (no_read) waitForever();
  if (stderr_every_ms > 0) {
    for (long n = 0;; ++n) {
      writeAll(2, "still starting " + std::to_string(n) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(stderr_every_ms));
    }
  }
  if (silent || exit_on_initialize) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (exit_on_initialize) ::_exit(3);
    }
    if (linger) waitForever();
    return 0;
  }

  logging::SetDefault(logging::Logger::Discard());  // standard error carries only the above
  mcp::ServerOptions options;
  options.info = {"fixture-server", "1.0.0", ""};
  options.capabilities.tools = true;
  mcp::Server server(std::move(options));
  mcp::JsonObject echo;
  echo.SetString("name", "echo").SetString("description", "echoes its arguments");
  echo.Set("inputSchema", R"({"type":"object"})");
  (void)server.AddTool(
      echo, [](auto&, const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
        return mcp::TextResult(
            std::string(base::json::Member(req.params, "arguments").value_or("{}")));
      });
  auto session = server.Connect(mcp::NewStdioConnection());
  (void)session->Wait(base::Context::Background());
  if (linger) waitForever();
  return 0;
}
