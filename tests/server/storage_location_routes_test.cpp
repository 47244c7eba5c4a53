// The storage screen's models, project usage, folder reveal, relocation and
// legacy rescan over the whole service.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "graph/node_registry.hpp"
#include "plugin_host/plugin_loader.hpp"
#include "server/app_state.hpp"
#include "settings/config_store.hpp"
#include "storage/storage_locations.hpp"
#include "support/route_table.hpp"
#include "support/test_support.hpp"
#include "workflows/project_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server::storage_location_routes_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::RouteRequest;

// Builds the request as a value without sending it, so that a row of a route table can hold it.
RouteRequest post(const std::string& path, const Json& body) { return {"POST", path, core::to_compact_json(body)}; }
RouteRequest remove_model(const Json& body) { return {"DELETE", "/api/storage/models", core::to_compact_json(body)}; }

// While alive, the service counts one Batch Media materialisation, which
// refuses what may not run beside a job.
struct BusyService {
  // The count goes up here and down in the destructor, so the length of an inner block sets how
  // long the service is busy, even when a failed assertion leaves the block early.
  explicit BusyService(AppState& state) : state(state) { ++state.batch_preparations; }
  ~BusyService() { --state.batch_preparations; }
  AppState& state;
};

// A downloaded repository of the model hub holding `bytes` bytes.
void write_repository(const fs::path& models, const std::string& folder, std::size_t bytes) {
  // The folder name carries the repository id: org/name is stored as models--org--name. The
  // weights file is the single file written, so `bytes` is also the size the listing should give.
  test::spit_with_parents(models / "huggingface" / "hub" / folder / "blobs" / "weights", std::string(bytes, 'w'));
}

// HOME points at a folder of the test's own while alive (the profile's
// defaults and the legacy library are found through it).
struct HomeScope {
  test::TempDir home{"storage-location-home"};
  // Member initialisers run before the constructor body, so this reads the caller's HOME before
  // setenv replaces it. The null check is needed because a string cannot be built from a null
  // pointer.
  std::string kept = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  HomeScope() { ::setenv("HOME", home.path().c_str(), 1); }
  ~HomeScope() { ::setenv("HOME", kept.c_str(), 1); }
};

// A profile found through its pointer, the way the desktop starts, with the
// data and temporary roots in separate folders.
void through_pointer(AppOptions& options, const fs::path& pointer, const fs::path& data, const fs::path& transient) {
  // Written on the first start only. A later start with the same pointer keeps whatever the
  // pointer says by then, so its `data` and `transient` arguments are not used and may be empty.
  if (!fs::exists(pointer))
    storage::write_storage_locations({{"tessary_data", data}, {"transient", transient}}, pointer);
  options.data_root.reset();
  options.locations_file = pointer;
}

// A running service with a pointer file of its own and an opener that records folders. The
// members' order matters: `pointer` needs `pointer_dir`, and the service comes last, so it starts
// after what its options use and stops before that is destroyed. The lambdas hold `this`, so a
// Screen has to stay where it was built.
struct Screen {
  std::vector<fs::path> opened;
  test::TempDir pointer_dir{"storage-location-pointer"};
  fs::path pointer = pointer_dir.path() / "locations.json";
  test::PackagedAppOnLoopback service{"storage-location", [this](AppOptions& options) {
                                        options.locations_file = pointer;
                                        // The reveal route calls this with the folder to show, so
                                        // a test can check the path without a file manager
                                        // opening.
                                        options.open_folder = [this](const fs::path& folder) {
                                          if (folder.filename() == "refuses")
                                            throw RuntimeError("The file manager refused");
                                          opened.push_back(folder);
                                        };
                                      }};
  AppState& state() { return service.app->state(); }
  const storage::TessaryPaths& paths() { return *state().paths; }
};

TEST(StorageLocationRoutes, DownloadedModelsAreListedAndRemovedOneAtATime) {
  Screen screen;
  const fs::path models = screen.paths().models;
  write_repository(models, "models--org--name", 300);
  write_repository(models, "models--org--other", 100);
  test::TempDir elsewhere{"storage-location-linked-model"};
  write_repository(elsewhere.path(), "models--org--linked", 50);
  // The target is a complete repository outside the models folder, so a listing or removal that
  // followed the link would find real files there.
  fs::create_symlink(elsewhere.path() / "huggingface" / "hub" / "models--org--linked",
                     models / "huggingface" / "hub" / "models--org--linked");

  const auto listed = screen.service.get("/api/storage/models");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // 300 + 100; the 50 bytes behind the link are not counted.
  EXPECT_EQ(listed.body["total_bytes"], 400);
  EXPECT_EQ(listed.body["models"][0]["repo_id"], "org/name");
  EXPECT_EQ(listed.body["models"][0]["size_bytes"], 300);
  EXPECT_EQ(listed.body["models"][0]["used_by"], Json::array({"External Plugin"}));

  // Used twice: refused with 409 while the service is busy, then accepted once it is idle, so the
  // job count alone makes the difference.
  const Json valid{{"confirmation", "REMOVE MODEL"}, {"repo_id", "org/name"}};
  {
    // The phrase is checked before anything else, then the queue.
    BusyService busy(screen.state());
    // The service is busy for all these rows, so a 422 for a wrong phrase, where a 409 was also
    // due, is what shows the order of the checks. The row with the exact phrase gets as far as the
    // queue.
    test::run_route_table(
        screen.service,
        {
            {"lower case", remove_model(Json{{"confirmation", "remove model"}, {"repo_id", "org/name"}}), 422,
             "model_confirmation_required", "Confirm this individual model removal"},
            {"a trailing space", remove_model(Json{{"confirmation", "REMOVE MODEL "}, {"repo_id", "org/name"}}), 422,
             "model_confirmation_required"},
            {"no phrase", remove_model(Json{{"repo_id", "org/name"}}), 422, "model_confirmation_required"},
            {"a job is active", remove_model(valid), 409, "model_busy",
             "Wait for active jobs before removing a downloaded model"},
            {"unloading while a job is active", post("/api/models/unload", Json::object()), 409, "local_model_busy",
             "Wait for active jobs to finish before unloading local models"},
        });
  }
  const std::string invalid = "Downloaded model repository is invalid";
  // The service is idle and the phrase is right in these rows, so they test the repository id
  // itself. "../x" has the two parts of a good id and must be refused for its parent step.
  // "org/linked" is well formed and its folder is there, but the link leads outside the models
  // folder, which gives a different message from an id with no folder.
  test::run_route_table(
      screen.service,
      {
          {"a parent step", remove_model(Json{{"confirmation", "REMOVE MODEL"}, {"repo_id", "../x"}}), 422,
           "model_remove_failed", invalid},
          {"no name", remove_model(Json{{"confirmation", "REMOVE MODEL"}, {"repo_id", "org"}}), 422,
           "model_remove_failed", invalid},
          {"three parts", remove_model(Json{{"confirmation", "REMOVE MODEL"}, {"repo_id", "org/name/x"}}), 422,
           "model_remove_failed", invalid},
          {"not text", remove_model(Json{{"confirmation", "REMOVE MODEL"}, {"repo_id", 5}}), 422, "model_remove_failed",
           invalid},
          {"a link", remove_model(Json{{"confirmation", "REMOVE MODEL"}, {"repo_id", "org/linked"}}), 422,
           "model_remove_failed", "Downloaded model repository is outside Kiv storage"},
          {"absent", remove_model(Json{{"confirmation", "REMOVE MODEL"}, {"repo_id", "org/missing"}}), 422,
           "model_remove_failed", "Downloaded model repository was not found"},
      });
  EXPECT_TRUE(fs::exists(elsewhere.path() / "huggingface" / "hub" / "models--org--linked" / "blobs" / "weights"));

  const auto removed = screen.service.json(remove_model(valid));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, Json({{"removed_bytes", 300}, {"repo_id", "org/name"}}));
  EXPECT_FALSE(fs::exists(models / "huggingface" / "hub" / "models--org--name"));
  EXPECT_EQ(screen.service.get("/api/storage/models").body["total_bytes"], 100);
}

// Runs the unload route first with no hook to call, then with a plug-in's hooks in place. The hook
// list belongs to the process and not to a service, which is why loading a plug-in here reaches
// the service that already runs.
TEST(StorageLocationRoutes, UnloadingSaysWhenNothingWasLoadedAndJoinsHookFailures) {
  Screen screen;
  const auto nothing = screen.service.post("/api/models/unload", Json::object());
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(nothing.body, Json({{"unloaded", false},
                                {"message",
                                 "Local models are already unloaded. Each model loads only when a "
                                 "local run starts."}}));

  // A plug-in whose second unload hook fails: the first still runs.
  test::TempDir plugins{"storage-location-plugins"};
  // The copy's name becomes part of the expected error text, so busy.so must change in both places
  // or in neither.
  fs::copy_file(fs::path(TESSARY_TEST_PLUGIN_DIR) / "scripted.so", plugins.path() / "busy.so");
  ::setenv("TESSARY_TEST_PLUGIN_DECLARATIONS",
           R"({"NODE_DEFINITIONS": [{"type_id": "x.echo", "label": "L", "category": "C",
               "outputs": [{"name": "out", "port_type": "Any", "label": "Out"}]}],
               "UNLOAD_HOOKS": ["release_cache", "fail_busy"]})",
           1);
  graph::NodeRegistry registry;
  // The declarations are read from the environment during this load, so the variable is set before
  // it and cleared straight after, where later loads cannot see it.
  ASSERT_TRUE(plugin_host::load_external_plugins(registry, plugins.path()).empty());
  ::unsetenv("TESSARY_TEST_PLUGIN_DECLARATIONS");
  test::run_route_table(
      screen.service, {{"a failing hook", post("/api/models/unload", Json::object()), 422, "local_model_unload_failed",
                        "busy.so:fail_busy: RuntimeError: The model is busy"}});
  // Model removal unloads first, so the same failure stops it before anything is removed.
  write_repository(screen.paths().models, "models--org--name", 10);
  test::run_route_table(
      screen.service,
      {{"a removal after a failing hook", remove_model(Json{{"confirmation", "REMOVE MODEL"}, {"repo_id", "org/name"}}),
        422, "model_remove_failed", "busy.so:fail_busy: RuntimeError: The model is busy"}});
  EXPECT_TRUE(fs::exists(screen.paths().models / "huggingface" / "hub" / "models--org--name"));
  test::TempDir empty{"storage-location-no-plugins"};
  // A hook left in the list would make unloading and model removal fail for later tests in the
  // same process.
  plugin_host::load_external_plugins(registry, empty.path());  // empties the process's hook list
}

TEST(StorageLocationRoutes, ProjectUsageGroupsOnlyProjectsWithSavedWorkflows) {
  Screen screen;
  workflows::VersionedGraphLibrary& library = *screen.state().library;
  const auto saved = [&](const std::string& id, const std::string& name) {
    return library.save(workflows::parsed_workflow(
        Json{{"id", id}, {"name", name}, {"nodes", Json::array()}, {"edges", Json::array()}}));
  };
  saved("wf-a", "Alpha");
  saved("wf-b", "Beta");
  workflows::ProjectCatalog& projects = *screen.state().projects;
  projects.save(Json{{"name", "Kept"}, {"workflow_ids", Json::array({"wf-a"})}});
  projects.save(Json{{"name", "Emptied"}, {"workflow_ids", Json::array({"wf-gone"})}});
  const auto usage = screen.service.get("/api/storage/projects");
  ASSERT_EQ(usage.status, 200) << usage.body;
  std::vector<std::string> names;
  for (const Json& group : usage.body["groups"]) names.push_back(group["name"]);
  // Emptied gets no group because its single id, wf-gone, matches no saved workflow. Beta is in no
  // project, so it falls into the last group, which comes after the project.
  EXPECT_EQ(names, (std::vector<std::string>{"Kept", "Unassigned Workflows"}));
  EXPECT_EQ(usage.body["groups"][1]["workflow_names"], Json::array({"Beta"}));
}

TEST(StorageLocationRoutes, RevealOpensTheThreeLocationsThroughTheOpener) {
  Screen screen;
  for (const char* location : {"tessary_data", "transient"}) {
    const auto revealed = screen.service.post("/api/storage/reveal", Json{{"location", location}});
    ASSERT_EQ(revealed.status, 200) << revealed.body;
    EXPECT_EQ(revealed.body["revealed"], true);
    EXPECT_EQ(revealed.body["location"], location);
  }
  ASSERT_EQ(screen.opened.size(), 2u);
  EXPECT_EQ(screen.opened[0], screen.paths().root);
  EXPECT_EQ(screen.opened[1], screen.paths().transient_root);
  // Both answers are accepted, since the test does not control whether this folder can be shown.
  // What matters is that the name is known: an unknown one would give invalid_storage_location.
  const auto diagnostics = screen.service.post("/api/storage/reveal", Json{{"location", "diagnostics"}});
  EXPECT_TRUE(diagnostics.status == 200 || diagnostics.body["code"] == "storage_reveal_failed") << diagnostics.body;
  test::run_route_table(screen.service, {
                                            {"cache", post("/api/storage/reveal", Json{{"location", "cache"}}), 422,
                                             "invalid_storage_location", "Unknown storage location"},
                                            {"bogus", post("/api/storage/reveal", Json{{"location", "bogus"}}), 422,
                                             "invalid_storage_location", "Unknown storage location"},
                                            {"not text", post("/api/storage/reveal", Json{{"location", 1}}), 422,
                                             "invalid_storage_location"},
                                        });
  // A data root that became a link is never handed to the file manager.
  const fs::path root = screen.paths().root;
  const fs::path moved = root.parent_path() / "moved-data";
  fs::rename(root, moved);
  fs::create_directory_symlink(moved, root);
  // Taken now and not written as 2, because the diagnostics request above may or may not have
  // opened a folder.
  const std::size_t before = screen.opened.size();
  test::run_route_table(screen.service,
                        {{"a linked folder", post("/api/storage/reveal", Json{{"location", "tessary_data"}}), 422,
                          "storage_reveal_failed", "The storage folder cannot be a symbolic link or junction"}});
  EXPECT_EQ(screen.opened.size(), before);
  // Removes the link and not the folder behind it. The real folder then goes back under its name,
  // so the service shuts down over the root it started with.
  fs::remove(root);
  fs::rename(moved, root);
}

TEST(StorageLocationRoutes, MovingTheDataRootRefusesWritesUntilTheRestart) {
  // Declared first, so HOME is replaced before the service starts and put back after it has
  // stopped.
  HomeScope home;
  test::TempDir profile{"storage-location-profile"};
  const fs::path pointer = profile.path() / "pointer" / "locations.json";
  const fs::path transient = profile.path() / "Temporary Previews and Cache";
  test::PackagedAppOnLoopback service{"storage-location-move", [&](AppOptions& options) {
                                        through_pointer(options, pointer, profile.path() / "Tessary Data", transient);
                                      }};
  const storage::TessaryPaths& paths = *service.app->state().paths;
  ASSERT_EQ(paths.transient_root, transient);
  const auto save_workflow = [&](const std::string& id) {
    return service.post("/api/graphs",
                        Json{{"id", id}, {"name", id}, {"nodes", Json::array()}, {"edges", Json::array()}});
  };
  ASSERT_EQ(save_workflow("before-move").status, 200);
  const fs::path root = paths.root;
  test::TempDir target{"storage-location-target"};
  {
    BusyService busy(service.app->state());
    // The target is valid and the same folder is accepted later, so the 409 comes from the job
    // count.
    test::run_route_table(
        service, {{"a job is active",
                   post("/api/storage/location", Json{{"location", "tessary_data"}, {"path", target.path().string()}}),
                   409, "storage_busy", "Wait for active jobs to finish before changing storage locations"}});
  }
  // Spaces count as no path at all. An unknown location is reported here as
  // storage_location_failed, where the reveal route says invalid_storage_location. The data root
  // may not share the transient root's folder.
  test::run_route_table(
      service,
      {
          {"a blank path", post("/api/storage/location", Json{{"location", "tessary_data"}, {"path", "   "}}), 422,
           "storage_path_required", "Choose a storage folder"},
          {"no path", post("/api/storage/location", Json{{"location", "tessary_data"}}), 422, "storage_path_required"},
          {"cache", post("/api/storage/location", Json{{"location", "cache"}, {"path", target.path().string()}}), 422,
           "storage_location_failed", "Unknown storage location"},
          {"the transient root",
           post("/api/storage/location", Json{{"location", "tessary_data"}, {"path", paths.transient_root.string()}}),
           422, "storage_location_failed"},
      });

  // The current root: nothing copied, nothing to restart, writes go on.
  const auto same = service.post("/api/storage/location", Json{{"location", "tessary_data"}, {"path", root.string()}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body["copied_files"], 0);
  EXPECT_EQ(same.body["restart_required"], false);
  // The block on writes must come from a real move; asking for the present root may not set it.
  ASSERT_EQ(save_workflow("after-same").status, 200);

  const auto moved =
      service.post("/api/storage/location", Json{{"location", "tessary_data"}, {"path", target.path().string()}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The move makes a folder of this name inside the chosen one, so the chosen folder itself does
  // not become the root.
  const fs::path new_root = target.path() / "Tessary Data";
  EXPECT_EQ(moved.body["path"], fs::canonical(new_root).string());
  EXPECT_EQ(moved.body["restart_required"], true);
  // At least the two saved graphs are copied. The exact number depends on what else the service
  // keeps in its root, so it is not fixed here.
  EXPECT_GT(moved.body["copied_files"].get<std::int64_t>(), 0);
  // The pointer is changed at once, although the running service keeps its old root until a
  // restart.
  EXPECT_EQ(storage::read_storage_locations(pointer)["tessary_data"], fs::canonical(new_root).string());

  // Every write into the old root is refused; reads go on.
  const auto refused = save_workflow("after-move");
  // A write accepted now would land in the old root after the copy was made and be lost to the
  // next start.
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.body["code"], "storage_restart_required");
  EXPECT_EQ(refused.body["detail"], "Restart Kiv to finish moving your storage");
  // Recovery drafts and projects go through other routes than graphs, so they are tried as well; a
  // check in the graph route alone would not pass.
  const auto draft = service.json({"PUT", "/api/workspace-recovery/active",
                                   core::to_compact_json(Json{{"session",
                                                               {{"version", 1},
                                                                {"graph_id", "wf"},
                                                                {"nodes", Json::array()},
                                                                {"edges", Json::array()},
                                                                {"groups", Json::array()}}},
                                                              {"revision", 1}})});
  EXPECT_EQ(draft.status, 409) << draft.body;
  const auto project = service.post("/api/projects", Json{{"name", "After the move"}});
  EXPECT_EQ(project.status, 409) << project.body;
  EXPECT_EQ(project.body["code"], "storage_restart_required");
  EXPECT_EQ(service.get("/api/storage/projects").status, 200);
  EXPECT_EQ(service.get("/api/storage/usage").status, 200);
  EXPECT_FALSE(fs::exists(root / "graphs" / "after-move.json"));

  // After the restart the pointer leads to the new root, which holds what
  // was saved before the move and takes new writes.
  test::PackagedAppOnLoopback restarted{"storage-location-restarted",
                                        [&](AppOptions& options) { through_pointer(options, pointer, {}, {}); }};
  // The roots handed to through_pointer were empty, so this one can only have come from the
  // rewritten pointer. The first service is still running; the restart is a second service over
  // the same pointer.
  EXPECT_EQ(restarted.app->state().paths->root, fs::canonical(new_root));
  const auto listed = restarted.get("/api/graphs");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> ids;
  for (const Json& summary : listed.body["graphs"]) ids.insert(summary.value("id", ""));
  // after-same was saved between the two location requests, so finding it shows that the real move
  // copied the root as it then was.
  EXPECT_TRUE(ids.contains("before-move") && ids.contains("after-same")) << listed.body;
  EXPECT_FALSE(ids.contains("after-move"));
  // The block on writes belongs to the service that made the move and is not carried over to the
  // new root.
  EXPECT_EQ(restarted
                .post("/api/graphs",
                      Json{{"id", "new-root"}, {"name", "n"}, {"nodes", Json::array()}, {"edges", Json::array()}})
                .status,
            200);
}

// A profile started from a data root of its own has no pointer of its own:
// the default one is the user's real profile's, never rewritten from here.
TEST(StorageLocationRoutes, AProfileWithoutItsOwnPointerKeepsItsLocations) {
  test::AppOnLoopback service("storage-location-isolated");
  test::TempDir target{"storage-location-isolated-target"};
  // Both are well-formed requests with an empty target folder, so the refusal is due to the
  // profile alone.
  for (const char* location : {"transient", "tessary_data"}) {
    const auto refused =
        service.post("/api/storage/location", Json{{"location", location}, {"path", target.path().string()}});
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.body["code"], "storage_location_failed");
    EXPECT_EQ(refused.body["detail"], "This profile's storage locations cannot be changed");
  }
  EXPECT_TRUE(fs::is_empty(target.path()));
}

TEST(StorageLocationRoutes, TheRescanNeedsATrueConfirmationAndRecordsItsReport) {
  HomeScope home;
  // The legacy folder is empty when the service starts, so the start-up finds nothing to take in
  // and the counts in the later report belong to the rescan alone.
  fs::create_directories(home.home.path() / ".tessary");
  {
    Screen screen;
    {
      BusyService busy(screen.state());
      test::run_route_table(screen.service,
                            {{"a job is active", post("/api/storage/migration/rescan", Json{{"confirm", true}}), 409,
                              "storage_busy", "Wait for active jobs to finish before rescanning legacy storage"}});
    }
    const std::string needed = "Confirm the legacy Library rescan before starting it";
    // Only the JSON value true confirms; 1 and the text "true" are not converted.
    test::run_route_table(screen.service,
                          {
                              {"1", post("/api/storage/migration/rescan", Json{{"confirm", 1}}), 422,
                               "legacy_rescan_confirmation_required", needed},
                              {"\"true\"", post("/api/storage/migration/rescan", Json{{"confirm", "true"}}), 422,
                               "legacy_rescan_confirmation_required", needed},
                              {"false", post("/api/storage/migration/rescan", Json{{"confirm", false}}), 422,
                               "legacy_rescan_confirmation_required", needed},
                              {"none", post("/api/storage/migration/rescan", Json::object()), 422,
                               "legacy_rescan_confirmation_required", needed},
                          });
    // An upload of the legacy library that arrived after the start-up's
    // migration is taken in by the rescan.
    const fs::path legacy = home.home.path() / ".tessary";
    // An upload is two files with one stem: the content, and a JSON file that holds the name it
    // was uploaded under.
    test::spit_with_parents(legacy / "uploads" / "a1b2.png", "uploaded bytes");
    test::spit(legacy / "uploads" / "a1b2.json", R"({"original_filename": "Shot.png"})");
    // The nested braces make a list of one node. Its path names the legacy upload, which gives the
    // rescan a reference to rewrite.
    const Json naming = {
        {"id", "legacy-user"},
        {"nodes", {{{"id", "in"}, {"params", {{"path", (legacy / "uploads" / "a1b2.png").string()}}}}}}};
    test::spit(screen.paths().graphs / "legacy-user.json", core::to_compact_json(naming));
    const auto report = screen.service.post("/api/storage/migration/rescan", Json{{"confirm", true}});
    ASSERT_EQ(report.status, 200) << report.body;
    EXPECT_EQ(report.body["migrated_imports"], 1) << report.body;
    EXPECT_EQ(report.body["rewritten_graphs"], 1) << report.body;
    // The imported name is the first 10 hex digits of the content's SHA-256, an underscore and the
    // original name, so Shot.png is used and not a1b2.png.
    EXPECT_EQ(
        test::slurp(screen.paths().legacy_imports / (core::sha256_hex("uploaded bytes").substr(0, 10) + "_Shot.png")),
        "uploaded bytes");
    EXPECT_EQ(screen.service.get("/api/config").body["storage_migration"]["assets"], report.body);
  }
}

}  // namespace
}  // namespace tessary::server::storage_location_routes_test
