// byteplus_provider.hpp — the REST transport to BytePlus ModelArk, with the
// user's own key.
//
// Once a paid request may have reached BytePlus nothing is sent again
// automatically, and every failure after that point says so:
// - a POST (sent by the node frame, provider_frame/byteplus_requests.hpp)
//   that left but got no answer head at all, or a head that is neither 2xx
//   nor 4xx, is `BytePlusSubmissionUncertain` (one that never left says
//   that nothing was sent); a head that came with a body that cannot
//   be read, is too large or is not a JSON object is the invalid-response
//   error; a 4xx is worded by `byteplus_provider_failure`.
// - `byteplus_get_task` reads a task (free, 60 s); the task id must be a
//   TOKEN before it becomes part of an address.
// - `byteplus_output_url` admits result media only over HTTPS on port 443
//   from a host under one of BYTEPLUS_OUTPUT_HOSTS (on a label boundary,
//   ASCII, compared lower-cased).
// - `byteplus_image_data_url` turns a reference into something BytePlus
//   fetches or reads: an HTTPS address as it is, or a data URL of PNG, JPEG
//   or WebP bytes whose type is the sniffed one and whose metadata is gone
//   (EXIF, XMP, text, comments), the ICC profile kept, pixels never
//   re-encoded unless the format is none of the three.
// - `byteplus_fetch_video` streams a result video into a cache store, hashing while it writes and capped in bytes. A
//   transport failure, a 429 or a 5xx of that free GET is tried again for a
//   while (the paid-job protocol's result fetch), because the video was
//   already paid for; the final failure names the task and the result's
//   host and path.
//
// Stateless; any item thread may call anything.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "net/http_client.hpp"
#include "providers/paid_job.hpp"

namespace tessary::providers {

inline constexpr std::string_view BYTEPLUS_API_PATH = "/api/v3";
inline constexpr std::size_t BYTEPLUS_MAX_JSON_RESPONSE_BYTES = 1'000'000;
inline constexpr std::size_t BYTEPLUS_MAX_IMAGE_BYTES = 30'000'000;
inline constexpr std::size_t BYTEPLUS_MAX_VIDEO_BYTES = 256'000'000;
inline constexpr std::size_t BYTEPLUS_MAX_RESULT_IMAGE_BYTES = 64'000'000;
// Host-name suffixes of BytePlus's result media.
inline constexpr std::array<std::string_view, 3> BYTEPLUS_OUTPUT_HOSTS = {"bytepluses.com", "byteplus.com",
                                                                          "byteplusapi.com"};
inline constexpr std::string_view BYTEPLUS_IMAGES_PATH = "/images/generations";
inline constexpr std::string_view BYTEPLUS_TASKS_PATH = "/contents/generations/tasks";

// BytePlus may have the paid request: nothing is known about its fate.
class BytePlusSubmissionUncertain : public RuntimeError {
 public:
  BytePlusSubmissionUncertain()
      : RuntimeError("BytePlus may have received the paid request. Kiv did not retry it automatically.") {}
  const char* kind() const noexcept override { return "BytePlusSubmissionUncertain"; }
};

// The API base of the client's endpoints: the BytePlus origin + "/api/v3".
std::string byteplus_base_url(const net::HttpClient& http);

// Whether `id` is a task id: a letter or digit, then up to 159 letters,
// digits, "_" or "-" (ASCII).
bool is_byteplus_task_id(std::string_view id) noexcept;

// "/contents/generations/tasks/{id}"; RuntimeError "BytePlus did not return a
// valid task ID." for anything but a task id.
std::string byteplus_task_path(std::string_view task_id);

// The JSON object of an answer's body; RuntimeError "BytePlus returned an
// invalid response. Kiv did not resubmit the request." when the body is
// larger than BYTEPLUS_MAX_JSON_RESPONSE_BYTES, not JSON or not an object.
core::Json byteplus_response_json(std::string_view body);

// The rejection of a 4xx answer, worded by its `error.code` or status.
RuntimeError byteplus_provider_failure(int status, const core::Json& body);

// The task's JSON object. RuntimeError "BytePlus task lookup failed (HTTP
// {status}). The existing task was not resubmitted." outside 2xx; transport
// errors keep their kinds.
core::Json byteplus_get_task(const net::HttpClient& http, std::string_view task_id, const std::string& key);

// A task id as BytePlus gives it in an answer's `id`: text, or an integer
// written in decimal; empty (never a task id) for anything else.
std::string byteplus_task_id(const core::Json& answer);

// How a content task is followed: every 2 s for up to 30 minutes.
inline const WaitPolicy BYTEPLUS_TASK_WAIT{.first_delay = std::chrono::seconds(2),
                                           .longest_delay = std::chrono::seconds(2),
                                           .ceiling = std::chrono::minutes(30),
                                           .request_timeout_seconds = 60.0};
inline constexpr std::string_view BYTEPLUS_PRESERVED = "The paid task was preserved by BytePlus.";

struct BytePlusTaskWait {
  std::string task_id;
  std::string key;
  // Names the task in messages ("BytePlus Seedance").
  std::string label;
  // Told each still-working status ("queued", "running").
  std::function<void(const std::string& status)> on_status = {};
  // Told why a lookup is asked again.
  std::function<void(const std::string& line)> log = {};
  JobClock clock = {};
};

// Follows a created task through the paid-job protocol until it succeeded;
// its last answer. A lookup lost in transport, answered 429 or 5xx, is
// asked again; the run's cancellation is not watched (once submitted, a run
// waits for its task). RuntimeErrors: the lookup's refusal above, "BytePlus
// returned a mismatched task identity. The task was not resubmitted.", the
// provider failure of a failed, expired or cancelled task, "BytePlus
// returned an unknown task state. The task was not resubmitted." and, at
// the ceiling, "{label} task {id} is still processing after 30 minutes. The
// paid task was preserved by BytePlus."; on shutdown the protocol's
// `closing_error`.
core::Json byteplus_wait_for_task(const net::HttpClient& http, const BytePlusTaskWait& wait);

// `value` when it is an allowed result-media URL (see above); RuntimeErrors
// "BytePlus did not return a valid media URL." (not text) and "BytePlus
// returned an unexpected media location. The request was not resubmitted.".
std::string byteplus_output_url(const core::Json& value);

// An HTTPS reference URL unchanged (ValueError "Invalid BytePlus reference
// URL." for credentials, another port or no host), or a "data:" URL of a
// PNG, JPEG or WebP image re-made from its decoded bytes (ValueError
// "Invalid BytePlus reference image." for anything else).
std::string byteplus_image_data_url(std::string_view reference);
// The data URL of a local image file (any format the decoders read; one
// that is not PNG, JPEG or WebP becomes a PNG), which the caller took from an image
// handle, never from a text a user or provider gave.
std::string byteplus_file_data_url(const std::filesystem::path& file);

// How long a lost video transfer is tried again, and the pause between tries.
inline const WaitPolicy BYTEPLUS_DOWNLOAD_RETRY{.first_delay = std::chrono::seconds(2),
                                                .longest_delay = std::chrono::seconds(2),
                                                .ceiling = std::chrono::seconds(120)};

struct VideoDownloadOptions {
  // Named in the final failure; may be empty.
  std::string task_id = {};
  JobClock clock = {};
  // Asked before each attempt and while the body arrives; may be empty.
  std::function<void()> check_cancelled = {};
  // Told of each attempt that is tried again; may be empty.
  std::function<void(const std::string&)> log = {};
};

// The paid POST's parts the node frame sends (provider_frame/
// byteplus_requests.hpp): the request for `path` ("/images/generations" or
// "/contents/generations/tasks", else ValueError "Invalid BytePlus API
// operation.") with `body` and `key`, whose answer head sets `head_status`;
// what a POST that broke off after that head raises (RuntimeError for a 2xx
// or 4xx head, else BytePlusSubmissionUncertain); and the answer's JSON (the
// provider's failure for a 4xx, BytePlusSubmissionUncertain for a status
// outside 2xx and 4xx).
net::SendOptions byteplus_post_request(std::string_view path, const core::Json& body, const std::string& key,
                                       int& head_status);
[[noreturn]] void byteplus_post_broke_off(int head_status);
core::Json byteplus_post_answer(const net::HttpResponse& response);

// Streams the video at `url` (checked by `byteplus_output_url`) into the
// write-once store at `folder` and returns its path ("{sha256}.mp4").
// RuntimeErrors "BytePlus media download failed (HTTP {status})." (a status
// outside 2xx other than 5xx), "BytePlus video exceeds the supported
// download size.", "BytePlus returned an empty video.", and, once retrying is
// over, "BytePlus could not deliver the video of task {task} from
// {host}{path}: {reason}. Nothing was resubmitted.".
std::filesystem::path byteplus_fetch_video(const net::HttpClient& http, const std::string& url,
                                           const std::filesystem::path& folder,
                                           const VideoDownloadOptions& options = {});

}  // namespace tessary::providers
