#include "core/file_primitives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;

using test::mode_of;
using test::slurp;
using test::try_lock;

class FilePrimitivesTest : public ::testing::Test {
 protected:
  fs::path make_file(const std::string& name, const std::string& content = "x", unsigned mode = 0644) {
    const fs::path path = dir_ / name;
    test::spit(path, content);
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::vector<std::string> names() const { return test::entry_names(dir_); }

  test::TempDir temp_{"tessary-files"};
  fs::path dir_ = temp_.path();
};

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(FilePrimitivesTest, WindowsPlatformsChangeNothingAndNeverFail) {
  const fs::path file = make_file("f.txt", "x", 0644);
  const fs::path missing = dir_ / "missing" / "file";
  for (const char* platform : {"win32", "windows", "win"}) {
    SCOPED_TRACE(platform);
    EXPECT_TRUE(is_windows_platform(platform));
    EXPECT_NO_THROW(restrict_file_to_owner(file, platform, false, false));
    EXPECT_NO_THROW(restrict_file_to_owner(missing, platform));
    EXPECT_NO_THROW(restrict_directory_to_owner(missing, platform));
    EXPECT_NO_THROW(sync_directory_if_supported(missing, platform));
    EXPECT_EQ(mode_of(file), 0644u);
  }
  EXPECT_FALSE(is_windows_platform(""));
  EXPECT_FALSE(is_windows_platform("darwin"));
}

TEST_F(FilePrimitivesTest, OwnerOnlyModesOnPathsAndDescriptors) {
  struct Case {
    const char* platform;
    bool writable;
    unsigned expected;
  };
  const Case cases[] = {{"", true, 0600}, {"", false, 0400}, {"linux", true, 0600},
                        {"darwin", false, 0400}, {"linux", false, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.writable ? " writable" : " read-only"));
    const fs::path by_path = make_file("path.txt", "x", 0666);
    restrict_file_to_owner(by_path, c.platform, false, c.writable);
    EXPECT_EQ(mode_of(by_path), c.expected);
    EXPECT_TRUE(fs::is_regular_file(by_path));

    const fs::path by_fd = make_file("fd.txt", "x", 0666);
    UniqueFd fd = open_file(by_fd, O_RDONLY);
    restrict_file_to_owner(fd.get(), c.platform, false, c.writable);
    EXPECT_EQ(mode_of(by_fd), c.expected);
    fs::remove(by_path);
    fs::remove(by_fd);
  }
  fs::create_directory(dir_ / "folder");
  ::chmod((dir_ / "folder").c_str(), 0755);
  restrict_directory_to_owner(dir_ / "folder", "linux");
  EXPECT_EQ(mode_of(dir_ / "folder"), 0700u);
}

TEST_F(FilePrimitivesTest, SymbolicLinkTargetKeepsItsModeUnlessFollowed) {
  const fs::path target = make_file("target.txt", "x", 0644);
  const fs::path link = dir_ / "link.txt";
  fs::create_symlink(target, link);
  try {
    restrict_file_to_owner(link, "linux", false, true);
  } catch (const OSError&) {
    // Linux cannot change a link's own mode; failing is the documented answer.
  }
  EXPECT_EQ(mode_of(target), 0644u);
  restrict_file_to_owner(link, "linux", true, false);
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
  const fs::path deep = dir_ / "a" / "b" / "c";
  create_private_directories(deep);
  for (const fs::path& level : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_EQ(mode_of(level), 0700u) << level;
  ::chmod(deep.c_str(), 0755);
  create_private_directories(deep);  // existing: only the mode is set again
  EXPECT_EQ(mode_of(deep), 0700u);
}

TEST_F(FilePrimitivesTest, EveryDescriptorIsCloseOnExec) {
  UniqueFd plain = open_file(make_file("plain.txt"), O_RDONLY);
  UniqueFd lock = open_lock_file(dir_ / "new.lock");
  TemporaryFile temporary = create_temporary_file(dir_, ".t.", ".tmp");
  EXPECT_TRUE(close_on_exec(plain.get()));
  EXPECT_TRUE(close_on_exec(lock.get()));
  EXPECT_TRUE(close_on_exec(temporary.fd.get()));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "new.lock"));
}

TEST_F(FilePrimitivesTest, LockFilesThatAreLinksAreRefused) {
  fs::create_symlink(dir_ / "elsewhere", dir_ / "linked.lock");
  EXPECT_THROW(open_lock_file(dir_ / "linked.lock"), OSError);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(FilePrimitivesTest, LocksExcludeEachOtherAcrossDescriptorsOfOneProcess) {
  struct Case {
    bool held_exclusive;
    bool wanted_exclusive;
    bool granted;
  };
  const Case cases[] = {{false, false, true}, {false, true, false}, {true, false, false}, {true, true, false}};
  const fs::path lock_path = dir_ / "a.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held_exclusive << " wanted " << c.wanted_exclusive);
    // Through PathLock (a descriptor per holder) ...
    PathLock held(lock_path, c.held_exclusive);
    EXPECT_EQ(try_lock(lock_path, c.wanted_exclusive), c.granted ? 0 : EWOULDBLOCK);
    held.release();
    EXPECT_EQ(try_lock(lock_path, true), 0);

    // ... and through file_lock on two descriptors of the same file.
    UniqueFd first = open_lock_file(lock_path);
    UniqueFd second = open_lock_file(lock_path);
    FileLock outer = file_lock(first.get(), c.held_exclusive);
    if (c.granted) {
      FileLock inner = file_lock(second.get(), c.wanted_exclusive, false);
      EXPECT_TRUE(inner.held());
    } else {
      try {
        FileLock inner = file_lock(second.get(), c.wanted_exclusive, false);
        ADD_FAILURE() << "lock granted while held elsewhere";
      } catch (const OSError& error) {
        EXPECT_EQ(error.error_number(), EWOULDBLOCK);
        EXPECT_STREQ(error.kind(), "OSError");
      }
    }
  }
}

TEST_F(FilePrimitivesTest, BlockingExclusiveLockWaitsForRelease) {
  const fs::path lock_path = dir_ / "wait.lock";
  PathLock shared(lock_path, false);
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    PathLock exclusive(lock_path, true);
    saw_release = released.load();
    exclusive.release();
  });
  while (!started) std::this_thread::yield();
  released = true;
  shared.release();
  waiter.join();
  EXPECT_TRUE(saw_release);
}

TEST_F(FilePrimitivesTest, LeavingTheScopeByAnErrorReleasesTheLock) {
  const fs::path lock_path = dir_ / "scope.lock";
  try {
    PathLock held(lock_path, true);
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(try_lock(lock_path, true), 0);

  UniqueFd fd = open_lock_file(lock_path);
  try {
    FileLock held = file_lock(fd.get(), true);
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(try_lock(lock_path, true), 0);
}

TEST_F(FilePrimitivesTest, FailedReleaseIsReportedByRelease) {
  const fs::path lock_path = dir_ / "bad.lock";
  const int fd = open_lock_file(lock_path).release();
  FileLock held = file_lock(fd, true);
  ASSERT_EQ(::close(fd), 0);  // the descriptor disappears behind the lock's back
  EXPECT_THROW(held.release(), OSError);
  EXPECT_FALSE(held.held());
  EXPECT_NO_THROW(held.release());
}

TEST_F(FilePrimitivesTest, LockHeldByAnotherProcessExcludesUntilItEnds) {
  const fs::path lock_path = dir_ / "process.lock";
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    try {
      PathLock held(lock_path, true);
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
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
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
  const fs::path target = make_file("doc.json", "old", 0644);
  write_file_atomic(target, "{\"a\": 1}\n");
  EXPECT_EQ(slurp(target), "{\"a\": 1}\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"doc.json"});

  AtomicWriteOptions read_only;
  read_only.writable = false;
  read_only.sync_directory = false;
  write_file_atomic(dir_ / "fresh.bin", std::string("\0\1\2", 3), read_only);
  EXPECT_EQ(slurp(dir_ / "fresh.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(mode_of(dir_ / "fresh.bin"), 0400u);
}

TEST_F(FilePrimitivesTest, AtomicWriteUsesTheRequestedTemporaryName) {
  AtomicWriteOptions options;
  options.temp_prefix = "config.";
  options.temp_suffix = ".tmp";
  fs::path seen;
  write_file_atomic_from(
      dir_ / "config.json",
      [&](const fs::path& temporary) {
        seen = temporary;
        EXPECT_TRUE(fs::is_regular_file(temporary));
        EXPECT_EQ(fs::file_size(temporary), 0u);
        std::ofstream(temporary, std::ios::binary) << "{}";
      },
      options);
  EXPECT_EQ(seen.parent_path(), dir_);
  const std::string name = seen.filename().string();
  EXPECT_TRUE(name.starts_with("config.") && name.ends_with(".tmp")) << name;
  EXPECT_GT(name.size(), std::string("config..tmp").size());
  EXPECT_EQ(slurp(dir_ / "config.json"), "{}");
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});

  fs::path default_name;
  write_file_atomic_from(dir_ / "doc.txt", [&](const fs::path& temporary) { default_name = temporary; });
  EXPECT_TRUE(default_name.filename().string().starts_with(".doc.txt."));
}

TEST_F(FilePrimitivesTest, FailedAtomicWritesLeaveNoTemporaryFileAndKeepTheTarget) {
  const fs::path target = make_file("keep.txt", "original", 0600);
  EXPECT_THROW(write_file_atomic_with(target,
                                      [](int fd) {
                                        write_all(fd, "partial");
                                        throw std::runtime_error("encoder failed");
                                      }),
               std::runtime_error);
  EXPECT_THROW(write_file_atomic_from(target, [](const fs::path& temporary) { fs::remove(temporary); }),
               RuntimeError);
  EXPECT_THROW(write_file_atomic_from(target,
                                      [&](const fs::path& temporary) {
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

TEST_F(FilePrimitivesTest, ReadFileHonoursLinksAndLimits) {
  const fs::path file = make_file("data.bin", "0123456789");
  fs::create_symlink(file, dir_ / "link.bin");
  EXPECT_EQ(read_file(file), "0123456789");
  EXPECT_EQ(read_file(dir_ / "link.bin"), "0123456789");
  EXPECT_THROW(read_file(dir_ / "link.bin", false), OSError);
  EXPECT_THROW(read_file(file, true, 9), ValueError);
  EXPECT_EQ(read_file(file, true, 10), "0123456789");
}

}  // namespace
}  // namespace tessary::core
