#include "config/toml_writer.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "config/parse.h"

namespace qov::config {
namespace {

Config withServers(ServerMap servers) {
  Config c;
  c.version = 1;
  c.servers = std::move(servers);
  return c;
}

// What the server tables always carry: every text key, empty or not.
constexpr std::string_view kEmptyTexts =
    "    source = \"\"\n"
    "    version = \"\"\n"
    "    registry = \"\"\n";

TEST(EncodeTomlTest, WrittenForm) {
  struct Case {
    const char* name;
    std::function<Config()> config;
    std::string want;
  };
  const Case cases[] = {
      {"version only",
       [] {
         Config c;
         c.version = 1;
         return c;
       },
       "version = 1\n"},
      {"stdio server",
       [] {
         Server s;
         s.enabled = true;
         s.command = "npx";
         s.args = TextList{"-y", "pkg"};
         s.env = TextMap{{"B", "2"}, {"A", "1"}};
         s.description = "never written";
         s.resolved_env = TextMap{{"SECRET", "never written"}};
         return withServers({{"fs", s}});
       },
       "version = 1\n"
       "\n"
       "[servers]\n"
       "  [servers.fs]\n" +
           std::string(kEmptyTexts) +
           "    enabled = true\n"
           "    command = \"npx\"\n"
           "    args = [\"-y\", \"pkg\"]\n"
           "    image = \"\"\n"
           "    url = \"\"\n"
           "    transport = \"\"\n"
           "    [servers.fs.env]\n"
           "      A = \"1\"\n"
           "      B = \"2\"\n"},
      {"aliases in ascending order, remote with headers and tools",
       [] {
         Server b;
         b.url = "https://h/mcp";
         b.transport = "sse";
         b.secrets = TextList{"TOKEN"};
         b.headers = TextMap{{"Authorization", "Bearer $TOKEN"}};
         b.tools.emplace();
         b.tools->default_ = "disabled";
         b.tools->enabled = TextList{"search"};
         Server a;
         a.enabled = false;
         a.image = "alpine";
         a.volumes = TextList{};
         return withServers({{"b", b}, {"a", a}});
       },
       "version = 1\n"
       "\n"
       "[servers]\n"
       "  [servers.a]\n" +
           std::string(kEmptyTexts) +
           "    enabled = false\n"
           "    command = \"\"\n"
           "    image = \"alpine\"\n"
           "    volumes = []\n"
           "    url = \"\"\n"
           "    transport = \"\"\n"
           "  [servers.b]\n" +
           std::string(kEmptyTexts) +
           "    command = \"\"\n"
           "    image = \"\"\n"
           "    url = \"https://h/mcp\"\n"
           "    transport = \"sse\"\n"
           "    secrets = [\"TOKEN\"]\n"
           "    [servers.b.headers]\n"
           "      Authorization = \"Bearer $TOKEN\"\n"
           "    [servers.b.tools]\n"
           "      default = \"disabled\"\n"
           "      enabled = [\"search\"]\n"},
      {"catalog server with inputs and remote variables",
       [] {
         Server s;
         s.source = "io.example/db";
         s.version = "^1.2";
         s.enabled = true;
         s.inputs = std::map<std::string, InputConfig>{
             {"api.key", {"k", std::nullopt}},
             {"conn",
              {std::nullopt, ValueTable{{"port", Value::Integer(5432)},
                                        {"host", Value::String("db")},
                                        {"ratio", Value::Float(1e6)},
                                        {"opts", Value::Table({{"tls", Value::Boolean(true)}})}}}},
         };
         s.remote = RemoteConfig{ValueTable{{"region", Value::String("eu")}}};
         return withServers({{"db", s}});
       },
       "version = 1\n"
       "\n"
       "[servers]\n"
       "  [servers.db]\n"
       "    source = \"io.example/db\"\n"
       "    version = \"^1.2\"\n"
       "    registry = \"\"\n"
       "    enabled = true\n"
       "    command = \"\"\n"
       "    image = \"\"\n"
       "    url = \"\"\n"
       "    transport = \"\"\n"
       "    [servers.db.inputs]\n"
       "      [servers.db.inputs.\"api.key\"]\n"
       "        value = \"k\"\n"
       "      [servers.db.inputs.conn]\n"
       "        [servers.db.inputs.conn.variables]\n"
       "          host = \"db\"\n"
       "          port = 5432\n"
       "          ratio = 1e+06\n"
       "          [servers.db.inputs.conn.variables.opts]\n"
       "            tls = true\n"
       "    [servers.db.remote]\n"
       "      [servers.db.remote.variables]\n"
       "        region = \"eu\"\n"},
      {"registries, runtime, analytics and present empty tables",
       [] {
         Config c;
         c.version = 1;
         c.registries = std::vector<Registry>{{"https://r.example/v0.1", ""},
                                              {"file:///srv/catalog", "devcatalog"}};
         c.runtime = Runtime{"podman"};
         c.analytics = Analytics{};
         c.servers = ServerMap{};
         return c;
       },
       "version = 1\n"
       "\n"
       "[[registries]]\n"
       "  url = \"https://r.example/v0.1\"\n"
       "  type = \"\"\n"
       "\n"
       "[[registries]]\n"
       "  url = \"file:///srv/catalog\"\n"
       "  type = \"devcatalog\"\n"
       "\n"
       "[runtime]\n"
       "  container = \"podman\"\n"
       "\n"
       "[analytics]\n"
       "\n"
       "[servers]\n"},
      {"an empty registry list is a plain key",
       [] {
         Config c;
         c.version = 1;
         c.registries = std::vector<Registry>{};
         c.analytics = Analytics{true};
         return c;
       },
       "version = 1\n"
       "registries = []\n"
       "\n"
       "[analytics]\n"
       "  enabled = true\n"},
      {"texts and keys that need quoting",
       [] {
         Server s;
         s.command = "say \"hi\"\\\n\t\x01\x7f caf\xc3\xa9";
         s.env = TextMap{{"A B", "x"}, {"", "empty key"}, {"ok-key_1", "y"}};
         return withServers({{"q", s}});
       },
       "version = 1\n"
       "\n"
       "[servers]\n"
       "  [servers.q]\n" +
           std::string(kEmptyTexts) +
           "    command = \"say \\\"hi\\\"\\\\\\n\\t\\u0001\\u007F caf\xc3\xa9\"\n"
           "    image = \"\"\n"
           "    url = \"\"\n"
           "    transport = \"\"\n"
           "    [servers.q.env]\n"
           "      \"\" = \"empty key\"\n"
           "      \"A B\" = \"x\"\n"
           "      ok-key_1 = \"y\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = c.config();
    base::Result<std::string> text = EncodeToml(config);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, c.want);

    // Reading the written text gives the same record, less the fields never written.
    base::Result<Config> back = Parse(*text, "written.toml", Layer::kGlobal);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    Config want = config;
    if (want.servers)
      for (auto& [alias, server] : *want.servers) {
        server.description.clear();
        server.resolved_env.clear();
      }
    EXPECT_EQ(*back, want);
  }
}

TEST(EncodeTomlTest, ReadWriteReadKeepsTheRecord) {
  const std::string file = R"(version = 1
[[registries]]
url = "https://r.example/v0.1"

[servers.db]
source = "io.example/db"
enabled = true
args = []
[servers.db.inputs.conn.variables]
when = 1979-05-27T07:32:00.5-07:00
day = 1979-05-27
at = 07:32:00
utc = 1979-05-27T07:32:00Z
small = 0.00001
whole = 3.0
big = -1e300
neg_zero = -0.0
inf = -inf
list = [1, "two", [3.5], { k = "v" }]
empty_table = {}
empty_list = []
[[servers.db.inputs.conn.variables.rows]]
a = 1
[[servers.db.inputs.conn.variables.rows]]
b = { c = "d" }

[servers.web]
url = "https://h/mcp"
headers = { "X-Key" = "k" }
[servers.web.remote]
variables = {}
[servers.web.tools]
disabled = []

[servers.ui_builder]
enabled = false
)";
  base::Result<Config> first = Parse(file, "in.toml", Layer::kProject);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  base::Result<std::string> written = EncodeToml(*first);
  ASSERT_TRUE(written.has_value()) << written.error().Message();
  base::Result<Config> second = Parse(*written, "out.toml", Layer::kProject);
  ASSERT_TRUE(second.has_value()) << second.error().Message() << "\n" << *written;
  EXPECT_EQ(*second, *first) << *written;
  // Writing again is stable.
  EXPECT_EQ(EncodeToml(*second).value_or(""), *written);
  const Value& whole = first->servers->at("db").inputs->at("conn").variables->at("whole");
  EXPECT_EQ(whole, Value::Float(3.0));  // still a float after the round trip
}

TEST(EncodeTomlTest, RefusesTextTomlCannotHold) {
  Server s;
  s.env = TextMap{{"K", "bad \xff byte"}};
  base::Result<std::string> got = EncodeToml(withServers({{"a", s}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "encoding TOML: invalid UTF-8 in servers.a.env");
}

TEST(TomlKeyTest, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(TomlKey("A-1_b"), "A-1_b");
  EXPECT_EQ(TomlKey("1"), "1");
  EXPECT_EQ(TomlKey(""), "\"\"");
  EXPECT_EQ(TomlKey("a.b"), "\"a.b\"");
  EXPECT_EQ(TomlKey("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace qov::config
