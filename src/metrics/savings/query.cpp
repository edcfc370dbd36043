/*
 * Turns the text parameters of a savings query into checked dimensions, two optional UTC instants
 * and a range of stored hours. RequestFromValues binds raw values without judging them; resolve
 * then runs the dimension checks and after them the time checks, stopping at the first refusal.
 * Refusals are built by refuse, so they share one prefix and one cause. Relative bounds are taken
 * back from a single reference instant, and hours widens the resolved range to whole hours. The
 * only state is a set of constant tables built on first use.
 */
#include "metrics/savings/query.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "base/format.h"

namespace qov::metrics::savings {

using base::Error;

const Error kErrInvalidMetricsRequest = Error::New("invalid metrics request");

namespace {

using namespace std::chrono;

// One parameter of the request: its wire name and the field it fills. The table is
// checked by the compiler: a field of any other type than text or list of texts does
// not bind.
struct requestParameter {
  // Exactly one of the two member pointers is set in each row; RequestFromValues tests list first
  // and otherwise writes through text.
  std::string_view name;
  std::string Request::*text = nullptr;
  std::vector<std::string> Request::*list = nullptr;
};

// The row order is also the order of RequestParameterNames, so a new parameter belongs at the
// position of its field in Request.
const std::vector<requestParameter>& parameterTable() {
  static const std::vector<requestParameter> table = {
      {"metric", &Request::metric},
      {"since", &Request::since},
      {"until", &Request::until},
      {"scope", &Request::scope},
      {"server", &Request::server},
      {"source", &Request::source},
      {"kind", &Request::kind},
      {"outcome", &Request::outcome},
      {"group_by", nullptr, &Request::group_by},
  };
  return table;
}

// The message repeats the sentinel's text as a prefix, and the sentinel is also the cause, so
// callers can match it with base::Is whatever the detail says.
Error refuse(std::string detail) {
  return Error::WithCause(kErrInvalidMetricsRequest.Message() + ": " + detail,
                          kErrInvalidMetricsRequest);
}

// %v of a list of texts: "[a b c]".
std::string listText(const std::vector<std::string_view>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += values[i];
  }
  return out + "]";
}

// %q of a single character: single quotes, escaped as a text would be. Only white
// space and control characters reach here, none of which is a quote mark.
std::string quoteRune(std::string_view utf8) {
  // Quote returns the text between double quotes, so swapping the first and last byte is enough: a
  // tab becomes '\t'.
  std::string quoted = base::Quote(utf8);
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

base::Result<std::string> parseEnum(std::string_view name, const std::string& value,
                                    std::string_view fallback,
                                    const std::vector<std::string_view>& allowed) {
  // The fallback is returned without being checked against allowed. That lets kind and outcome use
  // an empty fallback, which stands for both values.
  if (value.empty()) return std::string(fallback);
  // The match is exact and case-sensitive, so "Gross" is refused where "gross" passes.
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return value;
  return base::Fail(
      refuse(fmt::format("{}={} is not one of {}", name, base::Quote(value), listText(allowed))));
}

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Walks the text by decoded character, not by byte, so that a two-byte control such as U+0085 is
// recognised and quoted whole. An empty filter skips the loop and stays empty.
base::Result<std::string> parseEntityFilter(std::string_view name, const std::string& value) {
  for (size_t pos = 0; pos < value.size();) {
    auto [rune, len] = base::DecodeRune(value, pos);
    // An invalid byte decodes as the replacement character, which passes.
    if (base::IsSpaceRune(rune) || isControl(rune)) {
      return base::Fail(refuse(fmt::format(
          "{}={} contains {}, which no server alias or registry "
          "source can",
          name, base::Quote(value), quoteRune(std::string_view(value).substr(pos, len)))));
    }
    pos += len;
  }
  return value;
}

base::Result<std::vector<std::string>> parseGroupBy(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  const auto& allowed = DimensionValues();
  for (const std::string& element : list) {
    // An empty element is refused here, unlike an empty text parameter, which counts as not given.
    if (std::find(allowed.begin(), allowed.end(), element) == allowed.end()) {
      return base::Fail(refuse(
          fmt::format("group_by={} is not one of {}", base::Quote(element), listText(allowed))));
    }
    // Keeps the first occurrence only: tool, server, tool becomes tool, server. The order matters,
    // as it is carried into the query.
    if (std::find(out.begin(), out.end(), element) == out.end()) out.push_back(element);
  }
  return out;
}

// Checks the rules that involve more than one parameter, so it must run after the defaults are
// filled in. An empty Error means accepted, and the order of the checks decides which refusal a
// caller sees.
Error validateDimensions(const query& q) {
  // Only a server filter triggers this; a source filter across projects is accepted without
  // grouping.
  if (!q.server.empty() && q.crossProject() && !q.groupedBy(kDimensionProject)) {
    return refuse(
        "server with scope=all also needs group_by=project, because an alias is project-local "
        "and a flat cross-project sum by alias is meaningless");
  }
  if (q.groupedBy(kDimensionTool) && !q.groupedBy(kDimensionServer)) {
    return refuse(
        "group_by=tool also needs group_by=server, because tool names are server-local and "
        "grouping by tool alone conflates same-named tools across servers");
  }
  // Filtering by outcome and grouping by it are treated alike. The default family includes
  // execute, so a request that leaves metric out passes.
  if ((!q.outcome.empty() || q.groupedBy(kDimensionOutcome)) &&
      q.family == kFamilySavingsDisclosure) {
    return refuse(fmt::format(
        "outcome needs metric={} or metric={}, because outcome rides the execute metric only and "
        "disclosure carries none",
        kFamilySavings, kFamilySavingsExecute));
  }
  return {};
}

// --- instants ---

bool digits(std::string_view text, size_t pos, size_t n, int& out) {
  // The bounds check comes first, so callers may probe positions past the end of the text. On
  // failure out may hold a partial number and must not be used.
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)".
std::optional<Instant> parseRfc3339(std::string_view text) {
  int y, mo, d, h, mi, s;
  // The order of these tests protects the indexing: once the size is known to be at least 20,
  // positions up to 19 exist. Twenty is the shortest form, 19 characters of date and time plus Z.
  if (!digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' ||
      !digits(text, 17, 2, s))
    return std::nullopt;
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The date check refuses days such as 30 February, and a seconds value of 60 is refused too.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    size_t start = ++pos;
    // The first fraction digit is worth 100,000,000 ns, so .250 gives 200,000,000 + 50,000,000.
    // After nine digits scale reaches 0 and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  // The fraction may have run to the end of the text, leaving no zone to read.
  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    if (pos + 1 != text.size()) return std::nullopt;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    // The exact length is tested first, which keeps the later indexes in range and refuses
    // trailing text.
    if (pos + 6 != text.size() || !digits(text, pos + 1, 2, oh) || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The sign applies to hours and minutes together, so -01:30 is -90.
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The duration type is qualified because plain hours names this namespace's own function.
  sys_seconds local = sys_days{date} + std::chrono::hours{h} + minutes{mi} + seconds{s};
  // Subtracting the offset gives UTC: 12:15 at +02:00 becomes 10:15. Offsets are whole minutes, so
  // the nanoseconds stay as they are.
  return Instant{local - minutes{offset_minutes}, static_cast<int32_t>(nanos)};
}

// Go's time.ParseDuration: an optional sign, then numbers with optional fractions, each
// followed by a unit; a lone 0 needs none. Nanoseconds, nullopt when malformed or out of
// range.
std::optional<int64_t> parseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Tested after the sign is removed, so +0 and -0 are accepted as well.
  if (rest == "0") return 0;
  if (rest.empty()) return std::nullopt;
  long double total = 0;
  while (!rest.empty()) {
    size_t i = 0;
    long double value = 0;
    // At least one digit is needed on either side of the dot: .5h and 1.h pass, while a lone dot
    // is refused.
    bool any = false;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      value = value * 10 + (rest[i] - '0');
      any = true;
      ++i;
    }
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        value += (rest[i] - '0') * scale;
        scale /= 10;
        any = true;
        ++i;
      }
    }
    if (!any) return std::nullopt;
    rest.remove_prefix(i);
    size_t u = 0;
    while (u < rest.size() && rest[u] != '.' && (rest[u] < '0' || rest[u] > '9')) ++u;
    // The unit runs up to the next digit or dot, which splits 1h30m into 1 h and 30 m. A sign in
    // the middle becomes part of the unit and is refused as unknown.
    std::string_view unit = rest.substr(0, u);
    rest.remove_prefix(u);
    // Nanoseconds in one unit. The largest unit is the hour, so 1d is refused.
    long double per;
    if (unit == "ns")
      per = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      per = 1e3L;
    else if (unit == "ms")
      per = 1e6L;
    else if (unit == "s")
      per = 1e9L;
    else if (unit == "m")
      per = 60e9L;
    else if (unit == "h")
      per = 3600e9L;
    else
      return std::nullopt;
    total += value * per;
    // The range is checked after each part, before the cast below, because converting a floating
    // value that does not fit an integer is undefined.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  }
  // The cast drops any part of a nanosecond, so 0.5ns becomes 0.
  auto ns = static_cast<int64_t>(total);
  return negative ? -ns : ns;
}

// Expects ns of zero or more, which parseInstant ensures, and restores the 0 to 999,999,999 range
// of nanos by borrowing a second. For example, 10:00:00.2 minus 1.5 s first gives 09:59:59 and
// -300,000,000 ns, then 09:59:58 and 700,000,000 ns.
Instant minusNanos(const Instant& from, int64_t ns) {
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  Instant out{from.seconds - seconds{secs}, from.nanos - static_cast<int32_t>(rem)};
  if (out.nanos < 0) {
    out.nanos += 1000000000;
    out.seconds -= seconds{1};
  }
  return out;
}

base::Result<std::optional<Instant>> parseInstant(std::string_view name, const std::string& text,
                                                  const Instant& now) {
  // An empty optional inside a successful result means an open bound; a refusal is the failed
  // result.
  if (text.empty()) return std::optional<Instant>();
  // A malformed timestamp is not refused at once but tried as a duration, so one message covers
  // both forms.
  if (auto instant = parseRfc3339(text)) return instant;
  auto ns = parseDuration(text);
  if (!ns) {
    return base::Fail(
        refuse(fmt::format("{}={} is neither an RFC 3339 timestamp nor a duration like 24h", name,
                           base::Quote(text))));
  }
  if (*ns < 0) {
    return base::Fail(refuse(fmt::format(
        "{}={} is a negative duration, and a relative bound states how long ago the bound is", name,
        base::Quote(text))));
  }
  // A duration of 0 gives the reference instant itself.
  return std::optional<Instant>(minusNanos(now, *ns));
}

}  // namespace

const std::vector<std::string_view>& RequestParameterNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    // The views point at string literals in the table, so they stay valid for the whole run.
    for (const auto& p : parameterTable()) out.push_back(p.name);
    return out;
  }();
  return names;
}

const std::vector<std::string_view>& FamilyValues() {
  static const std::vector<std::string_view> v = {kFamilySavings, kFamilySavingsExecute,
                                                  kFamilySavingsDisclosure};
  return v;
}
const std::vector<std::string_view>& ScopeValues() {
  static const std::vector<std::string_view> v = {kScopeThis, kScopeAll};
  return v;
}
const std::vector<std::string_view>& KindValues() {
  static const std::vector<std::string_view> v = {kKindGross, kKindNet};
  return v;
}
const std::vector<std::string_view>& OutcomeValues() {
  static const std::vector<std::string_view> v = {kOutcomeOk, kOutcomeError};
  return v;
}
const std::vector<std::string_view>& DimensionValues() {
  static const std::vector<std::string_view> v = {
      kDimensionProject, kDimensionServer, kDimensionTool, kDimensionKind, kDimensionOutcome};
  return v;
}

Request RequestFromValues(const QueryValues& values) {
  Request request;
  for (const auto& p : parameterTable()) {
    auto it = values.find(p.name);
    // A missing key and a key without values both leave the field empty, which later means not
    // given.
    if (it == values.end() || it->second.empty()) continue;
    if (p.list) {
      request.*p.list = it->second;
    } else {
      // Later values of a text parameter are dropped silently.
      request.*p.text = it->second.front();
    }
  }
  return request;
}

std::string FormatInstant(const Instant& instant) {
  // floor rounds down even before 1970, which keeps the time of day from becoming negative.
  const sys_days day_start = floor<days>(instant.seconds);
  const year_month_day date{day_start};
  const hh_mm_ss<seconds> time{instant.seconds - day_start};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                                time.minutes().count(), time.seconds().count());
  if (instant.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50,000,000 ns is 050000000 and prints as .05.
    // The trimming loop stops because nanos is not zero.
    std::string fraction = fmt::format("{:09}", instant.nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

Instant InstantFromTimePoint(system_clock::time_point t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down keeps nanos non-negative before the epoch: -0.25 s becomes -1 s plus 750,000,000
  // ns.
  auto secs = floor<seconds>(ns);
  return Instant{sys_seconds{secs}, static_cast<int32_t>((ns - secs).count())};
}

bool query::groupedBy(std::string_view dimension) const {
  return std::find(group_by.begin(), group_by.end(), dimension) != group_by.end();
}

base::Result<query> dimensions(const Request& request) {
  query q;
  auto family = parseEnum("metric", request.metric, kFamilySavings, FamilyValues());
  if (!family) return base::Fail(family.error());
  q.family = std::move(*family);
  auto scope = parseEnum("scope", request.scope, kScopeThis, ScopeValues());
  if (!scope) return base::Fail(scope.error());
  q.scope = std::move(*scope);
  auto kind = parseEnum("kind", request.kind, "", KindValues());
  if (!kind) return base::Fail(kind.error());
  q.kind = std::move(*kind);
  auto outcome = parseEnum("outcome", request.outcome, "", OutcomeValues());
  if (!outcome) return base::Fail(outcome.error());
  q.outcome = std::move(*outcome);
  auto server = parseEntityFilter("server", request.server);
  if (!server) return base::Fail(server.error());
  q.server = std::move(*server);
  auto source = parseEntityFilter("source", request.source);
  if (!source) return base::Fail(source.error());
  q.source = std::move(*source);
  auto group_by = parseGroupBy(request.group_by);
  if (!group_by) return base::Fail(group_by.error());
  q.group_by = std::move(*group_by);
  // Runs last because it compares fields with each other and needs them parsed and defaulted.
  if (Error err = validateDimensions(q)) return base::Fail(std::move(err));
  return q;
}

base::Result<std::pair<std::optional<Instant>, std::optional<Instant>>> window(
    const Request& request, system_clock::time_point now) {
  // Both bounds use this one reference, so since=24h and until=1h are exactly 23 hours apart.
  const Instant reference = InstantFromTimePoint(now);
  auto since = parseInstant("since", request.since, reference);
  if (!since) return base::Fail(since.error());
  auto until = parseInstant("until", request.until, reference);
  if (!until) return base::Fail(until.error());
  // Compared only when both bounds are given. Equal bounds pass here, and hours turns them into an
  // empty range.
  if (*since && *until && **since > **until) {
    return base::Fail(refuse(fmt::format("since={} resolves after until={}, so the range is empty",
                                         base::Quote(request.since), base::Quote(request.until))));
  }
  return std::pair{*since, *until};
}

base::Result<resolvedRequest> resolve(const Request& request, system_clock::time_point now) {
  auto q = dimensions(request);
  if (!q) return base::Fail(q.error());
  auto bounds = window(request, now);
  if (!bounds) return base::Fail(bounds.error());
  return resolvedRequest{std::move(*q), bounds->first, bounds->second};
}

std::pair<Hour, Hour> hours(const resolvedRequest& request) {
  // An open start becomes the smallest hour value, so the range needs no separate flag for it.
  const Hour first =
      request.since ? HourOf(request.since->seconds) : Hour{std::numeric_limits<int64_t>::min()};
  if (!request.until) return {first, Hour{std::numeric_limits<int64_t>::max()}};
  // Equal bounds contain no time, even in mid-hour. Without this line, 10:15 to 10:15 would read
  // all of hour 10.
  if (request.since && *request.since == *request.until) return {first, Hour{first.value - 1}};
  Hour last = HourOf(request.until->seconds);
  // The until bound is exclusive: at exactly 11:00:00 the last hour is 10, while 11:00:00.5 still
  // touches hour 11. The nanoseconds must be tested too, since the seconds are equal in both
  // cases.
  if (request.until->nanos == 0 && request.until->seconds == last.Start()) last.value -= 1;
  return {first, last};
}

}  // namespace qov::metrics::savings
