/*
 * Turns the query string into a savings request, runs the report on it and maps the outcome to a
 * status: 200 with the report, 422 for a request the report refuses, 500 for other failures.
 * Parsing only splits and decodes, so refusals come from the report.
 */
#include "httpserver/metricshandler/route.h"

#include <memory>
#include <string>

#include "base/json.h"
#include "httpserver/http.h"

namespace qov::httpserver::metricshandler {

namespace {

namespace savings = metrics::savings;

}  // namespace

savings::QueryValues ParseQueryValues(std::string_view raw_query) {
  savings::QueryValues values;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the gaps in "a=1&&b=2", which would otherwise add an empty key.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    values[std::move(key)].push_back(std::move(value));
  }
  return values;
}

base::Error Route::Register(Router& router) const {
  // The handler holds its own copy of the function, so it does not need this Route to stay alive.
  return router.Handle("GET /api/metrics", [report = report](Request& req, Response& res) {
    const savings::Request request = savings::RequestFromValues(ParseQueryValues(req.raw_query));
    // The request's context: a browser that goes away cancels the store read.
    auto answer = report(req.ctx, request);
    if (answer) {
      WriteJSON(res, 200, savings::ReportJSON(*answer));
    } else if (base::Is(answer.error(), savings::kErrInvalidMetricsRequest)) {
      WriteJSONError(res, 422, answer.error().Message());
    } else {
      // The cause stays out of the answer, since its message may name local paths.
      WriteJSONError(res, 500, "could not read the savings metrics store");
    }
  });
}

}  // namespace qov::httpserver::metricshandler
