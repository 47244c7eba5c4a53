// fal_provider.hpp — what fal's answers mean to a node: the progress of a
// queue status, the explanation of a rejection, and the error that keeps
// fal's own text for the diagnostics. The node frame's paid subscription
// (provider_frame/fal_subscription.hpp) reads them.
//
// Pure; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "providers/fal_queue_client.hpp"

namespace tessary::providers {

// A provider failure explained for the user, with the provider's own text.
// Its text form is the explanation, a blank line, "Diagnostic details:" and
// the diagnostic on the next line.
class ProviderDiagnosticError : public RuntimeError {
 public:
  ProviderDiagnosticError(std::string user_message, std::string diagnostic);
  const char* kind() const noexcept override { return "ProviderDiagnosticError"; }
  const std::string& user_message() const noexcept { return user_message_; }
  const std::string& diagnostic() const noexcept { return diagnostic_; }

 private:
  std::string user_message_;
  std::string diagnostic_;
};

// The progress message and fraction of a status; nothing for a status that
// says nothing new ("FAL: ..." texts).
struct FalProgress {
  std::string message;
  double fraction = 0;
};
FalProgress fal_progress_of(const FalStatusUpdate& update);

// The explanation of a rejection text, or empty when it is none of the three.
std::string fal_rejection_explanation(std::string_view error_text);

}  // namespace tessary::providers
