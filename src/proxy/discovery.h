// Capability discovery: lists what a set of downstream servers offer.
//
// Servers are worked on in parallel up to a limit. Each gets 300 s in all, of which at
// most 180 s to obtain its client session and 15 s for all its lists together; each
// list is paged to the end under an admission hold of its own. What becomes of a
// server's result is the caller's decision, through the sink's hooks: one server's
// failure never stops the others.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.h"
#include "base/context.h"
#include "lifecycle/session.h"
#include "logging/logger.h"
#include "mcp/protocol.h"
#include "proxy/readiness.h"

namespace qov::proxy {

struct ServerEntry {
  std::string alias;
  std::shared_ptr<lifecycle::SessionProvider> querier;
};

// The lists exactly as the server returned them (downstream names and URIs), pages in
// order; a list that was not asked for is empty.
struct DiscoveryResult {
  std::string alias;
  std::vector<mcp::JsonObject> tools;
  std::vector<mcp::JsonObject> prompts;
  std::vector<mcp::JsonObject> resources;
  std::vector<mcp::JsonObject> resource_templates;
};

// The caller's hooks for one server; either may be empty. `store` answers whether the
// result was kept; `failed` hears of a reachable server whose listing failed.
struct AttemptSink {
  std::function<bool(const DiscoveryResult&, const lifecycle::SessionSample&)> store;
  std::function<void()> failed;
};
using SinkFactory = std::function<AttemptSink(std::string_view alias)>;
using RecordCallback = std::function<void(std::string_view alias, const DiscoveryRecord&)>;

inline constexpr int kDiscoveryConcurrencyLimit = 10;
inline constexpr std::chrono::seconds kDiscoveryAttemptBudget{300};
inline constexpr std::chrono::seconds kDiscoverySessionBudget{180};
inline constexpr std::chrono::seconds kDiscoveryListBudget{15};
// A duration here replaces all three budgets (tests).
inline const base::ContextKey<std::chrono::nanoseconds> kDiscoveryTimeoutKey{"discovery-timeout"};

// The kept results, in the order their servers finished. `admit` empty takes no holds.
std::vector<DiscoveryResult> DiscoverCapabilities(const base::Context& ctx,
                                                  const std::vector<ServerEntry>& entries,
                                                  int limit, const admission::Admit& admit,
                                                  const SinkFactory& sinks,
                                                  const RecordCallback& on_record,
                                                  logging::Logger logger = logging::Default());

// One list paged to its end under `ctx`.
base::Result<std::vector<mcp::JsonObject>> ListPaged(const base::Context& ctx,
                                                     mcp::ClientSession& session,
                                                     mcp::ListKind kind);

// Leaves out, with a WARN naming the server, the tools nested too deep to be built into a
// tree (the sandbox and the schema checks do): the rest of the server's tools stay.
void DropTooDeepTools(std::vector<mcp::JsonObject>& tools, std::string_view alias,
                      const logging::Logger& logger);

// The result as the side index stores it: tools under their downstream names, prompts
// named "<alias>__<name>", resources and templates under "<alias>+<uri>".
struct ServerCapabilities;
ServerCapabilities SurfaceRecord(std::string_view alias, const DiscoveryResult& result);

// Tool visibility under the configured tool filter.
enum class CapabilityType : int { kTool = 0 };
enum class CapabilityVisibility : int { kVisible = 0, kHidden = 1 };
using FilterFunc = std::function<CapabilityVisibility(CapabilityType, std::string_view name)>;
CapabilityVisibility EvalVisibility(const FilterFunc& filter, CapabilityType type,
                                    std::string_view name);

}  // namespace qov::proxy
