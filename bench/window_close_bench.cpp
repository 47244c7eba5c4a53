// bench_window_close — a close of the program's window over a page that
// saves at once, from Ctrl+Q to the window gone, against the least a close
// over that page can do (bench_window_bare_close: two evaluations
// one after the other, the page's activity and its save, then the window
// goes), measured side by side in one run, in turns. Runs on a display:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bench_window_close
//
// Both windows show the same page, whose save writes its draft to the
// page's storage and answers at once. Each round starts the window, waits
// for its page, focuses it, sends Ctrl+Q through XTest and waits for the
// window's UnmapNotify. The program is installed (`cmake --install`) into a
// folder on a real disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp), each
// round with a fresh profile. Goal: the program at most 1.3 times the bare
// close.
//
// Usage: bench_window_close [rounds]   (default 15 closes of each)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launch_page.hpp"
#include "launched_child.hpp"
#include "x11_quit_key.hpp"

namespace {

using namespace tessary::bench;

// The page both windows show: its close functions answer at once (the save
// keeps a draft in the page's storage), and it posts "/loaded" when ready.
std::string closing_page(int recorder_port) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Kiv</title></head><body>Kiv<script>\n"
         "const draft = {nodes: Array.from({length: 50}, (_, i) => ({id: 'n' + i, x: i, y: 2 * i}))};\n"
         "window.kivDesktopCloseActivity = () => false;\n"
         "window.kivPrepareDesktopClose = (id) => {\n"
         "  localStorage.setItem('kiv-draft', JSON.stringify({id, draft}));\n"
         "  return Promise.resolve({ok: true});\n"
         "};\n"
         "window.addEventListener('load', () => fetch('http://127.0.0.1:" +
         std::to_string(recorder_port) +
         "/loaded', {method: 'POST', mode: 'no-cors', body: '1'}));\n</script></body></html>";
}

// The visible top-level window titled exactly "Kiv", waited for at most 60 s.
std::optional<unsigned long> kiv_window() {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (FILE* found = ::popen("xdotool search --onlyvisible --name '^Kiv$' 2>/dev/null", "r")) {
      unsigned long id = 0;
      const bool read = std::fscanf(found, "%lu", &id) == 1;
      ::pclose(found);
      if (read) return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Starts the window of `arguments` and closes it once its page loaded; the
// child then ends on its own.
std::optional<double> one_close(X11QuitKey& keys, PageServer& pages, const std::vector<std::string>& arguments) {
  const int seen = pages.loads();
  Child child = spawn(arguments);
  std::optional<double> taken;
  if (pages.wait_load(seen)) {
    if (const auto window = kiv_window()) {
      const std::string focus = "xdotool windowfocus --sync " + std::to_string(*window) + " 2>/dev/null";
      // Settled: the first paint and the focus are not part of the close.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (std::system(focus.c_str()) == 0) taken = keys.close(*window);
    }
  }
  finish(child, !taken.has_value());
  return taken;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  X11QuitKey keys;
  if (!keys.connected()) {
    std::fprintf(stderr, "bench_window_close needs a display: xvfb-run -a dbus-run-session -- %s\n", argv[0]);
    return 1;
  }
  const fs::path work = disk_root() / ("bench_window_close-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path prefix = work / "prefix";
  if (!install_build(TESSARY_CMAKE, TESSARY_BUILD_DIR, prefix.string())) {
    std::fprintf(stderr, "the install failed\n");
    return 1;
  }
  // Both pages report their loads to `recorder`; `bare_pages` serves the
  // bare window's copy.
  PageServer recorder("");
  PageServer bare_pages(closing_page(recorder.port()));
  std::ofstream(prefix / "share" / "tessary" / "web" / "index.html") << closing_page(recorder.port());

  std::vector<double> bare, program;
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    const auto bare_close =
        one_close(keys, recorder, {TESSARY_BARE_CLOSE, "http://127.0.0.1:" + std::to_string(bare_pages.port()) + "/"});
    const auto program_close = one_close(keys, recorder,
                                         {(prefix / "bin" / "tessary").string(), "--port", "0", "--data-root",
                                          (work / ("profile-" + std::to_string(round))).string()});
    failed = !bare_close || !program_close;
    if (!failed) {
      bare.push_back(*bare_close);
      program.push_back(*program_close);
    }
  }
  fs::remove_all(work);
  if (failed) {
    std::fprintf(stderr, "a window did not close within 60 s of Ctrl+Q\n");
    return 1;
  }
  const double bare_ms = median(bare), program_ms = median(program);
  std::printf("bare close: two evaluations + the save:  %8.2f ms (anchor)\n", bare_ms);
  std::printf("program close, Ctrl+Q to window gone:     %8.2f ms\n", program_ms);
  std::printf("ratio program/bare: %.2f (goal at most 1.3)\n", program_ms / bare_ms);
  return 0;
}
