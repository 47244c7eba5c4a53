/*
 * Exercises the move of a legacy folder's settings, workflows, uploads and saved generations into
 * the current data root. The fixture lays out a legacy home, an export folder and a data root
 * below one temporary folder, and tests fill them before running the scaffold or asset step. Asset
 * runs copy files, rewrite the saved workflows, record old and new places in an index and leave a
 * marker that makes later unforced runs skip. The remaining tests check that damaged input, a full
 * disk or a killed process leaves no marker or partial copy that would hide unfinished work.
 */
#include "sources/legacy_migration.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "exports/asset_index.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_result.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/workflow_metadata.hpp"
#include "settings/settings_document.hpp"
#include "support/test_support.hpp"

namespace tessary::sources {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::slurp;
using test::spit;
using test::spit_with_parents;

// A 16-bit BGRA array whose every sample differs from its neighbours'.
image_io::PixelArray wide_pixels(int width, int height) {
  // The array takes height before width, the reverse of this helper's parameters.
  image_io::PixelArray pixels(height, width, 16);
  auto* samples = reinterpret_cast<std::uint16_t*>(pixels.data());
  // The values wrap at 65536: sample 0 is 17, sample 1 is 4116 and sample 16 is 65. The step is
  // odd, so no value repeats within 65536 samples, and swapped or narrowed samples show up in a
  // byte comparison.
  for (std::size_t i = 0; i < pixels.size_bytes() / 2; ++i) samples[i] = static_cast<std::uint16_t>(i * 4099 + 17);
  return pixels;
}

void write_npy(const fs::path& path, const image_io::PixelArray& pixels) {
  fs::create_directories(path.parent_path());
  const core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  image_io::write_npy_bgra(fd.get(), pixels.data(), pixels.height(), pixels.width(), pixels.bit_depth());
}

// An 8-bit array of `channels` channels in NPY form.
void write_npy_channels(const fs::path& path, int height, int width, int channels) {
  // Ten bytes of magic, version and length come before the header, and the whole preamble is
  // padded to a multiple of 64. For shape (3, 4, 3) the text has 62 characters, is padded to 117,
  // and with its newline makes 10 + 118 = 128 bytes.
  std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': (" + std::to_string(height) + ", " +
                       std::to_string(width) + ", " + std::to_string(channels) + "), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  // The explicit length keeps the zero byte of the version, which would otherwise end the literal.
  std::string bytes("\x93NUMPY\x01\x00", 8);
  // The header length is stored in two bytes, low byte first.
  bytes += static_cast<char>(header.size() & 0xff);
  bytes += static_cast<char>(header.size() >> 8);
  bytes += header;
  bytes += std::string(static_cast<std::size_t>(height * width * channels), '\x7f');
  spit_with_parents(path, bytes);
}

// The null source members mark a stored array, not a descriptor backed by a source file.
Json descriptor_of(const fs::path& npy, const std::string& digest, int width, int height, int bit_depth) {
  return Json{{"path", npy.string()},       {"content_sha256", digest}, {"width", width},
              {"height", height},           {"bit_depth", bit_depth},   {"icc_path", nullptr},
              {"source_size", nullptr},     {"source_mtime_ns", nullptr}, {"name", "gen"}};
}

// Every regular file below `root` with its SHA-256.
std::map<std::string, std::string> tree_digests(const fs::path& root) {
  // Comparing two of these maps reveals added, removed and changed files, but not changed times or
  // permissions.
  std::map<std::string, std::string> digests;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) digests[entry.path().string()] = core::sha256_hex(slurp(entry.path()));
  }
  return digests;
}

// Lists names in sorted order without those that start with a dot. The error code makes a missing
// folder give an empty list instead of an exception, so tests can ask before anything was created.
std::vector<std::string> visible_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LegacyMigrationTest : public ::testing::Test {
 protected:
  // `paths` is built from `temp` and `config` reads `exports`, so both must be declared before
  // them in the class.
  LegacyMigrationTest()
      : paths(storage::TessaryPaths::create(temp / "data", temp / "transient", {}, false,
                                            storage::ResourceLayout{temp / "program", false})),
        config(settings::TessaryConfig().with_changes(
            [&](settings::SettingValues& v) { v.default_output_dir = exports.string(); })) {
    fs::create_directories(exports);
  }

  // Runs the asset step with the fixture's folders; by default a marker from an earlier run makes
  // it skip.
  MigrationReport assets(AssetMigrationOptions options = {}) {
    return migrate_legacy_assets(paths, config, legacy, options);
  }
  void save_graph(const std::string& name, const Json& workflow) {
    spit_with_parents(paths.graphs / name, core::to_compact_json(workflow));
  }
  Json read_graph(const std::string& name) { return core::parse_json(slurp(paths.graphs / name)); }
  bool marker_written() const { return fs::exists(paths.root / MIGRATION_MARKER_NAME); }

  test::TempDir temp{"legacy-migration"};
  fs::path legacy = temp / "home" / ".tessary";
  fs::path exports = temp / "exports";
  storage::TessaryPaths paths;
  settings::TessaryConfig config;
};

TEST_F(LegacyMigrationTest, ScaffoldCopiesOnlyWhatTheDataRootLacks) {
  spit_with_parents(legacy / "config.json", R"({"legacy": true})");
  spit_with_parents(legacy / "presets.json", R"({"presets": []})");
  spit_with_parents(legacy / "graphs" / "a.json", R"({"id": "a"})");
  spit_with_parents(legacy / "graphs" / "b.json", R"({"id": "b legacy"})");
  spit_with_parents(legacy / "graphs" / "notes.txt", "not a workflow");
  // An existing config and b.json must win over the legacy ones, which leaves the presets and
  // a.json to copy.
  spit_with_parents(paths.config, R"({"mine": true})");
  spit_with_parents(paths.graphs / "b.json", R"({"id": "b mine"})");
  const auto before = tree_digests(legacy);

  const MigrationReport first = migrate_legacy_scaffold(paths, legacy);
  EXPECT_EQ(first, (MigrationReport{.copied_presets = true, .copied_graphs = 1}));
  EXPECT_EQ(slurp(paths.config), R"({"mine": true})");
  EXPECT_EQ(slurp(paths.presets), R"({"presets": []})");
  EXPECT_EQ(slurp(paths.graphs / "a.json"), R"({"id": "a"})");
  EXPECT_EQ(slurp(paths.graphs / "b.json"), R"({"id": "b mine"})");
  EXPECT_FALSE(fs::exists(paths.graphs / "notes.txt"));
  EXPECT_EQ(fs::status(paths.graphs / "a.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tree_digests(legacy), before);
  EXPECT_EQ(first.to_public(), (Json{{"version", 2}, {"copied_config", false}, {"copied_presets", true},
                                     {"copied_graphs", 1}, {"migrated_imports", 0}, {"migrated_generations", 0},
                                     {"rewritten_graphs", 0}}));

  // All destinations exist by now, so a second run reports nothing.
  EXPECT_EQ(migrate_legacy_scaffold(paths, legacy), MigrationReport{});
  // The data root itself, a file and a missing folder are no legacy folders.
  EXPECT_EQ(migrate_legacy_scaffold(paths, paths.root), MigrationReport{});
  EXPECT_EQ(migrate_legacy_scaffold(paths, legacy / "config.json"), MigrationReport{});
  EXPECT_EQ(migrate_legacy_scaffold(paths, temp / "nowhere"), MigrationReport{});
}

TEST_F(LegacyMigrationTest, AssetsMoveOnceAndWorkflowsFollowThem) {
  // Inputs: one with a name record, one named only by an exported file's
  // embedded workflow; a hidden file and a record are no inputs.
  const fs::path upload = legacy / "uploads" / "a1b2.png";
  spit_with_parents(upload, "uploaded bytes");
  // The record supplies the original name. Its folders are dropped and unsuitable characters
  // replaced, so "My Photo (1).png" ends up as "My_Photo_1_.png".
  spit(legacy / "uploads" / "a1b2.json", R"({"original_filename": "C:/Users/me/My Photo (1).png"})");
  spit(legacy / "uploads" / ".DS_Store", "x");
  const fs::path embedded_upload = legacy / "uploads" / "nested" / "ελληνικά.jpg";
  spit_with_parents(embedded_upload, "embedded input");
  // A saved generation of 16-bit samples.
  const image_io::PixelArray pixels = wide_pixels(7, 5);
  const std::string digest = std::string(64, 'c');
  const fs::path npy = legacy / "cache" / "images" / "cc" / "cc" / (digest + ".npy");
  write_npy(npy, pixels);

  const Json one = {{"id", "one"},
                    {"name", "Night: Shoot"},
                    {"nodes",
                     {{{"id", "in"}, {"params", {{"path", upload.string()}}}},
                      {{"id", "gen"}, {"generations", {descriptor_of(npy, digest, 7, 5, 16)}}}}}};
  const Json two = {{"id", "two"}, {"nodes", {{{"params", {{"path", upload.string()}, {"other", "kept"}}}}}}};
  save_graph("one.json", one);
  save_graph("two.json", two);
  spit(paths.graphs / "broken.json", "{not json");
  // A workflow file whose top level is a list is not rewritten even though it names the upload, as
  // the count of two below shows.
  spit(paths.graphs / "list.json", R"([{"path": ")" + upload.string() + R"("}])");
  const Json carried = {{"id", "carried"}, {"nodes", {{{"params", {{"path", embedded_upload.string()}}}}}}};
  image_io::ExportOptions export_options;
  export_options.workflow = &carried;
  // The second input appears in no saved workflow, only in the one embedded in this export.
  image_io::write_export(wide_pixels(2, 2), exports / "earlier.png", export_options);
  const auto legacy_before = tree_digests(legacy);

  const MigrationReport report = assets();
  // Two inputs are counted because the hidden file and the name record do not qualify; the two
  // rewritten workflows are one.json and two.json.
  EXPECT_EQ(report, (MigrationReport{.migrated_imports = 2, .migrated_generations = 1, .rewritten_graphs = 2}));
  EXPECT_EQ(tree_digests(legacy), legacy_before);

  // The inputs, once each, under their safe names.
  const std::string upload_digest = core::sha256_hex("uploaded bytes");
  const fs::path imported = paths.legacy_imports / (upload_digest.substr(0, 10) + "_My_Photo_1_.png");
  const fs::path imported_embedded =
      paths.legacy_imports / (core::sha256_hex("embedded input").substr(0, 10) + "_ελληνικά.jpg");
  // The actual names come back sorted and begin with digest digits, so the expected order depends
  // on the contents of the two files. Changing either text may require swapping the entries.
  EXPECT_EQ(visible_names(paths.legacy_imports),
            (std::vector<std::string>{imported.filename().string(), imported_embedded.filename().string()}));
  EXPECT_EQ(slurp(imported), "uploaded bytes");
  EXPECT_EQ(fs::status(imported).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The workflows name them; the generation is a PNG with the same samples
  // and the workflow as it was saved.
  const Json rewritten = read_graph("one.json");
  EXPECT_EQ(rewritten["nodes"][0]["params"]["path"], imported.string());
  EXPECT_EQ(read_graph("two.json")["nodes"][0]["params"]["path"], imported.string());
  EXPECT_EQ(read_graph("two.json")["nodes"][0]["params"]["other"], "kept");
  EXPECT_EQ(slurp(paths.graphs / "broken.json"), "{not json");
  const Json& generation = rewritten["nodes"][1]["generations"][0];
  // The file name joins the workflow's name, with ": " reduced to one underscore, and the first 12
  // digits of the old digest.
  const fs::path png = exports / ("Night_Shoot_saved_generation_" + digest.substr(0, 12) + ".png");
  EXPECT_EQ(generation["path"], png.string());
  const image_io::SourceFingerprint print = image_io::source_fingerprint(png);
  // The descriptor changes from a stored array to a source-backed file, so its digest, size and
  // time must now describe the PNG.
  EXPECT_EQ(generation["content_sha256"], print.digest);
  EXPECT_EQ(generation["source_size"], print.size);
  EXPECT_EQ(generation["source_mtime_ns"], print.mtime_ns);
  EXPECT_TRUE(generation["icc_path"].is_null());
  const image_io::DecodedSource back = image_io::read_source(png);
  ASSERT_EQ(back.pixels.bit_depth(), 16);
  ASSERT_EQ(back.pixels.size_bytes(), pixels.size_bytes());
  EXPECT_EQ(std::memcmp(back.pixels.data(), pixels.data(), pixels.size_bytes()), 0);
  // The embedded workflow is the one from before the rewrite, with the legacy paths still in it.
  EXPECT_TRUE(core::json_equal(*image_io::read_workflow_metadata(png), one));

  // The index, the marker.
  const Json index = exports::load_asset_index(paths.asset_index);
  EXPECT_TRUE(core::json_equal(
      index["by_legacy_path"][upload.string()],
      Json{{"path", imported.string()}, {"kind", "legacy_import"}, {"content_sha256", upload_digest}}));
  // The key is the old digest, which lets a workflow that still carries it find the new file.
  EXPECT_EQ(index["by_content_hash"][digest]["source_fingerprint"], print.digest);
  EXPECT_EQ(index["by_legacy_path"][npy.string()]["kind"], "saved_generation");
  EXPECT_EQ(slurp(paths.root / MIGRATION_MARKER_NAME), "{\n  \"assets_version\": 2\n}\n");
  EXPECT_TRUE(legacy_assets_migrated(paths));

  // Reruns: skipped, then forced with nothing left to do.
  EXPECT_EQ(assets(), MigrationReport{});
  // Forcing passes over the marker, and the empty report shows that finished work is recognised
  // and not repeated.
  EXPECT_EQ(assets({.force = true}), MigrationReport{});
  EXPECT_EQ(visible_names(paths.legacy_imports).size(), 2u);

  // A workflow read later from media follows the index.
  const Json opened = {{"nodes",
                        {{{"path", upload.string()}},
                         descriptor_of(temp / "gone" / "x.npy", digest, 7, 5, 16),
                         {{"path", (temp / "elsewhere.png").string()}}}}};
  const Json remapped = remap_legacy_workflow_paths(opened, paths);
  EXPECT_EQ(remapped["nodes"][0]["path"], imported.string());
  EXPECT_EQ(remapped["nodes"][1]["path"], png.string());
  EXPECT_EQ(remapped["nodes"][1]["content_sha256"], print.digest);
  EXPECT_EQ(remapped["nodes"][2], opened["nodes"][2]);
  EXPECT_EQ(opened["nodes"][0]["path"], upload.string());
}

TEST_F(LegacyMigrationTest, WithoutLegacyInputsNothingIsWritten) {
  spit_with_parents(legacy / "uploads" / ".hidden", "x");
  // The upper-case extension still counts as a name record, not as an input.
  spit_with_parents(legacy / "uploads" / "record.JSON", "{}");
  spit_with_parents(legacy / "cache" / "images" / "notes.txt", "x");
  // A link is no saved generation, whatever its extension.
  fs::create_symlink(temp / "elsewhere.npy", legacy / "cache" / "images" / "link.npy");
  EXPECT_EQ(assets(), MigrationReport{});
  EXPECT_FALSE(marker_written());
  EXPECT_FALSE(fs::exists(paths.asset_index));
  // A marker that is a link, or holds another version, does not count.
  fs::create_symlink(temp / "marker", paths.root / MIGRATION_MARKER_NAME);
  // This writes through to the link's target, so the content is right and only the link is left as
  // a reason to refuse.
  spit(temp / "marker", R"({"assets_version": 2})");
  EXPECT_FALSE(legacy_assets_migrated(paths));
  // Removes the link itself; otherwise the next write would land in its target and the marker
  // would still be a link.
  fs::remove(paths.root / MIGRATION_MARKER_NAME);
  spit(paths.root / MIGRATION_MARKER_NAME, R"({"assets_version": 1})");
  EXPECT_FALSE(legacy_assets_migrated(paths));
}

TEST_F(LegacyMigrationTest, DamagedGenerationsEndTheStepWithoutAMarker) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> write;
    std::string message_start;
  };
  // An empty message_start accepts an error of any text. The second case writes shape (3, 4, 1),
  // and the third cuts 10 of the 128 sample bytes.
  const std::vector<Case> cases = {
      {"three channels", [](const fs::path& p) { write_npy_channels(p, 3, 4, 3); },
       "Saved generation has an invalid pixel shape: "},
      {"two dimensions", [](const fs::path& p) { write_npy_channels(p, 3, 4, 1); }, ""},
      {"truncated samples", [](const fs::path& p) {
         write_npy(p, wide_pixels(4, 4));
         fs::resize_file(p, fs::file_size(p) - 10);
       }, ""},
  };
  for (const Case& c : cases) {
    // Clears the previous case's input. The export folder is left alone, since each case must
    // leave it empty.
    fs::remove_all(legacy);
    fs::remove_all(paths.graphs);
    const std::string digest(64, 'd');
    const fs::path npy = legacy / "cache" / "images" / (digest + ".npy");
    c.write(npy);
    save_graph("w.json", {{"nodes", {descriptor_of(npy, digest, 4, 3, 8)}}});
    const test::Outcome outcome = test::outcome_of([&] { assets(); });
    EXPECT_FALSE(outcome.kind.empty()) << c.label;
    if (!c.message_start.empty()) {
      EXPECT_EQ(outcome.message, c.message_start + npy.string()) << c.label;
    }
    EXPECT_FALSE(marker_written()) << c.label;
    EXPECT_TRUE(visible_names(exports).empty()) << c.label;
  }
}

TEST_F(LegacyMigrationTest, ARefusingDiskLeavesNoMarkerAndNoPartialCopy) {
  spit_with_parents(legacy / "uploads" / "big.bin", std::string(1 << 20, 'b'));
  save_graph("w.json", {{"nodes", {{{"path", (legacy / "uploads" / "big.bin").string()}}}}});
  // The 1 MiB upload cannot fit under a 64 KiB file limit, so the copy fails part of the way
  // through.
  const test::Outcome outcome = test::outcome_with_file_size_limit(64 * 1024, [&] { assets(); });
  EXPECT_EQ(outcome.kind, "OSError") << outcome;
  EXPECT_FALSE(marker_written());
  EXPECT_TRUE(visible_names(paths.legacy_imports).empty());
  // Looks at hidden names too, which visible_names leaves out, so a temporary file cannot go
  // unnoticed.
  for (const auto& entry : fs::directory_iterator(paths.legacy_imports)) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
  // With room again, the same run completes.
  EXPECT_EQ(assets().migrated_imports, 1);
  EXPECT_TRUE(marker_written());
}

TEST_F(LegacyMigrationTest, AKilledMigrationLeavesOnlyWholeCopiesAndTheNextRunCompletes) {
  Json nodes = Json::array();
  std::map<std::string, std::string> prefixes;
  for (int i = 0; i < 6; ++i) {
    const fs::path file = legacy / "uploads" / ("clip" + std::to_string(i) + ".bin");
    // Six files of 8 MiB with different letters give the copying enough work for a kill to land in
    // the middle, and give each file its own digest.
    std::string bytes(8 << 20, static_cast<char>('a' + i));
    spit_with_parents(file, bytes);
    nodes.push_back({{"path", file.string()}});
  }
  save_graph("w.json", {{"nodes", nodes}});
  // The process id as seed varies the moments of the kills from run to run.
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (int round = 0; round < 4; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit. Returning would run the rest of the test and the
    // fixture's clean-up on folders the parent still uses.
    if (child == 0) {
      try {
        // Forced, because an earlier round may have finished and left a marker, and an unforced
        // run would then do nothing.
        migrate_legacy_assets(paths, config, legacy, {.force = true});
      } catch (...) {
      }
      ::_exit(0);
    }
    // Waits 0 to 119 ms. A child that is already done stays waitable, so the kill and the wait
    // work in either case, and its exit status does not matter.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Every visible copy is whole: its name starts with its own digest.
    for (const std::string& name : visible_names(paths.legacy_imports)) {
      EXPECT_EQ(core::sha256_hex(slurp(paths.legacy_imports / name)).substr(0, 10), name.substr(0, 10)) << name;
    }
  }
  const MigrationReport finished = assets({.force = true});
  // Copies completed in killed rounds may already be in place, so the last run can count fewer
  // than six.
  EXPECT_LE(finished.migrated_imports, 6);
  EXPECT_EQ(visible_names(paths.legacy_imports).size(), 6u);
  for (const auto& entry : fs::directory_iterator(paths.legacy_imports)) {
    // The final run must also clear away temporary files that killed rounds left.
    EXPECT_FALSE(entry.path().extension() == ".tmp") << "left behind: " << entry.path();
  }
  // A match of rfind at position 0 means the path starts with the import folder.
  EXPECT_EQ(read_graph("w.json")["nodes"][0]["path"].get<std::string>().rfind(paths.legacy_imports.string(), 0), 0u);
  EXPECT_TRUE(marker_written());
}

TEST_F(LegacyMigrationTest, RemappingADeepWorkflowIsRefusedNotOverflowed) {
  Json deep = Json::object();
  Json* level = &deep;
  // Each round wraps an object in a list, giving 200,000 nested values. The pointer steps down to
  // the innermost object, so building needs no recursion.
  for (int i = 0; i < 100'000; ++i) level = &((*level)["nodes"] = Json::array({Json::object()}))[0];
  (*level)["path"] = "x";
  test::expect_error<ValueError>([&] { remap_legacy_workflow_paths(deep, paths); },
                                 "The workflow is nested too deeply");
}

TEST_F(LegacyMigrationTest, VerifiedCopyKeepsTimesAndRefusesWhatItCannotRead) {
  const fs::path source = temp / "source.bin";
  spit(source, "payload");
  // Whole seconds keep the comparison independent of how finely the file system stores times.
  const auto stamp = fs::file_time_type(std::chrono::seconds(1'500'000'000));
  fs::last_write_time(source, stamp);
  // The target folder does not exist yet; the copy creates it with access for the owner alone.
  verified_copy(source, temp / "deep" / "copy.bin");
  EXPECT_EQ(slurp(temp / "deep" / "copy.bin"), "payload");
  EXPECT_EQ(fs::last_write_time(temp / "deep" / "copy.bin"), stamp);
  EXPECT_EQ(fs::status(temp / "deep").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THROW(verified_copy(temp / "missing", temp / "deep" / "x"), FileNotFoundError);
  // The failed copy must leave no file named x behind.
  EXPECT_EQ(visible_names(temp / "deep"), std::vector<std::string>{"copy.bin"});
}

}  // namespace
}  // namespace tessary::sources
