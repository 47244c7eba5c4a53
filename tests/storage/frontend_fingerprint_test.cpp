// The interface fingerprint: which files count, the digest's framing, the
// bundle stamp read from the bundle's tail, and the command-line tool.

#include "storage/frontend_fingerprint.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "support/test_support.hpp"

namespace tessary::storage {
namespace {

namespace fs = std::filesystem;

// Each test builds a small web folder inside its own temporary directory and compares what the
// fingerprint functions return with a value worked out by hand in the test. Names come first,
// since the digest runs over the counted files in sorted name order. The stamp test stands apart:
// it looks only at the text of app.bundle.js, a file the name list leaves out. The last test runs
// the tool as a child process and holds it to the library's own result.
TEST(FrontendFingerprint, ListsScriptsImagesAndTopLevelContractsOnly) {
  test::TempDir dir("fingerprint");
  const fs::path web = dir.path() / "web";
  const std::vector<std::pair<std::string, bool>> files = {
      {"app.js", true},
      {"b.mjs", true},
      {"logo.png", true},
      {"icons/a.svg", true},
      {"icons/B.PNG", false},  // extensions are case-sensitive
      {"build.mjs", false},    // the build script itself, at the top only
      {"tools/build.mjs", true},
      {"app.bundle.js", false},
      {"frontend_source_fingerprint.mjs", false},
      {"image_model_registry.json", true},
      {"contracts/image_model_registry.json", false},  // contracts count only at the top
      {"notes.json", false},
      {"index.html", false},
      {".js", false},  // a dot file, not an extension
  };
  std::vector<std::string> expected;
  for (const auto& [name, counted] : files) {
    test::spit_with_parents(web / name, name);
    if (counted) expected.push_back(name);
  }
  // Names compare as whole relative paths, byte by byte, so icons/a.svg falls between b.mjs and
  // image_model_registry.json.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(frontend_source_names(web), expected);
}

TEST(FrontendFingerprint, FeedsNameZeroBytesZeroInOrder) {
  test::TempDir dir("fingerprint");
  const fs::path web = dir.path() / "web";
  // Written out of order, so creation order alone cannot give the expected digest.
  test::spit_with_parents(web / "z.js", "last");
  test::spit_with_parents(web / "a/b.svg", "<svg/>");
  test::spit_with_parents(web / "\xc3\xa9.js", "e");  // "é" sorts after ASCII
  std::string framed;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"a/b.svg", "<svg/>"}, {"z.js", "last"}, {"\xc3\xa9.js", "e"}}) {
    // The zero bytes keep name and content apart; without them, name "a" with bytes "bc" would
    // hash like "ab" with "c". A plain "\0" literal would append nothing, hence the one-character
    // strings.
    framed += name + std::string(1, '\0') + bytes + std::string(1, '\0');
  }
  EXPECT_EQ(frontend_source_fingerprint(web), core::sha256_hex(framed));
  // A missing or empty folder is the digest of nothing.
  EXPECT_EQ(frontend_source_fingerprint(dir.path() / "missing"), core::sha256_hex(""));
}

TEST(FrontendFingerprint, LinkedFolderLoopsEndTheWalk) {
  test::TempDir dir("fingerprint");
  const fs::path web = dir.path() / "web";
  test::spit_with_parents(web / "a.js", "a");
  fs::create_directory_symlink(web, web / "loop");
  EXPECT_EQ(frontend_source_names(web), std::vector<std::string>{"a.js"});
}

TEST(FrontendFingerprint, BundleStampIsReadFromTheLast4096Bytes) {
  test::TempDir dir("fingerprint");
  const fs::path web = dir.path() / "web";
  const std::string digest(64, 'a');
  // The marker is 14 characters and the digest 64, making 78; the comment signs and spaces bring
  // the whole stamp to 84.
  const std::string stamp = "/* tessarySource=" + digest + " */";
  struct Case {
    const char* name;
    std::string bundle;
    std::string expected;
  };
  // With 4096 - 78 = 4018 filler bytes after it, the marker starts exactly at the window's first
  // byte. One more makes the file 4097 bytes and cuts off the leading "t", so no stamp is found.
  const std::vector<Case> cases = {
      {"at the end", std::string(10000, 'x') + stamp, digest},
      {"whole window", std::string(4096 - stamp.size(), 'x') + stamp, digest},
      {"starts one byte before the window", "tessarySource=" + digest + std::string(4096 - 78 + 1, 'x'), ""},
      {"starts at the window", "tessarySource=" + digest + std::string(4096 - 78, 'x'), digest},
      {"upper-case hex", std::string(100, 'x') + "tessarySource=" + std::string(64, 'A'), ""},
      {"too few digits", "tessarySource=" + std::string(63, 'a'), ""},
      {"short file", stamp, digest},
  };
  for (const auto& c : cases) {
    test::spit_with_parents(web / "app.bundle.js", c.bundle);
    EXPECT_EQ(frontend_bundle_stamp(web), c.expected) << c.name;
  }
  // The folder stays, so this covers a missing bundle alone.
  fs::remove(web / "app.bundle.js");
  EXPECT_EQ(frontend_bundle_stamp(web), "");
}

TEST(FrontendFingerprint, CommandLinePrintsTheFingerprint) {
  test::TempDir dir("fingerprint");
  const fs::path web = dir.path() / "web";
  test::spit_with_parents(web / "main.js", "console.log(1)");
  // The quotes keep the shell from splitting a path that contains spaces.
  const std::string command = std::string(TESSARY_FINGERPRINT_TOOL) + " '" + web.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  // pclose waits for the tool to exit; zero means it ended normally with status 0.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(output, frontend_source_fingerprint(web) + "\n");
}

}  // namespace
}  // namespace tessary::storage
