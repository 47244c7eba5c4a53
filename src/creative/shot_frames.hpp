// shot_frames.hpp — successive composites of one state whose one storyboard
// shot image changes from frame to frame (a video shot of a film).
//
// `ShotFrames::render` answers exactly what `render_composite` answers for
// the state with the frame bound to the shot, but where it can it redraws
// only what the frame reaches. That is the case for a lone storyboard layer
// drawn over the background as it is (visible, unclipped, unmasked, without
// perspective, shadow or glow, at the canvas's own size and place): every
// step from the shot image to the output pixel then works on that pixel
// alone, so outside the shot's window (`storyboard_shot_window`) the
// composite never changes, and inside it only the board's part there is
// drawn (its texts, elsewhere on the board, are drawn once with the first
// frame) and laid over the background with the compositor's own arithmetic.
// Any other state is rendered whole for every frame.
//
// One thread at a time; the state, options and bound sources must outlive
// the object.
#pragma once

#include <optional>
#include <string>

#include "creative/compositor_render.hpp"

namespace tessary::creative {

class ShotFrames {
 public:
  // `sources` are the other sources of `state`; `key` names the shot
  // ("storyboard.<group>.<frame>.image").
  ShotFrames(const CompositorState& state, const LayerSources& sources, std::string key,
             const RenderOptions& options = {});

  // Renders with `frame` bound to the shot and answers the canvas rectangle
  // of `composite()` that may differ from the previous render's (the whole
  // canvas the first time or when the state is rendered whole; empty when
  // nothing can change). The errors of `render_composite`.
  SurfaceWindow render(const image_io::PixelArray& frame);
  // The latest composite: a state.height x state.width 8-bit BGRA array.
  const image_io::PixelArray& composite() const noexcept { return composite_; }
  // Whether frames after the first redraw only the shot's window.
  bool redraws_window_only() const noexcept { return window_.has_value(); }

 private:
  void render_window(const SurfaceWindow& window);

  const CompositorState& state_;
  LayerSources sources_;
  std::string key_;
  const RenderOptions& options_;
  std::optional<SurfaceWindow> window_;
  bool rendered_ = false;
  image_io::PixelArray composite_;
};

}  // namespace tessary::creative
