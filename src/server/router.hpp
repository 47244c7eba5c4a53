// router.hpp — which handler answers a request.
//
// Routes are (method, path template, handler) triples kept in registration
// order; the first route whose template and method match answers, so a fixed
// path registered before a templated one wins over it. A template is a path
// of "/"-separated segments where a segment "{name}" matches any one
// non-empty segment and gives it, percent-decoded, as the path parameter
// `name`. Matching works on the path as sent, segment by segment, so an
// encoded "/" ("%2F") never splits a segment. HEAD is answered by the GET
// route of a path.
//
// A mount answers every path below a prefix ("/static/"); its handler gets
// the rest of the path, still encoded, and the request keeps no route
// template (mounts are not routes for the diagnostics).
//
// No route: HTTPError 404 {"detail": "Not Found"}; a path whose routes allow
// other methods only: HTTPError 405 {"detail": "Method Not Allowed"} with an
// Allow header. Routes are registered before the server starts and only read
// afterwards, so any number of worker threads may dispatch at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.hpp"

namespace tessary::server {

using RouteHandler = std::function<HttpResponse(HttpRequest&)>;
using MountHandler = std::function<HttpResponse(HttpRequest&, std::string_view rest)>;

// Percent-decodes `text`; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// The last value of the query parameter `name` ("+" read as a space, then
// percent-decoded); nothing when absent. A value with a malformed escape
// reads as "\x01", which no parameter accepts.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

class Router {
 public:
  // TESSARY_ASSERTs a well-formed template: starts with "/", parameter
  // segments are "{name}" with a non-empty name.
  void add(std::string method, std::string path_template, RouteHandler handler);
  void get(std::string path_template, RouteHandler handler) {
    add("GET", std::move(path_template), std::move(handler));
  }
  void post(std::string path_template, RouteHandler handler) {
    add("POST", std::move(path_template), std::move(handler));
  }
  // `prefix` starts and ends with "/"; GET and HEAD only.
  void mount(std::string prefix, MountHandler handler);

  // Routes the request: sets its `route_template` and `path_params` and calls
  // the handler, or throws HTTPError 404 / 405.
  HttpResponse dispatch(HttpRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::string path_template;
    std::vector<std::string> segments;
    std::vector<bool> parameters;  // per segment: a "{name}" segment
    RouteHandler handler;
  };
  struct Mount {
    std::string prefix;
    MountHandler handler;
  };
  std::vector<Route> routes_;
  std::vector<Mount> mounts_;
};

}  // namespace tessary::server
