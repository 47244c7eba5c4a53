/*
 * Checks two PNG writers: write_png, which encodes to a file descriptor, and bounded_png, which
 * returns the file in memory unless it exceeds a size limit. For both, the tests take the output
 * apart chunk by chunk, verify the checksums, and decode it again to compare pixels exactly. The
 * write_png test is parameterised: make_samples produces repeatable input for an EncoderCase, and
 * expected_bgra computes independently what the decoder should return. The bounded tests also look
 * at the chosen row filters and at behaviour around the limit.
 */
#include "image_io/internal/png_encoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/byte_encoding.hpp"
#include "core/file_primitives.hpp"
#include "image_io/bounded_png.hpp"
#include "image_io/image_decode.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

namespace fs = std::filesystem;

// One parameter set for the write_png test. Width, height, depth and order determine the samples;
// level is passed on as the compression level and does not affect the expected pixels.
struct EncoderCase {
  int width;
  int height;
  int bit_depth;
  SampleOrder order;
  int level;
};

// Noise over smooth shading, so that every filter type wins somewhere and
// matches cross the seams between bands.
std::vector<std::uint8_t> make_samples(const EncoderCase& c, unsigned seed) {
  const int channels = c.order == SampleOrder::rgb ? 3 : 4;
  const std::size_t count = static_cast<std::size_t>(c.width) * c.height * channels;
  std::vector<std::uint8_t> bytes(count * (c.bit_depth / 8));
  // A fixed seed repeats the same noise on each run, so a failure can be reproduced.
  std::mt19937 generator(seed);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t pixel = i / channels;
    const int x = static_cast<int>(pixel % c.width);
    const int y = static_cast<int>(pixel / c.width);
    // The shading wraps at 256 and shifts by 40 per channel: x = 1, y = 2, channel 1 gives 3 + 10
    // + 40 = 53.
    const unsigned smooth = static_cast<unsigned>((x * 3 + y * 5 + (i % channels) * 40) & 0xFF);
    // Rows 0 to 36, then 111 to 147 and so on, stay free of noise; the rows between add 0 to 15,
    // again wrapped to one byte.
    const unsigned value = (y / 37) % 3 == 0 ? smooth : (smooth + generator() % 16) & 0xFF;
    if (c.bit_depth == 8) {
      bytes[i] = static_cast<std::uint8_t>(value);
    } else {
      // The shaded value becomes the high byte and random bits fill the low byte, so a swap of the
      // two bytes would be noticed.
      const auto sample = static_cast<std::uint16_t>(value << 8 | (generator() & 0xFF));
      // Copying the bytes stores the sample in native order without needing an aligned uint16_t
      // pointer into the byte vector.
      std::memcpy(&bytes[i * 2], &sample, 2);
    }
  }
  return bytes;
}

// The expected canonical BGRA array of an encoder input.
PixelArray expected_bgra(const CodecImage& image) {
  PixelArray out(image.height, image.width, image.bit_depth);
  const int channels = image.channels();
  const std::size_t bytes = image.bit_depth / 8;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        int source = c;
        // Blue and red change places for the RGB orders: target channel 0 reads source channel 2.
        // Green and alpha keep their index.
        if (image.order != SampleOrder::bgra && c < 3) source = 2 - c;
        std::uint8_t* target = out.row(y) + (static_cast<std::size_t>(x) * 4 + c) * bytes;
        if (c == 3 && channels == 3) {
          // Setting each byte to 0xFF gives full opacity at either depth, 255 or 65535.
          std::memset(target, 0xFF, bytes);
        } else {
          std::memcpy(target, image.row(y) + (static_cast<std::size_t>(x) * channels + source) * bytes, bytes);
        }
      }
    }
  }
  return out;
}

class PngEncoder : public ::testing::TestWithParam<EncoderCase> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "png-encoder-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so the pattern holds the real
    // directory name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_P(PngEncoder, WritesAValidStreamThatDecodesExactly) {
  const EncoderCase& c = GetParam();
  const std::vector<std::uint8_t> samples = make_samples(c, 11);
  const CodecImage image{c.width, c.height, c.bit_depth, c.order, samples.data(), nullptr, {}, {}};
  SaveOptions options;
  options.png_compression_level = c.level;
  // A tEXt chunk separates keyword and text by a zero byte. The explicit lengths 14 and 13 are
  // needed, since a plain literal would end at that byte.
  options.png_chunks_before_data.push_back(PngChunk{"tEXt", std::string("Comment\0before", 14)});
  options.png_chunks_after_data.push_back(PngChunk{"tEXt", std::string("Comment\0after", 13)});
  const fs::path path = root_ / "image.png";
  {
    core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    write_png(image, options, fd.get());
    // The file is closed before it is read back below.
    fd.close();
  }

  // Every chunk's CRC is right, and the image data forms one zlib stream
  // (its Adler-32 checked by inflate) of exactly one filter byte per row
  // plus the samples.
  const std::string bytes = test::slurp(path);
  ASSERT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string stream;
  std::vector<std::string> types;
  for (std::size_t at = 8; at < bytes.size();) {
    // Length, type and CRC take four bytes each, so even an empty chunk needs 12.
    ASSERT_LE(at + 12, bytes.size());
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // PNG integers are big-endian. Reading through unsigned char avoids sign extension, and the
    // first byte is widened so that its shift by 24 stays out of a sign bit.
    const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    const std::string type = bytes.substr(at + 4, 4);
    const std::string data = bytes.substr(at + 8, length);
    const auto* t = reinterpret_cast<const unsigned char*>(bytes.data() + at + 8 + length);
    const std::uint32_t crc = (std::uint32_t{t[0]} << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
    // The CRC covers the type and the data but not the length field, hence the two chained
    // updates.
    EXPECT_EQ(crc, core::crc32_update(core::crc32_update(0, type), data)) << type;
    if (type == "IDAT") stream += data;
    // Runs of the same type are recorded once, so the order check below holds however many IDAT
    // chunks were written.
    if (types.empty() || types.back() != type) types.push_back(type);
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "tEXt", "IDAT", "tEXt", "IEND"}));
  // A filter byte precedes each row: a 600 x 1000 image with four 8-bit channels has 1000 * 2401 =
  // 2401000 bytes. The same number caps the inflation, so a stream that is too long cannot pass.
  const std::size_t filtered = static_cast<std::size_t>(c.height) * (image.row_bytes() + 1);
  const core::InflateResult inflated = core::zlib_decompress_capped(stream, filtered);
  ASSERT_EQ(inflated.status, core::InflateStatus::ok);
  EXPECT_EQ(inflated.bytes.size(), filtered);

  const DecodedSource decoded = read_source(path);
  const PixelArray expected = expected_bgra(image);
  ASSERT_EQ(decoded.pixels.bit_depth(), c.bit_depth);
  ASSERT_EQ(decoded.pixels.size_bytes(), expected.size_bytes());
  EXPECT_EQ(std::memcmp(decoded.pixels.data(), expected.data(), expected.size_bytes()), 0);
}

// Images of one band and of several (a band holds about 1 MiB of rows).
INSTANTIATE_TEST_SUITE_P(
    Layouts, PngEncoder,
    ::testing::Values(EncoderCase{1, 1, 8, SampleOrder::rgba, -1}, EncoderCase{7, 5, 16, SampleOrder::rgb, 9},
                      EncoderCase{600, 1000, 8, SampleOrder::bgra, -1}, EncoderCase{600, 1000, 8, SampleOrder::rgba, 1},
                      EncoderCase{701, 803, 8, SampleOrder::rgb, 6}, EncoderCase{500, 700, 16, SampleOrder::bgra, -1},
                      EncoderCase{300, 2000, 8, SampleOrder::bgra, 0}));

// ---------------------------------------------------------------- bounded

struct PngChunkView {
  // A chunk without its length and CRC fields; png_chunks has already used both when it builds
  // one.
  std::string type;
  std::string data;
};

// The chunks of a PNG file, each CRC checked.
std::vector<PngChunkView> png_chunks(const std::string& bytes) {
  std::vector<PngChunkView> chunks;
  // EXPECT is used because the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    PngChunkView chunk{bytes.substr(at + 4, 4), bytes.substr(at + 8, length)};
    const auto* t = reinterpret_cast<const unsigned char*>(bytes.data() + at + 8 + length);
    const std::uint32_t crc = (std::uint32_t{t[0]} << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
    EXPECT_EQ(crc, core::crc32_update(core::crc32_update(0, chunk.type), chunk.data)) << chunk.type;
    at += 12 + length;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Grey, BGR and BGRA arrays of both depths decode to themselves through
// OpenCV's PNG reader; every IDAT chunk holds compressed output.
TEST(BoundedPng, EveryLayoutDecodesToTheSameArray) {
  for (const int depth : {CV_8U, CV_16U}) {
    for (const int channels : {1, 3, 4}) {
      cv::Mat pixels(23, 37, CV_MAKETYPE(depth, channels));
      // The upper bound of randu is exclusive, so 256 and 65536 let the full sample range occur.
      cv::randu(pixels, 0, depth == CV_8U ? 256 : 65536);
      // One constant row amid the noise gives the filter choice an easy row as well.
      pixels.row(5).setTo(cv::Scalar::all(depth == CV_8U ? 200 : 51000));
      // The limit of 1 MiB is far above the largest raw input, 23 * 37 * 4 * 2 = 6808 bytes, so
      // the bytes must be present.
      const BoundedPng png = bounded_png(pixels, 1 << 20);
      ASSERT_TRUE(png.bytes) << depth << " " << channels;
      EXPECT_EQ(png.length, png.bytes->size());
      const std::vector<PngChunkView> chunks = png_chunks(*png.bytes);
      ASSERT_GE(chunks.size(), 3u);
      EXPECT_EQ(chunks.front().type, "IHDR");
      EXPECT_EQ(chunks.back().type, "IEND");
      // Everything between the first and the last chunk must be image data that is not empty.
      for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].type, "IDAT");
        EXPECT_FALSE(chunks[i].data.empty());
      }
      const std::vector<std::uint8_t> encoded(png.bytes->begin(), png.bytes->end());
      // IMREAD_UNCHANGED keeps depth and channel count; the default mode would turn the result
      // into 8-bit BGR.
      const cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
      ASSERT_EQ(decoded.type(), pixels.type()) << depth << " " << channels;
      EXPECT_EQ(cv::norm(decoded, pixels, cv::NORM_INF), 0.0) << depth << " " << channels;
    }
  }
}

// Row 0 is flat (all filters cost nothing: None wins the tie), row 1 a
// horizontal ramp (Sub), row 2 the same ramp again (Up); no other filter
// appears.
TEST(BoundedPng, ChoosesTheCheapestOfNoneSubAndUp) {
  cv::Mat pixels(3, 64, CV_8UC1, cv::Scalar(0));
  for (int x = 0; x < 64; ++x) {
    // The ramp ends at 63 * 3 = 189 and does not wrap. Sub leaves 0 and then 63 differences of 3,
    // while Up against the zero row leaves the ramp as it is. In row 2, Up leaves only zeros.
    pixels.at<std::uint8_t>(1, x) = static_cast<std::uint8_t>(x * 3);
    pixels.at<std::uint8_t>(2, x) = static_cast<std::uint8_t>(x * 3);
  }
  const BoundedPng png = bounded_png(pixels, 1 << 20);
  ASSERT_TRUE(png.bytes);
  std::string stream;
  for (const PngChunkView& chunk : png_chunks(*png.bytes)) {
    if (chunk.type == "IDAT") stream += chunk.data;
  }
  const core::InflateResult raw = core::zlib_decompress_capped(stream, 3 * 65);
  ASSERT_EQ(raw.status, core::InflateStatus::ok);
  ASSERT_EQ(raw.bytes.size(), 3u * 65);
  // A filtered row is one filter byte plus 64 samples, so the filter bytes lie at 0, 65 and 130.
  // PNG numbers None, Sub and Up as 0, 1 and 2.
  EXPECT_EQ(raw.bytes[0], 0);
  EXPECT_EQ(raw.bytes[65], 1);
  EXPECT_EQ(raw.bytes[130], 2);
}

// At the exact length the file is returned; one byte less and only the
// count comes back.
TEST(BoundedPng, OverTheLimitKeepsOnlyTheCount) {
  cv::Mat pixels(40, 50, CV_16UC4);
  cv::randu(pixels, 0, 65536);
  const BoundedPng whole = bounded_png(pixels, 1 << 24);
  ASSERT_TRUE(whole.bytes);
  // The limit is inclusive, and encoding the same pixels again must give identical bytes.
  const BoundedPng exact = bounded_png(pixels, whole.length);
  ASSERT_TRUE(exact.bytes);
  EXPECT_EQ(*exact.bytes, *whole.bytes);
  const BoundedPng over = bounded_png(pixels, whole.length - 1);
  EXPECT_FALSE(over.bytes);
  // The count must still cover the whole file after the bytes were given up, so a caller can learn
  // the size it would need.
  EXPECT_EQ(over.length, whole.length);
}

TEST(BoundedPng, RefusesArraysItCannotWrite) {
  // Float samples, two channels and signed samples in turn; size and limit are harmless, so the
  // type alone causes the refusal.
  for (const int type : {CV_32FC3, CV_8UC2, CV_16SC1}) {
    EXPECT_THROW(bounded_png(cv::Mat(4, 4, type, cv::Scalar::all(0)), 1 << 20), ValueError) << type;
  }
}

}  // namespace
}  // namespace tessary::image_io
