#include "media/media_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/disk_full.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_process_owner.hpp"
#include "media/pipe_io.hpp"
#include "media/video_tool_lookup.hpp"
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

// A child sees the service's environment, with OpenBLAS held to one thread
// unless the environment already says how many (ffmpeg links OpenBLAS, whose
// pool would otherwise spin a thread per core at every start).
TEST(MediaProcess, TheChildHasTheEnvironmentWithOneBlasThreadUnlessChosen) {
  const std::vector<std::string> show = {"/bin/sh", "-c",
                                         "printf '%s|%s' \"${OPENBLAS_NUM_THREADS-unset}\" \"$KIV_TEST_MARK\""};
  const struct {
    const char* blas;  // nullptr: unset in the service
    const char* seen;
  } cases[] = {{nullptr, "1|m"}, {"4", "4|m"}, {"", "|m"}};
  for (const auto& c : cases) {
    test::ScopedEnvironment environment;
    environment.set("KIV_TEST_MARK", "m");
    if (c.blas == nullptr) {
      environment.unset("OPENBLAS_NUM_THREADS");
    } else {
      environment.set("OPENBLAS_NUM_THREADS", c.blas);
    }
    EXPECT_EQ(run_media_process_checked(show).output, c.seen) << (c.blas ? c.blas : "unset");
    // The service's own environment is left as it was.
    EXPECT_EQ(std::getenv("OPENBLAS_NUM_THREADS") == nullptr, c.blas == nullptr);
  }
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
      // A child that could not write for a full disk says so in the user's
      // words, without the paths it printed.
      {"no space left",
       {"/bin/sh", "-c",
        "echo 'av_interleaved_write_frame(): No space left on device' >&2; "
        "echo 'Error writing trailer of /root/.cache/Kiv/previews/x.jpg: No space left on device' >&2; exit 1"},
       {},
       "OSError",
       std::string(DISK_FULL_MESSAGE)},
      {"quota spent",
       {"/bin/sh", "-c", "echo '/tmp/a.mp4: Disk quota exceeded' >&2; exit 1"},
       {},
       "OSError",
       std::string(DISK_FULL_MESSAGE)},
      {"file size limit", {"/bin/sh", "-c", "kill -XFSZ $$"}, {}, "OSError", std::string(DISK_FULL_MESSAGE)},
      {"the words on a success are no failure", {"/bin/sh", "-c", "echo 'No space left on device' >&2"}, {}, "", ""},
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

// ffmpeg itself, writing where the disk refuses: a device that is always
// full, and a file past the process's size limit (the limit a child
// inherits, whose SIGXFSZ the child meets with the default action).
TEST(MediaProcess, FfmpegOnAFullDiskFailsAsAFullDisk) {
  test::TempDir dir{"media-full-disk"};
  const std::string ffmpeg = resolve_tool("ffmpeg").string();
  const auto picture_to = [&](const std::string& output) {
    return std::vector<std::string>{ffmpeg,
                                    "-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=size=320x240:duration=1",
                                    "-frames:v",
                                    "1",
                                    "-f",
                                    "image2",
                                    "-update",
                                    "1",
                                    output};
  };
  const test::Outcome device = test::outcome_of([&] { run_ffmpeg(picture_to("/dev/full"), {}); });
  EXPECT_EQ(device, (test::Outcome{"OSError", std::string(DISK_FULL_MESSAGE)}));
  const test::Outcome limited = test::outcome_with_file_size_limit(
      1024, [&] { run_ffmpeg(picture_to((dir.path() / "poster.png").string()), {}); });
  EXPECT_EQ(limited, (test::Outcome{"OSError", std::string(DISK_FULL_MESSAGE)}));
  // Without a limit the same command writes its picture.
  run_ffmpeg(picture_to((dir.path() / "poster.png").string()), {});
  EXPECT_GT(fs::file_size(dir.path() / "poster.png"), 1024u);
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

TEST(MediaProcess, InputIsFedWhileOutputIsRead) {
  // 4 MiB each way: far beyond a pipe's buffer, so writing and reading must interleave.
  std::string input(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
  const auto echoed = run_media_process_checked({"/bin/cat"}, {.input = input});
  EXPECT_TRUE(echoed.output == input);
  // A child that never reads its input ends the run normally; the broken
  // pipe raises no SIGPIPE here (it would end the test program).
  const auto ignored = run_media_process({"/bin/true"}, {.input = input});
  EXPECT_EQ(ignored.exit_code, 0);
  EXPECT_EQ(run_media_process_checked({"/bin/cat"}, {.input = std::string()}).output, "");
  EXPECT_FALSE(owned_media_work_active());
}

TEST(MediaProcess, ATimeOutKeepsTheOutputReadSoFar) {
  const auto started = std::chrono::steady_clock::now();
  try {
    run_media_process({"/bin/sh", "-c", "echo partial; echo complaint >&2; exec /bin/sleep 10"},
                      {.timeout = std::chrono::milliseconds(300)});
    ADD_FAILURE() << "no time-out";
  } catch (const MediaProcessTimeout& error) {
    EXPECT_STREQ(error.what(), "sh did not finish in time");
    EXPECT_EQ(error.output(), "partial\n");
    EXPECT_EQ(error.error_output(), "complaint\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(owned_media_work_active());
}

TEST(MediaProcess, ErrorTailKeepsTheLastBytes) {
  const auto result = run_media_process({"/bin/sh", "-c", "yes first | head -n 20000 >&2; echo last >&2"},
                                        {.error_limit = 16, .overflow = MediaProcessOptions::Overflow::KEEP_LAST});
  EXPECT_EQ(result.error.size(), 16U);
  EXPECT_EQ(last_text_line(result.error), "last");
}

// A child that stops reading or writing leaves the pipe helpers waiting; the
// check they run between waits ends the wait with its exception.
TEST(PipeIo, AStalledPeerEndsTheWaitThroughTheCheck) {
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
  };
  for (const bool writing : {true, false}) {
    SCOPED_TRACE(writing ? "write" : "read");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Writes go to a non-blocking end, as a child's input is; reads wait on a
    // blocking one, as a child's output is.
    if (writing) ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    int checks = 0;
    const auto check = [&checks] {
      if (++checks == 3) throw Stopped();
    };
    std::vector<char> buffer(1 << 20, 'x');
    if (writing) {
      EXPECT_THROW(write_to_pipe(ends[1], buffer.data(), buffer.size(), check), Stopped);
    } else {
      EXPECT_EQ(::write(ends[1], "ab", 2), 2);  // a part of the frame, then silence
      EXPECT_THROW(read_from_pipe(ends[0], buffer.data(), buffer.size(), check), Stopped);
    }
    EXPECT_EQ(checks, 3);
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

}  // namespace
}  // namespace tessary::media
