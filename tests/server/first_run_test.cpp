// The whole path of a run over HTTP: the run route admits and queues the
// graph, the service's own worker executes it, publishes its previews,
// history and exports, and the job's event stream carries it all to its
// terminal event.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_array.hpp"
#include "image_io/workflow_metadata.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/run_admission.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/executor_test_support.hpp"
#include "support/image_fixtures.hpp"
#include "support/json_http.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::server::first_run_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace executor::testing;

// Calls of the counted paid node, across the tests of this program.
std::atomic<int> paid_calls{0};

// A small picture of one shade, persisted in the run's image store.
Value picture(graph::NodeContext& context, int shade, const std::string& name) {
  // The first argument is the height and the second the width: the preview test reads this picture
  // back as width 6 and height 8.
  image_io::PixelArray pixels(8, 6, 8);
  // The cast keeps the low eight bits, so a shade from 0 to 255 is stored unchanged. Filling by
  // size_bytes() covers the whole buffer whatever the layout of its samples.
  for (std::size_t i = 0; i < pixels.size_bytes(); ++i) pixels.data()[i] = static_cast<std::uint8_t>(shade);
  // The node's output is the store's record of the picture, not the pixels. Its name comes back as
  // result.name and before_result.name in the events, which is how the tests tell pictures apart.
  return context.services().image_store.persist(pixels, {.has_alpha = false, .name = name}).to_value();
}

// The fixture calls this from its extra_node_definitions hook, so the service knows these types
// when a test posts a graph that uses them.
void register_run_types(graph::NodeRegistry& registry) {
  // A paid text node that counts its calls and is never answered from the cache.
  registry.register_definition(define("counted_paid", {port("text", PortType::TEXT)}, {port("text", PortType::TEXT)},
                                      {}, [](NodeDefinition::Fields& f) {
                                        f.generative = true;
                                        // Each confirmed run has to reach the handler, or the call
                                        // counts in the confirmation table would not add up.
                                        f.cacheable = false;
                                        // The fixed price is chosen against the table test: 0.25
                                        // is above that graph's own budget of 0.20 but well under
                                        // the configured ceiling of 5.
                                        f.paid_estimator = [](const Mapping&) { return core::Decimal::parse("0.25"); };
                                        f.handler = [](graph::NodeContext&, const Mapping&, const Mapping& in) {
                                          // The handler runs on the service's worker while the
                                          // test thread reads the counter, hence the atomic.
                                          ++paid_calls;
                                          return Value(in.find("text")->as_text() + "?");
                                        };
                                      }));
  // A free source node with no inputs. The shade travels as text and is "20" unless the graph sets
  // it.
  registry.register_definition(
      define("test_picture", {}, {port("image", PortType::IMAGE)}, {param("shade", ParamKind::TEXT, Value("20"))},
             [](NodeDefinition::Fields& f) {
               f.handler = [](graph::NodeContext& context, const Mapping& params, const Mapping&) {
                 // std::stoi throws on text that does not start with a number, so a graph must
                 // give the shade as digits: "33" fills the picture with bytes of 33.
                 return picture(context, std::stoi(params.find("shade")->as_text()), "picture");
               };
             }));
  // A generative image node: a new picture from its input.
  registry.register_definition(define("test_painter", {port("image", PortType::IMAGE)},
                                      {port("image", PortType::IMAGE)}, {}, [](NodeDefinition::Fields& f) {
                                        // This flag is what separates the painter from
                                        // test_picture: its images reach the export folder through
                                        // the run's history.
                                        f.generative = true;
                                        f.handler = [](graph::NodeContext& context, const Mapping&, const Mapping&) {
                                          // The input is ignored, and the name "painted" keeps the
                                          // result distinct from the "picture" that feeds it.
                                          return picture(context, 200, "painted");
                                        };
                                      }));
}

// Each test gets its own data folder, application and HTTP server on a loopback port, so jobs,
// settings and exports do not carry over between tests. The paid_calls counter is the exception,
// as it belongs to the whole program.
class FirstRun : public ::testing::Test {
 protected:
  // The order matters: the application is created and started first, then its settings are written
  // through its state, and the server begins to listen last, so no request can arrive before the
  // budget and export folder are set.
  FirstRun() {
    AppOptions options;
    options.data_root = dir.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = fs::path(tessary::test::source_root());
    // An explicit empty map is handed over, so the options carry no variables from the machine
    // that runs the tests.
    options.environment = storage::EnvironmentMap{};
    options.extra_node_definitions = [](graph::NodeRegistry& registry) {
      using executor::testing::define;
      using graph::PortType;
      registry.register_definition(define("greeting", {}, {executor::testing::port("text", PortType::TEXT)}, {},
                                          [](graph::NodeDefinition::Fields& f) {
                                            // A constant with no input and no price, used as the
                                            // free upstream node of the paid graphs.
                                            f.handler = [](graph::NodeContext&, const core::Mapping&,
                                                           const core::Mapping&) { return core::Value("hello"); };
                                          }));
      registry.register_definition(
          define("paid_shout", {executor::testing::port("text", PortType::TEXT)},
                 {executor::testing::port("text", PortType::TEXT)}, {}, [](graph::NodeDefinition::Fields& f) {
                   f.generative = true;
                   // At 0.25 this node costs more than the spend threshold of 0.1 and less than
                   // the ceiling of 5 saved below, so a run of it needs the paid confirmation but
                   // not the budget one.
                   f.paid_estimator = [](const core::Mapping&) { return core::Decimal::parse("0.25"); };
                   f.handler = [](graph::NodeContext&, const core::Mapping&, const core::Mapping& in) {
                     return core::Value(in.find("text")->as_text() + "!");
                   };
                 }));
      register_run_types(registry);
    };
    options.event_stream_heartbeat_seconds = 1.0;
    // The options are moved from here and must not be read afterwards.
    app = create_app(std::move(options));
    app->startup();
    // This writes a complete configuration built from the defaults with two changes, so it comes
    // before the patch below, which adds one more key to what was saved.
    app->state().config_store->save(settings::TessaryConfig().with_changes([](settings::SettingValues& v) {
      v.budget_ceiling = core::Decimal::parse("5");
      v.minimum_spend_threshold = core::Decimal::parse("0.1");
    }));
    // Exports are directed into the test's temporary folder, the same place exported() looks.
    app->state().config_store->patch(Json{{"default_output_dir", exports_dir().string()}});
    server = std::make_unique<HttpServer>(app->handler());
    // Binding to port 0 lets the system pick a free port, so parallel test programs do not
    // collide. The chosen number is kept because each client needs it.
    port = server->bind(0);
    server->start();
  }
  // The service is stopped while all members still exist; only then are the server, the
  // application and the temporary folder destroyed, in that order.
  ~FirstRun() override { test::stop_service(*server, app); }

  // The event names of a job's stream, read until the service ends it.
  std::vector<std::string> follow(const std::string& job_id) {
    auto client = test::loopback_client(port);
    std::string text;
    // The call blocks until the service closes the stream. The receiver returns true to keep
    // reading, since false would make httplib cancel the request.
    const auto result = client.Get("/api/jobs/" + job_id + "/events", [&](const char* data, std::size_t size) {
      // A chunk may end in the middle of an event, so the text is collected whole and split
      // afterwards.
      text.append(data, size);
      return true;
    });
    EXPECT_EQ(test::answer_of(result).status, 200);
    std::vector<std::string> names;
    // The marker "event: " is 7 characters long. For "event: done" at position 0 the newline is at
    // 11, so the name is the 11 - 0 - 7 = 4 characters from position 7: "done".
    for (std::size_t at = 0; (at = text.find("event: ", at)) != std::string::npos;) {
      const std::size_t end = text.find('\n', at);
      names.push_back(text.substr(at + 7, end - at - 7));
      // The search goes on from the end of the line, so the same marker is not found twice.
      at = end;
    }
    return names;
  }

  fs::path exports_dir() { return dir.path() / "exports"; }
  std::vector<fs::path> exported() {
    std::vector<fs::path> files;
    // The folder may not exist before the first export, and directory_iterator would throw on a
    // missing one. No folder counts as no files.
    if (!fs::exists(exports_dir())) return files;
    for (const auto& entry : fs::directory_iterator(exports_dir())) {
      // Names that start with a dot are left out, so the tests count finished, visible files. The
      // order of the result is unspecified, which is why the tests index it only after checking
      // that it holds one file.
      if (!entry.path().filename().string().starts_with(".")) files.push_back(entry.path());
    }
    return files;
  }
  using Answer = test::JsonAnswer;
  Answer post(const std::string& path, const Json& body, const httplib::Headers& headers = {}) {
    return test::post_json(port, path, body, headers);
  }

  // Declared first so that it is destroyed last: the application keeps its data under this folder.
  // The server likewise comes after the application whose handler it was given.
  test::TempDir dir{"first-run"};
  std::unique_ptr<TessaryApp> app;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST_F(FirstRun, AConfirmedPaidRunIsQueuedExecutedAndStreamedToItsEnd) {
  const Json graph = core::parse_json(R"({"schema_version": 1, "id": "wf", "name": "First", "nodes": [
      {"id": "s", "type": "greeting"}, {"id": "p", "type": "paid_shout"}],
      "edges": [{"id": "e1", "source": "s", "source_port": "text", "target": "p", "target_port": "text"}]})");
  auto client = test::loopback_client(port);
  // Unconfirmed: refused before anything is queued.
  auto refused = client.Post("/api/run", core::to_compact_json(Json{{"graph", graph}}), "application/json");
  // This checks that an HTTP answer came back at all; without one there is no response to read the
  // status from.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 402) << refused->body;

  const httplib::Headers confirmed = {{std::string(PAID_CONFIRMED_HEADER), "true"}};
  auto accepted = client.Post("/api/run", confirmed, core::to_compact_json(Json{{"graph", graph}}), "application/json");
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 200) << accepted->body;
  const std::string job_id = core::parse_json(accepted->body).at("job_id").get<std::string>();

  // Reading to the end of the stream also serves as the wait for the job, so the record and the
  // scratch folder can be checked right after it without polling.
  const auto names = follow(job_id);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "done") << core::to_compact_json(Json(names));
  // The record is still in the job store after the job has ended, unlike its scratch folder.
  const Json record = app->state().jobs.load()->get(job_id);
  EXPECT_EQ(record["status"], "done") << record.dump();
  // The job's scratch folder is gone once it ended.
  EXPECT_FALSE(fs::exists(app->state().paths->work / job_id));
}

// The rows run in order against one service, and the last depends on the one before it: it repeats
// the "paid only" request after a run with a confirmed budget to show that the refusal returns.
TEST_F(FirstRun, RunConfirmationTableCallsThePaidNodeOnlyOnceConfirmed) {
  // greeting -> counted_paid (0.25), in a graph whose own budget is 0.20.
  const Json graph = core::parse_json(R"({"schema_version": 1, "id": "wf-table", "name": "Table",
      "settings": {"budget_ceiling": 0.2}, "nodes": [
      {"id": "s", "type": "greeting"}, {"id": "p", "type": "counted_paid"}],
      "edges": [{"id": "e1", "source": "s", "source_port": "text", "target": "p", "target_port": "text"}]})");
  const httplib::Headers paid = {{std::string(PAID_CONFIRMED_HEADER), "true"}};
  const httplib::Headers budget = {{std::string(BUDGET_CONFIRMED_HEADER), "true"}};
  const httplib::Headers both = {{std::string(PAID_CONFIRMED_HEADER), "true"},
                                 {std::string(BUDGET_CONFIRMED_HEADER), "true"}};
  struct Case {
    std::string label;
    httplib::Headers headers;
    int status;
    std::string code;
  };
  // The estimate of 0.25 exceeds the graph's budget of 0.20, so both confirmations are needed.
  // While the budget is unconfirmed the answer is 409 whatever the paid header says; 402 appears
  // once only the paid confirmation is missing.
  const std::vector<Case> cases = {
      {"no header", {}, 409, "budget_confirmation_required"},  // 409 before 402
      {"paid only", paid, 409, "budget_confirmation_required"},
      {"budget only", budget, 402, "paid_confirmation_required"},
      {"both", both, 200, ""},
      // The confirmed budget lifted the ceiling for that one job only.
      {"paid only again", paid, 409, "budget_confirmation_required"},
  };
  // The counter is shared by the whole program, so the test compares differences from this
  // starting value rather than absolute counts.
  const int calls_before = paid_calls.load();
  int expected_calls = 0;
  for (const auto& c : cases) {
    // Counted anew for each row, because the accepted row adds a job that later rows must not
    // mistake for their own.
    const std::size_t jobs_before = app->state().jobs.load()->list().size();
    const Answer answer = post("/api/run", Json{{"graph", graph}}, c.headers);
    ASSERT_EQ(answer.status, c.status) << c.label << ": " << answer.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(answer.body["code"], c.code) << c.label;
      // The refusal carries the estimate, with the amount as text of six decimals, so the
      // comparison is exact and involves no floating point.
      EXPECT_EQ(answer.body["estimate"]["total_usd"], "0.250000") << c.label;
      EXPECT_EQ(app->state().jobs.load()->list().size(), jobs_before) << c.label << ": nothing queued";
    } else {
      // Waiting for the terminal event settles the call counter before it is compared at the end
      // of the loop.
      const auto frames = test::follow_job(port, answer.body["job_id"].get<std::string>());
      ASSERT_FALSE(frames.empty()) << c.label;
      // The job ran at the admitted total, above the graph's own budget.
      EXPECT_EQ(frames.back().event, "done") << c.label << ": " << frames.back().data.dump();
      ++expected_calls;
    }
    // Checked after each row, accepted or not: the expected totals are 0, 0, 0, 1 and 1.
    EXPECT_EQ(paid_calls.load() - calls_before, expected_calls) << c.label;
  }
}

// The single node is both source and terminal, and it is not generative, so its image takes the
// automatic export path. Nothing in this graph has a price, and the request passes without
// confirmation headers.
TEST_F(FirstRun, ARunStreamsTheNodePreviewOfItsImageAndExportsIt) {
  const Json graph = core::parse_json(R"({"schema_version": 1, "id": "wf-picture", "name": "Picture",
      "nodes": [{"id": "pic", "type": "test_picture", "params": {"shade": "33"}}], "edges": []})");
  const Answer answer = post("/api/run", Json{{"graph", graph}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const auto frames = test::follow_job(port, answer.body["job_id"].get<std::string>());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done");
  const auto previews = test::frames_named(frames, "node_preview");
  ASSERT_EQ(previews.size(), 1u);
  // The frame's JSON is an envelope with a kind, and the event's own fields sit one level down
  // under "data".
  const Json& data = previews[0].data["data"];
  EXPECT_EQ(previews[0].data["kind"], "node_preview");
  EXPECT_EQ(data["node_id"], "pic");
  EXPECT_EQ(data["result"]["name"], "picture");
  EXPECT_EQ(data["result"]["width"], 6);
  EXPECT_EQ(data["result"]["height"], 8);
  // The browser fetches the preview through its proxy URL.
  auto client = test::loopback_client(port);
  // The URL is used just as the event gave it, so it has to be a path this same server can answer.
  auto fetched = client.Get(data["preview_url"].get<std::string>());
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_FALSE(fetched->body.empty());
  EXPECT_TRUE(fetched->get_header_value("Content-Type").starts_with("image/"));
  // The terminal image was exported automatically, announced on the stream.
  const auto files = exported();
  ASSERT_EQ(files.size(), 1u);
  const auto completes = test::frames_named(frames, "export_complete");
  ASSERT_EQ(completes.size(), 1u);
  // The announced path must be the very file found on disk, not merely some export.
  EXPECT_EQ(completes[0].data["data"]["path"], files[0].string());
}

// A plain picture feeds the painter, so the run has one ordinary image in the middle and one
// generated image at its end. The test follows the generated one from the stream to the file and
// into the metadata embedded there.
TEST_F(FirstRun, AGenerativeRunPublishesItsHistoryIntoTheExportedFile) {
  const Json graph = core::parse_json(R"({"schema_version": 1, "id": "wf-paint", "name": "Paint",
      "nodes": [{"id": "pic", "type": "test_picture"}, {"id": "paint", "type": "test_painter"}],
      "edges": [{"id": "e1", "source": "pic", "source_port": "image", "target": "paint", "target_port": "image"}]})");
  // The same graph is sent twice, once to be run and once as the workflow that accompanies it.
  const Answer answer = post("/api/run", Json{{"graph", graph}, {"workflow", graph}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const auto frames = test::follow_job(port, answer.body["job_id"].get<std::string>());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done");
  std::vector<std::string> painter_events;
  for (const auto& frame : frames) {
    const Json& data = frame.data["data"];
    const bool publication = frame.event == "artifact" || frame.event == "export_complete" ||
                             frame.event == "node_preview" || frame.event == "node_generation";
    // Events that name no node are kept too, so an extra export that does not say where it came
    // from would still break the expected list. The contains test comes first because a const Json
    // must not be indexed with a missing key.
    if (publication && (!data.contains("node_id") || data["node_id"] == "paint")) {
      painter_events.push_back(frame.event);
    }
  }
  // Generated images of a run are published by the history, never auto-exported again.
  EXPECT_EQ(painter_events,
            (std::vector<std::string>{"artifact", "export_complete", "node_preview", "node_generation"}));
  const auto files = exported();
  // One file is expected for two pictures: the source picture feeds another node and is not
  // exported by itself.
  ASSERT_EQ(files.size(), 1u);
  // With at(0) a missing event fails the test by an exception. The data is copied into its own
  // Json, so it does not depend on the list it came from.
  const Json generation = test::frames_named(frames, "node_generation").at(0).data["data"];
  ASSERT_EQ(generation["entries"].size(), 1u);
  EXPECT_EQ(generation["entries"][0]["result"]["path"], files[0].string());
  // The entry also records the picture that went into the painter, recognised here by its name.
  EXPECT_EQ(generation["entries"][0]["before_result"]["name"], "picture");
  // The file embeds the final history, read back by the metadata reader.
  const auto embedded = image_io::read_workflow_metadata(files[0]);
  ASSERT_TRUE(embedded.has_value());
  // Index 1 is the painter because the embedded workflow keeps the node order of the posted graph;
  // the id is checked next to confirm it.
  const Json& node = (*embedded)["nodes"][1];
  EXPECT_EQ(node["id"], "paint");
  ASSERT_EQ(node["generations"].size(), 1u);
  EXPECT_EQ(node["generations"][0]["result"]["path"], files[0].string());
  EXPECT_TRUE(node["generations"][0]["prompt_signature"].is_string());
  // With a single generation, the selected index is 0.
  EXPECT_EQ(node["generation_index"], 0);
}

TEST_F(FirstRun, AToolRunShowsAndExportsItsResultOnce) {
  // The input is placed under the application's own root, and the tool is then given its full
  // path.
  const fs::path image = app->state().paths->root / "inputs" / "face.png";
  fs::create_directories(image.parent_path());
  ::fixtures::PngSpec spec;
  spec.width = 4;
  spec.height = 3;
  // 36 samples are 4 x 3 pixels with three samples each, so this count must change along with the
  // width or height.
  spec.samples = std::vector<std::uint16_t>(36, 90);
  ::fixtures::write_png(image, spec);
  const Answer answer = post("/api/tool/skin", Json{{"image", image.string()}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const auto frames = test::follow_job(port, answer.body["job_id"].get<std::string>());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done") << frames.back().data.dump();
  const auto files = exported();
  ASSERT_EQ(files.size(), 1u);
  // A tool run announces its result as "preview", whereas the graph runs above use "node_preview".
  const auto previews = test::frames_named(frames, "preview");
  ASSERT_EQ(previews.size(), 1u);
  const Json& data = previews[0].data["data"];
  EXPECT_EQ(data["node_id"], "op");
  // The preview points at the exported file itself, so showing and exporting share one result.
  EXPECT_EQ(data["result"]["path"], files[0].string());
  EXPECT_EQ(data["before_result"]["width"], 4);
  // The terminal event repeats the preview's URL, so a client that reads only the end of the
  // stream reaches the same picture.
  EXPECT_EQ(frames.back().data["data"]["result"]["preview_url"], data["preview_url"]);
  EXPECT_EQ(test::frames_named(frames, "export_complete").size(), 1u);
}

}  // namespace
}  // namespace tessary::server::first_run_test
