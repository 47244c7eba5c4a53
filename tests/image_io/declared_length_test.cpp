// Every reader of image files against small hostile files whose parts declare
// lengths far beyond what the files hold: the header reader, the decoder, the
// source metadata read and the workflow reader each end with their clean error
// (or their ordinary answer) without asking for memory the file cannot back.
// Each operation runs in a child process with a limited address space (see
// support/address_limit.hpp), so a regression fails the test instead of
// allocating gigabytes.
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/workflow_metadata.hpp"
#include "support/address_limit.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

namespace fs = std::filesystem;
using fixtures::put_be32;
using fixtures::put_le16;
using fixtures::put_le32;
using fixtures::TempDir;

// What every hostile file may ask for at most in one allocation: far below
// any declared length below, far above what reading a small file takes.
constexpr std::size_t ALLOWED_REQUEST = std::size_t(16) << 20;

// 2 GiB less one byte: the largest length a PNG chunk may declare.
constexpr std::uint32_t TWO_GI_B = 0x7FFFFFFF;

std::string file_bytes(const fs::path& path) { return test::slurp(path); }

// The outcome of each operation on one file; "ok" for an ordinary answer. An
// expectation ending in "..." is the start of the outcome (for messages that
// carry a library's own details).
struct ExpectedLength {
  std::string header;
  std::string source;
  std::string metadata;
  std::string workflow;
};

struct LengthCase {
  std::string name;  // the file name, with the extension of its format
  std::function<void(const fs::path&)> write;
  ExpectedLength expected;
};

LengthCase file_case(std::string name, std::string bytes, ExpectedLength expected) {
  return {std::move(name), [bytes = std::move(bytes)](const fs::path& path) { fixtures::write_bytes(path, bytes); },
          std::move(expected)};
}

void run_cases(const std::vector<LengthCase>& cases) {
  TempDir dir;
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    c.write(path);
    const struct {
      const char* operation;
      std::function<void()> run;
      const std::string& expected;
    } operations[] = {
        {"read_image_header", [&] { read_image_header(path); }, c.expected.header},
        {"read_source", [&] { read_source(path); }, c.expected.source},
        {"source_image_metadata", [&] { source_image_metadata(path, 1, 1); }, c.expected.metadata},
        {"read_workflow_metadata", [&] { read_workflow_metadata(path); }, c.expected.workflow},
    };
    for (const auto& operation : operations) {
      SCOPED_TRACE(operation.operation);
      const fixtures::LimitedOutcome outcome = fixtures::run_with_address_limit(operation.run);
      if (operation.expected.ends_with("...")) {
        const std::string start = operation.expected.substr(0, operation.expected.size() - 3);
        EXPECT_TRUE(outcome.text.starts_with(start)) << outcome.text;
      } else {
        EXPECT_EQ(outcome.text, operation.expected);
      }
      EXPECT_LE(outcome.largest_request, ALLOWED_REQUEST);
    }
  }
}

// ---------------------------------------------------------------------------
// PNG

// A valid 1 x 1 RGBA PNG (its alpha makes the metadata read decode it too).
std::string small_png() {
  TempDir dir;
  fixtures::PngSpec spec;
  spec.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  spec.samples = {10, 20, 30, 40};
  fixtures::write_png(dir / "small.png", spec);
  return file_bytes(dir / "small.png");
}

constexpr std::size_t AFTER_HEADER = 8 + 25;  // signature and IHDR chunk

// `chunk` placed before the pixel data (where the header reader meets it) or
// after it, before IEND (where only the decoders and the workflow reader do).
std::string png_with(const std::string& chunk, bool before_pixels) {
  const std::string base = small_png();
  const std::size_t at = before_pixels ? AFTER_HEADER : base.size() - 12;
  return base.substr(0, at) + chunk + base.substr(at);
}

// A chunk header declaring `length` bytes, followed by `data` and nothing
// else: the file ends long before the declared data would.
std::string declared_chunk(const std::string& type, std::uint32_t length, const std::string& data) {
  std::string out;
  put_be32(out, length);
  out += type;
  out += data;
  return out;
}

// What a chunk of each type starts with, so that it looks like the real thing
// to whichever reader looks into it.
std::string plausible_start(const std::string& type) {
  if (type == "iCCP") return std::string("profile\0\0x\x9c", 10);
  if (type == "iTXt") return std::string("Comment\0\0\0\0\0", 12);
  if (type == "zTXt") return std::string("Comment\0\0x\x9c", 10);
  if (type == "sPLT") return std::string("palette\0\x08", 9);
  if (type == "eXIf") return "MM";
  return std::string("Comment\0", 8);
}

const std::string PNG_TRUNCATED = "RuntimeError: The PNG header of this file cannot be read: file is truncated.";
const std::string PNG_UNDECODABLE = "RuntimeError: The PNG image cannot be decoded.";

TEST(DeclaredLengths, PngChunksLongerThanTheFile) {
  std::vector<LengthCase> cases;
  for (const std::string type : {"tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "sPLT", "prIv"}) {
    const std::string chunk = declared_chunk(type, TWO_GI_B, plausible_start(type) + std::string(1200, 'x'));
    // The header reader stops at the pixel data, so it meets only a chunk
    // before it; the decoders read the whole file.
    cases.push_back(file_case(type + "-before-pixels.png", png_with(chunk, true),
                              {PNG_TRUNCATED, PNG_TRUNCATED, PNG_TRUNCATED, PNG_TRUNCATED}));
    cases.push_back(
        file_case(type + "-after-pixels.png", png_with(chunk, false), {"ok", PNG_UNDECODABLE, PNG_UNDECODABLE, "ok"}));
  }
  // The workflow's own chunk, declared at the workflow limit.
  const std::string workflow_start = std::string(WORKFLOW_PNG_KEYWORD) + '\0' + "{\"nodes\": ";
  cases.push_back(file_case("workflow-after-pixels.png",
                            png_with(declared_chunk("tEXt", MAX_EMBEDDED_WORKFLOW_BYTES, workflow_start), false),
                            {"ok", PNG_UNDECODABLE, PNG_UNDECODABLE, "RuntimeError: The PNG image is truncated."}));
  run_cases(cases);
}

// A text chunk of 64 MiB that the file really holds (as a hole, so the test
// writes almost nothing): above the metadata limit, skipped unread, and the
// image reads as usual.
TEST(DeclaredLengths, PngChunkAboveTheMetadataLimit) {
  constexpr std::uint32_t length = 64u << 20;
  auto sparse_png = [](bool before_pixels) {
    return [before_pixels](const fs::path& path) {
      const std::string base = small_png();
      const std::size_t at = before_pixels ? AFTER_HEADER : base.size() - 12;
      std::ofstream out(path, std::ios::binary);
      const std::string head = base.substr(0, at) + declared_chunk("tEXt", length, "Comment");
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
      // The rest of the data, a CRC nobody checks, then the remaining chunks.
      out.seekp(static_cast<std::streamoff>(at + 8 + length + 4));
      const std::string tail = base.substr(at);
      out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    };
  };
  ASSERT_GT(length, MAX_EMBEDDED_WORKFLOW_BYTES + 4096);
  run_cases({
      {"large-text-before-pixels.png", sparse_png(true), {"ok", "ok", "ok", "ok"}},
      {"large-text-after-pixels.png", sparse_png(false), {"ok", "ok", "ok", "ok"}},
  });
}

// Compressed text that inflates to 40 MiB from a file of 40 KB, within the
// metadata limit: the decoders and the header reader do not use text, so they
// never inflate it.
TEST(DeclaredLengths, PngCompressedTextIsNotInflated) {
  const std::string inflated(std::size_t(40) << 20, '\0');
  const std::string stream = core::zlib_compress(inflated, 9);
  std::vector<LengthCase> cases;
  for (const bool before_pixels : {true, false}) {
    const std::string where = before_pixels ? "-before-pixels.png" : "-after-pixels.png";
    for (const PngChunk& chunk : {PngChunk{"zTXt", std::string("Comment\0\0", 9) + stream},
                                  PngChunk{"iTXt", std::string("Comment\0\1\0\0\0", 12) + stream}}) {
      cases.push_back(
          file_case(chunk.type + where, png_with(serialize_png_chunk(chunk), before_pixels), {"ok", "ok", "ok", "ok"}));
    }
  }
  run_cases(cases);
}

// ---------------------------------------------------------------------------
// TIFF: a little-endian file with one directory of `entries` (tag, type,
// count, value), sorted by tag; an entry whose value is 0 where an offset
// belongs points at `data`, which follows the directory.
struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;
};

std::string small_tiff(std::vector<TiffEntry> entries, const std::string& data) {
  const std::uint32_t data_at = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  std::string out("II*\0", 4);
  put_le32(out, 8);
  put_le16(out, static_cast<std::uint32_t>(entries.size()));
  for (TiffEntry& entry : entries) {
    const bool offset = entry.tag == TIFFTAG_STRIPOFFSETS || entry.tag == TIFFTAG_TILEOFFSETS ||
                        entry.tag == TIFFTAG_XMLPACKET || entry.tag == TIFFTAG_ICCPROFILE;
    if (offset && entry.value == 0) entry.value = data_at;
    put_le16(out, entry.tag);
    put_le16(out, entry.type);
    put_le32(out, entry.count);
    put_le32(out, entry.value);
  }
  put_le32(out, 0);
  return out + data;
}

constexpr std::uint16_t SHORT = 3, LONG = 4, UNDEFINED = 7;

// A 1 x 1 RGB image in one strip, with `extra` entries.
std::string rgb_tiff(const std::vector<TiffEntry>& extra) {
  std::vector<TiffEntry> entries = {{TIFFTAG_IMAGEWIDTH, SHORT, 1, 1},
                                    {TIFFTAG_IMAGELENGTH, SHORT, 1, 1},
                                    {TIFFTAG_BITSPERSAMPLE, SHORT, 1, 8},
                                    {TIFFTAG_COMPRESSION, SHORT, 1, COMPRESSION_NONE},
                                    {TIFFTAG_PHOTOMETRIC, SHORT, 1, PHOTOMETRIC_RGB},
                                    {TIFFTAG_STRIPOFFSETS, LONG, 1, 0},
                                    {TIFFTAG_SAMPLESPERPIXEL, SHORT, 1, 3},
                                    {TIFFTAG_ROWSPERSTRIP, SHORT, 1, 1},
                                    {TIFFTAG_STRIPBYTECOUNTS, LONG, 1, 3}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  return small_tiff(entries, std::string("\x10\x20\x30", 3) + std::string(1200, 'x'));
}

TEST(DeclaredLengths, TiffTagsAndTilesLongerThanTheFile) {
  // One 32-bit float sample in a tile of 32768 x 32768 (4 GiB decoded),
  // which only the decoder's own tile reader takes.
  const std::string float_tiles = small_tiff({{TIFFTAG_IMAGEWIDTH, SHORT, 1, 1},
                                              {TIFFTAG_IMAGELENGTH, SHORT, 1, 1},
                                              {TIFFTAG_BITSPERSAMPLE, SHORT, 1, 32},
                                              {TIFFTAG_COMPRESSION, SHORT, 1, COMPRESSION_NONE},
                                              {TIFFTAG_PHOTOMETRIC, SHORT, 1, PHOTOMETRIC_MINISBLACK},
                                              {TIFFTAG_SAMPLESPERPIXEL, SHORT, 1, 1},
                                              {TIFFTAG_TILEWIDTH, LONG, 1, 32768},
                                              {TIFFTAG_TILELENGTH, LONG, 1, 32768},
                                              {TIFFTAG_TILEOFFSETS, LONG, 1, 0},
                                              {TIFFTAG_TILEBYTECOUNTS, LONG, 1, 4},
                                              {TIFFTAG_SAMPLEFORMAT, SHORT, 1, SAMPLEFORMAT_IEEEFP}},
                                             std::string(1200, 'x'));
  run_cases({
      file_case("xmp-tag.tif", rgb_tiff({{TIFFTAG_XMLPACKET, UNDEFINED, TWO_GI_B, 0}}), {"ok", "ok", "ok", "ok"}),
      file_case("icc-tag.tif", rgb_tiff({{TIFFTAG_ICCPROFILE, UNDEFINED, TWO_GI_B, 0}}), {"ok", "ok", "ok", "ok"}),
      file_case("float-tiles.tif", float_tiles,
                {"ok", "RuntimeError: The TIFF image cannot be decoded: the tile layout is invalid.", "ok", "ok"}),
  });
}

// ---------------------------------------------------------------------------
// WebP, JPEG 2000, OpenEXR and HEIF

TEST(DeclaredLengths, ContainerPartsLongerThanTheFile) {
  const std::string image = fixtures::webp_image_chunk(fixtures::webp_lossless(1, 1, {1, 2, 3, 255}));
  auto riff_header = [](const char* fourcc, std::uint32_t length) {
    std::string out(fourcc, 4);
    put_le32(out, length);
    return out;
  };
  const std::string webp_xmp = fixtures::riff_webp(fixtures::vp8x_chunk(0x04, 1, 1) + image +
                                                   riff_header("XMP ", MAX_XMP_PACKET_READ_BYTES - 16) + "<x:xmpmeta");
  const std::string webp_icc =
      fixtures::riff_webp(fixtures::vp8x_chunk(fixtures::WEBP_ICC_FLAG, 1, 1) + riff_header("ICCP", TWO_GI_B) + "acsp");
  const std::string webp_damaged =
      "RuntimeError: The WEBP header of this file cannot be read: the container is damaged or truncated.";

  // JPEG 2000: the header box holds an image header and a colour box that
  // declares a 60 MiB profile.
  std::string jp2("\0\0\0\x0cjP  \r\n\x87\n", 12);
  put_be32(jp2, 20);
  jp2 += "ftypjp2 ";
  put_be32(jp2, 0);
  jp2 += "jp2 ";
  std::string ihdr;
  put_be32(ihdr, 22);
  ihdr += "ihdr";
  put_be32(ihdr, 1);  // height
  put_be32(ihdr, 1);  // width
  ihdr += std::string("\0\x03\x07\x07\0\0", 6);
  std::string colr;
  put_be32(colr, 60u << 20);
  colr += "colr";
  colr += std::string("\x02\0\0", 3) + std::string(64, 'p');
  put_be32(jp2, static_cast<std::uint32_t>(8 + ihdr.size() + colr.size()));
  jp2 += "jp2h" + ihdr + colr;
  const std::string jp2_invalid =
      "RuntimeError: The JPEG2000 header of this file cannot be read: a box length is invalid.";

  // OpenEXR: a channel list attribute declaring 2 GiB.
  std::string exr("\x76\x2f\x31\x01\x02\0\0\0", 8);
  exr += std::string("channels\0chlist\0", 16);
  put_le32(exr, TWO_GI_B);
  exr += std::string("R\0\0\0\0\0", 6) + std::string(1200, '\0');
  const std::string exr_truncated =
      "RuntimeError: The EXR header of this file cannot be read: the header is truncated.";

  run_cases({
      file_case("xmp.webp", webp_xmp, {webp_damaged, webp_damaged, webp_damaged, webp_damaged}),
      file_case("icc.webp", webp_icc, {webp_damaged, webp_damaged, webp_damaged, webp_damaged}),
      file_case("colour-box.jp2", jp2, {jp2_invalid, jp2_invalid, jp2_invalid, jp2_invalid}),
      file_case("channels.exr", exr, {exr_truncated, exr_truncated, exr_truncated, exr_truncated}),
  });
}

// The byte position of the first extent length of every item in the iloc box
// of a HEIF file, with the width of those fields.
struct IlocLengths {
  std::vector<std::size_t> positions;
  int width = 0;
};

IlocLengths iloc_extent_lengths(const std::string& file) {
  IlocLengths out;
  const std::size_t box = file.find("iloc");
  if (box == std::string::npos) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  std::size_t at = box + 4;
  const int version = p[at];
  at += 4;
  const int offset_size = p[at] >> 4, length_size = p[at] & 15;
  const int base_offset_size = p[at + 1] >> 4, index_size = version >= 1 ? p[at + 1] & 15 : 0;
  at += 2;
  auto number = [&](int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | p[at++];
    return value;
  };
  const std::uint64_t items = number(version < 2 ? 2 : 4);
  out.width = length_size;
  for (std::uint64_t item = 0; item < items; ++item) {
    number(version < 2 ? 2 : 4);  // item id
    if (version >= 1) number(2);  // construction method
    number(2);                    // data reference index
    number(base_offset_size);
    const std::uint64_t extents = number(2);
    for (std::uint64_t extent = 0; extent < extents; ++extent) {
      number(index_size);
      number(offset_size);
      out.positions.push_back(at);
      number(length_size);
    }
  }
  return out;
}

TEST(DeclaredLengths, HeifItemDataLongerThanTheFile) {
  TempDir dir;
  fixtures::HeifSpec spec;
  spec.alpha = true;
  if (!fixtures::write_heif(dir / "real.heic", spec)) GTEST_SKIP() << "libheif has no HEVC encoder here";
  std::string file = file_bytes(dir / "real.heic");
  const IlocLengths lengths = iloc_extent_lengths(file);
  ASSERT_FALSE(lengths.positions.empty());
  ASSERT_EQ(lengths.width, 4);
  // Every item's data now runs 200 MiB past where it starts, far past the end.
  for (const std::size_t at : lengths.positions) {
    std::string length;
    put_be32(length, 200u << 20);
    file.replace(at, 4, length);
  }
  const std::string refused =
      "RuntimeError: The HEIF header of this file cannot be read: Invalid input: Unexpected end of file: Extent in "
      "iloc box references data outside of file bounds...";
  run_cases({file_case("item-data.heic", file, {refused, refused, refused, refused})});
}

}  // namespace
}  // namespace tessary::image_io
