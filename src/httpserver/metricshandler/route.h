// GET /api/metrics: the token-savings report for the web app. The savings query comes
// from the URL query string (group_by once per dimension) and the answer is the report
// itself, the same document qov__metrics returns.
#pragma once

#include "base/error.h"
#include "httpserver/router.h"
#include "metrics/savings/report.h"

namespace qov::httpserver::metricshandler {

struct Route {
  // The one savings reader's report operation.
  metrics::savings::ReportFunc report;

  base::Error Register(Router& router) const;
};

// The decoded values of a query string, every value of a key in order.
metrics::savings::QueryValues ParseQueryValues(std::string_view raw_query);

}  // namespace qov::httpserver::metricshandler
