// A managed run's reviewed plan over HTTP: admission binds fal profile plans,
// and the executor checks the plan before the paid node's handler runs.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_array.hpp"
#include "server/app_state.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/executor_test_support.hpp"
#include "support/json_http.hpp"
#include "support/loopback_client.hpp"
#include "support/reviewed_plan_fixtures.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Value;
using executor::testing::define;
using executor::testing::port;
using graph::PortType;

// Shared by the whole process and never reset, so a test reads it before a run and compares the
// difference. It is atomic because the service may run the paid handler on a thread other than the
// one that reads the count.
std::atomic<int> g_plan_paid_calls{0};

// Deterministic pixels: two calls give the same bytes. The fixture relies on this to learn the
// digest of what `plan_picture` will produce before any run has happened. The modulus keeps every
// value within a byte.
image_io::PixelArray plan_pixels() {
  image_io::PixelArray pixels(6, 8, 8);
  for (std::size_t i = 0; i < pixels.size_bytes(); ++i) pixels.data()[i] = static_cast<std::uint8_t>(i % 251);
  return pixels;
}

// Handed to the app as `extra_node_definitions`. The type names used here are repeated in the
// graph and in the operation bindings, so a rename must reach those places too.
void register_plan_nodes(graph::NodeRegistry& registry) {
  registry.register_definition(
      define("plan_picture", {}, {port("image", PortType::IMAGE)}, {}, [](graph::NodeDefinition::Fields& f) {
        f.handler = [](graph::NodeContext& context, const Mapping&, const Mapping&) {
          // Keep these arguments equal to the ones in the fixture's constructor, which persists
          // the same pixels into a store of its own. The plan's asset digest comes from there and
          // has to match what this node emits.
          return context.services().image_store.persist(plan_pixels(), {.has_alpha = false, .name = "photo"}).to_value();
        };
      }));
  registry.register_definition(
      define("plan_words", {}, {port("text", PortType::TEXT)}, {}, [](graph::NodeDefinition::Fields& f) {
        // Writes its text while running, as a text agent does.
        f.replays_cached_text = true;
        // The two leading spaces and the trailing one are deliberate: the upstream prompt reaches
        // the plan check as text that has not been trimmed.
        f.handler = [](graph::NodeContext&, const Mapping&, const Mapping&) { return Value("  made upstream "); };
      }));
  // A paid image node whose handler counts the items it was asked for.
  registry.register_definition(test::paid_image_node("plan_paid", [] { ++g_plan_paid_calls; }));
}

// The service over a copy of the packaged data files whose operation
// bindings bind a megapixel-priced operation and a fal profile route to
// `plan_paid`.
class ReviewedPlanRoutes : public ::testing::Test {
 protected:
  // The order matters: the data files are copied, the bindings overwritten, and only then is the
  // app created and started on them. The server takes its handler from the app, so it comes after.
  ReviewedPlanRoutes() {
    // A copy, because the bindings file is overwritten below and the source tree must stay
    // untouched.
    fs::copy(fs::path(test::source_root()) / "web", resources.path() / "web", fs::copy_options::recursive);
    // Both operations name `plan_paid`. `mp_edit` is the one used by the default plan, and the fal
    // route is used by the admission test.
    Json operations{
        {"mp_edit", test::megapixel_operation("plan_paid")},
        {"fal_ideogram_v3_text_v1",
         {{"schema_version", 1},
          {"input_shape", "prompt_and_fal_batch_one_settings"},
          {"bindings", Json::array({{{"definition", "plan_paid"}, {"model", "ideogram-v3"}}})},
          {"allowed_output_types", Json::array({"image"})}}},
    };
    test::spit(resources.path() / "web" / "execution_operation_bindings.json",
               core::to_compact_json(Json{{"schema_version", 1}, {"operations", operations}}));
    AppOptions options;
    options.data_root = dir.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = resources.path();
    // An empty map rather than the variables of the machine that runs the test.
    options.environment = storage::EnvironmentMap{};
    options.extra_node_definitions = register_plan_nodes;
    app = create_app(std::move(options));
    app->startup();
    server = std::make_unique<HttpServer>(app->handler());
    // Port 0 lets the system pick a free port, so the number to call is known only from the return
    // value.
    port_number = server->bind(0);
    server->start();
    // A separate store, used just to compute the digest. The hash follows from the content, so it
    // equals the one the running node gets in the app's own store.
    image_io::ImageStore store(dir.path() / "digests");
    digest = store.persist(plan_pixels(), {.has_alpha = false, .name = "photo"}).content_sha256;
  }
  ~ReviewedPlanRoutes() override { test::stop_service(*server, app); }

  // Picture node into the paid node "p". With `upstream_prompt` a text node "w" is also wired into
  // the prompt port of "p", so the prompt is not known until "w" has run.
  Json graph(bool upstream_prompt) const {
    Json out = test::picture_into_paid_graph("plan_picture", "plan_paid");
    Json& nodes = out["nodes"];
    Json& edges = out["edges"];
    if (upstream_prompt) {
      nodes.push_back({{"id", "w"}, {"type", "plan_words"}, {"params", Json::object()}});
      edges.push_back({{"id", "e2"}, {"source", "w"}, {"source_port", "text"}, {"target", "p"}, {"target_port", "prompt"}});
    }
    return out;
  }

  // Agrees with `graph(false)`: same paid node type, same image digest, and a pricing tier given
  // as the text "1". The cases start from this plan and change what they test.
  Json plan() const { return test::megapixel_plan("plan_paid", digest, "1"); }

  // Targets "p", since a plan needs one targeted node, and confirms the spending up front, so that
  // a refusal can be put down to the plan and not to a missing paid confirmation.
  test::JsonAnswer post(const Json& plan, bool upstream_prompt = false) {
    return test::post_json(port_number, "/api/run", Json{{"graph", graph(upstream_prompt)}, {"execution_plan", plan}},
                           {{"x-tessary-stop-at", "p"}, {"x-tessary-paid-confirmed", "true"}});
  }

  // The job's item failure of "p" ("" for none) and its terminal kind.
  struct Outcome {
    std::string failure;
    Json failure_data;
    std::string terminal;
  };
  // Posts the plan and reads the job's events until the stream helper returns. A refusal at
  // admission is recorded as a test failure and gives an empty outcome, so use `post` directly
  // where a refusal is expected.
  Outcome run(const Json& plan, bool upstream_prompt = false) {
    const test::JsonAnswer answer = post(plan, upstream_prompt);
    Outcome out;
    if (answer.status != 200) {
      ADD_FAILURE() << answer.body.dump();
      return out;
    }
    for (const test::Frame& event : test::follow_job(port_number, answer.body["job_id"].get<std::string>())) {
      // `value` throws on JSON that is not an object, so such events are skipped first.
      if (!event.data.is_object()) continue;
      const std::string kind = event.data.value("kind", "");
      // Keeps the first failure with a message; later ones do not replace it.
      if (kind == "item_failed" && out.failure.empty()) {
        out.failure = event.data["data"].value("message", "");
        out.failure_data = event.data["data"];
      }
      if (kind == "done" || kind == "failed" || kind == "partial" || kind == "cancelled") out.terminal = kind;
    }
    return out;
  }

  std::vector<Json> ledger() const { return test::spending_records(app->state().paths->spending); }

  // The directories are declared before the app and the server because members are destroyed in
  // reverse order, so the files outlive whatever uses them.
  test::TempDir dir{"plan-routes"};
  test::TempDir resources{"plan-resources"};
  std::unique_ptr<TessaryApp> app;
  std::unique_ptr<HttpServer> server;
  int port_number = 0;
  std::string digest;
};

TEST_F(ReviewedPlanRoutes, TheNodeRunsOnlyWhatThePlanPriced) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string failure;  // "" when the plan holds
    std::string category;
  };
  // Each edit breaks one field of a plan that otherwise holds. The tier case swaps the text "1"
  // for the number 1, which shows that the comparison is strict about JSON type and not just about
  // value.
  const std::vector<Case> cases = {
      {"the reviewed plan", [](Json&) {}, "", ""},
      {"prompt changed", [](Json& p) { p["provider_inputs"]["prompt"] = "a dog"; },
       "Canonical execution plan prompt does not match the resolved graph input", "quote_binding"},
      {"tier as a number", [](Json& p) { p["billable_settings"]["pricing_tier"] = 1; },
       "Canonical execution plan billable settings do not match the resolved graph parameters", "quote_binding"},
      {"another image", [](Json& p) { p["input_assets"][0]["content_sha256"] = std::string(64, '0'); },
       "Canonical execution plan input assets do not match the resolved graph input", "input_shape"},
      {"another output type", [](Json& p) { p["expected_output_type"] = "video"; },
       "Canonical execution plan operation binding does not match the resolved graph parameters", "quote_binding"},
  };
  for (const Case& c : cases) {
    Json candidate = plan();
    c.edit(candidate);
    // The handler count and the ledger both carry over from case to case, since the cases share
    // one app. Each case is therefore judged by its growth.
    const int before = g_plan_paid_calls.load();
    const std::size_t spends_before = ledger().size();
    const Outcome outcome = run(candidate);
    const std::vector<Json> spends = ledger();
    EXPECT_EQ(outcome.failure, c.failure) << c.name;
    if (c.failure.empty()) {
      EXPECT_EQ(outcome.terminal, "done") << c.name;
      EXPECT_EQ(g_plan_paid_calls.load(), before + 1) << c.name;
      // The item paid is recorded once, at its price.
      ASSERT_EQ(spends.size(), spends_before + 1) << c.name;
      EXPECT_EQ(spends.back().value("node_type", ""), "plan_paid") << c.name;
      // 0.25 has an exact binary form, so comparing doubles for equality is sound here.
      EXPECT_EQ(spends.back().value("amount_usd", 0.0), 0.25) << c.name;
    } else {
      EXPECT_EQ(spends.size(), spends_before) << c.name << ": nothing was recorded";
      EXPECT_NE(outcome.terminal, "done") << c.name;
      EXPECT_EQ(g_plan_paid_calls.load(), before) << c.name << ": nothing reached the paid handler";
      EXPECT_EQ(outcome.failure_data.value("error_type", ""), "ExecutionShapeError") << c.name;
      // The category and node type are searched for in the dumped text, so the check does not
      // depend on which member holds them.
      const std::string context = outcome.failure_data.dump();
      EXPECT_NE(context.find(c.category), std::string::npos) << c.name << ": " << context;
      EXPECT_NE(context.find("plan_paid"), std::string::npos) << c.name << ": " << context;
    }
  }
  // A prompt made upstream in the same run is bound into the plan.
  Json upstream = plan();
  // This text differs from what "w" writes, yet the run succeeds. The "a dog" case above fails for
  // the same kind of difference because there the prompt does not come from a node of the run.
  upstream["provider_inputs"]["prompt"] = "whatever the review showed";
  const int before = g_plan_paid_calls.load();
  EXPECT_EQ(run(upstream, true).failure, "");
  EXPECT_EQ(g_plan_paid_calls.load(), before + 1);
}

TEST_F(ReviewedPlanRoutes, AdmissionBindsFalProfilePlans) {
  const Json tag{{"model", "ideogram-v3"}, {"task", "text_to_image"}};
  // Takes the default plan, replaces its operation and adds the tag. A null pointer leaves the
  // `fal_profile` member out altogether, which is a different case from a wrong tag.
  const auto profile_plan = [&](const Json& operation, const Json* fal_profile) {
    Json out = plan();
    out["operation"] = operation;
    if (fal_profile != nullptr) out["fal_profile"] = *fal_profile;
    return out;
  };
  const Json profile_op{{"id", "fal_ideogram_v3_text_v1"}, {"schema_version", 1}};
  const Json other_model{{"model", "hunyuan-image-3"}, {"task", "text_to_image"}};
  const Json extra_member{{"model", "ideogram-v3"}, {"task", "text_to_image"}, {"x", 1}};
  struct Case {
    const char* name;
    Json plan;
    bool accepted;
  };
  // The first row is the matching pair of route and tag, and each later row spoils one part of it.
  // The last passes the operation's id, a plain string, as the tag.
  const std::vector<Case> cases = {
      {"bound profile", profile_plan(profile_op, &tag), true},
      {"profile route without its tag", profile_plan(profile_op, nullptr), false},
      {"tag of another model", profile_plan(profile_op, &other_model), false},
      {"tag with an extra member", profile_plan(profile_op, &extra_member), false},
      {"tag on an operation of no profile", profile_plan({{"id", "mp_edit"}, {"schema_version", 1}}, &tag), false},
      {"schema version 2", profile_plan({{"id", "fal_ideogram_v3_text_v1"}, {"schema_version", 2}}, &tag), false},
      {"tag not an object", profile_plan(profile_op, &profile_op["id"]), false},
  };
  for (const Case& c : cases) {
    // Admission alone is tested: the answer's status is read and an accepted job is not followed.
    const test::JsonAnswer answer = post(c.plan);
    if (c.accepted) {
      EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.body.dump();
    } else {
      EXPECT_EQ(answer.status, 422) << c.name;
      EXPECT_EQ(answer.body.dump().find("The execution plan fal profile is invalid") != std::string::npos, true)
          << c.name << ": " << answer.body.dump();
    }
  }
}

TEST_F(ReviewedPlanRoutes, APlanNestedTenThousandDeepIsRefusedNotFollowed) {
  // Written as text: the refusal must come from the service's reader, not a
  // recursion of ours.
  std::string nested;
  // Builds 10,000 openings, the value 1 and 10,000 closings, so the text is well formed and its
  // depth is the one thing that can be objected to.
  for (int i = 0; i < 10000; ++i) nested += R"({"a":)";
  nested += "1";
  nested.append(10000, '}');
  const std::string body = R"({"graph":)" + core::to_compact_json(graph(false)) + R"(,"execution_plan":)" + nested + "}";
  // A raw client is needed because `post` takes a parsed `Json`, and this body must never become
  // one on the test's side.
  auto client = test::loopback_client(port_number);
  const auto answer = client.Post("/api/run", {{"x-tessary-stop-at", "p"}, {"x-tessary-paid-confirmed", "true"}}, body,
                                  "application/json");
  ASSERT_TRUE(answer);
  // Any 4xx will do. What matters is that the request is refused as the caller's error and is not
  // answered with a 5xx.
  EXPECT_GE(answer->status, 400);
  EXPECT_LT(answer->status, 500);
  // The service still answers.
  EXPECT_EQ(post(plan()).status, 200);
}

}  // namespace
}  // namespace tessary::server
