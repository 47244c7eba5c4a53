// desktop_notifier.hpp — the desktop's completion notification for finished jobs.
//
// The job queue calls its notifier with a title and a message when a job
// ends. `NativeCompletionNotifier` is the notifier the desktop launcher hands
// through the service to the queue: it re-reads the settings at every call,
// does nothing while `notify_on_finish` is off, and otherwise shows a
// freedesktop notification titled "Kiv" with the message, with the
// "complete" event sound when `notify_sound` is on and the sound suppressed
// when it is off.
//
// A notification is a courtesy, never part of the job: when the desktop has
// no notification service (no session bus, as on a build machine, or no
// notification daemon) delivery simply fails and the notifier hands the
// title and message to its fallback, when one is given. Only what the
// settings reader or the fallback raise
// reaches the queue (as a "notification_error" event).
//
// Delivery goes through libnotify, serialised by one process-wide lock
// (libnotify keeps global state); any thread may call the notifier.
//
// Once a window is attached (`attach`), delivery is handed to the window's
// main loop instead of running on the job's thread, so no job waits on the
// session bus; the notification's default action (a click on it) presents
// the window (`activate`). Copies of a notifier share their attachment.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jobs/job_queue.hpp"

namespace tessary::desktop {

// The two settings the notifier reads, loaded afresh for each notification.
struct NotificationSettings {
  bool notify_on_finish = true;
  bool notify_sound = true;
};
using NotificationSettingsReader = std::function<NotificationSettings()>;

// Shows one notification; answers whether the desktop accepted it.
using DesktopDelivery = std::function<bool(const std::string& summary, const std::string& body, bool sound)>;

// Delivery through the session bus's notification service; false (never an
// error) when there is no bus, no service, or the service refused. With
// `on_default`, the notification offers the "default" action, which calls it
// on the main loop (that loop must run for the click to arrive).
bool deliver_desktop_notification(const std::string& summary, const std::string& body, bool sound) noexcept;
bool deliver_desktop_notification_with_action(const std::string& summary, const std::string& body, bool sound,
                                              std::function<void()> on_default) noexcept;

// Delivery with a default action; defaults to
// `deliver_desktop_notification_with_action`.
using ActionDelivery = std::function<bool(const std::string& summary, const std::string& body, bool sound,
                                          std::function<void()> on_default)>;
// Runs a step on the window's main loop without waiting for it.
using MainLoopPost = std::function<void(std::function<void()>)>;

class NativeCompletionNotifier {
 public:
  // `delivery` defaults to `deliver_desktop_notification`.
  explicit NativeCompletionNotifier(NotificationSettingsReader settings, jobs::JobNotifier fallback = {},
                                    DesktopDelivery delivery = {});

  // Whether the notification was shown (by the desktop or the fallback);
  // false while notifications are off.
  // With a window attached: true once the delivery was handed to its loop.
  bool operator()(const std::string& title, const std::string& message) const;

  // Delivers through the window's loop from now on; `present` brings the
  // window forward (run on that loop).
  void attach(MainLoopPost post, std::function<void()> present, ActionDelivery delivery = {});
  // Brings the attached window forward; nothing without one.
  void activate() const;

 private:
  struct Attachment;
  // Delivers what waits for the loop, oldest first.
  static void drain(const std::weak_ptr<Attachment>& attachment);

  NotificationSettingsReader settings_;
  jobs::JobNotifier fallback_;
  DesktopDelivery delivery_;
  std::shared_ptr<Attachment> attachment_;
};

}  // namespace tessary::desktop
