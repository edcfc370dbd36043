#include "registry/settings_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "registry/catalog_json.h"

namespace qov::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string kMask(kSecretMask);

ServerJSON parse(std::string_view text) {
  base::Result<ServerJSON> server = ParseServerJSON(text);
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  return server.value_or(ServerJSON{});
}

// One compact JSON line per field.
std::vector<std::string> golden(const std::vector<SettingsField>& schema) {
  std::vector<std::string> out;
  for (const SettingsField& f : schema) out.push_back(nlohmann::ordered_json(f).dump());
  return out;
}

std::vector<std::string> schemaOfPackage(const ServerJSON& server) {
  return golden(BuildSettingsSchema(&server.packages.at(0), server.remotes));
}

TEST(SettingsSchemaTest, PackageInputsGolden) {
  ServerJSON server = parse(R"({"name":"acme/weather","version":"1.0.0","packages":[{
    "registryType":"npm","identifier":"@acme/weather",
    "environmentVariables":[
      {"name":"API_KEY","description":"key","isRequired":true,"isSecret":true},
      {"name":"SEEDED_KEY","isSecret":true,"default":"d"},
      {"name":"PORT","default":"8080","format":"number"},
      {"name":"MODE","default":"fast","choices":["fast","slow"],"placeholder":"mode"},
      {"name":"FIXED","value":"x","description":"set by publisher"},
      {"name":"ENDPOINT","value":"https://{host}:{port}","variables":{
        "port":{"value":"443","format":"number"},
        "host":{"default":"example.com","description":"h","isRequired":true}}}],
    "packageArguments":[
      {"type":"positional","valueHint":"path"},
      {"type":"named","name":"--level","default":"info","choices":["info","debug"]},
      {"type":"named","name":"--token","isSecret":true,"isRepeated":true,"valueHint":"tok"}],
    "runtimeArguments":[
      {"type":"named","name":"--max-old-space-size","value":"4096"},
      {"type":"named","name":"--inspect","value":"{addr}","variables":{"addr":{"default":"127.0.0.1:9229"}}}],
    "transport":{"type":"streamable-http","url":"http://localhost:{PORT}/mcp","headers":[
      {"name":"Authorization","value":"Bearer {token}","variables":{"token":{"isSecret":true}}},
      {"name":"X-Tenant","default":"acme"}]}}]})");
  const std::string m = kMask;
  EXPECT_THAT(
      schemaOfPackage(server),
      ElementsAreArray(std::vector<std::string>{
          R"({"name":"API_KEY","kind":"env","description":"key","required":true,"secret":true,"configurable":true,"preview":"<API_KEY not set>","stored":false})",
          R"({"name":"SEEDED_KEY","kind":"env","required":false,"secret":true,"configurable":true,"default":"d","preview":")" +
              m + R"(","stored":false})",
          R"({"name":"PORT","kind":"env","required":false,"secret":false,"configurable":true,"default":"8080","format":"number","preview":"8080","stored":false})",
          R"({"name":"MODE","kind":"env","required":false,"secret":false,"configurable":true,"default":"fast","choices":["fast","slow"],"placeholder":"mode","preview":"fast","stored":false})",
          R"({"name":"FIXED","kind":"env","description":"set by publisher","required":false,"secret":false,"configurable":false,"stored":false,"value":"x"})",
          R"({"name":"ENDPOINT","kind":"env","required":false,"secret":false,"configurable":true,"preview":"https://example.com:443","stored":false,"valueTemplate":"https://{host}:{port}","variables":[{"name":"host","description":"h","default":"example.com","required":true,"secret":false,"stored":false},{"name":"port","format":"number","required":false,"secret":false,"stored":false}]})",
          R"({"name":"--level","kind":"argument","required":false,"secret":false,"configurable":true,"default":"info","choices":["info","debug"],"preview":"info","stored":false,"argumentType":"named","argumentSource":"package"})",
          R"({"name":"--token","kind":"argument","required":false,"secret":true,"configurable":true,"preview":"<--token not set>","repeated":true,"stored":false,"argumentType":"named","argumentSource":"package","valueHint":"tok"})",
          R"({"name":"--max-old-space-size","kind":"argument","required":false,"secret":false,"configurable":false,"stored":false,"argumentType":"named","argumentSource":"runtime","value":"4096"})",
          R"({"name":"--inspect","kind":"argument","required":false,"secret":false,"configurable":true,"preview":"127.0.0.1:9229","stored":false,"argumentType":"named","argumentSource":"runtime","valueTemplate":"{addr}","variables":[{"name":"addr","default":"127.0.0.1:9229","required":false,"secret":false,"stored":false}]})",
          R"({"name":"Authorization","kind":"header","required":false,"secret":false,"configurable":true,"preview":"Bearer <token not set>","stored":false,"valueTemplate":"Bearer {token}","variables":[{"name":"token","required":false,"secret":true,"stored":false}]})",
          R"({"name":"X-Tenant","kind":"header","required":false,"secret":false,"configurable":true,"preview":"acme","stored":false})",
          R"({"name":"","kind":"destination","required":false,"secret":false,"configurable":false,"stored":false,"url":"http://localhost:8080/mcp"})",
      }));
}

TEST(SettingsSchemaTest, RemoteGoldenUsesOnlyTheFirstRemote) {
  ServerJSON server = parse(R"({"name":"acme/remote","version":"1.0.0","remotes":[
    {"type":"streamable-http","url":"https://{region}.acme.example/{zeta}",
     "headers":[{"name":"X-Api-Key","isSecret":true,"isRequired":true}],
     "variables":{"zeta":{"isSecret":true},"region":{"default":"us","choices":["us","eu"],"format":"string"}}},
    {"type":"sse","url":"https://second.example/sse","headers":[{"name":"X-Second"}]}]})");
  EXPECT_THAT(
      golden(BuildSettingsSchema(nullptr, server.remotes)),
      ElementsAre(
          R"({"name":"X-Api-Key","kind":"header","required":true,"secret":true,"configurable":true,"preview":"<X-Api-Key not set>","stored":false})",
          R"({"name":"region","kind":"remote-variable","required":false,"secret":false,"configurable":true,"default":"us","format":"string","choices":["us","eu"],"preview":"us","stored":false})",
          R"({"name":"zeta","kind":"remote-variable","required":false,"secret":true,"configurable":true,"preview":"<zeta not set>","stored":false})",
          R"({"name":"","kind":"destination","required":false,"secret":false,"configurable":false,"stored":false,"url":"https://us.acme.example/<zeta not set>"})"));
}

TEST(SettingsSchemaTest, StdioPackageTakesItsDestinationFromTheRemote) {
  ServerJSON server = parse(R"({"name":"a/b","version":"1","packages":[{"registryType":"npm",
    "identifier":"p","transport":{"type":"stdio"}}],
    "remotes":[{"type":"sse","url":"https://{region}.example/sse","variables":{"region":{"default":"us"}}}]})");
  std::vector<SettingsField> schema = BuildSettingsSchema(&server.packages[0], server.remotes);
  ASSERT_EQ(schema.size(), 2u);
  EXPECT_EQ(schema[0].name, "region");
  EXPECT_EQ(schema[1].kind, kFieldKindDestination);
  EXPECT_EQ(schema[1].url, "https://us.example/sse");
}

TEST(SettingsSchemaTest, NothingToConfigureGivesAnEmptySchema) {
  ServerJSON server = parse(R"({"name":"a/b","version":"1","packages":[{"registryType":"npm",
    "identifier":"p","packageArguments":[{"type":"positional","valueHint":"path"}]}]})");
  EXPECT_TRUE(BuildSettingsSchema(&server.packages[0], server.remotes).empty());
  EXPECT_TRUE(BuildSettingsSchema(nullptr, {}).empty());
}

TEST(RenderTemplateTest, Cases) {
  struct Case {
    const char* tmpl;
    TextMap values;
    std::set<std::string, std::less<>> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"", {{"x", "1"}}, {}, ""},
      {"{{x}}", {{"x", "1"}}, {}, "{1}"},
      {"a{b", {}, {}, "a{b"},
      {"a}b{", {}, {}, "a}b{"},
      {"{port}", {}, {}, "{port}"},
      {"{}", {}, {}, "{}"},
      {"Bearer {token}", {}, {"token"}, "Bearer <token not set>"},
      {"Bearer {token}", {{"token", "abc"}}, {"token"}, "Bearer " + kMask},
      {"{a}-{b}-{a}", {{"a", "1"}, {"b", "2"}}, {}, "1-2-1"},
      // Values are not scanned again.
      {"{a}", {{"a", "{b}"}, {"b", "2"}}, {}, "{b}"},
      {"x{a{b}c", {{"b", "2"}}, {}, "x{a2c"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RenderTemplate(c.tmpl, c.values, c.secrets), c.want) << c.tmpl;
}

TEST(SettingsSchemaTest, MaskIsEightBullets) {
  EXPECT_EQ(kSecretMask.size(), 24u);
  EXPECT_EQ(kMask, "••••••••");
  EXPECT_EQ(NotSetText("token"), "<token not set>");
}

}  // namespace
}  // namespace qov::registry
