// alpha_convert.hpp — the alpha operations on stored images: Alpha Convert
// (a second image or mask, shaped by a colour ramp, as the transparency of a
// first image) and the alpha bounds of an image.
//
// `alpha` is the Alpha Convert handler. The Alpha Convert node calls it with
// its parameters `ramp` and `matte_color`; the Image Input node calls it
// directly, with `ramp` alone, to build its new-alpha output from an image's
// separate alpha file. It loads both images through the run's image store,
// runs the kernel of alpha_kernels.hpp and stores a new image; the inputs are
// never changed.
//
// Threads: any item thread of a run may call these; the image store does its
// own locking.
#pragma once

#include <optional>

#include "core/value.hpp"
#include "creative/alpha_kernels.hpp"
#include "creative/color_ramp.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"

namespace tessary::nodes {

// Alpha Convert. `params`: `ramp` (a ramp document, the default ramp when
// absent) and optionally `matte_color`; `inputs`: `image` and `alpha`, each an
// image handle.
// 1. The ramp and the matte colour are checked first (ValueError with the
//    messages of `normalize_ramp` and `parse_stop_color`).
// 2. Both images are loaded (materialising source-backed handles; the image
//    store's errors pass through).
// 3. The result keeps the image's colours; its alpha is the ramp's
//    transparency at the alpha source's scalar (`alpha_source_scalars`: its
//    alpha when it has real transparency, else its luminance, resized to the
//    image) times the image's alpha, at the image's bit depth. With a matte
//    colour the result is flattened onto it and its alpha is full.
// 4. It is stored with the image's colour space and ICC profile, flagged as
//    having alpha unless a matte was applied, named "alpha_" followed by the
//    image's name ("alpha_image" when it has none).
// KeyError naming a missing input port; TypeError when an input is not an
// image handle.
image_io::ImageResult alpha(const executor::NodeContext& context, const core::Mapping& params,
                            const core::Mapping& inputs);

// The `matte_color` parameter: absent, null, or text that is empty once
// trimmed mean no matte; anything else is read as a stop colour
// (`parse_stop_color`, the same messages), its alpha ignored.
std::optional<creative::RampColor> parse_matte_color(const core::Value* matte_color);

// [0, 0, width, height] of the handle for an image without alpha (its pixels
// are not loaded); otherwise `alpha_bounds` of its pixels, which loads them
// and so materialises a source-backed image.
creative::AlphaBounds image_alpha_bounds(const image_io::ImageResult& image, const image_io::ImageStore& store);

}  // namespace tessary::nodes
