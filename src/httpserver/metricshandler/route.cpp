#include "httpserver/metricshandler/route.h"

#include <memory>
#include <string>

#include "base/json.h"
#include "httpserver/http.h"

namespace qov::httpserver::metricshandler {

namespace {

namespace savings = metrics::savings;

// The API's JSON answer: the value and a newline, with <, >, & and the line and
// paragraph separators escaped so the text is safe wherever it is pasted.
void writeJSON(Response& res, int status, std::string_view json) {
  std::string out;
  out.reserve(json.size() + 1);
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.body = std::move(out);
}

void writeError(Response& res, int status, std::string_view message) {
  writeJSON(res, status, "{\"error\":" + base::json::String(message) + "}");
}

}  // namespace

savings::QueryValues ParseQueryValues(std::string_view raw_query) {
  savings::QueryValues values;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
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
  return router.Handle("GET /api/metrics", [report = report](Request& req, Response& res) {
    const savings::Request request = savings::RequestFromValues(ParseQueryValues(req.raw_query));
    // The request's context: a browser that goes away cancels the store read.
    auto answer = report(req.ctx, request);
    if (answer) {
      writeJSON(res, 200, savings::ReportJSON(*answer));
    } else if (base::Is(answer.error(), savings::kErrInvalidMetricsRequest)) {
      writeError(res, 422, answer.error().Message());
    } else {
      writeError(res, 500, "could not read the savings metrics store");
    }
  });
}

}  // namespace qov::httpserver::metricshandler
