// The reframe, colour, overlay and negative space nodes on small lavfi clips
// rendered with the real ffmpeg.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/json_text.hpp"
#include "core/number_text.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "image_io/opencv_codecs.hpp"
#include "media/clip.hpp"
#include "media/clip_render.hpp"
#include "media/media_probe.hpp"
#include "media/media_process.hpp"
#include "support/graph_run_support.hpp"
#include "support/logged_media_tools.hpp"
#include "support/media_test_support.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"
#include "video/colour_nodes.hpp"
#include "video/core_video_nodes.hpp"
#include "video/overlay_nodes.hpp"
#include "video/reframe_nodes.hpp"

namespace tessary::video {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Value;
using test::params_of;

using AnalysisHandler = Value (*)(executor::NodeContext&, const Mapping&, const Mapping&);

// Handlers with a fresh profile, ffmpeg wrappers that log their arguments
// and a recording run context.
class AnalysisNodes : public ::testing::Test {
 protected:
  // Declared first because the initialisers of `tools` and `sources` read `stores.temp`, and
  // members are built in declaration order. It is also destroyed last, after the run context that
  // was built from its services.
  executor::testing::TestServices stores;
  test::LoggedMediaTools tools{stores.temp / "tools"};
  fs::path sources = stores.temp / "sources";
  std::unique_ptr<executor::testing::RecordingContext> run;

  // The clip helpers have ffmpeg write straight into this folder, and ffmpeg does not create a
  // missing output folder.
  void SetUp() override { fs::create_directories(sources); }

  // Builds a new node context on each call, but the recording run is made on the first call and
  // then shared, so every node of one test reports to the same run. The setup holds a plain
  // pointer to that run and the lookup captures the fixture, so a context must not outlive the
  // test. The lookup hands out the logging wrappers, which is what lets a test count ffmpeg calls
  // afterwards.
  executor::NodeContext context() {
    if (!run) run = std::make_unique<executor::testing::RecordingContext>(stores.services());
    executor::NodeContext::Setup setup;
    setup.job_context = run.get();
    setup.item = executor::EventItem{.node_id = "analysis", .index = 0, .count = 1};
    setup.resolve_tool = [this](std::string_view name, std::string_view) { return tools.path_of(name); };
    return executor::NodeContext(std::move(setup));
  }

  // An H.264 clip of the lavfi video source `graph` (yuv444 keeps colours
  // as drawn).
  media::Clip lavfi_clip(const std::string& name, const std::string& graph) {
    // The name becomes the file name and `-y` overwrites, so two clips alive in one test need
    // different names.
    const fs::path path = sources / (name + ".mp4");
    // Runs the real ffmpeg and not the logging wrapper, so making a source clip adds nothing to
    // the counts a test takes later. Quality 0 makes libx264 lossless, which keeps the encoder
    // from shifting the colours the nodes then measure.
    media::run_media_process_checked({test::LoggedMediaTools::real("ffmpeg").string(), "-v", "error", "-y", "-f",
                                      "lavfi", "-i", graph, "-c:v", "libx264", "-pix_fmt", "yuv444p", "-crf", "0",
                                      path.string()});
    executor::NodeContext node = context();
    // The clip comes from the video input handler, as it would in a workflow, so its size and
    // metadata are read from the file and not made up here. The handler answers a mapping whose
    // "video" entry is a list, and the one clip is its first item.
    const Value out = video_input_handler(node, params_of({{"path", path.string()}}), {});
    return media::Clip::from_value(core::list_items(*out.as_mapping().find("video"))->at(0));
  }

  // These handlers return a list of clips. Only the first is checked here, which is enough because
  // each test passes a single clip in.
  media::Clip run_node(AnalysisHandler handler, const Json& params, const Mapping& inputs) {
    executor::NodeContext node = context();
    return media::Clip::from_value(core::list_items(handler(node, params_of(params), inputs))->at(0));
  }

  // Runs the handler for its error message only and drops whatever it returns, so a refusal can be
  // compared word for word.
  std::string failure(AnalysisHandler handler, const Json& params, const Mapping& inputs) {
    executor::NodeContext node = context();
    return test::outcome_of([&] { handler(node, params_of(params), inputs); }).message;
  }

  // The folder where the text overlay node keeps its drawn PNGs; a test counts the files in it to
  // see how often something was drawn.
  fs::path overlays() const { return stores.paths.cache / "video" / "overlays"; }
};

// Puts the clip in as a bare value, not inside a list. The mapping is returned by value so that a
// test can add reference inputs to its own copy.
Mapping clip_inputs(const media::Clip& clip) {
  Mapping inputs;
  inputs.set("video", clip.to_value());
  return inputs;
}

// The key must be present, since the lookup result is dereferenced at once. Converting to JSON
// lets tests index into nested records.
Json meta_of(const media::Clip& clip, const std::string& key) { return core::json_ready(*clip.meta().find(key)); }

// `std::get` throws when the clip holds another kind of plan, so using this also checks that the
// node produced an effect plan.
const media::EffectPlan& effect_of(const media::Clip& clip) { return std::get<media::EffectPlan>(clip.plan()); }

// ---- Auto Reframe --------------------------------------------------------------------

TEST(ReframePlanning, ExpressionsAndWindows) {
  // Each stretch is start + change x (t - its start time) / its length, nested inside the "else"
  // of the one before, and the last value is held after the end. At t = 2.25 the second stretch
  // gives 20 - 5 x 0.75 / 1.5 = 17.5. The commas are escaped because a bare comma separates
  // filters in an ffmpeg filter graph.
  EXPECT_EQ(piecewise_time_expression({0, 1.5, 3}, {10, 20, 15}),
            "if(lt(t\\,1.500000)\\,(10.000000+(10.000000)*(t-0.000000)/1.500000)\\,if(lt(t\\,3.000000)\\,"
            "(20.000000+(-5.000000)*(t-1.500000)/1.500000)\\,15.000000))");
  // A single point leaves nothing to interpolate, so the result is a plain number without any
  // `if`.
  EXPECT_EQ(piecewise_time_expression({0}, {420}), "420.000000");
  // Printed directly, negative zero would come out as "-0.000000"; the expected text has no sign.
  EXPECT_EQ(piecewise_time_expression({0}, {-0.0}), "0.000000");
  // Two detections at one time divide by the smallest span, never by zero.
  EXPECT_EQ(piecewise_time_expression({2, 2}, {0, 1}),
            "if(lt(t\\,2.000000)\\,(0.000000+(1.000000)*(t-2.000000)/0.000001)\\,1.000000)");

  // `x` and `y` are the centre of each box, not its corner. The subject moves 200 pixels right and
  // 40 down each second at a constant size, so the window size stays fixed and only its path
  // varies.
  const std::vector<SubjectDetection> moving{{.time = 0, .x = 700, .y = 500, .width = 100, .height = 120},
                                             {.time = 1, .x = 900, .y = 540, .width = 100, .height = 120},
                                             {.time = 2, .x = 1100, .y = 580, .width = 100, .height = 120}};
  // The default margin adds the subject's size on each side: 300 wide,
  // made 9:16 by its height (532.9 -> 532).
  ReframeWindow framed = plan_reframe_window(1920, 1080, 608, 1080, {}, moving);
  EXPECT_EQ(framed.mode, "track");
  EXPECT_EQ(framed.width, 300);
  // The heights here fit rounding to the nearest even number, not rounding down: 300 x 1080 / 608
  // = 532.9 becomes 532, while 100 x 1080 / 608 = 177.6 in the next case becomes 178.
  EXPECT_EQ(framed.height, 532);
  // Smoothing 0 keeps the detected centres (the box 100 x 177.6 -> 100 x 178).
  ReframeWindow raw = plan_reframe_window(1920, 1080, 608, 1080, {.subject_margin = 0, .smoothing = 0}, moving);
  EXPECT_EQ(raw.width, 100);
  EXPECT_EQ(raw.height, 178);
  ASSERT_EQ(raw.points.size(), 3u);
  // A point is the window's top left corner, so half the window (50 across, 89 down) comes off the
  // detected centre.
  EXPECT_DOUBLE_EQ(raw.points[0].x, 700 - 50);
  EXPECT_DOUBLE_EQ(raw.points[2].x, 1100 - 50);
  EXPECT_DOUBLE_EQ(raw.points[1].y, 540 - 89);
  EXPECT_DOUBLE_EQ(raw.points[2].time, 2);
  // Follow strength 0 holds the window at the anchor, offsets added.
  ReframeWindow held = plan_reframe_window(
      1920, 1080, 608, 1080, {.offset_x = 0.5, .subject_margin = 0, .follow_strength = 0, .smoothing = 0}, moving);
  ASSERT_EQ(held.points.size(), 3u);
  for (const auto& point : held.points) {
    // The offset is a share of the room the window has to move, not of the frame: 1920 - 100 =
    // 1820, half of that is 910, and 850 + 910 = 1760. The base of 900 and 540 is the middle of
    // the three detected centres, and all three points share it.
    EXPECT_DOUBLE_EQ(point.x, 900 - 50 + 0.5 * (1920 - 100));
    EXPECT_DOUBLE_EQ(point.y, 540 - 89);
  }
  // One detection: the subject's size, the centred fallback position.
  ReframeWindow single = plan_reframe_window(1920, 1080, 608, 1080, {.subject_margin = 0}, {moving[0]});
  EXPECT_EQ(single.mode, "center_fallback");
  EXPECT_EQ(single.width, 100);
  ASSERT_EQ(single.points.size(), 1u);
  // The window is centred in the frame at 910. Following the one detection would have put it at
  // 700 - 50 = 650, so this tells the two apart.
  EXPECT_DOUBLE_EQ(single.points[0].x, (1920 - 100) / 2.0);
  EXPECT_DOUBLE_EQ(single.points[0].time, 0);
  // A subject larger than the frame scales down to fit it.
  ReframeWindow huge = plan_reframe_window(1920, 1080, 608, 1080, {.subject_margin = 300},
                                           {{.time = 0, .x = 960, .y = 540, .width = 900, .height = 900},
                                            {.time = 1, .x = 960, .y = 540, .width = 900, .height = 900}});
  // At 900 pixels the subject alone is wider than the 608 the target shape allows, so the window
  // stops at the full 608 x 1080. Centred on 960, its left edge is 960 - 304 = 656.
  EXPECT_EQ(huge.width, 608);
  EXPECT_EQ(huge.height, 1080);
  EXPECT_DOUBLE_EQ(huge.points[0].x, 656);
}

TEST(ReframeNode, CentredModesNeverReadTheVideo) {
  // The centred modes never read the clip's file.
  const media::Clip wide = test::test_clip("wide", 1920, 1080);
  // Only the item is set: there is no run and no tool lookup for the handler to call on, unlike
  // the contexts the fixture builds.
  executor::NodeContext bare(executor::NodeContext::Setup{.item = {.node_id = "r", .index = 0, .count = 1}});
  const auto reframe = [&](const Json& params) {
    return media::Clip::from_value(
        core::list_items(video_auto_reframe_handler(bare, params_of(params), clip_inputs(wide)))->at(0));
  };
  // At 9:16 the crop is 608 wide, leaving 1312 pixels of travel with the centre at 656. The first
  // case ignores `offset_x`, and `offset_y` has no effect because the crop fills the height. The
  // second moves by -0.25 x 1312 = -328, to 328. The third has 840 pixels of travel: 420 + 840 =
  // 1260 is held at the limit of 840.
  const struct {
    Json params;
    std::string filter;
    std::string mode;
  } cases[] = {
      {{{"mode", "center_horizontal"}, {"offset_x", 1}, {"offset_y", 0.5}},
       "crop=608:1080:x='656.000000':y='0.000000'",
       "center_horizontal"},
      {{{"mode", "center_vertical"}, {"offset_x", -0.25}},
       "crop=608:1080:x='328.000000':y='0.000000'",
       "center_vertical"},
      {{{"mode", "center_vertical"}, {"offset_x", 1}, {"aspect", "1:1"}},
       "crop=1080:1080:x='840.000000':y='0.000000'",
       "center_vertical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const media::Clip out = reframe(c.params);
    EXPECT_EQ(effect_of(out).video_filters(), std::vector<std::string>{c.filter});
    EXPECT_EQ(meta_of(out, "auto_reframe")["mode"], c.mode);
    // One point means the crop stands still, which is why the filters above hold plain numbers and
    // no time expression.
    EXPECT_EQ(meta_of(out, "auto_reframe")["points"].size(), 1u);
  }
  EXPECT_EQ(reframe({{"mode", "center_horizontal"}}).width(), 608);
  // No mode is given, so these cases use the default one, which does analyse the clip. Getting the
  // range message from a context without tools shows that the values are checked first. NaN needs
  // its own case because it compares false with both limits, so a test for "below or above" would
  // let it through.
  for (const auto& [params, message] : std::vector<std::pair<Json, std::string>>{
           {{{"offset_x", 1.5}}, "Horizontal offset must be between -1 and 1"},
           {{{"subject_margin", -1}}, "Subject margin must be between 0 and 300"},
           {{{"smoothing", 1}}, "Path smoothing must be between 0 and 0.99"},
           {{{"follow_strength", std::nan("")}}, "Follow strength must be between 0 and 100"},
           {{{"aspect", "tall"}}, "Aspect ratio must be two whole numbers such as 16:9"},
           {{{"aspect", "original"}}, "Aspect ratio must be two whole numbers such as 16:9"}}) {
    EXPECT_EQ(test::outcome_of([&] { reframe(params); }).message, message) << params.dump();
  }
}

TEST_F(AnalysisNodes, ReframeFallsBackOnAFacelessClipAndRenders) {
  const media::Clip clip = lavfi_clip("bars", "testsrc=size=192x108:rate=10:duration=1");
  const media::Clip out = run_node(video_auto_reframe_handler, {{"samples", 4}}, clip_inputs(clip));
  const Json record = meta_of(out, "auto_reframe");
  EXPECT_EQ(record["mode"], "center_fallback");
  // 108 x 9 / 16 = 60.75 becomes an even width of 60, and the centred crop starts at (192 - 60) /
  // 2 = 66. The crop has the full height, so `y` is 0.
  EXPECT_EQ(record["points"], Json::array({Json{{"time", 0.0}, {"x", 66.0}, {"y", 0.0}}}));
  EXPECT_EQ(out.width(), 60);
  EXPECT_EQ(out.height(), 108);
  // The analysis copy was rendered once, then the crop renders through ffmpeg.
  const media::VideoArtifact rendered = media::render_clip(out, stores.temp / "renders", tools.ffmpeg(), [] {});
  EXPECT_EQ(rendered.width, 60);
  EXPECT_EQ(rendered.height, 108);
}

// A drawn frontal face (brows, eyes, nose, mouth on an oval) that the stock
// cascade finds, on a square of the clip's background grey.
cv::Mat drawn_face(int size) {
  // The canvas is three times the face size, so the face has plain grey all round it. For size 80
  // that is a 240 x 240 image with an oval 64 wide and 80 high in the middle. The grey of 200
  // equals the 0xc8 of the clip it is laid over, so the pasted square leaves no edge. Colours are
  // in blue, green, red order.
  cv::Mat image(size * 3, size * 3, CV_8UC3, cv::Scalar(200, 200, 200));
  const cv::Point c(size * 3 / 2, size * 3 / 2);
  const double r = size / 2.0;
  // Positions are given in units of half the face height from the centre, so the drawing scales
  // with `size`. The cast cuts toward zero.
  const auto at = [&](double dx, double dy) {
    return cv::Point(c.x + static_cast<int>(r * dx), c.y + static_cast<int>(r * dy));
  };
  const auto span = [&](double w, double h) { return cv::Size(static_cast<int>(r * w), static_cast<int>(r * h)); };
  // The filled oval must come first, because the features are painted over it.
  cv::ellipse(image, c, span(0.8, 1), 0, 0, 360, cv::Scalar(150, 170, 210), -1);
  cv::rectangle(image, at(-0.55, -0.42), at(-0.12, -0.32), cv::Scalar(40, 40, 60), -1);
  cv::rectangle(image, at(0.12, -0.42), at(0.55, -0.32), cv::Scalar(40, 40, 60), -1);
  cv::ellipse(image, at(-0.33, -0.18), span(0.16, 0.08), 0, 0, 360, cv::Scalar(30, 30, 30), -1);
  cv::ellipse(image, at(0.33, -0.18), span(0.16, 0.08), 0, 0, 360, cv::Scalar(30, 30, 30), -1);
  cv::line(image, at(0, -0.1), at(-0.05, 0.25), cv::Scalar(110, 130, 170), 2);
  cv::ellipse(image, at(0, 0.5), span(0.3, 0.08), 0, 0, 360, cv::Scalar(60, 60, 120), -1);
  return image;
}

TEST_F(AnalysisNodes, ReframeTracksAMovingFace) {
  const fs::path face = sources / "face.png";
  ASSERT_TRUE(tessary::image_io::imwrite(face.string(), drawn_face(80)));
  const fs::path path = sources / "walk.mp4";
  // The 240-pixel square slides right at 100 pixels a second, which puts the face centre at x =
  // 120 + 100t and y = 15 + 120 = 135, the middle of the frame. By the last frame its right edge
  // is at 430 of 480, so the face is never cut off. `-loop 1` repeats the still image without end,
  // and `shortest=1` stops the output with the two-second background.
  media::run_media_process_checked({test::LoggedMediaTools::real("ffmpeg").string(),
                                    "-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "color=c=0xc8c8c8:size=480x270:rate=10:duration=2",
                                    "-loop",
                                    "1",
                                    "-i",
                                    face.string(),
                                    "-filter_complex",
                                    "[0:v][1:v]overlay=x='t*100':y=15:shortest=1",
                                    "-c:v",
                                    "libx264",
                                    "-pix_fmt",
                                    "yuv444p",
                                    "-crf",
                                    "0",
                                    path.string()});
  executor::NodeContext node = context();
  const Value input = video_input_handler(node, params_of({{"path", path.string()}}), {});
  const media::Clip clip = media::Clip::from_value(core::list_items(*input.as_mapping().find("video"))->at(0));

  const media::Clip tracked =
      run_node(video_auto_reframe_handler, {{"samples", 5}, {"smoothing", 0}}, clip_inputs(clip));
  const Json record = meta_of(tracked, "auto_reframe");
  // An assertion and not an expectation, since the checks below only make sense on a tracked path.
  ASSERT_EQ(record["mode"], "track") << record.dump();
  const Json& points = record["points"];
  // Five samples are asked for, so this leaves room for the detector to miss the face in two of
  // them.
  ASSERT_GE(points.size(), 3u);
  for (std::size_t i = 1; i < points.size(); ++i) {
    EXPECT_GT(points[i]["time"].get<double>(), points[i - 1]["time"].get<double>());
    EXPECT_GT(points[i]["x"].get<double>(), points[i - 1]["x"].get<double>());  // the face walks right
  }
  // The window is sized from the face (about 84 pixels, three times that with
  // the margin), fitted into the 270-pixel height.
  EXPECT_LT(tracked.width(), 200);
  // Three times 84 is 252 wide, which at this shape would need about 448 of height. The frame has
  // 270, so the height is held there and the width shrinks to about 152, under the limit checked
  // above.
  EXPECT_EQ(tracked.height(), 270);
  const std::string filter = effect_of(tracked).video_filters().at(0);
  // A moving window carries the nested time expression in the crop's `x`, with its commas escaped.
  EXPECT_NE(filter.find(":x='if(lt(t\\,"), std::string::npos) << filter;
  const media::VideoArtifact rendered = media::render_clip(tracked, stores.temp / "renders", tools.ffmpeg(), [] {});
  EXPECT_EQ(rendered.width, tracked.width());

  // Without margin the window is about the face; the torso box is 2.2 face
  // widths wide (here fitted into the frame's height).
  const auto window = [&](const std::string& subject) {
    return run_node(video_auto_reframe_handler,
                    {{"samples", 5}, {"smoothing", 0}, {"subject", subject}, {"subject_margin", 0}}, clip_inputs(clip));
  };
  const media::Clip face_only = window("face");
  const media::Clip torso = window("torso");
  EXPECT_EQ(meta_of(torso, "auto_reframe")["mode"], "track");
  EXPECT_NEAR(face_only.width(), 84, 8);
  // 84 x 2.2 is about 185 wide and would need some 328 of height, so the torso window is also held
  // at 270 and ends near 152 wide. That still clears one and a half times the face window, about
  // 126.
  EXPECT_GT(torso.width(), face_only.width() * 3 / 2);
  // The face window is about 149 high around a centre near 135, so its top lies near 60. The torso
  // window fills the height and can only start at 0.
  EXPECT_GT(meta_of(face_only, "auto_reframe")["points"][0]["y"].get<double>(), 40);
  EXPECT_EQ(meta_of(torso, "auto_reframe")["points"][0]["y"].get<double>(), 0);
}

// ---- Colour ------------------------------------------------------------------------------

TEST(VideoGradeSolver, EdgeCases) {
  // Every pixel of a frame has the same colour, given in OpenCV's blue, green, red order, so {0,
  // 0, 255} is red.
  const auto frame = [](cv::Scalar bgr) { return cv::Mat(8, 8, CV_8UC3, bgr); };
  const auto filters = [](const VideoGrade& grade) { return video_grade_filters(grade); };
  using Filters = std::vector<std::string>;
  // Intensity 0 changes nothing, yet is a grade.
  EXPECT_EQ(filters(solve_video_grade({frame({0, 0, 255})}, 0, false)),
            (Filters{"colorchannelmixer=rr=1:gg=1:bb=1", "eq=contrast=1:saturation=1"}));
  // A grey frame keeps gains of 1 at any intensity.
  EXPECT_EQ(filters(solve_video_grade({frame({90, 90, 90})}, 1, false)),
            (Filters{"colorchannelmixer=rr=1:gg=1:bb=1", "eq=contrast=1.05:saturation=1.04"}));
  // An empty channel clamps to 2; an all-black frame to 0.5 everywhere.
  EXPECT_EQ(filters(solve_video_grade({frame({0, 200, 200})}, 1, false))[0],
            "colorchannelmixer=rr=0.9278:gg=0.9278:bb=2");
  EXPECT_EQ(filters(solve_video_grade({frame({0, 0, 0})}, 1, false))[0], "colorchannelmixer=rr=0.5:gg=0.5:bb=0.5");
  // Half intensity goes half of the way from 1 to the full correction: a gain of 0.5 becomes 0.75,
  // a contrast of 1.05 becomes 1.025 and a saturation of 1.04 becomes 1.02.
  EXPECT_TRUE(
      core::json_equal(core::json_ready(Value(video_grade_record(solve_video_grade({frame({0, 0, 0})}, 0.5, false)))),
                       Json{{"contrast", 1.025}, {"saturation", 1.02}, {"gains", {0.75, 0.75, 0.75}}}));
  // Skin chroma alone: a skin-toned pixel counts, a blue one does not.
  cv::Mat mixed = frame({255, 0, 0});
  mixed.at<cv::Vec3b>(0, 0) = cv::Vec3b(120, 150, 200);
  // Gains are in red, green, blue order. The one skin pixel is strongest in red, so red is lowered
  // and blue raised. Were the 63 blue pixels counted as well, both checks would turn the other
  // way.
  const VideoGrade skin = solve_video_grade({mixed}, 1, true);
  EXPECT_LT(skin.gains[0], 1);
  EXPECT_GT(skin.gains[2], 1);
  // With no skin pixel to measure, the solver refuses and does not fall back to the whole frame.
  EXPECT_EQ(test::outcome_of([&] {
              solve_video_grade({frame({255, 0, 0})}, 1, true);
            }).message,
            "Auto Grade found no skin pixels; turn off Correct skin only");
}

TEST_F(AnalysisNodes, AutoGradeOnRedAndItsRefusals) {
  const media::Clip red = lavfi_clip("red", "color=c=red:size=64x48:rate=10:duration=1");
  const media::Clip graded = run_node(video_auto_grade_handler, Json::object(), clip_inputs(red));
  // All three gains sit on their limits of 0.5 and 2, so a small colour error from the conversion
  // to YUV cannot change this text.
  EXPECT_EQ(effect_of(graded).video_filters(),
            (std::vector<std::string>{"colorchannelmixer=rr=0.5:gg=2:bb=2", "eq=contrast=1.05:saturation=1.04"}));
  // The node takes and records intensity from 0 to 100, while the solver tested above takes 0 to
  // 1.
  EXPECT_TRUE(core::json_equal(meta_of(graded, "auto_grade"), Json{{"intensity", 100.0}}));
  EXPECT_TRUE(core::json_equal(meta_of(graded, "video_grade"),
                               Json{{"contrast", 1.05}, {"saturation", 1.04}, {"gains", {0.5, 2.0, 2.0}}}));
  // The node's own entry comes last in the list of operations.
  EXPECT_EQ(meta_of(graded, "video_operations").back()["operation"], "auto_grade");
  EXPECT_EQ(failure(video_auto_grade_handler, {{"skin_only", true}}, clip_inputs(red)),
            "Auto Grade found no skin pixels; turn off Correct skin only");
  EXPECT_EQ(failure(video_auto_grade_handler, {{"intensity", 101}}, clip_inputs(red)),
            "Intensity must be between 0 and 100");
  EXPECT_EQ(failure(video_auto_grade_handler, {{"sample_frames", 65}}, clip_inputs(red)),
            "Frames per shot must be between 1 and 64");
}

TEST_F(AnalysisNodes, ExposureNormalizeMeasuresThePercentile) {
  const media::Clip grey = lavfi_clip("grey", "color=c=0x404040:size=64x48:rate=10:duration=1");
  const media::Clip out =
      run_node(video_exposure_normalize_handler, {{"target_luminance", 0.5}, {"intensity", 50}}, clip_inputs(grey));
  const Json record = meta_of(out, "exposure_normalize");
  const double measured = record["measured_luminance"].get<double>();
  // 0x40 is 64, and 64 / 255 is 0.251; the tolerance allows for the conversion to YUV and back.
  EXPECT_NEAR(measured, 0.25, 0.02);
  EXPECT_EQ(record["sample_frames"], 8);
  EXPECT_EQ(record["intensity"], 50);
  // The shift is the distance to the target times the intensity, here about (0.5 - 0.25) x 0.5 =
  // 0.125. It is worked out from the recorded measurement, so the text can be compared exactly
  // whatever was measured.
  EXPECT_EQ(effect_of(out).video_filters(),
            std::vector<std::string>{"eq=brightness=" + core::general_text((0.5 - measured) * 0.5, 6)});
}

TEST_F(AnalysisNodes, ShotMatchReferences) {
  const media::Clip clip = lavfi_clip("bars", "testsrc=size=64x48:rate=10:duration=1");
  const media::Clip blue = lavfi_clip("blue", "color=c=blue:size=64x48:rate=10:duration=1");
  const image_io::ImageResult white =
      stores.image_store.persist(cv::Mat(8, 8, CV_8UC4, cv::Scalar(255, 255, 255, 255)));

  // Matched against itself: no shift at all.
  Mapping itself = clip_inputs(clip);
  // The reference is a list of one clip here and a bare clip further down; the node accepts both
  // forms.
  itself.set("reference_video", Value(core::List{clip.to_value()}));
  const media::Clip same = run_node(video_shot_match_handler, Json::object(), itself);
  EXPECT_EQ(effect_of(same).video_filters(), (std::vector<std::string>{"eq=brightness=0", "colorbalance=rs=0:bs=0"}));
  const Json record = meta_of(same, "shot_match");
  EXPECT_EQ(record["source_lab"], record["reference_lab"]);
  EXPECT_EQ(record["sample_frames"], 8);

  // Both references: the video is used, the image ignored.
  Mapping both = clip_inputs(clip);
  both.set("reference_video", blue.to_value());
  both.set("reference_image", white.to_value());
  const Json towards_blue = meta_of(run_node(video_shot_match_handler, Json::object(), both), "shot_match");
  // OpenCV's 8-bit Lab puts neutral at 128, which is what the white image would give. A value
  // below 100 can therefore only come from the blue video.
  EXPECT_LT(towards_blue["reference_lab"][2].get<double>(), 100);  // blue's b is far below neutral
  // The image alone: white's Lab.
  Mapping image_only = clip_inputs(clip);
  image_only.set("reference_image", white.to_value());
  const Json towards_white = meta_of(run_node(video_shot_match_handler, Json::object(), image_only), "shot_match");
  // In 8-bit Lab, lightness is stretched to 0..255 and both colour axes are shifted by 128, so
  // white is 255, 128, 128.
  EXPECT_EQ(towards_white["reference_lab"], (Json{255.0, 128.0, 128.0}));

  image_io::ImageResult gone = white;
  // The image value stays well formed and only its file is missing.
  gone.path = "/nowhere/white.npy";
  Mapping missing_file = clip_inputs(clip);
  missing_file.set("reference_image", gone.to_value());
  Mapping empty = clip_inputs(clip);
  empty.set("reference_video", Value(core::List{}));
  // No reference at all, an empty list and an image whose file is gone are all answered alike: the
  // unreadable image counts as no reference and does not surface as a read error.
  for (const Mapping& inputs : {clip_inputs(clip), empty, missing_file}) {
    EXPECT_EQ(failure(video_shot_match_handler, Json::object(), inputs),
              "Shot Match requires a reference video or image");
  }
}

// ---- Text overlay and negative space -----------------------------------------------

// The first and last columns and rows holding any opaque pixel.
cv::Rect opaque_bounds(const cv::Mat& bgra) {
  std::vector<cv::Mat> planes;
  cv::split(bgra, planes);
  // Any alpha above zero counts, so the soft edges of the letters are inside the box. A fully
  // transparent image gives an empty rectangle.
  return cv::boundingRect(planes[3] > 0);
}

TEST_F(AnalysisNodes, TextOverlayDrawsOnceAndRendersOverTheClip) {
  const media::Clip clip = lavfi_clip("bars", "testsrc=size=160x120:rate=10:duration=1");
  const Json params = {{"text", "  Hello  "}, {"font_size", 40}};
  const media::Clip first = run_node(video_text_overlay_handler, params, clip_inputs(clip));
  const media::Clip again =
      run_node(video_text_overlay_handler, {{"text", "Hello"}, {"font_size", 40}}, clip_inputs(clip));
  const auto& plan = std::get<media::OverlayPlan>(first.plan());
  // The spaces around the text are trimmed before the image is looked up, so both calls name the
  // same file.
  EXPECT_EQ(plan.image_path(), std::get<media::OverlayPlan>(again.plan()).image_path());
  EXPECT_EQ(plan.x(), "(main_w-overlay_w)/2");
  // ffmpeg evaluates this while rendering: the caption's lower edge stays 8% of the frame height
  // above the bottom, 9.6 pixels for this 120-pixel clip.
  EXPECT_EQ(plan.y(), "main_h-overlay_h-main_h*0.08");
  EXPECT_TRUE(core::json_equal(meta_of(first, "text_overlay"), Json{{"text", "Hello"}, {"font_size", 40}}));
  run_node(video_text_overlay_handler, {{"text", "Hello"}, {"font_size", 41}}, clip_inputs(clip));
  std::size_t drawn = 0;
  for (const auto& entry : fs::directory_iterator(overlays())) drawn += entry.path().extension() == ".png" ? 1 : 0;
  // One image is shared by the two runs at size 40 and one is for size 41; a third would mean that
  // the trimmed text was drawn again.
  EXPECT_EQ(drawn, 2u);

  // Padding 8 (40 x 0.2) and stroke 2 (40 x 0.06) around the text.
  const cv::Mat image = tessary::image_io::imread(plan.image_path().string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(image.type(), CV_8UC4);
  const cv::Rect ink = opaque_bounds(image);
  EXPECT_GE(ink.x, 8);
  EXPECT_GE(ink.y, 8);
  EXPECT_GE(image.cols - ink.br().x, 8);
  EXPECT_GE(image.rows - ink.br().y, 8);
  // The upper bound catches padding added twice: 8 of padding and 2 of stroke leave 6 pixels for
  // the blank space beside the first letter.
  EXPECT_LE(ink.x, 16);
  // Beside the text the image is fully transparent, so no backing box is drawn over the video.
  EXPECT_EQ(image.at<cv::Vec4b>(ink.y + ink.height / 2, 0)[3], 0);

  // The render composites the PNG through the overlay filter.
  media::render_clip(first, stores.temp / "renders", tools.ffmpeg(), [] {});
  // The source clip was encoded outside the wrappers, so the count covers the nodes' and the
  // render's own calls.
  EXPECT_EQ(tools.count("ffmpeg", "[0:v][1:v]overlay=x=(main_w-overlay_w)/2:y=main_h-overlay_h-main_h*0.08:shortest=1"),
            1u);
  EXPECT_EQ(tools.count("ffmpeg", plan.image_path().string()), 1u);

  // A damaged cached image is drawn again.
  { std::ofstream(plan.image_path(), std::ios::trunc) << "not a png"; }
  // The stream above is a temporary, closed at the end of its statement, so the broken bytes are
  // on disk before the node runs again.
  run_node(video_text_overlay_handler, params, clip_inputs(clip));
  // The redraw goes to the same path, which keeps clips that already refer to it usable. `image`
  // was read before the damage and gives the size to expect.
  EXPECT_EQ(tessary::image_io::imread(plan.image_path().string(), cv::IMREAD_UNCHANGED).size(), image.size());

  EXPECT_EQ(failure(video_text_overlay_handler, {{"text", " \n\t "}}, clip_inputs(clip)), "Text Overlay requires text");
}

TEST(CaptionDrawing, LinesAreCentredAndFontsFallBack) {
  const OverlayFont font = overlay_font("", 48);
  EXPECT_EQ(font.file.filename(), "DejaVuSans-Bold.ttf");
  // Names that load nothing fall through to the built-in font.
  for (const char* name : {"/nowhere/font.ttf", "No Such Family 123", "/etc/hostname", "/dev/zero"}) {
    // The names stand for a missing path, an unknown family, a readable file that is no font, and
    // a device that never reaches its end, which a loader reading to the end would hang on.
    EXPECT_EQ(overlay_font(name, 48).file, font.file) << name;
  }
  // A family name picks its regular face, while an empty name gives the bold built-in one, so this
  // cannot pass through the fallback.
  EXPECT_EQ(overlay_font("DejaVu Sans", 48).file.filename(), "DejaVuSans.ttf");
  EXPECT_EQ(overlay_font("DejaVuSerif.ttf", 48).file.filename(), "DejaVuSerif.ttf");
  // A relative path never depends on where the service was started.
  EXPECT_EQ(overlay_font("./DejaVuSerif.ttf", 48).file, font.file);

  const std::string png = caption_png("I\nWWWWWWWW", font, {.stroke = 3, .padding = 10});
  // The matrix only wraps the string's bytes as one row and does not copy them, so `png` has to
  // stay alive during the decode. The cast is there because the constructor takes a non-const
  // pointer; decoding only reads.
  const cv::Mat image = tessary::image_io::imdecode(
      cv::Mat(1, static_cast<int>(png.size()), CV_8UC1, const_cast<char*>(png.data())), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(image.empty());
  // The short first line sits in the middle of the wide second one.
  const cv::Rect top = opaque_bounds(image(cv::Range(0, image.rows / 2), cv::Range::all()));
  // The cut above keeps all columns, so `x` is still measured in the whole image and can be
  // compared with its middle.
  const double centre = top.x + top.width / 2.0;
  EXPECT_NEAR(centre, image.cols / 2.0, 3.0);
  // Shows that the first line really is much narrower than the image; with lines of similar width,
  // left-aligned text could pass the check above too.
  EXPECT_GT(image.cols, 6 * top.width);
  // 2000 wide letters at size 1000 would make an image far over a million pixels across, so the
  // request is refused with a message.
  EXPECT_EQ(test::outcome_of([&] { caption_png(std::string(2000, 'W'), overlay_font("", 1000), {}); }).message,
            "Text Overlay text is too large to draw at this font size");
}

TEST_F(AnalysisNodes, NegativeSpaceFindsTheCalmCell) {
  // Noise everywhere but a flat lower-right cell of the 6 x 6 grid.
  const media::Clip noisy = lavfi_clip("noisy",
                                       "nullsrc=size=120x96:rate=10:duration=2,geq=lum='random(1)*255':cb=128:cr=128,"
                                       "drawbox=x=100:y=80:w=20:h=16:color=gray:t=fill");
  const media::Clip out = run_node(video_negative_space_handler, Json::object(), clip_inputs(noisy));
  const Json record = meta_of(out, "negative_space");
  EXPECT_EQ(record["samples"], 12);
  // Cells are 120 / 6 = 20 by 96 / 6 = 16 pixels, so the flat box at 100, 80 fills exactly column
  // 5 and row 5, counted from 0. The region is given as shares of the frame, hence 5/6 for the
  // corner and 1/6 for the size.
  EXPECT_NEAR(record["region"]["x"].get<double>(), 5.0 / 6, 1e-12);
  EXPECT_NEAR(record["region"]["y"].get<double>(), 5.0 / 6, 1e-12);
  EXPECT_NEAR(record["region"]["width"].get<double>(), 1.0 / 6, 1e-12);
  EXPECT_NEAR(record["region"]["height"].get<double>(), 1.0 / 6, 1e-12);
  // The plan and identity stay; only the metadata changed.
  EXPECT_EQ(out.item_id(), noisy.item_id());
  EXPECT_EQ(media::plan_to_value(out.plan()), media::plan_to_value(noisy.plan()));

  const media::Clip flat = lavfi_clip("flat", "color=c=gray:size=64x48:rate=10:duration=1");
  const Json calm = meta_of(
      run_node(video_negative_space_handler, {{"samples", 1}, {"grid_rows", 3}}, clip_inputs(flat)), "negative_space");
  // On a flat clip all cells are equally calm and the first, at the top left, wins. Only the rows
  // were changed, so the cell is 1/3 high but still 1/6 wide.
  EXPECT_TRUE(core::json_equal(calm["region"], Json{{"x", 0.0}, {"y", 0.0}, {"width", 1.0 / 6}, {"height", 1.0 / 3}}));
  // The single sample asked for is raised to two and not refused, and the record shows the number
  // used.
  EXPECT_EQ(calm["samples"], 2);
}

}  // namespace
}  // namespace tessary::video
