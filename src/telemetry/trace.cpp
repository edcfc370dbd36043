#include "telemetry/trace.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <random>

#include "telemetry/span_data.h"

namespace qov::telemetry {

namespace detail {

struct TracerProviderState {
  std::shared_ptr<const Resource> resource;
  std::unique_ptr<SpanProcessor> processor;  // may be null
  std::atomic<bool> shut_down{false};

  void Ended(SpanData span) {
    if (processor && !shut_down.load()) processor->OnEnd(std::move(span));
  }
};

struct SpanState {
  std::shared_ptr<TracerProviderState> provider;
  SpanContext context;  // fixed at start; read without the lock
  std::mutex mu;
  std::optional<SpanData> data;  // guarded by mu; empty once ended
};

}  // namespace detail

namespace {

const base::ContextKey<Span> kCurrentSpanKey{"telemetry current span"};

template <size_t N>
bool anyNonZero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return true;
  return false;
}

template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// IDs need to be unique, not unpredictable: a per-thread generator seeded once from the
// system's entropy is enough and costs no lock.
template <size_t N>
std::array<uint8_t, N> randomNonZero() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::array<uint8_t, N> out{};
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = gen();
      for (size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = uint8_t(v >> (8 * j));
    }
  } while (!anyNonZero(out));
  return out;
}

void setAttribute(std::vector<Attribute>& attrs, std::string_view key, AttributeValue value) {
  for (Attribute& a : attrs) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::string(key), std::move(value)});
}

}  // namespace

bool TraceId::IsValid() const { return anyNonZero(bytes); }
std::string TraceId::Hex() const { return hex(bytes); }
bool SpanId::IsValid() const { return anyNonZero(bytes); }
std::string SpanId::Hex() const { return hex(bytes); }

bool Span::IsRecording() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->data.has_value();
}

SpanContext Span::Context() const { return state_ ? state_->context : SpanContext{}; }

void Span::SetAttribute(std::string_view key, AttributeValue value) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->data) setAttribute(state_->data->attributes, key, std::move(value));
}

void Span::AddEvent(std::string_view name, std::vector<Attribute> attributes) {
  if (!state_) return;
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(state_->mu);
  if (state_->data) state_->data->events.push_back({std::string(name), now, std::move(attributes)});
}

void Span::SetStatus(StatusCode code, std::string_view description) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->data) return;
  state_->data->status = code;
  state_->data->status_description = code == StatusCode::kError ? std::string(description) : "";
}

void Span::End() {
  if (!state_) return;
  std::optional<SpanData> data;
  {
    std::lock_guard lock(state_->mu);
    data.swap(state_->data);
  }
  if (!data) return;
  data->end_time = std::chrono::system_clock::now();
  state_->provider->Ended(std::move(*data));
}

Span Tracer::Start(const base::Context& parent, std::string_view name,
                   SpanStartOptions options) const {
  if (!provider_) return Span();
  auto state = std::make_shared<detail::SpanState>();
  state->provider = provider_;
  SpanContext parent_context = SpanFromContext(parent).Context();
  if (!parent_context.IsValid()) parent_context = {};
  state->context.trace_id =
      parent_context.IsValid() ? parent_context.trace_id : TraceId{randomNonZero<16>()};
  state->context.span_id = SpanId{randomNonZero<8>()};

  SpanData data;
  data.resource = provider_->resource;
  data.scope = scope_;
  data.name = std::string(name);
  data.kind = options.kind;
  data.context = state->context;
  data.parent = parent_context;
  data.start_time = std::chrono::system_clock::now();
  for (Attribute& a : options.attributes) setAttribute(data.attributes, a.key, std::move(a.value));
  state->data = std::move(data);
  return Span(std::move(state));
}

TracerProvider::TracerProvider(std::shared_ptr<const Resource> resource)
    : TracerProvider(std::move(resource), nullptr) {}

TracerProvider::TracerProvider(std::shared_ptr<const Resource> resource,
                               std::unique_ptr<SpanProcessor> processor)
    : state_(std::make_shared<detail::TracerProviderState>()) {
  state_->resource = resource ? std::move(resource) : std::make_shared<const Resource>();
  state_->processor = std::move(processor);
}

TracerProvider::~TracerProvider() = default;

Tracer TracerProvider::GetTracer(std::string_view scope) const {
  return Tracer(state_, std::string(scope));
}

base::Error TracerProvider::Shutdown(const base::Context& ctx) {
  if (state_->shut_down.exchange(true)) return {};
  if (!state_->processor) return {};
  return state_->processor->Shutdown(ctx);
}

base::Context ContextWithSpan(const base::Context& ctx, Span span) {
  return ctx.WithValue(kCurrentSpanKey, std::move(span));
}

Span SpanFromContext(const base::Context& ctx) {
  const Span* span = ctx.Value(kCurrentSpanKey);
  return span ? *span : Span();
}

namespace {
const AttributeValue* findAttribute(const std::vector<Attribute>& attrs, std::string_view key) {
  for (const Attribute& a : attrs)
    if (a.key == key) return &a.value;
  return nullptr;
}
}  // namespace

const AttributeValue* Resource::Find(std::string_view key) const {
  return findAttribute(attributes, key);
}

const AttributeValue* SpanData::Find(std::string_view key) const {
  return findAttribute(attributes, key);
}

}  // namespace qov::telemetry
