/*
 * Lets a probe on another thread drive the session's main window: run scripts, read the address,
 * capture a picture, close it and hear about page loads. Each window operation is posted to the
 * main thread, where the window is looked up afresh and tested for being closed. The calls that
 * return a result wait on a shared pending answer for a limited time, so an answer that comes late
 * still has somewhere to go.
 */
#include "desktop/probe_window_adapter.hpp"

#include "desktop/bounded_answer.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/main_context.hpp"
#include "desktop/window/main_window.hpp"

namespace tessary::desktop {

namespace {

// An error takes precedence over any value. A script that gave neither yields JSON null as a
// successful value, and text that does not parse becomes an error carrying the parser's message.
qualification::ProbeOutcome outcome_of(const ScriptOutcome& outcome) {
  if (outcome.error) return {.value = std::nullopt, .error = outcome.error};
  try {
    return {.value = core::parse_json(outcome.json.value_or("null")), .error = std::nullopt};
  } catch (const std::exception& error) {
    return {.value = std::nullopt, .error = std::string(error.what())};
  }
}

// The script must be an expression, and `await` lets it be a promise. The newline before the
// closing parenthesis keeps a trailing line comment, as in "x() // go", from swallowing it.
std::string function_body_of(const std::string& script) { return "return await (" + script + "\n);"; }

}  // namespace

ProbeWindowAdapter::ProbeWindowAdapter(MainWindowSession& session) : session_(session) {}

void ProbeWindowAdapter::loaded() {
  std::vector<std::function<void()>> listeners;
  {
    // The list is copied so that listeners run without the lock, which lets one of them call
    // `on_loaded`. A listener added that way first hears the next load.
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener();
}

void ProbeWindowAdapter::on_loaded(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void ProbeWindowAdapter::evaluate_with_completion(const std::string& script,
                                                  std::function<void(qualification::ProbeOutcome)> done) {
  // The task uses `this`, so the adapter and its session must outlive it. The lambda is mutable so
  // that `done` can be moved on into the script callback; without that it would be copied.
  MainContextDispatcher::post([this, body = function_body_of(script), done = std::move(done)]() mutable {
    DesktopWindow* window = session_.window();
    if (window == nullptr || window->destroyed()) {
      done({.value = std::nullopt, .error = "The native window closed during JavaScript evaluation"});
      return;
    }
    window->call_script(body, [done = std::move(done)](ScriptOutcome outcome) { done(outcome_of(outcome)); });
  });
}

qualification::ProbeOutcome ProbeWindowAdapter::evaluate(const std::string& script, std::chrono::milliseconds limit) {
  auto pending = std::make_shared<BoundedAnswer<qualification::ProbeOutcome>>();
  evaluate_with_completion(script,
                           [pending](qualification::ProbeOutcome outcome) { pending->give(std::move(outcome)); });
  if (auto outcome = pending->wait(limit)) return *outcome;
  return {.value = std::nullopt, .error = "The native window did not answer in time"};
}

// An empty string stands for a missing or closed window and for a timeout alike.
std::string ProbeWindowAdapter::url(std::chrono::milliseconds limit) {
  auto pending = std::make_shared<BoundedAnswer<std::string>>();
  MainContextDispatcher::post([this, pending] {
    DesktopWindow* window = session_.window();
    pending->give(window != nullptr && !window->destroyed() ? window->current_uri() : std::string());
  });
  return pending->wait(limit).value_or(std::string());
}

// Returns without waiting, so the window may still be open afterwards. Without an open window the
// task does nothing.
void ProbeWindowAdapter::destroy() {
  MainContextDispatcher::post([this] {
    DesktopWindow* window = session_.window();
    if (window != nullptr && !window->destroyed()) window->destroy();
  });
}

std::optional<std::string> ProbeWindowAdapter::capture(const std::filesystem::path& path,
                                                       std::chrono::milliseconds limit) {
  // Two optionals are nested: the outer one from `wait` tells whether an answer came in time, the
  // inner one holds the failure text. An empty result from this method therefore means the capture
  // succeeded.
  auto pending = std::make_shared<BoundedAnswer<std::optional<std::string>>>();
  MainContextDispatcher::post([this, pending, path] {
    DesktopWindow* window = session_.window();
    if (window == nullptr || window->destroyed()) {
      pending->give(std::string("The window is closed."));
      return;
    }
    window->capture_window_png(path, [pending](std::optional<std::string> failure) { pending->give(failure); });
  });
  if (auto answer = pending->wait(limit)) return *answer;
  return std::string("The native window did not answer in time");
}

}  // namespace tessary::desktop
