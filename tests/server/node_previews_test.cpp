// Node previews after a run: the events each kind of node produces, the
// previews behind their URLs, quiet and reported failures, and the pure
// history rules.
#include "server/node_previews.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "exports/export_naming.hpp"
#include "exports/export_provenance.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_header.hpp"
#include "image_io/image_store.hpp"
#include "image_io/workflow_metadata.hpp"
#include "jobs/job_queue.hpp"
#include "server/application_factory.hpp"
#include "server/preview_proxy.hpp"
#include "storage/cache_keys.hpp"
#include "support/image_fixtures.hpp"
#include "support/media_test_support.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::server::node_previews_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Value;
using graph::PortType;
using image_io::ImageResult;

// Every application built by SetUp reads its resources from the source tree, while its data goes
// to a temporary profile. The path is computed once, during static initialisation, before any test
// runs.
const fs::path RESOURCES = tessary::test::source_root();

// The name doubles as the label, so a test that names a port has also fixed the label declared for
// it.
graph::PortSchema port(const std::string& name, PortType type) {
  return graph::PortSchema(graph::PortFields{.name = name, .port_type = type, .label = name});
}

// A definition is registered with a handler, but these tests never execute a node: the results are
// written by hand with output(). The handler therefore ignores its arguments and answers an empty
// Value.
Value no_op(graph::NodeContext&, const core::Mapping&, const core::Mapping&) { return Value(); }

// Every sample is 120, so two images of the same size have the same pixels and only the size tells
// them apart. That is why many tests give their images distinct sizes and then recognise a preview
// by its width.
void write_jpeg(const fs::path& path, int width, int height) {
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  spec.quality = 80;
  // The cast comes first so that the product is computed in std::size_t and not in int. Three
  // samples are needed per pixel: a 40 by 30 image takes 3600.
  spec.samples.assign(static_cast<std::size_t>(width) * height * 3, 120);
  fs::create_directories(path.parent_path());
  fixtures::write_jpeg(path, spec);
}

// Builds the smallest graph document the tests need, with a fixed id, a fixed name and empty
// settings. The name "Previews" matters to the 3D model test, which rebuilds part of this document
// to predict an export name. An empty vector still gives a JSON array, not null.
Json graph_json(const std::vector<Json>& nodes, const std::vector<Json>& edges = {}) {
  return Json{{"id", "graph-1"},
              {"name", "Previews"},
              {"nodes", Json(nodes)},
              {"edges", Json(edges)},
              {"settings", Json::object()}};
}

Json node(const std::string& id, const std::string& type, const Json& params = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"params", params}};
}

// The id is made from the two node ids only, so two edges between the same pair of nodes would
// share an id even when their ports differ.
Json edge(const std::string& source, const std::string& source_port, const std::string& target,
          const std::string& target_port) {
  return Json{{"id", source + "-" + target},
              {"source", source},
              {"source_port", source_port},
              {"target", target},
              {"target_port", target_port}};
}

// Holds copies of an event's kind and data. The queue that produced the event is local to
// publish() and is gone when the test reads the result.
struct Event {
  std::string kind;
  Json data;
};

// The fixture stands in for a finished run. SetUp starts an application on a temporary profile and
// fills a separate registry, output() writes the execution result node by node, and publish()
// emits the previews inside a real job and collects the events. result_, workflow_ and
// side_effects_ persist between publish() calls, so a second call continues from the first unless
// the test resets them.
class NodePreviews : public ::testing::Test {
 protected:
  // The order matters: the application must exist and be started before its registry, paths and
  // proxies are reached through state(), and the test types are added after the built-in ones.
  void SetUp() override {
    AppOptions options;
    options.data_root = temp_.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = RESOURCES;
    options.environment = storage::EnvironmentMap{};
    app_ = create_app(std::move(options));
    app_->startup();
    // The built-in types whose previews have rules of their own are the
    // catalogue's real declarations.
    for (const char* built_in : {"image_source", "crop", "image_preview", "prompt", "reference", "sectional_mask",
                                 "color_match", "tile_planner"}) {
      // The definitions are registered in the fixture's own registry, which is the one publish()
      // passes on. Types added by define() therefore never reach the application's catalogue.
      registry_.register_definition(app_->state().registry->get(built_in));
    }
    // The role callback sets a flag that define() has no parameter for. Here it asks for full-size
    // previews, which is what keeps the 2400 pixel result unscaled in the compositor test.
    define("composer", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)}, false,
           [](auto& f) { f.full_size_preview = true; });
    // Neither output is an image, video or model, so a node of this type can only produce text
    // outputs.
    define("test_notes", {}, {port("text", PortType::TEXT), port("points", PortType::KEYPOINTS)});
    define("clip", {}, {port("video", PortType::VIDEO)});
    define("mesh", {}, {port("model", PortType::MODEL_3D)});
    // The trailing true marks the type as generative. Only the generative types video_gen, writer
    // and painter are expected to export results or add history entries.
    define("video_gen", {}, {port("video", PortType::VIDEO)}, true);
    // Declares both a video and an image output, the case in which one node produces two preview
    // events.
    define("video_still", {}, {port("video", PortType::VIDEO), port("frame", PortType::IMAGE)});
    define("palette", {port("image", PortType::IMAGE)},
           {port("image", PortType::IMAGE), port("swatches", PortType::IMAGE)}, false,
           [](auto& f) { f.previews_swatches = true; });
    define("writer", {port("prompt", PortType::TEXT)}, {port("text", PortType::TEXT)}, true);
    define("painter", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)}, true);
  }
  // Shutdown runs while the temporary profile still exists, since the members are destroyed only
  // after TearDown returns.
  void TearDown() override { app_->shutdown(); }

  // Fills in the common fields, then lets the optional callback change them, so a role is applied
  // last and can override any default set here. A missing callback converts to an empty
  // std::function, which must not be called, hence the test before the call.
  void define(const std::string& type_id, std::vector<graph::PortSchema> inputs, std::vector<graph::PortSchema> outputs,
              bool generative = false, const std::function<void(graph::NodeDefinition::Fields&)>& roles = nullptr) {
    graph::NodeDefinition::Fields f;
    f.generative = generative;
    f.type_id = type_id;
    f.label = type_id;
    f.category = "Test";
    f.inputs = std::move(inputs);
    f.outputs = std::move(outputs);
    f.handler = no_op;
    if (roles) roles(f);
    registry_.register_definition(graph::NodeDefinition::create(std::move(f)));
  }

  const storage::TessaryPaths& paths() { return *app_->state().paths; }
  ProxyIndex& proxies() { return *app_->state().proxies; }

  // An image referencing a JPEG of the given size outside the profile.
  ImageResult image(const std::string& name, int width = 40, int height = 30) {
    // The file is keyed by name. A second call with the same name finds the file already there and
    // ignores the new width and height, so a test that needs another size must use another name.
    const fs::path path = temp_.path() / "sources" / (name + ".jpg");
    if (!fs::exists(path)) write_jpeg(path, width, height);
    // A runtime without a job is created just to reach the image store of the test profile, which
    // turns the file into an ImageResult.
    executor::ImageRuntime runtime(paths());
    ImageResult found = runtime.services()->image_store.reference(path);
    // Sets the name explicitly because tests match tiles, swatches and before images by it.
    // Callers may rename or clear it afterwards without touching the file.
    found.name = name;
    return found;
  }

  // Records the outputs of one executed node, in run order.
  void output(const std::string& node_id, const std::string& type,
              std::vector<std::pair<std::string, std::vector<Value>>> ports) {
    // The id goes into the run order and the full record into the node list below; both are needed
    // for a node to be published. Events come out in the order of these calls.
    result_.order.push_back(node_id);
    executor::NodeExecutionResult record;
    record.node_id = node_id;
    record.node_type = type;
    record.item_count = 1;
    for (auto& [name, values] : ports) {
      // Each value needs one hash and one cached flag beside it. Both vectors are sized from the
      // values here, before the values are moved away in the emplace below; sized after the move
      // they could be empty.
      std::vector<std::string> hashes(values.size(), std::string(64, '0'));
      std::vector<bool> cached(values.size(), false);
      record.outputs.emplace_back(name, executor::PortValues(std::move(values), std::move(hashes), std::move(cached)));
    }
    result_.nodes.push_back(std::move(record));
  }

  // Publishes the recorded result for `graph` inside a queued job and
  // answers the events the job received.
  std::vector<Event> publish(const Json& graph, const std::optional<std::set<std::string>>& only = std::nullopt,
                             MediaServices* media = nullptr, Json* status = nullptr) {
    // The payload is parsed before the job is queued. Several tests pass workflow_ itself as the
    // graph, and the job overwrites workflow_ at its end, so the argument must not be read after
    // that point.
    const graph::GraphPayload payload = graph::GraphPayload::from_payload(graph);
    jobs::JobQueue queue([&](const Json&, jobs::JobContext& context) -> Json {
      // The runtime receives the job context, which carries its events and its cancellation, and
      // the side effect switch that separates a real run from a preview job.
      executor::ImageRuntimeOptions options;
      options.job = context;
      options.allow_side_effects = side_effects_;
      // The job gets its own copy of the workflow. When workflow_ is null the runtime has no
      // workflow graph at all, which is a case of its own in the video export test.
      if (!workflow_.is_null()) options.workflow_graph = std::make_shared<const Json>(workflow_);
      executor::ImageRuntime runtime(paths(), std::move(options));
      emit_node_previews(registry_, payload, result_, runtime, proxies(), only, media);
      // History updates replace the workflow graph held by the runtime's services, so the pointer
      // is read again after the emission. Copying it back lets tests inspect the history and lets
      // the next publish() build on it. If the emission throws, workflow_ keeps its former value.
      const auto after = runtime.services()->workflow_graph;
      workflow_ = after ? *after : Json(nullptr);
      return nullptr;
    });
    // The handler captures local variables and members by reference. Waiting for the job keeps
    // them alive while it uses them, and it ensures that workflow_ is read only after the job has
    // written it.
    const std::string id = queue.enqueue(Json::object());
    const Json record = queue.wait(id, 30.0);
    if (status != nullptr) *status = record;
    std::vector<Event> events;
    auto stream = queue.events(id, 0, 60.0);
    while (auto event = stream.next()) {
      // Only the five kinds that the preview code is tested for are kept, so that tests can index
      // events by position. Anything else the queue sends, such as changes of job state, would
      // shift those indexes. A new kind must be added here before a test can see it.
      if (event->kind() == "node_preview" || event->kind() == "node_preview_error" ||
          event->kind() == "node_generation" || event->kind() == "artifact" || event->kind() == "export_complete") {
        events.push_back({event->kind(), event->data()});
      }
    }
    return events;
  }

  // Turns a proxy URL back into the file it stands for: the prefix is checked, the rest is the key
  // for the proxy index. The EXPECT lines do not stop the test, but a null URL then makes
  // get<std::string>() throw, which fails it.
  fs::path file_of(const Json& url) {
    EXPECT_TRUE(url.is_string());
    const std::string text = url.get<std::string>();
    EXPECT_TRUE(text.starts_with(PROXY_URL_PREFIX)) << text;
    return proxies().get(text.substr(PROXY_URL_PREFIX.size()));
  }

  // Declared before the application, so it is destroyed after it: members go in reverse order, and
  // the profile folder must outlive the code using it.
  test::TempDir temp_;
  std::unique_ptr<TessaryApp> app_;
  graph::NodeRegistry registry_;
  // output() only ever appends to this result. A test that wants to publish a different run has to
  // assign a fresh one first, or the old nodes are published again.
  executor::ExecutionResult result_;
  // The workflow given to the job, and after publish() the workflow the job left behind, history
  // included. Null means that the job has none.
  Json workflow_ = nullptr;
  bool side_effects_ = true;
};

// The before image comes from the node at the other end of the incoming edge. The source has no
// input and so no before image, while the crop shows the 40 pixel photo before and its own 20
// pixel result after. The alpha port without values adds no extra preview.
TEST_F(NodePreviews, AnImageNodeShowsItsBeforeAndAfter) {
  const ImageResult source = image("photo");
  const ImageResult cropped = image("cropped", 20, 10);
  output("src", "image_source", {{"image", {source.to_value()}}, {"alpha", {}}});
  output("c", "crop", {{"image", {cropped.to_value()}}});
  const auto events =
      publish(graph_json({node("src", "image_source"), node("c", "crop")}, {edge("src", "image", "c", "image")}));
  // The count is asserted, not just expected, because the lines below index the vector and would
  // read past its end if an event were missing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data["node_id"], "src");
  EXPECT_TRUE(events[0].data["preview_before_url"].is_null());
  const Json& crop = events[1].data;
  EXPECT_EQ(events[1].kind, "node_preview");
  EXPECT_EQ(crop["node_id"], "c");
  EXPECT_EQ(crop["result"]["width"], 20);
  EXPECT_EQ(crop["preview_result"], crop["result"]);
  EXPECT_EQ(crop["before_result"]["width"], 40);
  EXPECT_TRUE(fs::is_regular_file(file_of(crop["preview_url"])));
  EXPECT_TRUE(fs::is_regular_file(file_of(crop["preview_before_url"])));
  EXPECT_EQ(crop["text_outputs"], Json::object());
  EXPECT_EQ(crop["output_previews"], Json::array());
  EXPECT_EQ(crop["generation_entries_follow"], false);
  // Collects the keys in iteration order, so the comparison fixes their order in the payload as
  // well as their presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : crop.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "preview_url", "preview_before_url", "before_result", "result",
                                            "preview_result", "text_outputs", "output_previews",
                                            "generation_entries_follow"}));
}

// One value on a port is given bare, several become a list: the text is "a red fox" and the points
// are [1, 2]. Text-only events carry no output_previews member. A reference node uses the shorter
// form, and when it has no images it still sends an event with an empty list, so that a client can
// clear what it showed.
TEST_F(NodePreviews, TextOnlyNodesAndTheReferenceForm) {
  const ImageResult bundled = image("bundle");
  output("p", "test_notes",
         {{"text", {Value(std::string("a red fox"))}}, {"points", {Value(std::int64_t{1}), Value(std::int64_t{2})}}});
  output("r", "reference", {{"bundled", {bundled.to_value()}}});
  output("empty", "reference", {{"bundled", {}}});
  const auto events =
      publish(graph_json({node("p", "test_notes"), node("r", "reference"), node("empty", "reference")}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, (Json{{"node_id", "p"},
                                  {"preview_url", nullptr},
                                  {"preview_before_url", nullptr},
                                  {"before_result", nullptr},
                                  {"result", nullptr},
                                  {"text_outputs", Json{{"text", "a red fox"}, {"points", Json{1, 2}}}}}));
  EXPECT_EQ(events[1].data["node_id"], "r");
  ASSERT_EQ(events[1].data["output_previews"].size(), 1u);
  EXPECT_EQ(events[1].data["output_previews"][0]["port"], "bundled");
  EXPECT_EQ(events[1].data["output_previews"][0]["name"], "bundle");
  EXPECT_EQ(events[1].data["output_previews"][0]["result"]["width"], 40);
  EXPECT_EQ(events[2].data, (Json{{"node_id", "empty"}, {"output_previews", Json::array()}}));
}

// Seven nodes are recorded and three errors are expected. The crop cannot read its file, and the
// clip and the mesh fail because publish() is given no media services. The image source fails in
// the same way as the crop but stays quiet, the nodes with unusable values send nothing, and the
// node called gone has no value and is not part of the graph.
TEST_F(NodePreviews, FailuresAreReportedExceptForQuietTypes) {
  ImageResult missing = image("vanishing");
  // The file is removed after it was referenced, so the value still looks complete and the failure
  // comes only when the preview is made.
  fs::remove(temp_.path() / "sources" / "vanishing.jpg");
  output("src", "image_source", {{"image", {missing.to_value()}}});
  output("c", "crop", {{"image", {missing.to_value()}}});
  output("v", "clip", {{"video", {test::test_clip("take").to_value()}}});
  output("m", "mesh", {{"model", {test::test_model(paths().cache, "mesh").to_value()}}});
  output("gone", "crop", {{"image", {}}});
  // Video values that hold no clip, and 3D values that hold no model, show nothing.
  output("v2", "clip", {{"video", {Value(std::string("clip"))}}});
  output("m2", "mesh", {{"model", {Value(std::string("mesh"))}}});
  const auto events = publish(graph_json({node("src", "image_source"), node("c", "crop"), node("v", "clip"),
                                          node("m", "mesh"), node("v2", "clip"), node("m2", "mesh")}));
  ASSERT_EQ(events.size(), 3u);
  for (auto event : events) {
    EXPECT_EQ(event.kind, "node_preview_error");
    // The queue adds the diagnostic occurrence of every reported failure.
    EXPECT_TRUE(event.data["diagnostic_occurrence_id"].is_string());
  }
  // The occurrence id is checked above for its type and then removed, so that the remaining
  // members can be compared exactly. The parameter is taken by value, which leaves the recorded
  // event unchanged.
  auto without_occurrence = [](Json data) {
    data.erase("diagnostic_occurrence_id");
    return data;
  };
  EXPECT_EQ(events[0].data["node_id"], "c");
  // Only the separator between an error's type and its text is checked here. The two messages
  // below are compared in full.
  EXPECT_TRUE(events[0].data["message"].get<std::string>().find(": ") != std::string::npos);
  EXPECT_EQ(without_occurrence(events[1].data),
            (Json{{"node_id", "v"}, {"message", "RuntimeError: Video rendering is not available in this build"}}));
  EXPECT_EQ(without_occurrence(events[2].data),
            (Json{{"node_id", "m"}, {"message", "RuntimeError: 3D model checks are not available in this build"}}));
}

// Both nodes were run and recorded, but the filter names just y. The filter limits which nodes
// send events; other tests show that outputs of filtered nodes still serve as before images.
TEST_F(NodePreviews, OnlyTheNamedNodesArePublished) {
  const ImageResult a = image("a");
  output("x", "crop", {{"image", {a.to_value()}}});
  output("y", "crop", {{"image", {a.to_value()}}});
  const auto events = publish(graph_json({node("x", "crop"), node("y", "crop")}), std::set<std::string>{"y"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["node_id"], "y");
}

// Each node has extra images beyond its main result, and each kind names them by its own rule. The
// table further down lists, node by node, the port and display name expected for every extra
// preview.
TEST_F(NodePreviews, ExtraOutputsSwatchesAndTiles) {
  const ImageResult base = image("base");
  const ImageResult mask = image("mask");
  const ImageResult clear = image("clear", 12, 12);
  ImageResult swatch = image("swatch", 8, 8);
  // Clearing the name makes the display name come from the position instead: both swatches hold
  // the same image and are still told apart as "Swatch 1" and "Swatch 2".
  swatch.name.clear();
  const ImageResult tile_one = image("T001", 10, 10);
  ImageResult tile_two = image("tile2", 10, 10);
  // A tile without a name is named after its place in the list, so the second tile becomes "T002",
  // while the first keeps the name it brought.
  tile_two.name.clear();
  output("src", "image_source", {{"image", {base.to_value()}}, {"alpha", {mask.to_value()}}});
  output("s", "sectional_mask", {{"image", {mask.to_value()}}, {"transparent", {clear.to_value()}}});
  output("pal", "palette", {{"image", {base.to_value()}}, {"swatches", {swatch.to_value(), swatch.to_value()}}});
  output("t", "tile_planner", {{"tiles", {tile_one.to_value(), tile_two.to_value()}}});
  const auto events = publish(
      graph_json({node("src", "image_source"), node("s", "sectional_mask", Json{{"node_preview", "Show Transparency"}}),
                  node("pal", "palette"), node("t", "tile_planner")},
                 {edge("src", "image", "s", "image"), edge("src", "image", "t", "image")}));
  ASSERT_EQ(events.size(), 4u);
  // An empty port means that the preview must not have a port member at all, as is the case for
  // tiles. Swatches append a zero-based index to the port, "swatches::0", while their names count
  // from one.
  struct Expected {
    std::optional<std::string> port;
    std::string name;
  };
  const std::vector<std::vector<Expected>> table = {
      {{"alpha", "Alpha"}},
      {{"image", "Mask"}, {"transparent", "Transparent Result"}},
      {{"swatches::0", "Swatch 1"}, {"swatches::1", "Swatch 2"}},
      {{std::nullopt, "T001"}, {std::nullopt, "T002"}},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Json& previews = events[i].data["output_previews"];
    ASSERT_EQ(previews.size(), table[i].size()) << i;
    for (std::size_t j = 0; j < table[i].size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + "/" + std::to_string(j));
      EXPECT_EQ(previews[j].contains("port"), table[i][j].port.has_value());
      // The value is looked up only when a port is expected. The previews are read through a const
      // reference, where operator[] requires the key to exist.
      if (table[i][j].port) {
        EXPECT_EQ(previews[j]["port"], *table[i][j].port);
      }
      EXPECT_EQ(previews[j]["name"], table[i][j].name);
      EXPECT_TRUE(fs::is_regular_file(file_of(previews[j]["preview_url"])));
    }
  }
  // Show Transparency shows the transparent result as the after image.
  EXPECT_EQ(events[1].data["result"]["width"], 12);
  // A tile planner has no single image output, so its first tile serves as the main result.
  EXPECT_EQ(events[3].data["result"]["name"], "T001");
}

// The crop's result "T002" is paired with the planner's tile "t002": the comparison ignores case,
// and the match wins over the first tile in the list. The image preview node is wired in the same
// way and still has no before image, so that rule belongs to the type. The planner is left out of
// the filter, yet its outputs are used.
TEST_F(NodePreviews, TileNamesPickTheMatchingBeforeImage) {
  const ImageResult t1 = image("T001", 10, 10);
  const ImageResult t2 = image("t002", 12, 12);
  const ImageResult after = image("T002", 14, 14);
  output("t", "tile_planner", {{"tiles", {t1.to_value(), t2.to_value()}}});
  output("c", "crop", {{"image", {after.to_value()}}});
  output("show", "image_preview", {{"image", {after.to_value()}}});
  const auto events = publish(graph_json({node("t", "tile_planner"), node("c", "crop"), node("show", "image_preview")},
                                         {edge("t", "tiles", "c", "image"), edge("t", "tiles", "show", "image")}),
                              std::set<std::string>{"c", "show"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data["before_result"]["name"], "t002");
  EXPECT_TRUE(events[1].data["before_result"].is_null());
}

// The handler waits until it sees the cancellation and only then emits, so the test does not
// depend on how fast cancel() arrives. The job has to end as cancelled and not as failed, and no
// preview may be sent on the way.
TEST_F(NodePreviews, ACancelledJobEndsThePublication) {
  const ImageResult a = image("a");
  output("x", "crop", {{"image", {a.to_value()}}});
  const graph::GraphPayload payload = graph::GraphPayload::from_payload(graph_json({node("x", "crop")}));
  jobs::JobQueue queue([&](const Json&, jobs::JobContext& context) -> Json {
    executor::ImageRuntimeOptions options;
    options.job = context;
    executor::ImageRuntime runtime(paths(), std::move(options));
    while (!context.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The last two arguments are left at their defaults: no filter on the nodes and no media
    // services.
    emit_node_previews(registry_, payload, result_, runtime, proxies());
    return nullptr;
  });
  const std::string id = queue.enqueue(Json::object());
  queue.cancel(id);
  const Json record = queue.wait(id, 30.0);
  EXPECT_EQ(record["status"], "cancelled");
  auto stream = queue.events(id, 0, 60.0);
  while (auto event = stream.next()) EXPECT_NE(event->kind(), "node_preview");
}

// The publication is held through a base pointer. The cast gives null for any other
// implementation, so the test fails if the application stops installing this one. The services are
// asserted first because the next line dereferences them.
TEST_F(NodePreviews, TheServiceInstallsThemAsTheWorkersPublication) {
  const auto services = app_->state().worker_services;
  ASSERT_TRUE(services);
  EXPECT_NE(dynamic_cast<NodePreviewPublication*>(services->publication.get()), nullptr);
}

// The writer answers two texts. Both appear in the preview's text outputs, but only the first one
// becomes a history entry, identified by the SHA-256 of its text.
TEST_F(NodePreviews, GeneratedTextJoinsTheNodesHistory) {
  workflow_ = graph_json({node("p", "prompt", Json{{"text", "fox"}}),
                          node("w", "writer", Json{{"cached_text_result", "old"}, {"tone", "dry"}})},
                         {edge("p", "text", "w", "prompt")});
  output("w", "writer", {{"text", {Value(std::string("A fox.")), Value(std::string("B"))}}});
  // Keeps the graph as it was before any history. The later calls publish this copy while
  // workflow_ carries the growing history.
  const Json graph = workflow_;
  auto events = publish(graph);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data["text_outputs"], (Json{{"text", Json{"A fox.", "B"}}}));
  EXPECT_EQ(events[1].kind, "node_generation");
  const Json entry = events[1].data["entries"][0];
  EXPECT_EQ(entry["text"], "A fox.");
  EXPECT_EQ(entry["content_sha256"], core::sha256_hex("A fox."));
  // The signature covers the node and what feeds it. The cached_text_result parameter is left out,
  // so that a stored result does not change the signature of the prompt that made it; the tone
  // parameter stays. The revisions are empty because the settings hold none.
  EXPECT_EQ(entry["prompt_signature"], R"({"nodes":[["p","prompt",{"text":"fox"}],["w","writer",{"tone":"dry"}]],)"
                                       R"("edges":[["p","text","w","prompt"]],"source_revisions":[]})");
  // Refers into workflow_, which the next publish() replaces, so it must not be used beyond that
  // call.
  const Json& stored = workflow_["nodes"][1];
  EXPECT_EQ(stored["generations"], Json::array({entry}));
  EXPECT_EQ(stored["generation_index"], 0);
  EXPECT_EQ(stored["generation_identity"], entry["content_sha256"]);

  // The same text again re-activates that entry.
  workflow_["nodes"][1]["generations"].insert(workflow_["nodes"][1]["generations"].begin(),
                                              Json{{"text", "earlier"}, {"content_sha256", "e"}});
  // An earlier entry was put in front, so the text published first now stands at index 1.
  // Publishing it again finds it by its digest: the list stays at two entries and the index moves
  // to 1 without an append.
  events = publish(graph);
  EXPECT_EQ(workflow_["nodes"][1]["generations"].size(), 2u);
  EXPECT_EQ(workflow_["nodes"][1]["generation_index"], 1);

  // Without side effects, previews only.
  side_effects_ = false;
  events = publish(graph);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "node_preview");
}

// Exercises the history functions directly. A runtime without a workflow comes first, where each
// of them has to do nothing quietly; then come updates that are only returned, and last the ones
// that are kept.
TEST_F(NodePreviews, HistoryUpdatesOnTheJobWorkflow) {
  executor::ImageRuntime none(paths());
  EXPECT_TRUE(workflow_with_generation_results(none, "g", {Json{{"content_sha256", "x"}}}).is_null());
  EXPECT_TRUE(append_text_generation(none, "g", "text").is_null());
  EXPECT_NO_THROW(replace_generation_result(none, "g", "x", Json::object()));

  executor::ImageRuntimeOptions options;
  Json workflow = graph_json({node("g", "writer"), node("other", "writer")});
  workflow["nodes"][0]["id"] = "g";
  options.workflow_graph = std::make_shared<const Json>(workflow);
  executor::ImageRuntime runtime(paths(), std::move(options));
  // With no entries, or with a node id the workflow does not know, the answer is null and not an
  // unchanged copy, so a caller can tell that there was nothing to update.
  EXPECT_TRUE(workflow_with_generation_results(runtime, "g", {}).is_null());
  EXPECT_TRUE(workflow_with_generation_results(runtime, "missing", {Json{{"content_sha256", "x"}}}).is_null());
  EXPECT_FALSE(generation_workflow_context(runtime, "missing").has_value());

  // Two tiles of one batch. The entry added last decides the selection, so the identity becomes
  // "batch:batch-7:1", from the batch id and slot 1, and not the digest d1.
  const std::vector<Json> tiles = {
      Json{{"result", {{"content_sha256", "d0"}}}, {"batch_id", "batch-7"}, {"batch_slot", 0}},
      Json{{"result", {{"content_sha256", "d1"}}}, {"batch_id", "batch-7"}, {"batch_slot", 1}},
  };
  // Builds the updated workflow without storing it. A caller can thus know what the history will
  // look like, for instance to embed it in a file, before committing to it.
  const Json preview = workflow_with_generation_results(runtime, "g", tiles);
  EXPECT_EQ(*runtime.services()->workflow_graph, workflow);  // only returned
  EXPECT_EQ(preview["nodes"][0]["selected_batch_id"], "batch-7");
  EXPECT_EQ(preview["nodes"][0]["generation_identity"], "batch:batch-7:1");
  EXPECT_EQ(preview["nodes"][0]["generations"][0]["manual_replacement"], false);
  EXPECT_TRUE(preview["nodes"][0]["generations"][0]["prompt_signature"].is_string());

  // Starts from the runtime's own workflow, which never received the two tiles above. The new
  // entry is therefore the first in the list, and its digest becomes the node's identity.
  append_generation_results(runtime, "g", {Json{{"result", {{"content_sha256", "old"}, {"path", "/a.jpg"}}}}});
  EXPECT_EQ((*runtime.services()->workflow_graph)["nodes"][0]["generation_identity"], "old");
  // Finds the entry by its current identity "old" and swaps in the new result. The node's
  // selection has to follow to "new", or it would point at an entry that no longer exists.
  replace_generation_result(runtime, "g", "old", Json{{"content_sha256", "new"}, {"path", "/a.png"}});
  const Json& node_after = (*runtime.services()->workflow_graph)["nodes"][0];
  EXPECT_EQ(node_after["generations"][0]["result"], (Json{{"content_sha256", "new"}, {"path", "/a.png"}}));
  EXPECT_EQ(node_after["generation_identity"], "new");
  // The second node has the same type but no generations member, which shows that updates touch
  // only the node they name.
  EXPECT_FALSE((*runtime.services()->workflow_graph)["nodes"][1].contains("generations"));
}

// A generated image is exported first and announced afterwards, since the preview and the history
// entry both carry the path of the exported file. The second half repeats the run as a preview
// job.
TEST_F(NodePreviews, GeneratedImagesAreExportedIntoTheHistory) {
  const fs::path out = temp_.path() / "exports";
  fs::create_directories(out);
  app_->state().config_store->patch(Json{{"default_output_dir", out.string()}});
  const ImageResult source = image("photo");
  const ImageResult painted = image("painted", 24, 24);
  output("src", "image_source", {{"image", {source.to_value()}}});
  output("g", "painter", {{"image", {painted.to_value()}}});
  workflow_ = graph_json({node("src", "image_source"), node("g", "painter")}, {edge("src", "image", "g", "image")});
  const Json graph = workflow_;
  // Only the painter is published. The source sends no event but still provides "photo" as the
  // before image.
  auto events = publish(graph, std::set<std::string>{"g"});
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(event.kind);
  ASSERT_EQ(kinds, (std::vector<std::string>{"artifact", "export_complete", "node_preview", "node_generation"}));
  const fs::path exported = events[1].data["path"].get<std::string>();
  // The exported path has its links resolved, so the folder is resolved too before the comparison.
  // A temporary folder reached through a link would otherwise fail here.
  EXPECT_EQ(exported.parent_path(), fs::canonical(out));
  EXPECT_TRUE(fs::is_regular_file(exported));
  const Json& preview = events[2].data;
  EXPECT_EQ(preview["generation_entries_follow"], true);
  EXPECT_EQ(preview["result"]["path"], exported.string());
  // The result points at the exported file, while preview_result keeps the name of the image the
  // node produced.
  EXPECT_EQ(preview["preview_result"]["name"], "painted");
  const Json& generation = events[3].data;
  ASSERT_EQ(generation["entries"].size(), 1u);
  EXPECT_EQ(generation["entries"][0]["result"], preview["result"]);
  EXPECT_EQ(generation["entries"][0]["before_result"]["name"], "photo");
  EXPECT_EQ(generation["before_result"], preview["before_result"]);
  const Json& stored = workflow_["nodes"][1];
  ASSERT_EQ(stored["generations"].size(), 1u);
  EXPECT_EQ(stored["generations"][0]["result"], preview["result"]);
  EXPECT_EQ(stored["generations"][0]["manual_replacement"], false);
  EXPECT_EQ(stored["generation_identity"], preview["result"]["content_sha256"]);

  // A preview job shows the result and publishes nothing.
  side_effects_ = false;
  // The history left by the first run is dropped. Otherwise the check at the end could not tell
  // whether the preview job had written an entry.
  workflow_ = graph;
  events = publish(graph, std::set<std::string>{"g"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["generation_entries_follow"], false);
  EXPECT_FALSE(workflow_["nodes"][1].contains("generations"));
}

// The planner's 2 columns by 3 rows give a batch size of 6, although only two tiles were
// generated. The slot comes from the tile name and not from the position: "t002" is first in the
// list and has slot 1, "t001" is second and has slot 0.
TEST_F(NodePreviews, ATiledGenerationIsOneBatch) {
  const fs::path out = temp_.path() / "exports";
  fs::create_directories(out);
  app_->state().config_store->patch(Json{{"default_output_dir", out.string()}});
  const ImageResult t1 = image("T001", 10, 10);
  const ImageResult t2 = image("T002", 12, 12);
  const ImageResult g1 = image("t001", 14, 14);
  const ImageResult g2 = image("t002", 16, 16);
  output("t", "tile_planner", {{"tiles", {t1.to_value(), t2.to_value()}}});
  output("g", "painter", {{"image", {g2.to_value(), g1.to_value()}}});
  workflow_ = graph_json({node("t", "tile_planner", Json{{"columns", 2}, {"rows", 3}}), node("g", "painter")},
                         {edge("t", "tiles", "g", "image")});
  const auto events = publish(workflow_, std::set<std::string>{"g"});
  ASSERT_FALSE(events.empty());
  const Json& generation = events.back().data;
  ASSERT_EQ(events.back().kind, "node_generation");
  ASSERT_EQ(generation["entries"].size(), 2u);
  const std::string batch = generation["entries"][0]["batch_id"];
  // Six characters for "batch-" and 32 for the random part make 38.
  EXPECT_EQ(batch.size(), 38u);
  EXPECT_TRUE(batch.starts_with("batch-"));
  EXPECT_EQ(generation["entries"][0]["batch_slot"], 1);
  EXPECT_EQ(generation["entries"][1]["batch_slot"], 0);
  EXPECT_EQ(generation["entries"][0]["batch_size"], 6);
  EXPECT_EQ(generation["entries"][0]["tile_name"], "t002");
  // The generated "t002" is matched to the planner's "T002" regardless of case, also within a
  // history entry.
  EXPECT_EQ(generation["entries"][0]["before_result"]["name"], "T002");
  const Json& stored = workflow_["nodes"][1];
  EXPECT_EQ(stored["selected_batch_id"], batch);
  // The selection follows the entry added last, here the tile in slot 0.
  EXPECT_EQ(stored["generation_identity"], "batch:" + batch + ":0");
  EXPECT_EQ(stored["generations"].size(), 2u);
}

// Generating again only some tiles adds to the batch that is selected on the node, so that the
// other tiles of that batch stay with them. A full run starts a new batch. The three cases show
// that both the flag and a non-empty selection are needed to keep the old one.
TEST_F(NodePreviews, RegeneratingSelectedTilesKeepsTheBatch) {
  const fs::path out = temp_.path() / "exports";
  fs::create_directories(out);
  app_->state().config_store->patch(Json{{"default_output_dir", out.string()}});
  const ImageResult tile = image("T002", 10, 10);
  // The file needs a name of its own, because image("T002") would return the planner's tile again.
  // The copy below then takes the tile name that the slot is derived from.
  const ImageResult painted = image("T002-new", 14, 14);
  ImageResult named = painted;
  named.name = "T002";
  output("t", "tile_planner", {{"tiles", {tile.to_value()}}});
  output("g", "painter", {{"image", {named.to_value()}}});
  const std::string batch = "batch-" + std::string(32, 'a');
  Json painter = node("g", "painter");
  painter["selected_batch_id"] = batch;
  struct Case {
    Json planner_params;
    bool same_batch;
  };
  // With braces, Json{"T002"} is an array with one element and not a string. The size is 2 by 1,
  // so the batch size is 2 in every case, and tile T002 has slot 1.
  const std::vector<Case> table = {
      {Json{{"columns", 2}, {"rows", 1}, {"generate_selected_only", true}, {"selected_tiles", Json{"T002"}}}, true},
      {Json{{"columns", 2}, {"rows", 1}, {"generate_selected_only", true}, {"selected_tiles", Json::array()}}, false},
      {Json{{"columns", 2}, {"rows", 1}, {"selected_tiles", Json{"T002"}}}, false},
  };
  for (const auto& [params, same_batch] : table) {
    SCOPED_TRACE(params.dump());
    // Each case starts from a new workflow without history, so the batch id can come only from the
    // painter's selected_batch_id or be a new one.
    workflow_ = graph_json({node("t", "tile_planner", params), painter}, {edge("t", "tiles", "g", "image")});
    const auto events = publish(workflow_, std::set<std::string>{"g"});
    ASSERT_EQ(events.back().kind, "node_generation");
    const Json entry = events.back().data["entries"][0];
    EXPECT_EQ(entry["batch_id"] == batch, same_batch);
    EXPECT_EQ(entry["batch_slot"], 1);
    EXPECT_EQ(entry["batch_size"], 2);
  }
}

// The recorded outputs stay the same for both runs and only the parameter changes. It affects what
// is shown, never what counts as the result: result remains "matched" while preview_result
// switches to "selection".
TEST_F(NodePreviews, ColourMatchCanShowItsSelection) {
  const ImageResult matched = image("matched", 20, 20);
  const ImageResult selection = image("selection", 30, 30);
  output("m", "color_match", {{"image", {matched.to_value()}}, {"selection", {selection.to_value()}}});
  for (const bool show : {false, true}) {
    const auto events = publish(graph_json({node("m", "color_match", Json{{"show_selection", show}})}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data["result"]["name"], "matched");
    EXPECT_EQ(events[0].data["preview_result"]["name"], show ? "selection" : "matched");
  }
}

// Runs a whole batch with its order disturbed. Tile i is 10 + i pixels wide, so that the width
// alone proves which planner tile was used as a before image.
TEST_F(NodePreviews, ATwoByThreeTilePlannerGivesOneBatchOfSix) {
  const fs::path out = temp_.path() / "exports";
  app_->state().config_store->patch(Json{{"default_output_dir", out.string()}});
  std::vector<Value> tiles;
  std::vector<Value> generated;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "T00" + std::to_string(i);
    tiles.push_back(image(name, 10 + i, 10).to_value());
    // The file name differs from the tile's, since image() would otherwise return the tile written
    // two lines earlier. The name that decides the slot is set afterwards.
    ImageResult painted = image("painted" + std::to_string(i), 20 + i, 20);
    painted.name = name;
    generated.push_back(painted.to_value());
  }
  // The engine answers its tiles out of order; slots come from the names.
  std::swap(generated[0], generated[5]);
  // After the swap the generated images are in the order T006, T002, T003, T004, T005, T001, while
  // the planner's tiles keep theirs.
  output("t", "tile_planner", {{"tiles", tiles}});
  output("g", "painter", {{"image", generated}});
  workflow_ = graph_json({node("t", "tile_planner", Json{{"columns", 2}, {"rows", 3}}), node("g", "painter")},
                         {edge("t", "tiles", "g", "image")});
  const auto events = publish(workflow_, std::set<std::string>{"g"});
  ASSERT_EQ(events.back().kind, "node_generation");
  const Json& entries = events.back().data["entries"];
  ASSERT_EQ(entries.size(), 6u);
  const std::string batch = entries[0]["batch_id"];
  // A set drops duplicates, so six entries and six distinct slots together prove that no slot was
  // given twice.
  std::set<std::int64_t> slots;
  for (const Json& entry : entries) {
    EXPECT_EQ(entry["batch_id"], batch);
    EXPECT_EQ(entry["batch_size"], 6);
    const std::int64_t slot = entry["batch_slot"];
    slots.insert(slot);
    EXPECT_EQ(entry["tile_name"], "T00" + std::to_string(slot + 1));
    // Each tile's before image is the planner's tile of that slot.
    EXPECT_EQ(entry["before_result"]["name"], "T00" + std::to_string(slot + 1));
    // For slot 5 the tile is T006 and the width 10 + 5 + 1 = 16.
    EXPECT_EQ(entry["before_result"]["width"], 10 + slot + 1);
  }
  EXPECT_EQ(slots, (std::set<std::int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(entries[0]["batch_slot"], 5);
  const Json& stored = workflow_["nodes"][1];
  EXPECT_EQ(stored["generations"].size(), 6u);
  EXPECT_EQ(stored["selected_batch_id"], batch);
  EXPECT_EQ(stored["generation_identity"], "batch:" + batch + ":0");  // the last tile published: T001
  // The index counts entries in the order they were added, not slots. The last one added is at
  // index 5 although it belongs to slot 0.
  EXPECT_EQ(stored["generation_index"], 5);
  // Hidden files such as the export lock are not counted. The folder was not created by the test,
  // so iterating over it also relies on the export having made it.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(out))
    files += entry.path().filename().string().starts_with(".") ? 0 : 1;
  EXPECT_EQ(files, 6u);
}

// The history is embedded in each exported file, and a JPEG has limited room for it. Once the
// final history no longer fits, the files of the batch are moved to PNG, and the events, the
// stored history and the embedded copies must all name the new paths.
TEST_F(NodePreviews, JpegExportsMoveToPngWhenTheHistoryOutgrowsTheirMetadata) {
  const fs::path out = temp_.path() / "exports";
  app_->state().config_store->patch(Json{{"default_output_dir", out.string()}});
  // A prompt of 70,000 random hex digits: its XMP packet (zlib, then base64)
  // fits once, but not twice, and the history's prompt signature repeats it.
  std::mt19937 random(7);
  std::string noise;
  // A random hex digit carries four bits, so 70,000 of them compress to no less than about 35,000
  // bytes, or some 46,700 in base64. A second copy lies outside zlib's 32 KB window and cannot
  // refer back to the first, so the size doubles to over 93,000. The fixed seed gives the same
  // text on every run.
  for (int i = 0; i < 70'000; ++i) noise.push_back("0123456789abcdef"[random() % 16]);
  output("p", "prompt", {{"text", {Value(noise)}}});
  output("g", "painter", {{"image", {image("first", 24, 24).to_value(), image("second", 26, 26).to_value()}}});
  workflow_ =
      graph_json({node("p", "prompt", Json{{"text", noise}}), node("g", "painter")}, {edge("p", "text", "g", "image")});
  // The first export fits a JPEG; the final history does not.
  EXPECT_NO_THROW(image_io::build_workflow_xmp(image_io::workflow_text(workflow_)));
  const auto events = publish(workflow_, std::set<std::string>{"g"});
  // Confirms that the run created the situation under test: the history now in workflow_ is too
  // large. Without this check the test could pass for another reason if the limits changed.
  EXPECT_THROW(image_io::build_workflow_xmp(image_io::workflow_text(workflow_)), image_io::WorkflowXmpTooLargeError);
  // Collects the paths that were announced as finished exports. They have to be the final PNG
  // files, not the JPEG files written on the way.
  std::vector<fs::path> published;
  for (const auto& event : events) {
    if (event.kind == "export_complete") published.push_back(event.data["path"].get<std::string>());
  }
  ASSERT_EQ(published.size(), 2u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".")) names.push_back(name);
  }
  ASSERT_EQ(names.size(), 2u) << "the JPEG files were removed after the move";
  for (const fs::path& file : published) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(file.extension(), ".png");
    EXPECT_TRUE(fs::is_regular_file(file));
    // Every file of the batch embeds the final history: both PNG paths.
    const auto embedded = image_io::read_workflow_metadata(file);
    ASSERT_TRUE(embedded.has_value());
    const Json& generations = (*embedded)["nodes"][1]["generations"];
    ASSERT_EQ(generations.size(), 2u);
    // The embedded paths are compared as a set with both announced paths, so each file has to know
    // about itself and about its sibling.
    std::set<std::string> paths_inside;
    for (const Json& entry : generations) paths_inside.insert(entry["result"]["path"].get<std::string>());
    EXPECT_EQ(paths_inside, (std::set<std::string>{published[0].string(), published[1].string()}));
  }
  const Json& stored = workflow_["nodes"][1]["generations"];
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["result"]["path"], published[0].string());
  EXPECT_EQ(stored[1]["result"]["path"], published[1].string());
  // The generation event is checked too, because a client would otherwise keep a path that was
  // removed by the move.
  EXPECT_EQ(events.back().data["entries"][0]["result"], stored[0]["result"]);
}

// The sizes are read from the files behind the URLs and not from the event data, which describes
// the unscaled images. The 2600 pixel background is reduced to 1920, while the composed image
// keeps its 2400 by 1200. The composer is recorded before its source, so the lookup of the before
// image does not depend on run order.
TEST_F(NodePreviews, ACompositorResultIsShownAtFullSizeAndItsBeforeAtWorkingSize) {
  const ImageResult background = image("background", 2600, 1000);
  const ImageResult composed = image("composed", 2400, 1200);
  output("c", "composer", {{"image", {composed.to_value()}}});
  output("src", "image_source", {{"image", {background.to_value()}}});
  const auto events =
      publish(graph_json({node("src", "image_source"), node("c", "composer")}, {edge("src", "image", "c", "image")}),
              std::set<std::string>{"c"});
  ASSERT_EQ(events.size(), 1u);
  const auto shown = image_io::read_image_header(file_of(events[0].data["preview_url"]));
  const auto before = image_io::read_image_header(file_of(events[0].data["preview_before_url"]));
  ASSERT_TRUE(shown.has_value());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(shown->width, 2400);
  EXPECT_EQ(shown->height, 1200);
  EXPECT_EQ(before->width, 1920);
}

// ---- video and 3D models -----------------------------------------------------

std::vector<std::string> keys_of(const Json& object) {
  // The keys are returned in iteration order, so comparing them with a list checks the order of a
  // payload as well.
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The files of a folder that are not hidden (the export lock and writers'
// temporaries are).
std::vector<fs::path> visible_files(const fs::path& folder) {
  std::vector<fs::path> files;
  // Iterating over a missing folder would throw. An empty answer lets tests ask about an export
  // folder that may never have been created.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with(".")) files.push_back(entry.path());
  }
  // The order of a directory iteration is unspecified, and callers compare the whole list.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<fs::path> hidden_temporaries(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The lock file stays after an export and is expected. Any other hidden file is a temporary
    // that a writer failed to remove.
    if (name.starts_with(".") && name != ".kiv-export.lock") files.push_back(entry.path());
  }
  return files;
}

// The port holds a string and two clips. The string is skipped, the first clip is shown, and the
// render count of one proves that the second clip was not touched.
TEST_F(NodePreviews, AVideoNodeShowsItsRenderAndPoster) {
  test::FakeMediaServices services;
  // The last argument is in milliseconds: 2500 here is the 2.5 seconds expected in the event.
  const media::Clip clip = test::test_clip("take", 64, 36, 2500);
  output("v", "clip",
         {{"video", {Value(std::string("not a clip")), clip.to_value(), test::test_clip("other").to_value()}}});
  const auto events = publish(graph_json({node("v", "clip")}), std::nullopt, &services);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "node_preview");
  const Json& data = events[0].data;
  EXPECT_EQ(keys_of(data),
            (std::vector<std::string>{"node_id", "preview_url", "video_url", "video_poster_url", "video_name",
                                      "video_width", "video_height", "video_duration", "video_source_duration",
                                      "video_result", "video_content_type", "video_file_sha256", "video_file_size",
                                      "generation_entries_follow", "text_outputs"}));
  EXPECT_TRUE(data["preview_url"].is_null());
  // The first clip is rendered into the profile's video previews, once.
  const fs::path render = file_of(data["video_url"]);
  EXPECT_EQ(render.parent_path(), fs::canonical(paths().previews / "video"));
  // The render is named after the clip's content digest. The digest in video_result is a different
  // one, taken from the bytes of the rendered file.
  EXPECT_EQ(render.filename(), clip.content_sha256() + ".mp4");
  EXPECT_EQ(file_of(data["video_poster_url"]).parent_path(), fs::canonical(paths().previews / "video" / "posters"));
  EXPECT_EQ(services.renders.load(), 1);
  EXPECT_EQ(services.copies.load(), 0);
  const std::string digest = core::sha256_hex(test::read_bytes(render));
  EXPECT_EQ(data["video_result"], (Json{{"path", render.string()},
                                        {"content_sha256", digest},
                                        {"name", "take"},
                                        {"width", 64},
                                        {"height", 36},
                                        {"duration", 2.5}}));
  EXPECT_EQ(data["video_name"], "take");
  EXPECT_EQ(data["video_width"], 64);
  EXPECT_EQ(data["video_height"], 36);
  EXPECT_EQ(data["video_duration"], 2.5);
  EXPECT_TRUE(data["video_source_duration"].is_null());
  EXPECT_EQ(data["video_content_type"], "video/mp4");
  EXPECT_EQ(data["video_file_sha256"], storage::sha256_file(render));
  EXPECT_EQ(data["video_file_size"], static_cast<std::int64_t>(fs::file_size(render)));
  EXPECT_EQ(data["generation_entries_follow"], false);
  EXPECT_EQ(data["text_outputs"], Json::object());
}

// A clip can carry a preview file in its metadata. If that file exists it is served as it is, and
// if it is gone the clip is rendered. The source duration comes from the trim data, 10 seconds,
// and is separate from the clip's own 2.5.
TEST_F(NodePreviews, AVideoPreviewRenderIsStreamedAndATrimKeepsItsSourceDuration) {
  test::FakeMediaServices services;
  const fs::path preview = paths().previews / "video" / "from-preview-node.mov";
  // The length is given because the text begins with zero bytes, at which a plain C string would
  // end. The literal is split after \x14 because the f of ftyp is a hex digit and would be read as
  // part of the escape.
  test::write_bytes(preview, std::string("\0\0\0\x14"
                                         "ftyp",
                                         8) +
                                 "qt  rendered by the preview node");
  core::Mapping meta;
  meta.set("preview", Value(core::Mapping{{{"path", Value(preview.string())}, {"duration_seconds", Value(2.5)}}}));
  meta.set("trim_ui", Value(core::Mapping{{{"source_duration_seconds", Value(10.0)}, {"in_seconds", Value(1.0)}}}));
  output("v", "clip", {{"video", {test::test_clip("cut", 64, 36, 2500, core::FrozenDict(meta)).to_value()}}});
  // The same clip whose preview file is gone is rendered instead.
  core::Mapping gone;
  gone.set("preview", Value(core::Mapping{{{"path", Value((paths().previews / "video" / "gone.mp4").string())}}}));
  output("w", "clip", {{"video", {test::test_clip("cut", 64, 36, 2500, core::FrozenDict(gone)).to_value()}}});
  const auto events = publish(graph_json({node("v", "clip"), node("w", "clip")}), std::nullopt, &services);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(file_of(events[0].data["video_url"]), fs::canonical(preview));
  // The event keeps the path as the metadata gave it, while the proxy above answers the resolved
  // one.
  EXPECT_EQ(events[0].data["video_result"]["path"], preview.string());
  EXPECT_EQ(events[0].data["video_content_type"], "video/quicktime");
  EXPECT_EQ(events[0].data["video_source_duration"], 10.0);
  EXPECT_EQ(file_of(events[1].data["video_url"]).extension(), ".mp4");
  EXPECT_NE(file_of(events[1].data["video_url"]), fs::canonical(preview));
}

// Guards against a digest remembered by path. All three calls run in one application, so anything
// it caches between jobs is still in place.
TEST_F(NodePreviews, AVideoPreviewFileIsHashedAsItIsNow) {
  // The digest of a preview file other than the render follows the file:
  // rewritten between two runs, the second run gives the new bytes' digest;
  // a link is hashed where it leads.
  test::FakeMediaServices services;
  const fs::path preview = paths().previews / "video" / "source.mp4";
  const fs::path link = paths().previews / "video" / "link.mp4";
  const auto run_with = [&](const fs::path& file) {
    core::Mapping meta;
    meta.set("preview", Value(core::Mapping{{{"path", Value(file.string())}}}));
    // Without this reset the second call would record the node twice and publish both clips.
    result_ = executor::ExecutionResult{};
    output("v", "clip", {{"video", {test::test_clip("take", 64, 36, 2500, core::FrozenDict(meta)).to_value()}}});
    const auto events = publish(graph_json({node("v", "clip")}), std::nullopt, &services);
    // Any other number of events gives an empty string, which matches no digest, so the comparison
    // in the caller fails instead of indexing a missing event.
    return events.size() == 1 ? events[0].data["video_file_sha256"].get<std::string>() : std::string();
  };
  // The explicit length keeps the leading zero bytes in the string.
  const std::string head("\0\0\0\x14", 4);
  test::write_bytes(preview, head + "ftypisom first version");
  EXPECT_EQ(run_with(preview), storage::sha256_file(preview));
  test::write_bytes(preview, head + "ftypisom second version, longer");
  EXPECT_EQ(run_with(preview), storage::sha256_file(preview));
  fs::create_symlink(preview, link);
  EXPECT_EQ(run_with(link), storage::sha256_file(preview));
}

// A node with both kinds of output sends two events, the video first and then the image. The plain
// clip sends one, so the total is three.
TEST_F(NodePreviews, AVideoNodeWithAnImageOutputAlsoShowsItsImage) {
  test::FakeMediaServices services;
  const ImageResult frame = image("frame");
  output("v", "video_still", {{"video", {test::test_clip("still").to_value()}}, {"frame", {frame.to_value()}}});
  output("c", "clip", {{"video", {test::test_clip("only").to_value()}}});
  const auto events = publish(graph_json({node("v", "video_still"), node("c", "clip")}), std::nullopt, &services);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].data.contains("video_url"));
  EXPECT_EQ(events[1].data["result"]["name"], "frame");
  EXPECT_TRUE(events[2].data.contains("video_url"));
}

// Follows one generated video through its render, the export into the output folder, the events
// and the history, and then publishes it a second time to see how a taken name is handled.
TEST_F(NodePreviews, AGeneratedVideoIsPublishedIntoTheHistory) {
  test::FakeMediaServices services;
  const fs::path out = temp_.path() / "exports";
  app_->state().config_store->patch(Json{{"default_output_dir", out.string()}});
  const media::Clip clip = test::test_clip("dance", 48, 32, 1000);
  output("p", "prompt", {{"text", {Value(std::string("a dance"))}}});
  output("g", "video_gen", {{"video", {clip.to_value()}}});
  workflow_ = graph_json({node("p", "prompt", Json{{"text", "a dance"}}), node("g", "video_gen")},
                         {edge("p", "text", "g", "prompt")});
  const Json graph = workflow_;
  auto events = publish(graph, std::set<std::string>{"g"}, &services);
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(event.kind);
  ASSERT_EQ(kinds, (std::vector<std::string>{"artifact", "export_complete", "node_preview", "node_generation"}));

  // The render in the profile has a predictable name, and its digest is used as the identity of
  // the video in all places below.
  const fs::path render = paths().previews / "video" / (clip.content_sha256() + ".mp4");
  const std::string digest = core::sha256_hex(test::read_bytes(render));
  const fs::path exported = events[1].data["path"].get<std::string>();
  EXPECT_EQ(exported.parent_path(), fs::canonical(out));
  EXPECT_EQ(exported.extension(), ".mp4");
  EXPECT_EQ(visible_files(out), std::vector<fs::path>{exported});
  EXPECT_TRUE(hidden_temporaries(out).empty());
  EXPECT_EQ(events[0].data,
            (Json{{"path", exported.string()}, {"name", exported.filename().string()}, {"content_sha256", digest}}));

  const Json& preview = events[2].data;
  EXPECT_EQ(preview["generation_entries_follow"], true);
  EXPECT_EQ(preview["video_result"]["path"], exported.string());
  EXPECT_EQ(preview["video_result"]["content_sha256"], digest);
  EXPECT_EQ(preview["video_file_sha256"], storage::sha256_file(exported));
  EXPECT_EQ(preview["video_file_size"], static_cast<std::int64_t>(fs::file_size(exported)));
  // The interface plays the render; the export is the user's file.
  EXPECT_EQ(file_of(preview["video_url"]), fs::canonical(render));

  // The event's entry has just these two members. The prompt signature is added to the stored
  // entry only, which the checks on the job workflow show.
  const Json entry{{"video_result", preview["video_result"]}, {"manual_replacement", false}};
  EXPECT_EQ(events[3].data, (Json{{"node_id", "g"}, {"entries", Json::array({entry})}}));

  // The file embeds the workflow with the new entry, the video's identity
  // and a provenance marker this profile recorded.
  const auto embedded = test::FakeMediaServices::embedded_workflow(exported);
  ASSERT_TRUE(embedded.has_value());
  EXPECT_EQ((*embedded)["_kiv_video_export"], (Json{{"node_id", "g"}, {"content_sha256", digest}}));
  EXPECT_TRUE(exports::is_valid_export_provenance_marker((*embedded)[std::string(exports::EXPORT_PROVENANCE_KEY)]));
  EXPECT_EQ(app_->state().export_provenance->classify(exported, *embedded), exports::EXPORT_ORIGIN_LOCAL);
  const Json& embedded_node = (*embedded)["nodes"][1];
  ASSERT_EQ(embedded_node["generations"].size(), 1u);
  // The file contains its own final path, so the name has to be settled before the workflow is
  // embedded.
  EXPECT_EQ(embedded_node["generations"][0]["video_result"]["path"], exported.string());
  EXPECT_EQ(embedded_node["generation_identity"], digest);

  // The job workflow holds the entry with its prompt signature.
  const Json& stored = workflow_["nodes"][1];
  ASSERT_EQ(stored["generations"].size(), 1u);
  EXPECT_EQ(stored["generations"][0]["video_result"], preview["video_result"]);
  EXPECT_TRUE(stored["generations"][0]["prompt_signature"].is_string());
  EXPECT_EQ(stored["generation_identity"], digest);

  // Publishing the same video again never replaces the first file.
  const std::string first_bytes = test::read_bytes(exported);
  // The job continues from the workflow of the first run. Assigning the new events also
  // invalidates the preview reference taken above, so it is not read from here on.
  events = publish(graph, std::set<std::string>{"g"}, &services);
  ASSERT_EQ(events[1].kind, "export_complete");
  const fs::path second = events[1].data["path"].get<std::string>();
  EXPECT_EQ(second.filename(), exported.stem().string() + "_1.mp4");
  EXPECT_EQ(test::read_bytes(exported), first_bytes);
  EXPECT_EQ(visible_files(out).size(), 2u);
  // The second export has the same content digest, so the existing entry at index 0 is updated
  // with the new path and no entry is added in front of it.
  EXPECT_EQ(
      test::FakeMediaServices::embedded_workflow(second).value()["nodes"][1]["generations"][0]["video_result"]["path"],
      second.string());
}

// Covers names that are taken in ways a simple existence check can miss, and an output folder that
// cannot be used at all.
TEST_F(NodePreviews, AGeneratedVideoNeverTakesANameSomethingHolds) {
  test::FakeMediaServices services;
  const fs::path out = temp_.path() / "exports";
  fs::create_directories(out);
  app_->state().config_store->patch(Json{{"default_output_dir", out.string()}});
  const media::Clip clip = test::test_clip("dance", 48, 32, 1000);
  output("g", "video_gen", {{"video", {clip.to_value()}}});
  workflow_ = graph_json({node("g", "video_gen")});
  const Json graph = workflow_;
  // The name the video would take, held by a dangling link and by a file.
  const server::VideoArtifact artifact = services.render_clip(clip, paths().previews / "video", [] {});
  // Predicts the name by the same functions the export uses. The digest is one of its tokens,
  // which is why the clip is rendered above before anything is published.
  const std::string stem = exports::render_export_name(
      std::nullopt,
      exports::export_name_tokens(
          workflow_, "g", {.content_sha256 = artifact.content_sha256, .name = "dance", .width = 48, .height = 32}));
  // fs::exists() follows links and answers false for a dangling one, so the name looks free.
  // Writing through it would create the target, which the check on nowhere.mp4 below rules out.
  // With the plain name and _1 both taken, the video has to become _2.
  fs::create_symlink(temp_.path() / "nowhere.mp4", out / (stem + ".mp4"));
  test::write_bytes(out / (stem + "_1.mp4"), "someone else's");
  auto events = publish(graph, std::nullopt, &services);
  ASSERT_EQ(events[1].kind, "export_complete");
  const fs::path exported = events[1].data["path"].get<std::string>();
  EXPECT_EQ(exported, fs::canonical(out) / (stem + "_2.mp4"));
  EXPECT_TRUE(fs::is_symlink(out / (stem + ".mp4")));
  EXPECT_FALSE(fs::exists(temp_.path() / "nowhere.mp4"));
  EXPECT_EQ(test::read_bytes(out / (stem + "_1.mp4")), "someone else's");
  EXPECT_EQ(workflow_["nodes"][0]["generations"][0]["video_result"]["path"], exported.string());
  EXPECT_EQ(test::FakeMediaServices::embedded_workflow(exported)
                .value()["nodes"][0]["generations"][0]["video_result"]["path"],
            exported.string());

  // An output folder that is a file refuses the export; nothing is left.
  const fs::path blocked = temp_.path() / "blocked";
  test::write_bytes(blocked, "a file");
  app_->state().config_store->patch(Json{{"default_output_dir", blocked.string()}});
  events = publish(graph, std::nullopt, &services);
  // The error is the only event: the failure comes before any artifact, export or preview is
  // announced.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "node_preview_error");
  EXPECT_EQ(events[0].data["message"], "OSError: " + blocked.string() + ": Not a directory");
  EXPECT_EQ(test::read_bytes(blocked), "a file");
}

// Three runs in turn: one without a workflow, one whose copy fails, and one as a preview job. In
// none of them may a file appear in the output folder.
TEST_F(NodePreviews, AGeneratedVideoNeedsItsWorkflowAndAFailedCopyLeavesNothing) {
  test::FakeMediaServices services;
  const fs::path out = temp_.path() / "exports";
  app_->state().config_store->patch(Json{{"default_output_dir", out.string()}});
  output("g", "video_gen", {{"video", {test::test_clip("dance").to_value()}}});
  const Json graph = graph_json({node("g", "video_gen")});

  auto events = publish(graph, std::nullopt, &services);  // no job workflow
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "node_preview_error");
  EXPECT_EQ(events[0].data["message"], "RuntimeError: Generated video export requires the producing workflow");

  workflow_ = graph;
  services.fail_copy = true;
  events = publish(graph, std::nullopt, &services);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["message"], "OSError: the stream copy failed");
  // Both the final name and the temporaries are checked, so a half-written copy cannot remain
  // under either. The history is unchanged too, since an entry would name a file that does not
  // exist.
  EXPECT_TRUE(visible_files(out).empty());
  EXPECT_TRUE(hidden_temporaries(out).empty());
  EXPECT_FALSE(workflow_["nodes"][0].contains("generations"));

  // A preview job shows the render and publishes nothing.
  services.fail_copy = false;
  side_effects_ = false;
  events = publish(graph, std::nullopt, &services);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "node_preview");
  EXPECT_EQ(events[0].data["generation_entries_follow"], false);
  // The counter covers all three runs, and the one copy is the attempt that failed. The run
  // without a workflow stopped earlier, and the preview job made none.
  EXPECT_EQ(services.copies.load(), 1);
  EXPECT_TRUE(visible_files(out).empty());
}

// The first value is no model and is skipped. The shown name is not the model's own "Robot" but
// the name an export would get, with the .glb ending.
TEST_F(NodePreviews, A3DModelIsCheckedNamedAndProxied) {
  test::FakeMediaServices services;
  const image_io::Model3DResult model = test::test_model(paths().cache, "Robot");
  output("m", "mesh", {{"model", {Value(std::string("no model")), model.to_value()}}});
  const Json graph = graph_json({node("m", "mesh")});
  auto events = publish(graph, std::nullopt, &services);
  ASSERT_EQ(events.size(), 1u);
  const Json& data = events[0].data;
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"node_id", "preview_url", "model_3d", "text_outputs"}));
  EXPECT_TRUE(data["preview_url"].is_null());
  const Json& shown = data["model_3d"];
  EXPECT_EQ(keys_of(shown), (std::vector<std::string>{"url", "path", "content_sha256", "name", "provider", "model",
                                                      "format", "byte_size"}));
  EXPECT_EQ(file_of(shown["url"]), fs::canonical(model.path));
  EXPECT_EQ(shown["content_sha256"], model.content_sha256);
  // The job has no workflow here, so the expected name is derived from a graph reduced to the
  // model's node, with the graph's name and no edges.
  const Json one_node{{"name", "Previews"},
                      {"nodes", Json::array({graph::GraphPayload::from_payload(graph).nodes()[0].to_public_dict()})},
                      {"edges", Json::array()}};
  const std::string stem = exports::render_export_name(
      std::nullopt,
      exports::export_name_tokens(one_node, "m", {.content_sha256 = model.content_sha256, .name = "Robot"}));
  EXPECT_EQ(shown["name"], stem + ".glb");
  EXPECT_EQ(shown["provider"], "Test");
  EXPECT_EQ(shown["model"], "mesh-1");
  EXPECT_EQ(shown["format"], "glb");
  EXPECT_EQ(shown["byte_size"], model.byte_size);
  EXPECT_EQ(services.model_checks.load(), 1);

  // A model outside the 3D cache is not shown.
  image_io::Model3DResult stray = model;
  // The copy has the same bytes and the same digest as the accepted model. Only its location
  // differs, so the refusal depends on the path alone.
  stray.path = temp_.path() / "stray.glb";
  test::write_bytes(stray.path, test::read_bytes(model.path));
  result_ = {};
  output("m", "mesh", {{"model", {stray.to_value()}}});
  events = publish(graph, std::nullopt, &services);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "node_preview_error");
  EXPECT_EQ(events[0].data["message"], "ValueError: The 3D artifact path is not trusted.");
}

// ---- history rules -----------------------------------------------------------

TEST(GenerationFingerprint, FirstRuleThatApplies) {
  // A batch identity needs a non-empty batch id and an integer slot of zero or more; true and -1
  // do not qualify. Next come the result's digest and then its path, each skipped when empty. An
  // entry that has a result never falls back to its own digest, so an empty result gives "".
  // Videos follow the same order of digest and path, and text entries use their own digest.
  const std::vector<std::pair<Json, std::string>> table = {
      {Json{{"batch_id", "batch-1"}, {"batch_slot", 2}, {"result", {{"content_sha256", "abc"}}}}, "batch:batch-1:2"},
      {Json{{"batch_id", "batch-1"}, {"batch_slot", true}, {"result", {{"content_sha256", "abc"}}}}, "abc"},
      {Json{{"batch_id", "batch-1"}, {"batch_slot", -1}, {"result", {{"path", "/x.png"}}}}, "/x.png"},
      {Json{{"batch_id", ""}, {"batch_slot", 0}, {"content_sha256", "own"}}, "own"},
      {Json{{"result", {{"content_sha256", ""}, {"path", "/p.png"}}}}, "/p.png"},
      {Json{{"result", Json::object()}, {"content_sha256", "own"}}, ""},
      {Json{{"video_result", {{"content_sha256", "vid"}, {"path", "/v.mp4"}}}}, "vid"},
      {Json{{"video_result", {{"path", "/v.mp4"}}}}, "/v.mp4"},
      {Json{{"text", "hi"}, {"content_sha256", "txt"}}, "txt"},
      {Json{{"text", "hi"}}, ""},
      {Json("not an entry"), ""},
  };
  for (const auto& [entry, expected] : table) {
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(generation_fingerprint(entry), expected);
  }
}

TEST(GenerationUpsert, AppendsMergesAndReactivates) {
  // A generations member that is not an array is replaced by a new list instead of stopping the
  // update.
  Json node = Json{{"id", "n"}, {"generations", "broken"}};
  upsert_generation_entry(node, Json{{"text", "one"}, {"content_sha256", "d1"}});
  upsert_generation_entry(node, Json{{"text", "two"}, {"content_sha256", "d2"}});
  EXPECT_EQ(node["generations"].size(), 2u);
  EXPECT_EQ(node["generation_index"], 1);
  EXPECT_EQ(node["generation_identity"], "d2");
  // The same text again re-activates its entry, its members overlaid.
  upsert_generation_entry(node, Json{{"content_sha256", "d1"}, {"prompt_signature", "sig"}});
  EXPECT_EQ(node["generations"].size(), 2u);
  EXPECT_EQ(node["generation_index"], 0);
  EXPECT_EQ(node["generation_identity"], "d1");
  // The overlay adds the signature and keeps the text, which the second version of the entry did
  // not mention.
  EXPECT_EQ(node["generations"][0], (Json{{"text", "one"}, {"content_sha256", "d1"}, {"prompt_signature", "sig"}}));
  // An empty fingerprint never matches and leaves the identity alone.
  upsert_generation_entry(node, Json{{"text", "three"}});
  // Two equal texts without a digest are both appended, since there is nothing to match them by.
  // The index moves to the last entry, 3, while the identity stays at "d1".
  upsert_generation_entry(node, Json{{"text", "three"}});
  EXPECT_EQ(node["generations"].size(), 4u);
  EXPECT_EQ(node["generation_index"], 3);
  EXPECT_EQ(node["generation_identity"], "d1");
}

// Entries of a batch are matched by batch id and slot, not by their content. The new result for
// slot 1 therefore replaces "old1" in place, although its digest is different, and the list keeps
// its three entries.
TEST(GenerationUpsert, TilesOfOneBatchReplaceTheirSlots) {
  Json node = Json{{"id", "n"}};
  for (int slot = 0; slot < 3; ++slot) {
    upsert_generation_entry(node, Json{{"batch_id", "batch-a"},
                                       {"batch_slot", slot},
                                       {"result", {{"content_sha256", "old" + std::to_string(slot)}}}});
  }
  upsert_generation_entry(node,
                          Json{{"batch_id", "batch-a"}, {"batch_slot", 1}, {"result", {{"content_sha256", "new1"}}}});
  EXPECT_EQ(node["generations"].size(), 3u);
  EXPECT_EQ(node["generations"][1]["result"]["content_sha256"], "new1");
  EXPECT_EQ(node["generation_index"], 1);
  EXPECT_EQ(node["generation_identity"], "batch:batch-a:1");
}

TEST(PromptSignature, CoversTheAncestorsOnly) {
  // Nodes, edges and revisions are all listed out of order, some members are missing, and two
  // nodes do not feed z. The signature must come out the same whatever order an editor saves them
  // in.
  Json workflow = Json{
      {"nodes", Json::array({Json{{"id", "z"}, {"type", "gen"}, {"params", {{"b", 1.5}, {"a", "é"}}}},
                             Json{{"id", "a"}, {"type", "src"}},
                             Json{{"id", "side"}, {"type", "src"}, {"params", Json::object()}},
                             Json{{"id", "after"}, {"type", "out"}}})},
      {"edges", Json::array({Json{{"source", "a"}, {"source_port", "image"}, {"target", "z"}, {"target_port", "image"}},
                             Json{{"source", "z"}, {"source_port", "image"}, {"target", "after"}, {"target_port", "x"}},
                             Json{{"source", "a"}, {"target", "z"}}})},
      {"settings", {{"source_revisions", {{"z", 3}, {"a", {{"rev", 2}}}, {"side", 9}}}}}};
  // Only a and z remain: side is not connected, after lies downstream, and the revision of side is
  // dropped with it. Node a precedes z although it is listed second, missing params become {}, and
  // missing ports become empty strings. Parameters keep their own order, b before a, and the é is
  // not escaped.
  EXPECT_EQ(workflow_prompt_signature(workflow, "z"), R"({"nodes":[["a","src",{}],["z","gen",{"b":1.5,"a":"é"}]],)"
                                                      R"("edges":[["a","","z",""],["a","image","z","image"]],)"
                                                      R"("source_revisions":[["a",{"rev":2}],["z",3]]})");
  EXPECT_EQ(workflow_prompt_signature(Json::object(), "z"), R"({"nodes":[],"edges":[],"source_revisions":[]})");
}

TEST(EmbeddedSelection, IdentityFollowsTheIndexedEntry) {
  const Json generations = Json::array(
      {Json{{"content_sha256", "a"}}, Json{{"content_sha256", "b"}}, Json("odd"), Json{{"text", "no digest"}}});
  struct Case {
    Json index;
    std::string expected;
  };
  // Indexes 1 and 0 reach entries with a digest. The others leave the identity as it was: 2 is not
  // an object, 3 has no digest, 4 is past the end, and -1, true and "1" are not usable as an
  // index.
  const std::vector<Case> table = {{1, "b"},     {0, "a"},      {2, "stale"},    {3, "stale"},
                                   {4, "stale"}, {-1, "stale"}, {true, "stale"}, {"1", "stale"}};
  for (const auto& [index, expected] : table) {
    SCOPED_TRACE(index.dump());
    Json workflow = Json{{"nodes", Json::array({Json{{"id", "n"},
                                                     {"generations", generations},
                                                     {"generation_index", index},
                                                     {"generation_identity", "stale"}}})}};
    // The workflow is changed in place and returned by reference, so the address check makes sure
    // that no copy is handed back.
    Json& same = repair_embedded_generation_selection(workflow);
    EXPECT_EQ(&same, &workflow);
    EXPECT_EQ(workflow["nodes"][0]["generation_identity"], expected);
  }
}

}  // namespace
}  // namespace tessary::server::node_previews_test
