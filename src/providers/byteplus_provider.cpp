/*
 * Carries requests and answers between the application and the BytePlus API, from reference image
 * to stored video. References become checked https addresses or metadata-free data URLs, which go
 * into a JSON body; the POST helpers here build the send options and judge the outcome, while the
 * sending itself is left to the caller. A video task is then polled by its id until it succeeds,
 * and the media address in its answer must pass the output host check before it is downloaded into
 * a content cache. Because a POST is paid and a lookup or download is free, an unclear POST ends
 * in BytePlusSubmissionUncertain, while lookups and downloads run through retrying helpers.
 */
#include "providers/byteplus_provider.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"
#include "image_io/container_metadata.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "providers/byteplus_profiles.hpp"
#include "providers/provider_transport.hpp"
#include "storage/cache_store.hpp"
#include "storage/hashing_writer.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::providers {
namespace byteplus_transport {

using core::Json;

// Covers an oversized, unparsable or non-object body as well as an answer that broke off, so
// callers cannot tell these cases apart by text.
constexpr const char* INVALID_RESPONSE = "BytePlus returned an invalid response. Kiv did not resubmit the request.";
constexpr const char* UNEXPECTED_LOCATION =
    "BytePlus returned an unexpected media location. The request was not resubmitted.";
constexpr const char* INVALID_REFERENCE_URL = "Invalid BytePlus reference URL.";
constexpr const char* INVALID_REFERENCE = "Invalid BytePlus reference image.";
constexpr const char* TOO_BIG_REFERENCE = "BytePlus reference images must be 30 MB or smaller.";
constexpr std::int64_t MAX_REFERENCE_PIXELS = 64'000'000;
// 4 x ((30,000,000 + 2) div 3) Base64 characters hold 30,000,000 bytes.
constexpr std::size_t MAX_REFERENCE_BASE64 = 40'000'000;
// 1 MiB, passed to the hashing writer as its chunk size for the video download.
constexpr std::size_t VIDEO_WRITE_CHUNK = 1 << 20;

bool is_2xx(int status) { return status >= 200 && status < 300; }
bool is_4xx(int status) { return status >= 400 && status < 500; }

// The parts of an "https://" address this transport judges.
struct HttpsAddress {
  std::string host;  // as written
  std::string path;  // from the first "/" up to any query or fragment
  // Set by any "@" in the authority. Check it before using the host: for "user:pw@name" the split
  // at the first colon leaves "user" as host and "pw@name" as port.
  bool credentials = false;
  bool default_port = true;  // no port, or 443
};

// Nothing unless `url` starts "https://" and is printable ASCII without
// blanks or backslashes (so every reader of it sees the same host).
std::optional<HttpsAddress> read_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '\\') return std::nullopt;
  }
  const std::string_view rest = url.substr(scheme.size());
  // find_first_of gives npos when nothing follows the authority; min turns that into the length,
  // so an address without a path yields an empty path.
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  HttpsAddress address;
  const std::string_view after = rest.substr(end);
  address.path = std::string(after.substr(0, std::min(after.find_first_of("?#"), after.size())));
  if (authority.find('@') != std::string_view::npos) address.credentials = true;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host has colons of its own, so it is split at "]" and not at the first colon:
  // "[::1]:443" gives host "[::1]" and port "443". Anything else than a colon after the bracket is
  // refused.
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(":")) return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty()) port = "-";  // "host:" names no port: refused
  }
  address.default_port = port.empty() || port == "443";
  address.host = std::string(host);
  return address;
}

// A DNS name of ASCII letters, digits, hyphens and dots, lower-cased.
std::optional<std::string> dns_name(std::string_view host) {
  // A leading or trailing dot is refused here and ".." below, so no label of an accepted name is
  // empty. Brackets and "@" fail the character test, which also keeps out IPv6 literals.
  if (host.empty() || host.front() == '.' || host.back() == '.') return std::nullopt;
  for (const char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
  }
  std::string out = core::ascii_lower(host);
  if (out.find("..") != std::string::npos) return std::nullopt;
  return out;
}

// Expects the lower-cased name from dns_name. The character before the suffix must be a dot, so
// for a suffix "x.y" the host "a.x.y" passes (5 - 3 - 1 = index 1, a dot) while "ax.y" does not.
bool under_output_hosts(const std::string& host) {
  return std::any_of(BYTEPLUS_OUTPUT_HOSTS.begin(), BYTEPLUS_OUTPUT_HOSTS.end(), [&](std::string_view suffix) {
    return host == suffix ||
           (host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.');
  });
}

std::string bearer(const std::string& key) { return "Bearer " + key; }

// The content of a reference made fit to send: PNG, JPEG or WebP bytes
// without metadata (ICC kept), or a PNG made from the decoded pixels for any
// other format a file may hold.
struct ReferenceContent {
  std::string bytes;
  std::string mime;
};

// The last return takes WebP for granted, so callers must have narrowed the format to PNG, JPEG or
// WEBP first.
std::string mime_of(std::string_view format) {
  if (format == "PNG") return "image/png";
  if (format == "JPEG") return "image/jpeg";
  return "image/webp";
}

// The encoder can fail by returning false or by throwing cv::Exception; both end in the same
// ValueError, so no OpenCV exception leaves this function.
std::string png_of(const cv::Mat& pixels) {
  std::vector<unsigned char> encoded;
  bool ok = false;
  try {
    ok = image_io::imencode(".png", pixels, encoded);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok) throw ValueError(INVALID_REFERENCE);
  return std::string(encoded.begin(), encoded.end());
}

// An empty input gets the size message too. It runs before the header is read and again on the
// finished content.
void check_reference_size(std::size_t size) {
  if (size == 0 || size > BYTEPLUS_MAX_IMAGE_BYTES) throw ValueError(TOO_BIG_REFERENCE);
}

// Takes ownership of the bytes; `file` is their source on disk, or null when they came from a data
// URL. Size, header, frame count and pixel count are judged before any decoding, so an image with
// huge declared dimensions is refused without allocating its pixels.
ReferenceContent reference_content(std::string bytes, const std::filesystem::path* file) {
  check_reference_size(bytes.size());
  std::optional<image_io::ImageHeader> header;
  try {
    header = image_io::read_image_header_from_bytes(bytes);
  } catch (const Error&) {
    header.reset();
  }
  // Must come before the pixel limit, which divides by the height.
  if (!header || header->width <= 0 || header->height <= 0) throw ValueError(INVALID_REFERENCE);
  // Dividing the limit avoids overflow in width x height. With height 8000 the quotient is
  // 64,000,000 / 8000 = 8000, so a width of 8000 passes and 8001 is refused.
  if (header->multiple_frames || header->width > MAX_REFERENCE_PIXELS / header->height) {
    throw ValueError("Unsupported BytePlus reference image dimensions or animation.");
  }
  const bool sendable = header->format == "PNG" || header->format == "JPEG" || header->format == "WEBP";
  ReferenceContent content;
  // The full decode proves that the pixels are readable and not just the header. Its result is
  // normally dropped, since the stripped original is sent without a new encoding; it is used when
  // the container cannot be stripped.
  if (sendable) {
    cv::Mat decoded;
    try {
      // The one-row Mat is a view of `bytes`, not a copy, so `bytes` must stay unchanged until the
      // decode returns.
      decoded =
          image_io::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
      // Leaves the Mat empty, so a decoder that throws and one that returns nothing meet the same
      // check below.
      decoded.release();
    }
    if (decoded.empty()) throw ValueError(INVALID_REFERENCE);
    if (auto stripped = image_io::strip_container_metadata(bytes)) {
      content = {std::move(*stripped), mime_of(header->format)};
    } else {
      // A container that cannot be walked is never sent as it is.
      content = {png_of(decoded), "image/png"};
    }
  } else {
    // Other formats are decoded by read_source, which needs a path; the same bytes in a data URL
    // are therefore refused.
    if (file == nullptr) throw ValueError(INVALID_REFERENCE);
    image_io::DecodedSource source;
    try {
      source = image_io::read_source(*file);
    } catch (const Error&) {
      throw ValueError(INVALID_REFERENCE);
    }
    cv::Mat pixels = image_io::mat_view(source.pixels);
    // The decoded source has four channels even when the picture had no alpha. Dropping the fourth
    // gives an opaque three-channel PNG; the conversion allocates a new buffer because the channel
    // count changes.
    if (!source.had_alpha) cv::cvtColor(pixels, pixels, cv::COLOR_BGRA2BGR);
    content = {png_of(pixels), "image/png"};
  }
  // Checked a second time because a PNG made from decoded pixels can be larger than the compressed
  // input it replaces.
  check_reference_size(content.bytes.size());
  return content;
}

std::string data_url_of(const ReferenceContent& content) {
  return "data:" + content.mime + ";base64," + core::base64_encode(content.bytes);
}

}  // namespace byteplus_transport

namespace bpt = byteplus_transport;

// Origin and path are joined as they are, with no separator added. The origin comes from the
// client's endpoints, so requests follow whatever that client is configured with.
std::string byteplus_base_url(const net::HttpClient& http) {
  return http.endpoints().origins.byteplus + std::string(BYTEPLUS_API_PATH);
}

// Accepts 1 to 160 characters, the first a letter or digit, the others also "_" or "-". The id
// becomes a path segment, so "/", "?", "%" and dots must not get through.
bool is_byteplus_task_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 160 || !std::isalnum(static_cast<unsigned char>(id.front()))) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Throws before any request is made, so an unusable id from an answer never becomes part of an
// address.
std::string byteplus_task_path(std::string_view task_id) {
  if (!is_byteplus_task_id(task_id)) throw RuntimeError("BytePlus did not return a valid task ID.");
  return std::string(BYTEPLUS_TASKS_PATH) + "/" + std::string(task_id);
}

Json byteplus_response_json(std::string_view body) {
  if (body.size() > BYTEPLUS_MAX_JSON_RESPONSE_BYTES) throw RuntimeError(bpt::INVALID_RESPONSE);
  Json parsed;
  try {
    parsed = core::parse_json(body, {.max_bytes = BYTEPLUS_MAX_JSON_RESPONSE_BYTES});
  } catch (const Error&) {
    throw RuntimeError(bpt::INVALID_RESPONSE);
  }
  // Callers look members up by name, so an array or a bare value is refused even when it is valid
  // JSON.
  if (!parsed.is_object()) throw RuntimeError(bpt::INVALID_RESPONSE);
  return parsed;
}

// Returns the error for the caller to throw. The code from `error.code` is judged before the
// status, so a 403 with "ModelNotOpen" reports the missing activation and not a rejected key. A
// missing or non-text code stays empty and leaves the decision to the status.
RuntimeError byteplus_provider_failure(int status, const Json& body) {
  std::string code;
  if (body.is_object()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      const auto found = error->find("code");
      if (found != error->end() && found->is_string()) code = found->get<std::string>();
    }
  }
  const auto is_one_of = [&](std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  if (is_one_of({"InputImageSensitiveFaceDetected", "InputImageSensitiveContentDetected",
                 "OutputImageSensitiveContentDetected", "InputImageRiskDetectionSensitiveFace"})) {
    return RuntimeError("BytePlus rejected the image under its content policy.");
  }
  if (is_one_of({"InputTextSensitiveContentDetected", "OutputVideoSensitiveContentDetected"})) {
    return RuntimeError("BytePlus rejected the generation under its content policy.");
  }
  if (code == "ModelNotOpen") return RuntimeError("This BytePlus model is not activated for this API key.");
  if (is_one_of({"InvalidApiKey", "AuthenticationError"}) || status == 401 || status == 403) {
    return RuntimeError("BytePlus rejected the API credential or its access to this model.");
  }
  return RuntimeError(fmt::format("BytePlus rejected the request (HTTP {}).", status));
}

// Builds the options without sending anything; a body that cannot be written or is too large
// raises ValueError here, before any cost arises. `head_status` is captured by reference, so the
// caller's variable must outlive the send; it later tells byteplus_post_broke_off whether an
// answer had begun.
net::SendOptions byteplus_post_request(std::string_view path, const Json& body, const std::string& key,
                                       int& head_status) {
  if (path != BYTEPLUS_IMAGES_PATH && path != BYTEPLUS_TASKS_PATH) throw ValueError("Invalid BytePlus API operation.");
  return {.key_headers = {{"Authorization", bpt::bearer(key)}},
          .content_type = "application/json",
          .body = byteplus_request_bytes(body),
          .timeout_seconds = 180.0,
          .max_bytes = BYTEPLUS_MAX_JSON_RESPONSE_BYTES,
          .on_head = [&head_status](int head, const std::vector<net::HttpHeader>&) { head_status = head; }};
}

// Meant for a POST whose send failed, with the status its head callback recorded. It always
// throws: 200 or 404 gives the invalid response error, while 503 or an untouched 0 gives
// BytePlusSubmissionUncertain.
void byteplus_post_broke_off(int head_status) {
  // A head of 2xx or 4xx arrived and its body broke off or overflowed:
  // BytePlus answered, but not readably. Anything else leaves the fate of
  // the paid request unknown.
  if (bpt::is_2xx(head_status) || bpt::is_4xx(head_status)) throw RuntimeError(bpt::INVALID_RESPONSE);
  throw BytePlusSubmissionUncertain();
}

// A status outside 2xx and 4xx is uncertain whatever the body says, so the body is not parsed. A
// 4xx body is parsed before the failure is built, which means an unreadable one raises the invalid
// response error instead of the rejection.
Json byteplus_post_answer(const net::HttpResponse& response) {
  if (!bpt::is_2xx(response.status) && !bpt::is_4xx(response.status)) throw BytePlusSubmissionUncertain();
  Json answer = byteplus_response_json(response.body);
  if (bpt::is_4xx(response.status)) throw byteplus_provider_failure(response.status, answer);
  return answer;
}

namespace {

// One free lookup of a task; the answer whatever its status (a body over the
// cap ends it with the lookup's own error).
net::HttpResponse task_lookup(const net::HttpClient& http, std::string_view task_id, const std::string& key,
                              double timeout_seconds) {
  // The task path validates the id, so a malformed one throws before the key is sent anywhere.
  const std::string url = byteplus_base_url(http) + byteplus_task_path(task_id);
  int status = 0;
  try {
    return http.get(url, {.key_headers = {{"Authorization", bpt::bearer(key)}},
                          .total_timeout_seconds = timeout_seconds,
                          .max_bytes = BYTEPLUS_MAX_JSON_RESPONSE_BYTES,
                          .follow_redirects = false,
                          .on_head = [&status](int head, const std::vector<net::HttpHeader>&) { status = head; }});
  } catch (const net::ResponseTooLargeError&) {
    // For an oversized error page the status is what matters, so it is handed back with an empty
    // body and judged like any other refusal. An oversized 2xx body has no such use and is an
    // error.
    if (!bpt::is_2xx(status)) {
      net::HttpResponse refused;
      refused.status = status;
      return refused;
    }
    throw RuntimeError(bpt::INVALID_RESPONSE);
  }
}

// The task of a lookup's answer.
Json task_of(const net::HttpResponse& response) {
  if (!bpt::is_2xx(response.status)) {
    throw RuntimeError(
        fmt::format("BytePlus task lookup failed (HTTP {}). The existing task was not resubmitted.", response.status));
  }
  return byteplus_response_json(response.body);
}

// The "g" format drops trailing zeros: 5400 seconds reads "90" and 90 seconds reads "1.5".
std::string minutes_text(std::chrono::duration<double> ceiling) { return fmt::format("{:g}", ceiling.count() / 60.0); }

}  // namespace

// Makes one lookup with a 60 second limit. The id inside the answer is not compared here;
// byteplus_wait_for_task does that for its own lookups.
Json byteplus_get_task(const net::HttpClient& http, std::string_view task_id, const std::string& key) {
  return task_of(task_lookup(http, task_id, key, 60.0));
}

// Returns an empty string when there is no usable id, which byteplus_task_path then refuses. An
// integer id is turned into its digits, so 42 becomes "42" and compares equal to the textual id of
// a wait.
std::string byteplus_task_id(const Json& answer) {
  const auto id = answer.is_object() ? answer.find("id") : answer.end();
  if (!answer.is_object() || id == answer.end()) return {};
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_integer()) return id->dump();
  return {};
}

Json byteplus_wait_for_task(const net::HttpClient& http, const BytePlusTaskWait& wait) {
  const std::string job = fmt::format("{} task {}", wait.label, wait.task_id);
  Json finished;
  // poll_until_done drives the callbacks: fetch asks once within the given budget, classify judges
  // the answer. The finished task leaves through the captured `finished`, because a verdict
  // carries no data.
  poll_until_done(
      http, wait.clock, BYTEPLUS_TASK_WAIT,
      {.fetch = [&](double budget) { return task_lookup(http, wait.task_id, wait.key, budget); },
       .classify =
           [&](const net::HttpResponse& answer, double) {
             Json task = task_of(answer);
             // Checked before the status, so the state or media of another task is never taken for
             // this one.
             if (byteplus_task_id(task) != wait.task_id) {
               throw RuntimeError("BytePlus returned a mismatched task identity. The task was not resubmitted.");
             }
             // A missing or non-text status becomes an empty string and ends as an unknown state.
             // Lower-casing lets "Succeeded" match.
             const Json status_value = task.value("status", Json());
             const std::string status = status_value.is_string() ? core::to_lower(status_value.get<std::string>()) : "";
             if (status == "succeeded") {
               finished = std::move(task);
               return PollVerdict::DONE;
             }
             if (status == "failed" || status == "expired" || status == "cancelled") {
               // The lookup itself succeeded, hence 200, which cannot trigger the credential
               // branch for 401 and 403. The reason comes from the task's own `error.code`.
               throw byteplus_provider_failure(200, task);
             }
             // An unknown state ends the wait at once instead of polling a state whose meaning is
             // unclear up to the ceiling.
             if (status != "queued" && status != "running") {
               throw RuntimeError("BytePlus returned an unknown task state. The task was not resubmitted.");
             }
             // Runs for each pending lookup, so the listener may hear the same status many times
             // in a row.
             if (wait.on_status) wait.on_status(status);
             return PollVerdict::PENDING;
           },
       .on_ceiling =
           [&] {
             throw RuntimeError(fmt::format("{} is still processing after {} minutes. {}", job,
                                            minutes_text(BYTEPLUS_TASK_WAIT.ceiling), BYTEPLUS_PRESERVED));
           },
       .job = job,
       .on_retry =
           [&](const std::string& reason) {
             if (wait.log) wait.log(fmt::format("{} lookup failed ({}), asking again", job, reason));
           }});
  return finished;
}

// Accepts an https address on the default port, without credentials, whose DNS name lies under the
// output hosts. The text is returned exactly as received, query included, since altering it could
// invalidate a signed address.
std::string byteplus_output_url(const Json& value) {
  if (!value.is_string()) throw RuntimeError("BytePlus did not return a valid media URL.");
  const std::string& url = value.get_ref<const std::string&>();
  const auto address = bpt::read_https(url);
  const auto host = address ? bpt::dns_name(address->host) : std::nullopt;
  if (!address || address->credentials || !address->default_port || !host || !bpt::under_output_hosts(*host)) {
    throw RuntimeError(bpt::UNEXPECTED_LOCATION);
  }
  return url;
}

// An https reference is checked and passed on unchanged, without being fetched here. A data URL is
// decoded, inspected and rebuilt, so what is sent is not the caller's text.
std::string byteplus_image_data_url(std::string_view reference) {
  if (reference.starts_with("https://")) {
    const auto address = bpt::read_https(reference);
    // Bracketed IP hosts are allowed here, unlike for output addresses, and there is no host list:
    // a reference may live anywhere. Other hosts must be DNS names.
    if (!address || address->credentials || !address->default_port || address->host.empty() ||
        (!address->host.starts_with("[") && !bpt::dns_name(address->host))) {
      throw ValueError(bpt::INVALID_REFERENCE_URL);
    }
    return std::string(reference);
  }
  if (!reference.starts_with("data:")) throw ValueError(bpt::INVALID_REFERENCE);
  const std::string_view rest = reference.substr(5);
  const auto marker = rest.find(";base64,");
  // With no marker this takes the whole rest, which is harmless because the next line tests for
  // npos first.
  const std::string_view mime = rest.substr(0, marker);
  if (marker == std::string_view::npos || (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp")) {
    throw ValueError(bpt::INVALID_REFERENCE);
  }
  const std::string_view text = rest.substr(marker + 8);
  // Tested on the text, so an oversized reference is refused before memory is spent on decoding
  // it.
  if (text.size() > bpt::MAX_REFERENCE_BASE64) throw ValueError(bpt::INVALID_REFERENCE);
  auto bytes = core::base64_decode_strict(text);
  if (!bytes) throw ValueError(bpt::INVALID_REFERENCE);
  // The declared type served only as a filter; the type sent follows the actual content. JPEG data
  // labelled "image/png" goes out as "image/jpeg" when its metadata can be stripped.
  return bpt::data_url_of(bpt::reference_content(std::move(*bytes), nullptr));
}

std::string byteplus_file_data_url(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) throw FileNotFoundError("The reference image file is missing.");
  const auto size = std::filesystem::file_size(file, error);
  // Refuses a large file by its size on disk, before reading it into memory.
  if (error || size > BYTEPLUS_MAX_IMAGE_BYTES) throw ValueError(bpt::TOO_BIG_REFERENCE);
  // The read limit is one byte above the accepted size: with exactly the maximum, a file that grew
  // after the size check could not be told from one that just fits.
  std::string bytes = core::read_file(file, core::Links::follow, BYTEPLUS_MAX_IMAGE_BYTES + 1);
  return bpt::data_url_of(bpt::reference_content(std::move(bytes), &file));
}

// Checks the address, then streams the video into a temporary file of the cache store, hashing it
// on the way, and returns the stored path. Lost connections and retryable statuses start a fresh
// attempt; disk errors, oversized bodies and unexpected locations end the download.
std::filesystem::path byteplus_fetch_video(const net::HttpClient& http, const std::string& url,
                                           const std::filesystem::path& folder, const VideoDownloadOptions& options) {
  const auto check_cancelled = [&options] {
    if (options.check_cancelled) options.check_cancelled();
  };
  (void)byteplus_output_url(Json(url));
  // Both dereferences rely on byteplus_output_url having thrown for an address that read_https or
  // dns_name cannot read.
  const bpt::HttpsAddress address = *bpt::read_https(url);
  // Host and path only: a signed query stays out of the error messages and log lines built from
  // this.
  const std::string where = *bpt::dns_name(address.host) + address.path;
  const storage::CacheStore store(folder);
  const auto lost = [&](const std::string& reason) {
    const std::string task = options.task_id.empty() ? std::string() : " of task " + options.task_id;
    return RuntimeError(fmt::format("BytePlus could not deliver the video{} from {}: {}. Nothing was resubmitted.",
                                    task, where, reason));
  };

  // The callback fills the temporary file and hands its content digest back to the store.
  const storage::CacheWriteResult written = store.write_keyed(".mp4", [&](const std::filesystem::path& temporary) {
    std::string digest;
    fetch_paid_result(
        http, options.clock, BYTEPLUS_DOWNLOAD_RETRY,
        {.attempt =
             [&] {
               check_cancelled();
               // Truncating on each attempt removes what a broken transfer left behind. The flags
               // do not include O_CREAT, so the temporary file is expected to exist already.
               const core::UniqueFd out = core::open_file(temporary, O_WRONLY | O_TRUNC | O_CLOEXEC);
               // A new writer for each attempt keeps the digest and size free of bytes from an
               // earlier one.
               storage::HashingFileWriter writer(out.get(), bpt::VIDEO_WRITE_CHUNK);
               // Set by on_head and read by on_body, so body pieces are written only after a 2xx
               // head; the initial 0 counts as no success.
               int status = 0;
               // A failure of the file ends the download; only the
               // connection's are tried again.
               std::exception_ptr disk_failure;
               // Remembers the original exception and rethrows it to stop the transfer. Without
               // the record, a full disk and a broken connection could both arrive as OSError and
               // look alike.
               const auto on_disk = [&disk_failure](const auto& step) {
                 try {
                   step();
                 } catch (...) {
                   disk_failure = std::current_exception();
                   throw;
                 }
               };
               try {
                 const net::HttpResponse response = http.get(
                     url, {.total_timeout_seconds = 600.0,
                           .max_bytes = BYTEPLUS_MAX_VIDEO_BYTES,
                           .follow_redirects = false,
                           .check_cancelled = check_cancelled,
                           .on_body =
                               [&](std::string_view piece) {
                                 if (!bpt::is_2xx(status)) return;  // an error page is not the video
                                 on_disk([&] { writer.append(piece); });
                               },
                           .on_head = [&status](int head, const std::vector<net::HttpHeader>&) { status = head; }});
                 if (bpt::is_2xx(response.status)) {
                   if (writer.size() == 0) throw RuntimeError("BytePlus returned an empty video.");
                   // Finishing can still write to the file, so its failure is recorded as a disk
                   // failure as well.
                   on_disk([&] { digest = writer.finish(); });
                   return;
                 }
                 if (!is_retried_status(response.status)) {
                   throw RuntimeError(fmt::format("BytePlus media download failed (HTTP {}).", response.status));
                 }
                 throw TransientFailure{fmt::format("HTTP {}", response.status)};
               } catch (const net::ResponseTooLargeError&) {
                 throw RuntimeError("BytePlus video exceeds the supported download size.");
               } catch (const net::LocationError&) {
                 throw RuntimeError(bpt::UNEXPECTED_LOCATION);
               } catch (const OSError& failure) {
                 // Comes first so that a disk error is reported as itself and not retried as a
                 // connection failure.
                 if (disk_failure) std::rethrow_exception(disk_failure);
                 // The connection failed or the transfer broke off: the
                 // video is paid for, so the free GET is tried again.
                 if (!is_transport_failure(failure)) throw;
                 throw TransientFailure{failure.what()};
               }
             },
         .lost = [&](const std::string& reason) { throw lost(reason); },
         .check_cancelled = check_cancelled,
         .on_retry =
             [&](const std::string& reason) {
               if (options.log)
                 options.log(fmt::format("BytePlus video download from {} failed ({}), trying again", where, reason));
             }});
    // Filled by the attempt that completed; an attempt that fails throws before assigning it.
    return digest;
  });
  return written.path;
}

}  // namespace tessary::providers
