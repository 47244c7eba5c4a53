#include "desktop/folder_reveal.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "core/error.hpp"
#include "server/routes/upscale_setup_routes.hpp"

extern char** environ;

namespace tessary::desktop {

namespace {

namespace fs = std::filesystem;

// How long a call waits for the file manager's answer or xdg-open's exit.
constexpr int BUS_TIMEOUT_MS = 5000;
constexpr auto OPENER_WAIT = std::chrono::seconds(5);

// Asks the session bus's file manager to show the item (`method`
// "ShowFolders" opens a folder, "ShowItems" shows a file selected in its
// folder); false when there is no bus, no file manager on it, or it refused.
bool show_on_session_bus(const char* method, const fs::path& item) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
  bool shown = false;
  if (uri != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, &error);
    shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
    g_free(uri);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

// Runs `xdg-open <folder>` and answers its exit status, or nothing when it
// is still running after the wait (a reaper thread collects it later).
void open_with_xdg_open(const fs::path& folder) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) throw RuntimeError("The file manager is unavailable");
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // Nothing but the standard streams reaches the opener: a file manager it
  // starts may live far longer than this process, and an inherited
  // descriptor of the instance lock or the listening socket would keep them
  // held after the launcher ended.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attributes);
    throw RuntimeError("The file manager is unavailable");
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string program = "xdg-open";
  std::string argument = folder.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, "xdg-open", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw RuntimeError("The file manager is unavailable");

  const auto deadline = std::chrono::steady_clock::now() + OPENER_WAIT;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) throw RuntimeError("The file manager could not open the folder");
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still busy handing the folder on: let it finish in its own time.
      std::thread([child] {
        int ignored = 0;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw RuntimeError("The file manager could not open the folder");
}

}  // namespace

void reveal_folder(const fs::path& folder) {
  server::check_revealable_folder(folder);
  // Absolute: a file URI needs it, and xdg-open never reads it as an option.
  const fs::path absolute = fs::absolute(folder);
  if (show_on_session_bus("ShowFolders", absolute)) return;
  open_with_xdg_open(absolute);
}

void reveal_file(const fs::path& file) {
  const fs::path absolute = fs::absolute(file);
  if (show_on_session_bus("ShowItems", absolute)) return;
  // Without a file manager on the bus, the folder holding the file opens.
  open_with_xdg_open(absolute.parent_path());
}

}  // namespace tessary::desktop
