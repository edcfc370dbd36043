/*
 * Turns request bytes into parsed heads and decoded bodies, and answers back into bytes, with no
 * I/O of its own. A head is first delimited by FindHeadEnd, then checked and copied apart by
 * ParseRequestHead, whose chunked flag tells whether the body needs a ChunkedDecoder. Parsing
 * keeps no state between calls, while the decoder remembers its step so that a body can arrive in
 * arbitrary pieces. Bad input comes back as a WireError holding the status to answer.
 * SerializeAnswerTo applies a byte range first, because status, headers and length all depend on
 * it, and then writes the answer.
 */
#include "httpserver/wire.h"

#include <charconv>
#include <vector>

#include "base/http_status.h"
#include "base/strings.h"

namespace qov::httpserver {

namespace {

// The characters HTTP allows in a token. Blank, colon and control characters are not among them,
// which is what lets isToken vet both methods and header names.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is no token, so a header line that starts with its colon is refused.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lines of a head, each without its CRLF or LF; the blank last line is left off.
std::vector<std::string_view> headLines(std::string_view head) {
  // The views point into `head`, so they hold only as long as its buffer is left alone.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    // One CR at most is dropped; a further one stays in the line and is caught by the value check
    // in ParseRequestHead.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

// Whether a comma-separated header value lists `token` (compared without case).
bool listsToken(const Headers& headers, std::string_view name, std::string_view token) {
  // A field may be sent several times, so each occurrence is searched. Elements are compared
  // whole: "keep-alive, Close" lists "close", while "closed" does not.
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (base::EqualFoldAscii(trimBlanks(rest.substr(0, comma)), token)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

// The result converts to the std::expected of both ParseRequestHead and ChunkedDecoder::Feed,
// whatever their value type.
std::unexpected<WireError> refuse(int status, std::string text) {
  return std::unexpected(WireError{status, std::move(text)});
}

}  // namespace

// For "A\r\n\r\n" the first LF is at 2, CR and LF follow at 3 and 4, and the answer is 5. The
// blank line must follow another LF, so one at the very start of the buffer does not count as an
// end.
std::optional<size_t> FindHeadEnd(std::string_view buffer, size_t search_from) {
  // A blank line is LF, optionally preceded by CR, right after another LF: a search that
  // resumes starts early enough to see an LF and CR that ended the last one.
  size_t at = search_from >= 3 ? search_from - 3 : 0;
  while (true) {
    size_t lf = buffer.find('\n', at);
    if (lf == std::string_view::npos) return std::nullopt;
    size_t next = lf + 1;
    if (next < buffer.size() && buffer[next] == '\n') return next + 1;
    // When the buffer stops right after the CR this fails and the search runs out, giving nullopt;
    // the next call has to look at that CR again.
    if (next + 1 < buffer.size() && buffer[next] == '\r' && buffer[next + 1] == '\n')
      return next + 2;
    at = next;
  }
}

std::expected<RequestHead, WireError> ParseRequestHead(std::string_view head,
                                                       const HeadLimits& limits) {
  if (head.size() > limits.max_bytes) return refuse(431, "request header fields too large");
  std::vector<std::string_view> lines = headLines(head);
  // A head that begins with a blank line yields no lines at all and ends here, which also makes
  // lines[0] and the size() - 1 below valid.
  if (lines.empty()) return refuse(400, "malformed request line");
  RequestHead out;

  // METHOD SP TARGET SP HTTP/1.x, exactly one space apart.
  std::string_view line = lines[0];
  size_t sp1 = line.find(' ');
  // A missing first blank is carried over as npos; sp1 + 1 would otherwise wrap to 0 and search
  // from the start.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse(400, "malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return refuse(400, "malformed request line");
  // The length is tested first, so the fixed positions 5 to 7 exist. A well-formed but unsupported
  // version such as HTTP/2.0 passes here and gets the 505 below instead of a 400.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
    return refuse(400, "malformed request line");
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1'))
    return refuse(505, "http version not supported");
  out.minor_version = version[7] - '0';
  // Only the origin form: this server is nobody's proxy.
  if (target.empty() || target.front() != '/') return refuse(400, "malformed request target");
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as control characters.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return refuse(400, "malformed request target");
  out.method = std::string(method);
  // The first "?" splits: "/a?b=1?c" gives the path "/a" and the query "b=1?c".
  size_t q = target.find('?');
  out.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.raw_query = std::string(target.substr(q + 1));

  if (lines.size() - 1 > limits.max_headers) return refuse(431, "too many header fields");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view h = lines[i];
    size_t colon = h.find(':');
    // No continuation lines, no blank before the colon: both have been used to make a
    // header mean one thing here and another to the next reader.
    if (colon == std::string_view::npos || !isToken(h.substr(0, colon)))
      return refuse(400, "malformed header field");
    std::string_view value = trimBlanks(h.substr(colon + 1));
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return refuse(400, "malformed header field");
    out.headers.emplace(std::string(h.substr(0, colon)), std::string(value));
  }

  if (out.headers.count("Host") > 1) return refuse(400, "more than one host header");
  // Repeated lengths pass if they agree: 5 and 5 give 5, 5 and 6 are refused. The number must fill
  // the whole value, so "5, 5" in one field, a sign, or a value beyond 64 bits is a 400.
  auto [cl_first, cl_last] = out.headers.equal_range("Content-Length");
  std::optional<uint64_t> length;
  for (auto it = cl_first; it != cl_last; ++it) {
    std::string_view text = it->second;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return refuse(400, "malformed content length");
    if (length && *length != n) return refuse(400, "conflicting content lengths");
    length = n;
  }
  if (out.headers.contains("Transfer-Encoding")) {
    if (length) return refuse(400, "both content length and transfer encoding");
    auto [first, last] = out.headers.equal_range("Transfer-Encoding");
    // Exactly one field holding just "chunked" is accepted; "gzip, chunked" gets the 501.
    if (std::next(first) != last || !base::EqualFoldAscii(first->second, "chunked"))
      return refuse(501, "transfer encoding not implemented");
    out.chunked = true;
  }
  out.content_length = length.value_or(0);
  out.expect_continue = out.minor_version == 1 && listsToken(out.headers, "Expect", "100-continue");
  // The default depends on the version: 1.1 stays open unless told "close", 1.0 closes unless told
  // "keep-alive".
  out.keep_alive = out.minor_version == 1 ? !listsToken(out.headers, "Connection", "close")
                                          : listsToken(out.headers, "Connection", "keep-alive");
  return out;
}

// Steps run size, data, data end and back to size; a size of 0 leads to the trailer and then to
// done. "3\r\nabc\r\n0\r\n\r\n" moves pos through 3, 6, 8, 11 and 13, leaves "abc" in `body` and
// returns true. Pass the same `body` on each call, since its length is what counts against
// max_body_.
std::expected<bool, WireError> ChunkedDecoder::Feed(std::string& input, std::string& body) {
  constexpr size_t kMaxLine = 4096;
  constexpr size_t kMaxTrailers = 64 * 1024;
  size_t pos = 0;
  // The consumed front is erased once per call, which keeps pos and the views into `input` valid
  // until then. Refusals return without it, so `input` is then unchanged although `body` may have
  // grown.
  auto done = [&](bool complete) -> std::expected<bool, WireError> {
    input.erase(0, pos);
    return complete;
  };
  while (true) {
    switch (step_) {
      case Step::kSize: {
        size_t lf = input.find('\n', pos);
        if (lf == std::string::npos) {
          if (input.size() - pos > kMaxLine) return refuse(400, "malformed chunk size");
          return done(false);
        }
        std::string_view line(input.data() + pos, lf - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = line.substr(0, line.find(';'));  // extensions mean nothing here
        line = trimBlanks(line);
        uint64_t size = 0;
        // Hexadecimal without a prefix: "1A" is 26, while "0x1A" stops at the x and is refused, as
        // is a size that overflows.
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || ec != std::errc() || end != line.data() + line.size())
          return refuse(400, "malformed chunk size");
        pos = lf + 1;
        // Tested before any of the chunk's data is taken. Subtracting avoids the overflow that
        // adding a huge size could cause, and relies on `body` never being above the limit: with a
        // limit of 10 and 8 bytes held, a size of 3 is refused.
        if (size > max_body_ - body.size()) return refuse(413, "request body too large");
        left_ = size;
        step_ = size == 0 ? Step::kTrailer : Step::kData;
        break;
      }
      case Step::kData: {
        size_t take = std::min<uint64_t>(left_, input.size() - pos);
        body.append(input, pos, take);
        pos += take;
        left_ -= take;
        // Bytes still owed mean `input` is used up; left_ carries the rest into the next call.
        if (left_ > 0) return done(false);
        step_ = Step::kDataEnd;
        break;
      }
      case Step::kDataEnd: {
        if (input.size() - pos < 1) return done(false);
        if (input[pos] == '\n') {
          pos += 1;
        } else if (input[pos] == '\r') {
          // The lone CR is not consumed, so the next call sees it together with its LF.
          if (input.size() - pos < 2) return done(false);
          if (input[pos + 1] != '\n') return refuse(400, "malformed chunk end");
          pos += 2;
        } else {
          return refuse(400, "malformed chunk end");
        }
        step_ = Step::kSize;
        break;
      }
      case Step::kTrailer: {
        size_t lf = input.find('\n', pos);
        if (lf == std::string::npos) {
          // An unfinished line is weighed but not added to trailer_bytes_, because it stays in
          // `input` and would be counted twice.
          if (trailer_bytes_ + (input.size() - pos) > kMaxTrailers)
            return refuse(431, "request header fields too large");
          return done(false);
        }
        size_t len = lf + 1 - pos;
        trailer_bytes_ += len;
        if (trailer_bytes_ > kMaxTrailers) return refuse(431, "request header fields too large");
        // len includes the LF, so 1 is a bare LF and 2 may be CRLF.
        bool blank = len == 1 || (len == 2 && input[pos] == '\r');
        pos = lf + 1;
        if (blank) {
          step_ = Step::kDone;
          return done(true);
        }
        break;
      }
      // pos is 0 here, so further calls take nothing from a request that follows. No step leads
      // back to kSize: each body needs a fresh decoder.
      case Step::kDone:
        return done(true);
    }
  }
}

std::string_view ReasonPhrase(int status) { return base::HTTPStatusText(status); }

namespace {

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range over `size` bytes: the first and
// last offset, clamped to the end; nullopt when it is not satisfiable; a range set of
// any other form (several ranges, another unit) is not applied at all.
struct ByteSpan {
  // Both offsets are inclusive, so the span holds last - first + 1 bytes.
  uint64_t first = 0, last = 0;
};
// kIgnore leaves the full 200 answer as it is, kFits makes it a 206 and kUnsatisfiable a 416.
enum class RangeFit { kIgnore, kFits, kUnsatisfiable };

// Over 100 bytes, "bytes=90-200" gives 90 to 99, "bytes=-20" gives 80 to 99, and "bytes=100-" is
// unsatisfiable. `span` is written only when the result is kFits.
RangeFit fitRange(std::string_view set, uint64_t size, ByteSpan& span) {
  if (!set.starts_with("bytes=")) return RangeFit::kIgnore;
  set = trimBlanks(set.substr(6));
  if (set.find(',') != std::string_view::npos) return RangeFit::kIgnore;
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return RangeFit::kIgnore;
  std::string_view a = trimBlanks(set.substr(0, dash)), b = trimBlanks(set.substr(dash + 1));
  auto number = [](std::string_view s, uint64_t& n) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!number(b, y)) return RangeFit::kIgnore;
    // An empty body has no last byte; without this test size - 1 would wrap.
    if (y == 0 || size == 0) return RangeFit::kUnsatisfiable;
    // A suffix longer than the body means all of it: the last 500 of 100 bytes are 0 to 99.
    span = {y >= size ? 0 : size - y, size - 1};
    return RangeFit::kFits;
  }
  if (!number(a, x)) return RangeFit::kIgnore;
  if (!b.empty()) {
    if (!number(b, y)) return RangeFit::kIgnore;
    // A reversed range such as "9-3" is malformed rather than out of reach, so it is ignored.
    if (y < x) return RangeFit::kIgnore;
  }
  // Catches an empty body too, as x is at least 0, so size - 1 below cannot wrap.
  if (x >= size) return RangeFit::kUnsatisfiable;
  span = {x, b.empty() || y >= size ? size - 1 : y};
  return RangeFit::kFits;
}

}  // namespace

std::string SerializeAnswer(Response& res, const AnswerOptions& options) {
  std::string out;
  SerializeAnswerTo(res, options, out);
  return out;
}

// A range changes `res` itself: status, Content-Range and body are rewritten in place. `out` must
// not be the body of `res`, since it is cleared before the body is copied.
void SerializeAnswerTo(Response& res, const AnswerOptions& options, std::string& out) {
  if (!options.range.empty() && res.status == 200) {
    ByteSpan span;
    // Taken before the body is cut, because Content-Range reports the full size: the last 10 of
    // 100 bytes are "bytes 90-99/100".
    uint64_t size = res.body.size();
    switch (fitRange(options.range, size, span)) {
      case RangeFit::kIgnore:
        break;
      case RangeFit::kFits:
        res.status = 206;
        res.SetHeader("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                           std::to_string(span.last) + "/" + std::to_string(size));
        res.body = res.body.substr(span.first, span.last - span.first + 1);
        break;
      case RangeFit::kUnsatisfiable:
        res.status = 416;
        res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        res.body.clear();
        break;
    }
  }
  const bool bodiless =
      (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  std::string length;
  if (!bodiless) {
    // The handler's length is read here because the header loop below skips that field. A HEAD
    // answer without one falls back to the body's size.
    length = options.head_request && res.body.empty() ? res.Header("Content-Length") : "";
    if (length.empty()) length = std::to_string(res.body.size());
  }
  std::string_view reason = ReasonPhrase(res.status);
  out.clear();
  size_t headers_size = 0;
  // The 4 is for the ": " and the CRLF around each field.
  for (const auto& [k, v] : res.headers) headers_size += k.size() + v.size() + 4;
  out.reserve(64 + headers_size + (options.head_request || bodiless ? 0 : res.body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += reason.empty() ? "Status" : reason;
  out += "\r\n";
  for (const auto& [k, v] : res.headers) {
    // The framing is ours to say.
    if (base::EqualFoldAscii(k, "Content-Length") || base::EqualFoldAscii(k, "Connection") ||
        base::EqualFoldAscii(k, "Transfer-Encoding") || base::EqualFoldAscii(k, "Keep-Alive"))
      continue;
    // Nothing a header carries may end the head early (the resource route passes on
    // headers a downstream server chose): a bad name is left out, a line break in a
    // value becomes a blank.
    if (!isToken(k)) continue;
    out += k;
    out += ": ";
    // Each character is replaced singly, so a CRLF becomes two blanks and the value keeps its
    // length.
    for (char c : v) out += c == '\r' || c == '\n' ? ' ' : c;
    out += "\r\n";
  }
  if (!bodiless) {
    out += "Content-Length: ";
    out += length;
    out += "\r\n";
  }
  if (options.keep_alive) {
    // A 1.1 connection persists by default, so only a 1.0 client has to be told.
    if (options.http10) out += "Connection: keep-alive\r\n";
    out += "Keep-Alive: timeout=";
    out += std::to_string(options.idle_seconds);
    out += "\r\n";
  } else {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  if (!bodiless && !options.head_request) out += res.body;
}

}  // namespace qov::httpserver
