/*
 * Checks that a finished temporary file is moved into the export folder under a free name and that
 * nothing already there is replaced. publish_new_export tries the requested name, then numbered
 * ones, and returns the path it took; a lock file in the folder orders the callers that respect
 * it. core::rename_no_replace is tested on its own, as a move that gives way when the target
 * exists. The last tests set it against a thread that ignores the lock, against many callers at
 * once and against names that are too long.
 */
#include "exports/export_publication.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "support/test_support.hpp"

namespace tessary::exports {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::spit;

class PublicationTest : public ::testing::Test {
 protected:
  // The counter gives each file its own name. It lies in the target folder, so the move stays
  // within one file system.
  fs::path temporary(const std::string& content) {
    const fs::path path = dir_ / (".export." + std::to_string(counter_++) + ".tmp");
    spit(path, content);
    return path;
  }

  test::TempDir temp_{"tessary-publish"};
  fs::path dir_ = temp_.path();
  int counter_ = 0;
};

TEST_F(PublicationTest, TakesTheFirstFreeName) {
  struct Case {
    std::vector<std::string> present;
    std::string requested;
    std::string expected;
  };
  // The number goes before the last extension, so "report.tar.png" becomes "report.tar_1.png". The
  // dot that starts ".hidden" does not begin an extension, and the number goes at the end.
  const std::vector<Case> cases = {
      {{}, "a.png", "a.png"},
      {{"a.png", "a_1.png"}, "a.png", "a_2.png"},
      {{"report.tar.png"}, "report.tar.png", "report.tar_1.png"},
      {{"notes"}, "notes", "notes_1"},
      {{".hidden"}, ".hidden", ".hidden_1"},
  };
  for (const auto& c : cases) {
    // Empties the folder so that names taken in one case do not shift the numbers in the next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& name : c.present) spit(dir_ / name, "old " + name);
    const fs::path source = temporary("new");
    EXPECT_EQ(publish_new_export(source, dir_ / c.requested), dir_ / c.expected) << c.requested;
    EXPECT_EQ(slurp(dir_ / c.expected), "new");
    EXPECT_FALSE(fs::exists(source));
    for (const auto& name : c.present) EXPECT_EQ(slurp(dir_ / name), "old " + name);
  }
}

TEST_F(PublicationTest, AnyEntryTakesTheName) {
  fs::create_symlink(dir_ / "nowhere", dir_ / "a.png");  // dangling
  fs::create_directory(dir_ / "a_1.png");
  EXPECT_EQ(publish_new_export(temporary("x"), dir_ / "a.png"), dir_ / "a_2.png");
  EXPECT_TRUE(fs::is_symlink(dir_ / "a.png"));
  // Had the file been written through the dangling link, its target would exist now.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(PublicationTest, LockFile) {
  publish_new_export(temporary("x"), dir_ / "a.png");
  struct stat info {};
  // lstat does not follow links, so a link could not pass as a regular file here.
  ASSERT_EQ(::lstat((dir_ / ".kiv-export.lock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask keeps the permission bits, the set-id and sticky bits included, and drops the file
  // type.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  fs::remove(dir_ / ".kiv-export.lock");
  spit(dir_ / "target", "");
  fs::create_symlink(dir_ / "target", dir_ / ".kiv-export.lock");
  const fs::path source = temporary("y");
  try {
    publish_new_export(source, dir_ / "b.png");
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "The export publication lock cannot be a symbolic link");
  }
  EXPECT_TRUE(fs::exists(source));  // left for the caller
  EXPECT_FALSE(fs::exists(dir_ / "b.png"));
}

TEST_F(PublicationTest, RenameNeverReplaces) {
  const fs::path source = temporary("ours");
  spit(dir_ / "taken.png", "theirs");
  // A taken name is an expected answer and returns false with both files untouched, so a caller
  // can try the next name. A missing source, checked last, throws instead.
  EXPECT_FALSE(core::rename_no_replace(source, dir_ / "taken.png"));
  EXPECT_EQ(slurp(dir_ / "taken.png"), "theirs");
  EXPECT_EQ(slurp(source), "ours");
  EXPECT_TRUE(core::rename_no_replace(source, dir_ / "free.png"));
  EXPECT_EQ(slurp(dir_ / "free.png"), "ours");
  EXPECT_THROW(core::rename_no_replace(dir_ / "missing", dir_ / "other.png"), FileNotFoundError);
}

TEST_F(PublicationTest, FilesAppearingMeanwhileAreNeverReplaced) {
  // A program that ignores the lock keeps creating the names publication is
  // about to take; every file of either side must survive with its content.
  constexpr int EXPORTS = 150;
  std::atomic<bool> done{false};
  std::vector<fs::path> rogue;
  std::thread intruder([&] {
    // Runs until the exports are finished; the upper bound ends it in any case.
    for (int n = 0; !done.load() && n < 100000; ++n) {
      const fs::path name = dir_ / (n == 0 ? std::string("r.png") : "r_" + std::to_string(n % 400) + ".png");
      // O_EXCL makes the open fail on a name that exists. The intruder therefore never writes into
      // a published file, and rogue lists just the files it created itself.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      const std::string text = "rogue " + name.filename().string();
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
      rogue.push_back(name);
    }
  });
  std::vector<fs::path> published;
  for (int i = 0; i < EXPORTS; ++i)
    published.push_back(publish_new_export(temporary("ours " + std::to_string(i)), dir_ / "r.png"));
  // Set before the join, or the intruder would run on to its bound. rogue is read after the join,
  // when no thread changes it any more.
  done = true;
  intruder.join();

  std::set<fs::path> seen;
  for (int i = 0; i < EXPORTS; ++i) {
    // insert reports false for a path that was returned before, so two exports with one name are
    // caught.
    EXPECT_TRUE(seen.insert(published[i]).second) << published[i];
    EXPECT_EQ(slurp(published[i]), "ours " + std::to_string(i));
  }
  for (const auto& name : rogue) EXPECT_EQ(slurp(name), "rogue " + name.filename().string());
}

TEST_F(PublicationTest, ProcessesAndThreadsGetDistinctNames) {
  constexpr int PROCESSES = 3;
  constexpr int THREADS = 3;
  constexpr int EACH = 10;
  // Forked before the threads start, so that no child inherits a lock held by another thread.
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < EACH; ++i) {
        // Named by process and index instead of through temporary(), whose counter is copied by
        // the fork and is not made for use by several threads.
        const fs::path source = dir_ / (".p" + std::to_string(p) + "-" + std::to_string(i) + ".tmp");
        std::ofstream(source, std::ios::binary) << "p";
        publish_new_export(source, dir_ / "same.png");
      }
      ::_exit(0);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        const fs::path source = dir_ / (".t" + std::to_string(t) + "-" + std::to_string(i) + ".tmp");
        std::ofstream(source, std::ios::binary) << "t";
        publish_new_export(source, dir_ / "same.png");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int p = 0; p < PROCESSES; ++p) {
    int status = 0;
    ASSERT_GT(::wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int published = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("same", 0) == 0) ++published;
    // A leftover temporary would mean that a call returned without moving its file.
    EXPECT_NE(entry.path().extension(), ".tmp") << name;
  }
  // (3 + 3) * 10 = 60 calls for one name must leave 60 files; one replaced file would lower the
  // count.
  EXPECT_EQ(published, (PROCESSES + THREADS) * EACH);
}

TEST_F(PublicationTest, LongNamesStayWithinOneComponent) {
  std::string stem;
  while (stem.size() < 251) stem += "\xe6\x97\xa5";  // three bytes each: 252 bytes
  const std::string requested = stem + ".png";       // 256 bytes: one too many
  // Dropping one character leaves 83 of them, or 249 bytes. With ".png" that makes 253 and with
  // "_1.png" 255, so both names have room.
  const fs::path first = publish_new_export(temporary("1"), dir_ / requested);
  const fs::path second = publish_new_export(temporary("2"), dir_ / requested);
  for (const fs::path& path : {first, second}) {
    const std::string name = path.filename().string();
    EXPECT_LE(name.size(), 255u);
    // Cutting just the one byte too many would split a three-byte character.
    EXPECT_TRUE(core::is_valid_utf8(name));
  }
  EXPECT_EQ(first.extension(), ".png");
  // The number is placed after the shortened stem; cut off with the rest, it could not tell the
  // second file from the first.
  EXPECT_EQ(second.filename().string().substr(second.filename().string().size() - 6), "_1.png");
  EXPECT_EQ(slurp(second), "2");
}

}  // namespace
}  // namespace tessary::exports
