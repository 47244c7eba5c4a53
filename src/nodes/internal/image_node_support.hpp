// image_node_support.hpp — what the local image nodes share: reading their
// resolved parameters and inputs and persisting a result with the meaning of
// its input. They declare themselves with the node builder (node_builder.hpp).
//
// Handlers receive resolved parameters (declared defaults filled in and each
// value checked against its declaration), so the readers here only supply a
// fallback for callers outside a node run. A result keeps its input's colour
// space, ICC profile and alpha flag and is named "<prefix>_" followed by the
// input's name, or "image" when it has none.
//
// Pure apart from the image store the persisting helpers write to; any
// thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_schema.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_array.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/node_builder.hpp"

namespace tessary::nodes {

// ---- parameters

// `number_param`, `integer_param` and `text_param` are the handlers' shared
// readers (handler_support.hpp).
// Whether `name` holds exactly true.
bool switched_on(const core::Mapping& params, std::string_view name);

// ---- inputs

// The image on input `port`, or nothing when the port carries nothing.
std::optional<image_io::ImageResult> optional_image(const core::Mapping& inputs, std::string_view port);
// The image on input `port`; the executor guarantees required inputs.
image_io::ImageResult required_image(const core::Mapping& inputs, std::string_view port);
// The pixel size of a handle, decoding it only when the handle does not know
// its size (a source whose header could not be read).
std::pair<std::int64_t, std::int64_t> image_size(const image_io::ImageStore& store, const image_io::ImageResult& image);

// ---- results

// "<prefix>_" followed by the image's name, or "image" when it has none.
std::string result_name(std::string_view prefix, const image_io::ImageResult& image);
// Persist options carrying `like`'s colour space, ICC profile and alpha flag.
image_io::PersistOptions same_meaning(const image_io::ImageStore& store, const image_io::ImageResult& like,
                                      std::string name);

// Refuses, with the canvas guard's message, an output the free memory cannot
// hold (4 channels, one canvas, headroom 1.6), and with "The result would be
// <w>x<h> pixels, more than an image side can hold." one whose side does not
// fit the pixel arrays. Called before the output is allocated.
void guard_output(std::int64_t width, std::int64_t height);

// The mask an image gives at `height` x `width` (resized bilinearly when its
// size differs), 32-bit reals in 0..1: its alpha when it has an alpha channel
// with some sample below full scale, else its grey (OpenCV's weights).
// Nothing for no image.
std::optional<cv::Mat> image_mask(executor::NodeContext& context, const std::optional<image_io::ImageResult>& image,
                                  int height, int width);

}  // namespace tessary::nodes
