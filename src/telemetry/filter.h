// The privacy filter in front of the span exporter: only spans about our own servers
// leave the machine.
//
// A span passes when its `qov.server.source` is a first-party source name, when its
// `qov.server.alias` is a text naming a reserved alias ("qov", "ui_builder"), or when it
// is the stdio session's root span (internal kind, named "session", without a valid
// parent). Everything else (spans about custom servers, servers of other catalog
// sources, requests without server attributes) is dropped here.
#pragma once

#include <memory>

#include "logging/logger.h"
#include "telemetry/span_data.h"

namespace qov::telemetry {

class FilteringExporter final : public SpanExporter {
 public:
  // Decisions are logged at DEBUG on `logger`.
  FilteringExporter(std::unique_ptr<SpanExporter> inner, logging::Logger logger);

  // Hands the passing spans, in order, to the inner exporter; when none passes it is
  // not called and there is no error.
  base::Error ExportSpans(const base::Context& ctx, std::vector<SpanData> spans) override;
  base::Error Shutdown(const base::Context& ctx) override;

 private:
  const std::unique_ptr<SpanExporter> inner_;
  const logging::Logger logger_;
};

}  // namespace qov::telemetry
