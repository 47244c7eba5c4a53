/*
 * Exercises the file helpers on real files: owner-only modes, locks, atomic writes, temporary
 * names and their sweep, whole-file reads, descriptor copies and the search for a free name. The
 * fixture gives a test its own folder, so a test can compare the full list of entries and notice
 * anything left behind. Where the answer depends on which process holds a lock or wrote a file,
 * the test starts other processes and must wait until they have reached the wanted state before it
 * checks. Errors are compared by class or kind, and after a failure the old content must still be
 * there.
 */
#include "core/file_primitives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/free_name.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::core {

// GoogleTest finds this by argument-dependent lookup, which does not look into the unnamed
// namespace below, so it has to stay outside it. Failed comparisons then print the pid and start
// time instead of raw bytes.
void PrintTo(const TemporaryOwner& owner, std::ostream* out) {
  *out << "pid " << owner.pid << " started " << owner.start_time;
}

namespace {

LockMode mode_of_lock(bool exclusive) { return exclusive ? LockMode::exclusive : LockMode::shared; }

namespace fs = std::filesystem;

using test::mode_of;
using test::slurp;
using test::try_lock;

// GoogleTest builds a new fixture object for each test, so files made by one test are not seen by
// the next and names() can be compared with a complete list.
class FilePrimitivesTest : public ::testing::Test {
 protected:
  // The mode is set by chmod after the write because the umask would remove bits from a mode given
  // at creation.
  fs::path make_file(const std::string& name, const std::string& content = "x", unsigned mode = 0644) {
    const fs::path path = dir_ / name;
    test::spit(path, content);
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::vector<std::string> names() const { return test::entry_names(dir_); }

  test::TempDir temp_{"tessary-files"};
  // Must stay below temp_: members are initialised in declaration order, and this one takes its
  // path from it.
  fs::path dir_ = temp_.path();
};

// FD_CLOEXEC belongs to the descriptor and not to the open file, so it is read with F_GETFD rather
// than F_GETFL.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(FilePrimitivesTest, WindowsPlatformsChangeNothingAndNeverFail) {
  const fs::path file = make_file("f.txt", "x", 0644);
  // Neither the file nor its folder exists. The same calls throw FileNotFoundError for "linux"
  // further down, so silence here shows that Windows names return before touching the path.
  const fs::path missing = dir_ / "missing" / "file";
  for (const char* platform : {"win32", "windows", "win"}) {
    SCOPED_TRACE(platform);
    EXPECT_TRUE(is_windows_platform(platform));
    EXPECT_NO_THROW(restrict_file_to_owner(file, platform, {.writable = false}));
    EXPECT_NO_THROW(restrict_file_to_owner(missing, platform));
    EXPECT_NO_THROW(restrict_directory_to_owner(missing, platform));
    EXPECT_NO_THROW(sync_directory_if_supported(missing, platform));
    EXPECT_EQ(mode_of(file), 0644u);
  }
  EXPECT_FALSE(is_windows_platform(""));
  // "darwin" contains "win", so the platform cannot be recognised by searching for that piece of
  // text.
  EXPECT_FALSE(is_windows_platform("darwin"));
}

TEST_F(FilePrimitivesTest, OwnerOnlyModesOnPathsAndDescriptors) {
  struct Case {
    const char* platform;
    bool writable;
    unsigned expected;
  };
  // An empty platform name gets the same modes as "linux" and "darwin": 0600 when writable, 0400
  // when not.
  const Case cases[] = {
      {"", true, 0600}, {"", false, 0400}, {"linux", true, 0600}, {"darwin", false, 0400}, {"linux", false, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.writable ? " writable" : " read-only"));
    // Starting from 0666 means the call has to take away the group and other bits, not just leave
    // them alone.
    const fs::path by_path = make_file("path.txt", "x", 0666);
    restrict_file_to_owner(by_path, c.platform, {.writable = c.writable});
    EXPECT_EQ(mode_of(by_path), c.expected);
    EXPECT_TRUE(fs::is_regular_file(by_path));

    const fs::path by_fd = make_file("fd.txt", "x", 0666);
    // Changing a mode needs ownership of the file, not write access through the descriptor, so
    // O_RDONLY is enough.
    UniqueFd fd = open_file(by_fd, O_RDONLY);
    restrict_file_to_owner(fd.get(), c.platform, {.writable = c.writable});
    EXPECT_EQ(mode_of(by_fd), c.expected);
    // Both files go before the next row: a file left at 0400 could not be opened for writing again
    // by an ordinary user.
    fs::remove(by_path);
    fs::remove(by_fd);
  }
  fs::create_directory(dir_ / "folder");
  ::chmod((dir_ / "folder").c_str(), 0755);
  restrict_directory_to_owner(dir_ / "folder", "linux");
  // A folder keeps its execute bit, since without it even the owner could not reach the entries
  // inside.
  EXPECT_EQ(mode_of(dir_ / "folder"), 0700u);
}

TEST_F(FilePrimitivesTest, SymbolicLinkTargetKeepsItsModeUnlessFollowed) {
  const fs::path target = make_file("target.txt", "x", 0644);
  const fs::path link = dir_ / "link.txt";
  fs::create_symlink(target, link);
  // Both outcomes are accepted here, an error or a quiet return; the rule being tested is that the
  // target's mode is untouched afterwards.
  try {
    restrict_file_to_owner(link, "linux");
  } catch (const OSError&) {
    // Linux cannot change a link's own mode; failing is the documented answer.
  }
  EXPECT_EQ(mode_of(target), 0644u);
  // Links::follow sends the change through to the target. Asking for read-only gives 0400, which
  // cannot be mistaken for the 0644 it had before.
  restrict_file_to_owner(link, "linux", {.writable = false, .links = Links::follow});
  EXPECT_EQ(mode_of(target), 0400u);
}

TEST_F(FilePrimitivesTest, MissingPathsRaiseNotFoundOnPosix) {
  const fs::path missing = dir_ / "missing";
  EXPECT_THROW(restrict_file_to_owner(missing, "linux"), FileNotFoundError);
  EXPECT_THROW(restrict_directory_to_owner(missing, "linux"), FileNotFoundError);
  EXPECT_THROW(sync_directory_if_supported(missing, "linux"), FileNotFoundError);
  EXPECT_NO_THROW(sync_directory_if_supported(dir_, "linux"));
}

TEST_F(FilePrimitivesTest, CreatePrivateDirectoriesMakesEveryNewLevelOwnerOnly) {
  // None of the three levels exists yet, so a parent made with the default mode on the way to "c"
  // would show up in the loop below.
  const fs::path deep = dir_ / "a" / "b" / "c";
  create_private_directories(deep);
  for (const fs::path& level : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_EQ(mode_of(level), 0700u) << level;
  ::chmod(deep.c_str(), 0755);
  create_private_directories(deep);  // existing: only the mode is set again
  EXPECT_EQ(mode_of(deep), 0700u);
}

// Without the flag a program started by this process would inherit the descriptor and could keep a
// file open, or a lock held, after this process let go of it.
TEST_F(FilePrimitivesTest, EveryDescriptorIsCloseOnExec) {
  UniqueFd plain = open_file(make_file("plain.txt"), O_RDONLY);
  UniqueFd lock = open_lock_file(dir_ / "new.lock");
  TemporaryFile temporary = create_temporary_file(dir_, ".t.", ".tmp");
  EXPECT_TRUE(close_on_exec(plain.get()));
  EXPECT_TRUE(close_on_exec(lock.get()));
  EXPECT_TRUE(close_on_exec(temporary.fd.get()));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "new.lock"));
}

TEST_F(FilePrimitivesTest, ATemporaryFileRemovesItselfUnlessCommitted) {
  // Counts every entry in the folder, whatever its name, so kept.txt is the one entry that remains
  // after the rename below.
  const auto temporaries = [&] { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); };
  {
    // The inner scope ends without commit(), so the destructor has to remove the file.
    TemporaryFile dropped = create_temporary_file(dir_, ".t.", ".tmp");
    EXPECT_EQ(temporaries(), 1);
  }
  EXPECT_EQ(temporaries(), 0);

  // A move hands the file on: only the last holder removes it, once.
  fs::path kept;
  {
    TemporaryFile first = create_temporary_file(dir_, ".t.", ".tmp");
    TemporaryFile second = std::move(first);
    TemporaryFile third = create_temporary_file(dir_, ".t.", ".tmp");
    EXPECT_EQ(temporaries(), 2);
    third = std::move(second);  // the file third held goes now
    EXPECT_EQ(temporaries(), 1);
    kept = dir_ / "kept.txt";
    // rename_file is given only paths, so third has to be told separately, by commit(), that its
    // file now belongs to someone else.
    rename_file(third.path, kept);
    third.commit();
  }
  EXPECT_EQ(temporaries(), 1);
  EXPECT_TRUE(fs::is_regular_file(kept));

  // A throwing writer leaves nothing behind.
  EXPECT_THROW(write_file_atomic_with(dir_ / "doc.json", [](int) { throw RuntimeError("writer failed"); }),
               RuntimeError);
  // The one entry is still kept.txt; neither doc.json nor its temporary file exists after the
  // throw.
  EXPECT_EQ(temporaries(), 1);
}

TEST_F(FilePrimitivesTest, LockFilesThatAreLinksAreRefused) {
  // The link dangles on purpose: an open that followed it with O_CREAT would create "elsewhere",
  // which the last check would find.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "linked.lock");
  EXPECT_THROW(open_lock_file(dir_ / "linked.lock"), OSError);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// The locks have to belong to the open file and not to the process. Process-wide record locks
// would let the second descriptor in, because both requests come from the same process.
TEST_F(FilePrimitivesTest, LocksExcludeEachOtherAcrossDescriptorsOfOneProcess) {
  struct Case {
    bool held_exclusive;
    bool wanted_exclusive;
    bool granted;
  };
  // Each row reads held, wanted, granted. Two shared locks go together; a pair with an exclusive
  // lock on either side does not.
  const Case cases[] = {{false, false, true}, {false, true, false}, {true, false, false}, {true, true, false}};
  const fs::path lock_path = dir_ / "a.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held_exclusive << " wanted " << c.wanted_exclusive);
    // Through PathLock (a descriptor per holder) ...
    PathLock held(lock_path, mode_of_lock(c.held_exclusive));
    // try_lock answers 0 when it got the lock and the errno value when it was refused.
    EXPECT_EQ(try_lock(lock_path, c.wanted_exclusive), c.granted ? 0 : EWOULDBLOCK);
    held.release();
    // An exclusive try succeeds here even after a shared try was granted above, so try_lock does
    // not keep the lock it gets.
    EXPECT_EQ(try_lock(lock_path, true), 0);

    // ... and through file_lock on two descriptors of the same file.
    UniqueFd first = open_lock_file(lock_path);
    UniqueFd second = open_lock_file(lock_path);
    FileLock outer = file_lock(first.get(), mode_of_lock(c.held_exclusive));
    if (c.granted) {
      // try_once turns a refusal into an error. A request that waited could never end, because
      // outer is held by this same thread.
      FileLock inner = file_lock(second.get(), mode_of_lock(c.wanted_exclusive), LockWait::try_once);
      EXPECT_TRUE(inner.held());
    } else {
      try {
        FileLock inner = file_lock(second.get(), mode_of_lock(c.wanted_exclusive), LockWait::try_once);
        // ADD_FAILURE() does not return from the test, so the remaining rows still run.
        ADD_FAILURE() << "lock granted while held elsewhere";
      } catch (const OSError& error) {
        // A busy lock has no error class of its own: callers tell it from other OS failures by the
        // error number, since the kind is plain OSError.
        EXPECT_EQ(error.error_number(), EWOULDBLOCK);
        EXPECT_STREQ(error.kind(), "OSError");
      }
    }
  }
}

TEST_F(FilePrimitivesTest, BlockingExclusiveLockWaitsForRelease) {
  const fs::path lock_path = dir_ / "wait.lock";
  PathLock shared(lock_path, LockMode::shared);
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    // Blocks while the shared lock is held; a lock granted too early could read released while it
    // is still false.
    PathLock exclusive(lock_path, LockMode::exclusive);
    saw_release = released.load();
    exclusive.release();
  });
  while (!started) std::this_thread::yield();
  // The flag is set before the release. In the other order the waiter could rightly get the lock
  // and still load false.
  released = true;
  shared.release();
  // join() comes before the check so that the waiter has stored its answer.
  waiter.join();
  EXPECT_TRUE(saw_release);
}

TEST_F(FilePrimitivesTest, LeavingTheScopeByAnErrorReleasesTheLock) {
  const fs::path lock_path = dir_ / "scope.lock";
  try {
    // The exception unwinds past held, so its destructor is the only thing that can give the lock
    // back.
    PathLock held(lock_path, LockMode::exclusive);
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(try_lock(lock_path, true), 0);

  UniqueFd fd = open_lock_file(lock_path);
  try {
    // Here the descriptor stays open after the scope ends, so closing it cannot be what frees the
    // lock; the FileLock destructor must unlock it.
    FileLock held = file_lock(fd.get(), LockMode::exclusive);
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(try_lock(lock_path, true), 0);
}

TEST_F(FilePrimitivesTest, FailedReleaseIsReportedByRelease) {
  const fs::path lock_path = dir_ / "bad.lock";
  // release() takes the number out of the UniqueFd, so the test can close it itself without the
  // UniqueFd closing the same number a second time.
  const int fd = open_lock_file(lock_path).release();
  FileLock held = file_lock(fd, LockMode::exclusive);
  ASSERT_EQ(::close(fd), 0);  // the descriptor disappears behind the lock's back
  EXPECT_THROW(held.release(), OSError);
  // A failed release still ends the hold. The second release() therefore has nothing to do and
  // does not throw.
  EXPECT_FALSE(held.held());
  EXPECT_NO_THROW(held.release());
}

TEST_F(FilePrimitivesTest, LockHeldByAnotherProcessExcludesUntilItEnds) {
  const fs::path lock_path = dir_ / "process.lock";
  // Two pipes carry the handshake: the child sends a byte once it holds the lock, then waits for
  // one from the parent before it lets go. The parent's tries fall between the two bytes.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports by exit status: 1 for an exception, 2 for a failed write, 3 for a failed
    // read. It swallows exceptions and leaves through _exit, so the copied fixture is not
    // destroyed and GoogleTest does not run on in the child.
    int status = 0;
    try {
      PathLock held(lock_path, LockMode::exclusive);
      char byte = 'l';
      if (::write(to_parent[1], &byte, 1) != 1) status = 2;
      if (::read(to_child[0], &byte, 1) != 1) status = 3;
      held.release();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  char byte = 0;
  // This read returns only after the child has taken the lock, so the tries below cannot come too
  // early.
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  // Even a shared try is refused, because the child's lock is exclusive.
  EXPECT_EQ(try_lock(lock_path, false), EWOULDBLOCK);
  EXPECT_EQ(try_lock(lock_path, true), EWOULDBLOCK);
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(try_lock(lock_path, true), 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(FilePrimitivesTest, AtomicWriteReplacesTheTargetOwnerOnly) {
  // The old file is 0644 and the result must be 0600: the replaced file's mode is not carried
  // over.
  const fs::path target = make_file("doc.json", "old", 0644);
  write_file_atomic(target, "{\"a\": 1}\n");
  EXPECT_EQ(slurp(target), "{\"a\": 1}\n");
  EXPECT_EQ(mode_of(target), 0600u);
  // The full listing also shows that the temporary file is gone.
  EXPECT_EQ(names(), std::vector<std::string>{"doc.json"});

  AtomicWriteOptions read_only;
  read_only.writable = false;
  read_only.sync_directory = false;
  // The length 3 is given because building the string from the bare literal would stop at its
  // leading null byte and write nothing.
  write_file_atomic(dir_ / "fresh.bin", std::string("\0\1\2", 3), read_only);
  EXPECT_EQ(slurp(dir_ / "fresh.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(mode_of(dir_ / "fresh.bin"), 0400u);

  // A file made again when lost is replaced just as atomically, unsynced.
  AtomicWriteOptions unsynced;
  unsynced.durable = false;
  // Leaving out the syncing changes neither the content nor the owner-only mode of the result.
  write_file_atomic(target, "{\"b\": 2}\n", unsynced);
  EXPECT_EQ(slurp(target), "{\"b\": 2}\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names(), (std::vector<std::string>{"doc.json", "fresh.bin"}));
}

TEST_F(FilePrimitivesTest, AtomicWriteUsesTheRequestedTemporaryName) {
  AtomicWriteOptions options;
  options.temp_prefix = "config.";
  options.temp_suffix = ".tmp";
  fs::path seen;
  // The callback gets a path, not a descriptor. The file is already there and empty, so the
  // callback fills it and does not need to create it.
  write_file_atomic_from(
      dir_ / "config.json",
      [&](const fs::path& temporary) {
        seen = temporary;
        EXPECT_TRUE(fs::is_regular_file(temporary));
        EXPECT_EQ(fs::file_size(temporary), 0u);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the callback returns and the rename follows.
        std::ofstream(temporary, std::ios::binary) << "{}";
      },
      options);
  // The temporary file lies beside its target because a rename is atomic only within one file
  // system.
  EXPECT_EQ(seen.parent_path(), dir_);
  const std::string name = seen.filename().string();
  EXPECT_TRUE(name.starts_with("config.") && name.ends_with(".tmp")) << name;
  // "config." and ".tmp" make 11 characters together, so a longer name must have something between
  // them.
  EXPECT_GT(name.size(), std::string("config..tmp").size());
  EXPECT_EQ(slurp(dir_ / "config.json"), "{}");
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});

  fs::path default_name;
  // Without a prefix option the name starts with a dot, the target's name and another dot. The
  // callback writes nothing, and an empty file is accepted as the result.
  write_file_atomic_from(dir_ / "doc.txt", [&](const fs::path& temporary) { default_name = temporary; });
  EXPECT_TRUE(default_name.filename().string().starts_with(".doc.txt."));
}

TEST_F(FilePrimitivesTest, FailedAtomicWritesLeaveNoTemporaryFileAndKeepTheTarget) {
  const fs::path target = make_file("keep.txt", "original", 0600);
  EXPECT_THROW(write_file_atomic_with(target,
                                      [](int fd) {
                                        // The partial bytes go into the temporary file, so the
                                        // target still reads "original" after the throw.
                                        write_all(fd, "partial");
                                        throw std::runtime_error("encoder failed");
                                      }),
               std::runtime_error);
  // If the callback removes the temporary file there is nothing to rename, and that is reported as
  // a RuntimeError.
  EXPECT_THROW(write_file_atomic_from(target, [](const fs::path& temporary) { fs::remove(temporary); }), RuntimeError);
  EXPECT_THROW(write_file_atomic_from(target,
                                      [&](const fs::path& temporary) {
                                        // A link put in the temporary file's place is refused as
                                        // well. Renaming it over keep.txt would leave keep.txt as
                                        // a link to its own path.
                                        fs::remove(temporary);
                                        fs::create_symlink(target, temporary);
                                      }),
               RuntimeError);
  EXPECT_EQ(slurp(target), "original");
  EXPECT_EQ(names(), std::vector<std::string>{"keep.txt"});

  // The rename itself fails: a folder that is not empty cannot be replaced.
  fs::create_directories(dir_ / "busy" / "inside");
  EXPECT_THROW(write_file_atomic(dir_ / "busy", "data"), OSError);
  EXPECT_EQ(names(), (std::vector<std::string>{"busy", "keep.txt"}));
}

// The start time /proc gives the process `pid`; 0 when it cannot be read.
std::uint64_t start_time_of(pid_t pid) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the ')' and the space after it: in "42 (a b) S 1" the first word read is then "S", which
  // is field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // The start time is field 22, counted in clock ticks since boot; a line that ends sooner falls
  // through to 0.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return std::stoull(field);
  }
  return 0;
}

TEST_F(FilePrimitivesTest, TemporaryNamesRecordTheirWriter) {
  TemporaryFile temporary = create_temporary_file(dir_, "doc.", ".tmp");
  const std::string name = temporary.path.filename().string();
  const TemporaryOwner self{::getpid(), start_time_of(::getpid())};
  // start_time_of answers 0 when it fails, and that must not be compared below as if it were a
  // real start time.
  ASSERT_NE(self.start_time, 0u);
  // The name is the prefix, the pid, the start time and then random hexadecimal digits, such as
  // doc.4242-9000- followed by 16 digits and .tmp.
  EXPECT_TRUE(name.starts_with(fmt::format("doc.{}-{}-", self.pid, self.start_time))) << name;
  EXPECT_EQ(match_temporary_name(name, {"doc.", ".tmp"}), self);
  EXPECT_FALSE(temporary_owner_has_ended(self));

  // Atomic writes name theirs the same way, and say which names those are.
  AtomicWriteOptions options;
  options.temp_prefix = ".ledger.";
  fs::path seen;
  write_file_atomic_from(
      dir_ / "ledger.json", [&](const fs::path& path) { seen = path; }, options);
  // The pattern is built from the same target and options as the write. A sweep given other
  // options would look for other names.
  EXPECT_EQ(match_temporary_name(seen.filename().string(), atomic_write_temporaries(dir_ / "ledger.json", options)),
            self);
  write_file_atomic_from(dir_ / "plain.json", [&](const fs::path& path) { seen = path; });
  EXPECT_EQ(match_temporary_name(seen.filename().string(), atomic_write_temporaries(dir_ / "plain.json")), self);
}

TEST(TemporaryNames, PatternsMatchOnlyTheirOwnNames) {
  const TemporaryNamePattern config{"config.", ".tmp"};
  // With the third member true the prefix and suffix stay empty. The name must then be a dot, a
  // stem that is not empty, a dot, the writer part, and a dot that begins the extension.
  const TemporaryNamePattern beside_any{"", "", true};
  const std::string hex = "0123456789abcdef";
  struct Case {
    const TemporaryNamePattern* pattern;
    std::string name;
    // nullopt means the name does not match; a default TemporaryOwner means it matches but records
    // no writer.
    std::optional<TemporaryOwner> owner;
  };
  // The rows set the number rules: a pid is not zero, signed, zero-padded or too large, while a
  // start time of 0 is allowed. A pid without a start time does not match. For beside_any the stem
  // may hold dots and the extension may be empty.
  const Case cases[] = {
      {&config, "config.4242-9000-" + hex + ".tmp", TemporaryOwner{4242, 9000}},
      {&config, "config.4242-0-" + hex + ".tmp", TemporaryOwner{4242, 0}},
      {&config, "config." + hex + ".tmp", TemporaryOwner{}},  // an older name, without its writer
      {&config, "config.json", std::nullopt},
      {&config, "config..tmp", std::nullopt},
      {&config, "config.0123456789ABCDEF.tmp", std::nullopt},  // upper case is never drawn
      {&config, "config.0123456789abcde.tmp", std::nullopt},   // 15 digits
      {&config, "config.4242-9000-" + hex + "0.tmp", std::nullopt},
      {&config, "config.0-9000-" + hex + ".tmp", std::nullopt},
      {&config, "config.-4242-9000-" + hex + ".tmp", std::nullopt},
      {&config, "config.042-9000-" + hex + ".tmp", std::nullopt},
      {&config, "config.4242-" + hex + ".tmp", std::nullopt},
      {&config, "config.99999999999-1-" + hex + ".tmp", std::nullopt},  // beyond any process id
      {&config, "settings.4242-9000-" + hex + ".tmp", std::nullopt},
      {&config, "config.4242-9000-" + hex + ".part", std::nullopt},
      {&beside_any, ".photo.4242-9000-" + hex + ".png", TemporaryOwner{4242, 9000}},
      {&beside_any, ".photo.png.4242-9000-" + hex + ".png", TemporaryOwner{4242, 9000}},
      {&beside_any, ".my.photo." + hex + ".tiff", TemporaryOwner{}},
      {&beside_any, ".photo.4242-9000-" + hex + ".", TemporaryOwner{4242, 9000}},
      {&beside_any, "photo.4242-9000-" + hex + ".png", std::nullopt},  // not hidden
      {&beside_any, "..4242-9000-" + hex + ".png", std::nullopt},      // no name
      {&beside_any, ".4242-9000-" + hex + ".png", std::nullopt},
      {&beside_any, ".photo.4242-9000-" + hex, std::nullopt},  // no extension dot
      {&beside_any, ".DS_Store", std::nullopt},
      {&beside_any, ".photo.final.png", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_temporary_name(c.name, *c.pattern), c.owner) << c.name;
}

TEST(TemporaryNames, OwnersThatEndedAreToldFromRunningOnes) {
  const pid_t self = ::getpid();
  const std::uint64_t started = start_time_of(self);
  ASSERT_NE(started, 0u);

  const pid_t reaped = ::fork();
  ASSERT_GE(reaped, 0);
  if (reaped == 0) ::_exit(0);
  // Once waited for, the child leaves no process entry behind, unlike the second child below.
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);

  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  // Not reaped yet: the process id is still taken, by a process that ended.
  siginfo_t info{};
  // WNOWAIT waits for the child to exit but leaves it to be reaped, so the waitpid at the end of
  // the test still finds it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);

  struct Case {
    const char* what;
    TemporaryOwner owner;
    bool ended;
  };
  // A start time of 0 leaves only the pid to go by. A pid in use with another start time means the
  // id was handed out again, so the writer has ended. Pid 0 is an unknown writer and is not
  // reported as ended.
  const Case cases[] = {
      {"this process", {self, started}, false},
      {"this process, start time not recorded", {self, 0}, false},
      {"an earlier process with this id", {self, started + 1}, true},
      {"a process that is gone", {reaped, 0}, true},
      {"a process that ended and is not yet reaped", {zombie, 0}, true},
      {"another running process", {1, 0}, false},
      {"no writer recorded", {0, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(temporary_owner_has_ended(c.owner), c.ended) << c.what;
  // The zombie is reaped only now, because the table needs it to exist.
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

TEST_F(FilePrimitivesTest, SweepRemovesOnlyStaleRegularFilesOfItsOwnNames) {
  const TemporaryNamePattern pattern{"config.", ".tmp"};
  const fs::path target = dir_ / "config.json";
  AtomicWriteOptions options;
  options.temp_prefix = "config.";
  options.sync_directory = false;
  // Both writers below run this same save, so their temporary files differ only in the writer and
  // the random digits.
  const auto save = [&] { write_file_atomic(target, std::string(100, 'x'), options); };

  // A writer killed mid-write, and one still writing.
  test::WriterInsideWrite killed(save);
  ASSERT_TRUE(killed.inside_write());
  const std::vector<std::string> killed_names = test::names_like(dir_, "config.", ".tmp");
  // Exactly one match means this name belongs to the first writer; it is needed below to tell the
  // two writers' files apart.
  ASSERT_EQ(killed_names.size(), 1u);
  // The temporary file survives the kill, because the writer never reaches the code that would
  // rename or remove it.
  killed.kill();
  test::WriterInsideWrite live(save);
  ASSERT_TRUE(live.inside_write());
  std::vector<std::string> live_names;
  // Both files match now, so the live writer's is the one that was not there before.
  for (const std::string& name : test::names_like(dir_, "config.", ".tmp")) {
    if (name != killed_names[0]) live_names.push_back(name);
  }
  ASSERT_EQ(live_names.size(), 1u);

  // Matching names that are not regular files, of the dead writer.
  const std::string dead = fmt::format("config.{}-0-", killed.pid());
  const fs::path outside = make_file("outside.txt", "keep me");
  // A sweep that followed this link could damage outside.txt, whose content is checked after each
  // sweep.
  fs::create_symlink(outside, dir_ / (dead + "1111111111111111.tmp"));
  fs::create_directory(dir_ / (dead + "2222222222222222.tmp"));
  // Older names that record no writer: one long unchanged, one recent.
  make_file("config.3333333333333333.tmp", "old");
  // With no writer recorded, age alone decides. This file is 60 seconds past the limit, while the
  // next one has just been made.
  test::age_file(dir_ / "config.3333333333333333.tmp", UNOWNED_TEMPORARY_AGE + std::chrono::seconds(60));
  make_file("config.4444444444444444.tmp", "recent");
  // Names of other writers.
  make_file(fmt::format(".config.json.{}-0-5555555555555555.tmp", killed.pid()), "other");
  // Both names carry the dead writer's pid, so only their differing prefix or suffix keeps them
  // out of the sweep.
  make_file(fmt::format("config.{}-0-6666666666666666.part", killed.pid()), "other");

  const auto remaining = [&] { return names(); };
  std::vector<std::string> before = remaining();

  // The two removed are the killed writer's file and the aged one without a writer. The live
  // writer's file and the recent one stay.
  EXPECT_EQ(remove_stale_temporaries(dir_, pattern, StaleTemporaryRule::owner_ended), 2u);
  std::vector<std::string> expected = before;
  std::erase(expected, killed_names[0]);
  std::erase(expected, "config.3333333333333333.tmp");
  EXPECT_EQ(remaining(), expected);
  EXPECT_EQ(slurp(outside), "keep me");

  // Under the writers' lock no writer can be at work: every regular file of
  // the pattern goes, the live writer's included, and still nothing else.
  EXPECT_EQ(remove_stale_temporaries(dir_, pattern, StaleTemporaryRule::writers_lock_held), 2u);
  // This time the two removed are the live writer's file and the recent one without a writer:
  // neither owner nor age counts under this rule.
  std::erase(expected, live_names[0]);
  std::erase(expected, "config.4444444444444444.tmp");
  EXPECT_EQ(remaining(), expected);
  EXPECT_TRUE(fs::is_symlink(dir_ / (dead + "1111111111111111.tmp")));
  EXPECT_TRUE(fs::is_directory(dir_ / (dead + "2222222222222222.tmp")));
  EXPECT_EQ(slurp(outside), "keep me");

  // A folder that is not there is clean.
  EXPECT_EQ(remove_stale_temporaries(dir_ / "missing", pattern, StaleTemporaryRule::owner_ended), 0u);
}

TEST_F(FilePrimitivesTest, ReadFileHonoursLinksAndLimits) {
  const fs::path file = make_file("data.bin", "0123456789");
  fs::create_symlink(file, dir_ / "link.bin");
  EXPECT_EQ(read_file(file), "0123456789");
  EXPECT_EQ(read_file(dir_ / "link.bin"), "0123456789");
  // The link is refused although its target is readable, so Links::refuse looks at the path
  // itself.
  EXPECT_THROW(read_file(dir_ / "link.bin", Links::refuse), OSError);
  // Ten bytes against a cap of 9 is an error, not a shortened result; a cap of exactly 10 passes.
  EXPECT_THROW(read_file(file, Links::follow, 9), ValueError);
  EXPECT_EQ(read_file(file, Links::follow, 10), "0123456789");
  // Empty, past one read's worth, at the cap and one byte past it.
  EXPECT_EQ(read_file(make_file("empty.bin", "")), "");
  std::string large(300'001, 'x');
  // A different letter every 997 bytes, 'a', 'j', 's' and so on, makes a dropped or swapped block
  // visible, which a run of 'x' alone would hide.
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  const fs::path big = make_file("large.bin", large);
  EXPECT_EQ(read_file(big), large);
  EXPECT_EQ(read_file(big, Links::follow, large.size()), large);
  EXPECT_THROW(read_file(big, Links::follow, large.size() - 1), ValueError);
  // A file whose size says nothing of its bytes is read to its end.
  const std::string status = read_file("/proc/self/status");
  EXPECT_NE(status.find("Name:"), std::string::npos);
  // VmSize: stands further down than Name:, so finding both shows that reading went on past the
  // first line.
  EXPECT_NE(status.find("VmSize:"), std::string::npos);
}

// Bytes handed to a caller are the bytes `read_file` answers, with its
// errors, on either side of the stack buffer's size, at each cap and one
// past it, through links, for a file that states no size and for one the
// reader may not open.
TEST_F(FilePrimitivesTest, UsedFileBytesAreTheReadFileBytes) {
  // Collects what use_file_bytes hands over so it can be compared with read_file. When the call
  // throws, the error leaves the lambda before the count is checked.
  const auto used = [](const fs::path& file, Links links = Links::follow, std::size_t max_bytes = SIZE_MAX) {
    std::string seen;
    int calls = 0;
    use_file_bytes(file, links, max_bytes, [&](std::string_view bytes) {
      // The bytes are copied because they are looked at after the callback has returned, when the
      // view may no longer be valid.
      seen = bytes;
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return seen;
  };
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, SMALL_FILE_BYTES - 1, SMALL_FILE_BYTES,
                                 SMALL_FILE_BYTES + 1, std::size_t{300'001}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The content repeats every 251 bytes, which does not divide a power-of-two buffer size, so a
    // misplaced block does not match.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
    const fs::path file = make_file(fmt::format("sized-{}.bin", size), content);
    EXPECT_EQ(used(file), content);
    EXPECT_EQ(used(file, Links::follow, size), read_file(file, Links::follow, size));
    // Size 0 has no smaller cap: size - 1 would wrap round to the largest value and refuse
    // nothing.
    if (size > 0) {
      // Comparing the two outcomes, rather than only expecting a throw, requires both functions to
      // fail in the same way.
      EXPECT_EQ(test::outcome_of([&] { used(file, Links::follow, size - 1); }),
                test::outcome_of([&] { read_file(file, Links::follow, size - 1); }));
    }
  }
  const fs::path file = make_file("linked.bin", "0123456789");
  fs::create_symlink(file, dir_ / "linked-link.bin");
  EXPECT_EQ(used(dir_ / "linked-link.bin"), "0123456789");
  EXPECT_EQ(test::outcome_of([&] { used(dir_ / "linked-link.bin", Links::refuse); }),
            test::outcome_of([&] { read_file(dir_ / "linked-link.bin", Links::refuse); }));
  EXPECT_EQ(test::outcome_of([&] { used(dir_ / "missing.bin"); }),
            test::outcome_of([&] { read_file(dir_ / "missing.bin"); }));
  EXPECT_EQ(test::outcome_of([&] { used(dir_); }), test::outcome_of([&] { read_file(dir_); }));
  EXPECT_NE(used("/proc/self/status").find("VmSize:"), std::string::npos);
  const fs::path locked = make_file("locked.bin", "secret", 0600);
  // Root may open a file whatever its mode, so the attempt is made without privileges.
  const test::Outcome refused = test::outcome_as_unprivileged([&] { used(locked); });
  EXPECT_EQ(refused, test::outcome_as_unprivileged([&] { read_file(locked); }));
  // Two equal outcomes could also be two successes; this makes sure the open was really refused.
  EXPECT_EQ(refused.kind, "PermissionError");
}

TEST_F(FilePrimitivesTest, CopyingADescriptorTakesTheRestOfTheSource) {
  std::string large(300'000, '\0');  // several copy buffers
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  const fs::path source = make_file("source.bin", large);
  const fs::path target = dir_ / "target.bin";
  {
    const UniqueFd from = open_file(source, O_RDONLY);
    // The copy starts at the source's current offset, so the first 1000 bytes must be missing from
    // the target.
    ASSERT_EQ(::lseek(from.get(), 1000, SEEK_SET), 1000);
    const UniqueFd to = open_file(target, O_WRONLY | O_CREAT | O_TRUNC);
    copy_descriptor_contents(from.get(), to.get(), "source.bin");
  }
  EXPECT_EQ(test::slurp(target), large.substr(1000));

  // Pieces reach the hook in order, end to end, also when the kernel cannot
  // copy: a target opened to append, a pipe, a /proc file (whose size the
  // kernel does not know, and which some kernels copy as empty).
  std::string pieces_source(9u << 20, '\0');
  // Each 4096-byte block starts with its own number, cut to one byte: block 3 starts with 3, block
  // 257 with 1. Blocks copied in the wrong order then show.
  for (std::size_t i = 0; i < pieces_source.size(); i += 4096) pieces_source[i] = static_cast<char>(i >> 12);
  const fs::path big = make_file("big.bin", pieces_source);
  std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
  {
    const UniqueFd from = open_file(big, O_RDONLY);
    const UniqueFd to = open_file(target, O_WRONLY | O_TRUNC);
    copy_descriptor_contents(from.get(), to.get(), "big.bin",
                             [&](std::uint64_t before, std::size_t piece) { pieces.emplace_back(before, piece); });
  }
  EXPECT_EQ(test::slurp(target), pieces_source);
  // With fewer pieces the order check below would say little.
  ASSERT_GE(pieces.size(), 3u);
  // Each call gives the bytes copied before the piece and the piece's size. Every start must equal
  // the sum of the earlier sizes, so gaps, overlaps and repeats fail.
  std::uint64_t next = 0;
  for (const auto& [before, piece] : pieces) {
    EXPECT_EQ(before, next);
    next += piece;
  }
  EXPECT_EQ(next, pieces_source.size());
  {
    const UniqueFd from = open_file(source, O_RDONLY);
    // copy_file_range refuses a target opened with O_APPEND, so the bytes have to be read and
    // written instead. The target still holds the big file, hence the joined content expected
    // below.
    const UniqueFd to = open_file(target, O_WRONLY | O_APPEND);
    copy_descriptor_contents(from.get(), to.get(), "source.bin");
  }
  EXPECT_EQ(test::slurp(target), pieces_source + large);
  {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd read_end(ends[0]);
    {
      // The write end must be closed before the copy starts: while it is open, a reader of the
      // empty pipe waits for more and never sees the end.
      const UniqueFd write_end(ends[1]);
      write_all(write_end.get(), "through a pipe");
    }
    const UniqueFd to = open_file(target, O_WRONLY | O_TRUNC);
    copy_descriptor_contents(read_end.get(), to.get(), "pipe");
  }
  EXPECT_EQ(test::slurp(target), "through a pipe");
  {
    const UniqueFd from = open_file("/proc/self/status", O_RDONLY);
    const UniqueFd to = open_file(target, O_WRONLY | O_TRUNC);
    copy_descriptor_contents(from.get(), to.get(), "status");
  }
  EXPECT_NE(test::slurp(target).find("Name:"), std::string::npos);

  // A source that refuses reads (a folder) and a target that refuses writes.
  const UniqueFd folder = open_file(dir_, O_RDONLY | O_DIRECTORY);
  const UniqueFd to = open_file(target, O_WRONLY | O_TRUNC);
  // A folder can be opened for reading, but read() on it fails, so the error comes from the copy
  // and not from the open.
  EXPECT_THROW(copy_descriptor_contents(folder.get(), to.get(), "folder"), OSError);
  const UniqueFd from = open_file(source, O_RDONLY);
  const UniqueFd read_only = open_file(target, O_RDONLY);
  EXPECT_THROW(copy_descriptor_contents(from.get(), read_only.get(), "source.bin"), OSError);
}

// Each caller's series of names, in order, cut to one path component when asked.
TEST(FreeNames, EachSeriesNamesItsTriesInOrder) {
  struct Case {
    FreeNames names;
    std::vector<std::string> first;
    std::uint64_t count;
  };
  const std::string long_stem(300, 'a');
  // The count is the plain name plus the numbered ones: numbers 1 to 3 give 4. A series without a
  // last number counts UINT64_MAX, and one whose last number is below its first has just the plain
  // name.
  const std::vector<Case> cases = {
      {FreeNames::of("shot.png", " ", 2), {"shot.png", "shot 2.png", "shot 3.png"}, UINT64_MAX},
      {FreeNames::of("shot.png", "_", 1, 3), {"shot.png", "shot_1.png", "shot_2.png", "shot_3.png"}, 4},
      {FreeNames::of("notes", "_", 1, 1), {"notes", "notes_1"}, 2},
      {{.stem = "project", .extension = ".kiv.zip", .separator = " ", .first_number = 2, .last_number = 3},
       {"project.kiv.zip", "project 2.kiv.zip", "project 3.kiv.zip"},
       3},
      {{.stem = "one", .extension = ".png", .separator = "_", .first_number = 5, .last_number = 4}, {"one.png"}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.names.count(), c.count) << c.first[0];
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(c.names.name(i), c.first[i]) << c.first[0];
  }
  FreeNames fitted = FreeNames::of(long_stem + "\xc3\xa9.png", "_", 1);
  // 300 letters, 2 bytes for the accented character, 4 for ".png" and 2 for "_1" make 308.
  EXPECT_EQ(fitted.name(1).size(), 300u + 2 + 4 + 2);  // whole unless asked
  fitted.fit_to_name_limit = true;
  // The limit is 255 bytes for the whole name: 251 + 4 here, and 248 + 3 + 4 with "_12" below. The
  // stem is cut, never the number or the extension.
  EXPECT_EQ(fitted.name(0), std::string(251, 'a') + ".png");
  EXPECT_EQ(fitted.name(12), std::string(248, 'a') + "_12.png");
  // "_1.png" leaves 249 bytes for a 250-byte stem. A cut there would fall inside the two-byte
  // character, so the whole character goes and 248 remain.
  fitted.stem = std::string(248, 'a') + "\xc3\xa9";  // the cut never splits a character
  EXPECT_EQ(fitted.name(1), std::string(248, 'a') + "_1.png");
}

// A name is claimed only by an operation that refuses a taken one, so a file
// that appears under the chosen name just before the claim is never replaced;
// a dangling link holds its name too; a full series answers nothing.
TEST(FreeNames, ClaimsNeverReplaceWhatAppearsAndEndWithTheSeries) {
  test::TempDir dir{"free-names"};
  fs::create_directories(dir / "to");
  test::spit(dir / "from.png", "mine");
  std::vector<fs::path> attempts;
  // The hook runs after a name is chosen and before it is claimed, the moment at which another
  // program could take it.
  const auto moved =
      move_to_free_name(dir / "from.png", dir / "to", FreeNames::of("shot.png", " ", 2), [&](const fs::path& target) {
        attempts.push_back(target);
        // Another program writes each of the first two names right after we chose it.
        if (attempts.size() <= 2) test::spit(target, "theirs");
      });
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir / "to" / "shot 3.png");
  // Each name is tried once and in order; a name lost to another writer is not tried again.
  EXPECT_EQ(attempts, (std::vector<fs::path>{dir / "to" / "shot.png", dir / "to" / "shot 2.png", *moved}));
  EXPECT_EQ(test::slurp(dir / "to" / "shot.png"), "theirs");
  EXPECT_EQ(test::slurp(dir / "to" / "shot 2.png"), "theirs");
  EXPECT_EQ(test::slurp(*moved), "mine");
  EXPECT_FALSE(fs::exists(dir / "from.png"));

  // Created exclusively: never through a link, dangling or not.
  fs::create_symlink(dir / "nowhere", dir / "to" / "out.png");
  // Neither link's target exists, so a check that followed links would call both names free.
  fs::create_symlink(dir / "from-target", dir / "to" / "out_1.png");
  const FreeNames outs = FreeNames::of("out.png", "_", 1, 2);
  EXPECT_EQ(first_free_name(dir / "to", outs), dir / "to" / "out_2.png");
  // The first two names are held by links, so out_2.png is the only one left to create.
  auto created = create_at_free_name(dir / "to", outs, 0640);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->first, dir / "to" / "out_2.png");
  EXPECT_TRUE(created->second.valid());
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The kernel removes the umask's bits from the requested mode: 0640 stays 0640 under 022 and
  // becomes 0600 under 077.
  EXPECT_EQ(mode_of(created->first) & 0777, 0640u & ~mask);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_FALSE(fs::exists(dir / "from-target"));
  // out_2.png now exists, so all three names are taken and the answer is empty rather than an
  // error.
  EXPECT_FALSE(create_at_free_name(dir / "to", outs));
  EXPECT_EQ(first_free_name(dir / "to", outs), dir / "to" / "out.png");  // all taken: the plain name
  test::spit(dir / "again.png", "again");
  EXPECT_FALSE(move_to_free_name(dir / "again.png", dir / "to", outs));
  // A move that finds no free name leaves its source where it was.
  EXPECT_EQ(test::slurp(dir / "again.png"), "again");

  // Any other failure ends the search with its own error.
  EXPECT_THROW(create_at_free_name(dir / "missing", outs), FileNotFoundError);
}

}  // namespace
}  // namespace tessary::core
