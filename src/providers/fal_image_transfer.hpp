// fal_image_transfer.hpp — moving pixels to and from fal: an input as an
// inline data URL or as a file on fal storage, the result URLs of a fal
// answer, and the download and decoding of result images and masks.
//
// Downloads follow the frame's rules (cloud_handler_frame.hpp): HTTPS only,
// no key, RESULT_DOWNLOAD_BYTES at most, and the declared image size checked
// against RESULT_DECODE_PIXELS before any pixel is decoded; inline "data:"
// results are decoded without a request. Results are downloaded one after
// another; a caller that stores them as they come (`FalImageSink`) keeps
// every image decoded before a later one fails.
//
// Upload temporaries are made in the caller's work folder and removed on
// every path. Nothing here keeps state; any item thread may call anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "net/http_client.hpp"
#include "providers/fal_queue_client.hpp"

namespace tessary::providers {

// "data:{content type};base64,..." of the pixels prepared in adaptive mode
// (PNG only when `lossless`, else PNG or JPEG) within the default byte limit.
std::string array_data_url(const cv::Mat& pixels, bool lossless = false);

// Prepares the pixels the same way (within `byte_limit` when given), writes
// them to a temporary "tessary-{label}-*.png" (or ".jpg") in `work_folder`,
// uploads that through the client and returns the URL; the file is removed
// whether the upload succeeded or not.
std::string fal_upload_image(const FalClient& client, const cv::Mat& pixels, std::string_view label,
                              const std::filesystem::path& work_folder, bool lossless = false,
                              std::optional<std::int64_t> byte_limit = std::nullopt);

// The image URLs of a fal answer: every non-empty `url` of `images`; else
// `image`.`url`; else the first of `images` or of `data`.`images`.
std::vector<std::string> fal_image_urls(const core::Json& response);
// Every non-empty `url` of `masks`.
std::vector<std::string> fal_mask_urls(const core::Json& response);

// The bytes behind a result URL: a "data:" URL decoded in place (Base64
// when marked so, else its text), anything else fetched with one GET
// (240 s). RuntimeErrors "FAL returned an unsupported result location.",
// "FAL result exceeds the 64 MB download limit." and "FAL result download
// failed (HTTP {status}).".
std::string download_fal_url(const net::HttpClient& http, const std::string& url,
                              const std::function<void()>& check_cancelled = {});

// Whether a four-channel image has some alpha below full opacity (at its
// own depth); false for any other image.
bool alpha_below_full(const cv::Mat& pixels);

// Receives each decoded image as soon as it is decoded, in order.
using FalImageSink = std::function<void(const cv::Mat& pixels)>;

// Downloads and decodes every image result: as 3-channel 8-bit BGR, or with
// `preserve_alpha` at its own depth with its alpha kept (grey becomes BGR).
// RuntimeErrors "FAL returned no usable image URL.", "FAL returned an
// unreadable image." and "FAL returned an image too large to decode
// safely."; the images decoded before a failure have reached `sink`.
std::vector<cv::Mat> fal_download_images(const net::HttpClient& http, const core::Json& response,
                                          bool preserve_alpha = false, const FalImageSink& sink = {},
                                          const std::function<void()>& check_cancelled = {});

// The masks, decoded unchanged: all downloaded in turn, then decoded side by
// side. RuntimeErrors "FAL SAM 3 returned no usable masks." and "FAL returned
// an unreadable SAM 3 mask." (the first unreadable one's error).
std::vector<cv::Mat> fal_download_masks(const net::HttpClient& http, const core::Json& response,
                                         const std::function<void()>& check_cancelled = {});

}  // namespace tessary::providers
