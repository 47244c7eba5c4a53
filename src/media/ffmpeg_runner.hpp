// ffmpeg_runner.hpp — running ffmpeg for renders, exports and analyses.
//
// `run_ffmpeg` runs one encoding command to completion: standard output is
// discarded, standard error collected while the child runs (its last 64 KiB,
// so a decoder that complains about every frame cannot fill memory, and the
// last line, which says what went wrong, is kept). The cancellation check is
// asked every 50 ms; when it raises, ffmpeg is asked to terminate, killed
// 2 s later if still there, and the cancellation error reaches the caller
// only once the child is gone. A failure raises RuntimeError with
// `encoding_failure_message` (encoder_policy.hpp). One attempt is made: the
// hardware-encoder replay exists only for a packaged Windows build.
//
// `run_capture` runs an analysis whose output the caller parses and answers
// both streams; a failure raises RuntimeError with ffmpeg's last error line,
// or "FFmpeg analysis failed" when it wrote none.
//
// A tool that ran to its end and answered with a failing exit status raises
// `MediaToolFailure`, a RuntimeError to every caller that does not ask: it
// read its input and refused it (a damaged or unsupported file, an output it
// could not write), so a caller preparing the user's own file may report it
// as a fault of that file. A child stopped by a signal, a run that could not
// start and a cancellation keep their own errors.
//
// Both go through the process owner (media_process_owner.hpp), so a desktop
// close stops them. Any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fraction.hpp"

namespace tessary::media {

// Raises the job's cancellation error once the job was cancelled.
using CancelCheck = std::function<void()>;

// A rendered or probed video file.
struct VideoArtifact {
  std::filesystem::path path = {};  // absolute
  std::string content_sha256 = {};  // of the file's bytes
  std::int64_t width = 0;
  std::int64_t height = 0;
  core::Rational duration_seconds = {};  // exact
  bool has_audio = false;
};

// Recorded as "RuntimeError", like every other failed run.
class MediaToolFailure : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// `command` starts with the ffmpeg executable's path.
void run_ffmpeg(const std::vector<std::string>& command, const CancelCheck& check_cancelled);

// (standard output, standard error).
std::pair<std::string, std::string> run_capture(const std::vector<std::string>& command,
                                                const CancelCheck& check_cancelled);

}  // namespace tessary::media
