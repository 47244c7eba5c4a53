#include "core/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tessary::core {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& installed_sink() {
  static LogSink sink;
  return sink;
}

// Writes the whole text to stderr, retrying interrupted and short writes;
// gives up quietly on any other failure.
void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_default(LogLevel level, std::string_view message) noexcept {
  // One write per line where the line fits, so lines of several threads or
  // processes do not interleave.
  char buffer[1024];
  const std::string_view level_text = log_level_text(level);
  constexpr std::string_view prefix = "tessary: ";
  const std::size_t total = prefix.size() + level_text.size() + 2 + message.size() + 1;
  if (total <= sizeof buffer) {
    char* out = buffer;
    for (const std::string_view part : {prefix, level_text, std::string_view(": "), message, std::string_view("\n")}) {
      for (const char c : part) *out++ = c;
    }
    write_stderr(std::string_view(buffer, total));
    return;
  }
  write_stderr(prefix);
  write_stderr(level_text);
  write_stderr(": ");
  write_stderr(message);
  write_stderr("\n");
}

}  // namespace

std::string_view log_level_text(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  return "error";
}

void log_message(LogLevel level, std::string_view message) noexcept {
  try {
    std::lock_guard lock(sink_mutex());
    const LogSink& sink = installed_sink();
    if (sink) {
      try {
        sink(level, message);
      } catch (...) {
        // A failing sink loses this line, never the caller's work.
      }
      return;
    }
    write_default(level, message);
  } catch (...) {
    // Locking failed: the line is dropped.
  }
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  LogSink previous = std::move(installed_sink());
  installed_sink() = std::move(sink);
  return previous;
}

}  // namespace tessary::core
