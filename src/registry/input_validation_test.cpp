#include "registry/input_validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/catalog_service.h"
#include "registry/validation_lookups.h"
#include "testing/base.h"
#include "testing/registry.h"
#include "testing/registry_catalog.h"

namespace qov::registry {
namespace {

using config::Value;
using ::testing::ElementsAre;
using testing::FakeFetcher;
using ::testing::IsEmpty;
using testing::Rec;

// An oci package is selected before a remote, so the schema holds both the package's
// inputs and the first remote's variables.
constexpr std::string_view kApi = R"("packages":[{"registryType":"oci","identifier":"img",
  "environmentVariables":[
    {"name":"CONN","value":"postgres://{host}:{port}/db","variables":{"host":{"format":"string"},"port":{"format":"number"}}},
    {"name":"PLAIN"},
    {"name":"FIXED","value":"x"},
    {"name":"NOBRACE","value":"static","variables":{"v":{}}},
    {"name":"DUP"}],
  "transport":{"type":"stdio","headers":[
    {"name":"token","value":"Bearer {t}","variables":{"t":{"isSecret":true}}},
    {"name":"DUP","value":"{v}","variables":{"v":{"format":"number"}}}]}}],
  "remotes":[{"type":"sse","url":"https://{region}.x","variables":{
    "region":{"format":"number"},"flag":{"format":"boolean"},"name":{}}}])";

// The three lookups over a catalog holding acme/api.
class InputValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fetcher =
        std::make_shared<FakeFetcher>(std::vector<ServerResponse>{Rec("acme/api", "1.0.0", kApi)});
    catalog_ = NewCatalogService({testing::Member(dir_.Path(), "https://r.example", fetcher)},
                                 {WithLogger(log_.Logger().Component("catalog"))});
    serving_ = std::make_unique<testing::Serving>(catalog_);
    auto [ctx, cancel] = testing::Bounded();
    ASSERT_TRUE(catalog_->AllEntries(ctx));
    templated_ = std::make_unique<CatalogTemplatedInputLookup>(catalog_, run_);
    formats_ = std::make_unique<CatalogVariableFormatLookup>(catalog_, run_);
    declared_ = std::make_unique<CatalogInputDeclarationLookup>(catalog_, run_);
  }

  static config::Server server(std::string source) {
    config::Server s;
    s.source = std::move(source);
    auto& inputs = s.inputs.emplace();
    inputs["CONN"].value = "x";
    inputs["CONN"].variables = config::ValueTable{{"host", Value::Integer(8080)},
                                                  {"port", Value::Integer(5432)},
                                                  {"extra", Value::Integer(1)}};
    inputs["NOBRACE"].value = "y";
    inputs["PLAIN"].value = "ok";
    inputs["FIXED"].value = "z";
    inputs["unknown_b"].value = "1";
    inputs["unknown_a"].value = "1";
    inputs["api.key"].value = "1";
    inputs["token"].variables = config::ValueTable{{"t", Value::Boolean(true)}};
    s.remote.emplace().variables = config::ValueTable{{"region", Value::Integer(3)},
                                                      {"flag", Value::Float(1.5)},
                                                      {"name", Value::Boolean(true)},
                                                      {"zzz", Value::String("s")}};
    return s;
  }

  base::testing::TempDir dir_;
  testing::LogCapture log_;
  std::shared_ptr<CatalogService> catalog_;
  std::unique_ptr<testing::Serving> serving_;
  base::Context run_;
  std::unique_ptr<CatalogTemplatedInputLookup> templated_;
  std::unique_ptr<CatalogVariableFormatLookup> formats_;
  std::unique_ptr<CatalogInputDeclarationLookup> declared_;
};

TEST_F(InputValidationTest, TemplatedInputsRefuseAPlainValue) {
  CatalogTemplatedInputLookup lookup(catalog_, run_);
  config::Server s = server("acme/api");
  base::Error err = ValidateServerInputsAgainstCatalog("db", &s, &lookup);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, kErrTemplatedInputValue));
  EXPECT_EQ(
      err.Message(),
      R"(server "db" input "CONN": cannot set inputs.<X>.value on a templated registry input )"
      R"((registry template: "postgres://{host}:{port}/db"); configure per-variable under )"
      R"([servers.db.inputs.CONN.variables], e.g. host = "...")"
      "\n"
      R"(server "db" input "NOBRACE": cannot set inputs.<X>.value on a templated registry input )"
      R"((registry template: "static"); configure per-variable under [servers.db.inputs.NOBRACE.variables])");
}

TEST_F(InputValidationTest, NativeValuesNeedANumberOrBooleanFormat) {
  CatalogVariableFormatLookup lookup(catalog_, run_);
  config::Server s = server("acme/api");
  base::Error err = ValidateServerInputFormats("db", &s, &lookup);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, kErrNativeValueNeedsFormat));
  const std::string need = R"(TOML-native value requires format "number" or "boolean")";
  EXPECT_EQ(err.Message(), R"(server "db" inputs.CONN.variables.extra: )" + need +
                               " (int64, no format declared); use a TOML string value instead\n" +
                               R"(server "db" inputs.CONN.variables.host: )" + need +
                               R"( (int64, format "string"); use a TOML string value instead)" +
                               "\n" + R"(server "db" inputs.token.variables.t: )" + need +
                               " (bool, no format declared); use a TOML string value instead\n" +
                               R"(server "db" remote.variables.name: )" + need +
                               " (bool, no format declared); use a TOML string value instead");
}

TEST_F(InputValidationTest, UnknownKeysAreReportedNotRefused) {
  config::Server s = server("acme/api");
  std::vector<std::string> got;
  for (const UnknownKeyWarning& w : WarnUnknownServerInputKeys("db", &s, declared_.get()))
    got.push_back(w.toml_path + " => " + w.message);
  EXPECT_THAT(
      got,
      ElementsAre(
          R"(servers.db.inputs.CONN.variables.extra => server "db": unknown variable key servers.db.inputs.CONN.variables.extra; entry ignored)",
          R"(servers.db.inputs.FIXED => server "db": servers.db.inputs.FIXED is not configurable (publisher-set value); entry ignored)",
          R"(servers.db.inputs."api.key" => server "db": unknown input key servers.db.inputs."api.key"; entry ignored)",
          R"(servers.db.inputs.unknown_a => server "db": unknown input key servers.db.inputs.unknown_a; entry ignored)",
          R"(servers.db.inputs.unknown_b => server "db": unknown input key servers.db.inputs.unknown_b; entry ignored)",
          R"(servers.db.remote.variables.zzz => server "db": unknown remote variable key servers.db.remote.variables.zzz; entry ignored)"));

  LogUnknownServerInputKeys("db", &s, declared_.get(), log_.Logger());
  auto records = log_.WithMessage(
      R"(server "db": unknown input key servers.db.inputs.unknown_a; entry ignored)");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["alias"], "db");
  EXPECT_EQ(records[0]["toml_path"], "servers.db.inputs.unknown_a");
}

TEST_F(InputValidationTest, CustomServersAndMissingLookupsAreExempt) {
  config::Server custom = server("");
  EXPECT_FALSE(ValidateServerInputsAgainstCatalog("db", &custom, templated_.get()));
  EXPECT_FALSE(ValidateServerInputFormats("db", &custom, formats_.get()));
  EXPECT_THAT(WarnUnknownServerInputKeys("db", &custom, declared_.get()), IsEmpty());
  config::Server s = server("acme/api");
  EXPECT_FALSE(ValidateServerInputsAgainstCatalog("db", &s, nullptr));
  EXPECT_FALSE(ValidateServerInputFormats("db", &s, nullptr));
  EXPECT_THAT(WarnUnknownServerInputKeys("db", &s, nullptr), IsEmpty());
  EXPECT_FALSE(ValidateServerInputFormats("db", nullptr, formats_.get()));
  EXPECT_TRUE(log_.WithMessage("catalog lookup failed during validation").empty());
}

TEST_F(InputValidationTest, ASourceTheCatalogLacksMakesEveryKeyUnknown) {
  config::Server s = server("missing/x");
  std::vector<UnknownKeyWarning> got = WarnUnknownServerInputKeys("db", &s, declared_.get());
  ASSERT_EQ(got.size(), 12u);  // 8 inputs as unknown, 4 remote variables
  EXPECT_EQ(got[0].toml_path, "servers.db.inputs.CONN");
  EXPECT_FALSE(ValidateServerInputsAgainstCatalog("db", &s, templated_.get()));
  base::Error formats = ValidateServerInputFormats("db", &s, formats_.get());
  EXPECT_THAT(formats.Message(), ::testing::HasSubstr("(int64, no format declared)"));
  // One record per lookup call, each naming the source.
  auto failed = log_.WithMessage("catalog lookup failed during validation");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["source"], "missing/x");
  EXPECT_EQ(failed[0]["error"], "source-unavailable");
  EXPECT_EQ(failed[0]["component"], "catalog");
}

TEST_F(InputValidationTest, LookupAnswers) {
  EXPECT_EQ(templated_->IsInputTemplated("acme/api", "token").template_text, "Bearer {t}");
  EXPECT_TRUE(declared_->IsInputDeclared("acme/api", "token"));
  EXPECT_TRUE(declared_->IsRemoteVariableDeclared("acme/api", "region"));
  EXPECT_FALSE(declared_->IsInputDeclared("acme/api", "region"));
  EXPECT_FALSE(declared_->IsInputDeclared("acme/api", ""));  // the destination row
  EXPECT_EQ(formats_->RemoteVariableFormat("acme/api", "region"), "number");
  EXPECT_EQ(formats_->RemoteVariableFormat("acme/api", "port"), "");
  // Two fields named DUP: the first (plain) decides formats, the second (with
  // variables) declares them, and it is the first one with a template.
  EXPECT_EQ(formats_->VariableFormat("acme/api", "DUP", "v"), "");
  EXPECT_EQ(declared_->DeclaredVariablesForInput("acme/api", "DUP"), (std::set<std::string>{"v"}));
  EXPECT_TRUE(templated_->IsInputTemplated("acme/api", "DUP").templated);
  EXPECT_EQ(declared_->DeclaredVariablesForInput("acme/api", "PLAIN"), std::nullopt);
  EXPECT_TRUE(declared_->IsInputNonConfigurable("acme/api", "FIXED"));
  EXPECT_FALSE(declared_->IsInputNonConfigurable("acme/api", "CONN"));
  EXPECT_FALSE(declared_->IsInputNonConfigurable("acme/api", "nope"));
  // Without a catalog every answer is empty, and nothing is logged.
  CatalogInputDeclarationLookup none(nullptr, run_);
  EXPECT_FALSE(none.IsInputDeclared("acme/api", "PLAIN"));
  EXPECT_EQ(none.DeclaredVariablesForInput("acme/api", "CONN"), std::nullopt);
  EXPECT_TRUE(log_.WithMessage("catalog lookup failed during validation").empty());
}

TEST(InputValidationWaitTest, ALookupBeforeTheFirstLoadEndsWithItsContext) {
  base::testing::TempDir dir;
  testing::LogCapture log;
  auto catalog = NewCatalogService(
      {testing::Member(dir.Path(), "https://r.example", std::make_shared<FakeFetcher>())},
      {WithLogger(log.Logger())});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();  // the run has ended: the never-served catalog's gate is not waited for
  CatalogInputDeclarationLookup lookup(catalog, ctx);
  EXPECT_FALSE(lookup.IsInputDeclared("acme/api", "PLAIN"));
  ASSERT_EQ(log.WithMessage("catalog lookup failed during validation").size(), 1u);
}

TEST(TomlKeyEscapeTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"x_1", "x_1"},
      {"a-b", "a-b"},
      {"1a", "1a"},
      {"", "\"\""},
      {"api.key", "\"api.key\""},
      {"-x", "\"-x\""},
      {"é", "\"é\""},
      {"a b", "\"a b\""},
      {"q\"", "\"q\\\"\""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(TomlKeyEscape(key), want) << key;
}

}  // namespace
}  // namespace qov::registry
