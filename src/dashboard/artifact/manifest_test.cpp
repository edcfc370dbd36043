/*
 * Checks the exact findings, texts and JSON that come out of validating, encoding and decoding a
 * dashboard document's requirements. The validation tests feed small JSON documents to Validate,
 * reduce the result to its field paths with fields() to compare which findings came and in what
 * order, and then compare messages by prefix or suffix. Entry cases go through doc(), so that no
 * top-level finding mixes with those under test. The remaining tests cover the manifest round
 * trip, the text and unwrapping of cap errors, and the construction rules of advisories.
 */
#include "dashboard/artifact/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "dashboard/artifact/advisory.h"
#include "dashboard/artifact/caps.h"

namespace qov::dashboard::artifact {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tail expected on each finding's message. It starts with a space because it follows directly
// on the full stop of the finding's own sentence, as in "must be a string." plus this text.
constexpr std::string_view kRemedy =
    " No configuration change of the recipient's resolves this; the remedy is a corrected "
    "export file, and only its exporter can author one.";

// A document that passes every check of the top level, with `requirements` spliced in.
std::string doc(std::string_view requirements) {
  // The argument is pasted in as raw JSON, so it must be a complete value: `{}` gives a document
  // ending in `"requirements":{}}`. The other keys have to stay valid, because the entry tests
  // compare the full list of findings and one extra at the top level would fail them.
  return std::string(R"({"id":"d-1","schema_version":"1","runtime_version":"2","requirements":)") +
         std::string(requirements) + "}";
}

// Keeps order and duplicates. Both matter: one field can carry two findings, as a custom entry
// without a config does, and the tests compare the whole list at once.
std::vector<std::string> fields(const std::vector<Diagnostic>& ds) {
  std::vector<std::string> out;
  for (const Diagnostic& d : ds) out.push_back(d.field);
  return out;
}

// These cases mark what validation has to keep accepting: an empty requirements object, the three
// provenances, and versions written with a caret, comparators, a hyphen range or a union. A config
// passes with command and image together, or with url and transport.
TEST(ValidateTest, ValidDocumentsHaveNoFindings) {
  for (
      std::string_view requirements : {
          R"({})",
          R"({"gh":{"provenance":"brimvale","source":"io.github/gh","version":"^1.2.3","note":"n"}})",
          R"({"gh":{"provenance":"external","source":"gh","registry":"https://r.example","version":">=1.2, <2"}})",
          R"({"x":{"provenance":"custom","config":{"command":"node","args":["a","b"],"image":"i"}}})",
          R"({"x":{"provenance":"custom","config":{"url":"https://x","transport":"sse"},"binds_to":"x1"}})",
          R"({"v":{"provenance":"brimvale","source":"s","version":"1.2 - 1.4"}})",
          R"({"v":{"provenance":"brimvale","source":"s","version":"1.x || ^2"}})",
      }) {
    EXPECT_THAT(Validate(doc(requirements)), ElementsAre()) << requirements;
  }
}

// A JSON null has to behave like an empty object and not like a malformed document, hence the
// final comparison with "{}". runtime_version is not among the missing keys because it is
// optional: leaving it out gives no finding, while an empty one does, as TopLevelFields shows.
TEST(ValidateTest, NullIsADocumentWithoutTheRequiredKeys) {
  std::vector<Diagnostic> ds = Validate("null");
  EXPECT_THAT(fields(ds), ElementsAre("id", "schema_version", "requirements"));
  EXPECT_EQ(ds[0].message,
            std::string("dashboard.json must carry an id: an export file must carry one, and "
                        "import matches dashboards by it.") +
                std::string(kRemedy));
  EXPECT_THAT(ds[2].message, StartsWith("dashboard.json must carry a requirements object"));
  EXPECT_EQ(Validate("{}"), ds);
}

TEST(ValidateTest, NonObjectDocumentIsOneFinding) {
  for (std::string_view text : {"[]", "not json", R"({"id":)", "\"x\""}) {
    std::vector<Diagnostic> ds = Validate(text);
    // ASSERT ends the test on a mismatch, so ds[0] below is read only when it exists.
    ASSERT_EQ(ds.size(), 1u) << text;
    EXPECT_EQ(ds[0].field, "");
    EXPECT_EQ(ds[0].entry, "");
    EXPECT_THAT(ds[0].message, StartsWith("dashboard.json is not a well-formed JSON object: "));
    // The text between the fixed opening and the remedy is left unchecked, except that it must end
    // in a full stop.
    EXPECT_THAT(ds[0].message, testing::EndsWith(std::string(".") + std::string(kRemedy)));
  }
}

TEST(ValidateTest, TopLevelFields) {
  struct Case {
    std::string document;
    std::vector<std::string> fields;
    std::string first_message;  // prefix of the first finding, before the remedy
  };
  // The schema_version cases walk the edges of the rule: "01", "0", "1.0", " 1" and "" are
  // refused, "12" is accepted. Wrong type and wrong content are told apart: an id of 7 must be a
  // string, while an id of "" is reported like a missing one. A requirements value of null is a
  // wrong type, not an absent key.
  const std::vector<Case> cases = {
      {R"({"id":"","schema_version":"1","requirements":{}})",
       {"id"},
       "dashboard.json must carry an id"},
      {R"({"id":7,"schema_version":"1","requirements":{}})",
       {"id"},
       "dashboard.json id must be a string."},
      {R"({"id":"a","schema_version":"01","requirements":{}})",
       {"schema_version"},
       "dashboard.json schema_version \"01\" is not a schema version: a schema_version is a "
       "positive decimal integer rendered as a string, with no leading zero, like \"1\"." +
           std::string(kRemedy)},
      {R"({"id":"a","schema_version":"0","requirements":{}})",
       {"schema_version"},
       "dashboard.json schema_version \"0\""},
      {R"({"id":"a","schema_version":"1.0","requirements":{}})",
       {"schema_version"},
       "dashboard.json schema_version"},
      {R"({"id":"a","schema_version":" 1","requirements":{}})",
       {"schema_version"},
       "dashboard.json schema_version"},
      {R"({"id":"a","schema_version":"","requirements":{}})",
       {"schema_version"},
       "dashboard.json schema_version \"\""},
      {R"({"id":"a","schema_version":"12","requirements":{}})", {}, ""},
      {R"({"id":"a","schema_version":"1","runtime_version":"","requirements":{}})",
       {"runtime_version"},
       "dashboard.json runtime_version \"\" is not a runtime version"},
      {R"({"id":"a","schema_version":"1","runtime_version":1,"requirements":{}})",
       {"runtime_version"},
       "dashboard.json runtime_version must be a string." + std::string(kRemedy)},
      {R"({"id":"a","schema_version":"1","requirements":[]})",
       {"requirements"},
       "dashboard.json requirements must be an object keyed by dashboard-local server name."},
      {R"({"id":"a","schema_version":"1","requirements":null})",
       {"requirements"},
       "dashboard.json requirements must be an object"},
  };
  for (const Case& c : cases) {
    std::vector<Diagnostic> ds = Validate(c.document);
    EXPECT_EQ(fields(ds), c.fields) << c.document;
    // The accepted document has no first finding to read. If findings were expected and none came,
    // the comparison above has already failed.
    if (!ds.empty()) {
      EXPECT_THAT(ds[0].message, StartsWith(c.first_message)) << c.document;
    }
  }
}

TEST(ValidateTest, Entries) {
  struct Case {
    std::string requirements;
    std::vector<std::string> fields;
    std::vector<std::string> messages;  // prefixes, in order
  };
  // Presence and type are judged separately, so one key can give several findings: with
  // `"command":1,"url":2` both are reported as non-strings and then as mutually exclusive, since
  // both are present. Unsupported config keys are reported in order of name, cwd before env,
  // although the file has env first. The unknown provenance "perhaps" gives a single finding,
  // without complaints about a missing source or version.
  const std::vector<Case> cases = {
      {R"({"gh":{"provenance":"external","source":"s","version":"^1"}})",
       {"requirements.gh.registry"},
       {R"(requirement "gh" says this server comes from "external", so it must record a registry.)"}},
      {R"({"gh":{"provenance":"external","source":"s","registry":"","version":"^1"}})",
       {"requirements.gh.registry"},
       {R"(requirement "gh" says this server comes from "external", so it must record a registry.)"}},
      {R"({"gh":{"provenance":"external","source":"s","registry":"r","version":""}})",
       {"requirements.gh.version"},
       {std::string(R"(requirement "gh": version "" is not a version constraint like ^1.2.3.)") +
        std::string(kRemedy)}},
      // A null registry is present: it is not a string, and a brimvale entry may not carry it.
      {R"({"b":{"provenance":"brimvale","source":"s","version":"1","registry":null,"config":{}}})",
       {"requirements.b.registry", "requirements.b.registry", "requirements.b.config"},
       {R"(requirement "b": registry must be a string.)",
        R"(requirement "b" says this server comes from "brimvale", so it must not carry a registry.)",
        R"(requirement "b" says this server comes from "brimvale", so it must not carry a config.)"}},
      {R"({"c":{"provenance":"custom","config":{}}})",
       {"requirements.c.config"},
       {R"(requirement "c": config must carry at least one of url, command, or image.)"}},
      {R"({"c":{"provenance":"custom","config":{"url":"u","command":"x","transport":"t"}}})",
       {"requirements.c.config.command"},
       {R"(requirement "c": config url is mutually exclusive with command.)"}},
      {R"({"c":{"provenance":"custom","config":{"transport":"t","image":"i"}}})",
       {"requirements.c.config.transport"},
       {R"(requirement "c": config transport is valid only alongside url.)"}},
      {R"({"c":{"provenance":"custom","config":{"command":"x","args":["a",1,2]}}})",
       {"requirements.c.config.args"},
       {R"(requirement "c": config args must be an array of strings.)"}},
      {R"({"c":{"provenance":"custom","config":{"command":"x","env":{},"cwd":"/"}}})",
       {"requirements.c.config.cwd", "requirements.c.config.env"},
       {R"(requirement "c": config carries cwd, which is not one of the fields an export file may carry (command, args, url, image, and transport).)",
        R"(requirement "c": config carries env)"}},
      {R"({"c":{"provenance":"custom"}})",
       {"requirements.c.config", "requirements.c.config"},
       {R"(requirement "c" says this server comes from "custom", so it must record a config.)",
        R"(requirement "c" says this server comes from "custom", so it must record a config carrying its execution identity.)"}},
      {R"({"c":{"provenance":"custom","config":"x"}})",
       {"requirements.c.config"},
       {R"(requirement "c": config must be an object.)"}},
      {R"({"c":{"provenance":"custom","config":{"command":1,"url":2}}})",
       {"requirements.c.config.command", "requirements.c.config.url",
        "requirements.c.config.command"},
       {R"(requirement "c": config command must be a string.)",
        R"(requirement "c": config url must be a string.)",
        R"(requirement "c": config url is mutually exclusive with command.)"}},
      {R"({"ui_builder":{"provenance":"brimvale","source":"s","version":"1","binds_to":"qov"}})",
       {"requirements.ui_builder", "requirements.ui_builder.binds_to"},
       {R"(requirement "ui_builder" is keyed by ui_builder, a QOV-reserved alias, which is never a legal binding target.)",
        R"(requirement "ui_builder" binds_to qov, a QOV-reserved alias)"}},
      {R"({"gh":{"provenance":"perhaps"}})",
       {"requirements.gh.provenance"},
       {std::string(
            R"(requirement "gh" says this server comes from "perhaps", which is not one of brimvale, external, or custom.)") +
        std::string(kRemedy)}},
      {R"({"gh":{}})",
       {"requirements.gh.provenance"},
       {"requirement \"gh\" must record where this server comes from in `provenance`: one of "
        "brimvale, external, or custom."}},
      {R"({"gh":{"provenance":3,"note":false}})",
       {"requirements.gh.provenance", "requirements.gh.note"},
       {R"(requirement "gh": provenance must be a string.)",
        R"(requirement "gh": note must be a string.)"}},
      {R"({"gh":[]})", {"requirements.gh"}, {R"(requirement "gh" must be an object.)"}},
      // Entries come in byte order of their names, whatever the file's order.
      {R"({"z":[],"B":[],"a":[]})", {"requirements.B", "requirements.a", "requirements.z"}, {}},
      {R"({"v":{"provenance":"brimvale","source":"s","version":"latest"}})",
       {"requirements.v.version"},
       {R"(requirement "v": version "latest" is not a version constraint like ^1.2.3.)"}},
  };
  for (const Case& c : cases) {
    std::vector<Diagnostic> ds = Validate(doc(c.requirements));
    EXPECT_EQ(fields(ds), c.fields) << c.requirements;
    // Bounded by both lists: `messages` may be empty, as in the ordering case, and a result with
    // too few findings must not be read past its end.
    for (size_t i = 0; i < c.messages.size() && i < ds.size(); ++i)
      EXPECT_THAT(ds[i].message, StartsWith(c.messages[i])) << c.requirements;
    // These checks hold for every finding, whatever the case. For the entry "gh", a field such as
    // "requirements.gh.registry" passes the second one.
    for (const Diagnostic& d : ds) {
      EXPECT_THAT(d.message, testing::EndsWith(std::string(kRemedy)));
      EXPECT_THAT(d.field, StartsWith("requirements." + d.entry));
      EXPECT_EQ(d.String(), d.message);
    }
  }
}

TEST(ManifestCodingTest, EncodesInFieldOrderAndDecodesBack) {
  Manifest m;
  Config node;
  node.command = "node";
  node.args = {"a"};
  // Entries are filled in as z, a, e while the expected text has a, e, z, which shows that the
  // output order comes from the names and not from insertion.
  m["z"].provenance = "custom";
  m["z"].config = node;
  m["z"].note = "n";
  m["a"].provenance = "brimvale";
  m["a"].source = "s";
  m["a"].version = "^1";
  m["e"].provenance = "custom";
  // A config that is present but empty differs from none at all: this entry must encode as
  // `"config":{}`, while "a" gets no config key.
  m["e"].config = Config{};
  std::string text = EncodeManifest(m);
  EXPECT_EQ(text,
            R"({"a":{"provenance":"brimvale","source":"s","version":"^1"},)"
            R"("e":{"provenance":"custom","config":{}},)"
            R"("z":{"provenance":"custom","config":{"command":"node","args":["a"]},"note":"n"}})");
  EXPECT_EQ(EncodeManifest({}), "{}");
  base::Result<Manifest> back = DecodeManifest(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, m);
  // What the record does not have is dropped.
  base::Result<Manifest> extra = DecodeManifest(R"({"x":{"binds_to":"y","source":"s","what":1}})");
  ASSERT_TRUE(extra.has_value());
  // Both binds_to, which Validate checks, and the unknown `what` vanish without an error, leaving
  // an entry equal to one with only its source set.
  Requirement only_source;
  only_source.source = "s";
  EXPECT_EQ(extra->at("x"), only_source);
  // The leniency covers extra keys only: a source of the wrong type, or a document that is an
  // array, fails to decode.
  EXPECT_FALSE(DecodeManifest(R"({"x":{"source":1}})").has_value());
  EXPECT_FALSE(DecodeManifest(R"([])").has_value());
}

TEST(CapsTest, CapExceededErrorText) {
  base::Error err = NewCapExceededError(kCapEntryCount, kMaxEntries, 513, PoolShare{10, 2});
  EXPECT_EQ(err.Message(), "artifact cap exceeded: entry_count limit 512, actual 513");
  // The typed error must still be found beneath the added "packing" context, with the limit's name
  // and the pool's share intact.
  const CapExceededError* cap = base::As<CapExceededError>(base::Wrap(err, "packing"));
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->cap, "entry_count");
  EXPECT_EQ(cap->pool_bytes, 10);
  EXPECT_EQ(cap->pool_files, 2);
}

TEST(AdvisoryTest, KindsAndConstruction) {
  EXPECT_TRUE(PerEntry(kAdvisoryRequirementIncomplete));
  EXPECT_FALSE(PerEntry(kAdvisoryComponentShadowed));
  EXPECT_EQ(NewAdvisory(kAdvisoryEntryCount, "m"),
            (Advisory{"entry_count_advisory", "warning", "m", ""}));
  EXPECT_EQ(NewEntryAdvisory(kAdvisoryRequirementValueMalformed, "gh", "m").entry, "gh");
  // Misuse ends the process instead of returning an error: a per-entry kind built without an
  // entry, or with an empty entry name. EXPECT_DEATH runs the statement in a child process and
  // matches the text against its error output.
  EXPECT_DEATH((void)NewAdvisory(kAdvisoryRequirementIncomplete, "m"), "dashboard/artifact");
  EXPECT_DEATH((void)NewEntryAdvisory(kAdvisoryRequirementIncomplete, "", "m"),
               "dashboard/artifact");
}

}  // namespace
}  // namespace qov::dashboard::artifact
