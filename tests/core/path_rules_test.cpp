/*
 * Checks the path helpers: expanding a leading tilde, resolving links, testing whether one path
 * contains another, creating folders, digesting a file, cutting text at a UTF-8 boundary and
 * matching extensions. Rules on plain strings run from tables, while those that need files on disk
 * work in a temporary folder.
 */
#include "core/path_rules.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;

using test::mode_of;

class PathRulesTest : public ::testing::Test {
 protected:
  test::TempDir temp_{"tessary-paths"};
  fs::path dir_ = temp_.path();
};

TEST(PathRules, ExpandUser) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", "/h"},
      {"~/", "/h"},
      {"~/a/b", "/h/a/b"},
      {"/x/~", "/x/~"},
      {"a~", "a~"},
      {"", ""},
      {"~no-such-user-here/a", "~no-such-user-here/a"},
  };
  // Comparing as fs::path still tells /h from /h/, so the row for ~/ requires the trailing slash
  // to go.
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_user(in, "/h"), fs::path(out)) << in;
  // A named user's home comes from the password database.
  EXPECT_NE(expand_user("~root"), fs::path("~root"));
  EXPECT_EQ(expand_user("~root/x"), expand_user("~root") / "x");
}

TEST(PathRules, Containment) {
  struct Case {
    std::string path, root;
    bool within, strictly;
  };
  // Containment goes by whole components: /a/bc starts with the text /a/b but lies outside it. A
  // path is within itself but not strictly, and a trailing slash does not change that.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true, false}, {"/a/b/c", "/a/b", true, true}, {"/a/bc", "/a/b", false, false},
      {"/a", "/a/b", false, false},  {"/a/b/", "/a/b", true, false}, {"/x", "/", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
    EXPECT_EQ(is_path_strictly_within(c.path, c.root), c.strictly) << c.path << " in " << c.root;
  }
  EXPECT_TRUE(paths_overlap("/a", "/a/b"));
  EXPECT_TRUE(paths_overlap("/a/b", "/a"));
  EXPECT_FALSE(paths_overlap("/a/b", "/a/c"));
}

TEST_F(PathRulesTest, ResolvePathFollowsExistingLinks) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // Neither `not` nor `yet` exists: the link is resolved on disk, and in the missing rest not/..
  // cancels out.
  EXPECT_EQ(resolve_path(dir_ / "link" / "not" / ".." / "yet"), dir_ / "real" / "yet");
  EXPECT_EQ(resolve_path(dir_ / "link/"), dir_ / "real");
  EXPECT_EQ(resolve_existing_path(dir_ / "link"), dir_ / "real");
  EXPECT_THROW(resolve_existing_path(dir_ / "missing"), FileNotFoundError);
}

TEST_F(PathRulesTest, CreateMissingDirectoriesLeavesExistingFolders) {
  ::chmod(dir_.c_str(), 0755);
  create_missing_directories(dir_ / "a" / "b");
  // The folder that already existed keeps its 0755, set above so that it differs from the 0700 of
  // the new ones.
  EXPECT_EQ(mode_of(dir_), 0755u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_THROW(create_missing_directories(dir_ / "file" / "c"), OSError);
}

TEST_F(PathRulesTest, DigestFileRefusesAFinalLink) {
  const std::string bytes(3u << 20, 'z');
  std::ofstream(dir_ / "big", std::ios::binary) << bytes;
  const FileDigest digest = digest_file(dir_ / "big");
  EXPECT_EQ(digest.size, bytes.size());
  EXPECT_EQ(digest.sha256, sha256_hex(bytes));
  fs::create_symlink(dir_ / "big", dir_ / "link");
  EXPECT_THROW(digest_file(dir_ / "link"), OSError);
}

TEST(PathRules, CutUtf8Bytes) {
  const std::string text = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x8e\xa8";  // 1 + 2 + 3 + 4 bytes
  // A character that does not fit whole is dropped. Characters end at bytes 1, 3, 6 and 10, so a
  // limit of 5 keeps 3 and a limit of 9 keeps 6; a limit past the end keeps the whole text.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {50, 10},
  };
  for (const auto& [limit, kept] : cases) EXPECT_EQ(cut_utf8_bytes(text, limit).size(), kept) << limit;
}

TEST(PathRules, ExtensionInComparesTheLastExtensionInLowerCase) {
  const std::set<std::string, std::less<>> images{".png", ".jpeg", ".a123456789abcdef"};
  // A name whose one dot comes first has no extension here, so .png does not match, with or
  // without a folder before it.
  const std::pair<std::string_view, bool> cases[] = {
      {"a.PNG", true},
      {"dir.d/a.Jpeg", true},
      {"a.png.txt", false},
      {".png", false},
      {"dir/.png", false},
      {"a.", false},
      {"png", false},
      {"a.tar.png", true},
      {"x.a123456789ABCDEF", false},  // 17 characters with the dot: longer than any kept
      {"dir.png/file", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(extension_in(name, images), expected) << name;
}

}  // namespace
}  // namespace tessary::core
