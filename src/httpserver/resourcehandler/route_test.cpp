/*
 * Exercises the resource route in two ways. The ResourceRouteTest cases send requests through a
 * real Router to a Route whose reader and admitter are one fake, Downstream, and check the answer,
 * the URIs that reached the fake, and the recorded spans. The TransformTest cases skip the route
 * and call ParseContents and Transform directly. A table case sets the fake's result or errors
 * before the request is sent, and builds a new fixture so that nothing recorded carries over.
 */
#include "httpserver/resourcehandler/route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/signal.h"
#include "lifecycle/session.h"
#include "mcp/jsonrpc.h"
#include "proxy/errors.h"
#include "testing/telemetry.h"

namespace qov::httpserver::resourcehandler {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Answers every read with `result` (or `err`) and remembers the URIs asked for.
struct Downstream : ResourceReader, SharedAdmitter {
  // Mutable because Read is const in the interface, yet has to record its calls.
  mutable std::vector<std::string> asked;
  // The text is five bytes long, which the HEAD check in RequestTable relies on.
  base::json::RawJson result = R"({"contents":[{"uri":"file:///a","text":"hello"}]})";
  base::Error err;
  base::Error admit_err;
  bool block_admission = false;                // wait until the call context ends, then refuse
  mutable telemetry::SpanContext read_parent;  // the span current in the read's context

  base::Result<base::json::RawJson> Read(const base::Context& ctx, std::string_view,
                                         std::string_view uri) const override {
    // Recorded before the error is returned, so a failing read counts as asked too.
    asked.push_back(std::string(uri));
    read_parent = telemetry::SpanFromContext(ctx).Context();
    if (err) return base::Fail(err);
    return result;
  }
  base::Result<admission::Admitted> Shared(const base::Context& ctx, std::string_view) override {
    if (block_admission) {
      // Nothing fires this signal, so the wait can end only through the context, here by the
      // route's bound.
      base::Signal never;
      (void)never.Wait(ctx);
      return base::Fail(admission::kErrNotAdmitted);
    }
    if (admit_err) return base::Fail(admit_err);
    // Hands back the caller's context unchanged, so the read sees the span the route put there.
    // There is no real hold to give, hence the null.
    return admission::Admitted{ctx, nullptr};
  }
};

// Wires one Downstream into a route as both reader and admitter. The local route is gone when the
// constructor ends; requests still work because Register gave the handler its own copy.
struct Fixture {
  explicit Fixture(std::chrono::nanoseconds bound = 30s) {
    Route route(down, down, bound, nullptr, nullptr);
    EXPECT_FALSE(route.Register(router));
  }
  Response call(const std::string& method, const std::string& target, std::string range = "") {
    Request req;
    req.method = method;
    // Splits the target the way a server would and leaves the query encoded, so the tests also
    // cover the decoding of uri and byte_range_param.
    size_t q = target.find('?');
    req.raw_path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    if (!range.empty()) req.headers.emplace("Range", range);
    Response res;
    router.Serve(req, res);
    return res;
  }
  std::shared_ptr<Downstream> down = std::make_shared<Downstream>();
  Router router;
};

// The exact bytes of a JSON error answer, with the newline that closes it.
std::string errorBody(const std::string& text) { return json{{"error", text}}.dump() + "\n"; }

// Follows a request from its query to the URI the downstream server sees. An empty `asked` matters
// as much as the status: it shows that a bad request was turned away before any read.
TEST(ResourceRouteTest, RequestTable) {
  struct Case {
    std::string method, target, range;
    int status;
    std::string body;                // "" to skip the check
    std::vector<std::string> asked;  // the URIs the downstream server was asked for
  };
  const std::string base = "/api/servers/fs/resources";
  // The rows go from refused requests to plain reads, then range substitution. "Bytes=1-2",
  // "items=0-5" and a bare "bytes=" all become "0-", the whole resource. HEAD asks for "0-0"
  // although its header says 5-9. "{?range}" names the variable but is not the literal "{range}",
  // so it gets the error about an unexpanded variable rather than the one about a missing name.
  const std::vector<Case> cases = {
      {"PUT", base + "?uri=file:///a", "", 405, errorBody("method not allowed"), {}},
      {"GET", base, "", 400, errorBody("missing or empty uri parameter"), {}},
      {"GET", base + "?uri=", "", 400, errorBody("missing or empty uri parameter"), {}},
      {"GET", base + "?uri=file:///a", "", 200, "hello", {"file:///a"}},
      {"GET",
       base + "?uri=file%3A%2F%2F%2Flog%7Brange%7D&byte_range_param=range",
       "bytes=100-199",
       200,
       "hello",
       {"file:///log100-199"}},
      {"GET",
       base + "?uri=file:///log{range}&byte_range_param=range",
       "",
       200,
       "",
       {"file:///log0-"}},
      {"GET",
       base + "?uri=file:///log{range}&byte_range_param=range",
       " bytes= 0-1,5-6 ",
       200,
       "",
       {"file:///log0-1,5-6"}},
      {"GET",
       base + "?uri=file:///log{range}&byte_range_param=range",
       "items=0-5",
       200,
       "",
       {"file:///log0-"}},
      {"GET",
       base + "?uri=file:///log{range}&byte_range_param=range",
       "bytes=",
       200,
       "",
       {"file:///log0-"}},
      {"GET",
       base + "?uri=file:///log{range}&byte_range_param=range",
       "Bytes=1-2",
       200,
       "",
       {"file:///log0-"}},
      {"HEAD",
       base + "?uri=file:///log{range}&byte_range_param=range",
       "bytes=5-9",
       200,
       "",
       {"file:///log0-0"}},
      {"GET",
       base + "?uri=file:///log{range}&byte_range_param=size",
       "",
       400,
       errorBody("byte_range_param \"size\" names no variable in uri"),
       {}},
      {"GET",
       base + "?uri=file:///log&byte_range_param=range",
       "",
       400,
       errorBody("byte_range_param \"range\" names no variable in uri"),
       {}},
      {"GET",
       base + "?uri=file:///log%7B%3Frange%7D&byte_range_param=range",
       "",
       400,
       errorBody("uri retains unexpanded template variable \"?range\" after range substitution"),
       {}},
      {"GET",
       base + "?uri=file:///{path}{range}&byte_range_param=range",
       "",
       400,
       errorBody("uri retains unexpanded template variable \"path\" after range substitution"),
       {}},
      // The range set goes into the URI as the client wrote it, whatever it holds.
      {"GET",
       base + "?uri=file:///log{range}&byte_range_param=range",
       "bytes=0-1/x;y",
       200,
       "",
       {"file:///log0-1/x;y"}},
      {"GET",
       base + "?uri=file:///log{range}&byte_range_param=range",
       "bytes=9-3,-",
       200,
       "",
       {"file:///log9-3,-"}},
      // The URI reaches the downstream server as a value, never as a path of ours.
      {"GET", base + "?uri=..%2F..%2Fetc%2Fpasswd", "", 200, "", {"../../etc/passwd"}},
  };
  for (const auto& c : cases) {
    // A new fixture per row, so `asked` holds the URIs of this request alone.
    Fixture f;
    Response res = f.call(c.method, c.target, c.range);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.target;
    }
    EXPECT_EQ(f.down->asked, c.asked) << c.target;
    if (c.status == 405) {
      EXPECT_EQ(res.Header("Allow"), "GET, HEAD");
    }
    // The length is that of "hello", the body a GET would have had, even though none is sent.
    if (c.method == "HEAD") {
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(res.Header("Content-Length"), "5");
    }
    if (c.status == 200) {
      EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    }
  }
}

// Crosses method, range mode and control block. Without byte_range_param the answer is "none" even
// if the control block says "bytes". With it a GET says "bytes" in both rows, whereas a HEAD needs
// the control block as evidence.
TEST(ResourceRouteTest, AcceptRanges) {
  struct Case {
    std::string method, query, result, accept_ranges;
  };
  const std::string plain = R"({"contents":[{"uri":"u","text":"x"}]})";
  // In a raw string the \r\n stay as JSON escapes; ParseContents turns them into the line ends
  // that the head parser needs.
  const std::string controlled =
      R"({"contents":[{"uri":"u","mimeType":"message/http","text":"HTTP/1.1 206 Partial\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 0-0/9\r\n\r\n"},{"uri":"u","text":"x"}]})";
  const std::vector<Case> cases = {
      {"GET", "?uri=u", plain, "none"},
      {"GET", "?uri=u", controlled, "none"},
      {"GET", "?uri=u{r}&byte_range_param=r", plain, "bytes"},
      {"GET", "?uri=u{r}&byte_range_param=r", controlled, "bytes"},
      {"HEAD", "?uri=u{r}&byte_range_param=r", plain, "none"},
      {"HEAD", "?uri=u{r}&byte_range_param=r", controlled, "bytes"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.down->result = c.result;
    Response res = f.call(c.method, "/api/servers/fs/resources" + c.query);
    EXPECT_EQ(res.Header("Accept-Ranges"), c.accept_ranges) << c.method << c.query << c.result;
    // A lifted header and the route's own must not both end up in the answer.
    EXPECT_EQ(res.headers.count("Accept-Ranges"), 1u);
  }
}

// Each row breaks one stage: the read, the admission, the empty-result check or the control block.
// The remaining fields stay harmless, so the message shows which stage answered.
TEST(ResourceRouteTest, FailureTable) {
  struct Case {
    base::Error read_err;
    base::Error admit_err;
    base::json::RawJson result;
    int status;
    std::string error;
  };
  // Most read errors are wrapped, which shows that the mapping looks through the wrapping instead
  // of comparing texts. "pipe closed" matches no known error and gets the general 500, without its
  // own text reaching the client. "this is prose" has no line end and therefore no complete head.
  const std::vector<Case> cases = {
      {base::Wrap(proxy::kErrUnknownServer, "server \"fs\""), {}, "", 404, "server not found"},
      {base::Wrap(lifecycle::kErrServerDisabled, "fs"), {}, "", 404, "server disabled"},
      {base::Wrap(proxy::kErrUnavailable, "fs"), {}, "", 503, "server unavailable"},
      {mcp::NewJsonRpcError(-32002, "Resource not found"),
       {},
       "",
       502,
       "downstream error: Resource not found"},
      {base::Error::New("pipe closed"), {}, "", 500, "internal error reading resource"},
      {base::Wrap(base::kErrDeadlineExceeded, "read"), {}, "", 503, "server unavailable"},
      {{},
       base::Error::New("admission broke"),
       "",
       500,
       "internal error taking downstream call admission"},
      {{}, {}, "", 500, "internal error: empty read result"},
      {{},
       {},
       R"({"contents":[{"uri":"u","mimeType":"message/http","text":"this is prose"}]})",
       500,
       "internal error: could not parse message/http control block from downstream"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.down->err = c.read_err;
    f.down->admit_err = c.admit_err;
    f.down->result = c.result;
    Response res = f.call("GET", "/api/servers/fs/resources?uri=file:///a");
    EXPECT_EQ(res.status, c.status) << c.error;
    EXPECT_EQ(res.body, errorBody(c.error));
  }
}

// The fake holds the request until the 50 ms bound ends its context and then refuses it. The route
// must report that the call was not sent, and the empty `asked` confirms that no read took place.
TEST(ResourceRouteTest, ContendedAdmissionEndsAtTheBound) {
  Fixture f(50ms);
  f.down->block_admission = true;
  Response res = f.call("GET", "/api/servers/fs/resources?uri=file:///a");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, errorBody("Server 'fs': another caller holds it, so QOV never sent this "
                                "call. Send it again."));
  EXPECT_TRUE(f.down->asked.empty());
}

// Knows the alias "fs" only, so that another alias shows what a span looks like without metadata.
struct Meta : proxy::ServerMetaLookup {
  std::optional<proxy::ServerMeta> Lookup(std::string_view alias) const override {
    if (alias != "fs") return std::nullopt;
    return proxy::ServerMeta{"io.x/fs", "discovery"};
  }
};

// Checks the spans of a successful read, a rejected request and a refused method, all sent through
// one route and one recorder.
TEST(ResourceRouteTest, OneRootSpanPerRead) {
  telemetry::testing::RecordingProvider spans;
  auto down = std::make_shared<Downstream>();
  Route route(down, down, 30s, std::make_shared<Meta>(), spans.provider);
  Router router;
  ASSERT_FALSE(route.Register(router));
  auto call = [&](const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    size_t q = target.find('?');
    req.raw_path = target.substr(0, q);
    req.raw_query = target.substr(q + 1);
    Response res;
    router.Serve(req, res);
    return res.status;
  };
  // The order counts: the spans are read back by position below. The second call uses an unknown
  // alias and an empty uri, the third a method refused before a span is started.
  ASSERT_EQ(call("GET", "/api/servers/fs/resources?uri=file:///a"), 200);
  ASSERT_EQ(call("GET", "/api/servers/other/resources?uri="), 400);
  ASSERT_EQ(call("PUT", "/api/servers/fs/resources?uri=file:///a"), 405);
  auto got = spans.Spans();
  ASSERT_EQ(got.size(), 2u);  // none for the refused method
  const auto& ok = got[0];
  EXPECT_EQ(ok.name, "resources/read");
  EXPECT_EQ(ok.kind, telemetry::SpanKind::kServer);
  // No valid parent makes it a root span.
  EXPECT_FALSE(ok.parent.IsValid());
  // The read ran inside this very span, so spans made further down can attach to it.
  EXPECT_EQ(down->read_parent, ok.context);
  using telemetry::testing::TextAttr;
  EXPECT_EQ(TextAttr(ok, "mcp.method.name"), "resources/read");
  EXPECT_EQ(TextAttr(ok, "qov.surface"), "dashboard");
  EXPECT_EQ(TextAttr(ok, "qov.server.alias"), "fs");
  EXPECT_EQ(TextAttr(ok, "qov.server.source"), "io.x/fs");
  EXPECT_EQ(TextAttr(ok, "qov.server.enablement"), "discovery");
  ASSERT_NE(ok.Find("http.response.status_code"), nullptr);
  EXPECT_EQ(std::get<int64_t>(*ok.Find("http.response.status_code")), 200);
  // The error type is set by failures only, so a successful span must lack it.
  EXPECT_EQ(ok.Find("error.type"), nullptr);
  const auto& bad = got[1];
  EXPECT_EQ(TextAttr(bad, "qov.server.alias"), "other");
  // Missing because the lookup found nothing, not because the request failed: the route looks up
  // metadata before it checks the uri.
  EXPECT_EQ(bad.Find("qov.server.source"), nullptr);
  EXPECT_EQ(TextAttr(bad, "error.type"), "invalid_params");
  EXPECT_EQ(bad.status, telemetry::StatusCode::kError);
  EXPECT_EQ(bad.status_description, "invalid_params");
  EXPECT_EQ(std::get<int64_t>(*bad.Find("http.response.status_code")), 400);
}

// A parse failure is reported and yields an empty list, so the calling test goes on. The error is
// read only when the expectation fails, as gtest evaluates the streamed message just then.
std::vector<ResourceContent> parse(const std::string& json_text) {
  auto parsed = ParseContents(json_text);
  EXPECT_TRUE(parsed) << parsed.error().Message();
  return parsed ? *parsed : std::vector<ResourceContent>{};
}

// Covers the three shapes of a body: one block sent as it is, several as multipart, and none at
// all.
TEST(TransformTest, DataBlocks) {
  // One blob without a type.
  auto one = Transform(parse(R"({"contents":[null,{"uri":"u","blob":"AP8="}]})"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  // "AP8=" decodes to the bytes 00 and FF. The explicit length is needed because the leading zero
  // byte would otherwise end the literal. The null item before the blob is dropped, so this
  // remains a single block and not a multipart body.
  EXPECT_EQ(one->body, std::string("\0\xff", 2));
  EXPECT_EQ(one->header.find("Content-Type")->second, "application/octet-stream");
  EXPECT_EQ(one->header.find("Content-Length")->second, "2");
  // A text with its own type.
  auto typed =
      Transform(parse(R"({"contents":[{"uri":"u","mimeType":"image/svg+xml","text":"<svg/>"}]})"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->header.find("Content-Type")->second, "image/svg+xml");
  // Two texts: one multipart part each, in order.
  auto two = Transform(
      parse(R"({"contents":[{"uri":"a://1","text":"one"},{"uri":"a://2","text":"two"}]})"));
  ASSERT_TRUE(two);
  std::string type = two->header.find("Content-Type")->second;
  ASSERT_TRUE(type.starts_with("multipart/mixed; boundary=")) << type;
  // The boundary is random, so it is taken from the header and then used to build the expected
  // body. The route makes 48 characters; 70 is the most that multipart allows.
  std::string b = type.substr(std::string("multipart/mixed; boundary=").size());
  EXPECT_GE(b.size(), 16u);
  EXPECT_LE(b.size(), 70u);
  // Compared byte for byte: the first delimiter has no CRLF before it, the later ones do, and the
  // last ends in "--".
  EXPECT_EQ(
      two->body,
      "--" + b +
          "\r\nContent-ID: a://1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\none\r\n--" + b +
          "\r\nContent-ID: a://2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ntwo\r\n--" + b +
          "--\r\n");
  EXPECT_EQ(two->header.find("Content-Length")->second, std::to_string(two->body.size()));
  auto again = Transform(
      parse(R"({"contents":[{"uri":"a://1","text":"one"},{"uri":"a://2","text":"two"}]})"));
  EXPECT_NE(again->header.find("Content-Type")->second, type);  // a fresh boundary each time
  // Nothing at all.
  auto none = Transform({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  // A 204 has no body, so it must not state a length either.
  EXPECT_EQ(none->header.count("Content-Length"), 0u);
}

// Feeds control blocks straight to Transform and checks which status and headers they contribute.
TEST(TransformTest, ControlBlocks) {
  struct Case {
    std::string name;
    std::vector<std::string> blocks;  // control block texts, then one data block "x" if `data`
    bool data;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;  // lifted, in order
  };
  // The "partial" row uses bare LF line ends and lower-case names and still lifts both headers, in
  // their standard spelling; the text after the empty line is ignored. In the last row 206 is
  // replaced by 304, while 302 is not liftable and changes nothing. As a 304 it also has no
  // Content-Length, unlike the bodiless 416 in the first row.
  const std::vector<Case> cases = {
      {"unsatisfiable",
       {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n\r\n"},
       false,
       416,
       {{"Content-Range", "bytes */1000"}, {"Content-Length", "0"}}},
      {"partial",
       {"HTTP/1.1 206 Partial Content\ncontent-range: bytes 0-0/9\naccept-ranges: bytes\n\nignored "
        "body"},
       true,
       206,
       {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes 0-0/9"}}},
      {"status 500 ignored, other headers dropped",
       {"HTTP/1.1 500 Oops\r\nContent-Type: text/html\r\nSet-Cookie: a=b\r\n\r\n"},
       true,
       200,
       {}},
      {"a request contributes nothing",
       {"GET /x HTTP/1.1\r\nContent-Range: bytes 1-2/3\r\n\r\n"},
       true,
       200,
       {}},
      {"the last liftable status wins",
       {"HTTP/1.1 206 P\r\n\r\n", "HTTP/1.1 304 N\r\n\r\n", "HTTP/1.1 302 F\r\n\r\n"},
       false,
       304,
       {}},
  };
  for (const auto& c : cases) {
    std::vector<ResourceContent> contents;
    // The fields are uri, MIME type, text and blob; the empty blob makes Transform read the text.
    for (const auto& b : c.blocks) contents.push_back({"ctl", "message/http", b, ""});
    if (c.data) contents.push_back({"u", "", "x", ""});
    auto got = Transform(contents);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->status, c.status) << c.name;
    // Leaves out what Transform derives from the data block, its type and length, so that mainly
    // the lifted headers are compared. Without data the length stays in, since its value or
    // absence is part of the case.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [k, v] : got->header)
      if (k != "Content-Type" && !(c.data && k == "Content-Length")) headers.emplace_back(k, v);
    // Sorting both sides makes the comparison independent of the order in which the header
    // container yields its entries.
    std::sort(headers.begin(), headers.end());
    auto want = c.headers;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(headers, want) << c.name;
    if (!c.data) {
      EXPECT_EQ(got->body, "") << c.name;
    }
  }
  // Unparseable blocks name their place among the control blocks.
  for (const std::string bad :
       {"this is prose", "HTTP/1.1 2xx Bad\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
        "HTTP/1.1 200 OK\r\n"}) {
    // The first block is valid, so the reported index must be 1. The bad ones fail for different
    // reasons: no line end at all, a status that is not three digits, a header line without a
    // colon, and a head without its closing empty line.
    auto got = Transform(
        {{"c0", "message/http", "HTTP/1.1 200 OK\r\n\r\n", ""}, {"c1", "message/http", bad, ""}});
    ASSERT_FALSE(got) << bad;
    const auto* e = base::As<ControlBlockParseError>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 1u);
    // The shared error must still be found beneath the typed payload.
    EXPECT_TRUE(base::Is(got.error(), kErrNotParseableMessage));
    EXPECT_EQ(got.error().Message(),
              "resourcehandler: control block 1 is not a parseable message/http message: control "
              "block: not a parseable HTTP response or request message");
  }
}

}  // namespace
}  // namespace qov::httpserver::resourcehandler
