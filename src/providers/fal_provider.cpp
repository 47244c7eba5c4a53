#include "providers/fal_provider.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"
#include "core/value.hpp"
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

}  // namespace tessary::providers
