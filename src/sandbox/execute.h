// qov__execute: runs a client-written JavaScript program that calls downstream tools
// through callTool and returns one text result: the script's value (with its console
// lines), or an error text.
//
// A run holds the process-wide admission hold from before the script starts until it
// has ended, so scripts never overlap each other or any other admitted downstream call;
// a second execute waits for its turn, and one whose request ends while waiting is
// answered with the contention text. The hold's attribution ends (Settle) the moment
// the script's outcome is fixed, and the hold is released when the run has returned.
//
// The helpers below are shared with qov__explore.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "sandbox/global_deps.h"

namespace qov::sandbox {

inline constexpr std::string_view kExecuteToolName = "qov__execute";

// The whole text of the result when admission was not granted in time.
extern const std::string_view kContentionText;

// The tool definition and its handler. A missing AdmitProcess or Engine is a wiring
// fault that stops the process.
mcp::ToolEntry NewExecuteTool(GlobalDeps deps);

// A code-mode tool's definition: an object schema with the one required text `code`.
mcp::JsonObject codeToolDefinition(std::string_view name, std::string_view description,
                                   std::string_view code_description);

// The `code` member of a tool call's raw arguments, or the error text to answer with
// ("invalid parameters: ..." or "code parameter is required"). Other members are
// ignored; absent arguments are invalid.
struct CodeParams {
  std::string code;
  std::string error;
};
CodeParams parseCodeParams(std::string_view arguments);

// The text a failed run is answered with.
std::string buildErrorMessage(const base::Error& err);
// The result text: the bare result, or {"logs":[...],"result":...}; "{}" for nothing.
std::string formatExecuteResult(std::string_view result, const std::vector<std::string>& lines);
// The error text: the bare message, or {"error":...,"logs":[...]}.
std::string executeErrorText(std::string_view message, const std::vector<std::string>& lines);
// Records the request span's error type of a failed run: "cancelled", "timeout" or
// "tool_error".
void recordSandboxErrorType(const base::Context& ctx, const base::Error& err);
// "timeout" when the context's deadline passed, else "cancelled".
std::string_view contentionErrorType(const base::Context& ctx);

}  // namespace qov::sandbox
