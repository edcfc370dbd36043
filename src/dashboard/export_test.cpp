#include "dashboard/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "dashboard/artifact/archive.h"
#include "dashboard/artifact/caps.h"
#include "dashboard/artifact/derive.h"
#include "dashboard/artifact/gates.h"
#include "dashboard/artifact/pack.h"
#include "dashboard/artifact/zip.h"
#include "dashboard/testing.h"
#include "registry/catalog_service.h"

namespace qov::dashboard {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Project;

const base::Context kCtx;

artifact::Requirement custom(std::string command, std::vector<std::string> args,
                             std::string url = "") {
  artifact::Requirement r;
  r.provenance = "custom";
  r.config = artifact::Config{};
  r.config->command = std::move(command);
  r.config->args = std::move(args);
  r.config->url = std::move(url);
  return r;
}

artifact::Requirement listed(std::string provenance, std::string source, std::string version,
                             std::string registry = "") {
  artifact::Requirement r;
  r.provenance = std::move(provenance);
  r.source = std::move(source);
  r.version = std::move(version);
  r.registry = std::move(registry);
  return r;
}

template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}

constexpr std::string_view kToken = "ghp_abcdefghijklmnopqrstuvwxyz012345";

// A project whose configuration holds `servers` and whose catalog lists only
// com.brimvale/files in the built-in registry.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.options.deriver = artifact::NewDeriver(
        [this](std::string_view alias) -> std::optional<registry::ServerDeclaration> {
          auto it = servers_.find(std::string(alias));
          if (it == servers_.end()) return std::nullopt;
          return it->second;
        },
        [](const base::Context&, const registry::ServerDeclaration& d,
           const registry::RequirementLabel&) -> Result<registry::ProvenanceTag> {
          if (d.source.empty()) return registry::ProvenanceTag{"custom", "", ""};
          return registry::ProvenanceTag{"brimvale", d.source, ""};
        });
    servers_["files"].source = "com.brimvale/files";
    servers_["files"].version = "1.4.0";
    registry::ServerDeclaration gh;
    gh.command = "npx";
    gh.args = {"-y", "gh-mcp", "--token=" + std::string(kToken)};
    servers_["github"] = gh;
  }

  // "sales" declaring files (noted) and gh bound to github.
  void createSales() {
    Requirements reqs;
    reqs["files"].note = "reads reports";
    reqs["gh"].binds_to = "github";
    Metadata md{.name = "sales", .title = "Sales", .requirements = reqs};
    ASSERT_FALSE(p_.Svc().Create(kCtx, md));
  }

  std::string exportPath(std::string_view name) const {
    return p_.Root() + "/.qov/exports/" + std::string(name) + ".zip";
  }

  // The archive's dashboard.json and its entry names.
  std::pair<std::string, std::vector<std::string>> open(const std::string& bytes) {
    artifact::StringRandomAccess in(bytes);
    Result<std::shared_ptr<artifact::Archive>> archive =
        artifact::OpenArchive(in, int64_t(bytes.size()));
    if (!archive) return {"<" + archive.error().Message() + ">", {}};
    Result<std::string> manifest = (*archive)->Manifest();
    return {manifest ? *manifest : "<" + manifest.error().Message() + ">", (*archive)->Names()};
  }

  Project p_;
  std::map<std::string, registry::ServerDeclaration> servers_;
};

TEST_F(ExportTest, DeriveReviewThenWritePublishesTheFinalizedManifest) {
  createSales();
  Result<ExportDerivation> derived = p_.Svc().DeriveManifest(kCtx, "sales");
  ASSERT_TRUE(derived) << derived.error().Message();
  EXPECT_FALSE(p_.Exists(p_.Root() + "/.qov/exports")) << "deriving writes nothing";
  EXPECT_EQ(artifact::EncodeManifest(derived->manifest),
            R"({"files":{"provenance":"brimvale","source":"com.brimvale/files","version":)"
            R"("^1.4.0","note":"reads reports"},"gh":{"provenance":"custom","config":)"
            R"({"command":"npx","args":["-y","gh-mcp","--token=${TOKEN}"]}}})");
  // The credential of the custom server is named in the review, its value nowhere.
  ASSERT_EQ(derived->advisories.size(), 1u);
  EXPECT_EQ(derived->advisories[0].entry, "gh");
  EXPECT_EQ(derived->advisories[0].code, "requirement_incomplete");
  EXPECT_THAT(derived->advisories[0].message, HasSubstr("${TOKEN}"));
  EXPECT_THAT(derived->advisories[0].message, Not(HasSubstr(kToken)));

  Result<artifact::PublishResult> written =
      p_.Svc().WriteArtifact(kCtx, "sales", derived->manifest);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->path, exportPath("sales"));
  EXPECT_FALSE(written->replaced);
  std::string bytes = p_.Read(written->path);
  auto [document, names] = open(bytes);
  EXPECT_THAT(document, HasSubstr(R"("version": "^1.4.0")"));
  EXPECT_THAT(document, HasSubstr(R"("--token=${TOKEN}")"));
  EXPECT_THAT(document, Not(HasSubstr("binds_to"))) << "local bindings do not travel";
  EXPECT_THAT(bytes, Not(HasSubstr(kToken)));
  EXPECT_THAT(names, ElementsAre("App.jsx", "dashboard.json"));
  EXPECT_THAT(p_.Read(p_.Root() + "/.qov/.gitignore"), HasSubstr("exports/"));

  // A second write replaces the first in place: same name, no temporary left behind.
  const std::string first = p_.Read(exportPath("sales"));
  p_.Write(p_.Dash("sales") + "/App.jsx", "export default () => <p>v2</p>;\n");
  Result<artifact::PublishResult> again = p_.Svc().WriteArtifact(kCtx, "sales", derived->manifest);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->replaced);
  EXPECT_NE(p_.Read(exportPath("sales")), first);
  Result<std::vector<DirEntry>> left = ReadDirSorted(p_.Root() + "/.qov/exports");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "sales.zip");
}

TEST_F(ExportTest, AHandPastedCredentialIsNamedAndNothingIsWritten) {
  createSales();
  Result<ExportDerivation> derived = p_.Svc().DeriveManifest(kCtx, "sales");
  ASSERT_TRUE(derived) << derived.error().Message();
  ASSERT_TRUE(p_.Svc().WriteArtifact(kCtx, "sales", derived->manifest));
  const std::string before = p_.Read(exportPath("sales"));

  struct Case {
    std::string name;
    artifact::Requirement gh;
    std::string field;
    std::string remedy;
  };
  const Case cases[] = {
      {"token argument", custom("npx", {"--token", std::string(kToken)}),
       "requirements.gh.config.args", "${TOKEN}"},
      {"user information of the url",
       custom("", {}, "https://me:" + std::string(kToken) + "@api.example/mcp"),
       "requirements.gh.config.url", "leave it out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    artifact::Manifest pasted = derived->manifest;
    pasted["gh"] = c.gh;
    Result<artifact::PublishResult> written = p_.Svc().WriteArtifact(kCtx, "sales", pasted);
    ASSERT_FALSE(written);
    EXPECT_TRUE(base::Is(written.error(), kErrManifestInvalid));
    EXPECT_TRUE(base::Is(written.error(), kErrValidation));
    const ManifestInvalidError* invalid = base::As<ManifestInvalidError>(written.error());
    ASSERT_NE(invalid, nullptr);
    ASSERT_EQ(invalid->diagnostics.size(), 1u);
    EXPECT_EQ(invalid->diagnostics[0].entry, "gh");
    EXPECT_EQ(invalid->diagnostics[0].field, c.field);
    EXPECT_THAT(invalid->diagnostics[0].message, HasSubstr(c.remedy));
    EXPECT_THAT(invalid->diagnostics[0].message, Not(HasSubstr(kToken)));
    EXPECT_EQ(written.error().Message(),
              "the list of servers this dashboard needs is not valid: sales: 1 violation(s)");
    EXPECT_FALSE(p_.Svc().ArtifactBytes(kCtx, "sales", pasted)) << "the download refuses too";
    EXPECT_EQ(p_.Read(exportPath("sales")), before) << "the earlier artifact stays as it was";
  }
}

TEST_F(ExportTest, ArtifactBytesCarryTheRenderedDocumentNotTheFileOnDisk) {
  createSales();
  Result<Metadata> md = LoadMetadata(p_.Dash("sales"));
  ASSERT_TRUE(md);
  artifact::Manifest finalized;
  finalized["files"] = listed("brimvale", "com.brimvale/files", "^1");
  Result<std::string> bytes = p_.Svc().ArtifactBytes(kCtx, "sales", finalized);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_FALSE(p_.Exists(p_.Root() + "/.qov/exports")) << "a download publishes nothing";
  auto [document, names] = open(*bytes);
  Result<std::string> want = artifactDocument(*md, finalized);
  ASSERT_TRUE(want);
  EXPECT_EQ(document, *want);
  EXPECT_THAT(document, EndsWith("  \"requirements\": {\n    \"files\": {\n      \"provenance\": "
                                 "\"brimvale\",\n      \"source\": \"com.brimvale/files\",\n"
                                 "      \"version\": \"^1\"\n    }\n  }\n}\n"));
  EXPECT_TRUE(artifact::Validate(document).empty());
  Result<std::string> same = p_.Svc().ArtifactBytes(kCtx, "sales", finalized);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *bytes) << "same input, same bytes";

  // An absent manifest is an empty one.
  Result<std::string> none = p_.Svc().ArtifactBytes(kCtx, "sales", std::nullopt);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_THAT(open(*none).first, EndsWith("\"requirements\": {}\n}\n"));
}

TEST_F(ExportTest, RefusalsOfTheFlow) {
  createSales();
  auto writeRecord = [&](std::string_view name, std::string_view json) {
    p_.Write(p_.Dash(name) + "/dashboard.json", json);
    p_.Write(p_.Dash(name) + "/App.jsx", "export default () => null;\n");
  };
  writeRecord("old",
              R"({"name":"old","title":"","description":"","type":"","runtime_version":"1"})");
  writeRecord("noid", R"({"name":"noid","schema_version":"1","title":"","description":"",)"
                      R"("type":"","runtime_version":"1","requirements":{}})");
  writeRecord("norun", R"({"name":"norun","id":"x","schema_version":"1","title":"",)"
                       R"("description":"","type":"","requirements":{}})");

  for (std::string_view op : {"derive", "write", "bytes"}) {
    SCOPED_TRACE(op);
    auto run = [&](std::string_view name) -> Error {
      if (op == "derive") return errorOf(p_.Svc().DeriveManifest(kCtx, name));
      if (op == "write") return errorOf(p_.Svc().WriteArtifact(kCtx, name, std::nullopt));
      return errorOf(p_.Svc().ArtifactBytes(kCtx, name, std::nullopt));
    };
    Error old = run("old");
    const Pre026StopError* stop = base::As<Pre026StopError>(old);
    ASSERT_NE(stop, nullptr) << old.Message();
    EXPECT_EQ(stop->name, "old");
    EXPECT_TRUE(stop->candidates.empty());
    EXPECT_NE(base::As<artifact::IDAbsentError>(run("noid")), nullptr);
    EXPECT_EQ(run("nope").Message(), "dashboard not found: \"nope\"");
    EXPECT_TRUE(base::Is(run("Bad Name"), kErrValidation));
  }
  EXPECT_TRUE(p_.Svc().DeriveManifest(kCtx, "norun")) << "derivation does not judge the record";
  Error norun = errorOf(p_.Svc().WriteArtifact(kCtx, "norun", std::nullopt));
  ASSERT_NE(base::As<ManifestInvalidError>(norun), nullptr) << norun.Message();
  EXPECT_THAT(base::As<ManifestInvalidError>(norun)->Messages()[0], HasSubstr("runtime version"));

  // An empty custom config: the checker's finding with its remedy sentence.
  artifact::Manifest empty_config;
  empty_config["gh"] = custom("", {});
  Error invalid = errorOf(p_.Svc().WriteArtifact(kCtx, "sales", empty_config));
  const ManifestInvalidError* m = base::As<ManifestInvalidError>(invalid);
  ASSERT_NE(m, nullptr) << invalid.Message();
  EXPECT_THAT(m->Messages(),
              ElementsAre("requirement \"gh\": config must carry at least one of url, command, or "
                          "image. No configuration change of the recipient's resolves this; the "
                          "remedy is a corrected export file, and only its exporter can author "
                          "one."));
  EXPECT_THAT(invalid.Message(), EndsWith(": 1 violation(s)"));
  EXPECT_FALSE(p_.Exists(p_.Root() + "/.qov/exports"));
}

TEST_F(ExportTest, CapsAreAdvisedOnDeriveAndRefusedOnWrite) {
  createSales();
  // 511 pool files beside App.jsx and dashboard.json: one over the entry cap.
  for (int i = 0; i < 511; ++i)
    p_.Write(p_.Root() + "/.qov/ui-components/c" + std::to_string(i) + ".jsx", "x");
  Result<ExportDerivation> derived = p_.Svc().DeriveManifest(kCtx, "sales");
  ASSERT_TRUE(derived) << derived.error().Message();
  ASSERT_FALSE(derived->advisories.empty());
  EXPECT_EQ(derived->advisories.back().code, "entry_count_advisory");
  Result<artifact::PublishResult> written =
      p_.Svc().WriteArtifact(kCtx, "sales", derived->manifest);
  ASSERT_FALSE(written);
  const artifact::CapExceededError* cap = base::As<artifact::CapExceededError>(written.error());
  ASSERT_NE(cap, nullptr) << written.error().Message();
  EXPECT_EQ(cap->cap, "entry_count");
  EXPECT_EQ(cap->actual, 513);
  EXPECT_EQ(cap->pool_files, 511);
  EXPECT_FALSE(p_.Exists(exportPath("sales")));

  // At the limit it passes.
  ASSERT_EQ(::unlink((p_.Root() + "/.qov/ui-components/c0.jsx").c_str()), 0);
  Result<artifact::PublishResult> at_limit =
      p_.Svc().WriteArtifact(kCtx, "sales", derived->manifest);
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
}

// A file whose name the import would refuse makes no export: a control character, or a
// name nested deeper than an archive may hold. (Two spellings of one name are refused
// by the walk already.)
TEST_F(ExportTest, NamesTheImportRefusesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> files;  // below the dashboard's directory
    std::string rule;
  };
  const Case cases[] = {
      {{"notes\x01.txt"}, "control_character"},
      {{[] {
          std::string deep;
          for (int i = 0; i < 32; ++i) deep += "d/";
          return deep + "f.txt";
        }()},
       "too_deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    createSales();
    const std::string dir = p_.Root() + "/.qov/dashboards/sales/";
    for (const std::string& f : c.files) p_.Write(dir + f, "x");
    Result<ExportDerivation> derived = p_.Svc().DeriveManifest(kCtx, "sales");
    ASSERT_TRUE(derived) << derived.error().Message();
    Result<artifact::PublishResult> written =
        p_.Svc().WriteArtifact(kCtx, "sales", derived->manifest);
    ASSERT_FALSE(written);
    const auto* invalid = base::As<artifact::ArchiveInvalidError>(written.error());
    ASSERT_NE(invalid, nullptr) << written.error().Message();
    EXPECT_EQ(invalid->rule, c.rule);
    EXPECT_FALSE(p_.Exists(exportPath("sales")));
    Result<std::string> bytes = p_.Svc().ArtifactBytes(kCtx, "sales", derived->manifest);
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(base::Is(bytes.error(), artifact::kErrArchiveInvalid)) << bytes.error().Message();
    // Without the offending names the same dashboard exports, and imports.
    for (const std::string& f : c.files) ASSERT_EQ(::unlink((dir + f).c_str()), 0);
    Result<std::string> clean = p_.Svc().ArtifactBytes(kCtx, "sales", derived->manifest);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_NE(open(*clean).first.front(), '<') << open(*clean).first;
    ASSERT_FALSE(p_.Svc().Delete(kCtx, "sales"));
  }
}

TEST(ExportDocument, CredentialDiagnosticsLeaveReferencesAlone) {
  artifact::Manifest m;
  m["a"] = custom("x", {"--token", "${GH_TOKEN}"});
  m["b"] = listed("external", "s", "^1", "https://r.example/v0?key=k1");
  std::vector<artifact::Diagnostic> found = CredentialDiagnostics(m);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].field, "requirements.b.registry");
  EXPECT_THAT(found[0].message, Not(HasSubstr("k1")));
}

}  // namespace
}  // namespace qov::dashboard
