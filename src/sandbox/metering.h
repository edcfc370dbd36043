// What the code-mode tools tell the savings meter: who the client is, which downstream
// tools it would have been shown without code mode, and what each dispatched callTool
// carried across. Nothing here runs without a meter, and nothing here fails a call:
// writings that fail leave their text out.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "sandbox/global_deps.h"
#include "sandbox/script_engine.h"

namespace qov::sandbox {

// The name of the clientInfo the client sent in initialize on this request's session;
// empty when any part of that is missing.
std::string clientIdentity(const mcp::ServerRequest& req);

// AccrueDisclosure of the enabled tools, when there is a meter.
void accrueDisclosure(const base::Context& ctx, const GlobalDeps& deps, std::string_view client);

// The visible downstream tools, alias by alias in alias order, each in the form it would
// have been listed in under its prefixed name.
std::vector<EnabledTool> BuildEnabledTools(const GlobalDeps& deps);

// BuildEnabledTools kept from one call to the next. Every code-mode call offers the
// enabled tools for disclosure, and they rarely change: the list entries are marshalled
// once per change of the side index, and while the filter and the servers' sources also
// answer as before, a call gets the very list object the previous one got. Any thread.
class EnabledToolsMemo {
 public:
  std::shared_ptr<const std::vector<EnabledTool>> Get(const GlobalDeps& deps);

 private:
  struct listing;  // the index's tools with their list entries, as of one change signal
  struct built;    // the list made from one listing and the verdicts it was made under

  std::mutex mu_;
  std::shared_ptr<const listing> listing_;  // guarded by mu_
  std::shared_ptr<const built> built_;      // guarded by mu_
};

// The list entry of `tool` under `qualified_name`: only the name, the description, the
// input schema and the annotations. None when a part of the definition is not JSON.
std::optional<std::string> marshalToolListEntry(std::string_view qualified_name,
                                                const mcp::JsonObject& tool);

// Reports one callTool that reached dispatch. `arguments` is the arguments object's
// JSON (none when the call had none); `content` the result's content items and
// `structured` its structured content, as they crossed the wire; `failure` set when the
// call failed. Does nothing without a meter.
void meterDispatchedCall(ExecuteMeter* meter, const ToolIdentity& identity,
                         const std::optional<std::string>& arguments,
                         const std::optional<std::vector<base::json::RawJson>>& content,
                         const base::json::RawJson& structured, const ToolCallError* failure);

// `raw` (a JSON text) rewritten in the sandbox JSON form (json_form.h): compact, keys in
// byte order, <, > and & escaped. None when `raw` is not JSON.
std::optional<std::string> sandboxJsonText(std::string_view raw);

}  // namespace qov::sandbox
