// The local model runtime end to end against a fake hub: tiny or zero
// weights written by the tests, progress, outputs at source size, sizes, the
// memory guard, concurrent first calls and a model served while another
// downloads.
#include "models/local_model_runtime.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/digest.hpp"
#include "models/depth_processor.hpp"
#include "models/local_model_storage.hpp"
#include "models/model_hub.hpp"
#include "support/local_model_weights.hpp"
#include "support/model_hub_fake.hpp"
#include "support/test_support.hpp"

namespace tessary::models {
namespace {

namespace fs = std::filesystem;
// The two ids must match the ids under which the fake hub serves the files: tests use them to
// change a served file and to find its blob in the cache folder.
constexpr const char* DEPTH_ID = "depth-anything/Depth-Anything-V2-Small-hf";
constexpr const char* LINEART_ID = "lllyasviel/Annotators";

// One progress report cut down to the fields the tests compare. The defaulted equality lets a
// whole run be checked as a vector, so a missing, extra or reordered step fails.
struct RuntimeReport {
  std::int64_t completed;
  std::int64_t total;
  std::string message;
  bool operator==(const RuntimeReport&) const = default;
};
// Lets GoogleTest print readable reports when a comparison of report lists fails.
std::ostream& operator<<(std::ostream& out, const RuntimeReport& report) {
  return out << "(" << report.completed << ", " << report.total << ", " << report.message << ")";
}

// Gives each test its own cache folder, fake hub and set of pins. A test calls the use_ helpers
// first, because they change pins_, and then runtime(), which passes the pins on as they stand at
// that moment.
class LocalRuntimeFixture : public ::testing::Test {
 protected:
  // Starts from the packaged pins. A test that calls no use_ helper therefore sees them unchanged,
  // which the refusal test for the large depth model relies on.
  void SetUp() override { pins_ = read_model_pins(packaged_model_pins_path()); }
  // Serves and pins the models a test uses.
  void use_subject(bool half = true) {
    // Switching off the other two models leaves just the subject weights served; half chooses
    // between F16 and F32 weights.
    test::serve_local_models(fake_.hub, pins_, {.half = half, .depth = false, .lineart = false});
  }
  void use_lineart() { test::serve_local_models(fake_.hub, pins_, {.subject = false, .depth = false}); }
  void use_depth(float value = 0.0F) {
    test::serve_local_models(fake_.hub, pins_, {.subject = false, .depth_value = value, .lineart = false});
  }

  // Builds a new runtime over the same root_ on each call, so a second runtime shares the cached
  // files of the first but none of its loaded models. A value for memory replaces the free memory
  // that the guard sees; without one the option stays empty.
  std::unique_ptr<LocalModelRuntime> runtime(std::optional<std::uint64_t> memory = std::nullopt) const {
    return std::make_unique<LocalModelRuntime>(LocalModelRuntimeOptions{.models_root = root_.path(),
                                                                        .pins = pins_,
                                                                        .endpoints = fake_.endpoints(),
                                                                        .intra_op_threads = 2,
                                                                        .available_memory_bytes = memory});
  }
  // The returned sink captures this, so it must not outlive the fixture. It takes the lock because
  // a report may arrive on a thread other than the test's.
  ModelProgressSink recorder() {
    return [this](const ModelProgressReport& report) {
      std::lock_guard guard(lock_);
      // Determinate download reports are counted apart, so that the expected lists can name the
      // steps exactly, however many byte reports a download makes. A report without a phase does
      // not match here and goes into the list.
      if (report.phase == std::optional<std::string>("model_download") && !report.indeterminate) {
        ++byte_reports_;
        return;
      }
      reports_.push_back({report.completed, report.total, report.message});
    };
  }
  // Hands over the reports so far and leaves the list empty, so the next comparison covers only
  // what came after this call.
  std::vector<RuntimeReport> take_reports() {
    std::lock_guard guard(lock_);
    byte_reports_ = 0;
    return std::exchange(reports_, {});
  }

  test::TempDir root_;
  test::LoopbackModelHub fake_;
  ModelPins pins_;
  std::mutex lock_;
  std::vector<RuntimeReport> reports_;
  int byte_reports_ = 0;
};

// Fills the picture with noise; the upper bound of randu is exclusive, so values run from 0 to
// 255. A uniform result then cannot come from a uniform input.
cv::Mat runtime_picture(int width, int height) {
  cv::Mat bgr(height, width, CV_8UC3);
  cv::randu(bgr, 0, 256);
  return bgr;
}

// Returns the largest absolute distance of a pixel from the value, so one stray pixel is enough to
// fail a check. The map must have one channel, because cv::Scalar(value) sets the first channel
// and leaves the others at zero.
double runtime_max_difference(const cv::Mat& map, double value) {
  cv::Mat difference;
  cv::absdiff(map, cv::Scalar(value), difference);
  double high = 0;
  cv::minMaxLoc(difference, nullptr, &high);
  return high;
}

TEST_F(LocalRuntimeFixture, SubjectMaskOfZeroWeightsIsTheOutputBiasAtSourceSize) {
  // F16 comes last on purpose: pins_ then still describes the files left in root_ when the fresh
  // runtime after the loop reads that cache.
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half ? "F16" : "F32");
    test::TempDir fresh_root;
    // The F32 round gets a folder of its own, so neither round finds the other's weights in its
    // cache.
    const fs::path& root = half ? root_.path() : fresh_root.path();
    use_subject(half);
    // Built by hand because runtime() would use root_ in both rounds.
    auto models = std::make_unique<LocalModelRuntime>(LocalModelRuntimeOptions{
        .models_root = root, .pins = pins_, .endpoints = fake_.endpoints(), .intra_op_threads = 2});
    const cv::Mat mask = models->subject_mask_with(runtime_picture(100, 70), recorder(), SubjectQuality::fast);
    ASSERT_EQ(mask.size(), cv::Size(100, 70));
    ASSERT_EQ(mask.type(), CV_32FC1);
    EXPECT_LT(runtime_max_difference(mask, 0.8807971), 1e-6);
    // The download is announced on a scale of its own, 0 of 1, before the work is counted in steps
    // of 4. No report for step 3 is expected.
    EXPECT_EQ(take_reports(),
              (std::vector<RuntimeReport>{{0, 1, "Preparing first download for ZhengPeng7/BiRefNet_lite"},
                                          {1, 4, "Loading ZhengPeng7/BiRefNet_lite"},
                                          {2, 4, "Selecting at Fast quality on CPU"},
                                          {4, 4, "Subject selection complete"}}));
    // Loaded: no request, no loading step; a larger source is reduced.
    const int requests = fake_.hub.requests.load();
    // Collects from the plain three-argument callback, the other form of progress besides the
    // report sink.
    std::vector<RuntimeReport> plain;
    const cv::Mat again = models->subject_mask(
        runtime_picture(300, 200),
        [&](std::int64_t done, std::int64_t total, const std::string& message) {
          plain.push_back({done, total, message});
        },
        SubjectQuality::fast);
    EXPECT_EQ(again.size(), cv::Size(300, 200));
    EXPECT_LT(runtime_max_difference(again, 0.8807971), 1e-6);
    EXPECT_EQ(plain, (std::vector<RuntimeReport>{{2, 4, "Selecting at Fast quality on CPU"},
                                                 {4, 4, "Subject selection complete"}}));
    // The counter was read before the second call, so an equal value shows that a loaded model
    // asks the hub for nothing.
    EXPECT_EQ(fake_.hub.requests.load(), requests);
    // Loading is tracked by quality: having the fast model does not make the high one count as
    // loaded.
    EXPECT_TRUE(models->subject_loaded(SubjectQuality::fast));
    EXPECT_FALSE(models->subject_loaded(SubjectQuality::high));
  }
  // A fresh runtime over the same folder loads from the cache: no request,
  // no download report, but the loading step.
  auto fresh = runtime();
  // Taken before the call, so the comparison below covers loading from disk as well as running the
  // model.
  const int requests = fake_.hub.requests.load();
  fresh->subject_mask_with(runtime_picture(64, 64), recorder(), SubjectQuality::fast);
  EXPECT_EQ(fake_.hub.requests.load(), requests);
  EXPECT_EQ(take_reports(), (std::vector<RuntimeReport>{{1, 4, "Loading ZhengPeng7/BiRefNet_lite"},
                                                        {2, 4, "Selecting at Fast quality on CPU"},
                                                        {4, 4, "Subject selection complete"}}));
}

TEST_F(LocalRuntimeFixture, LineArtOfZeroWeightsIsMidGreyAndTheGuardComesAfterTheLoad) {
  use_lineart();
  auto models = runtime();
  // A strip: the generator runs at 512 x 64, the least a 512 resolution asks.
  const cv::Mat lines = models->lineart_map_with(runtime_picture(100, 12), recorder(), 512);
  // The network's 512 x 64 output must be brought back to the size of the source, 100 x 12.
  ASSERT_EQ(lines.size(), cv::Size(100, 12));
  ASSERT_EQ(lines.type(), CV_8UC1);
  // The comparison gives a mask that is non-zero where a pixel differs, so a count of zero means
  // that all pixels are 127.
  EXPECT_EQ(cv::countNonZero(lines != 127), 0);
  // Unlike the subject and depth runs, this list has no loading step between the announcement and
  // the extraction.
  EXPECT_EQ(take_reports(), (std::vector<RuntimeReport>{{0, 1, "Preparing first download for lllyasviel/Annotators"},
                                                        {2, 4, "Extracting lineart on CPU"},
                                                        {4, 4, "Lineart extraction complete"}}));
  // Simulates 2^29 bytes of free memory, which the message below shows as 0.5 GB. The weights are
  // already in root_ from the first runtime.
  auto starved = runtime(std::uint64_t{1} << 29);
  try {
    // At 1024 the width of 1920 shrinks to 1024 and the height to 1080 x 1024 / 1920 = 576,
    // already a multiple of 64. These are the sizes the refusal names.
    starved->lineart_map(runtime_picture(1920, 1080), {}, 1024);
    ADD_FAILURE() << "no refusal";
  } catch (const ValueError& error) {
    // Compares the first 103 characters, which is the length of the expected sentence; whatever
    // advice follows it is left open.
    EXPECT_EQ(
        error.message().substr(0, 103),
        "The result would be 1024x576 pixels (0.00 gigapixels, about 0.1 GB in memory), but only 0.5 GB is free.");
  }
  // The refused call still leaves the model loaded, which shows that the guard runs after the
  // load.
  EXPECT_TRUE(starved->lineart_loaded());
}

TEST_F(LocalRuntimeFixture, ConstantDepthIsBlack) {
  use_depth();
  auto models = runtime();
  const cv::Mat depth = models->depth_map_with(runtime_picture(90, 60), recorder(), DepthModelSize::small, 0);
  ASSERT_EQ(depth.size(), cv::Size(90, 60));
  ASSERT_EQ(depth.type(), CV_8UC1);
  // A constant depth has no range to stretch, and the map must then be black rather than noise or
  // a division by zero.
  EXPECT_EQ(cv::countNonZero(depth), 0);
  EXPECT_EQ(take_reports(), (std::vector<RuntimeReport>{
                                {0, 1, "Preparing first download for depth-anything/Depth-Anything-V2-Small-hf"},
                                {1, 4, "Loading depth-anything/Depth-Anything-V2-Small-hf"},
                                {2, 4, "Estimating depth on CPU"},
                                {4, 4, "Depth map complete"}}));
  EXPECT_TRUE(models->depth_loaded(DepthModelSize::small));
  // Percentiles over more values than a tensor quantile takes (2^24).
  const cv::Mat large =
      models->depth_map(cv::Mat(4100, 4100, CV_8UC3, cv::Scalar(90, 120, 200)), {}, DepthModelSize::small, 0);
  // 4100 x 4100 is 16,810,000 values, just above 2^24 = 16,777,216; a side of 4096 would hit the
  // limit exactly and not pass it.
  ASSERT_EQ(large.size(), cv::Size(4100, 4100));
  EXPECT_EQ(cv::countNonZero(large), 0);
  // A constant depth other than 0: the resize's round-off in the last bits
  // is no depth, so the map stays black.
  for (const float value : {3.7F, 250.0F}) {
    SCOPED_TRACE(value);
    // Serves and pins new weights, so it has to come before the runtime below is given pins_.
    use_depth(value);
    test::TempDir fresh;  // other weights under the same pinned name
    const LocalModelRuntime constant(LocalModelRuntimeOptions{
        .models_root = fresh.path(), .pins = pins_, .endpoints = fake_.endpoints(), .intra_op_threads = 2});
    const cv::Mat flat = constant.depth_map(runtime_picture(90, 60), {}, DepthModelSize::small, 0);
    EXPECT_EQ(cv::countNonZero(flat), 0);
  }
}

// No use_ helper is called, so the packaged pins apply, and the refusal must come before the hub
// is asked for anything.
TEST_F(LocalRuntimeFixture, AModelWithoutFilledPinsIsRefused) {
  auto models = runtime();
  test::expect_error<RuntimeError>(
      [&] { models->depth_map(runtime_picture(64, 64), {}, DepthModelSize::large, 0); },
      "The local model depth-anything/Depth-Anything-V2-Large-hf has no pinned revision, size and digest in this "
      "build.");
  EXPECT_FALSE(models->depth_loaded(DepthModelSize::large));
  EXPECT_EQ(fake_.hub.requests.load(), 0);
}

TEST_F(LocalRuntimeFixture, TwoThreadsDownloadOnce) {
  use_lineart();
  auto models = runtime();
  // Sized before the threads start: each thread writes through a reference to its own element, and
  // a growing vector would invalidate those references.
  std::vector<cv::Mat> maps(2);
  std::vector<std::thread> threads;
  for (auto& map : maps) {
    threads.emplace_back([&] { map = models->lineart_map(runtime_picture(64, 8), {}, 512); });
  }
  for (auto& thread : threads) thread.join();
  // Both threads may find the model missing, but one must wait for the other's load, so the
  // weights are fetched once.
  EXPECT_EQ(fake_.hub.blob_requests.load(), 1);
  for (const auto& map : maps) EXPECT_EQ(cv::countNonZero(map != 127), 0);
}

TEST_F(LocalRuntimeFixture, ALoadedModelIsServedWhileAnotherDownloads) {
  use_lineart();
  use_depth();
  auto models = runtime();
  // The line art model has to be loaded before the gate is set, so that the later call needs
  // nothing from the hub.
  models->load_lineart();
  auto gate = std::make_shared<test::HubGate>();
  // Set after use_depth(), which puts the file on the hub. The request for config.json then hangs
  // until the gate opens.
  fake_.hub.change(DEPTH_ID, "config.json", [&](auto& file) { file.gate = gate; });
  std::atomic<bool> depth_done{false};
  std::thread slow([&] {
    models->depth_map(runtime_picture(64, 64), {}, DepthModelSize::small, 0);
    depth_done = true;
  });
  while (!gate->reached) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const cv::Mat lines = models->lineart_map(runtime_picture(64, 8), {}, 512);
  // Still false after the line art call returned, so that call did not wait for the depth
  // download.
  EXPECT_FALSE(depth_done.load());
  EXPECT_EQ(lines.size(), cv::Size(64, 8));
  // Must come before the join: the slow thread cannot finish while its request is held.
  gate->open = true;
  slow.join();
  EXPECT_TRUE(models->depth_loaded(DepthModelSize::small));
}

// A second caller of a model another caller is still downloading waits for
// that load, and its own cancellation ends the wait: the first download goes
// on untouched and the model is loaded once.
TEST_F(LocalRuntimeFixture, ACallerWaitingForAnotherLoadStopsWhenCancelled) {
  use_depth();
  auto models = runtime();
  auto gate = std::make_shared<test::HubGate>();
  fake_.hub.change(DEPTH_ID, "config.json", [&](auto& file) { file.gate = gate; });
  std::thread first([&] { models->load_depth(DepthModelSize::small); });
  while (!gate->reached) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // The flags are atomic because the threads poll them while they change. second_error is a plain
  // string, so it is read only after the second thread has been joined.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> asked{false};
  std::atomic<bool> second_done{false};
  std::string second_error;
  std::thread second([&] {
    second_error = test::message_of([&] {
      models->load_depth(DepthModelSize::small, {}, [&] {
        asked = true;
        // The check cancels by throwing; its return has no value. Setting asked first tells the
        // test that the wait has begun to poll.
        if (cancelled) throw RuntimeError("Job cancelled");
      });
    });
    second_done = true;
  });
  // Polls a flag every 2 ms for at most 30 seconds, so a wait that never ends shows up as a failed
  // expectation and not as a hung test.
  const auto within = [](const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return flag.load();
  };
  // EXPECT and not ASSERT: leaving the test here would destroy threads that are still joinable,
  // which ends the process, and the gate would stay closed.
  EXPECT_TRUE(within(asked)) << "the waiting caller never asked its cancellation check";
  cancelled = true;
  // It ends while the first download is still held at the hub.
  EXPECT_TRUE(within(second_done)) << "the cancelled caller still waits for the other load";
  EXPECT_FALSE(models->depth_loaded(DepthModelSize::small));
  gate->open = true;
  second.join();
  // The caller gets the message thrown by its own check, unchanged.
  EXPECT_EQ(second_error, "Job cancelled");

  first.join();
  EXPECT_TRUE(models->depth_loaded(DepthModelSize::small));
  const int requests = fake_.hub.requests.load();
  // This check throws if it is called at all, so the call passes only when a loaded model returns
  // without consulting it.
  models->load_depth(DepthModelSize::small, {}, [] { throw RuntimeError("never asked: the model is loaded"); });
  EXPECT_EQ(fake_.hub.requests.load(), requests);
}

TEST_F(LocalRuntimeFixture, ABadCachedFileFailsOnceThenIsFetchedAgain) {
  use_lineart();
  // A temporary runtime fills the cache and is gone at the end of the statement, so the next ones
  // have to read the file from disk.
  runtime()->load_lineart();
  const fs::path blob =
      hub_cache_folder(root_.path()) / repository_folder_name(LINEART_ID) / "blobs" / pins_.lineart.files[0].sha256;
  std::string bytes = test::slurp(blob);
  // Flips one bit and keeps the length, so a check of the size alone would not notice the damage.
  bytes[bytes.size() / 2] ^= 1;
  test::spit(blob, bytes);
  const std::string message = "Model artifact checksum mismatch for " + pins_.lineart.files[0].sha256;
  // The damaged file is reported and not silently replaced within the same call; the new runtime
  // below then loads successfully.
  test::expect_error<RuntimeError>([&] { runtime()->load_lineart(); }, message);
  auto models = runtime();
  models->load_lineart();
  EXPECT_TRUE(models->lineart_loaded());
}

TEST_F(LocalRuntimeFixture, TheFaceModelComesFromTheMediaHostOnceUnlessTheApplicationCarriesIt) {
  // Test-only bytes pinned under the packaged repository path.
  const std::string face_bytes = "face model bytes for the test";
  // A reference into pins_, so the changes below reach the runtimes built later by runtime_with.
  ModelPin& face = pins_.face;
  const std::string path = face.files[0].repository_path();
  fake_.hub.put(face.model_id, path, test::FakeModelHub::File{.bytes = face_bytes});
  face.revision = test::TEST_REVISION;
  // Size and digest must describe exactly the bytes put on the hub, or the first download would be
  // refused.
  face.files[0].size = face_bytes.size();
  face.files[0].sha256 = core::sha256_hex(face_bytes);

  const auto runtime_with = [&](const fs::path& packaged) {
    return std::make_unique<LocalModelRuntime>(LocalModelRuntimeOptions{
        .models_root = root_.path(), .pins = pins_, .endpoints = fake_.endpoints(), .packaged_face_model = packaged});
  };
  // Nothing exists at this path, which forces the download.
  const fs::path absent = root_.path() / "no-packaged-copy.onnx";
  auto models = runtime_with(absent);
  const fs::path fetched = models->face_model(recorder());
  EXPECT_EQ(test::slurp(fetched), face_bytes);
  EXPECT_EQ(fetched.filename(), "face_detection_yunet_2023mar.onnx");
  // The path returned lies in the snapshot folder of the pinned revision, under the model's
  // readable file name and not its digest.
  EXPECT_EQ(fetched.parent_path(),
            hub_cache_folder(root_.path()) / "models--opencv--opencv_zoo" / "snapshots" / test::TEST_REVISION);
  EXPECT_EQ(fake_.hub.media_requests.load(), 1);
  EXPECT_EQ(fake_.hub.requests.load(), 0);  // nothing asked of the hub itself
  EXPECT_EQ(take_reports().front(), (RuntimeReport{0, 1, "Preparing first download for opencv/opencv_zoo"}));
  // Once per runtime, and a fresh runtime finds it in the cache.
  EXPECT_EQ(models->face_model(), fetched);
  EXPECT_EQ(runtime_with(absent)->face_model(), fetched);
  EXPECT_EQ(fake_.hub.media_requests.load(), 1);

  // A copy the application carries wins, and nothing is fetched.
  test::TempDir other_root;
  // root_ already holds the downloaded model, so getting this path back shows that the packaged
  // copy is preferred to the cache as well.
  const fs::path packaged = other_root.path() / "face_detection_yunet_2023mar.onnx";
  test::spit(packaged, "packaged");
  EXPECT_EQ(runtime_with(packaged)->face_model(), packaged);

  // Bytes other than the pinned ones are refused and not kept.
  fake_.hub.change(face.model_id, path, [](auto& file) { file.bytes = "face model bytes for the tesT"; });
  // An empty root is needed, since the good copy in root_ would be found first and the changed
  // bytes never requested.
  test::TempDir fresh;
  LocalModelRuntime tampered(
      {.models_root = fresh.path(), .pins = pins_, .endpoints = fake_.endpoints(), .packaged_face_model = absent});
  // The changed text differs in one letter and has the same length, so it is the digest that
  // refuses it.
  test::expect_error<RuntimeError>([&] { tampered.face_model(); },
                                   "Model artifact checksum mismatch for " + face.files[0].sha256);
  EXPECT_FALSE(
      fs::exists(hub_cache_folder(fresh.path()) / "models--opencv--opencv_zoo" / "blobs" / face.files[0].sha256));
}

TEST(LineartSize, BoundsAndMultiples) {
  struct Case {
    int width, height, resolution, model_width, model_height;
  };
  // Resolutions are held between 512 and 1024, while 0 means 1024. Sides round to multiples of 64
  // with ties to even: 96 / 64 = 1.5 gives 128, 160 / 64 = 2.5 also gives 128, and 224 / 64 = 3.5
  // gives 256. A side never drops below 64, as 4000 x 10 shows.
  const std::vector<Case> cases = {
      {1920, 1080, 1024, 1024, 576}, {100, 50, 0, 1024, 512},      {4000, 10, 300, 512, 64},
      {50, 100, 2000, 512, 1024},    {1000, 1000, 700, 704, 704},  {1, 1, 1024, 1024, 1024},
      {0, 0, 1024, 64, 64},          {1000, 10, -5, 512, 64},      {1024, 96, 1024, 1024, 128},
      {1024, 160, 1024, 1024, 128},  {1024, 224, 1024, 1024, 256}, {100, 12, 512, 512, 64},
      {64, 8, 512, 512, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_lineart_size(c.width, c.height, c.resolution), std::make_pair(c.model_width, c.model_height))
        << c.width << "x" << c.height << " at " << c.resolution;
  }
}

TEST(DepthProcessorSizes, SquareAndWideImagesAtEachResolution) {
  const DepthProcessor processor = DepthProcessor::from_config(R"({"size":{"height":518,"width":518}})");
  struct Case {
    cv::Size image;
    int resolution;
    cv::Size working;
  };
  // Resolution 0 or 200 keeps the configured 518. Otherwise the side is the nearest multiple of
  // 14, ties to even: 1043 / 14 = 74.5 gives 74 x 14 = 1036, and 1057 / 14 = 75.5 gives 76 x 14 =
  // 1064. For 1920 x 1080 at 0, the height becomes 518 and the width 920.9, rounded to 66 x 14 =
  // 924.
  const std::vector<Case> cases = {
      {{1000, 1000}, 0, {518, 518}},      {{1000, 1000}, 200, {518, 518}},    {{1000, 1000}, 1030, {1036, 1036}},
      {{1000, 1000}, 1043, {1036, 1036}}, {{1000, 1000}, 1057, {1064, 1064}}, {{1920, 1080}, 0, {924, 518}},
      {{1920, 1080}, 200, {924, 518}},    {{1920, 1080}, 1030, {1848, 1036}}, {{1920, 1080}, 1043, {1848, 1036}},
      {{1920, 1080}, 1057, {1890, 1064}}, {{1080, 1920}, 0, {518, 924}},      {{1, 1}, 0, {518, 518}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processor.working_size(c.image, depth_side_for_resolution(c.resolution)), c.working)
        << c.image << " at " << c.resolution;
  }
  // 256 is the smallest resolution that counts; below it the result 0 stands for the configured
  // size. 256 / 14 is about 18.3, hence 18 x 14 = 252.
  EXPECT_EQ(depth_side_for_resolution(255), 0);
  EXPECT_EQ(depth_side_for_resolution(256), 252);
  // Far from square: refused before the network would need its attention
  // over a strip of thousands of patches.
  EXPECT_THROW(processor.working_size({100000, 1000}, 0), ValueError);
  // The same refusal for a tall strip, so the limit does not depend on which side is the long one.
  EXPECT_THROW(processor.working_size({2000, 100000}, 0), ValueError);
  // A thin strip never gets a side of zero.
  const DepthProcessor small = DepthProcessor::from_config(R"({"size":{"height":56,"width":56}})");
  // Bringing the height from 100 to 56 scales the width from 10 to 5.6, whose nearest multiple of
  // 14 is 0; it is raised to 14.
  EXPECT_EQ(small.working_size({10, 100}, 0), cv::Size(14, 56));
  // The prepared image: the configured size, normalised.
  const cv::Mat white(100, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Mat prepared = small.prepare(white, 0);
  ASSERT_EQ(prepared.size(), cv::Size(56, 56));
  const cv::Vec3f pixel = prepared.at<cv::Vec3f>(10, 10);
  // White is 1.0 in each channel after rescaling, so the values show which mean and deviation a
  // channel gets. The configuration names neither, so these are the defaults.
  EXPECT_NEAR(pixel[0], (1.0 - 0.485) / 0.229, 1e-4);
  EXPECT_NEAR(pixel[2], (1.0 - 0.406) / 0.225, 1e-4);
}

TEST(DepthProcessorSizes, ConfigurationsOutsideTheDomainAreRefused) {
  // Each text breaks one rule and leaves out the other keys, which take defaults; a missing key is
  // therefore no reason for refusal. A deviation of 0 is refused because normalising divides by
  // it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[", "it is not a JSON document"},
      {"[]", "it is not a JSON object"},
      {R"({"size":{"height":0,"width":518}})", "its size is not a side from 14 to 4096"},
      {R"({"size":100000})", "its size is not a side from 14 to 4096"},
      {R"({"ensure_multiple_of":32})", "its sides are not multiples of 14"},
      {R"({"image_std":[0.2,0,0.2]})", "a deviation is not positive"},
      {R"({"image_mean":[0.2,0.2]})", "\"image_mean\" is not three numbers"},
      {R"({"resample":2})", "it does not resize bicubically"},
      {R"({"do_resize":false})", "it does not resize"},
      {R"({"rescale_factor":0})", "its rescale factor is not in (0, 1]"},
  };
  for (const auto& [text, reason] : cases) {
    test::expect_error<ValueError>([&] { DepthProcessor::from_config(text); },
                                   "The depth model's image processor cannot be used: " + reason + ".");
  }
}

}  // namespace
}  // namespace tessary::models
