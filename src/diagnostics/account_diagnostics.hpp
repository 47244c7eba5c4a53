// account_diagnostics.hpp — the account client's error, and what the optional
// error reports need from the account client.
//
// Reports leave the machine only through the signed-in account: the account
// service grants a short-lived capability to that account and receives each
// report. The report runtime reaches the account client only through
// `DiagnosticsAccountClient`, so any account client can serve it.
//
// `DisabledDiagnosticsAccount` is the implementation used while no account
// client is available: it has no account, its capability answer is always
// {"enabled": false} (made without any request) and it refuses to send. With
// it, no report is ever delivered; reporting fails closed.
//
// `KivAccountError` is every failure of the account client: a snake_case
// `code` (what the local API maps to an HTTP status and what a report cause
// may carry), the fixed user text as its message (never anything a service
// wrote), the service's request id when it gave a valid one, a diagnostic of
// allow-listed public identities only (managed_diagnostics.hpp) and, set by
// the reply-error builder, a validated incident receipt. The diagnostic is
// copied through the allow-list on every change, so nothing else can enter.
//
// Implementations may be called from any thread.
#pragma once

#include <memory>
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
                  std::source_location where = std::source_location::current());
  KivAccountError(std::string code, const std::string& message, std::optional<std::string> request_id,
                  const core::Json& diagnostic, std::source_location where = std::source_location::current());
  const char* kind() const noexcept override { return "KivAccountError"; }
  const std::string& code() const noexcept { return code_; }
  std::optional<std::string> diagnostic_code() const override { return code_; }

  // The service's request id, only when it is 8 to 120 of [A-Za-z0-9._:-].
  const std::optional<std::string>& request_id() const noexcept { return request_id_; }
  // The allow-listed diagnostic (an object, possibly empty).
  const core::Json& diagnostic() const noexcept { return *diagnostic_; }
  // Adds the allow-listed members of `extra`, each replacing a member of the
  // same key; an invalid member leaves the one already there.
  void add_diagnostic(const core::Json& extra);
  // The validated incident receipt, or null.
  const core::Json* incident() const noexcept { return incident_.get(); }
  void set_incident(const core::Json& receipt);

 private:
  std::string code_;
  std::optional<std::string> request_id_;
  std::shared_ptr<core::Json> diagnostic_;
  std::shared_ptr<const core::Json> incident_;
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
