#include "media/media_process_owner.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "media/media_process.hpp"
#include "support/test_support.hpp"

namespace tessary::media {
namespace {

using OwnerClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reads the child's standard output until `word` has arrived (the child is
// then past its set-up), at most 20 s.
void wait_for_child_word(MediaChild& child, const std::string& word) {
  std::string seen;
  const auto deadline = OwnerClock::now() + std::chrono::seconds(20);
  char buffer[256];
  while (seen.find(word) == std::string::npos && OwnerClock::now() < deadline) {
    const ssize_t got = ::read(child.output_descriptor(), buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_NE(seen.find(word), std::string::npos) << seen;
}

TEST(MediaProcessOwner, ACloseWithoutChildrenFencesUntilAborted) {
  MediaProcessOwner owner;
  EXPECT_FALSE(owner.close_certified());
  EXPECT_TRUE(owner.prepare_close());
  EXPECT_TRUE(owner.close_certified());
  const auto refused = test::outcome_of([&] { owner.spawn({"/bin/true"}); });
  EXPECT_EQ(refused.kind, "RuntimeError");
  EXPECT_EQ(refused.message, "Kiv is closing. Local media work cannot start.");
  owner.abort_close();
  EXPECT_FALSE(owner.close_certified());
  const MediaChildRef child = owner.spawn({"/bin/true"});
  child->wait();
  owner.release(child);
  EXPECT_FALSE(owner.work_active());
}

TEST(MediaProcessOwner, AReleasedRunningChildStaysTrackedUntilItExits) {
  MediaProcessOwner owner;
  const MediaChildRef child = owner.spawn({"/bin/sleep", "0.3"}, {.output = ChildStream::NONE});
  owner.release(child);
  EXPECT_TRUE(owner.work_active());
  child->wait();
  EXPECT_FALSE(owner.work_active());  // exited, not yet released: no longer work
  owner.prepare_close(milliseconds(0), milliseconds(0));
  EXPECT_TRUE(owner.close_certified());
  owner.abort_close();
  // Signals after the reaping go nowhere.
  child->terminate();
  child->kill();
  EXPECT_EQ(child->exit_code(), 0);
}

TEST(MediaProcessOwner, AChildIgnoringTerminateIsKilledAtTheDeadline) {
  // An ignored signal stays ignored across exec, so `sleep` ignores SIGTERM.
  const MediaChildRef child =
      spawn_media_process({"/bin/sh", "-c", "trap '' TERM; echo ready; exec /bin/sleep 30"}, {});
  wait_for_child_word(*child, "ready");
  const auto started = OwnerClock::now();
  EXPECT_TRUE(prepare_owned_media_close());
  const auto took = OwnerClock::now() - started;
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(3100));
  EXPECT_TRUE(owned_media_close_certified());
  EXPECT_TRUE(child->poll());  // reaped
  EXPECT_EQ(child->signal(), SIGKILL);
  EXPECT_EQ(test::message_of([] { run_media_process({"/bin/true"}); }),
            "Kiv is closing. Local media work cannot start.");
  abort_owned_media_close();
  EXPECT_FALSE(owned_media_close_certified());
  EXPECT_EQ(run_media_process({"/bin/echo", "again"}).output, "again\n");
}

TEST(MediaProcessOwner, ASpawnAdmittedBeforeTheCloseIsStoppedWhenItArrives) {
  MediaProcessOwner owner;
  std::promise<void> entered;
  std::promise<void> go_on;
  std::shared_future<void> may_create = go_on.get_future().share();
  MediaChildRef created;
  std::thread spawner([&] {
    created = owner.spawn({"/bin/sleep", "30"}, {.output = ChildStream::NONE, .error = ChildStream::NONE},
                          [&](const std::vector<std::string>& argv, const MediaSpawnOptions& options) {
                            entered.set_value();
                            may_create.wait();
                            return MediaChild::start(argv, options);
                          });
  });
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { return owner.prepare_close(); });
  // The close waits for the spawn in progress, and refuses new ones.
  EXPECT_EQ(closing.wait_for(milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(owner.work_active());
  EXPECT_FALSE(owner.close_certified());
  EXPECT_EQ(test::message_of([&] { owner.spawn({"/bin/true"}); }), "Kiv is closing. Local media work cannot start.");
  go_on.set_value();
  spawner.join();
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  EXPECT_TRUE(owner.close_certified());
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->poll());
  EXPECT_EQ(created->signal(), SIGTERM);
}

TEST(MediaProcessOwner, AFailedCreationIsNoLongerInProgress) {
  MediaProcessOwner owner;
  EXPECT_EQ(test::outcome_of([&] { owner.spawn({"/nonexistent/ffmpeg"}); }).kind, "OSError");
  EXPECT_FALSE(owner.work_active());
  EXPECT_TRUE(owner.prepare_close(milliseconds(0), milliseconds(0)));
}

// A child stays alive when the thread that asked for it ends (the kernel ties
// the parent-death signal to the creating thread), and dies with its
// service's process.
TEST(MediaProcessOwner, AChildOutlivesTheThreadThatAskedForIt) {
  MediaProcessOwner owner;
  MediaChildRef child;
  std::thread asker([&] { child = owner.spawn({"/bin/sh", "-c", "echo ready; exec /bin/sleep 30"}, {}); });
  asker.join();
  wait_for_child_word(*child, "ready");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(child->poll()) << "the child died with the thread that asked for it";
  child->kill();
  child->wait();
  EXPECT_EQ(child->signal(), SIGKILL);
  owner.release(child);
}

// Reaps `pid`, a child of this process, once it has ended: false when it
// still runs after `timeout`.
bool reaped_within(pid_t pid, milliseconds timeout, int* status) {
  const auto deadline = OwnerClock::now() + timeout;
  while (OwnerClock::now() < deadline) {
    const pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

TEST(MediaProcessOwner, ChildrenDieWithAServiceKilledBySigkill) {
  // This test reaps the orphans itself, so it can see how each one ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    // The "service": a child spawned from a thread that has ended since.
    ::close(report[0]);
    MediaChildRef child;
    std::thread([&] { child = spawn_media_process({"/bin/sleep", "30"}, {.output = ChildStream::NONE}); }).join();
    const pid_t pid = child->pid();
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) std::_Exit(2);
    ::pause();
    std::_Exit(0);
  }
  ::close(report[1]);
  pid_t media = -1;
  ASSERT_EQ(::read(report[0], &media, sizeof media), static_cast<ssize_t>(sizeof media));
  ::close(report[0]);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  const auto killed = OwnerClock::now();
  int media_status = 0;
  const bool ended = reaped_within(media, milliseconds(1000), &media_status);
  if (!ended) ::kill(media, SIGKILL), ::waitpid(media, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << "the media child outlived its killed service";
  EXPECT_LT(OwnerClock::now() - killed, milliseconds(1000));
  EXPECT_TRUE(WIFSIGNALED(media_status));
  EXPECT_EQ(WTERMSIG(media_status), SIGKILL);
}

// Stopping a child stops what it started: it leads a process group of its own.
TEST(MediaProcessOwner, StoppingAChildStopsItsProcessGroup) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  MediaProcessOwner owner;
  const MediaChildRef child = owner.spawn({"/bin/sh", "-c", "/bin/sleep 30 & echo $!; wait"}, {});
  std::string seen;
  char buffer[64];
  while (seen.find('\n') == std::string::npos) {
    const ssize_t got = ::read(child->output_descriptor(), buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  const pid_t grandchild = static_cast<pid_t>(std::atoi(seen.c_str()));
  ASSERT_GT(grandchild, 0) << seen;
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(::getpgid(grandchild), child->pid());
  EXPECT_TRUE(owner.prepare_close(milliseconds(2000), milliseconds(1000)));
  // The shell reaps the grandchild when it ends first; else it comes to
  // this process, which reaps it.
  bool ended = false;
  for (const auto deadline = OwnerClock::now() + milliseconds(2000); !ended && OwnerClock::now() < deadline;) {
    ::waitpid(grandchild, nullptr, WNOHANG);
    ended = ::kill(grandchild, 0) != 0 && errno == ESRCH;
    if (!ended) std::this_thread::sleep_for(milliseconds(5));
  }
  if (!ended) ::kill(grandchild, SIGKILL), ::waitpid(grandchild, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(ended) << "the grandchild outlived the stop";
}

}  // namespace
}  // namespace tessary::media
