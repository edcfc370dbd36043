// What any local process sends to the web server, before a route sees it: any bytes
// are a request head or a refusal with a 4xx/5xx status, never a crash; a chunked body
// decodes the same however it arrives in pieces and never past its cap; an answer
// serialised from a parsed request is one well-formed HTTP message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "httpserver/wire.h"

namespace http = qov::httpserver;

namespace {

void chunked(std::string_view bytes, size_t step) {
  constexpr uint64_t kCap = 1024;
  http::ChunkedDecoder whole(kCap);
  std::string input(bytes), body;
  auto all = whole.Feed(input, body);

  http::ChunkedDecoder pieces(kCap);
  std::string pending, body2;
  std::expected<bool, http::WireError> last = false;
  size_t fed = 0;
  while (fed < bytes.size()) {
    pending.append(bytes.substr(fed, step));
    fed = std::min(bytes.size(), fed + step);
    last = pieces.Feed(pending, body2);
    if (!last || *last) break;
  }
  pending.append(bytes.substr(fed));  // what was not fed yet follows what is left
  QOV_CHECK(body.size() <= kCap && body2.size() <= kCap, "a chunked body never passes its cap");
  if (all && *all) {
    QOV_CHECK(last && *last, "a body complete at once is complete in pieces");
    QOV_CHECK(body == body2, "how a chunked body arrives must not change it");
    QOV_CHECK(input == pending, "what follows the body stays for the next request");
  }
  if (!all) QOV_CHECK(all.error().status >= 400 && all.error().status < 600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 13;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80) {
    chunked(bytes, step);
    return 0;
  }
  auto end = http::FindHeadEnd(bytes);
  if (!end) return 0;
  QOV_CHECK(*end <= bytes.size());
  // Found in pieces, the head ends at the same place.
  std::optional<size_t> found;
  for (size_t have = step; !found; have += step) {
    const size_t n = have < bytes.size() ? have : bytes.size();
    found = http::FindHeadEnd(bytes.substr(0, n), n > step ? n - step : 0);
    if (n == bytes.size()) break;
  }
  QOV_CHECK(found == end, "the head ends where it ends, however it arrives");
  auto head = http::ParseRequestHead(bytes.substr(0, *end));
  if (!head) {
    QOV_CHECK(head.error().status >= 400 && head.error().status < 600 && !head.error().text.empty(),
              "a refusal has an error status and a text");
    return 0;
  }
  QOV_CHECK(!head->method.empty() && head->raw_path.starts_with('/'), "a request has a path");
  http::Response res;
  res.status = 200;
  res.SetHeader("Content-Type", "text/plain");
  res.body = std::string(bytes.substr(*end));
  http::AnswerOptions options;
  options.head_request = head->method == "HEAD";
  options.keep_alive = head->keep_alive;
  options.http10 = head->minor_version == 0;
  if (auto it = head->headers.find("Range"); it != head->headers.end()) options.range = it->second;
  const std::string answer = http::SerializeAnswer(res, options);
  auto answer_end = http::FindHeadEnd(answer);
  QOV_CHECK(answer.starts_with("HTTP/1.1 ") && answer_end.has_value(),
            "an answer is a status line and headers");
  QOV_CHECK(answer.substr(0, *answer_end).find('\0') == std::string::npos);
  return 0;
}
