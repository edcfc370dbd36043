#include "proxy/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "lifecycle/health.h"
#include "mcp/jsonrpc.h"
#include "proxy/readiness.h"
#include "testing/proxy.h"

namespace qov::proxy {
namespace {

using lifecycle::Readiness;
using lifecycle::State;
using testing::Downstream;
using testing::Patience;
using testing::Tool;

std::vector<std::string> Names(const std::vector<mcp::JsonObject>& items, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.GetString(key));
  return out;
}

mcp::ServerCapabilities Caps(bool tools, bool prompts, bool resources) {
  mcp::ServerCapabilities c;
  c.tools = tools;
  c.prompts = prompts;
  c.resources = resources;
  return c;
}

// Three servers behind real session providers: one pages its tools one per page, one
// offers every kind, one fails its prompts listing.
struct DiscoveryTest : ::testing::Test {
  DiscoveryTest()
      : paged("paged", Caps(true, false, false), 1),
        full("full", Caps(true, true, true)),
        broken("broken", Caps(true, true, false)),
        tracker(NewReadinessWriter(health)) {
    for (auto name : {"t1", "t2", "t3"}) (void)paged.server.AddTool(Tool(name), ok());
    (void)full.server.AddTool(Tool("search"), ok());
    testing::AddPromptResourceAndTemplate(full.server);
    (void)broken.server.AddTool(Tool("x"), ok());
    broken.server.AddReceivingMiddleware([](mcp::MethodHandler next) -> mcp::MethodHandler {
      return [next](const base::Context& ctx,
                    mcp::ServerRequest& req) -> base::Result<base::json::RawJson> {
        if (req.method == "prompts/list")
          return base::Fail(mcp::NewJsonRpcError(mcp::kInternalError, "prompt store offline"));
        return next(ctx, req);
      };
    });
    for (Downstream* d : {&paged, &full, &broken}) {
      auto p = testing::NewProvided(d->name, restarter);
      EXPECT_NE(p.Publish(*d, d->name + " server"), 0u);
      providers.push_back(p);
      entries.push_back({d->name, p.provider});
      health->RecordTransition(d->name, State::kRunning, "", "");
    }
  }
  static mcp::ToolHandler ok() {
    return [](auto&, auto&) -> base::Result<mcp::JsonObject> { return mcp::TextResult("ok"); };
  }
  Readiness ReadinessOf(const std::string& alias) {
    return health->Snapshot(alias, 0, 1)->readiness;
  }

  std::shared_ptr<testing::ChannelRestarter> restarter =
      std::make_shared<testing::ChannelRestarter>();
  std::shared_ptr<lifecycle::HealthRegistry> health = std::make_shared<lifecycle::HealthRegistry>();
  Downstream paged, full, broken;
  ReadinessTracker tracker;
  std::vector<testing::Provided> providers;
  std::vector<ServerEntry> entries;
};

TEST_F(DiscoveryTest, OneFailingServerLeavesTheOthersDiscovered) {
  std::map<std::string, uint64_t> attempts;
  for (const auto& e : entries)
    attempts[e.alias] = tracker.BeginAttempt(e.alias, AttemptKind::kEstablishing);
  for (const auto& e : entries) EXPECT_EQ(ReadinessOf(e.alias), Readiness::kDiscovering);

  std::mutex mu;
  std::map<std::string, DiscoveryRecord> records;
  std::map<std::string, int> failed_calls;
  std::map<std::string, uint64_t> stored_generation;
  std::atomic<int> holds{0};
  admission::Admission adm{logging::Logger::Discard()};
  auto admit = [&](const base::Context& c, std::string_view alias) {
    ++holds;
    return adm.Shared(c, alias);
  };
  auto results = DiscoverCapabilities(
      Patience(), entries, 10, admit,
      [&](std::string_view alias) {
        AttemptSink sink;
        sink.store = [&, alias = std::string(alias)](const DiscoveryResult&,
                                                     const lifecycle::SessionSample& s) {
          std::lock_guard lock(mu);
          stored_generation[alias] = s.generation;
          return true;
        };
        sink.failed = [&, alias = std::string(alias)] {
          std::lock_guard lock(mu);
          ++failed_calls[alias];
        };
        return sink;
      },
      [&](std::string_view alias, const DiscoveryRecord& r) {
        {
          std::lock_guard lock(mu);
          records[std::string(alias)] = r;
        }
        tracker.CompleteAttempt(alias, attempts[std::string(alias)], r);
      },
      logging::Logger::Discard());

  ASSERT_EQ(results.size(), 2u);
  std::map<std::string, DiscoveryResult> by_alias;
  for (auto& r : results) by_alias[r.alias] = r;
  EXPECT_EQ(Names(by_alias["paged"].tools, "name"), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_TRUE(by_alias["paged"].prompts.empty());  // not declared, not asked
  EXPECT_EQ(Names(by_alias["full"].tools, "name"), (std::vector<std::string>{"search"}));
  EXPECT_EQ(Names(by_alias["full"].prompts, "name"), (std::vector<std::string>{"review"}));
  EXPECT_EQ(Names(by_alias["full"].resources, "uri"), (std::vector<std::string>{"file:///readme"}));
  EXPECT_EQ(Names(by_alias["full"].resource_templates, "uriTemplate"),
            (std::vector<std::string>{"file:///{path}"}));

  EXPECT_TRUE(records["paged"].completed);
  EXPECT_TRUE(records["paged"].prompts_listed);  // skipped lists count as passed
  EXPECT_TRUE(records["full"].completed);
  EXPECT_TRUE(records["broken"].tools_listed);
  EXPECT_FALSE(records["broken"].prompts_listed);
  EXPECT_FALSE(records["broken"].completed);
  EXPECT_EQ(failed_calls["broken"], 1);
  EXPECT_EQ(failed_calls.count("paged") + failed_calls.count("full"), 0u);
  EXPECT_EQ(stored_generation["full"], 1u);
  // paged: tools; full: four lists; broken: tools, then prompts fails.
  EXPECT_EQ(holds, 1 + 4 + 2);

  EXPECT_EQ(ReadinessOf("paged"), Readiness::kDiscovered);
  EXPECT_EQ(ReadinessOf("full"), Readiness::kDiscovered);
  EXPECT_EQ(ReadinessOf("broken"), Readiness::kDiscoveryFailed);
}

TEST_F(DiscoveryTest, AServerWithoutASessionFailsWithinItsBudgetAndARefusedStoreIsDiscarded) {
  auto missing = testing::NewProvided("missing", restarter);  // never publishes
  std::vector<ServerEntry> two{{"missing", missing.provider}, {"full", providers[1].provider}};
  std::map<std::string, DiscoveryRecord> records;
  std::mutex mu;
  int failed_calls = 0;
  auto ctx = Patience().WithValue(kDiscoveryTimeoutKey,
                                  std::chrono::nanoseconds(std::chrono::milliseconds(100)));
  auto results = DiscoverCapabilities(
      ctx, two, 10, {},
      [&](std::string_view) {
        return AttemptSink{[](auto&, auto&) { return false; }, [&] { ++failed_calls; }};
      },
      [&](std::string_view alias, const DiscoveryRecord& r) {
        std::lock_guard lock(mu);
        records[std::string(alias)] = r;
      },
      logging::Logger::Discard());
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(records["missing"].tools_listed);
  EXPECT_FALSE(records["missing"].completed);
  EXPECT_TRUE(records["full"].completed);
  EXPECT_EQ(failed_calls, 0);  // an unreachable server is not a listing failure
}

// A readiness writer whose writes, once stalled, wait until released; it keeps every
// write it was given.
class StallingReadinessWriter final : public ReadinessWriter {
 public:
  void SetReadiness(std::string_view alias, Readiness readiness) override {
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(std::string(alias), readiness);
    }
    if (!stalled) return;
    blocked->Close();
    (void)released->Wait(Patience());
  }
  // The last readiness written for each alias.
  std::map<std::string, Readiness> Last() const {
    std::lock_guard lock(mu_);
    std::map<std::string, Readiness> out;
    for (const auto& [alias, readiness] : writes_) out[alias] = readiness;
    return out;
  }

  std::atomic<bool> stalled{false};
  std::shared_ptr<base::Signal> blocked = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> released = std::make_shared<base::Signal>();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Readiness>> writes_;
};

// A write to the health registry that takes long holds up no other attempt: the tracker
// is free while it writes. What was marked meanwhile is written after it, in its latest
// state.
TEST(Readiness, ASlowWriteHoldsUpNoOtherAttempt) {
  auto writer = std::make_shared<StallingReadinessWriter>();
  ReadinessTracker tracker(writer);
  writer->stalled = true;
  std::thread first([&] { (void)tracker.BeginAttempt("a", AttemptKind::kEstablishing); });
  ASSERT_FALSE(writer->blocked->Wait(Patience(std::chrono::seconds(10))));

  auto settled = std::make_shared<base::Signal>();
  std::thread second([&] {
    uint64_t attempt = tracker.BeginAttempt("b", AttemptKind::kEstablishing);
    tracker.CompleteAttempt("b", attempt, {true, true, true, true});
    settled->Close();
  });
  EXPECT_FALSE(settled->Wait(Patience(std::chrono::seconds(10))))
      << "the attempt waited for the slow write";
  writer->released->Close();
  first.join();
  second.join();
  EXPECT_TRUE(tracker.AttemptSettled("b"));
  EXPECT_EQ(writer->Last(), (std::map<std::string, Readiness>{{"a", Readiness::kDiscovering},
                                                              {"b", Readiness::kDiscovered}}));
  EXPECT_TRUE(tracker.SettleSignal().TryReceive().has_value());
}

TEST(Readiness, AttemptsSupersedeAndSettle) {
  auto health = std::make_shared<lifecycle::HealthRegistry>();
  health->RecordTransition("a", State::kRunning, "", "");
  ReadinessTracker tracker(NewReadinessWriter(health));
  auto readiness = [&] { return health->Snapshot("a", 0, 1)->readiness; };
  EXPECT_FALSE(tracker.AttemptSettled("a"));

  uint64_t first = tracker.BeginAttempt("a", AttemptKind::kEstablishing);
  uint64_t second = tracker.BeginAttempt("a", AttemptKind::kEstablishing);
  EXPECT_EQ(readiness(), Readiness::kDiscovering);
  tracker.CompleteAttempt("a", first, {true, true, true, true});
  EXPECT_EQ(readiness(), Readiness::kDiscovering);  // superseded: ignored
  EXPECT_FALSE(tracker.AttemptSettled("a"));
  EXPECT_FALSE(tracker.AttemptCurrent("a", first));
  tracker.CompleteAttempt("a", second, {true, true, true, true});
  EXPECT_EQ(readiness(), Readiness::kDiscovered);
  EXPECT_TRUE(tracker.AttemptSettled("a"));

  uint64_t refresh = tracker.BeginAttempt("a", AttemptKind::kRefreshing);
  EXPECT_EQ(readiness(), Readiness::kDiscovered);  // the earlier result stands
  tracker.CompleteAttempt("a", refresh, {true, false, false, false});
  EXPECT_EQ(readiness(), Readiness::kDiscoveryFailed);
  (void)tracker.BeginAttempt("a", AttemptKind::kEstablishing);
  EXPECT_EQ(readiness(), Readiness::kDiscovering);

  // Completions coalesce into one waiting value.
  EXPECT_TRUE(tracker.SettleSignal().TryReceive().has_value());
  EXPECT_FALSE(tracker.SettleSignal().TryReceive().has_value());
  EXPECT_EQ(*String(AttemptKind::kRefreshing), "refreshing");
  EXPECT_EQ(String(static_cast<AttemptKind>(7)).error().Message(), "unhandled AttemptKind(7)");
}

}  // namespace
}  // namespace qov::proxy
