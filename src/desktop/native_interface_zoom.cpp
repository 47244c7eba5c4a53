/*
 * Keeps the window's zoom percent and applies it through a setter supplied by the window. A
 * requested value is normalised, applied on the main thread directly or through a handover the
 * caller waits on, and recorded only when the setter reports success. The percent, the setter and
 * the availability flag share one mutex, which is released while the setter runs.
 */
#include "desktop/native_interface_zoom.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"
#include "desktop/window/main_context.hpp"

namespace tessary::desktop {

namespace {

std::optional<double> number_of(const core::Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return core::float_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string zoom_platform(std::string platform) {
  if (platform.empty()) platform = std::string(core::running_platform());
  // Folds the system's names into one spelling each: "darwin" becomes "macos", "win32" becomes
  // "windows", and others such as "linux" pass unchanged.
  return platform == "darwin" ? "macos" : platform.starts_with("win") ? "windows" : platform;
}

}  // namespace

int normalized_interface_zoom_percent(const core::Json& value, double fallback) {
  std::optional<double> number = number_of(value);
  if (!number || !std::isfinite(*number)) number = std::isfinite(fallback) ? fallback : 100.0;
  const double clamped = std::clamp(*number, double(INTERFACE_ZOOM_MIN), double(INTERFACE_ZOOM_MAX));
  // Adding 0.5 before floor sends halves up: 112.5 / 5 is 22.5, which gives 23 and so 115, while
  // 112 gives 22 and so 110. Both bounds are multiples of the step, so rounding cannot leave the
  // clamped range.
  return static_cast<int>(std::floor(clamped / INTERFACE_ZOOM_STEP + 0.5)) * INTERFACE_ZOOM_STEP;
}

NativeInterfaceZoomController::NativeInterfaceZoomController(const core::Json& initial_percent, std::string platform,
                                                             InterfaceZoomThread thread)
    : platform_(zoom_platform(std::move(platform))),
      thread_(std::move(thread)),
      percent_(normalized_interface_zoom_percent(initial_percent)) {
  if (!thread_.is_current) thread_.is_current = [] { return MainContextDispatcher::on_main_thread(); };
  if (!thread_.post) thread_.post = [](std::function<void()> step) { MainContextDispatcher::post(std::move(step)); };
}

NativeInterfaceZoomController& NativeInterfaceZoomController::attach(InterfaceZoomSetter setter) {
  std::lock_guard hold(lock_);
  setter_ = std::move(setter);
  return *this;
}

int NativeInterfaceZoomController::get_interface_zoom() const {
  std::lock_guard hold(lock_);
  return percent_;
}

core::Json NativeInterfaceZoomController::get_interface_zoom_state() const {
  std::lock_guard hold(lock_);
  // Only a system whose web view this build zooms reports its name.
  const bool supported = platform_ == "linux";
  return {{"available", supported && available_},
          {"platform", supported ? platform_ : std::string("unsupported")},
          {"percent", percent_},
          {"min", INTERFACE_ZOOM_MIN},
          {"max", INTERFACE_ZOOM_MAX},
          {"step", INTERFACE_ZOOM_STEP}};
}

bool NativeInterfaceZoomController::apply_now(int percent) {
  InterfaceZoomSetter setter;
  {
    std::lock_guard hold(lock_);
    // Copied out so that the setter runs without the lock; a setter that asked this controller for
    // its percent would otherwise deadlock on the non-recursive mutex.
    setter = setter_;
  }
  bool applied = false;
  if (setter && platform_ == "linux") {
    try {
      applied = setter(percent / 100.0);
    } catch (const std::exception&) {
      applied = false;
    }
  }
  std::lock_guard hold(lock_);
  available_ = applied;
  // A failed or throwing setter leaves the last percent that took effect, and only the
  // availability changes.
  if (applied) percent_ = percent;
  return applied;
}

bool NativeInterfaceZoomController::apply(int percent) {
  if (thread_.is_current()) return apply_now(percent);
  // The step and this caller share its outcome; a step that runs after the
  // wait ran out finds `cancelled` and leaves the view as the state says.
  struct Handover {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool cancelled = false;
    bool applied = false;
  };
  // Shared ownership keeps the mutex and flags alive for a step that runs after the caller has
  // returned. A cancelled step reads only this object and does not touch the controller.
  auto handover = std::make_shared<Handover>();
  try {
    thread_.post([this, handover, percent] {
      // Held while applying: the waiter either sees the outcome or has
      // cancelled before the step began, never in between.
      std::lock_guard hold(handover->lock);
      if (handover->cancelled) return;
      handover->applied = apply_now(percent);
      handover->done = true;
      handover->finished.notify_all();
    });
  } catch (const std::exception&) {
    std::lock_guard hold(lock_);
    available_ = false;
    return false;
  }
  std::unique_lock wait(handover->lock);
  // Waiting releases the handover lock so the step can take it. If time runs out while the step is
  // applying, the wait must get the lock back first, then finds `done` set and reports the real
  // outcome.
  if (!handover->finished.wait_for(wait, thread_.wait, [&] { return handover->done; })) {
    handover->cancelled = true;
    // Released before the state lock is taken, so this path does not hold both locks; the step
    // takes them in the order handover, then state.
    wait.unlock();
    std::lock_guard hold(lock_);
    available_ = false;
    return false;
  }
  return handover->applied;
}

bool NativeInterfaceZoomController::apply_initial() { return apply(get_interface_zoom()); }

core::Json NativeInterfaceZoomController::set_interface_zoom(const core::Json& value) {
  apply(normalized_interface_zoom_percent(value, get_interface_zoom()));
  return get_interface_zoom_state();
}

}  // namespace tessary::desktop
