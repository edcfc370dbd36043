/*
 * Turns the proxy's side index into one JSON catalog and answers a tool call by running the
 * client's script over it. BuildCatalog filters and serialises the tools; the handler made by
 * NewExploreTool parses the call, accrues disclosure, builds the catalog, hands it to the engine
 * and formats the outcome. The handler's configuration is one shared, constant GlobalDeps, and
 * each call builds its own catalog. A call with bad parameters is answered before disclosure is
 * accrued; once the script has run, success and failure alike are metered with the exact text sent
 * back.
 */
#include "sandbox/explore.h"

#include <chrono>

#include "base/check.h"
#include "base/json.h"
#include "proxy/names.h"
#include "sandbox/execute.h"
#include "sandbox/metering.h"
#include "sandbox/script_engine.h"

namespace qov::sandbox {
namespace {

constexpr std::string_view kCodeDescription =
    "JavaScript to run. catalog is a map: catalog[alias] = { tools: [{ name, qualifiedName, "
    "description, inputSchema, outputSchema }] } — iterate with Object.values(catalog).flatMap(s "
    "=> s.tools). Also available: fuzzy(query, items, key?) for approximate matching, and "
    "console.log(). Return a value to send results back, and return only the entries you need — "
    "the whole catalog can be large. Read-only — no callTool here.";

constexpr std::string_view kDescription =
    "Query the catalog map (alias to tools) via the code parameter\n"
    "(JavaScript); read-only — no callTool here. Tool definitions stay\n"
    "server-side until your code returns part of them. Find tools and\n"
    "their schemas before calling them through qov__execute.\n"
    "\n"
    "Example — find tools by keyword, return what you need:\n"
    "  const tools = Object.values(catalog).flatMap(s => s.tools);\n"
    "  const hits = fuzzy(\"issues\", tools, \"description\");\n"
    "  return hits.map(h => ({\n"
    "    qualifiedName: h.item.qualifiedName,\n"
    "    description: h.item.description,\n"
    "    inputSchema: h.item.inputSchema\n"
    "  }));\n"
    "\n"
    "Catalog shape (TypeScript notation) — catalog is a map of server\n"
    "alias to { tools: [...] }; each tool has\n"
    "  const catalog: Record<string, { tools: Array<{\n"
    "    name: string;\n"
    "    qualifiedName: string;\n"
    "    description: string;\n"
    "    inputSchema: object;\n"
    "    outputSchema?: object;\n"
    "  }> }>\n"
    "name is unprefixed; qualifiedName is the \"alias__toolname\" form\n"
    "callTool takes in qov__execute.\n"
    "outputSchema, when present, describes what callTool returns: the\n"
    "structuredContent object and the JSON in content[0].text.\n"
    "Absent means undeclared.\n"
    "\n"
    "Also available:\n"
    "  function fuzzy(query: string, items: any[], key?: string):\n"
    "    Array<{item: any; score: number}>\n"
    "  approximate matching, sorted by score; key picks the property to\n"
    "  match when items are objects.\n"
    "  function console.log(...args: unknown[]): void — debug output,\n"
    "  returned under \"logs\".\n"
    "\n"
    "Return a value to send results back, and return only the entries you\n"
    "need — the whole catalog can be large.\n"
    "\n"
    "Not available in this sandbox:\n"
    "  require, setTimeout, setInterval, eval, globalThis, process, fetch,\n"
    "  URL, TextEncoder, btoa, atob, crypto, performance, console.error,\n"
    "  console.warn, callTool.";

// A raw member that is JSON, or none.
std::optional<std::string_view> jsonMember(const mcp::JsonObject& tool, std::string_view key) {
  auto raw = tool.Get(key);
  // A true result from Validate means the text is not JSON. Such a member is treated as absent,
  // because it is later embedded raw and would spoil the whole catalog.
  if (!raw || base::json::Validate(*raw)) return std::nullopt;
  return base::json::Trim(*raw);
}

}  // namespace

Catalog BuildCatalog(const proxy::SideIndex* index, const proxy::FilterFunc& filter) {
  Catalog catalog;
  base::json::Writer w;
  w.BeginObject();
  // A null index skips the loop and yields "{}" with a count of zero.
  if (index) {
    for (const auto& entry : index->SnapshotTools()) {
      // The tools of one alias go into a writer of their own, because only after filtering is it
      // known whether the alias belongs in the catalog.
      base::json::Writer tools;
      tools.BeginArray();
      size_t count = 0;
      for (const auto& tool : entry.tools) {
        std::string name = tool.GetString("name");
        // The filter is asked about the qualified name, so tool echo of alias srv is judged as
        // srv__echo and same-named tools of two servers can differ in visibility.
        std::string qualified = proxy::PrefixName(entry.alias, name);
        if (proxy::EvalVisibility(filter, proxy::CapabilityType::kTool, qualified) ==
            proxy::CapabilityVisibility::kHidden)
          continue;
        // Schemas are embedded as JSON values, not as strings, so a script can read into them
        // directly. A malformed inputSchema becomes null just like an absent one, and a malformed
        // outputSchema is left out.
        tools.BeginObject()
            .Member("name", name)
            .Member("qualifiedName", qualified)
            .Member("description", tool.GetString("description"))
            .RawMember("inputSchema", jsonMember(tool, "inputSchema").value_or("null"));
        if (auto output = jsonMember(tool, "outputSchema"))
          tools.RawMember("outputSchema", *output);
        tools.EndObject();
        ++count;
      }
      tools.EndArray();
      // With three tools that are all hidden, count is still 0 here and the alias never reaches
      // the outer writer.
      if (count == 0) continue;
      w.Key(entry.alias).BeginObject().RawMember("tools", tools.Text()).EndObject();
      catalog.tool_count += count;
    }
  }
  w.EndObject();
  catalog.json = w.Take();
  return catalog;
}

mcp::ToolEntry NewExploreTool(GlobalDeps deps) {
  // Checked once at construction, so the handler can dereference the engine on every call without
  // a test of its own.
  if (!deps.engine) base::Fatal("sandbox: GlobalDeps.engine is required");
  // The logger has to be taken from deps before the next statement moves deps away.
  logging::Logger logger = (deps.logger ? *deps.logger : logging::Default()).Component("sandbox");
  // Held through a shared pointer so that copies of the handler refer to one configuration instead
  // of duplicating it.
  auto shared = std::make_shared<const GlobalDeps>(std::move(deps));

  auto handler = [shared, logger](const base::Context& ctx,
                                  const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    // Shadows the outer parameter, which was moved from and must not be read any more.
    const GlobalDeps& deps = *shared;
    auto arguments = base::json::Member(req.params, "arguments");
    CodeParams params = parseCodeParams(arguments.value_or(""));
    if (!params.error.empty()) return mcp::TextResult(params.error, true);

    const std::string client = clientIdentity(req);
    accrueDisclosure(ctx, deps, client);

    Catalog catalog = BuildCatalog(deps.side_index.get(), deps.filter);
    const auto tool_count = static_cast<int64_t>(catalog.tool_count);
    logger.Info("qov__explore invocation start", logging::Int("tool_count", tool_count));
    const auto start = std::chrono::steady_clock::now();

    Invocation invocation;
    invocation.catalog = std::move(catalog.json);
    ScriptRun run = deps.engine->Run(ctx, kModeExplore, params.code, invocation);
    // Refers into run, so run has to stay alive until the answer has been formatted.
    const base::Result<std::string>& result = run.result;

    const auto duration = std::chrono::steady_clock::now() - start;
    const std::vector<std::string>& lines = run.console;
    // Console lines are logged before the outcome is looked at, so the output of a failing script
    // is kept too.
    for (const auto& line : lines)
      logger.Debug("console.log output", logging::String("line", line));

    // A failed script is still a successful call at this level: the error travels as a tool result
    // with the error flag set, and the console lines go with it.
    if (!result) {
      recordSandboxErrorType(ctx, result.error());
      logger.Error("qov__explore sandbox failure",
                   logging::String("error", result.error().Message()));
      std::string text = executeErrorText(buildErrorMessage(result.error()), lines);
      if (deps.savings_meter) deps.savings_meter->MeterExplore(ctx, client, {params.code, text});
      return mcp::TextResult(text, true);
    }
    logger.Info("qov__explore invocation complete", logging::Int("tool_count", tool_count),
                logging::Duration("duration", duration));
    std::string text = formatExecuteResult(*result, lines);
    if (deps.savings_meter) deps.savings_meter->MeterExplore(ctx, client, {params.code, text});
    return mcp::TextResult(text);
  };
  return {codeToolDefinition(kExploreToolName, kDescription, kCodeDescription), std::move(handler)};
}

}  // namespace qov::sandbox
