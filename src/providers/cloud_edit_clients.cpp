/*
 * Runs one image edit against OpenAI, FAL or Gemini and returns the finished picture. Each enhance
 * function hands edit_with_workflow a callback that reports progress and calls its provider's edit
 * function; that function encodes the pixels, submits the request, checks the answer and decodes
 * the image, and the workflow then merges it into the input. OpenAI and Gemini take the images
 * inside the request, while FAL needs them uploaded first and is given their addresses. Since a
 * submission may be billed, it is kept apart from the result download, which has its own retry
 * policy.
 */
#include "providers/cloud_edit_clients.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/byte_encoding.hpp"
#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_rules.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "image_io/opencv_codecs.hpp"
#include "providers/paid_job.hpp"
#include "providers/provider_input_preparation.hpp"
#include "providers/provider_transport.hpp"

namespace tessary::providers {
namespace {

constexpr double EDIT_TIMEOUT_SECONDS = 300.0;
constexpr double DOWNLOAD_TIMEOUT_SECONDS = 180.0;
// Equal to 1024 x 640; openai_image_size enlarges smaller requests until they reach it.
constexpr std::int64_t OPENAI_MIN_PIXELS = 655'360;

// Takes the list by value so that the strings, the key among them, can be moved instead of copied.
std::vector<net::HttpHeader> as_headers(HeaderList list) {
  std::vector<net::HttpHeader> headers;
  for (auto& [name, value] : list) headers.push_back({std::move(name), std::move(value)});
  return headers;
}

// An unparsable body becomes JSON null, which fails the callers' is_object test and so ends in
// their "no image" errors instead of a parse error.
core::Json answer_json(const std::string& body) {
  try {
    return core::parse_json(body);
  } catch (const ValueError&) {
    return nullptr;
  }
}

// A non-empty text member, or nothing.
// Progress when a callback was given.
struct Reporter {
  // Held by reference, so a Reporter must not outlive the options it was made from; the enhance
  // functions keep both for the length of one call.
  const CloudProgress& progress;
  void operator()(double done, const std::string& message) const {
    if (progress) progress(done, 100.0, message);
  }
};

EditWorkflow workflow_of(const CloudEditOptions& options) {
  return {.crop_face = options.crop_face,
          .target = options.target,
          .match_color = options.match_color,
          .use_soft_mask = options.use_soft_mask};
}

std::string uploading_text(std::string_view label, std::size_t references, std::string_view quality) {
  std::string text = fmt::format("{}: uploading image", label);
  // Counts the references alone, without the image being edited.
  if (references > 0) text += fmt::format(" + {} reference(s)", references);
  if (!quality.empty()) text += fmt::format(" at {} quality", quality);
  return text;
}

}  // namespace

// Fetches a finished result under RESULT_DOWNLOAD_RETRY, without touching the paid submission. The
// status is handed back, so callers must test it before decoding the body. The empty second
// argument leaves that setting of the transfer at its default.
net::HttpResponse edit_result_download(const net::HttpClient& http, const std::string& url) {
  net::Download answer = download_paid_result(http, {}, RESULT_DOWNLOAD_RETRY, url,
                                              {.inactivity_timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS,
                                               .total_timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS,
                                               .max_bytes = RESULT_DOWNLOAD_BYTES});
  return {.status = answer.status,
          .headers = std::move(answer.headers),
          .body = std::move(answer.body),
          .url = std::move(answer.url)};
}

// Unknown words, "auto" and blanks included, become "medium" instead of an error; " HIGH " becomes
// "high".
std::string edit_quality(std::string_view quality) {
  const std::string value = core::to_lower(core::strip_text(quality));
  return value == "low" || value == "medium" || value == "high" ? value : "medium";
}

std::string encode_png_bytes(const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  bool encoded = false;
  try {
    // An empty image, a false return and an OpenCV exception all end in the one error below.
    encoded = !image.empty() && image_io::imencode(".png", image, bytes);
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded) throw RuntimeError("Could not encode the image.");
  return std::string(bytes.begin(), bytes.end());
}

// Picks the output size to ask for, near the work image's shape, in three steps: limit the long
// side to 1536 and round to multiples of 16, lengthen the short side if the ratio passes 3:1, then
// enlarge if the area is too small. A 4000x1000 image scales to 1536x384, which is 4:1, so the
// height becomes 512 and the result is "1536x512".
std::string openai_image_size(const cv::Mat& image) {
  // Capped at 1, so this step shrinks large images but does not enlarge small ones.
  const double scale = std::min(1.0, 1536.0 / std::max(image.cols, image.rows));
  const auto side = [scale](int length) {
    return std::max<std::int64_t>(16, 16 * static_cast<std::int64_t>(core::round_half_even(length * scale / 16.0)));
  };
  std::int64_t width = side(image.cols);
  std::int64_t height = side(image.rows);
  // Rounds up, not to nearest: a shorter side rounded down could leave the ratio above 3:1, and an
  // area rounded down could miss the minimum.
  const auto up16 = [](double value) { return 16 * static_cast<std::int64_t>(std::ceil(value / 16.0)); };
  if (width > 3 * height) {
    height = up16(static_cast<double>(width) / 3.0);
  } else if (height > 3 * width) {
    width = up16(static_cast<double>(height) / 3.0);
  }
  if (width * height < OPENAI_MIN_PIXELS) {
    // Area grows with the square of the side, hence the root. For 512x512 the factor is about
    // 1.581, each side becomes about 809.5 and rounds up to 816, and 816x816 passes the minimum.
    // The loop after it covers floating-point loss by adding 16 to the shorter side.
    const double grow = std::sqrt(static_cast<double>(OPENAI_MIN_PIXELS) / static_cast<double>(width * height));
    width = up16(static_cast<double>(width) * grow);
    height = up16(static_cast<double>(height) * grow);
    while (width * height < OPENAI_MIN_PIXELS) (width <= height ? width : height) += 16;
  }
  return fmt::format("{}x{}", width, height);
}

// Sends one multipart edit request and accepts either form of answer, inline Base64 or a URL to
// fetch. The form is built once, before the retry loop, so a repeated attempt carries identical
// bytes.
cv::Mat openai_edit_image(const net::HttpClient& http, const cv::Mat& work, std::string_view key,
                          const std::string& prompt, const std::string& model, const std::string& quality,
                          const std::vector<cv::Mat>& references, const JobClock& clock) {
  net::SendOptions form{.key_headers = as_headers(openai_headers(key)), .timeout_seconds = EDIT_TIMEOUT_SECONDS};
  form.form_fields = {{"model", model},
                      {"prompt", prompt},
                      {"size", openai_image_size(work)},
                      {"quality", quality},
                      {"output_format", "png"}};
  // The field name depends on the number of files: a lone image goes as "image", several share the
  // array form "image[]". The work image is added first and the references follow in the caller's
  // order.
  const std::string part = references.empty() ? "image" : "image[]";
  form.form_files.push_back({part, "tessary-input.png", "image/png", encode_png_bytes(work)});
  for (std::size_t i = 0; i < references.size(); ++i) {
    form.form_files.push_back(
        {part, fmt::format("tessary-ref-{}.png", i + 1), "image/png", encode_png_bytes(prep_reference(references[i]))});
  }
  const std::string url = openai_api_base(http.endpoints().origins) + "/images/edits";
  net::HttpResponse answer;
  // Has no end condition of its own; it is left by the break after an answer or by a throw.
  for (int attempt = 1;; ++attempt) {
    try {
      answer = http.post_once(url, form);
      break;
    } catch (const OSError& failure) {
      // Only a request that never left may go again: anything later may
      // already be billed.
      if (!net::failed_before_sending(failure) || http.stopped()) throw;
      // The message spells out the number 3, so it has to change together with
      // OPENAI_EDIT_ATTEMPTS.
      if (attempt == OPENAI_EDIT_ATTEMPTS) {
        throw RuntimeError(fmt::format(
            "OpenAI connection failed after 3 attempts. This is a network/TLS connection failure before the API "
            "returned an image, not an image-edit setting problem. Original error: {}",
            bounded_provider_text(failure.what(), key)));
      }
      // The pause grows with the attempt: 1.5 s after the first failure, 3 s after the second. A
      // pause that reports false ends the retrying and rethrows the connection error being
      // handled.
      const double seconds = 1.5 * attempt;
      if (!clock.pause(http, seconds)) throw;
    }
  }
  if (answer.status >= 400) openai_error(answer.status, answer.body, "image edit");
  const core::Json body = answer_json(answer.body);
  // The contains test must come first: on a const nlohmann object, operator[] with a missing key
  // is undefined behaviour.
  const core::Json* data = body.is_object() && body.contains("data") ? &body["data"] : nullptr;
  if (data == nullptr || !data->is_array() || data->empty()) throw RuntimeError("OpenAI returned no image data.");
  const core::Json& item = data->front();
  // Inline data wins when both forms are present, which saves a download.
  if (const std::string b64 = core::text_or_empty(item, "b64_json"); !b64.empty()) return decode_b64_image(b64);
  const std::string result_url = core::text_or_empty(item, "url");
  if (result_url.empty()) throw RuntimeError("OpenAI returned no usable image output.");
  // The edit is already done at this point, so a failure here is worded as a "result download" and
  // the edit is not submitted again.
  const net::HttpResponse fetched = edit_result_download(http, result_url);
  if (fetched.status >= 400) openai_error(fetched.status, fetched.body, "result download");
  return decode_color_image(fetched.body, "OpenAI result URL was not a readable image.",
                            "OpenAI returned an image too large to decode safely.");
}

// Writes the prepared image to a temporary file, since upload_file takes a path, and returns the
// uploaded address. The file is removed on success and on failure alike. Preparation may choose
// JPEG, so the upload is not necessarily a PNG.
std::string fal_upload_png(const FalClient& client, const cv::Mat& image, std::string_view label) {
  PrepareOptions preparation;
  preparation.adaptive = true;
  preparation.allowed_types = {"image/png", "image/jpeg"};
  const PreparedImage prepared = prepare_provider_images({image}, preparation).front();
  // Relies on the two types allowed above: with a third in that list, its files would be named
  // ".png".
  const std::string suffix = prepared.content_type() == "image/jpeg" ? ".jpg" : ".png";
  std::string pattern =
      (std::filesystem::temp_directory_path() / fmt::format("tessary-{}-XXXXXX{}", label, suffix)).string();
  // Replaces the XXXXXX in `pattern` in place and creates the file exclusively, so parallel
  // uploads with the same label get different names. The suffix length tells it where the X's end,
  // and O_CLOEXEC keeps the descriptor out of programs the process starts.
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, "Could not create a temporary upload file");
  const std::filesystem::path file = pattern;
  std::string url;
  // Tells the handler whether the descriptor is still ours. A second close could hit a number that
  // another thread has been given in the meantime.
  bool open = true;
  try {
    const std::string& content = prepared.content();
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop goes on from the count reached; an
    // interrupted call is simply repeated.
    while (written < content.size()) {
      const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) raise_os_error(errno, "Could not write a temporary upload file", file.string());
      written += static_cast<std::size_t>(n);
    }
    // Cleared before the close, and the file is closed before the upload reads it by path.
    open = false;
    ::close(fd);
    url = client.upload_file(file);
  } catch (...) {
    if (open) ::close(fd);
    // The error_code overload reports without throwing, so a failed removal cannot replace the
    // exception that is rethrown.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    throw;
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  if (url.empty()) throw RuntimeError("FAL did not return an upload URL.");
  return url;
}

// Works in three stages: upload the images, submit and wait through subscribe, then download the
// result. The key is checked first, so a blank one costs no upload.
cv::Mat fal_edit_image(const net::HttpClient& http, const cv::Mat& work, std::string_view key,
                       const std::string& prompt, const std::string& quality, const std::vector<cv::Mat>& references) {
  const std::string trimmed = core::strip_text(key);
  if (trimmed.empty()) throw ValueError("A FAL API key is required.");
  const FalClient client(http, trimmed);
  // The uploads lead up to the paid submission: one that never left means
  // nothing was sent.
  core::Json urls = unsent_worded("FAL", "the image edit", trimmed, [&] {
    // The order matters to the request: the image to edit is first in image_urls, the references
    // come after it.
    core::Json uploaded = core::Json::array({fal_upload_png(client, work, "input")});
    for (std::size_t i = 0; i < references.size(); ++i) {
      uploaded.push_back(fal_upload_png(client, prep_reference(references[i]), fmt::format("reference-{}", i + 1)));
    }
    return uploaded;
  });
  core::Json arguments = core::Json::object();
  arguments["prompt"] = prompt;
  arguments["image_urls"] = std::move(urls);
  arguments["image_size"] = "auto";
  arguments["quality"] = edit_quality(quality);
  arguments["num_images"] = 1;
  arguments["output_format"] = "png";
  // A plain blocking subscription: nothing is told of the queue.
  const auto ignore_enqueue = [](const std::string&) {};
  const auto ignore_update = [](const FalStatusUpdate&) {};
  // The last callback words a connection loss during submission. `sent` separates a request that
  // did not leave, where trying again is harmless, from one FAL may already have accepted and
  // billed.
  const core::Json result = client.subscribe(
      FAL_GPT_IMAGE_EDIT_ENDPOINT, arguments, ignore_enqueue, ignore_update, [](std::string_view error, bool sent) {
        if (!sent) return nothing_sent_failure("FAL", "the image edit", error);
        return fmt::format(
            "FAL lost its connection while submitting the image edit. FAL may already have received the paid request, "
            "so it was not sent again. Original error: {}",
            error);
      });
  const std::optional<std::string> url = fal_result_image_url(result);
  // Covers both a missing address and an empty string, which fal_result_image_url lets through.
  if (!url || url->empty()) throw RuntimeError("FAL returned no usable image URL.");
  const net::HttpResponse fetched = edit_result_download(http, *url);
  if (fetched.status >= 400) throw RuntimeError(fmt::format("FAL result download failed (HTTP {}).", fetched.status));
  return decode_color_image(fetched.body, "FAL result URL was not a readable image.",
                            "FAL returned an image too large to decode safely.");
}

// Sends prompt and images in a single JSON body and reads the picture back as Base64 from
// output_image. Unlike the OpenAI client it has no resend loop: a failed POST goes to the caller.
cv::Mat gemini_edit_image(const net::HttpClient& http, const cv::Mat& work, std::string_view key,
                          const std::string& prompt, const std::string& model, const std::string& image_size,
                          const std::vector<cv::Mat>& references) {
  // Built first so that a blank key throws before any image is encoded. The request below takes
  // front() as the secret header, so gemini_headers must keep the key in first place.
  const HeaderList headers = gemini_headers(key);
  const auto image_part = [](const cv::Mat& pixels) {
    return core::Json{
        {"type", "image"}, {"mime_type", "image/png"}, {"data", core::base64_encode(encode_png_bytes(pixels))}};
  };
  // Text first, then the image to edit, then the references, each of them downscaled; the work
  // image is sent at its own size.
  core::Json parts = core::Json::array({core::Json{{"type", "text"}, {"text", prompt}}, image_part(work)});
  for (const auto& reference : references) parts.push_back(image_part(prep_reference(reference)));
  core::Json body = core::Json::object();
  body["model"] = model;
  body["input"] = std::move(parts);
  body["response_format"] = core::Json{{"type", "image"}, {"mime_type", "image/png"}, {"image_size", image_size}};
  // The key header alone is secret; the content type is an ordinary header.
  const net::SendOptions request{.key_headers = {{headers.front().first, headers.front().second}},
                                 .content_type = "application/json",
                                 .body = core::to_compact_json(body),
                                 .timeout_seconds = EDIT_TIMEOUT_SECONDS};
  const net::HttpResponse answer = unsent_worded("Gemini", "the image edit", key, [&] {
    return http.post_once(gemini_api_base(http.endpoints().origins) + "/interactions", request);
  });
  if (answer.status >= 400) gemini_error(answer.status, answer.body, "image edit");
  const core::Json parsed = answer_json(answer.body);
  // Both a missing output_image and one without data give an empty string, so they share the error
  // below.
  const std::string data =
      parsed.is_object() && parsed.contains("output_image") ? core::text_or_empty(parsed["output_image"], "data") : "";
  if (data.empty()) throw RuntimeError("Gemini returned no output image.");
  return decode_b64_image(data);
}

// Progress goes 10 before the request, 85 once the edited pixels are decoded, and 100 after the
// workflow has merged them. A failed edit throws past the last report, so 100 means a finished
// image.
cv::Mat enhance_with_openai_api(const net::HttpClient& http, const cv::Mat& image, std::string_view key,
                                const CloudEditOptions& options) {
  const Reporter report{options.progress};
  // Normalised once out here, so the progress text names the same quality the request carries.
  const std::string quality = edit_quality(options.quality);
  cv::Mat result = edit_with_workflow(image, workflow_of(options), [&](const cv::Mat& work) {
    report(10, uploading_text("OpenAI", options.references.size(), quality));
    cv::Mat edited = openai_edit_image(http, work, key, cloud_prompt(options.prompt),
                                       options.model.empty() ? OPENAI_IMAGE_MODEL : options.model, quality,
                                       options.references, options.clock);
    report(85, "OpenAI: finalizing");
    return edited;
  });
  report(100, "OpenAI enhancement complete");
  return result;
}

// The endpoint fixes the model, so options.model has no effect here, and neither does
// options.clock.
cv::Mat enhance_with_fal_gpt_image_api(const net::HttpClient& http, const cv::Mat& image, std::string_view key,
                                       const CloudEditOptions& options) {
  const Reporter report{options.progress};
  const std::string quality = edit_quality(options.quality);
  cv::Mat result = edit_with_workflow(image, workflow_of(options), [&](const cv::Mat& work) {
    report(10, uploading_text("FAL", options.references.size(), quality));
    cv::Mat edited = fal_edit_image(http, work, key, cloud_prompt(options.prompt), quality, options.references);
    report(85, "FAL: finalizing");
    return edited;
  });
  report(100, "FAL enhancement complete");
  return result;
}

cv::Mat enhance_with_gemini_api(const net::HttpClient& http, const cv::Mat& image, std::string_view key,
                                const CloudEditOptions& options) {
  const Reporter report{options.progress};
  cv::Mat result = edit_with_workflow(image, workflow_of(options), [&](const cv::Mat& work) {
    // Gemini is controlled by options.image_size, not by a quality word; the empty string leaves
    // the quality phrase out of the text.
    report(10, uploading_text("Gemini", options.references.size(), ""));
    cv::Mat edited = gemini_edit_image(http, work, key, cloud_prompt(options.prompt),
                                       options.model.empty() ? GEMINI_IMAGE_MODEL : options.model, options.image_size,
                                       options.references);
    report(85, "Gemini: finalizing");
    return edited;
  });
  report(100, "Gemini enhancement complete");
  return result;
}

}  // namespace tessary::providers
