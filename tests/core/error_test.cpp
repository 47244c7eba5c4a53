/*
 * Checks that an error reports the right kind name and keeps its message, and that an errno value
 * decides the kind, text and file name an OS failure is raised with. The tests are tables walked
 * by a loop: a row throws, FAIL() catches the case where nothing was thrown, and the handler
 * inspects the error. A full disk has its own test because its message leaves the path out.
 */
#include "core/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/disk_full.hpp"

namespace tessary {
namespace {

TEST(Errors, KindsNameTheirClassAndKeepTheMessage) {
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { throw ValueError("bad"); }, "ValueError"},
      {[] { throw TypeError("bad"); }, "TypeError"},
      {[] { throw KeyError("bad"); }, "KeyError"},
      {[] { throw RuntimeError("bad"); }, "RuntimeError"},
      {[] { throw OSError("bad"); }, "OSError"},
      {[] { throw PermissionError("bad"); }, "PermissionError"},
      {[] { throw FileNotFoundError("bad"); }, "FileNotFoundError"},
      {[] { throw TimeoutError("bad"); }, "TimeoutError"},
      {[] { throw ConnectionError("bad"); }, "ConnectionError"},
      {[] { throw std::out_of_range("bad"); }, "RuntimeError"},
  };
  for (const auto& [raise, kind] : cases) {
    try {
      raise();
      // FAIL() returns from the test function, so a row that does not throw ends the whole table.
      FAIL();
    } catch (const std::exception& error) {
      // The kind is found through the std::exception base; std::out_of_range has no row name of
      // its own and is reported as RuntimeError.
      EXPECT_EQ(error_kind_of(error), kind);
      EXPECT_STREQ(error.what(), "bad");
    }
  }
}

TEST(Errors, ErrnoPicksTheOsErrorKind) {
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT, "FileNotFoundError"}, {EACCES, "PermissionError"},       {EPERM, "PermissionError"},
      {ETIMEDOUT, "TimeoutError"},   {ECONNREFUSED, "ConnectionError"}, {ENOSPC, "OSError"},
  };
  for (const auto& [number, kind] : cases) {
    try {
      raise_os_error(number, "open /x");
      FAIL();
    } catch (const OSError& error) {
      EXPECT_EQ(error.kind(), kind);
      EXPECT_EQ(error.error_number(), number);
      // ENOSPC is the one row whose message does not begin with the action text. rfind(text, 0)
      // can match only at position 0, so it is a starts-with test.
      if (!is_disk_full_error(number)) {
        EXPECT_EQ(std::string(error.what()).rfind("open /x: ", 0), 0u);
      }
      EXPECT_EQ(error.filename(), "");
    }
    // The file a failure concerns travels beside the message.
    try {
      raise_os_error(number, "open /x", "/x");
      FAIL();
    } catch (const OSError& error) {
      EXPECT_EQ(error.kind(), kind);
      EXPECT_EQ(error.filename(), "/x");
    }
  }
}

// A write the disk refuses says so in the user's words, without the path
// (which stays with the error for the logs); other failures keep theirs.
TEST(Errors, AFullDiskIsSaidPlainlyWithoutThePath) {
  const std::string path = "/home/someone/.cache/Kiv/cache/previews/storyboard_export_1.pdf";
  for (const int number : {ENOSPC, EDQUOT, EFBIG}) {
    try {
      raise_os_error(number, "copy " + path, path);
      FAIL();
    } catch (const OSError& error) {
      EXPECT_EQ(error.kind(), std::string("OSError"));
      EXPECT_EQ(error.what(), std::string(DISK_FULL_MESSAGE)) << number;
      EXPECT_EQ(error.error_number(), number);
      EXPECT_EQ(error.filename(), path);
    }
  }
  // 0 is no error number at all, yet it still raises an OSError that keeps the path.
  for (const int number : {EIO, EROFS, EACCES, 0}) {
    EXPECT_FALSE(is_disk_full_error(number)) << number;
    try {
      raise_os_error(number, "write " + path);
      FAIL();
    } catch (const OSError& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << number;
    }
  }
}

}  // namespace
}  // namespace tessary
