// A window launch whose service is still starting when the wait runs out, on
// a virtual display: the user is told in a dialog titled "Kiv" (and on
// stderr), no window of the program is left behind it, and the program ends
// with 1 only once the dialog is answered, also when its start-up could not
// be stopped. The start-up fault switch (KIV_STARTUP_FAULT, in a build with
// its tests) makes the start slow.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_launch.hpp"
#include "support/window_session.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(WindowStartupOutcomes, AStartStillRunningIsToldInADialogThatTheProgramWaitsFor) {
#ifndef TESSARY_STARTUP_FAULTS_BUILT
  GTEST_SKIP() << "this build leaves the start-up fault switch out";
#endif
  struct Case {
    const char* fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"slow", test::STILL_STARTING_TEXT},
      {"stuck", test::STARTUP_NOT_STOPPED_TEXT},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const fs::path folder = dir.path() / c.fault;
    test::DesktopLaunch launch(folder,
                               {"--port", std::to_string(test::free_port()), "--data-root", (folder / "data").string()},
                               {std::string("KIV_STARTUP_FAULT=") + c.fault}, test::LaunchDisplay::session);
    // The dialog is the one window: the program's own, built hidden while
    // the service started, is gone.
    const std::string dialog = test::only_kiv_window(std::chrono::seconds(90));
    ASSERT_FALSE(dialog.empty()) << launch.stderr_text();
    // It waits for the user, however long.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(launch.wait(std::chrono::milliseconds(0)), -1);
    EXPECT_EQ(test::run_command("timeout 30 xdotool windowfocus --sync " + dialog + " key Return 2>/dev/null").status,
              0);
    EXPECT_EQ(launch.wait(), 1);
    EXPECT_EQ(launch.stderr_text(), c.message);
    EXPECT_TRUE(test::kiv_windows().empty());
  }
}

}  // namespace
}  // namespace tessary::desktop
