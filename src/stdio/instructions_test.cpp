/*
 * Pins the exact wording of the initialize answer and the conditions under which it is built. Text
 * assembly and the side-index summary are called directly with literal values, the bounded wait is
 * raced against a helper thread, and the middleware runs either in a real server with a connected
 * client or as a bare function around a canned handler. For the middleware to quote a server, its
 * session must be published, its provider set in the querier and its alias committed to the side
 * index. Those three steps are separate, and they come before ConnectClient because the text is
 * built while the handshake is answered.
 */
#include "stdio/instructions.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/client.h"
#include "stdio/testing.h"
#include "testing/base.h"
#include "testing/proxy.h"

namespace qov::stdio {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Patience;
using namespace std::chrono_literals;

// Written out here on purpose: the model reads this text.
const std::string kPreambleHead =
    "QOV is a gateway proxying multiple MCP servers. Add and manage servers with QOV's own "
    "tools \xE2\x80\x94 qov__add_server, qov__enable_server, qov__configure_server, "
    "qov__disable_server, qov__restart_server \xE2\x80\x94 never by editing MCP config files.\n"
    "\n"
    "Downstream tools are reached through qov__execute, a sandbox that runs JavaScript with "
    "callTool() bound to the proxied tools. Use qov__explore first to search the tool catalog; "
    "tool definitions stay server-side and do not enter your context until you choose to return "
    "them. Check health with qov__status; a stopped server's real error is usually in "
    "qov__server_logs.\n"
    "\n"
    "Dashboard: http://127.0.0.1:7531";
// Follows the server list, or the head directly when no server is listed. The blank line before it
// belongs to each expectation, not to this constant.
const std::string kPreambleTail =
    "When the user's task needs a capability no enabled server provides, call qov__discover for "
    "recommendations.\n"
    "\n"
    "Never accept secret values (API keys, tokens, passwords) in chat. Direct users to the "
    "dashboard for secret entry.";
// The two leading newlines are the separator from the text before the paragraph, which is why the
// test below skips two characters before comparing the whole.
const std::string kUIBuilderStart =
    "\n\nUI Builder: tools prefixed ui_builder__. Dashboards are React\n";
const std::string kUIBuilderEnd =
    "own components/ dir wins over the pool for that dashboard \xE2\x80\x94 write a\n"
    "file there to override a shared component.";

// Without summaries the "Enabled servers:" heading goes as well, leaving one blank line between
// head and tail.
TEST(AssembleInstructions, WithoutServersHasNoEnabledList) {
  EXPECT_EQ(AssembleInstructions("http://127.0.0.1:7531", {}, {}),
            kPreambleHead + "\n\n" + kPreambleTail);
}

// The extra line follows the dashboard address after a single newline, so both stay in one block.
TEST(AssembleInstructions, NamesWhereDashboardsRunAfterTheWebAppsAddress) {
  EXPECT_EQ(AssembleInstructions("http://127.0.0.1:7531", {}, {}, "http://localhost:7532"),
            kPreambleHead + "\nDashboards run from: http://localhost:7532\n\n" + kPreambleTail);
}

// The entry with empty instructions gets no heading either. A count of 1 still reads "1 tools",
// and blank lines inside a server's own text are kept.
TEST(AssembleInstructions, ListsServersThenAppendsTheirOwnInstructionsInOrder) {
  std::string text = AssembleInstructions(
      "http://127.0.0.1:7531", {{"docs", "Docs search", 3}, {"notes", "notes", 1}},
      {{"docs", "Use docs first."}, {"empty", ""}, {"notes", "Line one\n\nLine two"}});
  EXPECT_EQ(text, kPreambleHead +
                      "\n\nEnabled servers:\n"
                      "- docs: Docs search (3 tools)\n"
                      "- notes: notes (1 tools)\n"
                      "\n" +
                      kPreambleTail +
                      "\n\n## docs\n\nUse docs first."
                      "\n\n## notes\n\nLine one\n\nLine two");
}

TEST(AssembleInstructions, UIBuilderParagraphOnlyWithItsSummary) {
  std::string with = AssembleInstructions("u", {{"ui_builder", "UI", 1}}, {});
  ASSERT_THAT(with, HasSubstr(kPreambleTail.substr(0, 40)));
  size_t start = with.find(kUIBuilderStart);
  // Must stop the test here: npos + 2 wraps round to 1, and the comparison below would then run on
  // the wrong text.
  ASSERT_NE(start, std::string::npos);
  EXPECT_TRUE(with.ends_with(kUIBuilderEnd));
  EXPECT_EQ(with.substr(start + 2),
            base::testing::SourceText("src/stdio/testdata/ui_builder_paragraph.txt"));

  EXPECT_THAT(AssembleInstructions("u", {{"docs", "d", 1}}, {}), Not(HasSubstr("UI Builder")));
}

// Tool names go in without the alias. The filter is asked about the joined form, so "secret" under
// the alias "one" reaches it as "one__secret".
proxy::ServerCapabilities ToolsRecord(std::vector<std::string> names) {
  proxy::ServerCapabilities r;
  for (auto& n : names) r.tools.push_back(proxy::testing::Tool(n));
  return r;
}

// Of four entries two survive: "hidden" has 2 tools but shows 0, and "none" has no tools. "one"
// counts 2 - 1 = 1 and "plain" counts 2. "plain" is committed before "one", so the expected order
// comes from sorting by alias.
TEST(EnabledServerSummary, CountsToolsTheFilterShows) {
  proxy::SideIndex index;
  ASSERT_FALSE(index.Commit("hidden", 0, ToolsRecord({"a", "b"}), {1, "All hidden"}));
  ASSERT_FALSE(index.Commit("plain", 0, ToolsRecord({"a", "b"}), {1, ""}));
  ASSERT_FALSE(index.Commit("one", 0, ToolsRecord({"shown", "secret"}), {1, "One"}));
  ASSERT_FALSE(index.Commit("none", 0, ToolsRecord({}), {1, "No tools"}));
  proxy::FilterFunc filter = [](proxy::CapabilityType, std::string_view name) {
    bool hide = name.starts_with("hidden__") || name == "one__secret";
    return hide ? proxy::CapabilityVisibility::kHidden : proxy::CapabilityVisibility::kVisible;
  };
  auto summaries = EnabledServerSummaryFromSideIndex(index, filter);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].alias, "one");
  EXPECT_EQ(summaries[0].description, "One");
  EXPECT_EQ(summaries[0].count, 1);
  EXPECT_EQ(summaries[1].alias, "plain");
  EXPECT_EQ(summaries[1].description, "plain") << "an empty description shows the alias";
  EXPECT_EQ(summaries[1].count, 2);

  // Now "hidden" counts too, while "none" is still left out for having no tools: 4 - 1 = 3.
  EXPECT_EQ(EnabledServerSummaryFromSideIndex(index, {}).size(), 3u) << "no filter shows all";
}

// How a wait for enabled servers ends, besides by the servers arriving before it starts.
struct WaitCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and use only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> aliases;
  std::chrono::milliseconds bound;  // under kDiscoveryTimeoutKey
  // What the helper thread does to end the wait. kNothing is for the waits that must end by
  // themselves: no aliases, all present, or the bound passing.
  enum Ender { kNothing, kCommitMissing, kCloseReady, kCancel } ender;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitForEnabled : public ::testing::TestWithParam<WaitCase> {};

// The cases ended by an event have a bound of one hour, so only that event can end them within the
// test's patience. The thread may act before or after the wait begins, and either order must pass.
TEST_P(WaitForEnabled, Returns) {
  const WaitCase& c = GetParam();
  proxy::SideIndex index;
  ASSERT_FALSE(index.Commit("here", 0, ToolsRecord({"t"}), {1, ""}));
  base::Signal ready;
  auto [ctx, cancel] = base::WithCancel(Patience());
  // Layered over the cancellable context, so cancel() still ends the context that the wait
  // receives.
  ctx = ctx.WithValue(proxy::kDiscoveryTimeoutKey, std::chrono::nanoseconds(c.bound));
  std::thread ender([&] {
    switch (c.ender) {
      case WaitCase::kNothing:
        break;
      case WaitCase::kCommitMissing:
        (void)index.Commit("missing", 0, ToolsRecord({"t"}), {1, ""});
        break;
      case WaitCase::kCloseReady:
        ready.Close();
        break;
      case WaitCase::kCancel:
        cancel();
        break;
    }
  });
  // A wait that does not end the way it should runs into the test's own time-out.
  WaitForEnabledServers(ctx, index, c.aliases, &ready);
  // Returned for the reason the case gives, not before it.
  switch (c.ender) {
    // Nothing to check: having returned at all is the result.
    case WaitCase::kNothing:
      break;
    case WaitCase::kCommitMissing:
      EXPECT_TRUE(index.LookupAlias("missing").has_value());
      break;
    case WaitCase::kCloseReady:
      EXPECT_TRUE(ready.Closed());
      break;
    case WaitCase::kCancel:
      EXPECT_TRUE(ctx.Done());
      break;
  }
  // Joined only after the checks. Joining first would let the thread finish its act, and the
  // checks would then pass even for a wait that returned too early. The checks are EXPECTs because
  // leaving the function before this join would destroy a joinable thread, which terminates the
  // program.
  ender.join();
}

// "here" is committed before each wait and "missing" only by kCommitMissing; no case ever commits
// "never". The last argument turns the case name into the test name, as in
// Cases/WaitForEnabled.Returns/BoundPasses.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForEnabled,
    ::testing::Values(
        WaitCase{"NoAliases", {}, 1h, WaitCase::kNothing},
        WaitCase{"AllPresent", {"here"}, 1h, WaitCase::kNothing},
        WaitCase{"MissingOneArrives", {"here", "missing"}, 1h, WaitCase::kCommitMissing},
        WaitCase{"DiscoveryReadyCloses", {"here", "never"}, 1h, WaitCase::kCloseReady},
        WaitCase{"BoundPasses", {"never"}, 50ms, WaitCase::kNothing},
        WaitCase{"ContextEnds", {"never"}, 1h, WaitCase::kCancel}),
    [](const auto& info) { return std::string(info.param.name); });

// A downstream server whose handshake carries `instructions`, published through a real
// session provider.
struct Instructed {
  // The alias is copied into the options, not moved, because the provider is created from it
  // afterwards.
  Instructed(std::string alias, std::string instructions)
      : server([&] {
          mcp::ServerOptions o;
          o.info = {alias, "1.0.0", ""};
          o.capabilities.tools = true;
          o.instructions = std::move(instructions);
          return o;
        }()),
        provided(proxy::testing::NewProvided(alias, restarter)) {}
  // Kept apart from the constructor so that a test can have a provider without a session. A failed
  // ASSERT leaves only this method, not the test that called it.
  void Publish() {
    provided.writer = provided.issuer->IssueWriter("");
    ASSERT_NE(provided.writer->Publish(testing::ConnectClient(server)), 0u);
  }
  mcp::Server server;
  // Must stay declared before `provided`: members are initialised in declaration order, and
  // `provided` is built from this pointer.
  std::shared_ptr<proxy::testing::ChannelRestarter> restarter =
      std::make_shared<proxy::testing::ChannelRestarter>();
  proxy::testing::Provided provided;
};

// Five aliases are in the index, but only two may get a section: "blank" said nothing, "waiting"
// has no session to give, and "noprovider" is unknown to the querier. The last still appears in
// the enabled list, which is drawn from the index.
TEST(InstructionsMiddleware, AddsServersInstructionsInAliasOrderSkippingThoseWithout) {
  auto index = std::make_shared<proxy::SideIndex>();
  auto querier = std::make_shared<proxy::testing::MapQuerier>();
  Instructed docs("docs", "Search docs before answering.");
  Instructed blank("blank", "");
  Instructed waiting("waiting", "never seen");  // never publishes a session
  Instructed apps("apps", "Apps first.");
  docs.Publish();
  blank.Publish();
  apps.Publish();
  querier->Set("docs", docs.provided.provider);
  querier->Set("blank", blank.provided.provider);
  querier->Set("waiting", waiting.provided.provider);
  querier->Set("apps", apps.provided.provider);
  for (std::string alias : {"docs", "blank", "waiting", "apps", "noprovider"})
    ASSERT_FALSE(index->Commit(alias, 0, ToolsRecord({"t"}), {1, ""}));

  mcp::ServerOptions o;
  o.info = {"qov", "2026.6", ""};
  mcp::Server server(o);
  server.AddReceivingMiddleware(NewInstructionsMiddleware({
      .side_index = index,
      .enabled_aliases =
          [] {
            // Names only the servers to wait for. Both are already committed, so that wait ends at
            // once, and the list does not restrict which servers the text mentions.
            return std::vector<std::string>{"apps", "docs"};
          },
      .discovery_ready = nullptr,
      .querier = querier,
      .filter = {},
      .dashboard_url = "http://127.0.0.1:7531",
  }));
  auto client = testing::ConnectClient(server);
  ASSERT_NE(client, nullptr);
  const std::string& text = client->Initialize().instructions;
  EXPECT_THAT(text, HasSubstr("- apps: apps (1 tools)\n"));
  EXPECT_THAT(text, HasSubstr("- noprovider: noprovider (1 tools)\n"));
  // Matching from the preamble's tail to the very end shows that no other section stands before,
  // between or after these two.
  EXPECT_TRUE(text.ends_with(kPreambleTail + "\n\n## apps\n\nApps first."
                                             "\n\n## docs\n\nSearch docs before answering."))
      << text;
}

// Stands in front of a real provider and holds every acquisition until all servers of
// the test have asked for their session (or the test's deadline passes).
class RendezvousProvider final : public lifecycle::SessionProvider {
 public:
  // Keeps references to the rendezvous and the counter, so both must outlive the provider.
  RendezvousProvider(std::shared_ptr<lifecycle::SessionProvider> inner,
                     base::testing::Rendezvous& all, base::Context deadline,
                     std::atomic<size_t>& overlapped)
      : inner_(std::move(inner)),
        all_(all),
        deadline_(std::move(deadline)),
        overlapped_(overlapped) {}
  base::Result<lifecycle::SessionSample> AcquireClientSession(const base::Context& ctx) override {
    // Waits on the test's deadline and not on `ctx`, so the end of `ctx` does not release a caller
    // early. The counter is atomic because the acquisitions run on different threads.
    if (all_.Arrive(deadline_)) ++overlapped_;
    return inner_->AcquireClientSession(ctx);
  }
  // Peeking does not count as an arrival, so it can neither complete the rendezvous nor block.
  lifecycle::SessionSample PeekClientSession() const override {
    return inner_->PeekClientSession();
  }

 private:
  std::shared_ptr<lifecycle::SessionProvider> inner_;
  base::testing::Rendezvous& all_;
  base::Context deadline_;
  std::atomic<size_t>& overlapped_;
};

// The session waits of the servers overlap: each acquisition here returns only once all
// of them have begun. Made one after another, the first would wait out the shared
// deadline and the test fails (after 10 s) instead of hanging. The sections keep the
// aliases' order whichever wait ends first.
TEST(InstructionsMiddleware, CollectsTheServersInstructionsConcurrentlyInAliasOrder) {
  // Exactly as many servers as may be waited for at once. With a ninth, the eight running waits
  // would hold their places for an arrival that could not begin until one of them ended.
  constexpr size_t kServers = kInstructionsConcurrency;
  auto index = std::make_shared<proxy::SideIndex>();
  auto querier = std::make_shared<proxy::testing::MapQuerier>();
  base::testing::Rendezvous all_asked(kServers);
  const base::Context deadline = Patience(10s);
  std::atomic<size_t> overlapped{0};
  // Held by pointer so that each server keeps its address while the vector grows, after a client
  // has already connected to it.
  std::vector<std::unique_ptr<Instructed>> servers;
  std::string want;
  for (size_t i = 0; i < kServers; ++i) {
    // One digit is enough for 0 to 7, so alias order equals loop order; "s10" would sort before
    // "s2" and break `want`.
    const std::string alias = "s" + std::to_string(i);
    servers.push_back(std::make_unique<Instructed>(alias, "Said by " + alias + "."));
    servers.back()->Publish();
    querier->Set(alias, std::make_shared<RendezvousProvider>(servers.back()->provided.provider,
                                                             all_asked, deadline, overlapped));
    ASSERT_FALSE(index->Commit(alias, 0, ToolsRecord({"t"}), {1, ""}));
    want += "\n\n## " + alias + "\n\nSaid by " + alias + ".";
  }

  mcp::ServerOptions o;
  o.info = {"qov", "2026.6", ""};
  mcp::Server server(o);
  // With no enabled_aliases there is no wait for the index. The sections are expected all the
  // same, so the servers asked do not come from that list.
  server.AddReceivingMiddleware(NewInstructionsMiddleware({
      .side_index = index,
      .enabled_aliases = {},
      .discovery_ready = nullptr,
      .querier = querier,
      .filter = {},
      .dashboard_url = "http://127.0.0.1:7531",
  }));
  auto client = testing::ConnectClient(server);
  ASSERT_NE(client, nullptr);
  // An acquisition released by the deadline is not counted, so a total of 8 means that all of them
  // were waiting together.
  EXPECT_EQ(overlapped.load(), kServers);
  const std::string& text = client->Initialize().instructions;
  EXPECT_TRUE(text.ends_with(kPreambleTail + want)) << text;
}

// Calls the middleware without a server, so the handler behind it can return whatever the case
// needs.
TEST(InstructionsMiddleware, PassesOtherMessagesAndFailuresThrough) {
  auto index = std::make_shared<proxy::SideIndex>();
  mcp::ReceivingMiddleware mw = NewInstructionsMiddleware({.side_index = index});
  const base::Error failed = base::Error::New("refused");
  struct Case {
    std::string method;
    base::Result<base::json::RawJson> next;
  };
  // In turn: a failed initialize, a success whose body is not an initialize result, and another
  // method whose body does carry protocolVersion. The last shows that the method decides, not the
  // shape of the answer.
  std::vector<Case> cases = {
      {"initialize", base::Fail(failed)},
      {"initialize", base::json::RawJson(R"({"not":"an initialize result"})")},
      {"tools/list", base::json::RawJson(R"({"protocolVersion":"2025-11-25","tools":[]})")},
  };
  for (const Case& c : cases) {
    mcp::MethodHandler h = mw([&](const base::Context&, mcp::ServerRequest&) { return c.next; });
    mcp::ServerRequest req{.session = nullptr, .method = c.method, .params = "{}", .id = "1"};
    base::Result<base::json::RawJson> got = h(Patience(), req);
    // Stops here on a mismatch, because the comparison below dereferences both results.
    ASSERT_EQ(got.has_value(), c.next.has_value()) << c.method;
    if (got)
      EXPECT_EQ(*got, *c.next) << c.method;
    else
      EXPECT_TRUE(got.error().SameAs(failed));
  }
}

}  // namespace
}  // namespace qov::stdio
