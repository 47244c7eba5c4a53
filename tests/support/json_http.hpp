// json_http.hpp — requests to a service on a loopback port, read safely.
//
// `answer_of` reads an `httplib::Result` into a plain `HttpAnswer`; a
// request that got no answer (refused, or later than CLIENT_TIMEOUT) fails
// the test and answers status 0, so nothing dereferences an empty result.
// `post_json` and `get_json` send one request on a fresh connection through
// `loopback_client` and answer the status and the parsed body (null when the
// body is empty).
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/loopback_client.hpp"

namespace tessary::test {

struct HttpAnswer {
  int status = 0;
  std::string body;
  httplib::Headers headers;  // names compared without regard to case

  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

inline HttpAnswer answer_of(const httplib::Result& result) {
  if (!result) {
    ADD_FAILURE() << "the service gave no answer: " << httplib::to_string(result.error());
    return {};
  }
  return {result->status, result->body, result->headers};
}

// The answer's body as JSON; a body that is not JSON fails the test and
// reads as null.
inline core::Json json_body_of(const HttpAnswer& answer) {
  try {
    return core::parse_json(answer.body);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not a JSON answer: " << answer.body.substr(0, 300);
    return {};
  }
}

struct JsonAnswer {
  int status = 0;
  core::Json body;
};

inline JsonAnswer json_answer(const httplib::Result& result) {
  const HttpAnswer answer = answer_of(result);
  return {answer.status, answer.body.empty() ? core::Json() : core::parse_json(answer.body)};
}

inline JsonAnswer post_json(int port, const std::string& path, const core::Json& body,
                            const httplib::Headers& headers = {}) {
  auto client = loopback_client(port);
  return json_answer(client.Post(path, headers, core::to_compact_json(body), "application/json"));
}

inline JsonAnswer get_json(int port, const std::string& path) {
  auto client = loopback_client(port);
  return json_answer(client.Get(path));
}

}  // namespace tessary::test
