#include "proxy/registrar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "base/json.h"
#include "lifecycle/health.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "testing/lifecycle.h"
#include "testing/proxy.h"

namespace qov::proxy {
namespace {

using lifecycle::Surface;
using testing::Downstream;
using testing::Patience;

mcp::JsonObject Obj(std::string_view raw) {
  auto o = mcp::JsonObject::Parse(raw);
  EXPECT_TRUE(o) << raw;
  return o ? *o : mcp::JsonObject();
}

// What the side index holds for "alpha": tools under their downstream names, the rest
// under surface names, each with members a surface must not copy.
ServerCapabilities AlphaRecord() {
  ServerCapabilities r;
  r.tools = {Obj(R"({"name":"whoami","title":"Who","description":"names the server",)"
                 R"("inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true},)"
                 R"("outputSchema":{"type":"object"},"_meta":{"x":1}})"),
             Obj(R"({"name":"secret","inputSchema":{"type":"object"}})")};
  r.prompts = {Obj(R"({"name":"alpha__review","title":"T","description":"Review code",)"
                   R"("arguments":[{"name":"file"}],"_meta":{"x":1}})"),
               Obj(R"({"name":"alpha__summarize"})")};
  r.resources = {Obj(R"({"uri":"alpha+file:///readme","name":"readme","title":"R",)"
                     R"("description":"the readme","mimeType":"text/plain","size":10})")};
  r.resource_templates = {Obj(R"({"uriTemplate":"alpha+file:///{path}","name":"files",)"
                              R"("title":"F","mimeType":"text/plain"})")};
  return r;
}

// What a client that stops reading does to the server's writes: once `stalled` is set,
// every write waits until `released` closes (or its context ends, or the connection is
// closed). `blocked` closes when the first write starts waiting.
struct Stall {
  std::atomic<bool> stalled{false};
  std::shared_ptr<base::Signal> blocked = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> released = std::make_shared<base::Signal>();
};

class StallingConnection final : public mcp::Connection {
 public:
  StallingConnection(std::unique_ptr<mcp::Connection> inner, std::shared_ptr<Stall> stall)
      : inner_(std::move(inner)), stall_(std::move(stall)) {}
  base::Result<std::string> Read(const base::Context& ctx) override { return inner_->Read(ctx); }
  base::Error Write(const base::Context& ctx, std::string_view message) override {
    if (stall_->stalled) {
      stall_->blocked->Close();
      if (base::Error err = stall_->released->Wait(ctx)) return err;
    }
    return inner_->Write(ctx, message);
  }
  base::Error Close() override {
    stall_->released->Close();
    return inner_->Close();
  }

 private:
  std::unique_ptr<mcp::Connection> inner_;
  std::shared_ptr<Stall> stall_;
};

// A client on a surface server, recording list_changed kinds and updated URIs. With a
// `stall`, the server's writes to it can be made to block.
struct SurfaceClient {
  void Connect(mcp::Server& server, std::shared_ptr<Stall> stall = nullptr) {
    auto [client_end, server_end] = mcp::NewInMemoryPair();
    if (stall) server_end = std::make_unique<StallingConnection>(std::move(server_end), stall);
    server.Connect(std::move(server_end));
    mcp::ConnectionTransport transport(std::move(client_end));
    mcp::ClientOptions o;
    o.info = {"test-client", "1.0.0", ""};
    o.on_tools_changed = [this](auto&, auto&) { (void)changes.TryOffer("tools"); };
    o.on_prompts_changed = [this](auto&, auto&) { (void)changes.TryOffer("prompts"); };
    o.on_resources_changed = [this](auto&, auto&) { (void)changes.TryOffer("resources"); };
    o.on_resource_updated = [this](auto&, const base::json::RawJson& params) {
      auto uri = base::json::Member(params, "uri");
      (void)updated.TryOffer(uri ? base::json::AsString(*uri).value_or("") : "");
    };
    mcp::Client client(std::move(o));
    auto s = client.Connect(Patience(), transport);
    ASSERT_TRUE(s) << s.error().Message();
    session = *s;
    // The server takes notifications/initialized before the answer to a later request:
    // from here on the session hears every list_changed.
    ASSERT_TRUE(session->Ping(Patience()).Ok());
  }
  // Waits for the next list_changed of `kind`, skipping other kinds.
  bool SawChange(std::string_view kind) {
    auto ctx = Patience(std::chrono::seconds(10));
    while (auto got = changes.Receive(ctx))
      if (*got == kind) return true;
    return false;
  }
  std::vector<std::string> Names(mcp::ListKind kind, std::string_view key = "name") {
    std::vector<std::string> out;
    auto all = session->ListAll(Patience(), kind);
    EXPECT_TRUE(all) << all.error().Message();
    if (all)
      for (const auto& item : *all) out.push_back(item.GetString(key));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<mcp::JsonObject> Listed(mcp::ListKind kind, std::string_view key,
                                        std::string_view value) {
    auto all = session->ListAll(Patience(), kind);
    if (all)
      for (const auto& item : *all)
        if (item.GetString(key) == value) return item;
    return std::nullopt;
  }

  base::Channel<std::string> changes{256};
  base::Channel<std::string> updated{64};
  std::shared_ptr<mcp::ClientSession> session;
};

mcp::ServerOptions SurfaceOptions() {
  mcp::ServerOptions o;
  o.info = {"qov", "test", ""};
  // Both test surfaces announce every kind, so the client sees each change.
  o.capabilities.tools = o.capabilities.tools_list_changed = true;
  o.capabilities.prompts = o.capabilities.prompts_list_changed = true;
  o.capabilities.resources = o.capabilities.resources_list_changed = true;
  o.capabilities.resources_subscribe = true;
  o.subscribe = [](auto&, auto&) -> base::Error { return {}; };
  return o;
}

mcp::ServerCapabilities DownstreamCaps() {
  mcp::ServerCapabilities c;
  c.tools = c.prompts = c.resources = true;
  return c;
}

// One downstream "alpha" with a published session, the side index, and one surface
// server with a client on it.
struct RegistrarTest : ::testing::Test {
  RegistrarTest() {
    testing::AddPromptResourceAndTemplate(down.server);
    (void)down.server.AddTool(testing::Tool("whoami"),
                              [](auto&, auto&) -> base::Result<mcp::JsonObject> {
                                return mcp::TextResult("alpha here");
                              });
    auto provided = testing::NewProvided("alpha", restarter);
    provided.Publish(down);
    alpha = provided;
    querier->Set("alpha", alpha.provider);
    client.Connect(*surface);
  }

  SurfaceDeps Deps(Surface s) {
    SurfaceDeps d;
    d.health = health;
    d.logger = logging::Logger::Discard();
    d.reader = std::make_shared<ReadResource>(querier, health, nullptr);
    d.surface = s;
    return d;
  }
  RegistrarDeps Registrar(Surface s) { return {Deps(s), {}, events, surface, index, querier}; }
  void Commit(const std::string& alias, ServerCapabilities record) {
    ASSERT_FALSE(index->Commit(alias, index->Generation(alias), std::move(record), {1, ""}));
  }

  Downstream down{"alpha", DownstreamCaps()};
  std::shared_ptr<testing::ChannelRestarter> restarter =
      std::make_shared<testing::ChannelRestarter>();
  testing::Provided alpha;
  std::shared_ptr<testing::MapQuerier> querier = std::make_shared<testing::MapQuerier>();
  std::shared_ptr<HealthQuerier> health =
      NewHealthQuerier(std::make_shared<lifecycle::HealthRegistry>());
  std::shared_ptr<SideIndex> index = std::make_shared<SideIndex>();
  std::shared_ptr<SurfaceEventChannel> events =
      std::make_shared<SurfaceEventChannel>(kSurfaceEventSubscriberCapacity);
  std::shared_ptr<mcp::Server> surface = std::make_shared<mcp::Server>(SurfaceOptions());
  SurfaceClient client;
};

using Names = std::vector<std::string>;

// The stdio surface follows the alias's entry: what it offers appears (routed to the
// downstream names), what it stops offering goes, and an alias that left the index
// leaves nothing behind; the client hears of every change.
TEST_F(RegistrarTest, StdioFollowsTheEntryAsItGrowsShrinksAndGoes) {
  StdioRegistrar registrar(Registrar(Surface::kStdio), nullptr, nullptr);
  Commit("alpha", AlphaRecord());
  registrar.ReconcileHandlers("alpha");

  EXPECT_TRUE(client.SawChange("prompts"));
  EXPECT_EQ(client.Names(mcp::kListPrompts), (Names{"alpha__review", "alpha__summarize"}));
  EXPECT_EQ(client.Names(mcp::kListResources, "uri"), (Names{"alpha+file:///readme"}));
  EXPECT_EQ(client.Names(mcp::kListResourceTemplates, "uriTemplate"),
            (Names{"alpha+file:///{path}"}));
  EXPECT_EQ(client.Names(mcp::kListTools), Names{});
  // The surface's entries reach the downstream under the downstream names.
  auto prompt = client.session->GetPrompt(Patience(), "alpha__review");
  EXPECT_TRUE(prompt) << prompt.error().Message();
  auto read = client.session->ReadResource(Patience(), "alpha+file:///readme");
  EXPECT_TRUE(read) << read.error().Message();

  ServerCapabilities smaller = AlphaRecord();
  smaller.prompts.pop_back();
  smaller.resources.clear();
  Commit("alpha", smaller);
  registrar.ReconcileHandlers("alpha");
  EXPECT_TRUE(client.SawChange("resources"));
  EXPECT_EQ(client.Names(mcp::kListPrompts), (Names{"alpha__review"}));
  EXPECT_EQ(client.Names(mcp::kListResources, "uri"), Names{});
  EXPECT_EQ(client.Names(mcp::kListResourceTemplates, "uriTemplate"),
            (Names{"alpha+file:///{path}"}));

  index->Remove("alpha");
  registrar.ReconcileHandlers("alpha");
  EXPECT_TRUE(client.SawChange("prompts"));
  EXPECT_EQ(client.Names(mcp::kListPrompts), Names{});
  EXPECT_EQ(client.Names(mcp::kListResourceTemplates, "uriTemplate"), Names{});
}

// Only the members a surface shows are copied from the downstream descriptors.
TEST_F(RegistrarTest, DescriptorsKeepOnlyTheMembersASurfaceShows) {
  DashboardRegistrar registrar(Registrar(Surface::kDashboard), nullptr, nullptr);
  Commit("alpha", AlphaRecord());
  registrar.ReconcileHandlers("alpha");

  struct Case {
    mcp::ListKind kind;
    std::string key, value;
    Names present, absent;
  };
  const Case cases[] = {
      {mcp::kListTools,
       "name",
       "alpha__whoami",
       {"description", "inputSchema", "annotations"},
       {"title", "outputSchema", "_meta"}},
      {mcp::kListPrompts,
       "name",
       "alpha__review",
       {"description", "arguments"},
       {"title", "_meta"}},
      {mcp::kListResources,
       "uri",
       "alpha+file:///readme",
       {"name", "description", "mimeType"},
       {"title", "size"}},
      {mcp::kListResourceTemplates,
       "uriTemplate",
       "alpha+file:///{path}",
       {"name", "mimeType"},
       {"title"}},
  };
  for (const auto& c : cases) {
    auto item = client.Listed(c.kind, c.key, c.value);
    ASSERT_TRUE(item) << c.value;
    for (const auto& m : c.present) EXPECT_TRUE(item->Has(m)) << c.value << " lacks " << m;
    for (const auto& m : c.absent) EXPECT_FALSE(item->Has(m)) << c.value << " has " << m;
  }
  // The dashboard's tool calls reach the downstream tool by its own name.
  auto called = client.session->CallTool(Patience(), "alpha__whoami", "{}");
  ASSERT_TRUE(called) << called.error().Message();
  EXPECT_NE(called->Encode().find("alpha here"), std::string::npos) << called->Encode();
}

// Without a session provider an alias offers nothing: entries registered earlier go.
TEST_F(RegistrarTest, AnAliasWithoutAProviderLosesItsEntries) {
  StdioRegistrar registrar(Registrar(Surface::kStdio), nullptr, nullptr);
  Commit("alpha", AlphaRecord());
  registrar.ReconcileHandlers("alpha");
  ASSERT_EQ(client.Names(mcp::kListPrompts).size(), 2u);

  querier->Set("alpha", nullptr);
  registrar.ReconcileHandlers("alpha");
  EXPECT_EQ(client.Names(mcp::kListPrompts), Names{});
  EXPECT_EQ(client.Names(mcp::kListResources, "uri"), Names{});
  EXPECT_EQ(client.Names(mcp::kListResourceTemplates, "uriTemplate"), Names{});
}

// The dashboard re-applies the tool filter when the configuration changes: a tool the
// filter newly hides goes and one it newly allows appears, with no capability change.
TEST_F(RegistrarTest, DashboardReappliesTheToolFilterOnAConfigurationChange) {
  auto hidden = std::make_shared<std::atomic<bool>>(true);  // true: "secret" hidden
  FilterFunc filter = [hidden](CapabilityType, std::string_view name) {
    bool hide = *hidden ? name == "alpha__secret" : name == "alpha__whoami";
    return hide ? CapabilityVisibility::kHidden : CapabilityVisibility::kVisible;
  };
  auto config = std::make_shared<lifecycle::testing::FakeConfig>();
  DashboardRegistrar registrar(Registrar(Surface::kDashboard), filter, config);
  ServerCapabilities tools_only;
  tools_only.tools = AlphaRecord().tools;
  Commit("alpha", tools_only);

  auto run = base::WithCancel(base::Context::Background());
  base::Error served;
  std::thread serving([&] { served = registrar.Serve(run.ctx); });
  ASSERT_TRUE(events->TryOffer(CapabilitiesChangedEvent("alpha")));
  ASSERT_TRUE(client.SawChange("tools"));
  EXPECT_EQ(client.Names(mcp::kListTools), (Names{"alpha__whoami"}));

  *hidden = false;
  config->Set({});
  // One removal and one addition, announced together once the pass is done.
  ASSERT_TRUE(client.SawChange("tools"));
  EXPECT_EQ(client.Names(mcp::kListTools), (Names{"alpha__secret"}));
  auto quiet = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  EXPECT_FALSE(client.changes.Receive(quiet.ctx));

  run.cancel();
  serving.join();
  EXPECT_TRUE(base::Is(served, base::kErrCanceled)) << served.Message();
}

// A resource update reaches only the sessions subscribed to the prefixed URI.
TEST_F(RegistrarTest, ResourceUpdatesReachSubscribersUnderThePrefixedURI) {
  SurfaceClient other;
  other.Connect(*surface);
  ASSERT_TRUE(client.session->Subscribe(Patience(), "alpha+file:///readme").Ok());
  StdioRegistrar registrar(Registrar(Surface::kStdio), nullptr, nullptr);

  auto run = base::WithCancel(base::Context::Background());
  base::Error served;
  std::thread serving([&] { served = registrar.Serve(run.ctx); });
  for (std::string uri : {"file:///unwatched", "file:///readme"})
    ASSERT_TRUE(events->TryOffer(ResourceUpdatedEvent("alpha", uri)));
  auto got = client.updated.Receive(Patience());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "alpha+file:///readme");

  run.cancel();
  serving.join();
  EXPECT_TRUE(base::Is(served, base::kErrCanceled)) << served.Message();
  // Every forward has finished; a round trip flushes what the sessions were sent.
  ASSERT_TRUE(client.session->Ping(Patience()).Ok());
  ASSERT_TRUE(other.session->Ping(Patience()).Ok());
  EXPECT_FALSE(client.updated.TryReceive());
  EXPECT_FALSE(other.updated.TryReceive());
}

// The one-shot registration: every alias with a provider, tools only where the surface
// lists them and the filter shows them; an alias without a provider is skipped.
TEST_F(RegistrarTest, RegisterFromSharedIndexFillsASurfaceByItsRules) {
  struct Case {
    Surface surface;
    Names tools;
  };
  const Case cases[] = {{Surface::kStdio, {}}, {Surface::kDashboard, {"alpha__whoami"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.surface));
    auto server = std::make_shared<mcp::Server>(SurfaceOptions());
    SurfaceClient viewer;
    viewer.Connect(*server);
    SideIndex idx;
    ASSERT_FALSE(idx.Commit("alpha", 0, AlphaRecord(), {1, ""}));
    ServerCapabilities orphan;
    orphan.prompts = {Obj(R"({"name":"orphan__p"})")};
    ASSERT_FALSE(idx.Commit("orphan", 0, orphan, {1, ""}));

    RegistrationDeps deps{Deps(c.surface), {}, server, [](CapabilityType, std::string_view name) {
                            return name == "alpha__secret" ? CapabilityVisibility::kHidden
                                                           : CapabilityVisibility::kVisible;
                          }};
    RegisterFromSharedIndex(idx, deps, *querier);
    EXPECT_EQ(viewer.Names(mcp::kListTools), c.tools);
    EXPECT_EQ(viewer.Names(mcp::kListPrompts), (Names{"alpha__review", "alpha__summarize"}));
    EXPECT_EQ(viewer.Names(mcp::kListResources, "uri"), (Names{"alpha+file:///readme"}));
    EXPECT_EQ(viewer.Names(mcp::kListResourceTemplates, "uriTemplate"),
              (Names{"alpha+file:///{path}"}));
  }
}

// A client that stops reading blocks the list_changed write of a registration (the
// server announces with a context that never ends), but not the side index: a tool
// lookup, as a tool call makes it, completes while the write is still blocked. Once the
// client reads again, the registration finishes and the client sees the tools.
TEST_F(RegistrarTest, AStalledClientHoldsUpNoToolLookup) {
  struct Case {
    std::string name;
    std::function<void(const std::shared_ptr<mcp::Server>&)> registration;
  };
  const Case cases[] = {
      {"one-shot registration",
       [this](const std::shared_ptr<mcp::Server>& server) {
         RegisterFromSharedIndex(*index, {Deps(Surface::kDashboard), {}, server, nullptr},
                                 *querier);
       }},
      {"registrar reconcile",
       [this](const std::shared_ptr<mcp::Server>& server) {
         RegistrarDeps deps = Registrar(Surface::kDashboard);
         deps.server = server;
         DashboardRegistrar(std::move(deps), nullptr, nullptr).ReconcileHandlers("alpha");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<mcp::Server>(SurfaceOptions());
    auto stall = std::make_shared<Stall>();
    SurfaceClient stalled;
    stalled.Connect(*server, stall);
    index->Remove("alpha");
    Commit("alpha", AlphaRecord());  // the downstream's lists changed
    stall->stalled = true;

    std::thread registering([&] { c.registration(server); });
    ASSERT_FALSE(stall->blocked->Wait(Patience(std::chrono::seconds(10))))
        << "the registration never wrote to the client";
    std::optional<ToolLookup> found;
    auto looked_up = std::make_shared<base::Signal>();
    std::thread looking([&] {
      found = index->LookupTool("alpha__whoami");
      looked_up->Close();
    });
    EXPECT_FALSE(looked_up->Wait(Patience(std::chrono::seconds(10))))
        << "the tool lookup waited for the blocked write";
    stall->released->Close();
    registering.join();
    looking.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->alias, "alpha");
    EXPECT_EQ(stalled.Names(mcp::kListTools), (Names{"alpha__secret", "alpha__whoami"}));
  }
}

// Reconciles of one registrar run one at a time, yet one blocked on a client that stopped
// reading keeps no other caller waiting: the second alias is left to the first caller,
// which registers it once the client reads again.
TEST_F(RegistrarTest, AReconcileDoesNotWaitBehindOneStalledOnAClient) {
  auto server = std::make_shared<mcp::Server>(SurfaceOptions());
  auto stall = std::make_shared<Stall>();
  SurfaceClient stalled;
  stalled.Connect(*server, stall);
  RegistrarDeps deps = Registrar(Surface::kDashboard);
  deps.server = server;
  DashboardRegistrar registrar(std::move(deps), nullptr, nullptr);
  querier->Set("beta", alpha.provider);
  ServerCapabilities tools_only;
  tools_only.tools = AlphaRecord().tools;
  Commit("alpha", tools_only);
  Commit("beta", tools_only);
  stall->stalled = true;

  std::thread first([&] { registrar.ReconcileHandlers("alpha"); });
  ASSERT_FALSE(stall->blocked->Wait(Patience(std::chrono::seconds(10))))
      << "the reconcile never wrote to the client";
  auto returned = std::make_shared<base::Signal>();
  std::thread second([&] {
    registrar.ReconcileHandlers("beta");
    returned->Close();
  });
  EXPECT_FALSE(returned->Wait(Patience(std::chrono::seconds(10))))
      << "the second reconcile waited for the blocked write";
  stall->released->Close();
  first.join();
  second.join();
  EXPECT_EQ(stalled.Names(mcp::kListTools),
            (Names{"alpha__secret", "alpha__whoami", "beta__secret", "beta__whoami"}));
}

// The admission of the surface is taken around each downstream request.
TEST_F(RegistrarTest, HandlersTakeTheSurfacesAdmission) {
  std::atomic<int> admitted{0};
  std::vector<Surface> asked;
  RegistrarDeps deps = Registrar(Surface::kStdio);
  deps.admit_for = [&](Surface s) -> admission::Admit {
    asked.push_back(s);
    return [&](const base::Context& ctx, std::string_view) -> base::Result<admission::Admitted> {
      ++admitted;
      return admission::Admitted{ctx, nullptr};
    };
  };
  StdioRegistrar registrar(std::move(deps), nullptr, nullptr);
  Commit("alpha", AlphaRecord());
  registrar.ReconcileHandlers("alpha");
  ASSERT_TRUE(client.session->GetPrompt(Patience(), "alpha__review"));
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(asked, std::vector<Surface>{Surface::kStdio});
}

TEST(RegistrarDeathTest, AnUnknownEventVariantStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    auto events = std::make_shared<SurfaceEventChannel>(1);
    SurfaceEvent bad = CapabilitiesChangedEvent("a");
    bad.variant = static_cast<SurfaceEventVariant>(0);
    (void)events->TryOffer(bad);
    SurfaceDeps surface;
    surface.surface = Surface::kDashboard;
    DashboardRegistrar registrar(
        {surface, {}, events, nullptr, std::make_shared<SideIndex>(), nullptr}, nullptr, nullptr);
    (void)registrar.Serve(Patience());
  };
  EXPECT_DEATH(run(), "unhandled SurfaceEventVariant\\(0\\) on the dashboard surface");
}

}  // namespace
}  // namespace qov::proxy
