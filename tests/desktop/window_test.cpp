// The program's window, on a virtual display: what it shows, what its page
// may reach, how it stops, and start-up failures answered in a dialog. The
// program is installed (`cmake --install`) into a folder of the test's own,
// whose web folder then holds the test's fixture page; each fixture reports
// what it saw to a recorder the test serves on loopback.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/desktop_launch.hpp"
#include "support/window_session.hpp"
#include "support/test_support.hpp"
#include "support/wildcard_listener.hpp"

namespace tessary::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Launch = test::DesktopLaunch;
using test::FolderReleased;
using test::free_port;
using test::loaded_window;
using test::other_kiv_window;
using test::press;
using test::profile_arguments;
using test::quit_once_loaded;
using test::kiv_windows;
using test::LaunchDisplay;
using test::Ran;
using test::run_command;
using Recorder = test::PageRecorder;

// Waits for a window named "Kiv" to appear and answers it with Return; keys
// reach GTK only once the window has the focus.
bool answer_dialog(std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (const std::string& id : kiv_windows()) {
      if (run_command("timeout 30 xdotool windowfocus --sync " + id + " key Return 2>/dev/null").status == 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The colour of the screen's pixel at (x, y), read with ffmpeg's X11 grab.
std::optional<std::array<int, 3>> screen_colour(int x, int y) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return std::nullopt;
  const Ran grabbed = run_command("ffmpeg -loglevel error -f x11grab -video_size 1x1 -i '" + std::string(display) +
                                  "+" + std::to_string(x) + "," + std::to_string(y) +
                                  "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  if (grabbed.status != 0 || grabbed.out.size() != 3) return std::nullopt;
  return std::array<int, 3>{static_cast<unsigned char>(grabbed.out[0]), static_cast<unsigned char>(grabbed.out[1]),
                            static_cast<unsigned char>(grabbed.out[2])};
}

bool screen_shows(int x, int y, std::array<int, 3> colour, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (const auto seen = screen_colour(x, y)) {
      bool near = true;
      for (int i = 0; i < 3; ++i) near = near && std::abs((*seen)[i] - colour[i]) <= 8;
      if (near) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class Window : public test::InstalledWindowTest {
 protected:
  static void serve_page(const Recorder& recorder, const std::string& colour, const std::string& script) {
    program_->serve_page(recorder, colour, script);
  }
};

TEST_F(Window, ShowsTheServicesPageAndStopsInOrderOnASignal) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  Recorder recorder;
  serve_page(recorder, "rgb(0, 200, 0)",
             "report('/loaded', {path: location.pathname, hash: location.hash, bridge: typeof window.kivDesktop, "
             "cookie: document.cookie});");
  const fs::path data = dir.path() / "data";
  const int port = free_port();
  Launch launch(dir.path(), {"--port", std::to_string(port), "--data-root", data.string()}, {}, LaunchDisplay::session);

  // The bootstrap address traded the secret for the session cookie (which
  // the page cannot read) and went on to "/".
  const auto loaded = recorder.report("/loaded");
  ASSERT_TRUE(loaded) << launch.stderr_text();
  EXPECT_EQ(*loaded, core::parse_json(R"({"path":"/","hash":"","bridge":"object","cookie":""})"));
  EXPECT_TRUE(screen_shows(300, 300, {0, 200, 0})) << "the page's colour is not on the screen";
  EXPECT_EQ(launch.read_rest(std::chrono::milliseconds(200)),
            "Kiv is open in its window on http://127.0.0.1:" + std::to_string(port) + "\n")
      << "a window launch prints its port, never the secret";

  const fs::path support = data / "Desktop Support";
  const fs::path lock = support / "desktop-instance.lock";
  const std::string owner = "0" + std::to_string(launch.pid()) + "\n";
  EXPECT_EQ(test::slurp(lock), owner);
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(mode_of(support), 0700u);
  EXPECT_EQ(mode_of(support / "WebView"), 0700u);

  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
  EXPECT_TRUE(kiv_windows().empty());
  // The lock file stays, with its owner's bytes; the cookie was kept.
  EXPECT_EQ(test::slurp(lock), owner);
  EXPECT_TRUE(fs::exists(support / "WebView" / "cookies.sqlite"));
  EXPECT_EQ(test::startup_stages(data / ".kiv-diagnostics" / "packaged", true),
            (std::vector<std::string>{"begin/ok", "paths_ready/ok", "config_ready/ok", "storage_ready/ok",
                                      "registry_ready/ok", "ready/ok", "desktop_ready/ok", "stopped/ok",
                                      "desktop_closed/ok"}));
}

// The last stages a launch of the profile in `data` journalled: the
// service stopped, then the desktop closed.
void expect_stopped_in_order(const fs::path& data) {
  const std::vector<std::string> stages = test::startup_stages(data / ".kiv-diagnostics" / "packaged", true);
  ASSERT_GE(stages.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(stages.end() - 2, stages.end()),
            (std::vector<std::string>{"stopped/ok", "desktop_closed/ok"}));
}

// Closed as a window manager's close button does, or destroyed by another
// program: the program stops in order, and the profile opens again.
TEST_F(Window, ClosingOrDestroyingTheWindowStopsTheProgramInOrder) {
  for (const std::string how : {"", "--destroy "}) {
    SCOPED_TRACE(how);
    test::TempDir dir;
    const FolderReleased released(dir.path());
    Recorder recorder;
    serve_page(recorder, "rgb(0, 200, 200)", "report('/loaded', {path: location.pathname});");
    const fs::path data = dir.path() / "data";
    Launch launch(dir.path(), profile_arguments(data), {}, LaunchDisplay::session);
    const std::string window = loaded_window(recorder);
    ASSERT_FALSE(window.empty()) << launch.stderr_text();
    ASSERT_EQ(run_command(std::string(TESSARY_CLOSE_WINDOW) + " " + how + window).status, 0);
    EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
    EXPECT_EQ(launch.stderr_text().find("X Window System error"), std::string::npos) << launch.stderr_text();
    EXPECT_TRUE(kiv_windows().empty());
    expect_stopped_in_order(data);
    // The lock went with the program.
    Launch again(dir.path() / "again", {"--port", "0", "--data-root", data.string()});
    ASSERT_TRUE(test::address_of(again.read_line())) << again.stderr_text();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.stderr_text();
  }
}

// An X server of the test's own, for a launch whose display goes away.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() { stop(); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const noexcept { return display_; }
  // Ends the server at once, as a crash would.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The display itself goes (its X server ends): the program stops in order
// without it, where GDK's handler once ended it at once with exit 1.
TEST_F(Window, ALostDisplayStopsTheProgramInOrder) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  PrivateXServer server;
  ASSERT_FALSE(server.display().empty());
  Recorder recorder;
  serve_page(recorder, "rgb(100, 100, 200)", "report('/loaded', {});");
  const fs::path data = dir.path() / "data";
  Launch launch(dir.path(), profile_arguments(data), {"DISPLAY=" + server.display()}, LaunchDisplay::session);
  ASSERT_TRUE(recorder.report("/loaded")) << launch.stderr_text();
  server.stop();
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
  expect_stopped_in_order(data);
}

// The children of `parent` whose name (as /proc gives it, at most 15
// characters) is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces.
    const std::string stat = test::slurp(it->path() / "stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(pid));
  }
  return found;
}

// A page whose web process dies is loaded again, from "/": the session
// cookie outlived it.
TEST_F(Window, APageWhoseProcessDiesIsLoadedAgain) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  Recorder recorder;
  serve_page(recorder, "rgb(100, 0, 100)", "report('/loaded', {path: location.pathname});");
  const fs::path data = dir.path() / "data";
  Launch launch(dir.path(), {"--port", std::to_string(free_port()), "--data-root", data.string()}, {},
                LaunchDisplay::session);
  ASSERT_TRUE(recorder.posted_times("/loaded", 1)) << launch.stderr_text();
  const std::vector<pid_t> pages = children_named(launch.pid(), "WebKitWebProces");
  ASSERT_FALSE(pages.empty());
  for (const pid_t page : pages) ::kill(page, SIGKILL);
  EXPECT_TRUE(recorder.posted_times("/loaded", 2)) << launch.stderr_text();
  EXPECT_EQ(*recorder.report("/loaded"), core::parse_json(R"({"path":"/"})"));
  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

TEST_F(Window, ThePageReachesTheBridgeAndCannotLeaveTheService) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  Recorder recorder;
  serve_page(recorder, "rgb(0, 0, 200)", R"JS(
  if (sessionStorage.getItem('left')) { report('/came-back', {href: location.href}); return; }
  const settle = (promise) => promise.then((value) => ({value}), (error) => ({error: error.message}));
  const results = {};
  results.state = await settle(window.kivDesktop.get_native_picker_state());
  results.call = await settle(window.kivDesktop.call('get_brainstorm_detach_state'));
  // The window's hand-off answers once the page asked for its state.
  results.handoff = (await settle(window.kivDesktop.get_native_media_handoff_state())).value.available;
  results.refusal = await settle(window.kivDesktop.consume_native_media_handoff('no-such-offer'));
  results.unknown = await settle(window.kivDesktop.no_such_operation(1, 2));
  results.raw = await settle(window.webkit.messageHandlers.kivDesktop.postMessage('{"method":"get_native_picker_state"}'));
  results.together = (await Promise.all(Array.from({length: 12}, () => window.kivDesktop.get_native_picker_state()))).length;
  try { window.kivDesktop = null; } catch (error) {}
  try { delete window.kivDesktop; } catch (error) {}
  results.kept = typeof window.kivDesktop;
  results.opened = window.open(recorder + '/opened') === null;
  const frame = document.createElement('iframe');
  frame.src = recorder + '/framed';
  document.body.appendChild(frame);
  await report('/bridge', results);
  sessionStorage.setItem('left', '1');
  location.href = recorder + '/elsewhere';
  setTimeout(() => report('/stayed', {href: location.href}), 3000);
)JS");
  const fs::path data = dir.path() / "data";
  const int port = free_port();
  Launch launch(dir.path(), {"--port", std::to_string(port), "--data-root", data.string()}, {}, LaunchDisplay::session);

  const auto bridge = recorder.report("/bridge");
  ASSERT_TRUE(bridge) << launch.stderr_text();
  EXPECT_EQ(*bridge, core::parse_json(R"({
    "state": {"value": {"available": true, "platform": "linux", "presentation": "window-dialog"}},
    "call": {"value": {"available": false, "platform": "linux"}},
    "handoff": true,
    "refusal": {"error": "Native media handoff token is invalid or has already been used."},
    "unknown": {"error": "This desktop operation is not available."},
    "raw": {"error": "The desktop call is malformed."},
    "together": 12,
    "kept": "object",
    "opened": true})"));
  const auto stayed = recorder.report("/stayed");
  ASSERT_TRUE(stayed) << launch.stderr_text();
  EXPECT_EQ((*stayed)["href"], "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_TRUE(screen_shows(300, 300, {0, 0, 200}));
  // Nothing of the other origin was ever asked for: no window, no frame, no page.
  std::vector<std::string> fetched;
  for (const auto& path : recorder.paths()) {
    if (path != "/bridge" && path != "/stayed") fetched.push_back(path);
  }
  EXPECT_EQ(fetched, std::vector<std::string>{});

  launch.signal(SIGINT);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

// Failures before the window opens are shown in a dialog titled "Kiv" that
// waits for the user, and on stderr; the program ends with 1 once answered.
TEST_F(Window, StartFailuresWaitInADialogForTheUser) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> prepare;
    std::string message;
  };
  test::WildcardListener holder;
  const std::string port_in_use = "Kiv could not open.\n\nKiv's local port " + std::to_string(holder.port()) +
                                  " is already in use by another application or Kiv instance. Please try again "
                                  "after the port becomes available.\n";
  const std::string service_failed =
      "Kiv could not open.\n\nKiv's local service failed during startup. The startup diagnostics may identify the "
      "cause.\n";
  const std::vector<Case> cases = {
      {"held port", [](const fs::path&) {}, port_in_use},
      {"unparsable settings",
       [](const fs::path& data) {
         fs::create_directories(data);
         test::spit(data / "config.json", "{\"provider_key\": ");
       },
       service_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    const fs::path data = folder / "data";
    c.prepare(data);
    const int port = c.message == port_in_use ? holder.port() : free_port();
    Launch launch(folder, {"--port", std::to_string(port), "--data-root", data.string()}, {}, LaunchDisplay::session);
    ASSERT_TRUE(answer_dialog()) << launch.stderr_text();
    EXPECT_EQ(launch.wait(), 1);
    EXPECT_TRUE(launch.stderr_text().starts_with(c.message)) << launch.stderr_text();
  }
}

// SIGTERM while a video job renders: the window closes, the service stops in
// order (the job cancelled, its ffmpeg stopped) and the program exits 0
// with no child left.
TEST_F(Window, AStopSignalDuringAVideoJobClosesTheWindowAndStopsInOrder) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  const fs::path data = dir.path() / "data";
  const test::SlowRender render = test::prepare_slow_render(dir.path(), data);
  // The page runs the graph with its session, as the interface would.
  Recorder recorder;
  serve_page(recorder, "rgb(0, 0, 0)",
             "const answer = await fetch('/api/run', {method: 'POST', headers: {'Content-Type': 'application/json'}, "
             "body: JSON.stringify(" +
                 render.graph.dump() + ")});\nreport('/run', {status: answer.status});");
  Launch launch(dir.path(), {"--port", std::to_string(free_port()), "--data-root", data.string()},
                {render.environment()}, LaunchDisplay::session);
  const auto run = recorder.report("/run");
  ASSERT_TRUE(run) << launch.stderr_text();
  ASSERT_EQ(*run, core::parse_json(R"({"status":200})"));
  // The render's own ffmpeg (paced by -re), not a probe of the clip.
  const auto rendering = [&] {
    for (const pid_t pid : test::processes_naming("ffmpeg -re ")) {
      if (test::slurp("/proc/" + std::to_string(pid) + "/cmdline").find(render.clip.string()) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(test::holds_within(std::chrono::seconds(60), rendering)) << launch.stderr_text();

  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
  EXPECT_TRUE(kiv_windows().empty());
  EXPECT_EQ(test::processes_naming(dir.path().string()), std::vector<pid_t>{});
  for (const pid_t pid : test::processes_naming(dir.path().string())) ::kill(pid, SIGKILL);
}

// In a smoke mode the failure goes to stderr alone: no dialog waits for a
// user who is not there.
TEST_F(Window, ASmokeRunReportsItsStartFailureOnStderrAlone) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  test::WildcardListener holder;
  Launch launch(dir.path(), {"--port", std::to_string(holder.port()), "--data-root", (dir.path() / "data").string()},
                {"KIV_SMOKE_TEST=1"}, LaunchDisplay::session);
  EXPECT_EQ(launch.wait(), 1);
  EXPECT_TRUE(launch.stderr_text().starts_with("Kiv could not open.\n\nKiv's local port " +
                                                std::to_string(holder.port()) + " is already in use"))
      << launch.stderr_text();
  EXPECT_TRUE(kiv_windows().empty());
}

// With a session bus, a second launch of the profile hands its packages to
// the running window, which comes forward, and ends with 0.
TEST_F(Window, ASecondLaunchHandsItsPackagesToTheRunningWindow) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  Recorder recorder;
  serve_page(recorder, "rgb(0, 90, 90)", "report('/loaded', {});");
  const fs::path data = dir.path() / "data";
  Launch first(dir.path() / "first", profile_arguments(data), {}, LaunchDisplay::session);
  const std::string window = loaded_window(recorder);
  ASSERT_FALSE(window.empty()) << first.stderr_text();
  // Hidden away first: the hand-over brings it back.
  ASSERT_EQ(run_command("xdotool windowunmap --sync " + window).status, 0);
  test::spit(dir.path() / "board.kiv", "package");
  Launch second(
      dir.path() / "second",
      {"--port", std::to_string(free_port()), "--data-root", data.string(), (dir.path() / "board.kiv").string()}, {},
      LaunchDisplay::session);
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  EXPECT_TRUE(test::holds_within(std::chrono::seconds(60), [&] {
    return run_command("xdotool search --onlyvisible --name '^Kiv$'").out.find(window) != std::string::npos;
  }));
  EXPECT_EQ(kiv_windows(), std::vector<std::string>{window});
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.stderr_text();
}

TEST_F(Window, ASecondLaunchOfTheProfileSaysSoAndLeavesTheFirstWindow) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  Recorder recorder;
  serve_page(recorder, "rgb(200, 200, 0)", "report('/loaded', {path: location.pathname});");
  const fs::path data = dir.path() / "data";
  Launch first(dir.path() / "first", {"--port", std::to_string(free_port()), "--data-root", data.string()}, {},
               LaunchDisplay::session);
  ASSERT_TRUE(recorder.report("/loaded")) << first.stderr_text();
  const fs::path lock = data / "Desktop Support" / "desktop-instance.lock";
  const std::string owner = test::slurp(lock);

  const std::string main_window = test::only_kiv_window();
  ASSERT_FALSE(main_window.empty());
  // Without a session bus there is nobody to hand over to.
  Launch second(dir.path() / "second", {"--port", std::to_string(free_port()), "--data-root", data.string()},
                {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}, LaunchDisplay::session);
  // The dialog is the other window named "Kiv".
  const std::string dialog = test::other_kiv_window(main_window);
  ASSERT_FALSE(dialog.empty()) << second.stderr_text();
  EXPECT_EQ(second.wait(std::chrono::milliseconds(500)), -1) << "the dialog waits for the user";
  ASSERT_EQ(run_command("timeout 30 xdotool windowfocus --sync " + dialog + " key Return").status, 0);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.stderr_text(), "Kiv could not open.\n\nKiv is already open for this user.\n");
  EXPECT_EQ(test::slurp(lock), owner);
  EXPECT_EQ(kiv_windows().size(), 1u);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.stderr_text();
}

// Ctrl+Q closes through the review: the page is asked to save under attempt
// 1 and, saved and idle, the window closes without a question.
TEST_F(Window, CtrlQAsksThePageToSaveAndClosesWithoutAQuestion) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  Recorder recorder;
  serve_page(recorder, "rgb(0, 120, 0)", R"JS(
  window.kivPrepareDesktopClose = (id) => {
    report('/prepare', {id, type: typeof id});
    return new Promise((resolve) => setTimeout(() => resolve({ok: true}), 500));
  };
  report('/loaded', {});
)JS");
  const fs::path data = dir.path() / "data";
  Launch launch(dir.path(), profile_arguments(data), {}, LaunchDisplay::session);
  const std::string window = quit_once_loaded(recorder);
  ASSERT_FALSE(window.empty()) << launch.stderr_text();
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
  EXPECT_EQ(recorder.report("/prepare"), core::parse_json(R"({"id": 1, "type": "number"})"));
  const std::vector<std::string> stages = test::startup_stages(data / ".kiv-diagnostics" / "packaged", true);
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "desktop_closed/ok");
}

// Development mode opens the service's root (no session to claim), whose
// page has the close functions: Ctrl+Q closes without a question.
TEST_F(Window, DevelopmentModeOpensTheServicesRootAndClosesWithoutAQuestion) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  Recorder recorder;
  serve_page(recorder, "rgb(0, 90, 90)", "report('/loaded', {path: location.pathname, hash: location.hash});");
  const fs::path data = dir.path() / "data";
  std::vector<std::string> arguments = profile_arguments(data);
  arguments.push_back("--development");
  Launch launch(dir.path(), arguments, {}, LaunchDisplay::session);
  const std::string window = quit_once_loaded(recorder);
  ASSERT_FALSE(window.empty()) << launch.stderr_text();
  EXPECT_EQ(recorder.report("/loaded"), core::parse_json(R"({"path": "/", "hash": ""})"));
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
  EXPECT_TRUE(kiv_windows().empty());
}

// A page that cannot confirm its changes: the question "Close Kiv?" comes
// up; keeping the window open cancels the page's attempt, which it reads
// back; closing anyway then ends the program.
TEST_F(Window, UnsavedChangesAreAskedAboutAndKeepOpenCancelsTheAttempt) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  Recorder recorder;
  serve_page(recorder, "rgb(120, 0, 0)", R"JS(
  window.kivPrepareDesktopClose = (id) => Promise.resolve({ok: false, reason: 'asset_editing'});
  window.kivAbortDesktopClose = async (id) => {
    // The review settles a moment after its abort notice.
    for (let i = 0; i < 200; ++i) {
      const status = await window.kivDesktop.desktop_close_status(id);
      if (status.cancelled) { report('/aborted', {id, status}); return; }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    report('/aborted', {id, status: 'never cancelled'});
  };
  report('/loaded', {});
)JS");
  const fs::path data = dir.path() / "data";
  Launch launch(dir.path(), profile_arguments(data), {}, LaunchDisplay::session);
  const std::string window = quit_once_loaded(recorder);
  ASSERT_FALSE(window.empty()) << launch.stderr_text();
  const std::string dialog = other_kiv_window(window);
  ASSERT_FALSE(dialog.empty()) << launch.stderr_text();
  // Escape is the keep button's.
  ASSERT_TRUE(press(dialog, "Escape"));
  EXPECT_EQ(recorder.report("/aborted"),
            core::parse_json(R"({"id": 1, "status": {"request_id": 1, "cancelled": true}})"));
  EXPECT_EQ(launch.wait(std::chrono::milliseconds(500)), -1) << "the window stays open";
  EXPECT_EQ(kiv_windows(), std::vector<std::string>{window});

  // Again, and this time "Close Anyway": the second button.
  ASSERT_TRUE(press(window, "ctrl+q"));
  const std::string again = other_kiv_window(window);
  ASSERT_FALSE(again.empty()) << launch.stderr_text();
  ASSERT_TRUE(press(again, "Tab Return"));
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

// SIGTERM or SIGHUP (a kill, a logout) runs the review without any question: a page
// that saves in 2 s and one that never answers both end with exit 0.
TEST_F(Window, AStopSignalClosesWithoutQuestionsWhetherThePageSavesOrNot) {
  // A logout hangs the session up: SIGHUP stops as SIGTERM does.
  const std::pair<std::string, int> cases[] = {{"setTimeout(() => resolve({ok: true}), 2000)", SIGTERM},
                                               {"/* never */", SIGTERM},
                                               {"setTimeout(() => resolve({ok: true}), 2000)", SIGHUP}};
  for (const auto& [answer, stop] : cases) {
    SCOPED_TRACE(answer + " " + std::to_string(stop));
    test::TempDir dir;
    const FolderReleased released(dir.path());
    Recorder recorder;
    serve_page(recorder, "rgb(0, 0, 120)",
               "window.kivDesktopCloseActivity = () => true;\n"
               "window.kivPrepareDesktopClose = (id) => { report('/prepare', {id}); "
               "return new Promise((resolve) => { " +
                   answer + " }); };\nreport('/loaded', {});");
    Launch launch(dir.path(), profile_arguments(dir.path() / "data"), {}, LaunchDisplay::session);
    ASSERT_FALSE(loaded_window(recorder).empty()) << launch.stderr_text();
    launch.signal(stop);
    EXPECT_EQ(recorder.report("/prepare"), core::parse_json(R"({"id": 1})"));
    EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
    EXPECT_TRUE(kiv_windows().empty());
  }
}

// A window whose name matches `pattern` (xdotool's), waited for; empty when
// none came within `limit`.
std::string window_named(const std::string& pattern, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const Ran found = run_command("xdotool search --name '" + pattern + "' 2>/dev/null | head -n 1");
    if (found.status == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

// A stop signal while a file chooser is open (the page's own, or a route's
// over the window): the chooser closes as cancelled, its caller is told so,
// and the program stops in order. The modal chooser once kept the window
// from closing, and the program ran on, holding its lock and port.
TEST_F(Window, AStopSignalClosesAnOpenChooserAsCancelledAndStops) {
  const std::pair<std::string, std::string> choosers[] = {
      {"bridge", "const answer = await window.kivDesktop.choose_native_images(true, false);"},
      {"route",
       "const response = await fetch('/api/native/choose-images', {method: 'POST', headers: {'Content-Type': "
       "'application/json'}, body: '{}'});\n"
       "const answer = {status: response.status, body: await response.json()};"},
  };
  for (const auto& [name, call] : choosers) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const FolderReleased released(dir.path());
    Recorder recorder;
    // The page saves once it told what its chooser answered.
    serve_page(recorder, "rgb(90, 0, 90)",
               "let told = null;\n"
               "window.kivPrepareDesktopClose = async () => { await told; return {ok: true}; };\n"
               "told = (async () => {\n" + call + "\nawait report('/chosen', answer);\n})();\n"
               "report('/loaded', {});");
    const fs::path data = dir.path() / "data";
    Launch launch(dir.path(), profile_arguments(data), {}, LaunchDisplay::session);
    ASSERT_FALSE(loaded_window(recorder).empty()) << launch.stderr_text();
    ASSERT_FALSE(window_named("^Choose source images to link$").empty()) << launch.stderr_text();
    launch.signal(SIGTERM);
    EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
    EXPECT_TRUE(window_named("^Choose source images to link$", std::chrono::seconds(0)).empty());
    EXPECT_TRUE(kiv_windows().empty());
    const auto chosen = recorder.report("/chosen", std::chrono::seconds(5));
    ASSERT_TRUE(chosen);
    if (name == "bridge") {
      EXPECT_EQ(*chosen, core::parse_json(R"({"cancelled": true, "images": []})"));
    } else {
      EXPECT_EQ((*chosen)["status"], 200) << chosen->dump();
      EXPECT_EQ((*chosen)["body"]["cancelled"], true) << chosen->dump();
    }
    expect_stopped_in_order(data);
  }
}

// The interface scale is the view's own zoom: the page's CSS width follows
// the percent, and a launch starts at the stored one.
TEST_F(Window, TheInterfaceZoomScalesThePageAndStartsAtTheStoredPercent) {
  test::TempDir dir;
  const FolderReleased released(dir.path());
  Recorder recorder;
  serve_page(recorder, "rgb(60, 60, 60)", R"JS(
  const before = {width: window.innerWidth, state: await window.kivDesktop.get_interface_zoom_state()};
  const state = await window.kivDesktop.set_interface_zoom(' 150 ');
  await new Promise((resolve) => setTimeout(resolve, 500));
  report('/zoom', {before, state, width: window.innerWidth});
)JS");
  const fs::path data = dir.path() / "data";
  double unzoomed = 0;
  {
    Launch launch(dir.path() / "first", {"--port", std::to_string(free_port()), "--data-root", data.string()}, {},
                  LaunchDisplay::session);
    const auto zoom = recorder.report("/zoom");
    ASSERT_TRUE(zoom) << launch.stderr_text();
    EXPECT_EQ((*zoom)["before"]["state"], core::parse_json(R"({"available": true, "platform": "linux",
      "percent": 100, "min": 50, "max": 200, "step": 5})"));
    EXPECT_EQ((*zoom)["state"]["percent"], 150);
    EXPECT_EQ((*zoom)["state"]["available"], true);
    unzoomed = (*zoom)["before"]["width"].get<double>();
    EXPECT_NEAR((*zoom)["width"].get<double>(), unzoomed / 1.5, 2.0);
    launch.signal(SIGTERM);
    EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
  }
  // The stored scale, read at the next launch.
  test::spit(data / "config.json", R"({"ui_scale_percent": 200})");
  Recorder second;
  serve_page(second, "rgb(60, 60, 60)",
             "report('/zoom', {state: await window.kivDesktop.get_interface_zoom_state(), width: "
             "window.innerWidth});");
  Launch launch(dir.path() / "second", {"--port", std::to_string(free_port()), "--data-root", data.string()}, {},
                LaunchDisplay::session);
  const auto zoom = second.report("/zoom");
  ASSERT_TRUE(zoom) << launch.stderr_text();
  EXPECT_EQ((*zoom)["state"]["percent"], 200);
  EXPECT_NEAR((*zoom)["width"].get<double>(), unzoomed / 2, 2.0);
  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

}  // namespace
}  // namespace tessary::desktop
