// The unified provider nodes, the provider video and 3D nodes and the Text
// Agent on the real service: what GET /api/nodes publishes, prices and
// delegated counts through the estimate routes, refusals that make a node
// unpriceable, a manual-only 3D node left out of an untargeted graph, and a
// confirmed unified run that reaches its stand-in without spending.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/app_on_loopback.hpp"
#include "support/json_http.hpp"

namespace tessary::server {
namespace {

using core::Json;
using Answer = test::JsonAnswer;

// Checks provider-backed nodes through loopback HTTP, from the published node list to estimates
// and runs. One service, built on first use with its spending limits saved, is shared by the
// tests, so its settings, job queue and caches carry over from one to the next. Published fields
// are compared as JSON, while prices arrive as decimal strings with six places and are compared as
// text, so no floating-point tolerance hides a small change. The runs then show the two sides of
// payment: a targeted one stops for confirmation, and a confirmed one starts a job whose record
// and events are read.
class UnifiedService : public test::AppOnLoopback {
 public:
  UnifiedService() : AppOnLoopback("unified-nodes") {
    // Both limits are set here so that the paid checks do not rest on default settings. The
    // ceiling of 50 is far above the dearest estimate expected below, 6.42, while the 0.80 mesh
    // run and the 0.08 image run both exceed the threshold of 0.01.
    app->state().config_store->save(settings::TessaryConfig().with_changes([&](settings::SettingValues& v) {
      v.budget_ceiling = core::Decimal::parse("50");
      v.minimum_spend_threshold = core::Decimal::parse("0.01");
    }));
  }
};

// The function-local static starts the service at the first call and keeps it until the process
// ends. A test that saves other settings through it would change what later tests see.
UnifiedService& unified_service() {
  static UnifiedService instance;
  return instance;
}

// Fetches the list anew on each call. The status check is an EXPECT because an ASSERT returns
// without a value, which a function with a result does not allow.
std::map<std::string, Json> published_nodes() {
  const Answer answer = unified_service().get("/api/nodes");
  EXPECT_EQ(answer.status, 200);
  std::map<std::string, Json> nodes;
  // Keyed by type, so the tests do not depend on the order in which the route lists nodes. If a
  // type were listed twice, the later entry would replace the earlier one.
  for (const auto& node : answer.body["nodes"]) nodes[node["type"]] = node;
  return nodes;
}

// Returns the first `count` parameter names in published order, or fewer when the node has fewer.
// Order matters to the callers, which check which parameters lead the list.
std::vector<std::string> param_names(const Json& node, std::size_t count) {
  std::vector<std::string> out;
  for (const auto& param : node["params"]) {
    if (out.size() == count) break;
    out.push_back(param["name"]);
  }
  return out;
}

TEST(UnifiedNodeRoutes, PublishedNodes) {
  auto nodes = published_nodes();
  // Maps each provider choice to the setting that holds its key. The whole object is compared
  // below, so a provider added to or dropped from a node fails the test, not just a changed key
  // name.
  const Json image_keys =
      Json::parse(R"({"byteplus": "byteplus_api_key", "fal": "fal_api_key", "gemini": "gemini_api_key",
      "krea": "krea_api_key", "openai": "openai_api_key", "recraft": "recraft_api_key"})");
  const Json video_keys = Json::parse(R"({"byteplus": "byteplus_api_key", "fal": "fal_api_key"})");
  struct Row {
    const char* type;
    const char* category;
    bool video;
  };
  // The four unified nodes share one shape; `video` selects the fields that differ: accepted
  // providers, the ffmpeg requirement, manual-only, slow and the number of parallel items.
  for (const Row& row :
       {Row{"image_to_image", "Generate Edits", false}, Row{"text_to_image", "Generate Edits", false},
        Row{"image_to_video", "Video Generation", true}, Row{"text_to_video", "Video Generation", true}}) {
    SCOPED_TRACE(row.type);
    // Must stop the test here: indexing the map with an absent type would insert a null entry, and
    // the constant reference below would then be read for keys it does not have.
    ASSERT_TRUE(nodes.contains(row.type));
    const Json& node = nodes[row.type];
    EXPECT_EQ(param_names(node, 2), (std::vector<std::string>{"provider", "provider_drafts"}));
    EXPECT_EQ(node["params"][0]["label"], "API Provider");
    EXPECT_EQ(node["params"][0]["default"], "fal");
    EXPECT_EQ(node["params"][1]["hidden"], true);
    EXPECT_EQ(node["category"], row.category);
    EXPECT_EQ(node["palette_hidden"], false);
    EXPECT_EQ(node["paid"], true);
    EXPECT_EQ(node["behavior"], "expand");
    // A unified node has no fixed secret. The key it needs follows from the value of the parameter
    // named in `required_secret_param`, looked up in `required_secret_values`.
    EXPECT_EQ(node["required_secret"], "");
    EXPECT_EQ(node["required_secret_param"], "provider");
    EXPECT_EQ(node["required_secret_values"], row.video ? video_keys : image_keys);
    EXPECT_EQ(node["required_capabilities"], row.video ? Json::array({"ffmpeg"}) : Json::array());
    EXPECT_EQ(node["manual_only"], row.video);
    EXPECT_EQ(node["slow"], row.video);
    // Read from the registry in process rather than from the HTTP answer: image nodes work on up
    // to 8 items at once, video nodes on 1.
    EXPECT_EQ(unified_service().app->state().registry->get(row.type)->fields().parallel_items, row.video ? 1 : 8);
  }
  EXPECT_EQ(param_names(nodes["text_to_video"], 3)[2], "main_model");
  // The nodes for a single video provider stay published although the palette hides them. If one
  // were missing, the map would yield null here and the comparison with true would fail.
  for (const char* hidden : {"video_fal_text_to_video", "video_fal_image_to_video", "video_byteplus_text_to_video",
                             "video_byteplus_image_to_video"}) {
    EXPECT_EQ(nodes[hidden]["palette_hidden"], true) << hidden;
    EXPECT_EQ(nodes[hidden]["manual_only"], true) << hidden;
    EXPECT_EQ(nodes[hidden]["required_capabilities"], Json::array({"ffmpeg"})) << hidden;
  }
  EXPECT_EQ(nodes["video_byteplus_image_to_video"]["required_secret"], "byteplus_api_key");
  EXPECT_EQ(nodes["generate_3d"]["required_secret"], "fal_api_key");
  EXPECT_EQ(nodes["generate_3d"]["manual_only"], true);
  // An empty array is expected, not a missing field: null does not compare equal to it. The 3D
  // node is manual-only like the video nodes, but does not ask for ffmpeg.
  EXPECT_EQ(nodes["generate_3d"]["required_capabilities"], Json::array());
  EXPECT_EQ(nodes["model3d_viewer"]["required_secret"], "");
  EXPECT_EQ(nodes["model3d_viewer"]["paid"], false);
  EXPECT_EQ(nodes["video_fal_upscale"]["required_capabilities"], Json::array({"ffmpeg"}));
  EXPECT_EQ(nodes["text_agent"]["required_secret_param"], "provider");
  EXPECT_EQ(nodes["text_agent"]["required_secret_values"]["anthropic"], "anthropic_api_key");
  EXPECT_EQ(nodes["text_agent"]["palette_hidden"], false);
}

// Posts single nodes to the estimate route, first ones that have a price and then ones that must
// be refused, and finally checks that the refusals queued no job.
TEST(UnifiedNodeRoutes, NodeEstimates) {
  struct Case {
    const char* body;
    const char* total;
  };
  // Some totals show a rule at work. Nine images asked of gemini are priced as four, 4 x 0.067 =
  // 0.268. Five seconds of kling-o3-pro cost 0.56 with audio turned off and 0.70 where the setting
  // is left out. A text agent that already holds a cached result costs nothing.
  const Case cases[] = {
      {R"({"node_id": "n", "node_type": "text_to_image", "params": {"provider": "gemini", "model": "gemini-3.1-flash-image", "num_images": 9}})",
       "0.268000"},
      {R"({"node_id": "n", "node_type": "text_to_image", "params": {"provider": "recraft", "model": "recraftv4_1", "num_images": 9}})",
       "0.210000"},
      {R"({"node_id": "n", "node_type": "image_to_image", "params": {"provider": "krea", "model": "nano-banana-2"}})",
       "0.040000"},
      // The default model is a registry model without a Krea route.
      {R"({"node_id": "n", "node_type": "text_to_video", "params": {"model": "kling-o3-pro", "generate_audio": false, "duration": 5}})",
       "0.560000"},
      {R"({"node_id": "n", "node_type": "image_to_video", "params": {"provider": "byteplus", "model": "seedance-2", "duration": 4}})",
       "0.268884"},
      // An older saved form: the family in `provider` moves to `main_model`.
      {R"({"node_id": "n", "node_type": "text_to_video", "params": {"provider": "kling", "model": "kling-o3-pro", "duration": 5}})",
       "0.700000"},
      {R"({"node_id": "n", "node_type": "video_fal_upscale", "params": {"output_megapixels": 12.5}})", "0.010000"},
      {R"({"node_id": "n", "node_type": "video_fal_frame_interpolation", "params": {"compute_seconds": 100}})",
       "0.130000"},
      {R"({"node_id": "n", "node_type": "generate_3d",
           "params": {"model": "hunyuan3d-v3.1-pro", "hunyuan_enable_pbr": true, "face_count": 600000}})",
       "0.675000"},
      {R"({"node_id": "n", "node_type": "text_agent",
           "params": {"provider": "anthropic", "anthropic_model": "claude-fable-5", "max_output_tokens": 128000}})",
       "6.420000"},
      {R"({"node_id": "n", "node_type": "text_agent", "params": {"cached_text_result": "kept"}})", "0.000000"},
  };
  for (const auto& c : cases) {
    const Answer answer = unified_service().post("/api/node/estimate", core::parse_json(c.body));
    EXPECT_EQ(answer.status, 200) << c.body << answer.body.dump();
    // The body and the answer are printed on failure because the rows have no names of their own.
    EXPECT_EQ(answer.body["total_usd"], c.total) << c.body << answer.body.dump();
  }

  // Read after the priced cases, so the comparison at the end covers the refusals alone. A count
  // relative to this one also allows for jobs queued by other tests on the shared service.
  const std::size_t before = unified_service().queued();
  struct Refusal {
    const char* body;
    const char* detail;
  };
  const Refusal refusals[] = {
      // A provider outside the choices fails the schema first.
      {R"({"node_id": "n", "node_type": "text_to_image", "params": {"provider": "midjourney"}})", "provider"},
      // The packaged registry lists the default model without a Krea or Gemini route.
      {R"({"node_id": "n", "node_type": "image_to_image", "params": {"provider": "krea"}})",
       "gpt-image-2.5-sunburst is not available through this API provider."},
      {R"({"node_id": "n", "node_type": "text_to_image", "params": {"provider": "gemini"}})",
       "gpt-image-2.5-sunburst is not available through this API provider."},
      {R"({"node_id": "n", "node_type": "text_to_video", "params": {"model": "sora-2"}})", "Sora API end of life"},
      {R"({"node_id": "n", "node_type": "video_fal_text_to_video", "params": {"model": "sora-2-pro"}})",
       "Sora API end of life"},
      {R"({"node_id": "n", "node_type": "text_to_video", "params": {"provider": "byteplus", "model": "seedance-2.5"}})",
       "Unsupported direct Seedance model."},
      {R"({"node_id": "n", "node_type": "text_to_video", "params": {"provider": "byteplus", "model": "seedance-2", "duration": 30}})",
       "Invalid BytePlus estimate settings."},
      {R"({"node_id": "n", "node_type": "text_to_video", "params": {"provider": "fal", "model": "seedance-2"}})",
       "seedance-2 is not available through this video API provider."},
      {R"({"node_id": "n", "node_type": "generate_3d", "params": {"model": "tripo-h3.1", "tripo_texture_quality": "ultra"}})",
       ""},
      {R"({"node_id": "n", "node_type": "video_fal_upscale", "params": {}})", ""},
  };
  for (const auto& r : refusals) {
    const Answer answer = unified_service().post("/api/node/estimate", core::parse_json(r.body));
    EXPECT_EQ(answer.status, 422) << r.body << answer.body.dump();
    // Searches the whole serialized answer, so the text may stand in any field. This lets schema
    // errors and pricing errors, which need not share a layout, use the same check.
    EXPECT_NE(answer.body.dump().find(r.detail), std::string::npos) << r.body << answer.body.dump();
  }
  EXPECT_EQ(unified_service().queued(), before);
}

TEST(UnifiedNodeRoutes, GraphEstimatesDelegateCounts) {
  // Gemini makes at most four images per row; each becomes a row of the Krea
  // Enhance node downstream.
  const Json graph = core::parse_json(R"({"schema_version": 1, "id": "wf_unified", "name": "Unified", "nodes": [
      {"id": "gen", "type": "text_to_image", "params": {"provider": "gemini", "model": "gemini-3.1-flash-image",
       "num_images": 9, "prompt": "a cat"}},
      {"id": "enhance", "type": "image_to_image", "params": {"provider": "krea", "model": "nano-banana-2"}}],
    "edges": [{"source": "gen", "sourceHandle": "image", "target": "enhance", "targetHandle": "image"}]})");
  const Answer answer = unified_service().post("/api/graph/estimate", graph);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  // The gen node costs 4 x 0.067 = 0.268 and the enhance node 4 x 0.04 = 0.16, together 0.428.
  // Passing the requested nine on to the second node instead of the four really made would give
  // 0.628.
  EXPECT_EQ(answer.body["total_usd"], "0.428000") << answer.body.dump();
  // Indexed by node id so that the check does not rely on the order of the paid nodes.
  std::map<std::string, Json> paid;
  for (const auto& node : answer.body["paid_nodes"]) paid[node.value("node_id", "")] = node;
  EXPECT_EQ(paid["enhance"]["item_count"], 4) << answer.body.dump();

  // An unpriceable unified node makes the graph unpriceable.
  Json refused = graph;
  // Changes the second node only; the first can still be priced. The expected 422 shows that the
  // route refuses the whole graph instead of returning a total that silently omits a node.
  refused["nodes"][1]["params"]["model"] = "gpt-image-2";
  EXPECT_EQ(unified_service().post("/api/graph/estimate", refused).status, 422);
}

TEST(UnifiedNodeRoutes, ManualOnlyThreeDIsLeftOutWithoutATarget) {
  const Json graph = core::parse_json(R"({"schema_version": 1, "id": "wf_3d", "name": "3D", "nodes": [
      {"id": "mesh", "type": "generate_3d", "params": {"model": "meshy-6", "prompt": "a chair"}}], "edges": []})");
  const Answer untargeted = unified_service().post("/api/graph/estimate", graph);
  ASSERT_EQ(untargeted.status, 200) << untargeted.body.dump();
  // The request succeeds with a zero total, so leaving the node out is not treated as an error.
  EXPECT_EQ(untargeted.body["total_usd"], "0.000000") << untargeted.body.dump();
  // Targeted, the run prices it (and asks for paid confirmation).
  const Answer targeted = unified_service().post("/api/run", graph, {{"x-tessary-stop-at", "mesh"}});
  // The header names the node to stop at, which makes the manual-only node part of the run.
  // Without the confirmation header the answer is 402, and it carries the estimate the user would
  // have to accept.
  EXPECT_EQ(targeted.status, 402) << targeted.body.dump();
  EXPECT_EQ(targeted.body["estimate"]["total_usd"], "0.800000") << targeted.body.dump();
}

TEST(UnifiedNodeRoutes, ConfirmedUnifiedRunReachesTheStandIn) {
  const Json graph = core::parse_json(R"({"schema_version": 1, "id": "wf_unified_run", "name": "Run", "nodes": [
      {"id": "gen", "type": "text_to_image", "params": {"provider": "fal", "model": "nano-banana-2", "resolution": "1K",
       "prompt": "a lighthouse"}}], "edges": []})");
  const Answer run = unified_service().post("/api/run", graph, {{"x-tessary-paid-confirmed", "true"}});
  ASSERT_EQ(run.status, 200) << run.body.dump();
  const std::string job_id = run.body["job_id"];
  // Waits for the job before looking at its record, since the run route answers with an id while
  // the work may still be going on.
  const Json record = unified_service().app->state().jobs.load()->wait(job_id, 30.0);
  EXPECT_EQ(record["spend_usd"], 0.0) << record.dump();
  EXPECT_NE(record["status"], "done") << record.dump();
  auto stream = unified_service().app->state().jobs.load()->events(job_id);
  bool submitted = false;
  bool item_failed = false;
  // Reads the job's events until the stream has no more. The flags accumulate, so the position of
  // an event in the stream does not matter.
  while (auto event = stream.next()) {
    const std::string text = event->to_public().dump();
    submitted = submitted || event->kind() == "submitted";
    // Either message counts as the expected failure, so the test holds whether the missing key or
    // the missing prompt connection is noticed first.
    item_failed = item_failed || (text.find("FAL API key is missing. Add it in Settings.") != std::string::npos ||
                                  text.find("Connect a Prompt node with text.") != std::string::npos);
  }
  // Together with the zero spend above, this shows that the item failed before a "submitted" event
  // was emitted for it.
  EXPECT_FALSE(submitted);
  EXPECT_TRUE(item_failed);
  // Nothing was cached: the item is still priced.
  const Answer estimate = unified_service().post("/api/graph/estimate", graph);
  ASSERT_EQ(estimate.status, 200) << estimate.body.dump();
  EXPECT_EQ(estimate.body["total_usd"], "0.080000");
}

}  // namespace
}  // namespace tessary::server
