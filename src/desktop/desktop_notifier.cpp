#include "desktop/desktop_notifier.hpp"

#include <mutex>

#include <libnotify/notify.h>

namespace tessary::desktop {

namespace {

// The summary line every completion notification carries: the product's name.
constexpr const char* SUMMARY_TITLE = "Kiv";

std::mutex& libnotify_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool deliver_desktop_notification(const std::string& summary, const std::string& body, bool sound) noexcept {
  std::lock_guard lock(libnotify_mutex());
  if (!notify_is_initted() && !notify_init(SUMMARY_TITLE)) return false;
  NotifyNotification* notification = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  if (notification == nullptr) return false;
  if (sound) {
    notify_notification_set_hint(notification, "sound-name", g_variant_new_string("complete"));
  } else {
    notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
  }
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(notification, &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(notification);
  return shown != FALSE;
}

NativeCompletionNotifier::NativeCompletionNotifier(NotificationSettingsReader settings, jobs::JobNotifier fallback,
                                                   DesktopDelivery delivery)
    : settings_(std::move(settings)),
      fallback_(std::move(fallback)),
      delivery_(delivery ? std::move(delivery) : DesktopDelivery(deliver_desktop_notification)) {}

bool NativeCompletionNotifier::operator()(const std::string& title, const std::string& message) const {
  const NotificationSettings settings = settings_ ? settings_() : NotificationSettings{};
  if (!settings.notify_on_finish) return false;
  bool delivered = false;
  try {
    delivered = delivery_(SUMMARY_TITLE, message, settings.notify_sound);
  } catch (...) {
    // A broken notification service is no concern of the job.
  }
  if (!delivered && fallback_) return fallback_(title, message);
  return delivered;
}

}  // namespace tessary::desktop
