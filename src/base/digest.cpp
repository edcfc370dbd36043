#include "base/digest.h"

#include <bit>
#include <cstring>

namespace qov::base {
namespace {

// Both digests cut the message into 64-byte blocks of big-endian 32-bit words.
constexpr size_t kBlockSize = 64;

uint32_t loadBig32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

template <size_t N>
std::array<uint8_t, N * 4> storeBig32(const std::array<uint32_t, N>& words) {
  std::array<uint8_t, N * 4> out{};
  for (size_t i = 0; i < N; ++i) {
    out[4 * i] = uint8_t(words[i] >> 24);
    out[4 * i + 1] = uint8_t(words[i] >> 16);
    out[4 * i + 2] = uint8_t(words[i] >> 8);
    out[4 * i + 3] = uint8_t(words[i]);
  }
  return out;
}

// Runs `compress` over every whole block of `data`, then over the padded tail: a 1 bit,
// zeros, and the message length in bits as a big-endian 64-bit count closing the last
// block. A tail with no room left for the count (56 bytes or more) spills into a second
// block. The whole message is in memory at every call site, so no streaming state is kept.
template <class State, class Compress>
void digestMessage(std::string_view data, State& state, Compress compress) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t whole = data.size() / kBlockSize;
  for (size_t i = 0; i < whole; ++i) compress(state, p + i * kBlockSize);

  uint8_t tail[2 * kBlockSize] = {};
  const size_t rest = data.size() % kBlockSize;
  if (rest != 0) std::memcpy(tail, p + whole * kBlockSize, rest);
  tail[rest] = 0x80;
  const size_t tail_size = rest < kBlockSize - 8 ? kBlockSize : 2 * kBlockSize;
  const uint64_t bits = uint64_t(data.size()) * 8;
  for (size_t i = 0; i < 8; ++i) tail[tail_size - 1 - i] = uint8_t(bits >> (8 * i));
  for (size_t off = 0; off < tail_size; off += kBlockSize) compress(state, tail + off);
}

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256Block(std::array<uint32_t, 8>& h, const uint8_t* block) {
  uint32_t w[64];
  for (size_t i = 0; i < 16; ++i) w[i] = loadBig32(block + 4 * i);
  for (size_t i = 16; i < 64; ++i) {
    const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (size_t i = 0; i < 64; ++i) {
    const uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const uint32_t choose = (e & f) ^ (~e & g);
    const uint32_t t1 = k + sum1 + choose + kSha256Rounds[i] + w[i];
    const uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + sum0 + majority;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

void sha1Block(std::array<uint32_t, 5>& h, const uint8_t* block) {
  // The message schedule kept as a ring of its last 16 words, each made as its round
  // needs it. (Made ahead into an array of 80, the recurrence tempts the compiler into
  // vector code that halves the speed.)
  uint32_t w[16];
  for (size_t i = 0; i < 16; ++i) w[i] = loadBig32(block + 4 * i);
  auto word = [&w](size_t i) {
    if (i >= 16)
      w[i % 16] = std::rotl(w[(i - 3) % 16] ^ w[(i - 8) % 16] ^ w[(i - 14) % 16] ^ w[i % 16], 1);
    return w[i % 16];
  };
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  // Four stretches of 20 rounds, each with its own mixing function and constant; a loop
  // per stretch keeps the choice of function out of the round.
  auto round = [&](uint32_t f, uint32_t k, uint32_t w_i) {
    const uint32_t t = std::rotl(a, 5) + f + e + k + w_i;
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  };
  for (size_t i = 0; i < 20; ++i) round((b & c) | (~b & d), 0x5a827999, word(i));
  for (size_t i = 20; i < 40; ++i) round(b ^ c ^ d, 0x6ed9eba1, word(i));
  for (size_t i = 40; i < 60; ++i) round((b & c) | (b & d) | (c & d), 0x8f1bbcdc, word(i));
  for (size_t i = 60; i < 80; ++i) round(b ^ c ^ d, 0xca62c1d6, word(i));
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  // The first 32 bits of the fractional parts of the square roots of the first 8 primes.
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  digestMessage(data, h, sha256Block);
  return storeBig32(h);
}

Sha1Digest Sha1(std::string_view data) {
  std::array<uint32_t, 5> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  digestMessage(data, h, sha1Block);
  return storeBig32(h);
}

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
