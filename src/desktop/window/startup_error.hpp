// startup_error.hpp — the last-resort message of a launch that failed.
//
// `show_startup_error` always writes the message to stderr, followed by the
// trace of what caused it when given (stderr only: the dialog shows the
// fixed sentences alone); where a display was opened (a window launch) it
// also shows the message in a dialog titled "Kiv" and waits until the user
// dismisses it. Without a display, in a `--no-window`
// launch and in the smoke modes stderr alone carries it. It never raises.
// A qualification run may put its own presenter in its place.
#pragma once

#include <functional>
#include <string_view>

namespace tessary::desktop {

using StartupErrorPresenter = std::function<void(std::string_view message, bool informational, std::string_view trace)>;

void show_startup_error(std::string_view message, bool informational = false, std::string_view trace = {}) noexcept;

// Replaces the presenter (nullptr: the standard one); answers the previous.
StartupErrorPresenter set_startup_error_presenter(StartupErrorPresenter presenter);

// Keeps the dialog out even where a display is open (smoke modes).
void set_startup_error_dialogs_allowed(bool allowed) noexcept;

}  // namespace tessary::desktop
