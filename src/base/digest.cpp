#include "base/digest.h"

#include <openssl/evp.h>

#include "base/check.h"

namespace qov::base {
namespace {

// Digesting a memory buffer fails only when the library cannot allocate.
template <size_t N>
std::array<uint8_t, N> digest(std::string_view data, const EVP_MD* md, std::string_view name) {
  std::array<uint8_t, N> out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1 || size != N)
    Fatal(std::string(name) + " digest failed");
  return out;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) { return digest<32>(data, EVP_sha256(), "SHA-256"); }

Sha1Digest Sha1(std::string_view data) { return digest<20>(data, EVP_sha1(), "SHA-1"); }

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace qov::base
