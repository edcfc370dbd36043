// Test fixture of the code-mode tools (header only; production code does not include
// it): a real downstream MCP server behind a real session provider, the side index that
// lists it, the real admission, a recording savings meter, and the client-facing server
// with qov__execute and qov__explore registered, spoken to by a real client.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/wait.h"
#include "lifecycle/health.h"
#include "mcp/client.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "sandbox/execute.h"
#include "sandbox/explore.h"
#include "sandbox/global_deps.h"
#include "sandbox/testing.h"
#include "testing/lifecycle.h"
#include "testing/proxy.h"

namespace qov::sandbox::testing {

// Everything the savings meter was told, in order.
class RecordingMeter final : public SavingsMeter {
 public:
  struct Disclosure {
    std::string client;
    std::vector<EnabledTool> tools;
  };
  struct Execute {
    std::string client;
    std::vector<MeteredCall> calls;
    std::optional<MeteredExecute> final;
  };

  void AccrueDisclosure(const base::Context&, std::string_view client,
                        const std::vector<EnabledTool>& tools) override {
    std::lock_guard lock(mu_);
    disclosures_.push_back({std::string(client), tools});
  }
  std::shared_ptr<ExecuteMeter> BeginExecute(std::string_view client) override {
    std::lock_guard lock(mu_);
    executes_.push_back({std::string(client), {}, std::nullopt});
    return std::make_shared<Accumulator>(this, executes_.size() - 1);
  }
  void MeterExplore(const base::Context&, std::string_view client,
                    const MeteredExplore& exchange) override {
    std::lock_guard lock(mu_);
    explores_.push_back({std::string(client), exchange});
    changed_.notify_all();
  }

  std::vector<Disclosure> Disclosures() const {
    std::lock_guard lock(mu_);
    return disclosures_;
  }
  std::vector<Execute> Executes() const {
    std::lock_guard lock(mu_);
    return executes_;
  }
  std::vector<std::pair<std::string, MeteredExplore>> Explores() const {
    std::lock_guard lock(mu_);
    return explores_;
  }
  // Waits until execute `i` was finalised; false when `ctx` ended first.
  bool WaitFinalized(const base::Context& ctx, size_t i) const {
    std::unique_lock lock(mu_);
    return base::WaitOrDone(ctx, lock, changed_,
                            [&] { return executes_.size() > i && executes_[i].final; });
  }

 private:
  class Accumulator final : public ExecuteMeter {
   public:
    Accumulator(RecordingMeter* meter, size_t index) : meter_(meter), index_(index) {}
    void Finalize(const base::Context&, const MeteredExecute& exchange) override {
      std::lock_guard lock(meter_->mu_);
      meter_->executes_[index_].final = exchange;
      meter_->changed_.notify_all();
    }
    void MeterCall(const MeteredCall& call) override {
      std::lock_guard lock(meter_->mu_);
      meter_->executes_[index_].calls.push_back(call);
    }

   private:
    RecordingMeter* const meter_;
    const size_t index_;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Disclosure> disclosures_;                           // guarded by mu_
  std::vector<Execute> executes_;                                 // guarded by mu_
  std::vector<std::pair<std::string, MeteredExplore>> explores_;  // guarded by mu_
};

class FixedMeta final : public proxy::ServerMetaLookup {
 public:
  explicit FixedMeta(std::map<std::string, proxy::ServerMeta, std::less<>> metas)
      : metas_(std::move(metas)) {}
  std::optional<proxy::ServerMeta> Lookup(std::string_view alias) const override {
    auto it = metas_.find(alias);
    if (it == metas_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, proxy::ServerMeta, std::less<>> metas_;
};

// A side-index record with tools only.
inline proxy::ServerCapabilities ToolsRecord(std::vector<mcp::JsonObject> tools) {
  proxy::ServerCapabilities record;
  record.tools = std::move(tools);
  return record;
}

// Dependencies with nothing but the engine.
inline GlobalDeps EngineOnly() {
  GlobalDeps deps;
  deps.engine = &TestScriptEngine();
  return deps;
}

// A tool definition: name, optional description, object schema, optional output schema.
inline mcp::JsonObject ToolDef(std::string_view name, std::string_view description = {},
                               std::string_view output_schema = {}) {
  mcp::JsonObject t;
  t.SetString("name", name);
  if (!description.empty()) t.SetString("description", description);
  t.Set("inputSchema", R"({"type":"object"})");
  if (!output_schema.empty()) t.Set("outputSchema", std::string(output_schema));
  return t;
}

// The downstream server "srv", listed in the side index with these tools:
//   echo        answers with the raw arguments it got ("<none>" without)
//   structured  answers with a text item and structured content {"n":1}
//   fails       answers with an error result of the text items "a" and "b"
//   rpc_error   fails with JSON-RPC error -32001 "quota exhausted"
//   block       signals `entered`, then waits for `release` or its context's end
//   hidden      hidden by the tool filter
// and "ghost" (listed, no session provider) and "dark" (listed, its one tool hidden).
// Its client session refuses every tools/call that carries no admission hold for it.
struct CodeModeFixture : ::testing::Test {
  CodeModeFixture() : down("srv") {
    auto add = [&](mcp::JsonObject def, mcp::ToolHandler handler) {
      (void)down.server.AddTool(def, std::move(handler));
      tools.push_back(std::move(def));
    };
    add(ToolDef("echo", "Echo the arguments back"),
        [this](auto&, const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
          ++echo_calls;
          auto args = base::json::Member(req.params, "arguments");
          return mcp::TextResult(args ? std::string(base::json::Trim(*args)) : "<none>");
        });
    add(ToolDef("structured", "", R"({"type":"object"})"),
        [](auto&, auto&) -> base::Result<mcp::JsonObject> {
          return *mcp::JsonObject::Parse(
              R"({"content":[{"type":"text","text":"{\"n\":1}"}],"structuredContent":{"n":1}})");
        });
    add(ToolDef("fails"), [](auto&, auto&) -> base::Result<mcp::JsonObject> {
      return *mcp::JsonObject::Parse(
          R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"","mimeType":"image/png"},{"type":"text","text":"b"}],"isError":true})");
    });
    add(ToolDef("rpc_error"), [](auto&, auto&) -> base::Result<mcp::JsonObject> {
      return base::Fail(mcp::NewJsonRpcError(-32001, "quota exhausted"));
    });
    add(ToolDef("block"), [this](const base::Context& ctx, auto&) -> base::Result<mcp::JsonObject> {
      entered.Close();
      bool released = !release.Wait(ctx);
      if (!released) block_saw_cancel.Close();
      return mcp::TextResult(released ? "released" : "cancelled");
    });
    add(ToolDef("hidden"), [](auto&, auto&) -> base::Result<mcp::JsonObject> {
      return mcp::TextResult("must not run");
    });

    EXPECT_FALSE(index->Commit("srv", 0, ToolsRecord(tools), {}));
    EXPECT_FALSE(index->Commit("ghost", 0, ToolsRecord({ToolDef("t")}), {}));
    EXPECT_FALSE(index->Commit("dark", 0, ToolsRecord({ToolDef("t")}), {}));

    provided = proxy::testing::NewProvided("srv", restarter);
    provided.writer = provided.issuer->IssueWriter("");
    EXPECT_EQ(provided.writer->Publish(connectGuarded()), 1u);
    querier->Set("srv", provided.provider);

    deps.side_index = index;
    deps.filter = [](proxy::CapabilityType, std::string_view name) {
      return name == "srv__hidden" || name == "dark__t" ? proxy::CapabilityVisibility::kHidden
                                                        : proxy::CapabilityVisibility::kVisible;
    };
    deps.querier = querier;
    deps.health = proxy::NewHealthQuerier(health);
    deps.server_meta =
        std::make_shared<FixedMeta>(std::map<std::string, proxy::ServerMeta, std::less<>>{
            {"srv", {"com.brimvale/srv", "discovery"}}});
    deps.savings_meter = meter;
    deps.admit_process = [this](const base::Context& ctx) { return admission.Process(ctx); };
    deps.logger = logging::Logger(logs);
    deps.engine = &TestScriptEngine();
  }

  ~CodeModeFixture() override {
    release.Close();
    if (client) (void)client->Close();
  }

  // Registers both tools on the front server and connects a client named "test-client".
  void Front() {
    mcp::ServerOptions o;
    o.info = {"qov", "2026.6", ""};
    o.capabilities.tools = true;
    front = std::make_unique<mcp::Server>(std::move(o));
    for (auto entry : {NewExecuteTool(deps), NewExploreTool(deps)})
      ASSERT_FALSE(front->AddTool(entry.tool, entry.handler));
    auto [client_end, server_end] = mcp::NewInMemoryPair();
    front->Connect(std::move(server_end));
    mcp::ConnectionTransport transport(std::move(client_end));
    mcp::ClientOptions options;
    options.info = {"test-client", "1.0.0", ""};
    mcp::Client c(std::move(options));
    auto session = c.Connect(proxy::testing::Patience(), transport);
    ASSERT_TRUE(session) << session.error().Message();
    client = *session;
  }

  struct Answer {
    std::string text;
    bool is_error = false;
    mcp::JsonObject result;
  };
  static Answer Read(const mcp::JsonObject& result) {
    Answer a{"", result.GetBool("isError"), result};
    (void)base::json::ForEachElement(result.Get("content").value_or("[]"),
                                     [&](std::string_view it) {
                                       a.text = mcp::JsonObject::Parse(it)->GetString("text");
                                       return false;
                                     });
    return a;
  }

  // A tools/call of `tool` through the front server with `arguments` as given.
  Answer CallRaw(std::string_view tool, std::string arguments,
                 base::Context ctx = proxy::testing::Patience()) {
    if (!client) Front();
    auto result = client->CallTool(ctx, tool, std::move(arguments));
    EXPECT_TRUE(result) << result.error().Message();
    return result ? Read(*result) : Answer{};
  }
  Answer Execute(std::string_view code) { return CallRaw(kExecuteToolName, codeArgs(code)); }
  Answer Explore(std::string_view code) { return CallRaw(kExploreToolName, codeArgs(code)); }

  static std::string codeArgs(std::string_view code) {
    base::json::Writer w;
    w.BeginObject().Member("code", code).EndObject();
    return w.Take();
  }

  // A session of `down` whose tools/call must carry a hold covering "srv".
  lifecycle::ClientSessionPtr connectGuarded() {
    auto [client_end, server_end] = mcp::NewInMemoryPair();
    down.sessions.push_back(down.server.Connect(std::move(server_end)));
    mcp::ConnectionTransport transport(std::move(client_end));
    mcp::ClientOptions options;
    options.info = {"qov", "0.0.0", ""};
    mcp::Client c(std::move(options));
    c.AddSendingMiddleware([this](mcp::SendHandler next) -> mcp::SendHandler {
      return [this, next](const base::Context& ctx,
                          mcp::Outgoing& out) -> base::Result<base::json::RawJson> {
        if (out.method == "tools/call" && !admission.Holds(ctx, "srv"))
          return base::Fail(base::Error::New("sent without a hold"));
        return next(ctx, out);
      };
    });
    auto session = c.Connect(proxy::testing::Patience(), transport);
    EXPECT_TRUE(session) << session.error().Message();
    return session ? *session : nullptr;
  }

  proxy::testing::Downstream down;
  std::vector<mcp::JsonObject> tools;
  std::atomic<int> echo_calls{0};
  base::Signal entered, release, block_saw_cancel;

  std::shared_ptr<proxy::SideIndex> index = std::make_shared<proxy::SideIndex>();
  std::shared_ptr<lifecycle::HealthRegistry> health = std::make_shared<lifecycle::HealthRegistry>();
  std::shared_ptr<proxy::testing::ChannelRestarter> restarter =
      std::make_shared<proxy::testing::ChannelRestarter>();
  std::shared_ptr<proxy::testing::MapQuerier> querier =
      std::make_shared<proxy::testing::MapQuerier>();
  proxy::testing::Provided provided;
  std::shared_ptr<RecordingMeter> meter = std::make_shared<RecordingMeter>();
  std::shared_ptr<lifecycle::testing::CapturingHandler> logs =
      std::make_shared<lifecycle::testing::CapturingHandler>();
  admission::Admission admission{logging::Logger::Discard()};
  GlobalDeps deps;

  std::unique_ptr<mcp::Server> front;
  std::shared_ptr<mcp::ClientSession> client;
};

}  // namespace qov::sandbox::testing
