// settings_error.hpp — the error every settings rule raises.
//
// A setting's value is refused either because it is not acceptable (an
// invalid value: out of range, not an allowed choice, a malformed map) or
// because it has the wrong kind altogether (a text where a boolean belongs).
// Callers treat both alike and show the message, which is a finished
// user-facing sentence. The kind name recorded in journals and error bodies is
// "ValueError" for an invalid value and "TypeError" for a wrong kind; in C++
// both are caught as `SettingsError` (a ValueError).
//
// Immutable once thrown; any thread may raise one.
#pragma once

#include <string>

#include "core/error.hpp"

namespace tessary::settings {

class SettingsError : public ValueError {
 public:
  enum class Reason { invalid_value, wrong_kind };

  explicit SettingsError(const std::string& message, Reason reason = Reason::invalid_value)
      : ValueError(message), reason_(reason) {}

  Reason reason() const noexcept { return reason_; }
  bool wrong_kind() const noexcept { return reason_ == Reason::wrong_kind; }
  const char* kind() const noexcept override { return wrong_kind() ? "TypeError" : "ValueError"; }

 private:
  Reason reason_;
};

// Shorthands for the two reasons.
[[noreturn]] inline void raise_invalid_setting(const std::string& message) {
  throw SettingsError(message, SettingsError::Reason::invalid_value);
}
[[noreturn]] inline void raise_setting_kind(const std::string& message) {
  throw SettingsError(message, SettingsError::Reason::wrong_kind);
}

}  // namespace tessary::settings
