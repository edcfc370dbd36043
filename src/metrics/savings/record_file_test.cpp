/*
 * Tests the record file format from both sides. Encode is compared with literal documents byte for
 * byte, and Decode is run on those documents, on loosely written ones and on a table of malformed
 * ones with their expected messages. fullRecord and kFullDoc describe the same content, one as a
 * value and one as text, and must be changed together; kEmptyDoc does the same for a default
 * Record. Since messages are compared as text, a change to their wording or to the order of the
 * checks shows up here.
 */
#include "metrics/savings/record_file.h"

#include <gtest/gtest.h>

namespace qov::metrics::savings {
namespace {

using base::Error;

// The stamps and both objects are written even when empty; only the lists inside the objects are
// left out.
constexpr std::string_view kEmptyDoc =
    R"({"version":1,"project":"","tokenizer":"","client":"","execute":{},"disclosure":{}})";

// Fills all five counter maps, so that each list appears in the output. Several points are
// inserted against their sorted order, for example "net" before "gross" and "out" before "in", so
// the order in kFullDoc can come only from the maps.
Record fullRecord() {
  Record r;
  r.stamps = {.project = "/srv/a<b>&c \"q\"",
              .tokenizer = "tiktoken/o200k_base@1",
              .client = "cli\n\x01\xC3\xA9"};
  Counters& c = r.counters;
  // The other fields are the same for all token points, so their order depends on kind, direction
  // and basis alone.
  auto token = [](std::string kind, std::string direction, std::string basis) {
    return ExecuteTokenKey{.kind = std::move(kind),
                           .direction = std::move(direction),
                           .source = "s",
                           .alias = "a",
                           .primitive = "tool",
                           .entity = "e",
                           .outcome = "ok",
                           .basis = std::move(basis)};
  };
  c.execute_tokens[token("net", "in", "measured")] = 4;
  // The largest count must keep all 19 digits; a detour through a double would round it to
  // 9223372036854775808.
  c.execute_tokens[token("gross", "out", "")] = INT64_MAX;
  // A point with count 0 is still a point and must appear in the file; only an empty map leaves
  // its list out.
  c.execute_tokens[token("gross", "in", "")] = 0;
  // The three sources start with the bytes C3, 61 and 5A, and std::string compares bytes as
  // unsigned. A signed comparison would take C3 for a negative number and put é first instead of
  // last.
  c.calls[{.source = "\xC3\xA9",
           .alias = "a",
           .primitive = "tool",
           .entity = "e",
           .call_outcome = "ok"}] = 1;
  c.calls[{.source = "a", .alias = "a", .primitive = "tool", .entity = "e", .call_outcome = "ok"}] =
      2;
  c.calls[{
      .source = "Z", .alias = "a", .primitive = "tool", .entity = "e", .call_outcome = "error"}] =
      3;
  c.executes[{.outcome = "ok"}] = 3;
  c.executes[{.outcome = "error"}] = 1;
  c.disclosure_gross[{
      .direction = "out", .source = "s", .alias = "a", .primitive = "tool", .entity = "e"}] = 5;
  c.disclosure_gross[{
      .direction = "in", .source = "s", .alias = "a", .primitive = "tool", .entity = "e"}] = 6;
  // Inserted in reverse: "explore" has to come before "management_schema" in the output.
  c.disclosure_net[{.direction = "in", .component = "management_schema"}] = 7;
  c.disclosure_net[{.direction = "in", .component = "explore"}] = 8;
  return r;
}

// Members in their fixed order, lists sorted byte-wise ("Z" < "a" < "é"), gross before
// net and "in" before "out", a basis only on net points, integers as plain lexemes.
constexpr std::string_view kFullDoc =
    R"({"version":1,"project":"/srv/a\u003cb\u003e\u0026c \"q\"","tokenizer":"tiktoken/o200k_base@1",)"
    R"("client":"cli\n\u0001é","execute":{"tokens":[)"
    R"({"kind":"gross","direction":"in","source":"s","alias":"a","primitive":"tool","entity":"e","outcome":"ok","count":0},)"
    R"({"kind":"gross","direction":"out","source":"s","alias":"a","primitive":"tool","entity":"e","outcome":"ok","count":9223372036854775807},)"
    R"({"kind":"net","direction":"in","source":"s","alias":"a","primitive":"tool","entity":"e","outcome":"ok","basis":"measured","count":4}],)"
    R"("calls":[)"
    R"({"source":"Z","alias":"a","primitive":"tool","entity":"e","call_outcome":"error","count":3},)"
    R"({"source":"a","alias":"a","primitive":"tool","entity":"e","call_outcome":"ok","count":2},)"
    R"({"source":"é","alias":"a","primitive":"tool","entity":"e","call_outcome":"ok","count":1}],)"
    R"("executes":[{"outcome":"error","count":1},{"outcome":"ok","count":3}]},)"
    R"("disclosure":{"gross":[)"
    R"({"direction":"in","source":"s","alias":"a","primitive":"tool","entity":"e","count":6},)"
    R"({"direction":"out","source":"s","alias":"a","primitive":"tool","entity":"e","count":5}],)"
    R"("net":[{"direction":"in","component":"explore","count":8},)"
    R"({"direction":"in","component":"management_schema","count":7}]}})";

// Compares whole documents rather than parsed values, because member order, escapes and left-out
// lists are part of the format and a parser would hide differences in them.
TEST(RecordFileTest, EncodesTheFixedFormByteForByte) {
  Record only_executes;
  only_executes.stamps.client = "c";
  only_executes.counters.executes[{.outcome = "ok"}] = 12;
  Record only_net;
  // A zero count as the only point: the list must still be written, while "execute" stays an empty
  // object.
  only_net.counters.disclosure_net[{.direction = "out", .component = "explore"}] = 0;
  Record odd_texts;
  static constexpr char kOdd[] = "tab\there nul\0 bs\\ ff\f bad\xFF end";
  // The length is given because the text contains a NUL, at which a plain C string would end; the
  // 1 taken off is the literal's own terminator. The space after \xFF matters too: without it the
  // 'e' of "end" would be read as another hex digit of the escape.
  odd_texts.stamps.project = std::string(kOdd, sizeof kOdd - 1);
  odd_texts.counters.executes[{.outcome = "error"}] = 1;

  // `want` is only a view, which is fine for the literals used here but would dangle for a string
  // built on the spot.
  struct Case {
    const char* name;
    Record record;
    std::string_view want;
  };
  for (const Case& c : std::vector<Case>{
           {"no points", Record{}, kEmptyDoc},
           {"every map", fullRecord(), kFullDoc},
           {"executes only", only_executes,
            R"({"version":1,"project":"","tokenizer":"","client":"c",)"
            R"("execute":{"executes":[{"outcome":"ok","count":12}]},"disclosure":{}})"},
           {"net only", only_net,
            R"({"version":1,"project":"","tokenizer":"","client":"","execute":{},)"
            R"("disclosure":{"net":[{"direction":"out","component":"explore","count":0}]}})"},
           {"escapes", odd_texts,
            R"({"version":1,"project":"tab\there nul\u0000 bs\\ ff\f bad\ufffd end",)"
            R"("tokenizer":"","client":"","execute":{"executes":[{"outcome":"error","count":1}]},)"
            R"("disclosure":{}})"},
       }) {
    // Adds the case name to any failure below, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto bytes = Encode(c.record);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
    // without a value.
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    EXPECT_EQ(*bytes, c.want);
  }
}

// Writes each text as a stamp and reads it back. The last text starts with a NUL, so it too is
// given with its length; 0x00 and 0x1F travel as escapes and 0x7F as a plain byte.
TEST(RecordFileTest, AnyStampTextReadsBackAsTheFileCarriesIt) {
  // Surrogates, overlong forms, code points past U+10FFFF and cut sequences cannot be
  // JSON text; each of their bytes is carried as U+FFFD, and fileText says so up front.
  for (std::string text : {std::string("ok \xE2\x82\xAC"), std::string("\xED\xA0\x80"),
                           std::string("\xC0\x80"), std::string("\xF4\x90\x80\x80"),
                           std::string("cut \xE2\x82"), std::string("\x00\x1F\x7F", 3)}) {
    Record r;
    r.stamps.client = text;
    auto bytes = Encode(r);
    ASSERT_TRUE(bytes.has_value());
    auto back = Decode(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // The expected value is fileText(text), not the text itself, as invalid bytes don't survive:
    // the surrogate ED A0 80 comes back as three U+FFFD, one for each byte.
    EXPECT_EQ(back->stamps.client, fileText(text));
    // What has been through a file once must not change again, or comparing a stored stamp with
    // fileText of the original would fail.
    EXPECT_EQ(fileText(back->stamps.client), back->stamps.client);
  }
  // A complete three-byte character stays as it is, while below the same character cut after two
  // bytes gives two replacements, not one for the whole sequence.
  EXPECT_EQ(fileText("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
  EXPECT_EQ(fileText("cut \xE2\x82"), "cut \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RecordFileTest, EncodeRefusesCountersThatDoNotValidate) {
  Record r = fullRecord();
  // Overwrites the valid count of 3; the rest of the record stays writable, so this one point is
  // the reason for the refusal.
  r.counters.executes[{.outcome = "ok"}] = -1;
  auto bytes = Encode(r);
  ASSERT_FALSE(bytes.has_value());
  // The error has to match both the general refusal and its particular reason, so a caller can
  // test for either.
  EXPECT_TRUE(base::Is(bytes.error(), kErrCountersNotWritable));
  EXPECT_TRUE(base::Is(bytes.error(), kErrNegativeCount));
}

// Starts from the text: decoding and encoding it must give the identical bytes, which also shows
// that no point was lost or reordered on the way.
TEST(RecordFileTest, DecodeReadsBackWhatEncodeWrote) {
  for (std::string_view doc : {kEmptyDoc, kFullDoc}) {
    auto record = Decode(doc);
    ASSERT_TRUE(record.has_value()) << record.error().Message();
    auto again = Encode(*record);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, doc);
  }
  // The round trip above would miss a mistake that Decode and Encode make in matching ways, such
  // as two swapped fields; comparing with a record built by hand catches it. Dereferencing without
  // a check is possible because a failed decode would already have ended the test in the loop.
  EXPECT_EQ(*Decode(kFullDoc), fullRecord());
  EXPECT_EQ(*Decode(kEmptyDoc), Record{});
}

TEST(RecordFileTest, DecodeIsLenientOnlyWhereJsonIs) {
  // Any layout and escaping, unknown members, nulls and missing members are fine; equal
  // keys are summed.
  std::string_view doc = R"(
    { "version" : 1, "extra": {"deep": [1, 2]}, "project": "\u002fsrv", "client": null,
      "execute": { "calls": [
        {"source": "s", "primitive": "tool", "call_outcome": "ok", "count": 2, "note": "x"},
        {"source": "s", "primitive": "tool", "call_outcome": "ok", "count": 3} ],
        "executes": null },
      "disclosure": null } )";
  auto record = Decode(doc);
  ASSERT_TRUE(record.has_value()) << record.error().Message();
  EXPECT_EQ(record->stamps, (Stamps{.project = "/srv", .tokenizer = "", .client = ""}));
  Counters want;
  // Neither element has an alias or an entity, so both keys have these empty and are equal: 2 + 3
  // = 5. The unknown member "note" plays no part in the key.
  want.calls[{.source = "s", .primitive = "tool", .call_outcome = "ok"}] = 5;
  EXPECT_EQ(record->counters, want);

  // The version is the only member a document must have.
  auto bare = Decode(R"({"version":1})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, Record{});
}

// Each case is refused for one expected reason, and the cases roughly follow the stages of Decode:
// syntax, version, types, values. Some contain two faults on purpose to pin which is reported
// first. "token basis in capitals" also has the count -1, yet the basis is named; "shape before
// points" has a net token without a basis, yet the fractional count in a later list is named.
TEST(RecordFileTest, DecodeRefusesEveryMalformedFileWhole) {
  // The members of a valid gross token, without braces, so a case can append a basis and a count
  // to them.
  const std::string token_ok =
      R"("kind":"gross","direction":"in","primitive":"tool","outcome":"ok")";
  // `also` names a second error that the result must match besides kErrNotInterpretable, and stays
  // null for faults of syntax or type, which have no further reason attached.
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;  // the whole message; a trailing '*' matches any rest
    const Error* also = nullptr;
  };
  // Puts the two arguments in as raw JSON, without quoting, and sets version 1, so that a case
  // gets past the version check and fails in the part it is about.
  auto doc = [](std::string execute, std::string disclosure = "{}") {
    return R"({"version":1,"execute":)" + execute + R"(,"disclosure":)" + disclosure + "}";
  };
  // Spelled out instead of taken from kErrNotInterpretable, so a change to that message is noticed
  // here.
  const std::string kNI = "savings: store file is not interpretable: ";
  // The trailing '*' is used for parser messages, whose remaining wording belongs to the JSON
  // library, and for some messages that another case already compares in full.
  std::vector<Case> cases = {
      {"empty file", "", kNI + "parse error at line 1, column 1: *"},
      {"truncated", R"({"version":1,"execute":{"calls":[{"source")", kNI + "parse error*"},
      {"trailing data", R"({"version":1} {})", kNI + "parse error*"},
      {"byte order mark", "\xEF\xBB\xBF{\"version\":1}", kNI + "invalid character at offset 0*"},
      {"array", "[]", kNI + "the document: want an object, have an array"},
      {"string", R"("version")", kNI + "the document: want an object, have a string"},
      {"no version", "{}", kNI + "unrecognized schema version: no version field",
       &kErrUnrecognizedSchemaVersion},
      {"null document", "null", kNI + "unrecognized schema version: no version field",
       &kErrUnrecognizedSchemaVersion},
      {"null version", R"({"version":null})", kNI + "unrecognized schema version: no version field",
       &kErrUnrecognizedSchemaVersion},
      {"version 2", R"({"version":2,"execute":"ignored"})", kNI + "unrecognized schema version: 2",
       &kErrUnrecognizedSchemaVersion},
      {"version -1", R"({"version":-1})", kNI + "unrecognized schema version: -1",
       &kErrUnrecognizedSchemaVersion},
      {"version 1.5", R"({"version":1.5})",
       kNI + "version: want an integer in the signed 64-bit range, have the number 1.5"},
      {"version 1.0", R"({"version":1.0})",
       kNI + "version: want an integer in the signed 64-bit range, have the number 1.0"},
      {"version 1e0", R"({"version":1e0})", kNI + "version: want an integer*"},
      {"version as text", R"({"version":"1"})",
       kNI + "version: want an integer in the signed 64-bit range, have a string"},
      {"version past int64", R"({"version":9223372036854775808})",
       kNI + "version: want an integer in the signed 64-bit range, have the integer "
             "9223372036854775808"},
      {"execute as list", doc("[]"), kNI + "execute: want an object, have an array"},
      {"project as number", R"({"version":1,"project":5})",
       kNI + "project: want a string, have the integer 5"},
      {"tokens as object", doc(R"({"tokens":{}})"),
       kNI + "execute.tokens: want an array, have an object"},
      {"element as number", doc(R"({"calls":[3]})"),
       kNI + "execute.calls[0]: want an object, have the integer 3"},
      {"count with fraction", doc(R"({"executes":[{"outcome":"ok","count":1.0}]})"),
       kNI + "execute.executes[0].count: want an integer in the signed 64-bit range, have the "
             "number 1.0"},
      {"count as text",
       doc("{}", R"({"net":[{"direction":"in","component":"explore","count":"3"}]})"),
       kNI + "disclosure.net[0].count: want an integer in the signed 64-bit range, have a string"},
      {"count past int64", doc(R"({"executes":[{"outcome":"ok","count":9223372036854775808}]})"),
       kNI + "execute.executes[0].count: want an integer*"},
      {"entity as bool",
       doc("{}", R"({"gross":[{"direction":"in","primitive":"tool","entity":true,"count":1}]})"),
       kNI + "disclosure.gross[0].entity: want a string, have a boolean"},
      // The whole shape is read before any point is checked.
      {"shape before points",
       doc(R"({"tokens":[{"kind":"net","direction":"in","primitive":"tool","outcome":"ok"}]})",
           R"({"net":[{"count":-0.5}]})"),
       kNI + "disclosure.net[0].count: want an integer*"},
      {"net token without basis",
       doc(R"({"tokens":[{"kind":"net","direction":"in","primitive":"tool","outcome":"ok","count":1}]})"),
       kNI + "qov.savings.execute token point: basis is carried on net points and only on net "
             "points: kind=\"net\" basis=\"\"",
       &kErrBasisPlacement},
      {"token basis in capitals",
       doc(R"({"tokens":[{"kind":"net","direction":"in","primitive":"tool","outcome":"ok","basis":"Measured","count":-1}]})"),
       kNI + "qov.savings.execute token point: invalid dimension value: basis=\"Measured\"",
       &kErrInvalidDimensionValue},
      {"token count before basis placement",
       doc(R"({"tokens":[{)" + token_ok + R"(,"basis":"measured","count":-1}]})"),
       kNI + "qov.savings.execute token point: negative count: -1", &kErrNegativeCount},
      {"token dimensions",
       doc(R"({"tokens":[{"kind":"Gross","direction":"in","primitive":"prompt","outcome":"ok"}]})"),
       kNI + "qov.savings.execute token point: invalid dimension value: kind=\"Gross\" "
             "direction=\"in\" primitive=\"prompt\" outcome=\"ok\"",
       &kErrInvalidDimensionValue},
      {"negative calls", doc(R"({"calls":[{"primitive":"tool","call_outcome":"ok","count":-1}]})"),
       kNI + "qov.savings.execute calls point: negative count: -1", &kErrNegativeCount},
      {"calls dimensions", doc(R"({"calls":[{"primitive":"tool","call_outcome":"fine"}]})"),
       kNI + "qov.savings.execute calls point: invalid dimension value: primitive=\"tool\" "
             "call_outcome=\"fine\"",
       &kErrInvalidDimensionValue},
      {"null executes element", doc(R"({"executes":[null]})"),
       kNI + "qov.savings.execute executes point: invalid dimension value: outcome=\"\"",
       &kErrInvalidDimensionValue},
      {"negative executes", doc(R"({"executes":[{"outcome":"ok","count":-1}]})"),
       kNI + "qov.savings.execute executes point: negative count: -1", &kErrNegativeCount},
      {"negative gross",
       doc("{}", R"({"gross":[{"direction":"in","primitive":"tool","count":-1}]})"),
       kNI + "qov.savings.disclosure gross point: negative count: -1", &kErrNegativeCount},
      {"gross dimensions", doc("{}", R"({"gross":[{"direction":"up","primitive":"tool"}]})"),
       kNI + "qov.savings.disclosure gross point: invalid dimension value: direction=\"up\" "
             "primitive=\"tool\"",
       &kErrInvalidDimensionValue},
      {"negative net",
       doc("{}", R"({"net":[{"direction":"in","component":"explore","count":-1}]})"),
       kNI + "qov.savings.disclosure net point: negative count: -1", &kErrNegativeCount},
      {"net dimensions", doc("{}", R"({"net":[{"direction":"in","component":"tools"}]})"),
       kNI + "qov.savings.disclosure net point: invalid dimension value: direction=\"in\" "
             "component=\"tools\"",
       &kErrInvalidDimensionValue},
      // Equal keys are summed, and a sum beyond int64 refuses the file instead of wrapping.
      {"sum past int64",
       doc(R"({"calls":[{"primitive":"tool","call_outcome":"ok","count":9223372036854775807},)"
           R"({"primitive":"tool","call_outcome":"ok","count":1}]})"),
       kNI + "qov.savings.execute calls point: count out of int64 range: 9223372036854775807 + 1",
       &kErrCountOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = Decode(c.bytes);
    // Without an error there is nothing to inspect, so the test ends here instead of reading
    // error() from a result that holds a record.
    ASSERT_FALSE(record.has_value());
    const Error& err = record.error();
    EXPECT_TRUE(base::Is(err, kErrNotInterpretable));
    if (c.also) {
      EXPECT_TRUE(base::Is(err, *c.also));
    }
    // Drops the '*' and compares only the start of the message; without a '*' the entire text must
    // be equal.
    if (c.text.ends_with('*')) {
      std::string prefix = c.text.substr(0, c.text.size() - 1);
      EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.text);
    }
  }
}

}  // namespace
}  // namespace qov::metrics::savings
