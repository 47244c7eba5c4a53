// job_routes.hpp — following and stopping queued jobs over HTTP.
//
// `GET /api/jobs/{job_id}/events` streams a job's event log as server-sent
// events ("text/event-stream") from a cursor: the query `after` (an integer,
// at least 0) raised to a `Last-Event-ID` header a reconnecting browser
// sends. Each event is one frame "id: {sequence}\nevent: {name}\ndata:
// {json}\n\n" with the event's public object as compact JSON; the name is
// the kind when it is a plain identifier, else "message". Frames at hand
// go out together, and a stream writes at most every 2 ms, so a job's burst
// of events reaches the client in a few writes. After a whole
// heartbeat interval without any activity of the queue a "heartbeat" frame
// repeats the cursor. The stream ends after the terminal event, when the
// service stops, and when its client has gone away (looked at each wake-up).
// Cursor and job are checked before the answer starts.
//
// `POST /api/jobs/{job_id}/cancel` asks the queue to cancel and answers its
// verdict with the job's status record.
//
// Threads: each open stream holds one of the server's request threads and
// waits on the queue's condition; nothing is shared between streams.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "jobs/job_queue.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

inline constexpr std::string_view EVENT_STREAM_CONTENT_TYPE = "text/event-stream";
inline constexpr double EVENT_STREAM_HEARTBEAT_SECONDS = 15.0;
// How often a waiting stream looks at its client and the service.
inline constexpr double EVENT_STREAM_WAKE_SECONDS = 0.25;
// Frames already at hand are sent together up to about this many bytes.
inline constexpr std::size_t EVENT_STREAM_WRITE_BYTES = 65'536;
// A stream writes at most this often: the events of a burst gather between
// writes instead of waking the reader once each.
inline constexpr double EVENT_STREAM_WRITE_INTERVAL_SECONDS = 0.002;

struct JobRouteOptions {
  // The queue, or null once the service has stopped.
  std::function<std::shared_ptr<jobs::JobQueue>()> queue;
  double heartbeat_seconds = EVENT_STREAM_HEARTBEAT_SECONDS;
  double wake_seconds = EVENT_STREAM_WAKE_SECONDS;
  double write_interval_seconds = EVENT_STREAM_WRITE_INTERVAL_SECONDS;
};

// The frame's event name: `kind` when it matches [A-Za-z][A-Za-z0-9_]{0,79},
// else "message".
std::string event_frame_name(std::string_view kind);
// One frame; the JSON writer's ValueError for data it refuses.
std::string encode_event_frame(const jobs::JobEvent& event);
// The same frame appended to `frames`, which stays as it was when it raises.
void append_event_frame(std::string& frames, const jobs::JobEvent& event);

struct JobRouteServices {
  // Null before the queue is built and again after a clean shutdown.
  const std::atomic<std::shared_ptr<jobs::JobQueue>>& jobs;
};

JobRouteServices job_route_services_of(AppState& state);

// The queue of `route_services_slot`'s state, for `JobRouteOptions::queue`.
std::function<std::shared_ptr<jobs::JobQueue>()> job_queue_lookup(const RouteServicesSlot& route_services_slot);

void register_job_routes(Router& router, JobRouteOptions options);

}  // namespace tessary::server
