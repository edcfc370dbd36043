#include "metrics/sandboxmeter/adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/files.h"
#include "metrics/savings/testing.h"
#include "testing/base.h"

namespace qov::metrics::sandboxmeter {
namespace {

using savings::Counters;
using savings::testing::RecordingHandler;

// One token per started group of four bytes, so that counting texts apart and counting
// their concatenation differ; remembers how often it was asked.
class quarterCounter final : public Tokenizer {
 public:
  int64_t Count(std::string_view text) const override {
    ++calls;
    if (text == kRefused) return -1;  // what the meter refuses
    return int64_t((text.size() + 3) / 4);
  }
  static constexpr std::string_view kRefused = "refused";
  mutable std::atomic<int> calls{0};
};

class schemas final : public ManagementSchemaLookup {
 public:
  std::pair<std::optional<std::vector<std::string>>, bool> ManagementSchemas() const override {
    std::lock_guard lock(mu);
    return {texts, published};
  }
  void Publish(std::vector<std::string> t) {
    std::lock_guard lock(mu);
    texts = std::move(t);
    published = true;
  }
  mutable std::mutex mu;
  std::optional<std::vector<std::string>> texts;
  bool published = false;
};

class AdapterTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_;
  std::shared_ptr<RecordingHandler> log_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<savings::Store> store_ =
      savings::NewStore(base::JoinPath({tmp_.Path(), "savings"}), "/srv/shop",
                        "tiktoken/o200k_base@1", savings::NewWriterID(), logging::Logger(log_));
  std::shared_ptr<quarterCounter> counter_ = std::make_shared<quarterCounter>();
  std::shared_ptr<schemas> schemas_ = std::make_shared<schemas>();
  std::shared_ptr<Adapter> adapter_ = std::make_shared<Adapter>(
      savings::NewMeter(store_, logging::Logger(log_)), counter_, schemas_);
  base::Context bg_ = base::Context::Background();

  Counters recorded() {
    auto snap = store_->ReadAll(bg_);
    EXPECT_TRUE(snap.has_value());
    Counters all;
    for (const auto& g : snap->groups) EXPECT_FALSE(all.Merge(g.counters));
    return all;
  }
};

sandbox::ToolIdentity files(std::string tool) {
  return {"com.example/files", "files", std::move(tool)};
}

savings::DisclosureGrossKey grossKey(std::string tool) {
  return {"in", "com.example/files", "files", "tool", std::move(tool)};
}

TEST_F(AdapterTest, DisclosureWaitsForTheSurfacesSchemas) {
  const std::vector<sandbox::EnabledTool> tools = {{files("read"), std::string(10, 'r')}};
  adapter_->AccrueDisclosure(bg_, "client", tools);
  EXPECT_TRUE(recorded().IsEmpty());
  EXPECT_EQ(counter_->calls, 0);  // nothing counted, nothing cached

  schemas_->Publish({std::string(8, 'm'), std::string(5, 'n')});  // 2 + 2 tokens
  adapter_->AccrueDisclosure(bg_, "client", tools);
  Counters want;
  want.disclosure_net[{"in", "management_schema"}] = 4;
  want.disclosure_gross[grossKey("read")] = 3;
  EXPECT_EQ(recorded(), want);
}

TEST_F(AdapterTest, OneSchemaTextIsTokenisedOnceButCountsForEachTool) {
  schemas_->Publish({});
  const std::string text(16, 's');
  adapter_->AccrueDisclosure(bg_, "client", {{files("read"), text}, {files("stat"), text}});
  adapter_->AccrueDisclosure(bg_, "client", {{files("read"), text}});
  EXPECT_EQ(counter_->calls, 1);
  Counters c = recorded();
  EXPECT_EQ(c.disclosure_gross.at(grossKey("read")), 4);
  EXPECT_EQ(c.disclosure_gross.at(grossKey("stat")), 4);
}

// Offering the tools of the last accrual the meter took again skips the meter, and the
// counts stay what a meter told every time records. The meter reads its clock once per
// accrual it records (even an empty one) and logs each one it refuses, which shows which
// calls reached it.
TEST_F(AdapterTest, RepeatedToolsSkipTheMeterAndCountAsAMeterToldEveryTime) {
  const auto noon = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours{12};
  std::atomic<int> reads{0};
  auto adapter =
      std::make_shared<Adapter>(std::make_shared<savings::Meter>(store_, logging::Logger(log_),
                                                                 [&] {
                                                                   ++reads;
                                                                   return noon;
                                                                 }),
                                counter_, schemas_);
  // The reference: the same offers, every one handed to a meter of its own.
  auto ref_store =
      savings::NewStore(base::JoinPath({tmp_.Path(), "ref"}), "/srv/shop", "tiktoken/o200k_base@1",
                        savings::NewWriterID(), logging::Logger(log_));
  savings::Meter reference(ref_store, logging::Logger(log_), [&] { return noon; });

  const std::string read(12, 'r'), read_changed(20, 'R'), stat(8, 's'), write(4, 'w');
  using Tools = std::vector<sandbox::EnabledTool>;
  struct Step {
    std::string what;
    bool publish;  // the surface publishes its schemas before this call
    std::string client;
    Tools tools;
    bool reaches;  // the call reaches the meter
  };
  const std::vector<Step> steps = {
      {"before publication", false, "c", {{files("read"), read}}, false},
      {"the first accrual", true, "c", {{files("read"), read}, {files("stat"), stat}}, true},
      {"the same tools", false, "c", {{files("read"), read}, {files("stat"), stat}}, false},
      {"the same tools, another client",
       false,
       "d",
       {{files("read"), read}, {files("stat"), stat}},
       false},
      {"a changed schema text",
       false,
       "c",
       {{files("read"), read_changed}, {files("stat"), stat}},
       true},
      {"the earlier text again", false, "c", {{files("read"), read}, {files("stat"), stat}}, true},
      {"that again", false, "c", {{files("read"), read}, {files("stat"), stat}}, false},
      {"a new tool",
       false,
       "c",
       {{files("read"), read}, {files("stat"), stat}, {files("write"), write}},
       true},
      {"a tool fewer", false, "c", {{files("read"), read}, {files("write"), write}}, true},
      {"a refused count", false, "c", {{files("read"), read}, {files("bad"), "refused"}}, true},
      {"the refused count again",
       false,
       "c",
       {{files("read"), read}, {files("bad"), "refused"}},
       true},
  };
  auto refusals = [&] { return log_->With("savings disclosure accrual failed").size(); };
  for (const Step& step : steps) {
    if (step.publish) schemas_->Publish({std::string(8, 'm')});
    const int reads_before = reads;
    const size_t refusals_before = refusals();
    adapter->AccrueDisclosure(bg_, step.client, step.tools);
    const bool refused = refusals() > refusals_before;
    EXPECT_EQ(reads > reads_before || refused, step.reaches) << step.what;

    auto published = schemas_->ManagementSchemas();
    if (published.second) {
      std::vector<int64_t> management;
      for (const auto& text : *published.first) management.push_back(counter_->Count(text));
      std::vector<savings::EnabledTool> offered;
      for (const auto& tool : step.tools)
        offered.push_back({{tool.identity.source, tool.identity.alias, "tool", tool.identity.tool},
                           tool.schema,
                           counter_->Count(tool.schema)});
      reference.AccrueDisclosure(bg_, step.client, offered, management);
    }
    auto ref = ref_store->ReadAll(bg_);
    ASSERT_TRUE(ref.has_value());
    Counters want;
    for (const auto& g : ref->groups) EXPECT_FALSE(want.Merge(g.counters));
    EXPECT_EQ(recorded(), want) << step.what;
  }
  // Both texts of read count, write counts once, the refused tool never.
  Counters c = recorded();
  EXPECT_EQ(c.disclosure_gross.at(grossKey("read")), 3 + 5);
  EXPECT_EQ(c.disclosure_gross.at(grossKey("write")), 1);
  EXPECT_FALSE(c.disclosure_gross.contains(grossKey("bad")));
  EXPECT_EQ(c.disclosure_net.at({"in", "management_schema"}), 2);
}

TEST_F(AdapterTest, AnExecuteAccountsEachCallsTextsApart) {
  auto execute = adapter_->BeginExecute("client");
  // Two texts of 5 bytes: 2 + 2 tokens, where their concatenation would be 3.
  execute->MeterCall({files("read"), {"abcde"}, {"[1,2]", "{\"a\"}"}, false});
  // Refused downstream with an empty error text: the alias and tool name are its In.
  execute->MeterCall({files("write"), {}, {"files", "write"}, true});
  // No arguments and an empty result: 0 each way, still a call.
  execute->MeterCall({files("stat"), {}, {}, false});
  execute->Finalize(bg_, {.out = std::string(12, 'x'), .in = std::string(8, 'y'), .failed = false});

  Counters c = recorded();
  auto gross = [&](std::string_view direction, std::string tool) {
    return c.execute_tokens.at({"gross", std::string(direction), "com.example/files", "files",
                                "tool", std::move(tool), "ok", ""});
  };
  EXPECT_EQ(gross("in", "read"), 4);
  EXPECT_EQ(gross("out", "read"), 2);
  EXPECT_EQ(gross("in", "write"), 4);
  EXPECT_EQ(gross("in", "stat"), 0);
  EXPECT_EQ(gross("out", "stat"), 0);
  EXPECT_EQ(c.calls.at({"com.example/files", "files", "tool", "write", "error"}), 1);
  EXPECT_EQ(c.calls.at({"com.example/files", "files", "tool", "stat", "ok"}), 1);
  EXPECT_EQ(c.executes.at({"ok"}), 1);
  // The script (3 tokens) goes out, the returned text (2) in, split over the callers.
  int64_t net_in = 0, net_out = 0;
  for (const auto& [k, count] : c.execute_tokens)
    if (k.kind == "net") (k.direction == "in" ? net_in : net_out) += count;
  EXPECT_EQ(net_in, 2);
  EXPECT_EQ(net_out, 3);
}

TEST_F(AdapterTest, AFailedRunIsAnErrorAndAnExploreIsNetDisclosure) {
  auto execute = adapter_->BeginExecute("client");
  execute->MeterCall({files("read"), {"abcd"}, {"boom"}, true});
  execute->Finalize(bg_, {.out = "code", .in = "Error: boom", .failed = true});
  adapter_->MeterExplore(bg_, "client", {.out = "catalog.list()", .in = "[]"});
  Counters c = recorded();
  EXPECT_EQ(c.executes.at({"error"}), 1);
  EXPECT_EQ(c.disclosure_net.at({"out", "explore"}), 4);
  EXPECT_EQ(c.disclosure_net.at({"in", "explore"}), 1);
}

// The carried counter, end to end through the adapter.
TEST(O200kCounterTest, CountsInO200kTokens) {
  auto tok = tokenizer::New();
  ASSERT_TRUE(tok.has_value());
  O200kCounter counter(*tok);
  EXPECT_EQ(counter.Count("hello world"), 2);
  EXPECT_EQ(counter.Count(""), 0);
}

}  // namespace
}  // namespace qov::metrics::sandboxmeter
