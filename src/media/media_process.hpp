// media_process.hpp — running a media tool to completion.
//
// ffmpeg and ffprobe are outside programs fed user files, so every run goes
// through the process owner (media_process_owner.hpp): the program and its
// arguments are one argument vector (no shell ever parses them, so a file
// name is never a command), the child starts with every inherited descriptor
// from 3 on closed, an empty signal mask and default signal dispositions,
// and it is registered with the owner until it has exited, so closing the
// desktop stops it too.
//
// `run_media_process` writes the optional input to the child's standard
// input (a child that stops reading is harmless: no SIGPIPE reaches the
// service), reads both output streams while the child runs, so a child that
// writes much never blocks, and caps each: past the cap the child is killed
// and the run fails, or the excess is dropped, as the caller chooses, so a
// broken or hostile file cannot fill the service's memory. A time-out kills
// the child and raises `MediaProcessTimeout` carrying the output read so
// far; a cancellation check (asked every 50 ms) stops the child with
// SIGTERM, then SIGKILL after 2 s, and its error is re-raised. No child
// outlives the call, and the owner forgets it before the call returns.
//
// Any thread may call it; each call owns its child from start to release.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tessary::media {

// A run that ended without a clean exit status 0 the caller asked for.
TESSARY_ERROR_KIND(MediaProcessError, RuntimeError);

// "<program> did not finish in time", with what the child wrote before it
// was killed.
class MediaProcessTimeout : public MediaProcessError {
 public:
  MediaProcessTimeout(std::string message, std::string output, std::string error)
      : MediaProcessError(std::move(message)), output_(std::move(output)), error_(std::move(error)) {}
  const std::string& output() const noexcept { return output_; }
  const std::string& error_output() const noexcept { return error_; }

 private:
  std::string output_;
  std::string error_;
};

struct MediaProcessOptions {
  // Longest standard output / error kept.
  std::size_t output_limit = 16 * 1024 * 1024;
  std::size_t error_limit = 1024 * 1024;
  // What happens to output beyond its limit.
  enum class Overflow {
    FAIL,       // the child is killed and MediaProcessError "<program> wrote more output than allowed"
    TRUNCATE,   // the rest is read and dropped
    KEEP_LAST,  // the last `limit` bytes are kept (for error lines, whose end matters)
  } overflow = Overflow::FAIL;
  // Absent: no time limit. Past it: MediaProcessTimeout.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // Called every 50 ms while the child runs; what it throws stops the child
  // and is re-thrown.
  std::function<void()> check_cancelled = {};
  // Written to the child's standard input (else it reads /dev/null).
  std::optional<std::string> input = std::nullopt;
  // Standard output goes to /dev/null instead of being read.
  bool discard_output = false;
};

struct MediaProcessResult {
  int exit_code = 0;   // the exit status, or -1 when a signal stopped the child
  int signal = 0;      // the stopping signal, else 0
  std::string output;  // standard output
  std::string error;   // standard error
};

// Runs `argv` (argv[0] is the executable's path; it is not searched in PATH).
// OSError when the program cannot be started; RuntimeError "Kiv is closing.
// Local media work cannot start." during a close; MediaProcessError for a
// run over its output limit or time. The exit status is the caller's to
// judge.
MediaProcessResult run_media_process(const std::vector<std::string>& argv, const MediaProcessOptions& options = {});

// The same, and MediaProcessError "<program> failed with exit code N: <last
// line of standard error>" (or "... was stopped by signal N") unless the
// child exited with 0; a child that failed for a full disk raises as
// `raise_if_disk_was_full` says.
MediaProcessResult run_media_process_checked(const std::vector<std::string>& argv,
                                             const MediaProcessOptions& options = {});

// When a child that failed did so because a file it wrote could not grow
// (stopped by SIGXFSZ under a file size limit, or saying "No space left on
// device", "Disk quota exceeded" or "File too large" on its standard error),
// raises the OSError of a full disk (core/disk_full.hpp), whose message names
// none of the child's paths; otherwise returns. A child that exited with 0
// never raises here.
void raise_if_disk_was_full(const MediaProcessResult& result);

// The last line of the trimmed text ("" for blank text).
std::string last_text_line(const std::string& text);

}  // namespace tessary::media
