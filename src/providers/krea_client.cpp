/*
 * Runs an image through Krea's enhancement as a chain of requests: upload a temporary asset, start
 * a job on its URL, poll the job until it ends, then download and decode the result. The ids
 * returned by one step become URL paths in a later one, so they are checked before use. Once the
 * upload has succeeded, the asset is deleted whether the rest works or throws. The API key goes
 * into the headers of the API requests but is not handed to the result download.
 */
#include "providers/krea_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_rules.hpp"
#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "providers/cloud_edit.hpp"
#include "providers/cloud_edit_clients.hpp"
#include "providers/provider_input_preparation.hpp"
#include "providers/provider_transport.hpp"

namespace tessary::providers {
namespace {

constexpr double UPLOAD_TIMEOUT_SECONDS = 120.0;
constexpr double START_TIMEOUT_SECONDS = 120.0;
// Limits a single status request; the wait for the whole job has its own ceiling, given by the
// caller.
constexpr double POLL_TIMEOUT_SECONDS = 60.0;
constexpr double DELETE_TIMEOUT_SECONDS = 30.0;

std::vector<net::HttpHeader> key_headers(std::string_view key) {
  std::vector<net::HttpHeader> headers;
  for (auto& [name, value] : krea_headers(key)) headers.push_back({std::move(name), std::move(value)});
  return headers;
}

// The answer as JSON; null when it is no JSON at all.
core::Json krea_json(const std::string& body) {
  // Only a ValueError becomes null. In the status poll a null answer reads as status "unknown", so
  // one garbled body does not end the wait.
  try {
    return core::parse_json(body);
  } catch (const ValueError&) {
    return nullptr;
  }
}

// A text or whole-number member of an object as text; empty otherwise.
std::string member_text(const core::Json& object, std::string_view name) {
  const core::Json& found = core::member_or_null(object, name);
  if (found.is_string()) return found.get<std::string>();
  // Accepts an id sent as a number, so 42 is read as "42"; fractions, booleans and nested values
  // count as absent.
  if (found.is_number_integer()) return core::text_form(found);
  return {};
}

// Why a job failed: its `error` object's message, else its code; any other
// `error` value in its text form; nothing when there is none.
std::string job_error_reason(const core::Json& job) {
  const auto error = job.find("error");
  if (error == job.end() || error->is_null()) return {};
  if (error->is_object()) {
    for (const char* name : {"message", "code"}) {
      const auto found = error->find(name);
      // A message whose truth value is false is passed over, which gives the code its turn.
      if (found != error->end() && core::truth_value(*found)) return core::text_form(*found);
    }
    return {};
  }
  return core::text_form(*error);
}

// The URL of the first result of a completed job; empty when there is none.
std::string first_result_url(const core::Json& job) {
  const auto result = job.find("result");
  if (result == job.end() || !result->is_object()) return {};
  const auto urls = result->find("urls");
  // A non-empty `urls` list decides alone: if its first entry is not a string the result is empty,
  // and `url` is not consulted. A missing or empty list falls through to `url`.
  if (urls != result->end() && urls->is_array() && !urls->empty()) {
    return urls->front().is_string() ? urls->front().get<std::string>() : std::string();
  }
  return member_text(*result, "url");
}

}  // namespace

// Ids are placed in request paths, so slashes, dots, percent signs and spaces are refused, as is a
// leading "-" or "_". "a1-b_2" passes; "../a1" does not.
bool is_krea_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > KREA_ID_LIMIT) return false;
  // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
  if (std::isalnum(static_cast<unsigned char>(id.front())) == 0) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; });
}

KreaAsset krea_upload_asset(const net::HttpClient& http, const cv::Mat& image, std::string_view key, bool lossless) {
  // Lossless leaves PNG as the only choice; otherwise the preparation may also settle on JPEG.
  const std::vector<std::string> types =
      lossless ? std::vector<std::string>{"image/png"} : std::vector<std::string>{"image/png", "image/jpeg"};
  PrepareOptions preparation;
  preparation.adaptive = true;
  preparation.allowed_types = types;
  const PreparedImage prepared = prepare_provider_images({image}, preparation).front();
  // The file name's extension has to follow the type the preparation chose, which is known only
  // now.
  const bool jpeg = prepared.content_type() == "image/jpeg";
  const net::SendOptions request{.key_headers = key_headers(key),
                                 .form_fields = {{"description", "Temporary Kiv enhancement input"}},
                                 .form_files = {{"file", jpeg ? "tessary-input.jpg" : "tessary-input.png",
                                                 prepared.content_type(), prepared.content()}},
                                 .timeout_seconds = UPLOAD_TIMEOUT_SECONDS};
  const net::HttpResponse answer = http.post_once(krea_api_base(http.endpoints().origins) + "/assets", request);
  if (answer.status >= 400) krea_error(answer.status, answer.body, "asset upload");
  const core::Json body = krea_json(answer.body);
  KreaAsset asset{.id = member_text(body, "id"), .image_url = member_text(body, "image_url")};
  // The id comes back in a DELETE path: anything but one plain segment is
  // as good as none.
  if (!is_krea_id(asset.id) || asset.image_url.empty()) {
    throw RuntimeError("Krea asset upload returned no asset id or image URL.");
  }
  return asset;
}

// Cleanup is best effort: an exception is logged and swallowed, so a failed delete neither spoils
// a finished result nor replaces the error that is already on its way to the caller. An empty id
// does nothing.
void krea_delete_asset(const net::HttpClient& http, std::string_view asset_id, std::string_view key) noexcept {
  if (asset_id.empty()) return;
  try {
    // Caught just below, so a malformed id ends as a log line and no request is sent.
    if (!is_krea_id(asset_id)) throw ValueError("the asset id is not a plain path segment.");
    http.delete_resource(krea_api_base(http.endpoints().origins) + "/assets/" + std::string(asset_id),
                         {.key_headers = key_headers(key), .timeout_seconds = DELETE_TIMEOUT_SECONDS});
  } catch (const std::exception& failure) {
    core::log_info(fmt::format("[skin_diffusion] Krea temporary asset cleanup skipped: {}",
                               bounded_provider_text(failure.what(), key)));
  } catch (...) {
    core::log_info("[skin_diffusion] Krea temporary asset cleanup skipped: unknown error");
  }
}

std::string krea_start_enhance(const net::HttpClient& http, const std::string& image_url, std::string_view key,
                                const KreaEnhanceSettings& settings) {
  core::Json body = core::Json::object();
  body["image_url"] = image_url;
  body["prompt"] = settings.prompt;
  body["image_scaling_factor"] = settings.scale;
  body["rescale_color"] = settings.rescale_color;
  // The four strengths are pulled into their ranges instead of being refused: a strength of 1.4 is
  // sent as 1.0 and 0 as 0.1. The scale and the prompt go out as given.
  body["ai_strength"] = std::clamp(settings.strength, 0.1, 1.0);
  body["clarity_strength"] = std::clamp(settings.clarity, 1.0, 12.0);
  body["resemblance_strength"] = std::clamp(settings.resemblance, 0.0, 2.5);
  body["sharpness"] = std::clamp(settings.sharpness, 0.1, 1.5);
  // An unset or negative seed is left out of the body altogether; 0 is a real seed and is sent.
  if (settings.seed && *settings.seed >= 0) body["seed"] = *settings.seed;
  std::vector<net::HttpHeader> headers = key_headers(key);
  const net::SendOptions request{.key_headers = std::move(headers),
                                 .content_type = "application/json",
                                 .body = core::to_compact_json(body),
                                 .timeout_seconds = START_TIMEOUT_SECONDS};
  // The paid request: sent once, on a connection of its own.
  const net::HttpResponse answer =
      http.post_once(krea_api_base(http.endpoints().origins) + "/generate/enhance/krea/enhance", request);
  if (answer.status >= 400) krea_error(answer.status, answer.body, "enhance request");
  const std::string job_id = member_text(krea_json(answer.body), "job_id");
  // The id becomes part of the polling URL, so an unusable one is refused here, before any waiting
  // starts.
  if (!is_krea_id(job_id)) throw RuntimeError("Krea returned no job id.");
  return job_id;
}

std::string krea_wait_for_job(const net::HttpClient& http, const std::string& job_id, std::string_view key,
                               double timeout_seconds, const CloudProgress& progress, const JobClock& clock) {
  // Checked again because this function builds a path from the id and can be called with one that
  // krea_start_enhance did not return.
  if (!is_krea_id(job_id)) throw RuntimeError("Krea returned no job id.");
  const std::string url = krea_api_base(http.endpoints().origins) + "/jobs/" + job_id;
  // Equal first and longest delays keep the polling interval constant.
  const WaitPolicy policy{.first_delay = std::chrono::duration<double>(KREA_POLL_SECONDS),
                          .longest_delay = std::chrono::duration<double>(KREA_POLL_SECONDS),
                          .ceiling = std::chrono::duration<double>(timeout_seconds),
                          .request_timeout_seconds = POLL_TIMEOUT_SECONDS};
  // Empty until the first answer, so the first status is logged whatever it is; after that only
  // changes are logged.
  std::optional<std::string> previous;
  // Filled by `classify` just before it reports DONE. The callbacks capture these locals by
  // reference, so they must outlive the polling call.
  std::string result;
  poll_until_done(
      http, clock, policy,
      {.fetch =
           [&](double budget) {
             // The same budget bounds both the silence between bytes and the whole request, so a
             // slow trickle cannot stretch a poll.
             return http.get(url, {.key_headers = key_headers(key),
                                   .inactivity_timeout_seconds = budget,
                                   .total_timeout_seconds = budget});
           },
       .classify =
           [&](const net::HttpResponse& answer, double elapsed) {
             if (answer.status >= 400) krea_error(answer.status, answer.body, "job status");
             std::string status = "unknown";
             const core::Json job = krea_json(answer.body);
             if (job.is_object()) {
               const auto found = job.find("status");
               if (found != job.end() && !found->is_null()) status = core::text_form(*found);
             }
             if (status != previous) {
               core::log_info(
                   fmt::format("[skin_diffusion] Krea job {}: {}", job_id, bounded_provider_text(status, key)));
               previous = status;
             }
             // Statuses are compared exactly, in lower case. Anything other than "completed",
             // "failed" or "cancelled", including "unknown", means the job is still pending.
             if (status == "completed") {
               result = first_result_url(job);
               if (result.empty()) throw RuntimeError("Krea job completed without an output URL.");
               return PollVerdict::DONE;
             }
             if (status == "failed" || status == "cancelled") {
               std::string reason = job.is_object() ? job_error_reason(job) : std::string();
               if (reason.empty()) reason = "no error details";
               throw RuntimeError(fmt::format("Krea job {}: {}", status, bounded_provider_text(reason, key)));
             }
             if (progress && elapsed <= timeout_seconds) {
               // Elapsed time stands in for real progress, mapped onto 20 to 92: with a 600 second
               // timeout, 150 seconds give 18, reported as 38. The max avoids dividing by zero for
               // a zero timeout.
               const double share = elapsed / std::max(timeout_seconds, 1.0) * 72.0;
               progress(std::min(92.0, 20.0 + std::floor(share)), 100.0, "Krea: " + bounded_provider_text(status, key));
             }
             return PollVerdict::PENDING;
           },
       .on_ceiling =
           [&] {
             // The message shows whole seconds, rounded down: a timeout of 90.5 reads as 90.
             throw TimeoutError(fmt::format("Krea job timed out after {} seconds.",
                                            static_cast<long long>(std::floor(timeout_seconds))));
           },
       .job = "Krea job " + job_id,
       .on_retry =
           [&](const std::string& reason) {
             core::log_info(fmt::format("[skin_diffusion] Krea job {} poll failed ({}), trying again", job_id,
                                        bounded_provider_text(reason, key)));
           }});
  return result;
}

// Checks the status before decoding, so an HTTP error body is not reported as an unreadable image.
cv::Mat krea_download_bgr(const net::HttpClient& http, const std::string& url) {
  const net::HttpResponse answer = edit_result_download(http, url);
  if (answer.status >= 400) krea_error(answer.status, answer.body, "result download");
  return decode_color_image(answer.body, "Krea result was not a readable image.",
                             "Krea returned an image too large to decode safely.");
}

cv::Mat enhance_with_krea_api(const net::HttpClient& http, const cv::Mat& image, std::string_view key,
                              const KreaEnhanceOptions& options) {
  // The progress callback is optional; without one, these reports do nothing.
  const auto report = [&options](double done, const std::string& message) {
    if (options.progress) options.progress(done, 100.0, message);
  };
  const EditWorkflow flow{.crop_face = options.crop_face,
                          .target = options.target,
                          .match_color = options.match_color,
                          .use_soft_mask = options.use_soft_mask};
  cv::Mat result = edit_with_workflow(image, flow, [&](const cv::Mat& work) {
    report(5, "Krea: uploading image");
    // The upload leads up to the paid request: one that never left means
    // nothing was sent.
    const KreaAsset asset =
        unsent_worded("Krea", "the enhancement", key, [&] { return krea_upload_asset(http, work, key, options.lossless); });
    // The try starts only once the asset exists: a failed upload leaves no id to delete, while any
    // later failure passes through the cleanup below.
    try {
      report(15, "Krea: starting enhancement");
      KreaEnhanceSettings settings = options.settings;
      // `match_color` overrides whatever `rescale_color` the caller put in the settings, so the
      // service and the local workflow follow one switch.
      settings.rescale_color = options.match_color;
      const std::string job_id = unsent_worded("Krea", "the enhancement", key,
                                               [&] { return krea_start_enhance(http, asset.image_url, key, settings); });
      // Not wrapped in unsent_worded like the two steps before it: by now the paid request has
      // gone out, so wording that says nothing was sent would be false.
      const std::string url =
          krea_wait_for_job(http, job_id, key, options.timeout_seconds, options.progress, options.clock);
      report(95, "Krea: downloading result");
      cv::Mat edited = krea_download_bgr(http, url);
      // Cannot throw, so a successful run does not fall into the handler and delete the asset a
      // second time.
      krea_delete_asset(http, asset.id, key);
      return edited;
    } catch (...) {
      krea_delete_asset(http, asset.id, key);
      // Rethrows the original exception unchanged, so its type and message reach the caller.
      throw;
    }
  });
  // Reached only when the workflow has returned an image; a failure leaves the progress short of
  // 100.
  report(100, "Krea enhancement complete");
  return result;
}

}  // namespace tessary::providers
