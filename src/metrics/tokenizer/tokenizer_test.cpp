#include "metrics/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "metrics/tokenizer/bpe.h"
#include "metrics/tokenizer/embedded_table.h"
#include "metrics/tokenizer/rank_table.h"

namespace qov::metrics::tokenizer {
namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A rank list in the encoder file's form: every byte first, then `merges`.
std::string rankList(const std::vector<std::string>& merges) {
  std::string list = "test 0";
  for (int b = 0; b < 256; ++b) list += " " + base64(std::string(1, char(b)));
  for (const auto& m : merges) list += " " + base64(m);
  return list;
}

Tokenizer realTokenizer() {
  auto tok = New();
  EXPECT_TRUE(tok.has_value()) << tok.error().Message();
  return *tok;
}

// Every text of the committed corpus counts exactly what js-tiktoken counted
// (testdata/make_corpus.mjs wrote the file).
TEST(TokenizerTest, CountsMatchTheOracleOverTheCorpus) {
  std::ifstream in(std::string(QOV_TOKENIZER_TESTDATA) + "/o200k_counts.json");
  ASSERT_TRUE(in) << "missing testdata/o200k_counts.json";
  std::stringstream text;
  text << in.rdbuf();
  auto corpus = nlohmann::json::parse(text.str());
  ASSERT_GE(corpus.size(), 50u);
  Tokenizer tok = realTokenizer();
  // The second pass meets the pieces of the first in the per-thread cache.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& c : corpus) {
      const std::string& sample = c["text"].get_ref<const std::string&>();
      EXPECT_EQ(tok.Count(sample), c["count"].get<int64_t>())
          << c["name"].get<std::string>() << " pass " << pass;
    }
}

TEST(TokenizerTest, EmptyTextCountsNothingAndSpecialTextsArePlain) {
  Tokenizer tok = realTokenizer();
  EXPECT_EQ(tok.Count(""), 0);
  EXPECT_EQ(tok.Count("hello world"), 2);
  EXPECT_GT(tok.Count("<|endoftext|>"), 1);
}

TEST(TokenizerTest, EveryCallOfNewCountsAlike) {
  auto a = New();
  auto b = New();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Count("shared encoder"), b->Count("shared encoder"));
}

TEST(TokenizerTest, TheLoaderServesOnlyTheCarriedRankFile) {
  EXPECT_TRUE(embeddedLoader("o200k_base.tiktoken").has_value());
  EXPECT_TRUE(embeddedLoader("https://cdn.example/encodings/o200k_base.tiktoken").has_value());
  for (std::string_view other :
       {"cl100k_base.tiktoken", "o200k_base.tiktoken.gz", "", "tiktoken"}) {
    auto refused = embeddedLoader(other);
    ASSERT_FALSE(refused.has_value()) << other;
    EXPECT_TRUE(base::Is(refused.error(), kErrVocabularyNotEmbedded));
  }
  EXPECT_EQ(embeddedLoader("cl100k_base.tiktoken").error().Message(),
            "vocabulary is not embedded: \"cl100k_base.tiktoken\" is not the embedded "
            "o200k_base.tiktoken vocabulary; QOV counts offline and never fetches a vocabulary "
            "at runtime");
}

TEST(TokenizerTest, TheCarriedTableIsWholeAndConsistent) {
  auto table = RankTable::Open(EmbeddedRankTable());
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  EXPECT_EQ(table->TokenCount(), 199998u);
  EXPECT_FALSE(table->Verify()) << table->Verify().Message();
  EXPECT_EQ(table->Find("!"), 0u);
  EXPECT_EQ(table->Token(*table->Find(" world")), " world");
  EXPECT_FALSE(table->Find("no such token, surely not").has_value());
}

TEST(RankTableTest, BadRankListsAreMalformedVocabulary) {
  struct tc {
    std::string list;
    std::string message;
  };
  std::vector<tc> cases = {
      {"", "malformed vocabulary: o200k_base.json defines no byte-pair ranks"},
      {"label 0", "malformed vocabulary: o200k_base.json defines no byte-pair ranks"},
      {"label x IQ==", "malformed vocabulary: o200k_base.json: parse first rank: invalid syntax x"},
      {"label 0 IQ== I*==",
       "malformed vocabulary: o200k_base.json token 2: decode token: illegal base64 data at input "
       "byte 1"},
      {"label 0 IQ== IQ=",
       "malformed vocabulary: o200k_base.json token 2: decode token: length 3 "
       "is not a multiple of 4"},
      {"label 0 IQ==  Ig==", "malformed vocabulary: o200k_base.json token 2: empty token"},
  };
  for (const auto& c : cases) {
    auto blob = BuildRankTable(c.list);
    ASSERT_FALSE(blob.has_value()) << c.list;
    EXPECT_TRUE(base::Is(blob.error(), kErrMalformedVocabulary));
    EXPECT_EQ(blob.error().Message(), c.message);
  }
}

TEST(RankTableTest, ARepeatedTokenKeepsItsLaterRankAndATruncatedBlobIsRefused) {
  auto blob = BuildRankTable("label 5 " + base64("ab") + " " + base64("cd") + " " + base64("ab"));
  ASSERT_TRUE(blob.has_value());
  auto table = RankTable::Open(*blob);
  ASSERT_TRUE(table.has_value());
  EXPECT_FALSE(table->Verify());
  EXPECT_EQ(table->Find("ab"), 7u);
  EXPECT_EQ(table->Find("cd"), 6u);
  EXPECT_FALSE(table->Find("").has_value());
  auto cut = RankTable::Open(std::string_view(*blob).substr(0, blob->size() - 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::Is(cut.error(), kErrMalformedVocabulary));
}

// Merging takes the lowest-ranked pair first and the leftmost one on a tie.
TEST(BpeTest, MergesByRankLeftmostFirst) {
  auto blob = BuildRankTable(rankList({"aa", "ab", "bc", "aab", "aaaa"}));
  ASSERT_TRUE(blob.has_value());
  auto table = RankTable::Open(*blob);
  ASSERT_TRUE(table.has_value());
  struct tc {
    std::string piece;
    size_t tokens;
  };
  for (const auto& c : std::vector<tc>{{"abc", 2},      // ab outranks bc: ab|c
                                       {"aaa", 2},      // leftmost aa, then aa|a (no "aaa")
                                       {"aaaa", 1},     // aa|aa, then aaaa
                                       {"aab", 1},      // aa|b, then aab
                                       {"xyz", 3},      // nothing joins
                                       {"aaab", 2}}) {  // aa|a|b -> aa|ab (aab needs aa next to b)
    EXPECT_EQ(countShortPiece(*table, c.piece), c.tokens) << c.piece;
    EXPECT_EQ(countLongPiece(*table, c.piece), c.tokens) << c.piece;
  }
}

// The two merge strategies agree on every piece, short or long, so switching between them
// at a length changes no count.
TEST(BpeTest, ShortAndLongMergingAgree) {
  auto table = RankTable::Open(EmbeddedRankTable());
  ASSERT_TRUE(table.has_value());
  std::mt19937 gen(7);
  const std::vector<std::string> alphabets = {
      "abcdefghijklmnopqrstuvwxyz", "aab", "0123456789", " \n\t", "ab c.de,fg",
      "\xe4\xb8\xad\xe6\x96\x87"};
  for (int round = 0; round < 400; ++round) {
    const std::string& alphabet = alphabets[round % alphabets.size()];
    std::string piece;
    size_t n = 2 + gen() % (kShortPiece - 1);
    for (size_t i = 0; i < n; ++i) piece += alphabet[gen() % alphabet.size()];
    ASSERT_EQ(countShortPiece(*table, piece), countLongPiece(*table, piece)) << piece;
  }
}

TEST(PretokenizeTest, PiecesCoverEveryByteEvenOfBrokenUtf8) {
  for (std::string_view text : {std::string_view("Hello, world! It's 2026.\r\n\tDone   "),
                                std::string_view("a\xff\xfe b\xc3"),
                                std::string_view("\xe4\xb8\xad\xe6\x96\x87 \x80\x80\x80 text")}) {
    std::string joined;
    for (auto piece : pretokenize(text)) {
      EXPECT_FALSE(piece.empty());
      joined += piece;
    }
    EXPECT_EQ(joined, text);
  }
  EXPECT_EQ(pretokenize("Hello world's  end\n\n"),
            (std::vector<std::string_view>{"Hello", " world's", " ", " end", "\n\n"}));
  EXPECT_GT(realTokenizer().Count("a\xff\xfe b\xc3"), 3);
}

// The hand-written splitting of ASCII text gives the pattern's pieces, also where
// other scripts' letters, digits, marks and spaces border on it.
TEST(PretokenizeTest, TheAsciiPathSplitsAsThePatternDoes) {
  const std::vector<std::string> alphabet = {"a",
                                             "z",
                                             "A",
                                             "Q",
                                             "s",
                                             "S",
                                             "t",
                                             "l",
                                             "L",
                                             "e",
                                             "r",
                                             "v",
                                             "m",
                                             "d",
                                             "'",
                                             "'",
                                             " ",
                                             " ",
                                             " ",
                                             "\t",
                                             "\v",
                                             "\f",
                                             "\n",
                                             "\r",
                                             "\r\n",
                                             "0",
                                             "5",
                                             "9",
                                             "!",
                                             ".",
                                             "/",
                                             "\\",
                                             "\"",
                                             "{",
                                             "_",
                                             "-",
                                             "\x01",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xc5\xbf",
                                             "\xc2\xa0",
                                             "\xe4\xb8\xad",
                                             "\xd9\xa3",
                                             "\xcc\x81",
                                             "\xf0\x9f\x98\x80",
                                             "\xef\xbb\xbf",
                                             "\xc2\x85",
                                             "\xe2\x80\xa8",
                                             "\xe2\x82\xac"};
  std::mt19937 gen(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    size_t n = 1 + gen() % 40;
    // Half the rounds are plain ASCII, where the hand-written path does all the work.
    size_t span = round % 2 ? alphabet.size() : 38;
    for (size_t i = 0; i < n; ++i) text += alphabet[gen() % span];
    ASSERT_EQ(pretokenize(text), pretokenizeWithPattern(text)) << base::Quote(text);
  }
}

}  // namespace
}  // namespace qov::metrics::tokenizer
