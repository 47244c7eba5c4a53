// cloud_node_frame.hpp — what every cloud provider node handler stands on
// inside a run.
//
// A cloud handler reads its inputs, looks up the provider key, prepares
// bounded input copies, sends one paid request and turns what came back into
// stored images. The operations here are the shared steps around the request:
// finding and checking the key, wording a provider's failure, deciding which
// inputs may never pass through a lossy encoding, loading inputs as the 8-bit
// arrays the provider clients work on, adapting progress, decoding and
// downloading results (HTTPS only, capped in bytes and in pixels before any
// decode), storing them, and building the node's output so that the primary
// input's alpha, colour space and ICC profile survive the round trip.
//
// The frame keeps no state: every function works on what it is given and on
// the run's services behind the node context. The executor may run several
// items of one node at once; nothing here is shared between calls, and the
// image store does its own locking, so any item thread may call any function.
//
// The steps that need no run (wording failures, decoding and downloading
// results, the input pixels) are the provider library's
// (providers/cloud_handler_frame.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "image_io/image_result.hpp"
#include "image_io/pixel_array.hpp"
#include "net/http_client.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/provider_input_preparation.hpp"

namespace tessary::provider_frame {

// The provider key of settings field `field` ("openai_api_key"), looked up
// afresh. ValueError "{label} API key is missing. Add it in Settings." when
// there is none; "{label} API key is invalid. Add it again in Settings." when
// it holds a control character or a blank inside it (blanks around it are
// dropped). A handler asks before it emits any event.
std::string checked_provider_key(const graph::NodeContext& context, std::string_view field, std::string_view label);

// One flag per input image, the primary (`image`, when connected) first, then
// each image of the flattened `reference` input: true when the image is marked
// lossless, deeper than 8 bits, uses alpha, has an ICC profile path, or — asked
// last, because it materialises a source — the store has ICC bytes for it.
std::vector<bool> provider_lossless_inputs(const graph::NodeContext& context, const core::Mapping& inputs);

// Loads the primary image (input `image`; KeyError "image" when absent) and
// every reference; the prompt is the `prompt` input, else the `prompt`
// parameter, else empty, in its text form.
providers::CloudInputs cloud_inputs(const graph::NodeContext& context, const core::Mapping& inputs,
                          const core::Mapping* params = nullptr);

providers::CloudProgress cloud_progress(const graph::NodeContext& context);

// Stores provider pixels (8-bit BGR or BGRA) as the output for `primary`:
// the source alpha is kept when the sizes agree (else the output is opaque
// and a warning is logged), an alpha the provider returned replaces it, and
// the primary's colour space and ICC profile are kept. Always 8-bit.
image_io::ImageResult cloud_result(const graph::NodeContext& context, const image_io::ImageResult& primary,
                                    const cv::Mat& source_alpha, const cv::Mat& provider_pixels,
                                    std::string_view prefix,
                                    const std::optional<std::string>& provider_format = std::nullopt);

// An "artifact" event naming a stored image's content, so an image already
// paid for stays known when a later step fails.
void announce_artifact(const graph::NodeContext& context, const image_io::ImageResult& image);

// Downloads, decodes and stores each object of `items` (a JSON list; other
// entries are skipped but counted) as "{prefix}-{n}.png" in sRGB without a
// profile, announcing each stored image with an "artifact" event at once, so
// results already paid for stay known when a later item fails. RuntimeError
// "{label} returned no image collection." for anything but a list, "{label}
// returned no usable images." when nothing was stored.
std::vector<image_io::ImageResult> persist_provider_items(const graph::NodeContext& context,
                                                           const net::HttpClient& client, const core::Json& items,
                                                           std::string_view label, std::string_view prefix);

// One transport copy of a stored image at its stored depth, prepared in
// adaptive mode with the default byte limit: PNG only for an image that must
// stay lossless (the flags above), PNG or JPEG otherwise.
providers::PreparedImage prepared_provider_image(const graph::NodeContext& context, const image_io::ImageResult& image);

// A "data:" address of an input: adaptive, the prepared copy
// ("data:{content type};base64,..."); otherwise the stored pixels (8 or 16
// bits) as a PNG with OpenCV's default settings, ValueError "Could not encode
// {name}." when that fails.
std::string encoded_image_data_url(const graph::NodeContext& context, const image_io::ImageResult& image,
                                    bool adaptive = false);

}  // namespace tessary::provider_frame
