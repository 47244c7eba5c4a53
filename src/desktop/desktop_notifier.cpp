#include "desktop/desktop_notifier.hpp"

#include <deque>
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
  return deliver_desktop_notification_with_action(summary, body, sound, {});
}

bool deliver_desktop_notification_with_action(const std::string& summary, const std::string& body, bool sound,
                                              std::function<void()> on_default) noexcept {
  std::lock_guard lock(libnotify_mutex());
  if (!notify_is_initted() && !notify_init(SUMMARY_TITLE)) return false;
  NotifyNotification* notification = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  if (notification == nullptr) return false;
  if (on_default) {
    // The action keeps its callback; the notification lives until the
    // service reports it closed, so a click still finds it.
    notify_notification_add_action(
        notification, "default", "Show Kiv",
        +[](NotifyNotification*, char*, gpointer data) {
          const auto& present = *static_cast<std::function<void()>*>(data);
          if (present) present();
        },
        new std::function<void()>(std::move(on_default)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_signal_connect(notification, "closed",
                     G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }), nullptr);
    g_object_ref(notification);
  }
  if (sound) {
    notify_notification_set_hint(notification, "sound-name", g_variant_new_string("complete"));
  } else {
    notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
  }
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(notification, &error);
  if (error != nullptr) g_error_free(error);
  // Not shown: no "closed" will come for the reference the action kept.
  if (on_default && shown == FALSE) g_object_unref(notification);
  g_object_unref(notification);
  return shown != FALSE;
}

struct NativeCompletionNotifier::Attachment {
  struct Pending {
    std::string message;
    bool sound = false;
  };
  std::mutex lock;
  MainLoopPost post;
  std::function<void()> present;
  ActionDelivery delivery;
  // Notifications waiting for the loop; one drain step is posted for them
  // all, so a burst of ending jobs wakes the loop once.
  std::deque<Pending> pending;
};

namespace {

// Notifications are a courtesy: a loop that does not turn never holds more.
constexpr std::size_t MAX_PENDING_NOTIFICATIONS = 64;

}  // namespace

NativeCompletionNotifier::NativeCompletionNotifier(NotificationSettingsReader settings, jobs::JobNotifier fallback,
                                                   DesktopDelivery delivery)
    : settings_(std::move(settings)),
      fallback_(std::move(fallback)),
      delivery_(delivery ? std::move(delivery) : DesktopDelivery(deliver_desktop_notification)),
      attachment_(std::make_shared<Attachment>()) {}

void NativeCompletionNotifier::attach(MainLoopPost post, std::function<void()> present, ActionDelivery delivery) {
  std::lock_guard hold(attachment_->lock);
  attachment_->post = std::move(post);
  attachment_->present = std::move(present);
  attachment_->delivery = delivery ? std::move(delivery) : ActionDelivery(deliver_desktop_notification_with_action);
}

void NativeCompletionNotifier::activate() const {
  std::function<void()> present;
  {
    std::lock_guard hold(attachment_->lock);
    present = attachment_->present;
  }
  if (present) present();
}

void NativeCompletionNotifier::drain(const std::weak_ptr<Attachment>& weak) {
  const auto held = weak.lock();
  if (!held) return;
  const auto present = [weak] {
    const auto attachment = weak.lock();
    if (!attachment) return;
    std::function<void()> step;
    {
      std::lock_guard hold(attachment->lock);
      step = attachment->present;
    }
    if (step) step();
  };
  while (true) {
    Attachment::Pending next;
    ActionDelivery delivery;
    {
      std::lock_guard hold(held->lock);
      if (held->pending.empty()) return;
      next = std::move(held->pending.front());
      held->pending.pop_front();
      delivery = held->delivery;
    }
    try {
      if (delivery) delivery(SUMMARY_TITLE, next.message, next.sound, present);
    } catch (...) {
    }
  }
}

bool NativeCompletionNotifier::operator()(const std::string& title, const std::string& message) const {
  const NotificationSettings settings = settings_ ? settings_() : NotificationSettings{};
  if (!settings.notify_on_finish) return false;
  MainLoopPost post;
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard hold(attachment_->lock);
    post = attachment_->post;
    if (post && attachment_->pending.size() < MAX_PENDING_NOTIFICATIONS) {
      wake = attachment_->pending.empty();
      attachment_->pending.push_back({message, settings.notify_sound});
      queued = true;
    }
  }
  if (post) {
    // The job's thread only hands the notification over; the loop delivers
    // it, and a click on it presents the window.
    if (wake) post([weak = std::weak_ptr<Attachment>(attachment_)] { drain(weak); });
    return queued;
  }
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
