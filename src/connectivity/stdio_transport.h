// The stdio transport: a downstream server as a child process speaking MCP, one message
// per line, on its standard input and output.
//
// A start launches the child, watches its initialisation for signs of life (an idle
// window that every chunk of output pushes forward), and runs the MCP initialize
// handshake as a client. The child outlives the start's context: only a failed start
// or `Close` stops it.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "connectivity/activity_monitor.h"
#include "connectivity/subprocess.h"
#include "lifecycle/server_service.h"

namespace qov::connectivity {

using lifecycle::ClientFactory;
using lifecycle::ClientSessionPtr;
using lifecycle::ServerConfig;
using lifecycle::TransportConnection;
using lifecycle::TransportFactory;

class StdioTransportFactory final : public TransportFactory {
 public:
  explicit StdioTransportFactory(std::shared_ptr<const SubprocessLauncher> launcher,
                                 std::chrono::nanoseconds idle_window = kInitIdleWindow);

  // Errors: "starting stdio subprocess: <launcher error>"; an InitTimeoutError of the
  // idle bound when the child showed no sign of life for the idle window; "MCP
  // initialize handshake: <cause>" for any other failed handshake. No failure leaves
  // the child running: it is stopped and waited for first.
  base::Result<std::unique_ptr<TransportConnection>> StartServer(
      const base::Context& ctx, std::string_view alias, const ServerConfig& config,
      const ClientFactory& client_factory, std::shared_ptr<base::Writer> stderr_sink) override;

 private:
  std::shared_ptr<const SubprocessLauncher> launcher_;
  std::chrono::nanoseconds idle_window_;
};

}  // namespace qov::connectivity
