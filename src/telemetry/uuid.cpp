#include "telemetry/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/check.h"

namespace qov::telemetry {

namespace {

void setVersion(Uuid& u, uint8_t version) {
  u.bytes[6] = uint8_t((u.bytes[6] & 0x0f) | (version << 4));
  u.bytes[8] = uint8_t((u.bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  bool ok = RAND_bytes(u.bytes.data(), int(u.bytes.size())) == 1;
  QOV_CHECK(ok, "qov: the random source failed while making a UUID");
  setVersion(u, 4);
  return u;
}

Uuid NewSha1Uuid(const Uuid& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(md, ns.bytes.data(), ns.bytes.size()) == 1 &&
            EVP_DigestUpdate(md, name.data(), name.size()) == 1 &&
            EVP_DigestFinal_ex(md, digest, &len) == 1 && len >= 16;
  EVP_MD_CTX_free(md);
  QOV_CHECK(ok, "qov: SHA-1 is not available for a name-based UUID");
  Uuid u;
  std::copy(digest, digest + 16, u.bytes.begin());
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
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(base::Error::New("invalid UUID format"));
    u.bytes[b++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  return u;
}

}  // namespace qov::telemetry
