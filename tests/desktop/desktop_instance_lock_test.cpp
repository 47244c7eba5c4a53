// The instance lock: where the support folder is, the lock file's bytes and
// modes, who a refused launch names as the owner, and that the file stays.
#include "desktop/desktop_instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::desktop {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(DesktopSupportRoot, FollowsTheProfileAndTheDataHome) {
  struct Case {
    std::optional<fs::path> data_root;
    storage::EnvironmentMap environment;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {fs::path("/x"), {{"XDG_DATA_HOME", "/d"}}, "/x/Desktop Support"},
      {std::nullopt, {{"XDG_DATA_HOME", "/d"}}, "/d/Kiv"},
      {std::nullopt, {}, "/h/.local/share/Kiv"},
      {std::nullopt, {{"XDG_DATA_HOME", ""}}, "/h/.local/share/Kiv"},
      {std::nullopt, {{"XDG_DATA_HOME", "relative/data"}}, "/h/.local/share/Kiv"},
      {std::nullopt, {{"XDG_DATA_HOME", "./data"}}, "/h/.local/share/Kiv"},
      {std::nullopt, {{"XDG_DATA_HOME", "~/data"}}, "/h/data/Kiv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_support_root(c.data_root, fs::path("/h"), &c.environment), c.expected) << c.expected;
  }
}

TEST(DesktopInstanceLock, WritesItsIdBehindByteZeroAndKeepsTheFile) {
  test::TempDir dir;
  const fs::path support = dir.path() / "a" / "Kiv";
  const std::string mine = "0" + std::to_string(::getpid()) + "\n";
  {
    const DesktopInstanceLock lock = desktop_instance_lock(support);
    EXPECT_EQ(lock.path(), support / "desktop-instance.lock");
    EXPECT_EQ(test::slurp(lock.path()), mine);
    EXPECT_EQ(mode_of(support), 0700u);
    EXPECT_EQ(mode_of(lock.path()), 0600u);
    // Another descriptor is another owner, even in this process.
    try {
      (void)desktop_instance_lock(support);
      ADD_FAILURE() << "the second lock was taken";
    } catch (const DesktopAlreadyRunningError& error) {
      EXPECT_STREQ(error.what(), "Kiv is already open for this user.");
      EXPECT_EQ(error.owner_pid(), ::getpid());
    }
  }
  // Released, never deleted; a crashed owner's id is replaced, byte 0 kept.
  EXPECT_EQ(test::slurp(support / "desktop-instance.lock"), mine);
  test::spit(support / "desktop-instance.lock", "0999999999\n");
  ::chmod(support.c_str(), 0755);
  ::chmod((support / "desktop-instance.lock").c_str(), 0644);
  {
    const DesktopInstanceLock lock = desktop_instance_lock(support);
    EXPECT_EQ(test::slurp(lock.path()), mine);
    EXPECT_EQ(mode_of(support), 0700u);
    EXPECT_EQ(mode_of(lock.path()), 0600u);
  }
}

TEST(DesktopInstanceLock, AnOwnerIsNamedOnlyByAtMostTenDigits) {
  struct Case {
    std::string bytes;
    std::optional<long long> owner;
  };
  const std::vector<Case> cases = {
      {"0abc", std::nullopt},
      {"0123456789012", std::nullopt},  // twelve digits
      {"01234567890", 1234567890},      // ten digits
      {"0", std::nullopt},              // nothing behind byte 0
      {"", std::nullopt},               // an empty file gets its byte 0 first
      {"0 \t42\n", 42},
      {"04 2\n", std::nullopt},
      {"0-42\n", std::nullopt},
  };
  test::TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const fs::path support = dir.path() / std::to_string(i++);
    fs::create_directories(support);
    const fs::path path = support / "desktop-instance.lock";
    test::spit(path, c.bytes);
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    try {
      (void)desktop_instance_lock(support);
      ADD_FAILURE() << "the lock was taken";
    } catch (const DesktopAlreadyRunningError& error) {
      EXPECT_EQ(error.owner_pid(), c.owner);
    }
    ::close(held);
    // The refused launch changed nothing but an empty file's byte 0.
    EXPECT_EQ(test::slurp(path), c.bytes.empty() ? "0" : c.bytes);
  }
}

TEST(DesktopInstanceLock, OtherFailuresPassOnUnchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  test::TempDir dir;
  const fs::path support = dir.path() / "Kiv";
  fs::create_directories(support);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(support.c_str(), 0700);
  // Another user may not even open the lock file: no "already open" there.
  const test::Outcome outcome = test::outcome_as_unprivileged([&] { (void)desktop_instance_lock(support); });
  EXPECT_EQ(outcome.kind, "PermissionError") << outcome.message;
}

}  // namespace
}  // namespace tessary::desktop
