#include "providers/fal_provider.hpp"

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

namespace tessary::providers {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The last log entry that is a map: its `message`, else its `msg`, trimmed.
std::string latest_log_message(const core::Json& logs) {
  if (!logs.is_array()) return {};
  for (auto entry = logs.rbegin(); entry != logs.rend(); ++entry) {
    if (!entry->is_object()) continue;
    for (const char* name : {"message", "msg"}) {
      const auto found = entry->find(name);
      if (found != entry->end() && !found->is_null()) return core::strip_text(core::text_form(*found));
    }
    return {};
  }
  return {};
}

}  // namespace

ProviderDiagnosticError::ProviderDiagnosticError(std::string user_message, std::string diagnostic)
    : RuntimeError(user_message + "\n\nDiagnostic details:\n" + diagnostic),
      user_message_(std::move(user_message)),
      diagnostic_(std::move(diagnostic)) {}

std::string provider_key(const graph::NodeContext& context, std::string_view field, std::string_view label) {
  return _provider_key(context, field, label);
}

FalProgress fal_progress_of(const FalStatusUpdate& update) {
  switch (update.kind) {
    case FalStatusUpdate::Kind::QUEUED:
      if (update.position > 0) return {fmt::format("FAL: queued at position {}", update.position), 0.14};
      return {"FAL: queued by provider", 0.14};
    case FalStatusUpdate::Kind::IN_PROGRESS: {
      const std::string latest = update.logs != nullptr ? latest_log_message(*update.logs) : std::string();
      if (!latest.empty()) return {"FAL: " + latest, 0.45};
      return {"FAL: project accepted, waiting for result", 0.45};
    }
    case FalStatusUpdate::Kind::COMPLETED: return {"FAL: provider complete, receiving result", 0.82};
  }
  return {};
}

std::string fal_rejection_explanation(std::string_view error_text) {
  const std::string text = core::to_lower(error_text);
  if (contains(text, "content_policy_violation") &&
      (contains(text, "copyright") || contains(text, "output audio") || contains(text, "sensitive content"))) {
    return "FAL rejected the generated audio because it may contain sensitive or copyrighted material. Turn off "
           "Generate Audio, revise the prompt, or choose another model.";
  }
  if (contains(text, "content_policy_violation") || contains(text, "partner_validation_failed")) {
    return "FAL could not process these inputs because the selected partner model detected a real-person likeness "
           "or private information. Try another source image or a different model.";
  }
  if (contains(text, "file_download_error")) {
    return "FAL could not download one or more submitted inputs. Kiv preserved the provider diagnostic below so "
           "the failing asset can be identified.";
  }
  return {};
}

core::Json subscribe_paid(const graph::NodeContext& context, const FalClient& client, std::string_view endpoint,
                          const core::Json& arguments) {
  // A run cancelled before the submission sends nothing at all.
  context.check_cancelled();
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> accepted;
  std::string last_message;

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
    if (accepted) return;
    context.emit_accepted_submission();
    accepted = request_id;
    core::Json details = core::Json::object();
    details["provider"] = "FAL";
    details["provider_request_id"] = request_id;
    observe_provider(context, "provider_submitted", details);
    cancel_if_asked(request_id, true);
  };
  const auto on_update = [&](const FalStatusUpdate& update) {
    const FalProgress progress = fal_progress_of(update);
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
    report_completed("error");
    const std::string diagnostic = bounded_provider_text(error.what(), client.key());
    const std::string explanation = fal_rejection_explanation(diagnostic);
    if (explanation.empty()) throw;
    core::Mapping alert;
    alert.set("title", core::Value("FAL Could Not Complete This Generation"));
    alert.set("message", core::Value(explanation));
    alert.set("diagnostic", core::Value(diagnostic));
    alert.set("provider", core::Value("FAL"));
    alert.set("operation", core::Value(endpoint));
    alert.set("code", core::Value("content_policy_rejection"));
    alert.set("provider_request_id", accepted ? core::Value(*accepted) : core::Value());
    context.emit("provider_alert", alert);
    throw ProviderDiagnosticError(explanation, diagnostic);
  }
  report_completed("completed");
  return result;
}

core::Json _fal_subscribe_paid(const graph::NodeContext& context, const FalClient& client, std::string_view endpoint,
                               const core::Json& arguments) {
  return subscribe_paid(context, client, endpoint, arguments);
}

}  // namespace tessary::providers
