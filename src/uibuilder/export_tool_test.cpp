#include "uibuilder/export_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "dashboard/artifact/derive.h"
#include "dashboard/artifact/gates.h"
#include "dashboard/artifact/pack.h"
#include "dashboard/copy/copy.h"
#include "dashboard/testing.h"
#include "uibuilder/tools.h"

namespace qov::uibuilder {
namespace {

namespace artifact = dashboard::artifact;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;

const base::Context kCtx;
constexpr std::string_view kToken = "ghp_abcdefghijklmnopqrstuvwxyz012345";

artifact::Advisory entryAdvisory(std::string_view code, std::string entry, std::string message) {
  return artifact::NewEntryAdvisory(code, std::move(entry), std::move(message));
}
artifact::Advisory archiveAdvisory(std::string_view code, std::string message) {
  return artifact::NewAdvisory(code, std::move(message));
}

// The export tool over the real store of a temporary project whose configuration holds
// `servers_`; the catalog knows com.brimvale/files and nothing else.
class ExportToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.options.deriver = artifact::NewDeriver(
        [this](std::string_view alias) -> std::optional<registry::ServerDeclaration> {
          auto it = servers_.find(std::string(alias));
          if (it == servers_.end()) return std::nullopt;
          return it->second;
        },
        [](const base::Context&, const registry::ServerDeclaration& d,
           const registry::RequirementLabel& label) -> base::Result<registry::ProvenanceTag> {
          if (d.source.empty()) return registry::ProvenanceTag{"custom", "", ""};
          if (d.source == "com.brimvale/files")
            return registry::ProvenanceTag{"brimvale", d.source, ""};
          return base::Fail(base::Error::Typed(
              registry::CatalogUnavailableError{label.local_name, label.alias, d.source, {}, {}},
              registry::kErrCatalogUnavailable));
        });
    servers_["files"].source = "com.brimvale/files";
    servers_["files"].version = "1.4.0";
    servers_["gh"].url = "https://robot:" + std::string(kToken) + "@api.example/mcp";
    p_.Svc();
    tool_ = NewExportDashboardTool(
        NewDashboardServicer(std::shared_ptr<dashboard::Service>(std::move(p_.service))));
  }

  struct Answer {
    bool is_error = false;
    std::string text;
    Json meta;
  };
  Answer call(std::string_view arguments) {
    mcp::ServerRequest req;
    req.method = "tools/call";
    req.params = arguments.empty()
                     ? std::string(R"({"name":"export_dashboard"})")
                     : R"({"name":"export_dashboard","arguments":)" + std::string(arguments) + "}";
    base::Result<mcp::JsonObject> result = tool_.handler(kCtx, req);
    EXPECT_TRUE(result) << "handlers never fail";
    if (!result) return {};
    Json j = Json::parse(result->Encode());
    Answer a;
    a.is_error = j.value("isError", false);
    a.text = j["content"][0]["text"].get<std::string>();
    if (j.contains("_meta")) a.meta = j["_meta"];
    return a;
  }

  void createSales(std::string requirements_json) {
    p_.Write(p_.Dash("sales") + "/dashboard.json",
             R"({"name":"sales","id":"id-1","schema_version":"1","title":"Sales",)"
             R"("description":"","type":"","runtime_version":"1","requirements":)" +
                 requirements_json + "}");
    p_.Write(p_.Dash("sales") + "/App.jsx", "export default () => null;\n");
  }

  dashboard::testing::Project p_;
  std::map<std::string, registry::ServerDeclaration> servers_;
  mcp::ToolEntry tool_;
};

TEST_F(ExportToolTest, DeriveReviewThenWrite) {
  createSales(R"({"files":{"note":"reports"},"gh":{}})");
  Answer derived = call(R"({"name":"sales"})");
  ASSERT_FALSE(derived.is_error) << derived.text;
  EXPECT_FALSE(p_.Exists(p_.Root() + "/.qov/exports")) << "the first call writes nothing";
  EXPECT_THAT(derived.text,
              StartsWith("Derived the list of servers dashboard \"sales\" needs. Nothing was "
                         "written.\nShow the user, in your reply to them, where each server "
                         "comes from, the version range it needs, and any note \u2014 each "
                         "entry's fields, not a verdict like \"looks right\" \u2014 then call "
                         "again with the finalized manifest in `requirements` to write the "
                         "archive.\n\nrequirements:\n{\n  \"files\": {\n    \"provenance\": "
                         "\"brimvale\",\n"));
  // The credential in the custom server's url is named, and its value is nowhere.
  EXPECT_THAT(derived.text, HasSubstr("\n\nBefore you download:\n\nServer \"gh\":\n- "));
  EXPECT_THAT(derived.text, HasSubstr("user information"));
  EXPECT_THAT(derived.text, Not(HasSubstr(kToken)));
  EXPECT_THAT(derived.text, HasSubstr(R"("url": "https://api.example/mcp")"));
  EXPECT_EQ(derived.meta["qov_dashboard_name"], "sales");
  ASSERT_EQ(derived.meta["qov_advisories"].size(), 1u);
  EXPECT_EQ(derived.meta["qov_advisories"][0]["entry"], "gh");
  EXPECT_EQ(derived.meta["qov_advisories"][0]["severity"], "warning");

  // The agent sends the derived object back, as the text shows it.
  const size_t from = derived.text.find("requirements:\n") + 14;
  const std::string manifest = derived.text.substr(from, derived.text.find("\n\nBefore") - from);
  Answer written = call(R"({"name":"sales","requirements":)" + manifest + "}");
  ASSERT_FALSE(written.is_error) << written.text;
  const std::string path = p_.Root() + "/.qov/exports/sales.zip";
  EXPECT_EQ(written.text, "Exported dashboard \"sales\" to " + path + ".");
  EXPECT_EQ(written.meta["qov_artifact_path"], path);
  EXPECT_EQ(written.meta["qov_replaced"], false);
  Answer again = call(R"({"name":"sales","requirements":)" + manifest + "}");
  EXPECT_THAT(again.text, EndsWith(". An artifact already at that path was replaced."));
  EXPECT_EQ(again.meta["qov_replaced"], true);

  // A credential pasted back by hand is refused, named, and nothing is written.
  const std::string before = p_.Read(path);
  Answer pasted = call(R"({"name":"sales","requirements":{"gh":{"provenance":"custom",)"
                       R"("config":{"command":"npx","args":["--api-key",")" +
                       std::string(kToken) + R"("]}}}})");
  ASSERT_TRUE(pasted.is_error);
  EXPECT_THAT(pasted.text, StartsWith("The list of servers you supplied for dashboard \"sales\" "
                                      "is not what an export file must carry, so nothing was "
                                      "written:\n- requirement \"gh\" carries a literal "
                                      "credential in argument"));
  EXPECT_THAT(pasted.text, HasSubstr("${API_KEY}"));
  EXPECT_THAT(pasted.text, Not(HasSubstr(kToken)));
  EXPECT_THAT(pasted.text, Not(EndsWith("\n")));
  EXPECT_EQ(p_.Read(path), before);
}

TEST_F(ExportToolTest, ArgumentsAndRefusals) {
  createSales("{}");
  struct Case {
    std::string name;
    std::string arguments;
    bool is_error;
    std::string text_start;
  };
  const Case cases[] = {
      {"no arguments", "", true, "invalid parameters: "},
      {"name missing", "{}", true, "name is required"},
      {"name of the wrong type", R"({"name":7})", true, "invalid parameters: "},
      {"requirements not an object", R"({"name":"sales","requirements":[]})", true,
       "invalid parameters: "},
      {"null requirements derive", R"({"name":"sales","requirements":null})", false,
       "Derived the list"},
      {"empty requirements write", R"({"name":"sales","requirements":{}})", false,
       "Exported dashboard \"sales\""},
      {"missing dashboard", R"({"name":"nope"})", true, "dashboard not found: \"nope\""},
      {"empty custom config",
       R"({"name":"sales","requirements":{"x":{"provenance":"custom","config":{}}}})", true,
       "The list of servers you supplied for dashboard \"sales\" is not what an export file "
       "must carry, so nothing was written:\n- requirement \"x\": config must carry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.arguments);
    EXPECT_EQ(a.is_error, c.is_error) << a.text;
    EXPECT_THAT(a.text, StartsWith(c.text_start));
    if (c.is_error) {
      EXPECT_TRUE(a.meta.is_null()) << "a refusal carries no _meta";
    }
  }
  Answer derived = call(R"({"name":"sales"})");
  EXPECT_THAT(derived.text,
              EndsWith("requirements:\n{}\n\nNothing to report before you download."));
  EXPECT_EQ(derived.meta["qov_advisories"], Json::array());

  // The store's typed refusals get their long texts.
  p_.Write(p_.Dash("old") + "/dashboard.json",
           R"({"name":"old","title":"","description":"","type":""})");
  EXPECT_EQ(call(R"({"name":"old"})").text, dashboard::copy::BlockedMessage("exported", "old"));
  createSales(R"({"w":{"binds_to":"weather"}})");
  servers_["weather"].source = "acme/weather";
  EXPECT_EQ(call(R"({"name":"sales"})").text,
            "dashboard requirement \"w\", bound to server alias \"weather\", could not determine "
            "where this server comes from: its source \"acme/weather\" is in no registry catalog "
            "this project has cached yet, and no registry in this project could answer for it. "
            "Refresh the catalog and export again.");
  createSales(R"({"nobody":{}})");
  EXPECT_THAT(call(R"({"name":"sales"})").text,
              StartsWith("dashboard requirement \"nobody\" binds to server alias \"nobody\", "
                         "which is not configured in this project."));
}

TEST(ExportToolTexts, AdvisoryPlacement) {
  using artifact::kAdvisoryComponentShadowed;
  std::vector<artifact::Advisory> advisories = {
      entryAdvisory(artifact::kAdvisoryRequirementIncomplete, "b", "b1"),
      archiveAdvisory(artifact::kAdvisoryEntryCount, "over entries"),
      archiveAdvisory(kAdvisoryComponentShadowed, "s1"),
      entryAdvisory(artifact::kAdvisoryRequirementValueMalformed, "a", "a1"),
      archiveAdvisory(kAdvisoryComponentShadowed, "s2"),
      entryAdvisory(artifact::kAdvisoryRequirementIncomplete, "b", "b2"),
      archiveAdvisory(kAdvisoryComponentShadowed, "s3"),
      archiveAdvisory(artifact::kAdvisoryDecompressedTotal, "over bytes"),
  };
  EXPECT_EQ(exportAdvisoryText(advisories),
            "Before you download:\n\n"
            "Server \"b\":\n- b1\n- b2\n\n"
            "Server \"a\":\n- a1\n\n"
            "Archive:\n- over entries\n"
            "- Local components that take priority over shared ones (3):\n"
            "  - s1\n  - s2\n  - s3\n"
            "- over bytes");
  EXPECT_EQ(exportAdvisoryText({archiveAdvisory(kAdvisoryComponentShadowed, "only")}),
            "Before you download:\n\nArchive:\n"
            "- Local component that takes priority over a shared one (1):\n  - only");
  EXPECT_EQ(exportAdvisoryText({}), "Nothing to report before you download.");
}

TEST(ExportToolTexts, CapsAndCatalog) {
  artifact::CapExceededError entries{"entry_count", 512, 600, 0, 0};
  EXPECT_EQ(capExceededText(entries),
            "This dashboard's exported content holds 600 files, over the limit of 512 files. "
            "Shared components are the dominant contributor: 0 files totalling 0 bytes. "
            "Nothing was written.");
  artifact::CapExceededError bytes{"archive_bytes", 10, 11, 5, 2};
  EXPECT_THAT(capExceededText(bytes),
              StartsWith("This dashboard's archive measured 11 bytes, over the 10-byte limit"));
  artifact::CapExceededError other{"odd", 1, 2, 0, 0};
  EXPECT_THAT(capExceededText(other),
              StartsWith("This dashboard's export measured 2 against a limit of 1. Shared"));
  EXPECT_EQ(registriesToRefresh({"https://a"}), "the registry to refresh is https://a");
  EXPECT_EQ(registriesToRefresh({"https://a", "https://b"}),
            "the registries to refresh are https://a, https://b");
}

TEST(ExportToolTexts, RecordAndReviewInstruction) {
  mcp::ToolEntry tool = NewExportDashboardTool(nullptr);
  Json record = Json::parse(tool.tool.Encode());
  EXPECT_EQ(record["name"], "ui_builder__export_dashboard");
  const std::string description = record["description"];
  const std::string review =
      "Show the user, in your reply to them, where each server comes from, the version range it "
      "needs, and any note \u2014 each entry's fields, not a verdict like \"looks right\"";
  EXPECT_EQ(review.size(), 166u);
  EXPECT_THAT(description, HasSubstr("\n\n" + review + ". Then call again"));
  EXPECT_EQ(record["inputSchema"]["required"], Json::array({"name"}));
  EXPECT_EQ(record["inputSchema"]["properties"]["requirements"]["type"], "object");
}

}  // namespace
}  // namespace qov::uibuilder
