// media_process.hpp — the one way the media tools are run as child processes.
//
// ffmpeg and ffprobe are outside programs fed user files, so every run goes
// through `run_media_process`: the program and its arguments are one argument
// vector (no shell ever parses them, so a file name is never a command), the
// child starts with standard input on /dev/null, every other inherited
// descriptor closed, an empty signal mask and default signal dispositions.
// Both output streams are read while the child runs, so a child that writes
// much never blocks, and each is capped: past the cap the child is killed
// and the run fails, so a broken or hostile file cannot fill the service's
// memory. An optional time-out and cancellation check (asked every 50 ms)
// stop the child with SIGTERM, then SIGKILL after 2 s; no child outlives the
// call.
//
// Any thread may call it; each call owns its child from start to reaping.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tessary::media {

// A run that ended without a clean exit status 0 the caller asked for.
TESSARY_ERROR_KIND(MediaProcessError, RuntimeError);

struct MediaProcessOptions {
  // Longest standard output / error kept; more fails the run.
  std::size_t output_limit = 16 * 1024 * 1024;
  std::size_t error_limit = 1024 * 1024;
  // What happens to output beyond its limit.
  enum class Overflow {
    FAIL,      // the child is killed and MediaProcessError "<program> wrote more output than allowed"
    TRUNCATE,  // the rest is read and dropped
  } overflow = Overflow::FAIL;
  // Absent: no time limit. Past it: MediaProcessError "<program> did not finish in time".
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // Called every 50 ms while the child runs; what it throws stops the child
  // and is re-thrown.
  std::function<void()> check_cancelled = {};
};

struct MediaProcessResult {
  int exit_code = 0;   // the exit status, or -1 when a signal stopped the child
  int signal = 0;      // the stopping signal, else 0
  std::string output;  // standard output
  std::string error;   // standard error
};

// Runs `argv` (argv[0] is the executable's path; it is not searched in PATH).
// OSError when the program cannot be started; MediaProcessError for a run
// over its output limit or time. The exit status is the caller's to judge.
MediaProcessResult run_media_process(const std::vector<std::string>& argv, const MediaProcessOptions& options = {});

// The same, and MediaProcessError "<program> failed with exit code N: <last
// line of standard error>" (or "... was stopped by signal N") unless the
// child exited with 0.
MediaProcessResult run_media_process_checked(const std::vector<std::string>& argv,
                                             const MediaProcessOptions& options = {});

}  // namespace tessary::media
