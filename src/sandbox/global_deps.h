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
#include "base/signal.h"
#include "config/model.h"
#include "logging/logger.h"
#include "proxy/deps.h"
#include "proxy/discovery.h"
#include "proxy/side_index.h"
#include "telemetry/trace.h"

namespace qov::sandbox {

class ScriptEngine;  // script_engine.h

class EnabledToolsMemo;  // metering.h
std::shared_ptr<EnabledToolsMemo> NewEnabledToolsMemo();

// Which downstream tool a metered exchange concerns.
struct ToolIdentity {
  std::string source;  // the server's catalog source; empty for a server added by hand
  std::string alias;
  std::string tool;  // the downstream (unprefixed) name
  bool operator==(const ToolIdentity&) const = default;
};

// A tool the client would have been shown without code mode, with the JSON text of the
// list entry it would have been shown as.
struct EnabledTool {
  ToolIdentity identity;
  std::string schema;
  bool operator==(const EnabledTool&) const = default;
};

// One dispatched callTool: what was sent to the server and what came back (or, for a
// failure, the error's text, alias and qualified name).
struct MeteredCall {
  ToolIdentity identity;
  std::vector<std::string> out;
  std::vector<std::string> in;
  bool failed = false;
};

// One qov__execute exchange with the model: the code in, the text returned out.
struct MeteredExecute {
  std::string out;  // the script code
  std::string in;   // the result text returned to the client
  bool failed = false;
};

struct MeteredExplore {
  std::string out;  // the code
  std::string in;   // the result text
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
  std::shared_ptr<proxy::SideIndex> side_index;
  proxy::FilterFunc filter;  // empty: every tool visible
  std::shared_ptr<proxy::SessionProviderQuerier> querier;
  std::shared_ptr<proxy::HealthQuerier> health;
  std::shared_ptr<telemetry::TracerProvider> tracer_provider;  // may be null
  std::shared_ptr<proxy::ServerMetaLookup> server_meta;        // may be null
  std::shared_ptr<sandbox::SavingsMeter> savings_meter;        // null: no metering
  ProcessAdmit admit_process;                                  // required by qov__execute
  std::optional<logging::Logger> logger;                       // none: the process default
  // What scripts run on; every run gets a fresh global on one of its threads. Required by
  // both tools, and must outlive them.
  ScriptEngine* engine = nullptr;
  // The enabled tools as the last code-mode call saw them, shared by the copies of this
  // record (both tools' handlers); null: built afresh for every call.
  std::shared_ptr<EnabledToolsMemo> enabled_tools = NewEnabledToolsMemo();
  // Start-up discovery: while the signal is still open, a script that names an enabled
  // server of the configuration ("<alias>__...") whose capabilities are not in the side
  // index yet waits, before it is admitted, until they are in (or discovery has
  // finished, or the script's time is up), so its callTool does not answer "tool not
  // found" for a server that is merely slow to start. Either null or empty: no wait.
  std::shared_ptr<const base::Signal> discovery_ready;
  std::function<std::shared_ptr<const config::Config>()> config;
};

}  // namespace qov::sandbox
