// Spans: the tracing API every module records through.
//
// A `Span` is a cheap handle to one operation being timed. It is started from a
// `Tracer` (one per instrumentation scope, from a `TracerProvider`), carries
// attributes, events and a status, and is handed to its provider's processor when it
// ends. A default-constructed span records nothing, so code that was given no provider
// calls the same operations without checks.
//
// The span in progress travels in the `base::Context`: a span started from a context
// that carries a span becomes its child (same trace); from any other context it starts
// a new trace.
//
//   Tracer tracer = provider->GetTracer("qov.lifecycle");
//   Span span = tracer.Start(ctx, "server.lifecycle",
//                            {.attributes = {{"qov.server.alias", alias}}});
//   span.AddEvent("server.starting", {{"qov.lifecycle.reason", reason}});
//   span.End();
//
// Request handlers record why they failed with `SetErrorType`/`SetResultErrorType`;
// the request-span middleware (span_conventions.h) turns that into `error.type`.
//
// This header stays free of any wire-format or RPC library on purpose: it is included
// widely. Everything here is safe to use from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qov::telemetry {

// The numbering is the wire format's, so exporters copy it unchanged.
enum class SpanKind : int { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode : int { kUnset = 0, kOk = 1, kError = 2 };

// An attribute value: text, boolean, 64-bit integer, float, or a list of texts.
// A string literal becomes text and an `int` an integer.
using AttributeValue = std::variant<std::string, bool, int64_t, double, std::vector<std::string>>;

struct Attribute {
  std::string key;
  AttributeValue value;
  bool operator==(const Attribute&) const = default;
};

struct TraceId {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;  // not all zero
  std::string Hex() const;
  bool operator==(const TraceId&) const = default;
};

struct SpanId {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;  // not all zero
  std::string Hex() const;
  bool operator==(const SpanId&) const = default;
};

// Identifies a span within its trace; valid when both IDs are.
struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool operator==(const SpanContext&) const = default;
};

struct Resource;
class SpanProcessor;

namespace detail {
struct SpanState;
struct TracerProviderState;
}  // namespace detail

class Span {
 public:
  // Records nothing; its context is invalid.
  Span() = default;

  // True from start to end of a span made by a provider.
  bool IsRecording() const;
  SpanContext Context() const;

  // Sets (or replaces, keeping its place) one attribute. Ignored once ended.
  void SetAttribute(std::string_view key, AttributeValue value);
  void AddEvent(std::string_view name, std::vector<Attribute> attributes = {});
  // The description is kept only with kError.
  void SetStatus(StatusCode code, std::string_view description = {});
  // Stamps the end time and hands the span to the provider's processor. Later calls,
  // and every other operation after it, do nothing.
  void End();

  // Two handles are equal when they are the same span (or both record nothing).
  bool operator==(const Span& other) const { return state_ == other.state_; }

 private:
  friend class Tracer;
  explicit Span(std::shared_ptr<detail::SpanState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SpanState> state_;
};

struct SpanStartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<Attribute> attributes{};
};

// Starts spans for one instrumentation scope. A default tracer makes spans that record
// nothing.
class Tracer {
 public:
  Tracer() = default;

  // The parent is the span carried by `parent` when its context is valid; otherwise the
  // span begins a new trace.
  Span Start(const base::Context& parent, std::string_view name,
             SpanStartOptions options = {}) const;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<detail::TracerProviderState> provider, std::string scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  std::shared_ptr<detail::TracerProviderState> provider_;
  std::string scope_;
};

// Makes the tracers and owns the processor their ended spans go to. Spans keep what
// they need of the provider alive, so a span may outlive it; after `Shutdown` ended
// spans are dropped.
class TracerProvider {
 public:
  // Spans are recorded and dropped when they end (nothing leaves the process) when
  // there is no processor. A null resource counts as an empty one.
  explicit TracerProvider(std::shared_ptr<const Resource> resource);
  TracerProvider(std::shared_ptr<const Resource> resource,
                 std::unique_ptr<SpanProcessor> processor);
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  Tracer GetTracer(std::string_view scope) const;
  // Shuts the processor down (it exports what it still holds) within `ctx`. Only the
  // first call does anything; later ones return no error.
  base::Error Shutdown(const base::Context& ctx);

 private:
  std::shared_ptr<detail::TracerProviderState> state_;
};

// `span` as the current span of a context derived from `ctx`.
base::Context ContextWithSpan(const base::Context& ctx, Span span);
// The current span of `ctx`; a span that records nothing when it carries none.
Span SpanFromContext(const base::Context& ctx);

// Records what the request-span middleware reports as `error.type` when the handler
// returns `err` itself or an error wrapping it. A later call replaces an earlier one.
// Without a request slot in `ctx` (no middleware around the call) nothing happens.
void SetErrorType(const base::Context& ctx, const base::Error& err, std::string_view type);
// Records the `error.type` reported, in place of "tool_error", when the request ends
// with a tool result that has `isError` set. Without a request slot nothing happens.
void SetResultErrorType(const base::Context& ctx, std::string_view type);

// The `error.type` values.
inline constexpr std::string_view kErrorTypeCancelled = "cancelled";
inline constexpr std::string_view kErrorTypeTimeout = "timeout";
inline constexpr std::string_view kErrorTypeServerError = "server_error";
inline constexpr std::string_view kErrorTypeToolError = "tool_error";
inline constexpr std::string_view kErrorTypeInternalError = "internal_error";
inline constexpr std::string_view kErrorTypeInvalidParams = "invalid_params";
inline constexpr std::string_view kErrorTypeNotFound = "not_found";

// Instrumentation scopes.
inline constexpr std::string_view kScopeQov = "qov";
inline constexpr std::string_view kScopeLifecycle = "qov.lifecycle";
inline constexpr std::string_view kScopeProxy = "qov.proxy";
inline constexpr std::string_view kScopeSavings = "qov.savings";

}  // namespace qov::telemetry
