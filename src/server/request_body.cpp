#include "server/request_body.hpp"

#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"
#include "server/api_error.hpp"
#include "server/router.hpp"

namespace tessary::server {

namespace {

std::string_view trim_type_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

[[noreturn]] void refuse_body(std::string msg, std::string type) {
  throw RequestValidationError({ValidationIssue{{"body"}, std::move(msg), std::move(type)}});
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  const std::string media = core::ascii_lower(trim_type_blanks(content_type.substr(0, content_type.find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == media.size()) return false;
  if (media == "application/json") return true;
  return media.size() > 5 && media.ends_with("+json") && media.find('/', slash + 1) == std::string::npos;
}

core::Json json_object_body(HttpRequest& request, JsonBodyOptions options) {
  if (request.header_count("content-type") > 1) refuse_body("Content-Type must be given once", "content_type");
  // Refused on its headers alone, before a byte of the body is read.
  const auto content_type = request.header("content-type");
  if (content_type && !is_json_content_type(*content_type)) {
    refuse_body("Content-Type must be application/json", "content_type");
  }
  const std::string_view text = request.body();
  if (text.empty()) {
    if (options.optional) return core::Json::object();
    refuse_body("Field required", "missing");
  }
  core::Json value;
  try {
    value = core::parse_json(text, core::JsonLimits{.max_bytes = text.size() + 1, .max_depth = options.max_depth});
  } catch (const ValueError& error) {
    refuse_body(error.message(), "json_invalid");  // the reader's fixed messages never echo the input
  }
  if (!value.is_object()) refuse_body("Input should be a JSON object", "dict_type");
  return value;
}

bool boolean_query(const HttpRequest& request, std::string_view name) {
  const auto text = query_value(request.query, name);
  if (!text) return false;
  const std::string value = core::ascii_lower(*text);
  if (value == "1" || value == "true" || value == "on" || value == "yes" || value == "t" || value == "y") {
    return true;
  }
  if (value == "0" || value == "false" || value == "off" || value == "no" || value == "f" || value == "n") {
    return false;
  }
  throw RequestValidationError({ValidationIssue{
      {"query", std::string(name)}, "Input should be a valid boolean, unable to interpret input", "bool_parsing"}});
}

}  // namespace tessary::server
