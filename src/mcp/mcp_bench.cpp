// Round trips of one tools/call, and the cost of reading and re-writing a tools/list answer.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "mcp/client.h"
#include "mcp/server.h"

namespace qov::mcp {
namespace {

// Times a tool call between a real client and server living in one process, over an in-memory pair
// or over pipes, and separately the parsing and re-encoding of a large tool list with no session
// at all. Both call benchmarks share one loop and differ only in the connection that the fixture
// builds. Connecting and building the test data happen before the timed loops, so they don't
// count.
JsonObject echoTool() {
  JsonObject t;
  t.SetString("name", "echo").SetString("description", "echoes");
  t.Set("inputSchema", R"({"type":"object","properties":{"message":{"type":"string"}}})");
  return t;
}

struct Bench {
  explicit Bench(bool pipes) {
    ServerOptions so;
    so.info = {"bench", "1", ""};
    so.capabilities.tools = true;
    server = std::make_unique<Server>(std::move(so));
    (void)server->AddTool(
        echoTool(), [](auto&, const ServerRequest& req) -> base::Result<JsonObject> {
          // The text is the raw arguments object, so the call below gets back {"message":"hello"}
          // and not just hello.
          return TextResult(
              std::string(base::json::Member(req.params, "arguments").value_or("{}")));
        });
    std::unique_ptr<Connection> server_end, client_end;
    if (pipes) {
      int a[2], b[2];
      (void)pipe2(a, O_CLOEXEC);
      (void)pipe2(b, O_CLOEXEC);
      // A pipe runs one way, read at index 0 and written at index 1, so two are needed: a carries
      // client to server, b server to client.
      server_end = NewStreamConnection(a[0], b[1]);
      client_end = NewStreamConnection(b[0], a[1]);
    } else {
      std::tie(server_end, client_end) = NewInMemoryPair();
    }
    // The server must be attached first, since the client's Connect below needs it to answer the
    // handshake.
    server->Connect(std::move(server_end));
    ClientOptions co;
    co.info = {"bench-client", "1", ""};
    client = std::make_unique<Client>(std::move(co));
    ConnectionTransport t(std::move(client_end));
    session = client->Connect(base::Context::Background(), t).value();
  }
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
  std::shared_ptr<ClientSession> session;
};

void roundTrip(benchmark::State& state, bool pipes) {
  Bench b(pipes);
  base::Context ctx;
  for (auto _ : state) {
    auto r = b.session->CallTool(ctx, "echo", R"({"message":"hello"})");
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
void BM_ToolCallInMemory(benchmark::State& state) { roundTrip(state, false); }
void BM_ToolCallPipes(benchmark::State& state) { roundTrip(state, true); }
// Part of each call runs on other threads while this one waits; its CPU time alone would
// understate the round trip, so wall time is used.
BENCHMARK(BM_ToolCallInMemory)->UseRealTime();
BENCHMARK(BM_ToolCallPipes)->UseRealTime();

// About 30 KB: 40 tools with realistic schemas.
std::string toolsListAnswer() {
  base::json::Writer w;
  w.BeginObject().Key("tools").BeginArray();
  for (int i = 0; i < 40; ++i) {
    w.BeginObject().Member("name", "tool_number_" + std::to_string(i));
    // The accented letter puts non-ASCII text through both the writer and the parser.
    w.Member(
        "description",
        "Searches the repository for issues matching a query, with paging and filters \u00e9.");
    // Raw splices the schema in as ready JSON; passed as a string member it would be quoted and
    // escaped.
    w.Key("inputSchema")
        .Raw(
            R"({"type":"object","properties":{"query":{"type":"string","description":"search text"},"page":{"type":"integer","minimum":1,"default":1},"perPage":{"type":"integer","maximum":100},"state":{"type":"string","enum":["open","closed","all"]},"labels":{"type":"array","items":{"type":"string"}},"sort":{"type":"string","enum":["created","updated","comments"]}},"required":["query"],"additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"})");
    w.Key("annotations")
        .Raw(R"({"readOnlyHint":true,"openWorldHint":true,"title":"Search issues"})");
    w.EndObject();
  }
  return w.EndArray().EndObject().Take();
}

void BM_ToolsListParseAndWrite(benchmark::State& state) {
  std::string answer = toolsListAnswer();
  for (auto _ : state) {
    auto page = ParseListPage(answer, "tools");
    base::json::Writer w;
    w.BeginObject().Key("tools").BeginArray();
    for (auto& t : page->items) t.EncodeTo(w);
    w.EndArray().EndObject();
    benchmark::DoNotOptimize(w.Text());
  }
  // Counts input bytes only: an answer of 30,000 bytes over 1,000 iterations is reported as 30 MB
  // processed, whatever the size of the rewritten text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  state.counters["bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_ToolsListParseAndWrite);

}  // namespace
}  // namespace qov::mcp
