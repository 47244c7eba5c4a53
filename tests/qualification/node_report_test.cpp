// The node report's checks that need no running service: the memory guard
// against its controlled figure, and the retired libraries in a package.
#include "qualification/node_report.hpp"

#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "imaging/canvas_guard.hpp"
#include "support/test_support.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using core::Json;

TEST(NodeReport, TheMemoryGuardIsReadTwiceAgainstEightGigabytesAndTheRealFigureComesBack) {
  const Json report = packaged_canvas_memory_guard_report();
  EXPECT_EQ(report["ok"], true);
  EXPECT_FALSE(report["dependency_version"].get<std::string>().empty());
  // This is 8 times 1024 cubed, the same figure the refusal below words as 8.0 GB.
  EXPECT_EQ(report["available_bytes"], 8589934592);
  EXPECT_EQ(report["memory_reads"], 2);
  EXPECT_EQ(report["accepted_tile_count"], 2);
  const std::string message = report["rejected_message"];
  // That size is 153.6 billion pixels, which exceeds 8 GB even at one byte a pixel.
  EXPECT_TRUE(message.starts_with("The result would be 480000x320000 pixels")) << message;
  EXPECT_NE(message.find("only 8.0 GB is free"), std::string::npos) << message;
  // Afterwards the guard reads the system again, on this thread and others.
  const auto here = imaging::guard_memory_bytes();
  // The async policy forces a second thread. A deferred call would run inside get() on this thread
  // and show nothing about the others.
  const auto elsewhere = std::async(std::launch::async, [] { return imaging::guard_memory_bytes(); }).get();
  // Both readings are optional, and the next line dereferences one.
  ASSERT_TRUE(here && elsewhere);
  // The controlled figure must be gone; a real reading is told from it by not being that exact
  // byte count.
  EXPECT_NE(*here, 8589934592u);
}

TEST(NodeReport, RetiredLibrariesAreFoundByTheirModulesAndTheirRecords) {
  test::TempDir dir;
  // Holds a plugin and a licence of other libraries, so the report passes on a filled tree, not on
  // an empty one.
  const fs::path clean = dir / "clean";
  test::spit_with_parents(clean / "external_plugins" / "pose" / "pose.so", "x");
  test::spit_with_parents(clean / "licenses" / "opencv.LICENSE", "x");
  EXPECT_EQ(packaged_excluded_dependency_report(clean),
            Json::parse(R"({"ok": true, "checks": {"diffusers": {"module_absent": true, "metadata_absent": true},
                                                  "accelerate": {"module_absent": true, "metadata_absent": true}}})"));

  // Each library leaves a different trace, a module folder for diffusers and a dist-info record
  // for accelerate, so each must turn its own check false and leave the other three true.
  const fs::path stale = dir / "stale";
  test::spit_with_parents(stale / "external_plugins" / "sdxl" / "diffusers" / "__init__.py", "x");
  test::spit_with_parents(stale / "licenses" / "accelerate-0.27.2.dist-info" / "METADATA", "x");
  EXPECT_EQ(packaged_excluded_dependency_report(stale),
            Json::parse(R"({"ok": false, "checks": {"diffusers": {"module_absent": false, "metadata_absent": true},
                                                   "accelerate": {"module_absent": true, "metadata_absent": false}}})"));

  // A link out of the tree is not followed.
  const fs::path linked = dir / "linked";
  fs::create_directories(linked / "external_plugins");
  // The link leads to the folder that holds the diffusers module above. Following it would turn
  // the report false.
  fs::create_directory_symlink(stale / "external_plugins" / "sdxl", linked / "external_plugins" / "elsewhere");
  EXPECT_EQ(packaged_excluded_dependency_report(linked)["ok"], true);
}

}  // namespace
}  // namespace tessary::qualification
