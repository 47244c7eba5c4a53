/*
 * Runs exports end to end: synthetic pixels, ICC profiles and workflows are written as image
 * files, which are then read back through the image readers, libtiff, OpenCV or a plain walk over
 * PNG chunks. The helpers build the inputs and inspect the results. The fixture gives each of its
 * tests a private temporary folder, so a listing of it shows whether an export left a temporary
 * file or a lock behind. Several tests take the expected bytes from a second route to the same
 * image, not from stored files, so both routes must stay in step.
 */
#include "image_io/image_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tiffio.h>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/workflow_metadata.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) { return test::slurp(path); }

// Reads a big-endian number, as PNG stores its lengths. The bytes go through unsigned char because
// a plain char may be signed, and 0xFF would then spread ones over the higher bits. The caller
// makes sure that four bytes follow `at`.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Splits a PNG into its chunks. The walk starts after the 8-byte signature, and each chunk takes
// 12 bytes besides its data: length, type and a trailing CRC, which is not checked. An IHDR with
// 13 bytes of data at offset 8 puts the next chunk at 8 + 12 + 13 = 33.
std::vector<PngChunk> png_chunks(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  std::vector<PngChunk> chunks;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = be32(bytes, at);
    chunks.push_back(PngChunk{bytes.substr(at + 4, 4), bytes.substr(at + 8, length)});
    at += 12 + length;
  }
  return chunks;
}

// Folds a run of IDAT chunks into one entry, because how many there are depends on the image size
// and the encoder. Repeats of other types are kept, so a doubled iCCP would show, and so would
// IDAT chunks split by something else.
std::vector<std::string> chunk_types(const std::vector<PngChunk>& chunks) {
  std::vector<std::string> types;
  for (const auto& chunk : chunks) {
    if (types.empty() || types.back() != chunk.type || chunk.type != "IDAT") types.push_back(chunk.type);
  }
  return types;
}

// A small ICC profile with a valid header (RGB display profile, XYZ PCS)
// that carries `tag` so that profiles can be told apart.
std::string make_icc_profile(std::string_view tag) {
  // The 128-byte ICC header, followed by a 4-byte tag count that stays zero.
  std::string profile(132, '\0');
  // Stores the highest byte first, as ICC profiles do: k = 0 shifts by 24, k = 3 by 0.
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) profile[at + k] = static_cast<char>((value >> (24 - 8 * k)) & 0xFF);
  };
  put32(8, 0x02100000);
  std::memcpy(&profile[12], "mntrRGB XYZ ", 12);
  std::memcpy(&profile[36], "acsp", 4);
  put32(68, 0x0000F6D6);
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  profile.append(tag);
  // Real profiles hold tables that barely compress; libpng refuses iCCP
  // chunks shorter than a few dozen bytes.
  std::mt19937 generator(static_cast<unsigned>(tag.size()));
  // The generator is seeded with the length of the tag, so the same tag gives the same profile on
  // each call. Two tags of equal length share this noise and differ in their text alone.
  for (int i = 0; i < 256; ++i) profile.push_back(static_cast<char>(generator() & 0xFF));
  // With the tag "large" the profile has 132 + 5 + 256 = 393 bytes here and is padded to 396.
  profile.resize((profile.size() + 3) / 4 * 4, ' ');  // profiles are whole 32-bit words
  // The size field comes last, since the appends and the padding above change the size.
  put32(0, static_cast<std::uint32_t>(profile.size()));
  return profile;
}

// A smooth gradient (lossy codecs keep it well) with a translucent band.
PixelArray make_pixels(int height, int width, int bit_depth) {
  PixelArray pixels(height, width, bit_depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The max with 1 keeps an image of one row or one column from dividing by zero. A row of
      // three pixels gets 0, 127 and 255 in its first channel. The translucent band is the top
      // quarter, rows 0 to 11 of 48; an image under four rows high has none.
      const unsigned values[4] = {static_cast<unsigned>(x * 255 / std::max(width - 1, 1)),
                                  static_cast<unsigned>(y * 255 / std::max(height - 1, 1)),
                                  static_cast<unsigned>((x + y) * 255 / std::max(width + height - 2, 1)),
                                  y < height / 4 ? 128u : 255u};
      for (int c = 0; c < 4; ++c) {
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4 + c;
        // At 16 bits the same value becomes the high byte and a pattern from the position fills
        // the low byte. In an image 64 wide, the first sample at x = 1, y = 0 is 255 / 63 = 4
        // above 7, so 0x0407. High bytes can therefore be compared across depths.
        if (bit_depth == 8) {
          pixels.data()[at] = static_cast<std::uint8_t>(values[c]);
        } else {
          // Distinct low bytes show whether 16 bits survive.
          pixels.data16()[at] = static_cast<std::uint16_t>(values[c] << 8 | ((x * 7 + y * 3 + c) & 0xFF));
        }
      }
    }
  }
  return pixels;
}

// Compares at 8 bits: a 16-bit sample counts with its high byte, so an 8-bit decode can be held
// against the 16-bit array it came from.
double mean_abs_difference(const PixelArray& a, const PixelArray& b, bool with_alpha) {
  EXPECT_EQ(a.width(), b.width());
  EXPECT_EQ(a.height(), b.height());
  double total = 0;
  std::size_t count = 0;
  // The cast comes first so that the whole product is computed in size_t and not in int.
  const std::size_t samples = static_cast<std::size_t>(a.width()) * a.height() * 4;
  for (std::size_t i = 0; i < samples; ++i) {
    // Each fourth sample is alpha. It is left out of both the sum and the count, so it does not
    // dilute the mean.
    if (!with_alpha && i % 4 == 3) continue;
    const int left = a.bit_depth() == 8 ? a.data()[i] : a.data16()[i] >> 8;
    const int right = b.bit_depth() == 8 ? b.data()[i] : b.data16()[i] >> 8;
    total += std::abs(left - right);
    ++count;
  }
  return total / static_cast<double>(count);
}

// Directory order is unspecified, so the names are sorted before tests compare them with a list.
// Dot files are included, which is what makes hidden temporaries visible; subfolders appear by
// name and are not entered.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type and leaves the permission bits for owner, group and others.
unsigned file_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Error is named by the caller and F is deduced. The whole message has to match, not a part of it.
// An exception of an unrelated type is not caught here and fails the test by escaping.
template <typename Error, typename F>
void expect_export_error(F&& call, std::string_view message) {
  try {
    call();
    ADD_FAILURE() << "expected an error: " << message;
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), message);
  }
}

// Tests vary the prompt to choose the character set or the size of the embedded text. The
// _kiv_export_provenance member is there because a default read of the metadata must leave it out,
// while a read that asks for private members must return it.
core::Json sample_workflow(std::string_view prompt) {
  core::Json workflow = core::Json::object();
  workflow["version"] = 3;
  workflow["nodes"] = core::Json::array();
  workflow["nodes"].push_back(core::Json::object({{"type", "prompt"}, {"text", prompt}, {"weight", 0.75}}));
  workflow["_kiv_export_provenance"] = core::Json::object({{"origin", "local"}});
  return workflow;
}

ExportOptions format_options(std::string format) {
  ExportOptions options;
  options.image_format = std::move(format);
  return options;
}

// The samples of an 8-bit RGBA TIFF as stored, in BGRA order. Read through
// libtiff's scanline interface, which hands back the stored samples (its RGBA
// image interface would premultiply unassociated alpha).
PixelArray stored_tiff_samples(const fs::path& path) {
  // The deleter closes the file on each way out of the function.
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), TIFFClose);
  EXPECT_TRUE(tiff);
  std::uint32_t width = 0, height = 0;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  // A result of 1 means that the tag is present. `extra` then points into memory owned by the open
  // TIFF, so it is read while the handle lives.
  EXPECT_EQ(TIFFGetField(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra), 1);
  EXPECT_EQ(extra_count, 1);
  EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA);
  PixelArray pixels(static_cast<int>(height), static_cast<int>(width), 8);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  // Rows are read from top to bottom because libtiff can seek freely among scanlines only in
  // uncompressed data.
  for (std::uint32_t y = 0; y < height; ++y) {
    EXPECT_EQ(TIFFReadScanline(tiff.get(), row.data(), y, 0), 1);
    std::uint8_t* out = pixels.row(static_cast<int>(y));
    for (std::uint32_t x = 0; x < width; ++x) {
      // Red and blue change places: the file stores RGBA, while a PixelArray holds BGRA.
      out[4 * x + 0] = row[4 * x + 2];
      out[4 * x + 1] = row[4 * x + 1];
      out[4 * x + 2] = row[4 * x + 0];
      out[4 * x + 3] = row[4 * x + 3];
    }
  }
  return pixels;
}

class ExportFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable buffer; the
    // string holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "image-export-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  // GoogleTest calls this after a fatal assertion too, so a failed test does not leave its folder
  // behind.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(PreviewDimensions, FollowsBudgetAndEdgeLimits) {
  // Sides are rounded down: 5000 x 100 under an edge limit of 4096 scales by 0.8192, and 81.92
  // becomes 81. A budget counts pixels, so 1000 x 1000 under 250,000 scales by the square root of
  // a quarter, to 500 x 500. With a budget of 250,000 and an edge of 400, a square of 2000 would
  // get 500 from the budget and ends at 400.
  const struct {
    std::int64_t width, height;
    std::optional<std::int64_t> budget;
    std::int64_t max_edge;
    std::optional<std::int64_t> non_square;
    PreviewSize expected;
  } cases[] = {
      {1000, 1000, 250'000, 4096, std::nullopt, {500, 500}},
      {5000, 100, std::nullopt, 4096, std::nullopt, {4096, 81}},
      {3000, 2000, std::nullopt, 4096, 2048, {2048, 1365}},
      {3000, 3000, std::nullopt, 4096, 2048, {3000, 3000}},  // square: no non-square limit
      {3000, 2000, 1000, 4096, std::nullopt, {3000, 2000}},  // non-square: no budget
      {0, 0, std::nullopt, 4096, std::nullopt, {1, 1}},
      {-5, 10, std::nullopt, 4096, std::nullopt, {1, 10}},
      {800, 600, std::nullopt, 4096, std::nullopt, {800, 600}},  // never upscaled
      {1000, 1000, 0, 4096, std::nullopt, {1000, 1000}},         // a budget of 0 is none
      {10000, 1, std::nullopt, 1024, std::nullopt, {1024, 1}},   // sides stay at least 1
      {2000, 2000, 250'000, 400, std::nullopt, {400, 400}},      // the tighter of budget and edge
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_dimensions(c.width, c.height, c.budget, c.max_edge, c.non_square), c.expected)
        << c.width << "x" << c.height;
  }
}

TEST(ToDisplayRgb, KeepsTheHighByteAndReordersChannels) {
  PixelArray wide(1, 2, 16);
  // Two BGRA pixels. The first turns from 0x1234, 0x5678, 0x9ABC into 0x9A, 0x56, 0x12. In the
  // second, 0x00FF has to become 0x00, which shows that the low byte is cut off and not rounded.
  const std::uint16_t samples[8] = {0x1234, 0x5678, 0x9ABC, 0xFFFF, 0x00FF, 0x0100, 0xFF00, 0x8080};
  std::memcpy(wide.data16(), samples, sizeof samples);
  const CodecImage display = to_display_rgb(wide);
  // Depth and order are checked with fatal assertions because the byte comparison below has no
  // meaning for another layout.
  ASSERT_EQ(display.bit_depth, 8);
  ASSERT_EQ(display.order, SampleOrder::rgba);
  const std::uint8_t expected[8] = {0x9A, 0x56, 0x12, 0xFF, 0xFF, 0x01, 0x00, 0x80};
  EXPECT_EQ(std::memcmp(display.data, expected, 8), 0);
}

// stored_depth is the depth expected in the file. It differs from bit_depth where the format holds
// 8 bits only, as for a 16-bit array written as JPEG. `lossless` chooses between an exact
// comparison and a tolerance.
struct RoundTripCase {
  std::string format;
  int bit_depth;
  bool lossless;
  int stored_depth;
};

class ExportRoundTrip : public ExportFolder, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(ExportRoundTrip, RecoversWorkflowProfileAndPixels) {
  const RoundTripCase& c = GetParam();
  const PixelArray pixels = make_pixels(48, 64, c.bit_depth);
  // The prompt goes beyond Latin-1, so the text has to survive each format's own way of embedding
  // it.
  const core::Json workflow = sample_workflow("夕暮れの港, café");
  const std::string icc = make_icc_profile("round trip " + c.format);
  ExportOptions options;
  options.image_format = c.format;
  options.icc = icc;
  options.workflow = &workflow;
  // The export fills this through the pointer in the options, so it has to outlive the call.
  core::FileDigest digest;
  options.digest = &digest;
  // The folder "out" does not exist yet; the export has to create it.
  const fs::path destination = root_ / "out" / ("export." + c.format);
  const fs::path written = write_export(pixels, destination, options);
  EXPECT_EQ(written, destination);
  // The digest taken while writing is the digest of the file's bytes.
  const core::FileDigest on_disk = core::digest_file(written);
  EXPECT_EQ(digest.sha256, on_disk.sha256);
  EXPECT_EQ(digest.size, on_disk.size);
  // One name in the folder means that neither a temporary file nor a lock remains.
  EXPECT_EQ(folder_names(root_ / "out"), std::vector<std::string>{"export." + c.format});
  EXPECT_EQ(file_mode(written), 0600u);

  // The flag asks for private members too, so the text must equal the whole workflow. The read
  // without the flag, further down, must drop the provenance member.
  const auto with_private = read_workflow_metadata(written, true);
  ASSERT_TRUE(with_private.has_value());
  EXPECT_EQ(workflow_text(*with_private), workflow_text(workflow));
  const auto public_view = read_workflow_metadata(written);
  ASSERT_TRUE(public_view.has_value());
  EXPECT_FALSE(public_view->contains("_kiv_export_provenance"));

  const auto header = read_image_header(written);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->icc_profile, icc);
  EXPECT_EQ(header->bit_depth, c.stored_depth);

  // The prefix covers both "tif" and "tiff". These go through libtiff because the pixels have a
  // translucent band, whose colours must be compared as stored.
  const bool tiff = c.format.starts_with("tif");
  const PixelArray decoded = tiff ? stored_tiff_samples(written) : read_source(written).pixels;
  ASSERT_EQ(decoded.bit_depth(), c.stored_depth);
  if (c.lossless) {
    // Equal sizes first, so that memcmp stays inside both buffers.
    ASSERT_EQ(decoded.size_bytes(), pixels.size_bytes());
    EXPECT_EQ(std::memcmp(decoded.data(), pixels.data(), pixels.size_bytes()), 0);
  } else {
    // The limit is in steps of 8-bit samples. Alpha is left out because JPEG cannot store it.
    EXPECT_LT(mean_abs_difference(decoded, pixels, false), 3.0);
  }
}

// The last argument names each case from format and depth, such as png16. GoogleTest needs these
// names to be unique, so a second case with the same format and depth would need a longer name.
INSTANTIATE_TEST_SUITE_P(Formats, ExportRoundTrip,
                         ::testing::Values(RoundTripCase{"png", 8, true, 8}, RoundTripCase{"png", 16, true, 16},
                                           RoundTripCase{"tiff", 8, true, 8}, RoundTripCase{"tif", 8, true, 8},
                                           RoundTripCase{"jpg", 8, false, 8}, RoundTripCase{"jpeg", 16, false, 8},
                                           RoundTripCase{"webp", 8, false, 8}, RoundTripCase{"webp", 16, false, 8}),
                         [](const auto& info) { return info.param.format + std::to_string(info.param.bit_depth); });

// Large images take the encoders' other write paths: bands written straight
// through, full output buffers, several IDAT chunks.
TEST_F(ExportFolder, TheDigestTakenWhileWritingIsTheFileAtAnySize) {
  // The array holds 1200 x 1100 x 4 = 5,280,000 bytes of noise, which compresses poorly, so the
  // files come out large in each format.
  PixelArray pixels(1200, 1100, 8);
  std::mt19937 noise(7);
  for (std::size_t i = 0; i < pixels.size_bytes(); ++i) pixels.data()[i] = static_cast<std::uint8_t>(noise());
  const core::Json workflow = sample_workflow("noise");
  for (const std::string format : {"png", "jpg", "webp", "tiff"}) {
    SCOPED_TRACE(format);
    ExportOptions options = format_options(format);
    options.workflow = &workflow;
    options.icc = make_icc_profile("large");
    core::FileDigest digest;
    options.digest = &digest;
    const fs::path written = write_export(pixels, root_ / ("large." + format), options);
    const core::FileDigest on_disk = core::digest_file(written);
    // Guards the premise of the test: a file under 1 MiB might never reach the write paths meant
    // here.
    EXPECT_GT(on_disk.size, std::uint64_t{1} << 20);
    EXPECT_EQ(digest.sha256, on_disk.sha256);
    EXPECT_EQ(digest.size, on_disk.size);
  }
}

TEST_F(ExportFolder, PngExportsPlaceProfileAndWorkflowChunks) {
  const std::string icc = make_icc_profile("layout");
  const core::Json latin1 = sample_workflow("café");
  const core::Json japanese = sample_workflow("港の夕暮れ");
  // The text type follows the characters: "café" fits Latin-1 and goes into tEXt, Japanese needs
  // iTXt. The depth decides the rest: at 8 bits the workflow stands before the image data, at 16
  // bits after it, and the profile goes by another name.
  const struct {
    int bit_depth;
    const core::Json* workflow;
    std::string text_type;
    std::vector<std::string> layout;
    std::string profile_name;
  } cases[] = {
      {8, &latin1, "tEXt", {"IHDR", "iCCP", "tEXt", "IDAT", "IEND"}, "ICC Profile"},
      {8, &japanese, "iTXt", {"IHDR", "iCCP", "iTXt", "IDAT", "IEND"}, "ICC Profile"},
      {16, &latin1, "tEXt", {"IHDR", "iCCP", "IDAT", "tEXt", "IEND"}, "Kiv ICC"},
      {16, &japanese, "iTXt", {"IHDR", "iCCP", "IDAT", "iTXt", "IEND"}, "Kiv ICC"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ExportOptions options;
    options.icc = icc;
    options.workflow = c.workflow;
    const fs::path path =
        write_export(make_pixels(20, 30, c.bit_depth), root_ / ("layout" + std::to_string(n++) + ".png"), options);
    const auto chunks = png_chunks(path);
    EXPECT_EQ(chunk_types(chunks), c.layout) << path;
    // In each expected layout iCCP is the second chunk, right after IHDR.
    const PngChunk& iccp = chunks[1];
    ASSERT_EQ(iccp.type, "iCCP");
    // An iCCP chunk starts with the profile name, a zero that ends it and a zero for the
    // compression method. The zlib stream follows, at byte 13 for "ICC Profile" and at byte 9 for
    // "Kiv ICC".
    EXPECT_EQ(iccp.data.substr(0, c.profile_name.size() + 2), c.profile_name + std::string(2, '\0'));
    const auto profile = core::zlib_decompress_capped(iccp.data.substr(c.profile_name.size() + 2), 1 << 20);
    EXPECT_EQ(profile.bytes, icc);
    for (const PngChunk& chunk : chunks) {
      // A file without the text chunk would pass this loop unnoticed; the layout check above is
      // what requires the chunk to be there.
      if (chunk.type == c.text_type) {
        EXPECT_EQ(chunk, workflow_png_text_chunk(workflow_text(*c.workflow)));
      }
    }
  }
}

TEST_F(ExportFolder, SixteenBitTiffKeepsDepthAndProfileButCannotCarryAWorkflow) {
  const PixelArray pixels = make_pixels(16, 16, 16);
  const core::Json workflow = sample_workflow("x");
  ExportOptions options;
  options.image_format = "tiff";
  options.icc = make_icc_profile("tiff16");
  options.workflow = &workflow;
  // The refusal has to leave the folder empty, so nothing may remain from an encode that had
  // begun.
  expect_export_error<ValueError>([&] { write_export(pixels, root_ / "deep.tiff", options); },
                                  SIXTEEN_BIT_WORKFLOW_EXPORT_MESSAGE);
  EXPECT_TRUE(folder_names(root_).empty());

  // The same options without the workflow must succeed, which shows that the workflow caused the
  // refusal and not the depth or the profile.
  options.workflow = nullptr;
  const fs::path path = write_export(pixels, root_ / "deep.tiff", options);
  const auto header = read_image_header(path);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->bit_depth, 16);
  EXPECT_EQ(header->icc_profile, options.icc);
  const DecodedSource decoded = read_source(path);
  ASSERT_EQ(decoded.pixels.size_bytes(), pixels.size_bytes());
  // Exact equality covers the low bytes that make_pixels sets, so a detour through 8 bits would
  // show here.
  EXPECT_EQ(std::memcmp(decoded.pixels.data(), pixels.data(), pixels.size_bytes()), 0);
}

TEST_F(ExportFolder, WorkflowsTooLargeForXmpLeaveNoFileAndFitInPng) {
  // Random letters do not compress below the 65,000-byte packet limit.
  std::mt19937 generator(7);
  // A random letter out of 26 carries about 4.7 bits, so 150,000 of them need some 88,000 bytes
  // even when packed perfectly, well above the limit.
  std::string prompt(150'000, 'a');
  for (char& c : prompt) c = static_cast<char>('a' + generator() % 26);
  const core::Json workflow = sample_workflow(prompt);
  const PixelArray pixels = make_pixels(8, 8, 8);
  // Both spellings of JPEG and TIFF are tried, so that an alias cannot slip past the limit.
  for (const std::string format : {"jpg", "jpeg", "webp", "tiff", "tif"}) {
    ExportOptions options;
    options.image_format = format;
    options.workflow = &workflow;
    expect_export_error<WorkflowXmpTooLargeError>([&] { write_export(pixels, root_ / ("big." + format), options); },
                                                  WORKFLOW_XMP_TOO_LARGE_MESSAGE);
  }
  EXPECT_TRUE(folder_names(root_).empty());

  // The format stays at its default, which writes PNG. The text goes into a chunk of its own
  // there, so the XMP limit does not apply.
  ExportOptions png;
  png.workflow = &workflow;
  const fs::path path = write_export(pixels, root_ / "big.png", png);
  EXPECT_EQ(workflow_text(*read_workflow_metadata(path, true)), workflow_text(workflow));
}

// A workflow above libpng's default 8 MB chunk limit still reads back; one
// above the embed limit is refused before any file exists.
TEST_F(ExportFolder, LargeWorkflowsRoundTripUpToTheEmbedLimit) {
  const PixelArray pixels = make_pixels(8, 8, 8);
  // The two depths put the text chunk on different sides of the image data, so the large chunk is
  // read back from both places.
  for (const int bit_depth : {8, 16}) {
    const core::Json large = sample_workflow(std::string(9'000'000, 'w'));
    ExportOptions options;
    options.workflow = &large;
    const fs::path path =
        write_export(make_pixels(8, 8, bit_depth), root_ / ("large" + std::to_string(bit_depth) + ".png"), options);
    EXPECT_EQ(workflow_text(*read_workflow_metadata(path, true)), workflow_text(large));
  }
  // The prompt alone reaches the limit, and the JSON around it takes the text past it.
  const core::Json too_large = sample_workflow(std::string(MAX_EMBEDDED_WORKFLOW_BYTES, 'w'));
  ExportOptions options;
  options.workflow = &too_large;
  expect_export_error<ValueError>([&] { write_export(pixels, root_ / "huge.png", options); },
                                  WORKFLOW_TOO_LARGE_TO_EMBED_MESSAGE);
  // Names sort as text, so large16 comes before large8. The absence of huge.png shows that the
  // refused export left nothing.
  EXPECT_EQ(folder_names(root_), (std::vector<std::string>{"large16.png", "large8.png"}));
}

TEST_F(ExportFolder, FailedVerificationRemovesTheExport) {
  // An integer above the signed 64-bit range is written but cannot be read
  // back, so the embedded recipe would be incomplete.
  core::Json workflow = sample_workflow("x");
  workflow["seed"] = std::numeric_limits<std::uint64_t>::max();
  // Each format embeds the workflow in its own way, so the check that reads it back has to catch
  // the loss in each of them.
  for (const std::string format : {"png", "jpg", "webp", "tiff"}) {
    ExportOptions options;
    options.image_format = format;
    options.workflow = &workflow;
    expect_export_error<RuntimeError>([&] { write_export(make_pixels(8, 8, 8), root_ / ("x." + format), options); },
                                      WORKFLOW_VERIFICATION_FAILED_MESSAGE);
  }
  EXPECT_TRUE(folder_names(root_).empty());
}

TEST_F(ExportFolder, PublicationRenamesOrReplaces) {
  const fs::path destination = root_ / "result.png";
  ExportOptions keep;
  keep.rename_on_existing = true;
  // A free name is used as asked; the second export finds it taken and gets the suffix _1. The
  // returned path is the one really written, so callers must use it and not the path they passed.
  EXPECT_EQ(write_export(make_pixels(4, 4, 8), destination, keep), destination);
  EXPECT_EQ(write_export(make_pixels(5, 5, 8), destination, keep), root_ / "result_1.png");
  // The widths 4, 5 and 6 tell the three exports apart. Width 4 here shows that the renamed export
  // left the first file alone.
  EXPECT_EQ(read_image_header(destination)->width, 4);

  // Without rename_on_existing the same destination is replaced.
  EXPECT_EQ(write_export(make_pixels(6, 6, 8), destination), destination);
  EXPECT_EQ(read_image_header(destination)->width, 6);
  // The lock file comes from the exports that rename and stays in the folder afterwards. Listings
  // of folders with replacing exports only do not contain it.
  EXPECT_EQ(folder_names(root_), (std::vector<std::string>{".kiv-export.lock", "result.png", "result_1.png"}));
}

TEST_F(ExportFolder, ExportsRemoveTheTemporariesOfKilledExports) {
  const PixelArray pixels = make_pixels(16, 16, 8);
  ExportOptions keep;
  keep.rename_on_existing = true;
  // Three ways to a temporary file: replacing, renaming, and another format whose name contains a
  // space.
  const std::function<void()> exports[] = {
      [&] { write_export(pixels, root_ / "shot.png"); },
      [&] { write_export(pixels, root_ / "shot.png", keep); },
      [&] { write_export(pixels, root_ / "clip frame.jpg", format_options("jpeg")); },
  };
  // Exports caught inside their encoders at once: none removes another's
  // temporary file while it runs. Then all of them are killed.
  std::vector<std::unique_ptr<test::WriterInsideWrite>> killed;
  for (const auto& export_one : exports) {
    killed.push_back(std::make_unique<test::WriterInsideWrite>(export_one));
    ASSERT_TRUE(killed.back()->inside_write());
  }
  // Three names for three running exports: the one that renames has not created its lock file at
  // this stage.
  ASSERT_EQ(folder_names(root_).size(), 3u);
  for (const auto& writer : killed) writer->kill();
  // Kept so that a link can be given a name that carries the pid of a process that is gone.
  const pid_t dead = killed.front()->pid();

  // An export still at work in another process keeps its temporary file.
  const std::vector<std::string> leftovers = folder_names(root_);
  // This export has the same destination as the first killed one, so the destination cannot tell
  // the live temporary from the dead. The loop below finds it as the name absent from the earlier
  // listing, which works whether or not some leftovers have gone by then.
  test::WriterInsideWrite live(exports[0]);
  ASSERT_TRUE(live.inside_write());
  std::vector<std::string> expected;
  for (const std::string& name : folder_names(root_)) {
    if (std::find(leftovers.begin(), leftovers.end(), name) == leftovers.end()) expected.push_back(name);
  }
  ASSERT_EQ(expected.size(), 1u);
  // A link with a dead exporter's name is not a temporary file; its target stays too.
  const fs::path outside = root_ / "outside.png";
  std::ofstream(outside) << "keep me";
  expected.push_back("outside.png");
  // Follows the pattern of a temporary name, with the dead pid in it, so only the fact that it is
  // a link can spare it.
  const std::string link = ".shot." + std::to_string(dead) + "-0-0123456789abcdef.png";
  fs::create_symlink(outside, root_ / link);
  expected.push_back(link);
  // Names from before temporaries recorded their writer: removed once old.
  for (const char* name : {".shot.0123456789abcdef.png", ".shot.png.0123456789abcdef.png"}) {
    std::ofstream(root_ / name) << "half";
    // These names hold no pid, so age is the only sign that their writer is gone. Two hours counts
    // as old; the file created just below is fresh and has to stay.
    test::age_file(root_ / name, std::chrono::hours(2));
  }
  std::ofstream(root_ / ".shot.fedcba9876543210.png") << "half";
  expected.push_back(".shot.fedcba9876543210.png");
  // The user's own files, hidden or not.
  for (const char* name : {".DS_Store", ".notes.txt", "shot.final.png", "frame.4242-1-0123456789abcdef.png"}) {
    // The frame name has the pid, counter and digits of a temporary but no leading dot, so it
    // counts as the user's file.
    std::ofstream(root_ / name) << "user";
    expected.push_back(name);
  }

  expected.push_back("next.png");
  // The destination shares no name with the killed exports, so the clean-up has to go by the
  // folder and not by the file being written.
  EXPECT_EQ(write_export(pixels, root_ / "next.png"), root_ / "next.png");
  std::sort(expected.begin(), expected.end());
  // Equality of the whole listing checks both sides at once: the leftovers are gone and nothing
  // else is.
  EXPECT_EQ(folder_names(root_), expected);
  EXPECT_EQ(read_bytes(outside), "keep me");
}

TEST_F(ExportFolder, OtherFormatsGoThroughOpenCvWithoutWorkflow) {
  const PixelArray pixels = make_pixels(8, 8, 8);
  core::FileDigest digest;
  ExportOptions plain = format_options("bmp");
  plain.digest = &digest;
  const fs::path bmp = write_export(pixels, root_ / "plain.bmp", plain);
  EXPECT_EQ(read_image_header(bmp)->format, "BMP");
  // The digest has to be filled on the OpenCV route too, not only by the encoders that take a
  // workflow.
  EXPECT_EQ(digest.sha256, core::digest_file(bmp).sha256);

  const core::Json workflow = sample_workflow("x");
  ExportOptions with_workflow = format_options("bmp");
  with_workflow.workflow = &workflow;
  expect_export_error<ValueError>([&] { write_export(pixels, root_ / "recipe.bmp", with_workflow); },
                                  SIXTEEN_BIT_WORKFLOW_EXPORT_MESSAGE);

  // A failed export leaves the earlier file as it was, and no temporary file.
  const fs::path earlier = root_ / "keep.xyz";
  std::ofstream(earlier) << "earlier";
  // No encoder knows the extension "xyz", so the write fails while an earlier file stands at the
  // destination.
  expect_export_error<OSError>([&] { write_export(pixels, earlier, format_options("xyz")); },
                               "Could not write export: " + earlier.string());
  EXPECT_EQ(read_bytes(earlier), "earlier");
  EXPECT_EQ(folder_names(root_), (std::vector<std::string>{"keep.xyz", "plain.bmp"}));
}

TEST_F(ExportFolder, ProxyImagesAreLightAndClampTheirQuality) {
  // 300 rows of 2000 pixels. With an edge of 512 the height is 300 x 512 / 2000 = 76.8, cut to 76.
  const PixelArray pixels = make_pixels(300, 2000, 16);
  ProxyOptions options;
  options.max_edge = 512;
  // The third argument chooses PNG or JPEG, and the extension of the path is replaced to match;
  // "proxy.webp" becomes proxy.png here and proxy.jpg below.
  const fs::path png = write_proxy_image(pixels, root_ / "a" / "proxy.webp", true, options);
  EXPECT_EQ(png, root_ / "a" / "proxy.png");
  const DecodedSource decoded = read_source(png);
  EXPECT_EQ(decoded.pixels.width(), 512);
  EXPECT_EQ(decoded.pixels.height(), 76);
  EXPECT_EQ(decoded.pixels.bit_depth(), 8);
  // Byte 3 is the alpha of the first pixel, which lies in the translucent top quarter.
  EXPECT_EQ(decoded.pixels.data()[3], 128);  // alpha kept

  // Pairs of the quality asked for and the quality that must be used: values are held between 1
  // and 95.
  for (const auto& [asked, used] : {std::pair{100, 95}, std::pair{0, 1}, std::pair{60, 60}}) {
    options.jpeg_quality = asked;
    const fs::path jpeg = write_proxy_image(pixels, root_ / "b" / "proxy.webp", false, options);
    EXPECT_EQ(jpeg, root_ / "b" / "proxy.jpg");
    SaveOptions reference;
    // The reference is encoded with the clamped quality, so equal bytes prove which quality the
    // proxy used.
    reference.jpeg_quality = used;
    reference.jpeg_chroma_444 = true;
    const CodecImage display = to_display_rgb(pixels);
    cv::Mat resized;
    // cv::Mat has no constructor for const samples, hence the cast; resize only reads its source.
    // The image built from `resized` below points at its memory, so `resized` must live until the
    // encode has returned.
    cv::resize(cv::Mat(display.height, display.width, CV_8UC4, const_cast<std::uint8_t*>(display.data)), resized,
               cv::Size(512, 76), 0, 0, cv::INTER_AREA);
    const fs::path expected =
        write_image_atomic(CodecImage{512, 76, 8, SampleOrder::rgba, resized.data, nullptr, {}, {}},
                           root_ / "c" / "expected.jpg", "jpeg", reference);
    EXPECT_EQ(read_bytes(jpeg), read_bytes(expected)) << asked;
  }
  // 4:4:4: every component of the frame header samples 1 x 1.
  const std::string jpeg = read_bytes(root_ / "b" / "proxy.jpg");
  // FF C0 opens the baseline frame header. The marker, length, precision, height, width and
  // component count take 10 bytes, and each component has 3: id, sampling, table. The sampling
  // bytes therefore lie at 11, 14 and 17 from the marker, and 0x11 means 1 x 1.
  const std::size_t frame = jpeg.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  for (int component = 0; component < 3; ++component) {
    EXPECT_EQ(static_cast<unsigned char>(jpeg[frame + 11 + 3 * component]), 0x11);
  }
  // 8-bit samples are shrunk before they are reordered: the same bytes as
  // reordering the whole array first, in JPEG and in (lossless) PNG.
  const PixelArray eight = make_pixels(300, 2000, 8);
  // at_512 below sets nothing but the edge, so these settings are the ones a proxy must use by
  // default: quality 85 without chroma subsampling.
  SaveOptions quality;
  quality.jpeg_quality = 85;
  quality.jpeg_chroma_444 = true;
  const CodecImage display = to_display_rgb(eight);
  cv::Mat resized;
  cv::resize(cv::Mat(display.height, display.width, CV_8UC4, const_cast<std::uint8_t*>(display.data)), resized,
             cv::Size(512, 76), 0, 0, cv::INTER_AREA);
  const CodecImage shrunk{512, 76, 8, SampleOrder::rgba, resized.data, nullptr, {}, {}};
  ProxyOptions at_512;
  at_512.max_edge = 512;
  EXPECT_EQ(read_bytes(write_proxy_image(eight, root_ / "d" / "proxy.jpg", false, at_512)),
            read_bytes(write_image_atomic(shrunk, root_ / "e" / "expected.jpg", "jpeg", quality)));
  // The PNGs are compared after decoding, so the samples must agree but the compression may
  // differ.
  const PixelArray from_proxy = read_source(write_proxy_png(eight, root_ / "d" / "proxy.png", 512)).pixels;
  const PixelArray expected = read_source(write_image_atomic(shrunk, root_ / "e" / "expected.png", "png")).pixels;
  ASSERT_EQ(from_proxy.size_bytes(), expected.size_bytes());
  EXPECT_EQ(std::memcmp(from_proxy.data(), expected.data(), expected.size_bytes()), 0);

  // The extension is corrected here as well, and 20 x 10 stays as it is under the default edge
  // limit.
  const fs::path small = write_proxy_png(make_pixels(10, 20, 8), root_ / "small.jpg");
  EXPECT_EQ(small, root_ / "small.png");
  EXPECT_EQ(read_image_header(small)->width, 20);  // never upscaled
  EXPECT_EQ(file_mode(small), 0600u);
}

// A large preview is shrunk into memory a released array may have left
// full of other samples: every one of them is written over.
TEST_F(ExportFolder, LargePreviewsShrinkOverReleasedSamples) {
  // 2400 rows of 2300 pixels. An edge of 1100 gives a width of 2300 x 1100 / 2400 = 1054.2, cut to
  // 1054.
  const PixelArray eight = make_pixels(2400, 2300, 8);
  const CodecImage display = to_display_rgb(eight);
  cv::Mat resized;
  cv::resize(cv::Mat(display.height, display.width, CV_8UC4, const_cast<std::uint8_t*>(display.data)), resized,
             cv::Size(1054, 1100), 0, 0, cv::INTER_AREA);
  const CodecImage shrunk{1054, 1100, 8, SampleOrder::rgba, resized.data, nullptr, {}, {}};
  const PixelArray expected = read_source(write_image_atomic(shrunk, root_ / "e" / "expected.png", "png")).pixels;
  {
    // The array has the dimensions of the preview, 1100 x 1054, and is released at the end of the
    // block, so the preview may be given the same memory. A sample the resize failed to write
    // would then still read 0x5A.
    PixelArray stale(1100, 1054, 8);
    std::memset(stale.data(), 0x5A, stale.size_bytes());
  }
  const PixelArray from_proxy = read_source(write_proxy_png(eight, root_ / "d" / "proxy.png", 1100)).pixels;
  ASSERT_EQ(from_proxy.size_bytes(), expected.size_bytes());
  EXPECT_EQ(std::memcmp(from_proxy.data(), expected.data(), expected.size_bytes()), 0);
}

TEST_F(ExportFolder, ACancelledExportStopsMidEncodeAndLeavesNothing) {
  // Large enough for several PNG bands, JPEG row groups, TIFF strips and WebP
  // progress steps.
  const PixelArray eight = make_pixels(1024, 1024, 8);
  const PixelArray sixteen = make_pixels(512, 1024, 16);
  const core::Json workflow = sample_workflow("cancelled");
  const struct {
    const char* format;
    const PixelArray* pixels;
  } cases[] = {{"png", &eight}, {"png", &sixteen}, {"jpg", &eight}, {"webp", &eight}, {"tiff", &eight}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.pixels->bit_depth()));
    const fs::path destination = root_ / (std::string("shot.") + c.format);
    ExportOptions options = format_options(c.format);
    if (c.pixels->bit_depth() == 8) options.workflow = &workflow;

    // How often a whole export asks: once before it starts, once before it
    // publishes, and between the parts of its encode.
    std::atomic<int> asked{0};
    options.check_cancelled = [&] { ++asked; };
    write_export(*c.pixels, destination, options);
    const int whole = asked.load();
    // Two checks surround the encode, and at least three more must fall inside it. The cancelled
    // run below relies on this.
    EXPECT_GE(whole, 2 + 3);
    fs::remove(destination);

    // Cancelled once the first parts are encoded: every later check raises.
    asked = 0;
    options.check_cancelled = [&] {
      // The third check is the second one inside the encode, well before publication, since a
      // whole export asks at least five times. With >= each later check raises too, so an encoder
      // that asks again after the first error is still told to stop.
      if (++asked >= 3) throw RuntimeError("stopped");
    };
    expect_export_error<RuntimeError>([&] { write_export(*c.pixels, destination, options); }, "stopped");
    // Fewer checks than in a whole export show that the encode ended early and did not run on to
    // the end.
    EXPECT_LT(asked.load(), whole);
    EXPECT_TRUE(folder_names(root_).empty());

    // Cancelled at the publication gate: no file, no temporary.
    options.check_cancelled = {};
    bool placed = false;
    // The export hands its gate a function that puts the file in place. Raising without calling it
    // cancels the export when the encode is already done.
    options.publish = [&](const PlaceExport&) { throw RuntimeError("stopped"); };
    expect_export_error<RuntimeError>([&] { write_export(*c.pixels, destination, options); }, "stopped");
    EXPECT_TRUE(folder_names(root_).empty());
    // Calling place() publishes the file and returns its final path, which has to be the path
    // write_export returns as well.
    options.publish = [&](const PlaceExport& place) { placed = place() == destination; };
    EXPECT_EQ(write_export(*c.pixels, destination, options), destination);
    EXPECT_TRUE(placed);
    fs::remove(destination);
  }
}

// An export read from a stored record, a band of rows at a time for JPEG, is
// byte for byte the export of the record's array, in every format and depth;
// a record that ends early fails the export and leaves nothing behind.
TEST_F(ExportFolder, ExportsFromARecordAreTheExportsOfItsArray) {
  const core::Json workflow = sample_workflow("record");
  const std::string icc = make_icc_profile("record");
  // Odd sizes: a last band shorter than the others, rows not a multiple of 8.
  for (const auto& [height, width, bit_depth] : {std::tuple{37, 53, 8}, std::tuple{1, 3, 8}, std::tuple{70, 33, 16}}) {
    const PixelArray pixels = make_pixels(height, width, bit_depth);
    const fs::path record_path = root_ / "record.npy";
    {
      // The block closes the writing descriptor before the record is opened for reading.
      const core::UniqueFd out = core::open_file(record_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      write_npy_bgra(out.get(), pixels.data(), height, width, bit_depth);
    }
    const core::UniqueFd in = core::open_file(record_path, O_RDONLY);
    // `in` owns the descriptor and is declared first, so it is closed only after the reader has
    // been destroyed.
    const NpyBgraReader record(in.get());
    for (const std::string format : {"jpg", "jpeg", "png", "webp", "tiff"}) {
      SCOPED_TRACE(format + " " + std::to_string(height) + "x" + std::to_string(width) + "x" +
                   std::to_string(bit_depth));
      ExportOptions options = format_options(format);
      options.icc = icc;
      // A 16-bit TIFF refuses a workflow, so that one combination goes without.
      if (bit_depth == 8 || format != "tiff") options.workflow = &workflow;
      core::FileDigest from_array_digest, from_record_digest;
      options.digest = &from_array_digest;
      // The two exports fill separate digests, so a digest left unset by the record route could
      // not pass for the other one.
      const std::string from_array = read_bytes(write_export(pixels, root_ / ("array." + format), options));
      options.digest = &from_record_digest;
      const std::string from_record = read_bytes(write_export(record, root_ / ("record." + format), options));
      EXPECT_EQ(from_record, from_array);
      EXPECT_EQ(from_record_digest.sha256, from_array_digest.sha256);
    }
  }
  // Cut short after the reader checked its length: the encode stops there.
  const PixelArray pixels = make_pixels(64, 40, 8);
  const fs::path cut = root_ / "cut" / "record.npy";
  fs::create_directories(cut.parent_path());
  {
    const core::UniqueFd out = core::open_file(cut, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    write_npy_bgra(out.get(), pixels.data(), 64, 40, 8);
  }
  const core::UniqueFd in = core::open_file(cut, O_RDONLY);
  const NpyBgraReader record(in.get());
  // Removes the last 20 rows of 40 pixels at 4 bytes, 3,200 of the 10,240 data bytes. The reader
  // already exists, so the loss comes to light during the encode, at row 44 at the latest.
  ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(fs::file_size(cut) - 40 * 4 * 20)), 0);
  const fs::path out_folder = root_ / "out";
  // Created beforehand so that it can be listed even if the failed export never touches it. It is
  // separate from the folder of the record, so it has to stay empty.
  fs::create_directories(out_folder);
  for (const std::string format : {"jpg", "png"}) {
    expect_export_error<ValueError>(
        [&] { write_export(record, out_folder / ("cut." + format), format_options(format)); },
        "NPY data length does not match its header");
    EXPECT_TRUE(folder_names(out_folder).empty()) << format;
  }
}

// Pixels that arrive for a test: every row up to `give_up_at` arrives;
// asked past it, the decode either fails (`failure`) or is replaced by
// `replacement`, which `whole` then answers. A replacement with `give_up_at`
// at the height comes after every row arrived (a decoder that refuses the
// end of the file).
class ScriptedArrival final : public ArrivingPixels {
 public:
  std::shared_ptr<const PixelArray> first;
  std::shared_ptr<const PixelArray> replacement;
  // The number of rows that arrive. With 20, a wait for 16 rows returns and a wait for 24 throws.
  int give_up_at = 0;
  bool failure = false;
  // The largest row count asked for, where 0 means that the export never waited for rows. It is
  // mutable because wait_rows is const.
  mutable int deepest = 0;

  std::shared_ptr<const PixelArray> arriving() const override { return first; }
  void wait_rows(int count) const override {
    deepest = std::max(deepest, count);
    if (count <= give_up_at) return;
    if (failure) throw RuntimeError("The decode failed.");
    // Tells the export that the rows it has encoded so far are void and that it must start again
    // from whole().
    throw PixelsReplaced();
  }
  // When give_up_at equals the height no wait throws, so an export learns of a late replacement
  // only by asking here after the last row.
  std::shared_ptr<const PixelArray> whole() const override {
    if (failure) throw RuntimeError("The decode failed.");
    return replacement ? replacement : first;
  }
};

// An export of arriving pixels writes the bytes of the export of the whole
// image they end as: encoded as they arrive when that image is the arriving
// one, again from the replacement when the decode started over (part way or
// after the last row), and nothing when the decode failed.
TEST_F(ExportFolder, ExportsOfArrivingPixelsAreTheExportsOfTheWholeImage) {
  const int height = 70, width = 33;
  const auto first = std::make_shared<const PixelArray>(make_pixels(height, width, 8));
  auto other = std::make_shared<PixelArray>(make_pixels(height, width, 8));
  // A step of 4 touches the first sample of each pixel, its blue. XOR with a nonzero value changes
  // each of them, so the two images cannot be mistaken for each other.
  for (std::size_t i = 0; i < other->size_bytes(); i += 4) other->data()[i] ^= 0x5a;
  const std::shared_ptr<const PixelArray> replacement = std::move(other);
  const std::string profile = make_icc_profile("arrive");
  const core::Json workflow = sample_workflow("arriving");
  struct Case {
    const char* name;
    int give_up_at;
    bool replaced;
  };
  for (const Case& c : {Case{"whole", height, false}, Case{"replaced part way", 20, true},
                        Case{"replaced after the last row", height, true}}) {
    for (const std::string format : {"jpg", "png", "webp"}) {
      SCOPED_TRACE(std::string(c.name) + " " + format);
      ScriptedArrival pixels;
      pixels.first = first;
      if (c.replaced) pixels.replacement = replacement;
      pixels.give_up_at = c.give_up_at;
      ExportOptions options = format_options(format);
      options.icc = profile;
      options.workflow = &workflow;
      const PixelArray& ends_as = c.replaced ? *replacement : *first;
      // The reference is written before options.digest is set, so the digest below can come only
      // from the export of the arriving pixels.
      const fs::path expected = write_export(ends_as, root_ / "expected" / ("image." + format), options);
      core::FileDigest digest;
      options.digest = &digest;
      const fs::path written = write_export(pixels, root_ / "arrived" / ("image." + format), options);
      EXPECT_EQ(read_bytes(written), read_bytes(expected));
      EXPECT_EQ(digest.sha256, core::sha256_hex(read_bytes(expected)));
      // An export that started over must also remove what its first attempt wrote.
      EXPECT_EQ(folder_names(written.parent_path()), std::vector<std::string>{"image." + format});
      // JPEG and PNG encode the rows as they arrive; the others take the
      // whole image.
      EXPECT_EQ(pixels.deepest > 0, format != "webp");
      fs::remove_all(root_ / "expected");
      fs::remove_all(root_ / "arrived");
    }
  }
  ScriptedArrival failing;
  failing.first = first;
  failing.give_up_at = 20;
  failing.failure = true;
  const fs::path folder = root_ / "failed";
  fs::create_directories(folder);
  for (const std::string format : {"jpg", "png"}) {
    bool published = false;
    ExportOptions options = format_options(format);
    // Notes whether the export reached its publication gate. The wrapper still places the file, so
    // a wrongly published export would show up in the folder too.
    options.publish = [&](const PlaceExport& place) {
      published = true;
      place();
    };
    expect_export_error<RuntimeError>([&] { write_export(failing, folder / ("image." + format), options); },
                                      "The decode failed.");
    EXPECT_FALSE(published) << format;
    EXPECT_TRUE(folder_names(folder).empty()) << format;
  }
}

TEST_F(ExportFolder, AtomicWritesLeaveEarlierFilesOnFailure) {
  const fs::path target = root_ / "deep" / "er" / "image.png";
  const PixelArray pixels = make_pixels(4, 4, 8);
  write_png_atomic(CodecImage::view(pixels), target);
  const std::string before = read_bytes(target);
  // An empty image and an unknown format are both refused, and the file already at the target has
  // to keep its bytes.
  EXPECT_THROW(write_png_atomic(CodecImage{}, target), ValueError);
  EXPECT_THROW(write_image_atomic(CodecImage::view(pixels), target, "gif"), ValueError);
  EXPECT_EQ(read_bytes(target), before);
  EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"image.png"});
}

// ---------------------------------------------------------------- encoding into memory

// The memory form writes the very bytes of the file form, in every format,
// and BGR samples encode as their RGB reordering does.
TEST(EncodeImageBytes, MatchesTheFileEncodeAndBgrMatchesRgb) {
  // At 37 pixels a row has 111 bytes, not a multiple of 4, so an encoder that assumed padded rows
  // would give itself away.
  const int width = 37;
  const int height = 21;
  std::vector<std::uint8_t> bgr(static_cast<std::size_t>(width) * height * 3);
  std::mt19937 generator(5);
  for (auto& sample : bgr) sample = static_cast<std::uint8_t>(generator() & 0xFF);
  std::vector<std::uint8_t> rgb(bgr.size());
  for (std::size_t i = 0; i < bgr.size(); i += 3) {
    rgb[i] = bgr[i + 2];
    rgb[i + 1] = bgr[i + 1];
    rgb[i + 2] = bgr[i];
  }
  const CodecImage as_bgr = CodecImage::owning(width, height, 8, SampleOrder::bgr, bgr);
  const CodecImage as_rgb = CodecImage::owning(width, height, 8, SampleOrder::rgb, rgb);
  // This test does without the fixture, so it makes its own folder and removes it below. The pid
  // keeps runs at the same time apart.
  const fs::path folder = fs::temp_directory_path() / ("encode-bytes-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (const char* format : {"png", "jpeg", "webp", "tiff"}) {
    SaveOptions options;
    options.jpeg_optimize_coding = true;
    // The memory form gets the BGR samples and the file form the RGB ones, so one comparison
    // covers both the route and the channel order.
    const std::string bytes = encode_image_bytes(as_bgr, format, options);
    const fs::path path = folder / format;
    {
      core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      encode_image(as_rgb, format, options, fd.get());
      // Closed before the file is read back, so a failure to close would surface here.
      fd.close();
    }
    EXPECT_EQ(bytes, read_bytes(path)) << format;
  }
  fs::remove_all(folder);

  // Optimised Huffman tables make a smaller file of the same pixels.
  SaveOptions plain;
  SaveOptions optimised;
  optimised.jpeg_optimize_coding = true;
  // The comparison is strict, so it also shows that optimised coding is off by default.
  EXPECT_LT(encode_image_bytes(as_bgr, "jpeg", optimised).size(), encode_image_bytes(as_bgr, "jpeg", plain).size());
}

// Lossless exact WebP keeps every sample, the colour under fully
// transparent pixels too.
TEST(EncodeImageBytes, ExactLosslessWebpKeepsEverySample) {
  // cv::Mat takes rows before columns, while CodecImage::owning below takes the width first.
  cv::Mat bgra(24, 31, CV_8UC4);
  // The upper bound is exclusive, so the samples cover 0 to 255.
  cv::randu(bgra, 0, 256);
  // Clears the alpha of an 8 x 8 corner and leaves its random colours. Without webp_exact an
  // encoder may alter colours that nobody can see.
  bgra(cv::Rect(0, 0, 8, 8)).forEach<cv::Vec4b>([](cv::Vec4b& pixel, const int*) { pixel[3] = 0; });
  SaveOptions options;
  options.webp_lossless = true;
  options.webp_exact = true;
  options.webp_method = 0;
  const std::string webp = encode_image_bytes(
      CodecImage::owning(31, 24, 8, SampleOrder::bgra, {bgra.datastart, bgra.dataend}), "webp", options);
  // IMREAD_UNCHANGED keeps the alpha channel; the default mode would return three channels.
  const cv::Mat decoded = cv::imdecode(std::vector<std::uint8_t>(webp.begin(), webp.end()), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(decoded.type(), CV_8UC4);
  // The infinity norm is the largest difference of any sample, so zero means that each one is
  // equal. The type is checked first because cv::norm needs matching types.
  EXPECT_EQ(cv::norm(decoded, bgra, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace tessary::image_io
