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

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tessary::server
