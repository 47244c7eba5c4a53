// settings_equality.hpp — the one strict comparison of recomputed settings.
//
// Every settings comparison of the reviewed plan check uses this test: the
// actual value must be an object with exactly the expected keys (compared as
// maps, member order aside), and every value equal with the same
// boolean-ness at every depth, so true never equals 1 and false never 0,
// while 1 equals 1.0. Nested objects (styles, image sizes, colours) compare
// by the same rule. The walk keeps its own stack, so any nesting depth costs
// memory, never call stack.
//
// Pure; any thread may call it.
#pragma once

#include "core/json_text.hpp"

namespace tessary::managed {

bool native_3d_settings_equal(const core::Json& actual, const core::Json& expected);

}  // namespace tessary::managed
