#include "models/upscale_engine.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "media/media_process_owner.hpp"
#include "models/upscale_models.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"
#include "support/upscale_fixtures.hpp"

namespace tessary::models {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path FAKE_ENGINE = TESSARY_FAKE_UPSCAYL;

TEST(UpscaleExecutableCheck, RefusesWhatCannotRunHere) {
  test::TempDir dir;
  const fs::path runnable = dir.path() / "upscayl-bin";
  test::write_program(runnable);
  test::write_program(dir.path() / "plain", 0644);
  test::write_program(dir.path() / "upscayl-bin.EXE");
  // A file of zero bytes is reported as missing, not as lacking the execute permission.
  test::spit(dir.path() / "empty", "");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(runnable, dir.path() / "link-to-engine");
  fs::create_symlink(dir.path() / "folder", dir.path() / "link-to-folder");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // The order of the checks shows in the codes. An .EXE on Linux is the wrong platform although it
  // is executable, while on Windows the suffix decides, in either case, and the execute permission
  // is not asked for. Links are followed: one to an engine can run, and one to a folder or to
  // nothing counts as missing.
  const struct {
    std::optional<fs::path> engine;
    std::string platform;
    std::string code;  // "" when it can run
  } cases[] = {
      {std::nullopt, "linux", "upscayl_binary_missing"},
      {fs::path(), "linux", "upscayl_binary_missing"},
      {dir.path() / "missing", "linux", "upscayl_binary_missing"},
      {dir.path() / "folder", "linux", "upscayl_binary_missing"},
      {dir.path() / "link-to-folder", "linux", "upscayl_binary_missing"},
      {dir.path() / "dangling", "linux", "upscayl_binary_missing"},
      {dir.path() / "empty", "linux", "upscayl_binary_missing"},
      {dir.path() / "upscayl-bin.EXE", "linux", "upscayl_binary_wrong_platform"},
      {runnable, "win32", "upscayl_binary_wrong_platform"},
      {dir.path() / "upscayl-bin.EXE", "win32", ""},
      {dir.path() / "plain", "win32", "upscayl_binary_wrong_platform"},
      {dir.path() / "plain", "darwin", "upscayl_binary_not_executable"},
      {dir.path() / "plain", "linux", "upscayl_binary_not_executable"},
      {runnable, "linux", ""},
      {dir.path() / "link-to-engine", "linux", ""},
  };
  for (const auto& c : cases) {
    const auto refusal = binary_unavailable_reason(c.engine, c.platform);
    const std::string label = (c.engine ? c.engine->string() : "absent") + " on " + c.platform;
    if (c.code.empty()) {
      EXPECT_FALSE(refusal) << label << ": " << refusal->code;
    } else {
      // Must be fatal, because the next line reads through the refusal.
      ASSERT_TRUE(refusal) << label;
      EXPECT_EQ(refusal->code, c.code) << label;
    }
  }
  EXPECT_EQ(binary_unavailable_reason(dir.path() / "plain", "linux")->message,
            "Upscayl's executable cannot run. Reinstall Upscayl or choose its executable in Settings.");
  EXPECT_EQ(binary_unavailable_reason(std::nullopt, "linux")->message,
            "Upscayl is not installed or its executable was not found. Install Upscayl, then check its paths in "
            "Settings.");
}

TEST(UpscaleExecutableCheck, AFileWhoseStatusCannotBeReadSaysSo) {
  test::TempDir dir;
  const fs::path closed = dir.path() / "closed";
  test::write_program(closed / "upscayl-bin");
  ::chmod(closed.c_str(), 0700);
  // The owner or root would get past mode 0700, so the check has to run as another user. The code
  // is the same as for an absent file; only the message tells the two apart, and so both are
  // compared.
  test::expect_as_unprivileged([&] {
    const auto refusal = binary_unavailable_reason(closed / "upscayl-bin", "linux");
    return refusal && refusal->code == "upscayl_binary_missing" &&
           refusal->message == "Upscayl's executable could not be read. Check its path in Settings.";
  });
}

// An Upscayl installation below a fixture home folder.
struct Installation {
  test::TempDir home;
  fs::path root() const { return home.path() / "Applications" / "Upscayl.app" / "Contents" / "Resources"; }
  // The environment lookup finds nothing, so only the fixture's home can supply a root of its own.
  UpscaylLocation find(std::string_view platform = "linux") const {
    return find_upscayl({.platform = platform, .home = home.path(), .environment = [](const std::string&) {
                           return std::optional<std::string>();
                         }});
  }
};

TEST(UpscaleDiscovery, PatternsInOrderMatchesSortedLinksToFoldersNotFollowed) {
  Installation install;
  const fs::path root = install.root();
  // The third pattern only: the sorted first match wins whatever the
  // directory order.
  for (const char* name : {"z/upscayl-bin-z", "b/upscayl-bin-b", "a/upscayl-bin-a", "c/upscayl-bin-c"}) {
    test::write_program(root / name);
  }
  // Sorts before "upscayl-bin-a" in the same folder, so it would be chosen if permissions were not
  // looked at.
  test::write_program(root / "a" / "upscayl-bin-0", 0644);  // cannot run: passed over
  test::write_program(root / ".hidden" / "upscayl-bin");    // hidden folders are not searched
  test::TempDir elsewhere;
  test::write_program(elsewhere.path() / "upscayl-bin");
  test::write_model_pair(elsewhere.path(), "linked-model");
  // The name sorts before all the others and the folder holds an exact "upscayl-bin", so following
  // the link would change both results below.
  fs::create_symlink(elsewhere.path(), root / "0-linked");  // never entered
  // Its weights are empty. The folder sorts before "full" and would win if an incomplete pair were
  // accepted.
  test::write_model_pair(root / "m" / "empty", "partial", 16, 0);
  test::write_model_pair(root / "m" / "full", "complete");
  test::write_model_pair(root / "n", "later");
  UpscaylLocation found = install.find();
  EXPECT_EQ(found.engine, root / "a" / "upscayl-bin-a");
  EXPECT_EQ(found.models_dir, root / "m" / "full");

  // An earlier pattern beats any match of a later one.
  test::write_program(root / "zz" / "realesrgan-ncnn-vulkan");
  // The folder "zz" sorts after "a", so the pattern outranks the path. The next step repeats this
  // with "zzz": an exact "upscayl-bin" comes first, then this name, then the names with a suffix.
  EXPECT_EQ(install.find().engine, root / "zz" / "realesrgan-ncnn-vulkan");
  test::write_program(root / "zzz" / "upscayl-bin");
  EXPECT_EQ(install.find().engine, root / "zzz" / "upscayl-bin");

  // Nothing to find: both absent, no failure.
  Installation none;
  found = none.find();
  EXPECT_FALSE(found.engine);
  EXPECT_FALSE(found.models_dir);
}

TEST(UpscaleDiscovery, FoldersThatCannotBeReadArePassedOver) {
  Installation install;
  const fs::path root = install.root();
  // Sorts before "b-open", so it would be found first if it could be read.
  test::write_program(root / "a-locked" / "upscayl-bin");
  test::write_model_pair(root / "a-locked" / "models", "hidden-model");
  test::write_program(root / "b-open" / "upscayl-bin");
  test::write_model_pair(root / "b-open" / "models", "open-model");
  // Opens each folder from the resources up to and including the temporary home, because the other
  // user must pass through all of them. The home's parent ends the loop and is left as it is.
  for (fs::path folder = root; folder != install.home.path().parent_path(); folder = folder.parent_path()) {
    ::chmod(folder.c_str(), 0755);
  }
  ::chmod((root / "b-open" / "models").c_str(), 0755);
  ::chmod((root / "b-open").c_str(), 0755);
  ::chmod((root / "a-locked").c_str(), 0700);
  test::expect_as_unprivileged([&] {
    const UpscaylLocation found = install.find();
    return found.engine == root / "b-open" / "upscayl-bin" && found.models_dir == root / "b-open" / "models";
  });
}

TEST(UpscaleDiscovery, WindowsRootsComeFromTheEnvironment) {
  test::TempDir dir;
  const fs::path local = dir.path() / "local";
  const fs::path programs = dir.path() / "programs";
  test::write_program(programs / "Upscayl" / "resources" / "bin" / "upscayl-bin.exe");
  // Sits beside the .exe to show that a name without the suffix is not taken on Windows.
  test::write_program(programs / "Upscayl" / "resources" / "bin" / "upscayl-bin");  // not for Windows
  test::write_model_pair(local / "Programs" / "Upscayl" / "resources" / "models", "upscayl-lite-4x");
  const UpscaylLocation found =
      find_upscayl({.platform = "win32", .home = dir.path(), .environment = [&](const std::string& name) {
                      if (name == "LOCALAPPDATA") return std::optional<std::string>(local.string());
                      if (name == "PROGRAMFILES") return std::optional<std::string>(programs.string());
                      return std::optional<std::string>("");
                    }});
  // The engine comes from one root and the models from another, so the two are searched for
  // independently.
  EXPECT_EQ(found.engine, programs / "Upscayl" / "resources" / "bin" / "upscayl-bin.exe");
  EXPECT_EQ(found.models_dir, local / "Programs" / "Upscayl" / "resources" / "models");
}

TEST(UpscaleDiscovery, ADeepTreeIsWalkedWithoutRecursion) {
  Installation install;
  fs::path deep = install.root();
  fs::create_directories(deep);
  // As deep as the path length allows; the walk holds one folder open.
  for (int i = 0; i < 1'500; ++i) {
    deep /= "d";
    std::error_code error;
    // The error code form does not throw, so reaching the system's path limit just ends the loop
    // with a shallower tree.
    fs::create_directory(deep, error);
    if (error) break;
  }
  // Returning at all is the main point; the tree holds no engine to find.
  const UpscaylLocation found = install.find();
  EXPECT_FALSE(found.engine);
}

// A scripted engine, a models folder holding "upscayl-lite-4x" and a private
// temporary root whose emptiness shows that every run cleaned up.
struct EngineRun {
  test::TempDir dir;
  fs::path models = dir.path() / "models";
  fs::path temporary = dir.path() / "tmp";
  // Six rows by eight columns, so the threefold enlargement must be 24 wide and 18 high. The three
  // channels differ, which would expose a swapped colour order.
  cv::Mat image = cv::Mat(6, 8, CV_8UC3, cv::Scalar(10, 20, 30));

  EngineRun() {
    test::write_model_pair(models, "upscayl-lite-4x");
    fs::create_directories(temporary);
  }
  // The defaults describe a run that succeeds; a test overrides just the argument it is about.
  cv::Mat run(std::string model = "upscayl-lite-4x", std::function<void()> cancelled = {},
              std::chrono::milliseconds timeout = UPSCALE_TIMEOUT, std::optional<fs::path> engine = FAKE_ENGINE) {
    return run_upscayl({.bgr = image,
                        .model = std::move(model),
                        .scale = 3,
                        .engine = std::move(engine),
                        .models_dir = models,
                        .check_cancelled = std::move(cancelled)},
                       {.timeout = timeout, .temporary_root = temporary});
  }
  bool cleaned() const { return test::entry_names(temporary).empty(); }
};

TEST(UpscaleRun, RunsTheEngineWithItsExactArgumentsAndCleansUp) {
  EngineRun run;
  // The engine writes the arguments it received to this file, one per line. It lies outside the
  // temporary root, so it survives the cleanup and does not count as a leftover.
  test::script_fake_engine(run.models, {"record=" + (run.dir.path() / "args").string()});
  const cv::Mat out = run.run();
  EXPECT_EQ(out.size(), cv::Size(24, 18));
  EXPECT_EQ(out.type(), CV_8UC3);
  // The last pixel, in row 17 and column 23, so the whole image has to be filled.
  EXPECT_EQ(out.at<cv::Vec3b>(17, 23), cv::Vec3b(10, 20, 30));
  const std::string args = test::slurp(run.dir.path() / "args");
  std::vector<std::string> lines;
  // Splits at line ends and keeps empty lines; text after the last line end would be dropped.
  for (std::size_t start = 0, end; (end = args.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(args.substr(start, end - start));
  }
  // Eleven arguments, the program included, and a closing empty line. It must be fatal, because
  // the third entry is read next.
  ASSERT_EQ(lines.size(), 12U) << args;
  // The name of the working folder is not known in advance, so it is taken from the recorded input
  // path and then used to build the expected list.
  const fs::path folder = fs::path(lines[2]).parent_path();
  EXPECT_TRUE(folder.filename().string().starts_with("tessary_upscale_")) << folder;
  EXPECT_EQ(folder.parent_path(), run.temporary);
  const std::vector<std::string> expected = {FAKE_ENGINE.string(),
                                             "-i",
                                             (folder / "input.png").string(),
                                             "-o",
                                             (folder / "output.png").string(),
                                             "-n",
                                             "upscayl-lite-4x",
                                             "-s",
                                             "3",
                                             "-m",
                                             run.models.string(),
                                             ""};
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(run.cleaned());
  EXPECT_FALSE(media::owned_media_work_active());
}

TEST(UpscaleRun, RefusalsBeforeTheStartLeaveNothingBehind) {
  EngineRun run;
  const fs::path record = run.dir.path() / "args";
  test::script_fake_engine(run.models, {"record=" + record.string()});
  test::write_program(run.dir.path() / "not-executable", 0644);
  // The removed model is present on disk, so its refusal rests on the name and not on missing
  // files.
  test::write_model_pair(run.models, "4x-UltraSharp");
  // The cases share one fixture and depend on their order: the first empties the image, the second
  // needs it empty, and the third sets a new one for the rest. They also fix which refusal wins:
  // removed model, then image, then engine, then model files.
  const struct {
    std::string name;
    std::function<cv::Mat()> action;
    std::string kind;
    std::string message;
  } cases[] = {
      {"removed model, even without an image",
       [&] {
         run.image = cv::Mat();
         return run.run("4x-UltraSharp", {}, UPSCALE_TIMEOUT, std::nullopt);
       },
       "ValueError", std::string(REMOVED_MODEL_MESSAGE)},
      {"no image", [&] { return run.run(); }, "ValueError", "Load an image to upscale first."},
      {"no engine",
       [&] {
         run.image = cv::Mat(2, 2, CV_8UC3);
         return run.run("upscayl-lite-4x", {}, UPSCALE_TIMEOUT, std::nullopt);
       },
       "FileNotFoundError", "Upscayl binary not found. Set its path in Settings."},
      {"engine is a folder", [&] { return run.run("upscayl-lite-4x", {}, UPSCALE_TIMEOUT, run.models); },
       "FileNotFoundError", "Upscayl binary not found. Set its path in Settings."},
      {"engine cannot run",
       [&] { return run.run("upscayl-lite-4x", {}, UPSCALE_TIMEOUT, run.dir.path() / "not-executable"); },
       "PermissionError", "Upscayl's executable cannot run. Reinstall Upscayl or choose its executable in Settings."},
      {"model not installed", [&] { return run.run("upscayl-standard-4x"); }, "FileNotFoundError",
       "This Upscayl model is incomplete or not installed. Choose an installed model in Settings."},
      {"cancelled before the start", [&] { return run.run("upscayl-lite-4x", [] { throw ValueError("stop"); }); },
       "ValueError", "stop"},
  };
  // An exception thrown by the cancellation callback comes out with its own kind and message, as
  // the last case shows.
  for (const auto& c : cases) {
    EXPECT_EQ(test::outcome_of([&] { c.action(); }), (test::Outcome{c.kind, c.message})) << c.name;
    EXPECT_TRUE(run.cleaned()) << c.name;
  }
  // The engine would have written this file on starting, so its absence proves that none of the
  // cases got that far.
  EXPECT_FALSE(fs::exists(record));
  // The models folder missing.
  fs::remove_all(run.models);
  EXPECT_EQ(test::outcome_of([&] { run.run(); }),
            (test::Outcome{"FileNotFoundError", "Upscayl models folder not found. Set its path in Settings."}));
}

TEST(UpscaleRun, EngineFailuresShowTheTailOfItsDiagnostics) {
  EngineRun run;
  std::string long_tail;
  // Two-byte characters make a limit counted in bytes give a different result from one counted in
  // code points.
  for (int i = 0; i < 900; ++i) long_tail += "\xC3\xA9";  // é, two bytes each
  // Error output is preferred and standard output is the fallback, both trimmed. A missing output
  // file is a failure even with exit code 0. In the stray bytes 41 ff 42 c3, both ff and the
  // cut-off c3 become U+FFFD. The long case keeps 797 accented letters and "END", which makes 800
  // code points.
  const struct {
    std::string name;
    std::vector<std::string> script;
    std::string message;
  } cases[] = {
      {"exit code with error output",
       {"exit=2", "stderr=  vkCreateInstance failed\\n", "stdout=ignored"},
       "Upscayl failed: vkCreateInstance failed"},
      {"no output file, standard output used",
       {"output=none", "stdout=\\n  wrote nothing  \\n"},
       "Upscayl failed: wrote nothing"},
      {"no output and silent", {"output=none", "exit=0"}, "Upscayl failed: Unknown Upscayl error"},
      {"stray bytes are replaced",
       {"exit=1", "stderr_hex=41ff42c3"},
       "Upscayl failed: A\xEF\xBF\xBD"
       "B\xEF\xBF\xBD"},
      {"last 800 code points",
       {"exit=1", "stderr=" + long_tail + "END"},
       "Upscayl failed: " + long_tail.substr(long_tail.size() - 797 * 2) + "END"},
      {"an unreadable output", {"output=garbage"}, "Upscayl returned an unreadable image."},
  };
  for (const auto& c : cases) {
    // Overwrites the whole script, so no setting from the previous case remains.
    test::spit(run.models / "fake-engine.conf", [&] {
      std::string text;
      for (const auto& line : c.script) text += line + "\n";
      return text;
    }());
    EXPECT_EQ(test::outcome_of([&] { run.run(); }), (test::Outcome{"RuntimeError", c.message})) << c.name;
    EXPECT_TRUE(run.cleaned()) << c.name;
  }
  // A flood of diagnostics keeps only its end.
  test::script_fake_engine(run.models, {"exit=1", "stderr=0123456789", "stderr_repeat=20000", "stderr_hex=21"});
  const std::string message = test::outcome_of([&] { run.run(); }).message;
  EXPECT_EQ(core::code_point_length(message), std::string("Upscayl failed: ").size() + 800);
  EXPECT_TRUE(message.ends_with("789!"));
}

TEST(UpscaleRun, CancellationStopsTheEnginePromptly) {
  // The first pass has an engine that obeys the request to stop; the second has one that ignores
  // it and must be killed.
  for (const bool ignores_term : {false, true}) {
    EngineRun run;
    const fs::path pid_file = run.dir.path() / "pid";
    test::script_fake_engine(run.models, {"sleep_ms=20000", "pid_file=" + pid_file.string(),
                                          ignores_term ? "ignore_term=1" : "ignore_term=0"});
    std::atomic<bool> cancel{false};
    std::atomic<Clock::rep> asked{0};
    auto result = std::async(std::launch::async, [&] {
      return test::outcome_of([&] {
        // The callback is how the run learns of the cancellation, so it has to be called
        // repeatedly while the engine works, not just before the start.
        run.run("upscayl-lite-4x", [&] {
          if (cancel) throw TimeoutError("cancelled by the test");
        });
      });
    });
    // Waits for the line end as well as the file, so that a half-written process number is not
    // read.
    while (!fs::exists(pid_file) || test::slurp(pid_file).find('\n') == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const pid_t pid = std::stoi(test::slurp(pid_file));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the engine has set up its signals
    const auto cancelled_at = Clock::now();
    cancel = true;
    const test::Outcome outcome = result.get();
    const auto took = Clock::now() - cancelled_at;
    EXPECT_EQ(outcome, (test::Outcome{"TimeoutError", "cancelled by the test"}));
    if (ignores_term) {
      // Killed once the stop wait has passed.
      EXPECT_GE(took, UPSCALE_PROCESS_STOP);
      EXPECT_LT(took, UPSCALE_PROCESS_STOP + std::chrono::seconds(3));
    } else {
      EXPECT_LT(took, std::chrono::seconds(1));
    }
    // Signal 0 only asks whether the process exists. One that had ended but was not yet waited for
    // would still answer 0, so a failure here means it was collected too.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped, gone
    EXPECT_TRUE(run.cleaned());
    EXPECT_FALSE(media::owned_media_work_active());
  }
}

TEST(UpscaleRun, ADeadlineStopsTheEngineAsTimedOut) {
  EngineRun run;
  test::script_fake_engine(run.models, {"sleep_ms=20000"});
  const auto started = Clock::now();
  // No cancellation callback is given, so only the 300 ms limit can end the run.
  EXPECT_EQ(test::outcome_of([&] { run.run("upscayl-lite-4x", {}, std::chrono::milliseconds(300)); }),
            (test::Outcome{"TimeoutError", "Upscaling timed out."}));
  // Far less than the engine's 20 seconds of sleep, so the test cannot pass by letting the engine
  // finish.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(run.cleaned());
}

TEST(UpscaleRun, ClosingTheDesktopStopsARunningEngine) {
  EngineRun run;
  const fs::path pid_file = run.dir.path() / "pid";
  // The process file serves as the sign that the engine has started; closing before that would
  // test the refusal to start instead.
  test::script_fake_engine(run.models, {"sleep_ms=20000", "pid_file=" + pid_file.string()});
  auto result = std::async(std::launch::async, [&] { return test::outcome_of([&] { run.run(); }); });
  while (!fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(media::prepare_owned_media_close());
  const test::Outcome outcome = result.get();
  // The run sees an engine that ended early, so closing shows up as an ordinary engine failure and
  // not as a cancellation or a timeout.
  EXPECT_EQ(outcome.kind, "RuntimeError");
  EXPECT_TRUE(outcome.message.starts_with("Upscayl failed: ")) << outcome.message;
  // While closing, no engine starts, and nothing is left behind.
  EXPECT_EQ(test::outcome_of([&] { run.run(); }),
            (test::Outcome{"RuntimeError", "Kiv is closing. Local media work cannot start."}));
  // Lifts the closing state. Without this the run below, and later ones in this process, would be
  // refused as well.
  media::abort_owned_media_close();
  EXPECT_TRUE(run.cleaned());
  // Replaces the script that sleeps, so the last run ends at once. Its width of 24, three times 8,
  // shows that engines can start again.
  test::script_fake_engine(run.models, {});
  EXPECT_EQ(run.run().cols, 24);
}

}  // namespace
}  // namespace tessary::models
