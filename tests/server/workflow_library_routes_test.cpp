// The workflow library routes over the whole service in its packaged
// security mode: listing, loading, saving with its conflict guards,
// deleting, included workflows and the node-cache upkeep of a save; a save
// refused by the disk, racing the storage cleanup, or killed midway.
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "executor/node_cache_ownership.hpp"
#include "server/app_state.hpp"
#include "storage/storage_locations.hpp"
#include "support/executor_test_support.hpp"
#include "support/route_table.hpp"
#include "support/unprivileged_child.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server::workflow_library_routes_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::PackagedAppOnLoopback;
using test::RouteCase;
using test::RouteRequest;

// The body is written out as compact JSON text, so a row built here sends the same bytes on each
// use. Rows that need a body that is not an object spell the request out by hand.
RouteRequest post(const std::string& path, const Json& body) { return {"POST", path, core::to_compact_json(body)}; }

Json node(const std::string& id) { return {{"id", id}, {"type", "image_source"}, {"params", Json::object()}}; }
// Without a node list the workflow holds one image_source node "n1". It has no id, so the saving
// route has to pick one unless the test adds it.
Json workflow(const std::string& name, const std::vector<Json>& nodes = {node("n1")}) {
  return {{"name", name}, {"nodes", Json(nodes)}, {"edges", Json::array()}};
}
// Takes the body by value and returns the changed copy, so one base body can serve several rows
// without one row's change leaking into the next. A member already there is replaced.
Json with(Json body, const std::string& member, const Json& value) {
  body[member] = value;
  return body;
}

// A resource folder that is the source tree's, with a catalogue of one
// included workflow of its own.
fs::path resources_with_one_included_workflow(const fs::path& folder) {
  fs::create_directories(folder);
  // Everything but bundled_workflows is linked rather than copied. That folder is made for real
  // below, so tests that damage its files write in the temporary folder and never through a link
  // into the source tree.
  for (const auto& entry : fs::directory_iterator(test::source_root())) {
    if (entry.path().filename() != "bundled_workflows") {
      fs::create_symlink(entry.path(), folder / entry.path().filename());
    }
  }
  // The text is kept in a variable because the same bytes go both to graph.json and into the
  // manifest's checksum; serialising twice would tie the match to the writer's formatting.
  const std::string graph = core::to_compact_json(
      Json{{"id", "starter"}, {"name", "Starter"}, {"nodes", Json::array({node("s1")})}, {"edges", Json::array()}});
  test::spit_with_parents(folder / "bundled_workflows" / "starter" / "graph.json", graph);
  // The entry's counts agree with the graph above: one node, no edges. The extra pair of braces
  // around the entry makes "workflows" a list holding one object.
  const Json manifest = {{"format", 1},
                         {"workflows",
                          {{{"id", "starter"},
                            {"name", "Starter"},
                            {"version", 1},
                            {"saved_at", "2026-01-02T03:04:05Z"},
                            {"node_count", 1},
                            {"edge_count", 0},
                            {"first_run", false},
                            {"graph", "starter/graph.json"},
                            {"graph_sha256", core::sha256_hex(graph)},
                            {"assets", Json::object()}}}}};
  // The plain write is enough here: writing graph.json just before has already created
  // bundled_workflows.
  test::spit(folder / "bundled_workflows" / "manifest.json", core::to_compact_json(manifest));
  return folder;
}

// Names of the saved (not included) workflows the list answers, in its order.
std::vector<std::string> saved_names(const PackagedAppOnLoopback& service) {
  // An included workflow is told apart by the mere presence of the "included" member in its
  // summary; a saved one does not carry it. The service's own order is kept, so callers can check
  // it.
  const Json graphs = service.get("/api/graphs").body["graphs"];
  std::vector<std::string> names;
  for (const Json& summary : graphs) {
    if (!summary.contains("included")) names.push_back(summary["name"]);
  }
  return names;
}

// Read from the running service's state, so tests look at the folder it really uses instead of
// building the path themselves.
fs::path graphs_folder(const PackagedAppOnLoopback& service) { return service.app->state().paths->graphs; }

TEST(WorkflowLibraryRoutes, EveryRouteNeedsTheLaunchCookieAndChangesNeedTheOrigin) {
  PackagedAppOnLoopback service("library-guard");
  test::expect_guarded(service, {
                                    {"GET", "/api/graphs"},
                                    {"GET", "/api/graphs/x"},
                                    post("/api/graphs", workflow("Guarded")),
                                    {"DELETE", "/api/graphs/x"},
                                    post("/api/diagnostics/workflow-save", Json{{"stage", "armed"}}),
                                });
  // The guarded POST carried a workflow that would otherwise save, so an empty list shows that the
  // refused requests left nothing behind.
  EXPECT_EQ(saved_names(service), std::vector<std::string>{});
}

TEST(WorkflowLibraryRoutes, SavesLoadsRenamesAndDeletes) {
  PackagedAppOnLoopback service("library-save");
  // Two things must not survive the save: the blanks around the name, and the page's own
  // _save_revision member. The checks below read both from the answer.
  const auto saved = service.post("/api/graphs", with(workflow("  First  "), "_save_revision", 3));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = saved.body["id"];
  EXPECT_EQ(saved.body["name"], "First");
  EXPECT_FALSE(saved.body.contains("_save_revision"));
  EXPECT_TRUE(saved.body["saved_at"].get<std::string>().ends_with("Z"));

  // A save without an id never takes another's: each gets its own.
  const auto second = service.post("/api/graphs", workflow("Second"));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body["id"], id);

  const auto loaded = service.get("/api/graphs/" + id);
  ASSERT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body["graph"]["name"], "First");
  EXPECT_FALSE(loaded.body.contains("included"));

  // Saving under another name keeps the old workflow and makes a new one.
  Json renamed = with(saved.body, "name", "Renamed");
  renamed["overwrite_id"] = id;
  renamed["_history"] = Json{{"expected_saved_at", saved.body["saved_at"]}};
  const auto as_new = service.post("/api/graphs", renamed);
  ASSERT_EQ(as_new.status, 200) << as_new.body;
  EXPECT_NE(as_new.body["id"], id);
  EXPECT_EQ(service.get("/api/graphs/" + id).body["graph"]["name"], "First");

  // The saves came in the order First, Second, Renamed, so this list is in order of name and not
  // of time.
  EXPECT_EQ(saved_names(service), (std::vector<std::string>{"First", "Renamed", "Second"}));

  // The rows run against one service in order and depend on it: the first delete succeeds, and the
  // load and second delete then find nothing.
  run_route_table(
      service,
      {
          {"delete", {"DELETE", "/api/graphs/" + id}, 200},
          {"load after delete", {"GET", "/api/graphs/" + id}, 404, "graph_not_found", "Workflow does not exist"},
          {"delete again", {"DELETE", "/api/graphs/" + id}, 404, "graph_not_found", "Workflow does not exist"},
      });
}

TEST(WorkflowLibraryRoutes, ConflictingSavesAreRefusedAndWriteNothing) {
  PackagedAppOnLoopback service("library-conflict");
  const auto first = service.post("/api/graphs", workflow("Shared"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.body["id"];
  const std::string loaded_at = first.body["saved_at"];
  // The edit is built from the answer of the first save, as a page would hold it. Both clients
  // below send this same expectation; only their nodes differ.
  Json edit = first.body;
  edit["overwrite_id"] = id;
  edit["_history"] = Json{{"expected_saved_at", loaded_at}};

  // Both clients loaded the same state; the first save wins.
  const auto winner = service.post("/api/graphs", with(edit, "nodes", Json::array({node("a")})));
  ASSERT_EQ(winner.status, 200) << winner.body;
  // Compared as text, which works because the timestamps share one format. It must be strictly
  // later, even for two saves in quick succession: with an equal saved_at the late client's
  // expectation would still match and its save would overwrite the winner's.
  EXPECT_GT(winner.body["saved_at"].get<std::string>(), loaded_at);
  const fs::path file = graphs_folder(service) / (id + ".json");
  // The winner's bytes are kept so that the refused saves can be checked against the file itself
  // and not just against their status.
  const std::string written = test::slurp(file);

  const std::string saved_elsewhere = "This workflow was saved elsewhere. Reopen it or save a separate copy.";
  const std::string no_revision =
      "This workspace has no saved revision. Reopen the saved workflow or use Save As to keep both states.";
  // Still carries the saved_at from before the winner's save, so its expectation is now out of
  // date.
  Json late = with(edit, "nodes", Json::array({node("b")}));
  // A malformed expectation such as the number 5 counts as a conflict and is not ignored, so a
  // client cannot lose the guard by sending the wrong type. The name row has no id, so it meets
  // the name guard instead: "  sHARED " is trimmed, matches "Shared" without regard to case, and
  // is quoted back trimmed but in the sender's case.
  run_route_table(
      service,
      {
          {"the second client", post("/api/graphs", late), 409, "workflow_save_conflict", saved_elsewhere},
          {"an expectation that is not a text", post("/api/graphs", with(late, "_history", {{"expected_saved_at", 5}})),
           409, "workflow_save_conflict"},
          {"a revision required and none sent",
           post("/api/graphs", with(late, "_history", {{"require_revision", true}})), 409, "workflow_save_conflict",
           no_revision},
          {"the same name in another case and blanks", post("/api/graphs", workflow("  sHARED ")), 409,
           "graph_name_conflict", "A workflow named \"sHARED\" already exists"},
      });
  // Byte for byte the same: none of the four refusals rewrote the file, not even with equal
  // content and a new saved_at.
  EXPECT_EQ(test::slurp(file), written);

  // A revision required of a new workflow, and require_revision that is not
  // the value true, do not stand in the way.
  run_route_table(
      service,
      {
          {"new with a revision required",
           post("/api/graphs", with(workflow("Fresh"), "_history", {{"require_revision", true}})), 200},
          {"require_revision as text",
           post("/api/graphs", with(with(winner.body, "overwrite_id", id), "_history", {{"require_revision", "true"}})),
           200},
          {"require_revision as 1",
           post("/api/graphs", with(with(winner.body, "overwrite_id", id), "_history", {{"require_revision", 1}})),
           200},
      });
}

TEST(WorkflowLibraryRoutes, ASaveTakesNoIdOrNameFromAReadersDefaults) {
  // A reader names a graph without an id "untitled" and one without a name
  // "Untitled": neither reaches the saved workflow of that id and name.
  PackagedAppOnLoopback service("library-defaults");
  // Plants a workflow whose id and name are the very defaults, saved under an id given in the
  // body. A save that fell back on a default would hit this file.
  ASSERT_EQ(service.post("/api/graphs", with(workflow("Untitled"), "id", "untitled")).status, 200);
  const fs::path file = graphs_folder(service) / "untitled.json";
  const std::string written = test::slurp(file);
  Json nameless = with(workflow("Untitled"), "id", "untitled");
  // With the id left in and the name gone, a default name would turn this into a valid save over
  // the planted workflow. It has to be refused for its missing name.
  nameless.erase("name");
  run_route_table(service,
                  {
                      {"no id", post("/api/graphs", workflow("Untitled")), 409, "graph_name_conflict",
                       "A workflow named \"Untitled\" already exists"},
                      {"no name", post("/api/graphs", nameless), 422, "graph_not_saved", "Graph name must be text"},
                  });
  // The file is compared as well as the list, since an overwrite would leave the list showing the
  // same single name.
  EXPECT_EQ(test::slurp(file), written);
  EXPECT_EQ(saved_names(service), std::vector<std::string>{"Untitled"});
}

TEST(WorkflowLibraryRoutes, OfRacingSavesFromOneLoadedStateExactlyOneIsKept) {
  PackagedAppOnLoopback service("library-race");
  const auto first = service.post("/api/graphs", workflow("Raced"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.body["id"];
  // Eight clients hold the same saved_at. The check of the expectation and the write of the file
  // must act as one step, or two of them could pass the check before either has written.
  constexpr int CLIENTS = 8;
  // Sized before the threads start and never resized after, and each thread writes just its own
  // element, so no lock is needed. The results are read after the joins.
  std::vector<int> statuses(CLIENTS);
  std::vector<std::thread> clients;
  for (int client = 0; client < CLIENTS; ++client) {
    // The loop variable is captured by value, because it moves on while the thread runs. The rest
    // is shared by reference and outlives the joins.
    clients.emplace_back([&, client] {
      Json edit = with(first.body, "overwrite_id", id);
      edit["_history"] = Json{{"expected_saved_at", first.body["saved_at"]}};
      // Each client's node carries its number, so the stored workflow tells whose save was kept.
      edit["nodes"] = Json::array({node("client" + std::to_string(client))});
      statuses[client] = service.post("/api/graphs", edit).status;
    });
  }
  for (auto& client : clients) client.join();
  // One 200 and seven 409 leave no room for another outcome, such as a server error from two
  // writers meeting in the file.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), CLIENTS - 1);
  // The index of the single 200 is the client's number. If client 3 was answered 200, the stored
  // node must be "client3"; a loser's node would mean a refused save had reached the disk.
  const int winner = static_cast<int>(std::find(statuses.begin(), statuses.end(), 200) - statuses.begin());
  EXPECT_EQ(service.get("/api/graphs/" + id).body["graph"]["nodes"][0]["id"], "client" + std::to_string(winner));
}

TEST(WorkflowLibraryRoutes, RefusesBadSavesLoadsAndDeletes) {
  PackagedAppOnLoopback service("library-refusals");
  // The longest name and the longest id that are accepted. The rows below try each limit and one
  // character past it.
  const std::string name200(200, 'n');
  const std::string id80(80, 'i');
  // Each row uses a workflow name of its own, so no row is refused for a name taken by an earlier
  // one. Order matters for the loads of "5" and of the 80-character id: they read what the saves
  // above them stored.
  run_route_table(
      service,
      {
          {"history a list", post("/api/graphs", with(workflow("H1"), "_history", Json::array())), 422,
           "invalid_save_options", "Save options must be an object"},
          {"history null", post("/api/graphs", with(workflow("H2"), "_history", nullptr)), 422, "invalid_save_options"},
          {"history a text", post("/api/graphs", with(workflow("H3"), "_history", "x")), 422, "invalid_save_options"},
          {"not a graph", post("/api/graphs", Json{{"name", "G"}, {"nodes", "x"}}), 422, "invalid_graph"},
          {"not an object", {"POST", "/api/graphs", "[]"}, 422, "invalid_request"},
          {"name of 200", post("/api/graphs", workflow(name200)), 200},
          {"name of 201", post("/api/graphs", workflow(name200 + "m")), 422, "graph_not_saved"},
          {"milestone of 200",
           post("/api/graphs", with(workflow("M1"), "_history", {{"milestone", std::string(200, 'm')}})), 200},
          {"milestone of 201",
           post("/api/graphs", with(workflow("M2"), "_history", {{"milestone", std::string(201, 'm')}})), 422,
           "graph_not_saved", "A milestone name must be at most 200 characters"},
          {"milestone not a text", post("/api/graphs", with(workflow("M3"), "_history", {{"milestone", 5}})), 422,
           "graph_not_saved"},
          {"id of 80", post("/api/graphs", with(workflow("I1"), "overwrite_id", id80)), 200},
          {"id of 81", post("/api/graphs", with(workflow("I2"), "overwrite_id", id80 + "i")), 422, "graph_not_saved",
           "Graph identifier contains unsafe characters"},
          {"id with a path", post("/api/graphs", with(workflow("I3"), "overwrite_id", "../x")), 422, "graph_not_saved"},
          {"id as a number, saved under its text", post("/api/graphs", with(workflow("I4"), "overwrite_id", 5)), 200},
          {"load of the number's text", {"GET", "/api/graphs/5"}, 200},
          {"load of id 80", {"GET", "/api/graphs/" + id80}, 200},
          {"load of an unsafe id",
           {"GET", "/api/graphs/bad%20id"},
           422,
           "graph_not_loaded",
           "Graph identifier contains unsafe characters"},
          {"load of an encoded slash", {"GET", "/api/graphs/a%2Fb"}, 422, "graph_not_loaded"},
          {"load of an unknown id", {"GET", "/api/graphs/none"}, 404, "graph_not_found"},
          {"delete of an unsafe id", {"DELETE", "/api/graphs/bad%20id"}, 422, "graph_not_deleted"},
      });
  // Only the saves answered 200 wrote files.
  std::vector<std::string> names = saved_names(service);
  // Sorted here so that the check does not rest on the list's order. Capitals come before small
  // letters in this sort, which puts the name of 200 n's last.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"I1", "I4", "M1", name200}));
}

TEST(WorkflowLibraryRoutes, AWorkflowOverTheSizeLimitIsNotSaved) {
  PackagedAppOnLoopback service("library-size");
  // Makes a body whose compact JSON is exactly the asked number of bytes: it measures the body
  // with empty notes, then fills the notes with the difference. An "x" needs no escaping and so
  // adds exactly one byte. The asked size must not be below that base.
  const auto big = [](std::size_t bytes) {
    Json body = workflow("Big");
    body["notes"] = "";
    const std::size_t base = core::to_compact_json(body).size();
    body["notes"] = std::string(bytes - base, 'x');
    return body;
  };
  // The stored file adds `id` and `saved_at`; far below the limit is kept,
  // one byte over it is refused.
  EXPECT_EQ(service.post("/api/graphs", big(9'999'000)).status, 200);
  // Renamed because "Big" is now saved and would be answered 409 for its name before or instead of
  // the size. The longer name adds three bytes more.
  const auto over = service.post("/api/graphs", with(big(10'000'001), "name", "Bigger"));
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.body.value("code", ""), "graph_not_saved");
}

TEST(WorkflowLibraryRoutes, IncludedWorkflowsAreListedFirstAndDismissedNotDeleted) {
  // Declared before the service and so destroyed after it: the resource folder stays in place for
  // as long as the service can read from it.
  test::TempDir resources_dir("library-included-resources");
  const fs::path resources = resources_with_one_included_workflow(resources_dir / "resources");
  PackagedAppOnLoopback service("library-included",
                                [&](server::AppOptions& options) { options.resource_root = resources; });
  ASSERT_EQ(service.post("/api/graphs", workflow("Mine")).status, 200);
  // The included workflow comes first although "Mine" sorts before "Starter", so the two groups
  // are not merged by name.
  const Json graphs = service.get("/api/graphs").body["graphs"];
  ASSERT_EQ(graphs.size(), 2u) << graphs;
  EXPECT_EQ(graphs[0]["id"], "starter");
  EXPECT_EQ(graphs[0]["included"], true);
  EXPECT_EQ(graphs[0]["readonly"], true);
  EXPECT_EQ(graphs[1]["name"], "Mine");

  const auto loaded = service.get("/api/graphs/starter");
  ASSERT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body["included"], true);
  EXPECT_EQ(loaded.body["graph"]["name"], "Starter");

  // The answer says "deleted" for a dismissal too, with "included" set to tell it apart. A second
  // dismissal is no error: it answers the same shape with "deleted" false, unlike a second delete
  // of a saved workflow, which is a 404.
  const auto first = service.json({"DELETE", "/api/graphs/starter"});
  EXPECT_EQ(first.body, (Json{{"deleted", true}, {"id", "starter"}, {"included", true}}));
  const auto again = service.json({"DELETE", "/api/graphs/starter"});
  EXPECT_EQ(again.body, (Json{{"deleted", false}, {"id", "starter"}, {"included", true}}));
  run_route_table(service, {{"load once dismissed", {"GET", "/api/graphs/starter"}, 404, "graph_not_found"}});
  // Just "Mine" is left: the dismissed workflow is gone from the list as well as from loading.
  EXPECT_EQ(service.get("/api/graphs").body["graphs"].size(), 1u);
}

TEST(WorkflowLibraryRoutes, AnIncludedWorkflowFailingItsChecksumIsUnavailable) {
  test::TempDir resources_dir("library-tampered-resources");
  const fs::path resources = resources_with_one_included_workflow(resources_dir / "resources");
  PackagedAppOnLoopback service("library-tampered",
                                [&](server::AppOptions& options) { options.resource_root = resources; });
  // Written after the service has started, so the checksum has to be tested when the workflow is
  // loaded. The new text is valid JSON with the members of a graph; its bytes differing from the
  // manifest's checksum are what makes it unavailable.
  test::spit(resources / "bundled_workflows" / "starter" / "graph.json", R"({"nodes": [], "edges": []})");
  run_route_table(service, {{"load", {"GET", "/api/graphs/starter"}, 503, "bundled_workflow_unavailable"}});
}

// A catalogue whose manifest is damaged: the included workflows are
// unavailable with its message, the user's own open, save and delete as ever.
TEST(WorkflowLibraryRoutes, ADamagedCatalogueLeavesTheUsersOwnWorkflowsOpen) {
  test::TempDir resources_dir("library-damaged-catalogue-resources");
  const fs::path resources = resources_with_one_included_workflow(resources_dir / "resources");
  PackagedAppOnLoopback service("library-damaged-catalogue",
                                [&](server::AppOptions& options) { options.resource_root = resources; });
  // Saved while the manifest is still whole, so the rows below can open and delete a workflow that
  // was there before the damage.
  const auto mine = service.post("/api/graphs", workflow("Mine"));
  ASSERT_EQ(mine.status, 200) << mine.body;
  const std::string id = mine.body["id"];
  // Cut off inside the list, so it does not parse at all and no entry can be used.
  test::spit(resources / "bundled_workflows" / "manifest.json", R"({"format": 1, "workflows": [)");
  const std::string unreadable = "Bundled workflow manifest could not be read";
  // An id that is not among the saved workflows has to be looked up in the catalogue, so with an
  // unreadable one the answer is 503 and not 404. That is why "delete it again" differs from the
  // delete before it. An unsafe id is refused earlier, before the catalogue is asked.
  run_route_table(
      service,
      {
          {"list", {"GET", "/api/graphs"}, 503, "bundled_workflow_unavailable", unreadable},
          {"load included", {"GET", "/api/graphs/starter"}, 503, "bundled_workflow_unavailable", unreadable},
          {"dismiss included", {"DELETE", "/api/graphs/starter"}, 503, "bundled_workflow_unavailable", unreadable},
          {"load unknown", {"GET", "/api/graphs/unknown"}, 503, "bundled_workflow_unavailable", unreadable},
          {"load unsafe", {"GET", "/api/graphs/bad%20id"}, 422, "graph_not_loaded"},
          {"load mine", {"GET", "/api/graphs/" + id}, 200},
          {"save another", post("/api/graphs", workflow("Another")), 200},
          {"delete mine", {"DELETE", "/api/graphs/" + id}, 200},
          {"delete it again", {"DELETE", "/api/graphs/" + id}, 503, "bundled_workflow_unavailable"},
      });
  EXPECT_EQ(service.get("/api/graphs/starter").status, 503);
}

// One damaged saved workflow, in each form a file takes: the list answers
// every other workflow and names it, other workflows still save, a damaged
// file can be deleted, and Storage keeps refusing while it cannot know the
// damaged workflow's images.
TEST(WorkflowLibraryRoutes, ADamagedWorkflowLocksNothingElseOut) {
  PackagedAppOnLoopback service("library-damaged");
  const auto kept = service.post("/api/graphs", workflow("Kept"));
  ASSERT_EQ(kept.status, 200) << kept.body;
  const fs::path graphs = graphs_folder(service);
  // One way a file can be damaged: `id` becomes the file's name, `plant` puts the damage at that
  // path, `reason` is the message expected both in the list and on a load, and `delete_status` is
  // what deleting it answers.
  struct Damage {
    std::string id;
    std::function<void(const fs::path&)> plant;
    std::string reason;
    int delete_status;
  };
  // The truncated file is still a regular file and can be deleted over HTTP; the link, the folder
  // and the fifo are refused. The link points at the healthy workflow, so following it would
  // wrongly show that one twice. A fifo has no writer here, so a plain blocking open for reading
  // would hang the service.
  const std::vector<Damage> forms = {
      {"truncated", [](const fs::path& path) { test::spit(path, R"({"edges": [], "id": "truncated", "na)"); },
       "Stored graph contains invalid JSON", 200},
      {"linked",
       [&](const fs::path& path) { fs::create_symlink(graphs / (kept.body["id"].get<std::string>() + ".json"), path); },
       "Graph files cannot be symbolic links", 422},
      {"folder", [](const fs::path& path) { fs::create_directories(path / "inside"); },
       "Graph path must be a regular file", 422},
      {"fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "Graph path must be a regular file", 422},
  };
  // Counts the healthy workflows: "Kept" at first, then one more for the save made in each pass.
  int saved = 1;
  for (const Damage& form : forms) {
    SCOPED_TRACE(form.id);
    const fs::path path = graphs / (form.id + ".json");
    form.plant(path);
    const auto listed = service.get("/api/graphs");
    // The list stays a 200 with one damaged file in the folder; the damage is reported beside the
    // healthy workflows and not in their place.
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(saved_names(service).size(), static_cast<std::size_t>(saved));
    EXPECT_EQ(listed.body["damaged"], (Json::array({{{"id", form.id}, {"reason", form.reason}}})));
    // The damage is still in place for the save, the load and the two storage requests; the delete
    // comes last because for the truncated form it ends the damage.
    run_route_table(service,
                    {
                        {"save another", post("/api/graphs", workflow("Other " + form.id)), 200},
                        {"load it", {"GET", "/api/graphs/" + form.id}, 422, "graph_not_loaded", form.reason},
                        {"usage", {"GET", "/api/storage/usage"}, 409, "storage_ownership_unavailable"},
                        {"plan", post("/api/storage/plan", Json{{"categories", {"work"}}}), 409,
                         "storage_ownership_unavailable"},
                        {"delete it", {"DELETE", "/api/graphs/" + form.id}, form.delete_status},
                    });
    // The save in the table succeeded, so the list checked after the clean-up must be one longer
    // than the one checked before it.
    ++saved;
    std::error_code ignored;
    // Clears what the refused deletes left. It has to be recursive for the folder, which holds
    // another one, and it removes the link itself and not the workflow it points at. For the
    // truncated form nothing is left by then, which is no failure.
    fs::remove_all(path, ignored);
    const auto cleared = service.get("/api/graphs");
    EXPECT_EQ(saved_names(service).size(), static_cast<std::size_t>(saved));
    EXPECT_FALSE(cleared.body.contains("damaged")) << cleared.body;
  }
  // With the last damaged file gone, Storage answers again without a restart.
  EXPECT_EQ(service.get("/api/storage/usage").status, 200);
}

// A damaged workflow is brought back over HTTP from its history: the list
// names it, its versions answer, and a restore replaces the damaged file.
TEST(WorkflowLibraryRoutes, ADamagedWorkflowIsRestoredFromItsHistory) {
  PackagedAppOnLoopback service("library-damaged-restore");
  const auto saved = service.post("/api/graphs", workflow("Precious"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = saved.body["id"];
  const fs::path file = graphs_folder(service) / (id + ".json");
  const std::string whole = test::slurp(file);
  // Losing the last 20 bytes takes the closing brace with it, so the file no longer parses, while
  // the history written by the save is untouched.
  test::spit(file, whole.substr(0, whole.size() - 20));
  const auto versions = service.get("/api/graphs/" + id + "/versions");
  ASSERT_EQ(versions.status, 200) << versions.body;
  // There is no readable current state, so the history has no head to give. The versions
  // themselves still answer.
  EXPECT_TRUE(versions.body["head"].is_null());
  const std::string version = versions.body["versions"][0]["version_id"];
  // A restore takes two steps. The first states what the page believes is current, here null for
  // both since nothing could be loaded, and yields a token; the second spends the token and
  // replaces the file.
  const auto prepared = service.post("/api/graphs/" + id + "/versions/" + version + "/restore/prepare",
                                     Json{{"expected_head", nullptr}, {"current", nullptr}});
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const auto restored = service.post("/api/graphs/" + id + "/versions/" + version + "/restore",
                                     Json{{"token", prepared.body["token"]}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  const auto loaded = service.get("/api/graphs/" + id);
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.body["graph"]["name"], "Precious");
  // The list drops its "damaged" member entirely once the file is whole again, instead of leaving
  // an empty list.
  EXPECT_FALSE(service.get("/api/graphs").body.contains("damaged"));
}

TEST(WorkflowLibraryRoutes, SavingWithoutANodeSweepsTheCacheEntriesItOwned) {
  PackagedAppOnLoopback service("library-node-cache");
  AppState& state = service.app->state();
  // The path of an entry follows from its key: two folders from the first four characters, then
  // the whole key. For 'a' that is aa/aa/ and a file named with 64 a's and ".json".
  const auto entry = [&](char c) {
    const std::string key(64, c);
    return state.paths->node_cache / key.substr(0, 2) / key.substr(2, 2) / (key + ".json");
  };
  test::spit_with_parents(entry('a'), "the removed node's latest state");
  test::spit_with_parents(entry('b'), "the kept node's latest state");
  // The ownership ledger is filled by hand, without a run: the nodes "gone" and "kept" of workflow
  // "wf" own one entry each. Files and claims must use the same keys, or the sweep would have
  // nothing to find.
  state.node_cache_owners->claim("wf", "gone", "compositor", {std::string(64, 'a')});
  state.node_cache_owners->claim("wf", "kept", "compositor", {std::string(64, 'b')});

  Json saved = workflow("Upkeep", {node("kept")});
  // The id has to be the one the claims were made under; with an id of the service's choosing the
  // save would not be matched to them.
  saved["id"] = "wf";
  ASSERT_EQ(service.post("/api/graphs", saved).status, 200);
  EXPECT_FALSE(fs::exists(entry('a')));
  EXPECT_TRUE(fs::exists(entry('b')));
  // An entry is first retired and then swept from the disk. No retired key may be left, or the
  // sweep did not finish its work.
  EXPECT_TRUE(state.node_cache_owners->retired_keys().empty());

  // Deleting the workflow retires and sweeps everything it owned.
  EXPECT_EQ(service.json({"DELETE", "/api/graphs/wf"}).status, 200);
  EXPECT_FALSE(fs::exists(entry('b')));
  EXPECT_TRUE(state.node_cache_owners->retired_keys().empty());
}

// A node type whose latest result per node is kept only while it is the
// last of its type on its branch.
void register_latest_terminal_type(graph::NodeRegistry& registry) {
  using namespace executor::testing;
  // The handler returns a fixed text and needs no input, so a run of it is short and depends on
  // nothing but the retention rule under test.
  registry.register_definition(define("test_latest_terminal", {}, {port("text", graph::PortType::TEXT)}, {},
                                      [](graph::NodeDefinition::Fields& f) {
                                        f.cache_retention = graph::CacheRetention::LATEST_TERMINAL_PER_NODE;
                                        f.handler = [](graph::NodeContext&, const core::Mapping&,
                                                       const core::Mapping&) { return core::Value("latest"); };
                                      }));
}

TEST(WorkflowLibraryRoutes, ASaveWithoutALatestTerminalNodeRemovesWhatItsRunKept) {
  // The type is registered through the service's options, so that both the save and the run know
  // it.
  PackagedAppOnLoopback service("library-latest-terminal", [](AppOptions& options) {
    options.extra_node_definitions = register_latest_terminal_type;
  });
  AppState& state = service.app->state();
  Json graph = workflow(
      "Latest", {Json{{"id", "t"}, {"type", "test_latest_terminal"}, {"params", Json::object()}}, node("kept")});
  graph["id"] = "wf";
  ASSERT_EQ(service.post("/api/graphs", graph).status, 200);
  Json ran = graph;
  ran["nodes"].erase(1);  // the run asks for the test type alone
  const auto run = service.post("/api/run", Json{{"graph", ran}});
  ASSERT_EQ(run.status, 200) << run.body;

  // The job's node claims its entry once the run is done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (state.node_cache_owners->owned_keys().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // And the job has ended: a save while work runs leaves the sweep to later.
  const auto running = [&] {
    for (const Json& record : state.jobs.load()->list()) {
      const std::string status = record.value("status", "");
      if (status == "queued" || status == "running") return true;
    }
    return false;
  };
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asserted apart from the loop, because the loop also ends when time runs out, and a sweep put
  // off by running work would then look like a failed one.
  ASSERT_FALSE(running()) << "the run did not end in time";
  const auto owned = state.node_cache_owners->owned_keys();
  ASSERT_EQ(owned.size(), 1u) << "the run claimed no entry in time";
  const std::string key = *owned.begin();
  const fs::path folder = state.paths->node_cache / key.substr(0, 2) / key.substr(2, 2);
  // Collects whatever files start with the key, whatever their ending, so that an entry made of
  // several files is not taken as removed while one of them is left. A missing folder counts as no
  // files.
  const auto entry_files = [&] {
    std::vector<fs::path> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(key)) files.push_back(entry.path());
    }
    return files;
  };
  // The entry must be on the disk before the save; otherwise its absence afterwards would prove
  // nothing.
  ASSERT_FALSE(entry_files().empty());

  // The same workflow and name, now without the node "t". Its claim has lost its owner, so the
  // save must remove the files and leave the ledger with neither an owned nor a retired key.
  Json without = workflow("Latest", {node("kept")});
  without["id"] = "wf";
  ASSERT_EQ(service.post("/api/graphs", without).status, 200);
  EXPECT_EQ(entry_files(), std::vector<fs::path>{});
  EXPECT_TRUE(state.node_cache_owners->owned_keys().empty());
  EXPECT_TRUE(state.node_cache_owners->retired_keys().empty());
}

TEST(WorkflowLibraryRoutes, ASaveIsAnsweredAsSavedWhenTheNodeCacheLedgerFails) {
  PackagedAppOnLoopback service("library-ledger");
  // A folder in the place of the lock file makes the ledger's lock impossible to open as a file,
  // even for root, whom file permissions would not stop.
  const fs::path lock = service.app->state().node_cache_owners->lock_path();
  fs::remove(lock);
  fs::create_directories(lock);
  const auto saved = service.post("/api/graphs", workflow("Kept"));
  // By the time the upkeep fails the workflow is on the disk. An error here would make the page
  // believe the save was lost, and its next try would carry an old saved_at and meet a conflict.
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = saved.body["id"];
  EXPECT_TRUE(fs::is_regular_file(graphs_folder(service) / (id + ".json")));
  // The page's next save, with the `saved_at` it was answered, is no conflict.
  Json next = with(saved.body, "overwrite_id", id);
  next["_history"] = Json{{"expected_saved_at", saved.body["saved_at"]}};
  EXPECT_EQ(service.post("/api/graphs", next).status, 200);
  // A delete does ledger upkeep as well, and must not be stopped by its failure either.
  EXPECT_EQ(service.json({"DELETE", "/api/graphs/" + id}).status, 200);
}

TEST(WorkflowLibraryRoutes, TheSaveDiagnosticKeepsOnlyItsAllowedFields) {
  PackagedAppOnLoopback service("library-diagnostic");
  // Pairs of values on both sides of each limit: a node count of 1,000,000 is kept and 1,000,001
  // dropped; a signature of 16 characters is kept, while 15 and 17 are dropped. The last body
  // tries to name its own event, which must not change what is recorded.
  const std::vector<Json> bodies = {
      Json{{"stage", "armed"}, {"kind", "shortcut"}, {"live_node_count", 1'000'000}, {"overwrite", true}},
      Json{{"stage", "failed"}, {"kind", "not-a-kind"}, {"live_node_count", 1'000'001}, {"graph", "secret"}},
      Json{{"stage", "confirmed"},
           {"live_signature", std::string(15, 'a')},
           {"submitted_signature", std::string(16, 'a')},
           {"saved_signature", std::string(17, 'a')}},
      Json{{"event", "other"}, {"stage", "attempted"}},
  };
  for (const Json& body : bodies) {
    const auto answer = service.post("/api/diagnostics/workflow-save", body);
    // A field that is not allowed is left out without an error, so all four bodies get the same
    // answer and the journal has to show what was dropped.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, (Json{{"status", "recorded"}}));
  }
  const auto journal = service.app->state().diagnostics.load();
  ASSERT_TRUE(journal);
  // Brings the events just recorded through to the journal before it is read; the snapshot is
  // taken after it for that reason.
  journal->flush();
  const Json recent = journal->snapshot()["events"];
  std::vector<Json> saves;
  for (const Json& event : recent) {
    if (event.value("event", "") == "workflow_save") saves.push_back(event);
  }
  // All four are found under "workflow_save", so the body's own "event": "other" was overruled.
  // The checks below rely on their being in the order sent.
  ASSERT_EQ(saves.size(), bodies.size()) << recent;
  EXPECT_EQ(saves[0]["kind"], "shortcut");
  EXPECT_EQ(saves[0]["live_node_count"], 1'000'000);
  EXPECT_EQ(saves[0]["overwrite"], true);
  EXPECT_FALSE(saves[1].contains("kind"));
  EXPECT_FALSE(saves[1].contains("live_node_count"));
  // An unknown member is dropped along with its content, so workflow data sent by mistake does not
  // end up in the diagnostics.
  EXPECT_FALSE(saves[1].contains("graph"));
  EXPECT_FALSE(saves[2].contains("live_signature"));
  EXPECT_EQ(saves[2]["submitted_signature"], std::string(16, 'a'));
  EXPECT_FALSE(saves[2].contains("saved_signature"));
  EXPECT_EQ(saves[3]["stage"], "attempted");
}

// Waits up to 60 s for one byte on `fd`.
bool byte_arrived(int fd) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  char byte = 0;
  // Both halves are needed: poll also returns 1 when the other end is closed, and then read gives
  // 0 bytes, so a closed pipe is not taken for an arrived byte.
  return ::poll(&ready, 1, 60'000) == 1 && ::read(fd, &byte, 1) == 1;
}

TEST(WorkflowLibraryRoutes, ASaveTheDiskRefusesIsNotSavedAndKeepsTheOldFile) {
  // A workflow saved by root; then the profile is handed to an unprivileged
  // user and the service runs in a child as that user. Once it has started
  // (start-up makes the profile's folders private), the workflows folder
  // becomes root's: the library can neither write in it nor make it
  // writable again. The child writes what it saw to `seen`.
  test::TempDir dir("library-refusing");
  const fs::path data = dir.path() / "data";
  // The source tree's resources, all but what only root may read.
  const fs::path resources = dir.path() / "resources";
  fs::create_directories(resources);
  for (const auto& entry : fs::directory_iterator(test::source_root())) {
    if (entry.path().filename() != "external_plugins") {
      fs::create_symlink(entry.path(), resources / entry.path().filename());
    }
  }
  const auto on_profile = [&](AppOptions& options) {
    options.data_root = data;
    options.resource_root = resources;
  };
  std::string id;
  fs::path graphs;
  {
    PackagedAppOnLoopback service("library-refusing-first", on_profile);
    const auto saved = service.post("/api/graphs", workflow("Kept"));
    ASSERT_EQ(saved.status, 200) << saved.body;
    id = saved.body["id"];
    graphs = graphs_folder(service);
  }
  const fs::path file = graphs / (id + ".json");
  const std::string before = test::slurp(file);
  // Changes the owner of links themselves and not of what they point at. The resources are links
  // into the source tree, whose files must keep their owner. The folder itself goes first, so that
  // the child can later create `seen` in it.
  ASSERT_EQ(::lchown(dir.path().c_str(), 65534, 65534), 0);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }

  const fs::path seen = dir.path() / "seen.txt";
  // Two pipes, one each way: the child reports on `started` that its service runs, then waits on
  // `go` until the parent has taken the workflows folder away.
  int started[2];
  int go[2];
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    int status = 0;
    try {
      // The order is forced: dropping the groups and changing the group need root, so the user is
      // changed last. Ending with _exit keeps the child from running the test framework's own
      // shutdown, and the differing codes tell which step failed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      PackagedAppOnLoopback service("library-refusing-service", on_profile);
      if (::write(started[1], "s", 1) != 1 || !byte_arrived(go[0])) ::_exit(3);
      // Two nodes where the stored workflow has one, so old and new can be told apart by counting.
      // No expectation is sent, which leaves the disk as the reason for a refusal.
      Json next = with(workflow("Kept", {node("n1"), node("n2")}), "overwrite_id", id);
      const auto refused = service.post("/api/graphs", next);
      const auto loaded = service.get("/api/graphs/" + id);
      // A failed check in the child would not reach the parent's test result, so the child writes
      // down what it saw, in four parts: the save's status and code, the load's status, and the
      // number of nodes loaded.
      test::spit(seen, std::to_string(refused.status) + " " + refused.body.value("code", "") + " " +
                           std::to_string(loaded.status) + " " + std::to_string(loaded.body["graph"]["nodes"].size()));
    } catch (...) {
      status = 4;
    }
    ::_exit(status);
  }
  // The folder may change owner only after this. Done earlier, the child's start-up would meet a
  // folder it cannot make private.
  ASSERT_TRUE(byte_arrived(started[0])) << "the unprivileged service did not start";
  ASSERT_EQ(::chown(graphs.c_str(), 0, 0), 0);
  // Others may still list and enter the folder, so the child's load succeeds while its writes are
  // refused.
  fs::permissions(graphs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  // Starts at a value that does not read as a normal exit, so a failed wait cannot pass for a
  // child that ended well.
  int status = -1;
  ::waitpid(child, &status, 0);
  for (const int fd : {started[0], started[1], go[0], go[1]}) ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The single node at the end is the old state: the refused save did not show through in what the
  // service loads afterwards either.
  EXPECT_EQ(test::slurp(seen), "422 graph_not_saved 200 1");
  EXPECT_EQ(test::slurp(file), before);
}

TEST(WorkflowLibraryRoutes, SavesRacingCleanupKeepEverySavedWorkflowsImage) {
  PackagedAppOnLoopback service("library-racing-cleanup");
  AppState& state = service.app->state();
  // Each key is 60 zeros and four digits, 64 characters in all; image 7 ends in 1007. Starting at
  // 1000 keeps the number at four digits for all 48 images, which share the folder 00/00.
  const auto image = [&](int n) {
    const std::string key = std::string(60, '0') + std::to_string(1000 + n);
    return std::pair{key, state.paths->images / key.substr(0, 2) / key.substr(2, 2) / (key + ".npy")};
  };
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 6;
  for (int n = 0; n < THREADS * ROUNDS; ++n) test::spit_with_parents(image(n).second, "pixels");

  // A node that names the image by its content key. This reference is what makes the image owned,
  // whether the node is in a saved workflow or in the graph the page sends along.
  const auto loader = [&](int n) {
    return Json{{"id", "load" + std::to_string(n)},
                {"type", "load"},
                {"params", Json{{"image", Json{{"content_sha256", image(n).first}}}}}};
  };
  std::atomic<bool> saving = true;
  std::mutex saved_lock;
  std::vector<int> saved;   // the images of the workflows answered as saved
  std::set<int> on_screen;  // the images of the workflows not saved yet
  // Filled before the cleaner starts, so that from its first round each image is either on the
  // page or in a saved workflow.
  for (int n = 0; n < THREADS * ROUNDS; ++n) on_screen.insert(n);
  std::thread cleaner([&] {
    // Reviewed cleanups and purges of the images nobody owns, over and over,
    // each sent with the page's current graph: what is not saved yet.
    while (saving) {
      // The graph is copied together under the lock, which is let go before the requests are sent.
      // Holding it through them would make the savers wait and so remove the race.
      Json current = {{"nodes", Json::array()}};
      {
        std::lock_guard lock(saved_lock);
        for (const int n : on_screen) current["nodes"].push_back(loader(n));
      }
      const Json plan =
          service.post("/api/storage/plan", Json{{"categories", {"unused_images"}}, {"current_graph", current}}).body;
      // A plan may be answered without a token, for instance when it is refused; there is then
      // nothing to apply and the round goes on with the purge.
      if (plan.contains("plan_token")) service.post("/api/storage/apply", Json{{"plan_token", plan["plan_token"]}});
      service.post("/api/cache/purge", Json{{"categories", {"unused_images"}}, {"current_graph", current}});
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < THREADS; ++t) {
    savers.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        // Gives each thread a range of its own: thread 2 in round 3 saves image 2 * 6 + 3 = 15,
        // and the eight threads together cover 0 to 47 once.
        const int n = t * ROUNDS + r;
        const int status = service.post("/api/graphs", workflow("Racing " + std::to_string(n), {loader(n)})).status;
        std::lock_guard lock(saved_lock);
        if (status == 200) saved.push_back(n);
        // Taken off the page only after the save was answered. In the other order there would be a
        // moment when the image is in neither place and the cleanup could rightly take it.
        on_screen.erase(n);
      }
    });
  }
  for (auto& saver : savers) saver.join();
  // Set after the savers are joined, so cleaning goes on through the very last save.
  saving = false;
  cleaner.join();
  // Each of the 48 saves must succeed: the cleanup may neither remove an image nor make a save
  // fail.
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(THREADS * ROUNDS));
  for (const int n : saved) EXPECT_TRUE(fs::exists(image(n).second)) << "the image of workflow " << n;
  // Once nothing saves, the cleanup still finds no image to take.
  service.post("/api/cache/purge", Json{{"categories", {"unused_images"}}});
  for (const int n : saved) EXPECT_TRUE(fs::exists(image(n).second)) << "the image of workflow " << n;
}

// A service of the child's own on `data`, saving workflow `id` again and
// again (its one node named "n<round>"); it writes each round answered as
// saved to `report`, until it is killed.
[[noreturn]] void save_until_killed(const fs::path& data, const std::string& id, int first_round, int report) {
  try {
    AppOptions options;
    options.data_root = data;
    options.diagnostics_scope = "development";
    options.resource_root = fs::path(test::source_root());
    options.environment = storage::EnvironmentMap{};
    // The service is started in the child itself, after the fork, because threads do not carry
    // over a fork. Port 0 lets the system choose a free one.
    auto app = create_app(std::move(options));
    app->startup();
    HttpServer http(app->handler());
    const int port = http.bind(0);
    http.start();
    for (int round = first_round;; ++round) {
      // The round is part of the node's id, so the stored file shows which save it came from. The
      // name stays the same, which keeps each save on the one workflow.
      Json body = workflow("Killed", {node("n" + std::to_string(round))});
      body["overwrite_id"] = id;
      if (test::post_json(port, "/api/graphs", body).status != 200) ::_exit(3);
      // Written only after the 200, so a reported round is one the service has promised to keep.
      // An int is far below the size a pipe writes in one piece, so a kill cannot leave half a
      // number.
      if (::write(report, &round, sizeof round) != sizeof round) ::_exit(4);
    }
  } catch (...) {
    ::_exit(5);
  }
}

TEST(WorkflowLibraryRoutes, AServiceKilledWhileSavingRestartsWithTheOldOrTheNewWorkflow) {
  test::TempDir dir("library-killed");
  const fs::path data = dir.path() / "data";
  const auto on_data = [&](AppOptions& options) { options.data_root = data; };
  std::string id;
  {
    // Saves round 0 and then stops at the end of the block: no service of the parent's is running
    // on the folder when a child is forked.
    test::AppOnLoopback service("library-killed-first", on_data);
    Json first = workflow("Killed", {node("n0")});
    const auto saved = service.post("/api/graphs", first);
    ASSERT_EQ(saved.status, 200) << saved.body;
    id = saved.body["id"];
  }
  // A fixed seed gives the same series of delays on each run, though where in a save they land
  // still varies with the machine.
  std::mt19937 random(20261217);
  int last_saved = 0;
#if defined(__SANITIZE_ADDRESS__)
  // Each restart starts a whole service, several times slower under the
  // sanitizers: fewer kills keep the test within its time there and still
  // land kills inside and between the steps of a save (the optimised build
  // runs all of them).
  constexpr int kills = 30;
#else
  constexpr int kills = 200;
#endif
  for (int kill = 0; kill < kills; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      // Numbering goes on from the last known round, so the rounds keep rising across all the
      // children.
      save_until_killed(data, id, last_saved + 1, fds[1]);
    }
    ::close(fds[1]);
    // Killed at a random moment after its first save: inside a later save's
    // file write, its history record, its node-cache upkeep, or between two.
    const auto read_rounds = [&](int timeout_ms) {
      pollfd ready{.fd = fds[0], .events = POLLIN, .revents = 0};
      int round = 0;
      while (::poll(&ready, 1, timeout_ms) == 1 && ::read(fds[0], &round, sizeof round) == sizeof round) {
        last_saved = round;
        timeout_ms = 0;
      }
    };
    // The long wait covers the child's start-up; the random delay begins once its first save is
    // reported, so the kill lands among saves and not in the start.
    read_rounds(60'000);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 40'000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Picks up the rounds reported between the first reading and the kill. They stay in the pipe
    // after the child is dead, and without them last_saved would be too low.
    read_rounds(0);
    ::close(fds[0]);
    // A child that ended on its own has hit a refused save, a failed report or an exception, which
    // are its exit codes 3, 4 and 5.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself with " << WEXITSTATUS(status);
    ASSERT_GT(last_saved, 0) << "the child saved nothing before " << kill;

    // The restarted service lists the workflow, loads the last round
    // answered as saved or the one being saved, and has its history row.
    test::AppOnLoopback restarted("library-killed-restart", on_data);
    const auto listed = restarted.get("/api/graphs");
    std::vector<std::string> ids;
    for (const Json& summary : listed.body["graphs"]) {
      if (!summary.contains("included")) ids.push_back(summary["id"]);
    }
    // Exactly this one id: the workflow is not lost, and a half-written file has not turned up as
    // a second one.
    ASSERT_EQ(ids, std::vector<std::string>{id}) << "after kill " << kill;
    const auto loaded = restarted.get("/api/graphs/" + id);
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    const std::string node_id = loaded.body["graph"]["nodes"][0]["id"];
    const int round = std::stoi(node_id.substr(1));
    // The kill may fall after the file was written but before the round was reported. With round
    // 12 reported, both "n12" and "n13" are right: "n11" would be a lost save.
    EXPECT_TRUE(round == last_saved || round == last_saved + 1) << "round " << round << " after " << last_saved;
    // An unreported save that did reach the disk counts from here on, so the next child starts
    // after it and does not repeat its round.
    last_saved = round;
    const Json versions = restarted.get("/api/graphs/" + id + "/versions").body;
    // The head must be the digest of what is loaded now, and a row for it must exist. A kill
    // between the file's write and its history record would leave that row missing, so the restart
    // or this reading has to make up for it.
    EXPECT_EQ(versions["head"], workflows::content_digest(loaded.body["graph"])) << "after kill " << kill;
    const bool recorded = std::any_of(versions["versions"].begin(), versions["versions"].end(),
                                      [&](const Json& row) { return row["digest"] == versions["head"]; });
    EXPECT_TRUE(recorded) << "no history row for round " << round << ": " << versions;
    // Stops at the first failing kill: later passes would build on a broken state and bury the
    // message that matters.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tessary::server::workflow_library_routes_test
