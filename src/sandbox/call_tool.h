// callTool(qualifiedName, args): how a qov__execute script reaches downstream tools.
//
// The body runs on a task of its own for each call (runner.h). It checks the arguments,
// finds the tool in the side index by its prefixed name, refuses tools the
// configuration hides, and hands the call to the gateway's common tool-call dispatch
// under the script's time limit and the execute call's process-wide admission hold.
// The promise resolves with the tool's content items (an array; with structured
// content, the array also carries it as its `structuredContent` property) or rejects
// with an error whose message is "<qualifiedName>: <cause>" and whose `server` and
// `tool` properties name the alias and the qualified name.
//
// Every call that reached dispatch is reported to the execute meter, failed or not;
// calls refused before (bad arguments, unknown or hidden tool, no session provider)
// sent nothing and are not.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/protocol.h"
#include "sandbox/global_deps.h"
#include "sandbox/script_engine.h"
#include "telemetry/trace.h"

namespace qov::sandbox {

// Causes of a failed call; compare by identity.
extern const base::Error kErrToolNameRequired;         // "callTool: tool name is required"
extern const base::Error kErrToolNotFound;             // "callTool: tool not found"
extern const base::Error kErrToolDisabled;             // "callTool: tool is disabled"
extern const base::Error kErrNoSessionProvider;        // "callTool: no session provider available"
extern const base::Error kErrCallServerUnavailable;    // "callTool: server unavailable"
extern const base::Error kErrDownstreamCallFailed;     // "callTool: downstream call failed"
extern const base::Error kErrToolReturnedError;        // "tool returned error"
extern const base::Error kErrArgumentNotDispatchable;  // "callTool: argument is not dispatchable"

// The callTool body of one execute call. `admission_ctx` is the context AdmitProcess
// returned (it carries the hold every dispatched call needs); `meter` may be null.
asyncFunc NewCallToolFunc(const GlobalDeps& deps, base::Context admission_ctx,
                          std::shared_ptr<ExecuteMeter> meter);

// A context with everything `base` carries that also ends with `bound`: a child of
// `base` with `bound`'s deadline, cancelled as soon as `bound` ends. When `bound` has no
// deadline, `base` itself. Call `cancel` when done.
struct MergedContext {
  base::Context ctx;
  std::function<void()> cancel;
};
MergedContext mergeContexts(const base::Context& base, const base::Context& bound);

// The client-span attributes of one dispatched call; source and enablement only when
// the alias is configured and they are not empty.
std::vector<telemetry::Attribute> buildSandboxClientSpanAttrs(std::string_view source,
                                                              std::string_view enablement,
                                                              bool found, std::string_view alias,
                                                              std::string_view tool_name);

// The content items of a tool result that are JSON objects, as raw texts.
std::vector<base::json::RawJson> marshalContentArray(std::string_view content);

// What the script's promise resolves with: the content items, with the structured
// content attached when there is some. A result flagged as an error fails with "tool
// returned error: <its text items joined by line feeds>".
base::Result<AsyncValue> contentToValue(const mcp::JsonObject& result);

}  // namespace qov::sandbox
