/*
 * Checks where the application keeps its data and caches, how those places are recorded, and how
 * they are moved. Defaults come from the platform and environment, a JSON pointer file can
 * override them, and `TessaryPaths::create` turns the resulting roots into a checked set of
 * folders. `relocate_storage_location` copies the data root if need be and then rewrites the
 * pointer, so that the next profile created starts from the new place. The fixtures send HOME and
 * the XDG variables into a temporary folder, which must happen before any default profile is
 * created, or the tests would touch the user's real data.
 */
#include "storage/storage_locations.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/release_identity.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::storage {
namespace {

namespace fs = std::filesystem;

using test::message_of;
using test::mode_of;
using test::slurp;
using test::spit_with_parents;

// Every regular file beneath `root`, relative, with its content.
std::map<std::string, std::string> tree_files(const fs::path& root) {
  // The map is sorted by relative path, so two trees compare directly whatever order the folders
  // were walked in. Folders have no entry, so an empty one goes unnoticed here and needs a check
  // of its own.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = slurp(entry.path());
  }
  return out;
}

// A temporary root with HOME and the XDG folders pointed inside it; the
// variables are restored afterwards.
class StorageTest : public ::testing::Test {
 protected:
  // The XDG folders are named but not created, so the code under test has to make them itself.
  // `external_plugins` does exist, because a default profile takes its plug-ins from the resource
  // root.
  void SetUp() override {
    fs::create_directories(home_);
    environment_.set("HOME", home_);
    environment_.set("XDG_DATA_HOME", tmp_ / "xdg-data");
    environment_.set("XDG_CACHE_HOME", tmp_ / "xdg-cache");
    fs::create_directories(resources_.root / "external_plugins");
  }

  // These three spell the expected places out by hand instead of asking the code under test, so a
  // changed default shows up as a failure.
  fs::path data_root() const { return tmp_ / "xdg-data" / "Kiv" / "Tessary Data"; }
  fs::path cache_root() const { return tmp_ / "xdg-cache" / "Kiv"; }
  fs::path pointer() const { return tmp_ / "xdg-data" / "Kiv" / "locations.json"; }

  // An empty root selects the default locations, including whatever the pointer file says at the
  // time of the call.
  TessaryPaths default_profile() const { return TessaryPaths::create({}, {}, {}, false, resources_); }

  // The order of these members matters. The paths below are initialised from `temp_`, so it has to
  // come first; destruction runs backwards, so the environment is restored before the folder it
  // points into goes away.
  test::TempDir temp_{"tessary-locations"};
  fs::path tmp_ = temp_.path();
  fs::path home_ = tmp_ / "home";
  // The flag says whether the layout is packaged; false stands for a development tree.
  ResourceLayout resources_{tmp_ / "project", false};
  test::ScopedEnvironment environment_;
};

// ---- defaults -----------------------------------------------------------------

TEST(DefaultStorageLocations, FollowsThePlatformTable) {
  struct Case {
    std::string platform;
    EnvironmentMap environment;
    std::string data, transient, pointer;
  };
  // An empty variable counts as unset. In the XDG variables a leading tilde becomes the home
  // folder, so `~/data` gives `/h/data`, while relative values such as `data`, `.` or `../c` are
  // ignored in favour of the default. A platform without rows of its own, such as `freebsd`,
  // follows the Linux layout.
  const std::vector<Case> cases = {
      {"darwin",
       {},
       "/h/Library/Application Support/Kiv/Tessary Data",
       "/h/Library/Caches/Kiv",
       "/h/Library/Application Support/Kiv/locations.json"},
      {"win32",
       {{"LOCALAPPDATA", ""}},
       "/h/AppData/Local/Kiv/Tessary Data",
       "/h/AppData/Local/Kiv/Cache",
       "/h/AppData/Local/Kiv/locations.json"},
      {"win32", {{"LOCALAPPDATA", "/l"}}, "/l/Kiv/Tessary Data", "/l/Kiv/Cache", "/l/Kiv/locations.json"},
      {"linux", {{"XDG_DATA_HOME", "/d"}}, "/d/Kiv/Tessary Data", "/h/.cache/Kiv", "/d/Kiv/locations.json"},
      {"linux",
       {{"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "/c"}},
       "/h/.local/share/Kiv/Tessary Data",
       "/c/Kiv",
       "/h/.local/share/Kiv/locations.json"},
      {"linux",
       {{"XDG_DATA_HOME", "~/data"}, {"XDG_CACHE_HOME", "~"}},
       "/h/data/Kiv/Tessary Data",
       "/h/Kiv",
       "/h/data/Kiv/locations.json"},
      {"linux",
       {{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "./cache"}},
       "/h/.local/share/Kiv/Tessary Data",
       "/h/.cache/Kiv",
       "/h/.local/share/Kiv/locations.json"},
      {"linux",
       {{"XDG_DATA_HOME", "."}, {"XDG_CACHE_HOME", "../c"}},
       "/h/.local/share/Kiv/Tessary Data",
       "/h/.cache/Kiv",
       "/h/.local/share/Kiv/locations.json"},
      {"freebsd", {}, "/h/.local/share/Kiv/Tessary Data", "/h/.cache/Kiv", "/h/.local/share/Kiv/locations.json"},
  };
  for (const auto& c : cases) {
    // Home and environment are passed in, so every platform's row can be checked on any machine
    // without touching the process environment.
    const StorageDefaults found = default_storage_locations(c.platform, fs::path("/h"), &c.environment);
    EXPECT_EQ(found.tessary_data_root, fs::path(c.data)) << c.platform;
    EXPECT_EQ(found.transient_root, fs::path(c.transient)) << c.platform;
    EXPECT_EQ(found.location_pointer, fs::path(c.pointer)) << c.platform;
  }
}

TEST_F(StorageTest, RunningDefaultsFollowTheProcessEnvironment) {
  EXPECT_EQ(DEFAULT_TESSARY_DATA_ROOT(), data_root());
  EXPECT_EQ(DEFAULT_TRANSIENT_ROOT(), cache_root());
  EXPECT_EQ(DEFAULT_LOCATION_POINTER(), pointer());
  ::unsetenv("XDG_CACHE_HOME");
  // The variable counts as soon as it is unset, so the default is worked out at each call and not
  // stored at start-up.
  EXPECT_EQ(DEFAULT_TRANSIENT_ROOT(), home_ / ".cache" / "Kiv");
}

// ---- resources ------------------------------------------------------------------

TEST_F(StorageTest, ResourcesComeFromTheInstallPrefixElseTheSourceTree) {
  const fs::path prefix = tmp_ / "usr";
  fs::create_directories(prefix / "bin");
  const fs::path source = tmp_ / "src-tree";
  spit_with_parents(source / "CMakeLists.txt", "project(tessary)\n");

  // For an executable in `usr/bin` the installed resources would be in `usr/share/tessary`. That
  // folder does not exist yet, so the source tree is the answer.
  EXPECT_EQ(locate_resources(prefix / "bin" / "tessary", source).root, source);
  EXPECT_FALSE(locate_resources(prefix / "bin" / "tessary", source).packaged);

  // Creating the folder, even empty, is enough to switch the same executable to the packaged
  // layout.
  fs::create_directories(prefix / "share" / "tessary");
  const ResourceLayout installed = locate_resources(prefix / "bin" / "tessary", source);
  EXPECT_TRUE(installed.packaged);
  EXPECT_EQ(installed.root, prefix / "share" / "tessary");

  // Nothing is guessed from the executable's place: a build folder anywhere
  // uses the source tree it was configured from, even one that has gone.
  fs::create_directories(tmp_ / "elsewhere" / "build" / "tests");
  const ResourceLayout elsewhere = locate_resources(tmp_ / "elsewhere" / "build" / "tests" / "prog", source);
  EXPECT_EQ(elsewhere.root, source);
  EXPECT_FALSE(elsewhere.packaged);
  EXPECT_EQ(locate_resources(tmp_ / "elsewhere" / "prog", tmp_ / "gone").root, tmp_ / "gone");
}

TEST(RunningResources, DevelopmentBuildUsesTheSourceTree) {
  EXPECT_FALSE(is_packaged_app());
  EXPECT_TRUE(fs::exists(PROJECT_ROOT() / "CMakeLists.txt"));
  // The root used by the running program must be the tree these tests were built from; otherwise
  // other tests would read another checkout's resources.
  EXPECT_EQ(PROJECT_ROOT(), fs::path(tessary::test::source_root()));
  EXPECT_EQ(resource_root(), PROJECT_ROOT());
}

// ---- the pointer -----------------------------------------------------------------

TEST_F(StorageTest, PointerIsWrittenSortedAsciiIndentedAndPrivate) {
  const fs::path target = tmp_ / "pointer-dir" / "locations.json";
  fs::create_directories(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  // Each entry shows one rule of writing: a link in the path is resolved although the last
  // component does not exist yet, a tilde is expanded, and a key that names no storage location is
  // left out.
  const StorageLocations locations = {
      {"transient", tmp_ / "link" / "Caché"}, {"tessary_data", fs::path("~/data")}, {"other", tmp_ / "ignored"}};
  EXPECT_EQ(write_storage_locations(locations, target), target);
  const std::string expected = "{\n  \"tessary_data\": \"" + (home_ / "data").string() + "\",\n  \"transient\": \"" +
                               (tmp_ / "real").string() + "/Cach\\u00e9\"\n}\n";
  EXPECT_EQ(slurp(target), expected);
  // The file is readable by its owner alone, and so is the folder, which the writer had to create.
  // A folder that was there before is treated differently, as the next test shows.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "locations.json");  // no temporary file left
  }

  // Reading back gives two entries, not three, and the path is already absolute, so a later change
  // of HOME does not move the data.
  const StorageLocations back = read_storage_locations(target);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.at("tessary_data"), home_ / "data");
}

TEST_F(StorageTest, PointerFolderThatExistsKeepsItsMode) {
  const fs::path folder = tmp_ / "shared";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  write_storage_locations({{"transient", tmp_ / "t"}}, folder / "locations.json");
  // A folder that already exists may be shared with other programs, so the writer must not narrow
  // its mode to 0700.
  EXPECT_EQ(mode_of(folder), 0755u);
}

TEST_F(StorageTest, PointerReadingRules) {
  struct Case {
    std::string text;
    StorageLocations expected;
  };
  // Members that are blank, not text, or unknown are skipped without an error, and the rest still
  // count. Trimming serves just to detect a blank: `/a b/ ` keeps its final space, since a folder
  // name may end in one.
  const std::vector<Case> cases = {
      {R"({"tessary_data": "  "})", {}},
      {R"({"tessary_data": 5, "transient": "~/t", "extra": "/x"})", {{"transient", home_ / "t"}}},
      {R"({"tessary_data": "/a b/ "})", {{"tessary_data", fs::path("/a b/ ")}}},
  };
  for (const auto& c : cases) {
    spit_with_parents(pointer(), c.text);
    EXPECT_EQ(read_storage_locations(pointer()), c.expected) << c.text;
  }
  // No pointer, or a folder in its place, means that no location was chosen, so the result is
  // empty and the defaults apply.
  fs::remove(pointer());
  EXPECT_TRUE(read_storage_locations(pointer()).empty());
  fs::create_directories(pointer());
  EXPECT_TRUE(read_storage_locations(pointer()).empty());  // not a regular file
}

TEST_F(StorageTest, PointerFailures) {
  // A file that exists but cannot be understood is an error, not an empty result. Falling back to
  // the defaults here would open an empty profile and make the user's data seem lost.
  spit_with_parents(pointer(), "[1, 2]");
  EXPECT_EQ(message_of([&] { read_storage_locations(pointer()); }), "Storage location pointer must contain an object");
  spit_with_parents(pointer(), "{not json");
  EXPECT_EQ(message_of([&] { read_storage_locations(pointer()); }), "Invalid JSON document");
  EXPECT_THROW(default_profile(), ValueError);  // start-up stops on a broken pointer

  fs::remove(pointer());
  spit_with_parents(tmp_ / "elsewhere.json", "{}");
  fs::create_symlink(tmp_ / "elsewhere.json", pointer());
  // Reading and writing both refuse a linked pointer. The file behind the link is compared
  // afterwards to show that the refused write did not reach it.
  EXPECT_EQ(message_of([&] { read_storage_locations(pointer()); }),
            "Storage location pointer cannot be a symbolic link");
  EXPECT_EQ(message_of([&] { write_storage_locations({}, pointer()); }),
            "Storage location pointer cannot be a symbolic link");
  EXPECT_EQ(slurp(tmp_ / "elsewhere.json"), "{}");

  fs::create_directories(tmp_ / "real-folder");
  fs::create_directory_symlink(tmp_ / "real-folder", tmp_ / "linked-folder");
  // The check covers the folder holding the pointer as well, although the pointer itself does not
  // exist there.
  EXPECT_EQ(message_of([&] { write_storage_locations({}, tmp_ / "linked-folder" / "locations.json"); }),
            "Storage location pointer folder cannot be a symbolic link");
}

// ---- profiles ------------------------------------------------------------------

TEST_F(StorageTest, DefaultProfileLayout) {
  // Durable things hang from the data root and things that can be made again from the cache root.
  // This split decides what a move copies, so a path placed under the wrong root would be lost or
  // copied needlessly.
  const TessaryPaths paths = default_profile();
  const fs::path d = data_root();
  const fs::path t = cache_root();
  EXPECT_EQ(paths.root, d);
  EXPECT_EQ(paths.library_root, d);
  EXPECT_EQ(paths.transient_root, t);
  EXPECT_EQ(paths.cache, t / "cache");
  EXPECT_EQ(paths.node_cache, t / "cache" / "nodes");
  EXPECT_EQ(paths.images, t / "cache" / "images");
  EXPECT_EQ(paths.previews, t / "cache" / "previews");
  EXPECT_EQ(paths.work, t / "work");
  EXPECT_EQ(paths.models, t / "models");
  EXPECT_EQ(paths.graphs, d / "graphs");
  EXPECT_EQ(paths.portable_assets, d / "Portable Assets");
  EXPECT_EQ(paths.uploads, d / "Legacy Imports");
  // Two names for one folder; a change to either path has to keep them equal.
  EXPECT_EQ(paths.legacy_imports, paths.uploads);
  EXPECT_EQ(paths.plugins, resources_.root / "external_plugins");
  EXPECT_EQ(paths.config, d / "config.json");
  EXPECT_EQ(paths.presets, d / "presets.json");
  EXPECT_EQ(paths.asset_index, d / "asset-index.json");
  EXPECT_EQ(paths.linked_sources, d / "linked-sources.json");
  EXPECT_EQ(paths.export_provenance, d / "export-provenance.json");
  EXPECT_EQ(paths.workspace_recovery, d / "workspace-recovery");
  EXPECT_EQ(paths.spending, d / "spending");
  // Both are filled when a profile shares the canonical Library, and stay empty here.
  EXPECT_FALSE(paths.shared_image_cache);
  EXPECT_FALSE(paths.legacy_profile_image_cache);

  // Creating the profile also creates these folders, private to the owner. The plug-in folder is
  // not in the list because it belongs to the resources.
  for (const fs::path& folder : {d, t, paths.cache, paths.node_cache, paths.images, paths.graphs, paths.portable_assets,
                                 paths.uploads, paths.work, paths.previews, paths.models}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_TRUE(fs::exists(paths.uploads / ".store.lock"));
  EXPECT_FALSE(fs::exists(paths.config));  // files are only named
  EXPECT_FALSE(fs::exists(paths.workspace_recovery));
  // Without a shared cache there are two places to look for image results, the cache first and
  // then the portable assets.
  EXPECT_EQ(paths.image_result_roots(), (std::vector<fs::path>{paths.images, paths.portable_assets}));
}

TEST_F(StorageTest, DefaultProfileFollowsThePointer) {
  // The pointer has to be written before the profile is created, since the profile reads it once
  // and then holds fixed paths.
  write_storage_locations({{"tessary_data", tmp_ / "moved" / "Tessary Data"}, {"transient", tmp_ / "fast"}}, pointer());
  const TessaryPaths paths = default_profile();
  EXPECT_EQ(paths.root, tmp_ / "moved" / "Tessary Data");
  EXPECT_EQ(paths.transient_root, tmp_ / "fast");
  EXPECT_EQ(paths.node_cache, tmp_ / "fast" / "cache" / "nodes");

  // A blank member falls back to the default.
  spit_with_parents(pointer(), R"({"tessary_data": "  "})");
  EXPECT_EQ(default_profile().root, data_root());
}

TEST_F(StorageTest, PackagedPluginFolderIsOnlyChecked) {
  // A packaged layout belongs to the installation, so its plug-in folder must exist already and is
  // neither created nor given a new mode. The development layout at the end of the test tolerates
  // a missing folder.
  const ResourceLayout packaged{tmp_ / "usr" / "share" / "tessary", true};
  const fs::path plugins = packaged.root / "external_plugins";
  fs::create_directories(plugins);
  ::chmod(plugins.c_str(), 0555);  // a read-only installation
  const TessaryPaths paths = TessaryPaths::create({}, {}, {}, false, packaged);
  EXPECT_EQ(paths.plugins, plugins);
  // The mode is still 0555, where an application data folder would have been set to 0700.
  EXPECT_EQ(mode_of(plugins), 0555u);

  ::chmod(plugins.c_str(), 0755);
  fs::remove(plugins);
  EXPECT_EQ(message_of([&] { TessaryPaths::create({}, {}, {}, false, packaged); }),
            "Kiv packaged plug-in folder is missing");
  // The failed start must not have made the folder, or a second start would hide the broken
  // installation.
  EXPECT_FALSE(fs::exists(plugins));

  fs::create_directories(tmp_ / "elsewhere");
  // A linked plug-in folder is refused even though its target is a real folder.
  fs::create_directory_symlink(tmp_ / "elsewhere", plugins);
  EXPECT_EQ(message_of([&] { TessaryPaths::create({}, {}, {}, false, packaged); }),
            "Kiv data folders cannot be symbolic links");

  // A development tree without the folder is left alone.
  fs::remove(resources_.root / "external_plugins");
  EXPECT_NO_THROW(default_profile());
  EXPECT_FALSE(fs::exists(resources_.root / "external_plugins"));
}

TEST_F(StorageTest, IsolatedProfileKeepsEverythingInsideItsRoot) {
  const fs::path x = tmp_ / "x";
  const TessaryPaths paths = TessaryPaths::create(x, {}, {}, false, resources_);
  EXPECT_EQ(paths.root, x);
  // With no separate cache root given, both roots are the same folder. That is allowed, while one
  // root strictly inside the other is not, as the `x / "c"` case below shows.
  EXPECT_EQ(paths.transient_root, x);
  EXPECT_EQ(paths.cache, x / "cache");
  // Unlike the default profile, an isolated one has its own `plugins` and `uploads` folders, and
  // it creates the plug-in folder itself.
  EXPECT_EQ(paths.plugins, x / "plugins");
  EXPECT_EQ(paths.uploads, x / "uploads");
  EXPECT_EQ(paths.legacy_imports, x / "uploads");
  EXPECT_EQ(mode_of(x / "plugins"), 0700u);
  // The isolated profile leaves no pointer behind, so it cannot redirect the next default start.
  EXPECT_FALSE(fs::exists(pointer()));

  EXPECT_EQ(message_of([&] { TessaryPaths::create(x, x / "c", {}, false, resources_); }),
            "Tessary Data and Temporary Previews and Cache cannot contain each other");
  const TessaryPaths split = TessaryPaths::create(x, tmp_ / "c", {}, false, resources_);
  EXPECT_EQ(split.work, tmp_ / "c" / "work");
}

TEST_F(StorageTest, DefaultProfileRefusesOverlappingRoots) {
  // Writing the pointer accepts the nested pair; the overlap is refused when a profile is created
  // from it. A pointer edited by hand meets the same check.
  write_storage_locations({{"tessary_data", tmp_ / "d"}, {"transient", tmp_ / "d" / "cache"}}, pointer());
  EXPECT_EQ(message_of([&] { default_profile(); }),
            "Tessary Data and Temporary Previews and Cache cannot contain each other");
}

TEST_F(StorageTest, RootChecks) {
  spit_with_parents(tmp_ / "file", "x");
  fs::create_directories(tmp_ / "target");
  fs::create_directory_symlink(tmp_ / "target", tmp_ / "link");
  struct Case {
    fs::path root;
    std::string message;
  };
  // Each root is refused with a message for its own cause: a plain file, a link, even one to a
  // real folder, and the project folder.
  const std::vector<Case> cases = {
      {tmp_ / "file", "Kiv data location must be a regular folder"},
      {tmp_ / "link", "Kiv data location cannot be a symbolic link"},
      {resources_.root, "Kiv data location cannot be the Kiv project folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { TessaryPaths::create(c.root, {}, {}, false, resources_); }), c.message) << c.root;
  }
  // The final `.` in the path below makes its last component the folder itself and not the link.
  // The link check therefore does not answer, and the comparison with the project folder has to
  // work on resolved paths.
  fs::create_directory_symlink(resources_.root, tmp_ / "target" / "proj");
  // Reaching the project folder through a linked parent still counts.
  EXPECT_EQ(message_of([&] { TessaryPaths::create(tmp_ / "target" / "proj" / ".", {}, {}, false, resources_); }),
            "Kiv data location cannot be the Kiv project folder");
  // The second argument is the cache root, and its failures name the cache location, so the user
  // can tell which of the two is wrong.
  EXPECT_EQ(message_of([&] { TessaryPaths::create(tmp_ / "x", tmp_ / "file", {}, false, resources_); }),
            "Kiv cache location must be a regular folder");
}

TEST_F(StorageTest, DerivedFolderThatIsALinkIsRefused) {
  const fs::path x = tmp_ / "x";
  fs::create_directories(x);
  fs::create_directories(tmp_ / "outside");
  // The root itself is sound here, but a link in place of `graphs` would send the data outside it,
  // so the folders below the root are checked too.
  fs::create_directory_symlink(tmp_ / "outside", x / "graphs");
  EXPECT_EQ(message_of([&] { TessaryPaths::create(x, {}, {}, false, resources_); }),
            "Kiv data folders cannot be symbolic links");
  fs::remove(x / "graphs");
  // A plain file where a folder belongs gets the same message as a link.
  spit_with_parents(x / "work", "not a folder");
  EXPECT_EQ(message_of([&] { TessaryPaths::create(x, {}, {}, false, resources_); }),
            "Kiv data folders cannot be symbolic links");
}

TEST_F(StorageTest, CanonicalLibrarySharesTheDefaultLibraryAndImages) {
  // Sharing is asked for by the fourth argument. It makes sense for an isolated profile alone:
  // without a root of its own, or with the default data root as that root, there would be nothing
  // to keep apart.
  EXPECT_EQ(message_of([&] { TessaryPaths::create({}, {}, {}, true, resources_); }),
            "A shared canonical Library requires an isolated profile");
  EXPECT_EQ(message_of([&] { TessaryPaths::create(data_root(), tmp_ / "t", {}, true, resources_); }),
            "The canonical workflow Library must be separate from the isolated profile");

  const fs::path x = tmp_ / "x";
  const TessaryPaths paths = TessaryPaths::create(x, {}, {}, true, resources_);
  // The profile at `x` borrows graphs, portable assets and images from the default places. Images
  // that the profile cached earlier under its own root stay reachable through
  // `legacy_profile_image_cache`.
  EXPECT_EQ(paths.library_root, data_root());
  EXPECT_EQ(paths.graphs, data_root() / "graphs");
  EXPECT_EQ(paths.portable_assets, data_root() / "Portable Assets");
  EXPECT_EQ(paths.images, cache_root() / "cache" / "images");
  EXPECT_EQ(paths.shared_image_cache, cache_root() / "cache" / "images");
  EXPECT_EQ(paths.legacy_profile_image_cache, x / "cache" / "images");
  // The roots come in search order, and repeats are kept: the shared cache appears first as
  // `images` and again as `shared_image_cache`.
  EXPECT_EQ(paths.image_result_roots(),
            (std::vector<fs::path>{cache_root() / "cache" / "images", data_root() / "Portable Assets",
                                   cache_root() / "cache" / "images", x / "cache" / "images"}));
}

// ---- model cache ---------------------------------------------------------------

TEST_F(StorageTest, ModelCacheEnvironmentFillsOnlyAbsentVariables) {
  const fs::path models = tmp_ / "t" / "models";
  // One variable has a value and one is set but empty. Both count as present, so an empty
  // `TORCH_HOME` is left empty and not filled in.
  EnvironmentMap environment = {{"HF_HOME", "/preset"}, {"TORCH_HOME", ""}};
  EXPECT_EQ(configure_model_cache_environment(models, environment), models);
  EXPECT_EQ(environment.at("KIV_MODEL_CACHE"), models.string());
  EXPECT_EQ(environment.at("HF_HOME"), "/preset");
  EXPECT_EQ(environment.at("HF_HUB_CACHE"), (models / "huggingface" / "hub").string());
  EXPECT_EQ(environment.at("TORCH_HOME"), "");
  // The two given variables plus `KIV_MODEL_CACHE` and `HF_HUB_CACHE` make four, so nothing else
  // was added.
  EXPECT_EQ(environment.size(), 4u);
  EXPECT_EQ(mode_of(models), 0700u);
  EXPECT_TRUE(fs::is_directory(models / "huggingface" / "hub"));
  // The folder is created even though `TORCH_HOME` was not pointed at it.
  EXPECT_TRUE(fs::is_directory(models / "torch"));

  spit_with_parents(tmp_ / "model-file", "x");
  EXPECT_EQ(message_of([&] { configure_model_cache_environment(tmp_ / "model-file", environment); }),
            "Kiv model cache must be a regular folder");
  // A link is refused with the same words as a plain file, although its target is the valid model
  // folder from above.
  fs::create_directory_symlink(models, tmp_ / "model-link");
  EXPECT_EQ(message_of([&] { configure_model_cache_environment(tmp_ / "model-link", environment); }),
            "Kiv model cache must be a regular folder");
}

TEST_F(StorageTest, ModelCacheEnvironmentSetsTheProcessEnvironment) {
  // This inner scope ends before the fixture's own, so the variables are put back in the right
  // order. All four are cleared first, because a value from the developer's shell would count as
  // present and change the outcome.
  test::ScopedEnvironment environment;
  for (const char* name : {"KIV_MODEL_CACHE", "HF_HOME", "HF_HUB_CACHE", "TORCH_HOME"}) environment.unset(name);
  environment.set("HF_HOME", "/kept");
  // Without a map the function works on the process environment, and the tilde follows the HOME
  // set by the fixture.
  const fs::path models = configure_model_cache_environment("~/models");
  EXPECT_EQ(models, home_ / "models");
  EXPECT_STREQ(std::getenv("KIV_MODEL_CACHE"), models.c_str());
  EXPECT_STREQ(std::getenv("HF_HOME"), "/kept");
  EXPECT_STREQ(std::getenv("HF_HUB_CACHE"), (models / "huggingface" / "hub").c_str());
  EXPECT_STREQ(std::getenv("TORCH_HOME"), (models / "torch").c_str());
}

// ---- relocation ---------------------------------------------------------------

class RelocationTest : public StorageTest {
 protected:
  // Fills a default profile with files worth keeping, files that must stay behind, and files whose
  // mode or time must survive. The base set-up has to run first, as it points HOME and the XDG
  // folders into the temporary root.
  void SetUp() override {
    StorageTest::SetUp();
    paths_ = default_profile();
    const fs::path d = paths_.root;
    // Durable data of many kinds, including kinds no fixed list would know.
    spit_with_parents(d / "config.json", "{\"a\": 1}\n");
    spit_with_parents(d / "presets.json", "{}\n");
    spit_with_parents(d / "graphs" / "g1.json", "{\"name\": \"one\"}");
    spit_with_parents(d / "graphs" / "nested" / "g2.json", "{\"name\": \"two\"}");
    spit_with_parents(d / "projects" / "p1.json", "{\"project\": 1}");
    // The shift gives 3 MiB, 3,145,728 bytes.
    spit_with_parents(d / "Portable Assets" / "ab" / "asset.png", std::string(3 << 20, 'p'));  // several chunks
    spit_with_parents(d / "delivery-inbox" / "run-1.json", "{}");
    spit_with_parents(d / "live-folder-grants.json", "[]");
    spit_with_parents(d / ".legacy-migration-complete", "1");
    spit_with_parents(d / "spending" / "2026-01.jsonl", "{}\n");
    spit_with_parents(d / "Legacy Imports" / "ab" / "cd" / "key.png", "pixels");
    ::chmod((d / "Legacy Imports" / "ab" / "cd" / "key.png").c_str(), 0400);
    // Not data: lock files and temporaries of interrupted atomic writes.
    spit_with_parents(d / "export-provenance.json.lock", "");
    spit_with_parents(d / ".config.json.1234abcd.tmp", "half");
    spit_with_parents(d / "graphs" / ".g1.json.55.tmp", "half");
    spit_with_parents(d / "Legacy Imports" / "ab" / "cd" / ".key.9f.part", "half");
    // A fixed time far in the past makes a copy stamped with the current time easy to tell from
    // one that kept the original.
    struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimes((d / "config.json").c_str(), times);
  }

  // Gives the files that a move is expected to carry, by reading the current root and dropping
  // lock and temporary names. It uses the program's own name rule, so these tests do not check
  // that rule on its own.
  std::map<std::string, std::string> durable_files() const {
    std::map<std::string, std::string> files = tree_files(paths_.root);
    for (auto it = files.begin(); it != files.end();) {
      // `erase` returns the next element, so the iterator advances exactly once on either branch
      // and is not used after its element is gone.
      it = is_lock_or_temporary_name(fs::path(it->first).filename().string()) ? files.erase(it) : std::next(it);
    }
    return files;
  }

  TessaryPaths paths_;
};

TEST_F(RelocationTest, MovingTheDataRootCopiesTheWholeProfileIntoANamedFolder) {
  const fs::path picked = tmp_ / "picked";
  fs::create_directories(picked);
  ::chmod(picked.c_str(), 0755);
  spit_with_parents(picked / "user-file.txt", "mine");

  // The picked folder is not used as the root itself: the data goes into a `Tessary Data` folder
  // inside it, which keeps it apart from the user's own files there.
  const RelocationResult result = relocate_storage_location(paths_, "tessary_data", picked, pointer());
  const fs::path destination = picked / "Tessary Data";
  EXPECT_EQ(result.location, "tessary_data");
  EXPECT_EQ(result.path, destination);
  EXPECT_TRUE(result.restart_required);
  const auto expected = durable_files();
  // The count covers files, not folders, and leaves out the locks and temporaries that were
  // skipped.
  EXPECT_EQ(result.copied_files, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(tree_files(destination), expected);

  EXPECT_EQ(mode_of(picked), 0755u);  // the user's folder keeps its mode
  EXPECT_EQ(mode_of(destination), 0700u);
  EXPECT_EQ(slurp(picked / "user-file.txt"), "mine");
  // A read-only file stays read-only in the copy, so the mode must be set in a way that does not
  // prevent writing its contents.
  EXPECT_EQ(mode_of(destination / "Legacy Imports" / "ab" / "cd" / "key.png"), 0400u);
  EXPECT_EQ(fs::last_write_time(destination / "config.json"), fs::last_write_time(paths_.root / "config.json"));
  EXPECT_FALSE(fs::exists(destination / "export-provenance.json.lock"));
  EXPECT_TRUE(fs::exists(paths_.root / "config.json"));  // nothing removed from the old root

  const StorageLocations written = read_storage_locations(pointer());
  // The pointer receives both locations although one moved, so the other is recorded explicitly
  // and does not depend on defaults.
  EXPECT_EQ(written.at("tessary_data"), destination);
  EXPECT_EQ(written.at("transient"), paths_.transient_root);
  const core::Json json = result.to_json();
  // The JSON text is compared exactly, so the order of the members is part of the contract:
  // `copied_files` comes before `restart_required`.
  EXPECT_EQ(core::to_compact_json(json), "{\"location\":\"tessary_data\",\"path\":\"" + destination.string() +
                                             "\",\"copied_files\":" + std::to_string(expected.size()) +
                                             ",\"restart_required\":true}");

  // The pointer now takes the next start to the new folder.
  EXPECT_EQ(default_profile().root, destination);
}

TEST_F(RelocationTest, MovingToTheCurrentFolderCopiesNothing) {
  // The parent gets `Tessary Data` added, while the current root is taken as it is and gets no
  // second folder inside. Both therefore lead to the same place.
  for (const fs::path& target : {paths_.root.parent_path(), paths_.root}) {
    const RelocationResult result = relocate_storage_location(paths_, "tessary_data", target, pointer());
    EXPECT_EQ(result.path, paths_.root);
    EXPECT_EQ(result.copied_files, 0);
    EXPECT_FALSE(result.restart_required);
    // The pointer is written even though nothing moved. It is removed after each round so that the
    // second round cannot pass on the first one's file.
    EXPECT_EQ(read_storage_locations(pointer()).at("tessary_data"), paths_.root);
    fs::remove(pointer());
  }
}

TEST_F(RelocationTest, ExistingIdenticalFilesAreSkippedAndDifferentOnesRefused) {
  const fs::path destination = tmp_ / "picked" / "Tessary Data";
  spit_with_parents(destination / "config.json", "{\"a\": 1}\n");
  const RelocationResult result = relocate_storage_location(paths_, "tessary_data", tmp_ / "picked", pointer());
  // The identical `config.json` is neither copied nor counted, hence one less than the number of
  // durable files.
  EXPECT_EQ(result.copied_files, static_cast<std::int64_t>(durable_files().size()) - 1);

  const fs::path other = tmp_ / "other" / "Tessary Data";
  spit_with_parents(other / "config.json", "{\"a\": 2}\n");
  // The first move left a pointer; it is removed so that the check below can show that a refused
  // move writes none.
  fs::remove(pointer());
  EXPECT_EQ(message_of([&] { relocate_storage_location(paths_, "tessary_data", tmp_ / "other", pointer()); }),
            "Storage destination already contains different data: " + (other / "config.json").string());
  EXPECT_FALSE(fs::exists(pointer()));
  // The refusal leaves the file at the destination as it was, so no user data is overwritten.
  EXPECT_EQ(slurp(other / "config.json"), "{\"a\": 2}\n");
}

TEST_F(RelocationTest, InterruptedRelocationCanBeRepeated) {
  // An entry that cannot be copied stops the move part-way.
  ASSERT_EQ(::mkfifo((paths_.root / "m-fifo").c_str(), 0600), 0);
  const fs::path destination = tmp_ / "picked" / "Tessary Data";
  // What a copy killed mid-file leaves behind: its temporary file, half full.
  spit_with_parents(verified_copy_temporary_path(destination / "presets.json"), "{");

  EXPECT_EQ(message_of([&] { relocate_storage_location(paths_, "tessary_data", tmp_ / "picked", pointer()); }),
            "Kiv data entry is unavailable: " + (paths_.root / "m-fifo").string());
  EXPECT_FALSE(fs::exists(pointer()));  // the old location stays in use
  // Some files arrived before the failure and are left in place. They are compared with the source
  // below, because the second attempt builds on them.
  const auto partial = tree_files(destination);
  EXPECT_FALSE(partial.empty());
  EXPECT_LT(partial.size(), durable_files().size());
  for (const auto& [name, content] : partial) {
    if (!is_lock_or_temporary_name(fs::path(name).filename().string())) {
      EXPECT_EQ(content, slurp(paths_.root / name)) << name;  // never a half file under a real name
    }
  }

  fs::remove(paths_.root / "m-fifo");
  const RelocationResult result = relocate_storage_location(paths_, "tessary_data", tmp_ / "picked", pointer());
  // Counts the real files the first attempt finished. The second attempt skips them as identical,
  // so with, say, 11 durable files and 4 already there it reports 7 copied.
  std::size_t already = 0;
  for (const auto& [name, content] : partial)
    already += is_lock_or_temporary_name(fs::path(name).filename().string()) ? 0 : 1;
  EXPECT_EQ(result.copied_files, static_cast<std::int64_t>(durable_files().size() - already));
  EXPECT_EQ(tree_files(destination), durable_files());  // the leftover temporary file is gone too
}

TEST_F(RelocationTest, Refusals) {
  fs::create_directories(tmp_ / "real");
  // This link lies in the source tree during every case of the table, yet just the last one
  // reports it. The others show that key and target are checked before the tree is examined.
  fs::create_symlink(paths_.root / "config.json", paths_.root / "graphs" / "linked.json");
  struct Case {
    std::string key;
    fs::path target;
    std::string message;
  };
  // A target inside the other root, inside the current root, or equal to the project folder is
  // refused, as is a key other than the two known locations.
  const std::vector<Case> cases = {
      {"cache", tmp_ / "p", "Unknown storage location"},
      {"tessary_data", paths_.transient_root,
       "Tessary Data and Temporary Previews and Cache cannot contain each other"},
      {"transient", paths_.root, "Tessary Data and Temporary Previews and Cache cannot contain each other"},
      {"tessary_data", paths_.root / "graphs",
       "The new Tessary Data folder cannot contain or lie inside the current one"},
      {"tessary_data", PROJECT_ROOT(), "Tessary Data cannot be the Kiv project folder"},
      {"tessary_data", tmp_ / "p",
       "Kiv data contains an unsafe file: " + (paths_.root / "graphs" / "linked.json").string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { relocate_storage_location(paths_, c.key, c.target, pointer()); }), c.message)
        << c.key << " " << c.target;
    // The old pointer state must survive each refusal, since a pointer to an unfinished copy would
    // send the next start there.
    EXPECT_FALSE(fs::exists(pointer()));
  }
  fs::remove(paths_.root / "graphs" / "linked.json");

  fs::create_directory_symlink(tmp_ / "real", paths_.root / "graphs" / "linked-folder");
  EXPECT_EQ(message_of([&] { relocate_storage_location(paths_, "tessary_data", tmp_ / "q", pointer()); }),
            "Kiv data contains a symbolic link: " + (paths_.root / "graphs" / "linked-folder").string());
  fs::remove(paths_.root / "graphs" / "linked-folder");

  // The pointer may not end up inside the new root.
  const fs::path inner_pointer = tmp_ / "p2" / "Tessary Data" / "locations.json";
  // The pointer has to be found before the roots are known, so it may lie in neither. The first
  // case puts it in the new data root, the second in the data root that stays while the cache
  // moves.
  EXPECT_EQ(message_of([&] { relocate_storage_location(paths_, "tessary_data", tmp_ / "p2", inner_pointer); }),
            "Storage location pointer must stay outside both storage roots");
  EXPECT_EQ(
      message_of([&] { relocate_storage_location(paths_, "transient", tmp_ / "p3", paths_.root / "locations.json"); }),
      "Storage location pointer must stay outside both storage roots");

  fs::create_directories(tmp_ / "p4");
  // The picked folder is real, but the named folder inside it is a link, which would carry the
  // data elsewhere.
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "p4" / "Tessary Data");
  EXPECT_EQ(message_of([&] { relocate_storage_location(paths_, "tessary_data", tmp_ / "p4", pointer()); }),
            "Tessary Data cannot be a symbolic link");
}

TEST_F(RelocationTest, MovingTheTransientRootCopiesNothing) {
  spit_with_parents(paths_.cache / "big.bin", "cache");
  // The key is accepted with blanks around it, and the result carries the trimmed form.
  const RelocationResult result = relocate_storage_location(paths_, " transient ", tmp_ / "fast", pointer());
  EXPECT_EQ(result.location, "transient");
  EXPECT_EQ(result.path, tmp_ / "fast" / "Temporary Previews and Cache");
  EXPECT_EQ(result.copied_files, 0);
  EXPECT_TRUE(result.restart_required);
  // The cached file stays behind: the new folder is created empty, because caches can be filled
  // again. A restart is still needed, as the running profile holds the old paths.
  EXPECT_TRUE(fs::is_empty(result.path));
  const StorageLocations written = read_storage_locations(pointer());
  EXPECT_EQ(written.at("transient"), result.path);
  EXPECT_EQ(written.at("tessary_data"), paths_.root);
}

TEST_F(StorageTest, IsolatedProfileMoveLeavesItsCachesBehind) {
  const fs::path x = tmp_ / "x";
  // Data and caches share one root here, so the move has to leave out the cache folders by their
  // place and cannot rely on the roots being separate.
  const TessaryPaths paths = TessaryPaths::create(x, {}, {}, false, resources_);
  spit_with_parents(x / "config.json", "{}");
  spit_with_parents(paths.previews / "p.png", "preview");
  spit_with_parents(paths.models / "m.bin", "weights");
  const RelocationResult result = relocate_storage_location(paths, "tessary_data", tmp_ / "y", pointer());
  // The preview and the model are absent from the copy, which leaves the configuration file alone.
  EXPECT_EQ(tree_files(result.path), (std::map<std::string, std::string>{{"config.json", "{}"}}));
  // The `plugins` folder holds no files, so the comparison above cannot see it; it is checked
  // separately to show that an empty folder is carried too.
  EXPECT_TRUE(fs::is_directory(result.path / "plugins"));
}

TEST(ReleaseIdentity, BuildIdFollowsTheVersion) {
  // The identifier is the version with a fixed prefix, so changing the version changes both
  // together.
  EXPECT_EQ(core::BUILD_ID, "tessary-" + std::string(core::APP_VERSION));
}

}  // namespace
}  // namespace tessary::storage
