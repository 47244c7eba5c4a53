#include "media/glb_validation.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "support/glb_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::media {
namespace {

namespace fs = std::filesystem;
using test::glb_bytes;
using test::GlbChunk;
using namespace std::string_literals;

constexpr std::uint32_t JSON_CHUNK = 0x4E4F534A;
constexpr std::uint32_t BIN_CHUNK = 0x004E4942;
const std::string ASSET = R"({"asset":{"version":"2.0"}})";

TEST(GlbValidation, StructureTable) {
  test::TempDir dir{"glb"};
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"json and bin", test::valid_glb(), true},
      {"json only", glb_bytes({{JSON_CHUNK, ASSET}}), true},
      {"unknown extra chunk", glb_bytes({{JSON_CHUNK, ASSET}, {0x12345678, "abcd"}}), false},
      // The smallest model: the header and a 28-byte JSON chunk padded with one space.
      {"48 bytes", glb_bytes({{JSON_CHUNK, R"({"asset":{"version":"2.0"}})"}}), true},
      {"asset 2.0 with a blank", glb_bytes({{JSON_CHUNK, R"({"asset":{"version":"2.0 "}})"}}), false},
      {"asset 2.0 as a number", glb_bytes({{JSON_CHUNK, R"({"asset":{"version":2.0}})"}}), false},
      {"declared one byte short",
       [] {
         const std::string bytes = glb_bytes({{JSON_CHUNK, ASSET}});
         return glb_bytes({{JSON_CHUNK, ASSET}}, 2, true, static_cast<std::int64_t>(bytes.size()) - 1);
       }(),
       false},
      {"4 bytes after the last chunk",
       [] {
         const std::string bytes = glb_bytes({{JSON_CHUNK, ASSET}});
         return glb_bytes({{JSON_CHUNK, ASSET}}, 2, true, static_cast<std::int64_t>(bytes.size()) + 4) + "abcd";
       }(),
       false},
      {"invalid UTF-8 in the document", glb_bytes({{JSON_CHUNK, "{\"asset\":{\"version\":\"2.0\"},\"x\":\"\xff\"}"}}),
       false},
      {"too small", std::string(19, 'x'), false},
      {"bad magic", "xxxx" + glb_bytes({{JSON_CHUNK, ASSET}}).substr(4), false},
      {"version 1", glb_bytes({{JSON_CHUNK, ASSET}}, 1), false},
      {"length mismatch", glb_bytes({{JSON_CHUNK, ASSET}}, 2, true, 4), false},
      {"unaligned chunk", glb_bytes({{JSON_CHUNK, ASSET + "x"}}, 2, false), false},
      {"bin first", glb_bytes({{BIN_CHUNK, "abcd"}, {JSON_CHUNK, ASSET}}), false},
      {"asset 1.0", glb_bytes({{JSON_CHUNK, R"({"asset":{"version":"1.0"}})"}}), false},
      {"no asset", glb_bytes({{JSON_CHUNK, R"({"scenes":[]})"}}), false},
      {"json not an object", glb_bytes({{JSON_CHUNK, "[1,2]"}}), false},
      {"broken json", glb_bytes({{JSON_CHUNK, "{\"asset\":"}}), false},
      // Writers pad the JSON chunk with spaces or NULs; both are stripped.
      {"json padded with NULs", glb_bytes({{JSON_CHUNK, ASSET + std::string(4, '\0')}}), true},
      {"json padded with mixed space", glb_bytes({{JSON_CHUNK, ASSET + "\t\r\n\0 \0\0\0"s}}), true},
      {"byte-order mark", glb_bytes({{JSON_CHUNK, "\xEF\xBB\xBF" + ASSET}}), false},
      {"text after a NUL", glb_bytes({{JSON_CHUNK, ASSET + "\0\0\0\0junk"s}}), false},
      {"NUL inside the document",
       glb_bytes({{JSON_CHUNK, R"({"asset":{"version":"2.0"})" + std::string(1, '\0') + "}"}}), false},
      {"two bin chunks", glb_bytes({{JSON_CHUNK, ASSET}, {BIN_CHUNK, "abcd"}, {BIN_CHUNK, "efgh"}}), false},
      {"second json chunk", glb_bytes({{JSON_CHUNK, ASSET}, {JSON_CHUNK, ASSET}}), false},
      {"trailing bytes",
       [] {
         std::string bytes = glb_bytes({{JSON_CHUNK, ASSET}}, 2, true, 12 + 8 + 28 + 3);
         return bytes + "abc";
       }(),
       false},
      {"chunk longer than the file",
       [] {
         std::string bytes = glb_bytes({{JSON_CHUNK, ASSET}});
         bytes[12] = static_cast<char>(0xff);
         return bytes;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / (std::string(c.name) + ".glb");
    test::spit(path, c.bytes);
    const auto outcome = test::outcome_of([&] {
      const ValidatedGlb glb = validate_glb_file(path, MAX_GLB_BYTES);
      EXPECT_EQ(glb.byte_size, c.bytes.size());
      EXPECT_EQ(glb.content_sha256, core::sha256_hex(c.bytes));
    });
    EXPECT_EQ(outcome.message, c.valid ? "" : std::string(GLB_UNSUPPORTED_MESSAGE));
  }
}

// What the document declares must lie in the bytes the file holds. A
// triangle of 36 bytes (3 float VEC3 positions) is the base every case
// changes one thing of.
TEST(GlbValidation, DeclaredDataMustFitTheFile) {
  test::TempDir dir{"glb-layout"};
  const std::string bin(36, '\0');
  const auto triangle = [](const std::string& buffer, const std::string& view, const std::string& accessor,
                           const std::string& extra = "") {
    return R"({"asset":{"version":"2.0"},"buffers":[)" + buffer + R"(],"bufferViews":[)" + view + R"(],"accessors":[)" +
           accessor + "]" + extra + "}";
  };
  const std::string buffer = R"({"byteLength":36})";
  const std::string view = R"({"buffer":0,"byteLength":36})";
  const std::string accessor = R"({"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"})";
  const std::string base64_36 = std::string(48, 'A');  // 36 bytes of zeros
  const struct {
    const char* name;
    std::string json;
    std::string bin;
    bool valid;
  } cases[] = {
      {"the triangle", triangle(buffer, view, accessor), bin, true},
      {"no BIN chunk, data in a data URI",
       triangle(R"({"byteLength":36,"uri":"data:application/octet-stream;base64,)" + base64_36 + R"("})", view,
                accessor),
       "", true},
      {"BIN chunk padded past the buffer",
       triangle(R"({"byteLength":33})", R"({"buffer":0,"byteLength":33})",
                R"({"bufferView":0,"componentType":5121,"count":33,"type":"SCALAR"})"),
       bin, true},
      {"interleaved view with a stride",
       triangle(buffer, R"({"buffer":0,"byteLength":36,"byteStride":12})",
                R"({"bufferView":0,"byteOffset":4,"componentType":5126,"count":3,"type":"VEC2"})"),
       bin, true},
      {"zero-filled accessor with sparse values",
       triangle(buffer, R"({"buffer":0,"byteLength":36})",
                R"({"componentType":5126,"count":100,"type":"VEC3","sparse":{"count":2,)"
                R"("indices":{"bufferView":0,"componentType":5123},"values":{"bufferView":0,"byteOffset":4}}})"),
       bin, true},
      {"a 2^40-byte buffer over 36 bytes", triangle(R"({"byteLength":1099511627776})", view, accessor), bin, false},
      {"a 2^31-vertex accessor over 36 bytes",
       triangle(buffer, view, R"({"bufferView":0,"componentType":5126,"count":2147483648,"type":"VEC3"})"), bin, false},
      {"a count whose byte size wraps 64 bits",
       triangle(buffer, view, R"({"bufferView":0,"componentType":5126,"count":1537228672809129302,"type":"MAT4"})"),
       bin, false},
      {"a view offset near 2^63",
       triangle(buffer, R"({"buffer":0,"byteOffset":9223372036854775807,"byteLength":2})", accessor), bin, false},
      {"one accessor byte too many",
       triangle(buffer, view, R"({"bufferView":0,"byteOffset":1,"componentType":5126,"count":3,"type":"VEC3"})"), bin,
       false},
      {"a stride that runs the last element out",
       triangle(buffer, R"({"buffer":0,"byteLength":36,"byteStride":16})", accessor), bin, false},
      {"an unaligned stride", triangle(buffer, R"({"buffer":0,"byteLength":36,"byteStride":6})", accessor), bin, false},
      {"a buffer with no BIN chunk", triangle(buffer, view, accessor), "", false},
      {"a second buffer claiming the BIN chunk",
       R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4},{"byteLength":4}]})", bin, false},
      {"a data URI shorter than its buffer",
       triangle(R"({"byteLength":37,"uri":"data:application/octet-stream;base64,)" + base64_36 + R"("})", view,
                accessor),
       "", false},
      {"a file beside the model", triangle(R"({"byteLength":36,"uri":"scene.bin"})", view, accessor), "", false},
      {"a view of a missing buffer", triangle(buffer, R"({"buffer":1,"byteLength":36})", accessor), bin, false},
      {"an accessor of a missing view",
       triangle(buffer, view, R"({"bufferView":3,"componentType":5126,"count":3,"type":"VEC3"})"), bin, false},
      {"a negative count", triangle(buffer, view, R"({"bufferView":0,"componentType":5126,"count":-1,"type":"VEC3"})"),
       bin, false},
      {"an unknown component type",
       triangle(buffer, view, R"({"bufferView":0,"componentType":5124,"count":3,"type":"VEC3"})"), bin, false},
      {"an unknown element type",
       triangle(buffer, view, R"({"bufferView":0,"componentType":5126,"count":3,"type":"VEC5"})"), bin, false},
      {"a huge zero-filled accessor",
       triangle(buffer, view, R"({"componentType":5126,"count":2147483648,"type":"MAT4"})"), bin, false},
      {"sparse values past their view",
       triangle(buffer, view,
                R"({"componentType":5126,"count":100,"type":"VEC3","sparse":{"count":4,)"
                R"("indices":{"bufferView":0,"componentType":5123},"values":{"bufferView":0}}})"),
       bin, false},
      {"an image in a missing view", triangle(buffer, view, accessor, R"(,"images":[{"bufferView":1}])"), bin, false},
      {"buffers not a list", R"({"asset":{"version":"2.0"},"buffers":{"byteLength":4}})", bin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GlbChunk> chunks{{JSON_CHUNK, c.json}};
    if (!c.bin.empty()) chunks.push_back({BIN_CHUNK, c.bin});
    const fs::path path = dir.path() / "model.glb";
    test::spit(path, glb_bytes(chunks));
    EXPECT_EQ(test::outcome_of([&] { validate_glb_file(path, MAX_GLB_BYTES); }).message,
              c.valid ? "" : std::string(GLB_UNSUPPORTED_MESSAGE));
  }
}

TEST(GlbValidation, PlacesLinksDigestsAndSizes) {
  test::TempDir dir{"glb-places"};
  const fs::path root = dir.path() / "model3d";
  fs::create_directories(root);
  const fs::path inside = root / "a.glb";
  const std::string bytes = test::valid_glb();
  test::spit(inside, bytes);
  const fs::path outside = dir.path() / "b.glb";
  test::spit(outside, bytes);
  const fs::path wrong_suffix = root / "a.gltf";
  test::spit(wrong_suffix, bytes);
  const fs::path link = root / "link.glb";
  fs::create_symlink(inside, link);
  // A FIFO named like a model is refused without waiting for a writer.
  const fs::path fifo = root / "pipe.glb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string digest = core::sha256_hex(bytes);

  const struct {
    const char* name;
    fs::path path;
    std::uint64_t maximum;
    std::optional<std::string> expected;
    std::string message;
  } cases[] = {
      {"inside with its digest", inside, MAX_GLB_BYTES, digest, ""},
      {"digest in capitals", inside, MAX_GLB_BYTES, core::ascii_upper(digest), ""},
      {"outside the roots", outside, MAX_GLB_BYTES, std::nullopt, std::string(GLB_UNTRUSTED_MESSAGE)},
      {"other digest", inside, MAX_GLB_BYTES, std::string(64, '0'), std::string(GLB_INTEGRITY_MESSAGE)},
      {"link inside the roots", link, MAX_GLB_BYTES, std::nullopt, std::string(GLB_UNTRUSTED_MESSAGE)},
      {"suffix", wrong_suffix, MAX_GLB_BYTES, std::nullopt, std::string(GLB_UNSUPPORTED_MESSAGE)},
      {"a FIFO", fifo, MAX_GLB_BYTES, std::nullopt, std::string(GLB_UNTRUSTED_MESSAGE)},
      {"above the maximum", inside, bytes.size() - 1, std::nullopt, std::string(GLB_UNSUPPORTED_MESSAGE)},
      {"at the maximum", inside, bytes.size(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::outcome_of([&] { validate_glb_file(c.path, c.maximum, {root}, c.expected); }).message, c.message);
  }
  EXPECT_EQ(test::outcome_of([&] { validate_glb_file(root / "missing.glb", MAX_GLB_BYTES); }).kind,
            "FileNotFoundError");
  // Without roots a link is no model either, nor a FIFO, which is refused
  // without waiting for a writer.
  EXPECT_EQ(test::outcome_of([&] { validate_glb_file(link, MAX_GLB_BYTES); }).message,
            std::string(GLB_UNSUPPORTED_MESSAGE));
  EXPECT_EQ(test::outcome_of([&] { validate_glb_file(fifo, MAX_GLB_BYTES); }).message,
            std::string(GLB_UNSUPPORTED_MESSAGE));
}

// Containment is by whole path components, never by a shared prefix.
TEST(GlbValidation, ContainedFilesAndDigestIdentities) {
  test::TempDir dir{"glb-contained"};
  const fs::path root = dir.path() / "model3d";
  const fs::path sibling = dir.path() / "model3d-other";
  fs::create_directories(root / "sub");
  fs::create_directories(sibling);
  test::spit(root / "sub" / "a.glb", "x");
  test::spit(sibling / "b.glb", "x");
  fs::create_symlink(sibling / "b.glb", root / "link.glb");
  fs::create_symlink(sibling, root / "linked-folder");
  const struct {
    const char* name;
    fs::path path;
    std::vector<fs::path> roots;
    test::Outcome outcome;
  } cases[] = {
      {"inside", root / "sub" / "a.glb", {root}, {}},
      {"inside the second root", sibling / "b.glb", {root, sibling}, {}},
      {"a sibling sharing the prefix", sibling / "b.glb", {root}, {"ValueError", std::string(GLB_UNTRUSTED_MESSAGE)}},
      {"climbing out",
       root / ".." / "model3d-other" / "b.glb",
       {root},
       {"ValueError", std::string(GLB_UNTRUSTED_MESSAGE)}},
      {"a link", root / "link.glb", {root, sibling}, {"ValueError", std::string(GLB_UNTRUSTED_MESSAGE)}},
      {"through a linked folder",
       root / "linked-folder" / "b.glb",
       {root},
       {"ValueError", std::string(GLB_UNTRUSTED_MESSAGE)}},
      {"a folder", root / "sub", {root}, {"ValueError", std::string(GLB_UNTRUSTED_MESSAGE)}},
      {"missing", root / "gone.glb", {root}, {"FileNotFoundError", ""}},
      {"a missing root", root / "sub" / "a.glb", {dir.path() / "nowhere"}, {"FileNotFoundError", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Outcome outcome = test::outcome_of([&] { resolve_contained_file(c.path, c.roots); });
    if (c.outcome.kind == "FileNotFoundError") outcome.message.clear();
    EXPECT_EQ(outcome, c.outcome);
  }

  const std::string digest = core::sha256_hex("x");
  EXPECT_EQ(required_artifact_sha256(" \t" + core::ascii_upper(digest) + "\n"), digest);
  EXPECT_EQ(required_artifact_sha256(core::Value(digest)), digest);
  for (const core::Value& refused :
       {core::Value(), core::Value(""), core::Value(digest.substr(1)), core::Value(digest + "0"),
        core::Value("g" + digest.substr(1)), core::Value(std::int64_t{7})}) {
    EXPECT_EQ(test::outcome_of([&] { required_artifact_sha256(refused); }),
              (test::Outcome{"ValueError", std::string(GLB_IDENTITY_MESSAGE)}));
  }
}

// The store's limit, at the cap and one chunk past it, on sparse files: the
// whole file is read once; a file past the cap is refused before reading.
TEST(GlbValidation, SizesAtTheStoreLimit) {
  test::TempDir dir{"glb-cap"};
  const auto sparse_glb = [&](const fs::path& path, std::uint64_t size) {
    std::string head;
    test::put_u32(head, 0x46546C67);
    test::put_u32(head, 2);
    test::put_u32(head, static_cast<std::uint32_t>(size));
    test::put_u32(head, 28);
    test::put_u32(head, JSON_CHUNK);
    head += ASSET + " ";
    test::put_u32(head, static_cast<std::uint32_t>(size - head.size() - 8));
    test::put_u32(head, BIN_CHUNK);
    test::spit(path, head);
    fs::resize_file(path, size);
  };
  sparse_glb(dir.path() / "at.glb", MAX_GLB_BYTES);
  sparse_glb(dir.path() / "past.glb", MAX_GLB_BYTES + 4);
  const ValidatedGlb at = validate_glb_file(dir.path() / "at.glb", MAX_GLB_BYTES);
  EXPECT_EQ(at.byte_size, MAX_GLB_BYTES);
  EXPECT_EQ(test::outcome_of([&] { validate_glb_file(dir.path() / "past.glb", MAX_GLB_BYTES); }).message,
            std::string(GLB_UNSUPPORTED_MESSAGE));
}

// A saved model outside the roots is taken from the portable assets only
// when its name is a digest and the copy there has that digest.
TEST(SavedGlbValidation, RootsThenThePortableCopy) {
  test::TempDir dir{"glb-saved"};
  const fs::path root = dir.path() / "model3d";
  const fs::path portable = dir.path() / "portable_assets";
  fs::create_directories(root);
  fs::create_directories(portable);
  const std::string bytes = test::valid_glb();
  const std::string digest = core::sha256_hex(bytes);
  const std::string other = glb_bytes({{JSON_CHUNK, ASSET}, {BIN_CHUNK, std::string(4, '\2')}});
  test::spit(root / "inside.glb", bytes);
  test::spit(portable / (digest + ".glb"), bytes);
  const std::string other_digest = core::sha256_hex(other);
  // A portable copy whose bytes are not the digest its name states.
  test::spit(portable / (other_digest + ".glb"), bytes);
  const fs::path moved = dir.path() / "elsewhere" / (digest + ".glb");  // never written
  fs::create_directories(moved.parent_path());
  const fs::path outside_plain = dir.path() / "elsewhere" / "plain.glb";
  test::spit(outside_plain, bytes);
  const fs::path link = dir.path() / "elsewhere" / ("0" + digest.substr(1) + ".glb");
  fs::create_symlink(root / "inside.glb", link);
  const fs::path capital = dir.path() / "elsewhere" / (core::ascii_upper(digest) + ".glb");

  const struct {
    const char* name;
    fs::path path;
    std::vector<fs::path> roots;
    std::string message;  // empty: valid
    fs::path validated;   // when valid
  } cases[] = {
      {"inside a root", root / "inside.glb", {root}, "", root / "inside.glb"},
      {"gone, its digest in the portable assets", moved, {root}, "", portable / (digest + ".glb")},
      {"outside, not named by a digest", outside_plain, {root}, std::string(GLB_UNTRUSTED_MESSAGE), {}},
      {"portable copy of other content",
       dir.path() / "elsewhere" / (other_digest + ".glb"),
       {root},
       std::string(GLB_INTEGRITY_MESSAGE),
       {}},
      {"a digest in capitals is no digest name", capital, {root}, "", {}},
      {"a link is refused without the fallback", link, {root}, std::string(GLB_UNTRUSTED_MESSAGE), {}},
      {"no roots trust nothing", root / "inside.glb", {}, std::string(GLB_UNTRUSTED_MESSAGE), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ValidatedGlb> validated;
    const test::Outcome outcome =
        test::outcome_of([&] { validated = validate_saved_glb_file(c.path, MAX_GLB_BYTES, c.roots, portable); });
    if (c.validated.empty()) {
      EXPECT_FALSE(validated);
      if (!c.message.empty()) {
        EXPECT_EQ(outcome.message, c.message);
      }
    } else {
      ASSERT_TRUE(validated) << outcome;
      EXPECT_EQ(validated->path, fs::canonical(c.validated));
      EXPECT_EQ(validated->content_sha256, digest);
    }
  }
}

}  // namespace
}  // namespace tessary::media
