/*
 * Checks the byte-level helpers: Base64 in both directions, zlib streams with a limit on the
 * inflated size, and CRC-32. Base64 has two decoders, a strict one that returns an empty optional
 * for bad text and a lenient one that skips noise and throws ValueError. Inflating reports through
 * a status instead of throwing. The tests share no state and can run in any order.
 */
#include "core/byte_encoding.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tessary::core {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  // Lengths 0 to 4 cover each remainder modulo 3: one byte left over gives two pads, two give one,
  // none gives no pad. The last case passes its length explicitly, because the string would
  // otherwise end at its NUL byte.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    // Starting from a non-empty string shows that the text is added after what is already there.
    std::string url = "data:,";
    append_base64(url, c.bytes);
    EXPECT_EQ(url, "data:," + c.text);
    const auto decoded = base64_decode_strict(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, StrictDecodingRefusesEverythingOutsideTheAlphabet) {
  // Two complete encodings in a row, "Zg==Zg==", are refused here, whereas the lenient decoder
  // returns the first one's "f".
  for (const std::string text :
       {"Zm9v\n", "Zm9", "Zm=v", "Z===", "Zm9v!A==", "Zm 9v", "=Zm9", "Zm9-", "Zm9_", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode_strict(text).has_value()) << text;
  }
}

// Line breaks and stray characters are skipped and decoding stops at the
// first complete padding; a truncated quad is refused.
TEST(Base64, LenientDecodingSkipsNoiseButNotATruncatedEnd) {
  const struct {
    std::string text;
    std::string bytes;
  } decoded[] = {
      {"Zm9v", "foo"},
      {"Zm9v\nYg==", "foob"},
      {" Z m 9 v Y g = = ", "foob"},
      {"Zm8=", "fo"},
      {"Zm8=ignored", "fo"},
      {"Zg==Zg==", "f"},
      {"Zm9-v_", "foo"},
      {"", ""},
      {"Zg=A=", std::string("f\0", 2)},  // a data character between pads starts the count again
  };
  for (const auto& c : decoded) EXPECT_EQ(base64_decode_lenient(c.text), c.bytes) << c.text;
  // Five characters are one full quad plus one; that single character carries 6 bits, too few for
  // a byte, so padding could not mend it. Two or three left over could be completed, hence the
  // different message.
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {"Zm9vY", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
      {"Zm9", "Incorrect padding"},
      {"Zg=", "Incorrect padding"},
      {"Z===", "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
  };
  for (const auto& c : refused) {
    try {
      base64_decode_lenient(c.text);
      // Reached only when nothing was thrown, so a case that is wrongly accepted still fails the
      // test.
      ADD_FAILURE() << c.text;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message) << c.text;
    }
  }
}

TEST(ZlibStream, RoundTripsAndReportsEachFailure) {
  const std::string text(100'000, 'a');
  const std::string stream = zlib_compress(text, 9);
  EXPECT_LT(stream.size(), 1000u);

  // The limit is inclusive: output of exactly 100,000 bytes passes, and a limit of 99,999 is
  // refused with no partial bytes returned.
  const InflateResult exact = zlib_decompress_capped(stream, text.size());
  ASSERT_EQ(exact.status, InflateStatus::ok);
  EXPECT_EQ(exact.bytes, text);

  // One byte over the limit is refused, whatever the compressed size.
  EXPECT_EQ(zlib_decompress_capped(stream, text.size() - 1).status, InflateStatus::too_large);
  EXPECT_TRUE(zlib_decompress_capped(stream, text.size() - 1).bytes.empty());

  EXPECT_EQ(zlib_decompress_capped(stream.substr(0, stream.size() / 2), text.size()).status, InflateStatus::damaged);
  EXPECT_EQ(zlib_decompress_capped("not a zlib stream", text.size()).status, InflateStatus::damaged);
  // A zlib stream ends with a checksum of the plain data. Flipping one bit of its last byte leaves
  // the compressed data intact, so only comparing the checksum can reveal the damage.
  std::string bad_checksum = stream;
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
  EXPECT_EQ(zlib_decompress_capped(bad_checksum, text.size()).status, InflateStatus::damaged);

  // Level -1 selects zlib's default. A limit of 0 must still accept a stream that inflates to
  // nothing.
  const InflateResult empty = zlib_decompress_capped(zlib_compress("", -1), 0);
  EXPECT_EQ(empty.status, InflateStatus::ok);
  EXPECT_TRUE(empty.bytes.empty());
}

TEST(ZlibStream, StopsABombAtTheLimit) {
  // 64 MiB of zeros compresses to about 64 KiB; inflating must stop at 1 MiB.
  const std::string stream = zlib_compress(std::string(64u << 20, '\0'), 9);
  EXPECT_EQ(zlib_decompress_capped(stream, 1u << 20).status, InflateStatus::too_large);
}

TEST(Crc32, MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32_update(0, "123456789"), 0xCBF43926u);
  // Feeding the first result back in continues the sum, so data can arrive in pieces: 5 + 4 bytes
  // give the same value as all 9 at once.
  EXPECT_EQ(crc32_update(crc32_update(0, "12345"), "6789"), 0xCBF43926u);
}

}  // namespace
}  // namespace tessary::core
