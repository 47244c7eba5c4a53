/*
 * Sends one paid POST for a node item, reports its outcome to the run's observer and rewords
 * connection errors to say whether the request may have been charged. `provider_post` wraps the
 * caller's sending hook with the submission event, posts, reports, and only then returns or
 * throws. Reports go through `observe_provider`, which swallows what the observer raises, so they
 * cannot change the result.
 */
#include "provider_frame/paid_post.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"

namespace tessary::provider_frame {

using namespace providers;
using core::Json;

namespace {

// The error again, of its own kind, with the paid wording that fits it.
template <class Kind>
[[noreturn]] void raise_paid(const Kind& error, std::string_view label, const graph::NodeContext& context) {
  // `Kind` is the type named in the catch clause, not the dynamic type of the error, so the new
  // exception is exactly what that clause names. The unsent case is wrapped so that callers
  // further up can still tell it apart.
  const bool sent = !net::failed_before_sending(error);
  const std::string message = paid_connection_failure(label, context, error.what(), sent);
  if (!sent) throw NothingSent<Kind>(message);
  throw Kind(message);
}

}  // namespace

void observe_provider(const graph::NodeContext& context, std::string_view event, const core::Json& details) {
  try {
    if (context.has_services()) context.services().observe_provider(event, details);
  } catch (...) {
    // Diagnostics never change a request's outcome.
  }
}

std::string paid_connection_failure(std::string_view label, const graph::NodeContext& context,
                                    std::string_view original, bool sent) {
  const std::string item = context.item_key() ? *context.item_key() : std::string("this item");
  if (!sent) return nothing_sent_failure(label, item, original);
  return fmt::format(
      "{} lost its secure connection while submitting {}. The provider may already have received the paid request, "
      "so Kiv did not retry it automatically. Any completed items were preserved. Check the provider history "
      "before choosing whether to run this node again. Original error: {}",
      label, item, original);
}

net::HttpResponse provider_post(const graph::NodeContext& context, const net::HttpClient& client,
                                std::string_view label, const std::string& url, net::SendOptions options,
                                SubmissionReport submission) {
  if (submission != SubmissionReport::none) {
    // The caller's hook is moved into the lambda before the assignment replaces it, so it still
    // runs, after the event; if the event throws, it does not run. Holding `context` by reference
    // works because `options` is this call's own copy.
    options.before_sending = [&context, submission, then = std::move(options.before_sending)] {
      if (submission == SubmissionReport::each_sent) {
        context.emit("submitted");
      } else {
        context.emit_submission_once();
      }
      if (then) then();
    };
  }
  const auto start = std::chrono::steady_clock::now();
  const auto report = [&](const net::HttpResponse* response, std::string_view outcome) {
    try {
      core::Json details = core::Json::object();
      details["provider"] = diagnostic_provider_name(label);
      details["provider_outcome"] = std::string(outcome);
      details["provider_duration_ms"] = provider_duration_ms(start);
      // Null when the post threw: the report then carries neither a status nor a request id.
      if (response != nullptr) {
        // Numbers outside 100 to 599 are not HTTP statuses and are left out of the report.
        if (response->status >= 100 && response->status <= 599) details["http_status"] = response->status;
        if (auto id = provider_request_id(*response)) details["provider_request_id"] = *id;
      }
      observe_provider(context, "provider_completed", details);
    } catch (...) {
      // As above: reporting never changes the outcome.
    }
  };
  net::HttpResponse response;
  try {
    // The SSLError clause stands ahead of the ConnectionError one so that a TLS failure is raised
    // again as SSLError and not as a broader kind.
    response = client.post_once(url, options);
  } catch (const net::SSLError& error) {
    report(nullptr, "error");
    raise_paid(error, label, context);
  } catch (const ConnectionError& error) {
    report(nullptr, "error");
    raise_paid(error, label, context);
  } catch (const TimeoutError& error) {
    report(nullptr, "error");
    raise_paid(error, label, context);
  } catch (...) {
    // Other exceptions keep their own type and text; only the completion report is added.
    report(nullptr, "error");
    throw;
  }
  // The status affects only the report: a 503 is reported as an error and a 302 as completed, and
  // both are returned like a 200.
  report(&response, response.status >= 400 && response.status <= 599 ? "error" : "completed");
  return response;
}

}  // namespace tessary::provider_frame
