// One table of outside files run against callers that take in a file the
// user or a document names, in several libraries: a GLB model's check, a
// font file read for the browser, the settings file. Every caller meets a
// regular file, a link, a FIFO with no writer (which a blocking open would
// wait on for ever), a folder and nothing; each column says whether the
// caller takes the file in (fonts follow links on purpose: installed fonts
// are links into their packages).

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "creative/font_faces.hpp"
#include "media/glb_validation.hpp"
#include "settings/config_store.hpp"
#include "support/glb_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace outside_file_callers_test {
namespace {

namespace fs = std::filesystem;

struct Caller {
  const char* name;
  std::string suffix;
  std::string content;
  // True when the caller took the file in; false (or a throw) when it did not.
  std::function<bool(const fs::path&)> takes;
};

struct Case {
  const char* name;
  std::function<void(const fs::path& at, const fs::path& regular)> make;
};

TEST(OutsideFileCallers, EveryCallerRefusesWhatIsNoRegularFileOfItsOwn) {
  const std::string font = test::slurp("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_FALSE(font.empty());
  const std::vector<Caller> callers = {
      {"GLB check", ".glb", test::valid_glb(),
       [](const fs::path& path) {
         (void)media::validate_glb_file(path, media::MAX_GLB_BYTES);
         return true;
       }},
      {"font file", ".ttf", font,
       [](const fs::path& path) { return creative::woff_font_file(path.string()).has_value(); }},
      {"settings file", ".json", "{}",
       [](const fs::path& path) {
         (void)settings::ConfigStore(path).load();
         return true;
       }},
  };
  const std::vector<Case> cases = {
      {"a regular file", [](const fs::path& at, const fs::path& regular) { fs::copy_file(regular, at); }},
      {"a link", [](const fs::path& at, const fs::path& regular) { fs::create_symlink(regular, at); }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"nothing", [](const fs::path&, const fs::path&) {}},
  };
  // Per caller, in the order of `cases`: taken in or not. A missing settings
  // file is the default settings; a font is reached through its link.
  const std::vector<std::vector<bool>> taken = {
      {true, false, false, false, false},
      {true, true, false, false, false},
      {true, false, false, false, true},
  };
  for (std::size_t c = 0; c < callers.size(); ++c) {
    const Caller& caller = callers[c];
    for (std::size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE(std::string(caller.name) + ", " + cases[k].name);
      test::TempDir dir{"outside-callers"};
      const fs::path regular = dir.path() / ("source" + caller.suffix);
      test::spit(regular, caller.content);
      const fs::path at = dir.path() / ("named" + caller.suffix);
      cases[k].make(at, regular);
      bool took = false;
      const test::Outcome outcome = test::outcome_of([&] { took = caller.takes(at); });
      EXPECT_EQ(took && outcome.kind.empty(), taken[c][k]) << outcome.kind << ": " << outcome.message;
    }
  }
}

}  // namespace
}  // namespace outside_file_callers_test
}  // namespace tessary::server
