// What both code-mode tools (qov__execute and qov__explore) are built over: one record
// filled once by the start-up wiring and shared read-only by every call.
//
// The savings meter is declared here as the sandbox sees it: the token-savings metrics
// implement it elsewhere, and tests pass a recording fake. Every hook is fire-and-forget:
// none of them can fail a tool call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "proxy/deps.h"
#include "proxy/discovery.h"
#include "proxy/side_index.h"
#include "telemetry/trace.h"

namespace qov::sandbox {

namespace vm {
class Engine;
}

// Which downstream tool a metered exchange concerns.
struct ToolIdentity {
  std::string Source;  // the server's catalog source; empty for a server added by hand
  std::string Alias;
  std::string Tool;  // the downstream (unprefixed) name
  bool operator==(const ToolIdentity&) const = default;
};

// A tool the client would have been shown without code mode, with the JSON text of the
// list entry it would have been shown as.
struct EnabledTool {
  ToolIdentity Identity;
  std::string Schema;
};

// One dispatched callTool: what was sent to the server and what came back (or, for a
// failure, the error's text, alias and qualified name).
struct MeteredCall {
  ToolIdentity Identity;
  std::vector<std::string> Out;
  std::vector<std::string> In;
  bool Failed = false;
};

// One qov__execute exchange with the model: the code in, the text returned out.
struct MeteredExecute {
  std::string Out;  // the script code
  std::string In;   // the result text returned to the client
  bool Failed = false;
};

struct MeteredExplore {
  std::string Out;  // the code
  std::string In;   // the result text
};

// The accounting of one execute call. MeterCall is called from the tasks of concurrent
// callTool bodies of one script; Finalize once, after every host call has returned.
class ExecuteMeter {
 public:
  virtual ~ExecuteMeter() = default;
  virtual void Finalize(const base::Context& ctx, const MeteredExecute& exchange) = 0;
  virtual void MeterCall(const MeteredCall& call) = 0;
};

// Token-savings accounting per client (the name the client gave in initialize). Called
// from concurrent tool calls of different clients.
class SavingsMeter {
 public:
  virtual ~SavingsMeter() = default;
  virtual void AccrueDisclosure(const base::Context& ctx, std::string_view client,
                                const std::vector<EnabledTool>& tools) = 0;
  virtual std::shared_ptr<ExecuteMeter> BeginExecute(std::string_view client) = 0;
  virtual void MeterExplore(const base::Context& ctx, std::string_view client,
                            const MeteredExplore& exchange) = 0;
};

// Process-wide admission: waits in arrival order until nobody holds any server, then
// returns the context carrying the hold. Admission::Process bound to the one admission.
using ProcessAdmit = std::function<base::Result<admission::Admitted>(const base::Context&)>;

struct GlobalDeps {
  std::shared_ptr<proxy::SideIndex> SideIndex;
  proxy::FilterFunc Filter;  // empty: every tool visible
  std::shared_ptr<proxy::SessionProviderQuerier> Querier;
  std::shared_ptr<proxy::HealthQuerier> Health;
  std::shared_ptr<telemetry::TracerProvider> TracerProvider;  // may be null
  std::shared_ptr<proxy::ServerMetaLookup> ServerMeta;        // may be null
  std::shared_ptr<sandbox::SavingsMeter> SavingsMeter;        // null: no metering
  ProcessAdmit AdmitProcess;                                  // required by qov__execute
  std::optional<logging::Logger> Logger;                      // none: the process default
  // The process's interpreter; every run gets a fresh global on one of its threads.
  // Required by both tools, and must outlive them.
  vm::Engine* Engine = nullptr;
};

}  // namespace qov::sandbox
