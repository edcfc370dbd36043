/*
 * Exercises component creation and listing through a project's Service against real files, and
 * then runs the two metadata parsers over plain strings. The fixture sets up a test project with a
 * capturing logger; tests put files into the pool or a dashboard directory, call the service, and
 * check the returned rows, the error text and what is on disk. Many expectations index into the
 * listing by position, so they also pin its order. The number of built-in rows is written into
 * several of them. The parser tables at the end need no project.
 */
#include "dashboard/components.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/files.h"
#include "dashboard/builtins.h"
#include "dashboard/testing.h"
#include "testing/base.h"
#include "testing/telemetry.h"

namespace qov::dashboard {
namespace {

// Declaration order matters here, because members are initialised in that order. The paths are
// copied out of project_, and components_ is a reference obtained by handing project_ and logs_ to
// storeLoggingTo, so both must already be constructed.
class ComponentsTest : public ::testing::Test {
 protected:
  // The operations run through the store, in its own sections.
  static Service& storeLoggingTo(dashboard::testing::Project& project,
                                 std::shared_ptr<telemetry::testing::CaptureHandler> logs) {
    // The logger goes into the options before Svc() is called, so the service is requested with
    // log capture already in place. The linked-file test counts warnings through it.
    project.options.logger = logging::Logger(std::move(logs));
    return project.Svc();
  }

  std::string root() const { return project_.Root(); }
  // Uses lstat, so a symbolic link counts as present even when its target is missing. The link
  // itself is examined, not what it points to.
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Creates the parent directories first, so a test can name a deep path in an empty project.
  // ASSERT macros need a void function, and a failure here leaves this helper but does not stop
  // the calling test.
  static void write(const std::string& path, std::string_view text) {
    ASSERT_FALSE(base::MkdirAll(base::DirName(path), 0750));
    ASSERT_FALSE(base::WriteFileAtomic(path, text, 0644));
  }
  static std::string read(const std::string& path) {
    Result<std::string> text = base::ReadWholeFile(path);
    // A failed read yields a marker text instead of a test failure, so the caller's comparison
    // fails and shows the marker.
    return text ? *text : "<unreadable>";
  }
  // A failed listing is recorded as a test failure and then returned as an empty list. Callers
  // therefore assert the size before indexing. Tests that expect an error call ListComponents
  // directly.
  std::vector<Component> list(std::string_view query = "", std::string_view dashboard = "") {
    Result<std::vector<Component>> rows = components_.ListComponents(ctx_, query, dashboard);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().Message());
    return rows ? *rows : std::vector<Component>{};
  }
  // Keeps the listing's order, so the index checks made on the result still test the sorting.
  static std::vector<Component> users(const std::vector<Component>& rows) {
    std::vector<Component> out;
    for (const Component& c : rows)
      if (c.source == "user") out.push_back(c);
    return out;
  }
  // The metadata file is what makes a directory count as a dashboard. The name is pasted into the
  // JSON without escaping, so it must hold no quotes or backslashes.
  void makeDashboard(const std::string& name) {
    write(dashboards_ + "/" + name + "/dashboard.json", R"({"name":")" + name + R"("})");
  }

  std::shared_ptr<telemetry::testing::CaptureHandler> logs_ =
      std::make_shared<telemetry::testing::CaptureHandler>();
  dashboard::testing::Project project_;
  // Takes just the path. The directory does not exist until a test writes into it, which the first
  // test depends on.
  std::string pool_ = project_.options.components_dir;
  std::string dashboards_ = project_.options.dashboards_dir;
  Service& components_ = storeLoggingTo(project_, logs_);
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ComponentsTest, WithoutAPoolListsTheBuiltinsAndTouchesNothing) {
  std::vector<Component> rows = list();
  // This is the number of built-in rows. Adding or removing a built-in also changes 291, 294 and
  // the index 289 further down.
  ASSERT_EQ(rows.size(), 290u);
  for (const Component& c : rows) {
    EXPECT_EQ(c.source, "builtin");
    EXPECT_EQ(c.import_path, "/qov/components.js");
    EXPECT_TRUE(c.file_path.empty() && c.resolved_root.empty());
  }
  // Listing is a read, so a project that never had a .qov directory must still have none
  // afterwards.
  EXPECT_FALSE(exists(root() + "/.qov"));
}

TEST_F(ComponentsTest, CreatedComponentIsWrittenFromTheTemplateAndListsBack) {
  // The first prop carries a type after its colon. The @props line keeps the whole text, while the
  // function's parameter list takes the part before the colon, so "status: 'ok' | 'error'" becomes
  // just status.
  Result<Component> made = components_.CreateComponent(ctx_, "StatusBadge", "Shows a status",
                                                       {"status: 'ok' | 'error'", "label"});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->file_path, pool_ + "/StatusBadge.jsx");
  EXPECT_EQ(made->import_path, "@components/StatusBadge");
  EXPECT_EQ(read(made->file_path),
            "/**\n"
            " * @component StatusBadge\n"
            " * @description Shows a status\n"
            " * @props status: 'ok' | 'error'\n"
            " * @props label\n"
            " */\n"
            "export default function StatusBadge({ status, label }) {\n"
            "  return (\n"
            "    <div>\n"
            "      {/* TODO: implement StatusBadge */}\n"
            "    </div>\n"
            "  );\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(::stat(made->file_path.c_str(), &st), 0);
  // The file is readable and writable by its owner alone, unlike the 0644 files that the write
  // helper makes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<Component> rows = list();
  ASSERT_EQ(rows.size(), 291u);
  // User components sort after all built-ins, so the single pool file must be the last of the 291
  // rows.
  const Component& last = rows.back();
  EXPECT_EQ(last.name, "StatusBadge");
  EXPECT_EQ(last.description, "Shows a status");
  EXPECT_EQ(last.props, (std::vector<std::string>{"status: 'ok' | 'error'", "label"}));
  EXPECT_EQ(last.source, "user");
  // The root is filled in when a dashboard is named. This listing names none.
  EXPECT_TRUE(last.resolved_root.empty());
  // Compared as one string, so key order counts and an added key fails here. The empty
  // resolved_root leaves no key behind, and the file path is absent from this form.
  EXPECT_EQ(
      ComponentJson(last, false),
      R"({"name":"StatusBadge","description":"Shows a status","props":["status: 'ok' | 'error'","label"],)"
      R"("source":"user","import_path":"@components/StatusBadge"})");
}

TEST_F(ComponentsTest, BadNamesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    const char* message;
  };
  // Names with path parts fail the same PascalCase rule as a lower-case first letter, so "../Evil"
  // gets the naming message and not a path error.
  const Case cases[] = {
      {"", "validation error: component name must not be empty"},
      {"statusBadge",
       R"(validation error: component name "statusBadge" must be PascalCase (e.g., StatusBadge))"},
      {"Status_Badge",
       R"(validation error: component name "Status_Badge" must be PascalCase (e.g., StatusBadge))"},
      {"../Evil",
       R"(validation error: component name "../Evil" must be PascalCase (e.g., StatusBadge))"},
      {"Evil/../../X",
       R"(validation error: component name "Evil/../../X" must be PascalCase (e.g., StatusBadge))"},
  };
  for (const Case& c : cases) {
    Result<Component> made = components_.CreateComponent(ctx_, c.name, "d", {});
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error().Message(), c.message);
    EXPECT_TRUE(base::Is(made.error(), kErrValidation));
  }
  // Entering the write section would bring .qov up to date, so its absence shows that the name was
  // refused before that.
  EXPECT_FALSE(exists(root() + "/.qov"));
}

TEST_F(ComponentsTest, AnythingAlreadyAtTheTargetIsACollision) {
  ASSERT_TRUE(components_.CreateComponent(ctx_, "StatusBadge", "first", {}).has_value());
  // Keeps the first file's text, so the check after the second attempt proves that a refused
  // creation changed nothing.
  std::string first = read(pool_ + "/StatusBadge.jsx");
  Result<Component> again = components_.CreateComponent(ctx_, "StatusBadge", "second", {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), R"(component already exists: "StatusBadge")");
  EXPECT_TRUE(base::Is(again.error(), kErrComponentExists));
  EXPECT_EQ(read(pool_ + "/StatusBadge.jsx"), first);

  // A directory, and a dangling link whose target lies outside the pool.
  ASSERT_EQ(::mkdir((pool_ + "/Panel.jsx").c_str(), 0750), 0);
  std::string outside = root() + "/outside.jsx";
  // The target does not exist, so a check that followed the link would find the name free, and a
  // write through it would create a file outside the pool. The check on outside below covers that.
  ASSERT_EQ(::symlink(outside.c_str(), (pool_ + "/Gauge.jsx").c_str()), 0);
  for (const char* name : {"Panel", "Gauge"}) {
    Result<Component> made = components_.CreateComponent(ctx_, name, "x", {});
    ASSERT_FALSE(made.has_value()) << name;
    EXPECT_TRUE(base::Is(made.error(), kErrComponentExists)) << made.error().Message();
  }
  EXPECT_FALSE(exists(outside));

  // Names of built-ins are free in the pool.
  EXPECT_TRUE(components_.CreateComponent(ctx_, "Card", "", {}).has_value());
}

TEST_F(ComponentsTest, APoolThatIsALinkIsNeitherWrittenNorRead) {
  // The link leads to a real directory holding a component, so the failures below come from the
  // link itself and not from a missing target.
  std::string elsewhere = root() + "/elsewhere";
  write(elsewhere + "/Secret.jsx", "/** @description secret */");
  ASSERT_FALSE(base::MkdirAll(root() + "/.qov", 0750));
  ASSERT_EQ(::symlink(elsewhere.c_str(), pool_.c_str()), 0);

  Result<Component> made = components_.CreateComponent(ctx_, "StatusBadge", "x", {});
  ASSERT_FALSE(made.has_value());
  // rfind with position 0 tests for a prefix. The message is matched up to the path, and the
  // system's reason after it is left open.
  EXPECT_EQ(made.error().Message().rfind("writing component file: open " + pool_, 0), 0u)
      << made.error().Message();
  EXPECT_FALSE(exists(elsewhere + "/StatusBadge.jsx"));

  // A linked pool fails the whole listing, and the built-ins are not returned either. A single
  // linked file inside a real pool is merely skipped, as the next test shows.
  Result<std::vector<Component>> rows = components_.ListComponents(ctx_, "", "");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Message().rfind("reading component directory: open " + pool_, 0), 0u)
      << rows.error().Message();
}

TEST_F(ComponentsTest, ALinkedComponentFileIsSkippedWithAWarning) {
  std::string secret = root() + "/secret.txt";
  write(secret, "/** @description the secret badge text */");
  write(pool_ + "/Real.jsx", "/** @description real */");
  ASSERT_EQ(::symlink(secret.c_str(), (pool_ + "/Leak.jsx").c_str()), 0);
  // A relative link resolves from the pool directory, so two steps up from .qov/ui-components
  // reach the project root and the same secret file.
  ASSERT_EQ(::symlink("../../secret.txt", (pool_ + "/Dots.jsx").c_str()), 0);

  std::vector<Component> rows = users(list());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Real");
  // One warning for each of the two links, the absolute and the relative one.
  EXPECT_EQ(logs_->WithMessage("skipping unreadable component file").size(), 2u);
  // Nor does the search read through the link.
  EXPECT_TRUE(users(list("secret badge")).empty());
}

TEST_F(ComponentsTest, ADashboardsOwnComponentHidesThePoolFile) {
  makeDashboard("ops");
  write(dashboards_ + "/ops/components/StatusBadge.jsx", "/**\n * @description local\n */");
  write(pool_ + "/StatusBadge.jsx", "/**\n * @description pooled\n */");
  write(pool_ + "/Shared.jsx", "/** @description shared */");

  std::vector<Component> rows = users(list("", "ops"));
  // Three files give two rows, since the two StatusBadge files share a base name and the local one
  // wins.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Shared");
  EXPECT_EQ(rows[0].resolved_root, "pool");
  EXPECT_EQ(rows[1].name, "StatusBadge");
  EXPECT_EQ(rows[1].description, "local");
  EXPECT_EQ(rows[1].resolved_root, "dashboard");
  // The winning row records which pool file it hides.
  EXPECT_EQ(rows[1].shadowed_path, pool_ + "/StatusBadge.jsx");

  // With no dashboard named, the same files list the pool's StatusBadge again, and the local one
  // has no influence.
  rows = users(list());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].description, "pooled");
  EXPECT_TRUE(rows[1].resolved_root.empty() && rows[1].shadowed_path.empty());
}

TEST_F(ComponentsTest, NamedDashboardMustExistAndHaveItsMetadata) {
  // A directory without dashboard.json is reported exactly like a missing one.
  ASSERT_FALSE(base::MkdirAll(dashboards_ + "/bare", 0750));
  struct Case {
    const char* dashboard;
    const char* message;
  };
  // The last two names break the naming rule and get a validation error in place of "not found".
  const Case cases[] = {
      {"bare", R"(dashboard not found: "bare")"},
      {"missing", R"(dashboard not found: "missing")"},
      {"Ops", R"(validation error: name "Ops" must match [a-z0-9-])"},
      {"../x", R"(validation error: name "../x" must match [a-z0-9-])"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Component>> rows = components_.ListComponents(ctx_, "", c.dashboard);
    ASSERT_FALSE(rows.has_value()) << c.dashboard;
    EXPECT_EQ(rows.error().Message(), c.message);
  }
}

TEST_F(ComponentsTest, OnlyJsxFilesAreComponentsAndMetadataFallsBack) {
  // The extension match is exact: .tsx and upper-case .JSX are ignored, and so is the directory
  // called Panel.jsx.
  write(pool_ + "/Gauge.tsx", "export default function Gauge() {}");
  write(pool_ + "/Gauge.JSX", "export default function Gauge() {}");
  ASSERT_FALSE(base::MkdirAll(pool_ + "/Panel.jsx", 0750));
  // Without a JSDoc block the name comes from the exported function, so cpu.jsx lists as CpuGauge,
  // and the two comment lines are joined with a space. Plain.jsx exports nothing and keeps its
  // file name.
  write(pool_ + "/cpu.jsx",
        "import x from 'y';\n// Live gauge\n// for CPU\nexport default function CpuGauge() {\n}\n");
  write(pool_ + "/Plain.jsx", "const x = 1;\n");
  write(pool_ + "/Card.jsx", "/**\n * @description A pool card\n */\n");
  ASSERT_TRUE(components_.CreateComponent(ctx_, "Empty", "", {}).has_value());

  std::vector<Component> rows = list();
  std::vector<Component> user = users(rows);
  ASSERT_EQ(user.size(), 4u);
  EXPECT_EQ(user[0].name, "Card");
  EXPECT_EQ(user[0].description, "A pool card");
  EXPECT_EQ(user[1].name, "CpuGauge");
  EXPECT_EQ(user[1].description, "Live gauge for CPU");
  EXPECT_EQ(user[1].import_path, "@components/CpuGauge");
  EXPECT_EQ(user[1].file_path, pool_ + "/cpu.jsx");
  EXPECT_EQ(user[2].name, "Empty");  // the template's block holds no metadata
  EXPECT_EQ(user[2].description, "");
  EXPECT_EQ(user[3].name, "Plain");
  EXPECT_EQ(user[3].description, "");
  // The pool Card is a second row after all built-ins.
  EXPECT_EQ(rows.size(), 294u);
  // The four pool files follow the 290 built-ins, so index 289 is the last built-in row.
  EXPECT_EQ(rows[289].source, "builtin");
}

TEST_F(ComponentsTest, QueryMatchesAnyCaseInNamesDescriptionsPropsAndSources) {
  // The word appears only in the source text, in mixed case, so Light is found by reading its
  // file.
  write(pool_ + "/Light.jsx", "/** @description traffic light */\nconst css = 'BaDgE-like';\n");
  write(pool_ + "/Other.jsx", "/** @description nothing here */\n");
  std::vector<Component> rows = list("BADGE");
  bool has_badge = false, has_light = false, has_other = false;
  for (const Component& c : rows) {
    has_badge |= c.name == "Badge";
    has_light |= c.name == "Light";
    has_other |= c.name == "Other";
  }
  EXPECT_TRUE(has_badge && has_light);
  EXPECT_FALSE(has_other);

  // Built-ins are found through their source text.
  std::vector<Component> radix = list("radix");
  // Without this check an empty result would let the loop below pass without testing anything.
  ASSERT_FALSE(radix.empty());
  EXPECT_TRUE(users(radix).empty());
  for (const Component& c : radix)
    EXPECT_NE(ToLowerUnicode(c.source_code).find("radix"), std::string::npos);

  // Covers non-ASCII letters, a letter that is already lower case, and a stray byte that must
  // survive unchanged.
  EXPECT_EQ(ToLowerUnicode("ÄÖÜ Straße ΑΒΓ \xff"), "äöü straße αβγ \xff");
}

TEST(ParseJSDoc, ReadsTheTagsOfTheFirstBlock) {
  struct Case {
    const char* text;
    const char* description;
    std::optional<std::vector<std::string>> props;
  };
  const Case cases[] = {
      {"/** @description Gauge */", "Gauge */", std::nullopt},
      {"/**\n * @description one\n * @description two\n */", "two", std::nullopt},
      {"/**\n * @props    status   \n * @props \n */", "", std::vector<std::string>{"status"}},
      {"/**\n * @component X\n * @description\n */", "", std::nullopt},
      {"/**\n * @description first line\n * continued\n */", "first line", std::nullopt},
      {"no block", "", std::nullopt},
      {"/** never closed @description x", "", std::nullopt},
      {"/** @description a */ /** @description b */", "a */", std::nullopt},
  };
  for (const Case& c : cases) {
    JSDoc doc = parseJSDoc(c.text);
    EXPECT_EQ(doc.description, c.description) << c.text;
    EXPECT_EQ(doc.props, c.props) << c.text;
  }
}

TEST(ExtractFallbackMetadata, TakesTheCommentLinesRightAboveTheExport) {
  struct Case {
    const char* text;
    const char* name;
    const char* description;
  };
  // A blank line between comment and export is allowed, but a code line cuts the comment off.
  // Lines are joined with a space even when one is empty, so "//" followed by "// x" gives " x". A
  // lower-case function is no component.
  const Case cases[] = {
      {"// a\n//b\n\nexport function Gauge() {}", "Gauge", "a b"},
      {"// far\nconst x = 1;\nexport function Gauge() {}", "Gauge", ""},
      {"//\n// x\nexport default function Gauge() {}", "Gauge", " x"},
      {"export default function lower() {}", "", ""},
  };
  for (const Case& c : cases) {
    FallbackMetadata m = extractFallbackMetadata(c.text);
    EXPECT_EQ(m.name, c.name) << c.text;
    EXPECT_EQ(m.description, c.description) << c.text;
  }
}

TEST_F(ComponentsTest, ConcurrentCreationsSerialiseInTheSection) {
  constexpr int kThreads = 8;
  // The local counter hides the fixture's exists() helper inside this test.
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      Result<Component> same =
          components_.CreateComponent(ctx_, "Shared", "from " + std::to_string(i), {});
      if (same)
        ++ok;
      else if (base::Is(same.error(), kErrComponentExists))
        ++exists;
      // Each thread also creates a name of its own, which must succeed whatever the race for
      // Shared does.
      EXPECT_TRUE(components_.CreateComponent(ctx_, "Own" + std::to_string(i), "", {}).has_value());
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // An error of another kind raises neither counter, so it would make this sum fall short.
  EXPECT_EQ(exists.load(), kThreads - 1);
  std::vector<Component> rows = users(list());
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads + 1));
  // Eight Own files and one Shared make nine rows, and "Shared" sorts after "Own7".
  EXPECT_EQ(rows.back().name, "Shared");
  // Which thread won is unknown, so the text is checked up to the thread number.
  EXPECT_EQ(read(pool_ + "/Shared.jsx").find("/**\n * @component Shared\n * @description from "),
            0u);
}

}  // namespace
}  // namespace qov::dashboard
