/*
 * Pins the cache key functions to fixed SHA-256 values, so that a change in how an identity is
 * written out fails here instead of silently giving every artifact a new key. The key tests go
 * from digest validation through the three builders, sharing the constant digests and parameters
 * at the top. The file hashing tests use a fixture with a temporary folder and compare against
 * fixed digests as well. No test depends on state left by another.
 */
#include "storage/cache_keys.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::storage {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "one", "two" and "three"; the expected keys below were computed
// independently from the canonical text of each identity mapping.
const std::string ONE = "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed";
const std::string TWO = "3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3";
const std::string THREE = "8b5b9db0c13db24256c829aa364aa90c6d2eba318b9232a4ab9313b954d3555f";

using test::expect_error;
using test::map;

// Shared by the key tests and never changed, so keys built in different tests start from the same
// parameters.
const core::Value PARAMS = map({{"width", 512}, {"mode", "fit"}});

TEST(CacheKeys, ValidateDigestAcceptsOnlyLowercaseSha256Hex) {
  EXPECT_EQ(validate_digest(ONE), ONE);
  std::string upper = ONE;
  upper[0] = 'A';
  // In order: empty, 63 characters, 65 characters, an uppercase letter, and two values of the
  // right length whose last character is no hex digit. The last two catch a check that looks at
  // the length or at the start alone.
  const std::vector<std::string> refused = {
      "", ONE.substr(1), ONE + "0", upper, std::string(63, 'a') + "g", std::string(63, '0') + " "};
  for (const auto& value : refused) {
    SCOPED_TRACE(value);
    expect_error<ValueError>([&] { validate_digest(value); }, "Cache keys must be lowercase SHA256 values");
  }
}

TEST(CacheKeys, CacheKeyMatchesItsCanonicalIdentity) {
  EXPECT_EQ(build_cache_key("resize", "1", PARAMS, core::Value(), {ONE, TWO}),
            "4a012cefc1faca4eece584bb877dcea5baa51296252a95fa6c81e4ee97db3142");
  // Mixes an integer, a fraction, a boolean and a list with a non-ASCII string (two UTF-8 bytes),
  // because the text form of each kind becomes part of the key.
  const core::Value params =
      map({{"width", 512}, {"scale", 1.5}, {"keep", true}, {"tags", core::List{"a", "\xC3\xA9"}}});
  EXPECT_EQ(
      build_cache_key("resize", "1.2.0", params, map({{"width", 256}}), {ONE}, {THREE}, map({{"ffmpeg", "6.0"}}), 2),
      "5519ce1527d7400c67493f8df11ba979cd5dad419567f098a4eb0fdd98a3bfc4");
}

TEST(CacheKeys, AbsentAndEmptyOptionalMappingsGiveTheSameKey) {
  const std::string base = build_cache_key("resize", "1", PARAMS, core::Value(), {ONE, TWO});
  EXPECT_EQ(build_cache_key("resize", "1", PARAMS, core::Mapping{}, {ONE, TWO}), base);
  EXPECT_EQ(build_cache_key("resize", "1", PARAMS, core::FrozenDict{}, {ONE, TWO}, {}, core::Mapping{}), base);
  // The same parameters in frozen form must give the same key, so a caller may pass either type.
  EXPECT_EQ(build_cache_key("resize", "1", core::FrozenDict(PARAMS.as_mapping()), core::Value(), {ONE, TWO}), base);
  // Hash order counts.
  EXPECT_EQ(build_cache_key("resize", "1", PARAMS, core::Value(), {TWO, ONE}),
            "a7eec8e66361b2cb564af3c6067f55df154a52a9d45c71dc3c07aefa03333432");
  // Every other field changes the key.
  const std::vector<std::string> variants = {
      build_cache_key("crop", "1", PARAMS, core::Value(), {ONE, TWO}),
      build_cache_key("resize", "2", PARAMS, core::Value(), {ONE, TWO}),
      build_cache_key("resize", "1", PARAMS, map({{"width", 1}}), {ONE, TWO}),
      build_cache_key("resize", "1", PARAMS, core::Value(), {ONE, TWO}, {THREE}),
      build_cache_key("resize", "1", PARAMS, core::Value(), {ONE, TWO}, {}, map({{"ffmpeg", "6"}})),
      build_cache_key("resize", "1", PARAMS, core::Value(), {ONE, TWO}, {}, core::Value(), 2),
      build_cache_key("resize", "1", PARAMS, core::Value(), {ONE}),
  };
  // Each variant changes one argument of the base call, so an equal key would point at a field
  // that is left out of the identity.
  for (const auto& variant : variants) EXPECT_NE(variant, base);
}

TEST(CacheKeys, CacheKeyRefusesBrokenIdentities) {
  // One letter of an otherwise valid digest is made uppercase. It is passed as the second input
  // hash, so checking the first alone would not be enough.
  std::string upper = TWO;
  upper[5] = 'F';
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { build_cache_key("", "1", PARAMS, core::Value(), {}); }, "Cache key identity fields cannot be empty"},
      {[] { build_cache_key("resize", "", PARAMS, core::Value(), {}); }, "Cache key identity fields cannot be empty"},
      {[] { build_cache_key("resize", "1", PARAMS, core::Value(), {}, {}, core::Value(), 0); },
       "Cache key identity fields cannot be empty"},
      {[] { build_cache_key("resize", "1", PARAMS, core::Value(), {}, {}, core::Value(), -3); },
       "Cache key identity fields cannot be empty"},
      {[&] {
         build_cache_key("resize", "1", PARAMS, core::Value(), {ONE, upper});
       },
       "Cache keys must be lowercase SHA256 values"},
      {[] { build_cache_key("resize", "1", PARAMS, core::Value(), {ONE}, {"nope"}); },
       "Cache keys must be lowercase SHA256 values"},
  };
  for (const auto& [call, message] : cases) expect_error<ValueError>(call, message);
}

TEST(CacheKeys, StateAndRenderKeys) {
  // The expected values were fixed in advance, so these lines guard the exact canonical text and
  // not just that equal input gives equal keys.
  EXPECT_EQ(build_state_key(map({{"a", 1}})), "40505a11cc46a63acbc5db484a1d5bc89a3810a98ee108d622e3dad80ee54fe2");
  EXPECT_EQ(build_state_key("text", 3), "e3012eda94dbd69ba52acca1ffdbd60a905f68f0c9a16d990eb85b3cf7aa59f1");
  EXPECT_EQ(build_render_key(core::Tuple{{1, "x"}}, map({{"ffmpeg", "6.0"}}), "v2"),
            "4bc01c0066b66a29f2ca90667285027151191f1ea9a7448be06bd544911b44da");
  EXPECT_NE(build_render_key(core::Tuple{{1, "x"}}, map({{"ffmpeg", "6.0"}}), "v3"),
            build_render_key(core::Tuple{{1, "x"}}, map({{"ffmpeg", "6.0"}}), "v2"));
  expect_error<ValueError>([] { build_render_key(1, core::Mapping{}, ""); },
                           "Render algorithm version cannot be empty");
}

class Sha256FileTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"tessary-keys"};
};

TEST_F(Sha256FileTest, DigestDoesNotDependOnTheChunkSize) {
  // 256 distinct bytes repeated 5000 times (1.28 MB, more than one default chunk).
  std::string content;
  // 5000 rounds of 256 bytes make 1,280,000 bytes.
  for (int round = 0; round < 5000; ++round) {
    for (int b = 0; b < 256; ++b) content.push_back(static_cast<char>(b));
  }
  const fs::path file = dir_ / "data.bin";
  std::ofstream(file, std::ios::binary) << content;
  const std::string expected = "7d471e4af16db5a30ce10aebbc29f5178b2edbad6c7dc2e8ff8ee6e4848a726f";
  // The first size exceeds the whole file. The last two do not divide it evenly: 4096 leaves a
  // final read of 2,048 bytes and 7 leaves a single byte, so short last chunks are covered.
  for (std::int64_t chunk : {std::int64_t{1} << 40, DEFAULT_HASH_CHUNK_SIZE, std::int64_t{4096}, std::int64_t{7}}) {
    EXPECT_EQ(sha256_file(file, chunk), expected) << chunk;
  }
}

TEST_F(Sha256FileTest, EdgeCases) {
  const fs::path empty = dir_ / "empty";
  std::ofstream(empty).close();
  // This is the SHA-256 of no input at all, so an empty file is hashed normally and is not an
  // error.
  EXPECT_EQ(sha256_file(empty, 1), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // With a chunk of zero bytes a read loop could not advance, so zero is refused along with
  // negative sizes.
  for (std::int64_t chunk : {0, -1}) {
    expect_error<ValueError>([&] { sha256_file(empty, chunk); }, "Hash chunk size must be positive");
  }
  EXPECT_THROW(sha256_file(dir_ / "missing"), FileNotFoundError);
  // A folder exists, so it must fail with an OSError and must not hash as an empty file.
  EXPECT_THROW(sha256_file(dir_.path()), OSError);
}

}  // namespace
}  // namespace tessary::storage
