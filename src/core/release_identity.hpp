// release_identity.hpp — the names and numbers that identify this release.
//
// The service, the desktop launcher and the packaging read the same constants:
// the product name and version (error bodies, the health answer, the update
// check's user agent, error reports, the account client), the build id
// (health answer, diagnostics journals, feedback reports), the bundle
// identifier and platform minimums of the packages, and the loopback port of
// the desktop launcher. Plain constants; any thread may read them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessary::core {

#define TESSARY_RELEASE_VERSION "1.58.4"

inline constexpr std::string_view APP_NAME = "Kiv";
inline constexpr std::string_view APP_VERSION = TESSARY_RELEASE_VERSION;
inline constexpr std::string_view BUILD_ID = "tessary-" TESSARY_RELEASE_VERSION;
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.quillane.kiv";
inline constexpr std::string_view MACOS_MINIMUM_VERSION = "14.0";
inline constexpr std::string_view WINDOWS_ARCHITECTURE = "x64";
inline constexpr std::uint16_t DESKTOP_PORT = 18757;

#undef TESSARY_RELEASE_VERSION

}  // namespace tessary::core
