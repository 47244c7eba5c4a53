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
#pragma once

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

}  // namespace tessary::server
