#include "providers/fal_queue_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"
#include "core/json_members.hpp"
#include "core/media_types.hpp"
#include "providers/provider_transport.hpp"

namespace tessary::providers {

namespace {

using Seconds = std::chrono::duration<double>;

// The most bytes of one answer: statuses with logs, results, upload tickets.
constexpr std::size_t ANSWER_BYTES = std::size_t{64} << 20;

bool is_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::all_of(segment.begin(), segment.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

// "owner/app" of "owner/app/path...": the part the queue's request paths use.
std::string application_of(std::string_view endpoint) {
  const auto first = endpoint.find('/');
  const auto second = endpoint.find('/', first + 1);
  return std::string(endpoint.substr(0, second));
}

std::string minutes_text(Seconds ceiling) {
  const double minutes = ceiling.count() / 60.0;
  if (minutes == std::floor(minutes)) return fmt::format("{}", static_cast<long long>(minutes));
  return fmt::format("{:g}", minutes);
}

std::optional<core::Json> parsed(const std::string& body) {
  try {
    return core::parse_json(body);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// fal's own words for a failure: its `detail` (text as it is, anything else
// as compact JSON), else the whole body.
std::string failure_detail(const net::HttpResponse& response) {
  if (const auto body = parsed(response.body); body && body->is_object()) {
    const auto detail = body->find("detail");
    if (detail != body->end() && !detail->is_null()) {
      return detail->is_string() ? detail->get<std::string>() : core::to_compact_json(*detail);
    }
    return core::to_compact_json(*body);
  }
  return response.body;
}

std::string with_detail(std::string head, std::string_view detail) {
  if (!detail.empty()) head += ": " + std::string(detail);
  return head;
}

}  // namespace

bool is_fal_endpoint(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.size() > 256) return false;
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    const auto slash = std::min(endpoint.find('/', start), endpoint.size());
    if (!is_segment(endpoint.substr(start, slash - start))) return false;
    ++segments;
    if (slash == endpoint.size()) break;
    start = slash + 1;
  }
  return segments >= 2 && segments <= 8;
}

FalClient::FalClient(const net::HttpClient& http, std::string key, WaitPolicy wait, JobClock clock)
    : http_(http), key_(std::move(key)), wait_(wait), clock_(std::move(clock)) {}

core::Json FalClient::subscribe(std::string_view endpoint, const core::Json& arguments, const OnEnqueue& on_enqueue,
                                const OnUpdate& on_update,
                                const std::function<std::string(std::string_view, bool)>& paid_failure) const {
  if (!is_fal_endpoint(endpoint)) throw ValueError("The FAL endpoint is not a valid application path.");
  if (!arguments.is_object()) throw ValueError("FAL request arguments must be an object.");
  const auto start = clock_.read();
  const std::string& queue = http_.endpoints().origins.fal_queue;
  const std::vector<net::HttpHeader> key_headers{{"Authorization", "Key " + key_}};

  // 1. The paid submission, sent once.
  net::HttpResponse submitted;
  try {
    submitted = http_.post_once(queue + "/" + std::string(endpoint), {.key_headers = key_headers,
                                                                      .content_type = "application/json",
                                                                      .body = core::to_compact_json(arguments),
                                                                      .timeout_seconds = FAL_SUBMIT_TIMEOUT_SECONDS,
                                                                      .max_bytes = ANSWER_BYTES});
  } catch (const net::SSLError& error) {
    throw net::SSLError(paid_failure(bounded_provider_text(error.what(), key_), !net::failed_before_sending(error)));
  } catch (const ConnectionError& error) {
    throw ConnectionError(paid_failure(bounded_provider_text(error.what(), key_), !net::failed_before_sending(error)));
  } catch (const TimeoutError& error) {
    throw TimeoutError(paid_failure(bounded_provider_text(error.what(), key_), !net::failed_before_sending(error)));
  } catch (const net::ResponseTooLargeError&) {
    // fal answered, so it may have taken the request, but the answer cannot
    // be read: the same as an acceptance without a usable id.
    submitted.status = 200;
    submitted.body.clear();
  }
  if (submitted.status < 200 || submitted.status >= 300) {
    throw RuntimeError(bounded_provider_text(
        with_detail(fmt::format("FAL request failed (HTTP {})", submitted.status), failure_detail(submitted)), key_));
  }
  const auto accepted = parsed(submitted.body);
  const std::string request_id = accepted ? core::text_or_empty(*accepted, "request_id") : std::string();
  if (!is_provider_request_id(request_id)) {
    throw FalRequestIdError(
        "FAL accepted the request but named no usable request id. Nothing was resubmitted; check the provider "
        "history before running this node again.");
  }
  on_enqueue(request_id);

  // 2. Free polls until the request is done, then its result, within one
  // ceiling.
  const std::string base = queue + "/" + application_of(endpoint) + "/requests/" + request_id;
  const auto get = [&](const std::string& url) {
    return [&, url](double budget) {
      return http_.get(url, {.key_headers = key_headers,
                             .connect_timeout_seconds = budget,
                             .inactivity_timeout_seconds = budget,
                             .total_timeout_seconds = budget,
                             .max_bytes = ANSWER_BYTES});
    };
  };
  const auto failed = [&](const net::HttpResponse& response) {
    return RuntimeError(
        bounded_provider_text(with_detail(fmt::format("FAL request {} failed (HTTP {})", request_id, response.status),
                                          failure_detail(response)),
                              key_));
  };
  const auto ceiling = [&] {
    throw TimeoutError(fmt::format(
        "FAL request {} did not finish within {} minutes. Nothing was resubmitted; check the provider history before "
        "running this node again.",
        request_id, minutes_text(wait_.ceiling)));
  };
  const std::string job = "FAL request " + request_id;
  WaitPolicy policy = wait_;
  poll_until_done(
      http_, clock_, policy,
      {.fetch = get(base + "/status?logs=1"),
       .classify =
           [&](const net::HttpResponse& answer, double) {
             if (answer.status < 200 || answer.status >= 300) throw failed(answer);
             const auto status = parsed(answer.body);
             if (!status || !status->is_object()) return PollVerdict::PENDING;
             const std::string state = core::text_or_empty(*status, "status");
             FalStatusUpdate update;
             const auto logs = status->find("logs");
             if (logs != status->end() && logs->is_array()) update.logs = &*logs;
             if (state == "IN_QUEUE") {
               update.kind = FalStatusUpdate::Kind::QUEUED;
               const auto position = status->find("queue_position");
               if (position != status->end() && position->is_number_integer()) {
                 update.position = position->get<std::int64_t>();
               }
             } else if (state == "IN_PROGRESS") {
               update.kind = FalStatusUpdate::Kind::IN_PROGRESS;
             } else if (state == "COMPLETED") {
               update.kind = FalStatusUpdate::Kind::COMPLETED;
             } else {
               return PollVerdict::PENDING;
             }
             on_update(update);
             if (update.kind != FalStatusUpdate::Kind::COMPLETED) return PollVerdict::PENDING;
             const auto error = status->find("error");
             if (error != status->end() && !error->is_null()) {
               std::string detail = error->is_string() ? error->get<std::string>() : core::to_compact_json(*error);
               if (const std::string type = core::text_or_empty(*status, "error_type"); !type.empty()) {
                 detail += " (" + type + ")";
               }
               throw RuntimeError(
                   bounded_provider_text(fmt::format("FAL request {} failed: {}", request_id, detail), key_));
             }
             return PollVerdict::DONE;
           },
       .on_ceiling = ceiling,
       .job = job});

  // 3. The result, fetched (and fetched again) the same way.
  policy.ceiling = wait_.ceiling - std::chrono::duration<double>(clock_.read() - start);
  core::Json result;
  poll_until_done(http_, clock_, policy,
                  {.fetch = get(base),
                   .classify =
                       [&](const net::HttpResponse& answer, double) {
                         if (answer.status < 200 || answer.status >= 300) throw failed(answer);
                         auto parsed_result = parsed(answer.body);
                         if (!parsed_result || !parsed_result->is_object()) {
                           throw RuntimeError(
                               fmt::format("FAL request {} returned an unreadable result.", request_id));
                         }
                         result = std::move(*parsed_result);
                         return PollVerdict::DONE;
                       },
                   .on_ceiling = ceiling,
                   .job = job});
  return result;
}

FalCancelOutcome FalClient::cancel(std::string_view endpoint, std::string_view request_id) const {
  if (!is_fal_endpoint(endpoint) || !is_provider_request_id(request_id)) return FalCancelOutcome::NOT_CONFIRMED;
  const std::string url = http_.endpoints().origins.fal_queue + "/" + application_of(endpoint) + "/requests/" +
                          std::string(request_id) + "/cancel";
  try {
    const net::HttpResponse response = http_.put(url, {.key_headers = {{"Authorization", "Key " + key_}},
                                                       .timeout_seconds = wait_.request_timeout_seconds,
                                                       .max_bytes = ANSWER_BYTES});
    if (response.status < 200 || response.status >= 300) return FalCancelOutcome::NOT_CONFIRMED;
    const auto body = parsed(response.body);
    return body && core::text_or_empty(*body, "status") == "CANCELLATION_REQUESTED" ? FalCancelOutcome::CONFIRMED
                                                                            : FalCancelOutcome::NOT_CONFIRMED;
  } catch (const Error&) {
    return FalCancelOutcome::NOT_CONFIRMED;
  }
}

std::string FalClient::upload_file(const std::filesystem::path& file) const {
  // The kinds of file fal's storage takes: pictures, videos, audio and models.
  const std::string content_type(core::media_type_for(
      file.extension().string(), core::MEDIA_RASTER | core::MEDIA_MP4 | core::MEDIA_QUICKTIME | core::MEDIA_AUDIO |
                                     core::MEDIA_GLB));
  core::Json ticket_request = core::Json::object();
  ticket_request["content_type"] = content_type;
  ticket_request["file_name"] = file.filename().string();
  const net::HttpResponse ticket =
      http_.post_once(http_.endpoints().origins.fal_rest + "/storage/upload/initiate?storage_type=fal-cdn-v3",
                      {.key_headers = {{"Authorization", "Key " + key_}},
                       .content_type = "application/json",
                       .body = core::to_compact_json(ticket_request),
                       .timeout_seconds = wait_.request_timeout_seconds,
                       .max_bytes = ANSWER_BYTES});
  if (ticket.status < 200 || ticket.status >= 300) {
    throw RuntimeError(bounded_provider_text(
        with_detail(fmt::format("FAL upload failed (HTTP {})", ticket.status), failure_detail(ticket)), key_));
  }
  const auto answer = parsed(ticket.body);
  const std::string upload_url = answer ? core::text_or_empty(*answer, "upload_url") : std::string();
  const std::string file_url = answer ? core::text_or_empty(*answer, "file_url") : std::string();
  // The upload address comes from fal's answer: it gets the file and never
  // the key, and it must be an address the client fetches at all.
  if (!core::ascii_lower(upload_url).starts_with("https://") || !core::ascii_lower(file_url).starts_with("https://")) {
    throw RuntimeError("FAL upload returned no usable address.");
  }
  try {
    http_.check_location(upload_url);
    http_.check_location(file_url);
  } catch (const net::LocationError&) {
    throw RuntimeError("FAL upload returned no usable address.");
  }
  // A large clip may take a while to send.
  const double timeout = std::max(FAL_SUBMIT_TIMEOUT_SECONDS, 600.0);
  const net::HttpResponse stored = http_.put(
      upload_url,
      {.content_type = content_type, .body_file = file, .timeout_seconds = timeout, .max_bytes = ANSWER_BYTES});
  if (stored.status < 200 || stored.status >= 300) {
    throw RuntimeError(fmt::format("FAL upload failed (HTTP {}).", stored.status));
  }
  return file_url;
}

}  // namespace tessary::providers
