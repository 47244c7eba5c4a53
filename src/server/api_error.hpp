// api_error.hpp — the errors route handlers raise and the bodies they become.
//
// - `APIError`: an expected failure with a status, a snake_case code, the
//   user-facing message and extra body fields. Its body is
//   {"detail", "code", <extra fields in order>, "request_id", "version"}; an
//   extra "detail" or "code" replaces that value in place, while "request_id"
//   and "version" are always the real ones, written last.
// - `RequestValidationError`: the request's shape is wrong (path, query or
//   body); 422 {"detail": "Request data is invalid", "code":
//   "invalid_request", "errors": [{"loc", "msg", "type"}, ...]}. Entries name
//   where and why, never the offending value.
// - `HTTPError`: a plain framework error {"detail": <string or object>}, for
//   unknown paths, methods a path does not allow, body caps and the route
//   families that answer in this shape.
// Every other exception escaping a route is an unexpected failure (see
// error_layers.hpp). All types are plain values; any thread may use them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::server {

class APIError : public RuntimeError {
 public:
  APIError(int status_code, std::string code, const std::string& message);
  // `extra` is an object of further body fields.
  APIError(int status_code, std::string code, const std::string& message, const core::Json& extra);
  const char* kind() const noexcept override { return "APIError"; }

  int status_code() const noexcept { return status_code_; }
  const std::string& code() const noexcept { return code_; }
  // An object (empty when none was given).
  const core::Json& extra() const noexcept;

 private:
  int status_code_;
  std::string code_;
  std::shared_ptr<const core::Json> extra_;
};

struct ValidationIssue {
  std::vector<std::string> loc;  // e.g. {"body"}, {"body", "secret"}, {"path", "job_id"}
  std::string msg;
  std::string type;
};

class RequestValidationError : public ValueError {
 public:
  explicit RequestValidationError(std::vector<ValidationIssue> issues);
  const char* kind() const noexcept override { return "RequestValidationError"; }
  const std::vector<ValidationIssue>& issues() const noexcept { return issues_; }

 private:
  std::vector<ValidationIssue> issues_;
};

class HTTPError : public RuntimeError {
 public:
  // A string detail.
  HTTPError(int status_code, const std::string& detail);
  // Any JSON detail (an object for the route families that use one).
  HTTPError(int status_code, const core::Json& detail);
  const char* kind() const noexcept override { return "HTTPError"; }
  int status_code() const noexcept { return status_code_; }
  const core::Json& detail() const noexcept;
  // Headers the answer carries (Allow on a 405).
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
  void add_header(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }

 private:
  int status_code_;
  std::shared_ptr<const core::Json> detail_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The bodies, as compact JSON text.
std::string api_error_body(const APIError& error, std::string_view request_id);
std::string validation_error_body(const RequestValidationError& error);
std::string http_error_body(const HTTPError& error);
// {"detail": <detail>, "code": <code>}: the local-only guard's rejections.
std::string detail_code_body(std::string_view detail, std::string_view code);

}  // namespace tessary::server
