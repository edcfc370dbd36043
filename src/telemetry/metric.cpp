#include "telemetry/metric.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include "base/format.h"
#include "telemetry/metric_data.h"

namespace qov::telemetry {

namespace detail {

struct Instrument {
  std::string scope;
  std::string name;
  InstrumentKind kind;
  InstrumentOptions options;

  struct Entry {
    std::vector<Attribute> attributes;  // sorted by key
    int64_t value = 0;
    bool touched = false;  // measured since the last collection
  };

  std::mutex mu;
  std::chrono::system_clock::time_point created;       // guarded by mu
  std::chrono::system_clock::time_point last_collect;  // guarded by mu
  std::map<std::string, Entry> entries;                // guarded by mu; keyed by attribute set

  void Measure(int64_t value, std::vector<Attribute> attributes);
  // Appends the points of this collection to `out` (nothing when there are none).
  void Collect(Temporality temporality, std::chrono::system_clock::time_point now,
               std::vector<MetricData>& out);
};

struct MeterProviderState final : MetricProducer {
  std::shared_ptr<const Resource> resource;
  std::mutex mu;
  // guarded by mu; in creation order so exports list instruments stably
  std::vector<std::shared_ptr<Instrument>> instruments;

  base::Result<std::shared_ptr<Instrument>> Find(std::string_view scope, std::string_view name,
                                                 InstrumentKind kind,
                                                 const InstrumentOptions& options);
  ResourceMetrics Collect(const TemporalitySelector& temporality) override;
};

}  // namespace detail

namespace {

// Attribute sets are sets: one value per key (the last given), in key order, so the
// same attributes given in another order aggregate together.
std::vector<Attribute> normalize(std::vector<Attribute> attributes) {
  std::stable_sort(attributes.begin(), attributes.end(),
                   [](const Attribute& a, const Attribute& b) { return a.key < b.key; });
  std::vector<Attribute> out;
  out.reserve(attributes.size());
  for (Attribute& a : attributes) {
    if (!out.empty() && out.back().key == a.key)
      out.back().value = std::move(a.value);
    else
      out.push_back(std::move(a));
  }
  return out;
}

void appendField(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// An unambiguous text form of a normalized attribute set (length-prefixed fields, a
// type tag per value).
std::string setKey(const std::vector<Attribute>& attributes) {
  std::string key;
  for (const Attribute& a : attributes) {
    appendField(key, a.key);
    key += char('0' + a.value.index());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            appendField(key, v);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            key += std::to_string(v.size());
            key += '[';
            for (const std::string& s : v) appendField(key, s);
          } else if constexpr (std::is_same_v<T, double>) {
            appendField(key, base::FormatFloat(v));
          } else {
            appendField(key, std::to_string(v));
          }
        },
        a.value);
  }
  return key;
}

bool validInstrumentName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    bool ok = alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Temporality SelectTemporality(InstrumentKind kind) {
  return kind == InstrumentKind::kCounter ? Temporality::kDelta : Temporality::kCumulative;
}

void detail::Instrument::Measure(int64_t value, std::vector<Attribute> attributes) {
  if (kind == InstrumentKind::kCounter && value < 0) return;
  attributes = normalize(std::move(attributes));
  std::string key = setKey(attributes);
  std::lock_guard lock(mu);
  auto [it, inserted] = entries.try_emplace(std::move(key));
  if (inserted) it->second.attributes = std::move(attributes);
  if (kind == InstrumentKind::kCounter)
    it->second.value += value;
  else
    it->second.value = value;
  it->second.touched = true;
}

void detail::Instrument::Collect(Temporality temporality, std::chrono::system_clock::time_point now,
                                 std::vector<MetricData>& out) {
  MetricData data{.name = name,
                  .description = options.description,
                  .unit = options.unit,
                  .kind = kind,
                  .temporality = temporality,
                  .points = {}};
  std::lock_guard lock(mu);
  bool delta = temporality == Temporality::kDelta;
  auto start = delta ? last_collect : created;
  for (auto& [key, entry] : entries) {
    if (delta && !entry.touched) continue;
    data.points.push_back(
        {.attributes = entry.attributes, .start_time = start, .time = now, .value = entry.value});
    entry.touched = false;
  }
  // A delta sum starts again from zero; every other aggregate keeps its state.
  if (delta && kind == InstrumentKind::kCounter) entries.clear();
  last_collect = now;
  if (!data.points.empty()) out.push_back(std::move(data));
}

base::Result<std::shared_ptr<detail::Instrument>> detail::MeterProviderState::Find(
    std::string_view scope, std::string_view name, InstrumentKind kind,
    const InstrumentOptions& options) {
  if (!validInstrumentName(name))
    return base::Fail(base::Errorf("invalid instrument name: {}", base::Quote(name)));
  std::lock_guard lock(mu);
  for (const auto& i : instruments)
    if (i->scope == scope && i->name == name && i->kind == kind) return i;
  auto i = std::make_shared<Instrument>();
  i->scope = std::string(scope);
  i->name = std::string(name);
  i->kind = kind;
  i->options = options;
  i->created = i->last_collect = std::chrono::system_clock::now();
  instruments.push_back(i);
  return i;
}

ResourceMetrics detail::MeterProviderState::Collect(const TemporalitySelector& temporality) {
  std::vector<std::shared_ptr<Instrument>> list;
  {
    std::lock_guard lock(mu);
    list = instruments;
  }
  ResourceMetrics out{.resource = resource, .scopes = {}};
  auto now = std::chrono::system_clock::now();
  for (const auto& i : list) {
    auto scope = std::find_if(out.scopes.begin(), out.scopes.end(),
                              [&](const ScopeMetrics& s) { return s.scope == i->scope; });
    std::vector<MetricData> metrics;
    i->Collect(temporality(i->kind), now, metrics);
    if (metrics.empty()) continue;
    if (scope == out.scopes.end()) {
      out.scopes.push_back({.scope = i->scope, .metrics = {}});
      scope = out.scopes.end() - 1;
    }
    for (MetricData& m : metrics) scope->metrics.push_back(std::move(m));
  }
  return out;
}

void Int64Counter::Add(const base::Context&, int64_t value,
                       std::vector<Attribute> attributes) const {
  if (instrument_) instrument_->Measure(value, std::move(attributes));
}

void Int64Gauge::Record(const base::Context&, int64_t value,
                        std::vector<Attribute> attributes) const {
  if (instrument_) instrument_->Measure(value, std::move(attributes));
}

base::Result<Int64Counter> Meter::NewInt64Counter(std::string_view name,
                                                  InstrumentOptions options) const {
  if (!provider_) return Int64Counter();
  auto i = provider_->Find(scope_, name, InstrumentKind::kCounter, options);
  if (!i) return base::Fail(i.error());
  return Int64Counter(std::move(*i));
}

base::Result<Int64Gauge> Meter::NewInt64Gauge(std::string_view name,
                                              InstrumentOptions options) const {
  if (!provider_) return Int64Gauge();
  auto i = provider_->Find(scope_, name, InstrumentKind::kGauge, options);
  if (!i) return base::Fail(i.error());
  return Int64Gauge(std::move(*i));
}

MeterProvider::MeterProvider(std::shared_ptr<const Resource> resource)
    : MeterProvider(std::move(resource), nullptr) {}

MeterProvider::MeterProvider(std::shared_ptr<const Resource> resource,
                             std::unique_ptr<MetricReader> reader)
    : state_(std::make_shared<detail::MeterProviderState>()), reader_(std::move(reader)) {
  state_->resource = resource ? std::move(resource) : std::make_shared<const Resource>();
  if (reader_) reader_->Register(state_.get());
}

// The reader goes first (its collections stop), then the instruments' state.
MeterProvider::~MeterProvider() { reader_.reset(); }

Meter MeterProvider::GetMeter(std::string_view scope) const {
  return Meter(state_, std::string(scope));
}

base::Error MeterProvider::Shutdown(const base::Context& ctx) {
  if (shut_down_.exchange(true) || !reader_) return {};
  return reader_->Shutdown(ctx);
}

}  // namespace qov::telemetry
