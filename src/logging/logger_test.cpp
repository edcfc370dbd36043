/*
 * Tests the logger from both sides: what it passes to its handler, and what finally comes out as
 * text. A recording handler keeps level checks, records, context values and derived attributes in
 * a shared state that the tests inspect afterwards, while one test runs a real line handler into a
 * string writer. The last test swaps the process-wide logger and has to put the old one back.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"

namespace qov::logging {
namespace {

// Records what the logger asks and hands over.
class RecordingHandler final : public Handler {
 public:
  // Shared by a handler and those derived from it, so a test sees calls made through any of them
  // in one place.
  struct Seen {
    std::mutex mu;
    int enabled_calls = 0;
    std::vector<Record> records;
    std::vector<std::string> ctx_values;
    std::vector<std::vector<Attr>> with_attrs;
  };
  RecordingHandler(Level level, std::shared_ptr<Seen> seen) : level_(level), seen_(seen) {}

  bool Enabled(Level level) const override {
    std::lock_guard lock(seen_->mu);
    // Counted before the comparison, so rejected levels are included.
    ++seen_->enabled_calls;
    return level >= level_;
  }
  base::Error Handle(const base::Context& ctx, const Record& r) const override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    std::lock_guard lock(seen_->mu);
    seen_->with_attrs.push_back(attrs);
    // The attributes are noted but not merged into later records, so tests look for them in
    // `with_attrs` and not in `records`.
    return std::make_shared<RecordingHandler>(level_, seen_);
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) const override {
    return std::make_shared<RecordingHandler>(level_, seen_);
  }

 private:
  Level level_;
  std::shared_ptr<Seen> seen_;
};

const base::ContextKey<std::string> kRequestKey{"request"};

// Defined after the class because it uses `kRequestKey`, which is declared between the two.
base::Error RecordingHandler::Handle(const base::Context& ctx, const Record& r) const {
  std::lock_guard lock(seen_->mu);
  seen_->records.push_back(r);
  const std::string* v = ctx.Value(kRequestKey);
  // A missing value is stored as an empty string, which keeps `ctx_values` at the same index as
  // `records`.
  seen_->ctx_values.push_back(v ? *v : "");
  return {};
}

TEST(LoggerTest, BuildsNoRecordBelowTheLevel) {
  auto seen = std::make_shared<RecordingHandler::Seen>();
  Logger log(std::make_shared<RecordingHandler>(Level::kWarn, seen));
  log.Debug("d", Int("n", 1));
  log.Info("i");
  EXPECT_TRUE(seen->records.empty());
  // One level check per call and no record: Log returns before it builds the attribute list or
  // reaches emit.
  EXPECT_EQ(seen->enabled_calls, 2);

  auto before = std::chrono::system_clock::now();
  log.Warn("w", String("k", "v"), Int("n", 2));
  log.Error("e");
  ASSERT_EQ(seen->records.size(), 2u);
  const Record& w = seen->records[0];
  EXPECT_EQ(w.level, Level::kWarn);
  EXPECT_EQ(w.msg, "w");
  ASSERT_EQ(w.attrs.size(), 2u);
  EXPECT_EQ(w.attrs[0].key, "k");
  EXPECT_EQ(*w.attrs[0].value.If<std::string>(), "v");
  // The integer is read back as int64_t although a plain int was passed to Int; `If` gives a
  // pointer, dereferenced here.
  EXPECT_EQ(*w.attrs[1].value.If<int64_t>(), 2);
  EXPECT_GE(w.time, before);  // stamped when logged
  EXPECT_EQ(seen->records[1].level, Level::kError);
}

TEST(LoggerTest, LogHandsTheContextOn) {
  auto seen = std::make_shared<RecordingHandler::Seen>();
  Logger log(std::make_shared<RecordingHandler>(Level::kDebug, seen));
  auto ctx = base::Context::Background().WithValue(kRequestKey, std::string("r-1"));
  // Levels are compared as numbers, so a value between two named levels passes the threshold and
  // arrives unchanged.
  log.Log(ctx, Level::kInfo + 2, "between", Bool("b", true));
  log.Log(ctx, Level::kDebug - 1, "below");  // under the handler's level
  // A ready-made vector goes to the non-template overload, so its two elements arrive as two
  // attributes.
  log.Log(ctx, Level::kError, "list", std::vector<Attr>{Int("a", 1), Int("b", 2)});
  ASSERT_EQ(seen->records.size(), 2u);
  EXPECT_EQ(seen->records[0].level, Level::kInfo + 2);
  EXPECT_EQ(seen->ctx_values[0], "r-1");
  EXPECT_EQ(seen->records[1].attrs.size(), 2u);
}

TEST(LoggerTest, DerivedLoggersCarryTheirAttributes) {
  auto writer = std::make_shared<base::StringWriter>();
  Logger root(std::make_shared<LineHandler>(NewTextFormatter(), Level::kInfo,
                                            std::vector<std::shared_ptr<base::Writer>>{writer}));
  Logger secrets = root.Component("secrets");
  secrets.Info("secret backend selected", String("backend", "file"));
  // The order of derivation decides the prefix: `attempt` is attached before the group opens and
  // stays bare, while `path` is logged afterwards and becomes `op.path`.
  secrets.With(Int("attempt", 2)).WithGroup("op").Warn("retrying", String("path", "/a b"));
  // Logged last through the root to show that deriving left the parent without `component`.
  root.Info("plain");

  std::string text = writer->Text();
  std::vector<std::string> lines;
  // Only text that ends in a newline counts as a line, so an unterminated remainder would make the
  // count below fall short.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 3u) << text;
  // Drops the leading time, which differs on each run; the + 1 skips the space before `level=`.
  auto tail = [](const std::string& l) { return l.substr(l.find(" level=") + 1); };
  EXPECT_EQ(tail(lines[0]),
            "level=INFO msg=\"secret backend selected\" component=secrets backend=file");
  EXPECT_EQ(tail(lines[1]), "level=WARN msg=retrying component=secrets attempt=2 op.path=\"/a b\"");
  EXPECT_EQ(tail(lines[2]), "level=INFO msg=plain");
  EXPECT_EQ(lines[0].rfind("time=", 0), 0u);
}

TEST(LoggerTest, WithNothingDerivesNothing) {
  auto seen = std::make_shared<RecordingHandler::Seen>();
  Logger log(std::make_shared<RecordingHandler>(Level::kDebug, seen));
  // Comparing handler pointers proves that no new handler was made: an empty list or name returns
  // a copy of the same logger.
  EXPECT_EQ(log.With().Handler(), log.Handler());
  EXPECT_EQ(log.WithGroup("").Handler(), log.Handler());
  log.Component("proxy");
  // The one entry comes from Component; the empty With above never reached the handler.
  ASSERT_EQ(seen->with_attrs.size(), 1u);
  EXPECT_EQ(seen->with_attrs[0][0].key, "component");
  EXPECT_EQ(*seen->with_attrs[0][0].value.If<std::string>(), "proxy");
}

TEST(LoggerTest, DiscardAndNullHandlersDropEverything) {
  for (const Logger& log : {Logger(), Logger::Discard(), Logger(nullptr)}) {
    // Even a level 100 above kError is refused, so the discarding handler has no threshold that a
    // high level could pass.
    EXPECT_FALSE(log.Enabled(Level::kError + 100));
    log.Error("dropped", Int("n", 1));  // must not crash
    EXPECT_FALSE(log.Component("x").Enabled(Level::kError));
  }
}

TEST(LoggerTest, SetDefaultReplacesTheProcessLogger) {
  // Kept for restoring at the end; otherwise later tests in this process would log into this
  // test's handler.
  Logger saved = Default();
  EXPECT_TRUE(saved.Enabled(Level::kInfo));  // the initial one writes INFO to stderr
  EXPECT_FALSE(saved.Enabled(Level::kDebug));

  auto seen = std::make_shared<RecordingHandler::Seen>();
  Logger mine(std::make_shared<RecordingHandler>(Level::kDebug, seen));
  SetDefault(mine);
  // Default returns a copy of the logger, but copies share the handler, so the pointers match.
  EXPECT_EQ(Default().Handler(), mine.Handler());
  Default().Debug("via default");
  EXPECT_EQ(seen->records.size(), 1u);
  SetDefault(saved);
  EXPECT_EQ(Default().Handler(), saved.Handler());
}

}  // namespace
}  // namespace qov::logging
