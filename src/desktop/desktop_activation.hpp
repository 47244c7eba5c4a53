// desktop_activation.hpp — a second launch of a profile hands over to the
// running one.
//
// While its window is open, the launcher of a profile holds a name of its
// own on the session bus, made from the profile's support folder
// (`desktop_bus_name`). A second launch of that profile, stopped by the
// instance lock, asks the holder of that name to present its window and
// passes on the packages named on its command line (as absolute paths),
// then ends with status 0. Without a session bus, or when nobody answers
// within the time-out, it keeps the refusal "Kiv is already open for this
// user.".
//
// The name's method runs on the thread whose main loop turned when the
// service was made (the window's main thread).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary::desktop {

inline constexpr std::string_view DESKTOP_BUS_INTERFACE = "dev.kiv.Desktop1";
inline constexpr std::string_view DESKTOP_BUS_PATH = "/dev/kiv/Desktop1";

// "dev.kiv.Desktop1.p<16 hex digits of the folder's digest>".
std::string desktop_bus_name(const std::filesystem::path& support);

class DesktopActivationService {
 public:
  // Holds the name while it lives; `on_activate` gets the packages of a
  // later launch. Raises nothing: without a bus (or when the name is taken)
  // the service simply holds nothing (`held` false).
  DesktopActivationService(const std::filesystem::path& support,
                           std::function<void(const std::vector<std::string>& packages)> on_activate);
  ~DesktopActivationService();
  DesktopActivationService(const DesktopActivationService&) = delete;
  DesktopActivationService& operator=(const DesktopActivationService&) = delete;

  bool held() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// True when the running launcher of the profile answered.
bool activate_existing_desktop(const std::filesystem::path& support, const std::vector<std::string>& packages,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tessary::desktop
