/*
 * Checks that secret values are replaced by a marker in whole strings, in length-limited excerpts
 * and in text arriving in pieces. One table of cases drives both the whole-string test and the
 * streaming test, so the two paths are held to the same results. The streaming tests also pin down
 * how much text may be held back between calls and that the end of the stream, or destruction of
 * the writer, releases it.
 */
#include "base/redactor.h"

#include <gtest/gtest.h>

namespace qov::base {
namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct Case {
  std::vector<std::string> values;
  std::string text, want;
};

const std::vector<Case>& redactCases() {
  // Built on the first call and then shared. No expected text here may hold two adjacent markers,
  // because the split test folds such pairs into one before comparing.
  static const std::vector<Case> cases = {
      {{}, "nothing to hide", "nothing to hide"},
      {{"s3cret"}, "a s3cret, b s3cret", "a [redacted], b [redacted]"},
      {{"alpha", "beta"}, "alpha+beta=gamma", "[redacted]+[redacted]=gamma"},
      // The longer value goes whole, not as "Bearer [redacted]".
      {{"s3cret", "Bearer s3cret"}, "Authorization: Bearer s3cret", "Authorization: [redacted]"},
      {{"Bearer s3cret", "s3cret"}, "s3cret then Bearer s3cret", "[redacted] then [redacted]"},
      // Overlapping values: no byte of either survives.
      {{"abcd", "cdef"}, "xabcdefx", "x[redacted]x"},
      {{"cdef", "abcd"}, "abcd cdef", "[redacted] [redacted]"},
      {{"aa"}, "aaa", "[redacted]"},
      {{"tok"}, "toktok", "[redacted]"},
      // Empty values are ignored; the rest still count.
      {{""}, "key", "key"},
      {{"", "k", ""}, "key", "[redacted]ey"},
      {{"s3cret"}, "S3CRET", "S3CRET"},
      {{"caf\xc3\xa9"}, "un caf\xc3\xa9 noir", "un [redacted] noir"},
  };
  return cases;
}

TEST(RedactorTest, ReplacesEveryOccurrence) {
  for (const Case& c : redactCases())
    EXPECT_EQ(Redactor(c.values).Redact(c.text), c.want) << c.text;
}

TEST(RedactorTest, EmptyOnlyWithoutValues) {
  EXPECT_TRUE(Redactor().Empty());
  EXPECT_TRUE(Redactor({"", ""}).Empty());
  EXPECT_FALSE(Redactor({"", "x"}).Empty());
}

TEST(RedactorTest, ExcerptRedactsThenCutsAtCharBoundary) {
  const std::string e_acute = "\xc3\xa9";
  struct ExcerptCase {
    std::string name, text, want;
  };
  // The marker is 10 bytes long, so "tok" grows by 7 when replaced. In the "exactly 512" case 10 +
  // 251 * 2 = 512, and nothing is cut.
  const ExcerptCase cases[] = {
      {"short text unchanged", "a tok b", "a [redacted] b"},
      // 11 bytes, then 250 two-byte characters; the 251st would end at byte 513.
      {"cut before a split character", "tokx" + repeat(e_acute, 300),
       "[redacted]x" + repeat(e_acute, 250)},
      {"exactly 512", "tok" + repeat(e_acute, 251), "[redacted]" + repeat(e_acute, 251)},
      // Cutting first would leave "secr" of the value at the end.
      {"value across the cut", repeat("a", 508) + "secret", repeat("a", 508) + "[red"},
  };
  Redactor r({"tok", "secret"});
  for (const auto& c : cases) {
    std::string got = r.Excerpt(c.text, 512);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), 512u) << c.name;
  }
}

TEST(RedactingStreamTest, EverySplitGivesTheWholeTextRedacted) {
  for (const Case& c : redactCases()) {
    auto redactor = std::make_shared<const Redactor>(c.values);
    // Tries each pair of cut points with a <= b, including empty pieces: "key" alone gives 10
    // splits. Cuts also fall inside the two-byte character of the last case.
    for (size_t a = 0; a <= c.text.size(); ++a) {
      for (size_t b = a; b <= c.text.size(); ++b) {
        RedactingStream stream(redactor);
        std::string got = stream.Feed(c.text.substr(0, a));
        got += stream.Feed(c.text.substr(a, b - a));
        got += stream.Feed(c.text.substr(b));
        got += stream.Finish();
        // Runs that meet at a piece boundary may come out as two markers; what they
        // hide is the same.
        std::string merged = got;
        // Each pass drops one marker of an adjacent pair, so a run of three shrinks to one in two
        // passes.
        for (size_t at; (at = merged.find("[redacted][redacted]")) != std::string::npos;)
          merged.erase(at, kRedacted.size());
        EXPECT_EQ(merged, c.want) << c.text << " split at " << a << ", " << b;
      }
    }
  }
}

TEST(RedactingStreamTest, HoldsBackOnlyWhatCouldStartAValue) {
  // The vector is spelled out because make_shared cannot deduce a type from a bare braced list.
  RedactingStream stream(std::make_shared<const Redactor>(std::vector<std::string>{"s3cret"}));
  EXPECT_EQ(stream.Feed("a line\n"), "a line\n");  // nothing lags behind
  // "s3" may be the start of "s3cret", so it stays in the stream until later input settles it.
  EXPECT_EQ(stream.Feed("key=s3"), "key=");
  EXPECT_EQ(stream.Feed("c"), "");
  EXPECT_EQ(stream.Feed("ret!\nnext s"), "[redacted]!\nnext ");
  // The held "s" never grew into the value, so it comes out unchanged, and the second Finish has
  // nothing left.
  EXPECT_EQ(stream.Finish(), "s");
  EXPECT_EQ(stream.Finish(), "");
}

TEST(RedactingWriterTest, WritesTheRestWhenDestroyed) {
  auto sink = std::make_shared<StringWriter>();
  {
    // The inner block ends the writer's life before the last check; until then the trailing "s3c"
    // must not have reached the sink.
    RedactingWriter w(std::make_shared<const Redactor>(std::vector<std::string>{"s3cret"}), sink);
    w.Write("token s3c");
    w.Write("ret and s3c");
    EXPECT_EQ(sink->Text(), "token [redacted] and ");
  }
  EXPECT_EQ(sink->Text(), "token [redacted] and s3c");
}

}  // namespace
}  // namespace qov::base
