/*
 * Runs one queued fal request for a node item and keeps the spend record in step with what fal
 * accepted. `subscribe_paid` hands the client callbacks for enqueueing, status updates and failure
 * wording; they share `accepted`, the request id, which stays empty until the submission has been
 * emitted. That id decides whether a completion is reported and whether a late error still has to
 * record the spend.
 */
#include "provider_frame/fal_subscription.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "core/text_rules.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/provider_transport.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "provider_frame/paid_post.hpp"

namespace tessary::provider_frame {

using namespace providers;
using core::Json;

std::string provider_key(const graph::NodeContext& context, std::string_view field, std::string_view label) {
  return checked_provider_key(context, field, label);
}

core::Json subscribe_paid(const graph::NodeContext& context, const FalClient& client, std::string_view endpoint,
                          const core::Json& arguments) {
  // A run cancelled before the submission sends nothing at all.
  context.check_cancelled();
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> accepted;
  std::string last_message;

  // Silent until a request was accepted, so a failure before that reports no completion. The
  // duration counts from before the submission and so includes the time spent queued.
  const auto report_completed = [&](std::string_view outcome) {
    if (!accepted) return;
    core::Json details = core::Json::object();
    details["provider"] = "FAL";
    details["provider_request_id"] = *accepted;
    details["provider_outcome"] = std::string(outcome);
    details["provider_duration_ms"] = provider_duration_ms(start);
    observe_provider(context, "provider_completed", details);
  };
  // Cancels at fal and stops the item. A cancel fal did not confirm may
  // leave the request running and charged: its spend is recorded first.
  const auto cancel_if_asked = [&](const std::string& request_id, bool spend_recorded) {
    // Fal is asked to cancel before `check_cancelled` ends the item, because no later step would
    // do it. Setting `accepted` together with the emitted spend keeps the error path below from
    // recording it again.
    if (!context.cancelled()) return;
    const FalCancelOutcome outcome = client.cancel(endpoint, request_id);
    if (outcome != FalCancelOutcome::CONFIRMED && !spend_recorded) {
      context.emit_accepted_submission();
      accepted = request_id;
    }
    context.check_cancelled();
  };
  const auto on_enqueue = [&](const std::string& request_id) {
    cancel_if_asked(request_id, false);
    // The spend is already recorded, so emitting it again would report one request as two
    // submissions.
    if (accepted) return;
    context.emit_accepted_submission();
    accepted = request_id;
    core::Json details = core::Json::object();
    details["provider"] = "FAL";
    details["provider_request_id"] = request_id;
    observe_provider(context, "provider_submitted", details);
    // Looks again because the run may have been cancelled while the submission was being reported;
    // `true` keeps the spend from being emitted a second time.
    cancel_if_asked(request_id, true);
  };
  const auto on_update = [&](const FalStatusUpdate& update) {
    const FalProgress progress = fal_progress_of(update);
    // Only the previous message is remembered: A, A, B gives two events, while A, B, A gives
    // three.
    if (progress.message.empty() || progress.message == last_message) return;
    last_message = progress.message;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    core::Mapping data;
    data.set("fraction", core::Value(progress.fraction));
    data.set("message", core::Value(progress.message));
    data.set("live_status", core::Value(true));
    data.set("elapsed_seconds", core::Value(std::max<std::int64_t>(0, elapsed.count())));
    context.emit("progress", data);
  };
  // Binds the label and the item, so the client supplies only the original text and whether the
  // request had left.
  const auto paid_failure = [&](std::string_view original, bool sent) {
    return paid_connection_failure("FAL", context, original, sent);
  };

  core::Json result;
  try {
    result = client.subscribe(endpoint, arguments, on_enqueue, on_update, paid_failure);
  } catch (const FalRequestIdError&) {
    // fal took the request (and may charge it) without a usable id.
    if (!accepted) context.emit_accepted_submission();
    throw;
  } catch (const Error& error) {
    // Reported before the text is examined, so the plain rethrow and the alert path both leave a
    // completion behind for an accepted request.
    report_completed("error");
    const std::string diagnostic = bounded_provider_text(error.what(), client.key());
    const std::string explanation = fal_rejection_explanation(diagnostic);
    // No explanation means the failure is not a rejection with its own alert; the bare `throw`
    // passes the original on with its type intact.
    if (explanation.empty()) throw;
    core::Mapping alert;
    alert.set("title", core::Value("FAL Could Not Complete This Generation"));
    alert.set("message", core::Value(explanation));
    alert.set("diagnostic", core::Value(diagnostic));
    alert.set("provider", core::Value("FAL"));
    alert.set("operation", core::Value(endpoint));
    alert.set("code", core::Value("content_policy_rejection"));
    // Null when the failure came before a request was accepted.
    alert.set("provider_request_id", accepted ? core::Value(*accepted) : core::Value());
    context.emit("provider_alert", alert);
    throw ProviderDiagnosticError(explanation, diagnostic);
  }
  report_completed("completed");
  return result;
}

core::Json fal_subscribe_paid(const graph::NodeContext& context, const FalClient& client, std::string_view endpoint,
                               const core::Json& arguments) {
  return subscribe_paid(context, client, endpoint, arguments);
}

}  // namespace tessary::provider_frame
