/*
 * Catches exceptions from the next handler and turns them into JSON answers. The layer from
 * exception_layer maps three declared error types to their own status and body and lets everything
 * else pass. The layer from unexpected_error_layer catches the rest and builds the 500 through
 * unexpected_error_response, which tries the report hook before it writes the log line and the
 * body. Neither layer changes an answer that was returned normally.
 */
#include "server/error_layers.hpp"

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "core/time_text.hpp"
#include "server/api_error.hpp"

namespace tessary::server {

namespace {

HttpResponse with_headers(HttpResponse response, const HTTPError& error) {
  for (const auto& [name, value] : error.headers()) response.add_header(name, value);
  return response;
}

// The error's text for the development answer, without surrounding white
// space; text that is not UTF-8 cannot be written into JSON and is left out.
std::string development_detail(const std::exception& error) {
  // The text is checked before it is stripped, and text of white space alone counts as empty. Kind
  // K with text " bad size " gives "K: bad size".
  const std::string kind = error_kind_of(error);
  std::string text = error.what();
  if (!core::is_valid_utf8(text)) return kind;
  text = core::strip_text(text);
  return text.empty() ? kind : kind + ": " + text;
}

}  // namespace

Layer exception_layer() {
  return [](HttpRequest& request, const Handler& next) -> HttpResponse {
    try {
      return next(request);
    } catch (const APIError& error) {
      return json_response(error.status_code(), api_error_body(error, request.diagnostic_request_id));
    } catch (const RequestValidationError& error) {
      return json_response(422, validation_error_body(error));
    } catch (const HTTPError& error) {
      return with_headers(json_response(error.status_code(), http_error_body(error)), error);
    }
  };
}

HttpResponse unexpected_error_response(const HttpRequest& request, const std::exception& error,
                                       const UnexpectedErrorOptions& options) {
  const std::string& request_id = request.diagnostic_request_id;
  const std::string kind = error_kind_of(error);
  // Stays empty unless the hook says it captured the report, so the answer never names an id that
  // was not taken.
  std::optional<std::string> occurrence_id;
  try {
    auto hook = options.report_hook ? options.report_hook() : nullptr;
    if (hook && !request.path.starts_with("/api/diagnostics/")) {
      core::Json report = core::Json::object();
      std::string id = core::random_uuid4_text();
      report["occurrence_id"] = id;
      report["occurred_at"] = core::iso_utc_millis(std::chrono::system_clock::now());
      report["phase"] = "local_api";
      report["category"] = "unexpected";
      report["code"] = "unexpected_error";
      report["http_status"] = 500;
      report["request_ids"] = core::Json{{"local", request_id}};
      // The current exception exists only inside a catch block, which is where both calls in
      // unexpected_error_layer stand. The report already holds its own copy of the id, so moving
      // it here is harmless.
      if (hook->capture(report, std::current_exception())) occurrence_id = std::move(id);
    }
  } catch (...) {
    occurrence_id.reset();  // a failing report never changes the answer
  }

  core::Json body = core::Json::object();
  if (options.packaged) {
    // The packaged log line carries the kind and request id but not the failure's text; the
    // development line carries both.
    core::log_error("Kiv internal error " + request_id + ": " + kind);
    body["detail"] = "Kiv encountered an internal error. Copy the diagnostic report from Queue for support.";
    body["code"] = "internal_error";
    body["error_type"] = kind;
    body["request_id"] = request_id;
  } else {
    const std::string detail = development_detail(error);
    core::log_error("internal error in " + request.method + " request " + request_id + ": " + detail);
    body["detail"] = detail;
    body["code"] = "internal_error";
  }
  if (occurrence_id) body["diagnostic_occurrence_id"] = *occurrence_id;
  return json_response(500, core::to_compact_json(body));
}

Layer unexpected_error_layer(UnexpectedErrorOptions options) {
  auto shared = std::make_shared<const UnexpectedErrorOptions>(std::move(options));
  return [shared](HttpRequest& request, const Handler& next) -> HttpResponse {
    try {
      return next(request);
    } catch (const std::exception& error) {
      return unexpected_error_response(request, error, *shared);
    } catch (...) {
      // A thrown value that is no std::exception has no text to read, so this one supplies it. The
      // hook still receives the original.
      const RuntimeError unknown("unknown failure");
      return unexpected_error_response(request, unknown, *shared);
    }
  };
}

}  // namespace tessary::server
