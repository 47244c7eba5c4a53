/*
 * Streams a job's event log to HTTP clients and passes on their cancel requests. The events
 * handler settles the cursor, the queue and the job first, while it can still answer with an error
 * status, then returns a response whose `produce` callback does the reading and writing later.
 * Each call of that callback sends at most one batch of frames, and the stream, the options and
 * the time of the last write carry over between calls through shared pointers. Both routes look
 * the queue up per request.
 */
#include "server/routes/job_routes.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"

namespace tessary::server {

using core::Json;

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into the caller's text, which must outlive it. Blank text comes back empty:
// `after_cursor` refuses that, while the Last-Event-ID header then counts as not sent.
std::string_view strip_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A whole integer with an optional sign, or nothing.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  // `from_chars` takes a minus sign but no plus sign, so a plus is dropped here: "+7" reads as 7,
  // and a lone "+" becomes empty and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Reading must reach the end of the text: "12a" stops at the "a" and gives nothing. A number too
  // large for 64 bits arrives as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing `after` means 0, while text that is blank or no integer is refused rather than taken
// as 0.
std::int64_t after_cursor(const HttpRequest& request) {
  const auto text = query_value(request.query, "after");
  if (!text) return 0;
  const auto value = parse_integer(strip_spaces(*text));
  if (!value) {
    throw RequestValidationError(
        {ValidationIssue{{"query", "after"}, "Input should be a valid integer", "int_parsing"}});
  }
  if (*value < 0) {
    throw RequestValidationError(
        {ValidationIssue{{"query", "after"}, "Input should be greater than or equal to 0", "greater_than_equal"}});
  }
  return *value;
}

// An unknown job id.
constexpr internal::FailureAnswer JOB_NOT_FOUND{.status = 404,
                                                .code = "job_not_found",
                                                .expected = internal::ExpectedFailures::key,
                                                .message = "Job does not exist"};

// A lookup that was never set and one that finds no queue both answer 503. The returned pointer
// keeps the queue alive while the caller works with it.
std::shared_ptr<jobs::JobQueue> queue_of(const JobRouteOptions& options) {
  auto queue = options.queue ? options.queue() : nullptr;
  if (!queue) throw APIError(503, "service_unavailable", "The service is not running");
  return queue;
}

}  // namespace

// A line break in the name would end the "event:" field early, so only letters, digits and
// underscores pass: "node_done" is kept, "node-done" becomes "message". The kind itself still
// reaches the client unchanged inside the JSON.
std::string event_frame_name(std::string_view kind) {
  if (kind.empty() || kind.size() > 80 || !is_ascii_letter(kind.front())) return "message";
  for (const char c : kind) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return "message";
  }
  return std::string(kind);
}

void append_event_frame(std::string& frames, const jobs::JobEvent& event) {
  // The public object {"sequence", "kind", "data", "created_at"} is written
  // member by member, so its data is never copied into a new object. What
  // the writer refuses leaves `frames` as it was.
  const std::size_t mark = frames.size();
  try {
    const std::string sequence = std::to_string(event.sequence());
    frames += "id: ";
    frames += sequence;
    frames += "\nevent: ";
    frames += event_frame_name(event.kind());
    frames += "\ndata: {\"sequence\":";
    frames += sequence;
    frames += ",\"kind\":";
    core::append_json_string(frames, event.kind(), false);
    frames += ",\"data\":";
    // Data the event already holds as text goes in as it is. It must be JSON on a single line,
    // because a raw line break would end the "data:" field.
    if (const std::string* text = event.data_text()) {
      frames += *text;
    } else {
      frames += core::to_compact_json(event.data());
    }
    frames += ",\"created_at\":";
    core::append_json_float(frames, event.created_at());
    frames += "}\n\n";
  } catch (...) {
    // Cuts away only the half-written frame. The stream callback relies on this: it logs the
    // failure and goes on with the frames gathered before.
    frames.resize(mark);
    throw;
  }
}

std::string encode_event_frame(const jobs::JobEvent& event) {
  std::string frame;
  append_event_frame(frame, event);
  return frame;
}

JobRouteServices job_route_services_of(AppState& state) { return {.jobs = state.jobs}; }

std::function<std::shared_ptr<jobs::JobQueue>()> job_queue_lookup(const RouteServicesSlot& route_services_slot) {
  // The state is asked anew on each call, so a stream notices when the queue is cleared or
  // replaced.
  return [services = route_services_slot.family(&job_route_services_of)]() -> std::shared_ptr<jobs::JobQueue> {
    const auto found = services->find();
    return found ? found->jobs.load() : nullptr;
  };
}

void register_job_routes(Router& router, JobRouteOptions options) {
  // Shared because the stream callback still needs the options after the handler has returned.
  auto shared = std::make_shared<const JobRouteOptions>(std::move(options));

  router.get("/api/jobs/{job_id}/events", [shared](HttpRequest& request) {
    std::int64_t cursor = after_cursor(request);
    if (const auto header = request.header("last-event-id")) {
      const std::string_view text = strip_spaces(*header);
      if (!text.empty()) {
        const auto last = parse_integer(text);
        if (!last) throw APIError(400, "invalid_event_cursor", "Last event id must be an integer");
        // The larger cursor wins: `after=5` with a header of 12 starts from 12, with a header of 3
        // from 5. A negative header changes nothing, since `after` is at least 0.
        cursor = std::max(cursor, *last);
      }
    }
    const auto queue = queue_of(*shared);
    // Opening the stream here lets an unknown job answer 404 before any stream header is sent.
    const auto stream = internal::answer_failures_as(JOB_NOT_FOUND, [&] {
      return std::make_shared<jobs::JobEventStream>(
          queue->events(request.path_params.at("job_id"), cursor, shared->heartbeat_seconds));
    });
    // Held weakly, so that this pointer does not keep a stopped queue alive for as long as a
    // client stays connected.
    std::weak_ptr<jobs::JobQueue> weak_queue = queue;
    // Starts at the clock's epoch, so the first call normally finds the interval long past and
    // writes without waiting.
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>();
    HttpResponse response;
    response.content_type = std::string(EVENT_STREAM_CONTENT_TYPE);
    response.set_header("Cache-Control", "no-cache");
    response.set_header("Connection", "keep-alive");
    response.set_header("X-Accel-Buffering", "no");
    response.open_stream = OpenEndedBody{
        .produce = [stream, weak_queue, shared, last_write](const OpenEndedBody::Write& write,
                                                            const OpenEndedBody::Connected& connected) -> bool {
          try {
            // Right after a write, the events of the next moments are let
            // gather, so a burst reaches the client in a few writes; the
            // run's end cuts the wait short, so its terminal event (and the
            // stream's close) is never held back.
            const auto since = std::chrono::steady_clock::now() - *last_write;
            const auto interval = std::chrono::duration<double>(shared->write_interval_seconds);
            // Waits only for the rest of the interval: 0.5 ms after a write with a 2 ms interval,
            // at most 1.5 ms.
            if (since < interval) stream->wait_while_running(std::chrono::duration<double>(interval - since).count());
            const auto send = [&](const std::string& frames) {
              *last_write = std::chrono::steady_clock::now();
              return write(frames.data(), frames.size());
            };
            const auto keep_reading = [&] {
              if (!connected()) return false;
              const auto current = shared->queue ? shared->queue() : nullptr;
              return current && current == weak_queue.lock();  // the service still runs this queue
            };
            // The events already read from the log go out together, in
            // writes of about EVENT_STREAM_WRITE_BYTES at most.
            std::string frames;
            for (;;) {
              // Checked before `next`, which may block, so that finished frames are not held back
              // while the log is empty. The size is tested after a whole frame was added, so a
              // write can exceed the limit by part of the last frame.
              if (!frames.empty() && (!stream->has_pending() || frames.size() >= EVENT_STREAM_WRITE_BYTES)) {
                return send(frames);
              }
              const auto event = stream->next(keep_reading, shared->wake_seconds);
              // The stream gave no further event. Frames gathered so far still go out; a call that
              // has none returns false.
              if (!event) return frames.empty() ? false : send(frames);
              try {
                append_event_frame(frames, *event);
              } catch (const std::exception& error) {
                core::log_warning(std::string("A job event could not be written to its stream: ") + error.what());
              }
            }
          } catch (const std::exception& error) {
            core::log_warning(std::string("A job event stream ended early: ") + error.what());
            return false;
          } catch (...) {
            return false;
          }
        }};
    return response;
  });

  router.post("/api/jobs/{job_id}/cancel", [shared](HttpRequest& request) {
    const auto queue = queue_of(*shared);
    const std::string& job_id = request.path_params.at("job_id");
    return internal::answer_failures_as(JOB_NOT_FOUND, [&] {
      const bool cancelled = queue->cancel(job_id);
      // Read after the cancel, so the record can show its effect. An unknown id gets the same 404
      // from either call.
      const Json body{{"cancelled", cancelled}, {"job", queue->get(job_id)}};
      return json_response(200, core::to_compact_json(body));
    });
  });
}

}  // namespace tessary::server
