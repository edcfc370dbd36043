/*
 * Checks the catalogue, the name and export patterns, the design-system text, the import texts and
 * the JSON form of a row. Two catalogue tests compare the built rows with a data file of names,
 * props and rows without a description, which loadExpected parses afresh for each of them. A third
 * checks the fields that built-ins share and compares one row's text with its kit file. Both files
 * are found through QOV_SOURCE_DIR, so the source tree must be present when the tests run.
 */
#include "dashboard/builtins.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace qov::dashboard {
namespace {

struct Expected {
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::string>> props;
  std::set<std::string> empty_descriptions;
};

// Two tabs in a row give an empty part, while a tab at the end of the line adds none.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
  return parts;
}

Expected loadExpected() {
  std::ifstream in(std::string(QOV_SOURCE_DIR) + "/src/dashboard/testdata/builtin_catalogue.txt");
  // EXPECT rather than ASSERT, as the latter needs a function returning void. A file that did not
  // open leaves the tables empty, and the count checks in the first test then fail.
  EXPECT_TRUE(in.is_open());
  Expected e;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("name ", 0) == 0) {
      e.names.push_back(line.substr(5));
    } else if (line.rfind("props\t", 0) == 0) {
      std::vector<std::string> parts = splitTabs(line);
      // `parts[0]` is the word props, then come the component's name and its props: the fields
      // `props`, `Card`, `size` store the single prop `size` under `Card`. The line must therefore
      // hold at least the first two fields.
      e.props[parts[1]] = std::vector<std::string>(parts.begin() + 2, parts.end());
    } else if (line.rfind("empty ", 0) == 0) {
      e.empty_descriptions.insert(line.substr(6));
    }
  }
  return e;
}

TEST(BuiltinComponents, HoldsExactlyTheDocumentedRowsInByteOrder) {
  Expected e = loadExpected();
  // Fixed counts, so that a row lost from both the data file and the kit still fails the test.
  // They have to follow when the kit gains or loses rows.
  ASSERT_EQ(e.names.size(), 290u);
  ASSERT_EQ(e.props.size(), 22u);
  ASSERT_EQ(e.empty_descriptions.size(), 14u);

  std::vector<std::string> names;
  for (const Component& c : BuiltinComponents()) names.push_back(c.name);
  EXPECT_EQ(names, e.names);
}

TEST(BuiltinComponents, PropsAndDescriptionsComeFromTheKitDocBlocks) {
  Expected e = loadExpected();
  std::map<std::string, std::vector<std::string>> props;
  std::set<std::string> empty;
  for (const Component& c : BuiltinComponents()) {
    // Rows without props stay out of the map, so it equals the expected one only if the data file
    // names exactly the rows that have some.
    if (!c.props.empty()) props[c.name] = c.props;
    if (c.description.empty()) empty.insert(c.name);
    // A description is one line of prose, never the doc block's closing characters.
    EXPECT_EQ(c.description.find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(c.description.find("*/"), std::string::npos) << c.name;
  }
  EXPECT_EQ(props, e.props);
  EXPECT_EQ(empty, e.empty_descriptions);
}

TEST(BuiltinComponents, RowsAreBuiltinsSharingTheirFilesWholeText) {
  const std::vector<Component>& rows = BuiltinComponents();
  // Holds addresses, not text: rows of one kit file share a pointer and count once.
  std::set<const char*> texts;
  const Component* card = nullptr;
  const Component* card_title = nullptr;
  for (const Component& c : rows) {
    EXPECT_EQ(c.source, "builtin") << c.name;
    EXPECT_EQ(c.import_path, "/qov/components.js") << c.name;
    EXPECT_TRUE(c.file_path.empty() && c.resolved_root.empty() && c.shadowed_path.empty());
    ASSERT_FALSE(c.source_code.empty()) << c.name;
    texts.insert(c.source_code.data());
    if (c.name == "Card") card = &c;
    if (c.name == "CardTitle") card_title = &c;
  }
  EXPECT_EQ(texts.size(), 61u);
  ASSERT_TRUE(card && card_title);
  EXPECT_EQ(card->source_code.data(), card_title->source_code.data());

  // The text is the file as it lies among the web sources, byte for byte.
  std::ifstream in(std::string(QOV_SOURCE_DIR) + "/src/ui/web/src/components/ui/card.tsx",
                   std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(card->source_code, file);
}

TEST(ComponentName, AcceptsPascalCaseOnly) {
  for (const char* ok : {"A", "StatusBadge2", "StatusBadge"})
    EXPECT_TRUE(IsComponentName(ok)) << ok;
  // The bytes C3 84 are one capital letter in UTF-8, refused because only ASCII counts.
  for (const char* bad : {"", "statusBadge", "Status-Badge", "Status_Badge", "\xc3\x84", "Ab c"})
    EXPECT_FALSE(IsComponentName(bad)) << bad;
}

TEST(ExportFunction, FindsTheLeftmostCapitalisedExport) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    size_t offset;
  };
  const Case cases[] = {
      {"export default function CpuGauge() {}", "CpuGauge", 0},
      {"// x\nexport function helper() {}\nexport  function\tGauge() {}", "Gauge", 33},
      {"export default\n\nfunction Panel_2() {}", "Panel", 0},
      // "default" is optional: "export function Default" matches without it.
      {"export function Default() {}", "Default", 0},
      {"export default function gauge() {}", std::nullopt, 0},
      {"export const Gauge = () => null;", std::nullopt, 0},
      {"exportfunction Gauge() {}", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto m = FindExportFunction(c.text);
    ASSERT_EQ(m.has_value(), c.name.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->name, *c.name) << c.text;
      EXPECT_EQ(m->offset, c.offset) << c.text;
    }
  }
}

TEST(DesignSystem, IsOneFixedMarkdownText) {
  std::string_view text = GetDesignSystem();
  EXPECT_EQ(text.rfind("# QOV Design System Reference\n", 0), 0u);
  EXPECT_EQ(text.data(), GetDesignSystem().data());
  // The sections, in their order.
  size_t at = 0;
  for (const char* heading :
       {"\n## Example", "\n## Styling Model", "\n## `qov-` Utility Classes", "\n## CSS Tokens",
        "\n## Components", "\n## Runtime Hooks", "\n## MCP Client API", "\n## Import Conventions",
        "\n## Layout Patterns", "\n## Guidelines"}) {
    size_t found = text.find(heading, at);
    ASSERT_NE(found, std::string_view::npos) << heading;
    // Searching on from just past the last heading makes the order count: a heading that stands
    // too early is not found.
    at = found + 1;
  }
}

TEST(ImportTexts, ReadAsOneSentenceEach) {
  EXPECT_EQ(UsableServerRule(),
            "A server can be used here when this project already has it, enabled, and its server "
            "alias (the name in your config) is not one QOV reserves for itself.");
  EXPECT_EQ(NoUsableServerText(),
            "This project configures no server that can be used here. " + UsableServerRule() +
                " Add or enable the server through the usual flows, then call "
                "`ui_builder__import_dashboard` again with the export file.");
}

TEST(ComponentJson, WritesTheListingKeys) {
  Component c{.name = "StatusBadge",
              .description = "",
              .props = {"status: string"},
              .source = "user",
              .import_path = "@components/StatusBadge",
              .file_path = "/p/.qov/ui-components/StatusBadge.jsx",
              .source_code = {},
              .resolved_root = "pool",
              .shadowed_path = ""};
  // The empty description is written, the empty shadowed_path is not, and file_path appears by
  // default.
  EXPECT_EQ(
      ComponentJson(c),
      R"({"name":"StatusBadge","description":"","props":["status: string"],"source":"user",)"
      R"("import_path":"@components/StatusBadge","file_path":"/p/.qov/ui-components/StatusBadge.jsx",)"
      R"("resolved_root":"pool"})");
  c.props.clear();
  c.resolved_root.clear();
  EXPECT_EQ(
      ComponentJson(c, false),
      R"({"name":"StatusBadge","description":"","source":"user","import_path":"@components/StatusBadge"})");
}

}  // namespace
}  // namespace qov::dashboard
