#include "telemetry/trace.h"

#include <gtest/gtest.h>

#include "testing/telemetry.h"

namespace qov::telemetry {
namespace {

using testing::RecordingProvider;

TEST(SpanTest, ChildInheritsTraceAndNamesItsParent) {
  RecordingProvider rec;
  Tracer tracer = rec.provider->GetTracer("qov");
  Span root = tracer.Start(base::Context::Background(), "root");
  Span child = tracer.Start(ContextWithSpan(base::Context::Background(), root), "child",
                            {.kind = SpanKind::kClient});
  Span other = tracer.Start(base::Context::Background(), "other");
  child.End();
  root.End();
  other.End();

  auto spans = rec.Spans();
  ASSERT_EQ(spans.size(), 3u);
  const SpanData& c = spans[0];
  const SpanData& r = spans[1];
  const SpanData& o = spans[2];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.kind, SpanKind::kClient);
  EXPECT_EQ(c.scope, "qov");
  EXPECT_TRUE(r.context.IsValid());
  EXPECT_FALSE(r.parent.IsValid());
  EXPECT_EQ(c.context.trace_id, r.context.trace_id);
  EXPECT_EQ(c.parent, r.context);
  EXPECT_NE(c.context.span_id, r.context.span_id);
  EXPECT_NE(o.context.trace_id, r.context.trace_id);
  EXPECT_LE(r.start_time, r.end_time);
}

TEST(SpanTest, AttributesReplaceInPlaceAndNothingChangesAfterEnd) {
  RecordingProvider rec;
  Span span = rec.provider->GetTracer("qov").Start(base::Context::Background(), "s",
                                                   {.attributes = {{"a", "1"}, {"b", int64_t{2}}}});
  span.SetAttribute("a", "one");
  span.SetAttribute("c", std::vector<std::string>{"x", "y"});
  span.AddEvent("e", {{"k", true}});
  span.SetStatus(StatusCode::kOk, "ignored for ok");
  EXPECT_TRUE(span.IsRecording());
  span.End();
  EXPECT_FALSE(span.IsRecording());
  span.SetAttribute("late", "x");
  span.AddEvent("late");
  span.SetStatus(StatusCode::kError, "late");
  span.End();

  auto spans = rec.Spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  std::vector<Attribute> want = {
      {"a", "one"}, {"b", int64_t{2}}, {"c", std::vector<std::string>{"x", "y"}}};
  EXPECT_EQ(s.attributes, want);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].name, "e");
  EXPECT_EQ(s.status, StatusCode::kOk);
  EXPECT_EQ(s.status_description, "");
}

TEST(SpanTest, DefaultSpanAndTracerRecordNothing) {
  Span span = Tracer().Start(base::Context::Background(), "x");
  EXPECT_FALSE(span.IsRecording());
  EXPECT_FALSE(span.Context().IsValid());
  span.SetAttribute("a", "b");
  span.End();
  EXPECT_FALSE(SpanFromContext(base::Context::Background()).Context().IsValid());
}

TEST(SpanTest, ProviderWithoutProcessorStillRecordsSpans) {
  TracerProvider provider(nullptr);
  Span span = provider.GetTracer("qov").Start(base::Context::Background(), "x");
  EXPECT_TRUE(span.IsRecording());
  EXPECT_TRUE(span.Context().IsValid());
  span.End();
}

TEST(SpanTest, SpansEndedAfterShutdownAreDropped) {
  RecordingProvider rec;
  Span before = rec.provider->GetTracer("qov").Start(base::Context::Background(), "before");
  before.End();
  Span open = rec.provider->GetTracer("qov").Start(base::Context::Background(), "open");
  EXPECT_FALSE(rec.provider->Shutdown(base::Context::Background()));
  open.End();
  ASSERT_EQ(rec.Spans().size(), 1u);
  EXPECT_EQ(rec.Spans()[0].name, "before");
}

TEST(SpanTest, ErrorTypeRecordingWithoutSlotDoesNothing) {
  // No request middleware put a slot into this context: these must be harmless.
  SetErrorType(base::Context::Background(), base::Error::New("x"), kErrorTypeInvalidParams);
  SetResultErrorType(base::Context::Background(), kErrorTypeTimeout);
}

}  // namespace
}  // namespace qov::telemetry
