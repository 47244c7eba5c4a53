// The legacy migration at start-up of the normal profile: a damaged legacy
// file no longer keeps the service from starting (the failure is journaled,
// the asset report is null and no marker is written), a mended folder is
// migrated at the next start, and later starts find the marker.

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "image_io/npy_format.hpp"
#include "sources/legacy_migration.hpp"
#include "settings/config_store.hpp"
#include "support/app_on_loopback.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Writes a 5 wide, 3 high array in one of two forms. With 4 channels it goes through the project's
// own 16-bit writer. With another count it is built by hand as an 8-bit, three-channel file, which
// the test uses as the damaged one. Both forms replace what stands at the path, so a second call
// mends the first.
void write_pixels(const fs::path& path, int channels) {
  fs::create_directories(path.parent_path());
  if (channels == 4) {
    image_io::PixelArray pixels(3, 5, 16);
    auto* samples = reinterpret_cast<std::uint16_t*>(pixels.data());
    // The cast keeps the low 16 bits, so samples wrap instead of growing: index 9 gives 71271,
    // stored as 5735.
    for (std::size_t i = 0; i < pixels.size_bytes() / 2; ++i) samples[i] = static_cast<std::uint16_t>(i * 7919);
    const core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    image_io::write_npy_bgra(fd.get(), pixels.data(), 3, 5, 16);
    return;
  }
  // The text is 62 characters. With the 10 bytes before it and the final newline that makes 73, so
  // 55 spaces pad the whole preamble to 128, a multiple of 64.
  std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': (3, 5, 3), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  // The explicit length 8 keeps the zero byte of the version, where a plain C string would end.
  std::string bytes("\x93NUMPY\x01\x00", 8);
  // The header length is two bytes, low byte first. At 118 it fits the first, so the second is
  // zero.
  bytes += static_cast<char>(header.size());
  bytes += '\0';
  // 3 x 5 x 3 one-byte samples make the 45 bytes that the shape promises.
  test::spit(path, bytes + header + std::string(45, '\x10'));
}

// Searches one snapshot of the journal. The defaults let a missing list or field count as no match
// instead of throwing.
bool journaled(const AppState& state, const std::string& stage) {
  const Json snapshot = state.diagnostics.load()->snapshot();
  for (const Json& event : snapshot.value("events", Json::array())) {
    if (event.value("stage", "") == stage && event.value("status", "") == "error") return true;
  }
  return false;
}

TEST(LegacyMigrationStartUp, ADamagedLegacyFileNoLongerStopsTheService) {
  test::TempDir home{"legacy-home"};
  test::ScopedEnvironment environment;
  environment.set("HOME", home.path().string());
  environment.set("XDG_DATA_HOME", (home / "data").string());
  environment.set("XDG_CACHE_HOME", (home / "cache").string());
  environment.set("XDG_CONFIG_HOME", (home / "config").string());
  const fs::path legacy = home / ".tessary";
  const std::string digest(64, 'e');
  const fs::path npy = legacy / "cache" / "images" / (digest + ".npy");
  write_pixels(npy, 3);
  const Json workflow = {{"id", "w"},
                         {"name", "Old Work"},
                         {"nodes",
                          {{{"path", npy.string()},
                            {"content_sha256", digest},
                            {"width", 5},
                            {"height", 3},
                            {"bit_depth", 16}}}}};
  test::spit_with_parents(legacy / "graphs" / "w.json", core::to_compact_json(workflow));
  // Clearing both options takes the service out of its isolated set-up, so it works from the
  // variables set above. Each call is a fresh start over the same home folder.
  const auto start = [] {
    return std::make_unique<test::AppOnLoopback>("legacy-startup", [](AppOptions& options) {
      options.data_root.reset();
      options.environment.reset();
    });
  };
  {
    auto service = start();
    const AppState& state = service->app->state();
    // The graph is copied although its picture could not be migrated: the two steps report
    // separately.
    EXPECT_EQ(state.storage_migration["scaffold"]["copied_graphs"], 1);
    EXPECT_TRUE(state.storage_migration["assets"].is_null());
    EXPECT_FALSE(sources::legacy_assets_migrated(*state.paths));
    EXPECT_TRUE(journaled(state, "legacy_assets_migration"));
    EXPECT_EQ(service->get("/api/session/ready").status, 200);
  }
  write_pixels(npy, 4);
  {
    auto service = start();
    const AppState& state = service->app->state();
    // The first start already copied the graph, so nothing is left to copy, while the assets are
    // tried again because no marker was written.
    EXPECT_EQ(state.storage_migration["scaffold"]["copied_graphs"], 0);
    EXPECT_EQ(state.storage_migration["assets"]["migrated_generations"], 1);
    EXPECT_EQ(state.storage_migration["assets"]["rewritten_graphs"], 1);
    EXPECT_TRUE(sources::legacy_assets_migrated(*state.paths));
    const fs::path output = core::expand_user(state.config_store->load()->default_output_dir);
    // The name joins the workflow's name, its space turned into an underscore, with the first 12
    // digits of the digest.
    EXPECT_TRUE(fs::is_regular_file(output / ("Old_Work_saved_generation_" + digest.substr(0, 12) + ".png")));
  }
  {
    auto service = start();
    // With the marker in place the report equals a default-built one, not null as after a failure.
    EXPECT_EQ(service->app->state().storage_migration["assets"], sources::MigrationReport{}.to_public());
  }
  // An isolated profile never migrates.
  test::AppOnLoopback isolated("legacy-isolated");
  EXPECT_TRUE(isolated.app->state().storage_migration["scaffold"].is_null());
  EXPECT_TRUE(isolated.app->state().storage_migration["assets"].is_null());
}

}  // namespace
}  // namespace tessary::server
