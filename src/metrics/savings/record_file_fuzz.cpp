// A savings record file as any process (or a damaged disk) left it: any bytes decode or
// are refused whole, never crash; a record that decodes, encoded again, decodes to the
// record whose encoding is the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "metrics/savings/record_file.h"

namespace savings = qov::metrics::savings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = savings::Decode(bytes);
  if (!record) {
    QOV_CHECK(qov::base::Is(record.error(), savings::kErrNotInterpretable),
              "every refusal is 'not interpretable'");
    return 0;
  }
  auto once = savings::Encode(*record);
  if (!once) return 0;  // counters a writer must not write (over the bounds)
  auto again = savings::Decode(*once);
  QOV_CHECK(again.has_value(), "an encoded record must decode");
  auto twice = savings::Encode(*again);
  QOV_CHECK(twice.has_value() && *twice == *once, "a record file must round-trip");
  (void)savings::fileText(bytes);
  return 0;
}
