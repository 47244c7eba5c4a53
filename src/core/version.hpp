// version.hpp — the application's release version.
#pragma once

namespace tessary::core {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace tessary::core
