// Resolving many paths folder by folder: every path it answers resolves as
// realpath and stat would; every other one is left to the caller.
#include "core/folder_resolutions.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;

TEST(FolderResolutions, AnswersPlainRegularFilesAsRealpathAndLeavesTheRest) {
  test::TempDir temp{"tessary-folders"};
  const fs::path real = temp.path() / "real";
  fs::create_directories(real / "sub");
  std::ofstream(real / "a.png") << "a";
  std::ofstream(real / "sub" / "b.png") << "bb";
  fs::create_directory_symlink(real, temp.path() / "linked");
  fs::create_symlink(real / "a.png", real / "link.png");
  ASSERT_EQ(::mkfifo((real / "pipe").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    bool answered;
  };
  const std::vector<Case> cases = {
      {real / "a.png", true},
      {temp.path() / "linked" / "a.png", true},          // through a linked folder
      {temp.path() / "linked" / "sub" / "b.png", true},  // and one below it
      {real / "link.png", false},                        // the file is a link
      {real / "missing.png", false},
      {real / "sub", false},
      {real / "pipe", false},
      {real / "a.png" / "x", false},  // a file where a folder should be
      {"a.png", false},               // relative
      {real / "sub" / ".." / "a.png", false},
      {real / "." / "a.png", false},
      {fs::path(real.string() + "//a.png"), false},
      {fs::path(real.string() + "/a.png/"), false},
      {temp.path() / "missing" / "a.png", false},
  };
  FolderResolutions folders;
  for (int round = 0; round < 2; ++round) {  // the second from the remembered folders
    for (const auto& [path, answered] : cases) {
      const auto file = folders.regular_file(path);
      ASSERT_EQ(file.has_value(), answered) << path;
      if (!file) continue;
      char resolved[PATH_MAX];
      ASSERT_NE(::realpath(path.c_str(), resolved), nullptr) << path;
      EXPECT_EQ(file->resolved, std::string(resolved)) << path;
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(file->info.st_ino, info.st_ino) << path;
      EXPECT_EQ(file->info.st_size, info.st_size) << path;
    }
  }
}

// Asked for known folders only, a new folder is left to the caller; a folder
// whose name reads like a removed one still resolves as realpath; a folder
// removed after it resolved answers for none of its files.
TEST(FolderResolutions, KnownFoldersOnlyNamesLikeRemovedAndRemovedFolders) {
  test::TempDir temp{"tessary-folders-known"};
  const fs::path odd = temp.path() / "old (deleted)";
  const fs::path other = temp.path() / "other";
  fs::create_directories(odd);
  fs::create_directories(other);
  for (const fs::path& file : {odd / "a.png", odd / "b.png", other / "c.png"}) std::ofstream(file) << "x";

  FolderResolutions folders;
  EXPECT_FALSE(folders.regular_file(odd / "a.png", false).has_value());
  const auto a = folders.regular_file(odd / "a.png");
  ASSERT_TRUE(a.has_value());
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath((odd / "a.png").c_str(), resolved), nullptr);
  EXPECT_EQ(a->resolved, std::string(resolved));
  const auto b = folders.regular_file(odd / "b.png", false);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->resolved, (fs::path(resolved).parent_path() / "b.png").string());
  EXPECT_FALSE(folders.regular_file(other / "c.png", false).has_value());

  fs::remove_all(odd);
  EXPECT_FALSE(folders.regular_file(odd / "a.png").has_value());
  EXPECT_FALSE(folders.regular_file(odd / "b.png", false).has_value());
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// At most MAX_OPEN_FOLDERS folders are held open at once; the folders past
// the cap answer their files all the same.
TEST(FolderResolutions, FoldersPastTheDescriptorCapAnswerAlike) {
  test::TempDir temp{"tessary-folders-many"};
  const std::size_t count = FolderResolutions::MAX_OPEN_FOLDERS + 2;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(temp.path() / ("f" + std::to_string(i)) / "a.png");
    fs::create_directories(files.back().parent_path());
    std::ofstream(files.back()) << i;
  }
  const std::size_t before = open_descriptors();
  FolderResolutions folders;
  for (std::size_t i = 0; i < count; ++i) {
    for (int round = 0; round < 2; ++round) {
      const auto file = folders.regular_file(files[i]);
      ASSERT_TRUE(file.has_value()) << files[i];
      char resolved[PATH_MAX];
      ASSERT_NE(::realpath(files[i].c_str(), resolved), nullptr);
      EXPECT_EQ(file->resolved, std::string(resolved));
      EXPECT_EQ(file->info.st_size, static_cast<off_t>(std::to_string(i).size()));
    }
    EXPECT_EQ(open_descriptors() - before, std::min(i + 1, FolderResolutions::MAX_OPEN_FOLDERS)) << i;
  }
}

TEST(FolderResolutions, TheRootFolderAndADeepTree) {
  FolderResolutions folders;
  // A file right under the root joins without a doubled separator.
  const auto root_file = folders.regular_file("/etc/hostname");
  if (fs::is_regular_file(fs::symlink_status("/etc/hostname"))) {
    ASSERT_TRUE(root_file.has_value());
    EXPECT_EQ(root_file->resolved, "/etc/hostname");
  }
  test::TempDir temp{"tessary-folders-deep"};
  fs::path deep = temp.path();
  for (int i = 0; i < 200; ++i) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "f") << "f";
  const auto file = folders.regular_file(deep / "f");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->resolved, (deep / "f").string());
}

// Whatever a batch resolved before, the next batch resolves a folder replaced
// by a link, or a folder above it replaced by one, as realpath does now: the
// folder above keeps its inode, so only its path tells the move.
TEST(FolderResolutions, EachBatchSeesFoldersReplacedByLinks) {
  test::TempDir temp{"tessary-folders-swap"};
  const fs::path file = temp.path() / "top" / "shots" / "f.png";
  test::spit_with_parents(file, "aa");
  test::spit_with_parents(temp.path() / "other" / "f.png", "ccc");
  test::spit_with_parents(temp.path() / "elsewhere" / "shots" / "f.png", "bbbb");
  const auto expect_as_realpath = [&](const std::string& resolved, off_t size) {
    FolderResolutions folders;
    const auto answer = folders.regular_file(file);
    ASSERT_TRUE(answer.has_value());
    char real[PATH_MAX];
    ASSERT_NE(::realpath(file.c_str(), real), nullptr);
    EXPECT_EQ(answer->resolved, std::string(real));
    EXPECT_EQ(answer->resolved, resolved);
    EXPECT_EQ(answer->info.st_size, size);
  };
  expect_as_realpath(file.string(), 2);

  fs::rename(temp.path() / "top" / "shots", temp.path() / "top" / "shots-old");
  fs::create_directory_symlink(temp.path() / "other", temp.path() / "top" / "shots");
  expect_as_realpath((temp.path() / "other" / "f.png").string(), 3);
  fs::remove(temp.path() / "top" / "shots");
  fs::rename(temp.path() / "top" / "shots-old", temp.path() / "top" / "shots");
  expect_as_realpath(file.string(), 2);

  fs::rename(temp.path() / "top", temp.path() / "top-moved");
  fs::create_directory_symlink(temp.path() / "top-moved", temp.path() / "top");
  expect_as_realpath((temp.path() / "top-moved" / "shots" / "f.png").string(), 2);
  fs::remove(temp.path() / "top");
  fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "top");
  expect_as_realpath((temp.path() / "elsewhere" / "shots" / "f.png").string(), 4);
}

// A folder its user may not search answers none of its files, one it may
// only search answers them all; a path far longer than the system takes
// (100,000 parts) is left to the caller.
TEST(FolderResolutions, RefusedAndOverlongFoldersAreLeftToTheCaller) {
  test::TempDir temp{"tessary-folders-refused"};
  ::chmod(temp.path().c_str(), 0755);
  const fs::path closed = temp.path() / "closed" / "f.png";
  const fs::path search_only = temp.path() / "search-only" / "f.png";
  test::spit_with_parents(closed, "x");
  test::spit_with_parents(search_only, "x");
  ::chmod(closed.parent_path().c_str(), 0700);
  ::chmod(search_only.parent_path().c_str(), 0711);
  const auto answered = [](const fs::path& path) {
    return test::outcome_as_unprivileged([&] {
      FolderResolutions folders;
      const auto file = folders.regular_file(path);
      throw ValueError(file ? file->resolved : "none");
    });
  };
  EXPECT_EQ(answered(closed).message, "none");
  EXPECT_EQ(answered(search_only).message, search_only.string());

  std::string overlong;
  for (int i = 0; i < 100'000; ++i) overlong += "/d";
  overlong += "/f.png";
  FolderResolutions folders;
  EXPECT_FALSE(folders.regular_file(overlong).has_value());
}

}  // namespace
}  // namespace tessary::core
