// bench_visible_probe — a "ui-fresh" qualification launch to its receipt,
// beside a plain window launch to its first load and close, in turns, on the
// same installed program and page. Runs on a display: under CI,
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bench_visible_probe
//
// The program is installed (`cmake --install`) into a folder on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp) whose web folder holds a page
// that shows the application shell and, once loaded, reports to a recorder
// of this program.
//   - anchor: `tessary --data-root <fresh profile>` from its spawn to the
//     first load of "/" in its window, then SIGTERM and its end;
//   - the qualification: `tessary` with KIV_SMOKE_TEST=ui-fresh on a fresh
//     smoke root, from its spawn to its end (the probe writes the receipt,
//     captures the window and closes it).
// Both pay for the display, the service's start-up, the page and the close;
// the qualification adds its profile, the fixture account service, the
// trace, the inspection's polls and the capture. Goal: ratio at most 1.3.
//
// Usage: bench_visible_probe [runs]   (default 7 starts of each kind)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "launch_page.hpp"
#include "launched_child.hpp"

namespace {

using namespace tessary::bench;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "bench_visible_probe needs an X display: xvfb-run -a dbus-run-session -- %s\n", argv[0]);
    return 1;
  }
  const fs::path work = disk_root() / ("bench_visible_probe-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path prefix = work / "prefix";
  if (!install_build(TESSARY_CMAKE, TESSARY_BUILD_DIR, prefix.string())) {
    std::fprintf(stderr, "bench_visible_probe: cmake --install failed\n");
    return 1;
  }
  const std::string program = (prefix / "bin" / "tessary").string();
  PageServer recorder(std::string{});
  std::ofstream(prefix / "share" / "tessary" / "web" / "index.html") << page_reporting_to(recorder.port());

  int profiles = 0;
  const auto plain_launch = [&] {
    const fs::path profile = work / ("profile-" + std::to_string(profiles++));
    const int seen = recorder.loads();
    const Clock::time_point start = Clock::now();
    Child child = spawn({program, "--port", std::to_string(free_port()), "--data-root", profile.string()});
    const bool loaded = recorder.wait_load(seen);
    finish(child, true);
    const double wall = milliseconds(Clock::now() - start);
    if (!loaded) throw std::runtime_error("the window did not load its page");
    return wall;
  };
  const auto qualification_launch = [&] {
    const fs::path root = work / ("smoke-" + std::to_string(profiles++));
    const fs::path receipt = root.string() + ".json";
    const Clock::time_point start = Clock::now();
    Child child =
        spawn({program, "--port", std::to_string(free_port())},
              {"KIV_SMOKE_TEST=ui-fresh", "KIV_SMOKE_ROOT=" + root.string(), "KIV_SMOKE_REPORT=" + receipt.string()});
    finish(child, false);
    const double wall = milliseconds(Clock::now() - start);
    std::ifstream text(receipt);
    const std::string body((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    if (body.find("\"ok\": true") == std::string::npos) throw std::runtime_error("the qualification failed: " + body);
    return wall;
  };

  std::vector<double> plain, qualification;
  try {
    // One of each first, untimed, so every timed start finds its files cached.
    plain_launch();
    qualification_launch();
    for (int run = 0; run < runs; ++run) {
      plain.push_back(plain_launch());
      qualification.push_back(qualification_launch());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_visible_probe: %s\n", error.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);
  std::printf("runs: %d starts of each kind, in turns, medians\n\n", runs);
  std::printf("%-62s %9s\n", "launch", "wall ms");
  std::printf("%-62s %9.1f\n", "anchor: window launch to its first load of \"/\", then closed", median(plain));
  std::printf("%-62s %9.1f\n", "ui-fresh qualification launch to its receipt and end", median(qualification));
  std::printf("ratio qualification / plain launch: %.2f (goal <= 1.3)\n", median(qualification) / median(plain));
  return 0;
}
