// probe_window.hpp — the window a qualification probe drives.
//
// The probes live below the desktop program and cannot see its window
// layer; the launcher hands them this interface over its real window, and
// tests hand them a fake. Every call may come from a probe thread while the
// window runs on its own (GTK) thread, and every wait is bounded: a window
// whose loop has ended answers with an error or nothing, never hangs the
// caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessary::qualification {

// A script's answer: its value, or the page's or the window's error text.
struct ProbeOutcome {
  std::optional<core::Json> value;
  std::optional<std::string> error;
};

class ProbeWindow {
 public:
  virtual ~ProbeWindow() = default;
  // Runs `script` in the page and waits at most `limit` for its value; an
  // error outcome when the window is gone or the time ran out.
  virtual ProbeOutcome evaluate(const std::string& script, std::chrono::milliseconds limit) = 0;
  // Runs `script`; `done` gets its outcome later, on the window's thread,
  // at most once (never when the window went first).
  virtual void evaluate_with_completion(const std::string& script, std::function<void(ProbeOutcome)> done) = 0;
  // The window's current address, waiting at most `limit`; empty when it has
  // none, is gone or did not answer.
  virtual std::string url(std::chrono::milliseconds limit) = 0;
  // `listener` runs on every loaded event, on the window's thread. Call
  // before the window loop starts.
  virtual void on_loaded(std::function<void()> listener) = 0;
  // Closes the window; harmless when it is already gone. Never waits.
  virtual void destroy() = 0;
  // Writes the window (the window alone, not the screen) as PNG to `path`;
  // the error text, or nothing on success.
  virtual std::optional<std::string> capture(const std::filesystem::path& path, std::chrono::milliseconds limit) = 0;
};

}  // namespace tessary::qualification
