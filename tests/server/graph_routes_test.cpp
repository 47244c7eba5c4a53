// The graph routes on the real service: schema, validation, estimates, and
// the admitting routes (run, preview, live preview, tool) with their checks
// in order, their refusals and the payload each hands to the job queue.

#include "server/routes/graph_routes.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "graph/graph_payload.hpp"
#include "nodes/compositor_nodes.hpp"
#include "server/admitted_run.hpp"
#include "server/api_error.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/spending_context.hpp"
#include "server/tool_graphs.hpp"
#include "support/admission_support.hpp"
#include "support/app_on_loopback.hpp"
#include "support/image_fixtures.hpp"
#include "support/json_http.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using executor::testing::json;

// Payloads the stand-in worker received, in order, and the admitted run
// attached to the last of them.
struct Received {
  // The worker lambda writes both fields below while payload_of and admitted_of read them from the
  // test body. Each of the three takes this lock, so a new accessor must take it too.
  std::mutex mutex;
  // Grows for as long as the service lives and is not cleared between requests, which is why
  // payload_of reads the last entry and not the first.
  std::vector<Json> payloads;
  // Overwritten by each job, and set to null when a job arrives without an attached
  // AdmittedRunPtr, so a run from an earlier job cannot pass for the latest one.
  AdmittedRunPtr admitted;
};

using Answer = test::JsonAnswer;

// The application with the admission node types on a loopback port; the
// queue's worker only records payloads.
class GraphService {
 public:
  // The order here matters. The options are complete before create_app takes them by move, startup
  // runs before set_money reaches into the application's state, and the handler is handed to the
  // server last. A test therefore gets a listening service whose budget settings are already in
  // place.
  GraphService() {
    AppOptions options;
    // The data lives below the temporary folder and not directly in it, so a test can put a file
    // beside "data" that is inside dir yet outside the service's own folders, as the outside.png
    // cases do.
    options.data_root = dir.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = fs::path(tessary::test::source_root());
    options.environment = storage::EnvironmentMap{};
    options.extra_node_definitions = [](graph::NodeRegistry& registry) {
      test::register_admission_nodes(registry);
      // A source of one picture, for the catalogue's image nodes.
      registry.register_definition(
          executor::testing::define("picture", {}, {executor::testing::port("image", graph::PortType::IMAGE)}, {}));
    };
    auto received_ = received;
    // The lambda holds its own copy of the shared pointer instead of `this`. A job that is still
    // recording while the fixture is torn down then writes to a live Received object.
    options.worker = [received_](const Json& payload, jobs::JobContext& context) {
      std::lock_guard lock(received_->mutex);
      received_->payloads.push_back(payload);
      // The pointer form of any_cast yields null for an empty attachment or one of another type,
      // where the reference form would throw inside the worker. Null is then stored as the
      // admitted run.
      const auto* admitted = std::any_cast<AdmittedRunPtr>(&context.attachment());
      received_->admitted = admitted != nullptr ? *admitted : nullptr;
      return Json::object();
    };
    app = create_app(std::move(options));
    app->startup();
    // The tests' prices are chosen around these two values: 0.25 lies above the 0.1 threshold and
    // needs a confirmation, 0.05 lies below it and does not, and both fit under the ceiling of 5.
    // Changing either number moves the expected answers in the tables.
    set_money("5", "0.1");
    server = std::make_unique<HttpServer>(app->handler());
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // number returned is the one post and get must connect to.
    port = server->bind(0);
    server->start();
  }
  // Stopping happens in the destructor's body, while the members still exist. They are then
  // destroyed in reverse order of declaration: server, app, received and finally the temporary
  // folder.
  ~GraphService() { test::stop_service(*server, app); }

  // Starts from a default TessaryConfig and changes just these two values, so a call also puts the
  // other settings back to their defaults. The amounts are parsed from text to keep them exact
  // decimals. Tests call it between requests to change the budget of a running service.
  void set_money(const std::string& ceiling, const std::string& threshold) {
    app->state().config_store->save(settings::TessaryConfig().with_changes([&](settings::SettingValues& v) {
      v.budget_ceiling = core::Decimal::parse(ceiling);
      v.minimum_spend_threshold = core::Decimal::parse(threshold);
    }));
  }

  Answer post(const std::string& path, const Json& body, const httplib::Headers& headers = {}) {
    return test::post_json(port, path, body, headers);
  }
  Answer get(const std::string& path) { return test::get_json(port, path); }

  // Jobs the queue holds (each admitted request adds one).
  std::size_t queued() const { return app->state().jobs.load()->list().size(); }
  // The payload of job `job_id` once the worker received it.
  Json payload_of(const std::string& job_id) {
    // The wait comes before the lock on purpose. The worker needs the same mutex to record the
    // payload, so waiting with it held would block the very job being waited for until the time
    // ran out.
    app->state().jobs.load()->wait(job_id, 10.0);
    std::lock_guard lock(received->mutex);
    // Each test waits for its job before the next request, so the last
    // payload is this job's.
    return received->payloads.empty() ? Json() : received->payloads.back();
  }
  // The run attached to job `job_id` once the worker received it.
  AdmittedRunPtr admitted_of(const std::string& job_id) {
    // Waits first and locks second for the same reason as payload_of. Received keeps one admitted
    // run, so this must be called before another request is sent.
    app->state().jobs.load()->wait(job_id, 10.0);
    std::lock_guard lock(received->mutex);
    return received->admitted;
  }

  // Declared first so that it is destroyed last: the application and its server are gone before
  // the folder holding their data is removed. The constructor body also needs it ready to build
  // data_root.
  test::TempDir dir{"graph-routes"};
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::unique_ptr<TessaryApp> app;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

// source -> paid (priced by "price"), with optional graph settings.
Json paid_graph(const std::string& price, const std::optional<std::string>& budget = std::nullopt) {
  Json graph = json(R"({"schema_version": 1, "id": "wf_paid", "name": "Paid", "nodes": [
      {"id": "s", "type": "source"}, {"id": "p", "type": "paid", "params": {}}],
      "edges": [{"id": "e1", "source": "s", "source_port": "text", "target": "p", "target_port": "text"}]})");
  // The price goes in as text, not as a JSON number, so a value such as 0.1234567 reaches the
  // service digit for digit and without floating-point rounding.
  graph["nodes"][1]["params"]["price"] = price;
  // Without a budget the graph has no "settings" member at all, and the ceiling then comes from
  // the saved setting, which is "5" unless a test calls set_money.
  if (budget) graph["settings"] = Json::object({{"budget_ceiling", *budget}});
  return graph;
}

// Both arguments are pasted into the JSON text as they are, so each must be a complete JSON array.
// The name "W" is part of what callers check: a graph pruned to node s comes back named "W to s".
Json graph_of_nodes(const std::string& nodes, const std::string& edges = "[]") {
  return json(R"({"schema_version": 1, "id": "wf", "name": "W", "nodes": )" + nodes + R"(, "edges": )" + edges + "}");
}

// Uses EXPECT and not ASSERT, so a table goes on to its next row after a mismatch and the label
// tells which row failed. An empty detail means the text is not compared. A missing "code" reads
// as an empty string and so shows up as a plain mismatch.
void expect_refusal(const Answer& answer, int status, const std::string& code, const std::string& detail,
                    const std::string& label) {
  EXPECT_EQ(answer.status, status) << label << ": " << answer.body.dump();
  EXPECT_EQ(answer.body.value("code", ""), code) << label;
  if (!detail.empty()) {
    EXPECT_EQ(answer.body.value("detail", ""), detail) << label;
  }
}

// Keeps the order of the list, so comparing the result with a vector checks the sequence of nodes
// or edges as well as their presence.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["id"]);
  return out;
}

// ---- schema, validation, estimates -----------------------------------------

TEST(GraphRoutes, NodesAnswersTheSchemaWithPluginFields) {
  GraphService service;
  const Answer answer = service.get("/api/nodes");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["schema_version"], 1);
  EXPECT_EQ(answer.body["plugin_reload"], "restart_required");
  EXPECT_TRUE(answer.body["plugin_errors"].is_array());
  EXPECT_EQ(answer.body["plugin_directory"], service.app->state().paths->plugins.string());
  // "paid" is added by the fixture through extra_node_definitions, so finding it here shows that
  // the route lists the registry the application was given, test types included.
  bool paid = false;
  for (const auto& node : answer.body["nodes"]) paid |= node["type"] == "paid";
  EXPECT_TRUE(paid);
}

TEST(GraphRoutes, ValidateAnswers200ValidOrNot) {
  GraphService service;
  // A body that is not a graph is still answered with 200. The verdict is in "valid" and "errors",
  // so a client of this route must read the body and not the status.
  const Answer bad = service.post("/api/graph/validate", json(R"({"nodes": 3})"));
  ASSERT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body["valid"], false);
  ASSERT_EQ(bad.body["errors"].size(), 1u);
  EXPECT_EQ(bad.body["errors"][0]["code"], "invalid_payload");
  const Answer good = service.post("/api/graph/validate", paid_graph("0.25"));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body["valid"], true);
  // The edge runs from s to p, so the source has to come first in the execution order.
  EXPECT_EQ(good.body["order"], json(R"(["s", "p"])"));
  EXPECT_EQ(service.queued(), 0u);
}

TEST(GraphRoutes, GraphEstimatePricesWithoutConfirmation) {
  GraphService service;
  const Answer answer = service.post("/api/graph/estimate", paid_graph("0.25"));
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  // The total is written with six decimal places, while the threshold below comes back as it was
  // saved, "0.1". Both are compared as text, so a change of formatting fails here.
  EXPECT_EQ(answer.body["total_usd"], "0.250000");
  // A price of 0.25 is above the 0.1 threshold. The estimate only reports that a confirmation will
  // be needed; unlike the run route it does not answer 402, though no header was sent.
  EXPECT_EQ(answer.body["paid_confirmation_required"], true);
  EXPECT_EQ(answer.body["minimum_spend_threshold_usd"], "0.1");
  EXPECT_EQ(service.queued(), 0u);
}

TEST(GraphRoutes, NodeEstimateSingleAndBatch) {
  GraphService service;
  struct Case {
    std::string label;
    Json body;
    int status;
    std::string total;
  };
  // The checks after the loop pick rows by position: 0 is the plain valid request, 1 the clamped
  // count and 6 the unknown type. Add new rows at the end, or adjust those indexes. The item count
  // multiplies the price: 5000 is cut to 1000, and 1000 x 0.25 gives 250.000000, while a count of
  // 0 is priced as one item.
  const std::vector<Case> cases = {
      {"one item", json(R"({"node_id": "p", "node_type": "paid", "params": {"price": "0.25"}})"), 200, "0.250000"},
      {"clamped to 1000",
       json(R"({"node_id": "p", "node_type": "paid", "params": {"price": "0.25"}, "item_count": 5000})"), 200,
       "250.000000"},
      {"zero is one", json(R"({"node_id": "p", "node_type": "paid", "params": {"price": "0.25"}, "item_count": 0})"),
       200, "0.250000"},
      {"unpaid", json(R"({"node_id": "s", "node_type": "source", "params": {}})"), 200, "0.000000"},
      {"blank id", json(R"({"node_id": "  ", "node_type": "paid", "params": {}})"), 422, ""},
      {"params not an object", json(R"({"node_id": "p", "node_type": "paid", "params": []})"), 422, ""},
      {"unknown type", json(R"({"node_id": "p", "node_type": "nope", "params": {}})"), 422, ""},
      {"unknown parameter", json(R"({"node_id": "p", "node_type": "paid", "params": {"zzz": 1}})"), 422, ""},
  };
  for (const auto& c : cases) {
    const Answer answer = service.post("/api/node/estimate", c.body);
    EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(answer.body["total_usd"], c.total) << c.label;
      // A single node is priced from its parameters, without the graph that would feed it, so the
      // answer does not claim to be exact. This holds even for the unpaid row with its total of
      // zero.
      EXPECT_EQ(answer.body["exact"], false) << c.label;
    } else {
      EXPECT_EQ(answer.body["code"], "invalid_node_estimate") << c.label;
    }
  }
  // Sends the clamped row again to see the count itself: 1000 is reported, not the 5000 asked for,
  // so a client can tell that its number was cut.
  const Answer one = service.post("/api/node/estimate", cases[1].body);
  ASSERT_EQ(one.body["paid_nodes"].size(), 1u);
  EXPECT_EQ(one.body["paid_nodes"][0]["item_count"], 1000);
  EXPECT_EQ(one.body["paid_nodes"][0]["input_assumption"], "parameters_only");
  const Answer unknown = service.post("/api/node/estimate", cases[6].body);
  // Just the fixed beginning is compared; the rest of the message depends on the reason found for
  // this node.
  EXPECT_TRUE(unknown.body["detail"].get<std::string>().starts_with("Cannot estimate this node: ")) << unknown.body;

  // One more than the limit of 64. Each item would be accepted alone, so the refusal can only come
  // from the size, and it covers the whole batch instead of pricing the first 64.
  Json many = Json::object({{"items", Json::array()}});
  for (int i = 0; i < 65; ++i) many["items"].push_back(cases[0].body);
  expect_refusal(service.post("/api/node/estimate?batch=1", many), 422, "invalid_node_estimate",
                 "Batch must contain between 1 and 64 items", "65 items");
  // One good item, one without "params" and one that is not even an object. The batch itself
  // answers 200 and gives each entry its own status in the order sent, so a faulty item does not
  // spoil its neighbours.
  Json two =
      Json::object({{"items", Json::array({cases[0].body, json(R"({"node_id": "p", "node_type": "paid"})"), 7})}});
  const Answer batch = service.post("/api/node/estimate?batch=1", two);
  ASSERT_EQ(batch.status, 200);
  ASSERT_EQ(batch.body["items"].size(), 3u);
  EXPECT_EQ(batch.body["items"][0]["status"], 200);
  EXPECT_EQ(batch.body["items"][1]["status"], 422);
  EXPECT_EQ(batch.body["items"][1]["body"]["detail"], "Node id, type, and parameters are required");
  // A refused item carries a full error body with its own request id, in the shape a refusal has
  // when the request is sent alone.
  EXPECT_TRUE(batch.body["items"][1]["body"].contains("request_id"));
  EXPECT_EQ(batch.body["items"][2]["status"], 422);
}

// A member that is absent, null or of another kind answers each route's own
// refusal, never a parse or type error.
TEST(GraphRoutes, MissingNullAndMistypedMembersAnswerEachRoutesRefusal) {
  GraphService service;
  struct Route {
    std::string path, code, detail;
    Json valid;  // a body the route accepts past this check
    std::string member;
  };
  const Json node = json(R"({"node_id": "p", "node_type": "paid", "params": {"price": "0.25"}})");
  const Json preview = Json::object({{"graph", paid_graph("0.25")}, {"node_id", "p"}});
  const std::string required = "Node id, type, and parameters are required";
  const std::string batch = "Batch must contain between 1 and 64 items";
  const std::string preview_needs = "Preview requires a graph and selected node";
  // Each row pairs a body the route would take past this check with the one member to spoil. Seven
  // rows and five replacements make 35 requests, and a route has to give the same code and detail
  // for all five kinds of fault.
  const std::vector<Route> routes = {
      {"/api/node/estimate", "invalid_node_estimate", required, node, "node_id"},
      {"/api/node/estimate", "invalid_node_estimate", required, node, "node_type"},
      {"/api/node/estimate", "invalid_node_estimate", required, node, "params"},
      {"/api/node/estimate?batch=1", "invalid_node_estimate", batch, Json::object({{"items", Json::array({node})}}),
       "items"},
      {"/api/preview", "invalid_preview", preview_needs, preview, "graph"},
      {"/api/preview", "invalid_preview", preview_needs, preview, "node_id"},
      {"/api/tool/upscale", "invalid_tool_request", "A tool run requires an image path", json(R"({"image": "/a.png"})"),
       "image"},
  };
  // The value beside "absent" is a placeholder that is never sent, because the loop erases the
  // member for that label. An empty list also covers the batch's lower limit: "items" then has the
  // right type but holds 0 entries, fewer than the 1 required.
  const std::vector<std::pair<std::string, Json>> replacements = {
      {"absent", Json()}, {"null", nullptr}, {"a number", 7}, {"a list", Json::array()}, {"empty text", ""}};
  for (const auto& route : routes) {
    for (const auto& [label, value] : replacements) {
      // A fresh copy for each replacement keeps the body at exactly one fault. Changing
      // route.valid in turn would carry one fault over into the next request.
      Json body = route.valid;
      if (label == "absent") {
        body.erase(route.member);
      } else {
        body[route.member] = value;
      }
      expect_refusal(service.post(route.path, body), 422, route.code, route.detail,
                     route.path + " " + route.member + " " + label);
    }
  }
  EXPECT_EQ(service.queued(), 0u);
}

// ---- run ---------------------------------------------------------------------

TEST(GraphRoutes, RunConfirmationTable) {
  GraphService service;
  struct Case {
    std::string label;
    std::string price;
    std::optional<std::string> graph_budget;
    bool paid_header, budget_header;
    int status;
    std::string code;
    std::string ceiling;  // the job's budget when queued
    bool paid_confirmed;
  };
  // The rows fix the order of the two questions. At 0.25 against a graph budget of 0.2 the answer
  // is 409 even when the paid header is missing too, and 402 appears only once the budget is
  // confirmed. With both headers the job's ceiling is raised to the total, "0.25". At 0.05, below
  // the threshold, no header is needed and the job still counts as paid_confirmed.
  const std::vector<Case> cases = {
      {"paid, no header", "0.25", std::nullopt, false, false, 402, "paid_confirmation_required", "", false},
      {"paid, confirmed", "0.25", std::nullopt, true, false, 200, "", "5", true},
      {"over budget, no header", "0.25", "0.2", false, false, 409, "budget_confirmation_required", "", false},
      {"over budget, paid only", "0.25", "0.2", true, false, 409, "budget_confirmation_required", "", false},
      {"over budget, budget only", "0.25", "0.2", false, true, 402, "paid_confirmation_required", "", false},
      {"over budget, both", "0.25", "0.2", true, true, 200, "", "0.25", true},
      {"below threshold, implied", "0.05", std::nullopt, false, false, 200, "", "5", true},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    // A header is added only when the row asks for it, so the refusals are tested with the header
    // absent and not with a value such as "false".
    if (c.paid_header) headers.emplace("x-tessary-paid-confirmed", "true");
    if (c.budget_header) headers.emplace("x-tessary-budget-confirmed", "true");
    // All rows share one service and its queue keeps earlier jobs in the list, so the expected
    // count is relative to this moment.
    const std::size_t before = service.queued();
    const Answer answer = service.post("/api/run", paid_graph(c.price, c.graph_budget), headers);
    EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(answer.body["code"], c.code) << c.label;
      EXPECT_TRUE(answer.body.contains("estimate")) << c.label;
      EXPECT_EQ(service.queued(), before) << c.label << ": nothing is queued";
      // A refusal has no job_id, so the checks on the payload below apply to admitted rows only.
      continue;
    }
    EXPECT_EQ(service.queued(), before + 1) << c.label;
    const Json payload = service.payload_of(answer.body["job_id"]);
    EXPECT_EQ(payload["budget_ceiling_usd"], c.ceiling) << c.label;
    EXPECT_EQ(payload["paid_confirmed"], c.paid_confirmed) << c.label;
    // The admitted total travels with the job, so a grown price is refused.
    EXPECT_EQ(payload[std::string(ADMITTED_TOTAL_KEY)], answer.body["estimate"]["total_usd"]) << c.label;
  }
  // The table compares codes; the wording shown to the user is checked here. Both requests go
  // without headers, and the second differs just by its budget of 0.2, which is enough to turn the
  // paid question into the budget question.
  const Answer refused = service.post("/api/run", paid_graph("0.25"));
  EXPECT_EQ(refused.body["detail"], "Confirm the paid nodes before this run starts");
  const Answer over = service.post("/api/run", paid_graph("0.25", "0.2"));
  EXPECT_EQ(over.body["detail"], "This run exceeds the graph budget. Continue with this one run?");
}

TEST(GraphRoutes, RunPayloadAndAnswer) {
  GraphService service;
  // Source and reactive nodes cost nothing in this setup, so the run is admitted without
  // confirmation headers and the test can look at the shape of the answer and the payload alone.
  const Json graph =
      graph_of_nodes(R"([{"id": "s", "type": "source"}, {"id": "r", "type": "reactive"}])",
                     R"([{"id": "e", "source": "s", "source_port": "text", "target": "r", "target_port": "text"}])");
  // A bare graph is accepted.
  const Answer bare = service.post("/api/run", graph);
  ASSERT_EQ(bare.status, 200) << bare.body.dump();
  for (const char* key : {"job_id", "estimate", "target_node_id", "queue_lane", "spending_attribution_status",
                          "capability_warnings", "submission_timing_ms"}) {
    EXPECT_TRUE(bare.body.contains(key)) << key;
  }
  // Timings differ from run to run, so only their presence as numbers is checked.
  for (const char* key : {"source_checks", "paid_estimation", "queue_acceptance"}) {
    EXPECT_TRUE(bare.body["submission_timing_ms"][key].is_number()) << key;
  }
  // Without the stop-at header the member is present but null, so clients can read it without
  // testing for it first.
  EXPECT_TRUE(bare.body["target_node_id"].is_null());
  const Json payload = service.payload_of(bare.body["job_id"]);
  EXPECT_EQ(payload["kind"], "run");
  EXPECT_TRUE(payload["stop_at"].is_null());
  EXPECT_EQ(payload["queue_lane"], "general");
  EXPECT_EQ(payload["workflow"]["id"], "wf");
  // No workflow with the id "wf" was saved in this fresh data folder. The run is therefore
  // attributed to the fixed names for unsaved work, and the graph's own name "W" is not used.
  EXPECT_EQ(payload["spending_context"]["workflow_name"], "Unsaved Workflow");
  EXPECT_EQ(payload["spending_context"]["project_name"], "No Project");
  EXPECT_TRUE(payload["preview_node_ids"].is_null());
  // The bare graph says nothing about exporting or notifying, so these two show the defaults: both
  // are on for a run started by hand.
  EXPECT_EQ(payload["auto_export"], true);
  EXPECT_EQ(payload["notify"], true);
  EXPECT_TRUE(payload["execution_plan"].is_null());
  // Only the length is fixed, since the id is new for each request.
  EXPECT_EQ(payload["request_id"].get<std::string>().size(), 32u);

  // Targeted, reactive, with the automatic header: the target is previewed.
  Json wrapped = Json::object({{"graph", graph}, {"reactive_target", true}, {"auto_export", false}});
  // Sends both things a reactive run needs: "reactive_target" in the body and the automatic
  // header. The manual request further down repeats the same body and target without that header
  // to show that the body's flag alone is not enough.
  const Answer automatic =
      service.post("/api/run", wrapped, {{"x-tessary-stop-at", "r"}, {"x-tessary-automatic", "true"}});
  ASSERT_EQ(automatic.status, 200) << automatic.body.dump();
  const Json targeted = service.payload_of(automatic.body["job_id"]);
  EXPECT_EQ(targeted["stop_at"], "r");
  EXPECT_EQ(targeted["preview_node_ids"], json(R"(["r"])"));
  EXPECT_EQ(targeted["auto_export"], false);
  // The body does not mention "notify", yet it is off here, while the bare run above had it on.
  EXPECT_EQ(targeted["notify"], false);
  // Without the automatic header it is not reactive.
  const Answer manual = service.post("/api/run", wrapped, {{"x-tessary-stop-at", "r"}});
  ASSERT_EQ(manual.status, 200);
  EXPECT_TRUE(service.payload_of(manual.body["job_id"])["preview_node_ids"].is_null());
}

TEST(GraphRoutes, RunCapabilitiesAreLenientWithoutATargetAndStrictWithOne) {
  GraphService service;
  // Two branches that do not touch: a picture feeding the Upscale node, and a text source feeding
  // a plain node. When Upscale is left out there is still something to run, so the untargeted
  // request can succeed with a warning.
  const Json graph = graph_of_nodes(
      R"([{"id": "s", "type": "source"}, {"id": "u", "type": "upscale"}, {"id": "t", "type": "plain"},
          {"id": "i", "type": "picture"}])",
      R"([{"id": "e", "source": "i", "source_port": "image", "target": "u", "target_port": "image"},
          {"id": "f", "source": "s", "source_port": "text", "target": "t", "target_port": "text"}])");
  const Answer lenient = service.post("/api/run", graph);
  ASSERT_EQ(lenient.status, 200) << lenient.body.dump();
  // The Upscale node cannot run in this test setup. One warning is expected for one such node, and
  // the run goes ahead without it.
  EXPECT_EQ(lenient.body["capability_warnings"].size(), 1u);
  EXPECT_EQ(lenient.body["spending_attribution_status"], "available");
  const Json payload = service.payload_of(lenient.body["job_id"]);
  // The exclusion is looked up by node id and not by position. It is expected in the job's
  // "graph", whereas the "workflow" checked below keeps node u, at index 1, unmarked.
  bool excluded = false;
  for (const auto& node : payload["graph"]["nodes"]) excluded |= node["id"] == "u" && node["run_excluded"] == true;
  EXPECT_TRUE(excluded) << payload["graph"].dump();
  EXPECT_EQ(payload["workflow"]["nodes"].size(), 4u);  // as submitted, nothing excluded
  EXPECT_FALSE(payload["workflow"]["nodes"][1].value("run_excluded", false));

  const std::size_t before = service.queued();
  // The same graph aimed at the Upscale node itself is refused, because leaving that node out
  // would leave nothing of what was asked for. The detail is not compared.
  expect_refusal(service.post("/api/run", graph, {{"x-tessary-stop-at", "u"}}), 422, "capability_unavailable", "",
                 "targeted");
  EXPECT_EQ(service.queued(), before);
}

// The job's graph is the graph admission ran, whichever workflow came
// beside it: the submitted graph when admission changed nothing, the changed
// one otherwise; the workflow is the one given, else the graph as submitted.
TEST(GraphRoutes, RunPayloadHoldsTheAdmittedGraphBesideItsWorkflow) {
  GraphService service;
  const Json graph =
      graph_of_nodes(R"([{"id": "s", "type": "source"}, {"id": "t", "type": "plain"}])",
                     R"([{"id": "e", "source": "s", "source_port": "text", "target": "t", "target_port": "text"}])");
  // The service writes the graph out again after parsing it, so the raw request text is the wrong
  // thing to compare with. The same parse and to_public_dict step here gives the form expected in
  // the payload.
  const Json submitted = graph::GraphPayload::from_payload(graph).to_public_dict();
  // Changes nothing but the name, so the checks can tell whether a payload member came from the
  // graph or from the workflow beside it.
  Json workflow = graph;
  workflow["name"] = "Saved under another name";

  const Answer plain = service.post("/api/run", Json::object({{"graph", graph}}));
  ASSERT_EQ(plain.status, 200) << plain.body.dump();
  Json payload = service.payload_of(plain.body["job_id"]);
  EXPECT_EQ(payload["graph"], submitted);
  EXPECT_EQ(payload["workflow"], submitted);

  const Answer beside = service.post("/api/run", Json::object({{"graph", graph}, {"workflow", workflow}}));
  ASSERT_EQ(beside.status, 200) << beside.body.dump();
  payload = service.payload_of(beside.body["job_id"]);
  EXPECT_EQ(payload["graph"], submitted);
  // A workflow that was given is compared with the JSON as posted, not with a parsed and rewritten
  // form. It stays the same in the pruned run below, where the graph loses node t.
  EXPECT_EQ(payload["workflow"], workflow);

  const Answer pruned =
      service.post("/api/run", Json::object({{"graph", graph}, {"workflow", workflow}}), {{"x-tessary-stop-at", "s"}});
  ASSERT_EQ(pruned.status, 200) << pruned.body.dump();
  payload = service.payload_of(pruned.body["job_id"]);
  ASSERT_EQ(payload["graph"]["nodes"].size(), 1u);
  EXPECT_EQ(payload["graph"]["nodes"][0]["id"], "s");
  EXPECT_EQ(payload["graph"]["name"], "W to s");  // the pruned graph, never the workflow
  EXPECT_EQ(payload["workflow"], workflow);
}

// The job receives the run as admission admitted it, typed: the graph of its
// payload accepted, the definitions of every type of the graph and of the
// workflow beside it, the estimate with its exact total (the payload's text
// is rounded to six places), the budget and the bound plan.
TEST(GraphRoutes, RunHandsTheJobTheRunItAdmittedTyped) {
  GraphService service;
  // The plan names node p and type "paid", which must agree with the stop-at header sent below.
  // RunExecutionPlanMustNameTheTargetType covers the mismatch.
  const Json plan =
      json(R"({"node_id": "p", "node_type": "paid", "operation": {"id": "op", "schema_version": 1}, "input_assets": [],
      "schema_version": 1, "provider_inputs": {}, "billable_settings": {}, "expected_output_type": "text"})");
  // Seven decimal places are one more than the payload's text keeps, so the exact total and the
  // rounded one can be told apart further down.
  Json workflow = paid_graph("0.1234567");
  // This node exists in the workflow only. It is what makes "picture" an expected definition
  // although the graph to run, whose order is s then p, does not contain it.
  workflow["nodes"].push_back(json(R"({"id": "shown", "type": "picture"})"));
  const Answer ok = service.post(
      "/api/run", Json::object({{"graph", paid_graph("0.1234567")}, {"workflow", workflow}, {"execution_plan", plan}}),
      {{"x-tessary-stop-at", "p"}, {"x-tessary-paid-confirmed", "true"}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  const std::string job_id = ok.body["job_id"];
  // The job is waited for here, then its attachment is read. No other request is sent in between,
  // so the payload and the admitted run belong to the same job.
  const Json payload = service.payload_of(job_id);
  const AdmittedRunPtr admitted = service.admitted_of(job_id);
  ASSERT_NE(admitted, nullptr);

  EXPECT_EQ(admitted->accepted.graph.to_public_dict(), payload["graph"]);
  EXPECT_EQ(admitted->accepted.order, (std::vector<std::string>{"s", "p"}));
  EXPECT_EQ(admitted->estimate.body, ok.body["estimate"]);
  // The typed estimate keeps 0.1234567 in full, while the text in the payload becomes "0.123457".
  // Code that needs the exact amount has to use the attachment and not the payload.
  EXPECT_EQ(admitted->estimate.total, core::Decimal::parse("0.1234567"));
  EXPECT_EQ(payload["admitted_total_usd"], "0.123457");
  EXPECT_EQ(admitted->budget, core::Decimal::parse("5"));
  EXPECT_EQ(admitted->plan, plan);
  for (const char* type : {"source", "paid", "picture"}) {
    ASSERT_NE(admitted->definitions.of_type(type), nullptr) << type;
    EXPECT_EQ(admitted->definitions.of_type(type)->type_id(), type);
  }
  // "plain" is a registered type, used by other tests, but it occurs in neither the graph nor the
  // workflow. The attached definitions hold what this run needs and are not the whole registry,
  // and asking for an uncovered type gives null.
  EXPECT_FALSE(admitted->definitions.covers("plain"));
  EXPECT_EQ(admitted->definitions.of_type("plain"), nullptr);
}

TEST(GraphRoutes, RunExecutionPlanMustNameTheTargetType) {
  GraphService service;
  // Complete except for "node_type", which says "other" where the graph's node p is "paid". The
  // later change to "paid" is the sole difference between the refused request and the accepted
  // one.
  Json plan =
      json(R"({"node_id": "p", "node_type": "other", "operation": {"id": "op", "schema_version": 1}, "input_assets": [],
      "schema_version": 1, "provider_inputs": {}, "billable_settings": {}, "expected_output_type": "text"})");
  // The paid header is sent with both requests because 0.25 is above the threshold. The mismatched
  // plan is then what the first one is refused for, and the corrected plan can be admitted.
  const httplib::Headers headers = {{"x-tessary-stop-at", "p"}, {"x-tessary-paid-confirmed", "true"}};
  expect_refusal(
      service.post("/api/run", Json::object({{"graph", paid_graph("0.25")}, {"execution_plan", plan}}), headers), 422,
      "invalid_execution_plan", "The execution plan node type does not match the targeted node", "wrong type");
  EXPECT_EQ(service.queued(), 0u);
  plan["node_type"] = "paid";
  const Answer ok =
      service.post("/api/run", Json::object({{"graph", paid_graph("0.25")}, {"execution_plan", plan}}), headers);
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  const Json payload = service.payload_of(ok.body["job_id"]);
  EXPECT_EQ(payload["execution_plan"], plan);
  EXPECT_EQ(payload["stop_at"], "p");
  // The paid target gets a fresh nonce; the workflow keeps the graph as sent.
  EXPECT_EQ(payload["graph"]["nodes"][1]["generation_nonce"].get<std::string>().size(), 32u);
  // The workflow may leave the nonce out or hold an empty one; just a filled one fails. The
  // contains test comes first so that an absent member is not read.
  EXPECT_FALSE(payload["workflow"]["nodes"][1].contains("generation_nonce") &&
               !payload["workflow"]["nodes"][1]["generation_nonce"].get<std::string>().empty());
}

TEST(GraphRoutes, RunRefusals) {
  GraphService service;
  // At 0.05 the run needs no confirmation, so the rows that use this graph are refused for their
  // own fault and not for missing headers.
  const Json graph = paid_graph("0.05");
  struct Case {
    std::string label;
    Json body;
    httplib::Headers headers;
    int status;
    std::string code, detail;
  };
  // A workflow that is text and one that is an object but no graph share one code; the detail is
  // compared for the first alone. The last row is a well-formed graph whose type is not
  // registered, and it gets the same code as a body that is no graph at all.
  const std::vector<Case> cases = {
      {"workflow is text",
       Json::object({{"graph", graph}, {"workflow", "x"}}),
       {},
       422,
       "invalid_workflow_graph",
       "Workflow metadata must be a graph object"},
      {"workflow not a graph",
       Json::object({{"graph", graph}, {"workflow", json(R"({"nodes": 3})")}}),
       {},
       422,
       "invalid_workflow_graph",
       ""},
      {"missing target", graph, {{"x-tessary-stop-at", "zz"}}, 422, "unknown_run_target", ""},
      {"not a graph", json(R"({"nodes": 3})"), {}, 422, "invalid_graph", ""},
      {"unregistered type", graph_of_nodes(R"([{"id": "a", "type": "plugin.gone"}])"), {}, 422, "invalid_graph", ""},
  };
  for (const auto& c : cases) {
    expect_refusal(service.post("/api/run", c.body, c.headers), c.status, c.code, c.detail, c.label);
  }
  EXPECT_EQ(service.queued(), 0u);
}

TEST(GraphRoutes, EnqueueAfterTheQueueClosedAnswersServiceStopping) {
  GraphService service;
  // Closes the queue while the HTTP server keeps answering, which is the state a request can meet
  // during shutdown. Both graphs below need no confirmation, so they pass the earlier checks and
  // reach the closed queue.
  service.app->state().jobs.load()->close();
  expect_refusal(service.post("/api/run", paid_graph("0.05")), 503, "service_stopping", "", "run");
  expect_refusal(service.post("/api/live-preview", graph_of_nodes(R"([{"id": "s", "type": "source"}])")), 503,
                 "service_stopping", "", "live preview");
}

// ---- preview and live preview ------------------------------------------------

TEST(GraphRoutes, Preview) {
  GraphService service;
  expect_refusal(service.post("/api/preview", Json::object({{"graph", paid_graph("0.25")}})), 422, "invalid_preview",
                 "Preview requires a graph and selected node", "no node");
  expect_refusal(service.post("/api/preview", Json::object({{"graph", paid_graph("0.25")}, {"node_id", "p"}})), 402,
                 "paid_confirmation_required", "Confirm the paid nodes before this preview starts", "paid");
  // Neither header is sent, and 0.25 exceeds both the threshold and the graph budget of 0.2. The
  // budget question comes first, in the same order as for a run but with the preview's own
  // wording.
  expect_refusal(service.post("/api/preview", Json::object({{"graph", paid_graph("0.25", "0.2")}, {"node_id", "p"}})),
                 409, "budget_confirmation_required", "This preview exceeds the graph budget. Continue?", "budget");
  EXPECT_EQ(service.queued(), 0u);
  // Selecting s leaves the paid node p out, since p lies after it. The graph still contains a
  // price of 0.25, yet no confirmation is asked for, because what counts is the graph pruned to
  // the selected node.
  const Answer ok = service.post("/api/preview", Json::object({{"graph", paid_graph("0.25")}, {"node_id", "s"}}));
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  const Json payload = service.payload_of(ok.body["job_id"]);
  EXPECT_EQ(payload["kind"], "preview");
  EXPECT_EQ(payload["stop_at"], "s");
  // A preview carries no workflow beside its graph, unlike a run, so a consumer of both kinds of
  // payload must not expect the member.
  EXPECT_FALSE(payload.contains("workflow"));
  EXPECT_EQ(payload["graph"]["nodes"].size(), 1u);  // pruned to the node
}

TEST(GraphRoutes, LivePreviewTable) {
  GraphService service;
  // Ends at r, so the reactive target is the last node. The longer version below adds x after r,
  // and that one extra edge decides the auto_export value in the table.
  const std::string edge =
      R"([{"id": "e", "source": "s", "source_port": "text", "target": "r", "target_port": "text"}])";
  const std::string downstream =
      R"([{"id": "e", "source": "s", "source_port": "text", "target": "r", "target_port": "text"},
          {"id": "f", "source": "r", "source_port": "text", "target": "x", "target_port": "text"}])";
  struct Case {
    std::string label;
    Json graph;
    std::string node_id;
    int status;
    std::string code, detail;
    bool auto_export;
  };
  // auto_export is true when nothing follows the target and false when node x does. The slow and
  // paid rows name no target, so their whole graph is considered. A price of 0.05 would run
  // without any question through the run route, but a live preview refuses it, since it never asks
  // for a confirmation.
  const std::vector<Case> cases = {
      {"terminal reactive", graph_of_nodes(R"([{"id": "s", "type": "source"}, {"id": "r", "type": "reactive"}])", edge),
       "r", 200, "", "", true},
      {"reactive with downstream",
       graph_of_nodes(
           R"([{"id": "s", "type": "source"}, {"id": "r", "type": "reactive"}, {"id": "x", "type": "plain"}])",
           downstream),
       "r", 200, "", "", false},
      {"missing target", graph_of_nodes(R"([{"id": "s", "type": "source"}])"), "zz", 422, "unknown_live_preview_target",
       "Live preview target zz does not exist", false},
      {"not reactive", graph_of_nodes(R"([{"id": "s", "type": "source"}])"), "s", 409, "live_preview_not_reactive",
       "source label does not support targeted live updates", false},
      {"unregistered target type", graph_of_nodes(R"([{"id": "g", "type": "plugin.gone"}])"), "g", 422, "invalid_graph",
       "The graph has validation errors", false},
      {"slow",
       graph_of_nodes(R"([{"id": "s", "type": "source"}, {"id": "w", "type": "slow"}])",
                      R"([{"id": "e", "source": "s", "source_port": "text", "target": "w", "target_port": "text"}])"),
       "", 409, "live_preview_slow", "Slow local model nodes run through the accelerator queue", false},
      {"paid below threshold", paid_graph("0.05"), "", 409, "live_preview_paid",
       "Live preview paused because this change would submit a paid provider request", false},
  };
  for (const auto& c : cases) {
    Json body = Json::object({{"graph", c.graph}});
    // Rows with an empty node_id leave the member out of the body, so they test a request without
    // a target and not one with a blank target.
    if (!c.node_id.empty()) body["node_id"] = c.node_id;
    const std::size_t before = service.queued();
    const Answer answer = service.post("/api/live-preview", body);
    if (c.status != 200) {
      expect_refusal(answer, c.status, c.code, c.detail, c.label);
      EXPECT_EQ(service.queued(), before) << c.label;
      continue;
    }
    ASSERT_EQ(answer.status, 200) << c.label << ": " << answer.body.dump();
    EXPECT_EQ(answer.body["auto_export"], c.auto_export) << c.label;
    EXPECT_EQ(answer.body["queue_lane"], "general");
    const Json payload = service.payload_of(answer.body["job_id"]);
    EXPECT_EQ(payload["kind"], "live_preview") << c.label;
    EXPECT_EQ(payload["reactive_auto_export"], c.auto_export) << c.label;
    // A graph that would submit a paid request is refused before this point, so an admitted live
    // preview has nothing to confirm. The budget is still handed on, as the saved "5".
    EXPECT_EQ(payload["paid_confirmed"], false);
    EXPECT_EQ(payload["notify"], false);
    EXPECT_EQ(payload["budget_ceiling_usd"], "5");
    // The target is not handed on as a stop_at, which differs from the run and preview payloads.
    // The worker has to do without that member for this kind.
    EXPECT_FALSE(payload.contains("stop_at"));
  }
}

// ---- tools -------------------------------------------------------------------

TEST(GraphRoutes, ToolRouteRefusals) {
  GraphService service;
  struct Case {
    std::string label, op;
    Json body;
    int status;
    std::string code, detail;
  };
  // The file /a.png is in none of the service's folders, yet the rows get a tool error and not
  // source_not_authorized, so the request's members are checked before its path. A crop side that
  // is present but null is refused, although BuildTable shows that a side left out gets a default.
  const std::vector<Case> cases = {
      {"unknown tool", "paint", json(R"({"image": "/a.png"})"), 404, "unknown_tool", "Unknown tool"},
      {"no image", "upscale", json(R"({"image": "  "})"), 422, "invalid_tool_request",
       "A tool run requires an image path"},
      {"restore without wide", "restore", json(R"({"image": "/a.png"})"), 422, "invalid_tool_request",
       "Stitch Restore requires a Wide Image path"},
      {"text resize value", "skin", json(R"({"image": "/a.png", "preprocess": {"resize_value": "big"}})"), 422,
       "invalid_tool_request", ""},
      {"object crop value", "skin_fal", json(R"({"image": "/a.png", "crop": {"x": {}}})"), 422, "invalid_tool_request",
       ""},
      {"null crop value", "skin_fal", json(R"({"image": "/a.png", "crop": {"width": null}})"), 422,
       "invalid_tool_request", ""},
  };
  for (const auto& c : cases) {
    expect_refusal(service.post("/api/tool/" + c.op, c.body), c.status, c.code, c.detail, c.label);
  }
  EXPECT_EQ(service.queued(), 0u);
}

TEST(GraphRoutes, ToolRunConfirmationAndPayload) {
  GraphService service;
  // Placed under the service's own "inputs" folder, which makes it a source the route accepts. The
  // folder may not exist yet, so it is created first.
  const fs::path image = service.app->state().paths->root / "inputs" / "face.png";
  fs::create_directories(image.parent_path());
  ::fixtures::PngSpec spec;
  spec.width = 2;
  spec.height = 2;
  // Twelve samples fill 2 x 2 pixels at three samples each. The count has to follow the width and
  // height set above.
  spec.samples = std::vector<std::uint16_t>(12, 128);
  ::fixtures::write_png(image, spec);
  // The service's data root is the "data" folder inside dir, so a file directly in dir is real and
  // readable but lies outside the authorised folders.
  const fs::path outside = service.dir.path() / "outside.png";
  ::fixtures::write_png(outside, spec);
  const Json body = Json::object({{"image", image.string()}, {"params", json(R"({"model": "nano-banana-pro"})")}});
  expect_refusal(service.post("/api/tool/skin_fal", body), 402, "paid_confirmation_required",
                 "Confirm the paid Generate Edits engine before it starts", "unconfirmed");
  EXPECT_EQ(service.queued(), 0u);

  const Answer ok = service.post("/api/tool/skin_fal", body, {{"x-tessary-paid-confirmed", "true"}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["op_node_id"], "op");
  // The catalogue's fal edit node: Nano Banana Pro at 2K is 0.15 x 1.5.
  EXPECT_EQ(ok.body["estimate"]["total_usd"], "0.225000");
  // The processing node comes first and its source second, even though the data flows the other
  // way. Other checks index into this list, so the order is part of the contract.
  EXPECT_EQ(ids_of(ok.body["graph"]["nodes"]), (std::vector<std::string>{"op", "src_main"}));
  const Json payload = service.payload_of(ok.body["job_id"]);
  EXPECT_EQ(payload["kind"], "tool");
  // The graph is run up to the processing node, and the same node is the one whose result is
  // exported, so stop_at and auto_export_node_id name the same id.
  EXPECT_EQ(payload["stop_at"], "op");
  EXPECT_EQ(payload["auto_export_node_id"], "op");
  EXPECT_EQ(payload["paid_confirmed"], true);
  EXPECT_EQ(payload["budget_ceiling_usd"], "5");
  EXPECT_EQ(payload[std::string(ADMITTED_TOTAL_KEY)], "0.225000");
  EXPECT_EQ(payload["graph"], ok.body["graph"]);
  // These members belong to the run payload. The tool route leaves them out entirely instead of
  // sending null, so a consumer must allow for their absence.
  for (const char* key : {"workflow", "spending_context", "notify", "execution_plan"}) {
    EXPECT_FALSE(payload.contains(key)) << key;
  }

  // The budget is the setting's; a confirmed budget lifts it for this job.
  service.set_money("0.2", "0.1");
  // The price of 0.225 now exceeds the ceiling of 0.2. The paid header alone therefore no longer
  // suffices, although the same request was admitted a moment ago.
  expect_refusal(service.post("/api/tool/skin_fal", body, {{"x-tessary-paid-confirmed", "true"}}), 409,
                 "budget_confirmation_required", "This tool run exceeds the budget. Continue with this one run?",
                 "over budget");
  const Answer both = service.post("/api/tool/skin_fal", body,
                                   {{"x-tessary-paid-confirmed", "true"}, {"x-tessary-budget-confirmed", "true"}});
  ASSERT_EQ(both.status, 200) << both.body.dump();
  // The graph keeps the saved budget of 0.2 as a number, while the job's own ceiling is lifted to
  // the total, "0.225". The confirmation is thus good for this one job and leaves the setting as
  // it was.
  EXPECT_EQ(both.body["graph"]["settings"]["budget_ceiling"], 0.2);
  EXPECT_EQ(service.payload_of(both.body["job_id"])["budget_ceiling_usd"], "0.225");

  // A path outside the authorised folders is refused before pricing.
  expect_refusal(service.post("/api/tool/skin_fal", Json::object({{"image", outside.string()}})), 422,
                 "source_not_authorized", "", "untrusted source");
}

// ---- the same failing graphs on every admitting route ------------------------

// Each admitting route runs its own checks in its own order, so one faulty
// graph meets a different first refusal on each: this table holds the whole
// answer of every route to each graph. A tool request carries no graph of
// its own (the route builds it), so the tool route is sent only the faults a
// tool request can hold: its image and its price.
TEST(GraphRoutes, FailingGraphsOnEveryAdmittingRoute) {
  GraphService service;
  const fs::path inputs = service.app->state().paths->root / "inputs";
  // The folder has to exist before the picture is written and the link is made in it.
  fs::create_directories(inputs);
  ::fixtures::PngSpec spec;
  spec.width = 2;
  spec.height = 2;
  spec.samples = std::vector<std::uint16_t>(12, 128);
  ::fixtures::write_png(inputs / "face.png", spec);
  const fs::path outside = service.dir.path() / "outside.png";
  ::fixtures::write_png(outside, spec);
  // A link inside an approved folder that leads out of it.
  const fs::path link = inputs / "link.png";
  // By its own path the link lies inside the approved folder, while the file it names does not.
  // The expected refusal shows that the place a link leads to is what counts.
  fs::create_symlink(outside, link);

  const auto node = [](const std::string& id, const std::string& type, Json params = Json::object()) {
    return Json::object({{"id", id}, {"type", type}, {"params", std::move(params)}});
  };
  // Both ports are fixed to "text", which fits the source, linked, paid and reactive nodes joined
  // here. The next test needs image edges as well and so takes the port as a parameter.
  const auto edge = [](const std::string& id, const std::string& from, const std::string& to) {
    return Json::object({{"id", id}, {"source", from}, {"source_port", "text"}, {"target", to}, {"target_port", "text"}});
  };
  const auto graph = [](Json nodes, Json edges, Json settings = Json::object()) {
    return Json::object({{"schema_version", 1}, {"id", "wf_faults"}, {"name", "Faults"}, {"nodes", std::move(nodes)},
                         {"edges", std::move(edges)}, {"settings", std::move(settings)}});
  };
  // Puts the file behind a reactive node r, so the row can aim at r on each route, live preview
  // included, and still have the questionable path above the target.
  const auto linked_to = [&](const fs::path& path) {
    return graph(Json::array({node("l", "linked", {{"path", path.string()}}), node("r", "reactive")}),
                 Json::array({edge("e1", "l", "r")}));
  };
  Json disabled = graph(Json::array({node("s", "source"), node("p", "paid", {{"price", "0.25"}}), node("r", "reactive")}),
                        Json::array({edge("e1", "s", "p"), edge("e2", "p", "r")}));
  // The paid node sits between s and r and is priced above the threshold, but it is switched off.
  // Each route sent this graph is expected to admit it without a confirmation header.
  disabled["nodes"][1]["disabled"] = true;
  // One million zeros make a parameter that is far too large while the JSON stays valid. The graph
  // is expected to fail validation with invalid_params on each route that receives it.
  Json strokes = Json::array();
  for (int i = 0; i < 1000000; ++i) strokes.push_back(0);
  const Json scribble_state = Json::object(
      {{"layers", Json::array({Json::object({{"paint", Json::object({{"strokes", std::move(strokes)}})}})})}});

  struct Expected {
    int status;
    std::string code, detail;
  };
  // An admitted answer has neither "code" nor "detail", and check reads a missing member as an
  // empty string, so empty texts are the right expectation for a 200.
  const Expected admitted{200, "", ""};
  const std::string not_approved = "This workflow contains a source path that has not been approved on this computer.";
  const std::string invalid = "The graph has validation errors";
  struct Case {
    std::string label;
    Json graph;
    std::string target;  // the run's stop-at, the preview's and the live preview's node
    Json tool_request;   // the tool request with the same fault; null when it has none
    std::optional<std::string> ceiling;  // the budget setting for this case
    Expected run, estimate, preview, live_preview, tool;
    std::string issue;  // the first validation error's code of an "invalid_graph" answer
  };
  // The five expectations stand in the order run, estimate, preview, live preview, tool. Run and
  // both previews look at the graph pruned to the target, while the estimate has no target and
  // looks at all of it. That is why an unregistered type below r is refused by the estimate alone.
  // Rows whose tool_request is null leave the tool's expectation as {}, which is not used.
  const std::vector<Case> cases = {
      {"unauthorised source",
       linked_to(outside),
       "r",
       Json::object({{"image", outside.string()}, {"params", json(R"({"model": "nano-banana-pro"})")}}),
       std::nullopt,
       {422, "source_not_authorized", not_approved},
       {422, "source_not_authorized", not_approved},
       {422, "source_not_authorized", not_approved},
       {422, "source_not_authorized", not_approved},
       {422, "source_not_authorized", not_approved},
       ""},
      {"link out of an approved folder",
       linked_to(link),
       "r",
       Json::object({{"image", link.string()}, {"params", json(R"({"model": "nano-banana-pro"})")}}),
       std::nullopt,
       {422, "source_not_authorized", not_approved},
       {422, "source_not_authorized", not_approved},
       {422, "source_not_authorized", not_approved},
       {422, "source_not_authorized", not_approved},
       {422, "source_not_authorized", not_approved},
       ""},
      {"paid, unconfirmed and over budget",
       graph(Json::array({node("s", "source"), node("p", "paid", {{"price", "0.25"}}), node("r", "reactive")}),
             Json::array({edge("e1", "s", "p"), edge("e2", "p", "r")}), Json::object({{"budget_ceiling", "0.2"}})),
       "r",
       Json::object({{"image", (inputs / "face.png").string()}, {"params", json(R"({"model": "nano-banana-pro"})")}}),
       "0.2",
       {409, "budget_confirmation_required", "This run exceeds the graph budget. Continue with this one run?"},
       admitted,
       {409, "budget_confirmation_required", "This preview exceeds the graph budget. Continue?"},
       {409, "live_preview_paid", "Live preview paused because this change would submit a paid provider request"},
       {409, "budget_confirmation_required", "This tool run exceeds the budget. Continue with this one run?"},
       ""},
      {"unknown type above the target",
       graph(Json::array({node("g", "plugin.gone"), node("r", "reactive")}), Json::array({edge("e1", "g", "r")})),
       "r",
       nullptr,
       std::nullopt,
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {},
       "unknown_node_type"},
      {"unknown type below the target",
       graph(Json::array({node("s", "source"), node("r", "reactive"), node("g", "plugin.gone")}),
             Json::array({edge("e1", "s", "r"), edge("e2", "r", "g")})),
       "r",
       nullptr,
       std::nullopt,
       admitted,
       {422, "invalid_graph", invalid},
       admitted,
       admitted,
       {},
       "unknown_node_type"},
      {"cycle",
       graph(Json::array({node("a", "reactive"), node("r", "reactive")}),
             Json::array({edge("e1", "a", "r"), edge("e2", "r", "a")})),
       "r",
       nullptr,
       std::nullopt,
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {},
       "cycle"},
      {"two edges into one port",
       graph(Json::array({node("s", "source"), node("t", "source"), node("r", "reactive")}),
             Json::array({edge("e1", "s", "r"), edge("e2", "t", "r")})),
       "r",
       nullptr,
       std::nullopt,
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {},
       "duplicate_input"},
      {"disabled paid node", disabled, "r", nullptr, std::nullopt, admitted, admitted, admitted, admitted, {}, ""},
      {"million-stroke Scribble",
       graph(Json::array({node("sc", std::string(nodes::SCRIBBLE_TYPE), {{"state", scribble_state}})}), Json::array()),
       "sc",
       nullptr,
       std::nullopt,
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {422, "invalid_graph", invalid},
       {},
       "invalid_params"},
  };
  const auto check = [](const std::string& label, const Answer& answer, const Expected& expected,
                        const std::string& issue) {
    // The body is cut to 500 characters in the failure message, since an answer about the
    // million-stroke graph could otherwise flood the log.
    EXPECT_EQ(answer.status, expected.status) << label << ": " << answer.body.dump().substr(0, 500);
    EXPECT_EQ(answer.body.value("code", ""), expected.code) << label;
    EXPECT_EQ(answer.body.value("detail", ""), expected.detail) << label;
    // A refused graph names its first fault.
    if (expected.code == "invalid_graph") {
      // If the answer lacks "validation", an empty list stands in for it and the comparison fails
      // on an empty code instead of throwing. Only the first error is compared, so the order in
      // which faults are reported matters.
      const Json errors = answer.body.contains("validation") ? answer.body["validation"]["errors"] : Json::array();
      EXPECT_EQ(errors.empty() ? "" : errors[0].value("code", ""), issue) << label;
    }
  };
  for (const auto& c : cases) {
    // A tool request has no graph in which to state a budget, so the saved setting is lowered for
    // the over-budget row. Setting it on each pass also restores "5" for the rows that follow.
    service.set_money(c.ceiling.value_or("5"), "0.1");
    const std::size_t before = service.queued();
    // Shared by the sends of one row through the reference capture. After each request the queue
    // must have grown by exactly the number of runs admitted so far, which catches a job queued by
    // a refused request as well as one queued twice.
    std::size_t admitted_count = 0;
    const auto send = [&](const std::string& route, const std::string& path, const Json& body,
                          const httplib::Headers& headers, const Expected& expected) {
      const Answer answer = service.post(path, body, headers);
      check(c.label + " / " + route, answer, expected, c.issue);
      // Every admitted run is one job; a refusal queues nothing.
      if (answer.status == 200 && path != "/api/graph/estimate") {
        ++admitted_count;
        // The returned payload is not needed. The call lets the job reach the worker before the
        // next request goes out, which keeps to the one-job-at-a-time rule payload_of relies on.
        service.payload_of(answer.body["job_id"]);
      }
      EXPECT_EQ(service.queued(), before + admitted_count) << c.label << " / " << route;
    };
    send("run", "/api/run", c.graph, {{"x-tessary-stop-at", c.target}}, c.run);
    // Sends the bare graph with neither target nor header. A 200 from this route means that a
    // price was worked out, not that a job exists, so send does not count it as admitted.
    send("estimate", "/api/graph/estimate", c.graph, {}, c.estimate);
    send("preview", "/api/preview", Json::object({{"graph", c.graph}, {"node_id", c.target}}), {}, c.preview);
    send("live preview", "/api/live-preview", Json::object({{"graph", c.graph}, {"node_id", c.target}}), {},
         c.live_preview);
    // Rows such as the cycle have no counterpart in a tool request, so the tool route is skipped
    // for them.
    if (!c.tool_request.is_null()) send("tool", "/api/tool/skin_fal", c.tool_request, {}, c.tool);
  }
}

// Graphs holding two faults, each caught by a different check: which one a
// route answers shows the order of its checks. A detail left empty is not
// compared (it names the machine's Upscale setup).
TEST(GraphRoutes, TwoFaultsMeetEachRoutesFirstCheck) {
  GraphService service;
  const fs::path outside = service.dir.path() / "outside.png";
  ::fixtures::PngSpec spec;
  spec.width = 2;
  spec.height = 2;
  spec.samples = std::vector<std::uint16_t>(12, 128);
  ::fixtures::write_png(outside, spec);

  const auto node = [](const std::string& id, const std::string& type, Json params = Json::object()) {
    return Json::object({{"id", id}, {"type", type}, {"params", std::move(params)}});
  };
  const auto edge = [](const std::string& id, const std::string& from, const std::string& to,
                       const std::string& port = "text") {
    return Json::object({{"id", id}, {"source", from}, {"source_port", port}, {"target", to}, {"target_port", port}});
  };
  const auto graph = [](Json nodes, Json edges, Json settings = Json::object()) {
    return Json::object({{"schema_version", 1},
                         {"id", "wf_two_faults"},
                         {"name", "Two faults"},
                         {"nodes", std::move(nodes)},
                         {"edges", std::move(edges)},
                         {"settings", std::move(settings)}});
  };
  // Serves as the second fault in the first three rows, so they can show whether a route looks at
  // source paths before or after its other checks.
  const Json untrusted = node("l", "linked", {{"path", outside.string()}});

  struct Expected {
    int status;
    std::string code, detail;
  };
  const Expected admitted{200, "", ""};
  const Expected source{422, "source_not_authorized",
                        "This workflow contains a source path that has not been approved on this computer."};
  // Run and preview share this answer, code and wording included. The live preview has a code and
  // a text of its own for a missing target.
  const Expected unknown_target{422, "unknown_run_target", "Run target zz does not exist"};
  const Expected invalid_budget{422, "invalid_budget", "Graph budget must be a number"};
  struct Case {
    std::string label;
    Json graph;
    std::string target;  // the run's stop-at, the preview's and the live preview's node
    Expected run, estimate, preview, live_preview;
  };
  // Read each row as a race between two faults. Source paths are checked before the graph is
  // validated, so the doubled port is not reported. A missing target wins over the path wherever a
  // target is given, while the estimate has none and reports the path. For a live preview the
  // reactive check comes before the path, and slow before paid. For a targeted run, Upscale's
  // availability comes before validation. An unreadable budget is reported before the paid
  // question.
  const std::vector<Case> cases = {
      {"untrusted source and two edges into one port",
       graph(Json::array({untrusted, node("s", "source"), node("r", "reactive")}),
             Json::array({edge("e1", "l", "r"), edge("e2", "s", "r")})),
       "r", source, source, source, source},
      {"missing target and untrusted source",
       graph(Json::array({untrusted, node("r", "reactive")}), Json::array({edge("e1", "l", "r")})),
       "zz",
       unknown_target,
       source,
       unknown_target,
       {422, "unknown_live_preview_target", "Live preview target zz does not exist"}},
      {"target not reactive and untrusted source",
       graph(Json::array({untrusted, node("r", "reactive")}), Json::array({edge("e1", "l", "r")})),
       "l",
       source,
       source,
       source,
       {409, "live_preview_not_reactive", "linked label does not support targeted live updates"}},
      {"slow node and unconfirmed paid node",
       graph(Json::array({node("s", "source"), node("w", "slow"), node("p", "paid", {{"price", "0.25"}}),
                          node("r", "reactive")}),
             Json::array({edge("e1", "s", "w"), edge("e2", "w", "p"), edge("e3", "p", "r")})),
       "r",
       {402, "paid_confirmation_required", "Confirm the paid nodes before this run starts"},
       admitted,
       {402, "paid_confirmation_required", "Confirm the paid nodes before this preview starts"},
       {409, "live_preview_slow", "Slow local model nodes run through the accelerator queue"}},
      {"unavailable Upscale and two edges into one port",
       graph(Json::array({node("i", "picture"), node("j", "picture"), node("u", "upscale")}),
             Json::array({edge("e1", "i", "u", "image"), edge("e2", "j", "u", "image")})),
       "u",
       {422, "capability_unavailable", ""},
       {422, "invalid_graph", "The graph has validation errors"},
       {422, "capability_unavailable", ""},
       {409, "live_preview_not_reactive", ""}},
      {"graph budget that is not a number and unconfirmed paid node",
       graph(Json::array({node("s", "source"), node("p", "paid", {{"price", "0.25"}}), node("r", "reactive")}),
             Json::array({edge("e1", "s", "p"), edge("e2", "p", "r")}), Json::object({{"budget_ceiling", "abc"}})),
       "r", invalid_budget, invalid_budget, invalid_budget, invalid_budget},
  };
  for (const auto& c : cases) {
    const std::size_t before = service.queued();
    std::size_t admitted_count = 0;
    const auto send = [&](const std::string& route, const std::string& path, const Json& body,
                          const httplib::Headers& headers, const Expected& expected) {
      const Answer answer = service.post(path, body, headers);
      const std::string label = c.label + " / " + route;
      EXPECT_EQ(answer.status, expected.status) << label << ": " << answer.body.dump().substr(0, 500);
      EXPECT_EQ(answer.body.value("code", ""), expected.code) << label;
      // Some rows leave the detail empty on purpose, and comparing it then would fail against the
      // real message.
      if (!expected.detail.empty()) {
        EXPECT_EQ(answer.body.value("detail", ""), expected.detail) << label;
      }
      if (answer.status == 200 && path != "/api/graph/estimate") {
        ++admitted_count;
        service.payload_of(answer.body["job_id"]);
      }
      EXPECT_EQ(service.queued(), before + admitted_count) << label;
    };
    send("run", "/api/run", c.graph, {{"x-tessary-stop-at", c.target}}, c.run);
    send("estimate", "/api/graph/estimate", c.graph, {}, c.estimate);
    send("preview", "/api/preview", Json::object({{"graph", c.graph}, {"node_id", c.target}}), {}, c.preview);
    send("live preview", "/api/live-preview", Json::object({{"graph", c.graph}, {"node_id", c.target}}), {},
         c.live_preview);
  }

  // The tool route reads its operation from the path before the body.
  const Json not_an_object = Json::array();
  // With a list as the body both the tool and the body are wrong, and the unknown tool is
  // reported. The same body sent to a known tool then gets invalid_request.
  expect_refusal(service.post("/api/tool/paint", not_an_object), 404, "unknown_tool", "Unknown tool",
                 "unknown tool, body not an object");
  expect_refusal(service.post("/api/tool/upscale", not_an_object), 422, "invalid_request", "",
                 "known tool, body not an object");
  // No row admits anything except an estimate, which queues nothing, so the queue is still empty
  // after all the requests of this test.
  EXPECT_EQ(service.queued(), 0u);
}

TEST(ToolGraphs, BuildTable) {
  const core::Decimal budget = core::Decimal::parse("5");
  struct Case {
    std::string label, op;
    Json body;
    std::vector<std::string> nodes, edges;
  };
  // Nodes begin with op and src_main, followed by the optional ones; edges follow the picture, so
  // e_main comes after the resize, crop and upscale steps when these exist. A crop does not change
  // an upscale tool, references add no node for skin_krea, and blank references or prompts add
  // nothing. Rows 0 and 3 are used again by index below.
  const std::vector<Case> cases = {
      {"skin_fal full chain",
       "skin_fal",
       json(
           R"({"image": "/a.png", "preprocess": {"resize_value": 2048, "upscale_enabled": true}, "crop": {"x": 0.1}})"),
       {"op", "src_main", "resize_limit", "crop", "pre_upscale"},
       {"e_resize", "e_crop_in", "e_pre_upscale", "e_main"}},
      {"upscale ignores crop",
       "upscale",
       json(R"({"image": "/a.png", "crop": {"x": 0.1}})"),
       {"op", "src_main"},
       {"e_main"}},
      {"skin_krea refs and prompt",
       "skin_krea",
       json(R"({"image": "/a.png", "reference": ["/r.png"], "prompt": "hi"})"),
       {"op", "src_main", "prm"},
       {"e_main", "e_prm"}},
      {"restore",
       "restore",
       json(R"({"image": "/a.png", "stitching": "/w.png"})"),
       {"op", "src_main", "src_wide"},
       {"e_main", "e_wide"}},
      {"blank references",
       "skin",
       json(R"({"image": "/a.png", "reference": [" ", ""], "prompt": "  "})"),
       {"op", "src_main"},
       {"e_main"}},
      {"skin with references",
       "skin_openai",
       json(R"({"image": "/a.png", "reference": ["", "/r.png"]})"),
       {"op", "src_main", "ref"},
       {"e_main", "e_ref"}},
  };
  for (const auto& c : cases) {
    // The builder is called directly, without a service. It works from the request alone, so the
    // paths in the rows need not name real files.
    const ToolGraph tool = build_tool_graph(c.op, c.body, budget);
    EXPECT_EQ(ids_of(tool.graph["nodes"]), c.nodes) << c.label;
    EXPECT_EQ(ids_of(tool.graph["edges"]), c.edges) << c.label;
    EXPECT_EQ(tool.op_node_id, "op");
    EXPECT_EQ(tool.graph["name"], c.op + " tool");
    // The budget enters as an exact Decimal and is written into the graph as a plain JSON number.
    EXPECT_EQ(tool.graph["settings"]["budget_ceiling"], 5.0);
  }
  const ToolGraph restore = build_tool_graph("restore", cases[3].body, budget);
  // Edge 0 is e_main and edge 1 is e_wide. Both bring a picture to op, so the ports are what keep
  // the main image and the wide image apart.
  EXPECT_EQ(restore.graph["edges"][0]["target_port"], "main");
  EXPECT_EQ(restore.graph["edges"][1]["target_port"], "stitching");
  const ToolGraph skin = build_tool_graph("skin_fal", cases[0].body, budget);
  // Index 3 is the crop node. The request gave x alone, and the other sides are filled in so that
  // the crop starts at the top and keeps full width and height.
  EXPECT_EQ(skin.graph["nodes"][3]["params"], json(R"({"x": 0.1, "y": 0.0, "width": 1.0, "height": 1.0})"));
  // Index 4 is the pre_upscale node. The request merely switched it on, so the model and the scale
  // of "2", a text and not a number, are the builder's defaults.
  EXPECT_EQ(skin.graph["nodes"][4]["params"], json(R"({"model": "upscayl-lite-4x", "scale": "2"})"));
  EXPECT_EQ(skin.graph["nodes"][2]["params"], json(R"({"mode": "width", "value": 2048, "match_dimension": true})"));

  const ToolGraph excluded =
      build_tool_graph("skin", json(R"({"image": "/a", "params": {"crop_face": true, "use_soft_mask": 1, "k": 2},
                      "run_excluded_node_ids": ["op", "src_main"], "generation_nonce": ""})"),
                       budget);
  // The two mask settings are dropped from the node's parameters whatever their value, true or 1,
  // while the unrelated "k" passes through unchanged.
  EXPECT_EQ(excluded.graph["nodes"][0]["params"], json(R"({"k": 2})"));
  EXPECT_EQ(excluded.graph["nodes"][0]["run_excluded"], true);
  // An empty nonce is treated as none given, so the member is left out. The upscale request below
  // shows that a filled one is copied to the op node.
  EXPECT_FALSE(excluded.graph["nodes"][0].contains("generation_nonce"));
  // The request names src_main in its exclusion list as well, but the mark is applied to op and
  // not to the source.
  EXPECT_FALSE(excluded.graph["nodes"][1].contains("run_excluded"));
  const ToolGraph nonce = build_tool_graph("upscale", json(R"({"image": "/a", "generation_nonce": "n1"})"), budget);
  EXPECT_EQ(nonce.graph["nodes"][0]["generation_nonce"], "n1");
  // Numeric texts read as numbers.
  const ToolGraph texts = build_tool_graph(
      "skin", json(R"({"image": "/a", "preprocess": {"resize_value": "1024"}, "crop": {"x": "0.5"}})"), budget);
  // With both a resize and a crop the nodes are op, src_main, resize_limit and crop, hence the
  // indexes 2 and 3. The text "1024" becomes the integer 1024, and "0.5" becomes 0.5.
  EXPECT_EQ(texts.graph["nodes"][2]["params"]["value"], 1024);
  EXPECT_EQ(texts.graph["nodes"][3]["params"]["x"], 0.5);
}

// ---- attribution -------------------------------------------------------------

TEST(SpendingContext, Table) {
  const Json workflow = json(R"({"id": "wf1", "name": "Mine"})");
  const std::vector<Json> saved = {json(R"({"id": "wf1", "name": "Saved name"})")};
  // The workflow wf1 belongs to both p1 and p2, and p3 holds no workflow. This lets the rows cover
  // a choice between two projects, a single match and a requested project that does not contain
  // the workflow.
  const std::vector<SpendingProject> projects = {{"p1", "One", {"wf1"}}, {"p2", "Two", {"wf1"}}, {"p3", "Three", {}}};
  struct Case {
    std::string label;
    std::vector<Json> saved;
    std::vector<SpendingProject> projects;
    std::optional<std::string> requested;
    Json expected;
  };
  // A workflow missing from the saved list gets no project, even when p1 is requested and lists
  // it. When two projects hold it, the request decides, and without one neither is picked. In the
  // last row the requested p3 does not hold wf1, so the request is passed over and p1, the single
  // project that does, is used.
  const std::vector<Case> cases = {
      {"unsaved",
       {},
       projects,
       "p1",
       json(
           R"({"workflow_id": "", "workflow_name": "Unsaved Workflow", "project_id": "", "project_name": "No Project"})")},
      {"requested project", saved, projects, "p2",
       json(R"({"workflow_id": "wf1", "workflow_name": "Mine", "project_id": "p2", "project_name": "Two"})")},
      {"ambiguous without request", saved, projects, std::nullopt,
       json(R"({"workflow_id": "wf1", "workflow_name": "Mine", "project_id": "", "project_name": "No Project"})")},
      {"only project",
       saved,
       {projects[0], projects[2]},
       "p3",
       json(R"({"workflow_id": "wf1", "workflow_name": "Mine", "project_id": "p1", "project_name": "One"})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spending_context_for_run(workflow, c.saved, c.projects, c.requested), c.expected) << c.label;
  }
  // The posted graph's name comes first, then the saved record's, then
  // "Untitled"; names follow the label rule.
  const std::vector<std::pair<Json, std::string>> names = {
      {json(R"({"id": "wf1", "name": "  Two \t  words\n"})"), "Two words"},
      {json(R"({"id": "wf1", "name": "   "})"), "Saved name"},
      {json(R"({"id": "wf1"})"), "Saved name"},
  };
  // No projects are passed, so just the name is under test. Runs of spaces, tabs and line breaks
  // shrink to one space and the ends are trimmed; a name of spaces alone is then empty and gives
  // way to the saved one.
  for (const auto& [posted, expected] : names) {
    EXPECT_EQ(spending_context_for_run(posted, saved, {}, std::nullopt)["workflow_name"], expected) << posted.dump();
  }
  // Neither the posted graph nor the saved record has a name here, which leaves the fixed last
  // choice.
  EXPECT_EQ(
      spending_context_for_run(json(R"({"id": "wf1"})"), {json(R"({"id": "wf1"})")}, {}, std::nullopt)["workflow_name"],
      "Untitled");
  // 200 characters go in and 160 come out. The name is taken from the saved record, so the limit
  // is shown to hold for that source too and not merely for posted names.
  const std::string long_name(200, 'n');
  const Json cut = spending_context_for_run(json(R"({"id": "w"})"), {Json::object({{"id", "w"}, {"name", long_name}})},
                                            {}, std::nullopt);
  EXPECT_EQ(cut["workflow_name"].get<std::string>().size(), 160u);
}

}  // namespace
}  // namespace tessary::server
