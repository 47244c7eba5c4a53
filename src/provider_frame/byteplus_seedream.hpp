// byteplus_seedream.hpp — Seedream images generated directly through
// BytePlus with the user's own key.
//
// A run asks for `num_images` images one request at a time, each request a
// paid POST sent once. Everything that can be refused is refused first: the
// body is built once with placeholder addresses before any input is
// prepared, and again with the prepared inputs as data URLs before anything
// is sent. Each image is downloaded (from BytePlus's result hosts only),
// checked against the size and format asked for, and handed to the calling
// node's capture callback at once, so a later failure cannot lose an image
// already paid for; when capturing fails the downloaded bytes are kept in the
// image store's cache first.
//
// Runs on the item's thread; items may run several generations at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "image_io/image_result.hpp"
#include "net/http_client.hpp"
#include "providers/byteplus_profiles.hpp"

namespace tessary::provider_frame {

inline constexpr std::int64_t SEEDREAM_MAX_RESULT_PIXELS = 20'000'000;
// All prepared inputs of one request together.
inline constexpr std::int64_t SEEDREAM_MAX_INPUT_TOTAL_BYTES = 47'000'000;

// A downloaded result: pixels as decoded (grey made BGR), "png" or "jpeg",
// and the bytes as they came.
struct SeedreamImage {
  cv::Mat pixels;
  std::string format;
  std::string bytes;
};

// Downloads and checks one result image. `expected_size` is the request's
// `size`: "{width}x{height}" is enforced, a named size ("2K") is not.
SeedreamImage byteplus_download_image(const net::HttpClient& http, const core::Json& url,
                                      std::string_view expected_size, std::string_view expected_format);

// Stores one image (index from 1, format "png" or "jpeg") as the node's
// result.
using SeedreamCapture =
    std::function<image_io::ImageResult(const cv::Mat& pixels, std::int64_t index, const std::string& format)>;

struct SeedreamRequest {
  std::string_view model;
  std::string_view mode;  // "text" or "edit"
  const core::Mapping& params;
  std::string_view prompt;
  // The source first, then the references; none in text mode.
  const std::vector<cv::Mat>& images;
};

// The captured results, in order. After at least one image was captured, any
// failure becomes RuntimeError "BytePlus returned {captured} of {n} images.
// Completed images were preserved. Kiv did not retry the remaining
// requests."; before that the failure passes through unchanged.
std::vector<image_io::ImageResult> byteplus_generate_images(const graph::NodeContext& context,
                                                            const net::HttpClient& http,
                                                            const providers::BytePlusProfiles& profiles,
                                                            const SeedreamRequest& request,
                                                            const SeedreamCapture& capture);

}  // namespace tessary::provider_frame
