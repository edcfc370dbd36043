#include "config/parse.h"

#include <gtest/gtest.h>

namespace qov::config {
namespace {

using base::Error;

constexpr std::string_view kPath = "/home/u/.config/qov/config.toml";

std::string msg(std::string_view rest) { return std::string(kPath) + ": " + std::string(rest); }

TEST(ParseTest, RefusesInvalidFiles) {
  struct Case {
    const char* name;
    Layer layer;
    std::string text;
    const Error& sentinel;
    std::string want;  // the whole message
  };
  const Case cases[] = {
      {"empty file", Layer::kGlobal, "", kErrVersionRequired, msg("version field is required")},
      {"no version", Layer::kProject, "[servers.a]\ncommand = \"x\"\n", kErrVersionRequired,
       msg("version field is required")},
      {"text version", Layer::kGlobal, "version = \"1\"\n", kErrMalformedToml,
       msg("malformed TOML: line 1, column 11: version: expected integer, found string")},
      {"float version", Layer::kGlobal, "version = 1.0\n", kErrMalformedToml,
       msg("malformed TOML: line 1, column 11: version: expected integer, found float")},
      {"unsupported version", Layer::kGlobal, "version = 2\n", kErrUnsupportedVersion,
       msg("unsupported version: 2 (expected 1)")},
      {"version before settings", Layer::kGlobal, "version = 0\n[servers.x.settings]\nA = 1\n",
       kErrUnsupportedVersion, msg("unsupported version: 0 (expected 1)")},
      {"number in env", Layer::kGlobal, "version = 1\n[servers.a.env]\nPORT = 8080\n",
       kErrMalformedToml,
       msg("malformed TOML: line 3, column 8: servers.a.env.PORT: expected string, found integer")},
      {"args not an array", Layer::kGlobal, "version = 1\n[servers.a]\nargs = \"-v\"\n",
       kErrMalformedToml,
       msg("malformed TOML: line 3, column 8: servers.a.args: expected array, found string")},
      {"server not a table", Layer::kGlobal, "version = 1\nservers = { a = 1 }\n",
       kErrMalformedToml,
       msg("malformed TOML: line 2, column 17: servers.a: expected table, found integer")},
      {"analytics in project", Layer::kProject, "version = 1\n[analytics]\nenabled = false\n",
       kErrAnalyticsNotGlobal,
       msg("analytics section is only valid in the global layer, not project")},
      {"analytics in local", Layer::kLocal, "version = 1\n[analytics]\n", kErrAnalyticsNotGlobal,
       msg("analytics section is only valid in the global layer, not local")},
      {"unknown registry type", Layer::kGlobal,
       "version = 1\n[[registries]]\nurl = \"https://r.example\"\ntype = \"npm\"\n",
       kErrUnknownRegistryType,
       msg("unknown registry type: registry \"https://r.example\" has type \"npm\" (expected "
           "\"mcp-registry\" or \"devcatalog\")")},
      {"registry type is case-sensitive", Layer::kGlobal,
       "version = 1\n[[registries]]\nurl = \"https://r.example\"\ntype = \"DevCatalog\"\n",
       kErrUnknownRegistryType,
       msg("unknown registry type: registry \"https://r.example\" has type \"DevCatalog\" "
           "(expected \"mcp-registry\" or \"devcatalog\")")},
      {"unparsable registry URL", Layer::kGlobal,
       "version = 1\n[[registries]]\nurl = \"http://a b.com/\"\n", kErrInvalidRegistryUrl,
       msg("invalid registry URL: registry \"http://a b.com/\": parse \"http://a b.com/\": "
           "invalid character \" \" in host name")},
      {"ftp registry", Layer::kGlobal, "version = 1\n[[registries]]\nurl = \"ftp://r.example\"\n",
       kErrInvalidRegistryUrlScheme,
       msg("invalid registry URL scheme: registry \"ftp://r.example\" has type \"mcp-registry\" "
           "with scheme \"ftp\" (expected \"http\" or \"https\")")},
      {"registry without URL", Layer::kGlobal, "version = 1\n[[registries]]\n",
       kErrInvalidRegistryUrlScheme,
       msg("invalid registry URL scheme: registry \"\" has type \"mcp-registry\" with scheme \"\" "
           "(expected \"http\" or \"https\")")},
      {"devcatalog over https", Layer::kGlobal,
       "version = 1\n[[registries]]\nurl = \"https://r.example\"\ntype = \"devcatalog\"\n",
       kErrInvalidRegistryUrlScheme,
       msg("invalid registry URL scheme: registry \"https://r.example\" has type \"devcatalog\" "
           "with scheme \"https\" (expected \"file\")")},
      {"devcatalog with a host", Layer::kGlobal,
       "version = 1\n[[registries]]\nurl = \"file://srv/catalog\"\ntype = \"devcatalog\"\n",
       kErrDevcatalogPathNotAbsolute,
       msg("devcatalog file:// URL path must be absolute: registry \"file://srv/catalog\"")},
      {"devcatalog relative", Layer::kGlobal,
       "version = 1\n[[registries]]\nurl = \"file:catalog\"\ntype = \"devcatalog\"\n",
       kErrDevcatalogPathNotAbsolute,
       msg("devcatalog file:// URL path must be absolute: registry \"file:catalog\"")},
      {"alias with a dot", Layer::kGlobal,
       "version = 1\n[servers.\"my.server\"]\ncommand = \"x\"\n", kErrInvalidServerAlias,
       msg("invalid server alias: \"my.server\" contains invalid character '.' (must be "
           "alphanumeric, dash, or underscore)")},
      {"alias with a space", Layer::kGlobal, "version = 1\n[servers.\"a b\"]\n",
       kErrInvalidServerAlias,
       msg("invalid server alias: \"a b\" contains invalid character ' ' (must be "
           "alphanumeric, dash, or underscore)")},
      {"alias with a quote", Layer::kGlobal, "version = 1\n[servers.\"a'b\"]\n",
       kErrInvalidServerAlias,
       msg("invalid server alias: \"a'b\" contains invalid character '\\'' (must be "
           "alphanumeric, dash, or underscore)")},
      {"alias with a non-ASCII letter", Layer::kGlobal, "version = 1\n[servers.\"caf\xc3\xa9\"]\n",
       kErrInvalidServerAlias,
       msg("invalid server alias: \"caf\xc3\xa9\" contains invalid character '\xc3\xa9' (must be "
           "alphanumeric, dash, or underscore)")},
      {"alias with __", Layer::kGlobal, "version = 1\n[servers.a__b]\n", kErrInvalidServerAlias,
       msg("invalid server alias: \"a__b\" must not contain \"__\"")},
      {"empty alias", Layer::kGlobal, "version = 1\n[servers.\"\"]\n", kErrInvalidServerAlias,
       msg("invalid server alias: must not be empty")},
      {"reserved alias", Layer::kProject, "version = 1\n[servers.qov]\ncommand = \"x\"\n",
       kErrReservedServerAlias, msg("reserved server alias: \"qov\"")},
      {"reserved alias, even only enabled", Layer::kProject,
       "version = 1\n[servers.qov]\nenabled = false\n", kErrReservedServerAlias,
       msg("reserved server alias: \"qov\"")},
      {"built-in server with a command", Layer::kLocal,
       "version = 1\n[servers.ui_builder]\nenabled = true\ncommand = \"x\"\n",
       kErrReservedServerAlias, msg("reserved server alias: \"ui_builder\"")},
      {"built-in server with tools", Layer::kGlobal,
       "version = 1\n[servers.ui_builder]\nenabled = false\n[servers.ui_builder.tools]\n",
       kErrReservedServerAlias, msg("reserved server alias: \"ui_builder\"")},
      {"source with command", Layer::kGlobal,
       "version = 1\n[servers.a]\nsource = \"io.x/y\"\ncommand = \"npx\"\n",
       kErrMutuallyExclusiveFields,
       msg("server \"a\": source with command: mutually exclusive fields")},
      {"source with image and url", Layer::kGlobal,
       "version = 1\n[servers.a]\nsource = \"io.x/y\"\nurl = \"https://h\"\nimage = \"i\"\n",
       kErrMutuallyExclusiveFields,
       msg("server \"a\": source with image, url: mutually exclusive fields")},
      {"source with command and url", Layer::kGlobal,
       "version = 1\n[servers.a]\nsource = \"io.x/y\"\nurl = \"https://h\"\ncommand = \"c\"\n",
       kErrMutuallyExclusiveFields,
       msg("server \"a\": source with command, url: mutually exclusive fields")},
      {"url with command", Layer::kGlobal,
       "version = 1\n[servers.a]\nurl = \"https://h\"\ncommand = \"c\"\nimage = \"i\"\n",
       kErrMutuallyExclusiveFields,
       msg("server \"a\": url with command: mutually exclusive fields")},
      {"url with image", Layer::kGlobal,
       "version = 1\n[servers.a]\nurl = \"https://h\"\nimage = \"i\"\n",
       kErrMutuallyExclusiveFields, msg("server \"a\": url with image: mutually exclusive fields")},
      {"transport without url", Layer::kGlobal,
       "version = 1\n[servers.a]\ncommand = \"c\"\ntransport = \"sse\"\n",
       kErrMutuallyExclusiveFields,
       msg("server \"a\": transport without url: mutually exclusive fields")},
      {"transport in upper case", Layer::kGlobal,
       "version = 1\n[servers.a]\nurl = \"https://h\"\ntransport = \"SSE\"\n", kErrInvalidTransport,
       msg("server \"a\": transport = \"SSE\": invalid transport (must be \"sse\" or "
           "\"streamable-http\")")},
      {"tools default", Layer::kGlobal,
       "version = 1\n[servers.a]\ncommand = \"c\"\n[servers.a.tools]\ndefault = \"on\"\n",
       kErrInvalidToolsDefault,
       msg("server \"a\": tools.default = \"on\": invalid tools default (must be \"enabled\" or "
           "\"disabled\")")},
      {"tool in both lists", Layer::kGlobal,
       "version = 1\n[servers.a.tools]\nenabled = [\"a\", \"b\"]\ndisabled = [\"c\", \"b\"]\n",
       kErrToolInMultipleLists,
       msg("server \"a\": tool \"b\" appears in both tools.enabled and tools.disabled: tool in "
           "multiple override lists")},
      {"tool twice in one list", Layer::kGlobal,
       "version = 1\n[servers.a.tools]\nenabled = [\"a\", \"a\"]\n", kErrToolInMultipleLists,
       msg("server \"a\": tool \"a\" appears in both tools.enabled and tools.enabled: tool in "
           "multiple override lists")},
      {"tool twice in disabled", Layer::kGlobal,
       "version = 1\n[servers.a.tools]\ndisabled = [\"z\", \"z\"]\n", kErrToolInMultipleLists,
       msg("server \"a\": tool \"z\" appears in both tools.disabled and tools.disabled: tool in "
           "multiple override lists")},
      {"settings of a catalog server", Layer::kGlobal,
       "version = 1\n[servers.x]\nsource = \"io.x/y\"\n[servers.x.settings]\nB = 1\nA = 2\n",
       kErrSettingsUnsupported,
       msg("server \"x\": [settings] is no longer supported (keys: A, B); use "
           "[servers.x.inputs.<name>] for registry-declared values, or [servers.x.env] for ad-hoc "
           "environment variables")},
      {"settings of a custom server", Layer::kProject,
       "version = 1\n[servers.x]\ncommand = \"c\"\n[servers.x.settings]\nA = 2\n",
       kErrSettingsUnsupported,
       msg("server \"x\": [settings] is no longer supported (keys: A); use [servers.x.env] for "
           "environment variables, or [servers.x.inputs.<name>] for registry-declared values")},
      {"settings of two servers, nested", Layer::kGlobal,
       "version = 1\n[servers.b.settings]\nk = 1\n[servers.a.settings.sub]\nx = 1\ny = 2\n",
       kErrSettingsUnsupported,
       msg("server \"a\": [settings] is no longer supported (keys: sub, sub, sub); use "
           "[servers.a.env] for environment variables, or [servers.a.inputs.<name>] for "
           "registry-declared values\n"
           "server \"b\": [settings] is no longer supported (keys: k); use [servers.b.env] for "
           "environment variables, or [servers.b.inputs.<name>] for registry-declared values")},
      {"settings before analytics", Layer::kProject,
       "version = 1\n[analytics]\n[servers.x.settings]\nA = 2\n", kErrSettingsUnsupported,
       msg("server \"x\": [settings] is no longer supported (keys: A); use [servers.x.env] for "
           "environment variables, or [servers.x.inputs.<name>] for registry-declared values")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Config> got = Parse(c.text, kPath, c.layer);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(base::Is(got.error(), c.sentinel));
  }
}

TEST(ParseTest, MalformedTomlNamesTheFileAndThePosition) {
  base::Result<Config> got = Parse("version = 1\n[servers\n", kPath, Layer::kGlobal);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), kErrMalformedToml));
  EXPECT_TRUE(got.error().Message().starts_with(msg("malformed TOML: line 2, column ")))
      << got.error().Message();
  // The decoder's own error is wrapped too.
  ASSERT_EQ(got.error().Causes().size(), 2u);
  EXPECT_TRUE(got.error().Message().ends_with(got.error().Causes()[1].Message()));
}

TEST(ParseTest, AcceptsValidFiles) {
  struct Case {
    const char* name;
    Layer layer;
    std::string text;
  };
  const Case cases[] = {
      {"analytics in global", Layer::kGlobal, "version = 1\n[analytics]\nenabled = false\n"},
      {"devcatalog file path", Layer::kGlobal,
       "version = 1\n[[registries]]\nurl = \"file:///srv/catalog\"\ntype = \"devcatalog\"\n"},
      {"devcatalog on localhost", Layer::kGlobal,
       "version = 1\n[[registries]]\nurl = \"file://localhost/srv/catalog\"\ntype = "
       "\"devcatalog\"\n"},
      {"upper-case HTTPS", Layer::kGlobal,
       "version = 1\n[[registries]]\nurl = \"HTTPS://R.EXAMPLE/v0.1\"\n"},
      {"explicit mcp-registry", Layer::kGlobal,
       "version = 1\n[[registries]]\nurl = \"http://127.0.0.1:8080\"\ntype = \"mcp-registry\"\n"},
      {"valid alias", Layer::kProject, "version = 1\n[servers.A-1_b]\ncommand = \"x\"\n"},
      {"built-in switched off", Layer::kProject,
       "version = 1\n[servers.ui_builder]\nenabled = false\n"},
      {"built-in with registry and empty lists", Layer::kLocal,
       "version = 1\n[servers.ui_builder]\nenabled = true\nregistry = \"https://r\"\nargs = []\n"
       "[servers.ui_builder.env]\n"},
      {"empty settings table", Layer::kGlobal,
       "version = 1\n[servers.a]\ncommand = \"c\"\n[servers.a.settings]\n"},
      {"settings not a table", Layer::kGlobal,
       "version = 1\n[servers.a]\ncommand = \"c\"\nsettings = 3\n"},
      {"unknown keys", Layer::kGlobal,
       "version = 1\nextra = 3\n[servers.a]\ncommand = \"c\"\ncolour = \"red\"\n"},
      {"command with image", Layer::kGlobal,
       "version = 1\n[servers.a]\ncommand = \"sh\"\nimage = \"alpine\"\n"},
      {"remote with transport", Layer::kGlobal,
       "version = 1\n[servers.a]\nurl = \"https://h/mcp\"\ntransport = \"streamable-http\"\n"},
      {"catalog entry with inputs", Layer::kGlobal,
       "version = 1\n[servers.a]\nsource = \"io.x/y\"\n[servers.a.inputs.key]\nvalue = \"v\"\n"
       "[servers.a.inputs.tmpl.variables]\nport = 8080\non = true\n"},
      {"same tool in no two lists", Layer::kGlobal,
       "version = 1\n[servers.a]\ncommand = \"c\"\n[servers.a.tools]\ndefault = \"disabled\"\n"
       "enabled = [\"a\"]\ndisabled = [\"b\"]\n"},
  };
  for (const Case& c : cases) {
    base::Result<Config> got = Parse(c.text, kPath, c.layer);
    EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
  }
}

TEST(ParseTest, DecodesRecordsWithPresence) {
  base::Result<Config> got = Parse(R"(Version = 1
[Servers.a]
Command = "npx"
ARGS = []
source = ""
[Servers.a.env]
Path = "/bin"
[Servers.b.inputs.key]
variables = { port = 8080, host = "h" }
[Servers.b.remote]
)",
                                   kPath, Layer::kProject);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->version, 1);
  ASSERT_TRUE(got->servers);
  ASSERT_EQ(got->servers->size(), 2u);

  Server a;
  a.command = "npx";
  a.args = TextList{};                // written as an empty array: present
  a.env = TextMap{{"Path", "/bin"}};  // map keys keep their case
  EXPECT_EQ(got->servers->at("a"), a);

  const Server& b = got->servers->at("b");
  EXPECT_FALSE(b.enabled);
  EXPECT_FALSE(b.args);
  EXPECT_FALSE(b.headers);
  ASSERT_TRUE(b.inputs);
  const InputConfig& key = b.inputs->at("key");
  EXPECT_FALSE(key.value);
  ASSERT_TRUE(key.variables);
  EXPECT_EQ(key.variables->at("port"), Value::Integer(8080));
  EXPECT_EQ(key.variables->at("host"), Value::String("h"));
  ASSERT_TRUE(b.remote);
  EXPECT_FALSE(b.remote->variables);
  EXPECT_FALSE(got->registries);
  EXPECT_FALSE(got->runtime);
}

TEST(ParseTest, ExactKeyWinsOverCaseInsensitiveOne) {
  base::Result<Config> got =
      Parse("VERSION = 2\nversion = 1\n[servers.a]\nCOMMAND = \"no\"\ncommand = \"yes\"\n", kPath,
            Layer::kGlobal);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->servers->at("a").command, "yes");
}

TEST(ValidateAliasTest, Rules) {
  struct Case {
    std::string alias;
    const Error* sentinel;  // nullptr: valid
  };
  const Case cases[] = {
      {"github", nullptr},
      {"A-1_b", nullptr},
      {"-", nullptr},
      {"", &kErrInvalidServerAlias},
      {"a__b", &kErrInvalidServerAlias},
      {"__", &kErrInvalidServerAlias},
      {"qov", &kErrReservedServerAlias},
      {"ui_builder", &kErrReservedServerAlias},
      {"QOV", nullptr},  // reserved names compare exactly
      {"a.b", &kErrInvalidServerAlias},
      {"a/b", &kErrInvalidServerAlias},
      {std::string("a\0b", 3), &kErrInvalidServerAlias},
  };
  for (const Case& c : cases) {
    Error err = ValidateAlias(c.alias);
    if (!c.sentinel) {
      EXPECT_FALSE(err) << c.alias << ": " << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, *c.sentinel)) << c.alias << ": " << err.Message();
    }
  }
  EXPECT_EQ(ValidateAlias(std::string("a\nb")).Message(),
            "invalid server alias: \"a\\nb\" contains invalid character '\\n' (must be "
            "alphanumeric, dash, or underscore)");
}

}  // namespace
}  // namespace qov::config
