// The parsed form of a template, shared by expansion (uri_template.cpp) and matching
// (match.cpp). Not for use outside this module.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qov::uritemplate::detail {

enum class Operator : uint8_t {
  kSimple,
  kReserved,
  kFragment,
  kLabel,
  kPath,
  kParam,
  kQuery,
  kContinuation,
};

// How an operator introduces, joins and names its values.
struct OperatorInfo {
  char symbol;                // as written after '{'; '\0' for kSimple
  std::string_view first;     // written before the first defined value
  char separator;             // between values, and between an exploded value's members
  bool named;                 // values are written as name=value
  std::string_view if_empty;  // written after the name when the value is empty
  bool allow_reserved;        // reserved characters and %-triplets in values are kept
};
const OperatorInfo& Info(Operator op);

inline bool IsQuery(Operator op) { return op == Operator::kQuery || op == Operator::kContinuation; }

struct VarSpec {
  std::string name;     // as written (may hold %-triplets)
  uint32_t prefix = 0;  // 0 when there is no prefix modifier
  bool explode = false;
};

struct Literal {
  std::string raw;       // as written
  std::string expanded;  // with the characters a URI cannot hold percent-encoded
};
struct Expression {
  Operator op = Operator::kSimple;
  std::vector<VarSpec> vars;
};
using Part = std::variant<Literal, Expression>;

// The matcher: a nondeterministic automaton over the URI's bytes. Transitions of a
// state are kept in priority order. A kSkip or kRun transition consumes nothing or a
// variable amount and always leads to a higher-numbered state, so states can be
// evaluated from last to first at each position without cycles.
using ByteSet = std::bitset<256>;

inline constexpr uint32_t kUnbounded = UINT32_MAX - 1;

struct Transition {
  enum class Kind : uint8_t {
    kByte,  // one byte from `bytes`
    kSkip,  // nothing
    kRun,   // a run of units (bytes from `bytes`, or %-triplets) of at most max_units
            // characters; always the last transition of its state
  };
  // What the consumed text means for the variable occurrence `slot`.
  enum class Action : uint8_t {
    kNone,
    kKey,         // the run is a member's name
    kValue,       // the run is a value (or an exploded value's member)
    kEmptyValue,  // a named value written without "=value"
  };
  Kind kind = Kind::kByte;
  Action action = Action::kNone;
  uint32_t target = 0;
  int32_t slot = -1;
  uint32_t max_units = kUnbounded;  // kRun only
  uint32_t run_index = 0;           // kRun only: 0..runs-1
  ByteSet bytes;
};

struct Nfa {
  std::vector<Transition> transitions;
  std::vector<uint32_t> first;  // state s owns transitions [first[s], first[s + 1])
  uint32_t runs = 0;            // number of kRun transitions
  uint32_t start = 0;
  uint32_t accept = 0;
  uint32_t States() const { return static_cast<uint32_t>(first.size() - 1); }
};

// One occurrence of a variable in the template; occurrences are numbered in order.
struct Slot {
  std::string name;
  Operator op = Operator::kSimple;
  uint32_t prefix = 0;
  bool explode = false;
};

struct Compiled {
  std::string text;
  std::vector<Part> parts;
  std::vector<Slot> slots;
  Nfa nfa;
};

Nfa BuildNfa(const std::vector<Part>& parts);
std::optional<std::map<std::string, std::string>> MatchUri(const Compiled& compiled,
                                                           std::string_view uri);

inline bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int HexValue(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
// The first `n` characters of `text` (an invalid UTF-8 byte counts as one character).
std::string_view FirstChars(std::string_view text, uint32_t n);

}  // namespace qov::uritemplate::detail
