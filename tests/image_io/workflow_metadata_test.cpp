/*
 * Round-trip and refusal tests for workflow JSON embedded in images. The fixture encodes a 4 x 4
 * image to a temporary directory, carrying the workflow as a PNG text chunk or inside an XMP
 * packet, and read_workflow_metadata then opens the file by path. Tests without files check the
 * steps in between: canonical text, packet building and parsing, and the choice of chunk type.
 * Refusals are compared by their exact message, so a reworded error needs a change here too. The
 * last tests feed the reader oversized, damaged and randomly mutated files.
 */
#include "image_io/workflow_metadata.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "image_io/image_encode.hpp"
#include "support/byte_mutations.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

namespace fs = std::filesystem;

// A 1 x 1 GIF.
const std::string TINY_GIF(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// Builds the body of a PNG text chunk: keyword, one NUL, then the rest. The rest may hold NUL
// bytes itself, so callers with binary headers pass a std::string with an explicit length; a bare
// literal would end at its first NUL.
std::string keyword_data(std::string_view keyword, std::string_view rest) {
  std::string data(keyword);
  data.push_back('\0');
  data.append(rest);
  return data;
}

// The standard fixes the output of mt19937 for a given seed, while the library distributions may
// differ between implementations. Taking the remainder by 26 therefore gives the same letters, and
// the same compressed size, on each platform.
std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string text(size, 'a');
  for (char& c : text) c = static_cast<char>('a' + generator() % 26);
  return text;
}

class WorkflowFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
    // afterwards pattern holds the real directory name. root_ is set after the check, so a failed
    // creation leaves no made-up path for TearDown to delete.
    std::string pattern = (fs::temp_directory_path() / "workflow-metadata-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Four columns by four rows by four RGBA samples of one byte: 64 bytes. encode passes just the
    // pointer, so this size must stay in step with the dimensions written there.
    pixels_.assign(4 * 4 * 4, 0x80);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path encode(const std::string& name, std::string_view format, const SaveOptions& options) {
    const fs::path path = root_ / name;
    // O_TRUNC lets a test reuse a name without leftovers of a longer earlier file. The descriptor
    // is closed before the path is returned, so the reader opens a finished file.
    core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    encode_image(CodecImage{4, 4, 8, SampleOrder::rgba, pixels_.data(), nullptr, {}, {}}, format, options, fd.get());
    fd.close();
    return path;
  }

  // The two lists place chunks on either side of the pixel data, which lets a test check that the
  // reader does not stop at the pixels.
  fs::path png_with(const std::string& name, std::vector<PngChunk> before, std::vector<PngChunk> after = {}) {
    SaveOptions options;
    options.png_chunks_before_data = std::move(before);
    options.png_chunks_after_data = std::move(after);
    return encode(name, "png", options);
  }

  // Takes the packet as raw text instead of a workflow, so tests can embed packets that
  // build_workflow_xmp would not produce, such as one without the attribute or one above the size
  // cap.
  fs::path with_xmp(const std::string& name, std::string_view format, std::string xmp) {
    SaveOptions options;
    options.xmp = std::move(xmp);
    return encode(name, format, options);
  }

  fs::path root_;
  std::vector<std::uint8_t> pixels_;
};

// Catches just ValueError: an exception of another type leaves the helper and fails the test
// through GoogleTest's own handler. A call that returns normally is recorded as a failure without
// ending the test, so later table rows still run.
template <typename F>
void expect_value_error(F&& call, std::string_view message) {
  try {
    call();
    ADD_FAILURE() << "expected ValueError: " << message;
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(), message);
  }
}

TEST(WorkflowText, IsSortedCompactAndKeepsNonAscii) {
  // Both objects list their keys in reverse order, so sorting has to work at each level. The
  // numbers pin the float format: 1.0 keeps its fraction and 1e16 becomes 1e+16, still marked as
  // floating point.
  const core::Json workflow = core::Json::parse(R"({"b": 1, "a": {"d": "日本 é", "c": [1.0, 1e16, 0.5, null, true]}})");
  EXPECT_EQ(workflow_text(workflow), R"({"a":{"c":[1.0,1e+16,0.5,null,true],"d":"日本 é"},"b":1})");
}

TEST(WorkflowXmp, HasTheExactPacketLayoutAndReadsBack) {
  const std::string text = R"({"nodes":[],"prompt":"日本"})";
  const std::string packet = build_workflow_xmp(text);
  // The expected packet is compared byte for byte, so it must use compression level 9 as well:
  // another level could give a different stream that inflates to the same text.
  const std::string expected =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description xmlns:tsary=\"" +
      std::string(WORKFLOW_XMP_NAMESPACE) + "\" tsary:WorkflowEncoding=\"zlib-base64\" tsary:Workflow=\"" +
      core::base64_encode(core::zlib_compress(text, 9)) + "\"/></rdf:RDF></x:xmpmeta>";
  EXPECT_EQ(packet, expected);
  EXPECT_EQ(workflow_text_from_xmp(packet), text);
}

TEST(WorkflowXmp, RefusesPacketsAboveOneJpegSegment) {
  // Letters of a random text compress to about 60 %: 120,000 of them cannot fit.
  try {
    // Base64 adds another third: 60 % of 120,000 is 72,000 bytes, which become 96,000 characters.
    // A JPEG segment stores its length in 16 bits and so ends at 65,535.
    build_workflow_xmp(random_text(120'000, 1));
    FAIL() << "expected WorkflowXmpTooLargeError";
  } catch (const WorkflowXmpTooLargeError& error) {
    EXPECT_EQ(error.message(), WORKFLOW_XMP_TOO_LARGE_MESSAGE);
    EXPECT_STREQ(error.kind(), "WorkflowXmpTooLargeError");
    // The specific error must remain a ValueError, so that handlers for the general type still
    // catch it.
    EXPECT_NE(dynamic_cast<const ValueError*>(&error), nullptr);
  }
  // The limit applies to the finished packet and not to the length of the text: a million equal
  // letters pass where 120,000 random ones do not.
  EXPECT_NO_THROW(build_workflow_xmp(std::string(1'000'000, 'a')));  // compresses well
}

TEST(WorkflowXmp, FindsTheFirstNonEmptyAttributeAndDecodesStrictly) {
  const std::string payload = core::base64_encode(core::zlib_compress(R"({"a":1})", 9));
  // Writes some base64 characters as decimal XML references, for example A as &#65;. The reader
  // has to resolve these before it decodes base64, because & and # are outside that alphabet.
  std::string escaped;
  for (const char c : payload)
    escaped += c == '+' || c == '/' || c == 'A' ? "&#" + std::to_string(int(c)) + ";" : std::string(1, c);
  // The WorkflowEncoding row guards against matching by prefix, since that name begins with the
  // name of the wanted attribute. In the last row the second value has seven characters and is not
  // valid base64, so the row passes only if reading ends at the first non-empty value.
  const struct {
    std::string packet;
    std::optional<std::string> text;
  } readable[] = {
      {"<x/>", std::nullopt},
      {R"(<d tsary:Workflow=""/>)", std::nullopt},
      {R"(<d tsary:WorkflowEncoding="zlib-base64"/>)", std::nullopt},
      {R"(<d tsary:Workflow="" tsary:Workflow=")" + payload + R"("/>)", R"({"a":1})"},
      {R"(<d tsary:Workflow=")" + escaped + R"("/>)", R"({"a":1})"},
      {R"(<d tsary:Workflow=")" + payload + R"(" tsary:Workflow="ignored"/>)", R"({"a":1})"},
  };
  for (const auto& c : readable) EXPECT_EQ(workflow_text_from_xmp(c.packet), c.text) << c.packet;

  // The rows follow the decoding stages, each with its own message: base64, zlib, then UTF-8 of
  // the inflated text. In the last row the payload is intact and the stray byte lies outside the
  // attribute, so the packet as a whole must be valid UTF-8.
  const struct {
    std::string packet;
    std::string message;
  } refused[] = {
      {R"(<d tsary:Workflow="!)" + payload.substr(1) + R"("/>)",
       "The embedded workflow in the XMP metadata is not valid base64."},
      {R"(<d tsary:Workflow=")" + payload.substr(0, payload.size() - 1) + R"("/>)",
       "The embedded workflow in the XMP metadata is not valid base64."},
      {R"(<d tsary:Workflow=")" + core::base64_encode("not zlib") + R"("/>)",
       "The embedded workflow in the XMP metadata is not a valid zlib stream."},
      {R"(<d tsary:Workflow=")" + core::base64_encode(core::zlib_compress("\xff\xfe", 9)) + R"("/>)",
       "The embedded workflow in the XMP metadata is not valid UTF-8."},
      {"<d \xff tsary:Workflow=\"" + payload + "\"/>", "The image's XMP metadata is not valid UTF-8."},
  };
  for (const auto& c : refused) expect_value_error([&] { workflow_text_from_xmp(c.packet); }, c.message);
}

TEST(WorkflowPngChunk, UsesTextChunksOnlyForLatin1) {
  // The letter é is two bytes in UTF-8 but the single byte E9 in Latin-1, the encoding of tEXt.
  // The text is therefore converted, not copied, and the reader has to convert it back.
  const PngChunk latin1 = workflow_png_text_chunk(R"({"p":"café"})");
  EXPECT_EQ(latin1.type, "tEXt");
  EXPECT_EQ(latin1.data, keyword_data("TessaryWorkflow", "{\"p\":\"caf\xe9\"}"));
  const PngChunk utf8 = workflow_png_text_chunk(R"({"p":"日本"})");
  EXPECT_EQ(utf8.type, "iTXt");
  // The four zero bytes are the iTXt header after the keyword: compression flag, compression
  // method, and the terminators of an empty language tag and an empty translated keyword.
  EXPECT_EQ(utf8.data, keyword_data("TessaryWorkflow", std::string("\0\0\0\0", 4) + R"({"p":"日本"})"));
  const std::string serialized = serialize_png_chunk(PngChunk{"IEND", ""});
  // Twelve bytes: four of length, four of type, no data and four of CRC. The explicit count is
  // needed because the string starts with NUL bytes.
  EXPECT_EQ(serialized, std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
}

TEST_F(WorkflowFiles, ReadsEveryPngTextForm) {
  const std::string text = R"({"nodes":[{"prompt":"café 日本"}]})";
  const std::string latin1_text = R"({"nodes":[{"prompt":"café"}]})";
  const std::string latin1_bytes = "{\"nodes\":[{\"prompt\":\"caf\xe9\"}]}";
  // The binary prefixes differ by form. zTXt has one compression method byte. The plain iTXt
  // prefix is 14 bytes: flag and method (2), "en" with its NUL (3) and "Workflow" with its NUL
  // (9). The compressed iTXt sets the flag to 1 and leaves both strings empty.
  const struct {
    std::string name;
    PngChunk chunk;
    std::string expected;
  } cases[] = {
      {"text.png", {"tEXt", keyword_data("TessaryWorkflow", latin1_bytes)}, latin1_text},
      {"ztxt.png",
       {"zTXt", keyword_data("TessaryWorkflow", std::string(1, '\0') + core::zlib_compress(latin1_bytes, 6))},
       latin1_text},
      {"itxt.png", {"iTXt", keyword_data("TessaryWorkflow", std::string("\0\0en\0Workflow\0", 14) + text)}, text},
      {"itxt-z.png",
       {"iTXt", keyword_data("TessaryWorkflow", std::string("\1\0\0\0", 4) + core::zlib_compress(text, 9))},
       text},
  };
  for (const auto& c : cases) {
    // Each form is tried before and after the pixel data, eight files in all; the "late-" prefix
    // keeps their names apart.
    for (const bool after_data : {false, true}) {
      const fs::path path = after_data ? png_with("late-" + c.name, {}, {c.chunk}) : png_with(c.name, {c.chunk});
      const auto workflow = read_workflow_metadata(path);
      ASSERT_TRUE(workflow.has_value()) << path;
      EXPECT_EQ(workflow_text(*workflow), c.expected) << path;
    }
  }
}

TEST_F(WorkflowFiles, GivesNothingWithoutAWorkflow) {
  const fs::path gif = root_ / "tiny.gif";
  std::ofstream(gif, std::ios::binary) << TINY_GIF;
  // A missing workflow is an ordinary result, an empty optional, and not an error. The near misses
  // matter most: a valid JSON object under another keyword, and an XMP packet without the workflow
  // attribute.
  const fs::path paths[] = {
      gif,
      png_with("plain.png", {}),
      png_with("other-keyword.png", {{"tEXt", keyword_data("Comment", R"({"a":1})")}}),
      png_with("empty.png", {{"tEXt", keyword_data("TessaryWorkflow", "")}}),
      with_xmp("no-attribute.webp", "webp", "<x:xmpmeta/>"),
      with_xmp("empty.tif", "tiff", ""),
      encode("plain.jpg", "jpeg", {}),
  };
  for (const fs::path& path : paths) EXPECT_FALSE(read_workflow_metadata(path).has_value()) << path;
}

TEST_F(WorkflowFiles, RefusesNonObjectsAndKeepsPrivateMembersOnlyOnRequest) {
  // The text is valid JSON, so the refusal comes from the type of its top-level value and not from
  // parsing.
  const fs::path array = png_with("array.png", {workflow_png_text_chunk("[1,2]")});
  expect_value_error([&] { read_workflow_metadata(array); }, "Embedded Kiv workflow must be a JSON object");

  // The members are already in sorted order, as the underscore (5F) comes before n (6E). That is
  // why the unfiltered read below can be compared with this very text.
  const std::string text = R"({"_kiv_export_provenance":{"origin":"local"},"nodes":[]})";
  const fs::path png = png_with("private.png", {workflow_png_text_chunk(text)});
  const fs::path jpeg = with_xmp("private.jpg", "jpeg", build_workflow_xmp(text));
  // Runs both carriers, so the private member has to be removed whether the workflow came from a
  // PNG chunk or from XMP.
  for (const fs::path& path : {png, jpeg}) {
    EXPECT_EQ(workflow_text(*read_workflow_metadata(path)), R"({"nodes":[]})");
    EXPECT_EQ(workflow_text(*read_workflow_metadata(path, true)), text);
  }
}

TEST_F(WorkflowFiles, ReportsMissingAndUnknownFiles) {
  EXPECT_THROW(read_workflow_metadata(root_ / "missing.png"), FileNotFoundError);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. The name ends in .png, so the extension alone must not make it pass as
  // an image.
  std::ofstream(root_ / "notes.png") << "not an image at all";
  EXPECT_THROW(read_workflow_metadata(root_ / "notes.png"), RuntimeError);
}

TEST_F(WorkflowFiles, MarkedWorkflowsNeedTheirPackage) {
  const std::string text =
      R"({"_kiv_portable_package":{"id":"0123456789abcdef0123456789abcdef","version":1},"nodes":[]})";
  // The chunk is intact and holds a well-formed object; the package member alone turns the read
  // into a refusal that tells the user what to do.
  const fs::path path = png_with("marked.png", {workflow_png_text_chunk(text)});
  expect_value_error([&] { read_workflow_metadata(path); },
                     "Open this media through its imported Kiv package to restore its workflow");
}

// Crafted files must be refused before their declared or inflated size is
// allocated.
TEST_F(WorkflowFiles, CapsRefuseCraftedMetadata) {
  // One byte above the cap once inflated. The check on the compressed size proves that the file
  // itself stays small, so a limit on stored bytes alone would not stop it.
  const std::string bomb = core::zlib_compress(std::string(MAX_EMBEDDED_WORKFLOW_BYTES + 1, ' '), 9);
  ASSERT_LT(bomb.size(), 100'000u);
  const std::string xmp_bomb =
      R"(<x:xmpmeta><rdf:Description tsary:Workflow=")" + core::base64_encode(bomb) + R"("/></x:xmpmeta>)";
  // The padding alone fills the packet limit, so the surrounding tags push the packet over it.
  const std::string huge_packet = "<x:xmpmeta>" + std::string(MAX_XMP_PACKET_READ_BYTES, ' ') + "</x:xmpmeta>";
  // The compressed rows exceed the cap after inflating, while the tEXt row does so by its stored
  // length. An XMP packet has two limits with separate messages, one for the packet and one for
  // the workflow inflated from it.
  const struct {
    fs::path path;
    std::string_view message;
  } cases[] = {
      {png_with("ztxt-bomb.png", {{"zTXt", keyword_data("TessaryWorkflow", std::string(1, '\0') + bomb)}}),
       EMBEDDED_WORKFLOW_TOO_LARGE_MESSAGE},
      {png_with("itxt-bomb.png", {}, {{"iTXt", keyword_data("TessaryWorkflow", std::string("\1\0\0\0", 4) + bomb)}}),
       EMBEDDED_WORKFLOW_TOO_LARGE_MESSAGE},
      {png_with("huge-text.png",
                {{"tEXt", keyword_data("TessaryWorkflow", std::string(MAX_EMBEDDED_WORKFLOW_BYTES + 8192, ' '))}}),
       EMBEDDED_WORKFLOW_TOO_LARGE_MESSAGE},
      {with_xmp("xmp-bomb.tif", "tiff", xmp_bomb), EMBEDDED_WORKFLOW_TOO_LARGE_MESSAGE},
      {with_xmp("xmp-bomb.webp", "webp", xmp_bomb), EMBEDDED_WORKFLOW_TOO_LARGE_MESSAGE},
      {with_xmp("huge-xmp.webp", "webp", huge_packet), XMP_PACKET_TOO_LARGE_MESSAGE},
      {with_xmp("huge-xmp.tif", "tiff", huge_packet), XMP_PACKET_TOO_LARGE_MESSAGE},
  };
  for (const auto& c : cases) expect_value_error([&] { read_workflow_metadata(c.path); }, c.message);
}

TEST_F(WorkflowFiles, RefusesADamagedWorkflowChunk) {
  const fs::path path = png_with("damaged.png", {workflow_png_text_chunk(R"({"a":1})")});
  std::string bytes = test::slurp(path);
  // The text can be found in the file because plain Latin-1 workflows are stored uncompressed in a
  // tEXt chunk.
  const std::size_t at = bytes.find(R"({"a":1})");
  ASSERT_NE(at, std::string::npos);
  // Offset 5 in {"a":1} is the digit, so the result {"a":2} is still valid JSON. Without a CRC
  // check the reader would return a wrong workflow instead of an error.
  bytes[at + 5] = '2';  // the CRC no longer matches
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  expect_value_error([&] { read_workflow_metadata(path); }, "The embedded workflow chunk of the PNG image is damaged.");
}

// Images come from anywhere: damaged copies of each form a workflow travels
// in are read or refused with the reader's own errors, never crash, over-read
// or allocate by a declared size.
TEST_F(WorkflowFiles, RandomMutationsAreRefusedOrReadNeverCrash) {
  const std::string text =
      R"({"nodes":[{"params":{"path":"/media/a.png","prompt":"café 日本"},"type":"image_input"}]})";
  const std::string latin1 = R"({"nodes":[{"params":{"path":"/media/a.png","prompt":"cafe"},"type":"image_input"}]})";
  // Five originals cover the uncompressed and compressed PNG chunks on both sides of the pixels,
  // and XMP in JPEG and WebP.
  const std::string originals[] = {
      test::slurp(png_with("text.png", {workflow_png_text_chunk(latin1)})),
      test::slurp(png_with("itxt.png", {}, {workflow_png_text_chunk(text)})),
      test::slurp(
          png_with("ztxt.png",
                   {{"zTXt", keyword_data("TessaryWorkflow", std::string(1, '\0') + core::zlib_compress(latin1, 9))}})),
      test::slurp(with_xmp("xmp.jpg", "jpeg", build_workflow_xmp(text))),
      test::slurp(with_xmp("xmp.webp", "webp", build_workflow_xmp(text))),
  };
  // In memory when the machine has a memory file system: a disk file system
  // writes out a file emptied and written again, 100,000 times.
  std::optional<test::TempDir> memory;
  // TMPDIR has to be set while the TempDir is created, and the environment object lives just for
  // this block. The directory is held in the optional outside, so it stays until the test ends.
  if (fs::is_directory("/dev/shm")) {
    test::ScopedEnvironment environment;
    environment.set("TMPDIR", "/dev/shm");
    memory.emplace("workflow-mutations");
  }
  const fs::path path = (memory ? memory->path() : root_) / "mutated";
  test::ByteMutations mutations;
  int read = 0;
  // The remainder takes the five originals in turn, so each gets 20,000 mutated copies, all
  // written to the same path.
  for (int i = 0; i < 100'000; ++i) {
    test::spit(path, mutations.mutated(originals[i % std::size(originals)]));
    // Just the reader's two error types count as a refusal. Anything else, such as std::bad_alloc
    // or an exception of the JSON library, escapes the loop and fails the test.
    try {
      read_workflow_metadata(path);
      ++read;
    } catch (const ValueError&) {
    } catch (const RuntimeError&) {
    }
  }
  // Some mutations land in pixels or chunks the reader never looks at.
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace tessary::image_io
