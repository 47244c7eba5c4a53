/*
 * Turns a recorded audio file into a JSON result through a replaceable runtime object. Callers
 * take their own shared reference to the runtime under one short lock, then do the slow work under
 * a second lock, so installing another runtime does not wait for a running transcription. The
 * runtime's answer is treated as loosely shaped JSON: members of the wrong type are passed over,
 * and only a missing or blank text is an error.
 */
#include "models/transcription.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/text_rules.hpp"

namespace tessary::models {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::mutex& runtime_lock() {
  static std::mutex lock;
  return lock;
}

// Read or replace this pointer only with runtime_lock held. As a function-local static it is built
// on first use, so an install during start-up finds it ready.
std::shared_ptr<SpeechRuntime>& installed_runtime() {
  static std::shared_ptr<SpeechRuntime> runtime;
  return runtime;
}

// Held for a whole transcription and for a release.
std::mutex& transcribe_lock() {
  static std::mutex lock;
  return lock;
}

// Returns a copy of the pointer, so the runtime stays alive for the caller even if another thread
// installs a different one right after the lock is dropped.
std::shared_ptr<SpeechRuntime> current_runtime() {
  std::lock_guard guard(runtime_lock());
  return installed_runtime();
}

// stat follows links, so a link to a regular file passes, while a folder or a path that cannot be
// examined does not.
bool is_audio_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> given(const std::string& text) {
  std::string trimmed = core::strip_text(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<double> seconds_of(const Json& word, const char* key) {
  const auto* found = core::find_member(word, key);
  if (found == nullptr || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// Flattens the words of the segments into one list, in the order they came, and skips malformed
// parts instead of failing.
Json word_list(const Json& answer) {
  Json words = Json::array();
  const auto segments = answer.is_object() ? answer.find("segments") : answer.end();
  if (!answer.is_object() || segments == answer.end() || !segments->is_array()) return words;
  for (const Json& segment : *segments) {
    if (!segment.is_object()) continue;
    const auto entries = segment.find("words");
    if (entries == segment.end() || !entries->is_array()) continue;
    for (const Json& word : *entries) {
      if (!word.is_object()) continue;
      const auto start = seconds_of(word, "start");
      const auto end = seconds_of(word, "end");
      // A word without both times is dropped; a time of 0 is kept, because the test is on presence
      // and not on value.
      if (!start || !end) continue;
      std::string text;
      // "word" wins over "text"; with neither, the entry is kept with an empty text.
      if (const auto spoken = word.find("word"); spoken != word.end() && spoken->is_string()) {
        text = spoken->get<std::string>();
      } else if (const auto written = word.find("text"); written != word.end() && written->is_string()) {
        text = written->get<std::string>();
      }
      Json entry = Json::object();
      entry["text"] = std::move(text);
      entry["start"] = *start;
      entry["end"] = *end;
      words.push_back(std::move(entry));
    }
  }
  return words;
}

}  // namespace

void install_speech_runtime(std::shared_ptr<SpeechRuntime> runtime) {
  std::lock_guard guard(runtime_lock());
  installed_runtime() = std::move(runtime);
}

void require_transcription_available() {
  if (!current_runtime()) throw RuntimeError(std::string(TRANSCRIPTION_UNAVAILABLE_MESSAGE));
}

Json transcribe_audio(const fs::path& audio, const TranscribeOptions& options) {
  const std::shared_ptr<SpeechRuntime> runtime = current_runtime();
  if (!runtime) throw RuntimeError(std::string(TRANSCRIPTION_UNAVAILABLE_MESSAGE));
  if (!is_audio_file(audio)) throw FileNotFoundError("Recorded audio is unavailable: " + audio.string());
  const auto started = std::chrono::steady_clock::now();

  Json answer;
  {
    std::lock_guard guard(transcribe_lock());
    SpeechOptions speech;
    speech.model_folder = runtime->fetch_model(WHISPER_MODEL, options.progress);
    speech.word_timestamps = options.word_timestamps;
    speech.language = given(options.language);
    speech.initial_prompt = given(options.initial_prompt);
    answer = runtime->transcribe(audio, speech);
  }

  std::string text;
  if (answer.is_object()) {
    const auto found = answer.find("text");
    if (found != answer.end() && found->is_string()) text = core::strip_text(found->get<std::string>());
  }
  if (text.empty()) throw ValueError("No speech was detected in the recording.");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  Json result = Json::object();
  result["text"] = std::move(text);
  result["model"] = std::string(WHISPER_MODEL);
  // Rounds to whole milliseconds: 1.23456 s becomes 1234.56, then 1235, and is reported as 1.235.
  result["elapsed_seconds"] = std::nearbyint(elapsed * 1000.0) / 1000.0;
  if (options.word_timestamps) result["words"] = word_list(answer);
  return result;
}

bool unload_transcription_model() {
  const std::shared_ptr<SpeechRuntime> runtime = current_runtime();
  if (!runtime) return false;
  std::lock_guard guard(transcribe_lock());
  if (!runtime->release_model()) return false;
  // The model is already released here, so a failure to clear the cache is logged and the answer
  // stays true.
  try {
    runtime->clear_cache();
  } catch (const std::exception& error) {
    core::log_warning(std::string("The speech runtime kept its cached memory: ") + error.what());
  }
  return true;
}

}  // namespace tessary::models
