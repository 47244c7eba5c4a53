/*
 * Opens paths that may hold a file, a folder, a link, a FIFO or nothing, and checks the status,
 * descriptor and version that come back. An opened result carries the version seen at the open,
 * and `unchanged` later holds the path against it, so a replacement during a copy is noticed. Over
 * similar names, reading reports a status, requiring raises for a refusal, and raising turns a
 * failed open into the error `open_file` gives. A race test runs three readers against writers
 * that keep renaming new documents into place.
 */
#include "core/outside_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/regular_file.hpp"
#include "support/test_support.hpp"

namespace tessary::core {
namespace outside_file_test {
namespace {

namespace fs = std::filesystem;

class OutsideFileTest : public ::testing::Test {
 protected:
  // dir_ is initialised from temp_, so temp_ has to stay declared first.
  test::TempDir temp_{"tessary-outside"};
  fs::path dir_ = temp_.path();
};

struct NameCase {
  const char* what;
  std::function<void(const fs::path&)> make;  // puts something at the path
  OutsideFileStatus file;                     // as a regular file is asked for
  OutsideFileStatus folder;                   // as a folder is asked for
};

TEST_F(OutsideFileTest, EveryKindOfNameIsAnsweredWithoutFollowingOrBlocking) {
  const std::vector<NameCase> cases = {
      {"regular file", [](const fs::path& p) { test::spit(p, "bytes"); }, OutsideFileStatus::opened,
       OutsideFileStatus::not_regular},
      {"nothing", [](const fs::path&) {}, OutsideFileStatus::missing, OutsideFileStatus::missing},
      {"link to a file",
       [&](const fs::path& p) {
         test::spit(dir_ / "target", "bytes");
         fs::create_symlink(dir_ / "target", p);
       },
       OutsideFileStatus::link, OutsideFileStatus::link},
      {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(dir_, p); }, OutsideFileStatus::link,
       OutsideFileStatus::link},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "gone", p); }, OutsideFileStatus::link,
       OutsideFileStatus::link},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, OutsideFileStatus::not_regular,
       OutsideFileStatus::not_regular},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, OutsideFileStatus::not_regular,
       OutsideFileStatus::opened},
  };
  int index = 0;
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / ("case" + std::to_string(index++));
    c.make(path);
    // Nothing opens the FIFO for writing, so a blocking read-only open would wait here for ever
    // and the test would hang instead of failing.
    const OutsideFile file = open_outside_file(path);
    EXPECT_EQ(file.status, c.file);
    // A refused name must leave no descriptor behind: it is valid exactly when the status is
    // opened.
    EXPECT_EQ(file.fd.valid(), c.file == OutsideFileStatus::opened);
    const OutsideFile folder = open_outside_file(path, {.directory = true});
    EXPECT_EQ(folder.status, c.folder);
    // The same answers for the name relative to its open folder.
    const UniqueFd parent = open_file(dir_, O_RDONLY | O_DIRECTORY);
    // Just the last component is passed, so the answer has to come through directory_fd. `parent`
    // keeps owning that descriptor and stays open through both calls.
    EXPECT_EQ(open_outside_file(path.filename(), {.directory_fd = parent.get()}).status, c.file);
    EXPECT_EQ(open_outside_file(path.filename(), {.directory_fd = parent.get(), .directory = true}).status, c.folder);
  }
}

TEST_F(OutsideFileTest, AnOpenedFileCarriesItsVersionAndDescriptorFlags) {
  const fs::path path = dir_ / "file";
  test::spit(path, "12345");
  const OutsideFile file = open_outside_file(path);
  ASSERT_TRUE(file.opened());
  // The version recorded at the open, the one read again from the descriptor and the one read from
  // the path must agree, since a file nobody touched has to count as unchanged.
  EXPECT_EQ(file.version, file_version(file.fd.get()));
  EXPECT_EQ(file.version, file_version(path).value());
  EXPECT_EQ(file.version.size, 5);
  EXPECT_NE(::fcntl(file.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(unchanged(file, path));
  EXPECT_FALSE(file_version(dir_ / "absent").has_value());
}

TEST_F(OutsideFileTest, TheCapRefusesALargerFileBeforeReading) {
  const fs::path path = dir_ / "file";
  test::spit(path, std::string(100, 'x'));
  // The cap is inclusive: 100 bytes are refused under 99 and accepted under 100, by the open and
  // by the whole read alike.
  EXPECT_EQ(open_outside_file(path, {.max_bytes = 99}).status, OutsideFileStatus::too_large);
  EXPECT_EQ(open_outside_file(path, {.max_bytes = 100}).status, OutsideFileStatus::opened);
  EXPECT_EQ(read_outside_file(path, {.max_bytes = 99}).status, OutsideFileStatus::too_large);
  const OutsideFileBytes whole = read_outside_file(path, {.max_bytes = 100});
  EXPECT_EQ(whole.status, OutsideFileStatus::opened);
  EXPECT_EQ(whole.bytes, std::string(100, 'x'));
}

// A file replaced (renamed over) or rewritten in place after the open is no
// longer the version the caller read.
TEST_F(OutsideFileTest, AFileReplacedOrRewrittenMidCopyIsNoLongerUnchanged) {
  struct Change {
    const char* what;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Change> changes = {
      {"renamed over",
       [&](const fs::path& p) {
         test::spit(dir_ / "other", "other bytes");
         fs::rename(dir_ / "other", p);
       }},
      {"rewritten in place",
       [](const fs::path& p) {
         // Appending keeps the same inode and grows the file from 8 bytes to 12, so the size tells
         // the versions apart even if the timestamps happen to match.
         const UniqueFd fd = open_file(p, O_WRONLY | O_APPEND);
         write_all(fd.get(), "more");
       }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"replaced by a link",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(dir_ / "elsewhere", p);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const fs::path path = dir_ / "copied";
    // Clears what the previous change left at the path. On the first pass nothing is there, and
    // fs::remove then returns false without throwing.
    fs::remove(path);
    test::spit(path, "original");
    const OutsideFile file = open_outside_file(path);
    ASSERT_TRUE(file.opened());
    change.apply(path);
    EXPECT_FALSE(unchanged(file, path));
  }
}

// A store replaces its document by renaming a new file over it. Readers
// racing such writers, through each of the readers built on the open, see
// the old or the new document whole, never a refusal. Each writer waits for
// a few reads between its replacements: reads still meet renames mid-open,
// yet readers slowed on loaded cores are not met by one on every attempt (a
// name swapped without a pause is refused on purpose once every attempt lost).
TEST_F(OutsideFileTest, ReadersRacingRenamesSeeOneWholeDocument) {
  const fs::path path = dir_ / "document.json";
  const auto document = [](int version) { return "version " + std::to_string(version) + std::string(2000, '.'); };
  test::spit(path, document(0));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int version = 1; !stop.load(); ++version) {
        // Each writer prepares its document under its own name, next0 or next1; with a shared name
        // one writer could rename a file the other was still filling.
        const fs::path next = dir_ / ("next" + std::to_string(w));
        test::spit(next, document(version));
        fs::rename(next, path);
        // The next version waits for 24 more reads, counted over all reader threads together. The
        // wait tests `stop` as well, so a writer can leave once the readers have finished and the
        // count no longer grows.
        const int seen = reads.load();
        while (!stop.load() && reads.load() < seen + 24) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  // A document is "version N" and then 2000 dots, so its last 2000 bytes must be dots and nothing
  // else. Version 7 has 2009 bytes; cut to 2004, its last 2000 would begin inside the word
  // "version" and be rejected.
  const auto whole = [](const std::string& bytes) {
    return bytes.size() > 2000 && bytes.compare(0, 8, "version ") == 0 &&
           bytes.find_first_not_of('.', bytes.size() - 2000) == std::string::npos;
  };
  using Reader = std::function<std::optional<std::string>()>;
  const std::vector<std::pair<const char*, Reader>> readers = {
      {"open_outside_file",
       [&]() -> std::optional<std::string> {
         const OutsideFile file = open_outside_file(path);
         if (!file) return std::nullopt;
         std::string bytes(8192, '\0');
         const ssize_t got = ::read(file.fd.get(), bytes.data(), bytes.size());
         if (got < 0) return std::nullopt;
         bytes.resize(static_cast<std::size_t>(got));
         return bytes;
       }},
      {"read_outside_file",
       [&]() -> std::optional<std::string> {
         OutsideFileBytes file = read_outside_file(path);
         if (file.status != OutsideFileStatus::opened) return std::nullopt;
         return std::move(file.bytes);
       }},
      {"read_regular_file",
       [&]() -> std::optional<std::string> {
         std::optional<RegularFile> file = read_regular_file(path, 1 << 20);
         if (!file || file->too_large) return std::nullopt;
         return std::move(file->bytes);
       }},
  };
  std::vector<std::thread> threads;
  // Two threads per reader, six in all, with r % 3 picking the reader. Each thread writes to its
  // own slot, sized before any thread starts and read after the joins, so plain ints are enough.
  std::vector<int> failures(readers.size() * 2, 0);
  for (std::size_t r = 0; r < failures.size(); ++r) {
    threads.emplace_back([&, r] {
      const Reader& read = readers[r % readers.size()].second;
      for (int i = 0; i < 20000; ++i) {
        const std::optional<std::string> bytes = read();
        if (!bytes || !whole(*bytes)) ++failures[r];
        // Counted for failed reads too, or the writers could wait on a count that stands still.
        ++reads;
      }
    });
  }
  // Readers are joined first, so the renames go on until the last read is done. `stop` must be set
  // before the writers are joined, as they loop until they see it.
  for (auto& thread : threads) thread.join();
  stop = true;
  for (auto& writer : writers) writer.join();
  for (std::size_t r = 0; r < failures.size(); ++r) {
    EXPECT_EQ(failures[r], 0) << readers[r % readers.size()].first;
  }
}

// The file system's refusals are raised as `open_file` raises them; the
// refusals each caller words itself are left to it.
TEST_F(OutsideFileTest, OpenFailuresRaiseAsOpenFileRaisesThem) {
  test::spit(dir_ / "file", "x");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* kind;  // empty: nothing raised
  };
  for (const Case& c :
       std::vector<Case>{{"missing", "FileNotFoundError"}, {"link", "OSError"}, {"fifo", ""}, {"file", ""}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    const test::Outcome raised = test::outcome_of([&] { raise_open_failure(open_outside_file(path), path); });
    EXPECT_EQ(raised.kind, c.kind);
    if (*c.kind != '\0') {
      // Compares the whole outcome, not just the kind. O_NOFOLLOW makes the reference open fail on
      // the link as well. The FIFO is left out of this step: opened without O_NONBLOCK, it would
      // wait for a writer.
      EXPECT_EQ(raised, test::outcome_of([&] { open_file(path, O_RDONLY | O_NOFOLLOW); }));
    }
  }
}

TEST_F(OutsideFileTest, RequiringAFileRaisesForEveryRefusal) {
  test::spit(dir_ / "file", "12345");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    const char* kind;
  };
  // The file holds 5 bytes: a cap of 5 lets it through and 4 raises ValueError. Unlike
  // raise_open_failure, this call raises for the FIFO too, as an OSError.
  for (const Case& c : std::vector<Case>{{"file", 5, ""},
                                         {"file", 4, "ValueError"},
                                         {"missing", 5, "FileNotFoundError"},
                                         {"link", 5, "OSError"},
                                         {"fifo", 5, "OSError"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::outcome_of([&] { (void)require_outside_file(dir_ / c.name, {.max_bytes = c.max_bytes}); }).kind,
              c.kind);
  }
}

// A caller that names its file through a link on purpose reaches the target,
// still only when it is a regular file.
TEST_F(OutsideFileTest, FollowingLinksReachesOnlyARegularTarget) {
  test::spit(dir_ / "file", "x");
  fs::create_symlink(dir_ / "file", dir_ / "to-file");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "fifo", dir_ / "to-fifo");
  fs::create_symlink(dir_ / "gone", dir_ / "to-nothing");
  EXPECT_EQ(open_outside_file(dir_ / "to-file", {.links = Links::follow}).status, OutsideFileStatus::opened);
  // Following the link must not bring back the wait: the FIFO behind it has no writer either and
  // is refused at once.
  EXPECT_EQ(open_outside_file(dir_ / "to-fifo", {.links = Links::follow}).status, OutsideFileStatus::not_regular);
  EXPECT_EQ(open_outside_file(dir_ / "to-nothing", {.links = Links::follow}).status, OutsideFileStatus::missing);
  EXPECT_EQ(open_outside_file(dir_ / "to-file").status, OutsideFileStatus::link);
}

}  // namespace
}  // namespace outside_file_test
}  // namespace tessary::core
