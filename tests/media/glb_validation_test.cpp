#include "media/glb_validation.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/digest.hpp"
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
      {"unknown extra chunk", glb_bytes({{JSON_CHUNK, ASSET}, {0x12345678, "abcd"}}), true},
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
      {"link", link, MAX_GLB_BYTES, std::nullopt, std::string(GLB_UNSUPPORTED_MESSAGE)},
      {"suffix", wrong_suffix, MAX_GLB_BYTES, std::nullopt, std::string(GLB_UNSUPPORTED_MESSAGE)},
      {"above the maximum", inside, bytes.size() - 1, std::nullopt, std::string(GLB_UNSUPPORTED_MESSAGE)},
      {"at the maximum", inside, bytes.size(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::outcome_of([&] { validate_glb_file(c.path, c.maximum, {root}, c.expected); }).message, c.message);
  }
  EXPECT_EQ(test::outcome_of([&] { validate_glb_file(root / "missing.glb", MAX_GLB_BYTES); }).kind,
            "FileNotFoundError");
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
      {"a link is refused without the fallback", link, {root}, std::string(GLB_UNSUPPORTED_MESSAGE), {}},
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
