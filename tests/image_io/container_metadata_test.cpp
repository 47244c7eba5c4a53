/*
 * Feeds PNG, JPEG and WebP bytes to screen_container_metadata and checks what it reports about
 * frames, colour profiles and other metadata. Base files are written by the fixtures into a
 * temporary directory and read back as strings. Variants come either from adjusting the fixture's
 * spec before writing or from splicing raw chunks and segments into the finished bytes. One test
 * covers complete files, where a result is required, and the other covers damaged or foreign
 * input, where there must be none.
 */
#include "image_io/container_metadata.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/byte_encoding.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

using fixtures::TempDir;

std::string read_whole_file(const fixtures::fs::path& path) {
  return test::slurp(path);
}

// The default is 3 x 2 pixels with three samples each, 18 in total. The adjust callback runs after
// these defaults and before the write, so it can replace any of them. Later calls with the same
// directory overwrite file.png, which is harmless because the bytes are returned as a string.
std::string png_file(const TempDir& dir, const std::function<void(fixtures::PngSpec&)>& adjust = {}) {
  fixtures::PngSpec spec;
  spec.width = 3;
  spec.height = 2;
  spec.samples.assign(3 * 2 * 3, 90);
  if (adjust) adjust(spec);
  fixtures::write_png(dir / "file.png", spec);
  return read_whole_file(dir / "file.png");
}

std::string jpeg_file(const TempDir& dir, const std::function<void(fixtures::JpegSpec&)>& adjust = {}) {
  fixtures::JpegSpec spec;
  spec.width = 16;
  spec.height = 16;
  spec.samples.assign(16 * 16 * 3, 120);
  if (adjust) adjust(spec);
  fixtures::write_jpeg(dir / "file.jpg", spec);
  return read_whole_file(dir / "file.jpg");
}

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string chunk;
  // The length field counts the data alone, while the CRC below covers the type and then the data.
  // Nine bytes of text thus make a chunk of 4 + 4 + 9 + 4 = 21 bytes.
  fixtures::put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk += type + data;
  fixtures::put_be32(chunk, core::crc32_update(core::crc32_update(0, type), data));
  return chunk;
}

// A chunk inserted after the header chunk of a PNG file.
std::string with_png_chunk(std::string file, const std::string& type, const std::string& data) {
  // Offset 33 is the 8-byte signature plus the 25-byte IHDR chunk (4 length, 4 type, 13 data, 4
  // CRC). The file parameter is a copy, so the caller's base image stays unchanged.
  return file.insert(33, png_chunk(type, data));
}

// A marker segment inserted right after the SOI of a JPEG file.
std::string with_jpeg_segment(std::string file, unsigned char marker, const std::string& data) {
  std::string segment{'\xff', static_cast<char>(marker)};
  // The big-endian length includes its own two bytes but not the marker: the 9 bytes of "made
  // here" give 11, written as 00 0B. Two bytes limit the data to 65533.
  segment.push_back(static_cast<char>((data.size() + 2) >> 8));
  segment.push_back(static_cast<char>((data.size() + 2) & 0xFF));
  return file.insert(2, segment + data);
}

struct ExpectedMetadata {
  const char* format;
  bool single_frame;
  bool icc_profile;
  bool other_metadata;
};

TEST(ContainerMetadata, OnlyAllowListedChunksAndMarkersPass) {
  TempDir dir;
  const std::string profile = fixtures::icc_profile();
  const std::string plain_png = png_file(dir);
  const std::string plain_jpeg = jpeg_file(dir);
  const std::string webp = fixtures::webp_lossless(2, 2, std::vector<std::uint8_t>(16, 200));
  const std::string image_chunk = fixtures::webp_image_chunk(webp);
  // The explicit length of 29 keeps the NUL that ends the identifier; without it the string would
  // stop one byte earlier.
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
  struct Case {
    const char* name;
    std::string bytes;
    ExpectedMetadata expected;
  };
  const std::vector<Case> cases = {
      {"png", plain_png, {"PNG", true, false, false}},
      {"png with a profile", png_file(dir, [&](auto& spec) { spec.icc = profile; }), {"PNG", true, true, false}},
      {"png with exif", png_file(dir, [](auto& spec) { spec.exif_orientation = 6; }), {"PNG", true, false, true}},
      {"png with text", with_png_chunk(plain_png, "tEXt", std::string("Author\0me", 9)), {"PNG", true, false, true}},
      {"png with gamma", with_png_chunk(plain_png, "gAMA", std::string(4, '\1')), {"PNG", true, false, true}},
      {"png animated", png_file(dir, [](auto& spec) { spec.animation_frames = 2; }), {"PNG", false, false, false}},
      {"png with bytes after IEND", plain_png + "tail", {"PNG", true, false, true}},
      {"palette png with transparency",
       png_file(dir,
                [](auto& spec) {
                  spec.color_type = PNG_COLOR_TYPE_PALETTE;
                  // A palette image has one index per pixel, so six values replace the 18 RGB
                  // samples. Each index is 1, the opaque green entry, and the transparency table
                  // must not count as other metadata.
                  spec.samples.assign(6, 1);
                  spec.palette = {{255, 0, 0}, {0, 255, 0}};
                  spec.transparency = {0, 255};
                }),
       {"PNG", true, false, false}},
      {"jpeg", plain_jpeg, {"JPEG", true, false, false}},
      {"progressive jpeg", jpeg_file(dir, [](auto& spec) { spec.progressive = true; }), {"JPEG", true, false, false}},
      {"jpeg with a profile", jpeg_file(dir, [&](auto& spec) { spec.icc = profile; }), {"JPEG", true, true, false}},
      {"jpeg with exif", jpeg_file(dir, [](auto& spec) { spec.exif_orientation = 3; }), {"JPEG", true, false, true}},
      {"jpeg with xmp", jpeg_file(dir, [&](auto& spec) { spec.app1_after = {xmp}; }), {"JPEG", true, false, true}},
      {"jpeg with a comment", with_jpeg_segment(plain_jpeg, 0xFE, "made here"), {"JPEG", true, false, true}},
      {"jpeg with another app segment",
       with_jpeg_segment(plain_jpeg, 0xED, "Photoshop 3.0"),
       {"JPEG", true, false, true}},
      {"jpeg with a second image after it", plain_jpeg + plain_jpeg, {"JPEG", true, false, true}},
      {"webp", webp, {"WEBP", true, false, false}},
      {"webp with a profile",
       fixtures::riff_webp(fixtures::vp8x_chunk(fixtures::WEBP_ICC_FLAG, 2, 2) + fixtures::riff_chunk("ICCP", profile) +
                           image_chunk),
       {"WEBP", true, true, false}},
      {"webp with exif",
       fixtures::riff_webp(fixtures::vp8x_chunk(0x08, 2, 2) + image_chunk +
                           fixtures::riff_chunk("EXIF", fixtures::exif_with_orientation(6).substr(6))),
       {"WEBP", true, false, true}},
      {"webp with xmp",
       fixtures::riff_webp(fixtures::vp8x_chunk(0x04, 2, 2) + image_chunk + fixtures::riff_chunk("XMP ", xmp)),
       {"WEBP", true, false, true}},
      {"webp animated", fixtures::webp_animation(2, 2, {webp, webp}, false), {"WEBP", false, false, false}},
      {"webp with bytes after the container", webp + "xx", {"WEBP", true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto screen = screen_container_metadata(c.bytes);
    // The lines below dereference the result, so an empty one has to end the test here.
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(screen->format, c.expected.format);
    EXPECT_EQ(screen->single_frame, c.expected.single_frame);
    EXPECT_EQ(screen->icc_profile, c.expected.icc_profile);
    EXPECT_EQ(screen->other_metadata, c.expected.other_metadata);
    // The argument says whether a colour profile is tolerated: a file with only a profile gives
    // false here and true below. An animation or other metadata gives false in both calls.
    EXPECT_EQ(screen->only_pixels(false),
              !c.expected.icc_profile && c.expected.single_frame && !c.expected.other_metadata);
    EXPECT_EQ(screen->only_pixels(true), c.expected.single_frame && !c.expected.other_metadata);
  }
}

TEST(ContainerMetadata, DamagedOrOtherFilesAreNotScreened) {
  TempDir dir;
  const std::string png = png_file(dir);
  const std::string jpeg = jpeg_file(dir);
  const std::string webp = fixtures::webp_lossless(2, 2, std::vector<std::uint8_t>(16, 200));
  // Cutting 12 bytes from the PNG removes exactly its IEND chunk, and cutting 2 from the JPEG
  // removes its end marker. The 40-byte PNG stops 7 bytes into the chunk after IHDR, before that
  // chunk's length and type are complete.
  for (const std::string& bytes : {std::string(), std::string("GIF89a\1\0\1\0"), png.substr(0, png.size() - 12),
                                   png.substr(0, 40), jpeg.substr(0, jpeg.size() - 2), jpeg.substr(0, 30),
                                   webp.substr(0, webp.size() - 3), std::string("\xff\xd8\xff", 3)}) {
    EXPECT_FALSE(screen_container_metadata(bytes).has_value()) << bytes.size();
  }
}

}  // namespace
}  // namespace tessary::image_io
