/*
 * Matches a request path against the registered routes segment by segment, then against the
 * mounts, and calls the first handler that fits. Registration cuts templates up with the same
 * splitter that dispatch uses on paths, so the two line up by index. Methods that a matching path
 * refuses are gathered on the way, which decides between a 405 and a 404 at the end. Query strings
 * are parsed separately, with the same percent decoding.
 */
#include "server/router.hpp"

#include "core/assert.hpp"
#include "server/api_error.hpp"

namespace tessary::server {

namespace {

// The path must start with "/", which both callers ensure. Empty segments are kept: "/" gives one
// empty segment and "/a/" gives "a" and an empty one, so a trailing slash makes a different path.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 1;  // after the leading "/"
  while (true) {
    const auto end = path.find('/', start);
    segments.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

// The size test rules out "{}", which has no name; `add` then refuses it because it still contains
// a brace.
bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool method_matches(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

// "%2F" becomes 2 * 16 + 15 = 47, the "/" character. An escape cut short, such as "%4" at the end,
// or one with a non-hex digit fails the whole text. A "+" is left as it is.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

void Router::add(std::string method, std::string path_template, RouteHandler handler) {
  TESSARY_ASSERT(!path_template.empty() && path_template.front() == '/', "a route template starts with /");
  TESSARY_ASSERT(handler, "a route has a handler");
  Route route{std::move(method), std::move(path_template), {}, {}, std::move(handler)};
  // Reads the template from `route`, since the argument has already been moved from. The segments
  // are stored as copies because the views would not survive the move of `route` into the list.
  for (const auto segment : split_segments(route.path_template)) {
    TESSARY_ASSERT(segment.find('{') == std::string_view::npos || is_parameter(segment),
                   "a parameter segment is {name}");
    const bool parameter = is_parameter(segment);
    // A parameter segment keeps its name only.
    route.segments.emplace_back(parameter ? segment.substr(1, segment.size() - 2) : segment);
    route.parameters.push_back(parameter);
  }
  routes_.push_back(std::move(route));
}

void Router::mount(std::string prefix, MountHandler handler) {
  TESSARY_ASSERT(prefix.size() >= 2 && prefix.front() == '/' && prefix.back() == '/',
                 "a mount prefix starts and ends with /");
  TESSARY_ASSERT(handler, "a route has a handler");
  mounts_.push_back(Mount{std::move(prefix), std::move(handler)});
}

HttpResponse Router::dispatch(HttpRequest& request) const {
  request.route_template.clear();
  request.path_params.clear();
  const std::string_view path = request.path;
  std::string allowed;
  if (!path.empty() && path.front() == '/') {
    // The path's segments are decoded once for every route; a malformed
    // escape in any of them matches no route.
    std::vector<std::string> decoded;
    bool decodable = true;
    for (const auto segment : split_segments(path)) {
      auto text = percent_decode(segment);
      if (!text) {
        decodable = false;
        break;
      }
      decoded.push_back(std::move(*text));
    }
    for (const auto& route : routes_) {
      if (!decodable) break;
      if (route.segments.size() != decoded.size()) continue;
      bool matched = true;
      for (std::size_t i = 0; i < decoded.size() && matched; ++i) {
        // Fixed segments are compared with the decoded text, so templates are written unescaped.
        // For "/items/{id}", the path "/items/a%2Fb" still has two segments and gives "a/b", while
        // "/items/" does not match because the parameter would be empty.
        matched = route.parameters[i] ? !decoded[i].empty() : decoded[i] == route.segments[i];
      }
      if (!matched) continue;
      // A wrong method does not end the search, since a later route or a mount may accept the same
      // path. The method is only noted for the Allow header, once for each name.
      if (!method_matches(route.method, request.method)) {
        if (allowed.find(route.method) == std::string::npos) {
          if (!allowed.empty()) allowed += ", ";
          allowed += route.method;
        }
        continue;
      }
      request.route_template = route.path_template;
      for (std::size_t i = 0; i < decoded.size(); ++i) {
        // Moving the decoded text out is fine here because the handler's answer is returned
        // straight away and no other route is tried.
        if (route.parameters[i]) request.path_params.emplace(route.segments[i], std::move(decoded[i]));
      }
      return route.handler(request);
    }
    // Mounts are tried only after every route has failed, and they compare the raw path, so one
    // can still answer a path whose escapes are malformed.
    for (const auto& mount : mounts_) {
      if (path.substr(0, mount.prefix.size()) != mount.prefix) continue;
      if (request.method != "GET" && request.method != "HEAD") {
        if (allowed.empty()) allowed = "GET, HEAD";
        continue;
      }
      return mount.handler(request, path.substr(mount.prefix.size()));
    }
  }
  if (!allowed.empty()) {
    HTTPError error(405, std::string("Method Not Allowed"));
    error.add_header("Allow", allowed);
    throw error;
  }
  throw HTTPError(404, std::string("Not Found"));
}

// The loop runs to the end, so with "a=1&a=2" the value of "a" is "2". A name without "=" counts
// as present with an empty value.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    std::string raw_key(pair.substr(0, eq));
    std::string raw_value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    for (auto* part : {&raw_key, &raw_value}) {
      for (char& c : *part) {
        // Done before decoding, so an encoded plus survives: "a%2Bb+c" becomes "a+b c".
        if (c == '+') c = ' ';
      }
    }
    const auto key = percent_decode(raw_key);
    // A pair whose name cannot be decoded is skipped, whereas a malformed value still counts as
    // found and replaces an earlier one.
    if (!key || *key != name) continue;
    const auto value = percent_decode(raw_value);
    found = value ? *value : std::string("\x01");  // a malformed escape is no integer
  }
  return found;
}

}  // namespace tessary::server
