// What a registry answers and what the catalog cache holds on disk: any text decodes or
// fails with an error, never crashes; a decoded record or cache file, encoded again,
// decodes to what encodes the same once more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "registry/records.h"

namespace registry = qov::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)registry::ParseListResponse(text);
  if (auto server = registry::ParseServerJSON(text)) {
    std::string once = registry::EncodeServerJSON(*server);
    auto again = registry::ParseServerJSON(once);
    QOV_CHECK(again.has_value(), "an encoded server record must parse");
    QOV_CHECK(registry::EncodeServerJSON(*again) == once, "a server record must round-trip");
  }
  if (auto file = registry::DecodeCacheFileStrict(text)) {
    auto once = registry::EncodeCacheFile(*file);
    QOV_CHECK(once.has_value(), "a decoded cache file must encode");
    auto again = registry::DecodeCacheFileStrict(*once);
    QOV_CHECK(again.has_value(), "an encoded cache file must decode");
    auto twice = registry::EncodeCacheFile(*again);
    QOV_CHECK(twice.has_value() && *twice == *once, "a cache file must round-trip");
  }
  return 0;
}
