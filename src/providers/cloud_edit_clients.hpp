// cloud_edit_clients.hpp — the OpenAI, fal (GPT Image edit) and Gemini
// enhancements of an 8-bit image: the same crop, edit and reinsert workflow
// as the Krea enhancement (krea_client.hpp), one provider edit each.
//
// They receive no node context: no job events, no cancellation, progress
// only through the optional callback (total 100). The edit prompt is sent
// trimmed; references travel after the work image, each downscaled to 1536
// pixels on its long side, and never change the work image or the
// reinsertion. Strength and time-out are taken for symmetry with the Krea
// operation and change nothing.
//
// Every edit request is sent once, with one exception: the OpenAI edit is
// sent again (at most three attempts, pausing 1.5 s and then 3 s) when it
// failed before any byte of it left this machine — the name did not
// resolve, the connection or the TLS handshake failed — since only then can
// OpenAI not have received it. A failure after the request went out (a lost
// connection, an answer that never came) is never repeated: the edit may
// already be billed. When the fal or Gemini edit never left (fal's uploads
// or submission, Gemini's request, refused before any byte went out), the
// failure keeps its kind and says that nothing was sent, in the words every
// provider uses (provider_transport.hpp's `nothing_sent_failure`).
//
// Stateless; any thread may call any function, several at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "net/http_client.hpp"
#include "providers/cloud_edit.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/fal_queue_client.hpp"
#include "providers/paid_job.hpp"

namespace tessary::providers {

// How many times the OpenAI edit is sent at most.
inline constexpr int OPENAI_EDIT_ATTEMPTS = 3;

// What the three enhancements take besides the image and the key.
struct CloudEditOptions {
  std::string prompt;
  double strength = 0.35;  // unused
  bool match_color = true;
  bool crop_face = true;
  int target = 1024;
  double timeout_seconds = 300.0;  // unused: the edits' time-outs are fixed
  CloudProgress progress;
  bool use_soft_mask = true;
  std::string model;               // empty: the client's default model
  std::string quality = "medium";  // OpenAI and fal
  std::string image_size = "1K";   // Gemini
  std::vector<cv::Mat> references;
  // The clock of the pause between OpenAI attempts.
  JobClock clock;
};

// One keyless download of a paid result URL: redirects followed with every
// target checked, 180 s per attempt, RESULT_DOWNLOAD_BYTES at most, tried
// again within RESULT_DOWNLOAD_RETRY after a transport failure, a 429 or a
// 5xx; the answer whatever its status.
net::HttpResponse edit_result_download(const net::HttpClient& http, const std::string& url);

// "low", "medium" or "high" after trimming and lower-casing; anything else
// (an empty text too) is "medium".
std::string edit_quality(std::string_view quality);

// PNG bytes of an 8-bit image at OpenCV's default settings; RuntimeError
// "Could not encode the image." when that fails.
std::string encode_png_bytes(const cv::Mat& image);

// The size OpenAI is asked for: the long side at most 1536, both sides
// multiples of 16 (halves to even) and at least 16, no side more than three
// times the other, at least 655,360 pixels. "{width}x{height}".
std::string openai_image_size(const cv::Mat& image);

// One OpenAI image edit (see above) of the work image: the edited 8-bit BGR.
cv::Mat openai_edit_image(const net::HttpClient& http, const cv::Mat& work, std::string_view key,
                          const std::string& prompt, const std::string& model, const std::string& quality,
                          const std::vector<cv::Mat>& references, const JobClock& clock = {});

// Uploads a transport copy of the image (adaptive, PNG or JPEG) to fal
// storage through a temporary file "tessary-{label}-*" that is always
// removed; the uploaded file's URL. RuntimeError "FAL did not return an
// upload URL." for an empty answer.
std::string fal_upload_png(const FalClient& client, const cv::Mat& image, std::string_view label);

// One blocking GPT Image edit on fal (no queue callbacks, no "submitted"):
// the edited 8-bit BGR. ValueError "A FAL API key is required." for a blank
// key.
cv::Mat fal_edit_image(const net::HttpClient& http, const cv::Mat& work, std::string_view key,
                       const std::string& prompt, const std::string& quality, const std::vector<cv::Mat>& references);

// One Gemini interactions edit: the edited 8-bit BGR.
cv::Mat gemini_edit_image(const net::HttpClient& http, const cv::Mat& work, std::string_view key,
                          const std::string& prompt, const std::string& model, const std::string& image_size,
                          const std::vector<cv::Mat>& references);

cv::Mat enhance_with_openai_api(const net::HttpClient& http, const cv::Mat& image, std::string_view key,
                                const CloudEditOptions& options = {});
cv::Mat enhance_with_fal_gpt_image_api(const net::HttpClient& http, const cv::Mat& image, std::string_view key,
                                       const CloudEditOptions& options = {});
cv::Mat enhance_with_gemini_api(const net::HttpClient& http, const cv::Mat& image, std::string_view key,
                                const CloudEditOptions& options = {});

}  // namespace tessary::providers
