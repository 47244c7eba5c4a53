// bench_window_bridge — one call of the page's script bridge, page to native
// and back (`window.kivDesktop.get_interface_zoom_state()` in the program's
// window), against the least WebKitGTK message with a reply
// (bench_window_bare_webkit --reply, whose handler answers the same JSON at
// once), measured side by side in one run. Runs on a display:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bench_window_bridge
//
// The program is installed (`cmake --install`) into a folder on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp); each page makes its calls one
// after another once loaded (a warm-up, then timed rounds) and posts the
// median of each round to a recorder of this program. Goal: the bridge at
// most 1.5 times the bare message.
//
// Usage: bench_window_bridge [rounds]   (default 9, of 500 calls each)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "launch_page.hpp"
#include "launched_child.hpp"

namespace {

using namespace tessary::bench;

// The rounds (microseconds per call) a page posted next to "/rounds",
// waited for at most 120 s.
std::optional<std::vector<double>> next_rounds(PostRecorder& recorder) {
  const std::optional<std::string> text = recorder.next("rounds", std::chrono::seconds(120));
  if (!text) return std::nullopt;
  std::vector<double> rounds;
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = text->find(',', at);
    rounds.push_back(std::atof(text->substr(at, end - at).c_str()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return rounds;
}

// A page that times `call` (an expression giving a promise) `rounds` times
// 500 calls, after 200 to warm up, and posts the rounds' microseconds per
// call to the recorder.
std::string timing_page(int recorder_port, const std::string& call, int rounds) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Kiv</title></head><body>Kiv<script>\n"
         "window.addEventListener('load', async () => {\n"
         "  const call = () => " +
         call +
         ";\n"
         "  for (let i = 0; i < 200; ++i) await call();\n"
         "  const rounds = [];\n"
         "  for (let r = 0; r < " +
         std::to_string(rounds) +
         "; ++r) {\n"
         "    const start = performance.now();\n"
         "    for (let i = 0; i < 500; ++i) await call();\n"
         "    rounds.push((performance.now() - start) * 1000 / 500);\n"
         "  }\n"
         "  fetch('http://127.0.0.1:" +
         std::to_string(recorder_port) +
         "/rounds', {method: 'POST', mode: 'no-cors', body: rounds.join(',')});\n"
         "});\n</script></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "bench_window_bridge needs a display: xvfb-run -a dbus-run-session -- %s\n", argv[0]);
    return 1;
  }
  const fs::path work = disk_root() / ("bench_window_bridge-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path prefix = work / "prefix";
  const std::string install = std::string(TESSARY_CMAKE) + " --install '" + TESSARY_BUILD_DIR + "' --prefix '" +
                              prefix.string() + "' > /dev/null";
  if (std::system(install.c_str()) != 0) {
    std::fprintf(stderr, "the install failed\n");
    return 1;
  }
  // Both pages post to `recorder`; `bare_recorder` serves the bare page.
  PostRecorder recorder;
  PostRecorder bare_recorder(
      timing_page(recorder.port(),
                  "window.webkit.messageHandlers.bare.postMessage('{}').then((text) => JSON.parse(text))", rounds));
  std::ofstream(prefix / "share" / "tessary" / "web" / "index.html")
      << timing_page(recorder.port(), "window.kivDesktop.get_interface_zoom_state()", rounds);

  // Side by side: the bare window first, then the program's, twice over.
  std::vector<double> bare, bridge;
  for (int pass = 0; pass < 2; ++pass) {
    Child bare_child =
        spawn({TESSARY_BARE_WEBKIT, "--reply", "http://127.0.0.1:" + std::to_string(bare_recorder.port()) + "/"});
    const auto bare_rounds = next_rounds(recorder);
    finish(bare_child, true);
    Child program = spawn({(prefix / "bin" / "tessary").string(), "--port", "0", "--data-root",
                           (work / ("profile-" + std::to_string(pass))).string()});
    const auto bridge_rounds = next_rounds(recorder);
    finish(program, true);
    if (!bare_rounds || !bridge_rounds) {
      std::fprintf(stderr, "a page did not report its rounds\n");
      fs::remove_all(work);
      return 1;
    }
    bare.insert(bare.end(), bare_rounds->begin(), bare_rounds->end());
    bridge.insert(bridge.end(), bridge_rounds->begin(), bridge_rounds->end());
  }
  const double bare_us = median(bare), bridge_us = median(bridge);
  std::printf("bare WebKitGTK message with reply:        %8.1f us per call (anchor)\n", bare_us);
  std::printf("kivDesktop.get_interface_zoom_state():   %8.1f us per call\n", bridge_us);
  std::printf("ratio bridge/bare: %.2f (goal at most 1.5)\n", bridge_us / bare_us);
  fs::remove_all(work);
  return 0;
}
