// The instructions of the stdio server's initialize answer: how to use the gateway,
// where the dashboard is, which downstream servers are enabled and how many tools each
// shows, then what each downstream server said in its own handshake.
//
// The client usually initialises while downstream servers are still starting, so the
// middleware first waits a short, bounded time for the enabled servers to reach the
// side index, and then gives each server's session at most 500 ms (those waits overlap).
// The waits run for the task that answers "initialize", so they hold up the client's
// later messages; nothing here ever fails the handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "mcp/server.h"
#include "proxy/deps.h"
#include "proxy/discovery.h"
#include "proxy/side_index.h"
#include "stdio/server.h"

namespace qov::stdio {

// The bound of the wait for enabled servers, and of each session acquisition.
inline constexpr std::chrono::milliseconds kEnabledServersWait{500};
inline constexpr std::chrono::milliseconds kSessionInstructionsWait{500};
// How many of those session waits run at once.
inline constexpr int kInstructionsConcurrency = 8;

// What one downstream server gave as instructions in its handshake.
struct ServerInstructions {
  std::string alias;
  std::string instructions;
};

// One line of the enabled-server list.
struct EnabledSummary {
  std::string alias;
  std::string description;  // the alias when the side index records none
  int64_t count = 0;        // tools the filter shows
};

// One summary per side-index entry with at least one tool the filter shows (an empty
// filter shows all), in alias order.
std::vector<EnabledSummary> EnabledServerSummaryFromSideIndex(const proxy::SideIndex& index,
                                                              const proxy::FilterFunc& filter);

// The preamble for `base_url` and `summaries`, then a "## <alias>" section for every
// server with non-empty instructions, in the given order. A non-empty `dashboard_origin`
// (where dashboards' code runs) is named on the line after the web app's address.
std::string AssembleInstructions(std::string_view base_url,
                                 const std::vector<EnabledSummary>& summaries,
                                 const std::vector<ServerInstructions>& servers,
                                 std::string_view dashboard_origin = {});

// Returns once every alias of `aliases` is in the side index, discovery-ready closes,
// or the bound passes (kEnabledServersWait, or the duration under
// proxy::kDiscoveryTimeoutKey in `ctx`), whichever comes first; at once for no aliases.
// `discovery_ready` may be null.
void WaitForEnabledServers(const base::Context& ctx, const proxy::SideIndex& index,
                           const std::vector<std::string>& aliases,
                           const base::Signal* discovery_ready);

struct InstructionsDeps {
  std::shared_ptr<proxy::SideIndex> side_index{};            // required
  EnabledAliasesFunc enabled_aliases{};                      // empty: none enabled
  std::shared_ptr<const base::Signal> discovery_ready{};     // may be null
  std::shared_ptr<proxy::SessionProviderQuerier> querier{};  // null: no server instructions
  proxy::FilterFunc filter{};
  std::string dashboard_url{};
  std::string dashboard_origin_url{};  // empty: not named
};

// Writes the instructions into every successful initialize answer; every other message,
// and a failed initialize, passes through untouched.
mcp::ReceivingMiddleware NewInstructionsMiddleware(InstructionsDeps deps);

}  // namespace qov::stdio
