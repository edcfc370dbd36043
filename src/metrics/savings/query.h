// A savings query: which figures a caller wants (metric family, time range, projects,
// server or source, kind, outcome, breakdown), and its resolution into checked
// dimensions and two instants. The metrics tool decodes it from JSON arguments, the
// metrics route from the URL query; both hand it to the report, which resolves it with
// the rules here, so both surfaces accept, default and refuse alike.
//
//   Request r = RequestFromValues({{"metric", {"savings.execute"}}, {"since", {"24h"}}});
//   Result<resolvedRequest> q = resolve(r, std::chrono::system_clock::now());
//   auto [first, last] = hours(*q);   // the stored hours to read, inclusive
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "metrics/savings/counters.h"

namespace qov::metrics::savings {

// "invalid metrics request"; every refusal of a query wraps it.
extern const base::Error kErrInvalidMetricsRequest;

// The query as it arrives: every field optional, empty meaning "not given". The JSON
// keys of the tool and the URL query keys of the route are the same names, in this order.
struct Request {
  std::string metric{};                 // "metric"
  std::string since{};                  // "since"
  std::string until{};                  // "until"
  std::string scope{};                  // "scope"
  std::string server{};                 // "server"
  std::string source{};                 // "source"
  std::string kind{};                   // "kind"
  std::string outcome{};                // "outcome"
  std::vector<std::string> group_by{};  // "group_by"
  bool operator==(const Request&) const = default;
};

// The parameter names in field order.
const std::vector<std::string_view>& RequestParameterNames();

// The allowed values, in the order refusals and the tool's schema print them.
inline constexpr std::string_view kFamilySavings = "savings";
inline constexpr std::string_view kFamilySavingsExecute = "savings.execute";
inline constexpr std::string_view kFamilySavingsDisclosure = "savings.disclosure";
inline constexpr std::string_view kScopeThis = "this";
inline constexpr std::string_view kScopeAll = "all";
inline constexpr std::string_view kDimensionProject = "project";
inline constexpr std::string_view kDimensionServer = "server";
inline constexpr std::string_view kDimensionTool = "tool";
inline constexpr std::string_view kDimensionKind = "kind";
inline constexpr std::string_view kDimensionOutcome = "outcome";
const std::vector<std::string_view>& FamilyValues();
const std::vector<std::string_view>& ScopeValues();
const std::vector<std::string_view>& KindValues();
const std::vector<std::string_view>& OutcomeValues();
const std::vector<std::string_view>& DimensionValues();

// Decoded URL query values, key -> every value in order of occurrence.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Binds the values of the parameter names; never fails and validates nothing. A text
// field takes the first value, group_by every value in order; other keys are ignored.
Request RequestFromValues(const QueryValues& values);

// An instant in UTC to the nanosecond, over the whole range RFC 3339 can write.
struct Instant {
  std::chrono::sys_seconds seconds{};
  int32_t nanos = 0;  // 0 to 999,999,999
  auto operator<=>(const Instant&) const = default;
};
// "2026-03-02T10:00:00Z"; fractional seconds only when not zero, without trailing zeros.
std::string FormatInstant(const Instant& instant);
Instant InstantFromTimePoint(std::chrono::system_clock::time_point t);

// The checked dimensions of a request, defaults filled in.
struct query {
  std::string family;
  std::string scope;
  std::string server;                 // empty: every server
  std::string source;                 // empty: every source
  std::string kind;                   // empty: both
  std::string outcome;                // empty: both
  std::vector<std::string> group_by;  // no repeats, in order of first occurrence

  bool crossProject() const { return scope == kScopeAll; }
  bool includesExecute() const { return family != kFamilySavingsDisclosure; }
  bool includesDisclosure() const { return family != kFamilySavingsExecute; }
  bool grossInScope() const { return kind != kKindNet; }
  bool netInScope() const { return kind != kKindGross; }
  bool groupedBy(std::string_view dimension) const;
};

struct resolvedRequest {
  query q;
  std::optional<Instant> since;
  std::optional<Instant> until;
};

// The dimension checks and then the time checks; the first refusal wins. `now` is read
// once by the caller so that relative bounds share one reference.
base::Result<resolvedRequest> resolve(const Request& request,
                                      std::chrono::system_clock::time_point now);
base::Result<query> dimensions(const Request& request);
base::Result<std::pair<std::optional<Instant>, std::optional<Instant>>> window(
    const Request& request, std::chrono::system_clock::time_point now);

// The first and last stored hour to read, inclusive; last < first reads nothing.
std::pair<Hour, Hour> hours(const resolvedRequest& request);

}  // namespace qov::metrics::savings
