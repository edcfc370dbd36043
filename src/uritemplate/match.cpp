// Reverse matching: which values, expanded, give this URI?
//
// The template compiles (once, at parse time) to an automaton over bytes whose runs stand
// for variable values. Matching first computes, from the end of the URI backwards, which
// states at which positions can still reach the end (a table of (length + 1) x states
// bits), then walks forward once from the start, at each step taking the first transition
// in priority order that keeps the end reachable. No split is ever tried twice, so the
// work is linear in the URI for a given template.
//
// A run of a value's units (bytes of its class, or %-triplets) is one transition rather
// than a loop of states, so a prefix modifier of 9999 characters costs no more than none:
// while filling the table, each run transition keeps, for the last few positions, the
// fewest characters it must take from there to reach a position where its target state
// can go on.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/check.h"
#include "uritemplate/compiled.h"

namespace qov::uritemplate::detail {

namespace {

using Action = Transition::Action;
using Kind = Transition::Kind;

// The most (uri length + 1) x states cells a match may examine: 8 MiB of table.
constexpr uint64_t kMaxCells = uint64_t{1} << 26;
constexpr uint32_t kNever = UINT32_MAX;

// Bytes a URI may carry in a value, '%' aside (triplets are matched as units).
ByteSet valueBytesExcept(std::string_view excluded) {
  ByteSet set;
  for (int c = 0x21; c < 0x100; ++c)
    if (c != 0x7F && c != '%') set.set(c);
  for (char c : excluded) set.reset(static_cast<unsigned char>(c));
  return set;
}

ByteSet valueClass(Operator op) {
  switch (op) {
    case Operator::kSimple:
      return valueBytesExcept("/?#,");
    case Operator::kReserved:
    case Operator::kFragment:
      return valueBytesExcept("");
    case Operator::kLabel:
      return valueBytesExcept("./?#");
    case Operator::kPath:
      return valueBytesExcept("/?#");
    case Operator::kParam:
      return valueBytesExcept(";/?#");
    case Operator::kQuery:
    case Operator::kContinuation:
      return valueBytesExcept("&#");
  }
  return {};
}

// The names an exploded associative value gives its members.
ByteSet keyClass(Operator op) {
  return op == Operator::kParam ? valueBytesExcept(";/?#=") : valueBytesExcept("&#=");
}

ByteSet one(unsigned char c) {
  ByteSet set;
  set.set(c);
  return set;
}
ByteSet hexEitherCase(unsigned char c) {
  ByteSet set;
  set.set(c);
  if (c >= 'a' && c <= 'f') set.set(c - 'a' + 'A');
  if (c >= 'A' && c <= 'F') set.set(c - 'A' + 'a');
  return set;
}

class Builder {
 public:
  uint32_t NewState() {
    out_.emplace_back();
    return static_cast<uint32_t>(out_.size() - 1);
  }
  void Byte(uint32_t from, ByteSet bytes, uint32_t to) {
    Transition t;
    t.kind = Kind::kByte;
    t.target = to;
    t.bytes = bytes;
    out_[from].push_back(t);
  }
  void Skip(uint32_t from, uint32_t to, Action action = Action::kNone, int32_t slot = -1) {
    Transition t;
    t.kind = Kind::kSkip;
    t.target = to;
    t.action = action;
    t.slot = slot;
    out_[from].push_back(t);
  }
  void Run(uint32_t from, ByteSet bytes, uint32_t max_units, Action action, int32_t slot,
           uint32_t to) {
    Transition t;
    t.kind = Kind::kRun;
    t.target = to;
    t.bytes = bytes;
    t.max_units = max_units;
    t.action = action;
    t.slot = slot;
    t.run_index = runs_++;
    out_[from].push_back(t);
  }
  // Exactly the bytes of `text`; returns the state after them.
  uint32_t Chain(uint32_t from, std::string_view text) {
    for (char c : text) {
      uint32_t next = NewState();
      Byte(from, one(static_cast<unsigned char>(c)), next);
      from = next;
    }
    return from;
  }

  Nfa Finish(uint32_t start, uint32_t accept) {
    Nfa nfa;
    nfa.start = start;
    nfa.accept = accept;
    nfa.runs = runs_;
    for (uint32_t s = 0; s < out_.size(); ++s) {
      nfa.first.push_back(static_cast<uint32_t>(nfa.transitions.size()));
      for (size_t k = 0; k < out_[s].size(); ++k) {
        const Transition& t = out_[s][k];
        // The evaluation order and the cost of the forward walk rest on these.
        bool forward = t.kind == Kind::kByte || t.target > s;
        bool run_last = t.kind != Kind::kRun || k + 1 == out_[s].size();
        QOV_CHECK(forward && run_last,
                  fmt::format("uritemplate: malformed automaton at state {}", s));
        nfa.transitions.push_back(t);
      }
    }
    nfa.first.push_back(static_cast<uint32_t>(nfa.transitions.size()));
    return nfa;
  }

 private:
  std::vector<std::vector<Transition>> out_;
  uint32_t runs_ = 0;
};

constexpr char kLowerHex[] = "0123456789abcdef";

uint32_t literalStates(Builder& b, uint32_t cur, std::string_view raw) {
  for (size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    uint32_t next = b.NewState();
    if (c == '%') {
      // A triplet of the template: its hex digits in either case.
      uint32_t h1 = b.NewState(), h2 = b.NewState();
      b.Byte(cur, one('%'), h1);
      b.Byte(h1, hexEitherCase(static_cast<unsigned char>(raw[i + 1])), h2);
      b.Byte(h2, hexEitherCase(static_cast<unsigned char>(raw[i + 2])), next);
      i += 3;
    } else if (c >= 0x80) {
      // Non-ASCII: as written, or percent-encoded as expansion writes it.
      uint32_t h1 = b.NewState(), h2 = b.NewState();
      b.Byte(cur, one(c), next);
      b.Byte(cur, one('%'), h1);
      b.Byte(h1, hexEitherCase(static_cast<unsigned char>(kLowerHex[c >> 4])), h2);
      b.Byte(h2, hexEitherCase(static_cast<unsigned char>(kLowerHex[c & 15])), next);
      ++i;
    } else {
      b.Byte(cur, one(c), next);
      ++i;
    }
    cur = next;
  }
  return cur;
}

// One variable's text after its operator's prefix or separator, from `entry`; returns the
// state after it.
uint32_t itemStates(Builder& b, uint32_t entry, const OperatorInfo& info, Operator op,
                    const VarSpec& var, int32_t slot) {
  const ByteSet values = valueClass(op);
  const uint32_t max_units = var.prefix ? var.prefix : kUnbounded;
  if (!info.named) {
    if (!var.explode) {
      uint32_t exit = b.NewState();
      b.Run(entry, values, max_units, Action::kValue, slot, exit);
      return exit;
    }
    uint32_t more = b.NewState();
    b.Run(entry, values, kUnbounded, Action::kValue, slot, more);
    uint32_t exit = b.NewState();
    b.Skip(more, exit);
    b.Byte(more, one(static_cast<unsigned char>(info.separator)), entry);
    return exit;
  }
  // name[=value]; exploded: members name[=value] under the variable's name or any other.
  uint32_t named = b.Chain(entry, var.name);
  if (var.explode) b.Run(entry, keyClass(op), kUnbounded, Action::kKey, slot, named);
  uint32_t value = b.NewState();
  uint32_t done = b.NewState();
  b.Byte(named, one('='), value);
  b.Skip(named, done, Action::kEmptyValue, slot);
  b.Run(value, values, var.explode ? kUnbounded : max_units, Action::kValue, slot, done);
  if (!var.explode) return done;
  uint32_t exit = b.NewState();
  b.Skip(done, exit);
  b.Byte(done, one(static_cast<unsigned char>(info.separator)), entry);
  return exit;
}

// An expression whose values come in template order, each one optional.
uint32_t positionalStates(Builder& b, uint32_t cur, const Expression& expr, int32_t& slot) {
  const OperatorInfo& info = Info(expr.op);
  // none: nothing written yet; some: at least one value written (the next needs a separator).
  uint32_t none = cur;
  std::optional<uint32_t> some;
  for (const VarSpec& var : expr.vars) {
    uint32_t entry = b.NewState();
    if (info.first.empty())
      b.Skip(none, entry);
    else
      b.Byte(none, one(static_cast<unsigned char>(info.first[0])), entry);
    if (some) b.Byte(*some, one(static_cast<unsigned char>(info.separator)), entry);
    uint32_t after = itemStates(b, entry, info, expr.op, var, slot++);
    uint32_t none_next = b.NewState();
    b.Skip(none, none_next);
    if (some) b.Skip(*some, after);
    none = none_next;
    some = after;
  }
  uint32_t exit = b.NewState();
  b.Skip(none, exit);
  b.Skip(*some, exit);
  return exit;
}

// Adjacent query expressions: '?' (or '&') then name[=value] parameters joined by '&',
// in any order.
uint32_t queryStates(Builder& b, uint32_t cur, const std::vector<const Expression*>& exprs,
                     int32_t& slot) {
  ByteSet lead = one(static_cast<unsigned char>(Info(exprs[0]->op).symbol));
  for (const Expression* e : exprs)
    if (e->op == Operator::kContinuation) lead.set('&');
  const ByteSet values = valueClass(Operator::kQuery);
  uint32_t param = b.NewState();
  b.Byte(cur, lead, param);
  struct Pending {
    uint32_t named, value;
    int32_t slot;
    uint32_t max_units;
  };
  std::vector<Pending> pending;
  int32_t catch_all = -1;
  for (const Expression* e : exprs) {
    for (const VarSpec& var : e->vars) {
      uint32_t named = b.Chain(param, var.name);
      uint32_t value = b.NewState();
      b.Byte(named, one('='), value);
      pending.push_back({named, value, slot, var.prefix && !var.explode ? var.prefix : kUnbounded});
      if (var.explode && catch_all < 0) catch_all = slot;
      ++slot;
    }
  }
  if (catch_all >= 0) {
    uint32_t named = b.NewState();
    b.Run(param, keyClass(Operator::kQuery), kUnbounded, Action::kKey, catch_all, named);
    uint32_t value = b.NewState();
    b.Byte(named, one('='), value);
    pending.push_back({named, value, catch_all, kUnbounded});
  }
  uint32_t done = b.NewState();
  for (const Pending& p : pending) {
    b.Skip(p.named, done, Action::kEmptyValue, p.slot);
    b.Run(p.value, values, p.max_units, Action::kValue, p.slot, done);
  }
  uint32_t exit = b.NewState();
  b.Byte(done, one('&'), param);
  b.Skip(done, exit);
  b.Skip(cur, exit);
  return exit;
}

// A value unit at `p`: a %-triplet, or one byte of `bytes`. Returns its length (0: none).
size_t unitLength(std::string_view uri, size_t p, const ByteSet& bytes) {
  if (p >= uri.size()) return 0;
  auto c = static_cast<unsigned char>(uri[p]);
  if (c == '%') return p + 2 < uri.size() && IsHex(uri[p + 1]) && IsHex(uri[p + 2]) ? 3 : 0;
  return bytes.test(c) ? 1 : 0;
}
// Whether the unit starts a character (UTF-8 continuation bytes do not).
uint32_t unitWeight(std::string_view uri, size_t p, size_t length) {
  if (length == 3) return HexValue(uri[p + 1]) >> 2 == 2 ? 0 : 1;
  return (static_cast<unsigned char>(uri[p]) & 0xC0) == 0x80 ? 0 : 1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

class Table {
 public:
  Table(size_t positions, uint32_t states)
      : words_((states + 63) / 64), bits_(positions * words_) {}
  bool Test(size_t p, uint32_t s) const { return bits_[p * words_ + s / 64] >> (s % 64) & 1; }
  void Set(size_t p, uint32_t s) { bits_[p * words_ + s / 64] |= uint64_t{1} << (s % 64); }

 private:
  size_t words_;
  std::vector<uint64_t> bits_;
};

// Fills the table: bit (p, s) says state s at position p can reach the accepting state at
// the end of the URI.
void fill(const Nfa& nfa, std::string_view uri, Table& table) {
  const size_t n = uri.size();
  // fewest[run * 4 + p % 4]: fewest characters run `run` must take from p; a unit is at
  // most 3 bytes long, so 4 positions of history suffice.
  std::vector<uint32_t> fewest(size_t{nfa.runs} * 4, kNever);
  for (size_t p = n + 1; p-- > 0;) {
    for (uint32_t s = nfa.States(); s-- > 0;) {
      bool ok = s == nfa.accept && p == n;
      for (uint32_t k = nfa.first[s]; k < nfa.first[s + 1]; ++k) {
        const Transition& t = nfa.transitions[k];
        switch (t.kind) {
          case Kind::kByte:
            ok = ok || (p < n && t.bytes.test(static_cast<unsigned char>(uri[p])) &&
                        table.Test(p + 1, t.target));
            break;
          case Kind::kSkip:
            ok = ok || table.Test(p, t.target);
            break;
          case Kind::kRun: {
            uint32_t& here = fewest[size_t{t.run_index} * 4 + p % 4];
            if (table.Test(p, t.target)) {
              here = 0;
            } else if (size_t len = unitLength(uri, p, t.bytes)) {
              uint32_t after = fewest[size_t{t.run_index} * 4 + (p + len) % 4];
              here = after == kNever ? kNever : after + unitWeight(uri, p, len);
            } else {
              here = kNever;
            }
            ok = ok || here <= t.max_units;
            break;
          }
        }
      }
      if (ok) table.Set(p, s);
    }
  }
}

struct Event {
  Action action;
  int32_t slot;
  size_t begin, end;
};

// Walks the chosen path forward, recording what each variable matched.
std::optional<std::vector<Event>> walk(const Nfa& nfa, std::string_view uri, const Table& table) {
  const size_t n = uri.size();
  std::vector<Event> events;
  size_t p = 0;
  uint32_t s = nfa.start;
  while (s != nfa.accept || p != n) {
    bool moved = false;
    for (uint32_t k = nfa.first[s]; k < nfa.first[s + 1] && !moved; ++k) {
      const Transition& t = nfa.transitions[k];
      switch (t.kind) {
        case Kind::kByte:
          if (p < n && t.bytes.test(static_cast<unsigned char>(uri[p])) &&
              table.Test(p + 1, t.target)) {
            ++p;
            moved = true;
          }
          break;
        case Kind::kSkip:
          if (table.Test(p, t.target)) {
            if (t.action != Action::kNone) events.push_back({t.action, t.slot, p, p});
            moved = true;
          }
          break;
        case Kind::kRun: {
          // The shortest run that lets the rest fit.
          size_t q = p;
          uint32_t used = 0;
          while (!table.Test(q, t.target)) {
            size_t len = unitLength(uri, q, t.bytes);
            if (!len) break;
            used += unitWeight(uri, q, len);
            if (used > t.max_units) break;
            q += len;
          }
          if (table.Test(q, t.target) && used <= t.max_units) {
            events.push_back({t.action, t.slot, p, q});
            p = q;
            moved = true;
          }
          break;
        }
      }
      if (moved) s = t.target;
    }
    if (!moved) return std::nullopt;  // unreachable: s was live at p
  }
  return events;
}

struct Piece {
  std::optional<std::string> key;  // a member's own name (exploded associative values)
  std::string value;
};

}  // namespace

Nfa BuildNfa(const std::vector<Part>& parts) {
  Builder b;
  const uint32_t start = b.NewState();
  uint32_t cur = start;
  int32_t slot = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (const auto* literal = std::get_if<Literal>(&parts[i])) {
      cur = literalStates(b, cur, literal->raw);
      continue;
    }
    const auto& expr = std::get<Expression>(parts[i]);
    if (!IsQuery(expr.op)) {
      cur = positionalStates(b, cur, expr, slot);
      continue;
    }
    std::vector<const Expression*> group{&expr};
    while (i + 1 < parts.size()) {
      const auto* next = std::get_if<Expression>(&parts[i + 1]);
      if (!next || !IsQuery(next->op)) break;
      group.push_back(next);
      ++i;
    }
    cur = queryStates(b, cur, group, slot);
  }
  return b.Finish(start, cur);
}

std::optional<std::map<std::string, std::string>> MatchUri(const Compiled& compiled,
                                                           std::string_view uri) {
  const Nfa& nfa = compiled.nfa;
  if ((uint64_t{uri.size()} + 1) * nfa.States() > kMaxCells) return std::nullopt;
  Table table(uri.size() + 1, nfa.States());
  fill(nfa, uri, table);
  if (!table.Test(0, nfa.start)) return std::nullopt;
  auto events = walk(nfa, uri, table);
  if (!events) return std::nullopt;

  std::vector<std::vector<Piece>> pieces(compiled.slots.size());
  std::vector<std::optional<std::string>> keys(compiled.slots.size());
  for (const Event& e : *events) {
    auto& key = keys[static_cast<size_t>(e.slot)];
    std::string text = percentDecode(uri.substr(e.begin, e.end - e.begin));
    if (e.action == Action::kKey) {
      key = std::move(text);
      continue;
    }
    pieces[static_cast<size_t>(e.slot)].push_back({std::move(key), std::move(text)});
    key.reset();
  }

  // Each occurrence's text, then one value per name.
  std::vector<std::optional<std::string>> texts(compiled.slots.size());
  for (size_t k = 0; k < compiled.slots.size(); ++k) {
    const Slot& slot = compiled.slots[k];
    const auto& ps = pieces[k];
    if (ps.empty()) continue;
    if (!slot.explode) {
      if (ps.size() > 1) return std::nullopt;  // a query parameter given twice
      texts[k] = ps[0].value;
      continue;
    }
    const OperatorInfo& info = Info(slot.op);
    const char sep = info.named ? ',' : info.separator;
    std::string joined;
    for (size_t m = 0; m < ps.size(); ++m) {
      if (m) joined.push_back(sep);
      if (ps[m].key) joined += *ps[m].key + "=";
      joined += ps[m].value;
    }
    texts[k] = std::move(joined);
  }

  std::map<std::string, std::string> result;
  for (size_t k = 0; k < compiled.slots.size(); ++k) {
    const std::string& name = compiled.slots[k].name;
    if (result.contains(name)) continue;
    // The reference: a full occurrence, else the longest prefix one, else an exploded one.
    std::optional<size_t> ref;
    for (size_t m = k; m < compiled.slots.size(); ++m) {
      const Slot& slot = compiled.slots[m];
      if (slot.name != name || !texts[m] || slot.explode) continue;
      if (!ref ||
          (compiled.slots[*ref].prefix && (!slot.prefix || texts[m]->size() > texts[*ref]->size())))
        ref = m;
    }
    if (!ref) {
      for (size_t m = k; m < compiled.slots.size() && !ref; ++m)
        if (compiled.slots[m].name == name && texts[m]) ref = m;
      if (!ref) continue;
    }
    const std::string& value = *texts[*ref];
    for (size_t m = k; m < compiled.slots.size(); ++m) {
      const Slot& slot = compiled.slots[m];
      if (m == *ref || slot.name != name || !texts[m] || slot.explode ||
          compiled.slots[*ref].explode)
        continue;
      std::string_view want = slot.prefix ? FirstChars(value, slot.prefix) : value;
      if (*texts[m] != want) return std::nullopt;
    }
    result.emplace(name, value);
  }
  return result;
}

}  // namespace qov::uritemplate::detail
