/*
 * Reports a failure through a replaceable presenter, or by default on stderr and then in a dialog
 * when one is allowed. The mutex guards the replacement and the dialog flag is atomic, so both can
 * be changed from any thread.
 */
#include "desktop/window/startup_error.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "desktop/window/desktop_window.hpp"

namespace tessary::desktop {
namespace {

std::atomic<bool> dialogs_allowed{true};
std::mutex presenter_mutex;
StartupErrorPresenter replacement;

void standard_presenter(std::string_view message, bool informational, std::string_view trace) {
  // The explicit length is needed because a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  if (!trace.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(trace.size()), trace.data());
  std::fflush(stderr);
  if (dialogs_allowed && display_open()) show_message_dialog(message, informational);
}

}  // namespace

void show_startup_error(std::string_view message, bool informational, std::string_view trace) noexcept {
  try {
    StartupErrorPresenter presenter;
    {
      // The presenter is copied under the lock and called after its release, so it may itself call
      // `set_startup_error_presenter` without deadlocking.
      std::lock_guard lock(presenter_mutex);
      presenter = replacement;
    }
    if (presenter) {
      presenter(message, informational, trace);
    } else {
      standard_presenter(message, informational, trace);
    }
  } catch (...) {
  }
}

StartupErrorPresenter set_startup_error_presenter(StartupErrorPresenter presenter) {
  std::lock_guard lock(presenter_mutex);
  std::swap(replacement, presenter);
  return presenter;
}

void set_startup_error_dialogs_allowed(bool allowed) noexcept { dialogs_allowed = allowed; }

}  // namespace tessary::desktop
