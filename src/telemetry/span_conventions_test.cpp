// The conventions through a real server and client over the in-memory pair.
#include "telemetry/span_conventions.h"

#include <gtest/gtest.h>

#include "base/signal.h"
#include "mcp/client.h"
#include "testing/telemetry.h"

namespace qov::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::RecordingProvider;
using testing::TextAttr;

base::Context testCtx() { return base::WithTimeout(base::Context::Background(), 20s).ctx; }

mcp::JsonObject toolDef(std::string_view name) {
  mcp::JsonObject t;
  t.SetString("name", name);
  t.Set("inputSchema", R"({"type":"object"})");
  return t;
}

const base::Error kRecorded = base::Error::New("unknown resource");

// A server with the request-span middleware (and, for the stdio layering, the session
// middleware) and a client connected to it.
struct Surface {
  RecordingProvider rec;
  std::shared_ptr<SessionSpanHolder> holder = std::make_shared<SessionSpanHolder>();
  base::Signal initialized;
  std::unique_ptr<mcp::Server> server;
  std::unique_ptr<mcp::Client> client;
  std::shared_ptr<mcp::ServerSession> server_session;
  std::shared_ptr<mcp::ClientSession> session;

  // `stdio` adds the session-span and handshake middleware over the request spans;
  // `inner` runs inside all of them.
  explicit Surface(bool stdio = false, mcp::ReceivingMiddleware inner = {},
                   mcp::Implementation client_info = {"test-client", "0.1", ""}) {
    mcp::ServerOptions so;
    so.info = {"qov", "2026.6", ""};
    so.capabilities.tools = true;
    so.initialized = [this](const base::Context&, const mcp::ServerRequest&) {
      initialized.Close();
    };
    server = std::make_unique<mcp::Server>(std::move(so));
    if (inner) server->AddReceivingMiddleware(inner);
    server->AddReceivingMiddleware(
        NewRequestSpanMiddleware(rec.provider, stdio ? "stdio" : "dashboard"));
    if (stdio) {
      server->AddReceivingMiddleware(
          NewSessionSpanMiddleware([h = holder] { return h->Context(); }));
      server->AddReceivingMiddleware(NewHandshakeAttributesMiddleware(holder));
    }
    addTools();
    mcp::ClientOptions co;
    co.info = client_info;
    client = std::make_unique<mcp::Client>(std::move(co));
  }

  base::Error Connect() {
    auto [a, b] = mcp::NewInMemoryPair();
    server_session = server->Connect(std::move(a));
    mcp::ConnectionTransport t(std::move(b));
    auto s = client->Connect(testCtx(), t);
    if (!s) return s.error();
    session = *s;
    return initialized.Wait(testCtx());
  }

  void addTools() {
    auto ok = [](const base::Context&, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
      return mcp::TextResult("fine");
    };
    for (const char* name : {"qov__status", "weather__forecast", "plain", "ui_builder__a__b"})
      (void)server->AddTool(toolDef(name), ok);
    (void)server->AddTool(
        toolDef("recorded"),
        [](const base::Context& ctx, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
          SetErrorType(ctx, kRecorded, kErrorTypeInvalidParams);
          return base::Fail(base::Wrap(kRecorded, "resources/read"));
        });
    (void)server->AddTool(
        toolDef("recorded_other"),
        [](const base::Context& ctx, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
          SetErrorType(ctx, kRecorded, kErrorTypeInvalidParams);
          return base::Fail(base::Error::New("something else"));
        });
    auto failing = [](base::Error err) {
      return
          [err](const base::Context&, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
            return base::Fail(err);
          };
    };
    (void)server->AddTool(toolDef("cancelled"), failing(base::Wrap(base::kErrCanceled, "admit")));
    (void)server->AddTool(toolDef("deadline"),
                          failing(base::Wrap(base::kErrDeadlineExceeded, "call")));
    (void)server->AddTool(toolDef("broken"), failing(base::Error::New("boom")));
    (void)server->AddTool(
        toolDef("is_error"),
        [](const base::Context&, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
          return mcp::TextResult("bad", true);
        });
    (void)server->AddTool(
        toolDef("is_error_timeout"),
        [](const base::Context& ctx, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
          SetResultErrorType(ctx, kErrorTypeTimeout);
          return mcp::TextResult("script ran out of time", true);
        });
    (void)server->AddTool(
        toolDef("ok_with_result_type"),
        [](const base::Context& ctx, const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
          SetResultErrorType(ctx, kErrorTypeTimeout);
          return mcp::TextResult("fine");
        });
  }
};

// The spans of tools/call in call order.
std::vector<SpanData> toolCallSpans(const Surface& s) {
  std::vector<SpanData> out;
  for (const SpanData& span : s.rec.Spans())
    if (span.name == "tools/call") out.push_back(span);
  return out;
}

TEST(RequestSpanTest, ReservedToolCallGetsRoutingAttributesAndPassesTheFilter) {
  Surface s(/*stdio=*/true);
  ASSERT_FALSE(s.Connect());
  ASSERT_TRUE(s.session->CallTool(testCtx(), "qov__status", "{}"));
  auto spans = toolCallSpans(s);
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& span = spans[0];
  EXPECT_EQ(span.kind, SpanKind::kServer);
  EXPECT_EQ(span.scope, "qov");
  EXPECT_EQ(TextAttr(span, kAttrMethodName), "tools/call");
  EXPECT_EQ(TextAttr(span, kAttrSurface), "stdio");
  EXPECT_EQ(TextAttr(span, kAttrToolName), "status");
  EXPECT_EQ(TextAttr(span, kAttrOperationName), "execute_tool");
  EXPECT_EQ(TextAttr(span, kAttrServerAlias), "qov");
  EXPECT_EQ(span.status, StatusCode::kUnset);
  EXPECT_EQ(span.Find(kAttrErrorType), nullptr);
}

TEST(RequestSpanTest, OnlyAReservedPrefixGivesRoutingAttributes) {
  Surface s;
  ASSERT_FALSE(s.Connect());
  for (const char* tool : {"weather__forecast", "plain", "ui_builder__a__b"})
    ASSERT_TRUE(s.session->CallTool(testCtx(), tool, "{}"));
  auto spans = toolCallSpans(s);
  ASSERT_EQ(spans.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(spans[i].Find(kAttrToolName), nullptr) << i;
    EXPECT_EQ(spans[i].Find(kAttrServerAlias), nullptr) << i;
    EXPECT_EQ(TextAttr(spans[i], kAttrSurface), "dashboard");
  }
  EXPECT_EQ(TextAttr(spans[2], kAttrToolName), "a__b");
  EXPECT_EQ(TextAttr(spans[2], kAttrServerAlias), "ui_builder");
}

TEST(RequestSpanTest, ErrorTypesAndTheirPrecedence) {
  struct Case {
    const char* tool;
    const char* want_type;  // null: no failure marked
  };
  const Case cases[] = {
      {"recorded", "invalid_params"},      // wraps the recorded error
      {"recorded_other", "server_error"},  // recorded error is not the one returned
      {"cancelled", "cancelled"},
      {"deadline", "timeout"},
      {"broken", "server_error"},
      {"is_error", "tool_error"},
      {"is_error_timeout", "timeout"},
      {"ok_with_result_type", nullptr},  // a recorded type alone marks nothing
  };
  Surface s;
  ASSERT_FALSE(s.Connect());
  for (const Case& c : cases) (void)s.session->CallTool(testCtx(), c.tool, "{}");
  auto spans = toolCallSpans(s);
  ASSERT_EQ(spans.size(), std::size(cases));
  for (size_t i = 0; i < spans.size(); ++i) {
    const Case& c = cases[i];
    if (!c.want_type) {
      EXPECT_EQ(spans[i].status, StatusCode::kUnset) << c.tool;
      EXPECT_EQ(spans[i].Find(kAttrErrorType), nullptr) << c.tool;
      continue;
    }
    EXPECT_EQ(spans[i].status, StatusCode::kError) << c.tool;
    EXPECT_EQ(spans[i].status_description, c.want_type) << c.tool;
    EXPECT_EQ(TextAttr(spans[i], kAttrErrorType), c.want_type) << c.tool;
  }
}

TEST(RequestSpanTest, EveryMessageGetsASpanAndTheHandlersResultIsUnchanged) {
  Surface s;
  ASSERT_FALSE(s.Connect());
  auto result = s.session->CallTool(testCtx(), "is_error", "{}");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->GetBool("isError"));
  auto failed = s.session->CallTool(testCtx(), "broken", "{}");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("boom"), std::string::npos);
  ASSERT_TRUE(s.session->ListAll(testCtx(), mcp::kListTools));
  std::vector<std::string> names;
  for (const SpanData& span : s.rec.Spans()) names.push_back(span.name);
  // initialize and the initialized notification too; dashboard spans start new traces.
  EXPECT_EQ(names, (std::vector<std::string>{"initialize", "notifications/initialized",
                                             "tools/call", "tools/call", "tools/list"}));
  for (const SpanData& span : s.rec.Spans()) EXPECT_FALSE(span.parent.IsValid()) << span.name;
}

TEST(ClientSpanTest, WithoutProviderTheContextIsUnchangedAndNothingIsRecorded) {
  RecordingProvider rec;
  Span caller = rec.provider->GetTracer("qov").Start(base::Context::Background(), "caller");
  base::Context ctx = ContextWithSpan(base::Context::Background(), caller);
  auto [out, span] = StartClientSpan(ctx, nullptr, "tools/call");
  EXPECT_EQ(SpanFromContext(out), caller);
  EXPECT_FALSE(span.IsRecording());
  EndClientSpan(span, base::kErrDeadlineExceeded);
  caller.End();
  ASSERT_EQ(rec.Spans().size(), 1u);
  EXPECT_EQ(rec.Spans()[0].Find(kAttrErrorType), nullptr);
}

TEST(ClientSpanTest, FailuresAreTypedFromTheContextErrorOnly) {
  RecordingProvider rec;
  Span caller = rec.provider->GetTracer("qov").Start(base::Context::Background(), "request");
  base::Context ctx = ContextWithSpan(base::Context::Background(), caller);
  struct Case {
    base::Error err;
    const char* want;
  };
  const Case cases[] = {
      {base::Wrap(base::kErrDeadlineExceeded, "calling weather"), "timeout"},
      {base::Wrap(base::kErrCanceled, "calling weather"), "cancelled"},
      {base::Error::New("connection closed"), "server_error"},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    auto [call_ctx, span] = StartClientSpan(ctx, rec.provider.get(), "tools/call");
    EXPECT_EQ(SpanFromContext(call_ctx), span);
    EndClientSpan(span, c.err);
  }
  auto spans = rec.Spans();
  ASSERT_EQ(spans.size(), std::size(cases));
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].kind, SpanKind::kClient);
    EXPECT_EQ(spans[i].parent, caller.Context());
    if (cases[i].want) {
      EXPECT_EQ(TextAttr(spans[i], kAttrErrorType), cases[i].want);
      EXPECT_EQ(spans[i].status, StatusCode::kError);
    } else {
      EXPECT_EQ(spans[i].status, StatusCode::kUnset);
    }
  }
}

TEST(PostRoutingTest, SetsOnlyNonEmptyTextsOnARecordingSpan) {
  RecordingProvider rec;
  Span span = rec.provider->GetTracer("qov").Start(base::Context::Background(), "tools/call");
  base::Context ctx = ContextWithSpan(base::Context::Background(), span);
  SetPostRoutingAttributes(ctx, {.tool_name = "",
                                 .prompt_name = "greet",
                                 .alias = "weather",
                                 .source = "",
                                 .enablement = "manual"});
  span.End();
  SetPostRoutingAttributes(ctx, {.tool_name = "late"});  // ended: nothing
  SetPostRoutingAttributes(base::Context::Background(), {.tool_name = "none"});
  std::vector<Attribute> want = {{"gen_ai.prompt.name", "greet"},
                                 {"qov.server.alias", "weather"},
                                 {"qov.server.enablement", "manual"}};
  EXPECT_EQ(rec.Spans().at(0).attributes, want);
}

TEST(SessionSpanTest, StdioRequestsAreChildrenOfTheSessionSpanWhichRecordsTheHandshake) {
  Surface s(/*stdio=*/true);
  s.holder->Start(s.rec.provider.get(), {"alpha", "weather"});
  ASSERT_FALSE(s.Connect());
  s.holder->Span()->SetSessionID("sess-1");
  ASSERT_TRUE(s.session->CallTool(testCtx(), "plain", "{}"));
  s.holder->EndAndClear();
  EXPECT_EQ(s.holder->Span(), nullptr);
  EXPECT_FALSE(SpanFromContext(s.holder->Context()).Context().IsValid());

  auto spans = s.rec.Spans();
  auto session = std::find_if(spans.begin(), spans.end(),
                              [](const SpanData& d) { return d.name == "session"; });
  ASSERT_NE(session, spans.end());
  EXPECT_EQ(session->kind, SpanKind::kInternal);
  EXPECT_FALSE(session->parent.IsValid());
  std::vector<Attribute> want = {
      {"qov.server.alias", std::vector<std::string>{"alpha", "weather"}},
      {"mcp.protocol.version", std::string(mcp::kLatestProtocolVersion)},
      {"user_agent.name", "test-client"},
      {"user_agent.version", "0.1"},
      {"mcp.session.id", "sess-1"},
  };
  EXPECT_EQ(session->attributes, want);
  for (const SpanData& span : spans) {
    if (span.name == "session") continue;
    EXPECT_EQ(span.parent, session->context) << span.name;
  }
  EXPECT_EQ(spans.size(), 4u);  // initialize, notifications/initialized, tools/call, session
}

TEST(SessionSpanTest, FailedInitializeRecordsNoHandshake) {
  auto refuse_initialize = [](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [next](const base::Context& ctx,
                  mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
      if (req.method == "initialize") return base::Fail(base::Error::New("not today"));
      return next(ctx, req);
    };
  };
  Surface s(/*stdio=*/true, refuse_initialize);
  s.holder->Start(s.rec.provider.get(), {});
  EXPECT_TRUE(s.Connect());
  s.holder->EndAndClear();
  auto spans = s.rec.Spans();
  auto session = std::find_if(spans.begin(), spans.end(),
                              [](const SpanData& d) { return d.name == "session"; });
  ASSERT_NE(session, spans.end());
  EXPECT_TRUE(session->attributes.empty());  // no aliases given, no handshake recorded
}

TEST(SessionSpanTest, ClientInfoWithoutVersionSetsTheNameOnly) {
  Surface s(/*stdio=*/true, {}, mcp::Implementation{"bare-client", "", ""});
  s.holder->Start(s.rec.provider.get(), {});
  ASSERT_FALSE(s.Connect());
  s.holder->EndAndClear();
  for (const SpanData& span : s.rec.Spans()) {
    if (span.name != "session") continue;
    EXPECT_EQ(TextAttr(span, kAttrUserAgentName), "bare-client");
    EXPECT_EQ(span.Find(kAttrUserAgentVersion), nullptr);
    return;
  }
  FAIL() << "no session span";
}

TEST(SessionSpanTest, EndingTwiceOrThroughTheHolderAfterwardsDoesNothingMore) {
  RecordingProvider rec;
  SessionSpanHolder holder;
  std::shared_ptr<SessionSpan> session = holder.Start(rec.provider.get(), {"a"});
  session->UpdateAliases({});
  session->End();
  session->End();
  session->SetSessionID("late");
  holder.EndAndClear();
  holder.EndAndClear();
  ASSERT_EQ(rec.Spans().size(), 1u);
  std::vector<Attribute> want = {{"qov.server.alias", std::vector<std::string>{}}};
  EXPECT_EQ(rec.Spans()[0].attributes, want);
}

TEST(SessionSpanTest, WithoutProviderOrHolderEverythingIsANoOp) {
  SessionSpanHolder holder;
  EXPECT_EQ(holder.Span(), nullptr);
  std::shared_ptr<SessionSpan> session = holder.Start(nullptr, {"a"});
  ASSERT_EQ(holder.Span(), session);
  EXPECT_FALSE(SpanFromContext(holder.Context()).Context().IsValid());
  session->SetProtocolVersion("x");
  holder.EndAndClear();

  // A null holder behaves as an empty one; the handler's outcome comes back unchanged.
  mcp::MethodHandler inner = [](const base::Context&,
                                mcp::ServerRequest&) -> base::Result<base::json::RawJson> {
    return base::json::RawJson("{}");
  };
  mcp::MethodHandler handshake = NewHandshakeAttributesMiddleware(nullptr)(inner);
  mcp::ServerRequest req{.session = nullptr, .method = "initialize", .params = "{}", .id = "1"};
  auto result = handshake(base::Context::Background(), req);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "{}");

  // The session-span middleware passes the context on unchanged without a valid span.
  mcp::MethodHandler check = [](const base::Context& ctx,
                                mcp::ServerRequest&) -> base::Result<base::json::RawJson> {
    return base::json::RawJson(SpanFromContext(ctx).Context().IsValid() ? "true" : "false");
  };
  auto no_span = NewSessionSpanMiddleware([] { return base::Context::Background(); })(check);
  EXPECT_EQ(*no_span(base::Context::Background(), req), "false");
}

}  // namespace
}  // namespace qov::telemetry
