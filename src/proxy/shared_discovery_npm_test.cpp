// Start-up discovery of the three npm reference servers, each launched as a child process
// by its own server service, exactly as the gateway runs them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connectivity/stdio_transport.h"
#include "lifecycle/health.h"
#include "lifecycle/server_service.h"
#include "proxy/shared_discovery.h"
#include "testing/lifecycle.h"
#include "testing/proxy.h"

namespace qov::proxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kModules = std::string(QOV_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/";

std::vector<std::string> Names(const std::vector<mcp::JsonObject>& items, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.GetString(key));
  return out;
}

bool Contains(const std::vector<std::string>& names, std::string_view want) {
  return std::find(names.begin(), names.end(), want) != names.end();
}

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qov-discovery-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

TEST(SharedDiscoveryNpm, DiscoversTheReferenceServers) {
  TempDir dir;
  fs::create_directories(dir.path + "/files");
  std::ofstream(dir.path + "/files/notes.txt") << "hello\n";

  struct Launch {
    std::string alias;
    lifecycle::ServerConfig config;
  };
  std::vector<Launch> launches(3);
  launches[0].alias = "everything";
  launches[0].config.command = "/usr/bin/node";
  launches[0].config.args = {kModules + "server-everything/dist/index.js", "stdio"};
  launches[1].alias = "filesystem";
  launches[1].config.command = "/usr/bin/node";
  launches[1].config.args = {kModules + "server-filesystem/dist/index.js", dir.path + "/files"};
  launches[2].alias = "memory";
  launches[2].config.command = "/usr/bin/node";
  launches[2].config.args = {kModules + "server-memory/dist/index.js"};
  launches[2].config.env = {{"MEMORY_FILE_PATH", dir.path + "/memory.jsonl"}};

  auto launcher = std::make_shared<connectivity::SubprocessLauncher>(
      connectivity::SubprocessLauncher::Options{.project_dir = dir.path, .wait_delay = 500ms});
  auto factory = std::make_shared<connectivity::StdioTransportFactory>(launcher);
  auto health = std::make_shared<lifecycle::HealthRegistry>();
  auto restarter = std::make_shared<lifecycle::testing::CountingRestarter>();
  auto querier = std::make_shared<testing::MapQuerier>();
  auto cfg = std::make_shared<config::Config>();
  cfg->servers.emplace();

  auto stop = base::WithCancel(base::Context::Background());
  std::vector<std::shared_ptr<lifecycle::LifecycleChannel>> channels;
  std::vector<std::unique_ptr<lifecycle::ServerService>> services;
  std::vector<std::thread> runners;
  for (Launch& l : launches) {
    auto [provider, issuer] =
        lifecycle::NewSessionProvider(l.alias, restarter, lifecycle::ShutdownSignal());
    querier->Set(l.alias, provider);
    health->RecordTransition(l.alias, lifecycle::State::kRunning, "", "");
    config::Server entry;
    entry.enabled = true;
    (*cfg->servers)[l.alias] = entry;

    channels.push_back(
        std::make_shared<lifecycle::LifecycleChannel>(lifecycle::kLifecycleChannelCapacity));
    lifecycle::ServerServiceParams p;
    p.alias = l.alias;
    p.start_reason = std::string(lifecycle::kReasonInitializing);
    p.config = l.config;
    p.factory = factory;
    p.client_factory = lifecycle::testing::NewTestClient;
    p.events = channels.back();
    p.session_writer = issuer->IssueWriter("the " + l.alias + " reference server");
    p.stderr_sink = health->GetOrCreateBuffer(l.alias);
    p.init_timeout = 60s;
    p.instance_id = 1;
    services.push_back(std::make_unique<lifecycle::ServerService>(std::move(p)));
  }
  for (auto& s : services)
    runners.emplace_back([&stop, s = s.get()] { (void)supervisor::ServeToEnd(*s, stop.ctx); });

  SharedDiscoveryDeps deps;
  deps.querier = querier;
  deps.config = [cfg] { return std::shared_ptr<const config::Config>(cfg); };
  deps.side_index = std::make_shared<SideIndex>();
  auto ready = std::make_shared<base::Signal>();
  deps.reconciler_ready = ready;
  deps.readiness = std::make_shared<ReadinessTracker>(NewReadinessWriter(health));
  admission::Admission adm{logging::Logger::Discard()};
  deps.admit = [&adm](const base::Context& c, std::string_view alias) {
    return adm.Shared(c, alias);
  };
  deps.logger = logging::Logger::Discard();
  auto index = deps.side_index;
  SharedDiscoveryService discovery(std::move(deps));
  auto discovery_stop = base::WithCancel(base::Context::Background());
  std::thread discovery_thread(
      [&] { (void)supervisor::ServeToEnd(discovery, discovery_stop.ctx); });
  ready->Close();
  base::Error waited = discovery.DiscoveryReady()->Wait(testing::Patience(120s));

  if (!waited) {
    EXPECT_EQ(index->Aliases(), (std::vector<std::string>{"everything", "filesystem", "memory"}));
    for (auto& l : launches) {
      EXPECT_EQ(health->Snapshot(l.alias, 0, 1)->readiness, lifecycle::Readiness::kDiscovered)
          << l.alias;
    }
    auto everything = index->LookupAlias("everything");
    ASSERT_TRUE(everything);
    EXPECT_TRUE(Contains(Names(everything->tools, "name"), "echo"));
    ASSERT_FALSE(everything->prompts.empty());
    for (auto& name : Names(everything->prompts, "name"))
      EXPECT_TRUE(name.starts_with("everything__"));
    ASSERT_FALSE(everything->resources.empty());
    for (auto& uri : Names(everything->resources, "uri"))
      EXPECT_TRUE(uri.starts_with("everything+"));
    ASSERT_FALSE(everything->resource_templates.empty());
    for (auto& t : Names(everything->resource_templates, "uriTemplate"))
      EXPECT_TRUE(t.starts_with("everything+"));
    EXPECT_TRUE(index->LookupTool("everything__echo"));
    EXPECT_TRUE(index->LookupTool("memory__create_entities"));
    EXPECT_FALSE(index->LookupAlias("filesystem")->tools.empty());
    EXPECT_EQ(index->SessionGeneration("memory"), 1u);
  }

  discovery_stop.cancel();
  discovery_thread.join();
  stop.cancel();
  for (auto& t : runners) t.join();
  ASSERT_FALSE(waited) << waited.Message();
}

}  // namespace
}  // namespace qov::proxy
