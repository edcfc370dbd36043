// The OTLP/gRPC exporters: the body of the OTLP module (see module_api.h).
#include <grpcpp/grpcpp.h>

#include <atomic>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/otlp/exporter.h"
#include "telemetry/otlp/module_api.h"

namespace qov::telemetry::otlp {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_resource = opentelemetry::proto::resource::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;
namespace pb_metrics = opentelemetry::proto::metrics::v1;
namespace pb_trace_service = opentelemetry::proto::collector::trace::v1;
namespace pb_metrics_service = opentelemetry::proto::collector::metrics::v1;

namespace {

const base::Error kErrShutDown = base::Error::New("OTLP exporter is shut down");

uint64_t unixNanos(std::chrono::system_clock::time_point t) {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void toAnyValue(const AttributeValue& value, pb_common::AnyValue* out) {
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_double_value(v);
        } else {
          pb_common::ArrayValue* array = out->mutable_array_value();
          for (const std::string& s : v) array->add_values()->set_string_value(s);
        }
      },
      value);
}

template <class Repeated>
void toKeyValues(const std::vector<Attribute>& attrs, Repeated* out) {
  for (const Attribute& a : attrs) {
    pb_common::KeyValue* kv = out->Add();
    kv->set_key(a.key);
    toAnyValue(a.value, kv->mutable_value());
  }
}

void toResource(const Resource& r, pb_resource::Resource* out) {
  toKeyValues(r.attributes, out->mutable_attributes());
}

std::string_view codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

std::shared_ptr<grpc::Channel> newChannel(const OtlpSettings& settings) {
  std::shared_ptr<grpc::ChannelCredentials> creds =
      settings.insecure ? grpc::InsecureChannelCredentials()
                        : grpc::SslCredentials(grpc::SslCredentialsOptions());
  return grpc::CreateChannel(settings.endpoint, creds);
}

// Runs one unary call under `ctx`: its deadline (at most kExportTimeout away) becomes
// the call's, and its end cancels the call. `signal` names the data in errors.
template <class Call>
base::Error unaryCall(const base::Context& ctx, std::string_view signal, Call call) {
  if (ctx.Done()) return base::Wrapf(ctx.Err(), "{} export", signal);
  grpc::ClientContext client;
  auto deadline = std::chrono::system_clock::now() + kExportTimeout;
  if (auto d = ctx.Deadline()) {
    auto own =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - base::Clock::now());
    deadline = std::min(deadline, own);
  }
  client.set_deadline(deadline);
  grpc::Status status;
  {
    base::DoneCallback abort = ctx.OnDone([&client] { client.TryCancel(); });
    status = call(&client);
  }
  if (status.ok()) return {};
  std::string text = fmt::format("{} export: rpc error: code = {} desc = {}", signal,
                                 codeName(status.error_code()), status.error_message());
  if (ctx.Err()) return base::Error::WithCause(std::move(text), ctx.Err());
  return base::Error::New(std::move(text));
}

class SpanExporterImpl final : public SpanExporter {
 public:
  explicit SpanExporterImpl(std::shared_ptr<grpc::Channel> channel)
      : stub_(pb_trace_service::TraceService::NewStub(std::move(channel))) {}

  base::Error ExportSpans(const base::Context& ctx, std::vector<SpanData> spans) override {
    if (shut_down_.load()) return kErrShutDown;
    if (spans.empty()) return {};
    pb_trace_service::ExportTraceServiceRequest request;
    fill(spans, request);
    return unaryCall(ctx, "traces", [&](grpc::ClientContext* client) {
      pb_trace_service::ExportTraceServiceResponse response;
      return stub_->Export(client, request, &response);
    });
  }

  base::Error Shutdown(const base::Context&) override {
    shut_down_.store(true);
    return {};
  }

 private:
  static void fill(const std::vector<SpanData>& spans,
                   pb_trace_service::ExportTraceServiceRequest& request) {
    // One entry per resource, one scope entry per scope within it, spans in order.
    std::vector<std::pair<const Resource*, pb_trace::ResourceSpans*>> resources;
    for (const SpanData& span : spans) {
      const Resource* res = span.resource.get();
      pb_trace::ResourceSpans* rs = nullptr;
      for (auto& [r, p] : resources)
        if (r == res) rs = p;
      if (!rs) {
        rs = request.add_resource_spans();
        if (res) {
          toResource(*res, rs->mutable_resource());
          rs->set_schema_url(res->schema_url);
        }
        resources.emplace_back(res, rs);
      }
      pb_trace::ScopeSpans* ss = nullptr;
      for (auto& candidate : *rs->mutable_scope_spans())
        if (candidate.scope().name() == span.scope) ss = &candidate;
      if (!ss) {
        ss = rs->add_scope_spans();
        ss->mutable_scope()->set_name(span.scope);
      }
      toSpan(span, ss->add_spans());
    }
  }

  static void toSpan(const SpanData& span, pb_trace::Span* out) {
    out->set_trace_id(span.context.trace_id.bytes.data(), span.context.trace_id.bytes.size());
    out->set_span_id(span.context.span_id.bytes.data(), span.context.span_id.bytes.size());
    if (span.parent.IsValid())
      out->set_parent_span_id(span.parent.span_id.bytes.data(), span.parent.span_id.bytes.size());
    out->set_name(span.name);
    out->set_kind(pb_trace::Span::SpanKind(int(span.kind)));
    out->set_start_time_unix_nano(unixNanos(span.start_time));
    out->set_end_time_unix_nano(unixNanos(span.end_time));
    toKeyValues(span.attributes, out->mutable_attributes());
    for (const SpanEvent& e : span.events) {
      pb_trace::Span::Event* event = out->add_events();
      event->set_time_unix_nano(unixNanos(e.time));
      event->set_name(e.name);
      toKeyValues(e.attributes, event->mutable_attributes());
    }
    if (span.status != StatusCode::kUnset) {
      pb_trace::Status* status = out->mutable_status();
      status->set_code(pb_trace::Status::StatusCode(int(span.status)));
      if (span.status == StatusCode::kError) status->set_message(span.status_description);
    }
  }

  const std::unique_ptr<pb_trace_service::TraceService::Stub> stub_;
  std::atomic<bool> shut_down_{false};
};

class MetricExporterImpl final : public MetricExporter {
 public:
  MetricExporterImpl(std::shared_ptr<grpc::Channel> channel, TemporalitySelector temporality)
      : stub_(pb_metrics_service::MetricsService::NewStub(std::move(channel))),
        temporality_(std::move(temporality)) {}

  Temporality TemporalityFor(InstrumentKind kind) const override { return temporality_(kind); }

  base::Error Export(const base::Context& ctx, const ResourceMetrics& metrics) override {
    if (shut_down_.load()) return kErrShutDown;
    if (metrics.Empty()) return {};
    pb_metrics_service::ExportMetricsServiceRequest request;
    fill(metrics, request);
    return unaryCall(ctx, "metrics", [&](grpc::ClientContext* client) {
      pb_metrics_service::ExportMetricsServiceResponse response;
      return stub_->Export(client, request, &response);
    });
  }

  base::Error Shutdown(const base::Context&) override {
    shut_down_.store(true);
    return {};
  }

 private:
  static void fill(const ResourceMetrics& metrics,
                   pb_metrics_service::ExportMetricsServiceRequest& request) {
    pb_metrics::ResourceMetrics* rm = request.add_resource_metrics();
    if (metrics.resource) {
      toResource(*metrics.resource, rm->mutable_resource());
      rm->set_schema_url(metrics.resource->schema_url);
    }
    for (const ScopeMetrics& scope : metrics.scopes) {
      pb_metrics::ScopeMetrics* sm = rm->add_scope_metrics();
      sm->mutable_scope()->set_name(scope.scope);
      for (const MetricData& m : scope.metrics) {
        pb_metrics::Metric* metric = sm->add_metrics();
        metric->set_name(m.name);
        metric->set_description(m.description);
        metric->set_unit(m.unit);
        google::protobuf::RepeatedPtrField<pb_metrics::NumberDataPoint>* points;
        if (m.kind == InstrumentKind::kCounter || m.kind == InstrumentKind::kUpDownCounter) {
          pb_metrics::Sum* sum = metric->mutable_sum();
          sum->set_aggregation_temporality(pb_metrics::AggregationTemporality(int(m.temporality)));
          sum->set_is_monotonic(m.kind == InstrumentKind::kCounter);
          points = sum->mutable_data_points();
        } else {
          points = metric->mutable_gauge()->mutable_data_points();
        }
        for (const NumberPoint& p : m.points) {
          pb_metrics::NumberDataPoint* point = points->Add();
          toKeyValues(p.attributes, point->mutable_attributes());
          point->set_start_time_unix_nano(unixNanos(p.start_time));
          point->set_time_unix_nano(unixNanos(p.time));
          point->set_as_int(p.value);
        }
      }
    }
  }

  const std::unique_ptr<pb_metrics_service::MetricsService::Stub> stub_;
  const TemporalitySelector temporality_;
  std::atomic<bool> shut_down_{false};
};

base::Result<std::unique_ptr<SpanExporter>> newSpanExporter(const OtlpSettings& settings) {
  return std::make_unique<SpanExporterImpl>(newChannel(settings));
}

base::Result<std::unique_ptr<MetricExporter>> newMetricExporter(const OtlpSettings& settings,
                                                                TemporalitySelector temporality) {
  return std::make_unique<MetricExporterImpl>(newChannel(settings), std::move(temporality));
}

const ModuleApi kApi = {
    .abi = ModuleApi::kAbi,
    .new_span_exporter = newSpanExporter,
    .new_metric_exporter = newMetricExporter,
};

}  // namespace

}  // namespace qov::telemetry::otlp

extern "C" __attribute__((visibility("default"))) const void* qov_otlp_module() {
  return &qov::telemetry::otlp::kApi;
}
