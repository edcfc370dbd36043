/*
 * Checks FuzzyFind directly, without a script engine: which texts match, how alignments rank, and
 * what happens with ties and long input. The tests compare indexes and relative scores rather than
 * fixed numbers, so the weights can change as long as the ranking holds.
 */
#include "sandbox/fuzzy.h"

#include <gtest/gtest.h>

namespace qov::sandbox {
namespace {

std::vector<size_t> order(std::string_view query, const std::vector<std::string>& texts) {
  std::vector<size_t> out;
  for (const auto& m : FuzzyFind(query, texts)) out.push_back(m.index);
  return out;
}

TEST(FuzzyTest, OnlyTextsHoldingTheQueryInOrderMatch) {
  struct Case {
    std::string query;
    std::vector<std::string> texts;
    std::vector<size_t> matches;  // as a set, in index order
  };
  // A space in the query is a character like any other, so "a b" rejects "ab" but accepts the text
  // with two spaces.
  const std::vector<Case> cases = {
      {"abc", {"abc", "acb", "a-b-c", "ab", "xaxbxcx", ""}, {0, 2, 4}},
      {"GI", {"get_issues", "GI", "ig", "Gi"}, {0, 1, 3}},
      {"ÉCOLE", {"école", "ecole", "ÉCOLE"}, {0, 2}},
      {"σΔ", {"ΣΔ", "σδ", "δσ"}, {0, 1}},
      {"жЁ", {"ЖЁ", "жё", "же"}, {0, 1}},
      {"a b", {"a b", "ab", "a  b"}, {0, 2}},
      {"x", {"", "y"}, {}},
      {"", {"a", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = order(c.query, c.texts);
    // Only membership matters in this test, so the ranking is sorted away.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.matches);
  }
}

TEST(FuzzyTest, BetterAlignmentsScoreHigher) {
  struct Case {
    std::string query, better, worse, why;
  };
  // For "gi", "get_issues" scores 29 for g, minus 6 for three skipped characters, plus 29 for i,
  // which is 52. "long_string" gets 14 for g after the leading penalty, minus 8, plus 17, which is
  // 23.
  const std::vector<Case> cases = {
      {"iss", "issues", "i_s_s", "adjacent characters beat spread ones"},
      {"gi", "get_issues", "long_string", "word starts beat the middle of words"},
      {"gi", "getIssues", "gaxixx", "a camel hump is a word start"},
      {"ab", "abxxxxxx", "xxxxxxab", "an early match beats a late one"},
      {"ab", "ab", "xab", "the start of the text counts"},
      {"issues", "get_issues", "i-s-s-u-e-s", "one run beats many word starts"},
      {"Ab", "Ab", "ab", "the exact case breaks a tie"},
      {"ab", "a_b", "axb", "a gap that ends on a word start beats a plain gap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The worse text goes first, so a mere tie would keep it in front and fail the test.
    auto matches = FuzzyFind(c.query, {c.worse, c.better});
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].index, 1u);
    EXPECT_GT(matches[0].score, matches[1].score);
  }
}

TEST(FuzzyTest, TheBestAlignmentIsFoundNotTheFirst) {
  // A greedy left-to-right match would take the "a" and "b" of "a..b" first and score
  // the run "ab" at the end as scattered.
  auto matches = FuzzyFind("ab", {"a_______b_ab", "a_______b___"});
  // The closing run scores 19 for a, after 10 leading characters, and 37 for the adjacent b, 56 in
  // all; the scattered pair in both texts gives only 44.
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].index, 0u);
  EXPECT_GT(matches[0].score, matches[1].score);
}

TEST(FuzzyTest, EqualScoresKeepTheTextsOrderAndLongTextsAreFine) {
  EXPECT_EQ(order("ab", {"ab", "zz", "ab", "ab"}), (std::vector<size_t>{0, 2, 3}));
  // The capped leading penalty keeps the distant match at 190 against 214 for the bare word.
  std::string long_text(100000, 'x');
  long_text += "needle";
  auto matches = FuzzyFind("needle", {long_text, "needle"});
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].index, 1u);
}

}  // namespace
}  // namespace qov::sandbox
