// compositor_render.hpp — the one rendering path of compositions.
//
// `render_composite` turns a validated compositor state and the decoded
// sources of its layers into one 8-bit BGRA image of the canvas size. The
// Compositor and Scribble nodes, editor previews, storyboard boards and
// timeline frames all call it, so a preview is the exact output.
//
// The caller decodes image layers, the alpha sources of "alpha_convert"
// adjustment layers and storyboard shot images, and rasterises text layers
// and colour boxes (text_layers.hpp); paint layers and storyboard boards are
// drawn inside the loop. Sources are bound by layer id, shot images by their
// port key "storyboard.<group>.<frame>.image"; 16-bit sources are reduced to
// 8 bits by dropping their low byte before anything else.
//
// The loop runs bottom to top on a canvas-sized accumulator of 64-bit floats
// with straight alpha, with two exact flags (every alpha 1, every alpha 0)
// that only pick cheaper but equal arithmetic. A placed layer stays 8-bit,
// read as fractions where it is composited, and only the box around its
// outline is visited over an opaque canvas; a shadow or glow is composited
// from its colour and one alpha plane. Only a clipped layer, or one a clipped
// adjustment layer will re-draw, is turned into floats. Clipped layers are cut to the
// alpha of the last unclipped content layer; clipped adjustment layers re-draw
// the content layer beneath them over the canvas as it was before it; glow
// lies under the shadow, both under their layer, both following its clipped
// alpha. A top layer that alone decides every pixel (an opaque, unplaced,
// canvas-sized 8-bit image with nothing else on it) is returned as a copy
// without the accumulator.
//
// Memory: the accumulator and, at most, one placed layer are 32 bytes a
// canvas pixel each; before allocating them a render passes the canvas guard, so a canvas
// the free memory cannot hold is refused with its message instead of taking
// the machine down. Text and colour tiles may be drawn by the caller as the
// loop reaches them (`draw_tile`), so the memory a render holds does not grow
// with its layer count. `check_cancelled` (when given) is asked between
// layers, inside paint rasterising and between the bands of every blur;
// `estimate_render_cost` lets a caller refuse a render before it starts.
//
// Blurred shadow and glow masks are kept in one process-wide 96 MiB pixel
// cache keyed by the mask's content and blur, so a redraw after an unrelated
// edit does not blur again. Apart from that and the paint raster cache,
// nothing is kept between calls; any thread may render at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "creative/compositor_geometry.hpp"
#include "creative/compositor_state.hpp"
#include "creative/paint_raster.hpp"
#include "creative/storyboard_render.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::creative {

inline constexpr std::size_t EFFECT_CACHE_BYTES = 100663296;  // 96 MiB

// Decoded sources by layer id or storyboard image key; not owned.
using LayerSources = StoryboardSources;

struct RenderOptions {
  // A content layer without a source is left out (its clipping and the
  // memory of the last content untouched) instead of failing the render.
  bool skip_missing = false;
  // Texts of storyboard ports, handed to the board renderer; null: none.
  const StoryboardTexts* storyboard_texts = nullptr;
  // Raises to stop the render; asked between layers and while paint is drawn.
  CancelCheck check_cancelled = {};
  // The free memory the canvas guard checks against; absent: the system's
  // figure. For callers that budget memory themselves.
  std::optional<std::uint64_t> available_bytes = std::nullopt;
  // Draws the tile of a text or colour-box layer that `sources` does not
  // bind, when the loop reaches it, so a stack of many such layers holds one
  // tile at a time; null: such a layer is missing like any other.
  std::function<image_io::PixelArray(const Layer&)> draw_tile = {};
  // Whether `draw_tile` draws a given text or colour-box layer; empty: every
  // one. A layer it does not draw is missing like any other.
  std::function<bool(const Layer&)> draws_tile = {};
};

// The composition as a state.height x state.width 8-bit BGRA array.
// ValueError "No image bound to layer <id>" (without `skip_missing`),
// "Compositor sources must be BGRA arrays", "Alpha Convert sources must be
// BGRA arrays", the paint sizing and storyboard messages, and the canvas
// guard's message for a canvas the free memory cannot hold.
image_io::PixelArray render_composite(const CompositorState& state, const LayerSources& sources,
                                      const RenderOptions& options = {});

// The source of the top visible layer when it alone decides every output
// pixel (kind "image", 8-bit, opacity 1, "normal", no mask, not clipped, no
// shadow or glow, no perspective, identity placement, every alpha 255); null
// otherwise.
const image_io::PixelArray* direct_opaque_identity_source(const CompositorState& state, const LayerSources& sources);

struct EffectOptions {
  // Moves the effect by fractions of the canvas width and height.
  double offset_x = 0.0;
  double offset_y = 0.0;
  // Other than 1 reshapes the alpha a into 1 - (1 - a)^intensity.
  double intensity = 1.0;
  // Asked between the bands of the blur.
  CancelCheck check_cancelled = {};
};

// What a render of `state` will take, estimated from the state alone before
// any pixel exists. Operations count pixel visits (a sample composited, a
// kernel tap of a blur or of the Lanczos placement); bytes are the largest
// set of arrays alive at once. Layer sources count as canvas-sized: their
// own sizes are not known yet.
struct RenderCost {
  double operations = 0.0;
  double peak_bytes = 0.0;
};
RenderCost estimate_render_cost(const CompositorState& state);

// A shadow or glow layer: `alpha` (height x width, row-major, 0..1) blurred by
// a Gaussian of standard deviation blur x max(width, height) pixels, moved,
// reshaped, and given `color` ("#rrggbbaa", its alpha scaling the mask).
// ValueError when `alpha` is not canvas-sized or the colour is invalid.
FloatImage effect_image(const std::vector<double>& alpha, std::string_view color, double blur, int width, int height,
                        const EffectOptions& options = {});

}  // namespace tessary::creative
