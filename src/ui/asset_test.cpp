#include "ui/asset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qov::ui {
namespace {

TEST(Asset, EveryPublishedFileIsEmbeddedWithItsType) {
  struct Case {
    std::string name;
    std::string type;
    std::string contains;  // a text the file must hold
  };
  const Case cases[] = {
      {"react.js", "text/javascript; charset=utf-8", "__qov"},
      {"react-dom.js", "text/javascript; charset=utf-8", "createRoot"},
      {"icons.js", "text/javascript; charset=utf-8", "__qov"},
      {"components.js", "text/javascript; charset=utf-8", "__qov"},
      {"client.js", "text/javascript; charset=utf-8", "/api/mcp"},
      {"hooks.js", "text/javascript; charset=utf-8", "tool-data-loading"},
      {"html2canvas.js", "text/javascript; charset=utf-8", "html2canvas"},
      {"design-system.css", "text/css; charset=utf-8",
       "url(./files/noto-sans-latin-400-normal.woff2)"},
      {"app.css", "text/css; charset=utf-8", "url(./files/noto-sans-latin-400-normal.woff2)"},
      {"files/logo-qov-reg.svg", "image/svg+xml", "<svg"},
      {"files/logo-qov-rev.svg", "image/svg+xml", "<svg"},
      {"files/noto-sans-latin-400-normal.woff2", "font/woff2", "wOF2"},
      {"files/noto-sans-mono-latin-700-normal.woff", "font/woff", "wOFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = Asset(c.name);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->content_type, c.type);
    EXPECT_NE(std::string(file->bytes).find(c.contains), std::string::npos);
  }
}

// The web app's share of the kit publishes the same two members, and is a share: were
// the kit's modules all kept (a module-level call taken for an effect, a namespace
// import of the icon set), every page load would evaluate the whole kit again.
TEST(Asset, TheAppKitIsAFractionOfTheKit) {
  auto app_kit = Asset("app-kit.js");
  auto icons = Asset("icons.js");
  auto components = Asset("components.js");
  ASSERT_TRUE(app_kit && icons && components);
  EXPECT_EQ(app_kit->content_type, "text/javascript; charset=utf-8");
  std::string text(app_kit->bytes);
  EXPECT_NE(text.find(".components="), std::string::npos);
  EXPECT_NE(text.find(".icons="), std::string::npos);
  EXPECT_LT(app_kit->bytes.size() * 4, icons->bytes.size() + components->bytes.size());
}

// The web app's sheet is the design system less the utilities listed for dashboards:
// the same tokens, base rules and font faces, the classes the kit and the pages use, and
// a small part of the size (the browser matches every rule on each load).
TEST(Asset, TheAppSheetIsTheDesignSystemLessTheDashboardUtilities) {
  auto app = Asset("app.css");
  auto kit = Asset("design-system.css");
  ASSERT_TRUE(app && kit);
  std::string app_text(app->bytes), kit_text(kit->bytes);
  EXPECT_LT(app_text.size() * 2, kit_text.size());
  // Tokens, the dark theme and a class of the kit's own button.
  for (const char* text : {"--primary:", ".dark{", "@font-face", ".inline-flex{"}) {
    EXPECT_NE(app_text.find(text), std::string::npos) << text;
    EXPECT_NE(kit_text.find(text), std::string::npos) << text;
  }
  // Utilities that only the dashboards' list names.
  for (const char* text : {".bg-fuchsia-950", ".xl\\:grid-cols-11"}) {
    EXPECT_EQ(app_text.find(text), std::string::npos) << text;
    EXPECT_NE(kit_text.find(text), std::string::npos) << text;
  }
}

// A large CommonJS module's wrapper is a function in parentheses, which V8 compiles with
// the script rather than on its first call: undone, react-dom.js evaluates in about twice
// the time in Chromium.
TEST(Asset, LargeCommonJSBodiesCompileWithTheirScript) {
  auto react_dom = Asset("react-dom.js");
  ASSERT_TRUE(react_dom.has_value());
  std::string text(react_dom->bytes);
  EXPECT_NE(text.find("\"node_modules/react-dom/cjs/react-dom-client.production.js\":(function("),
            std::string::npos);
  EXPECT_EQ(text.find("__qov_eager_module_end"), std::string::npos);
}

TEST(Asset, FontSheetsReferOnlyToEmbeddedFiles) {
  // Noto Sans in eight subsets, Noto Sans Mono in seven, each face as woff2 and woff: the
  // whole sheet has nine weights in two styles (Mono upright only); the app's sheet the
  // four its rules use (400 to 700) and italic at 400.
  const struct {
    const char* sheet;
    int fonts;
  } cases[] = {{"design-system.css", (8 * 9 * 2 + 7 * 9) * 2}, {"app.css", (8 * 5 + 7 * 4) * 2}};
  for (const auto& [sheet, want] : cases) {
  SCOPED_TRACE(sheet);
  auto css = Asset(sheet);
  ASSERT_TRUE(css.has_value());
  std::string text(css->bytes);
  int fonts = 0;
  for (std::size_t at = text.find("url(./files/"); at != std::string::npos;
       at = text.find("url(./files/", at + 1)) {
    std::size_t end = text.find(')', at);
    std::string name = text.substr(at + 6, end - at - 6);
    EXPECT_TRUE(Asset(name).has_value()) << name;
    ++fonts;
  }
  EXPECT_EQ(fonts, want);
  }
}

// Every weight the app's rules name has its faces in every subset, so that text of any
// script keeps its face at that weight; weights no rule names have none.
TEST(Asset, TheAppSheetHasTheFacesOfTheWeightsItUses) {
  auto app = Asset("app.css");
  ASSERT_TRUE(app.has_value());
  std::string text(app->bytes);
  std::vector<std::string> weights;
  for (std::size_t at = text.find("--font-weight-"); at != std::string::npos;
       at = text.find("--font-weight-", at + 1)) {
    // The token's definition (--font-weight-bold:700), not a use of it (var(--font-weight-bold)).
    std::size_t colon = text.find_first_of(":)", at);
    if (text[colon] == ':') weights.push_back(text.substr(colon + 1, 3));
  }
  ASSERT_FALSE(weights.empty());
  for (const std::string& w : weights) {
    for (const char* face : {"noto-sans-latin-", "noto-sans-cyrillic-", "noto-sans-devanagari-",
                             "noto-sans-mono-latin-", "noto-sans-mono-greek-"}) {
      std::string file = std::string("./files/") + face + w + "-normal.woff2";
      EXPECT_NE(text.find(file), std::string::npos) << file;
    }
  }
  for (const char* file : {"noto-sans-latin-100-normal", "noto-sans-latin-900-normal",
                           "noto-sans-latin-700-italic", "noto-sans-mono-latin-300-normal"}) {
    EXPECT_EQ(text.find(file), std::string::npos) << file;
  }
}

TEST(Asset, UnknownAndNonCanonicalNamesAreAbsent) {
  for (const char* name : {"", "missing.js", "/react.js", "files", "files/", "../react.js",
                           "react.js/", "REACT.JS", "files/../react.js"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Asset(name).has_value());
  }
}

TEST(Asset, NamesAreSortedAndOneEachAsTheLookupNeeds) {
  auto names = AssetNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (auto name : names) EXPECT_TRUE(Asset(name).has_value()) << name;
}

TEST(Asset, ContentTypeFollowsTheLastExtension) {
  EXPECT_EQ(ContentTypeFor("a.min.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("files/x.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("files.d/noext"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("x.bin"), "application/octet-stream");
}

TEST(WebSource, CarriesThePageEntriesAndWhatTheyImportButNoTests) {
  for (const char* path : {"src/pages/app.tsx", "src/pages/error.tsx", "src/lib/utils.ts",
                           "src/components/ui/button.tsx", "src/styles/design-system.css"}) {
    SCOPED_TRACE(path);
    auto text = WebSource(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(text->empty());
  }
  auto names = WebSourceNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (auto name : names) {
    EXPECT_TRUE(name.starts_with("src/")) << name;
    EXPECT_EQ(name.find(".test."), std::string_view::npos) << name;
    // The asset entry points are built into dist, not bundled by the page renderer.
    EXPECT_FALSE(name.starts_with("src/assets/")) << name;
  }
  EXPECT_FALSE(WebSource("pages/app.tsx").has_value());
  EXPECT_FALSE(WebSource("src/pages/../pages/app.tsx").has_value());
}

}  // namespace
}  // namespace qov::ui
