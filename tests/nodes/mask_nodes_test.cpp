// The mask and Upscale nodes run in process with stand-in models: the
// raw-mask cache (keys, files, sharing and reuse), mask persistence, the
// user's rough paint, and what the nodes do when the models are absent.
#include "nodes/mask_nodes.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/digest.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "models/upscale_models.hpp"
#include "nodes/upscale_node.hpp"
#include "support/graph_run_support.hpp"
#include "support/picture_models.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using core::Json;
using executor::NodeContext;
using executor::testing::RecordingContext;
using executor::testing::TestServices;
using image_io::ImageResult;

core::Mapping mask_mapping(const Json& document) { return core::value_from_json(document).as_mapping(); }

using fixtures::PictureModels;

class MaskNodes : public ::testing::Test {
 protected:
  MaskNodes() { models_->cancel_flag = &run_.cancel_flag; }

  NodeContext context() {
    NodeContext::Setup setup;
    setup.job_context = &run_;
    setup.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1};
    setup.emitter = [this](const executor::ExecutionEvent& event) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(event.kind(), core::json_ready(core::Value(event.data())));
    };
    return NodeContext(std::move(setup));
  }

  // A picture: red is a bright disc in the middle (0.9) and a small bright
  // square in the top-left corner (0.8) on 0.1; blue rises with x; green has
  // a vertical bar; alpha is 128 on the left half when asked.
  ImageResult picture(int width = 64, int height = 48, bool alpha = false, int depth = 8) {
    cv::Mat bgra(height, width, CV_8UC4, cv::Scalar(0, 0, 25, 255));
    cv::circle(bgra, cv::Point(width / 2, height / 2), height / 4, cv::Scalar(0, 0, 230, 255), cv::FILLED);
    cv::rectangle(bgra, cv::Rect(2, 2, 5, 5), cv::Scalar(0, 0, 204, 255), cv::FILLED);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        auto& p = bgra.at<cv::Vec4b>(y, x);
        p[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
        p[1] = (x >= 20 && x < 24) ? 200 : 10;
        if (alpha && x < width / 2) p[3] = 128;
      }
    }
    cv::Mat stored = bgra;
    if (depth == 16) bgra.convertTo(stored, CV_16UC4, 257.0);
    return stores_.image_store.persist(image_io::to_bgra(stored),
                                       {.space = "srgb", .has_alpha = alpha, .name = "photo.png"});
  }

  cv::Mat pixels(const ImageResult& image) { return image_io::mat_view(stores_.image_store.load(image)).clone(); }

  core::Value run(const graph::NodeDefinitionPtr& definition, const Json& params, const ImageResult& image) {
    NodeContext node = context();
    core::Mapping inputs;
    inputs.set("image", image.to_value());
    const Json given = params.is_null() ? Json::object() : params;
    return definition->handler()(node, definition->resolve_params(mask_mapping(given)), inputs);
  }

  std::vector<fs::path> cached_files() {
    std::vector<fs::path> out;
    const fs::path root = stores_.paths.cache / "mask-inference";
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && entry.path().extension() == ".png") out.push_back(entry.path());
    }
    return out;
  }

  // A grey paint file the size of the picture, painted where `paint` is set.
  std::string paint_file(const cv::Mat& paint, const std::string& name = "paint.png") {
    const fs::path path = dir_ / name;
    tessary::image_io::imwrite(path.string(), paint);
    return path.string();
  }

  TestServices stores_;
  RecordingContext run_{stores_.services()};
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::shared_ptr<PictureModels> models_ = std::make_shared<PictureModels>();
  test::TempDir dir_{"mask-nodes"};
};

TEST_F(MaskNodes, KeysAreDigestsOfSortedAsciiJsonWithDecimalReals) {
  const std::string source(64, 'a');
  const Json settings = {{"threshold", 1.0}, {"quality", "h\u00e9"}, {"bounds", nullptr}};
  EXPECT_EQ(
      raw_mask_key("birefnet-guided-v2", settings, source),
      core::sha256_hex("{\"namespace\":\"birefnet-guided-v2\",\"settings\":{\"bounds\":null,\"quality\":\"h\\u00e9\","
                       "\"threshold\":1.0},\"source\":\"" +
                       source + "\"}"));
}

TEST_F(MaskNodes, CannyIsCachedAtItsKeyAndSwappedThresholdsShareIt) {
  const auto outline = outline_extractor_definition(models_);
  const ImageResult image = picture();
  const auto first = ImageResult::from_value(run(outline, {{"canny_low", 200}, {"canny_high", 100}}, image));
  const auto files = cached_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string key =
      raw_mask_key("opencv-canny", Json{{"low", 100}, {"high", 200}, {"aperture", 3}, {"l2_gradient", false}},
                   stores_.image_store.materialize(image).content_sha256);
  EXPECT_EQ(files[0], stores_.paths.cache / "mask-inference" / key.substr(0, 2) / key.substr(2, 2) / (key + ".png"));
  // The stored mask is OpenCV's Canny of the colour picture, single-channel.
  cv::Mat bgr;
  cv::cvtColor(pixels(image), bgr, cv::COLOR_BGRA2BGR);
  cv::Mat expected;
  cv::Canny(bgr, expected, 100, 200, 3, false);
  const cv::Mat stored = tessary::image_io::imread(files[0].string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(stored.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(stored != expected), 0);
  EXPECT_GT(cv::countNonZero(expected), 0);
  // The output is the mask in grey, opaque, "srgb" without a profile.
  EXPECT_EQ(first.name, "outline_photo.png");
  EXPECT_FALSE(first.has_alpha);
  const cv::Mat out = pixels(first);
  std::vector<cv::Mat> planes;
  cv::split(out, planes);
  EXPECT_EQ(cv::countNonZero(planes[2] != expected), 0);
  EXPECT_EQ(cv::countNonZero(planes[3] != 255), 0);
  run(outline, {{"canny_low", 100}, {"canny_high", 200}, {"invert", true}}, image);
  EXPECT_EQ(cached_files().size(), 1u);
}

TEST_F(MaskNodes, SubjectAndUnpaintedGuidedShareOneEntryAndPostProcessingReusesIt) {
  const auto selection = sectional_mask_definition(models_);
  const ImageResult image = picture(64, 48, true);
  const core::Value subject = run(selection, {{"selection_mode", "Subject"}}, image);
  EXPECT_EQ(models_->subject_calls, 1);
  run(selection, {{"selection_mode", "Guided"}}, image);
  run(selection, {{"selection_mode", "Guided"}, {"feather", 2.0}, {"invert_transparency", true}}, image);
  EXPECT_EQ(models_->subject_calls, 1);
  EXPECT_EQ(cached_files().size(), 1u);
  // A different threshold is a different entry even unguided.
  run(selection, {{"selection_mode", "Subject"}, {"selection_threshold", 0.3}}, image);
  EXPECT_EQ(models_->subject_calls, 2);

  const auto& outputs = subject.as_mapping();
  const auto grey = ImageResult::from_value(*outputs.find("image"));
  const auto transparent = ImageResult::from_value(*outputs.find("transparent"));
  EXPECT_EQ(grey.name, "sectional_mask_photo.png");
  EXPECT_EQ(transparent.name, "sectional_transparent_photo.png");
  const cv::Mat source = pixels(image), mask = pixels(grey), cut = pixels(transparent);
  for (const cv::Point at : {cv::Point(32, 24), cv::Point(4, 4), cv::Point(60, 40), cv::Point(10, 40)}) {
    SCOPED_TRACE(at);
    const auto s = source.at<cv::Vec4b>(at);
    const int level = static_cast<int>(std::nearbyint(s[2] / 255.0f * 255.0));
    EXPECT_EQ(mask.at<cv::Vec4b>(at)[0], level);
    const auto c = cut.at<cv::Vec4b>(at);
    EXPECT_EQ(c[0], s[0]);
    EXPECT_EQ(c[2], s[2]);
    EXPECT_EQ(c[3], static_cast<int>(std::nearbyint(level * s[3] / 255.0)));
  }
  EXPECT_TRUE(transparent.has_alpha);
  EXPECT_EQ(transparent.space, "srgb");
  // Progress came through clamped.
  bool progressed = false;
  for (const auto& [kind, fields] : events_) {
    progressed |= kind == "node_progress" && fields.dump().find("\"completed\":2") != std::string::npos;
  }
  EXPECT_TRUE(progressed);
}

TEST_F(MaskNodes, GuidedPaintFramesTheModelAndChoosesThePaintedObject) {
  const auto selection = sectional_mask_definition(models_);
  const ImageResult image = picture();
  // Ten painted pixels over the corner square.
  cv::Mat paint(48, 64, CV_8UC1, cv::Scalar(0));
  cv::rectangle(paint, cv::Rect(3, 3, 2, 5), cv::Scalar(255), cv::FILLED);
  const std::string path = paint_file(paint);
  const auto outputs = run(selection, {{"rough_mask_path", path}, {"context_padding", 0.0}}, image).as_mapping();
  // The frame is the paint widened by the minimum 8 pixels, clipped.
  EXPECT_EQ(models_->last_subject_size, cv::Size(5 + 8, 8 + 8));
  const cv::Mat mask = pixels(ImageResult::from_value(*outputs.find("image")));
  EXPECT_EQ(mask.at<cv::Vec4b>(4, 4)[0], 204);  // the corner square
  EXPECT_EQ(mask.at<cv::Vec4b>(24, 32)[0], 0);  // the disc lies outside the frame
  EXPECT_EQ(mask.at<cv::Vec4b>(12, 12)[0], 0);  // background inside the frame is no candidate
  // The same paint reuses the entry; repainting makes a new one.
  run(selection, {{"rough_mask_path", path}, {"context_padding", 0.0}}, image);
  EXPECT_EQ(models_->subject_calls, 1);
  cv::rectangle(paint, cv::Rect(3, 3, 3, 5), cv::Scalar(255), cv::FILLED);
  paint_file(paint);
  run(selection, {{"rough_mask_path", path}, {"context_padding", 0.0}}, image);
  EXPECT_EQ(models_->subject_calls, 2);
}

TEST_F(MaskNodes, UnreadablePaintFailsBeforeAnyModelRuns) {
  const auto selection = sectional_mask_definition(models_);
  const ImageResult image = picture();
  cv::Mat paint(48, 64, CV_8UC1, cv::Scalar(0));
  cv::rectangle(paint, cv::Rect(10, 10, 20, 20), cv::Scalar(255), cv::FILLED);
  const std::string good = paint_file(paint);
  const fs::path link = dir_ / "link.png";
  fs::create_symlink(good, link);
  test::spit(dir_ / "text.png", "not an image");
  cv::Mat faint(48, 64, CV_8UC1, cv::Scalar(31));
  cv::rectangle(faint, cv::Rect(0, 0, 2, 4), cv::Scalar(32), cv::FILLED);  // 8 pixels at 32
  const std::string little = paint_file(faint, "little.png");
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {link.string(), "The rough subject mask could not be read."},
      {(dir_ / "text.png").string(), "The rough subject mask could not be read."},
      {"relative/paint.png", "The rough subject mask could not be read."},
      {little, "Paint a larger rough subject area before refining it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    NodeContext node = context();
    core::Mapping inputs;
    inputs.set("image", image.to_value());
    const auto outcome = test::outcome_of([&] {
      selection->handler()(node, mask_mapping({{"selection_mode", "Guided"}, {"rough_mask_path", c.path}}), inputs);
    });
    EXPECT_EQ(outcome.kind, "ValueError");
    EXPECT_EQ(outcome.message, c.message);
  }
  EXPECT_EQ(models_->subject_calls, 0);
  EXPECT_TRUE(cached_files().empty());
}

TEST_F(MaskNodes, DepthInversionAndTransparency) {
  const auto depth = depth_extractor_definition(models_);
  const ImageResult image = picture(64, 48, false, 16);
  const auto plain = ImageResult::from_value(run(depth, {}, image));
  const auto inverted_alpha =
      ImageResult::from_value(run(depth, {{"invert", true}, {"convert_to_transparency", true}}, image));
  const auto both = ImageResult::from_value(
      run(depth, {{"invert", true}, {"convert_to_transparency", true}, {"invert_transparency", true}}, image));
  EXPECT_EQ(models_->depth_calls, 1);
  EXPECT_EQ(plain.name, "depth_photo.png");
  const cv::Mat p = pixels(plain), a = pixels(inverted_alpha), b = pixels(both);
  EXPECT_EQ(p.depth(), CV_8U);  // 8-bit from a 16-bit input
  // Dark in the plain map (left) is opaque once inverted, transparent again with both.
  EXPECT_EQ(p.at<cv::Vec4b>(10, 0)[0], 0);
  EXPECT_EQ(a.at<cv::Vec4b>(10, 0)[3], 255);
  EXPECT_EQ(b.at<cv::Vec4b>(10, 0)[3], 0);
  EXPECT_EQ(a.at<cv::Vec4b>(10, 63)[3], 0);
  EXPECT_EQ(a.at<cv::Vec4b>(10, 0)[2], 25);  // the source's colour stays
}

TEST_F(MaskNodes, LineartIsCachedByResolution) {
  const auto outline = outline_extractor_definition(models_);
  const ImageResult image = picture();
  const auto result = ImageResult::from_value(run(outline, {{"method", "lineart"}, {"resolution", "512"}}, image));
  run(outline, {{"method", "lineart"}, {"resolution", "512"}, {"invert", true}}, image);
  run(outline, {{"method", "lineart"}, {"resolution", "768"}}, image);
  EXPECT_EQ(models_->lineart_calls, 2);
  EXPECT_EQ(pixels(result).at<cv::Vec4b>(0, 21)[0], 255);
  EXPECT_EQ(pixels(result).at<cv::Vec4b>(0, 30)[0], 0);
}

TEST_F(MaskNodes, ACacheFolderThatCannotBeMadeFailsTheItem) {
  fs::create_directories(stores_.paths.cache);
  test::spit(stores_.paths.cache / "mask-inference", "a file in the way");
  const auto outcome = test::outcome_of([&] { run(outline_extractor_definition(models_), {}, picture()); });
  EXPECT_EQ(outcome, (test::Outcome{"RuntimeError", "Could not cache the inferred mask"}));
}

TEST_F(MaskNodes, CancellationBeforeTheModelStoresNothing) {
  run_.cancel_flag = true;
  const auto outcome = test::outcome_of([&] { run(depth_extractor_definition(models_), {}, picture()); });
  EXPECT_EQ(outcome.kind, "ExecutionCancelled");
  EXPECT_EQ(models_->depth_calls, 0);
  EXPECT_TRUE(cached_files().empty());
}

TEST_F(MaskNodes, WithoutTheModelRuntimeEveryModelNodeFailsAndNothingIsCached) {
  const auto unavailable = std::make_shared<models::UnavailableLocalImageModels>();
  const ImageResult image = picture();
  const struct {
    graph::NodeDefinitionPtr definition;
    Json params;
    const char* kind;
    const char* message;
  } cases[] = {
      {depth_extractor_definition(unavailable), Json::object(), "RuntimeError",
       "The local depth model is not available in this build."},
      {outline_extractor_definition(unavailable),
       {{"method", "lineart"}},
       "RuntimeError",
       "The local line art model is not available in this build."},
      {sectional_mask_definition(unavailable),
       {{"selection_mode", "Subject"}},
       "RuntimeError",
       "The local subject mask model is not available in this build."},
      // No engine set, found or packaged: the engine runner's not-found refusal.
      {upscale_definition(upscale_models(std::vector<std::string>{}, *unavailable), std::nullopt, unavailable),
       Json::object(), "FileNotFoundError", "Upscayl binary not found. Set its path in Settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition->type_id());
    const auto outcome = test::outcome_of([&] { run(c.definition, c.params, image); });
    EXPECT_EQ(outcome, (test::Outcome{c.kind, c.message}));
  }
  EXPECT_TRUE(cached_files().empty());
}

TEST_F(MaskNodes, UpscaleEnlargesColourAndAlphaAndKeepsTheMeaning) {
  const auto upscale =
      upscale_definition(upscale_models(std::vector<std::string>{"upscayl-lite-4x"}, *models_), std::nullopt, models_);
  const ImageResult image = picture(20, 10, true, 16);
  const auto result = ImageResult::from_value(run(upscale, {{"scale", "3"}}, image));
  EXPECT_EQ(result.width, 60);
  EXPECT_EQ(result.height, 30);
  EXPECT_EQ(result.name, "upscaled_photo.png");
  EXPECT_TRUE(result.has_alpha);
  const cv::Mat out = pixels(result);
  EXPECT_EQ(out.depth(), CV_8U);
  // The alpha is the input's, enlarged bilinearly.
  const image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(stores_.image_store.load(image));
  cv::Mat alpha;
  cv::resize(split.alpha, alpha, cv::Size(60, 30), 0, 0, cv::INTER_LINEAR);
  std::vector<cv::Mat> planes;
  cv::split(out, planes);
  EXPECT_EQ(cv::countNonZero(planes[3] != alpha), 0);
  EXPECT_EQ(out.at<cv::Vec4b>(4, 5)[0], split.bgr.at<cv::Vec3b>(1, 1)[0]);
}

TEST_F(MaskNodes, UpscaleRefusesARetiredModelBeforeLoadingAnything) {
  const auto upscale = upscale_definition(upscale_models(std::vector<std::string>{}, *models_), std::nullopt, models_);
  NodeContext node = context();
  core::Mapping inputs;
  ImageResult missing;
  missing.path = "/nonexistent.npy";
  missing.content_sha256 = std::string(64, '0');
  inputs.set("image", missing.to_value());
  for (const char* model : {"4x-UltraSharp", "C:\\models\\REMACRI", "ultra_mix"}) {
    const auto outcome = test::outcome_of([&] {
      upscale->handler()(node, mask_mapping({{"model", model}, {"scale", "2"}}), inputs);
    });
    EXPECT_EQ(outcome.message, models::REMOVED_MODEL_MESSAGE) << model;
  }
  EXPECT_EQ(models_->upscale_calls, 0);
}

TEST_F(MaskNodes, UpscaleJudgesSavedChoicesByTheirTextForTheExecutor) {
  const auto upscale = upscale_definition(upscale_models(std::vector<std::string>{}, *models_), std::nullopt, models_);
  const auto& retired = upscale->fields().retired_model;
  ASSERT_TRUE(retired);
  const struct {
    core::Value model;
    bool removed;
  } cases[] = {
      {core::Value(std::string("4x-UltraSharp")), true},
      {core::Value(std::string("models\\remacri")), true},
      {core::Value(std::string("upscayl-lite-4x")), false},
      {core::Value(std::string("")), false},
      {core::Value(), false},
      {core::Value(std::int64_t{4}), false},
      {core::Value(true), false},
      {core::Value(core::List{core::Value(std::string("remacri"))}), true},  // its text form names the family
  };
  for (const auto& c : cases) EXPECT_EQ(retired(c.model), c.removed) << core::text_form(c.model);
}

TEST_F(MaskNodes, UpscaleCancelledDuringTheEngineRunStoresNothing) {
  const auto upscale = upscale_definition(upscale_models(std::vector<std::string>{}, *models_), std::nullopt, models_);
  const ImageResult image = picture(20, 10);
  const auto before = fs::exists(stores_.paths.images) ? test::entry_names(stores_.paths.images).size() : 0u;
  models_->cancel_on_poll = 2;
  const auto outcome = test::outcome_of([&] { run(upscale, {}, image); });
  EXPECT_EQ(outcome.kind, "ExecutionCancelled");
  EXPECT_EQ(models_->upscale_calls, 1);
  EXPECT_EQ(test::entry_names(stores_.paths.images).size(), before);
}

}  // namespace
}  // namespace tessary::nodes
