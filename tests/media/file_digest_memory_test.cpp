#include "media/file_digest_memory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::media {
namespace {

namespace fs = std::filesystem;

// Every way a file can change under the same name gives the digest of what
// it holds now, never the one remembered for its earlier version.
TEST(RememberedFileDigest, FollowsEveryChangeOfTheFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "take.mp4";
  test::spit(file, std::string(3 << 20, 'a'));
  EXPECT_EQ(remembered_file_digest(file).sha256, core::digest_file(file).sha256);
  EXPECT_EQ(remembered_file_digest(file).size, std::uint64_t{3} << 20);

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"appended", [&] { std::ofstream(file, std::ios::binary | std::ios::app) << 'b'; }},
      {"one byte rewritten in place, same size",
       [&] {
         std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(17);
         out.put('z');
       }},
      {"another file renamed over it",
       [&] {
         const fs::path other = dir.path() / "other";
         test::spit(other, std::string(3 << 20, 'c'));
         fs::rename(other, file);
       }},
      {"truncated and rewritten with the same bytes but one",
       [&] {
         std::string bytes = test::slurp(file);
         bytes[5] = 'q';
         test::spit(file, bytes);
       }},
  };
  for (const Change& change : changes) {
    const std::string before = remembered_file_digest(file).sha256;
    change.apply();
    const std::string now = core::digest_file(file).sha256;
    EXPECT_NE(now, before) << change.name;
    EXPECT_EQ(remembered_file_digest(file).sha256, now) << change.name;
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

}  // namespace
}  // namespace tessary::media
