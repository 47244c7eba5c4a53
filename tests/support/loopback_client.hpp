// loopback_client.hpp — the HTTP client tests and benchmarks talk to a
// service on 127.0.0.1 with.
//
// cpp-httplib's client gives up after 5 s by default, and a loaded machine
// (another test suite beside this one, the first `ffmpeg -version` of a run)
// easily takes longer: `loopback_client` waits CLIENT_TIMEOUT for the
// connection, for each read and for each write. A request that still gets
// no answer comes back as an empty `httplib::Result`, which must never be
// dereferenced: check it first (ASSERT_TRUE), or read it through
// `answer_of` (json_http.hpp), which fails the test and answers status 0.
#pragma once

#include <chrono>

#include <httplib.h>

namespace tessary::test {

inline constexpr std::chrono::seconds CLIENT_TIMEOUT{120};

inline httplib::Client loopback_client(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(CLIENT_TIMEOUT);
  client.set_read_timeout(CLIENT_TIMEOUT);
  client.set_write_timeout(CLIENT_TIMEOUT);
  return client;
}

}  // namespace tessary::test
