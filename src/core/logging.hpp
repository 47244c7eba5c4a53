// logging.hpp — the one way a component reports a warning or an error that it
// does not raise.
//
// Libraries never write to stderr themselves: they call `log_message` (or the
// `log_info` / `log_warning` / `log_error` shorthands), which hands the line to the
// installed sink. The default sink writes "tessary: <level>: <message>" to
// stderr with plain write(2) calls; the service installs a sink that routes
// lines into its diagnostics, and tests install one that captures them.
//
// Logging never throws and never blocks a caller on a broken stream: a line
// that cannot be written (stderr closed, a full disk, a failing sink) is
// dropped. Any thread may log; the sink is called under one mutex, so sinks
// see whole lines one at a time and need no locking of their own.
#pragma once

#include <functional>
#include <string_view>

namespace tessary::core {

enum class LogLevel {
  info,     // a step worth knowing about while following a long operation
  warning,  // something went wrong and was worked around; the work goes on
  error,    // something failed and could not be worked around
};

// "info", "warning" or "error".
std::string_view log_level_text(LogLevel level) noexcept;

using LogSink = std::function<void(LogLevel, std::string_view)>;

// Hands one line to the sink. Never throws.
void log_message(LogLevel level, std::string_view message) noexcept;
inline void log_info(std::string_view message) noexcept { log_message(LogLevel::info, message); }
inline void log_warning(std::string_view message) noexcept { log_message(LogLevel::warning, message); }
inline void log_error(std::string_view message) noexcept { log_message(LogLevel::error, message); }

// Installs `sink` (an empty function restores the stderr sink) and returns the
// one it replaced.
LogSink set_log_sink(LogSink sink);

// Installs a sink for the life of a scope and puts the previous one back.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink sink) : previous_(set_log_sink(std::move(sink))) {}
  ~ScopedLogSink() { set_log_sink(std::move(previous_)); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  LogSink previous_;
};

}  // namespace tessary::core
