/*
 * Tests how a storyboard export gets its file name and how it appears in the target folder. The
 * title and explicit-name rules are checked as plain string functions; the rest goes through
 * publish_storyboard_export. That call writes a hidden temporary, runs an optional hook on it and
 * only then gives it the visible name. The failure tests stop it at different stages, including a
 * killed process, and check that no visible file remains.
 */
#include "exports/storyboard_export.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "exports/export_publication.hpp"
#include "support/test_support.hpp"

namespace tessary::exports {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::spit;

// Names in `folder` a file manager shows (hidden temporaries and the
// publication lock excluded).
std::vector<std::string> visible_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".")) names.push_back(name);
  }
  // Directory iteration has no defined order, so the names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Repeats a string and not a char, because one UTF-8 letter in these tests can take two to four
// bytes.
std::string repeated(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(StoryboardTitlePart, KeepsLettersDigitsBlanksDotsAndDashes) {
  struct Case {
    std::optional<std::string> title;
    std::string expected;
  };
  // Runs of other characters become one "_", so "a::?*b" gives "a_b"; invalid UTF-8 is treated the
  // same way. Blanks and dots are trimmed at the ends, and an empty result falls back to
  // "Storyboard", but "@@@" keeps its "_". Two limits apply, 100 characters and 200 bytes: 66
  // three-byte letters take 198 bytes, and a 67th would make 201.
  const std::vector<Case> cases = {
      {std::nullopt, "Storyboard"},
      {"", "Storyboard"},
      {"...", "Storyboard"},
      {" . ", "Storyboard"},
      {"Act 1: Opening / Dusk", "Act 1_ Opening _ Dusk"},
      {"a::?*b", "a_b"},
      {"  .Scene-2.v3.  ", "Scene-2.v3"},
      {"Ünïcödé_ñame", "Ünïcödé_ñame"},
      {"雪の 夜", "雪の 夜"},
      {"tab\there", "tab\there"},
      {"@@@", "_"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"bad\xff\xfe utf8", "bad_ utf8"},
      {repeated("a", 150), repeated("a", 100)},
      // Greek letters are two bytes: 100 of them fill the 200 bytes.
      {repeated("λ", 300), repeated("λ", 100)},
      // Three-byte letters: the 200-byte cut keeps 66 whole ones.
      {repeated("雪", 150), repeated("雪", 66)},
      // Four-byte emoji are no letters: one run, one "_".
      {repeated("😀", 80), "_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storyboard_title_part(c.title), c.expected) << (c.title ? *c.title : "<none>");
  }
}

TEST(StoryboardExplicitName, EmptyDotAndDotDotLastPartsNameNothing) {
  // Only the last path component counts, and a trailing slash is ignored. A zero byte voids the
  // whole name; the explicit length 7 is needed to carry it past the string constructor. Three
  // dots are an ordinary name.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"/", std::nullopt},
      {"a/..", std::nullopt},
      {"dir/.", std::nullopt},
      {std::string("a\0b.mp4", 7), std::nullopt},
      {"clip.mp4", "clip.mp4"},
      {"../../etc/clip.mp4", "clip.mp4"},
      {"/tmp/x/board.png/", "board.png"},
      {"...", "..."},
  };
  for (const auto& [filename, expected] : cases) {
    EXPECT_EQ(explicit_storyboard_name(filename), expected) << (filename ? *filename : "<none>");
  }
}

class StoryboardPublishTest : public ::testing::Test {
 protected:
  // Must be declared before folder_, whose initializer reads it, because members are initialized
  // in declaration order.
  test::TempDir temp_{"tessary-storyboard-export"};
  // Neither "out" nor "nested" exists yet, so a successful publication also shows that missing
  // folders are created.
  fs::path folder_ = temp_.path() / "out" / "nested";
};

TEST_F(StoryboardPublishTest, GeneratedNamesCarryTheTitleAndTwelveHexDigits) {
  const fs::path first = publish_storyboard_export(folder_, std::string("a,b\n"), "Act: One", "csv");
  // Identical arguments on purpose: the hex part has to differ, or the second export would collide
  // with the first.
  const fs::path second = publish_storyboard_export(folder_, std::string("a,b\n"), "Act: One", "csv");
  for (const fs::path& path : {first, second}) {
    EXPECT_EQ(path.parent_path(), folder_);
    EXPECT_THAT(path.filename().string(), ::testing::MatchesRegex("Act_ One-[0-9a-f]{12}\\.csv"));
    EXPECT_EQ(slurp(path), "a,b\n");
  }
  EXPECT_NE(first, second);
  // A long non-Latin title still leaves a name within one path component.
  const fs::path long_name = publish_storyboard_export(folder_, std::string("x"), repeated("雪", 400), "pdf");
  // 400 letters of three bytes are cut to 66, or 198 bytes; with the dash, twelve digits and
  // ".pdf" the name comes to 215 bytes.
  EXPECT_LE(long_name.filename().string().size(), MAX_FILE_NAME_BYTES);
  EXPECT_TRUE(long_name.filename().string().ends_with(".pdf"));
}

TEST_F(StoryboardPublishTest, ExplicitNamesTakeNumbersAndFilesAreCopied) {
  const fs::path source = temp_.path() / "render.mp4";
  spit(source, "video bytes");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // A path as second argument means a file to copy, while a std::string is the content itself.
    // The folder part of the explicit name is dropped, so "../x/Cut.mp4" cannot lead out of
    // folder_, and the title goes unused.
    names.push_back(publish_storyboard_export(folder_, source, "ignored", "mp4", {}, std::string("../x/Cut.mp4"))
                        .filename()
                        .string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Cut.mp4", "Cut_1.mp4", "Cut_2.mp4"}));
  EXPECT_EQ(slurp(folder_ / "Cut_2.mp4"), "video bytes");
  // A name that names nothing takes the generated one.
  const fs::path dotted = publish_storyboard_export(folder_, source, "Board", "mp4", {}, std::string("a/.."));
  EXPECT_TRUE(dotted.filename().string().starts_with("Board-")) << dotted;
  // Three numbered copies and one generated name.
  EXPECT_EQ(visible_names(folder_).size(), 4u);
}

TEST_F(StoryboardPublishTest, RefusalsLeaveNothingUnderTheName) {
  // An unknown kind is refused before anything is written.
  test::expect_error<ValueError>(
      [&] { publish_storyboard_export(folder_, std::string("x"), "T", "gif"); },
      "Unsupported storyboard export format");
  // Even the folder is absent, so the format is checked before any directory is created.
  EXPECT_FALSE(fs::exists(folder_));

  // A hook that raises aborts the publication after the bytes were written.
  fs::path seen;
  test::expect_error<RuntimeError>(
      [&] {
        // The hook receives the path of the temporary once its bytes are complete, and an
        // exception thrown from it reaches the caller unchanged.
        publish_storyboard_export(folder_, std::string("pdf bytes"), "T", "pdf", [&](const fs::path& written) {
          seen = written;
          EXPECT_EQ(slurp(written), "pdf bytes");
          throw RuntimeError("cancelled");
        });
      },
      "cancelled");
  EXPECT_TRUE(seen.filename().string().starts_with(".kiv-storyboard.")) << seen;
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_TRUE(visible_names(folder_).empty());

  // A missing source file.
  EXPECT_THROW(publish_storyboard_export(folder_, temp_.path() / "missing.png", "T", "png"), FileNotFoundError);
  EXPECT_TRUE(visible_names(folder_).empty());

  // A disk that refuses the bytes.
  const test::Outcome full = test::outcome_with_file_size_limit(4096, [&] {
    publish_storyboard_export(folder_, std::string(1 << 20, 'x'), "T", "csv");
  });
  EXPECT_EQ(full.kind, "OSError") << full;
  EXPECT_TRUE(visible_names(folder_).empty());
  // visible_names leaves out hidden files, so a forgotten temporary needs this separate look.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kiv-storyboard.")) << entry.path();
  }

  // A folder that is a file.
  spit(temp_.path() / "file", "x");
  // The parent is a regular file, so no directory can be created below it.
  EXPECT_THROW(publish_storyboard_export(temp_.path() / "file" / "sub", std::string("x"), "T", "csv"), OSError);
}

TEST_F(StoryboardPublishTest, AWriterKilledBeforePublishingLeavesNoVisibleFileAndIsSwept) {
  fs::create_directories(folder_);
  // Carries one byte from the child's hook to the parent, which must not kill the child before the
  // temporary is written.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or a signal, so it does not return into the test framework
  // and run the remaining tests a second time.
  if (child == 0) {
    ::close(ready[0]);
    try {
      publish_storyboard_export(folder_, std::string(1 << 20, 'x'), "Killed", "pdf", [&](const fs::path&) {
        if (::write(ready[1], "r", 1) != 1) ::_exit(3);
        // pause returns after a handled signal, so the loop keeps the child inside the hook, with
        // its bytes written but not yet published.
        for (;;) ::pause();
      });
    } catch (...) {
    }
    ::_exit(2);
  }
  ::close(ready[1]);
  pollfd poll_ready{ready[0], POLLIN, 0};
  // The wait is limited to 120,000 milliseconds, two minutes, so a stuck child cannot hang the
  // test.
  const bool heard = ::poll(&poll_ready, 1, 120'000) == 1;
  ::close(ready[0]);
  // The child is killed and reaped before heard is asserted; a failed assertion leaves the test at
  // once and would otherwise leave the child behind.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(heard) << "the writer never reached its hook";

  EXPECT_TRUE(visible_names(folder_).empty());
  std::vector<std::string> hidden;
  for (const auto& entry : fs::directory_iterator(folder_)) hidden.push_back(entry.path().filename().string());
  // SIGKILL allows no cleanup, so exactly the one temporary is expected to remain, under its
  // hidden name.
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(hidden[0].starts_with(".kiv-storyboard.")) << hidden[0];

  // The next publication sweeps what the killed writer left.
  const fs::path published = publish_storyboard_export(folder_, std::string("ok"), "Next", "csv");
  // The sweep must remove the dead writer's file and still let the new export through.
  EXPECT_FALSE(fs::exists(folder_ / hidden[0]));
  EXPECT_EQ(visible_names(folder_), std::vector<std::string>{published.filename().string()});
}

}  // namespace
}  // namespace tessary::exports
