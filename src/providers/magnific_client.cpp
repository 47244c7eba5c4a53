#include "providers/magnific_client.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/provider_transport.hpp"

namespace tessary::providers {
namespace {

constexpr std::size_t TASK_ID_LIMIT = 256;
constexpr double POLL_TIMEOUT_SECONDS = 60.0;

core::Json parsed_or_null(const std::string& text) {
  try {
    return core::parse_json(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The answer's `data` member, or null.
core::Json data_of(const core::Json& answer) { return core::member_or_null(answer, "data"); }

// A member in its text form; empty when it is absent or null.
std::string member_text(const core::Json& object, const char* name) {
  const core::Json& found = core::member_or_null(object, name);
  return found.is_null() ? std::string() : core::text_form(found);
}

}  // namespace

bool is_magnific_task_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > TASK_ID_LIMIT) return false;
  const bool allowed = std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == ':' || c == '-';
  });
  return allowed && id.find_first_not_of('.') != std::string_view::npos;
}

std::string magnific_task_id(const std::string& answer_body) {
  const std::string task_id = member_text(data_of(parsed_or_null(answer_body)), "task_id");
  if (!is_magnific_task_id(task_id)) throw RuntimeError("Magnific returned no task identifier.");
  return task_id;
}

std::string magnific_wait_for_task(const net::HttpClient& http, const MagnificWait& wait) {
  const WaitPolicy policy{.first_delay = std::chrono::duration<double>(MAGNIFIC_POLL_SECONDS),
                          .longest_delay = std::chrono::duration<double>(MAGNIFIC_POLL_SECONDS),
                          .ceiling = std::chrono::duration<double>(MAGNIFIC_DEADLINE_SECONDS),
                          .request_timeout_seconds = POLL_TIMEOUT_SECONDS,
                          .poll_after_ceiling = false};
  std::string url;
  poll_until_done(
      http, wait.clock, policy,
      {.fetch =
           [&](double budget) {
             return http.get(wait.task_url, {.key_headers = {{"x-magnific-api-key", wait.key}},
                                             .total_timeout_seconds = budget,
                                             .follow_redirects = false});
           },
       .classify =
           [&](const net::HttpResponse& answer, double elapsed) {
             if (answer.status >= 400) provider_error(answer, "Magnific task");
             const core::Json task = data_of(parsed_or_null(answer.body));
             const std::string status = core::to_upper(member_text(task, "status"));
             if (status == "COMPLETED") {
               const auto generated = task.find("generated");
               if (generated == task.end() || !generated->is_array() || generated->empty() ||
                   core::text_form(generated->front()).empty()) {
                 throw RuntimeError("Magnific completed without an output image.");
               }
               url = core::text_form(generated->front());
               return PollVerdict::DONE;
             }
             if (status == "ERROR" || status == "FAILED" || status == "CANCELLED") {
               std::string reason = member_text(task, "error");
               if (reason.empty()) reason = member_text(task, "message");
               if (reason.empty()) reason = member_text(task, "status");
               throw RuntimeError("Magnific upscale failed: " + bounded_provider_text(reason, wait.key));
             }
             if (wait.progress) {
               wait.progress(std::min(0.92, 0.1 + elapsed / 300.0),
                             "Magnific: " + (status.empty() ? std::string("processing") : core::to_lower(status)));
             }
             return PollVerdict::PENDING;
           },
       .on_ceiling = [] { throw RuntimeError("Magnific upscale timed out after 15 minutes."); },
       .job = "Magnific task",
       .check_cancelled = wait.check_cancelled,
       .on_retry =
           [&](const std::string& reason) {
             if (wait.log) wait.log(fmt::format("Magnific task poll failed ({}), trying again", reason));
           }});
  return url;
}

}  // namespace tessary::providers
