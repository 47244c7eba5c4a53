/*
 * Lets one process per support folder answer for later launches over the D-Bus session bus. The
 * running side exports an object, then claims a name derived from the folder; a later launch
 * derives the same name and calls Activate on it with its package paths. The handler replies first
 * and then passes the paths to the callback. Both sides must use the same folder spelling, object
 * path and argument types, or the call finds no one.
 */
#include "desktop/desktop_activation.hpp"

#include <gio/gio.h>

#include "core/digest.hpp"
#include "core/logging.hpp"

namespace tessary::desktop {

namespace fs = std::filesystem;

namespace {

// The "as" argument, an array of strings, has to agree with the "(as)" formats used by the handler
// and by the caller below.
constexpr const char* INTROSPECTION = R"XML(<node>
  <interface name="dev.kiv.Desktop1">
    <method name="Activate"><arg type="as" name="packages" direction="in"/></method>
  </interface>
</node>)XML";

// The session bus, or null without one.
GDBusConnection* session_bus() {
  // The connection is shared within the process, and each successful call returns a reference that
  // the caller must drop.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return bus;
}

}  // namespace

std::string desktop_bus_name(const fs::path& support) {
  // The path is normalised as text only: "/a/./b" and "/a/b" give one name, but links are not
  // resolved. The "p" keeps the last element from starting with a digit, which D-Bus forbids in
  // such names.
  return std::string(DESKTOP_BUS_INTERFACE) + ".p" +
         core::sha256_hex(support.lexically_normal().string()).substr(0, 16);
}

struct DesktopActivationService::State {
  std::function<void(const std::vector<std::string>&)> on_activate;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::string name_text;
  bool held = false;
};

DesktopActivationService::DesktopActivationService(
    const fs::path& support, std::function<void(const std::vector<std::string>& packages)> on_activate)
    : state_(std::make_unique<State>()) {
  state_->on_activate = std::move(on_activate);
  state_->bus = session_bus();
  // Each early return leaves a valid object that holds no name; the destructor tests what was set
  // up before undoing it.
  if (state_->bus == nullptr) return;
  state_->node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  static const GDBusInterfaceVTable VTABLE = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto& state = *static_cast<State*>(data);
        std::vector<std::string> packages;
        if (g_strcmp0(method, "Activate") == 0) {
          GVariantIter* iter = nullptr;
          // "(as)" allocates an iterator that must be freed, while "&s" only lends each string, so
          // the text is copied into the vector.
          g_variant_get(parameters, "(as)", &iter);
          const gchar* package = nullptr;
          while (g_variant_iter_next(iter, "&s", &package)) packages.emplace_back(package);
          g_variant_iter_free(iter);
        }
        // Answered before the callback runs, so the other launch does not spend its timeout on
        // this side's work. The reply therefore means received, not handled.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // An exception must not travel through GLib's C frames, so it ends here in the log.
        try {
          if (state.on_activate) state.on_activate(packages);
        } catch (const std::exception& error) {
          core::log_error(std::string("A second launch could not be handed over: ") + error.what());
        }
      },
      nullptr,
      nullptr,
      {}};
  // The object is exported before the name is claimed, so whoever finds the name also finds the
  // object. GIO delivers the calls in the main context that is the default of the thread
  // constructing this service. It gets a bare pointer to the state, which must outlive the
  // registration.
  state_->registration =
      g_dbus_connection_register_object(state_->bus, std::string(DESKTOP_BUS_PATH).c_str(), state_->node->interfaces[0],
                                        &VTABLE, state_.get(), nullptr, nullptr);
  if (state_->registration == 0) return;
  // Asked for at once, so the answer is known before the window shows.
  GError* error = nullptr;
  state_->name_text = desktop_bus_name(support);
  // Without queueing, the bus answers at once: 1 when the name is now ours, 3 when another
  // connection has it. A second service for the same folder in this process shares the connection
  // and gets 4, so it does not count as holder either.
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", state_->name_text.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (reply != nullptr) {
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    state_->held = result == 1; /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */
    g_variant_unref(reply);
  }
}

DesktopActivationService::~DesktopActivationService() {
  if (state_->bus != nullptr) {
    // The name goes with the connection when the process ends; released
    // here, a later launch of the profile finds nobody at once.
    if (state_->held) {
      GVariant* reply = g_dbus_connection_call_sync(
          state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", state_->name_text.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    // Unregistered while the connection and the state still exist, since the handler points into
    // the state.
    if (state_->registration != 0) g_dbus_connection_unregister_object(state_->bus, state_->registration);
    g_object_unref(state_->bus);
  }
  if (state_->node != nullptr) g_dbus_node_info_unref(state_->node);
}

bool DesktopActivationService::held() const noexcept { return state_->held; }

bool activate_existing_desktop(const fs::path& support, const std::vector<std::string>& packages,
                               std::chrono::milliseconds timeout) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return false;
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const std::string& package : packages) {
    std::error_code ignored;
    // The receiving process may have another working directory, so a relative path is resolved
    // here: "x/pack" from "/home" is sent as "/home/x/pack". If that fails, the path goes out as
    // given.
    const fs::path absolute = fs::absolute(package, ignored);
    g_variant_builder_add(&list, "s", (absolute.empty() ? fs::path(package) : absolute).c_str());
  }
  GError* error = nullptr;
  const std::string name = desktop_bus_name(support);
  // Auto-start is off, so a name without an owner gives an error and not a new process. The call
  // also fails on timeout, so false does not prove that the other side received nothing.
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), std::string(DESKTOP_BUS_PATH).c_str(),
                                                std::string(DESKTOP_BUS_INTERFACE).c_str(), "Activate",
                                                g_variant_new("(as)", &list), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                static_cast<gint>(timeout.count()), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (reply != nullptr) g_variant_unref(reply);
  g_object_unref(bus);
  // Only whether the pointer was null matters here; the reply itself was already released.
  return reply != nullptr;
}

}  // namespace tessary::desktop
