#include "media/video_tool_lookup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::media {
namespace {

namespace fs = std::filesystem;

fs::path make_tool(const fs::path& folder, const std::string& name, unsigned mode = 0755) {
  fs::create_directories(folder);
  const fs::path tool = folder / name;
  test::spit(tool, "#!/bin/sh\n");
  ::chmod(tool.c_str(), mode);
  return tool;
}

class VideoToolLookup : public ::testing::Test {
 protected:
  test::TempDir temp{"tool-lookup"};
  fs::path env_dir = temp / "env";
  fs::path root = temp / "root";
  fs::path path_a = temp / "path-a";
  fs::path path_b = temp / "path-b";

  ToolLookupPlaces places() const {
    return ToolLookupPlaces{env_dir.string(), root, path_a.string() + ":" + path_b.string()};
  }
};

TEST_F(VideoToolLookup, FirstQualifyingCandidateWinsInOrder) {
  const fs::path in_path_b = make_tool(path_b, "ffmpeg");
  EXPECT_EQ(resolve_tool("ffmpeg", "", places()), in_path_b);
  const fs::path in_path_a = make_tool(path_a, "ffmpeg");
  EXPECT_EQ(resolve_tool("ffmpeg", "", places()), in_path_a);
  const fs::path in_root_ffmpeg = make_tool(root / "ffmpeg", "ffmpeg");
  EXPECT_EQ(resolve_tool("ffmpeg", "", places()), in_root_ffmpeg);
  const fs::path in_root_bin = make_tool(root / "bin", "ffmpeg");
  EXPECT_EQ(resolve_tool("ffmpeg", "", places()), in_root_bin);
  const fs::path in_env = make_tool(env_dir, "ffmpeg");
  EXPECT_EQ(resolve_tool("ffmpeg", "", places()), in_env);
  const fs::path configured = make_tool(temp / "configured", "my-ffmpeg");
  EXPECT_EQ(resolve_tool("ffmpeg", "  " + configured.string() + " ", places()), configured);
}

TEST_F(VideoToolLookup, EnvironmentFolderWithoutTheToolFallsThrough) {
  fs::create_directories(env_dir);
  const fs::path in_path = make_tool(path_a, "ffprobe");
  EXPECT_EQ(resolve_tool("ffprobe", "", places()), in_path);
}

TEST_F(VideoToolLookup, LinksResolveAndNonExecutablesDoNotQualify) {
  make_tool(path_a, "ffmpeg", 0644);
  const fs::path real = make_tool(temp / "real", "ffmpeg-7");
  fs::create_directories(path_b);
  fs::create_symlink(real, path_b / "ffmpeg");
  EXPECT_EQ(resolve_tool("ffmpeg", "", places()), real);
}

TEST_F(VideoToolLookup, RelativeSearchPathEntriesAreNeverUsed) {
  make_tool(temp / "cwd", "ffmpeg");
  const fs::path before = fs::current_path();
  fs::current_path(temp / "cwd");
  ToolLookupPlaces p{std::string(), temp / "none", std::string("::.:cwd")};
  const std::string message = test::message_of([&] { resolve_tool("ffmpeg", "", p); });
  fs::current_path(before);
  EXPECT_EQ(message, "ffmpeg is unavailable. This local video tool requires FFmpeg and FFprobe. " +
                         std::string(FFMPEG_INSTALL_INSTRUCTIONS));
}

TEST_F(VideoToolLookup, MissingToolNamesItself) {
  test::expect_error<RuntimeError>([&] { resolve_tool("ffprobe", "", places()); },
                                   "ffprobe is unavailable. This local video tool requires FFmpeg and FFprobe. " +
                                       std::string(FFMPEG_INSTALL_INSTRUCTIONS));
}

}  // namespace
}  // namespace tessary::media
