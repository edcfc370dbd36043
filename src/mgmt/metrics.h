// qov__metrics: the gateway's own token-savings report, for the client to read. It takes
// the savings query as its arguments and answers with the report as JSON text and the
// same object under `_meta` qov_savings.
#pragma once

#include <string_view>

#include "mcp/server.h"
#include "metrics/savings/report.h"

namespace qov::mgmt {

inline constexpr std::string_view kMetricsToolName = "qov__metrics";

// The tool record's input schema: one property per query parameter, in their order.
std::string metricsInputSchema();

// `report` is the one savings reader's report operation.
mcp::ToolEntry NewMetricsTool(metrics::savings::ReportFunc report);

}  // namespace qov::mgmt
