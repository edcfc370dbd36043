/*
 * Drives ExecuteBuffer through its public calls, Dispatched for each tool call and then Finalize,
 * and reads the outcome from the returned Counters or error. allocateNet isn't called directly;
 * its split is seen in the net points, which netShares picks out by direction. Faults are compared
 * with their full text, and one test dispatches from several threads.
 */
#include "metrics/savings/execute_buffer.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace qov::metrics::savings {
namespace {

// Alias and primitive are fixed, so tools made here differ by source or entity. With the same
// entity they sort by source, which decides who gets a leftover unit on equal remainders.
ToolIdentity tool(std::string source, std::string entity = "read") {
  return {std::move(source), "files", "tool", std::move(entity)};
}

// The initializer is positional and all eight values are strings, so their order must match the
// struct: two swapped values would still compile and make lookups miss.
ExecuteTokenKey tokenKey(std::string_view kind, std::string_view direction, const ToolIdentity& id,
                         std::string_view basis = "", std::string_view outcome = "ok") {
  return {std::string(kind), std::string(direction), id.source,         id.alias, id.primitive,
          id.entity,         std::string(outcome),   std::string(basis)};
}

// The net points of one direction, identity by identity.
std::map<ToolIdentity, int64_t> netShares(const Counters& c, std::string_view direction) {
  // Leaves outcome and basis out of the key. That loses nothing, as Finalize gives all net points
  // of one direction the same outcome and basis.
  std::map<ToolIdentity, int64_t> out;
  for (const auto& [k, count] : c.execute_tokens)
    if (k.kind == kKindNet && k.direction == direction)
      out[{k.source, k.alias, k.primitive, k.entity}] = count;
  return out;
}

TEST(ExecuteBufferTest, NoDispatchedCallRecordsNothing) {
  ExecuteBuffer buffer;
  // The net of 30 and 20 must vanish too: without a call even the run itself isn't counted in
  // executes.
  auto c = buffer.Finalize("ok", {.in = 30, .out = 20});
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->IsEmpty());
}

TEST(ExecuteBufferTest, OneToolCalledTwiceTakesTheWholeNet) {
  ExecuteBuffer buffer;
  ToolIdentity read = tool("com.example/files");
  buffer.Dispatched(read, {.in = 40, .out = 5}, "ok");
  buffer.Dispatched(read, {.in = 60, .out = 7}, "ok");
  auto c = buffer.Finalize("ok", {.in = 30, .out = 20});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  Counters want;
  // 40 + 60 in and 5 + 7 out. The comparison of the whole value below also fails on any extra
  // point.
  want.execute_tokens[tokenKey("gross", "in", read)] = 100;
  want.execute_tokens[tokenKey("gross", "out", read)] = 12;
  want.execute_tokens[tokenKey("net", "in", read, "measured")] = 30;
  want.execute_tokens[tokenKey("net", "out", read, "measured")] = 20;
  want.calls[{read.source, read.alias, "tool", read.entity, "ok"}] = 2;
  want.executes[{"ok"}] = 1;
  EXPECT_EQ(*c, want);
}

// The call outcome stays on Calls; every token point carries the outcome of the run.
TEST(ExecuteBufferTest, CallOutcomesCountApartFromTheRunsOutcome) {
  ExecuteBuffer buffer;
  ToolIdentity read = tool("s");
  buffer.Dispatched(read, {.in = 3, .out = 1}, "error");
  buffer.Dispatched(read, {.in = 2, .out = 1}, "ok");
  auto c = buffer.Finalize("error", {.in = 4, .out = 4});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->calls.at({"s", "files", "tool", "read", "error"}), 1);
  EXPECT_EQ(c->calls.at({"s", "files", "tool", "read", "ok"}), 1);
  EXPECT_EQ(c->executes.at({"error"}), 1);
  for (const auto& [k, count] : c->execute_tokens) EXPECT_EQ(k.outcome, "error");
  // 3 from the failed call and 2 from the good one: gross isn't kept apart by call outcome.
  EXPECT_EQ(c->execute_tokens.at(tokenKey("gross", "in", read, "", "error")), 5);
}

TEST(ExecuteBufferTest, NetSplitsByLargestRemainder) {
  struct tc {
    std::string name;
    std::vector<std::pair<ToolIdentity, int64_t>> gross_in;
    int64_t net_in;
    std::map<ToolIdentity, int64_t> shares;
    std::string basis;
  };
  // A net of 10 over totals 1, 1 and 1 gives 3 each with remainder 1, and the tenth unit goes to
  // a. In the second row b is dispatched first, but the buffer's map puts a first. In the last row
  // the products are 0, yet both identities keep a point.
  std::vector<tc> cases = {
      {"three equal totals: the leftover goes to the first identity",
       {{tool("a"), 1}, {tool("b"), 1}, {tool("c"), 1}},
       10,
       {{tool("a"), 4}, {tool("b"), 3}, {tool("c"), 3}},
       "apportioned"},
      {"the larger remainder takes the leftover",
       {{tool("b"), 3}, {tool("a"), 5}},
       7,
       {{tool("a"), 4}, {tool("b"), 3}},
       "apportioned"},
      {"a tool with empty results takes no share",
       {{tool("a"), 0}, {tool("b"), 9}},
       5,
       {{tool("b"), 5}},
       "measured"},
      {"no gross at all: no net point, whatever the net", {{tool("a"), 0}}, 500, {}, ""},
      {"a net of 0 still gives each identity its point",
       {{tool("a"), 2}, {tool("b"), 1}},
       0,
       {{tool("a"), 0}, {tool("b"), 0}},
       "apportioned"},
  };
  for (const auto& c : cases) {
    ExecuteBuffer buffer;
    for (const auto& [id, in] : c.gross_in) buffer.Dispatched(id, {.in = in, .out = 0}, "ok");
    auto counters = buffer.Finalize("ok", {.in = c.net_in, .out = 0});
    ASSERT_TRUE(counters.has_value()) << c.name;
    EXPECT_EQ(netShares(*counters, "in"), c.shares) << c.name;
    for (const auto& [k, count] : counters->execute_tokens)
      if (k.kind == kKindNet && k.direction == "in") {
        EXPECT_EQ(k.basis, c.basis) << c.name;
      }
    EXPECT_TRUE(netShares(*counters, "out").empty()) << c.name;
  }
}

TEST(ExecuteBufferTest, ArithmeticFaultsAreRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct tc {
    std::string name;
    std::vector<Tokens> calls;
    Tokens net;
    const base::Error* reason;
    std::string message;
  };
  // Finalize checks the net's sign first, then the gross counts, then net times gross. In the last
  // row the gross, kMax / 2 + 1, fits by itself and doubling it doesn't.
  std::vector<tc> cases = {
      {"negative net",
       {{1, 1}},
       {-1, 0},
       &kErrNegativeCount,
       "savings: counters are not writable: negative count: net in=-1 out=0"},
      {"negative gross",
       {{-3, 0}},
       {1, 1},
       &kErrNegativeCount,
       "savings: counters are not writable: negative count: gross in for \"files\"/\"read\" is -3"},
      {"net times gross beyond range",
       {{0, kMax / 2 + 1}},
       {0, 2},
       &kErrCountOutOfRange,
       fmt::format("savings: counters are not writable: count out of int64 range: net out of 2 "
                   "against a gross total of {}",
                   kMax / 2 + 1)},
  };
  for (const auto& c : cases) {
    ExecuteBuffer buffer;
    for (Tokens t : c.calls) buffer.Dispatched(tool("s"), t, "ok");
    auto counters = buffer.Finalize("ok", c.net);
    ASSERT_FALSE(counters.has_value()) << c.name;
    EXPECT_TRUE(base::Is(counters.error(), kErrCountersNotWritable)) << c.name;
    EXPECT_TRUE(base::Is(counters.error(), *c.reason)) << c.name;
    EXPECT_EQ(counters.error().Message(), c.message) << c.name;
  }
  // Two identities whose gross together leaves the range.
  ExecuteBuffer buffer;
  // Each count fits under its own key, so nothing saturates; it's adding both for the direction
  // that passes the limit. A net of 0 keeps the product check out of it.
  buffer.Dispatched(tool("a"), {.in = kMax, .out = 0}, "ok");
  buffer.Dispatched(tool("b"), {.in = 1, .out = 0}, "ok");
  auto counters = buffer.Finalize("ok", {});
  ASSERT_FALSE(counters.has_value());
  EXPECT_EQ(counters.error().Message(),
            "savings: counters are not writable: count out of int64 range: gross in totals more "
            "than an int64 holds");
}

TEST(ExecuteBufferTest, ConcurrentCallsAreAllCounted) {
  ExecuteBuffer buffer;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&buffer] {
      for (int i = 0; i < 250; ++i) buffer.Dispatched(tool("s"), {.in = 2, .out = 1}, "ok");
    });
  // All threads must be done before Finalize, which counts what has arrived by then. 4 threads of
  // 250 calls give 1000 calls and 2000 tokens in; an update lost between threads would make either
  // smaller.
  for (auto& t : threads) t.join();
  auto c = buffer.Finalize("ok", {.in = 1, .out = 1});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->calls.at({"s", "files", "tool", "read", "ok"}), 1000);
  EXPECT_EQ(c->execute_tokens.at(tokenKey("gross", "in", tool("s"))), 2000);
}

}  // namespace
}  // namespace qov::metrics::savings
