#include "core/error.hpp"

#include <cerrno>
#include <cstring>

namespace tessary {

namespace {

std::string errno_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return text;
}

}  // namespace

void raise_os_error(int error_number, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += errno_text(error_number);
  switch (error_number) {
    case ENOENT:
      throw FileNotFoundError(message, error_number);
    case EACCES:
    case EPERM:
      throw PermissionError(message, error_number);
    case ETIMEDOUT:
      throw TimeoutError(message, error_number);
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      throw ConnectionError(message, error_number);
    default:
      throw OSError(message, error_number);
  }
}

const char* error_kind_of(const std::exception& error) noexcept {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) {
    return ours->kind();
  }
  return "RuntimeError";
}

}  // namespace tessary
