// Test doubles shared by the telemetry tests (header only; production code does not
// include it).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/wait.h"
#include "logging/handler.h"
#include "logging/logger.h"
#include "telemetry/span_data.h"

namespace qov::telemetry::testing {

// Keeps every ended span, in the order they ended.
class RecordingProcessor final : public SpanProcessor {
 public:
  struct Store {
    std::mutex mu;
    std::vector<SpanData> spans;
  };
  explicit RecordingProcessor(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  void OnEnd(SpanData span) override {
    std::lock_guard lock(store_->mu);
    store_->spans.push_back(std::move(span));
  }
  base::Error Shutdown(const base::Context&) override { return {}; }

 private:
  std::shared_ptr<Store> store_;
};

// A provider whose ended spans land in a store the test reads.
struct RecordingProvider {
  std::shared_ptr<RecordingProcessor::Store> store = std::make_shared<RecordingProcessor::Store>();
  std::shared_ptr<TracerProvider> provider = std::make_shared<TracerProvider>(
      std::make_shared<const Resource>(), std::make_unique<RecordingProcessor>(store));

  std::vector<SpanData> Spans() const {
    std::lock_guard lock(store->mu);
    return store->spans;
  }
};

// Records the batches it is given; optionally holds each export until its context ends.
class FakeSpanExporter final : public SpanExporter {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::vector<SpanData>> batches;  // guarded by mu
    bool hang = false;                           // guarded by mu: block until ctx ends
    int exports_started = 0;                     // guarded by mu
    bool shut_down = false;                      // guarded by mu
    base::Error fail_with;                       // guarded by mu

    // Waits (bounded) until `pred` holds; false on time-out.
    template <class Pred>
    bool WaitFor(Pred pred) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      std::unique_lock lock(mu);
      bool ok = base::WaitOrDone(ctx, lock, changed, pred);
      lock.unlock();
      cancel();
      return ok;
    }
  };
  explicit FakeSpanExporter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  base::Error ExportSpans(const base::Context& ctx, std::vector<SpanData> spans) override {
    std::unique_lock lock(state_->mu);
    ++state_->exports_started;
    state_->changed.notify_all();
    if (state_->hang) {
      base::WaitOrDone(ctx, lock, state_->changed, [] { return false; });
      return ctx.Err();
    }
    state_->batches.push_back(std::move(spans));
    state_->changed.notify_all();
    return state_->fail_with;
  }
  base::Error Shutdown(const base::Context&) override {
    std::lock_guard lock(state_->mu);
    state_->shut_down = true;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

// A log handler that keeps records at or above a level.
class CaptureHandler final : public logging::Handler {
 public:
  struct Store {
    std::mutex mu;
    std::condition_variable added;  // with mu
    std::vector<logging::Record> records;
  };
  explicit CaptureHandler(logging::Level level = logging::Level::kDebug)
      : store_(std::make_shared<Store>()), level_(level) {}

  bool Enabled(logging::Level level) const override { return level >= level_; }
  base::Error Handle(const base::Context&, const logging::Record& record) const override {
    std::lock_guard lock(store_->mu);
    store_->records.push_back(record);
    store_->added.notify_all();
    return {};
  }
  std::shared_ptr<logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return std::make_shared<CaptureHandler>(*this);
  }
  std::shared_ptr<logging::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<CaptureHandler>(*this);
  }

  std::vector<logging::Record> Records() const {
    std::lock_guard lock(store_->mu);
    return store_->records;
  }
  // Waits (bounded) until a record with message `msg` arrives; false on time-out.
  bool WaitFor(std::string_view msg) const {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    std::unique_lock lock(store_->mu);
    bool ok = base::WaitOrDone(ctx, lock, store_->added, [&] {
      for (auto& r : store_->records)
        if (r.msg == msg) return true;
      return false;
    });
    lock.unlock();
    cancel();
    return ok;
  }
  // The records with message `msg`.
  std::vector<logging::Record> WithMessage(std::string_view msg) const {
    std::vector<logging::Record> out;
    for (auto& r : Records())
      if (r.msg == msg) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<Store> store_;
  logging::Level level_;
};

// The text of a record's attribute, "" when absent; integers in decimal.
inline std::string AttrText(const logging::Record& r, std::string_view key) {
  for (const logging::Attr& a : r.attrs) {
    if (a.key != key) continue;
    if (auto* s = a.value.If<std::string>()) return *s;
    if (auto* i = a.value.If<int64_t>()) return std::to_string(*i);
    if (auto* e = a.value.If<base::Error>()) return e->Message();
  }
  return "";
}

// The text attribute `key` of a span, "" when absent or not text.
inline std::string TextAttr(const SpanData& span, std::string_view key) {
  const AttributeValue* v = span.Find(key);
  const std::string* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? *s : "";
}

}  // namespace qov::telemetry::testing
