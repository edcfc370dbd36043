/*
 * Runs a VirtualServerService over an in-process fake tool set and checks its lifecycle events,
 * session, tool results and log records. Run starts the service on its own thread through
 * supervisor::ServeToEnd, while the test thread watches it through events, views.provider, the
 * recording writer and the captured logs. The service ends when its context is cancelled, and the
 * final result then arrives on served. The default logger is process-wide, so each test swaps it
 * and puts it back.
 */
#include "lifecycle/virtual_server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "logging/logger.h"
#include "mcp/client.h"
#include "testing/lifecycle.h"
#include "testing/process_table.h"

namespace qov::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::CapturingHandler;
using testing::CountingRestarter;
using testing::Patience;

mcp::ToolEntry Tool(std::string name, mcp::ToolHandler handler) {
  mcp::JsonObject tool;
  tool.SetString("name", name).Set("inputSchema", R"({"type":"object"})");
  return {std::move(tool), std::move(handler)};
}

// A tool set as the UI builder hands it over: every name with the alias in front.
class FakeToolSet final : public ToolSet {
 public:
  // The first two names carry the alias and a double underscore, which the session strips:
  // ui_builder__explode is listed as explode. The third has a single underscore, so it does not
  // match that prefix and has to come through whole.
  std::vector<mcp::ToolEntry> Entries() const override {
    return {
        Tool("ui_builder__create_dashboard",
             [](auto&, const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
               // The arguments may be absent, in which case the text is just "created ". Otherwise
               // their JSON text is echoed unparsed, so a test can see that they arrived intact.
               auto args = base::json::Member(req.params, "arguments");
               return mcp::TextResult("created " + std::string(args ? *args : ""));
             }),
        Tool("ui_builder__explode",
             [](auto&, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
               throw std::runtime_error("boom");
             }),
        Tool("ui_builder_lookalike",
             [](auto&, auto&) -> base::Result<mcp::JsonObject> { return mcp::TextResult(""); }),
    };
  }
};

// Forwards to a real writer and keeps what it was asked.
class RecordingWriter final : public SessionWriter {
 public:
  // The overrides call through inner without a null check, so it has to be set.
  explicit RecordingWriter(std::shared_ptr<SessionWriter> inner) : inner_(std::move(inner)) {}
  uint64_t Publish(ClientSessionPtr session) override {
    return inner_->Publish(std::move(session));
  }
  // The reason is recorded before the call is forwarded, so whoever sees the session withdrawn can
  // already find out why. The result of the offer is ignored: recording must not hold up or fail
  // the withdrawal.
  void Invalidate(std::string_view reason) override {
    (void)reasons.TryOffer(std::string(reason));
    inner_->Invalidate(reason);
  }
  void Disable() override { inner_->Disable(); }
  void Reenable() override { inner_->Reenable(); }
  bool Published() const override { return inner_->Published(); }
  base::Channel<std::string> reasons{8};

 private:
  std::shared_ptr<SessionWriter> inner_;
};

// The process's children that have not ended.
std::vector<int> LiveChildren() {
  std::vector<int> out;
  // State 'Z' is a zombie: a child that has exited but has not been waited for keeps its table
  // entry under our pid and would otherwise count as live.
  for (const auto& p : connectivity::testdata::ProcessTable())
    if (p.ppid == ::getpid() && p.state != 'Z') out.push_back(p.pid);
  return out;
}

struct VirtualServerTest : ::testing::Test {
  void SetUp() override {
    saved_logger = logging::Default();
    logging::SetDefault(logging::Logger(logs));
  }
  void TearDown() override {
    // Cancelling has to come first, because the join waits for ServeToEnd to return. The logger is
    // restored only after the join, so the service thread logs to the capturing handler to its
    // end. A test that never called Run has no thread to join.
    stop.cancel();
    if (thread.joinable()) thread.join();
    logging::SetDefault(saved_logger);
  }

  // Returns once the thread has started, not once the server is up; callers wait with NextEvent or
  // Acquire. Call it once per test: assigning to a std::thread that is still joinable terminates
  // the process.
  void Run(PostInitCallback post_init = {}, base::Context ctx = {}) {
    service = std::make_unique<VirtualServerService>(VirtualServerServiceParams{
        .alias = std::string(kUIBuilderAlias),
        .tool_provider =
            NewToolSetProvider(std::string(kUIBuilderAlias), std::make_shared<FakeToolSet>()),
        .events = events,
        .session_writer = writer,
        .post_init = std::move(post_init),
        .instance_id = 7,
    });
    // A context that is not done gives way to stop.ctx, which TearDown cancels; otherwise the join
    // there could wait forever. Only a context that has already ended is used as given.
    if (!ctx.Done()) ctx = stop.ctx;
    // The thread uses the fixture through this, which is valid because TearDown joins before the
    // members are destroyed. The one slot in served takes the result even when no test reads it.
    thread =
        std::thread([this, ctx] { (void)served.TryOffer(supervisor::ServeToEnd(*service, ctx)); });
  }
  // A timeout is recorded as a failure and yields a default event, so callers never dereference an
  // empty result.
  LifecycleEvent NextEvent() {
    auto e = events->Receive(Patience(10s));
    EXPECT_TRUE(e) << "no lifecycle event";
    return e ? *e : LifecycleEvent{};
  }
  // A failed acquire is recorded and becomes null, so callers assert on the session before using
  // it.
  ClientSessionPtr Acquire() {
    auto sample = views.provider->AcquireClientSession(Patience(10s));
    EXPECT_TRUE(sample) << sample.error().Message();
    return sample ? sample->session : nullptr;
  }

  std::shared_ptr<CapturingHandler> logs = std::make_shared<CapturingHandler>();
  logging::Logger saved_logger = logging::Default();
  std::shared_ptr<LifecycleChannel> events =
      std::make_shared<LifecycleChannel>(kLifecycleChannelCapacity);
  SessionProviderViews views = NewSessionProvider(
      std::string(kUIBuilderAlias), std::make_shared<CountingRestarter>(), ShutdownSignal());
  // Initialised from views, which therefore has to be declared above it: members are initialised
  // in declaration order.
  std::shared_ptr<RecordingWriter> writer =
      std::make_shared<RecordingWriter>(views.issuer->IssueWriter(""));
  base::CancelableContext stop = base::WithCancel(base::Context::Background());
  base::Channel<base::Error> served{1};
  std::unique_ptr<VirtualServerService> service;
  std::thread thread;
};

TEST_F(VirtualServerTest, PublishesASessionToItsToolsWithoutAProcess) {
  Run();
  LifecycleEvent starting = NextEvent();
  // Asserted rather than expected, because std::get on the wrong alternative would throw.
  ASSERT_TRUE(std::holds_alternative<Starting>(starting.variant));
  EXPECT_EQ(std::get<Starting>(starting.variant).reason, "initializing");
  EXPECT_EQ(starting.alias, "ui_builder");
  EXPECT_EQ(starting.instance_id, 7u);
  LifecycleEvent running = NextEvent();
  ASSERT_TRUE(std::holds_alternative<Running>(running.variant));
  EXPECT_EQ(running.instance_id, 7u);
  EXPECT_EQ(service->String(), "ServerService(ui_builder)");
  EXPECT_TRUE(LiveChildren().empty());

  ClientSessionPtr session = Acquire();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Initialize().server_info.name, "qov-virtual");
  auto tools = session->ListAll(Patience(), mcp::kListTools);
  ASSERT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.GetString("name"));
  // Sorted so that the comparison does not depend on the listing order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"create_dashboard", "explode", "ui_builder_lookalike"}));

  auto created = session->CallTool(Patience(), "create_dashboard", R"({"title":"Sales"})");
  ASSERT_TRUE(created) << created.error().Message();
  // The tool's text sits inside a JSON string in the encoded result, so its own quotes appear as
  // \".
  EXPECT_NE(created->Encode().find(R"(created {\"title\":\"Sales\"})"), std::string::npos)
      << created->Encode();

  // Stopping withdraws the session as completed and sends nothing more.
  stop.cancel();
  // Waiting for the final result first makes the non-blocking checks below meaningful: by then the
  // service has finished withdrawing and sending.
  auto result = served.Receive(Patience(10s));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->SameAs(supervisor::kErrDoNotRestart));
  EXPECT_EQ(writer->reasons.TryReceive(), std::optional<std::string>("completed"));
  EXPECT_FALSE(events->TryReceive());
  EXPECT_FALSE(views.provider->PeekClientSession().session);
  // The handle taken before the stop is dead as well, not merely unpublished.
  EXPECT_FALSE(session->Ping(Patience(2s)).Ok());
}

TEST_F(VirtualServerTest, AToolThatThrowsIsRefusedAndServingGoesOn) {
  Run();
  ClientSessionPtr session = Acquire();
  ASSERT_TRUE(session);
  auto refused = session->CallTool(Patience(), "explode", "{}");
  // The call itself succeeds; the refusal is carried inside the result as isError.
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_TRUE(refused->GetBool("isError"));
  auto meta = refused->Get("_meta");
  ASSERT_TRUE(meta);
  const base::json::RawJson meta_text(*meta);
  auto kind = base::json::Member(meta_text, "qov_error_kind");
  ASSERT_TRUE(kind);
  EXPECT_EQ(base::json::AsString(*kind), std::optional<std::string>("internal_error"));
  auto recovered = logs->With("recovered panic while dispatching an mcp request");
  ASSERT_EQ(recovered.size(), 1u);
  ASSERT_TRUE(recovered[0].Find("server") && recovered[0].Find("server")->If<std::string>());
  EXPECT_EQ(*recovered[0].Find("server")->If<std::string>(), "ui_builder");

  // A second call on the same session shows that the exception did not end it.
  auto created = session->CallTool(Patience(), "create_dashboard", "{}");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(created->GetBool("isError"));
}

TEST_F(VirtualServerTest, AFailingPostInitIsLoggedAndTheServerStaysPublished) {
  base::Channel<bool> saw_tools{1};
  // The callback holds saw_tools by reference, so it has to finish before the test body returns.
  // The capabilities pointer is tested before use, and tools are listed only if the server
  // advertised them.
  Run([&](const base::Context& ctx, const ClientSessionPtr& session,
          const mcp::ServerCapabilities* caps) -> base::Error {
    // The step gets the live session and what its server advertised.
    (void)saw_tools.TryOffer(caps && caps->tools && session->ListAll(ctx, mcp::kListTools));
    return base::Error::New("replay refused");
  });
  EXPECT_TRUE(std::holds_alternative<Starting>(NextEvent().variant));
  EXPECT_TRUE(std::holds_alternative<Running>(NextEvent().variant));
  // TryReceive does not wait, so this relies on the callback having run before Running was sent.
  EXPECT_EQ(saw_tools.TryReceive(), std::optional<bool>(true));

  auto warned = logs->With("post-init setup failed for virtual server");
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_TRUE(warned[0].Find("server") && warned[0].Find("server")->If<std::string>());
  EXPECT_EQ(*warned[0].Find("server")->If<std::string>(), "ui_builder");
  // The error is logged as a base::Error value rather than as text, hence the typed lookup before
  // it is dereferenced.
  ASSERT_TRUE(warned[0].Find("error") && warned[0].Find("error")->If<base::Error>());
  EXPECT_EQ(warned[0].Find("error")->If<base::Error>()->Message(), "replay refused");

  ClientSessionPtr session = Acquire();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->CallTool(Patience(), "create_dashboard", "{}"));
  EXPECT_FALSE(writer->reasons.TryReceive());  // still published
}

TEST_F(VirtualServerTest, AConnectionThatCannotBeMadeEndsTheStartAsAnError) {
  auto ended = base::WithCancel(base::Context::Background());
  // Cancelled before the start, so the service never gets a usable context.
  ended.cancel();
  Run({}, ended.ctx);
  LifecycleEvent terminated = NextEvent();
  ASSERT_TRUE(std::holds_alternative<Terminated>(terminated.variant));
  EXPECT_TRUE(std::get<Terminated>(terminated.variant).err);
  EXPECT_EQ(terminated.instance_id, 7u);
  auto result = served.Receive(Patience(10s));
  ASSERT_TRUE(result);
  // A failed start ends with the same do-not-restart result as an orderly stop; the "error" reason
  // below, instead of "completed", tells them apart.
  EXPECT_TRUE(result->SameAs(supervisor::kErrDoNotRestart));
  EXPECT_EQ(writer->reasons.TryReceive(), std::optional<std::string>("error"));
  EXPECT_FALSE(events->TryReceive());  // no Starting for a start that never connected
}

}  // namespace
}  // namespace qov::lifecycle
