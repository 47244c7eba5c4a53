#include "media/media_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::media {
namespace {

namespace fs = std::filesystem;

TEST(MediaProcess, ArgumentsAreNeverParsedByAShell) {
  test::TempDir dir{"media-process"};
  const fs::path marker = dir.path() / "made";
  const std::string hostile = "$(touch " + marker.string() + "); `touch " + marker.string() + "` | > x";
  const auto result = run_media_process_checked({"/bin/echo", hostile});
  EXPECT_EQ(result.output, hostile + "\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(MediaProcess, TheChildInheritsNoDescriptorButTheStandardThree) {
  // A descriptor opened without close-on-exec would leak into a plain fork-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const auto result = run_media_process_checked({"/bin/ls", "/proc/self/fd"});
  ::close(leaky);
  // ls itself opens the folder it lists, as descriptor 3.
  EXPECT_EQ(result.output, "0\n1\n2\n3\n");
}

TEST(MediaProcess, FailuresTable) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    MediaProcessOptions options;
    const char* kind;
    std::string message;
  } cases[] = {
      {"exit code with the last error line",
       {"/bin/sh", "-c", "echo first >&2; echo last >&2; exit 3"},
       {},
       "MediaProcessError",
       "sh failed with exit code 3: last"},
      {"exit code without output", {"/bin/false"}, {}, "MediaProcessError", "false failed with exit code 1"},
      {"output over its cap",
       {"/usr/bin/yes"},
       {.output_limit = 1 << 16},
       "MediaProcessError",
       "yes wrote more output than allowed"},
      {"errors over their cap",
       {"/bin/sh", "-c", "yes >&2"},
       {.error_limit = 1 << 16},
       "MediaProcessError",
       "sh wrote more output than allowed"},
      {"time-out",
       {"/bin/sleep", "5"},
       {.timeout = std::chrono::milliseconds(100)},
       "MediaProcessError",
       "sleep did not finish in time"},
      {"signal", {"/bin/sh", "-c", "kill -9 $$"}, {}, "MediaProcessError", "sh was stopped by signal 9"},
      {"missing program", {"/nonexistent/ffprobe"}, {}, "OSError", ""},
      {"relative program", {"ffprobe"}, {}, "OSError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = test::outcome_of([&] { run_media_process_checked(c.argv, c.options); });
    EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.message, c.message);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  }
}

TEST(MediaProcess, TruncatedOutputKeepsItsHead) {
  const auto result = run_media_process({"/usr/bin/head", "-c", "100000", "/dev/zero"},
                                        {.output_limit = 10, .overflow = MediaProcessOptions::Overflow::TRUNCATE});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, std::string(10, '\0'));
}

TEST(MediaProcess, CancellationStopsTheChildWithinItsSlice) {
  int checks = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = test::outcome_of([&] {
    run_media_process({"/bin/sleep", "10"}, {.check_cancelled = [&] {
                        if (++checks == 3) throw RuntimeError("cancelled");
                      }});
  });
  EXPECT_EQ(outcome.message, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tessary::media
