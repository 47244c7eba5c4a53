#include "media/video_container.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::media {
namespace {

namespace fs = std::filesystem;

TEST(VideoContainer, FirstBoxDecides) {
  test::TempDir dir{"video-container"};
  const std::string box = std::string("\0\0\0\x18", 4) + "ftyp";
  const struct {
    const char* name;
    std::string bytes;
    std::string answer;  // empty: refused
  } cases[] = {
      {"MP4 brand", box + "isom" + std::string(12, '\0'), "video/mp4"},
      {"any other brand is MP4", box + "M4V " + std::string(12, '\0'), "video/mp4"},
      {"QuickTime brand", box + "qt  " + std::string(12, '\0'), "video/quicktime"},
      {"brand of exactly twelve bytes", box + "qt  ", "video/quicktime"},
      {"eleven bytes", box + "qt ", ""},
      {"no ftyp box", std::string("\0\0\0\x18", 4) + "moov" + "isom", ""},
      {"empty", "", ""},
      {"ftyp elsewhere", "ftyp" + std::string(20, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "video.mp4";
    test::spit(file, c.bytes);
    const test::Outcome outcome = test::outcome_of([&] { EXPECT_EQ(sniff_video_content_type(file), c.answer); });
    if (c.answer.empty()) {
      EXPECT_EQ(outcome, (test::Outcome{"ValueError", std::string(VIDEO_CONTAINER_MESSAGE)}));
    }
  }
  EXPECT_EQ(test::outcome_of([&] { sniff_video_content_type(dir.path() / "missing.mp4"); }).kind, "FileNotFoundError");
}

TEST(VideoContainer, FilesMadeByFfmpeg) {
  test::TempDir dir{"video-container-ffmpeg"};
  test::write_mp4(dir.path() / "clip.mp4");
  test::write_mp4(dir.path() / "clip.mov");
  EXPECT_EQ(sniff_video_content_type(dir.path() / "clip.mp4"), "video/mp4");
  EXPECT_EQ(sniff_video_content_type(dir.path() / "clip.mov"), "video/quicktime");
}

}  // namespace
}  // namespace tessary::media
