// bench_window_launch — a window launch of the program to the first load of
// its page, and its readiness probe once serving, each beside its anchor in
// the same run. Runs on a display: under CI,
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bench_window_launch
//
// Launch. The program is installed (`cmake --install`) into a folder on a
// real disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp) whose web folder
// then holds a page that, once loaded, asks a recorder of this program for
// "/loaded"; each start is timed from its spawn to that request:
//   - anchor, bare window: bench_window_bare_webkit (a WebKitGTK window, no
//     more) on the same page served by a bare cpp-httplib server;
//   - anchor, start-up alone: `tessary --no-window` to its "Open" line (the
//     service's start-up and readiness without any window);
//   - the launch: `tessary` to the first load of "/" in its window (the
//     display, the lock, the service, readiness, the bootstrap address and
//     its redirect to "/");
//   - for comparison, the bare window on a running service's bootstrap
//     address to the first load of "/": the same pages the launch shows,
//     without the program's window layer.
// The ratio is the launch over the sum of the two anchors (goal: at most
// 1.2). Each launch gets a fresh profile.
//
// Readiness. GET /api/session/ready of a running service against a GET of
// "/" from the bare cpp-httplib server, each on a fresh loopback connection,
// alternated (goal: at most 2x).
//
// Usage: bench_window_launch [runs]   (default 9 starts of each kind)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "launch_page.hpp"
#include "launched_child.hpp"

namespace {

using namespace tessary::bench;

// Stops the child and waits for its end.
void stop(Child& child) { finish(child, true); }

// One GET on a fresh loopback connection, read to its end; its wall time.
double timed_get(int port, const std::string& path) {
  const Clock::time_point start = Clock::now();
  const int socket = send_loopback_get(port, path);
  bool ok = socket >= 0;
  std::string answer;
  char buffer[4096];
  for (ssize_t got; ok && (got = ::read(socket, buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(socket);
  if (!ok || answer.find("\"status\":\"ready\"") == std::string::npos) throw std::runtime_error("no ready answer");
  return milliseconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr,
                 "bench_window_launch needs a display: xvfb-run -a -s \"-screen 0 1920x1080x24\" "
                 "dbus-run-session -- %s\n",
                 argv[0]);
    return 1;
  }
  const fs::path work = disk_root() / ("bench_window_launch-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path prefix = work / "prefix";
  if (!install_build(TESSARY_CMAKE, TESSARY_BUILD_DIR, prefix.string())) {
    std::fprintf(stderr, "bench_window_launch: cmake --install failed\n");
    return 1;
  }
  const std::string program = (prefix / "bin" / "tessary").string();
  PageServer recorder(std::string{});
  PageServer bare_page(page_reporting_to(recorder.port()));
  std::ofstream(prefix / "share" / "tessary" / "web" / "index.html") << page_reporting_to(recorder.port());

  int profiles = 0;
  const auto bare_window = [&] {
    const int seen = recorder.loads();
    const Clock::time_point start = Clock::now();
    Child child = spawn({TESSARY_BARE_WEBKIT, "http://127.0.0.1:" + std::to_string(bare_page.port()) + "/"});
    const bool loaded = recorder.wait_load(seen);
    const double wall = milliseconds(Clock::now() - start);
    stop(child);
    if (!loaded) throw std::runtime_error("the bare window did not load its page");
    return wall;
  };
  // The start-up alone to its "Open" line; then, on that running service,
  // the bare window on its bootstrap address to the first load of "/".
  const auto startup_alone_then_bare = [&]() -> std::pair<double, double> {
    const fs::path profile = work / ("profile-" + std::to_string(profiles++));
    const Clock::time_point start = Clock::now();
    Child child = spawn({program, "--no-window", "--port", "0", "--data-root", profile.string()});
    const std::optional<std::string> line = first_line(child.out);
    const double wall = milliseconds(Clock::now() - start);
    if (!line || !line->starts_with("Open ")) {
      stop(child);
      throw std::runtime_error("the service printed no Open line");
    }
    const int seen = recorder.loads();
    const Clock::time_point bare_start = Clock::now();
    Child bare_child = spawn({TESSARY_BARE_WEBKIT, line->substr(std::strlen("Open "))});
    const bool loaded = recorder.wait_load(seen);
    const double bare_wall = milliseconds(Clock::now() - bare_start);
    stop(bare_child);
    stop(child);
    if (!loaded) throw std::runtime_error("the bare window did not load the service's page");
    return {wall, bare_wall};
  };
  const auto window_launch = [&] {
    const fs::path profile = work / ("profile-" + std::to_string(profiles++));
    const int seen = recorder.loads();
    const Clock::time_point start = Clock::now();
    Child child = spawn({program, "--port", std::to_string(free_port()), "--data-root", profile.string()});
    const bool loaded = recorder.wait_load(seen);
    const double wall = milliseconds(Clock::now() - start);
    stop(child);
    if (!loaded) throw std::runtime_error("the window did not load its page");
    return wall;
  };

  std::vector<double> bare, alone, bare_bootstrap, launch, ready, bare_get;
  try {
    // One of each first, untimed, so every timed start finds its files cached.
    bare_window();
    startup_alone_then_bare();
    window_launch();
    for (int run = 0; run < runs; ++run) {
      bare.push_back(bare_window());
      const auto [service_alone, bare_on_service] = startup_alone_then_bare();
      alone.push_back(service_alone);
      bare_bootstrap.push_back(bare_on_service);
      launch.push_back(window_launch());
    }
    Child service = spawn({program, "--no-window", "--port", "0", "--data-root", (work / "serving").string()});
    const std::optional<std::string> line = first_line(service.out);
    if (!line || !line->starts_with("Open http://127.0.0.1:")) throw std::runtime_error("no service to ask");
    const int port = std::stoi(line->substr(std::strlen("Open http://127.0.0.1:")));
    for (int i = 0; i < 20; ++i) {
      timed_get(port, "/api/session/ready");
      timed_get(bare_page.port(), "/ready");
    }
    for (int i = 0; i < 400; ++i) {
      ready.push_back(timed_get(port, "/api/session/ready"));
      bare_get.push_back(timed_get(bare_page.port(), "/ready"));
    }
    stop(service);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_window_launch: %s\n", error.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);

  const double anchor = median(bare) + median(alone);
  std::printf("runs: %d starts of each kind, medians\n\n", runs);
  std::printf("%-58s %9s\n", "start, to the first load of its page", "wall ms");
  std::printf("%-58s %9.1f\n", "anchor: bare WebKitGTK window on a bare cpp-httplib page", median(bare));
  std::printf("%-58s %9.1f\n", "anchor: tessary --no-window to its Open line", median(alone));
  std::printf("%-58s %9.1f\n", "tessary window launch, to its first load of \"/\"", median(launch));
  std::printf("ratio launch / (bare window + start-up alone): %.2f (goal <= 1.2)\n\n", median(launch) / anchor);
  std::printf("%-58s %9.1f\n", "bare WebKitGTK window on the running service's bootstrap", median(bare_bootstrap));
  std::printf("ratio launch / (that + start-up alone): %.2f (the window layer's own share)\n\n",
              median(launch) / (median(bare_bootstrap) + median(alone)));
  std::printf("%-58s %9s\n", "GET on a fresh loopback connection (400 each)", "wall ms");
  std::printf("%-58s %9.3f\n", "anchor: bare cpp-httplib GET", median(bare_get));
  std::printf("%-58s %9.3f\n", "GET /api/session/ready of the running service", median(ready));
  std::printf("ratio readiness / bare GET: %.2f (goal <= 2)\n", median(ready) / median(bare_get));
  return 0;
}
