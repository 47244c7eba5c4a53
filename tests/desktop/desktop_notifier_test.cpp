#include "desktop/desktop_notifier.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/error.hpp"

extern char** environ;

namespace tessary::desktop {
namespace {

using namespace std::chrono_literals;

struct Call {
  std::string first;
  std::string second;
  bool sound = false;
};

TEST(NativeCompletionNotifier, SettingsDecideDeliveryAndFailuresFallBack) {
  struct Case {
    const char* name;
    NotificationSettings settings;
    bool delivery_accepts;
    bool delivery_throws;
    bool expect_delivery;
    bool expect_fallback;
    bool expect_shown;  // the answer, with a fallback that shows nothing
  };
  const Case cases[] = {
      {"off", {false, true}, true, false, false, false, false},
      {"on with sound", {true, true}, true, false, true, false, true},
      {"on without sound", {true, false}, true, false, true, false, true},
      {"service refused", {true, true}, false, false, true, true, false},
      {"service broke", {true, false}, false, true, true, true, false},
  };
  for (const auto& c : cases) {
    std::vector<Call> deliveries;
    std::vector<Call> fallbacks;
    int reads = 0;
    NativeCompletionNotifier notifier(
        [&] {
          ++reads;
          return c.settings;
        },
        [&](const std::string& title, const std::string& message) {
          fallbacks.push_back({title, message});
          return false;
        },
        [&](const std::string& summary, const std::string& body, bool sound) {
          deliveries.push_back({summary, body, sound});
          if (c.delivery_throws) throw RuntimeError("bus gone");
          return c.delivery_accepts;
        });
    EXPECT_EQ(notifier("Tessary", "Render complete"), c.expect_shown) << c.name;
    notifier("Tessary", "Job failed");
    EXPECT_EQ(reads, 2) << c.name;  // settings are read afresh for every notification
    ASSERT_EQ(deliveries.size(), c.expect_delivery ? 2u : 0u) << c.name;
    if (c.expect_delivery) {
      EXPECT_EQ(deliveries[0].first, "Kiv") << c.name;
      EXPECT_EQ(deliveries[0].second, "Render complete") << c.name;
      EXPECT_EQ(deliveries[1].second, "Job failed") << c.name;
      EXPECT_EQ(deliveries[0].sound, c.settings.notify_sound) << c.name;
    }
    ASSERT_EQ(fallbacks.size(), c.expect_fallback ? 2u : 0u) << c.name;
    if (c.expect_fallback) {
      EXPECT_EQ(fallbacks[0].first, "Tessary");
      EXPECT_EQ(fallbacks[0].second, "Render complete");
    }
  }
}

// With a window, the job's thread only hands the notification to the
// window's loop; the loop delivers it, and its default action presents the
// window. A copy of the notifier (the one the service holds) shares this.
TEST(NativeCompletionNotifier, WithAWindowTheLoopDeliversAndAClickPresentsIt) {
  bool on = true;
  NativeCompletionNotifier notifier(
      [&] {
        return NotificationSettings{on, false};
      },
      [](const std::string&, const std::string&) -> bool {
        ADD_FAILURE() << "no fallback with a window";
        return false;
      });
  const NativeCompletionNotifier service_copy = notifier;
  std::vector<std::function<void()>> posted;
  std::vector<Call> delivered;
  std::function<void()> click;
  int presented = 0;
  notifier.attach([&](std::function<void()> step) { posted.push_back(std::move(step)); }, [&] { ++presented; },
                  [&](const std::string& summary, const std::string& body, bool sound, std::function<void()> action) {
                    delivered.push_back({summary, body, sound});
                    click = std::move(action);
                    return true;
                  });
  EXPECT_TRUE(service_copy("Tessary", "Render complete"));
  EXPECT_TRUE(delivered.empty()) << "nothing is delivered on the job's thread";
  ASSERT_EQ(posted.size(), 1u);
  posted.front()();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, "Kiv");
  EXPECT_EQ(delivered[0].second, "Render complete");
  EXPECT_FALSE(delivered[0].sound);
  EXPECT_EQ(presented, 0);
  ASSERT_TRUE(click);
  click();
  EXPECT_EQ(presented, 1);
  service_copy.activate();
  EXPECT_EQ(presented, 2);
  // A burst wakes the loop once; its one step delivers them all, in order.
  EXPECT_TRUE(service_copy("Tessary", "Job failed"));
  EXPECT_TRUE(service_copy("Tessary", "Render complete"));
  ASSERT_EQ(posted.size(), 2u);
  posted.back()();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[1].second, "Job failed");
  EXPECT_EQ(delivered[2].second, "Render complete");
  // A loop that never turns holds at most 64: the rest are dropped.
  int accepted = 0;
  for (int i = 0; i < 65; ++i) accepted += service_copy("Tessary", "Render complete") ? 1 : 0;
  EXPECT_EQ(accepted, 64);
  EXPECT_EQ(posted.size(), 3u);
  // Off: nothing is handed over at all.
  on = false;
  EXPECT_FALSE(service_copy("Tessary", "Render complete"));
  EXPECT_EQ(posted.size(), 3u);
}

TEST(NativeCompletionNotifier, SettingsErrorsReachTheQueue) {
  NativeCompletionNotifier notifier([]() -> NotificationSettings { throw ValueError("Settings file is invalid"); });
  EXPECT_THROW(notifier("Tessary", "Render complete"), ValueError);
}

// With no session bus at all (a build machine), delivery fails quietly and
// the fallback runs. A child process keeps this process's bus state clean.
TEST(DesktopDelivery, NoSessionBusIsNotAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto empty_runtime = std::filesystem::temp_directory_path() / ("no-bus-" + std::to_string(::getpid()));
        std::filesystem::create_directories(empty_runtime);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("XDG_RUNTIME_DIR", empty_runtime.c_str(), 1);
        bool fell_back = false;
        NativeCompletionNotifier notifier([] { return NotificationSettings{}; },
                                          [&](const std::string&, const std::string&) {
                                            fell_back = true;
                                            return false;
                                          });
        const bool shown = notifier("Tessary", "Render complete");
        std::filesystem::remove_all(empty_runtime);
        std::exit(fell_back && !shown ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A private session bus with a stand-in notification service.
class StandInNotificationService {
 public:
  struct Received {
    std::string app;
    std::string summary;
    std::string body;
    std::string sound_name;
    bool suppress_sound = false;
    std::vector<std::string> actions{};
  };

  // Emits ActionInvoked for notification 1, as a click on it does.
  void invoke_action(const std::string& key) {
    GDBusConnection* connection = nullptr;
    {
      std::lock_guard lock(mutex_);
      connection = connection_;
    }
    if (connection == nullptr) return;
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", 1u, key.c_str()), nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  StandInNotificationService() {
    start_bus();
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return ready_ || !error_.empty(); });
  }

  ~StandInNotificationService() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    // The process-wide session connection must not end the process when the
    // bus goes away below.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

  std::vector<Received> wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  void start_bus() {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
    const int spawned =
        posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ASSERT_EQ(spawned, 0) << "dbus-daemon is required for this test";
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(pipe_fds[0]);
    ASSERT_FALSE(address_.empty());
  }

  static void handle(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* self = static_cast<StandInNotificationService*>(user_data);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar* app = nullptr;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Received received{app, summary, body, "", false};
      GVariantIter iter;
      g_variant_iter_init(&iter, actions);
      const gchar* action = nullptr;
      while (g_variant_iter_next(&iter, "&s", &action)) received.actions.emplace_back(action);
      const gchar* sound = nullptr;
      if (g_variant_lookup(hints, "sound-name", "&s", &sound)) received.sound_name = sound;
      gboolean suppress = FALSE;
      if (g_variant_lookup(hints, "suppress-sound", "b", &suppress)) received.suppress_sound = suppress != FALSE;
      g_variant_unref(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(self->mutex_);
        self->received_.push_back(std::move(received));
      }
      self->changed_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* capabilities[] = {"body", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tessary", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    static const char INTERFACE[] =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>";
    static const GDBusInterfaceVTable VTABLE = {handle, nullptr, nullptr, {}};

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = connection != nullptr ? g_dbus_node_info_new_for_xml(INTERFACE, &error) : nullptr;
    guint registration = 0;
    if (info != nullptr) {
      registration = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                       info->interfaces[0], &VTABLE, this, nullptr, &error);
    }
    if (registration != 0) {
      GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply != nullptr) g_variant_unref(reply);
    }
    {
      std::lock_guard lock(mutex_);
      if (error != nullptr) {
        error_ = error->message;
        g_error_free(error);
      } else {
        loop_ = g_main_loop_new(context, FALSE);
        connection_ = connection;
        ready_ = true;
      }
    }
    changed_.notify_all();
    if (loop_ != nullptr) g_main_loop_run(loop_);

    {
      std::lock_guard lock(mutex_);
      connection_ = nullptr;
    }
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  pid_t daemon_ = 0;
  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string error_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::vector<Received> received_;
};

TEST(DesktopDelivery, ShowsAFreedesktopNotificationWithTheSoundSetting) {
  StandInNotificationService service;
  ASSERT_TRUE(service.ready()) << service.error();
  // Every libnotify call of this process goes to the private bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", service.address().c_str(), 1);

  bool sound = true;
  int fallbacks = 0;
  NativeCompletionNotifier notifier(
      [&] {
        return NotificationSettings{true, sound};
      },
      [&](const std::string&, const std::string&) {
        ++fallbacks;
        return false;
      });
  EXPECT_TRUE(notifier("Tessary", "Render complete"));
  sound = false;
  notifier("Tessary", "Render finished with 2 failed items");

  const auto received = service.wait_for_count(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].app, "Kiv");
  EXPECT_EQ(received[0].summary, "Kiv");
  EXPECT_EQ(received[0].body, "Render complete");
  EXPECT_EQ(received[0].sound_name, "complete");
  EXPECT_FALSE(received[0].suppress_sound);
  EXPECT_EQ(received[1].body, "Render finished with 2 failed items");
  EXPECT_TRUE(received[1].sound_name.empty());
  EXPECT_TRUE(received[1].suppress_sound);
  EXPECT_EQ(fallbacks, 0);

  // With a window: the notification offers its default action, and a click
  // on it (the service's ActionInvoked) reaches the window's loop.
  bool presented = false;
  ASSERT_TRUE(deliver_desktop_notification_with_action("Kiv", "Render complete", true, [&] { presented = true; }));
  const auto offered = service.wait_for_count(3);
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(offered[2].actions, (std::vector<std::string>{"default", "Show Kiv"}));
  EXPECT_TRUE(received[0].actions.empty());
  service.invoke_action("default");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!presented && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(presented);
}

}  // namespace
}  // namespace tessary::desktop
