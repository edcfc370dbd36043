// Our client against the reference "everything" server (npm), over a child's pipes.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/channel.h"
#include "base/process.h"
#include "mcp/client.h"

namespace qov::mcp {
namespace {

using namespace std::chrono_literals;

base::Context testCtx() { return base::WithTimeout(base::Context::Background(), 60s).ctx; }

struct Everything {
  Everything() {
    ClientOptions co;
    co.info = {"qov", "0.0.0", ""};
    co.create_message = [](const base::Context&,
                           const base::json::RawJson& params) -> base::Result<base::json::RawJson> {
      auto messages = base::json::Member(params, "messages");
      return R"({"role":"assistant","model":"test-model","content":{"type":"text","text":"sampled: )" +
             std::to_string(messages ? messages->size() : 0) + R"("}})";
    };
    co.elicit = [](const base::Context&,
                   const base::json::RawJson&) -> base::Result<base::json::RawJson> {
      return base::json::RawJson(R"({"action":"decline"})");
    };
    co.list_roots = [](const base::Context&,
                       const base::json::RawJson&) -> base::Result<base::json::RawJson> {
      return base::json::RawJson(R"({"roots":[{"uri":"file:///tmp/project","name":"project"}]})");
    };
    co.on_log_message = [this](auto&, const base::json::RawJson& p) {
      (void)logs.TryOffer(std::string(p));
    };
    co.on_resource_updated = [this](auto&, const base::json::RawJson& p) {
      (void)updates.TryOffer(std::string(p));
    };
    co.on_tools_changed = [this](auto&, auto&) { (void)tools_changed.TryOffer(true); };
    client = std::make_unique<Client>(std::move(co));

    std::string script = std::string(QOV_SOURCE_DIR) +
                         "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    auto proc = base::Process::Start({.path = "/usr/bin/env",
                                      .args = {"env", "node", script, "stdio"},
                                      .stdin_mode = base::StdioMode::kPipe,
                                      .stdout_mode = base::StdioMode::kPipe,
                                      .stderr_mode = base::StdioMode::kNull,
                                      .new_session = true});
    if (!proc) {
      ADD_FAILURE() << proc.error().Message();
      return;
    }
    child.emplace(std::move(*proc));
    int in = child->Stdin().Release();
    int out = child->Stdout().Release();
    ConnectionTransport t(NewStreamConnection(out, in));
    auto s = client->Connect(testCtx(), t);
    if (!s) {
      ADD_FAILURE() << "connect: " << s.error().Message();
      return;
    }
    session = *s;
  }
  ~Everything() {
    if (session) (void)session->Close();  // closes the child's stdin: it exits
    if (child) {
      auto deadline = base::WithTimeout(base::Context::Background(), 10s);
      if (!child->Wait(deadline.ctx)) {
        (void)child->SignalGroup(SIGKILL);
        (void)child->Wait(base::Context::Background());
      }
    }
  }
  base::Result<std::string> callText(std::string_view tool, base::json::RawJson args,
                                     ProgressFunc progress = {}) {
    auto r = session->CallTool(testCtx(), tool, std::move(args), std::move(progress));
    if (!r) return base::Fail(r.error());
    return r->Encode();
  }
  // Waits until the conditional tools (registered after the handshake) are listed.
  bool waitForTool(std::string_view name) {
    for (int i = 0; i < 50; ++i) {
      auto tools = session->ListAll(testCtx(), kListTools);
      if (!tools) return false;
      for (auto& t : *tools)
        if (t.GetString("name") == name) return true;
      (void)tools_changed.Receive(base::WithTimeout(testCtx(), 200ms).ctx);
    }
    return false;
  }

  base::Channel<std::string> logs{64};
  base::Channel<std::string> updates{64};
  base::Channel<bool> tools_changed{64};
  std::unique_ptr<Client> client;
  std::optional<base::Process> child;
  std::shared_ptr<ClientSession> session;
};

TEST(Everything, HandshakeListsAndCalls) {
  Everything e;
  ASSERT_TRUE(e.session);
  const auto& init = e.session->Initialize();
  EXPECT_EQ(init.protocol_version, "2025-11-25");
  EXPECT_FALSE(init.server_info.name.empty());
  EXPECT_TRUE(init.capabilities.tools);

  for (ListKind kind : {kListTools, kListPrompts, kListResources, kListResourceTemplates}) {
    auto all = e.session->ListAll(testCtx(), kind);
    ASSERT_TRUE(all) << kind.method << ": " << all.error().Message();
    EXPECT_FALSE(all->empty()) << kind.method;
  }
  auto echo = e.callText("echo", R"({"message":"héllo \"there\""})");
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_NE(echo->find(R"(héllo \"there\")"), std::string::npos) << *echo;

  auto sum = e.callText("get-sum", R"({"a":2,"b":40})");
  ASSERT_TRUE(sum);
  EXPECT_NE(sum->find("42"), std::string::npos) << *sum;

  auto prompt = e.session->GetPrompt(testCtx(), "args-prompt", R"({"city":"Lisbon"})");
  ASSERT_TRUE(prompt) << prompt.error().Message();
  EXPECT_NE(prompt->find("Lisbon"), std::string::npos);

  auto read = e.session->ReadResource(testCtx(), "demo://resource/dynamic/text/3");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_NE(read->find("demo://resource/dynamic/text/3"), std::string::npos);

  auto complete = e.session->Complete(
      testCtx(),
      R"({"ref":{"type":"ref/prompt","name":"completable-prompt"},"argument":{"name":"department","value":"E"}})");
  ASSERT_TRUE(complete) << complete.error().Message();
  EXPECT_NE(complete->find("Engineering"), std::string::npos) << *complete;

  auto bad = e.session->CallTool(testCtx(), "no-such-tool", "{}");
  // The SDK answers an unknown tool either as a JSON-RPC error or as an isError result.
  if (bad) {
    EXPECT_TRUE(bad->GetBool("isError"));
  }
}

TEST(Everything, LongRunningOperationReportsProgress) {
  Everything e;
  ASSERT_TRUE(e.session);
  std::vector<double> steps;
  auto r = e.callText("trigger-long-running-operation", R"({"duration":1,"steps":4})",
                      [&](const Progress& p) { steps.push_back(p.progress); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(steps, (std::vector<double>{1, 2, 3, 4}));
}

TEST(Everything, CancellingARunningCall) {
  Everything e;
  ASSERT_TRUE(e.session);
  auto [ctx, cancel] = base::WithCancel(testCtx());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto r =
      e.session->CallTool(ctx, "trigger-long-running-operation", R"({"duration":30,"steps":30})");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled));
  EXPECT_TRUE(e.session->Ping(testCtx()).Ok());  // the session survives the cancellation
}

TEST(Everything, SamplingElicitationAndRootsAnsweredByOurHandlers) {
  Everything e;
  ASSERT_TRUE(e.session);
  ASSERT_TRUE(e.waitForTool("trigger-sampling-request"));
  auto sampled = e.callText("trigger-sampling-request", R"({"prompt":"hi","maxTokens":10})");
  ASSERT_TRUE(sampled) << sampled.error().Message();
  EXPECT_NE(sampled->find("sampled: "), std::string::npos) << *sampled;

  ASSERT_TRUE(e.waitForTool("trigger-elicitation-request"));
  auto elicited = e.callText("trigger-elicitation-request", "{}");
  ASSERT_TRUE(elicited) << elicited.error().Message();
  EXPECT_NE(elicited->find("decline"), std::string::npos) << *elicited;
}

TEST(Everything, SubscriptionsAndLogLevel) {
  Everything e;
  ASSERT_TRUE(e.session);
  const std::string uri = "demo://resource/dynamic/text/1";
  ASSERT_TRUE(e.session->Subscribe(testCtx(), uri).Ok());
  ASSERT_TRUE(e.callText("toggle-subscriber-updates", "{}"));
  auto update = e.updates.Receive(testCtx());
  ASSERT_TRUE(update);
  EXPECT_NE(update->find(uri), std::string::npos);
  ASSERT_TRUE(e.session->Unsubscribe(testCtx(), uri).Ok());

  ASSERT_TRUE(e.session->SetLoggingLevel(testCtx(), LogLevel::kDebug).Ok());
  ASSERT_TRUE(e.callText("toggle-simulated-logging", "{}"));
  auto log = e.logs.Receive(testCtx());
  ASSERT_TRUE(log);
  EXPECT_TRUE(base::json::Member(*log, "level").has_value()) << *log;
}

TEST(Everything, PeerExitMidCallEndsTheSession) {
  Everything e;
  ASSERT_TRUE(e.session);
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    (void)e.child->SignalGroup(SIGKILL);
  });
  auto r = e.session->CallTool(testCtx(), "trigger-long-running-operation",
                               R"({"duration":30,"steps":30})");
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrConnectionClosed)) << r.error().Message();
  base::Error why = e.session->Wait(testCtx());
  ASSERT_FALSE(why.Ok());
  EXPECT_TRUE(base::Is(why, kErrConnectionClosed));
}

}  // namespace
}  // namespace qov::mcp
