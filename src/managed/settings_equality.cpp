#include "managed/settings_equality.hpp"

#include <nlohmann/json.hpp>

namespace tessary::managed {

bool native_3d_settings_equal(const core::Json& actual, const core::Json& expected) {
  // The project's sameness test already keeps booleans apart from numbers
  // and compares integers with floats by value, at every depth.
  return actual.is_object() && expected.is_object() && core::json_equal(actual, expected);
}

}  // namespace tessary::managed
