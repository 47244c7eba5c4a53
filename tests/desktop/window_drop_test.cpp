// Files dragged from another program onto the installed program's window, on
// a virtual display: a small GTK window drags them as a file manager does,
// xdotool holds the button, moves and releases it over the window, and the
// page sees a trusted drop, then an offer that names the files without their
// paths, which its hand-off listener redeems through the script bridge.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "sources/source_trust_store.hpp"
#include "support/desktop_launch.hpp"
#include "support/image_fixtures.hpp"
#include "support/window_session.hpp"
#include "support/program_launch.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::run_command;

// Where a window is on the screen.
struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

std::optional<Geometry> geometry_of(const std::string& window) {
  const std::string text = run_command("timeout 30 xdotool getwindowgeometry --shell " + window).out;
  const auto value = [&](const std::string& name) -> std::optional<int> {
    const std::size_t at = text.find(name + "=");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + at + name.size() + 1);
  };
  const auto x = value("X"), y = value("Y"), width = value("WIDTH"), height = value("HEIGHT");
  if (!x || !y || !width || !height) return std::nullopt;
  return Geometry{*x, *y, *width, *height};
}

// Holds the button on (from_x, from_y), moves in steps to (to_x, to_y) and
// releases it there, pausing as a hand would so that both toolkits see
// every step.
bool drag(int from_x, int from_y, int to_x, int to_y) {
  std::string steps = "timeout 60 xdotool mousemove " + std::to_string(from_x) + " " + std::to_string(from_y) +
                      " sleep 0.3 mousedown 1 sleep 0.3";
  for (int step = 1; step <= 8; ++step) {
    const int x = from_x + (to_x - from_x) * step / 8;
    const int y = from_y + (to_y - from_y) * step / 8;
    steps += " mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.15";
  }
  steps += " mousemove " + std::to_string(to_x + 3) + " " + std::to_string(to_y + 3) + " sleep 0.5 mousemove " +
           std::to_string(to_x) + " " + std::to_string(to_y) + " sleep 0.8 mouseup 1";
  return run_command(steps).status == 0;
}

using WindowDrop = test::InstalledWindowTest;

TEST_F(WindowDrop, DraggedFilesReachThePageAsATrustedDropWhoseOfferIsRedeemed) {
  test::TempDir dir;
  test::PageRecorder recorder;
  // The page reports once the window's drop listeners are in (the hand-off
  // state says so), then each drop, offer and redemption it sees.
  program_->serve_page(recorder, "rgb(0, 80, 160)", R"JS(
    document.addEventListener('dragover', (event) => event.preventDefault());
    document.addEventListener('drop', (event) => {
      event.preventDefault();
      report('/drop', {trusted: event.isTrusted, types: Array.from(event.dataTransfer.types),
                      data: event.dataTransfer.getData('text/uri-list')});
    });
    window.addEventListener('kiv:native-media-handoff', (event) => report('/offer', {text: JSON.stringify(event.detail)}));
    window.addEventListener('kiv:media-redeemed', (event) => report('/redeemed', event.detail));
    window.addEventListener('kiv:media-refused', (event) => report('/refused', {message: event.detail}));
    report('/loaded', await window.kivDesktop.get_native_media_handoff_state());
  )JS");
  // Names a URI list escapes: a space and a letter outside ASCII.
  const fs::path files = dir.path() / "dragged files";
  fs::create_directories(files);
  const std::vector<fs::path> dragged = {files / "red.png", files / "two words é.png"};
  fixtures::PngSpec red;
  red.samples = {255, 0, 0};
  for (const fs::path& file : dragged) fixtures::write_png(file, red);

  test::DesktopLaunch launch(
      dir.path() / "program",
      {"--port", std::to_string(test::free_port()), "--data-root", (dir.path() / "data").string()}, {},
      test::LaunchDisplay::session);
  const auto loaded = recorder.report("/loaded");
  ASSERT_TRUE(loaded) << launch.stderr_text();
  EXPECT_EQ((*loaded)["available"], true) << loaded->dump();
  const std::string id = test::only_kiv_window();
  ASSERT_FALSE(id.empty());
  const auto window = geometry_of(id);
  ASSERT_TRUE(window);

  // The source opens after the window, so it lies above it, in a corner the
  // window leaves free where it can.
  const int source_x = 1920 - 170, source_y = 1080 - 170;
  std::vector<std::string> arguments = {std::to_string(source_x), std::to_string(source_y)};
  for (const fs::path& file : dragged) arguments.push_back(file.string());
  test::ProgramLaunch source(TESSARY_DRAG_SOURCE, dir.path() / "source", arguments);
  ASSERT_EQ(source.read_line(), "shown\n") << source.stderr_text();

  // A busy machine may lose a gesture: it is made again while no drop came.
  std::optional<Json> drop;
  for (int attempt = 0; attempt < 3 && !drop; ++attempt) {
    ASSERT_TRUE(drag(source_x + 80, source_y + 80, window->x + window->width / 2, window->y + window->height / 2));
    drop = recorder.report("/drop", std::chrono::seconds(attempt < 2 ? 15 : 60));
  }
  ASSERT_TRUE(drop) << source.read_rest(std::chrono::seconds(1)) << launch.stderr_text();
  EXPECT_EQ((*drop)["trusted"], true);
  // The page itself never reads where the files are.
  EXPECT_EQ((*drop)["data"], "") << drop->dump();

  const auto offer_report = recorder.report("/offer");
  ASSERT_TRUE(offer_report);
  const std::string offer_text = (*offer_report)["text"].get<std::string>();
  // The offer names the files, never where they are.
  EXPECT_EQ(offer_text.find(files.string()), std::string::npos) << offer_text;
  EXPECT_EQ(offer_text.find("file:"), std::string::npos) << offer_text;
  EXPECT_EQ(offer_text.find("dragged"), std::string::npos) << offer_text;
  const Json offer = core::parse_json(offer_text);
  EXPECT_EQ(offer["origin"], "drop");
  ASSERT_EQ(offer["files"].size(), 2u) << offer_text;
  EXPECT_EQ(offer["files"][0]["name"], "red.png");
  EXPECT_EQ(offer["files"][1]["name"], "two words é.png");

  // Redeemed once through the bridge, the token gives the linked files.
  const auto redeemed = recorder.report("/redeemed");
  ASSERT_TRUE(redeemed) << recorder.report("/refused", std::chrono::seconds(1)).value_or(Json()).dump();
  ASSERT_EQ((*redeemed)["files"].size(), 2u) << redeemed->dump();
  for (std::size_t i = 0; i < dragged.size(); ++i) {
    EXPECT_EQ((*redeemed)["files"][i]["path"], sources::portable_path(dragged[i])) << redeemed->dump();
  }

  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

}  // namespace
}  // namespace tessary::desktop
