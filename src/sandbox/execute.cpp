/*
 * Serves one script per request: the arguments are parsed, the client's disclosure is accrued,
 * named servers still missing from discovery are awaited, process-wide admission is taken, the
 * engine runs the code, and its value or error is turned into one text result. That order matters,
 * because a parameter error must leave no trace in meter or log, and discovery needs the same
 * admission the script is about to take. The dependencies sit in one immutable shared object,
 * while the hold, the meter and the dispatch counter belong to a single invocation. A script that
 * fails still yields a normal result with the error flag; an admission error other than contention
 * becomes a protocol error.
 */
#include "sandbox/execute.h"

#include <atomic>
#include <chrono>

#include "admission/admission.h"
#include "base/check.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "proxy/errors.h"
#include "sandbox/call_tool.h"
#include "sandbox/json_form.h"
#include "sandbox/metering.h"
#include "sandbox/script_engine.h"
#include "telemetry/trace.h"

namespace qov::sandbox {

using base::Error;

// A test compares this text with testdata/contention.txt, so the two change together.
const std::string_view kContentionText =
    "This call needs every downstream server free at once. Another caller holds one, so QOV "
    "never sent this call. Send it again. qov__status reports whether a qov__execute script is "
    "holding every server, and for how long.";

namespace {

constexpr std::string_view kCodeDescription =
    "JavaScript code to execute in the sandbox. Has access to callTool(qualifiedName, args) "
    "(async, calls a downstream tool) and console.log(). Use qov__explore first to discover "
    "available tools and their qualifiedNames, then compose calls into a program here. Return a "
    "value to send structured results back.";

// A test compares this text with testdata/execute_description.txt, so an edit here needs the same
// edit there.
constexpr std::string_view kDescription =
    "Execute a JavaScript program (the code parameter) that calls\n"
    "downstream MCP tools and returns structured results.\n"
    "Use qov__explore first to find tool names and schemas — calls with\n"
    "guessed arguments fail. Compose calls in one complete program per goal.\n"
    "\n"
    "Example — call a tool, return its result:\n"
    "  const r = await callTool(\"ferrow__get_issues\", { project: \"myapp\" });\n"
    "  const text = r[0].text;\n"
    "  return r.structuredContent ?? (text.startsWith(\"{\") || text.startsWith(\"[\") ? "
    "JSON.parse(text) : text);\n"
    "\n"
    "callTool(qualifiedName, args) is async and returns content items —\n"
    "most tools' result is r[0].text; when the tool declares an\n"
    "outputSchema, the pre-parsed typed object is attached as\n"
    "r.structuredContent. Prefer it, and return it explicitly:\n"
    "returning the array directly does not carry the property\n"
    "(JSON.stringify ignores array properties).\n"
    "\n"
    "Not every tool replies in JSON. Some — QOV's own ui_builder and\n"
    "management tools among them — reply in prose meant to be shown to the\n"
    "user, and r[0].text is then the whole result: read it and return it as\n"
    "the string it is. JSON.parse throws on prose, and an uncaught\n"
    "exception loses the whole program including the tool call that\n"
    "produced it; parse only when the text starts with '{' or '['.\n"
    "\n"
    "On failure callTool throws an Error whose .message is prefixed with\n"
    "the qualified tool (e.g. \"ferrow__get_issues: <reason>\"); .server\n"
    "and .tool carry the alias and qualified name. Use try/catch.\n"
    "\n"
    "console.log() writes debug output, returned under \"logs\".\n"
    "\n"
    "Return a value to send results back (JSON-serialized). Async/await\n"
    "is supported. Constraints: plain JavaScript only. No TypeScript,\n"
    "no imports.\n"
    "\n"
    "Not available in this sandbox:\n"
    "  require, setTimeout, setInterval, eval, globalThis, process, fetch,\n"
    "  URL, TextEncoder, btoa, atob, crypto, performance, console.error,\n"
    "  console.warn.";

std::string jsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// No lines give "[]"; the lines a and b give ["a","b"]. Each line is escaped, so quotes or
// newlines in console output cannot break the surrounding object.
std::string jsonStrings(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ',';
    AppendJsonString(out, lines[i]);
  }
  return out + "]";
}

}  // namespace

mcp::JsonObject codeToolDefinition(std::string_view name, std::string_view description,
                                   std::string_view code_description) {
  base::json::Writer schema;
  // Yields
  // {"type":"object","properties":{"code":{"type":"string","description":...}},"required":["code"]}.
  // The BeginObject and EndObject calls must stay paired, since nesting comes only from their
  // order.
  schema.BeginObject()
      .Member("type", "object")
      .Key("properties")
      .BeginObject()
      .Key("code")
      .BeginObject()
      .Member("type", "string")
      .Member("description", code_description)
      .EndObject()
      .EndObject()
      .Key("required")
      .BeginArray()
      .String("code")
      .EndArray()
      .EndObject();
  mcp::JsonObject tool;
  tool.SetString("name", name)
      .SetString("description", description)
      .Set("inputSchema", schema.Take());
  return tool;
}

namespace {

// The answer when process admission was refused.
base::Result<mcp::JsonObject> notAdmittedResult(const base::Context& ctx, const Error& err) {
  // Only contention is worth sending again, so it alone becomes a readable result; other admission
  // errors fail the request below.
  if (base::Is(err, admission::kErrNotAdmitted)) {
    telemetry::SetResultErrorType(ctx, contentionErrorType(ctx));
    mcp::JsonObject result = mcp::TextResult(kContentionText, true);
    base::json::Writer meta;
    // Gives callers a fixed kind to test for, {"qov_error_kind":"admission_contended"}, instead of
    // matching the prose.
    meta.BeginObject().Member(proxy::kMetaErrorKind, proxy::kKindAdmissionContended).EndObject();
    result.Set("_meta", meta.Take());
    return result;
  }
  // Wrapping puts "qov__execute: " before the message and keeps the cause visible to base::Is.
  Error wrapped = base::Wrap(err, "qov__execute");
  telemetry::SetErrorType(ctx, wrapped, telemetry::kErrorTypeInternalError);
  return base::Fail(wrapped);
}

}  // namespace

// On return exactly one of code and error is non-empty, so callers need to test only error.
CodeParams parseCodeParams(std::string_view arguments) {
  std::string_view raw = base::json::Trim(arguments);
  // The handler passes "" when the request has no arguments member, so absent arguments end here.
  if (raw.empty()) return {"", "invalid parameters: unexpected end of JSON input"};
  // Validated first, so the reads below work on well-formed JSON.
  if (Error err = base::json::Validate(raw)) return {"", "invalid parameters: " + err.Message()};
  // A bare null is treated like an object without code, not like a value of the wrong type.
  if (base::json::IsNull(raw)) return {"", "code parameter is required"};
  if (base::json::KindOf(raw) != base::json::Kind::kObject)
    return {"", "invalid parameters: arguments must be an object"};
  std::string code;
  // A missing or null code leaves the string empty and shares the answer for "" below; a value
  // such as 5 gets its own message.
  if (auto member = base::json::Member(raw, "code"); member && !base::json::IsNull(*member)) {
    auto text = base::json::AsString(*member);
    if (!text) return {"", "invalid parameters: code must be a string"};
    code = std::move(*text);
  }
  if (code.empty()) return {"", "code parameter is required"};
  return {std::move(code), ""};
}

// Causes are matched with base::Is, so a wrapped cancellation still gets the plain cancellation
// text.
std::string buildErrorMessage(const Error& err) {
  if (base::Is(err, kErrExecutionCancelled)) return "Code execution was cancelled";
  if (base::Is(err, kErrExecutionTimedOut)) return "Code execution timed out after 120 seconds";
  if (base::Is(err, kErrUncaughtException)) {
    std::string_view text = err.Message();
    constexpr std::string_view kPrefix = "uncaught exception: ";
    // Drops the lower-case prefix so that it is not doubled: "uncaught exception: boom" becomes
    // "Uncaught exception: boom".
    if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
    return "Uncaught exception: " + std::string(text);
  }
  return "Execution error: " + err.Message();
}

// The result is already JSON and is pasted in unquoted: {"n":1} with the line hi gives
// {"logs":["hi"],"result":{"n":1}}. An empty result leaves the result member out.
std::string formatExecuteResult(std::string_view result, const std::vector<std::string>& lines) {
  if (lines.empty()) return result.empty() ? std::string("{}") : std::string(result);
  std::string out = "{\"logs\":" + jsonStrings(lines);
  if (!result.empty()) out += ",\"result\":" + std::string(result);
  return out + "}";
}

// The message is escaped only in the object form; without console lines it goes out as plain text,
// not as a JSON string.
std::string executeErrorText(std::string_view message, const std::vector<std::string>& lines) {
  if (lines.empty()) return std::string(message);
  return "{\"error\":" + jsonString(message) + ",\"logs\":" + jsonStrings(lines) + "}";
}

// A refusal while the context is still live also counts as cancelled, since only an expired
// deadline gives timeout.
std::string_view contentionErrorType(const base::Context& ctx) {
  return ctx.Done() && base::Is(ctx.Err(), base::kErrDeadlineExceeded)
             ? telemetry::kErrorTypeTimeout
             : telemetry::kErrorTypeCancelled;
}

void recordSandboxErrorType(const base::Context& ctx, const Error& err) {
  // The default covers thrown exceptions as well as failures such as a return value that cannot be
  // marshalled.
  std::string_view type = telemetry::kErrorTypeToolError;
  if (base::Is(err, kErrExecutionCancelled))
    type = telemetry::kErrorTypeCancelled;
  else if (base::Is(err, kErrExecutionTimedOut))
    type = telemetry::kErrorTypeTimeout;
  telemetry::SetResultErrorType(ctx, type);
}

namespace {

// Tells whether a match begins in the middle of a longer name.
bool aliasChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The enabled servers of the configuration that `code` names as "<alias>__" and that
// have no record in the side index yet.
std::vector<std::string> unlistedServersNamed(const GlobalDeps& deps, std::string_view code) {
  std::vector<std::string> out;
  // The local shared pointer keeps this configuration alive for the whole loop.
  std::shared_ptr<const config::Config> cfg = deps.config();
  if (!cfg || !cfg->servers) return out;
  for (const auto& [alias, entry] : *cfg->servers) {
    // An absent enabled setting counts as enabled. A generation above 0 means the server already
    // has its record.
    if (!entry.enabled.value_or(true) || deps.side_index->Generation(alias) > 0) continue;
    const std::string prefix = alias + "__";
    for (size_t at = code.find(prefix); at != std::string_view::npos;
         at = code.find(prefix, at + 1)) {
      // For the alias srv, the text my-srv__x matches at index 3, but the '-' before it shows a
      // longer alias, so the search goes on from the next character.
      if (at > 0 && aliasChar(code[at - 1])) continue;
      out.push_back(alias);
      // One use is enough; stopping here keeps each alias in the list once.
      break;
    }
  }
  return out;
}

// Just after start-up a script may call a server that discovery has not listed yet. The
// wait for it happens here, before the script takes the process-wide admission: inside
// the script it would hold the very admission that discovery needs to list the server.
// Bounded by the script's own time limit; it ends early once every such server has its
// record or discovery has finished.
void awaitDiscoveryOfNamedServers(const base::Context& ctx, const GlobalDeps& deps,
                                  std::string_view code) {
  // The wait is optional: without any one of these three there is nothing to wait on, and the code
  // below uses them unchecked.
  if (!deps.discovery_ready || !deps.side_index || !deps.config) return;
  if (deps.discovery_ready->Closed()) return;
  std::vector<std::string> pending = unlistedServersNamed(deps, code);
  if (pending.empty()) return;
  base::CancelableContext bounded = base::WithTimeout(ctx, kDefaultTimeout);
  // The end of discovery cancels the bounded context, which wakes a Wait that no further index
  // change would wake.
  base::DoneCallback on_ready = deps.discovery_ready->OnClosed(bounded.cancel);
  // Runs on every way out, and detaches the callback before ending the context it would cancel.
  base::ScopeExit release([&] {
    on_ready.Stop();
    bounded.cancel();
  });
  for (;;) {
    // Taken before the check, so a commit in between still wakes the wait.
    std::shared_ptr<const base::Signal> changed = deps.side_index->Changed();
    if (deps.discovery_ready->Closed()) return;
    std::erase_if(pending,
                  [&](const std::string& alias) { return deps.side_index->Generation(alias) > 0; });
    if (pending.empty()) return;
    // An error means time ran out, the request ended or discovery finished. The script proceeds
    // regardless, and callTool reports a server that is still missing.
    if (changed->Wait(bounded.ctx)) return;
  }
}

}  // namespace

mcp::ToolEntry NewExecuteTool(GlobalDeps deps) {
  if (!deps.admit_process) base::Fatal("sandbox: GlobalDeps.admit_process is required");
  if (!deps.engine) base::Fatal("sandbox: GlobalDeps.engine is required");
  // Must precede the next line, which moves deps away.
  logging::Logger logger = (deps.logger ? *deps.logger : logging::Default()).Component("sandbox");
  auto shared = std::make_shared<const GlobalDeps>(std::move(deps));

  auto handler = [shared, logger](const base::Context& ctx,
                                  const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    // Hides the outer deps, which has been moved from by the time a request arrives.
    const GlobalDeps& deps = *shared;
    auto arguments = base::json::Member(req.params, "arguments");
    CodeParams params = parseCodeParams(arguments.value_or(""));
    if (!params.error.empty()) return mcp::TextResult(executeErrorText(params.error, {}), true);

    const std::string client = clientIdentity(req);
    // Accrued before admission, so a request that is later refused has still reported its
    // disclosure.
    accrueDisclosure(ctx, deps, client);

    awaitDiscoveryOfNamedServers(ctx, deps, params.code);
    auto admitted = deps.admit_process(ctx);
    if (!admitted) return notAdmittedResult(ctx, admitted.error());
    // Refers into admitted, which lives until the handler returns. The script's calls must use
    // this context, as it carries the admission already held.
    const base::Context& admission_ctx = admitted->ctx;
    admission::HoldPtr hold = admitted->hold;
    // Covers early exits. After a normal run Release has already been called below, so the same
    // hold is released twice.
    base::ScopeExit release([&] { admission::Release(hold); });

    logger.Info("qov__execute invocation start");
    // Started after admission, so the logged duration leaves out the waiting time.
    const auto start = std::chrono::steady_clock::now();

    std::shared_ptr<ExecuteMeter> meter =
        deps.savings_meter ? deps.savings_meter->BeginExecute(client) : nullptr;

    // Shared with the callback, which may outlive this frame's locals.
    auto dispatch_count = std::make_shared<std::atomic<int64_t>>(0);
    asyncFunc body = NewCallToolFunc(deps, admission_ctx, meter);
    Invocation invocation;
    invocation.call_tool = [dispatch_count, body = std::move(body)](const base::Context& call_ctx,
                                                                    const AsyncArgs& args) {
      // Counted before the body checks anything, so refused calls count too. Relaxed order
      // suffices for a plain counter that guards no other data.
      dispatch_count->fetch_add(1, std::memory_order_relaxed);
      return body(call_ctx, args);
    };
    // Captures the hold by value, so it exists whenever the engine settles the run.
    invocation.on_settle = [hold] { admission::Settle(hold); };

    ScriptRun run = deps.engine->Run(admission_ctx, kModeExecute, params.code, invocation);
    const base::Result<std::string>& result = run.result;

    const auto duration = std::chrono::steady_clock::now() - start;
    // Released here rather than at scope exit, so the next caller does not wait for logging,
    // formatting and metering.
    admission::Release(hold);
    const std::vector<std::string>& lines = run.console;
    for (const auto& line : lines)
      logger.Debug("console.log output", logging::String("line", line));

    if (!result) {
      recordSandboxErrorType(admission_ctx, result.error());
      logger.Error("qov__execute sandbox failure",
                   logging::String("error", result.error().Message()));
      std::string text = executeErrorText(buildErrorMessage(result.error()), lines);
      // The meter receives the same text as the client, with the script source as the outgoing
      // side.
      if (meter) meter->Finalize(admission_ctx, {params.code, text, true});
      return mcp::TextResult(text, true);
    }
    logger.Info("qov__execute invocation complete", logging::Duration("duration", duration),
                logging::Int("dispatch_count", dispatch_count->load()));
    std::string text = formatExecuteResult(*result, lines);
    if (meter) meter->Finalize(admission_ctx, {params.code, text, false});
    return mcp::TextResult(text);
  };
  return {codeToolDefinition(kExecuteToolName, kDescription, kCodeDescription), std::move(handler)};
}

}  // namespace qov::sandbox
