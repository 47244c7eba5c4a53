// What the user meets when the real program's start goes wrong: a service
// that never answers, one still starting when the wait runs out, and one
// whose start-up will not end even then. The program's start-up fault
// switch (KIV_STARTUP_FAULT, in a build with its tests) makes each happen.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_launch.hpp"
#include "support/route_table.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {

namespace fs = std::filesystem;
using Launch = test::DesktopLaunch;

// Each fault ends the launch with exit 1, its fixed text on stderr and
// nothing on stdout, its start-up stages journalled without content (as
// "stage/status"), and the port and the profile's lock free again: the next
// launch of the profile on that port opens.
TEST(LauncherStartupOutcomes, EachFailedStartSaysWhyAndLeavesThePortAndLockFree) {
#ifndef TESSARY_STARTUP_FAULTS_BUILT
  GTEST_SKIP() << "this build leaves the start-up fault switch out";
#endif
  struct Case {
    const char* fault;
    std::string message;
    std::vector<std::string> stages;
  };
  const std::vector<Case> cases = {
      {"unready",
       "Kiv could not open.\n\nKiv's local service started, but Kiv could not connect to it. The startup "
       "diagnostics may identify the cause.\n",
       {"begin/ok", "paths_ready/ok", "config_ready/ok", "storage_ready/ok", "registry_ready/ok", "ready/ok",
        "desktop_readiness_unavailable/error", "stopped/ok"}},
      // The start-up gives up when told to: the clean-up finishes and the
      // user is told to try again.
      {"slow", test::STILL_STARTING_TEXT, {"desktop_still_starting/degraded"}},
      // It never ends: the process ends without it, saying the start may have
      // been interrupted.
      {"stuck",
       test::STARTUP_NOT_STOPPED_TEXT,
       {"desktop_still_starting/degraded", "desktop_cleanup_incomplete/error"}},
  };
  test::TempDir dir;
  struct Running {
    fs::path data;
    int port;
    std::unique_ptr<Launch> launch;
  };
  // All at once: each waits out its own readiness time.
  std::vector<Running> running;
  for (const Case& c : cases) {
    const fs::path data = dir.path() / c.fault / "data";
    const int port = test::probably_free_port();
    running.push_back({data, port,
                       std::make_unique<Launch>(
                           dir.path() / c.fault,
                           std::vector<std::string>{"--port", std::to_string(port), "--data-root", data.string()},
                           std::vector<std::string>{std::string("KIV_STARTUP_FAULT=") + c.fault})});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Running& run = running[i];
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(run.launch->wait(std::chrono::seconds(120)), 1);
    EXPECT_EQ(run.launch->read_rest(), "");
    EXPECT_EQ(run.launch->stderr_text(), c.message);
    const fs::path journal = run.data / ".kiv-diagnostics" / "packaged";
    EXPECT_EQ(test::startup_stages(journal, /*with_status=*/true), c.stages);
    const std::string events = test::slurp(journal / "events.jsonl");
    EXPECT_EQ(events.find(run.data.string()), std::string::npos);
    EXPECT_EQ(events.find("45 seconds"), std::string::npos);

    Launch again(dir.path() / c.fault / "again",
                 {"--port", std::to_string(run.port), "--data-root", run.data.string()});
    const std::string line = again.read_line();
    EXPECT_EQ(line.find("Open http://127.0.0.1:" + std::to_string(run.port) + "/session/bootstrap#"), 0u)
        << line << again.stderr_text();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.stderr_text();
  }
}

}  // namespace
}  // namespace tessary::desktop
