// bench_drop_offer — files dropped on the program's window to the offer its
// page receives, against one bare evaluation, measured side by side in one
// run. Runs on a display:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bench_drop_offer
//
// The program is installed (`cmake --install`) into a folder on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp) whose page times each trusted
// drop, from the drop event to the "kiv:native-media-handoff" offer the
// window dispatches (the page's drop message, the broker's capture of both
// files, the offer's evaluation in the page), and posts it to a recorder of
// this program. The drops are real: a small GTK window drags two files and
// xdotool moves the pointer onto the window.
//
// Anchor: bench_window_bare_webkit --evaluate, a WebKitGTK window that calls
// one page function dispatching an event with an offer of the same size
// (`webkit_web_view_call_async_javascript_function`, call to completion),
// timed in turns with the drops. Goal: the drop at most 3 times the bare
// evaluation. For what bounds it, the same drops on a bare WebKitGTK window
// (bench_window_bare_webkit --offer) whose page posts a message on each drop
// and whose handler dispatches the offer at once: the least a drop message
// and its offer take, without any work of the program.
//
// What bounds it (17 December 2026, a shared 8-core machine under load,
// page times in WebKit's 0.5 ms steps; two runs of 12 drops): the drop to
// its offer 10.5-11.5 ms, the bare window's drop, message and offer
// 9.5-10.0 ms (1.05-1.21x), one bare evaluation 0.39-0.40 ms (27-29x).
// Timestamps in the window layer put about 8 ms before the page's drop
// message reaches the program's main loop (WebKitGTK finishing its drop),
// about 1.5 ms in the program (the message, the capture of both files,
// scheduling the evaluation) and the rest in the offer's evaluation, slower
// right after a drop than on an idle page.
//
// Usage: bench_drop_offer [drops]   (default 12)
#include <signal.h>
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

#include <httplib.h>

#include "launch_page.hpp"
#include "launched_child.hpp"

namespace {

using namespace tessary::bench;

// A page that times each drop, from its event to the offer event after it,
// and posts the microseconds to "/<name>" of the recorder; `head` comes
// first, `drop` is the page's own drop listener, `ready` runs once loaded.
std::string drop_timing_page(int recorder_port, const std::string& head, const std::string& drop,
                             const std::string& name, const std::string& ready) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Kiv</title></head>"
         "<body style='margin:0;height:100vh'>" +
         head +
         "<script>\n"
         "const post = (name, text) => fetch('http://127.0.0.1:" +
         std::to_string(recorder_port) +
         "/' + name, {method: 'POST', mode: 'no-cors', body: text});\n"
         "let dropped = null;\n"
         "window.addEventListener('drop', () => { dropped = performance.now(); }, true);\n"
         "document.addEventListener('dragover', (event) => event.preventDefault());\n"
         "document.addEventListener('drop', " +
         drop +
         ", true);\n"
         "window.addEventListener('kiv:native-media-handoff', () => {\n"
         "  if (dropped !== null) post('" +
         name +
         "', String((performance.now() - dropped) * 1000));\n"
         "  dropped = null;\n"
         "});\n"
         "window.addEventListener('load', async () => {\n" +
         ready + "\n});\n</script></body></html>";
}

// The program's page: the window's own listeners make the offer.
std::string program_page(int recorder_port) {
  return drop_timing_page(recorder_port, "<script src='/static/desktop_page_contract.js'></script>",
                          "(event) => event.preventDefault()", "offer",
                          "await window.kivDesktop.get_native_media_handoff_state(); post('ready', '1');");
}

// The bare window's page: each drop posts a message, whose offer the bare
// program dispatches at once.
std::string bare_page(int recorder_port) {
  return drop_timing_page(recorder_port, "",
                          "(event) => { event.preventDefault(); "
                          "window.webkit.messageHandlers.bare.postMessage({type: event.type, isTrusted: "
                          "event.isTrusted}); }",
                          "bare-offer", "post('bare-ready', '1');");
}

// Drags from the source's middle to (x, y), as a hand would, in one command.
bool drag(int from_x, int from_y, int to_x, int to_y) {
  std::string steps = "timeout 60 xdotool mousemove " + std::to_string(from_x) + " " + std::to_string(from_y) +
                      " sleep 0.2 mousedown 1 sleep 0.2";
  for (int step = 1; step <= 6; ++step) {
    steps += " mousemove " + std::to_string(from_x + (to_x - from_x) * step / 6) + " " +
             std::to_string(from_y + (to_y - from_y) * step / 6) + " sleep 0.1";
  }
  steps += " mousemove " + std::to_string(to_x + 3) + " " + std::to_string(to_y + 3) + " sleep 0.4 mousemove " +
           std::to_string(to_x) + " " + std::to_string(to_y) + " sleep 0.5 mouseup 1 sleep 0.3";
  return std::system(steps.c_str()) == 0;
}

// One bare evaluation's microseconds, the median of the anchor's run.
std::optional<double> bare_evaluation(int calls) {
  Child bare = spawn({TESSARY_BARE_WEBKIT, "--evaluate", std::to_string(calls), "about:blank"});
  const auto line = first_line(bare.out);
  finish(bare, true);
  if (!line) return std::nullopt;
  return std::atof(line->c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int drops = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "bench_drop_offer runs on an X display: xvfb-run -a -s \"-screen 0 1920x1080x24\" %s\n",
                 argv[0]);
    return 1;
  }
  const fs::path work = disk_root() / ("bench_drop_offer-" + std::to_string(::getpid()));
  fs::create_directories(work / "files");
  const fs::path prefix = work / "prefix";
  if (!install_build(TESSARY_CMAKE, TESSARY_BUILD_DIR, prefix.string())) {
    std::fprintf(stderr, "bench_drop_offer: cmake --install failed\n");
    return 1;
  }
  PostRecorder recorder;
  std::ofstream(prefix / "share" / "tessary" / "web" / "index.html") << program_page(recorder.port());
  // Two small PNG files (a 1x1 image each).
  const std::string png(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde\0\0\0\x0cIDATx\x9c"
      "c\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef\0\0\0\0IEND\xae\x42\x60\x82",
      69);
  std::vector<std::string> files;
  for (const char* name : {"first.png", "second.png"}) {
    std::ofstream(work / "files" / name, std::ios::binary) << png;
    files.push_back((work / "files" / name).string());
  }

  const auto fail = [&](const char* message) {
    std::fprintf(stderr, "%s\n", message);
    fs::remove_all(work);
    return 1;
  };
  Child program =
      spawn({(prefix / "bin" / "tessary").string(), "--port", "0", "--data-root", (work / "profile").string()});
  if (!recorder.next("ready", std::chrono::seconds(120))) {
    finish(program, true);
    return fail("the program's page did not load");
  }
  // The program's window fills the screen's top left; the source opens
  // after it, above it, in the bottom right corner.
  const int source_x = 1920 - 170, source_y = 1080 - 170;
  std::vector<std::string> source_arguments = {TESSARY_DRAG_SOURCE, std::to_string(source_x), std::to_string(source_y)};
  source_arguments.insert(source_arguments.end(), files.begin(), files.end());
  Child source = spawn(source_arguments);
  if (first_line(source.out) != std::optional<std::string>("shown")) {
    finish(source, true);
    finish(program, true);
    return fail("the drag source did not show");
  }

  // In turns: a bare run of evaluations, then a few drops.
  std::vector<double> bare, dropped;
  int lost = 0;
  for (int done = 0; done < drops && lost < drops;) {
    if (const auto evaluation = bare_evaluation(200)) bare.push_back(*evaluation);
    for (int i = 0; i < 3 && done < drops && lost < drops; ++i) {
      drag(source_x + 80, source_y + 80, 500, 400);
      if (const auto offer = recorder.next("offer", std::chrono::seconds(15))) {
        dropped.push_back(std::atof(offer->c_str()));
        ++done;
      } else {
        ++lost;
      }
    }
  }
  finish(program, true);

  // The same drops on the bare window, for what bounds them.
  PostRecorder bare_server(bare_page(recorder.port()));
  Child bare_window = spawn({TESSARY_BARE_WEBKIT, "--offer", "http://127.0.0.1:" + std::to_string(bare_server.port())});
  std::vector<double> bare_chain;
  if (recorder.next("bare-ready", std::chrono::seconds(120))) {
    for (int i = 0, missed = 0; i < drops && missed < drops; ++i) {
      drag(source_x + 80, source_y + 80, 500, 400);
      if (const auto offer = recorder.next("bare-offer", std::chrono::seconds(15))) {
        bare_chain.push_back(std::atof(offer->c_str()));
      } else {
        ++missed;
      }
    }
  }
  finish(bare_window, true);
  finish(source, true);
  if (bare.empty() || dropped.empty()) return fail("no drop or bare evaluation was timed");
  const double bare_us = median(bare), drop_us = median(dropped);
  std::printf("bare WebKitGTK evaluation (anchor):  %9.1f us (median of %zu runs of 200)\n", bare_us, bare.size());
  std::printf("drop to its page offer:              %9.1f us (median of %zu drops, %d lost)\n", drop_us, dropped.size(),
              lost);
  std::printf("ratio drop/bare: %.2f (goal at most 3)\n", drop_us / bare_us);
  if (!bare_chain.empty()) {
    std::printf("\nbare WebKitGTK drop, message and offer: %9.1f us (median of %zu drops)\n", median(bare_chain),
                bare_chain.size());
    std::printf("ratio drop/bare drop: %.2f (what the program adds to WebKitGTK's own drop)\n",
                drop_us / median(bare_chain));
  }
  fs::remove_all(work);
  return 0;
}
