// The lossless rewrite of a media file's embedded workflow: real PNG, JPEG,
// WebP and MP4 files keep every other byte (or, for video, every encoded
// stream and tag), and hand-made containers that cannot be copied safely are
// refused before anything is trusted.
#include "packages/portable_media_rewrite.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/workflow_metadata.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "media/video_workflow_comment.hpp"
#include "support/png_chunks.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::packages {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Holds a local path and plain ASCII only, so the encoder can store it in a PNG `tEXt` chunk,
// which a later test searches for by name.
const Json OLD_WORKFLOW = Json::parse(R"({"nodes":[{"id":"a","params":{"path":"/home/me/pic.png"}}]})");
// Has non-ASCII text, so a rewrite that damages UTF-8 shows up, and the package marker, which
// makes reading with a root look for a media index.
const Json NEW_WORKFLOW = Json::parse(
    R"({"nodes":[{"id":"a","params":{"path":"kiv-asset:0123456789abcdef0123456789abcdef/000000/pic.png"}}],)"
    R"("note":"Grüße","_kiv_portable_package":{"version":1,"id":"0123456789abcdef0123456789abcdef"}})");

// Encodes a small real image with the workflow embedded: in a text chunk before the image data for
// PNG, and in an XMP packet for JPEG and WebP.
std::string encoded(std::string_view format, const Json& workflow) {
  std::vector<std::uint8_t> samples(8 * 6 * 4);
  // The product wraps at 256, so sample 7 is 259 - 256 = 3. As 37 is odd, the 192 samples are all
  // different, which gives the encoder varied data.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 37);
  const image_io::CodecImage image = image_io::CodecImage::owning(8, 6, 8, image_io::SampleOrder::rgba, samples);
  image_io::SaveOptions options;
  const std::string text = image_io::workflow_text(workflow);
  if (format == "PNG") {
    options.png_chunks_before_data.push_back(image_io::workflow_png_text_chunk(text));
  } else {
    options.xmp = image_io::build_workflow_xmp(text);
  }
  options.webp_lossless = true;
  return image_io::encode_image_bytes(image, format, options);
}

// The bytes a rewrite must leave alone: the image data to the end of the
// file (PNG, JPEG) or the bitstream chunk (WebP).
std::string untouched_part(std::string_view format, const std::string& bytes) {
  // The chunk name follows a four-byte length, so stepping back 4 includes the length in the
  // comparison.
  if (format == "PNG") return bytes.substr(bytes.find("IDAT") - 4);
  // FF DA is the marker that starts the scan; everything from there on is compared, including the
  // end marker.
  if (format == "JPEG") return bytes.substr(bytes.find("\xff\xda"));
  const std::size_t at = bytes.find("VP8");
  // A chunk is 8 bytes of name and size followed by its payload. Only the low 16 bits of the
  // little-endian size are read, which is enough for an image this small. A pad byte after an odd
  // payload is not part of the slice.
  return bytes.substr(at, 8 + (static_cast<unsigned char>(bytes[at + 4]) | (static_cast<unsigned char>(bytes[at + 5]) << 8)));
}

TEST(PortableMediaRewrite, ImagesGetTheNewWorkflowAndKeepEveryOtherByte) {
  test::TempDir dir;
  for (const std::string_view format : {"PNG", "JPEG", "WEBP"}) {
    const fs::path source = dir / (std::string(format) + ".src");
    const fs::path copy = dir / (std::string(format) + ".out");
    const std::string original = encoded(format, OLD_WORKFLOW);
    test::spit(source, original);
    rewrite_embedded(source, copy, NEW_WORKFLOW);
    // The rewrite goes to a separate file, and the source must not change even by a byte.
    EXPECT_EQ(test::slurp(source), original) << format;
    const std::string written = test::slurp(copy);
    if (format == "WEBP") {
      // The XMP chunk may change length and move its neighbours, so the chunk is looked for
      // anywhere in the output and not at a fixed place.
      EXPECT_NE(written.find(untouched_part(format, original)), std::string::npos);
      // The RIFF size does not count the first 8 bytes of the file. Three of its four bytes are
      // read, enough for files below 16 MiB.
      EXPECT_EQ(written.size() - 8, static_cast<unsigned char>(written[4]) | (static_cast<unsigned char>(written[5]) << 8) |
                                        (static_cast<unsigned char>(written[6]) << 16));
    } else {
      EXPECT_TRUE(written.ends_with(untouched_part(format, original))) << format;
    }
    // The marker is there, so reading resolves: give a root without an index.
    const test::Outcome unresolved = test::outcome_of([&] { read_embedded(copy, dir.path()); });
    EXPECT_EQ(unresolved.message, "The imported Kiv package's media index is missing; import the .kiv file again");
    // Without the marker the workflow can be read back without a root and compared whole.
    Json plain = NEW_WORKFLOW;
    plain.erase("_kiv_portable_package");
    // Writes over the copy made above, so this also covers a destination that already exists.
    rewrite_embedded(source, copy, plain);
    EXPECT_EQ(read_embedded(copy), plain) << format;
  }
}

TEST(PortableMediaRewrite, PngTextChunksOfAnyTypeBecomeOneItxtInPlaceAndTrailingBytesGo) {
  test::TempDir dir;
  const std::string png = encoded("PNG", OLD_WORKFLOW);
  // Both offsets step back 4 to the length field in front of the chunk name, so the slices below
  // start and end on whole chunks.
  const std::size_t data = png.find("IDAT") - 4;
  const std::size_t end = png.find("IEND") - 4;
  // The explicit length of 13 keeps the zero byte after "Comment"; a plain literal would end
  // there.
  const std::string other = test::png_chunk("tEXt", std::string("Comment\0hello", 13));
  // The 17 bytes are the 15-letter keyword, its terminator and compression method 0; the zlib data
  // follows.
  const std::string ztxt = test::png_chunk("zTXt", std::string("TessaryWorkflow\0\0", 17) +
                                                       core::zlib_compress(OLD_WORKFLOW.dump(), 9));
  // Header, image data, then the workflow after the data, another text chunk,
  // the end, and bytes appended after the end.
  const std::string source_bytes =
      png.substr(0, png.find("tEXt") - 4) + png.substr(data, end - data) + ztxt + other + png.substr(end) + "junk";
  test::spit(dir / "a.png", source_bytes);
  rewrite_embedded(dir / "a.png", dir / "b.png", NEW_WORKFLOW);
  const std::string written = test::slurp(dir / "b.png");
  // After the keyword, the five zero bytes are its terminator, the compression flag, the
  // compression method, an empty language tag and an empty translated keyword. The text is
  // therefore stored uncompressed.
  std::string itxt_data = "TessaryWorkflow" + std::string(5, '\0') + core::to_compact_json(NEW_WORKFLOW);
  // The new chunk stands exactly where the `zTXt` was, between the image data and the comment
  // chunk, and the appended "junk" is gone.
  const std::string expected = png.substr(0, png.find("tEXt") - 4) + png.substr(data, end - data) +
                               test::png_chunk("iTXt", itxt_data) + other + png.substr(end);
  EXPECT_EQ(written, expected);
}

// Builds the smallest JPEG outline the rewrite has to walk: start marker, one APP1 segment, then a
// scan marker with dummy data. `before` puts bytes ahead of the segment. The big-endian length
// counts its own two bytes, so a body of 300 is written as 302, bytes 01 and 2E.
std::string jpeg_with(std::string_view app1_body, std::string_view before = {}) {
  const std::size_t length = app1_body.size() + 2;
  return std::string("\xff\xd8") + std::string(before) + "\xff\xe1" + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xff) + std::string(app1_body) + "\xff\xda" + "scan";
}

// The signature at the front is what tells an XMP segment from other uses of APP1.
std::string xmp_body(std::string_view packet) { return std::string(image_io::JPEG_XMP_SIGNATURE) + std::string(packet); }

// The size field counts "WEBP" and the chunks but not the 8 bytes before them. `riff_adjust` makes
// it disagree with the real length; the sum is signed so that it can also be lowered.
std::string webp_with(const std::vector<std::string>& chunks, std::int64_t riff_adjust = 0) {
  std::string body = "WEBP";
  for (const auto& c : chunks) body += c;
  std::string out = "RIFF";
  const auto size = static_cast<std::uint32_t>(static_cast<std::int64_t>(body.size()) + riff_adjust);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  return out + body;
}

// `declared` replaces the true payload size, so a chunk can claim more than it holds. An odd
// payload gets a zero pad byte that the size does not count: "abcde" is written with size 5 but
// takes 14 bytes in all.
std::string riff(std::string_view tag, std::string_view payload, std::optional<std::uint32_t> declared = {}) {
  std::string out(tag);
  const std::uint32_t size = declared.value_or(static_cast<std::uint32_t>(payload.size()));
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  out += payload;
  if (payload.size() % 2 == 1) out += '\0';
  return out;
}

TEST(PortableMediaRewrite, ContainersThatCannotBeCopiedSafelyAreRefused) {
  const std::string good_xmp = image_io::build_workflow_xmp(image_io::workflow_text(OLD_WORKFLOW));
  const std::string png_head = std::string("\x89PNG\r\n\x1a\n", 8) + test::png_chunk("IHDR", std::string(13, '\1'));
  // The run of x is only filler. The loop replaces it with letters from a fixed, nonzero xorshift
  // seed, so the text is the same on every run and has little repetition for a compressor to
  // remove. It has to stay too long for one JPEG segment, whose two-byte length ends at 65,535.
  std::string huge(100'000, 'x');
  std::uint32_t state = 2463534242U;
  for (char& c : huge) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>('a' + state % 26);
  }
  const Json huge_workflow = {{"text", huge}};
  // Both oversize cases declare 52,428,801 bytes, one more than 50 MiB; in the PNG that is 03 20
  // 00 01. The WebP one also raises the RIFF size by 52,428,802, the missing payload plus its pad
  // byte, so that the chunk fits inside the RIFF and the size cap is what refuses it.
  const struct {
    const char* name;
    std::string bytes;
    Json workflow;
    std::string message;
  } cases[] = {
      {"png without workflow", png_head + test::png_chunk("IEND", ""), NEW_WORKFLOW,
       "PNG workflow metadata was not found while copying"},
      {"png short header", png_head + "\0\0", NEW_WORKFLOW, "PNG container is truncated"},
      {"png short data", png_head + std::string("\0\0\1\0IDATab", 10), NEW_WORKFLOW, "Media container is truncated"},
      {"png text at its cap and past", png_head + std::string("\x03\x20\x00\x01tEXt", 8), NEW_WORKFLOW,
       "PNG text metadata is oversized"},
      {"jpeg standalone marker before the scan", jpeg_with(xmp_body(good_xmp), "\xff\xd0"), NEW_WORKFLOW,
       "JPEG container cannot be rewritten safely"},
      {"jpeg length below 2", std::string("\xff\xd8\xff\xe0\x00\x01\xff\xda", 8), NEW_WORKFLOW,
       "JPEG container cannot be rewritten safely"},
      {"jpeg not a marker", std::string("\xff\xd8\x00\xe0", 4), NEW_WORKFLOW,
       "JPEG container cannot be rewritten safely"},
      {"jpeg without workflow", jpeg_with(xmp_body("<x:xmpmeta/>")), NEW_WORKFLOW,
       "JPEG workflow metadata was not found while copying"},
      {"jpeg two attributes", jpeg_with(xmp_body("tsary:Workflow=\"a\" tsary:Workflow=\"b\"")), NEW_WORKFLOW,
       "Kiv workflow XMP cannot be rewritten safely"},
      {"jpeg empty attribute", jpeg_with(xmp_body("tsary:Workflow=\"\"")), NEW_WORKFLOW,
       "Kiv workflow XMP cannot be rewritten safely"},
      {"jpeg past one segment", jpeg_with(xmp_body(good_xmp)), huge_workflow,
       "The portable JPEG workflow metadata exceeds its lossless container limit"},
      {"webp chunk past the riff end", webp_with({riff("XMP ", good_xmp), riff("VP8L", "abcd")}, -4), NEW_WORKFLOW,
       "WebP container cannot be rewritten safely"},
      {"webp xmp past its cap", webp_with({riff("XMP ", "", 52'428'801)}, 52'428'802), NEW_WORKFLOW,
       "WebP metadata is oversized"},
      {"webp without workflow", webp_with({riff("VP8L", "abcd")}), NEW_WORKFLOW,
       "WebP workflow metadata was not found while copying"},
      {"tiff", std::string("II*\0\x08\0\0\0", 8), NEW_WORKFLOW,
       "x.bin: this TIFF contains an embedded Kiv workflow. Lossless portable TIFF metadata rewriting is not "
       "supported yet; export it as PNG first"},
      {"heic", std::string("\0\0\0\x18" "ftypheic", 12), NEW_WORKFLOW,
       "x.bin: this embedded workflow container cannot be rewritten losslessly"},
      {"unqualified brand", std::string("\0\0\0\x18" "ftypcrx ", 12), NEW_WORKFLOW,
       "x.bin: this ISO media container has not been qualified for lossless portable metadata export"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    // Some of the expected messages begin with the file name, so the input has to be called
    // `x.bin`.
    test::spit(dir / "x.bin", c.bytes);
    EXPECT_EQ(test::outcome_of([&] { rewrite_embedded(dir / "x.bin", dir / "out.bin", c.workflow); }).message,
              c.message)
        << c.name;
  }
}

TEST(PortableMediaRewrite, WebpWithAnOddNewPacketGetsAPadByteAndItsRiffSize) {
  test::TempDir dir;
  const std::string packet = image_io::build_workflow_xmp(image_io::workflow_text(OLD_WORKFLOW));
  // The image chunk has an odd payload, so its pad byte must survive the copy, and the text after
  // the RIFF end must not.
  test::spit(dir / "a.webp", webp_with({riff("VP8L", "abcde"), riff("XMP ", packet)}) + "after the end");
  // Workflows of one more character until the new packet's size is odd.
  for (int extra = 0; extra < 4; ++extra) {
    const Json workflow = {{"pad", std::string(static_cast<std::size_t>(extra), 'p')}};
    rewrite_embedded(dir / "a.webp", dir / "b.webp", workflow);
    const std::string out = test::slurp(dir / "b.webp");
    EXPECT_TRUE(out.starts_with("RIFF"));
    const std::uint32_t riff_size = static_cast<unsigned char>(out[4]) | (static_cast<unsigned char>(out[5]) << 8) |
                                    (static_cast<unsigned char>(out[6]) << 16);
    // The size has to match the whole output, which also shows that "after the end" was not
    // copied.
    EXPECT_EQ(riff_size, out.size() - 8);
    EXPECT_EQ(out.size() % 2, 0u);
    // The first chunk starts after the 12-byte RIFF header and takes 14 bytes: 8 of header, 5 of
    // payload and 1 of padding.
    EXPECT_EQ(out.substr(12, 14), riff("VP8L", "abcde"));
    const std::size_t xmp = out.find("XMP ");
    const std::uint32_t size = static_cast<unsigned char>(out[xmp + 4]) | (static_cast<unsigned char>(out[xmp + 5]) << 8);
    // The XMP chunk is the last one, so its header, its packet and a pad byte when the size is odd
    // must reach exactly to the end of the file.
    EXPECT_EQ(out.size(), xmp + 8 + size + size % 2);
    // Cut to the declared size, so the pad byte never reaches the XMP reader.
    EXPECT_EQ(image_io::workflow_text_from_xmp(out.substr(xmp + 8, size)), core::to_compact_json(workflow));
  }
}

TEST(PortableMediaRewrite, ContainerKindsComeFromTheFirstBytes) {
  test::TempDir dir;
  // An empty `kind` means that the container is not recognised. "RIFF" alone does not decide, as
  // the WAVE case shows; the name at offset 8 does. For ISO media files the brand after "ftyp"
  // decides, even though the declared box of 24 bytes is longer than the 12 bytes given.
  const struct {
    std::string bytes;
    std::optional<ContainerKind> kind;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), ContainerKind::png},
      {"\xff\xd8\xff", ContainerKind::jpeg},
      {std::string("RIFF\0\0\0\0WEBPVP8L", 16), ContainerKind::webp},
      {std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
      {std::string("MM\0*", 4), ContainerKind::tiff},
      {std::string("II+\0", 4), ContainerKind::tiff},
      {std::string("\0\0\0\x18" "ftypqt  ", 12), ContainerKind::video},
      {std::string("\0\0\0\x18" "ftypM4V ", 12), ContainerKind::video},
      {std::string("\0\0\0\x18" "ftypavif", 12), std::nullopt},
      {"GIF89a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    test::spit(dir / "k", c.bytes);
    EXPECT_EQ(container_kind(dir / "k"), c.kind) << c.bytes;
  }
}

TEST(PortableMediaRewrite, VideoIsRemuxedWithItsTagsAndTheSameStreams) {
  test::TempDir dir;
  test::write_mp4(dir / "plain.mp4");
  const fs::path ffmpeg = media::resolve_tool("ffmpeg");
  const fs::path ffprobe = media::resolve_tool("ffprobe");
  // Adds tags without encoding again. The title contains `=`, `;`, `#` and a backslash, which have
  // a special meaning in an ffmpeg metadata file, so it only survives the rewrite if they are
  // escaped there.
  media::run_media_process_checked({ffmpeg.string(), "-v", "error", "-y", "-i", (dir / "plain.mp4").string(), "-c",
                                    "copy", "-metadata", "title=a=b;c#d\\e", "-metadata",
                                    "comment=" + media::video_workflow_comment(OLD_WORKFLOW), "-movflags",
                                    "+use_metadata_tags", (dir / "source.mp4").string()});
  // Stops the test if the source never carried the old workflow, since the checks after the
  // rewrite would then prove nothing.
  ASSERT_EQ(read_embedded(dir / "source.mp4"), OLD_WORKFLOW);
  rewrite_embedded(dir / "source.mp4", dir / "000000.mp4", NEW_WORKFLOW);
  const Json tags = media::read_video_format_tags(dir / "000000.mp4", ffprobe);
  // The empty fallback turns a missing title into a failed comparison instead of an exception.
  EXPECT_EQ(tags.value("title", ""), "a=b;c#d\\e");
  EXPECT_EQ(media::read_video_comment_workflow(dir / "000000.mp4", ffprobe), NEW_WORKFLOW);
  // The side file shares the destination's stem and must be gone once the rewrite has finished.
  EXPECT_FALSE(fs::exists(dir / "000000.ffmetadata"));
  // A file that is no video fails in the runner and still leaves no side file.
  test::spit(dir / "fake.mp4", std::string("\0\0\0\x18" "ftypisom", 12) + "garbage");
  // The `ftypisom` start is enough to be taken for video, so the failure comes from the media tool
  // and not from the container check. Only the presence of an error is tested, because its text
  // depends on that tool.
  EXPECT_FALSE(test::outcome_of([&] { rewrite_embedded(dir / "fake.mp4", dir / "000001.mp4", NEW_WORKFLOW); })
                   .kind.empty());
  EXPECT_FALSE(fs::exists(dir / "000001.ffmetadata"));
}

}  // namespace
}  // namespace tessary::packages
