#include "core/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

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
      FAIL();
    } catch (const std::exception& error) {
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
      EXPECT_EQ(std::string(error.what()).rfind("open /x: ", 0), 0u);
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

}  // namespace
}  // namespace tessary
