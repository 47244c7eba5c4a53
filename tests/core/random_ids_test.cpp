/*
 * Checks the shape of random ids, that repeated calls do not collide, and that a parent and its
 * forked child draw different values.
 */
#include "core/random_ids.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::core {
namespace {

TEST(RandomIds, FormsAndVersion4Bits) {
  const auto hex32 = ::testing::MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const auto text = ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string a = random_uuid4_hex();
    const std::string b = random_uuid4_text();
    EXPECT_THAT(a, hex32);
    EXPECT_THAT(b, text);
    seen.insert(a);
    seen.insert(b);
  }
  // Two ids in each of 200 rounds make 400 entries, so a single repeat would shrink the set.
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_EQ(random_hex(0), "");
  EXPECT_EQ(random_hex(3).size(), 6u);
}

TEST(RandomIds, AForkedChildNeverRepeatsItsParentsNextValue) {
  (void)random_uuid4_hex();  // this thread now holds random bytes it has not handed out
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string value = random_uuid4_hex();
    // The child reports through its exit status, because a test failure recorded in its own memory
    // would not reach the parent.
    const bool written = ::write(pipe_fds[1], value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string from_child;
  char buffer[64];
  // Reading ends when no write end is left open, so without the parent's close above this loop
  // would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) from_child.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(from_child.size(), 32u);
  EXPECT_NE(from_child, random_uuid4_hex());
}

}  // namespace
}  // namespace tessary::core
