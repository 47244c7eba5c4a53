/*
 * Drives the completion notifier through recording callbacks, through an attached window whose
 * loop is a plain vector of posted steps, and through libnotify with and without a session bus.
 * Without a window a call reads the settings, tries delivery and turns to the fallback when
 * delivery refuses or throws. After attach, a call only queues the notification, and running the
 * posted step delivers it together with a click action. The bus tests alter process-wide
 * environment variables, so the one without a bus works in a child process, while the other points
 * this process at a private service.
 */
#include "desktop/desktop_notifier.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/notification_stand_in.hpp"

extern char** environ;

namespace tessary::desktop {
namespace {

using namespace std::chrono_literals;
using test::StandInNotificationService;

// One recorded delivery or fallback. Fallbacks fill just the two strings, so their sound stays
// false and means nothing.
struct Call {
  std::string first;
  std::string second;
  bool sound = false;
};

TEST(NativeCompletionNotifier, SettingsDecideDeliveryAndFailuresFallBack) {
  struct Case {
    const char* name;
    NotificationSettings settings;
    bool delivery_accepts;
    bool delivery_throws;
    bool expect_delivery;
    bool expect_fallback;
    bool expect_shown;  // the answer, with a fallback that shows nothing
  };
  // Settings are the on/off switch, then the sound switch. In "service broke" delivery is
  // attempted and throws, the fallback runs, and the answer is false because that fallback reports
  // showing nothing.
  const Case cases[] = {
      {"off", {false, true}, true, false, false, false, false},
      {"on with sound", {true, true}, true, false, true, false, true},
      {"on without sound", {true, false}, true, false, true, false, true},
      {"service refused", {true, true}, false, false, true, true, false},
      {"service broke", {true, false}, false, true, true, true, false},
  };
  for (const auto& c : cases) {
    std::vector<Call> deliveries;
    std::vector<Call> fallbacks;
    int reads = 0;
    NativeCompletionNotifier notifier(
        [&] {
          ++reads;
          return c.settings;
        },
        [&](const std::string& title, const std::string& message) {
          fallbacks.push_back({title, message});
          // With false here, a notifier that answered true merely because the fallback ran would
          // fail the two service rows.
          return false;
        },
        [&](const std::string& summary, const std::string& body, bool sound) {
          // Recorded before the throw, so expect_delivery means attempted, not shown.
          deliveries.push_back({summary, body, sound});
          if (c.delivery_throws) throw RuntimeError("bus gone");
          return c.delivery_accepts;
        });
    EXPECT_EQ(notifier("Tessary", "Render complete"), c.expect_shown) << c.name;
    // A second call shows that a refusal or a throw does not switch delivery off: the failing rows
    // need 2 attempts and 2 fallbacks.
    notifier("Tessary", "Job failed");
    EXPECT_EQ(reads, 2) << c.name;  // settings are read afresh for every notification
    ASSERT_EQ(deliveries.size(), c.expect_delivery ? 2u : 0u) << c.name;
    if (c.expect_delivery) {
      // Delivery gets "Kiv" as its summary whatever title the caller passed, while the fallback
      // gets the caller's "Tessary" unchanged.
      EXPECT_EQ(deliveries[0].first, "Kiv") << c.name;
      EXPECT_EQ(deliveries[0].second, "Render complete") << c.name;
      EXPECT_EQ(deliveries[1].second, "Job failed") << c.name;
      EXPECT_EQ(deliveries[0].sound, c.settings.notify_sound) << c.name;
    }
    ASSERT_EQ(fallbacks.size(), c.expect_fallback ? 2u : 0u) << c.name;
    if (c.expect_fallback) {
      EXPECT_EQ(fallbacks[0].first, "Tessary");
      EXPECT_EQ(fallbacks[0].second, "Render complete");
    }
  }
}

// With a window, the job's thread only hands the notification to the
// window's loop; the loop delivers it, and its default action presents the
// window. A copy of the notifier (the one the service holds) shares this.
TEST(NativeCompletionNotifier, WithAWindowTheLoopDeliversAndAClickPresentsIt) {
  // Captured by reference, so the setting can be flipped later without building a new notifier.
  bool on = true;
  NativeCompletionNotifier notifier(
      [&] {
        return NotificationSettings{on, false};
      },
      [](const std::string&, const std::string&) -> bool {
        ADD_FAILURE() << "no fallback with a window";
        return false;
      });
  // Copied before attach on purpose: the copy can reach the window only if both share their state,
  // not if attach fills in one object.
  const NativeCompletionNotifier service_copy = notifier;
  // Stands for the window's loop. A posted step does nothing until the test calls it, which
  // separates handing over from delivering.
  std::vector<std::function<void()>> posted;
  std::vector<Call> delivered;
  std::function<void()> click;
  int presented = 0;
  notifier.attach([&](std::function<void()> step) { posted.push_back(std::move(step)); }, [&] { ++presented; },
                  [&](const std::string& summary, const std::string& body, bool sound, std::function<void()> action) {
                    delivered.push_back({summary, body, sound});
                    // Kept so the test can play the user's click after delivery has returned.
                    click = std::move(action);
                    return true;
                  });
  // True here means accepted for the loop, since nothing has been delivered yet.
  EXPECT_TRUE(service_copy("Tessary", "Render complete"));
  EXPECT_TRUE(delivered.empty()) << "nothing is delivered on the job's thread";
  ASSERT_EQ(posted.size(), 1u);
  posted.front()();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, "Kiv");
  EXPECT_EQ(delivered[0].second, "Render complete");
  EXPECT_FALSE(delivered[0].sound);
  EXPECT_EQ(presented, 0);
  // Calling an empty std::function would throw, so the action is checked first.
  ASSERT_TRUE(click);
  click();
  EXPECT_EQ(presented, 1);
  // Presents the window directly, with no notification involved, and works through the const copy
  // too.
  service_copy.activate();
  EXPECT_EQ(presented, 2);
  // A burst wakes the loop once; its one step delivers them all, in order.
  EXPECT_TRUE(service_copy("Tessary", "Job failed"));
  EXPECT_TRUE(service_copy("Tessary", "Render complete"));
  // Two notifications raised the count from 1 to 2, not 3: the second joined the step that was
  // already waiting. Running that step takes the deliveries from 1 to 3.
  ASSERT_EQ(posted.size(), 2u);
  posted.back()();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[1].second, "Job failed");
  EXPECT_EQ(delivered[2].second, "Render complete");
  // A loop that never turns holds at most 64: the rest are dropped.
  int accepted = 0;
  // The first of the 65 posts one new step, which is why posted ends at 3. The 65th answers false
  // without running the fallback, which would fail the test.
  for (int i = 0; i < 65; ++i) accepted += service_copy("Tessary", "Render complete") ? 1 : 0;
  EXPECT_EQ(accepted, 64);
  EXPECT_EQ(posted.size(), 3u);
  // Off: nothing is handed over at all.
  on = false;
  EXPECT_FALSE(service_copy("Tessary", "Render complete"));
  EXPECT_EQ(posted.size(), 3u);
}

TEST(NativeCompletionNotifier, SettingsErrorsReachTheQueue) {
  // A throw from the settings reader reaches the caller, unlike a throw from delivery, which
  // becomes a fallback.
  NativeCompletionNotifier notifier([]() -> NotificationSettings { throw ValueError("Settings file is invalid"); });
  EXPECT_THROW(notifier("Tessary", "Render complete"), ValueError);
}

// With no session bus at all (a build machine), delivery fails quietly and
// the fallback runs. A child process keeps this process's bus state clean.
TEST(DesktopDelivery, NoSessionBusIsNotAnError) {
  // The threadsafe style starts the test binary again for the child instead of continuing from a
  // bare fork. Inside it, clearing the bus address is not enough, because GLib also looks for a
  // bus in XDG_RUNTIME_DIR and may launch one when DISPLAY is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code is the child's verdict: 0 needs both a fallback that ran and an answer of false.
  EXPECT_EXIT(
      {
        const auto empty_runtime = std::filesystem::temp_directory_path() / ("no-bus-" + std::to_string(::getpid()));
        std::filesystem::create_directories(empty_runtime);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("XDG_RUNTIME_DIR", empty_runtime.c_str(), 1);
        bool fell_back = false;
        NativeCompletionNotifier notifier([] { return NotificationSettings{}; },
                                          [&](const std::string&, const std::string&) {
                                            fell_back = true;
                                            return false;
                                          });
        const bool shown = notifier("Tessary", "Render complete");
        std::filesystem::remove_all(empty_runtime);
        std::exit(fell_back && !shown ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DesktopDelivery, ShowsAFreedesktopNotificationWithTheSoundSetting) {
  StandInNotificationService service;
  ASSERT_TRUE(service.ready()) << service.error();
  // Every libnotify call of this process goes to the private bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", service.address().c_str(), 1);

  bool sound = true;
  int fallbacks = 0;
  NativeCompletionNotifier notifier(
      [&] {
        return NotificationSettings{true, sound};
      },
      [&](const std::string&, const std::string&) {
        ++fallbacks;
        return false;
      });
  EXPECT_TRUE(notifier("Tessary", "Render complete"));
  sound = false;
  notifier("Tessary", "Render finished with 2 failed items");

  const auto received = service.wait_for_count(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].app, "Kiv");
  EXPECT_EQ(received[0].summary, "Kiv");
  EXPECT_EQ(received[0].body, "Render complete");
  // With sound on, a sound is named. With it off, the name is absent and suppression is requested
  // as well, so a service with a default sound of its own is also told to stay quiet.
  EXPECT_EQ(received[0].sound_name, "complete");
  EXPECT_FALSE(received[0].suppress_sound);
  EXPECT_EQ(received[1].body, "Render finished with 2 failed items");
  EXPECT_TRUE(received[1].sound_name.empty());
  EXPECT_TRUE(received[1].suppress_sound);
  EXPECT_EQ(fallbacks, 0);

  // With a window: the notification offers its default action, and a click
  // on it (the service's ActionInvoked) reaches the window's loop.
  bool presented = false;
  ASSERT_TRUE(deliver_desktop_notification_with_action("Kiv", "Render complete", true, [&] { presented = true; }));
  const auto offered = service.wait_for_count(3);
  ASSERT_EQ(offered.size(), 3u);
  // Actions travel as pairs of key and label; "default" is the key for a click on the notification
  // itself.
  EXPECT_EQ(offered[2].actions, (std::vector<std::string>{"default", "Show Kiv"}));
  EXPECT_TRUE(received[0].actions.empty());
  service.invoke_action("default");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // No window loop runs here, so the test turns the default main context itself. The iteration
  // does not block, which lets the deadline be checked, and the short sleep avoids spinning while
  // nothing is pending.
  while (!presented && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(presented);
}

}  // namespace
}  // namespace tessary::desktop
