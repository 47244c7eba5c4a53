#include "image_io/internal/png_encoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "core/byte_encoding.hpp"
#include "core/file_primitives.hpp"
#include "image_io/image_decode.hpp"

namespace tessary::image_io {
namespace {

namespace fs = std::filesystem;

struct Case {
  int width;
  int height;
  int bit_depth;
  SampleOrder order;
  int level;
};

// Noise over smooth shading, so that every filter type wins somewhere and
// matches cross the seams between bands.
std::vector<std::uint8_t> make_samples(const Case& c, unsigned seed) {
  const int channels = c.order == SampleOrder::rgb ? 3 : 4;
  const std::size_t count = static_cast<std::size_t>(c.width) * c.height * channels;
  std::vector<std::uint8_t> bytes(count * (c.bit_depth / 8));
  std::mt19937 generator(seed);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t pixel = i / channels;
    const int x = static_cast<int>(pixel % c.width);
    const int y = static_cast<int>(pixel / c.width);
    const unsigned smooth = static_cast<unsigned>((x * 3 + y * 5 + (i % channels) * 40) & 0xFF);
    const unsigned value = (y / 37) % 3 == 0 ? smooth : (smooth + generator() % 16) & 0xFF;
    if (c.bit_depth == 8) {
      bytes[i] = static_cast<std::uint8_t>(value);
    } else {
      const auto sample = static_cast<std::uint16_t>(value << 8 | (generator() & 0xFF));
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
        if (image.order != SampleOrder::bgra && c < 3) source = 2 - c;
        std::uint8_t* target = out.row(y) + (static_cast<std::size_t>(x) * 4 + c) * bytes;
        if (c == 3 && channels == 3) {
          std::memset(target, 0xFF, bytes);
        } else {
          std::memcpy(target, image.row(y) + (static_cast<std::size_t>(x) * channels + source) * bytes, bytes);
        }
      }
    }
  }
  return out;
}

class PngEncoder : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "png-encoder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_P(PngEncoder, WritesAValidStreamThatDecodesExactly) {
  const Case& c = GetParam();
  const std::vector<std::uint8_t> samples = make_samples(c, 11);
  const CodecImage image{c.width, c.height, c.bit_depth, c.order, samples.data(), nullptr, {}};
  SaveOptions options;
  options.png_compression_level = c.level;
  options.png_chunks_before_data.push_back(PngChunk{"tEXt", std::string("Comment\0before", 14)});
  options.png_chunks_after_data.push_back(PngChunk{"tEXt", std::string("Comment\0after", 13)});
  const fs::path path = root_ / "image.png";
  {
    core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    write_png(image, options, fd.get());
    fd.close();
  }

  // Every chunk's CRC is right, and the image data forms one zlib stream
  // (its Adler-32 checked by inflate) of exactly one filter byte per row
  // plus the samples.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string stream;
  std::vector<std::string> types;
  for (std::size_t at = 8; at < bytes.size();) {
    ASSERT_LE(at + 12, bytes.size());
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    const std::string type = bytes.substr(at + 4, 4);
    const std::string data = bytes.substr(at + 8, length);
    const auto* t = reinterpret_cast<const unsigned char*>(bytes.data() + at + 8 + length);
    const std::uint32_t crc = (std::uint32_t{t[0]} << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
    EXPECT_EQ(crc, core::crc32_update(core::crc32_update(0, type), data)) << type;
    if (type == "IDAT") stream += data;
    if (types.empty() || types.back() != type) types.push_back(type);
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "tEXt", "IDAT", "tEXt", "IEND"}));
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
INSTANTIATE_TEST_SUITE_P(Layouts, PngEncoder,
                         ::testing::Values(Case{1, 1, 8, SampleOrder::rgba, -1}, Case{7, 5, 16, SampleOrder::rgb, 9},
                                           Case{600, 1000, 8, SampleOrder::bgra, -1},
                                           Case{600, 1000, 8, SampleOrder::rgba, 1},
                                           Case{701, 803, 8, SampleOrder::rgb, 6},
                                           Case{500, 700, 16, SampleOrder::bgra, -1},
                                           Case{300, 2000, 8, SampleOrder::bgra, 0}));

}  // namespace
}  // namespace tessary::image_io
