/*
 * Exercises the forwarding of records to client sessions, using a fake session that stores what it
 * was sent and can be told to fail. The tests cover the level mapping in both directions, the
 * skipped formatting when nobody listens, and the state shared between a handler and those derived
 * from it. Most call Handle directly through a small helper, which bypasses the threshold; those
 * that go through a Logger apply it. The last one logs from several threads to catch mixed lines.
 */
#include "logging/mcp_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "logging/logger.h"

namespace qov::logging {
namespace {

const base::ContextKey<std::string> kTraceKey{"trace"};

class FakeSession final : public LogNotifier {
 public:
  struct Sent {
    std::string level, logger, data, trace;
  };
  explicit FakeSession(bool fail = false) : fail_(fail) {}
  base::Error SendLog(const base::Context& ctx, std::string_view level, std::string_view logger,
                      std::string_view data) override {
    // The handler sends with no lock of its own held, so several threads can be in here at once
    // and the fake has to guard its list.
    std::lock_guard lock(mu_);
    const std::string* trace = ctx.Value(kTraceKey);
    // The views are copied into strings because the text they point to belongs to the caller and
    // may be gone after the call.
    sent_.push_back(
        {std::string(level), std::string(logger), std::string(data), trace ? *trace : ""});
    // The message is stored before the failure is reported, so a failing session still shows that
    // it was tried.
    return fail_ ? base::Error::New("session gone") : base::Error{};
  }
  std::vector<Sent> Messages() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so a test can walk it without holding the mutex.
    return sent_;
  }

 private:
  const bool fail_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// Counts how often records are formatted.
class CountingFormatter final : public Formatter {
 public:
  explicit CountingFormatter(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
  void Append(std::string& out, const Record& r) const override {
    // The counter is shared through a pointer, so formatting by derived formatters adds to the
    // same number.
    ++*n_;
    NewTextFormatter()->Append(out, r);
  }
  // Attributes are dropped and only the counter is passed on, so this formatter suits tests that
  // count and not those that compare derived text.
  std::shared_ptr<const Formatter> WithAttrs(const std::vector<Attr>&) const override {
    return std::make_shared<CountingFormatter>(n_);
  }
  std::shared_ptr<const Formatter> WithGroup(std::string_view) const override {
    return std::make_shared<CountingFormatter>(n_);
  }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

// Calls Handle without asking Enabled first, as Logger would, so a record below the threshold is
// still sent. The time stays at its default, which the text format leaves out, and the lines can
// be compared exactly.
base::Error handle(const Handler& h, Level level, std::string msg, std::vector<Attr> attrs = {},
                   const base::Context& ctx = {}) {
  return h.Handle(ctx, Record{{}, level, std::move(msg), std::move(attrs)});
}

TEST(SlogLevelTest, MapsMcpNames) {
  // Besides the known names, the table holds near misses: "warn", "INFO" and the empty string all
  // give kDebug.
  struct Case {
    const char* name;
    Level level;
  } cases[] = {
      {"debug", Level::kDebug},  {"info", Level::kInfo},       {"notice", Level::kInfo},
      {"warning", Level::kWarn}, {"error", Level::kError},     {"critical", Level::kError},
      {"alert", Level::kError},  {"emergency", Level::kError}, {"warn", Level::kDebug},
      {"INFO", Level::kDebug},   {"", Level::kDebug},
  };
  for (const auto& c : cases) EXPECT_EQ(SlogLevel(c.name), c.level) << c.name;
}

TEST(MCPHandlerTest, NothingIsFormattedWithoutSessions) {
  auto formatted = std::make_shared<std::atomic<int>>(0);
  MCPHandler h(Level::kWarn, std::make_shared<CountingFormatter>(formatted));
  // Having no session counts as success: the record is dropped and no error is returned.
  EXPECT_TRUE(handle(h, Level::kError, "lost").Ok());
  EXPECT_EQ(*formatted, 0);

  auto s = std::make_shared<FakeSession>();
  h.Add(s);
  h.Add(s);  // a set: once is enough
  auto t = std::make_shared<FakeSession>();
  h.Add(t);
  EXPECT_TRUE(handle(h, Level::kError, "kept").Ok());
  EXPECT_EQ(*formatted, 1);  // once, however many sessions
  EXPECT_EQ(s->Messages().size(), 1u);
  EXPECT_EQ(t->Messages().size(), 1u);

  // Uses both Remove overloads, one with the shared pointer and one with the raw pointer; each
  // finds the session by address.
  h.Remove(s);
  h.Remove(t.get());
  EXPECT_TRUE(handle(h, Level::kError, "lost again").Ok());
  EXPECT_EQ(*formatted, 1);
  EXPECT_EQ(s->Messages().size(), 1u);  // earlier records are not replayed either
}

TEST(MCPHandlerTest, SendsTheTextLineWithTheMcpLevel) {
  auto h = NewMCPHandler(Level::kWarn);
  auto s = std::make_shared<FakeSession>();
  h->Add(s);
  EXPECT_FALSE(h->Enabled(Level::kInfo));
  EXPECT_TRUE(h->Enabled(Level::kWarn));
  // The same path a client's level change takes: the name is mapped to a level, then stored as the
  // threshold.
  h->SetLevel(SlogLevel("debug"));
  EXPECT_EQ(h->CurrentLevel(), Level::kDebug);
  EXPECT_TRUE(h->Enabled(Level::kDebug));

  // Checks the boundaries: kWarn - 1 is still "info", kError - 1 is still "warning", and anything
  // from kError up is "error". Debug records go out as "info" too.
  struct Case {
    Level level;
    const char* mcp;
  } cases[] = {
      {Level::kDebug, "info"},      {Level::kInfo, "info"},         {Level::kWarn - 1, "info"},
      {Level::kWarn, "warning"},    {Level::kError - 1, "warning"}, {Level::kError, "error"},
      {Level::kError + 4, "error"},
  };
  for (const auto& c : cases) ASSERT_TRUE(handle(*h, c.level, "m").Ok());
  auto sent = s->Messages();
  // One message per case in the order sent, which lets the loop below match them by index.
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].level, cases[i].mcp) << LevelName(cases[i].level);
    EXPECT_EQ(sent[i].logger, "qov.operational");
  }
  EXPECT_EQ(sent[0].data, "level=DEBUG msg=m\n");
}

TEST(MCPHandlerTest, CriticalThresholdAdmitsOnlyErrors) {
  auto h = NewMCPHandler(Level::kWarn);
  // "critical" maps to kError, so warnings no longer pass.
  h->SetLevel(SlogLevel("critical"));
  EXPECT_FALSE(h->Enabled(Level::kWarn));
  EXPECT_TRUE(h->Enabled(Level::kError));
  auto s = std::make_shared<FakeSession>();
  h->Add(s);
  // Going through Logger brings the threshold into play: Warn stops at Enabled and never reaches
  // Handle, which leaves one message.
  Logger(h).Error("failed");
  Logger(h).Warn("not sent");
  auto sent = s->Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].level, "error");
}

TEST(MCPHandlerTest, DerivedHandlersShareSessionsLevelAndBuffer) {
  auto root = NewMCPHandler(Level::kWarn);
  // Attributes come before the group, so `component` stays unprefixed while `n`, logged later,
  // becomes `req.n`.
  auto derived = root->WithAttrs({String("component", "proxy")})->WithGroup("req");
  auto s = std::make_shared<FakeSession>();
  root->Add(s);  // added after deriving
  root->SetLevel(Level::kInfo);
  EXPECT_TRUE(derived->Enabled(Level::kInfo));

  auto ctx = base::Context::Background().WithValue(kTraceKey, std::string("t-9"));
  EXPECT_TRUE(handle(*derived, Level::kInfo, "retry", {Int("n", 2)}, ctx).Ok());
  // The root has its own formatter, so its line shows neither the component nor the group of the
  // derived handler.
  EXPECT_TRUE(handle(*root, Level::kWarn, "plain").Ok());
  auto sent = s->Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, "level=INFO msg=retry component=proxy req.n=2\n");
  EXPECT_EQ(sent[0].trace, "t-9");
  EXPECT_EQ(sent[1].data, "level=WARN msg=plain\n");

  static_cast<MCPHandler*>(root.get())->Remove(s);
  // The session was removed through the root, yet the derived handler stops sending too, because
  // both use one session list.
  EXPECT_TRUE(handle(*derived, Level::kError, "gone").Ok());
  EXPECT_EQ(s->Messages().size(), 2u);
}

TEST(MCPHandlerTest, AFailingSessionDoesNotStopTheNext) {
  auto h = NewMCPHandler(Level::kWarn);
  auto bad = std::make_shared<FakeSession>(/*fail=*/true);
  auto good = std::make_shared<FakeSession>();
  // The failing session is added first because sends follow the order of adding; the other way
  // round, stopping at the failure would go unnoticed.
  h->Add(bad);
  h->Add(good);
  EXPECT_TRUE(handle(*h, Level::kError, "boom").Ok());
  EXPECT_EQ(bad->Messages().size(), 1u);
  ASSERT_EQ(good->Messages().size(), 1u);
  EXPECT_EQ(good->Messages()[0].data, "level=ERROR msg=boom\n");
}

TEST(MCPHandlerTest, ConcurrentDerivedHandlersSendWholeLines) {
  auto root = NewMCPHandler(Level::kWarn);
  auto s = std::make_shared<FakeSession>();
  root->Add(s);
  std::vector<std::thread> threads;
  // Each thread derives its own handler, but all of them format into the one shared buffer. 6
  // threads with 100 records each give the 600 messages expected below.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([log = Logger(root).Component("c" + std::to_string(t)), t] {
      for (int i = 0; i < 100; ++i) log.Warn("w", Int("t", t), Int("i", i));
    });
  for (auto& t : threads) t.join();
  auto sent = s->Messages();
  ASSERT_EQ(sent.size(), 600u);
  for (const auto& m : sent) {
    // component and t were logged together, so a mixed buffer would split them.
    auto c = m.data.substr(m.data.find("component=c") + 11, 1);
    // "component=c" is 11 characters long, so `c` holds the single digit after it. For thread 3
    // the line must contain " t=3 "; the closing space is there because `i` follows `t`.
    EXPECT_NE(m.data.find(" t=" + c + " "), std::string::npos) << m.data;
    // The first newline must also be the last character, so a message holds exactly one complete
    // line.
    EXPECT_EQ(m.data.find('\n'), m.data.size() - 1) << m.data;
  }
}

}  // namespace
}  // namespace qov::logging
