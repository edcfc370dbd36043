/*
 * Runs the tools' handlers against a real store in a test project and compares text, error flag
 * and `_meta` with what clients should get. The fixture builds project, store, tool set and
 * entries in that order; call() then turns raw argument JSON into a request, runs the handler and
 * takes the answer apart. Most tests walk a table of cases on one project, so the rows depend on
 * their order: a dashboard deleted by one row is unknown to the next. A servicer that fails on
 * purpose covers errors the real store would hardly give.
 */
#include "uibuilder/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "dashboard/builtins.h"
#include "dashboard/copy/copy.h"
#include "dashboard/metadata.h"
#include "dashboard/testing.h"

namespace qov::uibuilder {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// Only formatted into URLs and compared, so no server has to listen there. It has no trailing
// slash because dashboardURL adds its own.
constexpr std::string_view kBase = "http://localhost:4321";
const base::Context kCtx;

// One tool answer taken apart: the one text, the flag, `_meta` as sent ("" when absent).
struct Answer {
  std::string text;
  bool is_error = false;
  // Kept as the raw text rather than parsed, so comparisons also catch a change in key order or
  // spacing.
  std::string meta;
};

// Checks the shape every answer shares while unpacking it. Absent content is read as an empty
// array, so it shows up as a failed size check instead of a parser exception, and the block is
// touched only if there is one.
Answer answerOf(const mcp::JsonObject& result) {
  Answer a;
  Json content = Json::parse(std::string(result.Get("content").value_or("[]")));
  EXPECT_EQ(content.size(), 1u) << "one text block";
  if (!content.empty()) {
    EXPECT_EQ(content[0]["type"], "text");
    a.text = content[0]["text"].get<std::string>();
  }
  a.is_error = result.GetBool("isError");
  if (auto meta = result.Get("_meta")) a.meta = std::string(*meta);
  return a;
}

// `args` is the raw `arguments` member; nullptr sends none.
mcp::ServerRequest request(std::string_view tool, const char* args) {
  mcp::ServerRequest req;
  req.method = "tools/call";
  // `args` is pasted in unescaped and must be JSON itself; doubled braces are how fmt writes a
  // single one. Tool "t" with {} gives {"name":"t","arguments":{}}. The text "null" sends a null
  // member, which is not the same as the nullptr case and gets a different answer from some tools.
  req.params = args ? fmt::format(R"({{"name":"{}","arguments":{}}})", tool, args)
                    : fmt::format(R"({{"name":"{}"}})", tool);
  return req;
}

// A store whose every operation fails.
class failingServicer final : public DashboardServicer {
 public:
  base::Error Create(const base::Context&, const dashboard::Metadata&) override { return boom(); }
  base::Result<dashboard::Component> CreateComponent(const base::Context&, std::string_view,
                                                     std::string_view,
                                                     const std::vector<std::string>&) override {
    return base::Fail(boom());
  }
  // The interface gives this call no way to report an error, so it returns an empty path instead
  // of failing.
  std::string DashboardDir(std::string_view) const override { return ""; }
  base::Error Delete(const base::Context&, std::string_view) override { return boom(); }
  base::Result<dashboard::ExportDerivation> DeriveManifest(const base::Context&,
                                                           std::string_view) override {
    return base::Fail(boom());
  }
  base::Result<std::vector<std::string>> Duplicate(const base::Context&, std::string_view,
                                                   std::string_view) override {
    return base::Fail(boom());
  }
  base::Result<std::vector<dashboard::Listing>> List(const base::Context&) override {
    return base::Fail(boom());
  }
  base::Result<std::vector<dashboard::Component>> ListComponents(const base::Context&,
                                                                 std::string_view,
                                                                 std::string_view) override {
    return base::Fail(boom());
  }
  base::Error Rename(const base::Context&, std::string_view, std::string_view) override {
    return boom();
  }
  base::Result<dashboard::UpdateResult> UpdateDashboard(
      const base::Context&, std::string_view, const dashboard::DashboardUpdate&) override {
    return base::Fail(boom());
  }
  base::Error UpdateMetadata(const base::Context&, std::string_view,
                             const dashboard::MetadataUpdate&) override {
    return boom();
  }
  base::Result<std::vector<render::Diagnostic>> Validate(const base::Context&,
                                                         std::string_view) override {
    return base::Fail(boom());
  }
  base::Result<dashboard::artifact::PublishResult> WriteArtifact(
      const base::Context&, std::string_view, const dashboard::artifact::Manifest&) override {
    return base::Fail(boom());
  }
  base::Result<std::string> IngestImport(const base::Context&,
                                         dashboard::artifact::ByteSource&) override {
    return base::Fail(boom());
  }
  base::Result<dashboard::ImportReview> ReviewImport(const base::Context&,
                                                     const std::string&) override {
    return base::Fail(boom());
  }
  base::Error InstallImportPlan(const base::Context&, const std::string&,
                                const dashboard::ImportPlan&) override {
    return boom();
  }
  base::Result<std::string> CompleteImport(const base::Context&, const std::string&) override {
    return base::Fail(boom());
  }
  base::Error Cancel(const std::string&) override { return boom(); }

 private:
  // The short text is easy to recognise behind a tool's own prefix, as in "failed to list
  // dashboards: disk on fire". That shows that the store's words reach the client.
  static base::Error boom() { return base::Error::New("disk on fire"); }
};

// GoogleTest constructs a new fixture for each test, so tests share no dashboards or components.
// Within one test everything works on the same project directory, and changes made through a tool
// can be checked through the store or on disk.
class ToolsTest : public ::testing::Test {
 protected:
  std::shared_ptr<dashboard::Service> makeService() {
    // The validator must be in the options before the service is built from them. Tests keep
    // reaching it through project_.validator and set its result to choose what a validation
    // reports.
    project_.options.validator = project_.validator;
    return dashboard::NewService(project_.options);
  }

  // Looks a tool up by its advertised name. A miss is recorded as a failure, but a reference still
  // has to be returned, so the first entry is used. The reference points into entries_ and stays
  // valid as long as the fixture does.
  const mcp::ToolEntry& tool(std::string_view name) {
    for (const mcp::ToolEntry& entry : entries_)
      if (entry.tool.GetString("name") == name) return entry;
    ADD_FAILURE() << "no tool " << name;
    return entries_.front();
  }
  Answer call(std::string_view name, const char* args) {
    const mcp::ToolEntry& entry = tool(name);
    base::Result<mcp::JsonObject> result = entry.handler(kCtx, request(name, args));
    // A refusal is still a result with a value, marked as an error inside. An empty optional side
    // here would mean a protocol error, which the tools promise not to give; the blank Answer then
    // lets the test go on.
    EXPECT_TRUE(result.has_value()) << "handlers never fail the call";
    return result ? answerOf(*result) : Answer{};
  }
  // A dashboard written by hand: its dashboard.json as given and a root component.
  void writeDashboard(std::string_view name, std::string_view json) {
    // Goes around the store, which lets a test plant a dashboard.json that doesn't parse or one
    // without requirements.
    project_.Write(project_.Dash(name) + "/dashboard.json", json);
    project_.Write(project_.Dash(name) + "/App.jsx", "export default function App() {}\n");
  }
  void create(std::string_view name, std::string_view title) {
    // Create returns an Error that tests true on failure, hence ASSERT_FALSE. A fatal assertion
    // ends just this helper; the calling test runs on.
    ASSERT_FALSE(service_->Create(
        kCtx, dashboard::Metadata{.name = std::string(name), .title = std::string(title)}));
  }
  std::string url(std::string_view name) const { return dashboardURL(kBase, name); }

  // Declaration order matters from here on, because members are initialised in it: makeService()
  // reads project_, the tool set takes service_, and entries_ is copied from the set. Moving one
  // up would use a member before it exists.
  dashboard::testing::Project project_;
  std::shared_ptr<dashboard::Service> service_ = makeService();
  std::shared_ptr<const ToolSet> set_ =
      NewToolSet(NewDashboardServicer(service_), project_.Root(), std::string(kBase));
  // A private copy of the entries, which a test may alter without changing the set.
  std::vector<mcp::ToolEntry> entries_ = set_->Tools(true);
};

// The defaults describe a refusal: an error with no `_meta`. Refusal rows therefore stop after the
// text, and success rows must give both false and the expected `_meta`.
struct Case {
  const char* name;
  const char* args;  // nullptr: no arguments member
  std::string text;
  bool is_error = true;
  std::string meta = "";
};

// Compares the three parts exactly and labels failures with the case's name. It doesn't use
// `args`; the caller has already sent them.
void expectAnswer(const Answer& got, const Case& c) {
  EXPECT_EQ(got.text, c.text) << c.name;
  EXPECT_EQ(got.is_error, c.is_error) << c.name;
  EXPECT_EQ(got.meta, c.meta) << c.name;
}

TEST_F(ToolsTest, TheSetListsItsToolsInOrderAndHandsOutCopies) {
  std::vector<std::string> names;
  for (const mcp::ToolEntry& entry : entries_) names.push_back(entry.tool.GetString("name"));
  // This order is the one in which NewToolSet adds the tools, and clients see it. Adding or moving
  // a tool means changing both places.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "ui_builder__create_dashboard", "ui_builder__create_component",
                       "ui_builder__list_dashboards", "ui_builder__delete_dashboard",
                       "ui_builder__rename_dashboard", "ui_builder__duplicate_dashboard",
                       "ui_builder__list_components", "ui_builder__get_design_system",
                       "ui_builder__validate_dashboard", "ui_builder__update_dashboard",
                       "ui_builder__export_dashboard", "ui_builder__import_dashboard"}));
  EXPECT_TRUE(set_->Tools(false).empty());

  // Changes the fixture's copy; the next check asks the set again and must still see the full
  // name. If the set handed out shared entries, one server's renaming would leak into the others.
  entries_[0].tool.SetString("name", "create_dashboard");  // as the in-process server does
  EXPECT_EQ(set_->Tools(true)[0].tool.GetString("name"), "ui_builder__create_dashboard");
  EXPECT_EQ(set_->Entries().size(), names.size());
}

TEST_F(ToolsTest, AnswersGivingADashboardsURLNameWhereDashboardsRun) {
  // A second set over the same store, because the fixture's set has no origin address and so
  // leaves its handlers unwrapped.
  auto set = NewToolSet(NewDashboardServicer(service_), project_.Root(), std::string(kBase),
                        "http://localhost:7533");
  // Does what call() does, but on this set. The loop holds the temporary vector alive until it
  // ends, so the entry is still valid while its handler runs.
  auto run = [&](std::string_view name, const char* args) {
    for (const mcp::ToolEntry& entry : set->Tools(true))
      if (entry.tool.GetString("name") == name) {
        auto result = entry.handler(kCtx, request(name, args));
        EXPECT_TRUE(result.has_value());
        return result ? answerOf(*result) : Answer{};
      }
    ADD_FAILURE() << "no tool " << name;
    return Answer{};
  };
  Answer created = run("ui_builder__create_dashboard", R"({"name":"sales","title":"Sales"})");
  EXPECT_FALSE(created.is_error) << created.text;
  // The dashboard's URL must still be there: the wrapper adds its key to `_meta` and must not
  // replace what the tool put in.
  EXPECT_NE(created.meta.find("\"qov_url\":\"" + url("sales") + "\""), std::string::npos)
      << created.meta;
  EXPECT_NE(created.meta.find(R"("qov_dashboard_origin":"http://localhost:7533")"),
            std::string::npos)
      << created.meta;
  // The list answer has no top-level qov_url, so this covers the wrapper's other trigger,
  // qov_dashboards. It must follow the creation above to have a dashboard to list.
  Answer listed = run("ui_builder__list_dashboards", nullptr);
  EXPECT_NE(listed.meta.find(R"("qov_dashboard_origin":"http://localhost:7533")"),
            std::string::npos)
      << listed.meta;
  // An answer without a dashboard's URL, and a refusal, stay as they are.
  Answer deleted = run("ui_builder__delete_dashboard", R"({"name":"sales"})");
  // The delete answer has `_meta` but neither of the two keys, so the wrapper has to look at the
  // keys and not just at the presence of `_meta`.
  EXPECT_EQ(deleted.meta.find("qov_dashboard_origin"), std::string::npos) << deleted.meta;
  // A refusal has no `_meta`, and the wrapper must not create one just to name the origin.
  Answer refused = run("ui_builder__create_dashboard", R"({"name":"Bad Name"})");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.meta.find("qov_dashboard_origin"), std::string::npos);
}

TEST_F(ToolsTest, SchemasAreAdvertisedAsGenericMaps) {
  struct SchemaCase {
    const char* tool;
    const char* schema;
  };
  // The expected schemas are exact strings, so key order counts: keys are alphabetical at each
  // level, with "description" before "type". A tool without mandatory arguments has no "required"
  // key at all, as with the two list tools.
  const SchemaCase cases[] = {
      {"ui_builder__list_dashboards", R"j({"properties":{},"type":"object"})j"},
      {"ui_builder__delete_dashboard",
       R"j({"properties":{"name":{"description":"Dashboard name (directory name)","type":"string"}},"required":["name"],"type":"object"})j"},
      {"ui_builder__list_components",
       R"j({"properties":{"dashboard":{"description":"Also search this dashboard's own `components/` directory.","type":"string"},)j"
       R"j("query":{"description":"Filter terms. Empty returns all components.","type":"string"}},"type":"object"})j"},
      {"ui_builder__create_component",
       R"j({"properties":{"description":{"description":"What the component does","type":"string"},)j"
       R"j("name":{"description":"Component name (PascalCase, e.g., StatusBadge)","type":"string"},)j"
       R"j("props":{"description":"Prop names the component accepts","items":{"type":"string"},"type":"array"}},)j"
       R"j("required":["name","description"],"type":"object"})j"},
  };
  for (const SchemaCase& c : cases)
    EXPECT_EQ(tool(c.tool).tool.Get("inputSchema").value_or(""), c.schema) << c.tool;
  // This schema is parsed and checked in two spots instead of being compared whole: bindings is an
  // open map with string values, and name alone is mandatory.
  Json update =
      Json::parse(std::string(*tool("ui_builder__update_dashboard").tool.Get("inputSchema")));
  EXPECT_EQ(update["properties"]["bindings"]["additionalProperties"], Json({{"type", "string"}}));
  EXPECT_EQ(update["required"], Json({"name"}));
  EXPECT_EQ(tool("ui_builder__validate_dashboard").tool.GetString("description"),
            "Validate a dashboard's code. Runs a full bundler build on the dashboard's entry point "
            "and reports syntax and import resolution errors.");
}

TEST_F(ToolsTest, ListDashboards) {
  // With nothing to list, the answer is still a success, and qov_dashboards is an empty array
  // instead of being left out, so clients can read it without a special case.
  expectAnswer(
      call("ui_builder__list_dashboards", nullptr),
      {"empty project", nullptr, "No dashboards found.", false, R"({"qov_dashboards":[]})"});

  ASSERT_FALSE(service_->Create(kCtx, dashboard::Metadata{.name = "sales",
                                                          .title = "Sales",
                                                          .description = "Money in",
                                                          .type = "dashboard",
                                                          .tags = {"q1", "eu"}}));
  // Broken and old are planted by hand next to the one the store made, to get three kinds of
  // entry: unreadable, readable without a schema version, and complete.
  writeDashboard("broken", "{not json");
  writeDashboard("old", R"({"name":"old","title":"Old","type":"report"})");
  // The tool takes no arguments, and an unknown one must be ignored instead of refused.
  Answer got = call("ui_builder__list_dashboards", R"({"ignored":1})");
  EXPECT_FALSE(got.is_error);
  Json meta = Json::parse(got.meta);
  // Fatal, because the lines below index the three entries.
  ASSERT_EQ(meta["qov_dashboards"].size(), 3u);
  // The broken dashboard comes first although sales was created before it, since the list comes
  // back in name order. Its message is taken from the answer so that the test fixes just its
  // beginning, then reused to check that text and JSON carry the same words.
  const std::string load_error = meta["qov_dashboards"][0]["load_error"].get<std::string>();
  EXPECT_THAT(load_error, HasSubstr("invalid dashboard.json"));
  EXPECT_EQ(got.text,
            "Found 3 dashboard(s):\n"
            "- broken \u2014 " +
                load_error +
                "\n"
                "- Old (old) \u2014 " +
                url("old") +
                "\n"
                "- Sales (sales) \u2014 " +
                url("sales") + "\n");
  // Comparing dumps instead of values makes key order count, which ordered_json keeps as received.
  // There must be no title, type or url beside load_error.
  EXPECT_EQ(meta["qov_dashboards"][0].dump(),
            Json({{"name", "broken"}, {"load_error", load_error}}).dump());
  EXPECT_EQ(meta["qov_dashboards"][1].dump(),
            R"({"name":"old","title":"Old","type":"report","url":")" + url("old") + R"("})");
  // The schema version was not given to Create, so the store filled it in; the hand-written entry
  // above has none and the key is left out there.
  EXPECT_EQ(meta["qov_dashboards"][2].dump(),
            R"({"name":"sales","title":"Sales","type":"dashboard","url":")" + url("sales") +
                R"(","schema_version":"1","description":"Money in","tags":["q1","eu"]})");

  // Built straight from its factory on the failing store, without a tool set, because the
  // fixture's store would have to be damaged to fail this way.
  auto failing = NewListDashboardsTool(std::make_shared<failingServicer>(), std::string(kBase));
  expectAnswer(answerOf(*failing.handler(kCtx, request("ui_builder__list_dashboards", "{}"))),
               {"store fails", "{}", "failed to list dashboards: disk on fire"});
}

TEST_F(ToolsTest, DeleteDashboard) {
  create("sales", "Sales");
  // The rows share one project and run from top to bottom. The last one repeats the successful
  // delete and must find nothing. The first and third rows look alike but differ: no arguments
  // member is a problem with the request, while a null one counts as an empty object. "extra"
  // shows that unknown arguments are ignored.
  const Case cases[] = {
      {"no arguments member", nullptr,
       "invalid parameters: no arguments were sent (unexpected end of JSON input)"},
      {"no name", "{}", "name is required"},
      {"null arguments", "null", "name is required"},
      {"empty name", R"({"name":""})", "name is required"},
      {"not a text", R"({"name":5})", "invalid parameters: name: expected a string, got number"},
      {"not an object", R"(["sales"])",
       "invalid parameters: arguments must be an object, got array"},
      {"bad name", R"({"name":"../x"})", R"(validation error: name "../x" must match [a-z0-9-])"},
      {"unknown", R"({"name":"nope"})", R"(dashboard not found: "nope")"},
      {"deleted", R"({"name":"sales","extra":true})", R"(Deleted dashboard "sales".)", false,
       R"({"qov_dashboard_name":"sales","qov_status":"deleted"})"},
      {"deleted already", R"({"name":"sales"})", R"(dashboard not found: "sales")"},
  };
  for (const Case& c : cases) expectAnswer(call("ui_builder__delete_dashboard", c.args), c);
  // The answer's text alone would not prove the files are gone, so the directory is checked as
  // well.
  EXPECT_FALSE(project_.Exists(project_.Dash("sales")));
}

TEST_F(ToolsTest, RenameDashboard) {
  create("sales", "Sales");
  create("taken", "Taken");
  // The refused rename onto "taken" comes before the good one and must leave sales where it is, or
  // the last row would have nothing to rename. Success reports the new name and URL throughout,
  // and `_meta` has its keys in byte order: qov_dashboard_name, qov_status, qov_url.
  const Case cases[] = {
      {"nothing", "{}", "old_name is required"},
      {"no new name", R"({"old_name":"sales"})", "new_name is required"},
      {"no old name", R"({"new_name":"sales"})", "old_name is required"},
      {"taken", R"({"old_name":"sales","new_name":"taken"})",
       R"(dashboard already exists: "taken")"},
      {"renamed", R"({"old_name":"sales","new_name":"revenue"})",
       "Renamed dashboard \"sales\" to \"revenue\".\nNew URL: " + url("revenue"), false,
       R"({"qov_dashboard_name":"revenue","qov_status":"renamed","qov_url":")" + url("revenue") +
           R"("})"},
  };
  for (const Case& c : cases) expectAnswer(call("ui_builder__rename_dashboard", c.args), c);
  // Checks that the metadata file moved along with the directory, and that the dashboard whose
  // name was refused is still there.
  EXPECT_TRUE(project_.Exists(project_.Dash("revenue") + "/dashboard.json"));
  EXPECT_TRUE(project_.Exists(project_.Dash("taken") + "/dashboard.json"));
}

TEST_F(ToolsTest, DuplicateDashboard) {
  create("sales", "Sales");
  writeDashboard("old", R"({"name":"old","title":"Old"})");
  // "old" has no requirements in its dashboard.json, so copying it is refused with the special
  // text, which is taken from the same function the tool uses. The copied row shows one file list
  // in two forms, joined in the text and as an array in `_meta`.
  const Case cases[] = {
      {"nothing", "{}", "name is required"},
      {"no new name", R"({"name":"sales"})", "new_name is required"},
      {"pre-manifest", R"({"name":"old","new_name":"older"})",
       dashboard::copy::DuplicateBlocked("old")},
      {"unknown", R"({"name":"nope","new_name":"x"})", R"(dashboard not found: "nope")"},
      {"copied", R"({"name":"sales","new_name":"sales-2"})",
       "Duplicated dashboard \"sales\" to \"sales-2\".\nNew URL: " + url("sales-2") +
           "\nFiles: App.jsx, dashboard.json",
       false,
       R"({"qov_dashboard_name":"sales-2","qov_files":["App.jsx","dashboard.json"],"qov_status":"duplicated","qov_url":")" +
           url("sales-2") + R"("})"},
  };
  for (const Case& c : cases) expectAnswer(call("ui_builder__duplicate_dashboard", c.args), c);
  // The refusal must come before anything is written, so no half-made copy may be left.
  EXPECT_FALSE(project_.Exists(project_.Dash("older")));
  // The title change doesn't appear in the answer, so the copy's metadata is read from disk. The
  // result is asserted first, because the next line dereferences it.
  base::Result<dashboard::Metadata> dup = dashboard::LoadMetadata(project_.Dash("sales-2"));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->title, "Sales (copy)");
}

TEST_F(ToolsTest, ListComponents) {
  Answer all = call("ui_builder__list_components", nullptr);
  EXPECT_FALSE(all.is_error);
  // Counts the built-in components while the project has none of its own, so it must run before
  // StatusBadge is created. Adding or removing a built-in changes this number.
  EXPECT_THAT(all.text, StartsWith("Found 290 component(s):\n- "));
  // No arguments and an empty object must give the same unfiltered list; the first would be
  // refused if the tool read its arguments unconditionally.
  EXPECT_EQ(call("ui_builder__list_components", "{}").text, all.text);

  ASSERT_TRUE(service_->CreateComponent(kCtx, "StatusBadge", "Shows a status", {"status"}));
  create("sales", "Sales");
  // Gives the dashboard its own component with the name of the shared one, so that it hides the
  // shared file when this dashboard is named in the query.
  project_.Write(
      project_.Dash("sales") + "/components/StatusBadge.jsx",
      "/**\n * @description Local badge\n */\nexport default function StatusBadge() {}\n");
  const std::string pool_file = project_.options.components_dir + "/StatusBadge.jsx";
  // The queries are in lower case while the component is not, so matching must ignore case, and
  // the first one matches on the description instead of the name. In the shadowed row the
  // description is the local one, the hidden file's path is reported, and props is absent because
  // the local file declares none.
  const Case cases[] = {
      {"pool component", R"({"query":"shows a status"})",
       "Found 1 component(s):\n- StatusBadge (user): Shows a status\n"
       "  Import: import StatusBadge from '@components/StatusBadge';\n",
       false,
       R"({"qov_components":[{"name":"StatusBadge","description":"Shows a status","source":"user",)"
       R"("import_path":"@components/StatusBadge","props":["status"]}]})"},
      {"shadowed for one dashboard", R"({"query":"statusbadge","dashboard":"sales"})",
       "Found 1 component(s):\n- StatusBadge (user): Local badge\n"
       "  Import: import StatusBadge from '@components/StatusBadge';\n"
       "  Resolves from: dashboard\n  Shadows: " +
           pool_file + "\n",
       false,
       R"({"qov_components":[{"name":"StatusBadge","description":"Local badge","source":"user",)"
       R"("import_path":"@components/StatusBadge","resolved_root":"dashboard","shadowed_path":")" +
           pool_file + R"("}]})"},
      {"nothing matches", R"({"query":"zzzz-no-such-thing"})", "No components found.", false,
       R"({"qov_components":[]})"},
      {"bad query type", R"({"query":["a"]})",
       "invalid parameters: query: expected a string, got array"},
  };
  for (const Case& c : cases) expectAnswer(call("ui_builder__list_components", c.args), c);

  // Sends no arguments, so the failure comes from the store and not from reading the request.
  auto failing = NewListComponentsTool(std::make_shared<failingServicer>());
  expectAnswer(answerOf(*failing.handler(kCtx, request("ui_builder__list_components", nullptr))),
               {"store fails", nullptr, "failed to list components: disk on fire"});
}

TEST_F(ToolsTest, GetDesignSystemIgnoresItsArguments) {
  // The cast gives the list a single element type: a bare nullptr beside string literals would
  // stop the compiler from deducing one. "[]" is not even an object, which other tools refuse, and
  // must make no difference here.
  for (const char* args : {static_cast<const char*>(nullptr), "{}", R"({"x":[1]})", "[]"}) {
    expectAnswer(call("ui_builder__get_design_system", args),
                 {"design system", args, std::string(dashboard::GetDesignSystem()), false,
                  R"({"qov_design_system_version":"1"})"});
  }
}

TEST_F(ToolsTest, ValidateDashboard) {
  create("sales", "Sales");
  // One diagnostic with a position and one without, to cover both line formats. The path and the
  // 3:7 come back in the expected text.
  const render::Diagnostic error{.severity = "error",
                                 .file = ".qov/dashboards/sales/App.jsx",
                                 .line = 3,
                                 .column = 7,
                                 .message = "Expected \";\"",
                                 .line_text = "let x y"};
  const render::Diagnostic warning{.severity = "warning", .message = "unused import"};
  // The expected `_meta` is built from the same serialisation the tool embeds, so the test fixes
  // where the diagnostics go and not how one is encoded.
  const std::string error_json = error.ToJson(), warning_json = warning.ToJson();
  // Pairs a case with what the validator should report during it. The first two rows are refused,
  // so their lists stay empty.
  struct ValidateCase {
    Case c;
    std::vector<render::Diagnostic> diagnostics;
  };
  // The flag must follow the errors alone: a warning by itself still answers false, and one error
  // beside it turns the answer true while the diagnostics stay in `_meta`. That last row is an
  // exception to the rule that an error has no `_meta`.
  const ValidateCase cases[] = {
      {{"missing name", "{}", "name is required"}, {}},
      {{"unknown", R"({"name":"nope"})", R"(dashboard not found: "nope")"}, {}},
      {{"clean", R"({"name":"sales"})",
        R"(Dashboard "sales" validated successfully. No errors or warnings.)", false,
        R"({"qov_dashboard_name":"sales","qov_diagnostics":[]})"},
       {}},
      {{"warnings only", R"({"name":"sales"})",
        "Dashboard \"sales\" has 0 error(s) and 1 warning(s):\n  warning: unused import\n", false,
        R"({"qov_dashboard_name":"sales","qov_diagnostics":[)" + warning_json + "]}"},
       {warning}},
      {{"an error keeps its facts", R"({"name":"sales"})",
        "Dashboard \"sales\" has 1 error(s) and 1 warning(s):\n"
        "  error: .qov/dashboards/sales/App.jsx:3:7: Expected \";\"\n"
        "  warning: unused import\n",
        true,
        R"({"qov_dashboard_name":"sales","qov_diagnostics":[)" + error_json + "," + warning_json +
            "]}"},
       {error, warning}},
  };
  for (const ValidateCase& vc : cases) {
    // Set afresh before each call, since the result would otherwise carry over from the row
    // before.
    project_.validator->result.diagnostics = vc.diagnostics;
    expectAnswer(call("ui_builder__validate_dashboard", vc.c.args), vc.c);
  }
}

TEST_F(ToolsTest, CreateDashboard) {
  const std::string path = project_.Dash("sales");
  // The last row repeats a name that the one before it created, so it has to come after. The
  // refused rows leave nothing behind, or the good row would fail with "already exists". In the
  // good row "crm" is listed twice on purpose, for the check on the stored requirements below.
  const Case cases[] = {
      {"nothing", "{}", "name is required"},
      {"no title", R"({"name":"sales"})", "title is required"},
      {"absent", nullptr,
       "invalid parameters: no arguments were sent (unexpected end of JSON input)"},
      {"bad tags", R"({"name":"sales","title":"S","tags":"a"})",
       "invalid parameters: tags: expected an array of strings, got string"},
      {"bad name", R"({"name":"Sales","title":"S"})",
       R"(validation error: name "Sales" must match [a-z0-9-])"},
      {"created",
       R"({"name":"sales","title":"Sales","tags":["a"],"requirements":["crm","crm","erp"]})",
       "Created dashboard \"sales\" (Sales).\nURL: " + url("sales") + "\nPath: " + path +
           "\nFiles: dashboard.json, App.jsx",
       false,
       R"({"qov_dashboard_name":"sales","qov_files":["dashboard.json","App.jsx"],"qov_path":")" +
           path + R"(","qov_url":")" + url("sales") + R"("})"},
      {"exists", R"({"name":"sales","title":"Again"})", R"(dashboard already exists: "sales")"},
  };
  for (const Case& c : cases) expectAnswer(call("ui_builder__create_dashboard", c.args), c);
  base::Result<dashboard::Metadata> md = dashboard::LoadMetadata(path);
  ASSERT_TRUE(md.has_value()) << md.error().Message();
  // From here on the stored file is checked. Type and runtime version were not sent, so these
  // values are the store's defaults.
  EXPECT_EQ(md->title, "Sales");
  EXPECT_EQ(md->type, "dashboard");
  EXPECT_EQ(md->runtime_version, "1");
  EXPECT_EQ(md->tags, std::vector<std::string>{"a"});
  // Fatal, because the optional is dereferenced next. It also tells declared requirements from
  // none at all.
  ASSERT_TRUE(md->requirements.has_value());
  EXPECT_EQ(md->requirements->size(), 2u) << "a key listed twice is one entry";
  EXPECT_TRUE(md->requirements->contains("crm") && md->requirements->contains("erp"));

  // An empty list declares no server; no list leaves the store's own default.
  struct Declared {
    const char* args;
    std::string want;
  };
  const Declared declared[] = {
      {R"({"name":"none","title":"N","requirements":[]})", R"("requirements": {})"},
      {R"({"name":"plain","title":"P","type":"Report","requirements":null})",
       R"("type": "report")"},
  };
  for (const Declared& d : declared) {
    ASSERT_FALSE(call("ui_builder__create_dashboard", d.args).is_error) << d.args;
  }
  // Reads the raw file, because the point is that an empty object is written out instead of the
  // key being dropped.
  EXPECT_THAT(project_.Read(project_.Dash("none") + "/dashboard.json"),
              HasSubstr(R"("requirements": {})"));
  base::Result<dashboard::Metadata> plain = dashboard::LoadMetadata(project_.Dash("plain"));
  ASSERT_TRUE(plain.has_value());
  // Sent as "Report" and stored in lower case, so the type is normalised on the way in.
  EXPECT_EQ(plain->type, "report");
}

TEST_F(ToolsTest, CreateComponent) {
  const std::string file = project_.options.components_dir + "/StatusBadge.jsx";
  // The mandatory texts are checked before the store sees the name, and a bad list element is
  // reported with its index, as in props[0]. The final row needs the component created just before
  // it.
  const Case cases[] = {
      {"nothing", "{}", "name is required"},
      {"no description", R"({"name":"StatusBadge","description":""})", "description is required"},
      {"bad props", R"({"name":"StatusBadge","description":"d","props":[1]})",
       "invalid parameters: props[0]: expected a string, got number"},
      {"bad name", R"({"name":"statusBadge","description":"d"})",
       R"(validation error: component name "statusBadge" must be PascalCase (e.g., StatusBadge))"},
      {"created", R"({"name":"StatusBadge","description":"Shows a status","props":["status"]})",
       "Created component StatusBadge.\nImport: import StatusBadge from '@components/StatusBadge';",
       false,
       R"({"qov_component_name":"StatusBadge","qov_file_path":")" + file +
           R"(","qov_import_path":"@components/StatusBadge"})"},
      {"exists", R"({"name":"StatusBadge","description":"again"})",
       R"(component already exists: "StatusBadge")"},
  };
  for (const Case& c : cases) {
    expectAnswer(call("ui_builder__create_component", c.args), c);
    // Checked inside the loop because the next row creates a component, after which the
    // directory's absence would prove nothing. The name is wrapped in a string_view since
    // comparing it directly would compare pointers.
    if (std::string_view(c.name) == "bad name") {
      EXPECT_FALSE(project_.Exists(project_.Root() + "/.qov")) << "a refused name writes nothing";
    }
  }
  // The description and props must also reach the component's doc comment, which is where a later
  // listing can find them.
  EXPECT_THAT(project_.Read(file), HasSubstr(" * @description Shows a status\n * @props status\n"));
}

TEST_F(ToolsTest, UpdateDashboard) {
  create("sales", "Sales");
  writeDashboard("old", R"({"name":"old","title":"Old"})");
  // Like "old" it has no requirements, but it already has an id, so its upgrade must keep that id
  // and say so.
  writeDashboard("kept",
                 R"({"name":"kept","id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","title":"Kept"})");
  // Shared by the two rows that upgrade a dashboard; each adds its own first line, and the second
  // adds the note about the id.
  const std::string upgraded =
      "\nThis call performed the one-time requirements-manifest upgrade. Commit the result once "
      "and have other checkouts pull it \u2014 never re-upgrade per checkout. An upgrade that "
      "mints produces a fresh `id`, and divergent ids break import's lineage matching.";
  // A sequence of calls, each relying on the state left by those before. Sales has no requirements
  // when the first stray binding is refused, then declares erp and crm, so the next refusal lists
  // them, sorted. "old" is stopped while no requirements are sent and upgraded once they are, even
  // with an empty list. "kept" is upgraded, then updated plainly, which shows that the upgrade
  // happens once.
  const Case cases[] = {
      {"nothing", "{}", "name is required"},
      {"bad notes", R"({"name":"sales","notes":{"a":1}})",
       "invalid parameters: notes.a: expected a string, got number"},
      {"only the name", R"({"name":"sales"})", R"(Updated dashboard "sales".)", false,
       R"({"qov_dashboard_name":"sales","qov_status":"updated","qov_upgraded":false})"},
      {"undeclared binding, none declared", R"({"name":"sales","bindings":{"crm":"crm-prod"}})",
       "validation error: bindings names no declared requirement: crm; the current requirements "
       "keys are: (none declared)"},
      {"declare", R"({"name":"sales","requirements":["erp","crm"],"notes":{"crm":"the CRM"}})",
       R"(Updated dashboard "sales".)", false,
       R"({"qov_dashboard_name":"sales","qov_status":"updated","qov_upgraded":false})"},
      {"undeclared notes", R"({"name":"sales","notes":{"zz":"x","hr":"y"}})",
       "validation error: notes names no declared requirement: hr, zz; the current requirements "
       "keys are: crm, erp"},
      {"pre-manifest stop", R"({"name":"old","title":"New"})",
       dashboard::copy::UpdateStopNotice("old", {})},
      {"upgrade", R"({"name":"old","requirements":[]})", "Updated dashboard \"old\"." + upgraded,
       false, R"({"qov_dashboard_name":"old","qov_status":"updated","qov_upgraded":true})"},
      {"upgrade keeping the id", R"({"name":"kept","requirements":[]})",
       "Updated dashboard \"kept\"." + upgraded +
           "\nThis dashboard already carried an `id`, which the upgrade preserved rather than "
           "minting over: 1b4e28ba-2fa1-41d2-883f-0016d3cca427",
       false,
       R"({"qov_dashboard_name":"kept","qov_preserved_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","qov_status":"updated","qov_upgraded":true})"},
      {"upgraded already", R"({"name":"kept"})", R"(Updated dashboard "kept".)", false,
       R"({"qov_dashboard_name":"kept","qov_status":"updated","qov_upgraded":false})"},
  };
  for (const Case& c : cases) expectAnswer(call("ui_builder__update_dashboard", c.args), c);
  // The stopped call carried the title "New". The later upgrade sent no title, so finding it in
  // the file would mean the stop came too late.
  EXPECT_EQ(project_.Read(project_.Dash("old") + "/dashboard.json").find("\"title\": \"New\""),
            std::string::npos)
      << "the stopped call wrote nothing";
  base::Result<dashboard::Metadata> sales = dashboard::LoadMetadata(project_.Dash("sales"));
  ASSERT_TRUE(sales.has_value());
  ASSERT_TRUE(sales->requirements.has_value());
  // The note was sent in the same call that declared crm, so notes must be matched against the new
  // requirements and not the earlier ones. The refused call after it must not have changed them.
  EXPECT_EQ(sales->requirements->at("crm").note, "the CRM");
}

TEST_F(ToolsTest, AStopOnADashboardThatDoesNotBuildSaysSo) {
  writeDashboard("old", R"({"name":"old","title":"Old"})");
  // Makes the dashboard fail to build before the update is tried. The same stop as in the update
  // table then gets a different middle part, saying that the build failed.
  project_.validator->result.diagnostics = {{.severity = "error", .message = "broken"}};
  expectAnswer(call("ui_builder__update_dashboard", R"({"name":"old"})"),
               {"build failed", "",
                dashboard::copy::notice(dashboard::copy::kUpdateStopIntro, "old",
                                        dashboard::copy::kBuildFailedMiddle,
                                        dashboard::copy::kCallAgainWithRequirements)});
}

// Needs no project or store, so it is a plain TEST that calls the text builder directly.
TEST(UndeclaredKeysText, NamesTheParameterTheStrayKeysAndTheDeclaredOnes) {
  EXPECT_EQ(undeclaredKeysText({.param = "bindings", .unknown = {"a", "b"}, .current = {"c"}}),
            "validation error: bindings names no declared requirement: a, b; the current "
            "requirements keys are: c");
  // With nothing declared, the text says so in brackets instead of ending after the colon.
  EXPECT_EQ(undeclaredKeysText({.param = "notes", .unknown = {"a"}, .current = {}}),
            "validation error: notes names no declared requirement: a; the current requirements "
            "keys are: (none declared)");
}

}  // namespace
}  // namespace qov::uibuilder
