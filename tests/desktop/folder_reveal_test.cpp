// Revealing folders: with no session bus the folder goes to `xdg-open` (a
// fake on PATH that records its arguments) as one argument, never through a
// shell; links and non-folders are refused before anything runs; and the
// live-folder route reveals a granted folder over HTTP through it.
#include "desktop/folder_reveal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "server/app_state.hpp"
#include "sources/live_media_folders.hpp"
#include "support/app_on_loopback.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {
namespace fs = std::filesystem;
using core::Json;

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    // Copied into a string, because the pointer from getenv may no longer hold the old value after
    // setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    // A variable that was unset before is removed again, not left as an empty string, since
    // programs can tell the two apart.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the old value a second time, at the end of its own life.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the uses here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Member order matters: the paths and both environment values are built from temp, so it comes
// first. Destruction runs the other way, restoring the environment before the folder goes.
class FolderRevealTest : public ::testing::Test {
 protected:
  // A fake `xdg-open` that writes its argument count and arguments, one a
  // line, then exits with `status`.
  void install_opener(int status) {
    fs::create_directories(bin);
    // The redirection truncates, so the record holds the last launch only. One argument "/a b"
    // gives the lines "1" and "/a b"; had it been split, the first line would be "2".
    test::spit(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + "'\nexit " +
                                     std::to_string(status) + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  // An empty result means that no opener has written a record. Each line must end in a newline to
  // be counted, and a folder name containing one would come back as two entries.
  std::vector<std::string> recorded() const {
    std::vector<std::string> lines;
    if (!fs::exists(record)) return lines;
    std::string text = test::slurp(record);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  test::TempDir temp{"folder-reveal"};
  fs::path bin = temp / "bin";
  fs::path record = temp / "opened.txt";
  // No session bus: the call must fall back to xdg-open.
  ScopedEnvironment bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-bus").string()};
  // Replaces PATH instead of extending it, so an installed xdg-open cannot be found. Fake scripts
  // must therefore name external programs by full path.
  ScopedEnvironment path{"PATH", bin.string()};
};

TEST_F(FolderRevealTest, HandsTheFolderToXdgOpenAsOneArgument) {
  install_opener(0);
  // A shell would split this name at the spaces and semicolon and expand the $(...) part; passed
  // directly, it stays a single argument.
  const fs::path folder = temp / "a folder; $(touch pwned) 'quoted'";
  fs::create_directories(folder);
  reveal_folder(folder);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", folder.string()}));
  EXPECT_FALSE(fs::exists(temp / "pwned"));
  // A relative name that looks like an option reaches it as an absolute path.
  const fs::path cwd = fs::current_path();
  fs::create_directories(temp / "-h");
  fs::current_path(temp.path());
  reveal_folder("-h");
  // The working directory belongs to the whole process, so it is put back before anything else
  // runs.
  fs::current_path(cwd);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", (temp / "-h").string()}));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(FolderRevealTest, RefusesLinksAndNonFoldersAndReportsAFailingOpener) {
  // A working opener is installed first, so the empty record below shows that the refusals came
  // before any launch, not that there was nothing to launch.
  install_opener(0);
  fs::create_directories(temp / "real");
  // The target is a valid folder, so being a link is the sole ground for refusal.
  fs::create_directory_symlink(temp / "real", temp / "link");
  test::spit(temp / "file.txt", "x");
  struct Case {
    fs::path folder;
    test::Outcome outcome;
  };
  const std::vector<Case> cases = {
      {temp / "link", {"ValueError", "The storage folder cannot be a symbolic link or junction"}},
      {temp / "file.txt", {"ValueError", "The selected folder is unavailable"}},
      {temp / "missing", {"ValueError", "The selected folder is unavailable"}},
  };
  for (const Case& each : cases) EXPECT_EQ(test::outcome_of([&] { reveal_folder(each.folder); }), each.outcome);
  EXPECT_TRUE(recorded().empty());

  // Exit status 3 and a missing program give different messages: the opener ran and failed, or
  // could not be started.
  install_opener(3);
  EXPECT_EQ(test::outcome_of([&] { reveal_folder(temp / "real"); }),
            (test::Outcome{"RuntimeError", "The file manager could not open the folder"}));
  fs::remove(bin / "xdg-open");
  EXPECT_EQ(test::outcome_of([&] { reveal_folder(temp / "real"); }),
            (test::Outcome{"RuntimeError", "The file manager is unavailable"}));
}

// The opener inherits nothing but the standard streams: a file manager it
// starts must not keep the instance lock or the listening socket held after
// the launcher ended, even when they were opened without close-on-exec.
TEST_F(FolderRevealTest, TheOpenerInheritsNoDescriptorButTheStandardStreams) {
  fs::create_directories(bin);
  const fs::path descriptors = temp / "descriptors.txt";
  // The exec makes ls take over the shell's process, so /proc/self/fd shows what the opener itself
  // was given. The full path is needed because PATH holds only the fake opener.
  test::spit(bin / "xdg-open", "#!/bin/sh\nexec /bin/ls -l /proc/self/fd > '" + descriptors.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const fs::path lock_path = temp / "desktop-instance.lock";
  // Opened without O_CLOEXEC, as is the socket below, so an ordinary exec would pass both on. A
  // flock belongs to the open file description, so an inherited descriptor would keep it held
  // after this process closed its own.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  fs::create_directories(temp / "shown");
  reveal_folder(temp / "shown");
  ::close(socket_fd);
  ::close(lock_fd);

  // The listing is complete by now, because reveal_folder waits for the opener's exit status.
  const std::string listing = test::slurp(descriptors);
  ASSERT_FALSE(listing.empty());
  // Finding standard error proves that the listing really shows descriptors; otherwise the two
  // absence checks could pass on unrelated text. Targets are searched instead of entries counted,
  // since ls opens a descriptor of its own to read the directory.
  EXPECT_NE(listing.find(" 2 -> "), std::string::npos) << listing;
  EXPECT_EQ(listing.find("desktop-instance.lock"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

bool accepts_connections(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An overlong path is cut to fit, terminator included, instead of running past the array.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A private session bus (dbus-daemon of our own, ended by its pid) and,
// when asked, a file manager on it that records the folders it was shown.
class PrivateSessionBus {
 public:
  // A bus with no service folders, so nothing is ever activated on it.
  explicit PrivateSessionBus(const fs::path& socket) : address_("unix:path=" + socket.string()) {
    const fs::path config = socket.parent_path() / "bus.conf";
    test::spit(config, "<busconfig><type>session</type><listen>" + address_ +
                           "</listen><auth>EXTERNAL</auth><policy context='default'><allow send_destination='*'/>"
                           "<allow receive_sender='*'/><allow own='*'/></policy></busconfig>\n");
    // If exec fails, the child must leave through _exit: returning would run the rest of the test,
    // and exit would run the parent's handlers, a second time.
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const std::string file = "--config-file=" + config.string();
      // The fixture's PATH holds only the fake opener.
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", file.c_str(), "--nofork", "--nopidfile",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The socket file appears at bind, before the daemon listens: wait until
    // a connection is taken.
    for (int i = 0; i < 6000 && !accepts_connections(socket); ++i) {
      // At most 6000 waits of 10 ms, about 60 seconds. Running out of time is not reported here,
      // so the caller checks for the socket file.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PrivateSessionBus() {
    // The service thread is stopped while its bus still runs. The daemon is then ended and reaped,
    // so it is gone before the fixture removes the folder holding its socket.
    stop_file_manager();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      int status = 0;
      ::waitpid(daemon_, &status, 0);
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

  // Serves org.freedesktop.FileManager1 on its own thread until the bus goes.
  void start_file_manager() {
    // A context of its own, turned by its own thread, lets the service answer while the test
    // thread is blocked inside reveal_folder.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex ready_lock;
    bool ready = false;
    std::condition_variable ready_signal;
    thread_ = std::thread([&, this] {
      // GDBus dispatches an object's method calls in the context that was the thread default at
      // registration, so this push must come first.
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      connection_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (connection_ != nullptr) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowFolders'>"
            "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {&PrivateSessionBus::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // The name is requested after the object is registered, so a caller that finds the name
        // also finds ShowFolders behind it.
        GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
        if (owned != nullptr) g_variant_unref(owned);
      }
      if (error != nullptr) {
        ADD_FAILURE() << "the file manager could not join the bus: " << error->message;
        g_error_free(error);
      }
      {
        std::lock_guard hold(ready_lock);
        // Set even when the connection failed; otherwise the starting thread would wait forever
        // and the recorded failure would never be seen.
        ready = true;
      }
      ready_signal.notify_one();
      g_main_loop_run(loop_);
      if (connection_ != nullptr) g_object_unref(connection_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock hold(ready_lock);
    // The predicate covers a signal sent before the wait began as well as spurious wakeups.
    ready_signal.wait(hold, [&] { return ready; });
  }

  std::vector<std::string> shown() {
    // on_call appends from the service thread, so the list is copied out under the lock.
    std::lock_guard hold(lock_);
    return shown_;
  }

 private:
  // Static because GLib calls it through a plain function pointer; the object comes back as the
  // user data given at registration.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* bus = static_cast<PrivateSessionBus*>(self);
    if (std::string_view(method) == "ShowFolders") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // The iterator is allocated for us and freed below. The "&s" strings are borrowed from the
      // message, so emplace_back makes the lasting copy.
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      while (g_variant_iter_loop(uris, "&s", &uri)) {
        std::lock_guard hold(bus->lock_);
        bus->shown_.emplace_back(uri);
      }
      g_variant_iter_free(uris);
    }
    // Every call is answered, with an empty result, because a caller waiting for a reply would
    // otherwise block until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  void stop_file_manager() {
    // A null loop means the service was never started or has already been stopped. The join comes
    // before the unrefs because the thread still uses the loop and context until it ends.
    if (loop_ == nullptr) return;
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    loop_ = nullptr;
  }

  std::string address_;
  // Stays at -1 when fork fails, and the destructor signals positive pids only.
  pid_t daemon_ = -1;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> shown_;
};

TEST_F(FolderRevealTest, AFileManagerOnTheSessionBusIsAskedFirst) {
  install_opener(0);
  const fs::path folder = temp / "shown folder";
  fs::create_directories(folder);
  PrivateSessionBus session(temp / "bus");
  ASSERT_TRUE(fs::exists(temp / "bus")) << "dbus-daemon did not start";
  // Overrides the fixture's dead address. Declared after the session, it is undone before the bus
  // ends.
  ScopedEnvironment address{"DBUS_SESSION_BUS_ADDRESS", session.address()};

  // A bus without a file manager: xdg-open it is.
  reveal_folder(folder);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", folder.string()}));
  // Removed so that an empty record at the end means xdg-open was not run a second time.
  fs::remove(record);

  session.start_file_manager();
  reveal_folder(folder);
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  // The file manager receives a file URI, not a path, so the space in "shown folder" arrives as
  // %20.
  EXPECT_EQ(session.shown(), std::vector<std::string>{uri});
  g_free(uri);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(FolderRevealTest, TheLiveFolderRouteRevealsTheGrantedFolder) {
  install_opener(0);
  const fs::path parent = temp / "media";
  const fs::path folder = parent / "Shots";
  test::spit_with_parents(folder / "a.png", "a");
  // The server reaches the file manager through this option; passing the real reveal_folder tests
  // the route and the launch together.
  test::AppOnLoopback service{"reveal-route", [](server::AppOptions& options) { options.open_folder = reveal_folder; }};
  const std::string id = service.app->state().live_media_folders->grant(folder)["folder_source"];
  const std::string open = "/api/live-media-folders/" + id + "/open";

  EXPECT_EQ(service.post(open, Json::object()).body, Json({{"opened", true}}));
  // Compared in canonical form, because the temporary folder's own path may contain links that are
  // resolved on the way.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", fs::canonical(folder).string()}));
}

}  // namespace
}  // namespace tessary::desktop
