#include "telemetry/batch_span_processor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/scope_exit.h"
#include "testing/telemetry.h"

namespace qov::telemetry {
namespace {

using testing::FakeSpanExporter;
using namespace std::chrono_literals;

SpanData named(std::string name) {
  SpanData s;
  s.name = std::move(name);
  return s;
}

std::vector<std::string> names(const std::vector<SpanData>& batch) {
  std::vector<std::string> out;
  for (const SpanData& s : batch) out.push_back(s.name);
  return out;
}

TEST(BatchSpanProcessorTest, ShutdownSendsEverythingQueuedInBatchesInOrder) {
  auto state = std::make_shared<FakeSpanExporter::State>();
  BatchSpanProcessor bsp(
      std::make_unique<FakeSpanExporter>(state),
      {.max_queue_size = 100, .max_export_batch_size = 2, .schedule_delay = std::chrono::hours(1)});
  for (const char* n : {"a", "b", "c", "d", "e"}) bsp.OnEnd(named(n));
  ASSERT_FALSE(bsp.Shutdown(base::Context::Background()));
  std::vector<std::string> all;
  for (auto& b : state->batches) {
    EXPECT_LE(b.size(), 2u);
    for (auto& n : names(b)) all.push_back(n);
  }
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(state->shut_down);
  // Nothing is taken after shutdown, and a second shutdown is a no-op.
  bsp.OnEnd(named("late"));
  EXPECT_FALSE(bsp.Shutdown(base::Context::Background()));
  size_t total = 0;
  for (auto& b : state->batches) total += b.size();
  EXPECT_EQ(total, 5u);
}

TEST(BatchSpanProcessorTest, ScheduleDelaySendsAPartialBatchWithoutShutdown) {
  auto state = std::make_shared<FakeSpanExporter::State>();
  BatchSpanProcessor bsp(
      std::make_unique<FakeSpanExporter>(state),
      {.max_queue_size = 100, .max_export_batch_size = 50, .schedule_delay = 20ms});
  bsp.OnEnd(named("only"));
  ASSERT_TRUE(state->WaitFor([&] { return !state->batches.empty(); }));
  EXPECT_EQ(names(state->batches[0]), std::vector<std::string>{"only"});
}

TEST(BatchSpanProcessorTest, FullQueueDropsNewSpansInsteadOfBlocking) {
  auto state = std::make_shared<FakeSpanExporter::State>();
  state->hang = true;
  BatchSpanProcessor bsp(
      std::make_unique<FakeSpanExporter>(state),
      {.max_queue_size = 2, .max_export_batch_size = 1, .schedule_delay = std::chrono::hours(1)});
  bsp.OnEnd(named("taken"));  // the worker takes it and hangs in the export
  ASSERT_TRUE(state->WaitFor([&] { return state->exports_started == 1; }));
  for (const char* n : {"q1", "q2", "dropped1", "dropped2"}) bsp.OnEnd(named(n));
  {
    std::lock_guard lock(state->mu);
    state->hang = false;
  }
  // The hanging export ends with the shutdown's deadline; what was queued still goes.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  base::Error err = bsp.Shutdown(ctx);
  cancel();
  std::vector<std::string> sent;
  for (auto& b : state->batches)
    for (auto& n : names(b)) sent.push_back(n);
  EXPECT_EQ(sent, (std::vector<std::string>{"q1", "q2"}));
  EXPECT_TRUE(base::Is(err, base::kErrDeadlineExceeded)) << err.Message();
}

TEST(BatchSpanProcessorTest, ShutdownBoundedByItsContextAbortsAHangingExport) {
  auto state = std::make_shared<FakeSpanExporter::State>();
  state->hang = true;
  BatchSpanProcessor bsp(
      std::make_unique<FakeSpanExporter>(state),
      {.max_queue_size = 10, .max_export_batch_size = 10, .schedule_delay = std::chrono::hours(1)});
  bsp.OnEnd(named("stuck"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  base::Error err = bsp.Shutdown(ctx);
  cancel();
  EXPECT_TRUE(base::Is(err, base::kErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(state->exports_started, 1);
}

TEST(BatchSpanProcessorTest, BackgroundFailuresGoToTheErrorHandler) {
  auto state = std::make_shared<FakeSpanExporter::State>();
  state->fail_with = base::Error::New("collector said no");
  std::mutex mu;
  std::vector<std::string> errors;
  BatchSpanProcessor bsp(std::make_unique<FakeSpanExporter>(state),
                         {.max_queue_size = 10,
                          .max_export_batch_size = 1,
                          .schedule_delay = std::chrono::hours(1),
                          .on_error = [&](const base::Error& e) {
                            std::lock_guard lock(mu);
                            errors.push_back(e.Message());
                          }});
  bsp.OnEnd(named("x"));  // a full batch leaves at once
  ASSERT_TRUE(state->WaitFor([&] { return !state->batches.empty(); }));
  EXPECT_FALSE(bsp.Shutdown(base::Context::Background()));
  std::lock_guard lock(mu);
  EXPECT_EQ(errors, std::vector<std::string>{"collector said no"});
}

TEST(BatchSpanProcessorTest, OptionsFromEnvironment) {
  struct Case {
    const char* queue;
    const char* batch;
    const char* delay;
    const char* timeout;
    size_t want_queue, want_batch;
    int64_t want_delay_ms, want_timeout_ms;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, 2048, 512, 5000, 30000},
      {"100", "10", "250", "1000", 100, 10, 250, 1000},
      {"0", "-1", "abc", "12x", 2048, 512, 5000, 30000},
  };
  const char* vars[] = {"OTEL_BSP_MAX_QUEUE_SIZE", "OTEL_BSP_MAX_EXPORT_BATCH_SIZE",
                        "OTEL_BSP_SCHEDULE_DELAY", "OTEL_BSP_EXPORT_TIMEOUT"};
  base::ScopeExit clear([&] {
    for (const char* v : vars) unsetenv(v);
  });
  for (const Case& c : cases) {
    const char* values[] = {c.queue, c.batch, c.delay, c.timeout};
    for (int i = 0; i < 4; ++i) {
      if (values[i])
        setenv(vars[i], values[i], 1);
      else
        unsetenv(vars[i]);
    }
    BatchSpanProcessorOptions o = BatchSpanProcessorOptionsFromEnv();
    EXPECT_EQ(o.max_queue_size, c.want_queue);
    EXPECT_EQ(o.max_export_batch_size, c.want_batch);
    EXPECT_EQ(o.schedule_delay.count(), c.want_delay_ms);
    EXPECT_EQ(o.export_timeout.count(), c.want_timeout_ms);
  }
}

}  // namespace
}  // namespace qov::telemetry
