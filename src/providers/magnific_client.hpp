// magnific_client.hpp — Magnific's asynchronous upscaler task, followed to
// its end once the paid submission was accepted.
//
// The wait is the paid-job protocol's (paid_job.hpp): a poll lost in
// transport or answered 429 or 5xx is asked again until the 900 s deadline,
// so one bad poll never abandons a paid task; another 4xx fails at once.
// Polls carry the key and follow no redirect. The run's cancellation is
// asked before each poll; the task then runs on at Magnific, which has no
// cancel call. A task id enters the poll URL only as one path segment of
// letters, digits and "._:-".
//
// Stateless; any item thread may call it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "providers/paid_job.hpp"

namespace tessary::providers {

// The longest a task is polled, and the wait between polls.
inline constexpr double MAGNIFIC_DEADLINE_SECONDS = 900.0;
inline constexpr double MAGNIFIC_POLL_SECONDS = 2.0;

// Whether `id` may stand as a task id in a URL: 1 to 256 letters, digits,
// '.', '_', ':' or '-', and not made of dots alone.
bool is_magnific_task_id(std::string_view id) noexcept;

// The task id of an accepted submission's answer ({"data": {"task_id":
// ...}}), checked before any URL is built from it; RuntimeError "Magnific
// returned no task identifier." when there is none or it is no plain
// segment.
std::string magnific_task_id(const std::string& answer_body);

struct MagnificWait {
  // The task's address: {origin}/v1/ai/{endpoint}/{task id}.
  std::string task_url;
  std::string key;
  // Asked before each poll; throws the run's cancellation error.
  std::function<void()> check_cancelled = {};
  // Told each still-working status: fraction and "Magnific: {status}".
  std::function<void(double fraction, const std::string& message)> progress = {};
  // Told why a poll is asked again.
  std::function<void(const std::string& line)> log = {};
  JobClock clock = {};
};

// Polls the task until it ends; the URL of its first generated image.
// RuntimeErrors "Magnific task failed (HTTP {status})...", "Magnific
// completed without an output image.", "Magnific upscale failed: {reason}"
// and, past the deadline, "Magnific upscale timed out after 15 minutes.".
std::string magnific_wait_for_task(const net::HttpClient& http, const MagnificWait& wait);

}  // namespace tessary::providers
