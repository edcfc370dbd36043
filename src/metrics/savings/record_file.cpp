/*
 * Turns a Record into one line of JSON text and back. Encode validates the counters, then appends
 * straight to a single string through objectWriter and writeList, so the order of the calls is the
 * order of the members. Decode goes through stages and stops at the first error: byte order mark,
 * nesting depth, JSON syntax, version, types, and last the values of the points. Between the last
 * two stages the points wait in the plain vectors of a shape; addPoints then checks them and sums
 * them into the counter maps. A failure at any stage returns an error instead of the partly filled
 * record.
 */
#include "metrics/savings/record_file.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"

namespace qov::metrics::savings {

using base::Error;
using base::Quote;
using nlohmann::json;

namespace {

// --- writing ---

// A JSON string literal. Besides the escapes JSON requires, '<', '>' and '&' are written
// as \u escapes so that a file's text can be embedded in HTML unchanged; a byte that is
// not valid UTF-8 becomes U+FFFD, since JSON text cannot carry it.
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A byte from 0x80 up belongs to a multi-byte sequence, which is copied or replaced as a unit;
    // the ASCII escapes below see single bytes only.
    if (c >= 0x80) {
      auto [rune, len] = base::DecodeRune(text, i);
      if (rune == 0xFFFD && len == 1) {
        out.append("\\ufffd");
      } else {
        out.append(text.substr(i, len));
      }
      i += len;
      continue;
    }
    // Advance before the switch: the loop header has no step, and the continue in each case goes
    // straight to the next round, so a later increment would be skipped and the loop would hang.
    ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back('"');
}

// Builds one object's members in the order they are added.
class objectWriter {
 public:
  // The opening brace is written on construction, but the closing one only by End, as there is no
  // destructor to do it. Call End once, after the last member. The string is held by reference and
  // must outlive the writer.
  explicit objectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  objectWriter& Text(std::string_view key, std::string_view value) {
    this->key(key);
    appendString(out_, value);
    return *this;
  }
  // Formats the integer directly, without passing through a double, so values up to
  // 9223372036854775807 keep all their digits.
  objectWriter& Integer(std::string_view key, int64_t value) {
    this->key(key);
    out_.append(fmt::format("{}", value));
    return *this;
  }
  // Starts a member whose value the caller writes next.
  std::string& Member(std::string_view key) {
    // The returned string is the one this writer appends to. The caller must add exactly one
    // complete JSON value to it before the next member is added here, because that next key writes
    // its comma right behind whatever was appended.
    this->key(key);
    return out_;
  }
  void End() { out_.push_back('}'); }

 private:
  void key(std::string_view key) {
    // The separator goes in front of each member but the first, so End needs no trailing comma
    // removed.
    if (!first_) out_.push_back(',');
    first_ = false;
    appendString(out_, key);
    out_.push_back(':');
  }
  std::string& out_;
  bool first_ = true;
};

// A list member, left out when the map holds no point. std::map visits its keys in the
// field order of the key, which is the order the lists are sorted in.
template <class Key, class WriteFields>
void writeList(objectWriter& parent, std::string_view key, const std::map<Key, int64_t>& points,
               WriteFields fields) {
  // This has to come before Member, which would already have written the key and left it without a
  // value.
  if (points.empty()) return;
  std::string& out = parent.Member(key);
  out.push_back('[');
  bool first = true;
  for (const auto& [k, count] : points) {
    if (!first) out.push_back(',');
    first = false;
    // Each element gets a writer of its own on the same string, so its comma state starts afresh
    // while the parent's is kept.
    objectWriter element(out);
    fields(element, k);
    // The count follows the key's fields, which makes it the last member of each element.
    element.Integer("count", count);
    element.End();
  }
  out.push_back(']');
}

// --- reading ---

std::string kindOf(const json& v) {
  // Names a value for an error message. Numbers are shown with their text, since the value is
  // often the reason for the refusal: dump() keeps 1.0 as "1.0", which sets it apart from the
  // integer 1. Strings and containers are named by type only. For parsed text, the default case is
  // reached by integers, signed or unsigned.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_float:
      return "the number " + v.dump();
    default:
      return "the integer " + v.dump();
  }
}

// Joins the fixed message and the detail, and keeps kErrNotInterpretable as the cause, so callers
// can test for it with base::Is instead of comparing text.
Error notInterpretable(std::string_view why) {
  return Error::WithCause(fmt::format("{}: {}", kErrNotInterpretable.Message(), why),
                          kErrNotInterpretable);
}

// `where` is a path into the document, such as execute.calls[0].entity, so the message leads to
// the exact value.
Error wrongType(std::string_view where, std::string_view want, const json& have) {
  return notInterpretable(fmt::format("{}: want {}, have {}", where, want, kindOf(have)));
}

// A member that is missing or null reads as the empty value of its type.
const json* member(const json& object, std::string_view key) {
  // The result points into the document; it is valid only as long as the document lives and is not
  // changed. nullptr stands for both missing and null, so callers can't tell them apart.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An integer lexeme within the signed 64-bit range (not 1.0, not 1e0).
bool asInt64(const json& v, int64_t& out) {
  // The unsigned test must come first. The library stores non-negative integers as unsigned, and
  // is_number_integer() is true for those too, so 9223372036854775808 would otherwise be converted
  // to a negative number. Integers too large even for uint64 are parsed as floating point and fall
  // through to false.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return false;
    out = int64_t(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

// Reads the members of one list element that the Decode step needs, checking types.
class elementReader {
 public:
  // Only a reference to the element is kept, so the element must outlive the reader; `where` is
  // its path, used as the prefix of error messages.
  elementReader(const json& element, std::string where) : element_(element), where_(where) {}
  Error Text(std::string_view key, std::string& out) {
    // A null element has no members to look up; each lookup then counts as missing and leaves the
    // field as it was.
    const json* v = element_.is_object() ? member(element_, key) : nullptr;
    if (!v) return {};
    if (!v->is_string()) return wrongType(where_ + "." + std::string(key), "a string", *v);
    out = v->get<std::string>();
    return {};
  }
  // Each named member into its field, in the order given.
  Error Texts(std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
    // Stops at the first member of a wrong type, so the order of the fields decides which one is
    // reported.
    for (auto [key, field] : fields)
      if (Error err = Text(key, *field)) return err;
    return {};
  }
  Error Count(int64_t& out) {
    // Set first so that a missing or null count reads as 0, whatever the caller passed in.
    out = 0;
    const json* v = element_.is_object() ? member(element_, "count") : nullptr;
    if (!v) return {};
    if (!asInt64(*v, out))
      return wrongType(where_ + ".count", "an integer in the signed 64-bit range", *v);
    return {};
  }

 private:
  const json& element_;
  std::string where_;
};

// Points as the file lists them, in file order and with equal keys still separate. A map would
// merge duplicates here, before addPoints could check each element and detect an overflowing sum.
template <class Key>
using points = std::vector<std::pair<Key, int64_t>>;

// The elements of a list member (missing or null: none); a null element reads as an
// element whose members are all missing.
template <class Key, class ReadFields>
Error readList(const json* parent, std::string_view parent_name, std::string_view key,
               points<Key>& out, ReadFields fields) {
  // `parent` is null when the enclosing object is missing or null, which then means no elements
  // rather than an error.
  const json* list = parent ? member(*parent, key) : nullptr;
  if (!list) return {};
  std::string where = fmt::format("{}.{}", parent_name, key);
  if (!list->is_array()) return wrongType(where, "an array", *list);
  for (size_t i = 0; i < list->size(); ++i) {
    const json& element = (*list)[i];
    std::string at = fmt::format("{}[{}]", where, i);
    if (!element.is_object() && !element.is_null()) return wrongType(at, "an object", element);
    elementReader r(element, at);
    // The strings of a new key start empty, and that is what a missing member leaves behind.
    // Whether empty is acceptable is decided later by the check functions.
    Key k;
    int64_t count = 0;
    if (Error err = fields(r, k)) return err;
    if (Error err = r.Count(count)) return err;
    out.emplace_back(std::move(k), count);
  }
  return {};
}

// Leaves `out` null for a missing or null member, which readList accepts as a parent; any other
// value that is not an object is an error.
Error readObject(const json& doc, std::string_view key, const json*& out) {
  out = member(doc, key);
  if (out && !out->is_object()) return wrongType(key, "an object", *out);
  return {};
}

// A missing stamp leaves `out` untouched, so it stays empty in the fresh shape Decode passes in.
Error readStamp(const json& doc, std::string_view key, std::string& out) {
  const json* v = member(doc, key);
  if (!v) return {};
  if (!v->is_string()) return wrongType(key, "a string", *v);
  out = v->get<std::string>();
  return {};
}

// A document whose types have been checked but whose values have not. It lets a wrong type
// anywhere in the file be reported before an invalid value in an earlier point.
struct shape {
  Stamps stamps;
  points<ExecuteTokenKey> tokens;
  points<CallKey> calls;
  points<ExecuteKey> executes;
  points<DisclosureGrossKey> gross;
  points<DisclosureNetKey> net;
};

// Needs a document that is an object, which Decode has ensured by then. The order of the reads
// decides which error wins: the stamps, then both enclosing objects, then the lists. So a
// "disclosure" that is an array is reported before a bad element in execute.tokens.
Error readShape(const json& doc, shape& s) {
  for (auto [key, stamp] :
       {std::pair{"project", &s.stamps.project}, std::pair{"tokenizer", &s.stamps.tokenizer},
        std::pair{"client", &s.stamps.client}})
    if (Error err = readStamp(doc, key, *stamp)) return err;
  const json* execute = nullptr;
  const json* disclosure = nullptr;
  if (Error err = readObject(doc, "execute", execute)) return err;
  if (Error err = readObject(doc, "disclosure", disclosure)) return err;
  if (Error err = readList(execute, "execute", "tokens", s.tokens,
                           [](elementReader& r, ExecuteTokenKey& k) {
                             return r.Texts({{"kind", &k.kind},
                                             {"direction", &k.direction},
                                             {"source", &k.source},
                                             {"alias", &k.alias},
                                             {"primitive", &k.primitive},
                                             {"entity", &k.entity},
                                             {"outcome", &k.outcome},
                                             {"basis", &k.basis}});
                           }))
    return err;
  if (Error err = readList(execute, "execute", "calls", s.calls, [](elementReader& r, CallKey& k) {
        return r.Texts({{"source", &k.source},
                        {"alias", &k.alias},
                        {"primitive", &k.primitive},
                        {"entity", &k.entity},
                        {"call_outcome", &k.call_outcome}});
      }))
    return err;
  if (Error err =
          readList(execute, "execute", "executes", s.executes, [](elementReader& r, ExecuteKey& k) {
            return r.Texts({{"outcome", &k.outcome}});
          }))
    return err;
  if (Error err = readList(disclosure, "disclosure", "gross", s.gross,
                           [](elementReader& r, DisclosureGrossKey& k) {
                             return r.Texts({{"direction", &k.direction},
                                             {"source", &k.source},
                                             {"alias", &k.alias},
                                             {"primitive", &k.primitive},
                                             {"entity", &k.entity}});
                           }))
    return err;
  return readList(disclosure, "disclosure", "net", s.net,
                  [](elementReader& r, DisclosureNetKey& k) {
                    return r.Texts({{"direction", &k.direction}, {"component", &k.component}});
                  });
}

// "<reason>: <detail>", identifiable as the reason.
Error because(const Error& reason, std::string_view detail) {
  // Keeps `reason` as the cause, so that it can still be found once addPoints has wrapped the
  // result again.
  return Error::WithCause(fmt::format("{}: {}", reason.Message(), detail), reason);
}

// Zero is a valid count; an empty Error means success.
Error negative(int64_t count) {
  return count < 0 ? because(kErrNegativeCount, fmt::format("{}", count)) : Error();
}

Error checkToken(const ExecuteTokenKey& k, int64_t count) {
  // The source, alias and entity are free text and are not checked; a bad value in them can't
  // refuse a file.
  if (!validKind(k.kind) || !validDirection(k.direction) || !validPrimitive(k.primitive) ||
      !validOutcome(k.outcome))
    return because(kErrInvalidDimensionValue,
                   fmt::format("kind={} direction={} primitive={} outcome={}", Quote(k.kind),
                               Quote(k.direction), Quote(k.primitive), Quote(k.outcome)));
  // An empty basis passes this test, since it may simply be absent; basisShapeOK below decides
  // whether this kind may go without one.
  if (!k.basis.empty() && !validBasis(k.basis))
    return because(kErrInvalidDimensionValue, fmt::format("basis={}", Quote(k.basis)));
  // The count is judged before the placement of the basis, so a gross point with basis "measured"
  // and count -1 is reported as a negative count.
  if (Error err = negative(count)) return err;
  if (!k.basisShapeOK())
    return because(kErrBasisPlacement,
                   fmt::format("kind={} basis={}", Quote(k.kind), Quote(k.basis)));
  return {};
}

// Dimensions come before the count here and in the three checks below, so a point with both faults
// is reported for its dimensions.
Error checkCall(const CallKey& k, int64_t count) {
  if (!validPrimitive(k.primitive) || !validOutcome(k.call_outcome))
    return because(
        kErrInvalidDimensionValue,
        fmt::format("primitive={} call_outcome={}", Quote(k.primitive), Quote(k.call_outcome)));
  return negative(count);
}

Error checkExecute(const ExecuteKey& k, int64_t count) {
  if (!validOutcome(k.outcome))
    return because(kErrInvalidDimensionValue, fmt::format("outcome={}", Quote(k.outcome)));
  return negative(count);
}

Error checkGross(const DisclosureGrossKey& k, int64_t count) {
  if (!validDirection(k.direction) || !validPrimitive(k.primitive))
    return because(kErrInvalidDimensionValue, fmt::format("direction={} primitive={}",
                                                          Quote(k.direction), Quote(k.primitive)));
  return negative(count);
}

Error checkNet(const DisclosureNetKey& k, int64_t count) {
  if (!validDirection(k.direction) || !validDisclosureComponent(k.component))
    return because(kErrInvalidDimensionValue, fmt::format("direction={} component={}",
                                                          Quote(k.direction), Quote(k.component)));
  return negative(count);
}

// Checks each element in file order and sums elements of equal keys; a sum beyond the
// int64 range refuses the file like any other fault of a point.
template <class Key, class Check>
Error addPoints(std::string_view family, std::string_view point, const points<Key>& elements,
                Check check, std::map<Key, int64_t>& into) {
  for (const auto& [key, count] : elements) {
    Error err = check(key, count);
    if (!err) {
      // A new key starts at 0, so the first element goes through the same addition as later ones.
      // With counts 2 and 3 the slot goes 0, 2, 5.
      int64_t& slot = into[key];
      int64_t sum;
      // The sum goes to a separate variable, so on overflow the slot still holds its old value and
      // the message can show both operands, as in 9223372036854775807 + 1.
      if (__builtin_add_overflow(slot, count, &sum))
        err = because(kErrCountOutOfRange, fmt::format("{} + {}", slot, count));
      else
        slot = sum;
    }
    // Both errors are given as causes: callers can ask whether the file is unreadable in general
    // or for this particular reason. Points summed before the failure stay in `into`, so the
    // caller must drop the map.
    if (err)
      return Error::WithCauses(fmt::format("{}: {} {} point: {}", kErrNotInterpretable.Message(),
                                           family, point, err.Message()),
                               {kErrNotInterpretable, err});
  }
  return {};
}

}  // namespace

std::string fileText(std::string_view text) {
  // Valid text is returned as it is, which also makes a second call on the result change nothing.
  if (base::ValidUtf8(text)) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [rune, len] = base::DecodeRune(text, i);
    out.append(rune == 0xFFFD && len == 1 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, len));
    i += len;
  }
  return out;
}

base::Result<std::string> Encode(const Record& record) {
  // Runs before anything is written, so a refused record produces no partial text. Only the
  // counters can be refused; bad bytes in the stamps are replaced on writing.
  if (Error err = record.counters.validate()) return base::Fail(err);
  const Counters& c = record.counters;
  std::string out;
  objectWriter doc(out);
  doc.Integer("version", kRecordFileVersion)
      .Text("project", record.stamps.project)
      .Text("tokenizer", record.stamps.tokenizer)
      .Text("client", record.stamps.client);
  {
    // The nested writer appends to the same string as `doc`, so it must be ended before the next
    // member of `doc` starts. With no points it leaves "execute":{}, not a missing member.
    objectWriter execute(doc.Member("execute"));
    writeList(execute, "tokens", c.execute_tokens, [](objectWriter& e, const ExecuteTokenKey& k) {
      e.Text("kind", k.kind)
          .Text("direction", k.direction)
          .Text("source", k.source)
          .Text("alias", k.alias)
          .Text("primitive", k.primitive)
          .Text("entity", k.entity)
          .Text("outcome", k.outcome);
      // Left out rather than written as an empty string; on reading, a missing basis becomes empty
      // again.
      if (!k.basis.empty()) e.Text("basis", k.basis);
    });
    writeList(execute, "calls", c.calls, [](objectWriter& e, const CallKey& k) {
      e.Text("source", k.source)
          .Text("alias", k.alias)
          .Text("primitive", k.primitive)
          .Text("entity", k.entity)
          .Text("call_outcome", k.call_outcome);
    });
    writeList(execute, "executes", c.executes,
              [](objectWriter& e, const ExecuteKey& k) { e.Text("outcome", k.outcome); });
    execute.End();
  }
  {
    objectWriter disclosure(doc.Member("disclosure"));
    writeList(disclosure, "gross", c.disclosure_gross,
              [](objectWriter& e, const DisclosureGrossKey& k) {
                e.Text("direction", k.direction)
                    .Text("source", k.source)
                    .Text("alias", k.alias)
                    .Text("primitive", k.primitive)
                    .Text("entity", k.entity);
              });
    writeList(disclosure, "net", c.disclosure_net, [](objectWriter& e, const DisclosureNetKey& k) {
      e.Text("direction", k.direction).Text("component", k.component);
    });
    disclosure.End();
  }
  doc.End();
  return out;
}

base::Result<Record> Decode(std::string_view bytes) {
  // The JSON library would skip a byte order mark; a record file never has one.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return base::Fail(notInterpretable("invalid character at offset 0: a byte order mark"));
  // Checked on the raw bytes, before the parser builds its tree from them. Only the message is
  // carried over; the cause becomes kErrNotInterpretable.
  if (Error err = base::json::CheckDepth(bytes)) return base::Fail(notInterpretable(err.Message()));
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // Cuts the library's tag, so "[json.exception.parse_error.101] parse error at ..." starts at
    // "parse error". `what` views the exception's own text and must be used up inside this
    // handler.
    if (size_t end = what.find("] "); what.starts_with("[json.exception") && end != what.npos)
      what.remove_prefix(end + 2);
    return base::Fail(notInterpretable(what));
  }
  // A null document is let through and treated like {}, so it is refused below for having no
  // version.
  if (!doc.is_object() && !doc.is_null())
    return base::Fail(wrongType("the document", "an object", doc));
  const json* version = doc.is_object() ? member(doc, "version") : nullptr;
  int64_t number = 0;
  if (version && !asInt64(*version, number))
    return base::Fail(wrongType("version", "an integer in the signed 64-bit range", *version));
  if (!version)
    return base::Fail(
        Error::WithCauses(fmt::format("{}: {}: no version field", kErrNotInterpretable.Message(),
                                      kErrUnrecognizedSchemaVersion.Message()),
                          {kErrNotInterpretable, kErrUnrecognizedSchemaVersion}));
  // Decided before readShape, because another version may lay out its members differently:
  // {"version":2,"execute":"ignored"} is reported as version 2, not as a wrong type.
  if (number != kRecordFileVersion)
    return base::Fail(
        Error::WithCauses(fmt::format("{}: {}: {}", kErrNotInterpretable.Message(),
                                      kErrUnrecognizedSchemaVersion.Message(), number),
                          {kErrNotInterpretable, kErrUnrecognizedSchemaVersion}));

  shape s;
  if (Error err = readShape(doc, s)) return base::Fail(err);
  // Takes the stamps out of `s`; the point lists stay there and are read below.
  Record record{.stamps = std::move(s.stamps), .counters = {}};
  Counters& c = record.counters;
  // The lists are checked in this fixed order, so with several bad points the first one of the
  // earliest list is reported.
  if (Error err = addPoints(kFamilyExecute, "token", s.tokens, checkToken, c.execute_tokens))
    return base::Fail(err);
  if (Error err = addPoints(kFamilyExecute, "calls", s.calls, checkCall, c.calls))
    return base::Fail(err);
  if (Error err = addPoints(kFamilyExecute, "executes", s.executes, checkExecute, c.executes))
    return base::Fail(err);
  if (Error err = addPoints(kFamilyDisclosure, "gross", s.gross, checkGross, c.disclosure_gross))
    return base::Fail(err);
  if (Error err = addPoints(kFamilyDisclosure, "net", s.net, checkNet, c.disclosure_net))
    return base::Fail(err);
  return record;
}

}  // namespace qov::metrics::savings
