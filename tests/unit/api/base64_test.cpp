/*
 * Checks the base64 encoder and decoder against fixed tables and by round trips. The encoder is
 * held to known texts and then to a small decoder written out in the test, so its result does not
 * rest on decode_base64. The decoder then reads the encoder's output and a table of irregular
 * texts, which pins it as lenient about padding at the end and strict about foreign characters.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include <optional>

#include "api/base64.hpp"

namespace zc::api {
namespace {

TEST(EncodeBase64, StandardAlphabetPaddedToFours) {
  struct Case {
    // Inputs holding a zero byte are built with an explicit length, as a plain literal would end
    // at that byte.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0", 1), "AA=="},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xFB\xFF", "+/8="},
      {std::string("\xFF\xFE\x00\x01", 4), "//4AAQ=="},
      {"\x89PNG\r\n\x1a\n", "iVBORw0KGgo="},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_base64(c.in), c.out) << c.in;
}

// Every byte value in every position of a group, checked by decoding with a table of our own.
TEST(EncodeBase64, EveryByteRoundTrips) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  // 7 is odd, so any 256 successive i give all 256 byte values; i / 256 shifts the pattern by one
  // in each later block.
  for (int i = 0; i < 256 * 3 + 2; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{256}, size_t{257}, bytes.size()}) {
    const std::string in = bytes.substr(0, n);
    const std::string out = encode_base64(in);
    // Four characters for each started group of three bytes: 256 bytes make 86 groups and 344
    // characters.
    ASSERT_EQ(out.size(), (n + 2) / 3 * 4) << n;
    ASSERT_EQ(out.find('\n'), std::string::npos);
    std::string back;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : out) {
      if (c == '=') break;
      const size_t v = alphabet.find(c);
      ASSERT_NE(v, std::string::npos) << c;
      // Six bits come in per character and a byte leaves once eight are held. "Zg==" gives 25 and
      // 32, so acc is 1632 with 12 bits; 1632 >> 4 is 102, "f", and the 4 bits left over are
      // padding.
      acc = acc << 6 | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        back.push_back(static_cast<char>(acc >> bits & 0xFF));
      }
    }
    EXPECT_EQ(back, in) << n;
  }
}

// Every round trip of the encoder decodes back, whatever padding the text keeps.
TEST(DecodeBase64, ReadsWhatTheEncoderWrites) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>((i * 31 + 7) & 0xFF));
  // Lengths 0 to 9 meet each remainder modulo 3, and so each amount of padding, several times.
  for (size_t n = 0; n <= 9; ++n) EXPECT_EQ(decode_base64(encode_base64(bytes.substr(0, n))), bytes.substr(0, n)) << n;
  EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes);
}

TEST(DecodeBase64, PaddingLeftoversAndRefusals) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"aGk=", "hi"},
      {"aGk", "hi"},
      {"aGk==", "hi"},
      {"aGk=====", "hi"},
      {"", ""},
      {"====", ""},
      {"Zg", "f"},
      {"Z", ""},        // a lone leftover character yields nothing
      {"Zh==", "f"},    // leftover bits are not checked
      {"aG k=", std::nullopt},
      {"aGk=\n", std::nullopt},
      {"aG\nk=", std::nullopt},
      {"aG=k", std::nullopt},  // "=" inside
      {"a-k=", std::nullopt},  // URL-safe letters
      {"a_k=", std::nullopt},
      {"+/8=", "\xFB\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zc::api
