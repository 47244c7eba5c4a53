// The program started in its smoke and qualification modes, as release
// tooling starts it: receipts, exit codes and the profile each mode uses,
// with hostile switches among them.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "models/local_model_storage.hpp"
#include "support/program_launch.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// The build supplies the path as a macro. The test of a missing module also uses its folder, where
// the program's modules lie.
const std::string PROGRAM = TESSARY_PROGRAM;
// A node report loads the tensor runtime and runs a graph: on a busy
// machine that takes its time.
constexpr auto NODE_RUN_TIMEOUT = std::chrono::seconds(300);

// Starts the program on a port of the system's choosing, so that several launches can run side by
// side without competing for one.
class Launch : public test::ProgramLaunch {
 public:
  Launch(const fs::path& folder, std::vector<std::string> environment, std::vector<std::string> arguments = {})
      : ProgramLaunch(PROGRAM, folder, with_any_port(std::move(arguments)), std::move(environment)) {}

 private:
  static std::vector<std::string> with_any_port(std::vector<std::string> arguments) {
    // Port 0 asks the system for any free port. The pair goes in front of the test's own
    // arguments, so {"--no-window"} becomes --port 0 --no-window.
    arguments.insert(arguments.begin(), {"--port", "0"});
    return arguments;
  }
};

// Builds the environment that selects a mode. A root or report that is not given leaves its
// variable out altogether, while an empty mode still sets KIV_SMOKE_TEST, to an empty value.
// Further entries follow in the order given.
std::vector<std::string> smoke(const std::string& mode, const std::optional<fs::path>& root,
                               const std::optional<fs::path>& report, std::vector<std::string> more = {}) {
  std::vector<std::string> environment = {"KIV_SMOKE_TEST=" + mode};
  if (root) environment.push_back("KIV_SMOKE_ROOT=" + root->string());
  if (report) environment.push_back("KIV_SMOKE_REPORT=" + report->string());
  for (auto& entry : more) environment.push_back(std::move(entry));
  return environment;
}

// The top-level member names in the order the text has them.
std::vector<std::string> member_order(const Json& document) {
  std::vector<std::string> names;
  for (auto it = document.begin(); it != document.end(); ++it) names.push_back(it.key());
  return names;
}

// A receipt read back: one line, sorted at the top, newline-terminated.
Json one_line_receipt(const fs::path& path) {
  const std::string text = test::slurp(path);
  // These are EXPECTs because the function returns a value, and a fatal gtest assertion may stand
  // only in one that returns void. One newline in all, and that at the end, means exactly one
  // line.
  EXPECT_TRUE(text.ends_with("\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const Json document = core::parse_json(text);
  // Only the top level is tested for order; nested objects may have theirs in any.
  auto names = member_order(document);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << text;
  return document;
}

TEST(SmokeLaunch, WebView2WritesItsReceiptAloneAndNeedsAReportPath) {
  test::TempDir dir;
  {
    Launch launch(dir / "run", smoke("webview2", dir / "root", dir / "webview2.json"));
    EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
    // Compared byte for byte, with the space after the colon and the final newline: 26 characters
    // and the newline make the 27 bytes expected below.
    EXPECT_EQ(test::slurp(dir / "webview2.json"), "{\"webview2_version\": null}\n");
    EXPECT_EQ(fs::file_size(dir / "webview2.json"), 27u);
    // No profile, lock or journal: nothing started.
    EXPECT_FALSE(fs::exists(dir / "root"));
    // The user's own profile would lie under home/data of the run folder, so this shows that the
    // run did not fall back to it either.
    EXPECT_FALSE(fs::exists(dir / "run" / "home" / "data"));
    EXPECT_EQ(launch.read_rest(), "");
  }
  {
    // Neither a root nor a report is named, so the missing report path has only stderr to be told
    // on.
    Launch launch(dir / "no-report", smoke("webview2", std::nullopt, std::nullopt));
    EXPECT_EQ(launch.wait(), 1);
    EXPECT_NE(launch.stderr_text().find("WebView2 verification needs a report path."), std::string::npos)
        << launch.stderr_text();
  }
}

TEST(SmokeLaunch, AReceiptPathThatIsALinkOrInAClosedFolderFailsTheRun) {
  test::TempDir dir;
  test::spit(dir / "target.json", "kept");
  fs::create_symlink(dir / "target.json", dir / "linked.json");
  // One mode that writes its receipt without starting anything and one that goes through a whole
  // profile; both must treat the link alike.
  for (const std::string mode : {"webview2", "persistence"}) {
    Launch launch(dir / ("link-" + mode), smoke(mode, dir / ("root-" + mode), dir / "linked.json"));
    EXPECT_EQ(launch.wait(), 1) << mode << launch.stderr_text();
    EXPECT_NE(launch.stderr_text().find("Kiv could not open."), std::string::npos) << launch.stderr_text();
    // The receipt was neither written through the link nor put in its place: the target keeps its
    // text and the link is still a link.
    EXPECT_EQ(test::slurp(dir / "target.json"), "kept") << mode;
    EXPECT_TRUE(fs::is_symlink(dir / "linked.json"));
  }

  // A folder the unprivileged user may not write in.
  ::chmod(dir.path().c_str(), 0755);
  // Mode 0755 lets other users enter this folder but not write in it, while runs is open to all
  // with 0777, so the launch can set up its own run folder and fails only at the receipt.
  const fs::path closed = dir / "closed";
  const fs::path runs = dir / "runs";
  fs::create_directory(closed);
  fs::create_directory(runs);
  ::chmod(closed.c_str(), 0755);
  ::chmod(runs.c_str(), 0777);
  // Root passes over the permission bits, so the launch has to be made by a user they apply to.
  const auto refused = test::outcome_as_unprivileged([&] {
    Launch launch(runs / "webview2", smoke("webview2", std::nullopt, closed / "webview2.json"));
    const int code = launch.wait();
    const std::string errors = launch.stderr_text();
    if (code != 1 || errors.find("Permission denied") == std::string::npos) {
      // The outcome of the block is what comes back to the test, so a wrong exit code or message
      // is thrown, with the launch's stderr in its text.
      throw RuntimeError("exit " + std::to_string(code) + ": " + errors);
    }
  });
  EXPECT_EQ(refused, (test::Outcome{"ok", ""}));
  // Not even a temporary file was left in the closed folder.
  EXPECT_TRUE(test::entry_names(closed).empty());
}

// Two runs share a root but have run folders, and so home folders, of their own. Whatever the
// second run finds must therefore have come from the root.
TEST(SmokeLaunch, PersistenceTwiceOnOneRootInvertsTheSoundAndFindsWhatTheFirstRunLeft) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  const fs::path support = root / "Desktop Support";
  const fs::path webview = support / "WebView";
  const fs::path marker = webview / "packaged-smoke-profile.json";

  // Declared outside the block so that the receipt is still there once the launch object is gone.
  Json first;
  {
    Launch launch(dir / "first", smoke("persistence", root, dir / "first-smoke.json"));
    ASSERT_EQ(launch.wait(), 0) << launch.stderr_text();
    EXPECT_EQ(launch.read_rest(), "");  // no address: the checks stand in for the window
    first = one_line_receipt(dir / "first-smoke.json");
  }
  // The names are compared as a complete list, so a member added to the receipt, or one dropped
  // from it, fails here.
  EXPECT_EQ(member_order(first),
            (std::vector<std::string>{"config", "config_previous_notify_sound", "config_round_trip",
                                      "config_saved_notify_sound", "default_storage", "desktop_port",
                                      "graph_preexisting", "graph_round_trip", "health", "model_cache", "tessary_data",
                                      "transient", "webview_storage", "webview_storage_marker_preexisting"}));
  EXPECT_EQ(first["tessary_data"], (root / "Tessary Data").string());
  EXPECT_EQ(first["config"], (root / "Tessary Data" / "config.json").string());
  EXPECT_EQ(first["webview_storage"], webview.string());
  EXPECT_GT(first["desktop_port"].get<int>(), 0);
  EXPECT_EQ(first["health"]["status"], "ready");
  // Reports where the data would go if no smoke root were set: the same place below the run's home
  // that the test of the user's own profile finds in use.
  EXPECT_EQ(first["default_storage"]["tessary_data"],
            (dir / "first" / "home" / "data" / "Kiv" / "Tessary Data").string());
  // A new smoke root starts with the sound off, while the user's own profile below starts with it
  // on.
  EXPECT_EQ(first["config_previous_notify_sound"], false);
  EXPECT_EQ(first["config_saved_notify_sound"], true);
  EXPECT_EQ(first["config_round_trip"], true);
  EXPECT_EQ(first["graph_preexisting"], false);
  EXPECT_EQ(first["graph_round_trip"], true);
  EXPECT_EQ(first["webview_storage_marker_preexisting"], false);
  EXPECT_EQ(test::slurp(marker), "{\"build\": \"Kiv packaged smoke\"}\n");
  // The folder is open to its owner alone.
  EXPECT_EQ(test::mode_of(webview), 0700u);
  EXPECT_TRUE(fs::exists(support / "desktop-instance.lock"));
  EXPECT_TRUE(fs::is_directory(support / "Diagnostics"));

  Launch again(dir / "second", smoke("persistence", root, dir / "second-smoke.json"));
  ASSERT_EQ(again.wait(), 0) << again.stderr_text();
  const Json second = one_line_receipt(dir / "second-smoke.json");
  // The second run picks up the value the first one saved and turns it round again: false, then
  // true, then false.
  EXPECT_EQ(second["config_previous_notify_sound"], true);
  EXPECT_EQ(second["config_saved_notify_sound"], false);
  EXPECT_EQ(second["config_round_trip"], true);
  EXPECT_EQ(second["graph_preexisting"], true);
  EXPECT_EQ(second["webview_storage_marker_preexisting"], true);
  EXPECT_EQ(test::slurp(marker), "{\"build\": \"Kiv packaged smoke\"}\n");
  // The settings of the first run were kept, not written afresh.
  const Json config = core::parse_json(test::slurp(root / "Tessary Data" / "config.json"));
  EXPECT_EQ(config["notify_sound"], false);
  EXPECT_EQ(config["default_output_dir"], (root / "Exports").string());
}

// A run without a root works on the user's real settings, so the inverted sound is only a trial
// and has to be undone. On a smoke root it stays inverted.
TEST(SmokeLaunch, OnTheUsersOwnProfileTheSoundSettingEndsAsItWas) {
  test::TempDir dir;
  Launch launch(dir / "user", smoke("1", std::nullopt, dir / "smoke.json"));
  ASSERT_EQ(launch.wait(), 0) << launch.stderr_text();
  const Json receipt = one_line_receipt(dir / "smoke.json");
  // No root was given, so the data lies below the home folder that the launch set up in its run
  // folder.
  const fs::path data = dir / "user" / "home" / "data" / "Kiv" / "Tessary Data";
  EXPECT_EQ(receipt["tessary_data"], data.string());
  EXPECT_EQ(receipt["config_previous_notify_sound"], true);
  EXPECT_EQ(receipt["config_saved_notify_sound"], false);
  EXPECT_EQ(receipt["config_round_trip"], true);
  // The receipt still records the trial value, false, while the file on disk is back at true.
  EXPECT_EQ(core::parse_json(test::slurp(data / "config.json"))["notify_sound"], true);
}

// Three modes without a report path and one root that is a file: each must stop with exit code 1
// and its own message.
TEST(SmokeLaunch, BadSmokeSwitchesFailTheStartOnStderr) {
  test::TempDir dir;
  test::spit(dir / "a-file", "x");
  const struct {
    const char* name;
    std::vector<std::string> environment;
    const char* message;
  } cases[] = {
      {"no-report", smoke("persistence", dir / "r1", std::nullopt), "Packaged smoke verification needs a report path."},
      {"nodes-no-report", smoke("nodes", dir / "r2", std::nullopt), "Packaged smoke verification needs a report path."},
      {"one-no-report", smoke("1", dir / "r4", std::nullopt), "Packaged smoke verification needs a report path."},
      {"root-file", smoke("persistence", dir / "a-file", dir / "r3.json"), "Kiv's smoke-test root must be a folder."},
  };
  std::vector<std::unique_ptr<Launch>> launches;
  // All are started before any is waited for, so the cases run side by side; each has its own run
  // folder.
  for (const auto& c : cases) launches.push_back(std::make_unique<Launch>(dir / c.name, c.environment));
  for (std::size_t i = 0; i < launches.size(); ++i) {
    EXPECT_EQ(launches[i]->wait(), 1) << cases[i].name;
    const std::string errors = launches[i]->stderr_text();
    // The reason follows the general line after one empty line, so both are matched together as a
    // single text.
    EXPECT_NE(errors.find(std::string("Kiv could not open.\n\n") + cases[i].message), std::string::npos)
        << cases[i].name << ": " << errors;
  }
  // This case did name a report, yet a start refused for its root writes none.
  EXPECT_FALSE(fs::exists(dir / "r3.json"));
}

TEST(SmokeLaunch, ARelativeSmokeRootIsTheFolderItNamesFromTheWorkingFolder) {
  test::TempDir dir;
  // Worked out from the test's own working folder. The launched program has to run in that same
  // folder for the path to mean dir/relative-root.
  const fs::path relative = fs::relative(dir / "relative-root", fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  Launch launch(dir / "run", smoke("persistence", relative, dir / "smoke.json"));
  ASSERT_EQ(launch.wait(), 0) << launch.stderr_text();
  // The receipt gives the full path, without the relative steps that were passed in.
  EXPECT_EQ(one_line_receipt(dir / "smoke.json")["tessary_data"], (dir / "relative-root" / "Tessary Data").string());
}

// The labels in the order the checks run, 18 in all. A check is listed as completed even when it
// failed, and its error then begins with the same label and a colon.
const std::vector<std::string> NODE_CHECKS = {
    "libtorch",
    "OpenCV",
    "MLX",
    "local networks module",
    "safetensors reader",
    "subject and depth networks",
    "tensor re-arrangement",
    "vision kernels",
    "ONNX Runtime",
    "model hub client",
    "system memory facility",
    "retired SDXL dependencies excluded",
    "tile canvas memory guard",
    "libtorch tensor",
    "MLX Whisper",
    "local vision imports",
    "no-network local graph",
    "direct OpenAI packaged profiles",
};

// A full run with one broken plug-in in the profile. It is expected to end with exit code 2, which
// tells failed checks apart from a start that failed, where the code is 1.
TEST(SmokeLaunch, NodesReportsEveryCheckInOrderAndABrokenPluginLast) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  // A plug-in cut short: its load fails, and the report says so last.
  test::spit_with_parents(root / "Tessary Data" / "plugins" / "broken.so", std::string("\x7f"
                                                                                       "ELF\x02\x01\x01",
                                                                                       7));
  // A folder for the receipts alone, so that listing it shows exactly what the run wrote. The node
  // report gets the fixed name nodes.json beside the smoke receipt, whatever that one is called.
  fs::create_directory(dir / "receipts");
  // Anything but exactly "1" leaves the video export check out.
  Launch launch(dir / "run",
                smoke("nodes", root, dir / "receipts" / "second-smoke.json", {"KIV_REQUIRE_BUNDLED_VIDEO=true"}));
  ASSERT_EQ(launch.wait(NODE_RUN_TIMEOUT), 2) << launch.stderr_text();
  EXPECT_EQ(test::entry_names(dir / "receipts"), (std::vector<std::string>{"nodes.json", "second-smoke.json"}));
  // Called for the checks inside it; the contents are compared further down.
  one_line_receipt(dir / "receipts" / "second-smoke.json");
  const Json nodes = one_line_receipt(dir / "receipts" / "nodes.json");

  EXPECT_EQ(nodes["completed_checks"], Json(NODE_CHECKS));
  // This member is there only while a check is running, so a finished report must not have it.
  EXPECT_FALSE(nodes.contains("current_check"));
  EXPECT_FALSE(nodes.contains("bundled_video"));
  EXPECT_EQ(nodes["ok"], false);
  // Fatal, because back() below needs at least one entry.
  ASSERT_FALSE(nodes["errors"].empty());
  EXPECT_TRUE(nodes["errors"].back().get<std::string>().starts_with("broken.so: ")) << nodes["errors"];
  // A run by hand is told on stderr which checks failed, each on its line.
  const std::string errors = launch.stderr_text();
  EXPECT_NE(errors.find("The node checks failed (" + (dir / "receipts" / "nodes.json").string() + "):"),
            std::string::npos)
      << errors;
  for (const auto& error : nodes["errors"]) {
    EXPECT_NE(errors.find("  " + error.get<std::string>() + "\n"), std::string::npos) << errors;
  }
  // Every other error names the check that failed.
  for (std::size_t i = 0; i + 1 < nodes["errors"].size(); ++i) {
    // The loop stops one short of the end, as the last error belongs to the plug-in. Its bound
    // adds 1 to the index instead of taking 1 from the unsigned size, which would wrap round on an
    // empty list.
    const std::string error = nodes["errors"][i];
    EXPECT_TRUE(std::any_of(NODE_CHECKS.begin(), NODE_CHECKS.end(), [&](const std::string& label) {
      return error.starts_with(label + ": ");
    })) << error;
  }
  EXPECT_EQ(nodes["model_cache"], one_line_receipt(dir / "receipts" / "second-smoke.json")["model_cache"]);
  EXPECT_EQ(nodes["dependencies"]["MLX"], "not-applicable");
  EXPECT_EQ(nodes["dependencies"]["ONNX Runtime"], "not-applicable");
  EXPECT_EQ(nodes["dependencies"]["MLX Whisper"], "not-applicable");
  EXPECT_EQ(nodes["dependencies"]["safetensors reader"], "available");
  EXPECT_FALSE(nodes["dependencies"]["libtorch"].get<std::string>().empty());
  EXPECT_EQ(nodes["libtorch_tensor_probe"], true);
  EXPECT_EQ(nodes["local_graph_probe"], true);
  EXPECT_EQ(nodes["excluded_dependencies"]["ok"], true);

  const Json& guard = nodes["canvas_memory_guard"];
  EXPECT_EQ(guard["ok"], true);
  // Exactly 8 GiB, 8 x 1024 x 1024 x 1024. The figure is the same on every machine, so the check
  // does not depend on how much memory is free.
  EXPECT_EQ(guard["available_bytes"], 8589934592);
  EXPECT_EQ(guard["memory_reads"], 2);
  EXPECT_EQ(guard["accepted_tile_count"], 2);
  EXPECT_TRUE(
      core::json_equal(guard["rejected_input"],
                       Json::parse(R"({"width": 60000, "height": 40000, "scale": 8.0, "columns": 1, "rows": 1})")))
      << guard;
  // Searched for in the raw text, because a parsed number no longer shows whether it was written
  // as 8 or as 8.0.
  EXPECT_NE(test::slurp(dir / "receipts" / "nodes.json").find("\"scale\": 8.0,"), std::string::npos);
  // The refused input explains the figures: 60000 x 8 is 480000 and 40000 x 8 is 320000.
  EXPECT_TRUE(guard["rejected_message"].get<std::string>().starts_with("The result would be 480000x320000 pixels"));

  const auto& registered = nodes["registered_nodes"];
  EXPECT_TRUE(std::is_sorted(registered.begin(), registered.end()));
  EXPECT_NE(std::find(registered.begin(), registered.end(), "prompt"), registered.end());

  // The networks' definitions loaded, yet no check fetched a model: the
  // profile's model cache holds no repository.
  EXPECT_TRUE(models::downloaded_models(nodes["model_cache"].get<std::string>()).empty());
}

// Only the value "1" adds the export check; the test above passes "true" and does not get it.
TEST(SmokeLaunch, NodesWithBundledVideoRequiredRunsTheExportCheckLast) {
  test::TempDir dir;
  Launch launch(dir / "run", smoke("nodes", dir / "root", dir / "smoke.json", {"KIV_REQUIRE_BUNDLED_VIDEO=1"}));
  ASSERT_EQ(launch.wait(NODE_RUN_TIMEOUT), 2) << launch.stderr_text();
  const Json nodes = one_line_receipt(dir / "nodes.json");
  EXPECT_EQ(nodes["completed_checks"].back(), "bundled video export");
  // One more than the usual list: 18 + 1 = 19.
  EXPECT_EQ(nodes["completed_checks"].size(), NODE_CHECKS.size() + 1);
  // This build carries no release fixtures: the check fails and says why.
  EXPECT_FALSE(nodes.contains("bundled_video"));
  const auto& errors = nodes["errors"];
  // Looks through all the errors and not just one position, since other checks may have failed in
  // this run too.
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const Json& error) {
    return error.get<std::string>().starts_with("bundled video export: ");
  })) << errors;
}

TEST(SmokeLaunch, AMissingNetworksModuleFailsItsChecksAndEveryLaterCheckStillRuns) {
  test::TempDir dir;
  // The program as a package that lost its networks' module: a link of the
  // same file (modules are found beside the program's own path) among the
  // other modules.
  const fs::path program_folder = fs::path(PROGRAM).parent_path();
  const fs::path package = dir / "package";
  fs::create_directory(package);
  // A hard link has a path of its own, whereas a symbolic link could be followed back to the
  // folder that still holds every module. Hard links cannot cross file systems, so the temporary
  // folder must be on the program's own, or this call throws.
  fs::create_hard_link(PROGRAM, package / "tessary");
  for (const auto& entry : fs::directory_iterator(program_folder)) {
    const std::string name = entry.path().filename().string();
    // Every other module is linked in, so the one left out is the only difference from a complete
    // package.
    if (name.ends_with(".so") && name != "libtessary_local_networks.so") {
      fs::create_symlink(entry.path(), package / name);
    }
  }
  // The plain ProgramLaunch is used because Launch always starts PROGRAM; the port arguments are
  // therefore given by hand.
  test::ProgramLaunch launch((package / "tessary").string(), dir / "run", {"--port", "0"},
                             smoke("nodes", dir / "root", dir / "smoke.json"));
  ASSERT_EQ(launch.wait(NODE_RUN_TIMEOUT), 2) << launch.stderr_text();
  const Json nodes = one_line_receipt(dir / "nodes.json");
  // The list is complete although several checks failed: a failure is noted among the errors and
  // the run goes on to the next check.
  EXPECT_EQ(nodes["completed_checks"], Json(NODE_CHECKS));
  EXPECT_FALSE(nodes.contains("current_check"));
  std::vector<std::string> failed;
  for (const auto& error : nodes["errors"]) {
    const std::string text = error;
    // Keeps the label in front of the first colon and space, so "libtorch: reason" gives
    // "libtorch". An error without that separator is kept whole.
    failed.push_back(text.substr(0, text.find(": ")));
  }
  // These checks must be among the failed ones. Others may fail as well without failing the test.
  for (const char* label : {"libtorch", "local networks module", "safetensors reader", "subject and depth networks",
                            "tensor re-arrangement", "libtorch tensor", "local vision imports"}) {
    EXPECT_NE(std::find(failed.begin(), failed.end(), label), failed.end()) << label << ": " << nodes["errors"];
  }
  EXPECT_EQ(nodes["libtorch_tensor_probe"], false);
  // What does not need the module still passes.
  EXPECT_EQ(nodes["dependencies"]["OpenCV"].get<std::string>().empty(), false);
  // The graph probe and the memory guard do their work without the missing module, so their
  // results must be the same as in a complete package.
  EXPECT_EQ(nodes["local_graph_probe"], true);
  EXPECT_EQ(nodes["canvas_memory_guard"]["ok"], true);
}

// Starting normally here is a headless start: the test machine has no display.
TEST(SmokeLaunch, TheWindowsHookModesUnknownValuesAndNoModeStartNormallyOnTheSmokeRoot) {
  test::TempDir dir;
  const std::vector<std::string> modes = {
      "heic", "video-application", "cpu-inference", "depth-inference", "pose-inference", "not-a-mode", ""};
  // Every launch stays open until the end of the test, because the second launch below needs one
  // that still holds its root's lock.
  std::vector<std::unique_ptr<Launch>> launches;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const std::string name = std::to_string(i);
    launches.push_back(std::make_unique<Launch>(dir / ("run-" + name),
                                                smoke(modes[i], dir / name, dir / (name + ".json")),
                                                std::vector<std::string>{"--no-window"}));
  }
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // Waiting for the address line also sets the order: once it is printed, the start has got far
    // enough for the lock, the folder and the settings to be there.
    const std::string line = launches[i]->read_line();
    EXPECT_TRUE(line.starts_with("Open http://127.0.0.1:")) << modes[i] << ": " << line << launches[i]->stderr_text();
    const fs::path root = dir / std::to_string(i);
    EXPECT_TRUE(fs::exists(root / "Desktop Support" / "desktop-instance.lock")) << modes[i];
    EXPECT_TRUE(fs::is_directory(root / "Desktop Support" / "Diagnostics")) << modes[i];
    EXPECT_TRUE(fs::exists(root / "Tessary Data" / "config.json")) << modes[i];
  }

  // A smoke run on a root whose launch is open stops at its lock like any
  // other second launch: no receipt, exit 1.
  Launch second(dir / "second", smoke("persistence", dir / "0", dir / "second.json"));
  // Root "0" belongs to the first launch in the list, which is still running.
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.stderr_text().find("Kiv is already open for this user."), std::string::npos) << second.stderr_text();
  EXPECT_FALSE(fs::exists(dir / "second.json"));

  // All are told to stop before the first is waited for, so they shut down side by side.
  for (const auto& launch : launches) launch->signal(SIGTERM);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // Exit code 0 shows that the program handles SIGTERM and ends in good order. A process killed
    // by a signal is reported as -1, as in the next test.
    EXPECT_EQ(launches[i]->wait(), 0) << modes[i] << launches[i]->stderr_text();
    // A report path was given in each of these launches, but a normal start writes no receipt.
    EXPECT_FALSE(fs::exists(dir / (std::to_string(i) + ".json"))) << modes[i];
  }
}

// A report is written while the checks are still running, so a kill at any moment must leave one
// complete version of it on disk.
TEST(SmokeLaunch, ANodeRunKilledMidwayLeavesItsLastWholeReport) {
  test::TempDir dir;
  Launch launch(dir / "run", smoke("nodes", dir / "root", dir / "smoke.json"));
  const fs::path report = dir / "nodes.json";
  // Killed as soon as a check is seen in progress.
  const auto deadline = std::chrono::steady_clock::now() + NODE_RUN_TIMEOUT;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    // Read again every millisecond until a running check shows up or the time is over. The text
    // seen last is kept for the assertion after the kill.
    text = test::slurp(report);
    if (text.find("\"current_check\"") != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  launch.signal(SIGKILL);
  EXPECT_EQ(launch.wait(), -1);
  // Asserted only after the kill and the wait, so that a report that never showed a check does not
  // leave the program running.
  ASSERT_NE(text.find("\"current_check\""), std::string::npos) << text;
  // Whatever moment the kill met, the file on disk is one whole report.
  const Json left = one_line_receipt(report);
  EXPECT_EQ(left["ok"], false);
  EXPECT_TRUE(left.contains("current_check")) << left;
  // A write the kill interrupted leaves only its own temporary beside it.
  for (const std::string& name : test::entry_names(dir.path())) {
    // smoke.json is allowed but not required, as the kill may come before or after that receipt is
    // written.
    EXPECT_TRUE(name == "nodes.json" || name == "root" || name == "run" || name == "smoke.json" ||
                name.starts_with(".nodes.json."))
        << name;
  }
}

// A mode that needs a window, started where there is no display, must fail with exit code 1 and
// still say why in its receipt.
TEST(SmokeLaunch, AVisibleModeWithoutADisplayFailsWithItsReceipt) {
  test::TempDir dir;
  {
    Launch launch(dir / "run", smoke("ui-fresh", dir / "root", dir / "launch.json"));
    EXPECT_EQ(launch.wait(), 1);
    // Parsed without one_line_receipt, so nothing is asked here about how the text is laid out.
    const Json receipt = core::parse_json(test::slurp(dir / "launch.json"));
    EXPECT_EQ(receipt["ok"], false);
    // Fatal, so that the next line does not index an empty list.
    ASSERT_EQ(receipt["errors"].size(), 1u);
    EXPECT_EQ(receipt["errors"][0], "Kiv could not open.\n\nKiv could not connect to a display.") << receipt;
    EXPECT_NE(launch.stderr_text().find("Kiv could not open."), std::string::npos);
  }
  // Uses the same root but names no report, so the failure may leave nothing behind except its
  // profile.
  Launch without(dir / "without", smoke("ui-connected", dir / "root", std::nullopt));
  EXPECT_EQ(without.wait(), 1);
  // The private profile is made before the display opens; nothing else is written.
  EXPECT_EQ(test::entry_names(dir.path()), (std::vector<std::string>{"launch.json", "root", "run", "without"}));
  // Each visible mode has a folder of its own below the root, named after the mode, so the two
  // runs did not share a profile.
  EXPECT_EQ(test::entry_names(dir / "root"), (std::vector<std::string>{"ui-connected", "ui-fresh"}));
}

}  // namespace
}  // namespace tessary::qualification
