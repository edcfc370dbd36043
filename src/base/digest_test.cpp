#include "base/digest.h"

#include <openssl/evp.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace qov::base {
namespace {

// Known vectors (FIPS 180-2 examples and the empty message).
TEST(Digest, KnownVectors) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(HexEncode(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

// The same examples' longer messages: the 896-bit one (a tail that spills into a second
// padding block) and one million 'a' (many whole blocks, a length above 2^20 bits).
TEST(Digest, LongKnownVectors) {
  const std::string m896 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
      "nopqrsmnopqrstnopqrstu";
  const std::string million(1'000'000, 'a');
  EXPECT_EQ(HexEncode(Sha256(m896)),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  EXPECT_EQ(HexEncode(Sha1(m896)), "a49b2446a02c645bf419f995b67091253a04a259");
  EXPECT_EQ(HexEncode(Sha256(million)),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(HexEncode(Sha1(million)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

template <size_t N>
std::array<uint8_t, N> oracle(std::string_view data, const EVP_MD* md) {
  std::array<uint8_t, N> out{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr), 1);
  EXPECT_EQ(size, N);
  return out;
}

// Every length around the block and padding edges (55 is the longest tail that still
// takes the length in its own block, 56 the shortest that spills), then random lengths,
// up to a few MiB, of random bytes, each checked against OpenSSL.
TEST(Digest, MatchesOpenSslAtEveryLength) {
  std::mt19937_64 rng(20240611);
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 3 * 64 + 1; ++len) lengths.push_back(len);
  for (int i = 0; i < 300; ++i)
    lengths.push_back(std::uniform_int_distribution<size_t>(0, 9000)(rng));
  for (int i = 0; i < 3; ++i)
    lengths.push_back(std::uniform_int_distribution<size_t>(1 << 20, 5 << 20)(rng));
  for (size_t len : lengths) {
    std::string data(len, '\0');
    for (char& c : data) c = char(rng());
    ASSERT_EQ(Sha256(data), oracle<32>(data, EVP_sha256())) << "length " << len;
    ASSERT_EQ(Sha1(data), oracle<20>(data, EVP_sha1())) << "length " << len;
  }
}

TEST(Digest, BytesAfterANulCount) {
  using namespace std::string_view_literals;
  EXPECT_NE(Sha256("a\0b"sv), Sha256("a"sv));
}

TEST(HexEncode, TwoLowerCaseDigitsAByte) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa0ff");
  EXPECT_EQ(HexEncode({}), "");
}

}  // namespace
}  // namespace qov::base
