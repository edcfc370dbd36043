#include "httpserver/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qov::httpserver {
namespace {

TEST(WireTest, FindHeadEndWaitsForTheBlankLine) {
  EXPECT_FALSE(FindHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY"), 27u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\nHost: a\n\nBODY"), 24u);
  // Resuming a search where the last one stopped, in the middle of the blank line.
  std::string text = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(FindHeadEnd(text, 26), 27u);
}

TEST(WireTest, AWellFormedHead) {
  auto head = ParseRequestHead(
      "POST /api/x%20y?a=1&b=2 HTTP/1.1\r\nHost: localhost:1\r\ncontent-length: 12\r\n"
      "X-Two: a\r\nX-Two:  b \r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->raw_path, "/api/x%20y");
  EXPECT_EQ(head->raw_query, "a=1&b=2");
  EXPECT_EQ(head->content_length, 12u);
  EXPECT_TRUE(head->expect_continue);
  EXPECT_TRUE(head->keep_alive);
  EXPECT_EQ(head->headers.count("x-two"), 2u);
  auto [first, last] = head->headers.equal_range("X-Two");
  EXPECT_EQ(std::next(first)->second, "b");
}

TEST(WireTest, KeepAliveDefaultsOfEachVersion) {
  struct Case {
    std::string head;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto head = ParseRequestHead(c.head);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->keep_alive, c.keep);
  }
}

TEST(WireTest, MalformedHeadsAreRefused) {
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"no request line", "\r\n\r\n", 400},
      {"one word", "GARBAGE\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"version junk", "GET / HTTP/x.y\r\n\r\n", 400},
      {"http 2", "GET / HTTP/2.0\r\n\r\n", 505},
      {"http 1.2", "GET / HTTP/1.2\r\n\r\n", 505},
      {"absolute target", "GET http://evil/ HTTP/1.1\r\n\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"control in target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"continuation line", "GET / HTTP/1.1\r\nX-A: a\r\n  b\r\n\r\n", 400},
      {"control in value", "GET / HTTP/1.1\r\nX-A: a\x01\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       400},
      {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       400},
      {"both framings",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"two codings", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = ParseRequestHead(c.head);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().status, c.status);
    EXPECT_FALSE(head.error().text.empty());
  }
  // The same length twice is one length.
  auto twice =
      ParseRequestHead("POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->content_length, 3u);
}

TEST(WireTest, HeadLimits) {
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  auto head = ParseRequestHead(many, {.max_bytes = 1024, .max_headers = 4});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().status, 431);
  auto big = ParseRequestHead(many, {.max_bytes = 20, .max_headers = 100});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().status, 431);
  EXPECT_TRUE(ParseRequestHead(many, {.max_bytes = 1024, .max_headers = 5}));
}

TEST(WireTest, ChunkedBodiesDecodeAcrossPieces) {
  const std::string wire =
      "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  // Every split of the wire into two pieces decodes the same.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    ChunkedDecoder decoder(1024);
    std::string input = wire.substr(0, cut), body;
    auto first = decoder.Feed(input, body);
    ASSERT_TRUE(first);
    input += wire.substr(cut);
    auto done = *first ? first : decoder.Feed(input, body);
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    EXPECT_EQ(body, "Wikipedia in\r\n\r\nchunks.");
    EXPECT_EQ(input, "NEXT");  // the next request stays
  }
}

TEST(WireTest, ChunkedBodiesThatAreWrongOrTooLarge) {
  struct Case {
    std::string name;
    std::string wire;
    int status;
  };
  const std::vector<Case> cases = {
      {"size not hex", "zz\r\n", 400},
      {"no data end", "3\r\nabcX\r\n", 400},
      {"past the cap in one chunk", "11\r\n", 413},
      {"past the cap over chunks", "8\r\n12345678\r\n8\r\n12345678\r\n1\r\n", 413},
      {"endless size line", std::string(5000, '1'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedDecoder decoder(16);
    std::string input = c.wire, body;
    auto got = decoder.Feed(input, body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_LE(body.size(), 16u);
  }
}

struct Opts {
  bool head = false, keep = true, http10 = false;
};
std::string answer(Response res, Opts o) {
  AnswerOptions options;
  options.head_request = o.head;
  options.keep_alive = o.keep;
  options.http10 = o.http10;
  return SerializeAnswer(res, options);
}
AnswerOptions ranged(std::string range) {
  AnswerOptions options;
  options.range = std::move(range);
  return options;
}

TEST(WireTest, AnswersCarryTheirLengthAndConnection) {
  Response res;
  res.SetHeader("Content-Type", "text/plain");
  res.SetHeader("Content-Length", "999");  // ours to say
  res.SetHeader("Connection", "upgrade");  // ours to say
  res.body = "hello";
  EXPECT_EQ(answer(res, {}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
            "Keep-Alive: timeout=120\r\n\r\nhello");
  EXPECT_EQ(answer(res, {.keep = false}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nhello");
  EXPECT_EQ(answer(res, {.head = true}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
            "Keep-Alive: timeout=120\r\n\r\n");
  EXPECT_EQ(answer(res, {.http10 = true}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
            "Connection: keep-alive\r\nKeep-Alive: timeout=120\r\n\r\nhello");
  // A HEAD handler that knows the length without the body keeps its own.
  Response head;
  head.SetHeader("Content-Length", "42");
  EXPECT_NE(answer(head, {.head = true}).find("Content-Length: 42\r\n"), std::string::npos);
  Response none;
  none.status = 204;
  none.body = "dropped";
  EXPECT_EQ(answer(none, {}), "HTTP/1.1 204 No Content\r\nKeep-Alive: timeout=120\r\n\r\n");
  // A header with a line break could forge headers.
  Response forged;
  forged.SetHeader("X-A", "a\r\nSet-Cookie: x=1");
  forged.SetHeader("X-B\r\nSet-Cookie", "y=2");
  std::string out = answer(forged, {});
  EXPECT_EQ(out.find("\r\nSet-Cookie"), std::string::npos) << out;
  EXPECT_NE(out.find("X-A: a  Set-Cookie: x=1\r\n"), std::string::npos) << out;
}

TEST(WireTest, SingleRangesOfAnAnswer) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;  // "" : none
  };
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},    {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},  // clamped to the end
      {"bytes=10-12", 416, "", "bytes */10"},     {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},  // several: the whole body
      {"items=0-1", 200, "0123456789", ""},       {"bytes=5-2", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response res;
    res.body = "0123456789";
    std::string out = SerializeAnswer(res, ranged(c.range));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Range"), c.content_range);
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.body));
    EXPECT_NE(out.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos);
  }
  // Only a 200 answer is cut.
  Response missing;
  missing.status = 404;
  missing.body = "404 page not found\n";
  (void)SerializeAnswer(missing, ranged("bytes=0-1"));
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace qov::httpserver
