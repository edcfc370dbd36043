// Multipart upload bodies (the dashboard import) and media-type header values from any
// local process: any bytes give parts or an error, never crash; every part's content is
// a piece of the body, parts come in order without overlapping, and after an error the
// reader stays failed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "httpserver/multipart.h"

namespace http = qov::httpserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A Content-Type value, a NUL, then the body.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  if (nul == std::string_view::npos) {
    (void)http::ParseMediaType(input);
    return 0;
  }
  http::Request req;
  req.headers.emplace("Content-Type", std::string(input.substr(0, nul)));
  req.body = std::string(input.substr(nul + 1));
  auto reader = http::NewMultipartReader(req);
  if (!reader) return 0;
  const char* const begin = req.body.data();
  const char* const end = begin + req.body.size();
  const char* last = begin;
  for (int i = 0; i < 10000; ++i) {
    auto part = reader->NextPart();
    if (!part) {
      QOV_CHECK(!reader->NextPart().has_value(), "a failed reader stays failed");
      break;
    }
    if (!part->has_value()) break;
    const std::string_view content = (*part)->content;
    QOV_CHECK(content.empty() || (content.data() >= last && content.data() + content.size() <= end),
              "a part is a piece of the body after the one before");
    if (!content.empty()) last = content.data() + content.size();
    (void)(*part)->FileName();
    (void)(*part)->FormName();
  }
  return 0;
}
