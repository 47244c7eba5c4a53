// request_trace.hpp — the record of every local HTTP request of a
// qualification launch.
//
// The trace is a layer of the service's request chain that sits outside
// every layer the application installs itself but its last-resort error
// layer, so requests the local-only guard or the session checks refuse are
// recorded too. For each request it appends one entry before the request is
// handled (path without query, the method where asked for), sets `status`
// when the answer starts and `completed` with `duration_ms` once the last
// body byte went out, streamed and open-ended answers included. A request
// whose handling raised past every inner layer keeps no status and stays
// incomplete. Bodies, headers, query strings and credentials are never
// recorded.
//
// Entries are appended once and then only updated in place, under one
// mutex: a reader remembers the count before an action, scans from there,
// and tests `completed` before it trusts `status`. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "server/application.hpp"

namespace tessary::server {
class TessaryApp;
}  // namespace tessary::server

namespace tessary::qualification {

struct QualificationRecord;

struct TraceEntry {
  std::string path;
  std::optional<std::string> method;
  std::optional<int> status;
  bool completed = false;
  std::optional<std::int64_t> duration_ms;
};

class FixtureRequestTrace : public std::enable_shared_from_this<FixtureRequestTrace> {
 public:
  // `record_methods`: every entry keeps its method (combined phases); the
  // method of the notice decision's path is kept always.
  explicit FixtureRequestTrace(bool record_methods = false) : record_methods_(record_methods) {}

  // The layer to install just inside the application's last-resort layer;
  // it keeps the trace alive. The trace must be held by a shared pointer.
  server::Layer layer();

  std::size_t size() const;
  // Entries from `start` on, copied.
  std::vector<TraceEntry> entries(std::size_t start = 0) const;
  // The receipt's form: [{path, method?, status, completed, duration_ms?}].
  core::Json to_json() const;

 private:
  std::size_t begin(std::string path, std::optional<std::string> method);
  void started(std::size_t index, int status);
  void finished(std::size_t index, std::chrono::steady_clock::time_point began);

  bool record_methods_;
  mutable std::mutex mutex_;
  // A deque: appending never moves the entries already there while the
  // lock is held.
  std::deque<TraceEntry> entries_;
};

// Installs a trace on `app` and keeps it on the record. Call after the
// application factory returned and before the handler is taken.
void trace_fixture_requests(server::TessaryApp& app, QualificationRecord& record);

}  // namespace tessary::qualification
