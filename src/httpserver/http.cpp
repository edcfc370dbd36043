/*
 * Reads headers, query parameters and path values, fills JSON and plain-text answers, and converts
 * text to and from percent-encoding. Header lookups share one case-blind order, so any spelling of
 * a name reaches the same entries. The JSON error is built on the JSON answer, and both kinds of
 * answer replace headers through SetHeader.
 */
#include "httpserver/http.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace qov::httpserver {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Folds ASCII letters only, whatever the locale. When one name is a prefix of the other the
// shorter sorts first, so "Accept" comes before "accept-encoding".
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Request::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Without the npos check, npos + 1 would wrap to 0 and the last pair would be read forever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // Decoded before the comparison, so "group%5Fby" matches "group_by".
    std::string key = Unescape(pair.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string value) {
  auto [first, last] = headers.equal_range(name);
  headers.erase(first, last);
  headers.emplace(std::string(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void WriteJSON(Response& res, int status, std::string_view json_text) {
  std::string out = base::json::HtmlSafe(json_text);
  out += '\n';
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.body = std::move(out);
}

void WriteJSONError(Response& res, int status, std::string_view message) {
  WriteJSON(res, status, "{\"error\":" + base::json::String(message) + "}");
}

void WritePlainError(Response& res, int status, std::string_view text) {
  // A length set for an earlier body would not fit the one written here.
  res.headers.erase("Content-Length");
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = std::string(text) + "\n";
}

std::string Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A digit past the end counts as -1, so a cut-off "%4" is copied as it stands. "%2F" gives 2
      // * 16 + 15 = 47, a slash.
      int hi = i + 1 < text.size() ? base::HexDigitValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? base::HexDigitValue(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only a literal plus gets here; "%2B" was decoded above and stays a plus.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string EscapeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte above 0x7F would index before kHex. 0xC3 gives "%C3".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace qov::httpserver
