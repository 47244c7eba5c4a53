// request_body.hpp — reading a route's JSON body.
//
// A JSON body is taken only from a request whose Content-Type is absent or a
// JSON media type ("application/json" or "<type>/<subtype>+json", any
// parameters): a page on another site can send form and plain-text bodies
// without asking the browser's permission, never JSON ones, so refusing the
// other types (forms and multipart uploads among them) keeps such posts from
// reaching a route; they are refused on their headers, before the body is
// read. Failures are `RequestValidationError`s (422) whose entries name the
// body and the reason, never its content. The text goes through the one JSON
// reader with its size and nesting limits, so it must be UTF-8.
//
// The routes, the run admission and the job worker read a member of a body
// (or of any JSON document they were handed) with core's member readers,
// named here too; a route that needs a member refuses its absence or its kind
// with its own message.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_members.hpp"
#include "core/json_text.hpp"
#include "server/http_message.hpp"

namespace tessary::server {

struct JsonBodyOptions {
  // An absent or empty body reads as {} instead of failing as missing.
  bool optional = false;
  std::size_t max_depth = 200;
};

// The body as a JSON object.
core::Json json_object_body(HttpRequest& request, JsonBodyOptions options = {});

// True when `content_type` (a header value) names a JSON media type.
bool is_json_content_type(std::string_view content_type);

// ---- members of a JSON object (the readers of core/json_members.hpp) ------

using core::array_member;
using core::boolean_member;
using core::find_member;
using core::is_true_member;
using core::nonempty_text_member;
using core::object_member;
using core::text_member;
using core::text_or_empty;
using core::trimmed_text_member;

// A query parameter read as a boolean the way form-style clients send it
// ("1", "true", "on", "yes", "t", "y" and their opposites, any case): absent
// is false, any other text a `RequestValidationError` naming the parameter.
bool boolean_query(const HttpRequest& request, std::string_view name);

// ---- typed members and queries ---------------------------------------------
//
// The readers below answer an absent member (or JSON null, or an absent
// query parameter) as nothing and a member of the wrong kind as the
// request-shape error (`RequestValidationError`, 422 "invalid_request"),
// naming the member and the reason but never its value.

// The inclusive range a whole number must lie in.
struct WholeNumberRange {
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};

// A whole number: a JSON integer, or a float without a fractional part (3.0
// reads as 3). Booleans, fractions, texts and anything else are refused, and
// so is a number outside `range`.
std::optional<std::int64_t> whole_number_member(const core::Json& body, std::string_view name,
                                                WholeNumberRange range = {});
// The same for a query parameter: an optional minus sign and decimal digits
// only (surrounding spaces allowed), so "true", "2.5" and "1e3" are refused.
std::optional<std::int64_t> whole_number_query(const HttpRequest& request, std::string_view name,
                                               WholeNumberRange range = {});

// A text member as it is sent (not trimmed).
std::optional<std::string> optional_text_body_member(const core::Json& body, std::string_view name);
// A JSON boolean (no truthy numbers or texts).
std::optional<bool> optional_boolean_body_member(const core::Json& body, std::string_view name);
// A list whose every item is a text.
std::optional<std::vector<std::string>> optional_text_list_body_member(const core::Json& body, std::string_view name);
// A JSON object, copied.
std::optional<core::Json> optional_object_body_member(const core::Json& body, std::string_view name);

}  // namespace tessary::server
