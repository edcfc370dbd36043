#include "telemetry/uuid.h"

#include <algorithm>

#include "base/check.h"
#include "base/digest.h"
#include "base/random.h"
#include "base/strings.h"

namespace qov::telemetry {

namespace {

void setVersion(Uuid& u, uint8_t version) {
  u.bytes[6] = uint8_t((u.bytes[6] & 0x0f) | (version << 4));
  u.bytes[8] = uint8_t((u.bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
}

}  // namespace

std::string Uuid::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

Uuid NewRandomUuid() {
  Uuid u;
  base::Error err = base::RandomBytes(u.bytes);
  QOV_CHECK(!err, "qov: the random source failed while making a UUID: " + err.Message());
  setVersion(u, 4);
  return u;
}

Uuid NewSha1Uuid(const Uuid& ns, std::string_view name) {
  std::string input(ns.bytes.begin(), ns.bytes.end());
  input += name;
  base::Sha1Digest digest = base::Sha1(input);
  Uuid u;
  std::copy(digest.begin(), digest.begin() + 16, u.bytes.begin());
  setVersion(u, 5);
  return u;
}

base::Result<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != 36) return base::Fail(base::Errorf("invalid UUID length: {}", text.size()));
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return base::Fail(base::Error::New("invalid UUID format"));
  Uuid u;
  size_t b = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    int hi = base::HexDigitValue(text[i]), lo = base::HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(base::Error::New("invalid UUID format"));
    u.bytes[b++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  return u;
}

}  // namespace qov::telemetry
