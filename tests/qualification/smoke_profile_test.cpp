// The isolated smoke profile: its settings written once, the packaged
// plug-ins merged, and roots that are not folders refused.
#include "qualification/smoke_profile.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;

TEST(SmokeProfile, SettingsAreWrittenOnceAndThePackagedPluginsMergedEachTime) {
  test::TempDir dir;
  const fs::path packaged = dir / "external_plugins";
  // The plug-in sits one folder down, so the merge has to recurse to bring it over.
  test::spit_with_parents(packaged / "pose" / "pose.so", "v1");
  // The link's target lies outside the packaged folder, so a merge that followed links would pull
  // a foreign file into the profile.
  fs::create_symlink("/etc/passwd", packaged / "linked.so");
  const fs::path root = dir / "smoke";

  // The root does not exist yet: the call has to create it, along with the data folder it returns.
  const fs::path data = prepare_smoke_profile(root, packaged);
  EXPECT_EQ(data, root / "Tessary Data");
  const core::Json config = core::parse_json(test::slurp(data / "config.json"));
  EXPECT_EQ(config["default_output_dir"], (root / "Exports").string());
  EXPECT_EQ(config["notify_on_finish"], false);
  EXPECT_EQ(config["notify_sound"], false);
  EXPECT_EQ(test::slurp(data / "plugins" / "pose" / "pose.so"), "v1");
  // symlink_status looks at the entry itself, so the check fails for a copied link as well as for
  // a copy of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "plugins" / "linked.so")));
  EXPECT_EQ(smoke_support_root(root), root / "Desktop Support");

  // A second run keeps the settings it finds and merges the plug-ins again.
  test::spit(data / "config.json", R"({"notify_sound": true})");
  // This file has no packaged counterpart, so its survival shows that the merge replaces and adds
  // but does not clear the folder.
  test::spit(data / "plugins" / "mine.so", "own");
  test::spit(packaged / "pose" / "pose.so", "v2");
  EXPECT_EQ(prepare_smoke_profile(root, packaged), data);
  // Compared as raw text: the keys absent from this file, such as default_output_dir, must not be
  // filled in either.
  EXPECT_EQ(test::slurp(data / "config.json"), R"({"notify_sound": true})");
  EXPECT_EQ(test::slurp(data / "plugins" / "pose" / "pose.so"), "v2");
  EXPECT_EQ(test::slurp(data / "plugins" / "mine.so"), "own");

  // No packaged plug-in folder: nothing to merge.
  EXPECT_EQ(prepare_smoke_profile(dir / "other", dir / "absent"), dir / "other" / "Tessary Data");
  EXPECT_FALSE(fs::exists(dir / "other" / "Tessary Data" / "plugins"));
}

TEST(SmokeProfile, ARootThatIsNotAFolderIsRefused) {
  test::TempDir dir;
  test::spit(dir / "file", "x");
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "linked");
  fs::create_directory(dir / "data-file");
  test::spit(dir / "data-file" / "Tessary Data", "x");
  // "linked" points at a real folder and is still refused, and "data-file" is a real folder whose
  // "Tessary Data" entry is a plain file.
  for (const char* name : {"file", "linked", "data-file"}) {
    const auto refused = test::outcome_of([&] { prepare_smoke_profile(dir / name, dir / "absent"); });
    EXPECT_EQ(refused, (test::Outcome{"ValueError", "Kiv's smoke-test root must be a folder."})) << name;
  }
  // The refusal has to come before anything is written through the link.
  EXPECT_TRUE(test::entry_names(dir / "real").empty());
}

TEST(SmokeProfile, ARootInAFolderThatRefusesWritesFailsAsThatRefusal) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Mode 0755 lets another user enter the folder but not create in it. The call runs in an
  // unprivileged child because root would pass the mode bits by.
  const auto refused = test::outcome_as_unprivileged([&] { prepare_smoke_profile(dir / "smoke", dir / "absent"); });
  EXPECT_EQ(refused.kind, "PermissionError") << refused;
  EXPECT_FALSE(fs::exists(dir / "smoke"));
}

}  // namespace
}  // namespace tessary::qualification
