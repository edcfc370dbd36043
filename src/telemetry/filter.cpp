#include "telemetry/filter.h"

#include "config/model.h"
#include "telemetry/settings.h"

namespace qov::telemetry {

namespace {

const std::string* textAttribute(const SpanData& span, std::string_view key) {
  const AttributeValue* v = span.Find(key);
  return v ? std::get_if<std::string>(v) : nullptr;
}

bool passes(const SpanData& span) {
  if (const std::string* source = textAttribute(span, "qov.server.source");
      source && IsFirstPartySource(*source))
    return true;
  if (const std::string* alias = textAttribute(span, "qov.server.alias");
      alias && config::IsReservedAlias(*alias))
    return true;
  return span.kind == SpanKind::kInternal && span.name == "session" && !span.parent.IsValid();
}

}  // namespace

FilteringExporter::FilteringExporter(std::unique_ptr<SpanExporter> inner, logging::Logger logger)
    : inner_(std::move(inner)), logger_(std::move(logger)) {}

base::Error FilteringExporter::ExportSpans(const base::Context& ctx, std::vector<SpanData> spans) {
  std::vector<SpanData> passed;
  size_t dropped = 0;
  for (SpanData& span : spans) {
    const std::string* source = textAttribute(span, "qov.server.source");
    std::string_view source_text = source ? std::string_view(*source) : std::string_view();
    if (passes(span)) {
      logger_.Debug("otel span passed filter", logging::String("span", span.name),
                    logging::String("source", source_text));
      passed.push_back(std::move(span));
    } else {
      logger_.Debug("otel span dropped: non-first-party", logging::String("span", span.name),
                    logging::String("source", source_text));
      ++dropped;
    }
  }
  if (passed.empty()) return {};
  logger_.Debug("otel exporting spans", logging::Int("passed", int64_t(passed.size())),
                logging::Int("dropped", int64_t(dropped)));
  return inner_->ExportSpans(ctx, std::move(passed));
}

base::Error FilteringExporter::Shutdown(const base::Context& ctx) { return inner_->Shutdown(ctx); }

}  // namespace qov::telemetry
