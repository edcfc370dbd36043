// What an ended span looks like to processors and exporters, and their interfaces.
//
// A tracer provider hands each ended span, as a `SpanData` snapshot, to its one
// `SpanProcessor`; the batching processor queues them and passes batches to a
// `SpanExporter`. Both interfaces are small so that tests and the export filter can
// stand in for the real ones.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/trace.h"

namespace qov::telemetry {

// Receives the failures that happen in the background (an export that failed), which
// no caller is there to see.
using ErrorHandler = std::function<void(const base::Error&)>;

// The entity the telemetry describes: attributes in order and the schema they follow.
struct Resource {
  std::vector<Attribute> attributes;
  std::string schema_url;

  // The value of `key`, or null.
  const AttributeValue* Find(std::string_view key) const;
  bool operator==(const Resource&) const = default;
};

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  std::vector<Attribute> attributes;
};

struct SpanData {
  std::shared_ptr<const Resource> resource;  // never null once a provider made it
  std::string scope;                         // the instrumentation scope's name
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  SpanContext parent;  // invalid for the root of a trace
  std::chrono::system_clock::time_point start_time;
  std::chrono::system_clock::time_point end_time;
  std::vector<Attribute> attributes;  // in the order first set
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;

  // The value of attribute `key`, or null.
  const AttributeValue* Find(std::string_view key) const;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the thread that ended the span; must not block.
  virtual void OnEnd(SpanData span) = 0;
  // Hands on what is still held, then releases the exporter; bounded by `ctx`.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch, in order. Never called concurrently by the batching processor.
  virtual base::Error ExportSpans(const base::Context& ctx, std::vector<SpanData> spans) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

}  // namespace qov::telemetry
