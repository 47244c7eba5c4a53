// The managed plan pricing recomputed from the node, side by side in the
// same run with the work it stands on:
// - the settings and tier of every image family and the video operations for
//   10,000 parameter objects against parsing the JSON texts of those objects
//   with the project's reader; goal at most 1x;
// - the first resolution of an OpenAI image profile (both files read, the
//   digest, the parse, the agreement with the registry, the bindings and the
//   node types) against SHA-256 plus a parse of the same bytes; goal 1.3x;
// - the first use of the 3D settings contract (read, parse, the rules of one
//   model) against a parse of the same bytes; goal 1.2x.
// The documents sit on a real disk (bench::disk_root()). Prints each ratio
// beside its goal.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "managed/managed_3d_settings.hpp"
#include "managed/managed_image_settings.hpp"
#include "managed/managed_video_settings.hpp"
#include "managed/openai_image_profiles.hpp"
#include "managed/operation_bindings.hpp"
#include "bench_support.hpp"
#include "core/digest.hpp"
#include "graph/node_registry.hpp"
#include "storage/packaged_contracts.hpp"
#include "support/executor_test_support.hpp"
#include "support/provider_models_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using core::Json;

// -- Settings and tiers of 10,000 parameter objects

struct Template {
  // The first two names are handed to the managed pricing calls as they stand. Neither may be
  // null, because the first character of operation is read without a check.
  const char* model;
  const char* operation;  // empty for image families
  // Used as an fmt format string, so the JSON's own braces are doubled. The nano-banana row with
  // 13 becomes {"num_images": 2, "seed": 13, "system_prompt": "warm light"}. A single brace added
  // by mistake would be taken for a placeholder.
  const char* params;     // with {} for a varying whole number
  // Number of inputs given to the image tier. The video path never reads it, so video rows carry
  // 0.
  std::int64_t inputs;
};

// Built once and never changed afterwards, which matters because Objects keeps pointers to these
// rows. Ten rows are image families and the last two are video operations.
const std::vector<Template>& templates() {
  static const std::vector<Template> table = {
      {"gpt-image-2", "", R"({{"aspect_ratio": "16:9", "resolution": "2K", "quality": "high", "seed": {}}})", 3},
      {"nano-banana", "", R"({{"num_images": 2, "seed": {}, "system_prompt": "warm light"}})", 1},
      {"gemini-3.1-flash-image", "", R"({{"image_size": "2K", "aspect_ratio": "4:1", "seed": {}}})", 0},
      {"gpt-image-2.5-flare", "",
       R"({{"aspect_ratio": "3:2", "resolution": "2K", "quality": "high", "background": "opaque", "seed": {}}})", 2},
      {"krea-2-large", "", R"({{"style_ids": "a, b, c", "moodboard_id": "m", "seed": {}}})", 1},
      {"krea-2-turbo-open", "", R"({{"krea_open_image_size": "landscape_16_9", "seed": {}}})", 0},
      {"recraft-v2", "", R"({{"recraft_size": "3:2", "recraft_style": "realistic_image", "seed": {}}})", 0},
      {"nano-banana-2", "", R"({{"resolution": "2K", "thinking_level": "high", "seed": {}, "aspect_ratio": "16:9"}})", 2},
      {"recraft-v4", "", R"({{"recraft_colors": "#fff, #000", "recraft_background_color": "#123456", "seed": {}}})", 0},
      {"seedream-v4", "", R"({{"seedream_image_size": "square_hd", "seed": {}, "num_images": 3}})", 2},
      {"seedance-2", "fal_seedance_2_text_to_video_v4",
       R"({{"duration": {}, "resolution": "720p", "aspect_ratio": "16:9"}})", 0},
      {"kling-v3-pro", "fal_kling_v3_pro_text_v1", R"({{"duration": 5, "guidance": 0.7, "seed": {}}})", 0},
  };
  return table;
}

// Holds three parallel vectors: index i is the same object as JSON text, as parsed parameters and
// as the row it came from. Everything is prepared here so that neither side of the benchmark pays
// for formatting.
struct Objects {
  Objects() {
    for (int i = 0; i < 10'000; ++i) {
      // Rows are dealt out in turn: i = 13 takes row 1, nano-banana. 10,000 is 833 full turns of
      // 12 plus 4, so the first four rows get 834 objects and the others 833.
      const Template& t = templates()[static_cast<std::size_t>(i) % templates().size()];
      const int varying = t.operation[0] != '\0' && std::string_view(t.model) == "seedance-2" ? 4 + i % 12 : i;
      // fmt::runtime is needed because the format string comes from a table, so fmt cannot check
      // it at compile time.
      texts.push_back(fmt::format(fmt::runtime(t.params), varying));
      // Made from the text just appended, so it must follow that push. This keeps both sides of
      // the comparison on the same objects.
      params.push_back(test::params_of(texts.back()));
      rows.push_back(&t);
    }
  }
  std::vector<std::string> texts;
  std::vector<core::Mapping> params;
  std::vector<const Template*> rows;
};

// Prices one object in two steps: the parameters become a settings document, and the tier is then
// read from that document, not from the raw parameters. An empty operation selects the image
// calls, anything else the video calls.
std::string settings_and_tier(const providers::ProviderModels& models, const Template& t,
                              const core::Mapping& params) {
  if (t.operation[0] == '\0') {
    const Json settings = managed::native_image_settings(*models.gpt_image25, t.model, params);
    return managed::native_image_settings_tier(t.model, settings, t.inputs);
  }
  const Json settings = managed::native_video_settings_for_operation(*models.byteplus, t.operation, t.model, params);
  // The video tier is optional. Having none becomes an empty string, so both branches return the
  // same type.
  return managed::native_video_settings_tier_for_operation(*models.byteplus, t.operation, t.model, settings).value_or("");
}

// Carries the result from the benchmark to main, which has no other access to it. It stays 0 until
// the benchmark has run. The library may call a benchmark several times while it settles the
// iteration count, and the last call's value remains.
double& settings_ratio() {
  static double value = 0;
  return value;
}

void BM_SettingsAndTiersVsParse(benchmark::State& state) {
  // Static because the library can enter this function more than once. The 10,000 objects are
  // built on the first entry, before the timed loop starts.
  static const Objects objects;
  const auto models = test::packaged_provider_models();
  bench::PairTimer timer;
  for (auto _ : state) {
    // The first callable is our work and the second the reference. Swapping them would turn the
    // printed ratio upside down.
    timer.alternate(
        state,
        [&] {
          for (std::size_t i = 0; i < objects.params.size(); ++i) {
            benchmark::DoNotOptimize(settings_and_tier(*models, *objects.rows[i], objects.params[i]));
          }
        },
        [&] {
          for (const auto& text : objects.texts) benchmark::DoNotOptimize(core::parse_json(text));
        });
  }
  timer.report(state);
  settings_ratio() = timer.ratio();
}
// Each iteration runs both sides, so the library's own clock would add them together.
// UseManualTime makes it report the times handed to the state instead.
BENCHMARK(BM_SettingsAndTiersVsParse)->UseManualTime()->Unit(benchmark::kMillisecond);

// -- First uses of the packaged documents

// A resource folder with a profiles document of 60 operations over 6
// profiles, its bindings and a registry, and a 3D contract of 6 models.
struct Resources {
  // Members are initialised before this body runs, so contracts and bindings_reader receive their
  // paths while the folder has no documents yet. The calls that use them must stay at the end,
  // after the writes.
  Resources() : root(bench::work_folder(bench::disk_root(), "managed-tiers")) {
    const Json registry = Json::parse(R"({"version": 3,
      "models": {"gpt-image-2": {"settings": {"quality": ["low", "medium", "high", "auto"],
                                              "resolution": ["1K", "2K", "4K"]}}},
      "provider_compatibility": {"openai_image": {"output_format": ["png", "jpeg", "webp"],
          "transparent_output_formats": ["png", "webp"], "num_images": {"minimum": 1, "maximum": 10}}}})");
    // Serialised once and kept, because the digest file must match the exact bytes written to
    // disk.
    const std::string registry_text = core::to_compact_json(registry);
    write(root / "web" / storage::IMAGE_MODEL_REGISTRY_FILE, registry_text);
    write(root / "web" / storage::IMAGE_MODEL_REGISTRY_DIGEST_FILE, core::sha256_hex(registry_text));

    Json profiles = Json::object();
    Json sizes = Json::array({"auto"});
    // Adds 1024x1024, 1040x1024 and so on up to 1152x1024, giving ten sizes together with "auto".
    for (int i = 0; i < 9; ++i) sizes.push_back(fmt::format("{}x{}", 1024 + 16 * i, 1024));
    // The six profiles differ only in name. Their values stay within the registry written above:
    // quality leaves out "auto", and num_images runs from 1 to 4 inside the registry's 1 to 10.
    // Keep that true when editing either document, since resolution includes checking that they
    // agree.
    for (int p = 0; p < 6; ++p) {
      profiles[fmt::format("profile_{}", p)] = Json{
          {"operation_schema_version", 1},
          {"settings_models", {"gpt-image-2"}},
          {"resolution_settings_model", "gpt-image-2"},
          {"aspects", {"1:1", "3:2", "2:3"}},
          {"resolutions", {"1K", "2K", "4K"}},
          {"sizes", sizes},
          {"output_format", {"png", "jpeg", "webp"}},
          {"transparent_output_formats", {"png", "webp"}},
          {"model_settings",
           {{"gpt-image-2", {{"quality", {"low", "medium", "high"}}, {"num_images", {{"minimum", 1}, {"maximum", 4}}}}}}},
          {"maximum_input_images", 16}};
    }
    Json operations = Json::object();
    Json bindings = Json::object();
    // Each profile serves ten operations, and even numbers are edits. Operation 7, the one the
    // benchmark resolves, gets profile_1, is not an edit and binds to generate_node. The profile
    // name and the parity feed both documents, so the two describe each operation alike.
    for (int o = 0; o < 60; ++o) {
      const std::string id = fmt::format("openai_image_operation_{}_v2", o);
      const std::string profile = fmt::format("profile_{}", o % 6);
      operations[id] = Json{{"profile_id", profile}, {"operation_schema_version", 1}, {"editing", o % 2 == 0},
                            {"model", "gpt-image-2"}};
      bindings[id] = Json{{"schema_version", 1},
                          {"settings_profile_id", profile},
                          {"bindings", Json::array({{{"definition", o % 2 == 0 ? "edit_node" : "generate_node"},
                                                     {"model", "gpt-image-2"}}})},
                          {"allowed_output_types", {"image"}}};
    }
    // The registry version 3 and the name openai_image repeat what the registry document declares.
    // The text is kept in a member because the reference side hashes and parses these same bytes.
    profile_bytes = core::to_indented_json(Json{{"schema_version", 1},
                                                {"settings_registry_version", 3},
                                                {"personal_key", {{"compatibility_ref", "openai_image"}}},
                                                {"operations", operations},
                                                {"profiles", profiles}});
    write(root / managed::OPENAI_IMAGE_PROFILES_DOCUMENT, profile_bytes);
    write(root / managed::OPENAI_IMAGE_PROFILES_DIGEST, core::sha256_hex(profile_bytes) + "\n");
    write(root / managed::OPERATION_BINDINGS_DOCUMENT,
          core::to_compact_json(Json{{"schema_version", 1}, {"operations", bindings}}));

    Json contract = Json::object();
    for (const char* model : {"meshy-6", "tripo-h3.1", "hunyuan3d-v3.1-pro", "hunyuan3d-v3.1-rapid", "trellis-2",
                              "rodin-v2"}) {
      contract[model] = Json{
          {"prompt", {{"text", true}, {"maximum_bytes", 4096}, {"default", ""}}},
          {"texture", {{"default", true}}},
          {"quality", {{"default", "standard"}, {"choices", {"draft", "standard", "detailed"}}}},
          {"faces", {{"default", 50000}, {"minimum", 1000}, {"maximum", 500000}, {"integer", true}}},
          {"guidance", {{"default", 7.5}, {"minimum", 0}, {"maximum", 10}}},
          {"mode", {{"default", "a"}, {"choices", {"a", "b"}}, {"mapping", {{"old", "a"}}}, {"param", "mode_name"}}}};
    }
    // Kept for the reference side, which parses the same text from memory.
    contract_bytes = core::to_indented_json(contract);
    write(root / managed::MANAGED_3D_SETTINGS_CONTRACT, contract_bytes);

    // Returns a callable that marks a node definition with its image plan. The plan is captured by
    // value because the callable outlives this call's parameter.
    const auto role = [](graph::OpenAiImagePlan plan) {
      return [plan](graph::NodeDefinition::Fields& f) { f.reviewed_plan.openai_image = plan; };
    };
    using executor::testing::define;
    using executor::testing::port;
    // The two names registered here must be those the bindings document uses as "definition".
    nodes.register_definition(
        define("edit_node", {}, {port("image", graph::PortType::IMAGE)}, {}, role(graph::OpenAiImagePlan::EDIT)));
    nodes.register_definition(define("generate_node", {}, {port("image", graph::PortType::IMAGE)}, {},
                                     role(graph::OpenAiImagePlan::GENERATION)));
    // Called only to have the registry read now, ahead of the timed rounds. The result is dropped.
    contracts.image_model_registry();
    bindings_reader.operation_binding("openai_image_operation_0_v2");  // the bindings are read at start-up
  }
  // Creates the parent folders first, so "web" need not exist. The bytes go out unaltered, which
  // the digests depend on.
  static void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }

  // Must be declared before contracts and bindings_reader, whose initialisers use it.
  fs::path root;
  std::string profile_bytes;
  std::string contract_bytes;
  graph::NodeRegistry nodes;
  storage::PackagedContracts contracts{root / "web"};
  managed::OperationBindings bindings_reader{root};
};

// Built on first use and shared by both first-use benchmarks, so the documents are written once,
// and not at all if a filter leaves both out.
Resources& shared_resources() {
  static Resources resources;
  return resources;
}

double& profile_ratio() {
  static double value = 0;
  return value;
}
double& contract_ratio() {
  static double value = 0;
  return value;
}

void BM_FirstProfileResolutionVsDigestAndParse(benchmark::State& state) {
  Resources& resources = shared_resources();
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state,
        [&] {
          // A new object every round, so nothing it learned in the previous round can shorten this
          // one. The registry, bindings and nodes are shared and were prepared beforehand.
          const managed::OpenAiImageProfiles profiles(resources.root, resources.contracts, resources.bindings_reader,
                                                      resources.nodes);
          benchmark::DoNotOptimize(profiles.native_openai_image_profile("openai_image_operation_7_v2", Json(1)));
        },
        [&] {
          // Works from memory, so the cost of opening and reading files falls on our side alone.
          benchmark::DoNotOptimize(core::sha256_hex(resources.profile_bytes));
          benchmark::DoNotOptimize(core::parse_json(resources.profile_bytes));
        });
  }
  timer.report(state);
  profile_ratio() = timer.ratio();
}
BENCHMARK(BM_FirstProfileResolutionVsDigestAndParse)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FirstContractUseVsParse(benchmark::State& state) {
  Resources& resources = shared_resources();
  // The values fit the contract: 20000 faces lies between 1000 and 500000, mode_name is the
  // parameter listed for mode, and "old" is a key in its mapping, to "a".
  const core::Mapping params = test::params_of(R"({"prompt": "a small chair", "faces": 20000, "mode_name": "old"})");
  const core::Mapping inputs;
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state,
        [&] {
          // Constructed inside the timed part, so that each round is a first use. One model's
          // rules are asked for, while the reference parses all six.
          const managed::Managed3dSettings settings(resources.root);
          benchmark::DoNotOptimize(settings.native_3d_settings("trellis-2", params, inputs));
        },
        [&] { benchmark::DoNotOptimize(core::parse_json(resources.contract_bytes)); });
  }
  timer.report(state);
  contract_ratio() = timer.ratio();
}
BENCHMARK(BM_FirstContractUseVsParse)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // A benchmark left out by a filter leaves its ratio at 0, and its line is then skipped.
  if (settings_ratio() > 0) {
    std::printf("settings + tier of 10,000 parameter objects / parse of their JSON texts = %.3f  (goal at most 1)\n",
                settings_ratio());
  }
  if (profile_ratio() > 0) {
    std::printf("first OpenAI image profile resolution / SHA-256 + parse of its bytes = %.3f  (goal at most 1.3)\n",
                profile_ratio());
  }
  if (contract_ratio() > 0) {
    std::printf("first use of the 3D settings contract / parse of its bytes = %.3f  (goal at most 1.2)\n",
                contract_ratio());
  }
  // Has to wait until all benchmarks have finished, because the timed rounds read their documents
  // from the work folder.
  bench::remove_work_folders();
  benchmark::Shutdown();
  // The goals are only printed: a missed one does not change the exit status.
  return 0;
}
