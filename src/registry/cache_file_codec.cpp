// Cache files: the records of one registry with the time of the fetch and the cursor of
// the next incremental listing, read strictly because only this program writes them.
#include <ctime>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "registry/record_codec.h"
#include "registry/records.h"

namespace qov::registry {

using base::Error;
using base::Fail;
using base::Result;
using internal::json;

namespace {

// Accepts every event: used to ask whether a text starts with one whole JSON value.
struct AcceptAll final : nlohmann::json_sax<json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// True when the text begins with one complete JSON value, whatever follows it.
bool firstValueParses(std::string_view text) {
  AcceptAll sax;
  try {
    return json::sax_parse(text, &sax, json::input_format_t::json, /*strict=*/false);
  } catch (const json::exception&) {
    return false;
  }
}

// --- RFC 3339 times of cache files -------------------------------------------------------

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  size_t p = 19;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    size_t start = ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (p - start < 9) nanos = nanos * 10 + (s[p] - '0');
      ++p;
    }
    if (p == start) return std::nullopt;
    for (size_t n = p - start; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !digits(s, p + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t secs = int64_t(timegm(&tm)) - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261. A time
  // outside them is no time this file can hold.
  constexpr int64_t kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
          .count() -
      1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace

Result<CacheFile> DecodeCacheFileStrict(std::string_view text) {
  json doc;
  if (Error err = base::json::CheckDepth(text)) return Fail(err);
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // A complete first value followed by more text is trailing data, not bad JSON.
    if (firstValueParses(text))
      return Fail(Error::New("registry: unexpected trailing data after cache object"));
    return Fail(Error::New(internal::ParserMessage(e)));
  }
  CacheFile file;
  try {
    internal::Decoder d(internal::Keys::kRefuseUnknown);
    if (d.Object(doc, "", {"fetched_at", "updated_since", "servers"})) {
      std::string fetched_at;
      internal::Decoder::Text(doc, "fetched_at", "", fetched_at);
      if (!fetched_at.empty()) {
        auto t = parseRfc3339(fetched_at);
        if (!t)
          throw internal::DecodeFailure{"fetched_at: " + base::Quote(fetched_at) +
                                        " is not an RFC 3339 time"};
        file.fetched_at = *t;
      }
      internal::Decoder::Text(doc, "updated_since", "", file.updated_since);
      file.servers = d.Servers(doc, "");
    }
  } catch (const internal::DecodeFailure& f) {
    return Fail(Error::New(f.message));
  }
  internal::FillRawMetas(text, file.servers);
  return file;
}

Result<std::string> EncodeCacheFile(const CacheFile& file) {
  try {
    std::string out = "{\"fetched_at\":";
    out += internal::Dump(internal::ojson(base::Rfc3339(file.fetched_at, 9, true, true)),
                          internal::Handler::strict);
    out += ",\"updated_since\":";
    out += internal::Dump(internal::ojson(file.updated_since), internal::Handler::strict);
    out += ",\"servers\":[";
    for (size_t i = 0; i < file.servers.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += internal::EncodeServerResponse(file.servers[i], internal::Handler::strict);
    }
    out += "]}";
    return out;
  } catch (const json::exception& e) {
    return Fail(Error::New(internal::ParserMessage(e)));
  }
}

}  // namespace qov::registry
