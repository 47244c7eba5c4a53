// json_http.hpp — JSON requests to a service on a loopback port.
//
// `post_json` and `get_json` send one request on a fresh connection to
// 127.0.0.1 and answer the status and the parsed body (null when the body is
// empty; a status of 0 when the request failed).
#pragma once

#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessary::test {

struct JsonAnswer {
  int status = 0;
  core::Json body;
};

inline JsonAnswer json_answer(const httplib::Result& result) {
  if (!result) return {};
  return {result->status, result->body.empty() ? core::Json() : core::parse_json(result->body)};
}

inline JsonAnswer post_json(int port, const std::string& path, const core::Json& body,
                            const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", port);
  return json_answer(client.Post(path, headers, core::to_compact_json(body), "application/json"));
}

inline JsonAnswer get_json(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  return json_answer(client.Get(path));
}

}  // namespace tessary::test
