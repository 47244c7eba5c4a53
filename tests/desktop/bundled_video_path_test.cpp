// The video tools an installed program carries, first on PATH.
#include "desktop/bundled_video_path.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {
namespace fs = std::filesystem;

// Each row pairs a PATH with the result expected for it. With F as the folder,
// "/usr/bin:F:/bin:F/" becomes "F:/usr/bin:/bin": both copies go, the one with a trailing slash
// too, and the other entries keep their order.
TEST(BundledVideoPath, PutsTheFolderFirstOnce) {
  const fs::path folder = "/opt/kiv/share/tessary/bin";
  const std::string f = folder.string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", f},
      {"/usr/bin:/bin", f + ":/usr/bin:/bin"},
      {f, f},
      {"/usr/bin:" + f + ":/bin:" + f + "/", f + ":/usr/bin:/bin"},
      {f + "//:/usr/bin", f + ":/usr/bin"},
      // Empty entries (the working folder) are the user's: kept as they are.
      {"/usr/bin::/bin", f + ":/usr/bin::/bin"},
      {":/usr/bin:", f + "::/usr/bin:"},
      // A longer folder that only starts with it is another entry.
      {f + "2:/usr/bin", f + ":" + f + "2:/usr/bin"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(path_with_folder_first(path, folder), expected) << path;
}

TEST(BundledVideoPath, OnlyAnInstalledProgramWithBothToolsChangesPath) {
  test::TempDir dir;
  const char* before = std::getenv("PATH");
  // Copied into a string because the setenv calls below may invalidate the pointer getenv
  // returned.
  const std::string saved = before != nullptr ? before : "";
  const fs::path root = dir.path() / "share" / "tessary";
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  struct Case {
    const char* name;
    bool packaged;
    std::function<void()> prepare;
    bool changes;
  };
  // The order matters: the cases share one bin folder and each builds on what the earlier ones
  // left there. The ffmpeg written by the second stays, so the last case finds both tools and
  // differs only in not being packaged.
  const std::vector<Case> cases = {
      {"no tools", true, [] {}, false},
      {"ffmpeg alone", true, [&] { test::spit(bin / "ffmpeg", "#!/bin/sh\n"); }, false},
      {"ffprobe a folder", true, [&] { fs::create_directories(bin / "ffprobe"); }, false},
      {"both, ffprobe a link to a file", true,
       [&] {
         // The case before left an empty folder under this name, and create_symlink fails on a
         // name that exists.
         fs::remove(bin / "ffprobe");
         test::spit(dir.path() / "real-ffprobe", "#!/bin/sh\n");
         fs::create_symlink(dir.path() / "real-ffprobe", bin / "ffprobe");
       },
       true},
      {"both, in a development build", false, [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    ::setenv("PATH", "/usr/bin:/bin", 1);
    EXPECT_EQ(configure_bundled_video_path({.root = root, .packaged = c.packaged}), c.changes);
    // PATH is set afresh in each round, so a folder added by one case cannot show up in the next.
    EXPECT_EQ(std::string(std::getenv("PATH")), c.changes ? bin.string() + ":/usr/bin:/bin" : "/usr/bin:/bin");
  }
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace tessary::desktop
