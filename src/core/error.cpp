/*
 * Turns errno values into typed exceptions and names the kind of a caught one. The message is
 * settled first and the type second, so ENOSPC, EDQUOT and EFBIG get the fixed disk-full sentence
 * but leave through the default case as a plain OSError, with number and file kept.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

#include "core/disk_full.hpp"

namespace tessary {

namespace {

std::string errno_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  // Converting to std::string copies the text before the local buffer disappears.
  return text;
}

}  // namespace

bool is_disk_full_error(int error_number) noexcept {
  return error_number == ENOSPC || error_number == EDQUOT || error_number == EFBIG;
}

void raise_os_error(int error_number, std::string_view what, std::string_view filename) {
  std::string message;
  if (is_disk_full_error(error_number)) {
    message = DISK_FULL_MESSAGE;
  } else {
    message = what;
    message += ": ";
    message += errno_text(error_number);
  }
  std::string file(filename);
  switch (error_number) {
    case ENOENT: throw FileNotFoundError(message, error_number, std::move(file));
    case EACCES:
    case EPERM: throw PermissionError(message, error_number, std::move(file));
    case ETIMEDOUT: throw TimeoutError(message, error_number, std::move(file));
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: throw ConnectionError(message, error_number, std::move(file));
    default: throw OSError(message, error_number, std::move(file));
  }
}

const char* error_kind_of(const std::exception& error) noexcept {
  // The cast checks the dynamic type, so a FileNotFoundError caught as std::exception still
  // answers "FileNotFoundError".
  if (const auto* ours = dynamic_cast<const Error*>(&error)) {
    return ours->kind();
  }
  return "RuntimeError";
}

}  // namespace tessary
