/*
 * Logs the place, sentence and condition text of a broken rule, then aborts; a failing log cannot
 * stop the abort.
 */
#include "core/assert.hpp"

#include <cstdlib>
#include <string>

#include "core/logging.hpp"

namespace tessary::core {

void assertion_failed(const char* condition, const char* message, const char* file, int line) noexcept {
  try {
    log_error(std::string("assertion failed at ") + file + ":" + std::to_string(line) + ": " + message + " (" +
              condition + ")");
  } catch (...) {
  }
  std::abort();
}

}  // namespace tessary::core
