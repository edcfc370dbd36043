// A small MCP server on standard input and output, for driving the server side of the
// MCP layer from other implementations' clients.
#include <chrono>
#include <memory>

#include "base/context.h"
#include "mcp/server.h"

using namespace qov;
using namespace qov::mcp;

namespace {

// The schema is passed as JSON text and lists nothing as required, so a call without arguments
// still fits it.
JsonObject tool(std::string_view name, std::string_view description) {
  JsonObject t;
  t.SetString("name", name).SetString("description", description);
  t.Set("inputSchema", R"({"type":"object","properties":{"text":{"type":"string"}}})");
  return t;
}

}  // namespace

// Registers the tools first, then serves one session on the main thread's wait until that session
// ends.
int main() {
  ServerOptions options;
  options.info = {"mcp-test-server", "1.0.0", ""};
  auto& caps = options.capabilities;
  // Prompts, resources and completions are advertised although only tools are registered below.
  caps.completions = caps.logging = caps.prompts = caps.prompts_list_changed = true;
  caps.resources = caps.resources_subscribe = caps.resources_list_changed = true;
  caps.tools = caps.tools_list_changed = true;
  options.instructions = "test server";
  Server server(std::move(options));
  // For handlers that change the tool list mid-session; it stays valid because server outlives the
  // session handle declared after it.
  Server* s = &server;

  (void)server.AddTool(
      tool("echo", "echoes its arguments"),
      [](auto&, const ServerRequest& req) -> base::Result<JsonObject> {
        // Echoes the raw JSON, not the text inside it: {"text":"hi"} comes back as that whole
        // object, and missing arguments as {}.
        return TextResult(std::string(base::json::Member(req.params, "arguments").value_or("{}")));
      });
  // Waits until the client cancels the call, then tells it so in a log message.
  (void)server.AddTool(
      tool("wait_for_cancel", "runs until cancelled"),
      [](const base::Context& ctx, const ServerRequest& req) -> base::Result<JsonObject> {
        (void)req.session->Log(base::Context::Background(), LogLevel::kInfo, "test",
                               R"("started")");
        // Blocks with no limit of its own. The log call after it takes a background context
        // because ctx has ended by then.
        ctx.Wait();
        (void)req.session->Log(base::Context::Background(), LogLevel::kInfo, "test",
                               base::json::String("cancelled: " + ctx.Err().Message()));
        return TextResult("cancelled");
      });
  (void)server.AddTool(
      tool("sample", "asks the client to sample"),
      [](const base::Context& ctx, const ServerRequest& req) -> base::Result<JsonObject> {
        // Derived from ctx, so cancelling the tool call ends this wait before the ten seconds are
        // up.
        auto r = req.session->CreateMessage(
            base::WithTimeout(ctx, std::chrono::seconds(10)).ctx,
            R"({"messages":[{"role":"user","content":{"type":"text","text":"2+2?"}}],"maxTokens":5})");
        if (!r) return TextResult("sampling failed: " + r.error().Message(), true);
        return TextResult(*r);
      });
  (void)server.AddTool(tool("add_tool", "registers the tool 'added'"),
                       [s](auto&, auto&) -> base::Result<JsonObject> {
                         (void)s->AddTool(tool("added", "added at run time"), [](auto&, auto&) {
                           // Captures nothing, so it can outlive the add_tool call that registered
                           // it.
                           return base::Result<JsonObject>(TextResult("hi"));
                         });
                         return TextResult("ok");
                       });
  (void)server.AddTool(tool("remove_tool", "removes the tool 'added'"),
                       [s](auto&, auto&) -> base::Result<JsonObject> {
                         s->RemoveTools({"added"});
                         return TextResult("ok");
                       });

  // From here stdout carries the protocol, one message per line; anything else printed there would
  // corrupt the stream.
  auto session = server.Connect(NewStdioConnection());
  base::Error ended = session->Wait(base::Context::Background());
  // End of input on stdin surfaces as kErrConnectionClosed, so a client hanging up exits with 0.
  return !ended || base::Is(ended, kErrConnectionClosed) ? 0 : 1;
}
