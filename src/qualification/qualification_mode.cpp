/*
 * Turns the environment variables of a launch into one `QualificationSwitches` value and sorts its
 * mode into classes for the caller to branch on. Reading goes through `non_empty`, which makes a
 * variable set to nothing count as absent; the mode text is then looked up in `MODES` and the two
 * paths are made absolute. The predicates at the end look at the mode alone.
 */
#include "qualification/qualification_mode.hpp"

#include <array>
#include <utility>

namespace tessary::qualification {

namespace fs = std::filesystem;

namespace {

// Five texts share `windows_hook`, so after the lookup only `mode_text` still tells "heic" from
// "cpu-inference". An added row needs the count 13 raised with it, or the initialiser does not
// compile.
constexpr std::array<std::pair<std::string_view, QualificationMode>, 13> MODES = {{
    {"webview2", QualificationMode::webview2},
    {"1", QualificationMode::smoke},
    {"persistence", QualificationMode::persistence},
    {"nodes", QualificationMode::nodes},
    {"ui-fresh", QualificationMode::ui_fresh},
    {"ui-connected", QualificationMode::ui_connected},
    {"ui-existing-starter", QualificationMode::ui_existing_starter},
    {"heic", QualificationMode::windows_hook},
    {"video-application", QualificationMode::windows_hook},
    {"cpu-inference", QualificationMode::windows_hook},
    {"depth-inference", QualificationMode::windows_hook},
    {"pose-inference", QualificationMode::windows_hook},
    {"", QualificationMode::normal},
}};

std::optional<std::string> non_empty(const storage::EnvironmentMap& environment, std::string_view name) {
  const auto it = environment.find(std::string(name));
  if (it == environment.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Absolute and normalised, without asking whether it exists.
std::optional<fs::path> absolute_path(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // A relative path is taken from the working directory at the time of the call. Normalising is
  // textual and resolves no links: "/a/b/../c" becomes "/a/c" even if "b" is a link to elsewhere.
  return fs::absolute(fs::path(*value)).lexically_normal();
}

}  // namespace

QualificationMode qualification_mode_of(std::string_view value) noexcept {
  for (const auto& [text, mode] : MODES) {
    if (text == value) return mode;
  }
  // The match is exact and case-sensitive, so "UI-FRESH" ends here, and `is_smoke_launch` still
  // answers true for it.
  return QualificationMode::unknown;
}

QualificationSwitches read_qualification_switches(const storage::EnvironmentMap& environment) {
  QualificationSwitches switches;
  switches.mode_text = non_empty(environment, SMOKE_TEST_VARIABLE).value_or("");
  switches.mode = qualification_mode_of(switches.mode_text);
  switches.smoke_root = absolute_path(non_empty(environment, SMOKE_ROOT_VARIABLE));
  switches.report = absolute_path(non_empty(environment, SMOKE_REPORT_VARIABLE));
  // An absent variable compares unequal to "1" and gives false.
  switches.require_bundled_video = non_empty(environment, REQUIRE_BUNDLED_VIDEO_VARIABLE) == "1";
  return switches;
}

bool is_smoke_launch(QualificationMode mode) noexcept { return mode != QualificationMode::normal; }

bool runs_smoke_report(QualificationMode mode) noexcept {
  return mode == QualificationMode::smoke || mode == QualificationMode::persistence || mode == QualificationMode::nodes;
}

bool is_visible_probe(QualificationMode mode) noexcept {
  return mode == QualificationMode::ui_fresh || mode == QualificationMode::ui_connected ||
         mode == QualificationMode::ui_existing_starter;
}

bool is_windowless_check(QualificationMode mode) noexcept {
  return mode == QualificationMode::webview2 || runs_smoke_report(mode);
}

}  // namespace tessary::qualification
