#include "app/adapters.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/base.h"
#include "testing/lifecycle.h"

namespace qov::app {
namespace {

using proxy::CapabilityType;
using proxy::CapabilityVisibility;

config::Server entry(std::optional<bool> enabled, std::string source = "") {
  config::Server s;
  s.enabled = enabled;
  s.source = std::move(source);
  return s;
}

CurrentConfigFunc configOf(config::ServerMap servers) {
  auto cfg = std::make_shared<config::Config>();
  cfg->servers = std::move(servers);
  return [cfg] { return cfg; };
}

mcp::JsonObject obj(std::string_view raw) { return *mcp::JsonObject::Parse(raw); }

TEST(ConfigStateChecker, OnlyAnEntryEnabledTrueRuns) {
  configStateChecker checker(
      configOf({{"on", entry(true)}, {"off", entry(false)}, {"unset", entry(std::nullopt)}}));
  struct Case {
    std::string alias;
    bool disabled, known;
  } cases[] = {
      {"on", false, true},
      {"off", true, true},
      // The reconciler never starts an entry without `enabled`: it is not running.
      {"unset", true, true},
      {"ui_builder", false, true},
      {"ghost", false, false},
  };
  for (const auto& c : cases) {
    auto got = checker.IsDisabled(c.alias);
    EXPECT_EQ(got.disabled, c.disabled) << c.alias;
    EXPECT_EQ(got.known, c.known) << c.alias;
  }
  configStateChecker empty([] { return std::shared_ptr<const config::Config>(); });
  EXPECT_FALSE(empty.IsDisabled("on").known);
}

TEST(ToolFilter, TheServersToolsTableDecides) {
  config::Server s = entry(true);
  s.tools = config::Tools{"disabled", config::TextList{"keep", "both"}, config::TextList{"both"}};
  config::Server t = entry(true);
  t.tools = config::Tools{"", std::nullopt, config::TextList{"drop"}};
  auto filter = NewToolFilter(configOf({{"s", s}, {"t", t}, {"plain", entry(true)}}));
  struct Case {
    std::string name;
    CapabilityVisibility want;
  } cases[] = {
      {"s__keep", CapabilityVisibility::kVisible},
      {"s__both", CapabilityVisibility::kVisible},  // the enabled list is read first
      {"s__other", CapabilityVisibility::kHidden},  // default "disabled"
      {"t__drop", CapabilityVisibility::kHidden},
      {"t__other", CapabilityVisibility::kVisible},
      {"plain__x", CapabilityVisibility::kVisible},
      {"ghost__x", CapabilityVisibility::kVisible},
      {"noprefix", CapabilityVisibility::kVisible},
  };
  for (const auto& c : cases) EXPECT_EQ(filter(CapabilityType::kTool, c.name), c.want) << c.name;
}

TEST(ServerMetaLookup, SourceGivesDiscovery) {
  serverMetaLookup lookup(
      configOf({{"cat", entry(true, "com.example/x")}, {"ui_builder", entry(true)}}));
  auto cat = lookup.Lookup("cat");
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->source, "com.example/x");
  EXPECT_EQ(cat->enablement, "discovery");
  auto ui = lookup.Lookup("ui_builder");
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->source, "");
  EXPECT_EQ(ui->enablement, "manual");
  EXPECT_FALSE(lookup.Lookup("ghost"));
}

TEST(ConfigViews, EnabledAliasAndUIBuilderState) {
  auto current = configOf({{"a", entry(false, "src/a")}, {"ui_builder", entry(false)}});
  auto enabled = NewEnabledChecker(current);
  EXPECT_TRUE(enabled("src/a"));  // configured counts, enabled or not
  EXPECT_FALSE(enabled("src/b"));
  auto aliases = NewAliasChecker(current)();
  ASSERT_TRUE(aliases);
  EXPECT_EQ(*aliases, (std::map<std::string, std::string>{{"a", "src/a"}, {"ui_builder", ""}}));
  EXPECT_FALSE(NewAliasChecker(configOf({}))());
  EXPECT_FALSE(NewUIBuilderState(current)());
  EXPECT_TRUE(NewUIBuilderState(configOf({{"ui_builder", entry(std::nullopt)}}))());
  EXPECT_TRUE(NewUIBuilderState([] { return std::shared_ptr<const config::Config>(); })());
}

class fakeResolver final : public config::SecretResolver {
 public:
  std::optional<std::string> Resolve(const config::Scope& scope, std::string_view,
                                     const config::SecretPath& path) const override {
    if (scope.ProjectID() == "global-only" || !scope.IsProject()) {
      if (path.name == "in-global") return "v";
      return std::nullopt;
    }
    if (path.name == "in-project") return "v";
    return std::nullopt;
  }
};
class fakeScopes final : public lifecycle::ScopeLookup {
 public:
  config::Scope ScopeFor(std::string_view alias) const override {
    return alias == "global-server" ? config::Scope() : config::ScopeFromProjectID("p1");
  }
};

TEST(SecretChecker, AsksTheAliassOwnScope) {
  auto checker = NewSecretChecker(std::make_shared<fakeResolver>(), std::make_shared<fakeScopes>());
  config::SecretPath global{"secret", "", "", "", "in-global"};
  config::SecretPath project{"secret", "", "", "", "in-project"};
  // A server of the global layer finds what is stored globally.
  EXPECT_EQ(checker("global-server", {global, project}), std::vector<config::SecretPath>{project});
  EXPECT_EQ(checker("project-server", {global, project}), std::vector<config::SecretPath>{global});
  auto no_resolver = NewSecretChecker(nullptr, nullptr);
  EXPECT_EQ(no_resolver("x", {global}).size(), 1u);
}

// Like the configuration service: an alias it does not hold gets the global scope.
class layerScopes final : public lifecycle::ScopeLookup {
 public:
  config::Scope ScopeFor(std::string_view alias) const override {
    return alias == "project-server" ? config::ScopeFromProjectID("p1") : config::Scope();
  }
};

TEST(SecretChecker, AnAliasNotConfiguredYetIsAskedInTheProjectScope) {
  // Just written by a tool, before the reload: the entry is the project layer's.
  auto cfg = std::make_shared<config::Config>();
  cfg->servers.emplace();
  (*cfg->servers)["global-server"].command = "x";
  (*cfg->servers)["project-server"].command = "x";
  auto checker = NewSecretChecker(
      std::make_shared<fakeResolver>(), std::make_shared<layerScopes>(),
      [cfg] { return std::shared_ptr<const config::Config>(cfg); },
      config::ScopeFromProjectID("p1"));
  config::SecretPath global{"secret", "", "", "", "in-global"};
  config::SecretPath project{"secret", "", "", "", "in-project"};
  EXPECT_EQ(checker("new-server", {global, project}), std::vector<config::SecretPath>{global});
  // A configured alias keeps the scope of its layer.
  EXPECT_EQ(checker("global-server", {global, project}), std::vector<config::SecretPath>{project});
  EXPECT_EQ(checker("project-server", {global, project}), std::vector<config::SecretPath>{global});
}

std::shared_ptr<proxy::SideIndex> indexWith(std::string alias) {
  auto index = std::make_shared<proxy::SideIndex>();
  proxy::ServerCapabilities caps;
  caps.tools = {obj(R"({"name":"zeta","description":"z","inputSchema":{"type":"object"}})"),
                obj(R"({"name":"alpha","inputSchema":[]})")};
  caps.prompts = {obj(R"({"name":")" + alias + R"(__p2"})"),
                  obj(R"({"name":")" + alias + R"(__p1"})")};
  caps.resources = {obj(R"({"uri":")" + alias + R"(+z://b"})"),
                    obj(R"({"uri":")" + alias + R"(+a://c"})")};
  caps.resource_templates = {obj(R"({"uriTemplate":")" + alias + R"(+t://{x}"})")};
  EXPECT_FALSE(index->Commit(alias, index->Generation(alias), caps, {1, ""}));
  return index;
}

TEST(SideIndexToolLister, PrefixesNamesAndKeepsOnlyObjectSchemas) {
  sideIndexToolLister lister(indexWith("pg"));
  auto tools = lister.EnabledToolsForAlias("pg");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "pg__zeta");  // the server's order
  EXPECT_EQ(tools[0].description, "z");
  EXPECT_EQ(tools[0].input_schema, R"({"type":"object"})");
  EXPECT_EQ(tools[1].name, "pg__alpha");
  EXPECT_TRUE(tools[1].input_schema.empty());
  EXPECT_TRUE(lister.EnabledToolsForAlias("ghost").empty());
}

TEST(CapabilityLister, RunningServerListsSortedDownstreamNames) {
  auto index = indexWith("pg");
  auto health = std::make_shared<lifecycle::HealthRegistry>();
  auto current = configOf({{"pg", entry(true)}, {"idle", entry(true)}});
  capabilityLister lister(index, health, current);

  auto idle = lister.ListCapabilities("idle");  // configured, never started
  EXPECT_TRUE(idle.known);
  EXPECT_EQ(idle.names, httpserver::CapabilityNames{});
  EXPECT_FALSE(lister.ListCapabilities("ghost").known);

  health->RecordTransition("pg", lifecycle::State::kStarting, "", "");
  EXPECT_TRUE(lister.ListCapabilities("pg").names.tools.empty());  // not running yet
  health->RecordTransition("pg", lifecycle::State::kRunning, "", "");
  auto pg = lister.ListCapabilities("pg");
  EXPECT_TRUE(pg.known);
  EXPECT_EQ(pg.names.tools, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(pg.names.prompts, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(pg.names.resources, (std::vector<std::string>{"a://c", "z://b"}));
  EXPECT_EQ(pg.names.resource_templates, (std::vector<std::string>{"t://{x}"}));
}

class recordingWriters final : public lifecycle::SessionWriterRegistry {
 public:
  class writer final : public lifecycle::SessionWriter {
   public:
    explicit writer(int* disabled) : disabled_(disabled) {}
    uint64_t Publish(lifecycle::ClientSessionPtr) override { return 0; }
    void Invalidate(std::string_view) override {}
    void Disable() override { ++*disabled_; }
    void Reenable() override {}
    bool Published() const override { return false; }

   private:
    int* disabled_;
  };
  std::shared_ptr<lifecycle::SessionWriter> GetSessionWriter(std::string_view) override {
    return std::make_shared<writer>(&disabled);
  }
  bool WriterDisabled(std::string_view) const override { return disabled > 0; }
  int disabled = 0;
};

TEST(RemovalNotifiers, TearDownOnlyWhatNoLayerStillWants) {
  std::vector<std::string> changed;
  CapabilitiesChangedFunc record = [&changed](std::string_view a) { changed.emplace_back(a); };

  auto index = indexWith("pg");
  serverRemovalNotifier plain(index, record);
  plain.NotifyServerRemoved("pg");
  EXPECT_FALSE(index->LookupAlias("pg"));
  EXPECT_EQ(changed, std::vector<std::string>{"pg"});

  struct Case {
    std::string name;
    base::Result<bool> desired;
    bool torn_down;
    std::string log;
  } cases[] = {
      {"gone", false, true, ""},
      {"still enabled elsewhere", true, false, "still enabled in the merged config"},
      {"layer does not parse", std::unexpected(base::Error::New("bad toml")), false,
       "could not re-read the merged config"},
  };
  for (const auto& c : cases) {
    changed.clear();
    auto idx = indexWith("pg");
    auto writers = std::make_shared<recordingWriters>();
    auto logs = std::make_shared<lifecycle::testing::CapturingHandler>();
    sideIndexRemovalNotifier notifier(
        idx, record, writers, [&c](std::string_view) { return c.desired; }, logging::Logger(logs));
    notifier.NotifyServerRemoved("pg");
    EXPECT_EQ(!idx->LookupAlias("pg").has_value(), c.torn_down) << c.name;
    EXPECT_EQ(writers->disabled, c.torn_down ? 1 : 0) << c.name;
    EXPECT_EQ(changed.size(), c.torn_down ? 1u : 0u) << c.name;
    if (!c.log.empty()) {
      auto lines = logs->All();
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].msg.find(c.log), std::string::npos) << lines[0].msg;
      EXPECT_TRUE(lines[0].Find("server")) << c.name;
    }
  }
}

TEST(MergedDesiredChecker, ReadsTheLayersFromDisk) {
  base::testing::TempDir dir;
  std::string global = dir.Path() + "/global.toml", project = dir.Path() + "/project.toml",
              local = dir.Path() + "/local.toml";
  std::ofstream(global) << "version = 1\n[servers.g]\ncommand = \"x\"\nenabled = true\n";
  std::ofstream(project) << "version = 1\n[servers.p]\ncommand = \"x\"\n";
  auto desired = NewMergedDesiredChecker(global, project, local);
  EXPECT_EQ(desired("g"), true);
  EXPECT_EQ(desired("p"), false);  // no `enabled`: not run
  EXPECT_EQ(desired("ghost"), false);
  std::ofstream(project) << "version = [\n";
  EXPECT_FALSE(desired("g"));
}

TEST(ConfigToucher, MovesTheTimesAndNeverCreates) {
  base::testing::TempDir dir;
  std::string path = dir.Path() + "/config.toml";
  configToucher missing(path);
  base::Error err = missing.Touch();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("touching config file: ", 0), 0u) << err.Message();
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);

  std::ofstream(path) << "version = 1\n";
  struct timespec old_times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  EXPECT_FALSE(configToucher(path).Touch());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1);
}
}  // namespace
}  // namespace qov::app
