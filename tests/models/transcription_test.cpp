/*
 * Drives the transcription functions against a fake speech runtime, so no model is fetched and no
 * audio is decoded. The fixture installs the fake before a test and takes it out afterwards; the
 * tests then read back the options, counters and flags that the fake stored. The serialising test
 * also steers the fake from outside: a promise reports that a transcription has begun, and a
 * shared future holds it there until the test opens it.
 */
#include "models/transcription.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace tessary::models {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A speech runtime that records what it was asked and answers `answer`;
// `gate` (when set) holds a transcription until it is opened.
class FakeSpeechRuntime : public SpeechRuntime {
 public:
  // The text is padded so that a test can see it come back trimmed to "hello".
  Json answer = Json{{"text", " hello "}, {"segments", Json::array()}};
  std::vector<SpeechOptions> asked;
  std::atomic<int> fetches{0};
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  bool loaded = false;
  // Not owned: the promise lives in the test, which must outlast the call that fulfils it.
  std::promise<void>* entered = nullptr;
  std::shared_future<void> gate;

  fs::path fetch_model(std::string_view repository, const TranscriptionProgress& progress) override {
    EXPECT_EQ(repository, WHISPER_MODEL);
    ++fetches;
    if (progress) progress(1, 1, "model");
    return "/models/whisper";
  }
  Json transcribe(const fs::path&, const SpeechOptions& options) override {
    const int now = ++running;
    most_at_once = std::max(most_at_once.load(), now);
    // A plain vector without a lock, which relies on transcriptions arriving one at a time.
    asked.push_back(options);
    loaded = true;
    // Clearing the pointer keeps a second transcription from fulfilling the same promise, which
    // would throw.
    if (entered != nullptr) std::exchange(entered, nullptr)->set_value();
    if (gate.valid()) gate.wait();
    --running;
    return answer;
  }
  bool release_model() override {
    EXPECT_EQ(running.load(), 0) << "a release ran during a transcription";
    // True once per load: the flag is cleared, so a second release with no transcription in
    // between reports false.
    return std::exchange(loaded, false);
  }
  void clear_cache() override { throw RuntimeError("no accelerator"); }
};

class Transcription : public ::testing::Test {
 protected:
  void SetUp() override {
    test::spit(audio, "RIFF");
    install_speech_runtime(runtime);
  }
  void TearDown() override { install_speech_runtime(nullptr); }

  // Declared before the audio path, whose initialiser needs the folder.
  test::TempDir dir{"transcription"};
  fs::path audio = dir.path() / "take.wav";
  std::shared_ptr<FakeSpeechRuntime> runtime = std::make_shared<FakeSpeechRuntime>();
};

TEST(TranscriptionUnavailable, FailsBeforeAnythingElse) {
  install_speech_runtime(nullptr);
  // One path does not exist and the other is a folder, yet both give the unavailable error, so the
  // runtime is checked before the path.
  for (const fs::path& path : {fs::path("/no/such/take.wav"), fs::path("/")}) {
    const auto outcome = test::outcome_of([&] { transcribe_audio(path); });
    EXPECT_EQ(outcome.kind, "RuntimeError");
    EXPECT_EQ(outcome.message, TRANSCRIPTION_UNAVAILABLE_MESSAGE);
  }
  EXPECT_EQ(test::outcome_of([] { require_transcription_available(); }).message, TRANSCRIPTION_UNAVAILABLE_MESSAGE);
  EXPECT_FALSE(unload_transcription_model());
}

TEST_F(Transcription, OptionsWordsAndRefusals) {
  // A blank language counts as not given, and the prompt reaches the runtime trimmed.
  Json result = transcribe_audio(audio, {.language = "  ", .initial_prompt = "  a prompt \n"});
  EXPECT_EQ(result["text"], "hello");
  EXPECT_EQ(result["model"], WHISPER_MODEL);
  EXPECT_FALSE(result.contains("words"));
  EXPECT_GE(result["elapsed_seconds"].get<double>(), 0.0);
  ASSERT_EQ(runtime->asked.size(), 1u);
  EXPECT_EQ(runtime->asked[0].model_folder, "/models/whisper");
  EXPECT_EQ(runtime->asked[0].language, std::nullopt);
  EXPECT_EQ(runtime->asked[0].initial_prompt, "a prompt");
  EXPECT_FALSE(runtime->asked[0].word_timestamps);

  EXPECT_EQ(transcribe_audio(audio, {.word_timestamps = true, .language = " de "})["words"], Json::array());
  EXPECT_EQ(runtime->asked[1].language, "de");
  EXPECT_EQ(runtime->asked[1].initial_prompt, std::nullopt);

  // Of these entries three survive: " Hi", " you" (its text is under "text" instead of "word") and
  // the last, which has times but no text and gets "". The segment 7 and the word "x" are not
  // objects, and {"start":1} and " late" have no end, so they are dropped.
  runtime->answer = Json::parse(R"({"text":"Hi you","segments":[7,{"words":[
      {"word":" Hi","start":0,"end":0.5},{"text":" you","start":0.5,"end":1.25},{"start":1},
      "x",{"word":" late","start":2}]},{"words":[{"start":3,"end":4}]}]})");
  EXPECT_EQ(transcribe_audio(audio, {.word_timestamps = true})["words"],
            Json::parse(R"([{"text":" Hi","start":0,"end":0.5},{"text":" you","start":0.5,"end":1.25},)"
                        R"({"text":"","start":3,"end":4}])"));

  runtime->answer = Json{{"text", " \n "}};
  EXPECT_EQ(test::outcome_of([&] { transcribe_audio(audio); }).message, "No speech was detected in the recording.");
  runtime->answer = nullptr;
  EXPECT_EQ(test::outcome_of([&] { transcribe_audio(audio); }).kind, "ValueError");
  const auto missing = test::outcome_of([&] { transcribe_audio(dir.path() / "gone.wav"); });
  EXPECT_EQ(missing.kind, "FileNotFoundError");
  EXPECT_EQ(missing.message, "Recorded audio is unavailable: " + (dir.path() / "gone.wav").string());
  // Five calls above got as far as fetching, including the two whose answers were then refused.
  EXPECT_EQ(runtime->fetches.load(), 5);  // the missing file fetched nothing
}

// Two calls run in turn, and a release waits for the running one; a
// release frees a model once.
TEST_F(Transcription, CallsAndReleasesAreSerialised) {
  std::promise<void> entered;
  std::promise<void> open;
  runtime->entered = &entered;
  // Both hooks must be in place before the first call starts, because its thread reads them.
  runtime->gate = open.get_future().share();
  auto first = std::async(std::launch::async, [&] { return transcribe_audio(audio); });
  // Once this returns the first call is inside the runtime, so the release below is certain to
  // find it running.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return transcribe_audio(audio); });
  auto release = std::async(std::launch::async, [] { return unload_transcription_model(); });
  EXPECT_EQ(release.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  open.set_value();
  EXPECT_EQ(first.get()["text"], "hello");
  EXPECT_EQ(second.get()["text"], "hello");
  release.get();
  EXPECT_EQ(runtime->most_at_once.load(), 1);
  // The earlier release may have run before or after the second call, so a model may or may not be
  // loaded here. This call's result is ignored; it only brings the fake to a known unloaded state.
  unload_transcription_model();
  EXPECT_FALSE(unload_transcription_model());
  transcribe_audio(audio);
  EXPECT_TRUE(unload_transcription_model());  // the cache failure is ignored
  EXPECT_FALSE(unload_transcription_model());
}

}  // namespace
}  // namespace tessary::models
