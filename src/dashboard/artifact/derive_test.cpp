#include "dashboard/artifact/derive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "dashboard/artifact/derive_credentials.h"
#include "registry/catalog_service.h"
#include "testing/registry.h"
#include "testing/registry_catalog.h"

namespace qov::dashboard::artifact {
namespace {

using registry::ServerDeclaration;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kExternal = "https://acme.example/v0.1";
const std::string kBuiltin = "https://registry.builtin.example/v0.1";
const std::string kPrivate = "https://robot:regtok42@private.example/v0.1?key=rk77";

ServerDeclaration catalogServer(std::string source, std::string version) {
  ServerDeclaration d;
  d.source = std::move(source);
  d.version = std::move(version);
  return d;
}

ServerDeclaration customServer(std::string command, std::vector<std::string> args,
                               std::string url = "", std::string image = "",
                               std::string transport = "") {
  ServerDeclaration d;
  d.command = std::move(command);
  d.args = std::move(args);
  d.url = std::move(url);
  d.image = std::move(image);
  d.transport = std::move(transport);
  return d;
}

// The config as the manifest writes it, inside a requirement of its own.
std::string encodeConfig(const std::optional<Config>& config) {
  Requirement r;
  r.config = config;
  return EncodeRequirement(r);
}

std::vector<std::string> codesAndEntries(const std::vector<Advisory>& advisories) {
  std::vector<std::string> out;
  for (const Advisory& a : advisories) out.push_back(a.code + "@" + a.entry);
  return out;
}

// The real catalog over cache files: one configured registry and the built-in one. The
// configured servers are a plain map the test fills.
class DeriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.SetRegistries({{kExternal, ""}, {kPrivate, ""}});
    config_ = files_.Make(log_.Logger());
    registry::FetcherFactory any = [](const config::Registry&)
        -> base::Result<std::shared_ptr<const registry::RegistryFetcher>> {
      return std::make_shared<registry::testing::FakeFetcher>();
    };
    registry::BuiltinFetcherCarrier carrier{std::make_shared<registry::testing::FakeFetcher>(),
                                            kBuiltin, "mcp-registry"};
    catalog_ = registry::ProvideCatalogService(base::Context(), config_, "2026.6",
                                               {{"mcp-registry", any}, {"devcatalog", any}},
                                               log_.Logger(), carrier);
    files_.WriteCache(kBuiltin, {registry::testing::Rec("com.brimvale/files", "1.4.0")});
    files_.WriteCache(kExternal, {registry::testing::Rec("acme/weather", "2.1.0")});
    files_.WriteCache(kPrivate, {registry::testing::Rec("corp/tool", "1.0.0")});
  }

  Deriver deriver() {
    return Deriver(
        [this](std::string_view alias) -> std::optional<ServerDeclaration> {
          ++lookups_;
          auto it = servers_.find(std::string(alias));
          if (it == servers_.end()) return std::nullopt;
          return it->second;
        },
        [this](const base::Context& ctx, const ServerDeclaration& d,
               const registry::RequirementLabel& label) {
          return catalog_->ClassifyProvenance(ctx, d, label);
        });
  }

  static Declaration declare(std::map<std::string, Declared> requirements) {
    return Declaration{"sales", "id-1", "1", true, std::move(requirements)};
  }

  registry::testing::ConfigFiles files_;
  registry::testing::LogCapture log_;
  std::shared_ptr<config::ConfigService> config_;
  std::shared_ptr<registry::CatalogService> catalog_;
  std::map<std::string, ServerDeclaration> servers_;
  int lookups_ = 0;
};

TEST_F(DeriveTest, ProjectsEachKindOfServer) {
  struct Case {
    std::string name;
    ServerDeclaration server;
    std::string note;
    std::string want;                  // the encoded requirement
    std::vector<std::string> advised;  // codes of the entry's advisories
  };
  const Case cases[] = {
      {"brimvale pin widens to a caret range",
       catalogServer("com.brimvale/files", "1.4.0"),
       "",
       R"({"provenance":"brimvale","source":"com.brimvale/files","version":"^1.4.0"})",
       {}},
      {"v-prefixed single version",
       catalogServer("com.brimvale/files", "v2"),
       "",
       R"({"provenance":"brimvale","source":"com.brimvale/files","version":"^v2"})",
       {}},
      {"external range travels verbatim",
       catalogServer("acme/weather", "~1.4"),
       "forecasts",
       R"({"provenance":"external","source":"acme/weather","registry":")" + kExternal +
           R"(","version":"~1.4","note":"forecasts"})",
       {}},
      {"external compound range",
       catalogServer("acme/weather", ">=1.2, <2"),
       "",
       R"({"provenance":"external","source":"acme/weather","registry":")" + kExternal +
           R"(","version":">=1.2, <2"})",
       {}},
      {"pin that is no constraint",
       catalogServer("acme/weather", "latest"),
       "",
       R"({"provenance":"external","source":"acme/weather","registry":")" + kExternal +
           R"(","version":"latest"})",
       {"requirement_value_malformed"}},
      {"no pin",
       catalogServer("com.brimvale/files", ""),
       "",
       R"({"provenance":"brimvale","source":"com.brimvale/files"})",
       {"requirement_incomplete"}},
      {"custom stdio command",
       customServer("node", {"server.js", "--port", "8080"}),
       "local",
       R"({"provenance":"custom","config":{"command":"node","args":["server.js","--port","8080"]},"note":"local"})",
       {}},
      {"custom remote url",
       customServer("", {}, "https://mcp.example.com/mcp", "", "streamable-http"),
       "",
       R"({"provenance":"custom","config":{"url":"https://mcp.example.com/mcp","transport":"streamable-http"}})",
       {}},
      {"custom container",
       customServer("", {"--read-only"}, "", "ghcr.io/acme/srv:1"),
       "",
       R"({"provenance":"custom","config":{"args":["--read-only"],"image":"ghcr.io/acme/srv:1"}})",
       {}},
      {"custom with only arguments",
       customServer("", {"--stdio"}),
       "",
       R"({"provenance":"custom","config":{"args":["--stdio"]}})",
       {"requirement_incomplete"}},
      {"source no catalog lists",
       catalogServer("nowhere/x", "1.0.0"),
       "",
       R"({"source":"nowhere/x","version":"^1.0.0"})",
       {"requirement_incomplete"}},
      {"unlisted source without pin",
       catalogServer("nowhere/x", ""),
       "",
       R"({"source":"nowhere/x"})",
       {"requirement_incomplete", "requirement_incomplete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers_ = {{"srv", c.server}};
    base::Result<Derivation> got =
        deriver().Derive(base::Context(), declare({{"gh", {"srv", c.note}}}));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->manifest.size(), 1u);
    EXPECT_EQ(EncodeRequirement(got->manifest.at("gh")), c.want);
    std::vector<std::string> codes;
    for (const Advisory& a : got->advisories) {
      EXPECT_EQ(a.entry, "gh");
      EXPECT_EQ(a.severity, "warning");
      codes.push_back(a.code);
    }
    EXPECT_EQ(codes, c.advised);
  }
}

TEST_F(DeriveTest, AdvisoryTexts) {
  servers_ = {{"pinned", catalogServer("acme/weather", "latest")},
              {"unpinned", catalogServer("acme/weather", "")},
              {"unlisted", catalogServer("nowhere/x", "")},
              {"argsonly", customServer("", {"--stdio"})}};
  base::Result<Derivation> got = deriver().Derive(base::Context(), declare({
                                                                       {"a", {"pinned", ""}},
                                                                       {"b", {"unpinned", ""}},
                                                                       {"c", {"unlisted", ""}},
                                                                       {"d", {"argsonly", ""}},
                                                                   }));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> messages;
  for (const Advisory& a : got->advisories) messages.push_back(a.message);
  EXPECT_THAT(
      messages,
      ElementsAre(
          "dashboard requirement \"a\": version \"latest\" is not a version constraint like "
          "^1.2.3. It travels verbatim from the \"latest\" version pin on the bound server "
          "alias. Correct it in the list of servers this dashboard needs before exporting, or "
          "correct the pin and export again.",
          "dashboard requirement \"b\", bound to server alias \"unpinned\", records no version: "
          "the alias carries no version pin, so derivation had none to widen. Supply a version "
          "constraint in the list of servers this dashboard needs before exporting.",
          "dashboard requirement \"c\", bound to server alias \"unlisted\", could not determine "
          "where this server comes from: its source \"nowhere/x\" is in no registry catalog "
          "this project has cached, and no refresh reaches that. Supply it in the list of "
          "servers this dashboard needs before exporting.",
          "dashboard requirement \"c\", bound to server alias \"unlisted\", records no version: "
          "the alias carries no version pin, so derivation had none to widen. Supply a version "
          "constraint in the list of servers this dashboard needs before exporting.",
          "dashboard requirement \"d\", bound to server alias \"argsonly\", records an empty "
          "config: the alias declares no command, url or image, so derivation had no execution "
          "identity to project. Supply one in the list of servers this dashboard needs before "
          "exporting."));
  EXPECT_THAT(codesAndEntries(got->advisories),
              ElementsAre("requirement_value_malformed@a", "requirement_incomplete@b",
                          "requirement_incomplete@c", "requirement_incomplete@c",
                          "requirement_incomplete@d"));
}

TEST_F(DeriveTest, EmptyDeclarationDerivesAnEmptyManifest) {
  base::Result<Derivation> got = deriver().Derive(base::Context(), declare({}));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->manifest, IsEmpty());
  EXPECT_THAT(got->advisories, IsEmpty());
  EXPECT_EQ(EncodeManifest(got->manifest), "{}");
}

TEST_F(DeriveTest, LocalNameIsTheAliasWithoutBinding) {
  servers_ = {{"files", catalogServer("com.brimvale/files", "1.4.0")}};
  base::Result<Derivation> got = deriver().Derive(base::Context(), declare({{"files", {}}}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->manifest.at("files").source, "com.brimvale/files");
}

TEST_F(DeriveTest, UnconfiguredAliasRefuses) {
  base::Result<Derivation> got = deriver().Derive(base::Context(), declare({{"files", {}}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), kErrAliasNotConfigured));
  const auto* err = base::As<AliasNotConfiguredError>(got.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->local_name, "files");
  EXPECT_EQ(err->alias, "files");
  EXPECT_EQ(got.error().Message(), "declared requirement's bound alias is not configured: files");
  EXPECT_EQ(err->message,
            "dashboard requirement \"files\" binds to server alias \"files\", which is not "
            "configured in this project. Correct the declaration or the configuration and export "
            "again. Run ui_builder__validate_dashboard to see every declared name that has "
            "drifted from the configuration.");
}

TEST_F(DeriveTest, ReservedAliasRefusesBeforeTheConfigurationIsAsked) {
  struct Case {
    std::string local_name, binds_to, alias;
  };
  for (const Case& c : {Case{"files", "ui_builder", "ui_builder"}, Case{"qov", "", "qov"}}) {
    SCOPED_TRACE(c.local_name);
    lookups_ = 0;
    base::Result<Derivation> got =
        deriver().Derive(base::Context(), declare({{c.local_name, {c.binds_to, ""}}}));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kErrReservedAlias));
    const auto* err = base::As<ReservedAliasError>(got.error());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->alias, c.alias);
    EXPECT_EQ(got.error().Message(),
              "declared requirement's bound alias is QOV-reserved: " + c.local_name);
    EXPECT_EQ(err->message, "dashboard requirement \"" + c.local_name + "\" resolves to \"" +
                                c.alias +
                                "\", which is a QOV-reserved alias and never an installable "
                                "dependency. Remove the requirement, or rebind \"" +
                                c.local_name + "\" to a real server.");
    EXPECT_EQ(lookups_, 0);
  }
}

TEST_F(DeriveTest, FirstRefusalInNameOrderWins) {
  base::Result<Derivation> got =
      deriver().Derive(base::Context(), declare({{"b", {}}, {"a", {"ui_builder", ""}}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "declared requirement's bound alias is QOV-reserved: a");
}

TEST_F(DeriveTest, UnavailableCatalogEndsDerivationUnchanged) {
  ServerDeclaration pinned = catalogServer("acme/weather", "1.0.0");
  pinned.registry = "https://unconfigured.example/v0.1";
  servers_ = {{"ok", catalogServer("com.brimvale/files", "1.4.0")}, {"wx", pinned}};
  base::Result<Derivation> got =
      deriver().Derive(base::Context(), declare({{"a", {"ok", ""}}, {"b", {"wx", ""}}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), registry::kErrCatalogUnavailable));
  const auto* err = base::As<registry::CatalogUnavailableError>(got.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->local_name, "b");
  EXPECT_EQ(err->alias, "wx");
  EXPECT_THAT(err->unconfigured, ElementsAre("https://unconfigured.example/v0.1"));
}

// The must-not-leak cases: a custom server whose url or arguments hold a credential is
// named in the review, and the manifest carries a placeholder or nothing in its place.
TEST_F(DeriveTest, CredentialsOfCustomServersAreNamedAndWithheld) {
  struct Case {
    std::string name;
    ServerDeclaration server;
    std::string secret;  // must appear nowhere in the manifest or the advisories
    std::string want;    // the encoded config
    std::string where;   // what the advisory names
  };
  const Case cases[] = {
      {"url user information", customServer("", {}, "https://alice:hunter2pw@mcp.example.com/mcp"),
       "hunter2pw", R"({"url":"https://mcp.example.com/mcp"})", "the user information of its url"},
      {"token as url user", customServer("", {}, "https://tok9secret@mcp.example.com/"),
       "tok9secret", R"({"url":"https://mcp.example.com/"})", "the user information of its url"},
      {"url query",
       customServer("", {}, "https://mcp.example.com/sse?region=eu&api_key=q8v7x6", "", "sse"),
       "q8v7x6",
       R"({"url":"https://mcp.example.com/sse?region=eu&api_key=${API_KEY}","transport":"sse"})",
       "the query parameter \"api_key\" of its url"},
      {"flag with value", customServer("srv", {"--token=abc123def"}), "abc123def",
       R"({"command":"srv","args":["--token=${TOKEN}"]})", "argument 1 (--token)"},
      {"flag then value", customServer("srv", {"--api-key", "k3y-value", "--verbose"}), "k3y-value",
       R"({"command":"srv","args":["--api-key","${API_KEY}","--verbose"]})",
       "argument 2, the value of --api-key"},
      {"environment assignment",
       customServer("docker", {"run", "-e", "GITHUB_TOKEN=ghx-plain-value", "img"}),
       "ghx-plain-value",
       R"({"command":"docker","args":["run","-e","GITHUB_TOKEN=${GITHUB_TOKEN}","img"]})",
       "argument 3, which sets GITHUB_TOKEN"},
      {"header line",
       customServer("npx", {"mcp-remote", "https://x.example/mcp", "--header",
                            "Authorization: Bearer zz-top-secret"}),
       "zz-top-secret",
       R"({"command":"npx","args":["mcp-remote","https://x.example/mcp","--header","Authorization: ${AUTHORIZATION}"]})",
       "argument 4, the header Authorization"},
      {"connection url argument",
       customServer("pg-mcp", {"postgresql://admin:pgpass77@db.internal/app"}), "pgpass77",
       R"({"command":"pg-mcp","args":["postgresql://db.internal/app"]})",
       "the user information of the url in argument 1"},
      {"url as the value of a plain flag",
       customServer("srv", {"--endpoint=https://svc.example/x?access_token=at-5566"}), "at-5566",
       R"({"command":"srv","args":["--endpoint=https://svc.example/x?access_token=${ACCESS_TOKEN}"]})",
       "the query parameter \"access_token\" of the url in argument 1"},
      {"url inside a longer value",
       customServer("srv", {"--upstream", "Upstream https://ops:opspw1@up.example/x"}), "opspw1",
       R"({"command":"srv","args":["--upstream","Upstream https://up.example/x"]})",
       "the user information of the url in argument 2"},
      {"bare well-known token",
       customServer("gh-mcp", {"ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"}),
       "ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", R"({"command":"gh-mcp","args":["${ARG_1}"]})",
       "argument 1, which reads as an access token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers_ = {{"srv", c.server}};
    base::Result<Derivation> got =
        deriver().Derive(base::Context(), declare({{"gh", {"srv", ""}}}));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const Requirement& r = got->manifest.at("gh");
    ASSERT_TRUE(r.config.has_value());
    const std::string encoded = EncodeManifest(got->manifest);
    EXPECT_EQ(encodeConfig(r.config), R"({"config":)" + c.want + "}");
    EXPECT_THAT(encoded, Not(HasSubstr(c.secret)));
    ASSERT_EQ(got->advisories.size(), 1u);
    const Advisory& a = got->advisories[0];
    EXPECT_EQ(a.code, "requirement_incomplete");
    EXPECT_EQ(a.entry, "gh");
    EXPECT_THAT(a.message, HasSubstr("carries a credential in " + c.where + "."));
    EXPECT_THAT(a.message, Not(HasSubstr(c.secret)));
  }
}

TEST_F(DeriveTest, CredentialAdvisoryText) {
  servers_ = {{"remote", customServer("", {"--api-key", "v4lue"},
                                      "https://bob:pw99@mcp.example.com/mcp?token=t0k")}};
  base::Result<Derivation> got =
      deriver().Derive(base::Context(), declare({{"gh", {"remote", ""}}}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> messages;
  for (const Advisory& a : got->advisories) messages.push_back(a.message);
  EXPECT_THAT(
      messages,
      ElementsAre(
          "dashboard requirement \"gh\", bound to server alias \"remote\", carries a credential "
          "in the user information of its url. The export file leaves it out, so the "
          "credential does not leave this project; whoever imports the dashboard supplies "
          "their own when they set the server up.",
          "dashboard requirement \"gh\", bound to server alias \"remote\", carries a credential "
          "in the query parameter \"token\" of its url. The export file records the "
          "placeholder ${TOKEN} in its place, so the credential does not leave this project; "
          "whoever imports the dashboard supplies their own when they set the server up.",
          "dashboard requirement \"gh\", bound to server alias \"remote\", carries a credential "
          "in argument 2, the value of --api-key. The export file records the placeholder "
          "${API_KEY} in its place, so the credential does not leave this project; whoever "
          "imports the dashboard supplies their own when they set the server up."));
  EXPECT_EQ(got->manifest.at("gh").config->url, "https://mcp.example.com/mcp?token=${TOKEN}");
}

TEST_F(DeriveTest, CredentialsOfAPrivateRegistryAreWithheld) {
  servers_ = {{"tool", catalogServer("corp/tool", "1.0.0")}};
  base::Result<Derivation> got = deriver().Derive(base::Context(), declare({{"tool", {}}}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(
      EncodeRequirement(got->manifest.at("tool")),
      R"({"provenance":"external","source":"corp/tool","registry":"https://private.example/v0.1?key=${KEY}","version":"^1.0.0"})");
  EXPECT_THAT(codesAndEntries(got->advisories),
              ElementsAre("requirement_incomplete@tool", "requirement_incomplete@tool"));
  EXPECT_THAT(got->advisories[0].message,
              HasSubstr("carries a credential in the user information of its registry's url."));
  EXPECT_THAT(
      got->advisories[1].message,
      HasSubstr("carries a credential in the query parameter \"key\" of its registry's url."));
}

// What derivation reports without advisory is what the checker accepts when the user
// sends it back unchanged, credential placeholders included.
TEST_F(DeriveTest, DerivedManifestPassesTheChecker) {
  servers_ = {
      {"files", catalogServer("com.brimvale/files", "1.4.0")},
      {"wx", catalogServer("acme/weather", ">=1.2, <2")},
      {"local", customServer("node", {"server.js", "--token=t0ken-value"})},
      {"remote", customServer("", {}, "https://u:p@mcp.example.com/sse?api_key=k", "", "sse")},
      {"box", customServer("", {"-e", "API_TOKEN=abc"}, "", "ghcr.io/acme/box:1")}};
  base::Result<Derivation> got = deriver().Derive(
      base::Context(),
      declare({{"files", {}}, {"wx", {}}, {"local", {}}, {"remote", {}}, {"box", {}}}));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string document =
      R"({"id":"d-1","schema_version":"1","runtime_version":"2","requirements":)" +
      EncodeManifest(got->manifest) + "}";
  std::vector<std::string> findings;
  for (const Diagnostic& d : Validate(document)) findings.push_back(d.message);
  EXPECT_THAT(findings, IsEmpty()) << document;
}

// Values that are not credentials, or already references, pass untouched.
TEST(WithholdCredentialsTest, LeavesOrdinaryValuesAlone) {
  const Config untouched[] = {
      {"srv", {"--port", "8080", "--verbose", "server.js"}, "", "", ""},
      {"srv",
       {"--token=${TOKEN}", "--api-key", "$API_KEY", "GITHUB_TOKEN=${GITHUB_TOKEN}"},
       "",
       "",
       ""},
      {"srv", {"--token"}, "", "", ""},                 // a flag with nothing after it
      {"srv", {"--api-key", "--verbose"}, "", "", ""},  // followed by another flag
      {"srv", {"Authorization: Bearer ${TOKEN}", "ghp_short"}, "", "", ""},
      {"", {}, "https://mcp.example.com/mcp?region=eu&token=${TOKEN}#frag", "", "sse"},
      {"", {}, "https://mcp.example.com:8443/path/with@sign", "", ""},
      {"", {"-", "--", "--=x"}, "", "img", ""},
  };
  for (const Config& c : untouched) {
    WithheldConfig got = WithholdCredentials(c);
    EXPECT_EQ(got.config, c) << encodeConfig(c);
    EXPECT_THAT(got.withheld, IsEmpty()) << encodeConfig(c);
  }
}

TEST(WithholdCredentialsTest, SeveralInOneConfigInOrder) {
  WithheldConfig got = WithholdCredentials(
      {"srv", {"--password", "pw1", "CLIENT_SECRET=s2"}, "https://u:p@h.example/?key=k3", "", ""});
  EXPECT_EQ(got.config.url, "https://h.example/?key=${KEY}");
  EXPECT_THAT(got.config.args,
              ElementsAre("--password", "${PASSWORD}", "CLIENT_SECRET=${CLIENT_SECRET}"));
  std::vector<std::string> where;
  for (const WithheldCredential& w : got.withheld) where.push_back(w.where + "|" + w.placeholder);
  EXPECT_THAT(where, ElementsAre("the user information of its url|",
                                 "the query parameter \"key\" of its url|${KEY}",
                                 "argument 2, the value of --password|${PASSWORD}",
                                 "argument 3, which sets CLIENT_SECRET|${CLIENT_SECRET}"));
}

// States no input reaches: a deriver built without its functions, and a class the
// catalog never returns.
TEST(DeriverDeathTest, ProgrammingErrorsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  registry::ClassifyProvenanceFunc weird = [](const base::Context&, const ServerDeclaration&,
                                              const registry::RequirementLabel&) {
    return base::Result<registry::ProvenanceTag>(registry::ProvenanceTag{"weird", "x", ""});
  };
  ServerConfigFunc any = [](std::string_view) {
    return std::optional<ServerDeclaration>(ServerDeclaration{});
  };
  EXPECT_DEATH(Deriver(nullptr, weird), "NewDeriver requires");
  EXPECT_DEATH(Deriver(any, nullptr), "NewDeriver requires");
  EXPECT_DEATH((void)Deriver(any, weird)
                   .Derive(base::Context(), Declaration{"d", "i", "1", true, {{"a", {}}}}),
               "dashboard/artifact: unhandled provenance \"weird\"");
}

TEST(DeriveVersionTest, WidensSingleVersionsOnly) {
  struct Case {
    std::string pin;
    DerivedVersion want;
  };
  const Case cases[] = {
      {"", {"", false}},
      {"1.4.0", {"^1.4.0", false}},
      {"v2", {"^v2", false}},
      {"01.2", {"^01.2", false}},
      {"1.2.3-rc.1+build-5", {"^1.2.3-rc.1+build-5", false}},
      {"~1.4", {"~1.4", false}},
      {">=1.2, <2", {">=1.2, <2", false}},
      {"^1 || ^2", {"^1 || ^2", false}},
      {"1.x", {"1.x", false}},
      {"latest", {"latest", true}},
      {"1.2.3.4", {"1.2.3.4", true}},
      {"1.2.3-", {"1.2.3-", true}},
  };
  for (const Case& c : cases) EXPECT_EQ(DeriveVersion(c.pin), c.want) << c.pin;
}

}  // namespace
}  // namespace qov::dashboard::artifact
