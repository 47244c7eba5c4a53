#include "creative/shot_frames.hpp"

#include <algorithm>
#include <cstring>

#include <opencv2/core/utility.hpp>

namespace tessary::creative {

using image_io::PixelArray;

namespace {

// Whether the state is one storyboard layer that reaches the output pixel by
// pixel: drawn at the canvas's size and place, nothing around it that looks
// at neighbouring pixels or at other layers.
bool drawn_pixel_by_pixel(const CompositorState& state) {
  if (state.layers.size() != 1) return false;
  const Layer& layer = state.layers.front();
  return layer.kind == "storyboard" && layer.storyboard && layer.visible && layer.opacity > 0.0 && !layer.clipped &&
         !layer.mask && !layer.perspective && !layer.effects.shadow_enabled && !layer.effects.glow_enabled &&
         layer.x == 0.5 && layer.y == 0.5 && layer.scale == 1.0 && layer.stretch == 1.0 && layer.rotation == 0.0 &&
         !layer.flip_h && !layer.flip_v;
}

}  // namespace

ShotFrames::ShotFrames(const CompositorState& state, const LayerSources& sources, std::string key,
                       const RenderOptions& options)
    : state_(state), sources_(sources), key_(std::move(key)), options_(options) {
  if (drawn_pixel_by_pixel(state_)) {
    window_ = storyboard_shot_window(state_.layers.front(), static_cast<int>(state_.width),
                                     static_cast<int>(state_.height), key_);
  }
}

SurfaceWindow ShotFrames::render(const PixelArray& frame) {
  sources_.insert_or_assign(key_, &frame);
  const SurfaceWindow whole{0, 0, static_cast<int>(state_.width), static_cast<int>(state_.height)};
  if (!rendered_ || !window_) {
    composite_ = render_composite(state_, sources_, options_);
    rendered_ = true;
    return whole;
  }
  if (window_->empty()) return {};
  if (options_.check_cancelled) options_.check_cancelled();
  render_window(*window_);
  return *window_;
}

// The board's part inside the window laid over the background as the render
// loop lays a lone, unplaced layer: the same fractions through the same
// kernel, pixel by pixel. Bands of rows keep the float samples in cache.
void ShotFrames::render_window(const SurfaceWindow& window) {
  const Layer& layer = state_.layers.front();
  const PixelArray part =
      render_storyboard_window(layer, static_cast<int>(state_.width), static_cast<int>(state_.height), sources_,
                               options_.storyboard_texts, window);
  const auto& background = state_.background;
  const double fill[4] = {background[0] / 255.0, background[1] / 255.0, background[2] / 255.0, background[3] / 255.0};
  constexpr int BAND = 16;
  const int bands = (part.height() + BAND - 1) / BAND;
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int band = range.start; band < range.end; ++band) {
      const int top = band * BAND;
      const int rows = std::min(BAND, part.height() - top);
      PixelArray slice(rows, part.width(), 8);
      std::memcpy(slice.data(), part.row(top), slice.size_bytes());
      FloatImage canvas(rows, part.width(), 0.0);
      if (background[3] > 0) {
        for (std::size_t p = 0; p < canvas.pixel_count(); ++p) std::memcpy(&canvas.samples[4 * p], fill, sizeof(fill));
      }
      composite_onto(canvas, to_float_image(slice), layer.blend_mode, layer.opacity, background[3] == 255);
      const PixelArray pixels = to_pixels8(canvas);
      for (int y = 0; y < rows; ++y) {
        std::memcpy(composite_.row(window.y + top + y) + 4 * static_cast<std::size_t>(window.x), pixels.row(y),
                    pixels.row_bytes());
      }
    }
  });
}

}  // namespace tessary::creative
