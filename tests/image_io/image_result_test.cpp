/*
 * Checks handle types that travel as `core::Value` records, and the fingerprints that give a
 * source file its identity. The first tests turn images, collections and 3D models into values and
 * back, refuse values of the wrong type, and flatten nested reference inputs into one ordered
 * list. The fingerprint tests compare each digest with a SHA-256 taken over the path, size and
 * modification time, joined by NUL bytes. The last test holds a batch to the same digests and
 * errors as single calls.
 */
#include "image_io/image_result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/canonical.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "image_io/source_fingerprints.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

namespace fs = std::filesystem;

// Nothing is created on disk: the path is only text, and the digest is that of the name. Equal
// names therefore give equal handles, and the fields not set here keep their defaults.
ImageResult image_named(const std::string& name) {
  ImageResult image;
  image.path = "/store/" + name + ".npy";
  image.content_sha256 = core::sha256_hex(name);
  image.width = 4;
  image.height = 3;
  image.name = name;
  return image;
}

TEST(ImageResultTest, RecordsRoundTripWithEveryField) {
  ImageResult full = image_named("full");
  // `image_named` fills five of the 14 fields and these nine assignments fill the others, so the
  // round trip below carries a chosen value in every position.
  full.bit_depth = 16;
  full.space = "display-p3";
  full.has_alpha = true;
  full.uses_alpha = true;
  full.icc_path = "/store/full.icc";
  full.provider_format = "png";
  full.lossless = true;
  full.source_size = 1234;
  full.source_mtime_ns = 1700000000123456789;

  for (const ImageResult& image : {image_named("plain"), full}) {
    const core::Value value = image.to_value();
    const core::Record& record = value.as_record();
    EXPECT_EQ(record.type_name, ImageResult::TYPE_NAME);
    // An assertion, not an expectation, because the next lines index positions 0 and 13 and must
    // not run on a shorter record.
    ASSERT_EQ(record.fields.size(), 14u);
    EXPECT_EQ(record.fields[0].first, "path");
    EXPECT_EQ(record.fields[13].first, "source_mtime_ns");
    EXPECT_EQ(ImageResult::from_value(value), image);
  }
  // Absent optionals are null, paths are path values.
  const core::Value plain = image_named("plain").to_value();
  EXPECT_TRUE(plain.as_record().fields[8].second.is_null());
  EXPECT_NE(plain.as_record().fields[0].second.get_if<core::Path>(), nullptr);
  // The digest tells handles apart by every field.
  ImageResult renamed = image_named("plain");
  // The content digest stays that of "plain", so only the name can make the two semantic digests
  // differ.
  renamed.name = "other";
  EXPECT_NE(core::semantic_digest(plain), core::semantic_digest(renamed.to_value()));

  ReferenceCollection collection{{image_named("a"), full}, "refs"};
  EXPECT_EQ(ReferenceCollection::from_value(collection.to_value()), collection);
  EXPECT_TRUE(ReferenceCollection::is_reference_collection);
  EXPECT_EQ(ReferenceCollection{}.name, "references");

  Model3DResult model{"/cache/model3d/x.glb", core::sha256_hex("m"), "Chair", "provider", "model-1", "glb", 42};
  EXPECT_EQ(Model3DResult::from_value(model.to_value()), model);
  EXPECT_TRUE(is_model3d_result(model.to_value()));
  EXPECT_FALSE(is_image_result(model.to_value()));
}

TEST(ImageResultTest, FromValueRefusesOtherRecordsAndWrongKinds) {
  EXPECT_THROW(ImageResult::from_value(core::Value("text")), TypeError);
  // A default model is a well-formed record too, so being a record is not enough to pass as an
  // image.
  EXPECT_THROW(ImageResult::from_value(Model3DResult{}.to_value()), TypeError);
  core::Value value = image_named("x").to_value();
  // A copy, edited in place: type name and field count stay valid, which leaves the kind of
  // `width` as the only ground for refusal.
  core::Record record = value.as_record();
  for (auto& member : record.fields) {
    if (member.first == "width") member.second = core::Value(true);  // a boolean is no integer
  }
  EXPECT_THROW(ImageResult::from_value(core::Value(record)), TypeError);
}

TEST(ImageResultTest, SourceBackedNeedsBothSizeAndTime) {
  ImageResult image = image_named("s");
  EXPECT_FALSE(image.is_source_backed());
  image.source_size = 10;
  EXPECT_FALSE(image.is_source_backed());
  image.source_mtime_ns = 5;
  EXPECT_TRUE(image.is_source_backed());
  // Clearing the size while the time stays set covers the other half-filled state; above, only the
  // size was set.
  image.source_size.reset();
  EXPECT_FALSE(image.is_source_backed());
}

TEST(ImageResultTest, NormalizeReferencesFlattensInOrder) {
  const ImageResult a = image_named("a"), b = image_named("b"), c = image_named("c");
  const core::Value collection = ReferenceCollection{{a, b}, "refs"}.to_value();
  struct Case {
    const char* name;
    core::Value input;
    std::vector<ImageResult> expected;
  };
  // Flattening is depth first and keeps order: a list of the collection {a, b} and a nested list
  // {c} gives a, b, c. Nulls and empty containers add nothing.
  const std::vector<Case> cases = {
      {"absent", core::Value(nullptr), {}},
      {"one image", a.to_value(), {a}},
      {"collection", collection, {a, b}},
      {"empty collection", ReferenceCollection{}.to_value(), {}},
      {"list of collection and nested list",
       core::Value(core::List{collection, core::Value(core::List{c.to_value()})}),
       {a, b, c}},
      {"tuple with nulls",
       core::Value(core::Tuple{{core::Value(nullptr), c.to_value(), core::Value(core::List{})}}),
       {c}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(normalize_references(test.input), test.expected);
  }
  // A string or path that names an image is still refused, and one bad member fails a list whose
  // first entry is a valid image.
  for (const core::Value& bad :
       {core::Value("image.png"), core::Value(core::Path{"/a.png"}), core::Value(3), core::Value(core::Mapping{}),
        core::Value(core::List{a.to_value(), core::Value("x")}), Model3DResult{}.to_value()}) {
    try {
      normalize_references(bad);
      // Reached only when nothing was thrown; the kind of the value tells which input was
      // accepted.
      ADD_FAILURE() << type_name(bad);
    } catch (const TypeError& error) {
      EXPECT_EQ(error.message(), "References input must be images or a Reference collection");
    }
  }
}

class SourceFingerprintTest : public ::testing::Test {
 protected:
  test::TempDir temp_{"tessary-fp"};
  // Members initialise in declaration order, so `temp_` must stay above this one.
  fs::path dir_ = temp_.path();
};

TEST_F(SourceFingerprintTest, DigestsResolvedPathSizeAndTime) {
  const fs::path file = dir_ / "photo.png";
  // The temporary stream closes at the end of this statement. Were it still open, a later flush
  // would overwrite the time set below.
  std::ofstream(file) << "12345";
  // Access time first, then modification time: 1700000000 s and 123456789 ns make
  // 1700000000123456789 ns.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  fs::create_symlink(file, dir_ / "link.png");

  const SourceFingerprint fingerprint = source_fingerprint(dir_ / "." / "link.png");
  EXPECT_EQ(fingerprint.path, file);
  EXPECT_EQ(fingerprint.size, 5);
  EXPECT_EQ(fingerprint.mtime_ns, 1700000000123456789);
  // The separators are built by count because a string made from the literal "\0" would be empty.
  EXPECT_EQ(fingerprint.digest, core::sha256_hex(file.string() + std::string(1, '\0') + "5" + std::string(1, '\0') +
                                                 "1700000000123456789"));
  EXPECT_EQ(fingerprint.digest, source_fingerprint_digest(file, 5, 1700000000123456789));

  // Touching the file changes the identity even with the same bytes.
  times[1].tv_nsec = 0;
  // Only the nanoseconds of the modification time change, from 123456789 to 0, while the size
  // stays 5.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_NE(source_fingerprint(file).digest, fingerprint.digest);
}

TEST_F(SourceFingerprintTest, MissingFilesAndFoldersAreRefused) {
  EXPECT_THROW(source_fingerprint(dir_ / "missing.png"), FileNotFoundError);
  // A folder exists, so it is refused for its kind and not as missing; the catch lets the message
  // be compared as well.
  try {
    source_fingerprint(dir_);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(), "Image source is not a regular file: " + dir_.string());
  }
}

// The digest is the SHA-256 of its text whenever it is asked: a path asked
// again with another size or time, or back at an earlier one, a path that
// extends another, one holding a NUL, and more paths than are remembered.
TEST(SourceFingerprintDigest, AnswersAsTheTextsDigestWhenAskedAgain) {
  // Hashes the full text on each call and keeps no state, so an answer wrongly carried over from
  // an earlier question shows up as a difference.
  const auto text_digest = [](const std::string& path, std::int64_t size, std::int64_t mtime) {
    return core::sha256_hex(path + std::string(1, '\0') + std::to_string(size) + std::string(1, '\0') +
                            std::to_string(mtime));
  };
  // Appending the NUL as a character keeps what follows it. Cut at the NUL, this path would equal
  // "/a/b", which is asked below with the same size and time.
  const std::string nul_path = std::string("/a/b") + '\0' + "c.png";
  // The order matters: the first path is repeated, then gets another size, then another time, then
  // returns to its first values.
  const struct {
    std::string path;
    std::int64_t size, mtime;
  } cases[] = {
      {"/a/b.png", 5, 1700000000123456789},
      {"/a/b.png", 5, 1700000000123456789},
      {"/a/b.png", 6, 1700000000123456789},
      {"/a/b.png", 6, 1700000000000000000},
      {"/a/b.png", 5, 1700000000123456789},
      {"/a/b.png.x", 5, 1700000000123456789},
      {nul_path, 5, 1},
      {"/a/b", 5, 1},
      {"/", 0, 0},
      {"/a/b.png", -1, -1},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(source_fingerprint_digest(std::string_view(c.path), c.size, c.mtime),
                text_digest(c.path, c.size, c.mtime))
          << c.path << " " << c.size << " " << c.mtime;
    }
  }
  // The checks above compute their expectation with `core::sha256_hex`, so they would follow a
  // change in it; this literal would not.
  EXPECT_EQ(source_fingerprint_digest(std::string_view("/a/b.png"), 5, 1700000000123456789),
            "48e899158f8fea7fd226fba638322c0d87e1f53ef948a3565ba7d1d700170ab3")
      << "pinned";
  // 1100 questions over 700 paths: from 700 on, earlier paths return with new values, as
  // "/many/0.png" is asked with 0 and then with 700.
  for (int i = 0; i < 1100; ++i) {
    const std::string path = "/many/" + std::to_string(i % 700) + ".png";
    ASSERT_EQ(source_fingerprint_digest(std::string_view(path), i, i), text_digest(path, i, i)) << i;
  }
}

// A batch's digest of each path is the fingerprint `source_fingerprint`
// takes of it alone, and a path it cannot take raises the same error.
TEST_F(SourceFingerprintTest, ABatchDigestsEveryPathAsOneAlone) {
  std::ofstream(dir_ / "a.png") << "a";
  fs::create_directories(dir_ / "real");
  std::ofstream(dir_ / "real" / "b.png") << "bb";
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  fs::create_symlink(dir_ / "a.png", dir_ / "link.png");
  // Four spellings lead to `a.png` and two to `b.png`. The last three must fail: a missing file, a
  // folder, and a path below a regular file.
  const std::vector<fs::path> paths = {
      dir_ / "a.png",       dir_ / "linked" / "b.png",      dir_ / "real" / "b.png", dir_ / "link.png",
      dir_ / "." / "a.png", dir_ / "real" / ".." / "a.png", dir_ / "missing.png",    dir_ / "real",
      dir_ / "a.png" / "x"};
  // Shared by both rounds, so the second one also tests answers for paths the batch has already
  // met, failed ones included.
  SourceFingerprints batch;
  for (int round = 0; round < 2; ++round) {
    for (const fs::path& path : paths) {
      const test::Outcome alone = test::outcome_of([&] { source_fingerprint(path); });
      // A non-empty kind means the single call threw; the batch must then fail with the same kind
      // and message, and there is no digest to compare.
      if (!alone.kind.empty()) {
        const test::Outcome batched = test::outcome_of([&] { batch.digest_of(path.native()); });
        EXPECT_EQ(batched.kind, alone.kind) << path;
        EXPECT_EQ(batched.message, alone.message) << path;
        continue;
      }
      EXPECT_EQ(batch.digest_of(path.native()), source_fingerprint(path).digest) << path;
      EXPECT_EQ(batch.of(path).digest, source_fingerprint(path).digest) << path;
    }
  }
}

}  // namespace
}  // namespace tessary::image_io
