// The cloud image node declarations on the real service: what GET /api/nodes
// publishes for each, their prices through POST /api/node/estimate (single
// and batch), refusals that queue nothing, and a confirmed run that reaches
// a provider stand-in: the item fails before anything is submitted, nothing
// is spent and the next estimate still prices it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/app_on_loopback.hpp"
#include "support/json_http.hpp"
#include "support/loopback_client.hpp"
#include "support/node_schema_copy.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

using Answer = test::JsonAnswer;

// The packaged application with its real job worker and a budget of 5 with a
// small minimum-spend threshold.
class ProviderService : public test::AppOnLoopback {
 public:
  // The saved config is built from a default-constructed TessaryConfig, not from what the store
  // already holds, so settings other than these two are at their defaults in these tests. Both
  // amounts are parsed from text, which keeps 0.01 an exact decimal instead of the nearest binary
  // fraction.
  ProviderService() : AppOnLoopback("provider-nodes") {
    app->state().config_store->save(settings::TessaryConfig().with_changes([&](settings::SettingValues& v) {
      v.budget_ceiling = core::Decimal::parse("5");
      v.minimum_spend_threshold = core::Decimal::parse("0.01");
    }));
  }
};

// The function-local static starts the application on the first call and keeps that one instance
// until the process exits. Tests here therefore share its job queue and session spend, so a check
// on them must either compare with a count taken earlier or hold whatever the other tests did.
ProviderService& service() {
  static ProviderService instance;
  return instance;
}

// Keeps the order of the list, so callers compare order as well as content. An item without a name
// gives an empty string, which shows up as a mismatch in the comparison instead of an exception.
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value("name", ""));
  return out;
}

// Returns a pointer into the node's own params array, so the node must outlive the result; nullptr
// means no parameter has that name. Both lookups go through const references, where the JSON
// library requires the key to exist: the node needs "params" and its entries need "name".
const Json* param_named(const Json& node, const std::string& name) {
  for (const auto& param : node["params"]) {
    if (param["name"] == name) return &param;
  }
  return nullptr;
}

// The whole answer, byte for byte: the kept schema of the built-in types,
// then the plug-in fields (the packaged application loads no plug-in here).
TEST(ProviderNodeRoutes, NodesAnswerIsTheKeptSchemaByteForByte) {
  // The digests are taken out of the live answer before the comparison, so the kept copy does not
  // depend on them. The rest must match exactly, including key order and spacing.
  const test::HttpAnswer answer = test::answer_of(test::loopback_client(service().port).Get("/api/nodes"));
  ASSERT_EQ(answer.status, 200);
  std::string expected = test::kept_copy(test::PUBLIC_NODE_SCHEMA_COPY);
  // Checked before the cut below, which removes two characters whatever they are. Dropping the
  // closing brace and the newline reopens the object: a copy ending in ]} and a newline becomes
  // one ending in ], and the plug-in fields and a new brace follow.
  ASSERT_TRUE(expected.ends_with("}\n"));
  expected.resize(expected.size() - 2);
  // The directory differs between runs, so it is read from the running application. Writing it
  // through the JSON serializer quotes and escapes it, which matters for a path holding
  // backslashes.
  expected += ",\"plugin_directory\":" + core::to_compact_json(service().app->state().paths->plugins.string()) +
              ",\"plugin_reload\":\"restart_required\",\"plugin_errors\":[]}";
  test::expect_same_text(test::without_code_digests(answer.body), expected, "GET /api/nodes");
}

// Indexes the published nodes by type, compares one table row per cloud node, then checks single
// parameters that the table does not hold. Nodes outside the table are ignored here.
TEST(ProviderNodeRoutes, PublishedDeclarations) {
  const Answer answer = service().get("/api/nodes");
  ASSERT_EQ(answer.status, 200);
  std::map<std::string, Json> nodes;
  // Copies each node under its type. If a type were published twice, the later one would replace
  // the earlier without notice, so this test does not detect duplicates.
  for (const auto& node : answer.body["nodes"]) nodes[node["type"]] = node;

  // The rows are filled by position, so the field order here must match the initializers below.
  // The three adjacent flags are easy to swap: generative, slow, hidden. All members but parallel
  // are compared with the published JSON.
  struct Row {
    const char* type;
    const char* label;
    const char* category;
    const char* behavior;
    const char* version;
    bool generative, slow, hidden;
    const char* secret;
    std::int64_t parallel;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };
  // Shared by the two rows with exactly these inputs, seedream_image_to_image and skin_gemini.
  const std::vector<std::string> cloud = {"image", "reference", "prompt"};
  const std::vector<Row> rows = {
      {"image_expand",
       "Image Expand, FAL",
       "Transform",
       "map",
       "1",
       true,
       false,
       false,
       "fal_api_key",
       8,
       {"image"},
       {"image"}},
      {"fal_sam3_mask",
       "Guided Selection Mask, FAL SAM 3",
       "Mask",
       "expand",
       "2",
       false,
       true,
       false,
       "fal_api_key",
       1,
       {"image", "prompt"},
       {"image"}},
      {"magnific_upscale",
       "Magnific Upscale",
       "Upscale",
       "map",
       "1",
       true,
       true,
       false,
       "magnific_api_key",
       1,
       {"image", "prompt"},
       {"image"}},
      {"skin_fal",
       "Image to Image, FAL",
       "Generate Edits",
       "expand",
       "15",
       true,
       false,
       true,
       "fal_api_key",
       8,
       {"image", "reference", "prompt", "mask", "lora"},
       {"image"}},
      {"fal_text_to_image",
       "Text to Image, FAL",
       "Generate Edits",
       "expand",
       "12",
       true,
       false,
       true,
       "fal_api_key",
       8,
       {"prompt", "reference", "lora"},
       {"image"}},
      {"seedream_image_to_image",
       "Image to Image, Seedream",
       "Generate Edits",
       "expand",
       "1",
       true,
       false,
       true,
       "fal_api_key",
       8,
       cloud,
       {"image"}},
      {"seedream_text_to_image",
       "Text to Image, Seedream",
       "Generate Edits",
       "expand",
       "1",
       true,
       false,
       true,
       "fal_api_key",
       8,
       {"prompt"},
       {"image"}},
      {"skin_openai",
       "Image to Image, ChatGPT",
       "Generate Edits",
       "map",
       "6",
       true,
       false,
       true,
       "openai_api_key",
       8,
       {"image", "reference", "prompt", "mask"},
       {"image"}},
      {"openai_text_to_image",
       "Text to Image, ChatGPT",
       "Generate Edits",
       "expand",
       "3",
       true,
       false,
       true,
       "openai_api_key",
       8,
       {"prompt"},
       {"image"}},
      {"skin_gemini",
       "Image to Image, Gemini",
       "Generate Edits",
       "map",
       "5",
       true,
       false,
       true,
       "gemini_api_key",
       8,
       cloud,
       {"image"}},
      {"gemini_text_to_image",
       "Text to Image, Gemini",
       "Generate Edits",
       "expand",
       "1",
       true,
       false,
       true,
       "gemini_api_key",
       8,
       {"prompt"},
       {"image"}},
      {"recraft_text_to_image",
       "Text to Image, Recraft",
       "Generate Edits",
       "expand",
       "2",
       true,
       false,
       true,
       "recraft_api_key",
       8,
       {"prompt"},
       {"image"}},
      {"recraft_image_to_image",
       "Image to Image, Recraft",
       "Generate Edits",
       "expand",
       "2",
       true,
       false,
       true,
       "recraft_api_key",
       8,
       {"image", "prompt"},
       {"image"}},
      {"skin_krea",
       "Image to Image, Krea Enhance",
       "Generate Edits",
       "map",
       "2",
       true,
       false,
       true,
       "krea_api_key",
       8,
       {"image", "prompt"},
       {"image"}},
      {"krea_text_to_image",
       "Text to Image, Krea",
       "Generate Edits",
       "expand",
       "1",
       true,
       true,
       true,
       "krea_api_key",
       1,
       {"prompt", "reference"},
       {"image"}},
  };
  for (const auto& row : rows) {
    // Must stop the test when the type is missing, because the map lookup on the next line would
    // otherwise insert a null node and the checks after it would run on that.
    ASSERT_TRUE(nodes.contains(row.type)) << row.type;
    const Json& node = nodes[row.type];
    EXPECT_EQ(node["label"], row.label) << row.type;
    EXPECT_EQ(node["category"], row.category) << row.type;
    EXPECT_EQ(node["behavior"], row.behavior) << row.type;
    EXPECT_EQ(node["version"], row.version) << row.type;
    // Paid and cacheable hold for every row, so they are fixed here and not in the table.
    EXPECT_EQ(node["paid"], true) << row.type;
    EXPECT_EQ(node["cacheable"], true) << row.type;
    EXPECT_EQ(node["generative"], row.generative) << row.type;
    EXPECT_EQ(node["slow"], row.slow) << row.type;
    EXPECT_EQ(node["palette_hidden"], row.hidden) << row.type;
    EXPECT_EQ(node["required_secret"], row.secret) << row.type;
    EXPECT_EQ(node["required_capabilities"], Json::array()) << row.type;
    EXPECT_EQ(names_of(node["inputs"]), row.inputs) << row.type;
    EXPECT_EQ(names_of(node["outputs"]), row.outputs) << row.type;
    // The parallel limit is read from the registry inside the process, not from the answer. In
    // this table the slow nodes have a limit of 1 and the others 8, so a row that changes one
    // value probably needs a look at the other.
    EXPECT_EQ(service().app->state().registry->get(row.type)->fields().parallel_items, row.parallel) << row.type;
  }

  // Defaults and choices that differ between sibling nodes.
  EXPECT_EQ((*param_named(nodes["openai_text_to_image"], "size"))["default"], "3840x2160");
  // The editing node leaves the size at auto, while its text-only sibling above names a fixed
  // size. The aspect ratio of skin_gemini also defaults to auto.
  EXPECT_EQ((*param_named(nodes["skin_openai"], "size"))["default"], "auto");
  EXPECT_EQ((*param_named(nodes["gemini_text_to_image"], "aspect_ratio"))["choices"][0], "1:1");
  EXPECT_EQ((*param_named(nodes["skin_gemini"], "aspect_ratio"))["default"], "auto");
  EXPECT_EQ((*param_named(nodes["recraft_image_to_image"], "model"))["choices"], Json::array({"recraftv3"}));
  // The two FAL nodes share parameter names but not defaults: text to image starts at 1K and low
  // quality, image to image at 2K and high. Merging their declarations would break one side of
  // these pairs.
  EXPECT_EQ((*param_named(nodes["fal_text_to_image"], "resolution"))["default"], "1K");
  EXPECT_EQ((*param_named(nodes["skin_fal"], "resolution"))["default"], "2K");
  EXPECT_EQ((*param_named(nodes["fal_text_to_image"], "quality"))["default"], "low");
  EXPECT_EQ((*param_named(nodes["skin_fal"], "quality"))["default"], "high");
  EXPECT_EQ((*param_named(nodes["skin_fal"], "aspect_ratio"))["default"], "3:4");
  // Compares the whole array, so a choice that is added, removed or moved fails the check.
  EXPECT_EQ((*param_named(nodes["skin_fal"], "seedream_image_size"))["choices"],
            Json::array({"square_hd", "square", "portrait_4_3", "landscape_4_3", "portrait_16_9", "landscape_16_9",
                         "auto", "auto_1K", "auto_2K", "auto_3K", "auto_4K"}));
  EXPECT_EQ((*param_named(nodes["skin_openai"], "model"))["choices"],
            Json::array({"gpt-image-2", "gpt-image-2.5-flare", "gpt-image-2.5-sunburst", "gpt-image-1.5", "gpt-image-1",
                         "gpt-image-1-mini"}));
  // Saved endpoint aliases validate but cannot be picked.
  const Json& fal_model = *param_named(nodes["skin_fal"], "model");
  // The default is not among the aliases checked next only by count and first entry; those two
  // checks notice a changed length or a new head, but not a reordering further down.
  EXPECT_EQ(fal_model["default"], "gpt-image-2.5-sunburst");
  EXPECT_EQ(fal_model["disabled_choices"].size(), 16u);
  EXPECT_EQ(fal_model["disabled_choices"][0], "fal-ai/bytedance/seedream/v5/pro/edit");
  // Capacities: extended edit models, fixed rows, and null for no limit.
  const Json& capacities = nodes["skin_fal"]["reference_capacities"];
  EXPECT_EQ(capacities["fal-ai/flux-2-pro/edit"], 8);
  // Null and 0 are different answers: this model has no limit, while the next one has a capacity
  // of zero. Code that treats null as zero would turn the first into the second.
  EXPECT_EQ(capacities["fal-ai/qwen-image-edit-2511"], nullptr);
  EXPECT_EQ(capacities["joyai-image-edit"], 0);
  EXPECT_EQ(capacities["nano-banana-2.1"], 13);
  EXPECT_EQ(capacities["ideogram-v3"], 3);
  EXPECT_EQ(capacities["seedream-v4"], 9);
  // The Seedream editing node publishes the same full table as skin_fal, including models of other
  // families. Its text-only sibling, which has no reference input, publishes an empty object and
  // not null.
  EXPECT_EQ(nodes["seedream_image_to_image"]["reference_capacities"], capacities);
  EXPECT_EQ(nodes["seedream_text_to_image"]["reference_capacities"], Json::object());
  // The profile widening added the reviewed fields.
  EXPECT_NE(param_named(nodes["skin_fal"], "rendering_speed"), nullptr);
  EXPECT_NE(param_named(nodes["fal_text_to_image"], "reasoning_level"), nullptr);
}

// Prices each case alone, then sends the same bodies as one batch and expects identical totals, so
// the two paths cannot drift apart. Totals are text with six decimals. The krea-2-turbo-open case
// gives 0.016777 for two images; an odd last digit cannot come from doubling a price already
// rounded to six places.
TEST(ProviderNodeRoutes, EstimatesSingleAndBatch) {
  struct Case {
    const char* body;
    const char* total;
  };
  const Case cases[] = {
      {R"({"node_id": "n", "node_type": "openai_text_to_image",
           "params": {"model": "gpt-image-2", "quality": "high", "size": "3840x2160", "num_images": 2}})",
       "2.610352"},
      {R"({"node_id": "n", "node_type": "seedream_image_to_image",
           "params": {"model": "seedream-v5-pro", "seedream_image_size": "auto_1K", "num_images": 2}})",
       "0.216000"},
      {R"({"node_id": "n", "node_type": "skin_fal",
           "params": {"model": "fal-ai/flux-2-pro/edit", "resolution": "4K", "aspect_ratio": "9:16"}})",
       "0.240000"},
      {R"({"node_id": "n", "node_type": "magnific_upscale", "params": {"scale_factor": "16x"}})", "12.800000"},
      {R"({"node_id": "n", "node_type": "fal_text_to_image",
           "params": {"model": "krea-2-turbo-open", "num_images": 2}})",
       "0.016777"},
      {R"({"node_id": "n", "node_type": "skin_fal", "params": {"model": "fal-ai/bytedance/seedream/v4/edit"}})",
       "0.030000"},
  };
  Json batch = Json::object({{"items", Json::array()}});
  for (const auto& c : cases) {
    // A failed check here does not end the loop, so the batch still receives every case and its
    // index i keeps matching cases[i] below.
    const Answer answer = service().post("/api/node/estimate", core::parse_json(c.body));
    EXPECT_EQ(answer.status, 200) << c.body << answer.body.dump();
    EXPECT_EQ(answer.body["total_usd"], c.total) << c.body;
    batch["items"].push_back(core::parse_json(c.body));
  }
  // The outer status covers the batch request as a whole; each item carries its own status and
  // body, in the order sent. The assertion stops the test before the loop indexes into an answer
  // of another shape.
  const Answer all = service().post("/api/node/estimate?batch=1", batch);
  ASSERT_EQ(all.status, 200);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(all.body["items"][i]["status"], 200) << i;
    EXPECT_EQ(all.body["items"][i]["body"]["total_usd"], cases[i].total) << i;
  }

  // Prices that cannot be given, and values outside the schema, are refused
  // without anything queued.
  const std::size_t before = service().queued();
  // Unpriced models and bad values get the same status and code, so these checks alone do not tell
  // which reason applied.
  for (
      const char* body : {
          R"({"node_id": "n", "node_type": "skin_fal", "params": {"model": "fal-ai/qwen-image-2/edit"}})",
          R"({"node_id": "n", "node_type": "skin_fal", "params": {"model": "gpt-image-2.5-flare", "quality": "ultra"}})",
          R"({"node_id": "n", "node_type": "skin_fal", "params": {"num_images": 40}})",
          R"({"node_id": "n", "node_type": "openai_text_to_image", "params": {"size": "999x999"}})",
      }) {
    const Answer answer = service().post("/api/node/estimate", core::parse_json(body));
    EXPECT_EQ(answer.status, 422) << body << answer.body.dump();
    EXPECT_EQ(answer.body["code"], "invalid_node_estimate") << body;
  }
  // Sends the first refused body again to read its detail text, the part that does name the
  // reason. A missing detail becomes an empty string and fails the search.
  const Answer qwen = service().post(
      "/api/node/estimate",
      core::parse_json(
          R"({"node_id": "n", "node_type": "skin_fal", "params": {"model": "fal-ai/qwen-image-2/edit"}})"));
  EXPECT_NE(qwen.body.value("detail", "").find("FAL has deprecated Qwen Image 2 Edit."), std::string::npos)
      << qwen.body;
  // Taken after the extra request too, and compared with the earlier count instead of zero because
  // the service is shared.
  EXPECT_EQ(service().queued(), before);
}

// Sends one paid graph twice, first without and then with the confirmation header, waits for the
// job, and reads its record, its events and the session total. The final estimate has to come
// after the run, since it shows what the run left behind.
TEST(ProviderNodeRoutes, ConfirmedRunReachesTheStandInAndSpendsNothing) {
  // The graph has no edges, so the node's prompt input is unconnected. The run can therefore fail
  // for that reason as well as for a missing key.
  const Json graph = core::parse_json(R"({"schema_version": 1, "id": "wf_stand_in", "name": "Stand-in", "nodes": [
      {"id": "gen", "type": "fal_text_to_image", "params": {"model": "nano-banana-2", "resolution": "1K"}}], "edges": []})");
  const Answer unconfirmed = service().post("/api/run", graph);
  EXPECT_EQ(unconfirmed.status, 402) << unconfirmed.body.dump();

  // The same graph passes once the header is present. The job id is needed by everything below,
  // hence the assertion.
  const Answer run = service().post("/api/run", graph, {{"x-tessary-paid-confirmed", "true"}});
  ASSERT_EQ(run.status, 200) << run.body.dump();
  const std::string job_id = run.body["job_id"];
  const Json record = service().app->state().jobs.load()->wait(job_id, 30.0);
  // The record holds the spend as a number, unlike the estimates, whose totals are text. The
  // status check below only rules out "done" and does not fix which failure status is used.
  EXPECT_EQ(record["spend_usd"], 0.0) << record.dump();
  EXPECT_NE(record["status"], "done") << record.dump();

  // The stream is opened after the wait, so finding the message relies on it replaying events from
  // before it was opened. The loop runs until next() yields nothing, and both flags stay set once
  // an event has set them.
  auto stream = service().app->state().jobs.load()->events(job_id);
  bool submitted = false;
  bool failed_with_message = false;
  while (auto event = stream.next()) {
    const std::string text = event->to_public().dump();
    submitted = submitted || event->kind() == "submitted";
    // Searches the whole serialized event, so the message may sit in any field. Either text is
    // accepted because the test does not fix whether the key or the prompt is checked first.
    failed_with_message =
        failed_with_message || (text.find("FAL API key is missing. Add it in Settings.") != std::string::npos ||
                                text.find("Connect a Prompt node with text.") != std::string::npos);
  }
  EXPECT_FALSE(submitted);
  EXPECT_TRUE(failed_with_message);
  // This total belongs to the session and not to the job, so it also requires that no other test
  // on the shared service has spent anything.
  EXPECT_EQ(service().app->state().jobs.load()->session_spend_usd(), 0.0);

  // Nothing was cached: the next estimate still prices the item.
  const Answer estimate = service().post("/api/graph/estimate", graph);
  ASSERT_EQ(estimate.status, 200) << estimate.body.dump();
  // The price of 0.08 lies between the 0.01 threshold and the ceiling of 5 that the fixture saves.
  EXPECT_EQ(estimate.body["total_usd"], "0.080000");
}

}  // namespace
}  // namespace tessary::server
