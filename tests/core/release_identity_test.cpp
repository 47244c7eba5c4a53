#include "core/release_identity.hpp"

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

// The build takes its project version from the release identity; the program,
// the health answer and the reports all read APP_VERSION.
TEST(ReleaseIdentity, TheBuildAndTheProgramShareOneVersion) {
  EXPECT_EQ(APP_VERSION, TESSARY_PROJECT_VERSION);
  EXPECT_EQ(BUILD_ID, std::string("tessary-") + TESSARY_PROJECT_VERSION);
}

}  // namespace
}  // namespace tessary::core
