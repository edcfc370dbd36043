/*
 * Checks the fan-out with real line handlers that write into string buffers, so the expectations
 * are the exact text a child produced. A handler that fails on purpose shows that an error stays
 * with its child. Records get a zero time, which keeps the time field out of the expected lines.
 */
#include "logging/multi_handler.h"

#include <gtest/gtest.h>

#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"

namespace qov::logging {
namespace {

// A child whose Handle always fails, counting the calls.
class FailingHandler final : public Handler {
 public:
  // The counter is shared with the test and with derived copies, so the test can read it after
  // handing the handler over.
  explicit FailingHandler(std::shared_ptr<int> calls) : calls_(std::move(calls)) {}
  bool Enabled(Level) const override { return true; }
  base::Error Handle(const base::Context&, const Record&) const override {
    ++*calls_;
    return base::Error::New("child failed");
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override {
    return std::make_shared<FailingHandler>(calls_);
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) const override {
    return std::make_shared<FailingHandler>(calls_);
  }

 private:
  std::shared_ptr<int> calls_;
};

struct Child {
  // Declared before handler because members initialise in declaration order and handler's
  // initialiser reads out.
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  std::shared_ptr<Handler> handler;
  explicit Child(Level level)
      : handler(std::make_shared<LineHandler>(NewTextFormatter(), level,
                                              std::vector<std::shared_ptr<base::Writer>>{out})) {}
};

base::Error handle(const Handler& h, Level level, std::string msg) {
  return h.Handle({}, Record{{}, level, std::move(msg), {}});
}

TEST(MultiHandlerTest, EachChildGetsWhatItsLevelAdmits) {
  Child debug(Level::kDebug), error(Level::kError);
  MultiHandler multi({debug.handler, error.handler});
  EXPECT_TRUE(multi.Enabled(Level::kDebug));
  // This is -5, below the lowest threshold of the two children (-4), so neither admits it.
  EXPECT_FALSE(multi.Enabled(Level::kDebug - 1));
  EXPECT_TRUE(handle(multi, Level::kInfo, "info").Ok());
  EXPECT_TRUE(handle(multi, Level::kError, "error").Ok());
  EXPECT_EQ(debug.out->Text(), "level=INFO msg=info\nlevel=ERROR msg=error\n");
  EXPECT_EQ(error.out->Text(), "level=ERROR msg=error\n");

  MultiHandler none({});
  EXPECT_FALSE(none.Enabled(Level::kError));
}

TEST(MultiHandlerTest, AFailingChildDoesNotStopTheNext) {
  auto calls = std::make_shared<int>(0);
  Child after(Level::kInfo);
  // The failing child comes first, so output from the second proves that the loop went on past the
  // error.
  MultiHandler multi({std::make_shared<FailingHandler>(calls), after.handler});
  EXPECT_TRUE(handle(multi, Level::kWarn, "w").Ok());
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(after.out->Text(), "level=WARN msg=w\n");
}

TEST(MultiHandlerTest, DerivedHandlersDeriveEveryChild) {
  Child a(Level::kInfo), b(Level::kInfo);
  MultiHandler multi({a.handler, b.handler});
  // The group opens after component was added, so component keeps its plain key and only the
  // record's n becomes g.n.
  auto derived = multi.WithAttrs({String("component", "x")})->WithGroup("g");
  EXPECT_TRUE(derived->Handle({}, Record{{}, Level::kInfo, "m", {Int("n", 1)}}).Ok());
  EXPECT_EQ(a.out->Text(), "level=INFO msg=m component=x g.n=1\n");
  EXPECT_EQ(b.out->Text(), a.out->Text());
}

}  // namespace
}  // namespace qov::logging
