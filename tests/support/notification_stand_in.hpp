// notification_stand_in.hpp — a stand-in freedesktop notification service
// (org.freedesktop.Notifications) served over GDBus on a thread of its own:
// it records every Notify (app, summary, body, sound hints, actions),
// answers it with id 1, and emits ActionInvoked as a click does. It serves
// on a private bus it starts (dbus-daemon) or on a bus already running.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

// Two threads share one object: the test's thread constructs it, waits and emits clicks, while
// serve() owns the D-Bus connection and runs the main loop that dispatches method calls. The
// constructor settles the bus address first, then starts the thread and blocks until serve()
// reports success or an error. Each Notify is appended to a list under the mutex and wakes
// waiters. Destruction runs the other way: loop, thread, then the daemon if one was spawned. A
// client reaches a private bus only through address(), since no environment variable is set here.
extern char** environ;

namespace tessary::test {

class StandInNotificationService {
 public:
  struct Received {
    std::string app;
    std::string summary;
    std::string body;
    // Stays empty when the call carries no string hint "sound-name".
    std::string sound_name;
    bool suppress_sound = false;
    // The flat array as sent, keys and labels alternating: one button {"default", "Open"} gives
    // two entries.
    std::vector<std::string> actions{};
  };

  // Emits ActionInvoked for notification 1 (every Notify is answered with
  // id 1), as a click on it does.
  void invoke_action(const std::string& key) {
    GDBusConnection* connection = nullptr;
    {
      // Only the pointer is read under the lock, so handle() can still record a Notify while the
      // signal is sent. It is null before startup succeeds and once the loop has ended, and the
      // call then does nothing.
      std::lock_guard lock(mutex_);
      connection = connection_;
    }
    if (connection == nullptr) return;
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", 1u, key.c_str()), nullptr);
    // Emitting only queues the message; the flush blocks until it has been written out.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  // On a private bus of its own, or on the bus at `bus_address` (the
  // session's), which it leaves running.
  explicit StandInNotificationService(std::optional<std::string> bus_address = std::nullopt) {
    if (bus_address) {
      address_ = *bus_address;
    } else {
      start_bus();
    }
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // Returns after 30 seconds even if neither came true, so a test checks ready() before relying
    // on the service.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ready_ || !error_.empty(); });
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
    // Stays 0 for a bus that was passed in, which is therefore never signalled. waitpid reaps the
    // child so that no zombie is left.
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

  // Counts from construction, not from the last call: after two notifications, asking for 3 waits
  // for one more and returns all three. On timeout the list is shorter than `count`, so callers
  // check its size.
  std::vector<Received> wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  // A void function of its own because ASSERT macros return from the enclosing function, which a
  // constructor does not allow.
  void start_bus() {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // --nofork keeps the daemon under the spawned pid, the one the destructor signals;
    // --print-address writes the address to stdout, here the pipe.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
    const int spawned =
        posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawnp returns the error number itself. The parent's write end is closed by now, so
    // the read below meets end of file if the daemon exits without printing.
    ASSERT_EQ(spawned, 0) << "dbus-daemon is required for this test";
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(pipe_fds[0]);
    ASSERT_FALSE(address_.empty());
  }

  // Runs on the serve() thread. GDBus checks calls against the introspection XML first, so the
  // argument types match the format below and the last branch is left for CloseNotification, which
  // returns nothing.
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
      // "&s" borrows strings from `parameters`, while "@as" and "@a{sv}" hand over references that
      // are released below, after everything needed has been copied.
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
      // Recorded before the reply goes out, so a client that has its answer can count on the entry
      // being in the list.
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
    // Must precede the registration: GDBus dispatches an object's calls in the context that was
    // thread-default when it was registered.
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
    // Each step runs only if the one before succeeded, so `error` holds the first failure.
    if (registration != 0) {
      GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply != nullptr) g_variant_unref(reply);
    }
    {
      // The loop, connection and ready flag are published together, after the name request; on
      // failure loop_ stays null and the function goes straight to its cleanup.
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
      // Cleared before the connection is closed and released, so later invoke_action calls find
      // null.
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
  // Written only before the thread starts, so it is read without the lock.
  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string error_;
  GMainLoop* loop_ = nullptr;
  // Borrowed: serve() holds the reference and drops it at its end.
  GDBusConnection* connection_ = nullptr;
  std::vector<Received> received_;
};

}  // namespace tessary::test
