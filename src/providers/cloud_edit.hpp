// cloud_edit.hpp — the small pieces the cloud image-edit clients and the
// cloud node handlers share.
//
// - The API origins of Krea, OpenAI and Gemini, and the default image models
//   of the OpenAI and Gemini edit clients. The models may be overridden by
//   TESSARY_OPENAI_IMAGE_MODEL and TESSARY_GEMINI_IMAGE_MODEL, read once when
//   the program loads (set but empty gives an empty model id).
// - The key headers of those providers and the wording of their HTTP
//   failures (a detail taken from the error body, else from its text).
// - The edit workflow that sends a face crop (imaging/face_crop.hpp) or the
//   whole image and puts the edit back.
// - The downscale of reference images to at most 1536 pixels on the long
//   side, Base64 image decoding, and the image URL of a fal result.
//
// Pixels are 8-bit BGR cv::Mat (height x width x 3) unless a function says
// otherwise. Reals become 8-bit levels by clipping to 0..255 and dropping the
// fraction. Nothing here keeps state apart from one face classifier per
// thread, so every function may run on several item threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "net/endpoints.hpp"

namespace tessary::providers {

// The API roots of the direct image-edit providers, under the origins the
// transport was given (the hosts are written only in `net::Origins`).
inline std::string krea_api_base(const net::Origins& origins) { return origins.krea; }
inline std::string openai_api_base(const net::Origins& origins) { return origins.openai + "/v1"; }
inline std::string gemini_api_base(const net::Origins& origins) { return origins.gemini + "/v1beta"; }
inline constexpr std::string_view FAL_GPT_IMAGE_EDIT_ENDPOINT = "openai/gpt-image-2/edit";

// The default models of the OpenAI and Gemini edit clients (the Gemini one is
// also the Gemini image-edit node's model when its parameters name none).
extern const std::string OPENAI_IMAGE_MODEL;
extern const std::string GEMINI_IMAGE_MODEL;

// The value of the environment variable `name` when it is set (even empty),
// else `fallback`.
std::string model_override(const char* name, std::string_view fallback);

// Request headers, in order: (name, value).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The prompt without surrounding white space; empty for nothing.
std::string cloud_prompt(const std::optional<std::string>& prompt);

// {"Authorization": "Bearer <key>"} and, for Gemini, {"x-goog-api-key": key,
// "Content-Type": "application/json"}, with the key trimmed. ValueError "A
// Krea API key is required." (OpenAI, Gemini alike) for a blank key.
HeaderList krea_headers(std::string_view key);
HeaderList openai_headers(std::string_view key);
HeaderList gemini_headers(std::string_view key);

// RuntimeError "<Provider> <action> failed (HTTP <status>)" followed by ": "
// and a detail when the response gives one: from a JSON object body, the
// `error` object's `message` (else its `code`; Gemini: its `status`), a
// non-object `error` as text, else (Krea, OpenAI only) the body's `message`;
// failing all of those, the body text trimmed and cut to 500 characters.
[[noreturn]] void krea_error(int status, std::string_view body, std::string_view action);
[[noreturn]] void openai_error(int status, std::string_view body, std::string_view action);
[[noreturn]] void gemini_error(int status, std::string_view body, std::string_view action);

// How an edit client sends its image and puts the edit back.
struct EditWorkflow {
  bool crop_face = true;
  int target = 1024;
  bool match_color = true;
  bool use_soft_mask = true;
};

// The workflow the cloud edit clients share. ValueError "A valid BGR image is
// required." unless `image` is a non-empty 8-bit BGR array. With `crop_face`
// the face crop (`prep_crop`) is edited and put back into the input
// (`reinsert_face`, no mask), so the result has the input's size; otherwise a
// copy of the whole image is edited and the edit, at whatever size it came
// back, takes the input's colour statistics when `match_color` is set.
cv::Mat edit_with_workflow(const cv::Mat& image, const EditWorkflow& flow,
                            const std::function<cv::Mat(const cv::Mat& work)>& edit);

// `reference` downscaled by area so that its longer side is at most
// `longest_edge` (sides rounded halves to even, at least 1); unchanged when it
// already fits. ValueError "A reference must be a valid BGR image." for an
// empty array.
cv::Mat prep_reference(const cv::Mat& reference, int longest_edge = 1536);

// The 8-bit BGR pixels of a Base64-encoded image file (alpha and extra depth
// dropped). Base64 errors pass through as ValueError; RuntimeError "The API
// returned an unreadable image." when the bytes do not decode, and "The API
// returned an image too large to decode safely." when the file declares more
// pixels than the decoders' guard allows.
cv::Mat decode_b64_image(std::string_view text);

// The 8-bit BGR pixels of an encoded image file: RuntimeError `unreadable`
// when it has no readable header or does not decode, `too_large` when it
// declares more pixels than the decoders' guard allows (checked before
// anything is decoded).
cv::Mat decode_color_image(std::string_view bytes, std::string_view unreadable, std::string_view too_large);

// The first image URL of a fal result ({"images": [...]}, or the same under
// "data"); nothing when there is none.
std::optional<std::string> fal_result_image_url(const core::Json& result);

}  // namespace tessary::providers
