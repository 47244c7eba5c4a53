// transcription.hpp — speech to text on this computer, for prompt dictation
// and the video transcription node.
//
// The work is done by a speech runtime (`SpeechRuntime`): it fetches the
// speech model's files, loads the model on first use, keeps it in one
// process-wide holder and transcribes audio files. No runtime ships for
// this system yet, so none is installed by default and `transcribe_audio`
// fails at once with TRANSCRIPTION_UNAVAILABLE_MESSAGE, before any lock,
// file check or download; a build or a test that has one installs it with
// `install_speech_runtime`.
//
// One process-wide lock serialises every transcription, its model download
// included, so a second caller waits for the first. Releasing the model
// takes the same lock: a release never frees a model a transcription is
// using. Any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace tessary::models {

// The model hub repository of the speech model, reported in every result.
inline constexpr std::string_view WHISPER_MODEL = "mlx-community/whisper-large-v3-turbo";

inline constexpr std::string_view TRANSCRIPTION_UNAVAILABLE_MESSAGE =
    "Automatic transcription is not available on this computer yet. Existing captions can still be edited and "
    "exported.";

// Receives (completed, total, message) while the model downloads.
using TranscriptionProgress = std::function<void(std::int64_t completed, std::int64_t total, const std::string&)>;

// The options of one runtime call. The temperature is always 0 with no
// fallback, earlier text always conditions the next, nothing is printed.
struct SpeechOptions {
  std::filesystem::path model_folder;
  bool word_timestamps = false;
  std::optional<std::string> language = std::nullopt;        // trimmed; none: detect
  std::optional<std::string> initial_prompt = std::nullopt;  // trimmed; none: no prompt
};

class SpeechRuntime {
 public:
  virtual ~SpeechRuntime() = default;
  // The folder of the model repository's files, downloaded on first use.
  virtual std::filesystem::path fetch_model(std::string_view repository, const TranscriptionProgress& progress) = 0;
  // The runtime's answer for `audio`: null when it returned no object,
  // else an object with "text" and "segments" (objects whose "words" are
  // objects with "word" or "text", "start", "end"). Loads the model first
  // when the holder has none.
  virtual core::Json transcribe(const std::filesystem::path& audio, const SpeechOptions& options) = 0;
  // Clears the holder's model; false when no model was loaded.
  virtual bool release_model() = 0;
  // Frees the runtime's cached accelerator memory; failures are ignored.
  virtual void clear_cache() {}
};

// Installs the process-wide runtime (null removes it).
void install_speech_runtime(std::shared_ptr<SpeechRuntime> runtime);

// RuntimeError TRANSCRIPTION_UNAVAILABLE_MESSAGE when no runtime is installed.
void require_transcription_available();

struct TranscribeOptions {
  bool word_timestamps = false;
  std::string language = {};        // blank: detect
  std::string initial_prompt = {};  // blank: none
  TranscriptionProgress progress = {};
};

// {"text" (trimmed, never empty), "model", "elapsed_seconds" (3 decimals,
// waiting and downloading included), "words" only when asked: [{"text"
// as given, "start", "end"}]}. FileNotFoundError "Recorded audio is
// unavailable: <path>" for a path that is not a file; ValueError "No speech
// was detected in the recording."; the runtime's own errors unchanged.
core::Json transcribe_audio(const std::filesystem::path& audio, const TranscribeOptions& options = {});

// Releases the loaded model: true when one was loaded. Waits for a running
// transcription.
bool unload_transcription_model();

}  // namespace tessary::models
