/*
 * Checks the run ids the interface posts and turns an accepted one into a desktop notification. A
 * set answers whether a run was handled, and a queue beside it keeps the order in which ids came,
 * so the oldest is forgotten first. Both change together under the one lock.
 */
#include "server/completion_notifications.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tessary::server {

bool valid_notification_run_id(std::string_view run_id) {
  if (run_id.empty()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(run_id.data());
  // ICU's macro works on 32-bit offsets, so a longer id is clamped here and refused by the
  // comparison that follows.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(run_id.size(), INT32_MAX));
  if (static_cast<std::size_t>(length) != run_id.size()) return false;
  std::int32_t offset = 0;
  std::size_t code_points = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    // U8_NEXT gives a negative value for malformed UTF-8.
    if (c < 0) return false;
    if (++code_points > MAX_NOTIFICATION_RUN_ID_LENGTH) return false;
    if (c == '-' || c == '_' || c == ':' || c == '.') continue;
    if (!u_isalpha(c) && !u_isdigit(c)) return false;
  }
  return true;
}

CompletionNotifications::CompletionNotifications(NotifyOnFinishReader notify_on_finish, jobs::JobNotifier notifier)
    : notify_on_finish_(std::move(notify_on_finish)), notifier_(std::move(notifier)) {}

core::Json CompletionNotifications::dispatch(const std::string& run_id) {
  std::lock_guard guard(lock_);
  if (handled_.contains(run_id)) return {{"status", "already_notified"}};
  if (notify_on_finish_ && !notify_on_finish_()) return {{"status", "disabled"}};
  // Recorded before the notifier runs, so a failed delivery still counts as handled.
  handled_.insert(run_id);
  order_.push_back(run_id);
  if (order_.size() > MAX_REMEMBERED_NOTIFICATION_RUNS) {
    handled_.erase(order_.front());
    order_.pop_front();
  }
  if (!notifier_) return {{"status", "unavailable"}, {"message", NOTIFICATIONS_UNAVAILABLE_MESSAGE}};
  bool shown = false;
  try {
    shown = notifier_(std::string(NOTIFICATION_TITLE), std::string(NOTIFICATION_MESSAGE));
  } catch (...) {
    shown = false;
  }
  if (!shown) return {{"status", "unavailable"}, {"message", NOTIFICATION_NOT_DELIVERED_MESSAGE}};
  return {{"status", "delivered"}};
}

}  // namespace tessary::server
