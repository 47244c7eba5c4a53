// account_diagnostics.hpp — what the optional error reports need from the account client.
//
// Reports leave the machine only through the signed-in account: the account
// service grants a short-lived capability to that account and receives each
// report. The report runtime reaches the account client only through
// `DiagnosticsAccountClient`, so it can be built and tested before the
// account subsystem exists and any account client can serve it.
//
// `DisabledDiagnosticsAccount` is the implementation used while no account
// client is available: it has no account, its capability answer is always
// {"enabled": false} (made without any request) and it refuses to send. With
// it, no report is ever delivered; reporting fails closed.
//
// `KivAccountError` is the account client's error. Its `code` is a snake_case
// text that may become the code of a report cause when the report contract
// lists it; it is the only part of the error a report may carry.
//
// Implementations may be called from any thread.
#pragma once

#include <optional>
#include <source_location>
#include <string>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "diagnostics/error_context.hpp"

namespace tessary::diagnostics {

class KivAccountError : public RuntimeError, public ErrorDiagnostics {
 public:
  KivAccountError(std::string code, const std::string& message,
                  std::source_location where = std::source_location::current())
      : RuntimeError(message), ErrorDiagnostics(where), code_(std::move(code)) {}
  const char* kind() const noexcept override { return "KivAccountError"; }
  const std::string& code() const noexcept { return code_; }
  std::optional<std::string> diagnostic_code() const override { return code_; }

 private:
  std::string code_;
};

class DiagnosticsAccountClient {
 public:
  virtual ~DiagnosticsAccountClient() = default;

  // The signed-in account's identity (a lowercase UUID text) or nothing.
  // Never reaches the network or the key store and never fails.
  virtual std::optional<std::string> diagnostics_account_id() const noexcept = 0;

  // The account service's capability answer: {"enabled": false}, or
  // {"enabled": true, "account_id", "privacy_revision"} with the optional
  // support flags and "diagnostic_identity_sha256". May raise
  // `KivAccountError` (or a transport error); callers treat any failure as a
  // refused capability.
  virtual core::Json diagnostics_capabilities() = 0;

  // Sends one body {"schema_version": 2, "request_id", "report", "consent"}
  // for `account_id` and answers the service's receipt object. Raises
  // `KivAccountError` "account_not_connected" when the account changed and
  // "account_service_unavailable" when delivery was not confirmed.
  virtual core::Json send_optional_diagnostic(const std::string& account_id, const core::Json& body) = 0;
};

class DisabledDiagnosticsAccount final : public DiagnosticsAccountClient {
 public:
  std::optional<std::string> diagnostics_account_id() const noexcept override { return std::nullopt; }
  core::Json diagnostics_capabilities() override;
  core::Json send_optional_diagnostic(const std::string& account_id, const core::Json& body) override;
};

}  // namespace tessary::diagnostics
