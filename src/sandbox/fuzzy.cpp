/*
 * Decides which texts contain a query in order, scores them by their best alignment, and exposes
 * this to scripts as a native function. FuzzyFind decodes the texts to code points, drops those
 * that fail the subsequence test and scores the rest. fuzzyImpl converts the script's arguments,
 * exports the items to host values, picks the candidates, calls FuzzyFind and parses the ranked
 * result back into the VM as JSON. A native function that returns false ends the script's call,
 * usually with an exception pending.
 */
#include "sandbox/fuzzy.h"

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "sandbox/json_form.h"
#include "sandbox/vm/engine.h"
#include "sandbox/vm/vm.h"

namespace qov::sandbox {
namespace {

constexpr int kMatch = 16;
constexpr int kBoundary = 12;
constexpr int kAdjacent = 20;
constexpr int kSameCase = 1;
constexpr int kGapInner = 2;
constexpr int kGapLeading = 1;
constexpr int kMaxLeadingPenalty = 12;
// Marks an impossible alignment. A quarter of INT_MIN lies far below any real score and leaves
// room for arithmetic without overflow.
constexpr int kNone = INT_MIN / 4;

char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign, which sits among the Latin-1 capitals but has no small form.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    // The small form of this letter lies back in Latin-1, outside the pairing used for the rest of
    // the block.
    if (c == 0x178) return 0xFF;
    // Capitals and small letters alternate here, but the parity flips between ranges: 0x100 is a
    // capital and folds to 0x101, while 0x141 is a capital and folds to 0x142.
    bool even_capitals = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if ((even_capitals && c % 2 == 0) || (odd_capitals && c % 2 == 1)) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  // These capitals lie 0x50 below their small letters, not 0x20: 0x401 folds to 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

bool isAsciiLower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool isAsciiUpper(char32_t c) { return c >= 'A' && c <= 'Z'; }
// Letters and digits; anything beyond ASCII counts as a letter.
bool isWordChar(char32_t c) {
  return c >= 0x80 || isAsciiLower(c) || isAsciiUpper(c) || (c >= '0' && c <= '9');
}

// Working on code points makes a position one character, so a skipped two-byte letter costs one
// gap step, not two.
std::u32string runes(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    auto [rune, len] = base::DecodeRune(text, pos);
    out.push_back(rune);
    pos += len;
  }
  return out;
}

bool isSubsequence(const std::u32string& query, const std::u32string& text) {
  // Taking the earliest match is enough to decide whether any alignment exists; finding the best
  // one is left to score.
  size_t i = 0;
  for (size_t j = 0; j < text.size() && i < query.size(); ++j)
    if (fold(query[i]) == fold(text[j])) ++i;
  return i == query.size();
}

// The best alignment's score, or kNone.
int score(const std::u32string& query, const std::u32string& text) {
  // Needs a non-empty query that is a subsequence of the text, which FuzzyFind ensures. After row
  // i, prev[j] is the best score of the query up to character i with that character placed exactly
  // at j. Two rows suffice, so memory grows with the text only, while time grows with query length
  // times text length.
  const size_t n = text.size();
  std::vector<int> boundary(n);
  for (size_t j = 0; j < n; ++j)
    boundary[j] =
        j == 0 || !isWordChar(text[j - 1]) || (isAsciiLower(text[j - 1]) && isAsciiUpper(text[j]));
  auto matchScore = [&](size_t i, size_t j) {
    return kMatch + (boundary[j] ? kBoundary : 0) + (query[i] == text[j] ? kSameCase : 0);
  };
  std::vector<int> prev(n, kNone), cur(n, kNone);
  // The leading penalty is capped, so a first match at position 5 loses 5 and one at position 500
  // loses 12.
  for (size_t j = 0; j < n; ++j)
    if (fold(query[0]) == fold(text[j]))
      prev[j] = matchScore(0, j) - std::min<int>(int(j) * kGapLeading, kMaxLeadingPenalty);
  for (size_t i = 1; i < query.size(); ++i) {
    // gapped = max over k <= j-2 of prev[k] - kGapInner * (j-1-k).
    int gapped = kNone;
    for (size_t j = 0; j < n; ++j) {
      // The candidate at j-2 enters before the deduction, so it pays for the one character it
      // skips, while older candidates pay for one more. For "ab" in "a_b", prev[0] is 29, gapped
      // becomes 27 at j = 2, and the match on b adds 29 for a total of 56.
      if (j >= 2 && prev[j - 2] != kNone) gapped = std::max(gapped, prev[j - 2]);
      if (j >= 2 && gapped != kNone) gapped -= kGapInner;
      int best = kNone;
      if (j >= 1 && prev[j - 1] != kNone) best = prev[j - 1] + kAdjacent;
      if (gapped != kNone) best = std::max(best, gapped);
      // Every cell is written, also with kNone, because after the swap cur still holds values from
      // an older row.
      cur[j] = (best != kNone && fold(query[i]) == fold(text[j])) ? best + matchScore(i, j) : kNone;
    }
    std::swap(prev, cur);
  }
  // The best alignment may end anywhere, so characters after the last match cost nothing.
  return *std::max_element(prev.begin(), prev.end());
}

// A text argument the way the script converts it; false with the exception pending.
bool toText(vm::Vm& vm, JS::HandleValue value, std::string& out) {
  JSString* text = JS::ToString(vm.cx(), value);
  if (!text) return false;
  out = vm.Utf8(text);
  return true;
}

bool emptyArray(vm::Vm& vm, JS::CallArgs& args) {
  JSObject* array = JS::NewArrayObject(vm.cx(), 0);
  if (!array) return false;
  args.rval().setObject(*array);
  return true;
}

bool fuzzyImpl(vm::Vm& vm, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 2) return emptyArray(vm, args);
  std::string query;
  if (!toText(vm, args[0], query)) return false;
  // Tested after the query's conversion, so a throwing toString reaches the script even when the
  // items are null.
  if (query.empty() || args[1].isNullOrUndefined()) return emptyArray(vm, args);
  std::optional<std::string> key;
  if (args.length() >= 3 && !args[2].isNullOrUndefined()) {
    key.emplace();
    if (!toText(vm, args[2], *key)) return false;
  }

  // The candidates below are pointers into this export, so it has to outlive the building of the
  // result.
  auto exported = vm.Export(args[1]);
  if (!exported) {
    // An interrupted VM is already being stopped for another reason, which must not be overwritten
    // with a limit error.
    if (!vm.Interrupted()) vm.LimitExceeded(exported.error());
    return false;
  }
  const vm::HostValue& items = exported->Root();
  if (items.kind != vm::HostKind::kList || items.list->items.empty()) return emptyArray(vm, args);

  // buildMatchStrings: the candidates and the text each is matched by.
  std::vector<const vm::HostValue*> candidates;
  // Runs parallel to candidates, so a match's index is valid for both.
  std::vector<std::string> texts;
  for (const vm::HostValue& item : items.list->items) {
    if (!key) {
      if (item.kind != vm::HostKind::kText) continue;
      candidates.push_back(&item);
      texts.push_back(*item.text);
      continue;
    }
    if (item.kind != vm::HostKind::kMap) continue;
    for (const auto& [name, value] : item.map->entries)
      if (name == *key && value.kind == vm::HostKind::kText) {
        candidates.push_back(&item);
        texts.push_back(*value.text);
        break;
      }
  }
  if (candidates.empty()) return emptyArray(vm, args);

  // Building JSON text and parsing it in the VM is what makes each returned item a fresh copy.
  std::string json = "[";
  for (const FuzzyMatch& match : FuzzyFind(query, texts)) {
    if (json.size() > 1) json += ',';
    json += "{\"item\":";
    if (AppendJson(json, *candidates[match.index],
                   {.lenient = true, .max_bytes = vm.HeapLimit()})) {
      vm.LimitExceeded(vm::MemoryLimitError(vm.HeapLimit()));
      return false;
    }
    json += ",\"score\":" + std::to_string(match.score) + "}";
  }
  json += "]";
  JS::RootedString text(vm.cx(), vm.NewString(json));
  return text && JS_ParseJSON(vm.cx(), text, args.rval());
}

}  // namespace

std::vector<FuzzyMatch> FuzzyFind(std::string_view query, const std::vector<std::string>& texts) {
  std::vector<FuzzyMatch> matches;
  const std::u32string q = runes(query);
  // score reads query[0], so an empty query has to leave here.
  if (q.empty()) return matches;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::u32string t = runes(texts[i]);
    if (!isSubsequence(q, t)) continue;
    matches.push_back({i, score(q, t)});
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const FuzzyMatch& a, const FuzzyMatch& b) { return a.score > b.score; });
  return matches;
}

syncFunc NewFuzzyFunc() { return &fuzzyImpl; }

}  // namespace qov::sandbox
