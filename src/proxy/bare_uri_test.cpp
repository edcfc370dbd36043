/*
 * Checks the bare-URI rules at three levels: the two matching helpers alone, the middleware and
 * the subscribe check against a prepared side index, and one read through a real client and
 * server. Index builds the shared set of servers, whose overlapping entries produce the
 * single-owner, ambiguous and unowned cases. RunThrough puts a recording handler behind the
 * middleware and reports through Passed whether the request got there and with which parameters. A
 * CaptureHandler stands behind the logger where log records matter, so a case can check the
 * decision and its record together.
 */
#include "proxy/bare_uri.h"

#include <gtest/gtest.h>

#include "mcp/client.h"
#include "mcp/jsonrpc.h"
#include "proxy/names.h"
#include "testing/proxy.h"
#include "testing/telemetry.h"

namespace qov::proxy {
namespace {

using telemetry::testing::AttrText;
using telemetry::testing::CaptureHandler;
using testing::Patience;

mcp::JsonObject Resource(std::string_view uri) {
  mcp::JsonObject r;
  r.SetString("uri", uri).SetString("name", "r");
  return r;
}
mcp::JsonObject Template(std::string_view uri_template) {
  mcp::JsonObject t;
  t.SetString("uriTemplate", uri_template).SetString("name", "t");
  return t;
}
ServerCapabilities Record(std::vector<mcp::JsonObject> resources,
                          std::vector<mcp::JsonObject> templates = {}) {
  ServerCapabilities r;
  r.resources = std::move(resources);
  r.resource_templates = std::move(templates);
  return r;
}

// alpha: a resource, a template, an entry stored without its prefix and a template that
// does not parse; beta: a resource and a template that also covers alpha's resource;
// gamma: one URI as both resource and template; delta: nothing.
std::shared_ptr<SideIndex> Index() {
  auto index = std::make_shared<SideIndex>();
  auto commit = [&](std::string alias, ServerCapabilities record) {
    // The record is committed under the alias's current generation. Commit returns an error on
    // failure, so a false value means success.
    EXPECT_FALSE(index->Commit(alias, index->Generation(alias), std::move(record), {1, ""}));
  };
  // The stray resource and the broken template must add no owner and must not hide the valid
  // entries beside them.
  commit("alpha", Record({Resource("alpha+file:///readme"), Resource("other://stray")},
                         {Template("alpha+db://{table}/rows"), Template("alpha+bad://{oops")}));
  commit("beta", Record({Resource("beta+file:///shared")}, {Template("beta+file:///{path}")}));
  commit("gamma", Record({Resource("gamma+note://x")}, {Template("gamma+note://{id}")}));
  // An alias without resources owns nothing, yet it belongs to the roster that an unattributable
  // error lists.
  commit("delta", Record({}));
  return index;
}

std::string ReadParams(std::string_view uri) {
  base::json::Writer w;
  w.BeginObject().Member("uri", uri).EndObject();
  return w.Take();
}

std::vector<std::string> Candidates(const mcp::JsonRpcError& e) {
  std::vector<std::string> out;
  auto raw = base::json::Member(e.data, "candidates");
  if (raw)
    base::json::ForEachElement(*raw, [&](std::string_view v) {
      // A candidate that is not a string becomes an empty one instead of being dropped, so it
      // still shows up in the comparison with the wanted list.
      out.push_back(base::json::AsString(v).value_or(""));
      // Returning true keeps the iteration going.
      return true;
    });
  return out;
}

struct Passed {
  bool called = false;
  std::string params;
};

// Runs one request through the middleware; `passed` tells what reached the next step.
base::Result<base::json::RawJson> RunThrough(const mcp::ReceivingMiddleware& middleware,
                                             std::string method, std::string params,
                                             Passed& passed) {
  mcp::MethodHandler handler = middleware(
      [&](const base::Context&, mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
        passed.called = true;
        // Copied when the next handler runs, so it holds the parameters after a rewrite.
        passed.params = req.params;
        return base::json::RawJson("{}");
      });
  // The request is a named variable because the handler takes it by reference and may change its
  // parameters.
  mcp::ServerRequest req{nullptr, std::move(method), std::move(params), "1"};
  return handler(Patience(), req);
}

// Each case must yield exactly one log record, and then either a rewritten request that goes on or
// an error that stops it. An empty `rewritten` selects the second branch.
TEST(BareReadMiddlewareTest, ResolvesSingleOwnersAndRefusesTheRest) {
  struct Case {
    std::string uri;
    std::string rewritten;  // empty: refused
    std::string reason;
    std::vector<std::string> candidates;
    logging::Level level;
  };
  // The aliases of Index in ascending order. With no owner, the error offers this whole list as
  // candidates, while an ambiguous URI gets prefixed URIs instead.
  const std::vector<std::string> roster{"alpha", "beta", "delta", "gamma"};
  const std::vector<Case> cases{
      {"db://users/rows", "alpha+db://users/rows", "", {}, logging::Level::kDebug},
      {"note://x", "gamma+note://x", "", {}, logging::Level::kDebug},
      {"file:///shared", "beta+file:///shared", "", {}, logging::Level::kDebug},
      {"file:///readme",
       "",
       "ambiguous",
       {"alpha+file:///readme", "beta+file:///readme"},
       logging::Level::kDebug},
      {"nobody://x", "", "unattributable", roster, logging::Level::kWarn},
      {"zeta+file:///x", "", "unattributable", roster, logging::Level::kWarn},
      {"other://stray", "", "unattributable", roster, logging::Level::kWarn},
      {"file:///sub/dir", "", "unattributable", roster, logging::Level::kWarn},
      {"bad://x", "", "unattributable", roster, logging::Level::kWarn},
  };
  auto index = Index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // A fresh capture per case keeps the record count below from including earlier cases.
    auto capture = std::make_shared<CaptureHandler>();
    auto middleware =
        NewBareReadMiddleware(index, lifecycle::Surface::kStdio, logging::Logger(capture));
    Passed passed;
    auto result = RunThrough(middleware, "resources/read", ReadParams(c.uri), passed);
    auto records = capture->Records();
    // Fatal on a mismatch, because the lines below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(AttrText(records[0], "surface"), "stdio");
    EXPECT_EQ(AttrText(records[0], "method"), "resources/read");
    // The record keeps the URI as the client sent it, also when the request was rewritten.
    EXPECT_EQ(AttrText(records[0], "uri"), c.uri);
    if (!c.rewritten.empty()) {
      ASSERT_TRUE(result);
      ASSERT_TRUE(passed.called);
      EXPECT_EQ(base::json::AsString(*base::json::Member(passed.params, "uri")), c.rewritten);
      EXPECT_EQ(records[0].msg, "bare resource URI resolved");
      EXPECT_EQ(AttrText(records[0], "server"), c.rewritten.substr(0, c.rewritten.find('+')));
      continue;
    }
    EXPECT_FALSE(passed.called);
    ASSERT_FALSE(result);
    // The cast yields a null pointer for another error type, hence the fatal check before the
    // error's fields are read.
    const auto* rpc = base::As<mcp::JsonRpcError>(result.error());
    ASSERT_TRUE(rpc);
    EXPECT_EQ(rpc->code, mcp::kInvalidParams);
    EXPECT_EQ(base::json::AsString(*base::json::Member(rpc->data, "qov_error_kind")),
              "bare_resource_uri");
    EXPECT_EQ(base::json::AsString(*base::json::Member(rpc->data, "reason")), c.reason);
    EXPECT_EQ(Candidates(*rpc), c.candidates);
    EXPECT_EQ(records[0].msg, "bare resource URI rejected");
    EXPECT_EQ(AttrText(records[0], "reason"), c.reason);
  }
}

// What the middleware does not handle must reach the next step with its parameters unchanged and
// leave no log record.
TEST(BareReadMiddlewareTest, LeavesPrefixedURIsOtherMethodsAndOddParamsAlone) {
  struct Case {
    std::string method;
    std::string params;
  };
  // The subscribe and prompt cases carry URIs that a read would have refused, which shows that the
  // method is what decides. The last three are reads without a usable "uri": no parameters, a
  // number, and an array.
  const std::vector<Case> cases{
      {"resources/read", ReadParams("alpha+nothing://here")},  // known alias, not advertised
      {"resources/subscribe", ReadParams("file:///readme")},
      {"prompts/get", R"({"name":"x","uri":"nobody://x"})"},
      {"resources/read", ""},
      {"resources/read", R"({"uri":42})"},
      {"resources/read", "[]"},
  };
  // One capture serves all cases, so the single check after the loop covers the lot.
  auto capture = std::make_shared<CaptureHandler>();
  auto middleware =
      NewBareReadMiddleware(Index(), lifecycle::Surface::kStdio, logging::Logger(capture));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    Passed passed;
    EXPECT_TRUE(RunThrough(middleware, c.method, c.params, passed));
    EXPECT_TRUE(passed.called);
    // A comparison of the raw text, which would also notice parameters that were parsed and
    // written out again.
    EXPECT_EQ(passed.params, c.params);
  }
  EXPECT_TRUE(capture->Records().empty());
}

// Without aliases there is neither an owner nor a roster, so the error is still well formed but
// its candidate list is empty.
TEST(BareReadMiddlewareTest, WithAnEmptyIndexEveryBareReadIsUnattributable) {
  auto middleware = NewBareReadMiddleware(std::make_shared<SideIndex>(), lifecycle::Surface::kStdio,
                                          logging::Logger::Discard());
  Passed passed;
  auto result = RunThrough(middleware, "resources/read", ReadParams("file:///readme"), passed);
  ASSERT_FALSE(result);
  const auto* rpc = base::As<mcp::JsonRpcError>(result.error());
  ASSERT_TRUE(rpc);
  EXPECT_EQ(base::json::AsString(*base::json::Member(rpc->data, "reason")), "unattributable");
  EXPECT_TRUE(Candidates(*rpc).empty());
}

// Through a real server: the rewritten URI is what the server routes on.
TEST(BareReadMiddlewareTest, AResolvedReadReachesThePrefixedResource) {
  mcp::ServerOptions options;
  options.info = {"surface", "1", ""};
  options.capabilities.resources = true;
  mcp::Server server(options);
  std::string seen_uri;
  // The resource is registered only under its prefixed URI, so a bare read can find it only if the
  // rewrite happens before the server routes.
  ASSERT_FALSE(server.AddResource(
      Resource("alpha+file:///readme"),
      [&](auto&, const mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
        // Records the URI the resource handler was given, to be compared with the bare one the
        // client sends.
        seen_uri = base::json::AsString(*base::json::Member(req.params, "uri")).value_or("");
        return base::json::RawJson(R"({"contents":[{"uri":"alpha+file:///readme","text":"hi"}]})");
      }));
  auto index = std::make_shared<SideIndex>();
  // Generation 0 is accepted here because nothing has been committed for alpha in this new index.
  ASSERT_FALSE(index->Commit("alpha", 0, Record({Resource("alpha+file:///readme")}), {1, ""}));
  server.AddReceivingMiddleware(
      NewBareReadMiddleware(index, lifecycle::Surface::kStdio, logging::Logger::Discard()));

  auto [client_end, server_end] = mcp::NewInMemoryPair();
  auto served = server.Connect(std::move(server_end));
  mcp::ConnectionTransport transport(std::move(client_end));
  mcp::ClientOptions client_options;
  client_options.info = {"c", "1", ""};
  mcp::Client client(std::move(client_options));
  auto session = client.Connect(Patience(), transport);
  ASSERT_TRUE(session) << session.error().Message();
  auto read = (*session)->ReadResource(Patience(), "file:///readme");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(seen_uri, "alpha+file:///readme");
  EXPECT_NE(read->find("hi"), std::string::npos);

  // The refusal has to survive the trip over the connection and arrive at the client as a JSON-RPC
  // error with its code intact.
  auto refused = (*session)->ReadResource(Patience(), "nobody://x");
  ASSERT_FALSE(refused);
  const auto* rpc = base::As<mcp::JsonRpcError>(refused.error());
  ASSERT_TRUE(rpc);
  EXPECT_EQ(rpc->code, mcp::kInvalidParams);
  (void)(*session)->Close();
}

TEST(RejectBareInboundURITest, RefusesEvenASingleOwnerAndNamesThePrefixedURI) {
  auto index = Index();
  auto capture = std::make_shared<CaptureHandler>();
  ResolveLogger log{logging::Logger(capture)};
  // A false error means the URI was accepted. The prefixed form must also leave no log record.
  EXPECT_FALSE(rejectBareInboundURI(Patience(), *index, log, lifecycle::Surface::kStdio,
                                    "resources/subscribe", "alpha+file:///readme"));
  EXPECT_TRUE(capture->Records().empty());

  base::Error err = rejectBareInboundURI(Patience(), *index, log, lifecycle::Surface::kStdio,
                                         "resources/subscribe", "db://users/rows");
  const auto* rpc = base::As<mcp::JsonRpcError>(err);
  ASSERT_TRUE(rpc);
  EXPECT_EQ(base::json::AsString(*base::json::Member(rpc->data, "reason")), "requires_prefixed");
  // The candidate is the complete prefixed URI and not just the alias, so the client can resend it
  // as it is.
  EXPECT_EQ(Candidates(*rpc), std::vector<std::string>{"alpha+db://users/rows"});
  EXPECT_NE(rpc->message.find("e.g. \"alpha+db://users/rows\""), std::string::npos);
  auto records = capture->WithMessage("bare resource URI rejected");
  ASSERT_EQ(records.size(), 1u);
  // Only a URI without an owner is logged as a warning. This one has an owner and stays at debug
  // level.
  EXPECT_EQ(records[0].level, logging::Level::kDebug);
  EXPECT_EQ(AttrText(records[0], "method"), "resources/subscribe");
  EXPECT_EQ(AttrText(records[0], "reason"), "requires_prefixed");
}

// The rows pair one template with several URIs, so that each operator is seen both matching and
// failing.
TEST(TemplateMatchesTest, MatchesTheWholeURIAsTheOperatorsAllow) {
  struct Case {
    std::string tmpl, uri;
    bool match;
  };
  const std::vector<Case> cases{
      {"file:///{path}", "file:///a", true},
      {"file:///{path}", "file:///a/b", false},  // a simple value stops at "/"
      {"file:///{+path}", "file:///a/b", true},
      {"file:///{path}", "xfile:///a", false},   // from the first character
      {"file:///{path}", "file:///a?x", false},  // to the last
      {"repo://{owner}/{repo}{?ref}", "repo://me/qov?ref=main", true},
      {"repo://{owner}/{repo}{?ref}", "repo://me/qov", true},
      {"repo://{owner}/{repo}{?ref}", "repo://me", false},
      {"note://{id}", "note://%41b", true},
      {"note://{id}", "note://a b", false},
      {"note://fixed", "note://fixed", true},
      {"file:///{x", "file:///{x", false},  // does not parse: matches nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl + " ~ " + c.uri);
    EXPECT_EQ(templateMatches(c.tmpl, c.uri), c.match);
  }
}

TEST(ClassifyPrefixedTest, OnlyAKnownAliasBeforeTheFirstPlusCounts) {
  AliasSet aliases{"alpha", "a+b"};
  EXPECT_TRUE(classifyPrefixed("alpha+file:///x", aliases));
  EXPECT_TRUE(classifyPrefixed("alpha+", aliases));
  EXPECT_FALSE(classifyPrefixed("file:///a+b", aliases));
  EXPECT_FALSE(classifyPrefixed("a+b+file:///x", aliases));  // split at the first "+"
  EXPECT_FALSE(classifyPrefixed("alpha", aliases));
}

}  // namespace
}  // namespace qov::proxy
