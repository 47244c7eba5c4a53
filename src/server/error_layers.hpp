// error_layers.hpp — turning failures into answers.
//
// `exception_layer` sits just outside the router: `APIError`,
// `RequestValidationError` and `HTTPError` become their bodies (see
// api_error.hpp), still inside the request-diagnostics layer, so they are
// journaled with their own status and carry the request id header.
//
// `unexpected_error_layer` is the outermost layer: any other exception that
// escapes (already journaled as 500 by the request-diagnostics layer) becomes
// a 500 "internal_error" answer. In development mode the detail is the error
// kind and its text; in packaged mode a fixed sentence with the kind as
// "error_type" and the request id, so nothing of the failure's text reaches
// the page. Outside `/api/diagnostics/`, an installed `ErrorReportHook` is
// offered a content-free report first; when it captures one, its occurrence
// id is added to the answer. One line goes to the log either way.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "server/application.hpp"

namespace tessary::server {

Layer exception_layer();

// The opt-in error report runtime, when there is one. `capture` gets the
// report fields ("occurrence_id", "occurred_at", "phase", "category", "code",
// "http_status", "request_ids") and the exception for its context facts, and
// says whether the report was offered for capture (its occurrence id can then
// name it, for instance in a report the user sends by hand). It must not
// throw.
class ErrorReportHook {
 public:
  virtual ~ErrorReportHook() = default;
  virtual bool capture(const core::Json& report, std::exception_ptr error) noexcept = 0;
};

struct UnexpectedErrorOptions {
  // Whether the service runs packaged (the launch session's mode).
  bool packaged = false;
  // Looked up per failure; empty or returning null means no report runtime.
  std::function<std::shared_ptr<ErrorReportHook>()> report_hook;
};

Layer unexpected_error_layer(UnexpectedErrorOptions options);

// The answer to an exception no inner layer handled; called while that
// exception is being handled (a report hook reads it as the current one).
HttpResponse unexpected_error_response(const HttpRequest& request, const std::exception& error,
                                       const UnexpectedErrorOptions& options);

}  // namespace tessary::server
