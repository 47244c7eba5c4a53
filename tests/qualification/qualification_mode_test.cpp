// The switches a launch reads: every mode value, the paths made absolute and
// the bundled-video switch taken only as exactly "1".
#include "qualification/qualification_mode.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;

// Drives the reading of launch switches from name-to-value maps built in the test itself. A mode
// text is first turned into an enum value, and the yes-or-no questions about a launch are then
// asked of that enum alone. The reader of a whole map is checked on top of this: it hands back the
// mode with its original text, two optional paths and one flag. Matching is exact, so a stray
// space or a capital letter changes the outcome.
TEST(QualificationMode, EveryValueHasItsMode) {
  const struct {
    const char* value;
    QualificationMode mode;
    bool smoke_report;
    bool windowless;
  } cases[] = {
      {"", QualificationMode::normal, false, false},
      {"webview2", QualificationMode::webview2, false, true},
      {"1", QualificationMode::smoke, true, true},
      {"persistence", QualificationMode::persistence, true, true},
      {"nodes", QualificationMode::nodes, true, true},
      {"ui-fresh", QualificationMode::ui_fresh, false, false},
      {"ui-connected", QualificationMode::ui_connected, false, false},
      {"ui-existing-starter", QualificationMode::ui_existing_starter, false, false},
      {"heic", QualificationMode::windows_hook, false, false},
      {"video-application", QualificationMode::windows_hook, false, false},
      {"cpu-inference", QualificationMode::windows_hook, false, false},
      {"depth-inference", QualificationMode::windows_hook, false, false},
      {"pose-inference", QualificationMode::windows_hook, false, false},
      {"Nodes", QualificationMode::unknown, false, false},
      {"nodes ", QualificationMode::unknown, false, false},
      {"true", QualificationMode::unknown, false, false},
      {"0", QualificationMode::unknown, false, false},
  };
  for (const auto& c : cases) {
    const QualificationMode mode = qualification_mode_of(c.value);
    EXPECT_EQ(mode, c.mode) << c.value;
    EXPECT_EQ(runs_smoke_report(mode), c.smoke_report) << c.value;
    EXPECT_EQ(is_windowless_check(mode), c.windowless) << c.value;
    // Non-empty text makes a smoke launch even when it is not recognised: "0" maps to unknown and
    // still gives true here, while "" gives false.
    EXPECT_EQ(is_smoke_launch(mode), *c.value != '\0') << c.value;
    EXPECT_EQ(is_visible_probe(mode), std::string(c.value).starts_with("ui-")) << c.value;
  }
}

TEST(QualificationMode, SwitchesAreReadOnceWithPathsMadeAbsolute) {
  const auto none = read_qualification_switches({});
  EXPECT_EQ(none.mode, QualificationMode::normal);
  EXPECT_FALSE(none.smoke_root);
  EXPECT_FALSE(none.report);
  EXPECT_FALSE(none.require_bundled_video);

  // A variable that is set but empty must act like an absent one; an empty root made absolute
  // would otherwise name the current folder.
  const auto empty =
      read_qualification_switches({{"KIV_SMOKE_TEST", ""}, {"KIV_SMOKE_ROOT", ""}, {"KIV_SMOKE_REPORT", ""}});
  EXPECT_EQ(empty.mode, QualificationMode::normal);
  EXPECT_FALSE(empty.smoke_root);
  EXPECT_FALSE(empty.report);

  const auto relative = read_qualification_switches(
      {{"KIV_SMOKE_TEST", "nodes"}, {"KIV_SMOKE_ROOT", "smoke/./root"}, {"KIV_SMOKE_REPORT", "out/../r.json"}});
  EXPECT_EQ(relative.mode, QualificationMode::nodes);
  EXPECT_EQ(relative.mode_text, "nodes");
  // Path equality compares element by element, so this also proves the "." was dropped. In the
  // same way "out/../r.json" becomes r.json directly under the current folder.
  EXPECT_EQ(*relative.smoke_root, fs::current_path() / "smoke" / "root");
  EXPECT_EQ(*relative.report, fs::current_path() / "r.json");
}

TEST(QualificationMode, BundledVideoIsRequiredOnlyByExactlyOne) {
  const struct {
    const char* value;
    bool required;
  } cases[] = {{"1", true}, {"true", false}, {"", false}, {" 1", false}, {"01", false}, {"yes", false}};
  // Each map holds this one switch, so the flag is decided without a mode or a path being present.
  for (const auto& c : cases) {
    EXPECT_EQ(read_qualification_switches({{"KIV_REQUIRE_BUNDLED_VIDEO", c.value}}).require_bundled_video, c.required)
        << c.value;
  }
}

}  // namespace
}  // namespace tessary::qualification
