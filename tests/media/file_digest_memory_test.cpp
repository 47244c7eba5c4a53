#include "media/file_digest_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::media {
namespace {

namespace fs = std::filesystem;

// Every way a file can change under the same name gives the digest of what
// it holds now, never the one remembered for its earlier version. Each case
// has its own file, hashed once its creation has settled (a digest taken
// sooner is not remembered at all), so every change meets a remembered one.
TEST(RememberedFileDigest, FollowsEveryChangeOfTheFile) {
  test::TempDir dir;
  struct Change {
    const char* name;
    std::function<void(const fs::path& file)> apply;
  };
  const std::vector<Change> changes = {
      {"appended", [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::app) << 'b'; }},
      {"one byte rewritten in place, same size",
       [](const fs::path& file) {
         std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(17);
         out.put('z');
       }},
      {"one byte rewritten in place, same size, modification time put back",
       [](const fs::path& file) {
         struct stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         {
           std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
           out.seekp(29);
           out.put('y');
         }
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       }},
      {"another file of the same size renamed over it, modification time put back",
       [&](const fs::path& file) {
         struct stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         const fs::path other = dir.path() / "other";
         test::spit(other, std::string(3 << 20, 'c'));
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         fs::rename(other, file);
       }},
      {"truncated and rewritten with the same bytes but one",
       [](const fs::path& file) {
         std::string bytes = test::slurp(file);
         bytes[5] = 'q';
         test::spit(file, bytes);
       }},
  };
  const auto file_of = [&](std::size_t i) { return dir.path() / ("take-" + std::to_string(i) + ".mp4"); };
  for (std::size_t i = 0; i < changes.size(); ++i) test::spit(file_of(i), std::string(3 << 20, 'a'));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const fs::path file = file_of(i);
    SCOPED_TRACE(changes[i].name);
    const std::string before = remembered_file_digest(file).sha256;
    EXPECT_EQ(before, core::digest_file(file).sha256);
    EXPECT_EQ(remembered_file_digest(file).size, std::uint64_t{3} << 20);
    changes[i].apply(file);
    const std::string now = core::digest_file(file).sha256;
    EXPECT_NE(now, before);
    EXPECT_EQ(remembered_file_digest(file).sha256, now);
  }
}

// Only a change at least two seconds old lets a digest be remembered: a
// later change then cannot carry the same change time, whatever the
// granularity of the file system's clock.
TEST(RememberedFileDigest, RemembersOnlySettledChanges) {
  struct Case {
    const char* name;
    std::int64_t changed_s, changed_ns, now_s, now_ns;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"changed this very moment", 1'700'000'000, 500, 1'700'000'000, 500, false},
      {"one nanosecond short of two seconds", 1'700'000'000, 500, 1'700'000'002, 499, false},
      {"exactly two seconds", 1'700'000'000, 500, 1'700'000'002, 500, true},
      {"long ago", 0, 0, 1'700'000'000, 0, true},
      {"a change time in the future (the clock went back)", 1'700'000'010, 0, 1'700'000'000, 0, false},
      {"extreme time stamps do not overflow", INT64_MIN, 0, INT64_MAX, 999'999'999, true},
      {"extreme time stamps the other way", INT64_MAX, 999'999'999, INT64_MIN, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(change_time_settled(c.changed_s, c.changed_ns, c.now_s, c.now_ns), c.settled) << c.name;
  }
}

TEST(RememberedFileDigest, RefusesWhatDigestFileRefuses) {
  test::TempDir dir;
  const fs::path file = dir.path() / "take.mp4";
  test::spit(file, "bytes");
  (void)remembered_file_digest(file);
  const fs::path link = dir.path() / "link.mp4";
  fs::create_symlink(file, link);
  EXPECT_EQ(test::outcome_of([&] { remembered_file_digest(link); }).kind,
            test::outcome_of([&] { core::digest_file(link); }).kind);
  EXPECT_EQ(test::outcome_of([&] { remembered_file_digest(dir.path() / "missing"); }).kind, "FileNotFoundError");
  // A file hashed while readable and then closed to its reader is read
  // again (the permission change is a new version) and refused.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(file.c_str(), 0);
  const auto outcome = test::outcome_as_unprivileged([&] { remembered_file_digest(file); });
  EXPECT_EQ(outcome.kind, "PermissionError") << outcome.message;
}

// A status the caller took stands for the file's own look: the same digest,
// remembered for that version; the status of anything but a regular file
// leaves the file to be hashed as the path alone would.
TEST(RememberedFileDigest, AStatusTakenByTheCallerAnswersAsThePath) {
  test::TempDir dir;
  const fs::path file = dir.path() / "take.mp4";
  test::spit(file, "first bytes");
  struct stat status {};
  ASSERT_EQ(::lstat(file.c_str(), &status), 0);
  EXPECT_EQ(remembered_file_digest(file, status).sha256, core::digest_file(file).sha256);
  struct stat folder {};
  ASSERT_EQ(::lstat(dir.path().c_str(), &folder), 0);
  test::spit(file, "other bytes");
  EXPECT_EQ(remembered_file_digest(file, folder).sha256, core::digest_file(file).sha256);
}

}  // namespace
}  // namespace tessary::media
