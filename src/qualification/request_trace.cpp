/*
 * Records requests as they pass through one layer of the service's chain. The layer calls `begin`
 * before the inner handler, `started` once that handler has returned a response, and `finished`
 * from the response's `sent` callback. The index returned by `begin` ties the three calls to one
 * entry, which works because entries are never removed or reordered.
 */
#include "qualification/request_trace.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "qualification/launch_probe_context.hpp"
#include "server/application_factory.hpp"

namespace tessary::qualification {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view NOTICE_DECISION_PATH = "/api/diagnostics/decision";

}  // namespace

std::size_t FixtureRequestTrace::begin(std::string path, std::optional<std::string> method) {
  std::lock_guard lock(mutex_);
  TraceEntry entry;
  entry.path = std::move(path);
  entry.method = std::move(method);
  entries_.push_back(std::move(entry));
  // Read under the same lock as the append; otherwise two requests arriving together could both
  // get the index of the later entry.
  return entries_.size() - 1;
}

void FixtureRequestTrace::started(std::size_t index, int status) {
  std::lock_guard lock(mutex_);
  entries_[index].status = status;
}

void FixtureRequestTrace::finished(std::size_t index, Clock::time_point began) {
  // The clock is read before the lock, so waiting for the mutex does not count. The result is
  // rounded to the nearest millisecond: 12.5 becomes 13 and 0.4 becomes 0.
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  std::lock_guard lock(mutex_);
  entries_[index].completed = true;
  entries_[index].duration_ms = static_cast<std::int64_t>(std::llround(ms));
}

server::Layer FixtureRequestTrace::layer() {
  // The returned function owns a share of the trace, and so does each `sent` callback, so an
  // answer that ends late still finds its entry.
  auto self = shared_from_this();
  return [self](server::HttpRequest& request, const server::Handler& next) {
    const Clock::time_point began = Clock::now();
    std::optional<std::string> method;
    if (self->record_methods_ || request.path == NOTICE_DECISION_PATH) method = request.method;
    const std::size_t index = self->begin(request.path, std::move(method));
    // An exception passes outwards untouched: the entry keeps no status.
    server::HttpResponse response = next(request);
    self->started(index, response.status);
    // Completed once the server wrote the last byte, whatever the body kind.
    auto previous = std::move(response.sent);
    // The callback that was already there runs first, so the entry turns complete only after it
    // has returned.
    response.sent = [self, index, began, previous = std::move(previous)] {
      if (previous) previous();
      self->finished(index, began);
    };
    return response;
  };
}

std::size_t FixtureRequestTrace::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<TraceEntry> FixtureRequestTrace::entries(std::size_t start) const {
  std::lock_guard lock(mutex_);
  // A start at or past the end gives an empty list; without this test the iterator below would lie
  // outside the deque.
  if (start >= entries_.size()) return {};
  return {entries_.begin() + static_cast<std::ptrdiff_t>(start), entries_.end()};
}

core::Json FixtureRequestTrace::to_json() const {
  core::Json rows = core::Json::array();
  // `entries()` takes the mutex and returns a copy, so the rows are built without holding it.
  // Taking the lock here as well would deadlock, as the mutex is not recursive.
  for (const TraceEntry& entry : entries()) {
    core::Json row = core::Json::object();
    row["path"] = entry.path;
    if (entry.method) row["method"] = *entry.method;
    row["status"] = entry.status ? core::Json(*entry.status) : core::Json(nullptr);
    row["completed"] = entry.completed;
    if (entry.duration_ms) row["duration_ms"] = *entry.duration_ms;
    rows.push_back(std::move(row));
  }
  return rows;
}

void trace_fixture_requests(server::TessaryApp& app, QualificationRecord& record) {
  // The record and the layer share one trace, so the record reads what the layer writes.
  record.trace = std::make_shared<FixtureRequestTrace>(record.combined_phase.has_value());
  app.application().add_layer_inside_outermost(record.trace->layer());
}

}  // namespace tessary::qualification
