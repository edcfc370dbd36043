/*
 * Checks the parser on whole inputs, on inputs cut at many points and against a small size limit,
 * then the reader over a scripted body. The table and the split test both rely on parse(), which
 * feeds the text in one piece. The reader tests call Next until the end or an error and then once
 * more, since an ended stream must keep returning nullopt.
 */
#include "mcp/sse.h"

#include <gtest/gtest.h>

#include <deque>

#include "httpclient/client.h"

namespace qov::mcp {
namespace {

// Finish runs here too, so inputs without a closing blank line still give their last event.
std::vector<SseEvent> parse(std::string_view input) {
  SseParser parser;
  std::vector<SseEvent> out;
  EXPECT_FALSE(parser.Feed(input, out));
  parser.Finish(out);
  return out;
}

// Each wanted event lists name, id, data and retry in the order SseEvent declares them, so {"",
// "7", "", ""} is an id alone.
struct Case {
  const char* name;
  std::string input;
  std::vector<SseEvent> want;
};

TEST(SseParser, Table) {
  const Case cases[] = {
      {"named event with JSON data",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1}\n\n",
       {{"message", "", R"({"jsonrpc":"2.0","id":1})", ""}}},
      {"data lines joined by a line feed", "data: a\ndata: b\n\n", {{"", "", "a\nb", ""}}},
      {"comment alone yields nothing", ": keep-alive\n\n", {}},
      {"id without data is an event", "id: 7\n\n", {{"", "7", "", ""}}},
      {"CRLF lines", "event: message\r\ndata: x\r\n\r\n", {{"message", "", "x", ""}}},
      {"all trailing CR and LF are cut", "data: x\r\r\n\n", {{"", "", "x", ""}}},
      {"last line without a line end", "data: tail", {{"", "", "tail", ""}}},
      {"pending event at the end of input", "data: a\n", {{"", "", "a", ""}}},
      {"values are trimmed",
       "event:   message  \ndata: \t x \t\nid:  9 \n\n",
       {{"message", "9", "x", ""}}},
      {"unicode white space is trimmed too", "data:\xC2\xA0x\xE3\x80\x80\n\n", {{"", "", "x", ""}}},
      {"later fields replace earlier ones",
       "event: a\nevent: b\nid: 1\nid: 2\nretry: 5\nretry: 6\n\n",
       {{"b", "2", "", "6"}}},
      {"retry alone is an event", "retry: 1000\n\n", {{"", "", "", "1000"}}},
      {"a line without a colon is a name with an empty value",
       "data\ndata: x\n\n",
       {{"", "", "\nx", ""}}},
      {"unknown names and leading blanks are ignored", "foo: bar\n data: x\n\n", {}},
      {"the value keeps later colons", "data: a:b: c\n\n", {{"", "", "a:b: c", ""}}},
      {"several events, blank lines between",
       "data: 1\n\n\n\ndata: 2\n\n",
       {{"", "", "1", ""}, {"", "", "2", ""}}},
      {"a CR alone does not end a line", "data: a\rdata: b\n\n", {{"", "", "a\rdata: b", ""}}},
      {"empty input", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.input), c.want) << c.name;
  }
}

// The stream may be cut anywhere: every split point gives the same events.
TEST(SseParser, SplitAnywhere) {
  const std::string input =
      "event: message\r\ndata: {\"a\":1}\r\n\r\n: note\nid: 4\ndata: x\ndata: y\n\ndata: end";
  const auto want = parse(input);
  // The JSON message, then id 4 with "x\ny", then "end", which has no line end and comes from
  // Finish; the note line adds nothing.
  ASSERT_EQ(want.size(), 3u);
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    // Starting cut2 at cut also covers an empty middle piece; the step of 7 keeps the number of
    // pairs down.
    for (size_t cut2 = cut; cut2 <= input.size(); cut2 += 7) {
      SseParser parser;
      std::vector<SseEvent> out;
      ASSERT_FALSE(parser.Feed(std::string_view(input).substr(0, cut), out));
      ASSERT_FALSE(parser.Feed(std::string_view(input).substr(cut, cut2 - cut), out));
      ASSERT_FALSE(parser.Feed(std::string_view(input).substr(cut2), out));
      parser.Finish(out);
      ASSERT_EQ(out, want) << "cuts at " << cut << " and " << cut2;
    }
  }
}

TEST(SseParser, EventTooLargeFails) {
  SseParser parser(16);
  std::vector<SseEvent> out;
  ASSERT_FALSE(parser.Feed("data: short\n\n", out));
  // Two lines of 10 data bytes and the line feed between them make 21, over the limit of 16,
  // though no blank line has ended the event.
  base::Error err = parser.Feed("data: 0123456789\ndata: 0123456789\n", out);
  EXPECT_TRUE(base::Is(err, kErrSseRead)) << err.Message();
  // "short" from the earlier call is still the only event; the oversized one is dropped.
  ASSERT_EQ(out.size(), 1u);
  // A line that never ends counts too.
  SseParser lines(16);
  EXPECT_TRUE(base::Is(lines.Feed(std::string(40, 'x'), out), kErrSseRead));
}

// A body handing out scripted chunks, then an end or a failure.
class ScriptedBody final : public httpclient::Body {
 public:
  ScriptedBody(std::deque<std::string> chunks, base::Error end)
      : chunks_(std::move(chunks)), end_(std::move(end)) {}
  // A zero count means the end of the body, so a scripted chunk must not be empty or it would end
  // the stream early.
  base::Result<size_t> Read(const base::Context&, std::span<char> buffer) override {
    if (chunks_.empty()) {
      if (end_) return base::Fail(end_);
      return size_t{0};
    }
    std::string& c = chunks_.front();
    // A chunk longer than the reader's 4096-byte buffer takes several calls: 5001 bytes come as
    // 4096 and then 905.
    size_t n = std::min(c.size(), buffer.size());
    std::copy_n(c.data(), n, buffer.data());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  void Close() override {}

 private:
  std::deque<std::string> chunks_;
  base::Error end_;
};

TEST(SseReader, EventsThenEnd) {
  // The pieces cut one event before its blank line and another inside a field name. The last piece
  // is a comment line longer than one read, which must yield no event.
  ScriptedBody body(
      {"data: a\n", "\nevent: message\nda", "ta: b\n\n", std::string(5000, ':') + "\n"}, {});
  SseReader reader(body);
  auto ctx = base::Context::Background();
  std::vector<std::string> data;
  while (true) {
    auto e = reader.Next(ctx);
    ASSERT_TRUE(e) << e.error().Message();
    if (!*e) break;
    data.push_back((*e)->data);
  }
  EXPECT_EQ(data, (std::vector<std::string>{"a", "b"}));
  auto again = reader.Next(ctx);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(SseReader, ReadFailureWrapsTheCause) {
  const base::Error reset = base::Error::New("connection reset");
  // One read brings both the finished event and the unfinished line; the error comes from the read
  // after it.
  ScriptedBody body({"data: a\n\ndata: pending"}, reset);
  SseReader reader(body);
  auto ctx = base::Context::Background();
  auto first = reader.Next(ctx);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data, "a");
  auto failed = reader.Next(ctx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), kErrSseRead));
  EXPECT_TRUE(base::Is(failed.error(), reset));
  EXPECT_EQ(failed.error().Message(), "SSE read error: connection reset");
  auto after = reader.Next(ctx);  // the scan has ended; the pending event is not made up
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

}  // namespace
}  // namespace qov::mcp
