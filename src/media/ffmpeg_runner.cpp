#include "media/ffmpeg_runner.hpp"

#include "core/error.hpp"
#include "media/encoder_policy.hpp"
#include "media/media_process.hpp"

namespace tessary::media {

namespace {

// ffmpeg's standard error kept for the failure message.
constexpr std::size_t FFMPEG_ERROR_TAIL = 64 * 1024;
// An analysis writes one line per finding; more than this is no analysis.
constexpr std::size_t CAPTURE_LIMIT = 32 * 1024 * 1024;

}  // namespace

void run_ffmpeg(const std::vector<std::string>& command, const CancelCheck& check_cancelled) {
  const MediaProcessResult result = run_media_process(command, {.error_limit = FFMPEG_ERROR_TAIL,
                                                                .overflow = MediaProcessOptions::Overflow::KEEP_LAST,
                                                                .check_cancelled = check_cancelled,
                                                                .discard_output = true});
  if (result.exit_code == 0 && result.signal == 0) return;
  raise_if_disk_was_full(result);
  if (result.signal != 0) throw RuntimeError(encoding_failure_message(command, result.error));
  throw MediaToolFailure(encoding_failure_message(command, result.error));
}

std::pair<std::string, std::string> run_capture(const std::vector<std::string>& command,
                                                const CancelCheck& check_cancelled) {
  MediaProcessResult result = run_media_process(
      command, {.output_limit = CAPTURE_LIMIT, .error_limit = CAPTURE_LIMIT, .check_cancelled = check_cancelled});
  if (result.exit_code != 0 || result.signal != 0) {
    raise_if_disk_was_full(result);
    const std::string line = last_text_line(result.error);
    std::string message = line.empty() ? std::string("FFmpeg analysis failed") : line;
    if (result.signal != 0) throw RuntimeError(std::move(message));
    throw MediaToolFailure(std::move(message));
  }
  return {std::move(result.output), std::move(result.error)};
}

}  // namespace tessary::media
