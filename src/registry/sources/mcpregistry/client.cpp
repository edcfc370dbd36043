/*
 * Builds the listing in a loop: each turn encodes the options and the last cursor into a URL, and
 * the page request either yields decoded servers and the next cursor or ends the call with an
 * error. Throttled answers go to the retry wait, which takes a delay from the Retry-After text or
 * from the back-off formula, checks it against the deadline and then sleeps. The random state for
 * the jitter belongs to one listing call and is passed down by reference, so the const methods
 * write no member.
 */
#include "registry/sources/mcpregistry/client.h"

#include <charconv>
#include <ctime>
#include <limits>
#include <random>

#include "base/format.h"
#include "base/strings.h"
#include "logging/logger.h"

namespace qov::registry::sources::mcpregistry {

using base::Error;
using base::Fail;
using base::Result;
using std::chrono::nanoseconds;

const Error kErrRegistryUnreachable = Error::New("registry unreachable");
const Error kErrRegistryAuthRequired = Error::New("registry authentication required");
const Error kErrRegistryError = Error::New("registry error");
const Error kErrRegistryRateLimited = Error::New("registry rate limited");

namespace {

// Counts requests, not waits: the tenth throttled answer ends the page's loop, so at most nine
// waits fall between ten requests.
constexpr int kMaxAttempts = 10;
constexpr nanoseconds kBackoffBase = std::chrono::milliseconds(500);
constexpr nanoseconds kBackoffCap = std::chrono::seconds(15);
// Far beyond any useful wait, and safe to add to a clock reading.
constexpr nanoseconds kMaxDelay = std::chrono::hours(24 * 365 * 100);

// "<sentinel>: <cause>", matching both.
Error wrapBoth(const Error& sentinel, const Error& cause) {
  // The sentinel goes in as a cause too, so a caller can test for the kind of failure or for the
  // reason beneath it, such as a cancelled context.
  return Error::WithCauses(sentinel.Message() + ": " + cause.Message(), {sentinel, cause});
}

Error withStatus(const Error& sentinel, int status, std::string_view rest = {}) {
  return Error::WithCause(fmt::format("{} (HTTP {}){}", sentinel.Message(), status, rest),
                          sentinel);
}

// --- query -------------------------------------------------------------------------------

void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Read as unsigned char so that bytes from 0x80 up stay positive: c >> 4 must lie in 0 to 15 to
  // index kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Any other byte becomes its two hex digits: '/' is 0x2F, so 2 and 15 select "%2F". UTF-8
      // text is escaped byte by byte.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// --- HTTP dates --------------------------------------------------------------------------

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// A left-to-right reader of one date form.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    // pos_ moves only over characters that matched, so it never passes the end and substr(pos_)
    // cannot throw. At the end it yields an empty view, which no non-empty literal matches.
    if (!s_.substr(pos_).starts_with(lit)) return false;
    pos_ += lit.size();
    return true;
  }
  // One of `names` (case-insensitive); its index.
  template <size_t N>
  std::optional<int> Name(const std::string_view (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
      std::string_view cand = s_.substr(pos_, names[i].size());
      if (base::EqualFoldAscii(cand, names[i])) {
        pos_ += names[i].size();
        return int(i);
      }
    }
    return std::nullopt;
  }
  // Exactly `n` digits.
  std::optional<int> Digits(size_t n) {
    // The length is checked first so the loop stays inside the text. pos_ moves only once all n
    // digits have passed, which lets SpacePaddedDay try two digits and then one from the same
    // place.
    if (pos_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  // A day of month padded with a space to two characters (" 6"), or two digits.
  std::optional<int> SpacePaddedDay() {
    if (pos_ < s_.size() && s_[pos_] == ' ') {
      ++pos_;
      return Digits(1);
    }
    // "06" is taken as two digits. "6 " fails at the space, leaves the position alone and is then
    // read as one digit, so "Sun Nov 6 08:49:37 1994" parses with a single space.
    if (auto two = Digits(2)) return two;
    return Digits(1);
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Fields {
  int year, month, day, hour, minute, second;
};

// Returns a copy of `f` with the time filled in, so a caller sets the date fields it already has
// before the call. Only the shape is checked here: "99:99:99" passes and is refused later by
// toTime.
std::optional<Fields> clockFields(DateScanner& sc, Fields f) {
  auto h = sc.Digits(2);
  if (!h || !sc.Literal(":")) return std::nullopt;
  auto m = sc.Digits(2);
  if (!m || !sc.Literal(":")) return std::nullopt;
  auto s = sc.Digits(2);
  if (!s) return std::nullopt;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return f;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> imfFixdate(std::string_view text) {
  DateScanner sc(text);
  Fields f{};
  if (!sc.Name(kDays) || !sc.Literal(", ")) return std::nullopt;
  auto day = sc.Digits(2);
  if (!day || !sc.Literal(" ")) return std::nullopt;
  auto month = sc.Name(kMonths);
  if (!month || !sc.Literal(" ")) return std::nullopt;
  auto year = sc.Digits(4);
  if (!year || !sc.Literal(" ")) return std::nullopt;
  f.day = *day;
  f.month = *month + 1;
  f.year = *year;
  auto out = clockFields(sc, f);
  if (!out || !sc.Literal(" GMT") || !sc.AtEnd()) return std::nullopt;
  return out;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Fields> rfc850(std::string_view text) {
  DateScanner sc(text);
  Fields f{};
  if (!sc.Name(kLongDays) || !sc.Literal(", ")) return std::nullopt;
  auto day = sc.Digits(2);
  if (!day || !sc.Literal("-")) return std::nullopt;
  auto month = sc.Name(kMonths);
  if (!month || !sc.Literal("-")) return std::nullopt;
  auto year = sc.Digits(2);
  if (!year || !sc.Literal(" ")) return std::nullopt;
  f.day = *day;
  f.month = *month + 1;
  // Two-digit years turn over at 69: 94 becomes 1994 and 69 becomes 1969, while 68 becomes 2068.
  f.year = *year >= 69 ? 1900 + *year : 2000 + *year;
  auto out = clockFields(sc, f);
  if (!out || !sc.Literal(" GMT") || !sc.AtEnd()) return std::nullopt;
  return out;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Fields> asctimeDate(std::string_view text) {
  DateScanner sc(text);
  Fields f{};
  if (!sc.Name(kDays) || !sc.Literal(" ")) return std::nullopt;
  auto month = sc.Name(kMonths);
  if (!month || !sc.Literal(" ")) return std::nullopt;
  auto day = sc.SpacePaddedDay();
  if (!day || !sc.Literal(" ")) return std::nullopt;
  f.day = *day;
  f.month = *month + 1;
  auto out = clockFields(sc, f);
  if (!out || !sc.Literal(" ")) return std::nullopt;
  auto year = sc.Digits(4);
  if (!year || !sc.AtEnd()) return std::nullopt;
  out->year = *year;
  return out;
}

// Checks the ranges before converting, because timegm normalises instead of failing: 31 Feb 1994
// would quietly become 3 March. The table gives February 29 days and the leap test narrows that.
// timegm reads the fields as UTC, where mktime would shift the result by the local zone.
std::optional<std::chrono::system_clock::time_point> toTime(const Fields& f) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > kMonthDays[f.month - 1] ||
      (f.month == 2 && f.day == 29 && !leap) || f.hour > 23 || f.minute > 59 || f.second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A small non-cryptographic generator (splitmix64); its state lives in the caller.
uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the result runs from 0 to 1 - 2^-53
// and never rounds up to 1.
double randomFraction(uint64_t& state) {
  return double(nextRandom(state) >> 11) / double(1ull << 53);
}

}  // namespace

std::string EncodeListOptions(const ListOptions& options, std::string_view cursor) {
  std::vector<std::pair<std::string_view, std::string>> params;
  if (!cursor.empty()) params.emplace_back("cursor", std::string(cursor));
  if (options.limit > 0) params.emplace_back("limit", std::to_string(options.limit));
  if (!options.search.empty()) params.emplace_back("search", options.search);
  if (!options.updated_since.empty()) params.emplace_back("updated_since", options.updated_since);
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    appendQueryEscaped(out, name);
    out.push_back('=');
    appendQueryEscaped(out, value);
  }
  return out;
}

std::optional<nanoseconds> ParseRetryAfter(std::string_view text,
                                           std::chrono::system_clock::time_point now) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  // The sign is cut from a second view because the date readers further down need the whole text.
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    uint64_t secs = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    // from_chars reports a value beyond uint64_t through `ec`, and the second test drops those
    // beyond int64_t. Both cases go on to the date forms, which need a weekday name first and so
    // give none.
    if (ec == std::errc() && secs <= uint64_t(std::numeric_limits<int64_t>::max())) {
      if (negative && secs != 0) return std::nullopt;
      auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(kMaxDelay).count();
      // Compared in seconds before converting, since a large count of seconds would overflow
      // 64-bit nanoseconds. The limit is 3,153,600,000 s.
      return secs >= uint64_t(max_secs) ? kMaxDelay : nanoseconds(std::chrono::seconds(secs));
    }
    // Too large for an integer: not a number of seconds (and not a date either).
  }

  // At most one form can match, whatever their order: "Sun, ", "Sunday, " and "Sun " cannot begin
  // the same text.
  for (auto form : {imfFixdate, rfc850, asctimeDate}) {
    std::optional<Fields> f = form(text);
    if (!f) continue;
    std::optional<std::chrono::system_clock::time_point> at = toTime(*f);
    if (!at) continue;
    if (*at <= now) return nanoseconds(0);
    return std::min<nanoseconds>(std::chrono::duration_cast<nanoseconds>(*at - now), kMaxDelay);
  }
  return std::nullopt;
}

nanoseconds BackoffDelay(int attempt, double u) {
  nanoseconds d = kBackoffBase;
  // Attempt 1 skips the loop and keeps 0.5 s; attempt 6 doubles five times to 16 s and is cut to
  // 15 s below. Stopping at the cap also keeps a large attempt number from overflowing `d`.
  for (int i = 1; i < attempt && d < kBackoffCap; ++i) d *= 2;
  d = std::min(d, kBackoffCap);
  nanoseconds half = d / 2;
  return half + nanoseconds(int64_t(u * double(half.count())));
}

std::shared_ptr<httpclient::RoundTripper> NewHttpClient() {
  return httpclient::NewDefaultHttpClient({.decompress = true});
}

Client::Client(std::string base_url, std::shared_ptr<httpclient::RoundTripper> http, Timing timing)
    : base_url_(std::move(base_url)),
      http_(http ? std::move(http) : NewHttpClient()),
      timing_(std::move(timing)) {
  // Each function gets its default separately, so a caller may replace just one, and the other
  // methods can call both without a check.
  if (!timing_.now) timing_.now = [] { return std::chrono::system_clock::now(); };
  if (!timing_.sleep)
    timing_.sleep = [](const base::Context& ctx, nanoseconds d) { return base::Sleep(ctx, d); };
}

Client NewClient(std::string base_url, std::shared_ptr<httpclient::RoundTripper> http) {
  return Client(std::move(base_url), std::move(http));
}

Result<std::vector<ServerResponse>> Client::ListServers(const base::Context& ctx,
                                                        const ListOptions& options) const {
  uint64_t rng = (uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();
  std::vector<ServerResponse> all;
  std::string cursor;
  while (true) {
    Result<ListResponse> page =
        get(ctx, base_url_ + "/servers?" + EncodeListOptions(options, cursor), rng);
    // The servers gathered so far are dropped here: a caller gets the whole listing or none of it.
    if (!page) return Fail(page.error());
    for (ServerResponse& s : page->servers) all.push_back(std::move(s));
    if (page->metadata.next_cursor.empty()) return all;
    cursor = std::move(page->metadata.next_cursor);
  }
}

Result<ListResponse> Client::get(const base::Context& ctx, const std::string& url,
                                 uint64_t& rng) const {
  for (int attempt = 1;; ++attempt) {
    Result<httpclient::WholeResponse> resp = httpclient::Get(ctx, *http_, url);
    if (!resp) return Fail(wrapBoth(kErrRegistryUnreachable, resp.error()));
    std::string retry_after = resp->headers.Get("Retry-After");
    int status = resp->status;
    if (status == 429 || (status == 503 && !retry_after.empty())) {
      if (Error err = waitForRetry(ctx, attempt, status, retry_after, rng)) return Fail(err);
      continue;
    }
    if (status == 401 || status == 403) return Fail(withStatus(kErrRegistryAuthRequired, status));
    // The status is judged before the body, so a 500 whose body also broke off is reported by its
    // status. Past this line the status is 200.
    if (status != 200) return Fail(withStatus(kErrRegistryError, status));
    if (resp->body_error) return Fail(wrapBoth(kErrRegistryUnreachable, resp->body_error));
    Result<ListResponse> page = ParseListResponse(resp->body);
    if (!page)
      return Fail(Error::WithCauses(
          kErrRegistryError.Message() + ": invalid response: " + page.error().Message(),
          {kErrRegistryError, page.error()}));
    return page;
  }
}

Error Client::waitForRetry(const base::Context& ctx, int attempt, int status,
                           const std::string& retry_after, uint64_t& rng) const {
  logging::Logger log = logging::Default().With(
      logging::String("component", "registry-client"),
      logging::String("registry", httpclient::RedactUrl(base_url_)), logging::Int("status", status),
      logging::Int("attempt", attempt), logging::String("retry_after", retry_after));
  // Tested before a delay is worked out, so the last attempt never sleeps for a request that would
  // not be sent.
  if (attempt >= kMaxAttempts) {
    log.Debug("registry throttle retry budget exhausted; giving up");
    return withStatus(kErrRegistryRateLimited, status,
                      fmt::format(": retry budget exhausted after {} attempts", attempt));
  }
  nanoseconds delay;
  // A header that parses wins even when it gives zero, which retries at once. A random number is
  // drawn only when the header gives no delay.
  if (auto parsed = ParseRetryAfter(retry_after, timing_.now()))
    delay = *parsed;
  else
    delay = BackoffDelay(attempt, randomFraction(rng));
  if (auto deadline = ctx.Deadline()) {
    // Measured on base::Clock, which the deadline uses, and not on timing_.now, which serves only
    // Retry-After dates. With 60 s left a 120 s delay gives up now, and so does one of exactly 60
    // s, as no time would remain for the request.
    nanoseconds remaining = std::chrono::duration_cast<nanoseconds>(*deadline - base::Clock::now());
    if (remaining <= nanoseconds(0) || delay >= remaining) {
      log.Debug("registry throttle wait would exceed context deadline; giving up",
                logging::String("delay", base::FormatDuration(delay)),
                logging::String("remaining", base::FormatDuration(remaining)));
      return withStatus(kErrRegistryRateLimited, status,
                        ": throttled with no time remaining before deadline");
    }
  }
  log.Debug("registry throttled; backing off before retry",
            logging::String("delay", base::FormatDuration(delay)));
  // A wait cut short counts as unreachable, not as rate limited, and keeps the context's error as
  // a cause.
  if (Error err = timing_.sleep(ctx, delay)) return wrapBoth(kErrRegistryUnreachable, err);
  return {};
}

}  // namespace qov::registry::sources::mcpregistry
