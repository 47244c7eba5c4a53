// The video-tool capability report: the installed tools, fake tools of other
// releases found through the tool folder, missing and failing tools, and the
// child's clean start (no inherited descriptor, default signal dispositions).
#include "media/video_tool_report.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace tessary::media {
namespace {
namespace fs = std::filesystem;

void write_tool(const fs::path& folder, const std::string& name, const std::string& body) {
  fs::create_directories(folder);
  const fs::path file = folder / name;
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

ToolLookupPlaces only(const fs::path& folder) {
  return ToolLookupPlaces{.ffmpeg_dir = folder.string(), .tool_root = folder / "no-root", .search_path = ""};
}

TEST(ToolRelease, WordAfterVersion) {
  struct Case {
    std::string line;
    std::string release;
  };
  const std::vector<Case> cases = {
      {"ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024", "5.1.6-0+deb12u1"},
      {"ffprobe version 7.1 Copyright", "7.1"},
      {"something else", "something else"},
      {"ends with version", "ends with version"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_release(c.line), c.release) << c.line;
}

TEST(VideoToolReport, InstalledToolsAreAvailable) {
  const auto report =
      compute_capability_report(ToolLookupPlaces{.ffmpeg_dir = "", .tool_root = fs::path("/nonexistent")});
  ASSERT_EQ(report["available"], true) << report.dump();
  EXPECT_EQ(report["matching_versions"], true);
  EXPECT_FALSE(report["version"].get<std::string>().empty());
  EXPECT_TRUE(fs::exists(report["ffmpeg"].get<std::string>()));
  EXPECT_TRUE(fs::exists(report["ffprobe"].get<std::string>()));
  EXPECT_FALSE(report.contains("status"));
  EXPECT_FALSE(report.contains("error"));
}

TEST(VideoToolReport, CasesOfFakeTools) {
  struct Case {
    std::string name;
    std::string ffmpeg;   // script body, empty: absent
    std::string ffprobe;  // script body, empty: absent
    bool available;
    std::string error;    // empty: no "error"; "*": any text
    std::string version;  // expected when available
  };
  const std::vector<Case> cases = {
      {"same release", "echo 'ffmpeg version 4.4.2 Copyright'", "echo 'ffprobe version 4.4.2 Copyright'", true, "",
       "4.4.2"},
      {"different releases", "echo 'ffmpeg version 6.0'", "echo 'ffprobe version 4.4'", false,
       std::string(VERSION_MISMATCH_MESSAGE), ""},
      {"ffprobe missing", "echo 'ffmpeg version 6.0'", "", false, "*", ""},
      {"ffmpeg fails", "exit 3", "echo 'ffprobe version 6.0'", false, "ffmpeg -version failed with exit code 3", ""},
      {"ffprobe killed", "echo 'ffmpeg version 6.0'", "kill -9 $$", false, "ffprobe -version was stopped by signal 9",
       ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir("tools");
    if (!c.ffmpeg.empty()) write_tool(dir.path(), "ffmpeg", c.ffmpeg);
    if (!c.ffprobe.empty()) write_tool(dir.path(), "ffprobe", c.ffprobe);
    const auto report = compute_capability_report(only(dir.path()));
    EXPECT_EQ(report["available"], c.available) << c.name << " " << report.dump();
    EXPECT_EQ(report["matching_versions"], c.available) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(report.contains("error")) << c.name;
    } else if (c.error == "*") {
      EXPECT_TRUE(report["error"].is_string()) << c.name;
    } else {
      EXPECT_EQ(report["error"], c.error) << c.name;
    }
    if (c.available) {
      EXPECT_EQ(report["version"], c.version) << c.name;
    }
    if (c.name == "ffprobe missing") {
      EXPECT_EQ(report.size(), 3u) << "only available, matching_versions and error";
    }
  }
}

TEST(VideoToolReport, ChildStartsWithoutInheritedDescriptorsOrIgnoredSignals) {
  test::TempDir dir("tools");
  write_tool(dir.path(), "ffmpeg",
             "if [ -e /proc/$$/fd/57 ]; then d=leaked; else d=closed; fi\n"
             "i=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
             "echo \"ffmpeg version $d-$i\"");
  const int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGUSR1, &ignore, &previous);
  const std::string line = tool_version(dir.path() / "ffmpeg");
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(57);
  ::close(fd);
  const std::string prefix = "ffmpeg version closed-";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
  // Signals the C library reserves for itself may show; SIGUSR1 must not.
  const unsigned long long ignored = std::stoull(line.substr(prefix.size()), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u) << line;
}

TEST(VideoToolReport, HangingToolIsStoppedAfterTheTimeOut) {
  test::TempDir dir("tools");
  write_tool(dir.path(), "ffmpeg", "exec sleep 30");
  try {
    tool_version(dir.path() / "ffmpeg", std::chrono::milliseconds(200));
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "ffmpeg -version did not finish in time");
  }
}

TEST(VideoToolReport, RememberedUntilRefreshed) {
  test::TempDir dir("tools");
  write_tool(dir.path(), "ffmpeg", "echo 'ffmpeg version 1.0'");
  write_tool(dir.path(), "ffprobe", "echo 'ffprobe version 1.0'");
  ::setenv("KIV_FFMPEG_DIR", dir.path().c_str(), 1);
  const auto first = refresh_capability_report();
  EXPECT_EQ(first["version"], "1.0");
  write_tool(dir.path(), "ffprobe", "echo 'ffprobe version 2.0'");
  EXPECT_EQ(capability_report(), first);
  const auto second = refresh_capability_report();
  EXPECT_EQ(second["available"], false);
  EXPECT_EQ(second["error"], std::string(VERSION_MISMATCH_MESSAGE));
  ::unsetenv("KIV_FFMPEG_DIR");
}

}  // namespace
}  // namespace tessary::media
