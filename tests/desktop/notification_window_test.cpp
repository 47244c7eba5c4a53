// Completion notifications of the program's real window, on a virtual
// display and the test's private session bus: a stand-in notification
// service owns org.freedesktop.Notifications there, and `dbus-monitor`
// watches what reaches the bus.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_launch.hpp"
#include "support/notification_stand_in.hpp"
#include "support/program_launch.hpp"
#include "support/test_support.hpp"
#include "support/window_session.hpp"

namespace tessary::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Launch = test::DesktopLaunch;
using test::LaunchDisplay;
using test::PageRecorder;

// `dbus-monitor` on the session bus at `address`, watching Notify calls.
class NotifyMonitor {
 public:
  NotifyMonitor(const fs::path& folder, const std::string& address)
      : monitor_(
            "/usr/bin/dbus-monitor", folder,
            {"--address", address, "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"}) {}

  // Waits at most 60 s until the monitor watches: the bus then tells it
  // that it lost its own name.
  bool watching() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (monitor_.read_rest(std::chrono::milliseconds(200)).find("member=NameLost") != std::string::npos) return true;
    }
    return false;
  }
  // The first five arguments of each Notify seen: app, replaces id, icon,
  // summary, body, as dbus-monitor prints them.
  std::vector<std::vector<std::string>> calls() {
    const std::string text = monitor_.read_rest(std::chrono::milliseconds(200));
    std::vector<std::vector<std::string>> calls;
    std::size_t at = 0;
    while ((at = text.find("member=Notify\n", at)) != std::string::npos) {
      at += 14;
      std::vector<std::string> arguments;
      std::size_t line = at;
      while (arguments.size() < 5 && line < text.size()) {
        const std::size_t end = text.find('\n', line);
        if (end == std::string::npos) break;
        std::string argument = text.substr(line, end - line);
        argument.erase(0, argument.find_first_not_of(' '));
        arguments.push_back(argument);
        line = end + 1;
      }
      calls.push_back(std::move(arguments));
    }
    return calls;
  }
  // Waits at most `limit` until `count` calls were seen.
  bool wait_calls(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto seen = calls();
      if (seen.size() >= count && seen.back().size() == 5) return true;
    }
    return false;
  }

 private:
  test::ProgramLaunch monitor_;
};

using NotificationWindow = test::InstalledWindowTest;

// A real render ends with notifications off, then one with them on: only
// the second reaches the bus, as app and summary "Kiv" with the body
// "Render complete". Clicking it (ActionInvoked "default") brings the
// hidden window back.
TEST_F(NotificationWindow, AFinishedJobNotifiesOnlyWhenAskedAndItsClickPresentsTheWindow) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr) << "runs on a session bus of its own (dbus-run-session)";
  test::StandInNotificationService service{std::string(bus)};
  ASSERT_TRUE(service.ready()) << service.error();
  test::TempDir dir;
  const test::FolderReleased released(dir.path());
  NotifyMonitor monitor(dir.path() / "monitor", bus);
  ASSERT_TRUE(monitor.watching());
  const fs::path data = dir.path() / "data";
  // The real ffmpeg: a quick render of the clip.
  const test::SlowRender render = test::prepare_slow_render(dir.path(), data);
  PageRecorder recorder;
  program_->serve_page(recorder, "rgb(30, 30, 90)",
                       R"JS(
  const post = (path, body) => fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                            body: JSON.stringify(body)});
  const render = async () => {
    const run = await (await post('/api/run', )JS" +
                           render.graph.dump() + R"JS()).json();
    // The stream ends with the job, after its notification was handed over.
    const events = await (await fetch('/api/jobs/' + run.job_id + '/events')).text();
    return events.includes('event: done');
  };
  await post('/api/config', {notify_on_finish: false});
  const quiet = await render();
  await post('/api/config', {notify_on_finish: true});
  const told = await render();
  report('/rendered', {quiet, told});
)JS");
  Launch launch(dir.path(), test::profile_arguments(data), {}, LaunchDisplay::session);
  ASSERT_EQ(recorder.report("/rendered"), core::parse_json(R"({"quiet": true, "told": true})")) << launch.stderr_text();
  ASSERT_TRUE(monitor.wait_calls(1)) << launch.stderr_text();
  // The quiet render ended first: had it notified, its call would be first.
  const auto calls = monitor.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"string \"Kiv\"", "uint32 0", "string \"\"", "string \"Kiv\"",
                                                "string \"Render complete\""}));
  const auto received = service.wait_for_count(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].actions, (std::vector<std::string>{"default", "Show Kiv"}));

  const std::vector<std::string> windows{test::only_kiv_window()};
  ASSERT_FALSE(windows.front().empty());
  ASSERT_EQ(test::run_command("xdotool windowunmap --sync " + windows[0]).status, 0);
  ASSERT_TRUE(test::kiv_windows(true).empty());
  service.invoke_action("default");
  EXPECT_TRUE(test::holds_within(std::chrono::seconds(60), [&] { return test::kiv_windows(true) == windows; }))
      << "the click brings the window back";

  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

}  // namespace
}  // namespace tessary::desktop
