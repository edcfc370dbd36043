#include "registry/selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qov::registry {
namespace {

using base::Result;

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : " ") + (s.empty() ? "''" : s);
  return out;
}

std::string join(const TextMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : " ") + k + "=" + v;
  return out;
}

std::string describe(const config::SecretSlot& s) {
  std::string out = s.path.kind + "(";
  auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    if (out.back() != '(') out += ",";
    out += std::string(key) + "=" + value;
  };
  add("name", s.path.name);
  add("input", s.path.input);
  add("header", s.path.header);
  add("variable", s.path.variable);
  add("default", s.default_);
  add("description", s.description);
  if (s.required) add("required", "true");
  return out + ")";
}

// The set fields of launch metadata, one per line, in a fixed order.
std::string describe(const ExecutionMeta& m) {
  std::string out;
  auto line = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) out += std::string(key) + ": " + value + "\n";
  };
  line("image", m.image);
  line("command", m.command);
  line("args", join(m.args));
  line("arg_names", m.arg_input_names.empty() ? "" : join(m.arg_input_names));
  line("runtime_args", join(m.runtime_args));
  line("runtime_names", m.runtime_arg_input_names.empty() ? "" : join(m.runtime_arg_input_names));
  line("url", m.url);
  line("transport", m.transport);
  line("headers", join(m.headers));
  line("env", join(m.env));
  line("registry_values", join(m.registry_values));
  std::string slots;
  for (const auto& s : m.secret_slots) slots += (slots.empty() ? "" : " ") + describe(s);
  line("slots", slots);
  line("defaults", join(m.variable_defaults));
  return out;
}

std::string select(std::string_view server_json, std::string* package_type = nullptr) {
  Result<ServerJSON> server = ParseServerJSON(server_json);
  if (!server) return "bad fixture: " + server.error().Message();
  Result<PackageSelection> got = SelectPackage(*server);
  if (!got) return "error: " + got.error().Message();
  if (package_type) *package_type = got->package ? got->package->registry_type : "";
  return describe(got->meta);
}

struct GoldenCase {
  const char* name;
  const char* server;
  const char* want;
};

// Launch metadata for each kind of package and for remotes.
const GoldenCase kGolden[] = {
    {"oci wins over an earlier npm package",
     R"({"packages":[{"registryType":"npm","identifier":"weather","version":"1.0.0"},
        {"registryType":"oci","identifier":"ghcr.io/acme/weather:1.0","version":"1.0","registryBaseUrl":"https://ghcr.io",
         "runtimeArguments":[{"type":"named","name":"-e","value":"MODE={mode}","variables":{"mode":{"default":"fast"}}},{"value":"-y"}],
         "packageArguments":[{"type":"positional","valueHint":"dir","default":"/data"}],
         "environmentVariables":[{"name":"LOG","default":"info"}]}]})",
     "image: ghcr.io/acme/weather:1.0\n"
     "args: /data\n"
     "arg_names: dir\n"
     "runtime_args: -e MODE={mode} -y\n"
     "runtime_names: -e -e ''\n"
     "env: LOG=info\n"
     "defaults: mode=fast\n"},
    {"npm with its registry, quiet flags stripped",
     R"({"packages":[{"registryType":"npm","identifier":"@acme/weather","version":"1.2.3","runtimeHint":"npx",
         "registryBaseUrl":"https://npm.acme.dev",
         "runtimeArguments":[{"value":"-y"},{"value":"--silent"},{"value":"-s"}],
         "packageArguments":[{"type":"named","name":"--port","value":"8080"},{"type":"named","name":"--host"},
                             {"type":"positional","valueHint":"path","default":"."}]}]})",
     "command: npx\n"
     "args: @acme/weather@1.2.3 --port 8080 .\n"
     "arg_names: '' --port --port path\n"
     "runtime_args: --registry https://npm.acme.dev -y\n"
     "runtime_names: '' '' ''\n"},
    {"the publisher passes the index flag itself",
     R"({"packages":[{"registryType":"npm","identifier":"weather","registryBaseUrl":"https://npm.acme.dev",
         "runtimeArguments":[{"type":"named","name":"--registry"}]}]})",
     "command: npx\n"
     "args: weather\n"
     "arg_names: ''\n"},
    {"pypi with the default command and a PEP 503 index",
     R"({"packages":[{"registryType":"pypi","identifier":"weather-mcp","version":"1.2.3",
         "registryBaseUrl":"https://pypi.acme.dev/custom/",
         "runtimeArguments":[{"value":"-qq"},{"value":"-qx"},{"value":"-"},{"value":"--quiet"},
                             {"type":"named","name":"--quiet","value":"true"}]}]})",
     "command: uvx\n"
     "args: weather-mcp==1.2.3\n"
     "arg_names: ''\n"
     "runtime_args: --index https://pypi.acme.dev/custom/simple/ -qx - true\n"
     "runtime_names: '' '' '' '' --quiet\n"},
    {"an index already ending in /simple",
     R"({"packages":[{"registryType":"pypi","identifier":"w","registryBaseUrl":"https://pypi.acme.dev/simple//"}]})",
     "command: uvx\n"
     "args: w\n"
     "arg_names: ''\n"
     "runtime_args: --index https://pypi.acme.dev/simple/\n"
     "runtime_names: '' ''\n"},
    {"nuget takes no index flag",
     R"({"packages":[{"registryType":"nuget","identifier":"Acme.Weather","version":"2.0.0","runtimeHint":"dnx",
         "registryBaseUrl":"https://api.nuget.org/v3/index.json"}]})",
     "command: dnx\n"
     "args: Acme.Weather@2.0.0\n"
     "arg_names: ''\n"},
    {"environment: secrets, fixed values, defaults and required placeholders",
     R"({"packages":[{"registryType":"npm","identifier":"w",
         "environmentVariables":[
           {"name":"API_KEY","isSecret":true,"isRequired":true,"value":"fixed","description":"the key"},
           {"name":"API_URL","isRequired":true},
           {"name":"OPTIONAL"},
           {"name":"REGION","default":"eu"},
           {"name":"DSN","value":"postgres://{user}:{password}@{host}/db",
            "variables":{"user":{"value":"admin"},"password":{"isSecret":true,"isRequired":true},
                         "host":{"default":"localhost"}}}]}]})",
     "command: npx\n"
     "args: w\n"
     "arg_names: ''\n"
     "env: API_URL={API_URL} REGION=eu\n"
     "registry_values: DSN=postgres://admin:{password}@{host}/db\n"
     "slots: input(name=API_KEY,description=the key,required=true) "
     "input.variable(input=DSN,variable=password,required=true)\n"
     "defaults: host=localhost\n"},
    {"argument template variables: first default wins, secrets by input name",
     R"({"packages":[{"registryType":"npm","identifier":"w",
         "packageArguments":[{"type":"named","name":"--port","value":"{port}","variables":{"port":{"default":"8080"}}},
                             {"type":"named","name":"--token","value":"{token}","variables":{"token":{"isSecret":true,"description":"t"}}},
                             {"value":"{secret}","variables":{"secret":{"isSecret":true}}}],
         "runtimeArguments":[{"type":"named","name":"--inspect","value":"{port}","variables":{"port":{"default":"9090"}}}]}]})",
     "command: npx\n"
     "args: w --port {port} --token {token} {secret}\n"
     "arg_names: '' --port --port --token --token ''\n"
     "runtime_args: --inspect {port}\n"
     "runtime_names: --inspect --inspect\n"
     "slots: input.variable(input=--token,variable=token,description=t)\n"
     "defaults: port=8080\n"},
    {"an HTTP package transport with headers",
     R"({"packages":[{"registryType":"npm","identifier":"w",
         "packageArguments":[{"type":"positional","valueHint":"port","value":"9000"},
                             {"type":"positional","valueHint":"host","default":"127.0.0.1"}],
         "transport":{"type":"streamable-http","url":"http://{host}:{port}/mcp","headers":[
           {"name":"X-Api-Key","isSecret":true,"isRequired":true},
           {"name":"Authorization","value":"Bearer {token}","variables":{"token":{"isSecret":true},"scope":{"default":"all"}}},
           {"name":"X-Mode","default":"fast"},
           {"name":"X-None"}]}}]})",
     "command: npx\n"
     "args: w 9000 127.0.0.1\n"
     "arg_names: '' port host\n"
     "url: http://{host}:9000/mcp\n"
     "transport: streamable-http\n"
     "headers: Authorization=Bearer {token} X-Mode=fast\n"
     "slots: header(name=X-Api-Key,required=true) "
     "header.variable(header=Authorization,variable=token)\n"
     "defaults: host=127.0.0.1 scope=all\n"},
    {"a stdio transport adds nothing",
     R"({"packages":[{"registryType":"npm","identifier":"w","transport":{"type":"stdio","url":"http://x"}}]})",
     "command: npx\n"
     "args: w\n"
     "arg_names: ''\n"},
    {"a remote wins over local packages; later remotes are ignored",
     R"({"packages":[{"registryType":"npm","identifier":"w"}],
        "remotes":[{"type":"sse","url":"https://{tenant}.acme.dev/{region}/sse",
          "variables":{"tenant":{"default":"acme"},"region":{"value":"eu"},"key":{"isSecret":true,"isRequired":true}},
          "headers":[{"name":"Authorization","isSecret":true},{"name":"X-Tenant","value":"{tenant}"}]},
          {"type":"streamable-http","url":"https://other"}]})",
     "url: https://{tenant}.acme.dev/eu/sse\n"
     "transport: sse\n"
     "headers: X-Tenant={tenant}\n"
     "slots: remote.variable(variable=key,required=true) header(name=Authorization)\n"
     "defaults: tenant=acme\n"},
    {"an invalid runtime hint",
     R"({"packages":[{"registryType":"npm","identifier":"w","runtimeHint":"bunx"}]})",
     "error: registry: invalid runtimeHint: \"bunx\""},
    {"nothing launchable", R"({"packages":[{"registryType":"mcpb","identifier":"w.mcpb"}]})",
     "error: no compatible package available"},
};

TEST(SelectionTest, GoldenLaunchMetadata) {
  for (const GoldenCase& c : kGolden) EXPECT_EQ(select(c.server), c.want) << c.name;
}

TEST(SelectionTest, SelectedPackageAndErrorsByIdentity) {
  std::string type = "unset";
  select(
      R"({"packages":[{"registryType":"npm","identifier":"w"}],"remotes":[{"url":"https://r"}]})",
      &type);
  EXPECT_EQ(type, "") << "a remote is selected without a package";
  select(
      R"({"packages":[{"registryType":"npm","identifier":"w"},{"registryType":"oci","identifier":"i"}]})",
      &type);
  EXPECT_EQ(type, "oci");

  Result<PackageSelection> got = SelectPackage(*ParseServerJSON(R"({"name":"a"})"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(kErrNoCompatiblePackage));
  got = SelectPackage(*ParseServerJSON(
      R"({"packages":[{"registryType":"pypi","identifier":"w","runtimeHint":"NPX"}]})"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrInvalidRuntimeHint));
}

TEST(SelectionTest, CollectsEverySecretOfTheRecord) {
  ServerResponse record;
  record.server = *ParseServerJSON(R"({"packages":[
      {"registryType":"npm","identifier":"a",
       "packageArguments":[{"type":"named","name":"--t","value":"{t}","variables":{"t":{"isSecret":true}}}],
       "environmentVariables":[{"name":"KEY","isSecret":true},
                               {"name":"URL","value":"{u}","variables":{"u":{"isSecret":true,"default":"d"}}}],
       "transport":{"type":"sse","url":"http://x","headers":[{"name":"H","isSecret":true}]}},
      {"registryType":"mcpb","identifier":"b","environmentVariables":[{"name":"B_KEY","isSecret":true}],
       "transport":{"type":"stdio","headers":[{"name":"Ignored","isSecret":true}]}}],
    "remotes":[{"url":"https://r","variables":{"rv":{"isSecret":true}},
      "headers":[{"name":"S","isSecret":true,"variables":{"sv":{"isSecret":true}}},
                 {"name":"N","variables":{"nv":{"isSecret":true}}},
                 {"variables":{"unnamed":{"isSecret":true}}}]}]})");
  std::vector<std::string> got;
  for (const auto& s : CollectAllSecretSlots(record)) got.push_back(describe(s));
  EXPECT_THAT(got, ::testing::ElementsAre(
                       "input(name=KEY)", "input.variable(input=URL,variable=u,default=d)",
                       "header(name=H)", "input(name=B_KEY)", "remote.variable(variable=rv)",
                       "header(name=S)", "header.variable(header=S,variable=sv)",
                       "header.variable(header=N,variable=nv)"))
      << "an unnamed header's variables add no slot";
}

TEST(SelectionTest, PackageLookupByInputName) {
  Result<ServerJSON> s = ParseServerJSON(R"({"packages":[{"registryType":"npm","identifier":"w",
      "packageArguments":[{"type":"named","name":"--port","value":"1","isRequired":true},{"value":"unnamed"},
                          {"type":"positional","valueHint":"dir","default":"/d"}],
      "runtimeArguments":[{"type":"named","name":"--port","value":"2"}],
      "environmentVariables":[{"name":"dir","isSecret":true},{"value":"nameless"}]}]})");
  ASSERT_TRUE(s);
  VariableMap lookup = BuildPackageLookup(s->packages[0]);
  ASSERT_EQ(lookup.size(), 2u);
  VariableInput port;
  port.value = "2";
  EXPECT_EQ(lookup.at("--port"), port);
  VariableInput dir;
  dir.is_secret = true;
  EXPECT_EQ(lookup.at("dir"), dir);
}

}  // namespace
}  // namespace qov::registry
