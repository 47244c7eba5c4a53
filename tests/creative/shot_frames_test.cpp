#include "creative/shot_frames.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "creative/compositor_render.hpp"
#include "creative/compositor_state.hpp"
#include "support/noise_pixels.hpp"

namespace tessary::creative {
namespace {

using core::Json;
using image_io::PixelArray;

constexpr const char* SHOT = "storyboard.board.f0.image";

CompositorState shot_state(const Json& layer_fields, const Json& style, const Json& canvas_background) {
  Json board = {{"frames", Json::array({Json{{"frame_id", "f0"},
                                             {"title", "Harbour at dawn"},
                                             {"description", "The ferry leaves as the fog lifts."},
                                             {"duration", 2}},
                                        Json{{"frame_id", "f1"}, {"title", "Pier"}, {"duration", 1}}})},
                {"layout", {{"columns", 2}}},
                {"style", style}};
  Json layer = {{"layer_id", "board"}, {"kind", "storyboard"}, {"storyboard", board}};
  layer.update(layer_fields);
  Json canvas = {{"width", 240}, {"height", 136}};
  if (!canvas_background.is_null()) canvas["background"] = canvas_background;
  return CompositorState::from_dict({{"version", 5}, {"canvas", canvas}, {"layers", Json::array({layer})}});
}

TEST(ShotFrames, EveryFrameEqualsTheWholeRender) {
  const Json rounded = {{"group_radius", 14},        {"radius", 9},
                        {"image_radius", 7},         {"image_border_width", 2},
                        {"image_border_style", "dashed"}, {"image_border_color", "#20406080"},
                        {"border_width", 3},         {"border_color", "#c0302090"},
                        {"group_border_width", 2},   {"group_background", "#ffeeddc0"},
                        {"background_opacity", 0.7}, {"title_background", "#0000ff40"}};
  const struct {
    std::string name;
    Json layer;
    Json style;
    Json background;
    bool opaque_frames;
    bool window_only;
  } cases[] = {
      {"plain board", Json::object(), Json::object(), nullptr, true, true},
      {"rounded, bordered, translucent", Json::object(), rounded, nullptr, false, true},
      {"opaque canvas, multiply at 0.7", {{"opacity", 0.7}, {"blend_mode", "multiply"}}, rounded,
       Json::array({30, 60, 90, 255}), false, true},
      {"translucent canvas, screen", {{"blend_mode", "screen"}}, rounded, Json::array({200, 10, 10, 100}), true, true},
      // Placed smaller: the loop's warp reads neighbouring pixels, so every
      // frame is rendered whole.
      {"scaled board", {{"scale", 0.8}}, rounded, nullptr, true, false},
      {"with a shadow", {{"effects", {{"shadow_enabled", true}, {"shadow_blur", 0.02}}}}, Json::object(), nullptr,
       true, false},
  };
  StoryboardTexts texts = {{"storyboard.board.f0.title", "Wired title"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompositorState state = shot_state(c.layer, c.style, c.background);
    const PixelArray still = test::noise_pixels(40, 30, 99, true);
    const LayerSources others = {{"storyboard.board.f1.image", &still}};
    RenderOptions options;
    options.storyboard_texts = &texts;
    ShotFrames frames(state, others, SHOT, options);
    EXPECT_EQ(frames.redraws_window_only(), c.window_only);
    for (std::uint32_t n = 0; n < 4; ++n) {
      // Frames of another size than the shot's region, as a video's are.
      const PixelArray frame = test::noise_pixels(64, 36, n, c.opaque_frames);
      const SurfaceWindow changed = frames.render(frame);
      LayerSources sources = others;
      sources[SHOT] = &frame;
      const PixelArray whole = render_composite(state, sources, options);
      ASSERT_EQ(frames.composite().size_bytes(), whole.size_bytes());
      ASSERT_EQ(std::memcmp(frames.composite().data(), whole.data(), whole.size_bytes()), 0) << "frame " << n;
      if (n > 0 && c.window_only) {
        EXPECT_LT(changed.width * changed.height, state.width * state.height / 2) << "frame " << n;
      }
    }
  }
}

}  // namespace
}  // namespace tessary::creative
