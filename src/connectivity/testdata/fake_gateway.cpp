// Plays the gateway for the tests that kill it: it starts one downstream server through
// the real launcher and then waits for its standard input to end (which it never does
// in those tests: they kill it with SIGKILL).
//
//   lifecycle_fake_gateway handshake CMD ARGS...  start over the stdio transport, with the
//                                                 MCP handshake, then write "ready"
//   lifecycle_fake_gateway launch CMD ARGS...     start the process only; write "ready"
//                                                 once the child's standard error has
//                                                 said "ready"
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "connectivity/stdio_transport.h"
#include "mcp/client.h"

using namespace qov;
using namespace qov::lifecycle;
using namespace qov::connectivity;

namespace {

// Tells when the child's standard error has said "ready".
class ReadySink final : public base::Writer {
 public:
  void Write(std::string_view bytes) override {
    seen_ += bytes;
    if (seen_.find("ready\n") != std::string::npos) (void)ready.TryOffer(true);
  }
  base::Channel<bool> ready{1};

 private:
  std::string seen_;  // one copier thread writes
};

void waitForInputEnd() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s handshake|launch CMD ARGS...\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  ServerConfig config;
  config.command = argv[2];
  for (int i = 3; i < argc; ++i) config.args.push_back(argv[i]);
  auto launcher = std::make_shared<SubprocessLauncher>(SubprocessLauncher::Options{});
  const auto ctx = base::Context::Background();

  if (mode == "handshake") {
    StdioTransportFactory factory(launcher);
    ClientFactory clients = [] {
      mcp::ClientOptions options;
      options.info = {"qov", "0.0.0", ""};
      return std::make_unique<mcp::Client>(std::move(options));
    };
    auto conn = factory.StartServer(ctx, "fake", config, clients, nullptr);
    if (!conn) {
      std::fprintf(stderr, "start: %s\n", conn.error().Message().c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    waitForInputEnd();
    return 0;
  }
  if (mode == "launch") {
    auto sink = std::make_shared<ReadySink>();
    auto child = launcher->StartServer(ctx, "fake", config, sink);
    if (!child) {
      std::fprintf(stderr, "start: %s\n", child.error().Message().c_str());
      return 1;
    }
    if (!sink->ready.Receive(base::WithTimeout(ctx, std::chrono::seconds(30)).ctx)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    waitForInputEnd();
    return 0;
  }
  return 2;
}
