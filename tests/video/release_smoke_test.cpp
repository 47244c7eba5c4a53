/*
 * Checks that the bundled HEIC fixtures and the video smoke run still give the results pinned for
 * a release. The pinned digests are first compared with hashes of freshly generated pixels and
 * profile. Fixture files are then written to a temporary folder and damaged one at a time to see
 * which error comes back. Last, the whole smoke run is made against such a folder and its JSON
 * report is read.
 */
#include "video/release_smoke.hpp"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "support/heic_release_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::video {
namespace {

namespace fs = std::filesystem;
using core::Json;

TEST(ReleaseSmokeHeic, PinnedDigestsAreThoseOfTheLosslessRamps) {
  const auto& fixtures = test::heic_release_fixtures();
  // Must stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(fixtures.size(), RELEASE_HEIC_FIXTURES.size());
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    SCOPED_TRACE(fixtures[i].name);
    EXPECT_EQ(RELEASE_HEIC_FIXTURES[i].name, fixtures[i].name);
    EXPECT_EQ(RELEASE_HEIC_FIXTURES[i].pixels_sha256, core::sha256_hex(test::heic_release_pixels(fixtures[i])));
  }
  EXPECT_EQ(RELEASE_HEIC_FIXTURES[0].icc_sha256, core::sha256_hex(test::heic_release_icc()));
}

TEST(ReleaseSmokeHeic, FixturesPassAndAChangedOneFailsByName) {
  const test::TempDir temp("heic-fixtures");
  const fs::path folder = temp / "heic";
  test::write_heic_release_fixtures(folder);
  // An empty message means that nothing was thrown.
  EXPECT_EQ(test::outcome_of([&] { verify_heic_imports(folder); }).message, "");

  const auto& fixtures = test::heic_release_fixtures();
  // Another fixture's file in its place.
  fs::copy_file(folder / "alpha.heic", folder / "depth.heic", fs::copy_options::overwrite_existing);
  EXPECT_EQ(test::outcome_of([&] { verify_heic_imports(folder); }).message, "Bundled HEIC decoding changed: depth");
  // Each damaged file is put back before the next case, since the error names a single fixture and
  // an earlier fault could be named instead.
  test::write_heic_release_fixture(folder, fixtures[1]);
  // The rotation lost: same samples, upright.
  test::HeicReleaseFixture upright = fixtures[2];
  upright.orientation = heif_orientation_normal;
  test::write_heic_release_fixture(folder, upright);
  EXPECT_EQ(test::outcome_of([&] { verify_heic_imports(folder); }).message, "Bundled HEIC decoding changed: rotated");
  // A missing file gives the same message as one that decodes differently.
  fs::remove(folder / "rotated.heic");
  EXPECT_EQ(test::outcome_of([&] { verify_heic_imports(folder); }).message, "Bundled HEIC decoding changed: rotated");
  test::write_heic_release_fixture(folder, fixtures[2]);
  // The alpha fixture without its profile.
  test::write_heic_release_fixture(folder, fixtures[0], false);
  // Losing only the profile is reported by its own message, which names no fixture.
  const auto outcome = test::outcome_of([&] { verify_heic_imports(folder); });
  EXPECT_EQ(outcome.kind, "RuntimeError");
  EXPECT_EQ(outcome.message, "Bundled HEIC alpha or colour profile changed");
}

TEST(ReleaseSmokeVideo, ReportsOkAndLeavesNoTemporaryFolder) {
  const test::TempDir temp("video-smoke");
  test::write_heic_release_fixtures(temp / "release-fixtures" / "heic");
  const fs::path scratch = temp / "tmp";
  fs::create_directories(scratch);
  const char* before = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", scratch.c_str(), 1);
  Json report;
  // Errors are captured here so that TMPDIR is restored before the assertion below can leave the
  // test.
  const auto outcome = test::outcome_of([&] { report = bundled_video_smoke(temp.path()); });
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_EQ(outcome.message, "");
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["width"], 1920);
  EXPECT_EQ(report["height"], 1080);
  EXPECT_NEAR(report["duration_seconds"].get<double>(), 1.0, 0.1);
  EXPECT_GT(report["bytes"].get<std::int64_t>(), 0);
  EXPECT_TRUE(fs::path(report["ffmpeg"].get<std::string>()).is_absolute());
  EXPECT_TRUE(fs::path(report["ffprobe"].get<std::string>()).is_absolute());
  EXPECT_EQ(report["workflow_roundtrip"], true);
  EXPECT_EQ(report["transcription_audio_decode"], true);
  EXPECT_EQ(report["heic_import"], true);
  // TMPDIR pointed here during the run, so a temporary folder left behind there would show up.
  EXPECT_TRUE(fs::is_empty(scratch));

  // The HEIC check comes first: nothing runs without the fixtures.
  fs::remove_all(temp / "release-fixtures");
  EXPECT_EQ(test::outcome_of([&] { bundled_video_smoke(temp.path()); }).message,
            "Bundled HEIC decoding changed: alpha");
}

}  // namespace
}  // namespace tessary::video
