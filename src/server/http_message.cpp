/*
 * Gives requests and responses their body caching and header lookup. A request body comes from an
 * installed reader on first demand and is kept in `body_`, which `body`, `set_body` and
 * `read_body_stream` share, so whichever fills it first decides what later calls see. A response
 * keeps its content type apart from its header list, and the header methods hide that split from
 * callers.
 */
#include "server/http_message.hpp"

#include <algorithm>

#include "core/assert.hpp"
#include "core/text_rules.hpp"
#include "server/api_error.hpp"

namespace tessary::server {

namespace {}  // namespace

bool header_name_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (core::ascii_lower(a[i]) != core::ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view HttpRequest::body(std::uint64_t max_bytes) {
  // A reader that throws leaves `body_` unset, so the next call asks the reader again.
  if (!body_) body_ = body_reader ? body_reader(max_bytes) : Body{};
  // Checked on cached bytes too: after 10 bytes were read, `body(5)` throws 413 while `body(10)`
  // still returns them.
  if (body_->bytes.size() > max_bytes) throw HTTPError(413, std::string("Request body is too large"));
  return body_->bytes;
}

void HttpRequest::set_body(std::string bytes) {
  // The view must point into the shared string, not the parameter, which ends with this call.
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  body_ = Body{*owner, owner};
}

void HttpRequest::read_body_stream(std::uint64_t max_bytes, const BodySink& sink) {
  if (!body_ && body_stream_reader) {
    // Marked read first: a read that fails is not to be tried again.
    body_ = Body{};
    body_stream_reader(max_bytes, sink);
    return;
  }
  // A body already read or set is replayed from memory: 2.5 MiB reaches the sink as 1, 1 and 0.5
  // MiB.
  std::string_view bytes = body(max_bytes);
  while (!bytes.empty()) {
    const std::size_t size = std::min(bytes.size(), BODY_PIECE_BYTES);
    sink(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (header_name_equal(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& entry : headers) count += header_name_equal(entry.first, name) ? 1 : 0;
  return count;
}

bool HttpResponse::has_header(std::string_view name) const { return header(name).has_value(); }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  // An empty field counts as absent, and the search falls through to the list.
  if (header_name_equal(name, "content-type") && !content_type.empty()) return std::string_view(content_type);
  for (const auto& [key, value] : headers) {
    if (header_name_equal(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void HttpResponse::set_header(std::string name, std::string value) {
  // Removal comes first, while `name` still holds its text; the next line moves it away.
  remove_header(name);
  add_header(std::move(name), std::move(value));
}

void HttpResponse::add_header(std::string name, std::string value) {
  // The content type has a field of its own so the server can hand it to the
  // socket library in the one place it expects it.
  if (header_name_equal(name, "content-type")) {
    content_type = std::move(value);
    return;
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::remove_header(std::string_view name) {
  if (header_name_equal(name, "content-type")) content_type.clear();
  // Runs for the content type as well, since `headers` is public and may hold such an entry
  // directly.
  std::erase_if(headers, [&](const auto& entry) { return header_name_equal(entry.first, name); });
}

HttpResponse json_response(int status, std::string json_text) {
  HttpResponse response;
  response.status = status;
  response.content_type = "application/json";
  response.body = std::move(json_text);
  return response;
}

}  // namespace tessary::server
