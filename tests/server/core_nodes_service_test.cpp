// The core nodes on the real service: graphs posted to /api/run on a
// loopback port, run by the real job worker with real files, the installed
// ffmpeg and ffprobe, and read back through the job's event stream.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "exports/asset_index.hpp"
#include "image_io/image_store.hpp"
#include "nodes/batch_media.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/glb_fixtures.hpp"
#include "support/json_http.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server::core_nodes_service_test {
namespace {

namespace fs = std::filesystem;
using core::Json;

// One event of a job's stream: its name and the inner "data" member of its payload, or null where
// the payload has none.
struct ServiceFrame {
  std::string event;
  Json data;
};

// What run() brings back. After a refused run the frames stay empty, so the lookups below answer
// null, "(not run)" or an empty string instead of failing. That is why tests look at status before
// they trust a lookup.
struct RunRecord {
  int status = 0;  // the run route's answer
  Json answer;
  std::vector<ServiceFrame> frames;

  // The data of the first frame of `event` about `node_id`, or null.
  Json first(const std::string& event, const std::string& node_id) const {
    // Stream order decides which frame counts as first. The event name is compared before value()
    // is called, because value() throws on data that is not an object; a frame without a node_id
    // compares as an empty name.
    for (const auto& frame : frames) {
      if (frame.event == event && frame.data.value("node_id", "") == node_id) return frame.data;
    }
    // Becomes a JSON null. Indexing the returned temporary, as in first(...)["result"], then gives
    // null again, so a frame that did not arrive shows up as a failed comparison.
    return nullptr;
  }
  std::string status_of(const std::string& node_id) const {
    // "(not run)" stands for a node without a node_completed frame, which is how the replay tests
    // see that an upstream branch was cut.
    const Json done = first("node_completed", node_id);
    return done.is_null() ? std::string("(not run)") : done.value("status", "");
  }
  // Every message an item failure of `node_id` reported.
  std::string failure_of(const std::string& node_id) const {
    std::string out;
    // The frames are joined as JSON text, so callers search it for part of a message. A quote or
    // backslash inside a message would appear escaped here.
    for (const auto& frame : frames) {
      if (frame.event == "item_failed" && frame.data.value("node_id", "") == node_id) out += frame.data.dump();
    }
    return out;
  }
  Json text_outputs(const std::string& node_id) const {
    // Null both when the node sent no preview and when its preview carries no texts.
    const Json preview = first("node_preview", node_id);
    return preview.is_null() ? Json() : preview.value("text_outputs", Json());
  }
};

std::vector<ServiceFrame> frames_of(const std::string& text) {
  std::vector<ServiceFrame> out;
  // Unwraps the envelope: the payload's own "data" member is kept and whatever stands beside it is
  // dropped.
  for (auto& frame : test::parse_frames(text)) out.push_back({frame.event, frame.data.value("data", Json())});
  return out;
}

Json node(const std::string& id, const std::string& type, const Json& params = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"params", params}};
}

Json edge(const std::string& source, const std::string& source_port, const std::string& target,
          const std::string& target_port) {
  // The id is built from source, target and target port, for example "one-folder-image::0". The
  // connected images test spells out this id in its exclusion key, so a change of format breaks
  // that test. The source port is not part of it.
  return Json{{"id", source + "-" + target + "-" + target_port},
              {"source", source},
              {"source_port", source_port},
              {"target", target},
              {"target_port", target_port}};
}

// Wraps nodes and edges in the fixed members of a workflow. With no edges given, the nodes stand
// alone.
Json graph_of(const Json& nodes, const Json& edges = Json::array()) {
  return Json{{"schema_version", 1}, {"id", "wf"}, {"name", "Core nodes"}, {"nodes", nodes}, {"edges", edges}};
}

// Gives each test its own data folder, application and server, so caches, approvals and the asset
// index start fresh. Tests write media, approve it, post a graph with run() and judge the frames
// that come back.
class CoreNodesService : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.data_root = temp_.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = fs::path(tessary::test::source_root());
    // An empty map is handed over in place of the process environment, so variables set on the
    // machine do not enter through this option.
    options.environment = storage::EnvironmentMap{};
    app_ = create_app(std::move(options));
    app_->startup();
    // The server works through the application's handler, so the application has to be created and
    // started first.
    server_ = std::make_unique<HttpServer>(app_->handler());
    // Port 0 asks the system for a free port; the number returned is the one the clients must use.
    port_ = server_->bind(0);
    server_->start();
    fs::create_directories(media_dir());
  }
  void TearDown() override { test::stop_service(*server_, app_); }

  // Lies beside the data folder and not inside it, so these files are the user's own and need
  // approval before a run may read them.
  fs::path media_dir() const { return temp_.path() / "media"; }
  const storage::TessaryPaths& paths() { return *app_->state().paths; }

  // Approves the files for runs, as relinking them in the interface does.
  void approve(const std::vector<fs::path>& files) { app_->state().source_trust->authorize(files); }

  // Writes a one-colour picture and approves it at once. A test that needs an unapproved file
  // calls write_picture itself. The `red` value is the third channel, which the pixel checks later
  // read at offset 2.
  fs::path picture(const std::string& name, int width, int height, std::uint8_t red, const char* format = "png") {
    const fs::path path = media_dir() / name;
    test::write_picture(path, test::solid_picture(width, height, 10, 20, red), format);
    approve({path});
    return path;
  }

  // Posts the graph, then follows the job's events until the server ends the stream, so the frames
  // are complete when this returns. A run that is not answered with 200 comes back with its status
  // and answer alone.
  RunRecord run(const Json& graph, const httplib::Headers& headers = {}) {
    auto client = test::loopback_client(port_);
    RunRecord out;
    const test::JsonAnswer answer = test::json_answer(
        client.Post("/api/run", headers, core::to_compact_json(Json{{"graph", graph}}), "application/json"));
    out.status = answer.status;
    out.answer = answer.body;
    // A refused answer need not hold a job_id, and reading one as a string would throw.
    if (out.status != 200) return out;
    std::string text;
    // The body arrives in chunks that may split a frame, so the text is collected first and parsed
    // after the request has ended. Returning true keeps the transfer going; false would cancel it.
    const auto events = client.Get("/api/jobs/" + out.answer["job_id"].get<std::string>() + "/events",
                                   httplib::Headers{}, [&](const char* data, std::size_t size) {
                                     text.append(data, size);
                                     return true;
                                   });
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(test::answer_of(events).status, 200);
    out.frames = frames_of(text);
    // Setting CORE_NODES_DUMP to anything prints the raw stream, which helps when a lookup finds
    // no frame.
    if (std::getenv("CORE_NODES_DUMP")) std::cerr << text << std::endl;
    return out;
  }

  // Any status other than 200 becomes null, so callers check the shape of the result.
  Json get(const std::string& path) {
    auto client = test::loopback_client(port_);
    const test::HttpAnswer answer = test::answer_of(client.Get(path));
    return answer.status == 200 ? core::parse_json(answer.body) : Json();
  }

  // Declared first and so destroyed last: the folder outlives the application and the server that
  // use it.
  test::TempDir temp_{"core-nodes-service"};
  std::unique_ptr<TessaryApp> app_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// ---- Folder Input --------------------------------------------------------------

TEST_F(CoreNodesService, FolderInputSelectsExcludesOrdersAndProbesOnce) {
  const fs::path a = picture("a.png", 8, 6, 1);
  const fs::path b = picture("b.jpg", 8, 6, 2, "jpg");
  const fs::path c = picture("c.png", 8, 6, 3);
  const fs::path clip = media_dir() / "clip.mp4";
  test::write_mp4(clip);
  const fs::path link = media_dir() / "link.png";
  // The link has the same content as a.png but its own path, and it must count as an item of its
  // own.
  fs::create_symlink(a, link);
  const fs::path notes = media_dir() / "notes.txt";
  // Approved along with the rest, so it is left out for not being media and not refused for lack
  // of approval.
  test::spit(notes, "not media");
  approve({clip, link, notes});

  // An entry may be a plain path or an object. A plain one is addressed by its path in
  // excluded_ids and item_order, while the object for a.png goes by its id "A".
  const Json images = Json::array({c.string(), Json{{"id", "A"}, {"path", a.string()}}, b.string(), clip.string(),
                                   Json{{"path", ""}}, notes.string(), link.string()});
  const auto graph = [&](const Json& extra) {
    Json params = Json{{"images", images}};
    // Lays the case's settings over the same image list, so the two runs differ only in exclusion
    // and order.
    params.update(extra);
    return graph_of(Json::array({node("folder", "batch_media", params), node("show", "image_preview")}),
                    Json::array({edge("folder", "image", "show", "image")}));
  };
  // The counter belongs to the process and earlier tests may have raised it, so only the
  // difference is compared. One video in the list means one probe.
  const std::size_t probes_before = nodes::batch_media_probes_run();
  const RunRecord first = run(graph({{"excluded_ids", Json::array({b.string()})}, {"item_order", Json::array({"A"})}}));
  ASSERT_EQ(first.status, 200) << first.answer.dump();
  EXPECT_EQ(first.status_of("folder"), "done") << first.failure_of("folder");
  // a (listed first), c, then the link (to a): b is excluded, the text file and
  // the blank entry are in neither list.
  EXPECT_EQ(first.first("node_completed", "show").value("data_item_count", -1), 3);
  EXPECT_EQ(first.first("node_preview", "show")["result"]["name"], "a.png");
  EXPECT_EQ(nodes::batch_media_probes_run(), probes_before + 1);

  // A new order runs the node again; the unchanged video is not probed again.
  const RunRecord second = run(graph({{"item_order", Json::array({link.string(), c.string()})}}));
  EXPECT_EQ(second.status_of("folder"), "done") << second.failure_of("folder");
  EXPECT_EQ(second.first("node_completed", "show").value("data_item_count", -1), 4);
  EXPECT_EQ(second.first("node_preview", "show")["result"]["name"], "link.png");
  EXPECT_EQ(nodes::batch_media_probes_run(), probes_before + 1);
}

TEST_F(CoreNodesService, FolderInputConnectedImagesTakeTheirConnectionKeys) {
  const fs::path a = picture("a.png", 8, 6, 1);
  const fs::path b = picture("b.png", 8, 6, 2);
  // A connected image is excluded by "connected:", the id of its edge and ":0". Here that names
  // the edge from "one", so a.png is dropped and b.png is the one image left. The lambda is called
  // on the spot with that list.
  const Json nodes_list = [&](const Json& excluded) {
    return Json::array({node("one", "image_source", {{"path", a.string()}}),
                        node("two", "image_source", {{"path", b.string()}}),
                        node("folder", "batch_media", {{"excluded_ids", excluded}}), node("show", "image_preview")});
  }(Json::array({"connected:one-folder-image::0:0"}));
  const Json edges =
      Json::array({edge("one", "image", "folder", "image::0"), edge("two", "image", "folder", "image::1"),
                   edge("folder", "image", "show", "image")});
  const RunRecord result = run(graph_of(nodes_list, edges));
  ASSERT_EQ(result.status, 200) << result.answer.dump();
  EXPECT_EQ(result.status_of("folder"), "done") << result.failure_of("folder");
  EXPECT_EQ(result.first("node_completed", "show").value("data_item_count", -1), 1);
  EXPECT_EQ(result.first("node_preview", "show")["result"]["name"], "b.png");
}

TEST_F(CoreNodesService, FolderInputBrokenItemsFailClearly) {
  const fs::path folder = media_dir() / "sub";
  fs::create_directories(folder);
  // A link to a folder, a link to nothing, and two links that point at each other. create_symlink
  // does not need its target to exist, so the loop can be built one half at a time.
  fs::create_symlink(folder, media_dir() / "to-folder.png");
  fs::create_symlink(media_dir() / "gone.png", media_dir() / "dangling.png");
  fs::create_symlink(media_dir() / "loop-b.png", media_dir() / "loop-a.png");
  fs::create_symlink(media_dir() / "loop-a.png", media_dir() / "loop-b.png");
  // None of the three links was approved, yet only the folder link is answered with the approval
  // message. The other two must report what is wrong with the path itself; the loop's text is the
  // system's own wording.
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"to-folder.png", "has not been approved"},  // a folder is never an approved source
      {"dangling.png", "A source is unavailable: dangling.png"},
      {"loop-a.png", "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunRecord result = run(graph_of(
        Json::array({node("folder", "batch_media", {{"images", Json::array({(media_dir() / c.name).string()})}})})));
    // The item's fingerprint is part of the estimate, so admission meets the
    // broken item first and answers with its reason; nothing is queued.
    EXPECT_EQ(result.status, 422) << result.answer.dump();
    EXPECT_NE(result.answer.value("detail", "").find(c.message), std::string::npos) << result.answer.dump();
  }
}

// ---- Replays ---------------------------------------------------------------------

TEST_F(CoreNodesService, CacheCapturesThenReplaysWithoutItsUpstreamAndRefusesAStaleCheckpoint) {
  const fs::path a = picture("a.png", 8, 6, 40);
  const Json edges = Json::array({edge("source", "image", "cache", "image")});
  // Without a checkpoint the cache node runs normally, and its preview describes the record it
  // stored. That descriptor is what arms the node in the later runs.
  const RunRecord capture = run(
      graph_of(Json::array({node("source", "image_source", {{"path", a.string()}}), node("cache", "cache")}), edges));
  ASSERT_EQ(capture.status, 200) << capture.answer.dump();
  ASSERT_EQ(capture.status_of("cache"), "done") << capture.failure_of("cache");
  const Json checkpoint = capture.first("node_preview", "cache")["result"];
  ASSERT_TRUE(checkpoint.is_object());
  EXPECT_EQ(fs::path(checkpoint["path"].get<std::string>()).extension(), ".npy");
  EXPECT_TRUE(checkpoint["source_size"].is_null());  // a stored record, not the user's file

  // Armed, with the upstream pointing at a file that does not exist: the
  // branch is cut, so nothing upstream runs.
  fs::remove(a);
  // The same graph with the captured descriptor as the node's checkpoint. Its picture is already
  // deleted, so the source node could not succeed if it ran.
  const Json armed = graph_of(Json::array({node("source", "image_source", {{"path", a.string()}}),
                                           node("cache", "cache", {{"checkpoint", checkpoint}})}),
                              edges);
  const RunRecord replay = run(armed);
  ASSERT_EQ(replay.status, 200) << replay.answer.dump();
  EXPECT_EQ(replay.status_of("source"), "(not run)");
  EXPECT_EQ(replay.status_of("cache"), "done") << replay.failure_of("cache");
  EXPECT_EQ(replay.first("node_preview", "cache")["result"]["content_sha256"], checkpoint["content_sha256"]);

  // The stored record disappears: the run is refused before it is priced.
  fs::remove(checkpoint["path"].get<std::string>());
  // The graph is unchanged and both files are gone now. The answer must name the checkpoint, not
  // the deleted picture, whose branch is still cut.
  const RunRecord stale = run(armed);
  EXPECT_EQ(stale.status, 422);
  EXPECT_EQ(stale.answer["code"], "cache_checkpoint_unavailable");
  EXPECT_EQ(stale.answer["detail"], "The Cache checkpoint is no longer available. Reset it and run again.");
  // Naming the cache node in the stop header must not get around the refusal.
  const RunRecord targeted = run(armed, {{"x-tessary-stop-at", "cache"}});
  EXPECT_EQ(targeted.status, 422);
}

TEST_F(CoreNodesService, ASourceBackedCheckpointArmsTheCacheNodeWhileItsFileIsApproved) {
  // The two pictures differ in size, so the replayed width of 5 can only come from b.png and not
  // from the upstream a.png, which is 8 wide.
  const fs::path a = picture("a.png", 8, 6, 40);
  const fs::path b = picture("b.png", 5, 4, 90);
  // The checkpoint names the user's own file, as an Image Input hands it on.
  const RunRecord described = run(graph_of(Json::array({node("source", "image_source", {{"path", b.string()}})})));
  ASSERT_EQ(described.status_of("source"), "done") << described.failure_of("source");
  const Json checkpoint = described.first("node_preview", "source")["result"];
  // A source_size marks a descriptor of the user's own file; the stored record in the test above
  // has null there.
  ASSERT_FALSE(checkpoint["source_size"].is_null());

  // Armed: the upstream branch is cut and the node replays the file.
  const Json edges = Json::array({edge("source", "image", "cache", "image")});
  // Takes the descriptor as an argument so the same graph can be armed first with the approved
  // file and then with the foreign one.
  const auto armed = [&](const Json& descriptor) {
    return graph_of(Json::array({node("source", "image_source", {{"path", a.string()}}),
                                 node("cache", "cache", {{"checkpoint", descriptor}})}),
                    edges);
  };
  const RunRecord replay = run(armed(checkpoint));
  ASSERT_EQ(replay.status, 200) << replay.answer.dump();
  EXPECT_EQ(replay.status_of("source"), "(not run)");
  EXPECT_EQ(replay.status_of("cache"), "done") << replay.failure_of("cache");
  const Json replayed = replay.first("node_preview", "cache")["result"];
  EXPECT_EQ(replayed["content_sha256"], checkpoint["content_sha256"]);
  EXPECT_EQ(replayed["width"], 5);

  // A file nobody approved is still refused, armed or not.
  const fs::path unapproved = media_dir() / "c.png";
  test::write_picture(unapproved, test::solid_picture(3, 3, 1, 2, 3));
  // Only the path changes; the fingerprint is still that of the approved b.png. The refusal shows
  // that approval goes by the path and that a known fingerprint does not stand in for it.
  Json foreign = checkpoint;
  foreign["path"] = unapproved.string();
  const RunRecord refused = run(armed(foreign));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.answer["code"], "source_not_authorized");
  EXPECT_EQ(refused.answer["paths"], Json::array({sources::portable_path(unapproved)}));
}

TEST_F(CoreNodesService, AMissingSourceIsNamedByItsFileName) {
  // Neither the file nor its folder exists. The detail must give the bare name "c.png" without the
  // folder.
  const fs::path gone = media_dir() / "folder" / "c.png";
  const Json graph = graph_of(Json::array({node("source", "image_source", {{"path", gone.string()}})}));
  const RunRecord refused = run(graph);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.answer["code"], "source_unavailable");
  EXPECT_EQ(refused.answer["detail"], "A source is unavailable: c.png");
  // run() posts to /api/run, so the estimate is requested directly. This route takes the graph
  // itself as the body, not wrapped in a "graph" member.
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120, 0);
  const auto estimate = client.Post("/api/graph/estimate", core::to_compact_json(graph), "application/json");
  // The result is empty when no response arrived, and reading through it would then be invalid.
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->status, 422);
  EXPECT_EQ(core::parse_json(estimate->body)["detail"], "A source is unavailable: c.png");
}

TEST_F(CoreNodesService, ACachedExportWritesAgainOnlyOnceItsFileIsGone) {
  const fs::path a = picture("a.png", 8, 6, 40);
  const fs::path exports = temp_.path() / "exports";
  const Json graph = graph_of(Json::array({node("source", "image_source", {{"path", a.string()}}),
                                           node("out", "export", {{"output_dir", exports.string()}})}),
                              Json::array({edge("source", "image", "out", "image")}));
  // Lists the visible files, leaving out names that start with a dot. directory_iterator throws if
  // the folder does not exist, so it is first called after a run has exported something.
  const auto exported_files = [&] {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(exports)) {
      if (!entry.path().filename().string().starts_with(".")) files.push_back(entry.path());
    }
    return files;
  };
  // Collects the path of each artifact frame; an empty list means the run announced no written
  // file.
  const auto artifacts = [](const RunRecord& record) {
    std::vector<std::string> paths;
    for (const auto& frame : record.frames) {
      if (frame.event == "artifact") paths.push_back(frame.data["path"].get<std::string>());
    }
    return paths;
  };

  const RunRecord first = run(graph);
  ASSERT_EQ(first.status, 200) << first.answer.dump();
  ASSERT_EQ(artifacts(first).size(), 1u) << first.failure_of("out");
  const fs::path written = artifacts(first).front();
  ASSERT_TRUE(fs::is_regular_file(written));

  // The user moves the file away: the next run writes it again.
  const fs::path moved = temp_.path() / "moved.png";
  // Moved out of the export folder, so the count of one further down can only be the newly written
  // file.
  fs::rename(written, moved);
  const RunRecord again = run(graph);
  ASSERT_EQ(again.status, 200) << again.answer.dump();
  // No item_cached and an item_completed together show that the export really ran again, although
  // graph and picture are unchanged.
  EXPECT_TRUE(again.first("item_cached", "out").is_null());
  EXPECT_FALSE(again.first("item_completed", "out").is_null());
  ASSERT_EQ(artifacts(again).size(), 1u) << again.failure_of("out");
  EXPECT_TRUE(fs::is_regular_file(artifacts(again).front()));
  EXPECT_EQ(exported_files().size(), 1u);

  // While it is there, the cached item stays quiet and writes nothing.
  const RunRecord quiet = run(graph);
  ASSERT_EQ(quiet.status, 200) << quiet.answer.dump();
  EXPECT_FALSE(quiet.first("item_cached", "out").is_null());
  EXPECT_TRUE(artifacts(quiet).empty());
  EXPECT_EQ(exported_files().size(), 1u);
}

TEST_F(CoreNodesService, SessionResultsReplayStoredAndEditedResults) {
  const fs::path a = picture("a.png", 8, 6, 40);
  // One run yields both kinds of descriptor: the cache node's names a stored record, the source
  // node's names the user's own file.
  const RunRecord produce =
      run(graph_of(Json::array({node("source", "image_source", {{"path", a.string()}}), node("cache", "cache")}),
                   Json::array({edge("source", "image", "cache", "image")})));
  ASSERT_EQ(produce.status_of("cache"), "done") << produce.failure_of("cache");
  const Json stored = produce.first("node_preview", "cache")["result"];
  const Json source_backed = produce.first("node_preview", "source")["result"];
  ASSERT_FALSE(source_backed["source_size"].is_null());

  // The stored record comes back with exactly its identity; the label names
  // an image without a name.
  Json unnamed = stored;
  unnamed.erase("name");
  // The batch lists the stored record twice around the source file. The preview must count three
  // items, so duplicates are kept.
  const RunRecord replay = run(
      graph_of(Json::array({node("stored", "session_result", {{"result", stored}}),
                            node("unnamed", "session_result", {{"result", unnamed}}),
                            node("batch", "session_batch", {{"results", Json::array({stored, source_backed, stored})}}),
                            node("show", "image_preview")}),
               Json::array({edge("batch", "image", "show", "image")})));
  ASSERT_EQ(replay.status, 200) << replay.answer.dump();
  // The whole descriptor is compared, so a replay may not alter any member of it.
  EXPECT_EQ(replay.first("node_preview", "stored")["result"], stored);
  EXPECT_EQ(replay.first("node_preview", "unnamed")["result"]["name"], "session result");
  EXPECT_EQ(replay.first("node_completed", "show").value("data_item_count", -1), 3);

  // A deleted record comes back from its indexed copy.
  Json moved_record = stored;
  const fs::path original = stored["path"].get<std::string>();
  // The copy keeps its file name but lies in a new folder under the image store, so it has to be
  // found through the index.
  const fs::path moved = paths().images / "moved" / original.filename();
  fs::create_directories(moved.parent_path());
  fs::copy_file(original, moved);
  fs::remove(original);
  // Replaces the index with one that holds a single entry, from the record's content hash to the
  // copy. The descriptor posted next still names the deleted path.
  Json index = exports::empty_asset_index();
  index["by_content_hash"][stored["content_sha256"].get<std::string>()] = moved.string();
  exports::save_asset_index(paths().asset_index, index);
  const RunRecord relocated = run(graph_of(Json::array({node("moved", "session_result", {{"result", stored}})})));
  ASSERT_EQ(relocated.status_of("moved"), "done") << relocated.failure_of("moved");
  const Json found = relocated.first("node_preview", "moved")["result"];
  // The answered path is resolved. It would differ from the plain one if the temporary folder is
  // reached through a link.
  EXPECT_EQ(found["path"], fs::canonical(moved).string());
  EXPECT_EQ(found["content_sha256"], stored["content_sha256"]);

  // An edited source file comes back with its new fingerprint.
  test::write_picture(a, test::solid_picture(9, 7, 1, 2, 3));
  ::utimensat(AT_FDCWD, a.c_str(), nullptr, 0);
  // The picture was rewritten from 8 x 6 to 9 x 7 and its times set to now. The descriptor still
  // carries the old fingerprint, yet the node must read the file afresh, so width 9 comes back.
  const RunRecord edited = run(graph_of(Json::array({node("again", "session_result", {{"result", source_backed}})})));
  ASSERT_EQ(edited.status_of("again"), "done") << edited.failure_of("again");
  const Json fresh = edited.first("node_preview", "again")["result"];
  EXPECT_NE(fresh["content_sha256"], source_backed["content_sha256"]);
  EXPECT_EQ(fresh["width"], 9);

  // Failures with their messages.
  Json broken_icc = stored;
  // The image can still be found through the index entry above, so the profile file that does not
  // exist is what makes this result unavailable.
  broken_icc["icc_path"] = (paths().images / "gone.icc").string();
  // In the last case the first result is found through the index and the second is not. The
  // message says "result 2", so results are counted from 1.
  const struct {
    const char* type;
    Json params;
    std::string message;
  } cases[] = {
      {"session_result", Json::object(), "The session result image is unavailable."},
      {"session_result", Json{{"result", broken_icc}}, "The session result image is unavailable."},
      {"session_batch", Json::object(), "This replay has no stored results. Run the node it stands for."},
      {"session_batch", Json{{"results", Json::array({stored, Json{{"path", "/nowhere.npy"}}})}},
       "The replayed result 2 image is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.params.dump());
    const RunRecord failed = run(graph_of(Json::array({node("replay", c.type, c.params)})));
    // These graphs must be admitted and then fail in the node. A refusal before the run would read
    // "(not run)" here.
    EXPECT_EQ(failed.status_of("replay"), "failed");
    EXPECT_NE(failed.failure_of("replay").find(c.message), std::string::npos) << failed.failure_of("replay");
  }
}

TEST_F(CoreNodesService, SessionVideoAndThreeDReplays) {
  const fs::path clip = media_dir() / "take.mp4";
  test::write_mp4(clip, {.audio = true});
  approve({clip});
  // Models are accepted from this folder of the cache; the same bytes placed elsewhere are turned
  // down in the cases below.
  const fs::path models = paths().cache / "model3d";
  fs::create_directories(models);
  const std::string bytes = test::valid_glb();
  const fs::path glb = models / "mesh.glb";
  test::spit(glb, bytes);
  const fs::path frame = picture("frame.png", 4, 4, 9);
  const RunRecord frame_run = run(graph_of(Json::array({node("source", "image_source", {{"path", frame.string()}})})));
  const Json frame_descriptor = frame_run.first("node_preview", "source")["result"];
  // A saved model is described by its path and the SHA-256 of its bytes, and both are put to the
  // test further down.
  const Json model = Json{{"path", glb.string()}, {"content_sha256", core::sha256_hex(bytes)}};

  const RunRecord replay = run(graph_of(Json::array(
      {node("video", "session_video", {{"result", {{"path", clip.string()}, {"name", "Take"}}}}),
       node("model", "session_model3d", {{"result", model}}),
       node("both", "session_model3d_frame", {{"result", {{"model_3d", model}, {"image", frame_descriptor}}}})})));
  ASSERT_EQ(replay.status, 200) << replay.answer.dump();
  for (const char* id : {"video", "model", "both"}) {
    EXPECT_EQ(replay.status_of(id), "done") << id << replay.failure_of(id);
  }

  // The file is untouched; only the digest recorded for it changes.
  Json tampered = model;
  tampered["content_sha256"] = std::string(64, '0');
  // The same bytes with the right digest, and approved too. What differs from the accepted model
  // is the folder, so approval alone does not make a file a saved model.
  const fs::path outside = media_dir() / "loose.glb";
  test::spit(outside, bytes);
  approve({outside});
  const struct {
    const char* type;
    Json result;
    std::string message;
  } cases[] = {
      {"session_video", Json::object(), "The saved video is unavailable."},
      {"session_video", Json{{"path", (media_dir() / "gone.mp4").string()}}, "No such file"},
      {"session_model3d", tampered, "The saved 3D model is unavailable."},
      {"session_model3d", Json{{"path", outside.string()}, {"content_sha256", core::sha256_hex(bytes)}},
       "The saved 3D model is unavailable."},
      {"session_model3d_frame", Json("not an object"), "The saved 3D model and frame are unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    const RunRecord failed = run(graph_of(Json::array({node("replay", c.type, {{"result", c.result}})})));
    // Some of these are turned away before a job exists. For them only the 422 is checked; the
    // message is compared for those that run and fail in the node.
    if (failed.status != 200) {
      EXPECT_EQ(failed.status, 422) << failed.answer.dump();
      continue;
    }
    EXPECT_EQ(failed.status_of("replay"), "failed");
    EXPECT_NE(failed.failure_of("replay").find(c.message), std::string::npos) << failed.failure_of("replay");
  }
}

// ---- Texts and pictures -------------------------------------------------------------

TEST_F(CoreNodesService, PromptNodesTable) {
  // The third prompt holds two spaces and serves as the blank one.
  const Json prompts = Json::array({node("p1", "prompt", {{"text", "a"}}), node("p2", "prompt", {{"text", "b"}}),
                                    node("p3", "prompt", {{"text", "  "}})});
  // Copies the three prompts and adds the case's own nodes, so a graph may contain prompts that no
  // edge uses.
  const auto with = [&](const Json& extra_nodes, const Json& edges) {
    Json all = prompts;
    for (const auto& n : extra_nodes) all.push_back(n);
    return graph_of(all, edges);
  };
  // Segments surround the prompts: "" + a + " and " + b + "" gives "a and b". Without segments the
  // merger joins the prompts with an empty line and drops the blank one, so a, blank, b gives
  // "a\n\nb". The flipper counts slots from 0, so index 1 picks the prompt at text::1.
  const struct {
    const char* name;
    Json graph;
    const char* node_id;
    const char* port;
    // Compared exactly, spaces included: the blank prompt must come back as its two spaces,
    // without the added direction. In the "original" case the untouched input is read from its own
    // port.
    Json text;
  } cases[] = {
      {"merger with segments",
       with(Json::array({node("m", "prompt_merger", {{"composition_segments", Json::array({"", " and ", ""})}})}),
            Json::array({edge("p1", "text", "m", "prompt::0"), edge("p2", "text", "m", "prompt::1")})),
       "m", "text", "a and b"},
      {"merger fallback drops blanks",
       with(Json::array({node("m", "prompt_merger")}),
            Json::array({edge("p1", "text", "m", "prompt::0"), edge("p3", "text", "m", "prompt::1"),
                         edge("p2", "text", "m", "prompt::2")})),
       "m", "text", "a\n\nb"},
      {"flipper picks the second slot",
       with(Json::array({node("f", "prompt_flipper", {{"selected_index", 1}})}),
            Json::array({Json{{"id", "e1"},
                              {"source", "p1"},
                              {"source_port", "text"},
                              {"target", "f"},
                              {"target_port", "text::0"}},
                         Json{{"id", "e2"},
                              {"source", "p2"},
                              {"source_port", "text"},
                              {"target", "f"},
                              {"target_port", "text::1"}}})),
       "f", "text", "b"},
      {"enhance appends the added direction",
       with(Json::array({node("k", "kiv_enhance", {{"additions", "cinematic light"}, {"bypass", true}})}),
            Json::array({edge("p1", "text", "k", "prompt")})),
       "k", "text", "a\n\ncinematic light"},
      {"enhance keeps the original",
       with(Json::array({node("k", "kiv_enhance", {{"additions", "cinematic light"}})}),
            Json::array({edge("p1", "text", "k", "prompt")})),
       "k", "original", "a"},
      {"enhance leaves a blank prompt alone",
       with(Json::array({node("k", "kiv_enhance", {{"additions", "cinematic light"}})}),
            Json::array({edge("p3", "text", "k", "prompt")})),
       "k", "text", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunRecord result = run(c.graph);
    ASSERT_EQ(result.status, 200) << result.answer.dump();
    EXPECT_EQ(result.status_of(c.node_id), "done") << result.failure_of(c.node_id);
    // A port that is not in the outputs reads as null, which fails the comparison and prints the
    // whole set.
    EXPECT_EQ(result.text_outputs(c.node_id)[c.port], c.text) << result.text_outputs(c.node_id).dump();
  }
}

TEST_F(CoreNodesService, BundledPreviewPixels) {
  // One wide and one tall picture, each 30 on its long side, so each fits a 30 x 30 cell without
  // scaling and leaves empty space in a different direction.
  const fs::path red = picture("red.png", 30, 10, 250);
  const fs::path dark = picture("dark.png", 10, 30, 5);
  const RunRecord result = run(graph_of(Json::array({node("refs", "reference",
                                                          {{"images", Json::array({red.string(), dark.string()})},
                                                           {"bundled_preview_requested", true},
                                                           {"bundled_preview_color", "#ffffff"}})})));
  ASSERT_EQ(result.status, 200) << result.answer.dump();
  ASSERT_EQ(result.status_of("refs"), "done") << result.failure_of("refs");
  // The bundled grid is published under output_previews, apart from the node's own result, and
  // must be the only entry.
  const Json previews = result.first("node_preview", "refs")["output_previews"];
  ASSERT_EQ(previews.size(), 1u) << previews.dump();
  const Json descriptor = previews[0]["result"];
  // A second store is opened on the application's image folder, so the pixels are read from what
  // the run really saved.
  const image_io::ImageStore store(paths().images);
  image_io::ImageResult grid;
  // The store loads by record, so the descriptor's path, fingerprint and size are copied into one.
  grid.path = descriptor["path"].get<std::string>();
  grid.content_sha256 = descriptor["content_sha256"].get<std::string>();
  grid.width = descriptor["width"];
  grid.height = descriptor["height"];
  const auto pixels = store.load(grid);
  // Two cells of 30 side by side make 60 x 30.
  ASSERT_EQ(pixels.width(), 60);
  ASSERT_EQ(pixels.height(), 30);
  // A row holds four values for each pixel, so 4 * x + 2 is the third channel of column x. The
  // wide picture fills rows 10 to 19 of the first cell, so row 15 hits it and row 2 lies above it.
  // The tall one fills columns 40 to 49, so column 45 hits it and column 35 lies beside it.
  EXPECT_EQ(pixels.row(15)[4 * 15 + 2], 250);  // the red picture, scaled up to 30 x 10 -> 30 x 10 centred
  EXPECT_EQ(pixels.row(2)[4 * 15 + 2], 255);   // white empty space above it
  EXPECT_EQ(pixels.row(15)[4 * 45 + 2], 5);    // the dark one centred in the second cell
  EXPECT_EQ(pixels.row(15)[4 * 35 + 0], 255);  // white beside it
}

// ---- Declarations ----------------------------------------------------------------------

TEST_F(CoreNodesService, LocalVideoDeclarationsAsPublished) {
  const Json listing = get("/api/nodes");
  // get() answers null for a failed request, and that stops the test here.
  ASSERT_TRUE(listing.is_object() || listing.is_array());
  // Accepts the list itself or an object that holds it under "nodes".
  const Json types = listing.is_object() && listing.contains("nodes") ? listing["nodes"] : listing;
  std::map<std::string, Json> by_id;
  // The key is the "type" member, or "type_id" where there is no "type".
  for (const auto& type : types) by_id[type.value("type", type.value("type_id", ""))] = type;
  const struct {
    const char* type;
    const char* label;
    const char* behavior;
    // The first four are compared with members of the declaration. ffmpeg is not a member itself:
    // it chooses whether required_capabilities must be exactly ["ffmpeg"] or empty.
    bool cacheable, reactive, manual_only, hidden, ffmpeg;
    const char* help;
  } cases[] = {
      {"video_input", "Video Input", "map", true, true, false, false, true,
       "Link a video from disk and expose its video and optional audio streams."},
      {"video_concat", "Video Concat", "reduce", true, true, false, false, true,
       "Join clips in connected order without changing the originals."},
      {"video_export", "Video Export", "map", false, false, false, false, true,
       "Render a controlled delivery MP4 with codec, quality, colour range, encoder, and audio settings. Exports are "
       "never cache-purged."},
      {"video_folder_input", "Video Folder Input", "expand", true, true, false, false, true,
       "Link and probe matching videos in stable filename order."},
      {"video_scene_split", "Video Scene Split", "expand", true, false, false, false, true,
       "Decode locally and expand the clip into detected scenes."},
      {"video_transcribe", "Video Transcribe", "map", true, false, false, true, true,
       "Reuse Kiv's local transcription path and emit SRT plus plain text."},
      {"video_edl_export", "Video EDL Export", "map", false, false, true, false, false,
       "Write a EDL interchange file without changing the clip."},
      {"video_fcpxml_export", "Video FCPXML Export", "map", false, false, true, false, false,
       "Write a FCPXML interchange file without changing the clip."},
      {"video_lut_export", "Video LUT Export", "map", false, false, true, false, false,
       "Write a CUBE interchange file without changing the clip."},
      {"video_compress_export", "Video Compress Export", "map", false, false, true, false, true,
       "Export by visual quality or approximate target file size. External encoders use two passes; the bundled "
       "computer encoder uses Apple's bitrate control."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Checked before the lookup, because operator[] on the map would insert a null declaration for
    // an unknown type.
    ASSERT_TRUE(by_id.contains(c.type));
    const Json& type = by_id[c.type];
    EXPECT_EQ(type["label"], c.label);
    EXPECT_EQ(type["category"], "Video");
    EXPECT_EQ(type["behavior"], c.behavior);
    EXPECT_EQ(type["cacheable"], c.cacheable);
    EXPECT_EQ(type["reactive"], c.reactive);
    EXPECT_EQ(type["manual_only"], c.manual_only);
    EXPECT_EQ(type["palette_hidden"], c.hidden);
    EXPECT_EQ(type["help"], c.help);
    EXPECT_EQ(type["required_capabilities"], c.ffmpeg ? Json::array({"ffmpeg"}) : Json::array());
  }
  // No help text names the Mac.
  for (const auto& [id, type] : by_id) EXPECT_EQ(type.dump().find("Mac "), std::string::npos) << id;
  // If session_video were not declared, the lookup would yield null, which does not equal an empty
  // array, so the check would still fail.
  EXPECT_EQ(by_id["session_video"]["required_capabilities"], Json::array());
}

}  // namespace
}  // namespace tessary::server::core_nodes_service_test
