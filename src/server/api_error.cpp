/*
 * Constructs the error types and turns them into compact JSON bodies. Extra fields and details sit
 * behind shared pointers to constant JSON, so copying an error shares them instead of duplicating
 * the tree. The body builders only read the errors, and the request id is supplied when the body
 * is written.
 */
#include "server/api_error.hpp"

#include <nlohmann/json.hpp>

#include "core/release_identity.hpp"

namespace tessary::server {

namespace {
// A static object, so `extra()` can return a reference that outlives the call even when the error
// holds no fields.
const core::Json& empty_object() {
  static const core::Json empty = core::Json::object();
  return empty;
}
}  // namespace

APIError::APIError(int status_code, std::string code, const std::string& message)
    : RuntimeError(message), status_code_(status_code), code_(std::move(code)) {}

APIError::APIError(int status_code, std::string code, const std::string& message, const core::Json& extra)
    : RuntimeError(message), status_code_(status_code), code_(std::move(code)) {
  // Anything but a non-empty object leaves the pointer null, which `extra()` reads as no fields.
  if (extra.is_object() && !extra.empty()) extra_ = std::make_shared<const core::Json>(extra);
}

const core::Json& APIError::extra() const noexcept { return extra_ ? *extra_ : empty_object(); }

// The same sentence is written again in `validation_error_body`; change both together.
RequestValidationError::RequestValidationError(std::vector<ValidationIssue> issues)
    : ValueError("Request data is invalid"), issues_(std::move(issues)) {}

HTTPError::HTTPError(int status_code, const std::string& detail)
    : RuntimeError(detail), status_code_(status_code), detail_(std::make_shared<const core::Json>(detail)) {}

// The exception's own message must be text, so a detail that is not a string gets a generic one,
// while the full JSON is kept for the body.
HTTPError::HTTPError(int status_code, const core::Json& detail)
    : RuntimeError(detail.is_string() ? detail.get<std::string>() : std::string("HTTP error")),
      status_code_(status_code),
      detail_(std::make_shared<const core::Json>(detail)) {}

// Needs no null test, unlike `extra()`, because both constructors fill the pointer.
const core::Json& HTTPError::detail() const noexcept { return *detail_; }

std::string api_error_body(const APIError& error, std::string_view request_id) {
  core::Json body = core::Json::object();
  body["detail"] = error.message();
  body["code"] = error.code();
  for (const auto& [key, value] : error.extra().items()) {
    // Skipped so that an extra field can neither claim these names nor move them forward. Extra
    // {"code": "x", "version": "1", "hint": "y"} yields detail, code "x", hint, then the real
    // request id and version.
    if (key == "request_id" || key == "version") continue;
    body[key] = value;  // "detail" and "code" are replaced where they stand
  }
  body["request_id"] = std::string(request_id);
  body["version"] = std::string(core::APP_VERSION);
  return core::to_compact_json(body);
}

std::string validation_error_body(const RequestValidationError& error) {
  core::Json errors = core::Json::array();
  for (const auto& issue : error.issues()) {
    core::Json entry = core::Json::object();
    entry["loc"] = issue.loc;
    entry["msg"] = issue.msg;
    entry["type"] = issue.type;
    errors.push_back(std::move(entry));
  }
  core::Json body = core::Json::object();
  body["detail"] = "Request data is invalid";
  body["code"] = "invalid_request";
  body["errors"] = std::move(errors);
  return core::to_compact_json(body);
}

std::string http_error_body(const HTTPError& error) {
  core::Json body = core::Json::object();
  body["detail"] = error.detail();
  return core::to_compact_json(body);
}

std::string detail_code_body(std::string_view detail, std::string_view code) {
  core::Json body = core::Json::object();
  body["detail"] = std::string(detail);
  body["code"] = std::string(code);
  return core::to_compact_json(body);
}

}  // namespace tessary::server
