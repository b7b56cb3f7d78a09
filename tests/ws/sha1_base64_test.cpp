/*
 * Checks SHA-1 and Base64, the two steps behind the WebSocket accept key, against fixed vectors.
 * Base64 is tested in both directions, and its decoder also on input it must refuse.
 */
#include <gtest/gtest.h>

#include <string>

#include "ws/base64.h"
#include "ws/sha1.h"

namespace zandrel::ws {
namespace {

std::string hex(const Sha1Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Padding adds one byte and an 8-byte length to fill 64-byte blocks. So 55 bytes still fit in one
// block (55 + 1 + 8 = 64) while 56 need a second; 119 and 120 are the same step one block later.
TEST(Sha1, KnownVectors) {
  // FIPS 180 / RFC 3174 vectors, and 'a' runs around the padding boundaries.
  struct Row {
    std::string in;
    const char* digest;
  } rows[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(57, 'a'), "f08f24908d682555111be7ff6f004e78283d989a"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& r : rows) EXPECT_EQ(hex(sha1(r.in)), r.digest) << "length " << r.in.size();
}

TEST(Base64, Rfc4648Vectors) {
  const char* rows[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};
  for (auto& r : rows) {
    std::string plain = r[0];
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plain.data()),
                                        plain.size());
    EXPECT_EQ(base64Encode(bytes), r[1]);
    auto back = base64Decode(r[1]);
    // back is dereferenced next, so a failed decode has to end the test here. Empty text must
    // decode to an empty result, not to a failure.
    ASSERT_TRUE(back) << r[1];
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

// Padding may stand only at the very end, and whitespace isn't skipped. The last entry is a
// 16-byte key in 22 characters, refused for its lacking "==".
TEST(Base64, RejectsWhatIsNotThePaddedForm) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm=v", "Zg==Zm9v", "Zm9*", "Zm9v\n", " Zm9v",
                          "dGhlIHNhbXBsZSBub25jZQ"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace zandrel::ws
