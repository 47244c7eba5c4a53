// fal_queue_client.hpp — our own client of fal's queue and storage, on the
// service's HTTP client.
//
// One `FalClient` is made per handler call with the user's fal key. It
// offers what the fal nodes rely on:
// - `subscribe`: submits one queued request — the one paid step, sent once
//   through the sent-once POST (net::HttpClient::post_once) — hands the
//   accepted request id to the enqueue callback, then polls the request's
//   status (with logs) and hands every status to the update callback until
//   it completes, and fetches the result, both through the paid-job
//   protocol (paid_job.hpp): polls and the result fetch cost nothing and are
//   asked again within the wait (0.5 s growing to 2 s between them) when the
//   connection fails or fal answers 429 or 5xx. The wait has a ceiling (60
//   minutes unless the caller gives another); reaching it, or the service
//   stopping, ends the call with a message that says nothing was
//   resubmitted. Status, result and cancel addresses are built from the
//   compiled-in queue origin and the accepted id, which is checked first;
//   addresses in fal's answers are never followed.
// - `cancel`: one PUT asking fal to cancel a request; whether fal confirmed.
// - `upload_file`: uploads any file to fal storage and returns its URL.
// Callbacks run on the calling thread, before `subscribe` returns; what they
// throw ends the call and reaches the caller.
//
// Error texts that quote fal are masked (the key never appears) and capped.
//
// A client holds no connection between calls; one thread uses one client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "net/http_client.hpp"
#include "providers/paid_job.hpp"

namespace tessary::providers {

// fal accepted a request but its answer named no usable request id: the
// request may be running and charged, and it cannot be followed.
TESSARY_ERROR_KIND(FalRequestIdError, RuntimeError);

// How long a queued request is waited for: polls 0.5 s apart, growing to
// 2 s, for at most 60 minutes, each poll, result fetch, cancel and upload
// step at most 60 s.
inline const WaitPolicy FAL_QUEUE_WAIT{.first_delay = std::chrono::milliseconds(500),
                                       .growth = 1.5,
                                       .longest_delay = std::chrono::seconds(2),
                                       .ceiling = std::chrono::minutes(60),
                                       .request_timeout_seconds = 60.0};
// The paid submission's limit.
inline constexpr double FAL_SUBMIT_TIMEOUT_SECONDS = 300.0;

// One status of a queued request.
struct FalStatusUpdate {
  enum class Kind : std::uint8_t {
    QUEUED,       // waiting; `position` is fal's queue position (0: none given)
    IN_PROGRESS,  // running; `logs` as fal sent them
    COMPLETED,    // done; `logs` as fal sent them
  };
  Kind kind = Kind::QUEUED;
  std::int64_t position = 0;
  // fal's log list, or null; valid while the update callback runs.
  const core::Json* logs = nullptr;
};

enum class FalCancelOutcome : std::uint8_t {
  CONFIRMED,      // fal will cancel the request before it runs
  NOT_CONFIRMED,  // fal refused (running, completed, unknown) or did not answer
};

// Whether `endpoint` is a fal application path: 2 to 8 segments of letters,
// digits, ".", "_" and "-" (no "." or ".." segment), at most 256 characters.
bool is_fal_endpoint(std::string_view endpoint);

class FalClient {
 public:
  using OnEnqueue = std::function<void(const std::string& request_id)>;
  using OnUpdate = std::function<void(const FalStatusUpdate& update)>;

  FalClient(const net::HttpClient& http, std::string key, WaitPolicy wait = FAL_QUEUE_WAIT, JobClock clock = {});

  const std::string& key() const noexcept { return key_; }
  const WaitPolicy& wait() const noexcept { return wait_; }

  // Submits `arguments` (a JSON object) to `endpoint` and returns the
  // result (a JSON object). `item` names the item in a paid failure message.
  // ValueError for an endpoint that is not a fal path; RuntimeError "FAL
  // request failed (HTTP {status})..." when fal refuses the submission;
  // FalRequestIdError when its acceptance names no usable id; the paid
  // wording of provider_transport.hpp when no answer came; RuntimeError "FAL
  // request {id} failed..." when the request fails; TimeoutError at the
  // ceiling; ConnectionError when the service stops.
  core::Json subscribe(std::string_view endpoint, const core::Json& arguments, const OnEnqueue& on_enqueue,
                       const OnUpdate& on_update,
                       const std::function<std::string(std::string_view, bool)>& paid_failure) const;

  FalCancelOutcome cancel(std::string_view endpoint, std::string_view request_id) const;

  // Uploads the file and returns its fal storage URL (an https address).
  std::string upload_file(const std::filesystem::path& file) const;

 private:
  const net::HttpClient& http_;
  std::string key_;
  WaitPolicy wait_;
  JobClock clock_;
};

}  // namespace tessary::providers
