// The close review of the program's real window, on a virtual display: the
// page's close functions are a fixture's, closes come by Ctrl+Q, and the
// dialogs named "Kiv" are found and answered with keys.
#include <signal.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_launch.hpp"
#include "support/test_support.hpp"
#include "support/window_session.hpp"

namespace tessary::desktop {
namespace {

namespace fs = std::filesystem;
using Launch = test::DesktopLaunch;
using test::LaunchDisplay;
using test::PageRecorder;

using CloseReviewWindow = test::InstalledWindowTest;

// Two closes in a row start one review: the page is asked to save once,
// under attempt 1, and the window closes once it saved.
TEST_F(CloseReviewWindow, TwoClosesInARowStartOneReview) {
  test::TempDir dir;
  const test::FolderReleased released(dir.path());
  PageRecorder recorder;
  program_->serve_page(recorder, "rgb(0, 90, 0)", R"JS(
  window.kivPrepareDesktopClose = (id) => {
    report('/prepare', {id});
    return new Promise((resolve) => setTimeout(() => resolve({ok: true}), 1500));
  };
  report('/loaded', {});
)JS");
  Launch launch(dir.path(), test::profile_arguments(dir.path() / "data"), {}, LaunchDisplay::session);
  const std::string window = test::loaded_window(recorder);
  ASSERT_FALSE(window.empty()) << launch.stderr_text();
  ASSERT_TRUE(test::press(window, "ctrl+q ctrl+q"));
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
  EXPECT_EQ(recorder.reports("/prepare"), std::vector<core::Json>{core::parse_json(R"({"id": 1})")});
  EXPECT_TRUE(test::kiv_windows().empty());
}

// A save that answers only after its 10 s: the attempt is cancelled in the
// page with its id, the unsaved question comes up, and after "Keep Open"
// the page reads its attempt back as cancelled.
TEST_F(CloseReviewWindow, ASaveAnsweredAfterTenSecondsIsAbortedAndReadBackCancelled) {
  test::TempDir dir;
  const test::FolderReleased released(dir.path());
  PageRecorder recorder;
  program_->serve_page(recorder, "rgb(90, 0, 90)", R"JS(
  window.kivPrepareDesktopClose = (id) => {
    report('/prepare', {id});
    return new Promise((resolve) => setTimeout(() => resolve({ok: true}), 12000));
  };
  window.kivAbortDesktopClose = async (id) => {
    report('/abort', {id});
    // The review settles once the question is answered.
    for (let i = 0; i < 2400; ++i) {
      const status = await window.kivDesktop.desktop_close_status(id);
      if (status.cancelled) { report('/cancelled', {id, status}); return; }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    report('/cancelled', {id, status: 'never cancelled'});
  };
  report('/loaded', {});
)JS");
  Launch launch(dir.path(), test::profile_arguments(dir.path() / "data"), {}, LaunchDisplay::session);
  const std::string window = test::quit_once_loaded(recorder);
  ASSERT_FALSE(window.empty()) << launch.stderr_text();
  EXPECT_EQ(recorder.report("/abort"), core::parse_json(R"({"id": 1})"));
  const std::string question = test::other_kiv_window(window);
  ASSERT_FALSE(question.empty()) << launch.stderr_text();
  EXPECT_TRUE(recorder.reports("/cancelled").empty()) << "cancelled reads back only once the review ended";
  ASSERT_TRUE(test::press(question, "Escape"));
  EXPECT_EQ(recorder.report("/cancelled"),
            core::parse_json(R"({"id": 1, "status": {"request_id": 1, "cancelled": true}})"));
  EXPECT_EQ(test::kiv_windows(), std::vector<std::string>{window});

  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

// While the question over running work is open the queue holds new jobs
// and refuses new timeline exports; "Keep Open" resumes both, and the job's
// ffmpeg render runs to its end.
TEST_F(CloseReviewWindow, KeepOpenResumesTheQueueExportsAndMediaWork) {
  test::TempDir dir;
  const test::FolderReleased released(dir.path());
  const fs::path data = dir.path() / "data";
  // The real ffmpeg: a quick render of the clip.
  const test::SlowRender render = test::prepare_slow_render(dir.path(), data);
  const std::string board = R"({"version": 5, "canvas": {"width": 320, "height": 180}, "layers": [{"layer_id":
      "board", "kind": "storyboard", "storyboard": {"fps": 24, "heading": "Pier", "frames": [{"frame_id": "f0",
      "duration": 0.5}]}}]})";
  PageRecorder recorder;
  program_->serve_page(recorder, "rgb(0, 60, 120)",
                       R"JS(
  const post = (path, body) => fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                            body: JSON.stringify(body)});
  let asked = false;
  window.kivDesktopCloseActivity = async () => {
    if (!asked) {
      asked = true;
      // The review paused the queue before it asked.
      const run = await (await post('/api/run', )JS" +
                           render.graph.dump() + R"JS()).json();
      const exported = await post('/api/storyboard/timeline', {state: )JS" +
                           board + R"JS(});
      report('/while-asked', {job: typeof run.job_id, export: exported.status});
      (async () => {
        const events = await (await fetch('/api/jobs/' + run.job_id + '/events')).text();
        report('/job', {done: events.includes('event: done'), ran: events.includes('event: running')});
        const again = await post('/api/storyboard/timeline', {state: )JS" +
                           board + R"JS(});
        report('/export', {status: again.status});
      })();
    }
    return true;
  };
  report('/loaded', {});
)JS");
  Launch launch(dir.path(), test::profile_arguments(data), {}, LaunchDisplay::session);
  const std::string window = test::quit_once_loaded(recorder);
  ASSERT_FALSE(window.empty()) << launch.stderr_text();
  EXPECT_EQ(recorder.report("/while-asked"), core::parse_json(R"({"job": "string", "export": 409})"));
  const std::string question = test::other_kiv_window(window);
  ASSERT_FALSE(question.empty()) << launch.stderr_text();
  EXPECT_FALSE(recorder.report("/job", std::chrono::seconds(3))) << "the job waits while the question is open";
  ASSERT_TRUE(test::press(question, "Escape"));
  EXPECT_EQ(recorder.report("/job"), core::parse_json(R"({"done": true, "ran": true})")) << launch.stderr_text();
  EXPECT_EQ(recorder.report("/export"), core::parse_json(R"({"status": 200})"));
  EXPECT_EQ(test::kiv_windows(), std::vector<std::string>{window});

  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

// A stop signal (a kill, Ctrl-C in the terminal, a logout) while "Close
// Kiv?" is open closes the question; the review goes on without asking, the
// page saves, and the program stops in order with exit 0.
TEST_F(CloseReviewWindow, AStopSignalClosesTheOpenQuestionAndStopsInOrder) {
  struct Case {
    const char* name;
    const char* activity;  // the page's answer to "is work running?"
    const char* saved;     // its save answer
    int signal;
  };
  for (const Case& c : {Case{"work question", "true", "{ok: true}", SIGTERM},
                        Case{"unsaved question", "false", "{ok: false, reason: 'asset_editing'}", SIGINT},
                        Case{"unsaved question at logout", "false", "{ok: false, reason: 'restoring'}", SIGHUP}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const test::FolderReleased released(dir.path());
    PageRecorder recorder;
    program_->serve_page(recorder, "rgb(120, 60, 0)",
                         std::string("window.kivDesktopCloseActivity = () => ") + c.activity +
                             ";\nwindow.kivPrepareDesktopClose = (id) => { report('/prepare', {id}); "
                             "return Promise.resolve(" +
                             c.saved + "); };\nreport('/loaded', {});");
    Launch launch(dir.path(), test::profile_arguments(dir.path() / "data"), {}, LaunchDisplay::session);
    const std::string window = test::quit_once_loaded(recorder);
    ASSERT_FALSE(window.empty()) << launch.stderr_text();
    ASSERT_FALSE(test::other_kiv_window(window).empty()) << launch.stderr_text();
    launch.signal(c.signal);
    EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
    EXPECT_TRUE(test::kiv_windows().empty());
    EXPECT_EQ(recorder.reports("/prepare"), std::vector<core::Json>{core::parse_json(R"({"id": 1})")});
  }
}

}  // namespace
}  // namespace tessary::desktop
