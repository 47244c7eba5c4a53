// completion_notifications.hpp — one desktop notification per finished run,
// asked for by the interface.
//
// The interface posts a run id when it has shown a run's result; the
// dispatcher notifies through the same channel as the job queue, at most once
// per run id within the last 2048 it handled, whatever the interface retries.
// A failed delivery is not tried again. While `notify_on_finish` is off the
// run id is not remembered, so switching the setting on lets it through.
//
// Threads: `dispatch` may be called from any thread; dispatches are
// serialised by the dispatcher's mutex, the notifier call included.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/json_text.hpp"
#include "jobs/job_queue.hpp"

namespace tessary::server {

inline constexpr std::size_t MAX_REMEMBERED_NOTIFICATION_RUNS = 2048;
inline constexpr std::size_t MAX_NOTIFICATION_RUN_ID_LENGTH = 128;
inline constexpr std::string_view NOTIFICATION_TITLE = "Kiv";
inline constexpr std::string_view NOTIFICATION_MESSAGE = "Render complete";
inline constexpr std::string_view NOTIFICATIONS_UNAVAILABLE_MESSAGE =
    "Completion notifications are unavailable in this session.";
inline constexpr std::string_view NOTIFICATION_NOT_DELIVERED_MESSAGE =
    "The result was saved, but the completion notification could not be delivered. Check notification "
    "permissions for Kiv.";

// True for a non-empty id of at most 128 code points, each a Unicode letter
// or decimal digit or one of "-", "_", ":", ".".
bool valid_notification_run_id(std::string_view run_id);

// Whether `notify_on_finish` is on, read afresh at each dispatch.
using NotifyOnFinishReader = std::function<bool()>;

class CompletionNotifications {
 public:
  // An empty notifier answers "unavailable" for every enabled dispatch.
  CompletionNotifications(NotifyOnFinishReader notify_on_finish, jobs::JobNotifier notifier);

  // {"status": "already_notified" | "disabled" | "unavailable" (with
  // "message") | "delivered"}. `run_id` must be valid.
  core::Json dispatch(const std::string& run_id);

 private:
  NotifyOnFinishReader notify_on_finish_;
  jobs::JobNotifier notifier_;
  std::mutex lock_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> handled_;
};

}  // namespace tessary::server
