#include "metrics/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/format.h"
#include "metrics/tokenizer/bpe.h"
#include "metrics/tokenizer/embedded_table.h"
#include "metrics/tokenizer/pretokenizer.h"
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

nlohmann::json readTestdata(const std::string& name) {
  std::ifstream in(std::string(QOV_TOKENIZER_TESTDATA) + "/" + name);
  EXPECT_TRUE(in) << "missing testdata/" << name;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Every text of the committed corpus counts exactly what the reference counted
// (testdata/make_corpus.mjs wrote the file).
TEST(TokenizerTest, CountsMatchTheOracleOverTheCorpus) {
  auto corpus = readTestdata("o200k_counts.json");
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

// The smallest texts of each kind that once counted differently from the reference:
// random mixed-script texts, shrunk while the counts differed (check_reference.mjs
// --minimize). They turn on letters new in Unicode 15 and 16, U+0085 as white space
// and U+FEFF as none.
TEST(TokenizerTest, TextsThatOnceCountedWrongCountAsTheReference) {
  auto cases = readTestdata("o200k_minimal.json");
  ASSERT_GE(cases.size(), 37u);
  Tokenizer tok = realTokenizer();
  for (const auto& c : cases)
    EXPECT_EQ(tok.Count(c["text"].get_ref<const std::string&>()), c["count"].get<int64_t>())
        << c["codepoints"].get<std::string>();
}

// Random mixed-script texts with the reference's counts (check_reference.mjs
// --write-corpus): every one counts alike, its pieces cover it, and every merge
// strategy that can take one of its longer pieces counts it alike.
TEST(TokenizerTest, RandomMixedScriptTextsCountAsTheReference) {
  auto corpus = readTestdata("o200k_mixed.json");
  ASSERT_GE(corpus.size(), 1000u);
  Tokenizer tok = realTokenizer();
  auto table = RankTable::Open(EmbeddedRankTable());
  ASSERT_TRUE(table.has_value());
  for (const auto& c : corpus) {
    const std::string& text = c["text"].get_ref<const std::string&>();
    ASSERT_EQ(tok.Count(text), c["count"].get<int64_t>()) << base::Quote(text);
    std::string joined;
    for (std::string_view piece : pretokenize(text)) {
      joined += piece;
      if (piece.size() < 12) continue;
      size_t heap = countHeapPiece(*table, piece);
      ASSERT_EQ(heap, countLongPiece(*table, piece)) << base::Quote(piece);
      if (piece.size() <= kTinyPiece) {
        ASSERT_EQ(heap, countTinyPiece(*table, piece)) << base::Quote(piece);
      }
      if (piece.size() <= kBlockPiece) {
        ASSERT_EQ(heap, countBlockPiece(*table, piece)) << base::Quote(piece);
      }
    }
    ASSERT_EQ(joined, text);
  }
}

// Pieces of two and three bytes are counted from the table's lookups without merging;
// every such piece, of every kind of byte, counts what merging it gives (or one, when
// it is a token of its own, as for any piece).
TEST(TokenizerTest, PiecesOfTwoAndThreeBytesCountAsMerged) {
  Tokenizer tok = realTokenizer();
  auto table = RankTable::Open(EmbeddedRankTable());
  ASSERT_TRUE(table.has_value());
  std::mt19937 gen(5);
  const std::vector<std::string> alphabets = {
      "etaoinshrdlu", "ETAOINabcdef", "+/=-_.:'\"{}[]", " \n\t\r", "0123456789",
      "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x80\xff"};
  size_t counted[4] = {};
  for (int round = 0; round < 20000; ++round) {
    const std::string& alphabet = alphabets[round % alphabets.size()];
    std::string text;
    const size_t n = 2 + gen() % 2;
    while (text.size() < n) text += alphabet[gen() % alphabet.size()];
    if (pretokenize(text).size() != 1) continue;
    const size_t merged = table->Find(text) ? 1 : countHeapPiece(*table, text);
    ASSERT_EQ(tok.Count(text), static_cast<int64_t>(merged)) << base::Quote(text);
    ++counted[merged];
  }
  // Each outcome came up: a token, one pair joined, nothing joined.
  EXPECT_GT(counted[1], 100u);
  EXPECT_GT(counted[2], 100u);
  EXPECT_GT(counted[3], 100u);
}

// A piece counted just after one of its length that differs from it in a single byte,
// anywhere, counts as itself: a recently counted piece is never taken for another.
TEST(TokenizerTest, PiecesThatDifferInOneByteCountApart) {
  Tokenizer tok = realTokenizer();
  auto table = RankTable::Open(EmbeddedRankTable());
  ASSERT_TRUE(table.has_value());
  std::mt19937 gen(17);
  const std::string letters = "etaoinshrdlucmfwypvbgkqjxz";
  for (int round = 0; round < 1500; ++round) {
    std::string base;
    const size_t n = 4 + gen() % 19;
    while (base.size() < n) base += letters[gen() % 8];  // common letters merge more
    const int64_t base_count = tok.Count(base);
    for (size_t at = 0; at < n; ++at) {
      std::string variant = base;
      variant[at] = letters[gen() % letters.size()];
      const size_t merged = table->Find(variant) ? 1 : countHeapPiece(*table, variant);
      ASSERT_EQ(tok.Count(variant), static_cast<int64_t>(merged)) << variant << " after " << base;
      ASSERT_EQ(tok.Count(base), base_count) << base << " after " << variant;
    }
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
  EXPECT_EQ(table->ByteRank('!'), 0u);
  EXPECT_EQ(table->PairRank('i', 'n'), table->Find("in"));
  EXPECT_EQ(table->Token(*table->Find(" world")), " world");
  EXPECT_FALSE(table->Find("no such token, surely not").has_value());
}

// The count of `text` as the encoder makes it, over `table`.
int64_t countOver(const RankTable& table, std::string_view text) {
  int64_t n = 0;
  for (std::string_view piece : pretokenize(text))
    n += piece.size() == 1 || table.Find(piece)
             ? 1
             : static_cast<int64_t>(CountPieceTokens(table, piece));
  return n;
}

// The carried blob written into a file after `skip` bytes of something else; the open
// descriptor.
int blobFile(size_t skip) {
  char path[] = "/tmp/qov-table-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  const std::string junk(skip, 'x');
  const std::string_view blob = EmbeddedRankTable();
  EXPECT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  EXPECT_EQ(write(fd, blob.data(), blob.size()), static_cast<ssize_t>(blob.size()));
  return fd;
}

const char kMixedText[] =
    "The gateway counts what it saves: {\"type\":\"object\",\"properties\":{\"path\":"
    "{\"type\":\"string\"}}} 東京都の天気は晴れ、Привет мир, emoji 🎉🎉 and code "
    "for (int i = 0; i < n; ++i) total += piece.size();";

TEST(TablePagesTest, ReadsOnlyThePagesLookupsNeedAndCountsAlike) {
  const std::string_view blob = EmbeddedRankTable();
  auto in_place = RankTable::Open(blob);
  ASSERT_TRUE(in_place.has_value());
  auto pages = TablePages::Open(blobFile(13), 13, blob.size());
  ASSERT_TRUE(pages.has_value()) << pages.error().Message();
  const size_t all = (blob.size() + TablePages::kPageBytes - 1) / TablePages::kPageBytes;
  auto table = RankTable::Open(**pages);
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  EXPECT_LE((*pages)->PagesRead(), 3u);  // the header and the single bytes' ranks

  EXPECT_EQ(table->Find(" world"), in_place->Find(" world"));
  EXPECT_EQ(table->PairRank('i', 'n'), in_place->PairRank('i', 'n'));
  EXPECT_EQ(table->Token(123456), in_place->Token(123456));
  EXPECT_LE((*pages)->PagesRead(), 8u);
  EXPECT_EQ(countOver(*table, kMixedText), countOver(*in_place, kMixedText));
  EXPECT_EQ(countOver(*table, kMixedText), realTokenizer().Count(kMixedText));
  EXPECT_LT((*pages)->PagesRead(), all / 4) << "of " << all;

  // Verify reads it all; what was read is the blob, byte for byte.
  EXPECT_FALSE(table->Verify());
  EXPECT_EQ((*pages)->PagesRead(), all);
  EXPECT_TRUE((*pages)->Blob() == blob);
}

TEST(TablePagesTest, AFileThatGoesShortIsReadFromTheCopyInMemory) {
  const std::string_view blob = EmbeddedRankTable();
  const int fd = blobFile(0);
  auto pages = TablePages::Open(fd, 0, blob.size(), blob.data());
  ASSERT_TRUE(pages.has_value());
  auto table = RankTable::Open(**pages);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  EXPECT_EQ(countOver(*table, kMixedText), realTokenizer().Count(kMixedText));
  EXPECT_FALSE(table->Verify());
  EXPECT_TRUE((*pages)->Blob() == blob);
}

TEST(TablePagesTest, ThreadsReadingThePagesAtOnceCountAlike) {
  const std::string_view blob = EmbeddedRankTable();
  auto in_place = RankTable::Open(blob);
  auto pages = TablePages::Open(blobFile(1), 1, blob.size());
  ASSERT_TRUE(in_place && pages);
  auto table = RankTable::Open(**pages);
  ASSERT_TRUE(table.has_value());
  std::vector<std::string> texts;
  std::mt19937 rng(7);
  for (int t = 0; t < 4; ++t) {
    std::string text;
    for (int w = 0; w < 400; ++w) text += " w" + std::to_string(rng() % 100000) + "語";
    texts.push_back(text);
  }
  std::vector<int64_t> got(texts.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < texts.size(); ++t)
    threads.emplace_back([&, t] { got[t] = countOver(*table, texts[t]); });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < texts.size(); ++t) EXPECT_EQ(got[t], countOver(*in_place, texts[t])) << t;
}

TEST(TablePagesTest, TheProgramsTableIsReadFromItsFile) {
  const TablePages* pages = EmbeddedTablePages();
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->Blob().size(), EmbeddedRankTable().size());
  auto table = embeddedLoader("o200k_base.tiktoken");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->Find(" world"), RankTable::Open(EmbeddedRankTable())->Find(" world"));
  EXPECT_GE(pages->PagesRead(), 1u);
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
  EXPECT_EQ(table->PairRank('a', 'b'), 7u);
  EXPECT_EQ(table->PairRank('b', 'a'), kNoRank);
  EXPECT_EQ(table->ByteRank('a'), kNoRank);
  EXPECT_EQ(table->Find("cd"), 6u);
  EXPECT_FALSE(table->Find("").has_value());
  auto cut = RankTable::Open(std::string_view(*blob).substr(0, blob->size() - 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::Is(cut.error(), kErrMalformedVocabulary));
}

// A token's hash is read from its bytes in words that may overlap: every byte of the
// string changes it, and no byte beside the string does, whatever its length.
TEST(RankTableTest, TheHashReadsEveryByteOfTheStringAndNoOther) {
  std::string buffer(48, 'x');
  for (size_t n = 1; n <= 24; ++n) {
    const std::string_view bytes(buffer.data() + 8, n);
    const uint64_t hash = HashTokenBytes(bytes);
    for (size_t at = 0; at < buffer.size(); ++at) {
      const char kept = buffer[at];
      buffer[at] = 'y';
      const bool inside = at >= 8 && at < 8 + n;
      EXPECT_EQ(HashTokenBytes(bytes) != hash, inside) << "length " << n << ", byte " << at;
      buffer[at] = kept;
    }
  }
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
                                       {"aaab", 2},  // aa|a|b -> aa|ab (aab needs aa next to b)
                                       // Ties across many blocks of positions: aa from
                                       // the left, then aaaa, and one a left over.
                                       {std::string(301, 'a'), 76}}) {
    if (c.piece.size() <= kTinyPiece) {
      EXPECT_EQ(countTinyPiece(*table, c.piece), c.tokens) << c.piece;
    }
    EXPECT_EQ(countHeapPiece(*table, c.piece), c.tokens) << c.piece;
    EXPECT_EQ(countBlockPiece(*table, c.piece), c.tokens) << c.piece;
    EXPECT_EQ(countLongPiece(*table, c.piece), c.tokens) << c.piece;
  }
}

// A merge can make a pair that ranks below the one just merged, and lowest-first means
// that pair joins before the next pair of the merged rank. With "cbc" (256) below "cb"
// (257): c|b|c|b|c -> cb|c|b|c -> cbc|b|c, 3 tokens; joining both cb first would give
// cb|cb|c -> cb|cbc, 2.
TEST(BpeTest, AMergeThatMakesALowerRankIsTakenFirst) {
  auto blob = BuildRankTable(rankList({"cbc", "cb"}));
  ASSERT_TRUE(blob.has_value());
  auto table = RankTable::Open(*blob);
  ASSERT_TRUE(table.has_value());
  struct tc {
    std::string piece;
    size_t tokens;
  };
  std::string repeated, within_blocks;
  for (int i = 0; i < 3000; ++i) repeated += "cb";
  for (int i = 0; i < 200; ++i) within_blocks += "cb";
  for (const auto& c : std::vector<tc>{
           {"cbcbc", 3}, {within_blocks + "c", 201}, {repeated + "c", 3001}}) {
    if (c.piece.size() <= kTinyPiece) {
      EXPECT_EQ(countTinyPiece(*table, c.piece), c.tokens);
    }
    if (c.piece.size() <= kBlockPiece) {
      EXPECT_EQ(countBlockPiece(*table, c.piece), c.tokens) << c.piece.size();
    }
    EXPECT_EQ(countHeapPiece(*table, c.piece), c.tokens) << c.piece.size();
    EXPECT_EQ(countLongPiece(*table, c.piece), c.tokens) << c.piece.size();
  }
}

// The merge strategies agree on every piece, so switching between them at a length
// changes no count; cutting a piece into chunks (CountPieceTokens) changes none either,
// in scripts of one-byte and of several-byte characters, mixed, and in broken UTF-8.
TEST(BpeTest, TheMergeStrategiesAgree) {
  auto table = RankTable::Open(EmbeddedRankTable());
  ASSERT_TRUE(table.has_value());
  std::mt19937 gen(7);
  // Runs of spaces and line breaks make pairs that rank below the pair just merged.
  const std::vector<std::vector<std::string>> alphabets = {
      {"abcdefghijklmnopqrstuvwxyz"},
      {"aab"},
      {"0123456789"},
      {" \n\t"},
      {"    \n"},
      {"ab c.de,fg"},
      {"\xe4\xb8\xad", "\xe6\x96\x87", "\xe7\x9a\x84", "\xe4\xba\xba"},
      {"=-"},
      {"\xe3\x81\x82", "\xe3\x81\x84", "\xe3\x81\x86", "\xe3\x83\xbc"},
      {"configuration", "server", "the", "path", "ing", "s", "_", "X"},
      {"\xd0\xbf", "\xd1\x80", "\xd0\xb8", "\xd0\xb2", "e", "t"},  // Cyrillic and Latin
      {"\xe4\xb8", "\xad", "\xe6", "\x96\x87", "\xf0\x9f\x98\x80", "\xc3", "a"},  // broken
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x91\x8d", "\xe2\x9c\x85"},
  };
  for (int round = 0; round < 1500; ++round) {
    const auto& alphabet = alphabets[round % alphabets.size()];
    const bool whole = alphabet.size() == 1;  // a string of single bytes
    std::string piece;
    size_t n = round < 600 ? 2 + gen() % (kTinyPiece - 1) : 2 + gen() % 1500;
    while (piece.size() < n) {
      if (whole)
        piece += alphabet[0][gen() % alphabet[0].size()];
      else
        piece += alphabet[gen() % alphabet.size()];
    }
    size_t heap = countHeapPiece(*table, piece);
    ASSERT_EQ(heap, countLongPiece(*table, piece)) << base::Quote(piece);
    ASSERT_EQ(heap, CountPieceTokens(*table, piece)) << base::Quote(piece);
    if (size_t chunked = countChunkedPiece(*table, piece); chunked != SIZE_MAX) {
      ASSERT_EQ(heap, chunked) << base::Quote(piece);
    }
    if (piece.size() <= kTinyPiece) {
      ASSERT_EQ(heap, countTinyPiece(*table, piece)) << base::Quote(piece);
    }
    if (piece.size() <= kBlockPiece) {
      ASSERT_EQ(heap, countBlockPiece(*table, piece)) << base::Quote(piece);
    }
  }
}

// Chunks are joined where the tokens on either side of their cut would merge: a token
// longer than a chunk, and a token made of the last byte of one character and the first
// of the next, which a cut between the two characters splits.
TEST(BpeTest, ChunksJoinWhereATokenSpansTheirCut) {
  std::vector<std::string> merges;
  // One 32-byte token, merged up from pairs: a chunk of 16 bytes never holds it whole.
  std::string word = "abcdefghijklmnopqrstuvwxyzABCDEF";
  for (size_t len = 2; len <= word.size(); len *= 2)
    for (size_t at = 0; at + len <= word.size(); at += len) merges.push_back(word.substr(at, len));
  merges.push_back("\xad\xe6");  // the end of U+4E2D and the start of U+6587
  auto blob = BuildRankTable(rankList(merges));
  ASSERT_TRUE(blob.has_value()) << blob.error().Message();
  auto table = RankTable::Open(*blob);
  ASSERT_TRUE(table.has_value());
  const std::string zhong = "\xe4\xb8\xad", wen = "\xe6\x96\x87";
  struct tc {
    std::string piece;
    size_t tokens;
  };
  for (const auto& c : std::vector<tc>{
           {word, 1},
           {word + word, 2},
           {"x" + word, 2},                  // the window starts one byte early
           {word.substr(0, 31) + "x", 6},    // 16, 8, 4 and 2 bytes, then E and x
           {zhong + wen, 5},                 // e4|b8|(ad e6)|96|87
           {zhong + zhong + wen + wen, 11},  // only the middle pair joins
           {word + zhong + wen, 6},
       }) {
    EXPECT_EQ(countHeapPiece(*table, c.piece), c.tokens) << base::Quote(c.piece);
    EXPECT_EQ(CountPieceTokens(*table, c.piece), c.tokens) << base::Quote(c.piece);
    size_t chunked = countChunkedPiece(*table, c.piece);
    EXPECT_EQ(chunked, c.tokens) << base::Quote(c.piece);
  }
}

// The chunks (when they do not give up) and the counter itself count `piece` as merging
// it whole does.
void expectCountedAsMergedWhole(const RankTable& table, const std::string& piece) {
  const size_t heap = countHeapPiece(table, piece);
  if (size_t chunked = countChunkedPiece(table, piece); chunked != SIZE_MAX) {
    ASSERT_EQ(chunked, heap) << base::Quote(piece);
  }
  ASSERT_EQ(CountPieceTokens(table, piece), heap) << base::Quote(piece);
}

// Pieces of CJK text drawn from more characters than the per-thread memo of characters
// holds, and than it gives indices for, count as merged whole: characters it dropped, and
// pairs asked again after its indices were given out anew, come back right. Kana and
// punctuation join some neighbours into tokens of their own.
TEST(BpeTest, PiecesOfManyDistinctCharactersCountAsMergedWhole) {
  auto table = RankTable::Open(EmbeddedRankTable());
  ASSERT_TRUE(table.has_value());
  auto utf8 = [](char32_t cp) {
    std::string out;
    if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
    } else {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3F));
    }
    out += char(0x80 | (cp & 0x3F));
    return out;
  };
  std::mt19937 gen(13);
  for (int round = 0; round < 3000; ++round) {
    std::string piece;
    const size_t chars = 2 + gen() % 40;
    for (size_t i = 0; i < chars; ++i) {
      const uint32_t kind = gen() % 8;
      if (kind == 0) piece += utf8(0x3041 + gen() % 90);       // hiragana
      else if (kind == 1) piece += utf8(0x0430 + gen() % 32);  // Cyrillic, two bytes
      else if (kind == 2) piece += utf8(0x4E00 + gen() % 64);  // common Han, often paired
      else piece += utf8(0x4E00 + gen() % 6000);               // rarer Han
    }
    ASSERT_NO_FATAL_FAILURE(expectCountedAsMergedWhole(*table, piece));
  }
}

// Long pieces made of the table's own words of several Han characters, and of their
// pieces, join chunks again and again, a joined chunk at times with the one before it
// too: they count as merged whole, however far back a cut was kept.
TEST(BpeTest, PiecesOfHanWordsCountAsMergedWhole) {
  auto table = RankTable::Open(EmbeddedRankTable());
  ASSERT_TRUE(table.has_value());
  auto han = [](std::string_view s) {
    if (s.size() < 6 || s.size() % 3 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 3) {
      const auto lead = uint8_t(s[i]);
      if (lead < 0xE4 || lead > 0xE9 || (uint8_t(s[i + 1]) & 0xC0) != 0x80 ||
          (uint8_t(s[i + 2]) & 0xC0) != 0x80)
        return false;
    }
    return true;
  };
  std::vector<std::string> words;
  for (uint32_t r = 0; r < table->TokenCount(); ++r)
    if (han(table->Token(r))) words.emplace_back(table->Token(r));
  ASSERT_GT(words.size(), 1000u);
  std::mt19937 gen(19);
  for (int round = 0; round < 400; ++round) {
    std::string piece;
    const size_t n = 12 + gen() % (round < 300 ? 60 : 3000);
    while (piece.size() < n) {
      const std::string& w = words[gen() % (round % 2 ? 200 : words.size())];
      // A word whole, or from its second character: its ends then meet other words'.
      piece += gen() % 3 ? w : w.substr(3);
    }
    ASSERT_NO_FATAL_FAILURE(expectCountedAsMergedWhole(*table, piece));
  }
}

// The memos of characters and their pairs hold one table's answers at a time: counting
// with another table in between changes no count.
TEST(BpeTest, MemosOfCharactersAnswerForTheirOwnTable) {
  auto real = RankTable::Open(EmbeddedRankTable());
  ASSERT_TRUE(real.has_value());
  auto blob = BuildRankTable(rankList({"\xad\xe6", "\xe4\xb8"}));
  ASSERT_TRUE(blob.has_value());
  auto test = RankTable::Open(*blob);
  ASSERT_TRUE(test.has_value());
  const std::string zhong = "\xe4\xb8\xad", wen = "\xe6\x96\x87";
  const std::string piece = zhong + wen + zhong + zhong + wen;
  const size_t in_real = countHeapPiece(*real, piece), in_test = countHeapPiece(*test, piece);
  ASSERT_NE(in_real, in_test);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(countChunkedPiece(*real, piece), in_real);
    EXPECT_EQ(countChunkedPiece(*test, piece), in_test);
  }
}

// A piece longer than kLongPiece is cut only where no token can span the cut: "wxy"
// repeated splits cleanly between y and w, but not between x and y, where the single
// bytes make no token yet "wx" and "y" make "wxy"; "cb" repeated splits nowhere and is
// merged whole.
TEST(BpeTest, ALongPieceIsCutOnlyWhereNoTokenCanSpanTheCut) {
  auto blob = BuildRankTable(rankList({"wx", "wxy", "cbc", "cb"}));
  ASSERT_TRUE(blob.has_value());
  auto table = RankTable::Open(*blob);
  ASSERT_TRUE(table.has_value());
  std::string wxy, cb;
  for (int i = 0; i < 20000; ++i) wxy += "wxy";
  for (int i = 0; i < 20000; ++i) cb += "cb";
  struct tc {
    std::string piece;
    size_t tokens;
  };
  for (const auto& c : std::vector<tc>{{wxy, 20000},
                                       {"x" + wxy, 20001},
                                       {wxy.substr(1) + "w", 20002},  // x|y|wxy...|w
                                       {cb + "c", 20001}}) {
    ASSERT_GT(c.piece.size(), kLongPiece);
    EXPECT_EQ(countLongPiece(*table, c.piece), c.tokens) << c.piece.substr(0, 8);
    EXPECT_EQ(CountPieceTokens(*table, c.piece), c.tokens) << c.piece.substr(0, 8);
  }
}

// Long pieces of the real table count the same cut into chunks as merged whole.
TEST(BpeTest, ALongPieceCountsAsWhenMergedWhole) {
  auto table = RankTable::Open(EmbeddedRankTable());
  ASSERT_TRUE(table.has_value());
  std::mt19937 gen(11);
  const std::vector<std::string> alphabets = {
      "abcdefghijklmnopqrstuvwxyz",
      "0123456789abcdef",
      "aab",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      "\xe4\xb8\xad\xe6\x96\x87\xe3\x81\x82",
      "=-"};
  for (size_t round = 0; round < 2 * alphabets.size(); ++round) {
    const std::string& alphabet = alphabets[round % alphabets.size()];
    std::string piece;
    size_t n = kLongPiece + 1 + gen() % (3 * kLongPiece);
    while (piece.size() < n) {
      if (alphabet[0] == '\xe4') {  // whole characters of three bytes
        size_t c = gen() % 3;
        piece += alphabet.substr(3 * c, 3);
      } else {
        piece += alphabet[gen() % alphabet.size()];
      }
    }
    const size_t heap = countHeapPiece(*table, piece);
    ASSERT_EQ(countLongPiece(*table, piece), heap) << alphabet << " " << piece.size();
    ASSERT_EQ(CountPieceTokens(*table, piece), heap) << alphabet << " " << piece.size();
  }
}

TEST(PretokenizeTest, PiecesCoverEveryByteEvenOfBrokenUtf8) {
  for (std::string_view text :
       {std::string_view("Hello, world! It's 2026.\r\n\tDone   "),
        std::string_view("a\xff\xfe b\xc3"),
        std::string_view("\xe4\xb8\xad\xe6\x96\x87 \x80\x80\x80 text"),
        std::string_view("\xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf \xe0\x80\xaf")}) {
    std::string joined;
    for (auto piece : pretokenize(text)) {
      EXPECT_FALSE(piece.empty());
      joined += piece;
    }
    EXPECT_EQ(joined, text);
  }
  // A run of bytes that are not UTF-8 (here a surrogate, a code point past U+10FFFF and
  // overlong forms) is a piece of its own, and ends the white space before it.
  EXPECT_EQ(pretokenize("a\xff\xfe b\xc3"),
            (std::vector<std::string_view>{"a", "\xff\xfe", " b", "\xc3"}));
  EXPECT_EQ(pretokenize("x  \xed\xa0\x80y"),
            (std::vector<std::string_view>{"x", "  ", "\xed\xa0\x80", "y"}));
  EXPECT_GT(realTokenizer().Count("a\xff\xfe b\xc3"), 3);
}

// The pieces of the published pattern, case by case.
TEST(PretokenizeTest, SplitsAsTheEncodingsPatternDoes) {
  using pieces = std::vector<std::string_view>;
  struct tc {
    std::string_view text;
    pieces want;
  };
  const std::vector<tc> cases = {
      {"Hello world's  end\n\n", {"Hello", " world's", " ", " end", "\n\n"}},
      {"HELLOworld", {"HELLOworld"}},
      {"helloWORLD", {"hello", "WORLD"}},
      {"I'M you'LL it'\xc5\xbf they'Re x'v",
       {"I'M", " you'LL", " it'\xc5\xbf", " they'Re", " x", "'v"}},
      {"\"quoted\" (x)", {"\"quoted", "\"", " (", "x", ")"}},
      {"12345 1.5", {"123", "45", " ", "1", ".", "5"}},
      {"a !!\n\n/b", {"a", " !!\n\n/", "b"}},
      {"x \t\n  \ny", {"x", " \t\n  \n", "y"}},
      {"x   y", {"x", "  ", " y"}},
      {"x   ", {"x", "   "}},
      // U+0085 is white space, U+FEFF is not.
      {"a\xc2\x85 b", {"a", "\xc2\x85", " b"}},
      {"\xc2\x85's", {"\xc2\x85", "'s"}},
      {"\xef\xbb\xbf's", {"\xef\xbb\xbf'", "s"}},
      // A mark leads or joins a word; a mark after capitals ends them lower-case.
      {"\xcc\x81"
       "abc",
       {"\xcc\x81"
        "abc"}},
      {"AB\xcc\x81"
       "c",
       {"AB\xcc\x81"
        "c"}},
      // Letters of Unicode 15 and 16 (Kawi, Egyptian hieroglyphs extended) are letters;
      // an Ol Onal digit is a number.
      {"\xf0\x91\xbc\x90's", {"\xf0\x91\xbc\x90's"}},
      {"\xf0\x93\xb1\xad'S", {"\xf0\x93\xb1\xad'S"}},
      {"\xf0\x9e\x97\xb2\xf0\x9e\x97\xb3\xf0\x9e\x97\xb4\xf0\x9e\x97\xb5",
       {"\xf0\x9e\x97\xb2\xf0\x9e\x97\xb3\xf0\x9e\x97\xb4", "\xf0\x9e\x97\xb5"}},
      {"\xe4\xb8\xad\xe6\x96\x87\xef\xbc\x8c", {"\xe4\xb8\xad\xe6\x96\x87", "\xef\xbc\x8c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pretokenize(c.text), c.want) << base::Quote(c.text);
}

// The pieces PCRE2 matches with the published pattern, one match after another.
std::vector<std::string> piecesByPcre2(std::string_view text) {
  static constexpr char kPattern[] =
      R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+)"
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
      R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*)"
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
      R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  int code = 0;
  PCRE2_SIZE at = 0;
  static pcre2_code* re =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                    PCRE2_UTF | PCRE2_UCP, &code, &at, nullptr);
  if (re == nullptr) {
    ADD_FAILURE() << "pattern error " << code << " at " << at;
    return {};
  }
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(re, nullptr), &pcre2_match_data_free);
  std::vector<std::string> out;
  for (PCRE2_SIZE from = 0; from < text.size();) {
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                         PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (rc < 0) {
      ADD_FAILURE() << "no piece at " << from << " of " << base::Quote(text);
      break;
    }
    const PCRE2_SIZE end = pcre2_get_ovector_pointer(match.get())[1];
    out.emplace_back(text.substr(from, end - from));
    from = end;
  }
  return out;
}

// Runs of ASCII letters are scanned eight bytes at a time; wherever such a run ends (in
// the middle of a word of eight bytes, at its edge, at the end of the text, or against
// a letter or mark of another script, which belongs to both classes of a word), the
// pieces are those of the pattern as PCRE2 matches it. Only characters whose classes
// are the same in PCRE2's Unicode tables and in Unicode 16 are drawn.
TEST(PretokenizeTest, RunsOfAsciiLettersSplitAsThePatternMatches) {
  const std::vector<std::string_view> fragments = {
      "a", "Z", "abcdefg", "ABCDEFGH", "abcdefghi", "QWERTYUIOPASDFG", "mixedCaseRun",
      "XYZabcdefghijklmnopq", "0", "123456789", "'s", "'LL", "'re", "'", " ", "  ", "\t",
      "\n", "\r\n", "/", "+", "=", "{\"", "_", "-",
      "\xc3\xa9",          // e acute, Ll
      "\xc3\x89",          // E acute, Lu
      "\xcc\x81",          // combining acute, Mn: in both classes
      "\xca\xb0",          // modifier letter small h, Lm: in both classes
      "\xe4\xb8\xad",      // a Han character, Lo
      "\xd0\x9f\xd1\x80",  // Cyrillic, Lu Ll
      "\xd9\xa3",          // Arabic-Indic three, Nd
      "\xc2\xa0",          // no-break space
      "\xe2\x80\x94",      // em dash, Pd
  };

  std::mt19937 gen(16);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t parts = 1 + gen() % 12;
    for (size_t k = 0; k < parts; ++k) text += fragments[gen() % fragments.size()];
    const std::vector<std::string_view> got = pretokenize(text);
    const std::vector<std::string> want = piecesByPcre2(text);
    ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << base::Quote(text);
  }
}

TEST(PretokenizeTest, CharacterClassesAreUnicode16s) {
  struct tc {
    char32_t cp;
    CharClass want;
  };
  for (const auto& c : std::vector<tc>{{U'a', kClassLower},
                                       {U'Z', kClassUpper},
                                       {0x01C5, kClassUpper},   // Lt
                                       {0x02B0, kClassLetter},  // Lm
                                       {0x4E2D, kClassLetter},  // Lo
                                       {0x0301, kClassMark},
                                       {0x0663, kClassNumber},
                                       {0x2167, kClassNumber},  // Nl
                                       {0x0085, kClassSpace},
                                       {0x3000, kClassSpace},
                                       {0xFEFF, kClassOther},
                                       {0x180E, kClassOther},
                                       {U'\n', kClassNewline},
                                       {0x11F10, kClassLetter},  // Kawi, Unicode 15
                                       {0x13C6D, kClassLetter},  // Egyptian hieroglyph, 16
                                       {0x1E5D0, kClassLetter},  // Ol Onal, 16
                                       {0x1E5F2, kClassNumber},
                                       {0x10940, kClassOther},  // Sidetic, only in 17
                                       {0x10FFFF, kClassOther}})
    EXPECT_EQ(ClassOf(c.cp), c.want) << std::hex << uint32_t(c.cp);
}

}  // namespace
}  // namespace qov::metrics::tokenizer
