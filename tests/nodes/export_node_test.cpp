/*
 * Exercises the Export node from end to end: small pictures are written to a temporary folder, a
 * two-node graph feeds them to Export inside a job, and the files on disk, the event log and the
 * executor's result are checked. ExportNodeTest holds the shared pieces; its settings, provenance
 * store and node cache live as long as one test, so a second run_job can hit the cache filled by
 * the first. A typical test builds a workflow with workflow_of, runs it with run_job, lists the
 * folder with exported_names and hands each file to expect_local_export. Some tests call
 * export_image directly with a context of their own.
 */
#include "nodes/export_node.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "executor/graph_executor.hpp"
#include "executor/image_runtime.hpp"
#include "exports/export_naming.hpp"
#include "exports/export_provenance.hpp"
#include "graph/graph_payload.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/workflow_metadata.hpp"
#include "jobs/job_queue.hpp"
#include "nodes/catalogue.hpp"
#include "settings/config_store.hpp"
#include "storage/cache_store.hpp"
#include "storage/storage_locations.hpp"
#include "support/graph_run_support.hpp"
#include "support/image_fixtures.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Value;
using executor::testing::define;
using executor::testing::param;
using executor::testing::port;
using graph::NodeDefinition;
using graph::ParamKind;
using graph::PortType;
using image_io::ImageResult;

// ---------------------------------------------------------------------------
// Fixture files, written by the tests themselves

// Samples that vary across the picture (so encoders do real work) in
// `channels` channels of `bits` bits; with `alpha`, the last channel fades
// from opaque to half transparent.
std::vector<std::uint16_t> samples(int width, int height, int channels, int bits, bool alpha) {
  // The largest sample value. The formula below makes a value v from 0 to 255 and scales it by top
  // / 255: at 8 bits v stays as it is, at 16 bits it becomes v * 257, so 37 turns into 9509 and
  // the low byte is filled too.
  const int top = bits == 16 ? 65535 : 255;
  std::vector<std::uint16_t> out;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        if (alpha && c == channels - 1) {
          // With 24 columns at 8 bits the fade starts at 255 and ends at 255 - 127 * 23 / 23 =
          // 128. The max with 1 keeps a one-column picture from dividing by zero.
          out.push_back(static_cast<std::uint16_t>(top - (top / 2) * x / std::max(1, width - 1)));
        } else {
          out.push_back(static_cast<std::uint16_t>((x * 37 + y * 23 + c * 71) % 256 * top / 255));
        }
      }
    }
  }
  return out;
}

// The source pictures: six files of 24 by 16 pixels that differ in container, alpha and bit depth.
// The constructor writes them at once, so the paths can be used as soon as the fixture exists.
struct Sources {
  fs::path opaque_png, alpha_png, photo_jpg, scan_tiff, deep_png, deep_tiff;

  explicit Sources(const fs::path& folder) {
    fs::create_directories(folder);
    opaque_png = folder / "opaque.png";
    alpha_png = folder / "alpha.png";
    photo_jpg = folder / "photo.jpg";
    scan_tiff = folder / "scan.tiff";
    deep_png = folder / "deep.png";
    deep_tiff = folder / "deep.tiff";
    // One spec is reused for three PNG files, so each step has to reset what the one before it
    // set: the profile is cleared before alpha.png is written, and deep.png goes back to RGB after
    // the RGBA picture.
    fixtures::PngSpec png;
    png.width = 24;
    png.height = 16;
    png.color_type = PNG_COLOR_TYPE_RGB;
    png.samples = samples(24, 16, 3, 8, false);
    png.icc = fixtures::icc_profile();
    fixtures::write_png(opaque_png, png);
    png.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    png.samples = samples(24, 16, 4, 8, true);
    png.icc.clear();
    fixtures::write_png(alpha_png, png);
    png.bit_depth = 16;
    png.color_type = PNG_COLOR_TYPE_RGB;
    png.samples = samples(24, 16, 3, 16, false);
    fixtures::write_png(deep_png, png);

    fixtures::JpegSpec jpeg;
    jpeg.width = 24;
    jpeg.height = 16;
    for (auto sample : samples(24, 16, 3, 8, false)) jpeg.samples.push_back(static_cast<std::uint8_t>(sample));
    fixtures::write_jpeg(photo_jpg, jpeg);

    fixtures::TiffSpec tiff;
    tiff.width = 24;
    tiff.height = 16;
    for (auto sample : samples(24, 16, 3, 8, false)) tiff.data.push_back(static_cast<std::uint8_t>(sample));
    fixtures::write_tiff(scan_tiff, tiff);
    tiff.bits = 16;
    tiff.data.clear();
    for (auto sample : samples(24, 16, 3, 16, false)) {
      // Samples enter the data as raw bytes, two for each sample in the machine's own byte order:
      // 24 * 16 * 3 samples make 2304 bytes.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sample);
      tiff.data.push_back(bytes[0]);
      tiff.data.push_back(bytes[1]);
    }
    fixtures::write_tiff(deep_tiff, tiff);
  }
};

// What a file's first bytes say it is.
std::string sniffed_format(const fs::path& path) {
  // Twelve bytes reach just far enough for WebP, whose "WEBP" mark sits at offset 8 behind RIFF
  // and a four-byte size. The TIFF marks contain a zero byte, so they are built with an explicit
  // length of 4; a plain literal would end early and compare three characters for II and two for
  // MM.
  const std::string head = test::slurp(path).substr(0, 12);
  if (head.starts_with("\x89PNG")) return "png";
  if (head.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (head.starts_with(std::string("II*\0", 4)) || head.starts_with(std::string("MM\0*", 4))) return "tiff";
  if (head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "webp";
  return "unknown";
}

// The image files in a folder (the publication lock left out), by name.
std::vector<std::string> exported_names(const fs::path& folder) {
  std::vector<std::string> names;
  // A folder that does not exist counts as holding no exports, which lets the failure tests ask
  // for the list without checking first.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != ".kiv-export.lock") names.push_back(name);
  }
  // Directory order is unspecified, so the names are sorted to compare with a fixed list. A dot
  // sorts before an underscore, which is why a.png stands before a_1.png in the expectations.
  std::sort(names.begin(), names.end());
  return names;
}

// A workflow text no compressor can shrink below one XMP packet.
std::string incompressible_text(std::size_t length) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-*/=<>()[]";
  // The fixed seed gives the same text in each run. With 73 symbols a character carries about 6.2
  // bits, so 100,000 characters hold some 77,000 bytes of information, more than the 65,535 bytes
  // a JPEG segment can count.
  std::mt19937 random(20240611);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[random() % alphabet.size()]);
  return out;
}

// ---------------------------------------------------------------------------
// Graph runs in real jobs

// Test-only source nodes: "test_image" hands on a referenced file (persisted
// with a provider format or the lossless flag when asked), "test_images" a
// list of referenced files, one per line of "paths".
ImageResult source_image(executor::NodeContext& context, const std::string& path, const std::string& provider,
                         bool lossless) {
  // A plain reference is returned unless a provider format or the lossless flag is wanted. Those
  // two are options of persist, so such a request loads the pixels and stores them again, carrying
  // alpha, name and ICC profile over from the referenced image.
  image_io::ImageStore& store = context.services().image_store;
  ImageResult image = store.reference(path);
  if (provider.empty() && !lossless) return image;
  image_io::PersistOptions options;
  options.has_alpha = image.has_alpha;
  options.name = image.name;
  options.icc = store.load_icc(image);
  if (!provider.empty()) options.provider_format = provider;
  options.lossless = lossless;
  return store.persist(store.load(image), options);
}

std::vector<graph::NodeDefinitionPtr> source_nodes() {
  auto single =
      define("test_image", {}, {port("image", PortType::IMAGE)},
             {param("path", ParamKind::TEXT, Value("")), param("provider_format", ParamKind::TEXT, Value("")),
              param("lossless", ParamKind::BOOLEAN, Value(false))},
             [](NodeDefinition::Fields& f) {
               f.handler = [](graph::NodeContext& context, const Mapping& params, const Mapping&) {
                 return source_image(context, params.find("path")->as_text(), params.find("provider_format")->as_text(),
                                     params.find("lossless")->as_bool())
                     .to_value();
               };
             });
  // Emits several images from one node, so the Export node behind it is mapped over them and a
  // single job produces several Export items.
  auto list = define(
      "test_images", {}, {port("images", PortType::IMAGE, executor::testing::Flags{.many = true})},
      {param("paths", ParamKind::TEXT, Value(""))}, [](NodeDefinition::Fields& f) {
        f.behavior = graph::Behavior::EXPAND;
        f.handler = [](graph::NodeContext& context, const Mapping& params, const Mapping&) {
          core::List images;
          // The added newline ends the last path like the others, so the loop needs just one rule.
          // Two paths "a" and "b" become two ended lines: the first turn takes "a", the second
          // "b", and the next search finds nothing and stops. Empty lines are passed over.
          std::string paths = params.find("paths")->as_text() + "\n";
          for (std::size_t start = 0, end; (end = paths.find('\n', start)) != std::string::npos; start = end + 1) {
            if (end > start) {
              images.push_back(source_image(context, paths.substr(start, end - start), "", false).to_value());
            }
          }
          return Value(std::move(images));
        };
        f.count_estimator = [](const Mapping& params, std::int64_t) {
          // Paths are parted by newlines, so three paths contain two of them and the added 1 gives
          // the count.
          const std::string& paths = params.find("paths")->as_text();
          return static_cast<std::int64_t>(std::count(paths.begin(), paths.end(), '\n') + 1);
        };
      });
  return {single, list};
}

// One finished job: its status record, its event log and the Export node's
// outcome.
struct JobRun {
  Json record;
  std::vector<jobs::JobEvent> events;
  Json result;                   // the executor's public result
  std::vector<Value> passed_on;  // the Export node's "image" output

  // Copies the data of the events of one kind in log order, so a test can count them or pick one
  // by index. An empty result means that no such event was sent.
  std::vector<Json> of_kind(std::string_view kind) const {
    std::vector<Json> out;
    for (const auto& event : events) {
      if (event.kind() == kind) out.push_back(event.data());
    }
    return out;
  }
};

// Options for one run_job call; the defaults describe a normal run that may write files. Tests set
// single members by name, and designated initializers have to keep the order of declaration.
struct RunSetup {
  bool allow_side_effects = true;
  // The run's workflow graph: the graph itself (with its name) unless set.
  std::optional<Json> workflow = std::nullopt;
  // Leaves the runtime without a workflow graph, even if workflow above is set.
  bool no_workflow = false;
  // Called inside the job with the job's runtime, after the graph ran.
  std::function<void(executor::ImageRuntime&)> after = nullptr;
};

class ExportNodeTest : public ::testing::Test {
 protected:
  // The source nodes have to be registered before close, and the executor comes after both because
  // it is given the finished registry and the node cache. The default output folder points into
  // the temporary folder, so a workflow with a blank output_dir stays there too.
  ExportNodeTest() {
    fs::create_directories(temp / "project");
    registry = build_registry();
    for (auto& definition : source_nodes()) registry->register_definition(definition);
    registry->close();
    executor::GraphExecutorOptions options;
    options.tool_resolver = executor::testing::no_video_tools();
    graph_executor = std::make_unique<executor::GraphExecutor>(*registry, node_cache, std::move(options));
    settings->patch(Json{{"default_output_dir", (temp / "default-exports").string()}});
  }

  // A workflow of a source node "src" (type and params given) feeding an
  // Export node "out" with `export_params`.
  static Json workflow_of(const std::string& source_type, const Json& source_params, const Json& export_params,
                          const std::string& name = "Harbour") {
    Json workflow = Json::object();
    workflow["id"] = "wf-export";
    workflow["name"] = name;
    // Tests rely on this order: they reach the Export node as workflow["nodes"][1].
    workflow["nodes"] = Json::array({Json{{"id", "src"}, {"type", source_type}, {"params", source_params}},
                                     Json{{"id", "out"}, {"type", "export"}, {"params", export_params}}});
    // The edge has to use the port name the source node declares: "images" for the list node,
    // "image" for test_image and for the catalogue's image_source.
    const std::string port = source_type == "test_images" ? "images" : "image";
    workflow["edges"] = Json::array(
        {Json{{"id", "e1"}, {"source", "src"}, {"source_port", port}, {"target", "out"}, {"target_port", "image"}}});
    workflow["settings"] = Json::object();
    return workflow;
  }

  // Runs a workflow as a job in a queue of its own and gathers what came of it. The job body fills
  // result and passed_on through references; the record and the events are collected from the
  // queue afterwards. What carries over from one call to the next is the fixture's state:
  // settings, provenance, the profile's files and the node cache.
  JobRun run_job(const Json& workflow, const RunSetup& setup = {}) {
    const graph::GraphPayload graph = graph::GraphPayload::from_payload(workflow);
    JobRun run;
    jobs::JobQueue queue(
        [&](const Json&, jobs::JobContext& context) -> Json {
          executor::ImageRuntimeOptions options;
          options.job = context;
          options.config_store = settings;
          options.export_provenance = provenance;
          options.allow_side_effects = setup.allow_side_effects;
          if (!setup.no_workflow) {
            // Without an override the run embeds the same document it executes. With one, the
            // graph that runs and the workflow written into files differ, which is how a rename is
            // staged without touching the graph.
            options.workflow_graph = std::make_shared<const Json>(setup.workflow.value_or(workflow));
          }
          executor::ImageRuntime runtime(paths, std::move(options));
          executor::ExecuteOptions execute;
          execute.job_context = &runtime;
          const executor::ExecutionResult result = graph_executor->execute(graph, execute);
          // When the Export node or its output is missing from the result, passed_on stays empty.
          if (const auto* node = result.node("out"); node != nullptr && node->output("image") != nullptr) {
            run.passed_on = result.output("out", "image");
          }
          // Has to run inside the job body, while the runtime still exists. The graph's own
          // exports are done by then, so events sent by the callback follow theirs in the same
          // log.
          if (setup.after) setup.after(runtime);
          run.result = result.to_public_dict();
          return run.result;
        },
        jobs::JobQueueOptions{});
    const std::string id = queue.enqueue(Json::object());
    run.record = queue.wait(id, 120.0);
    // Reads from event 0, so the log is complete although the job has already been waited for; the
    // loop ends when the stream returns nothing more.
    auto stream = queue.events(id, 0, 120.0);
    while (auto event = stream.next()) run.events.push_back(*event);
    return run;
  }

  // The export reads back with its workflow, which is the run's own plus a
  // provenance token this profile recorded for the file.
  void expect_local_export(const fs::path& file, const Json& workflow) {
    // The trace names the file in each failure below, as several files may be checked in one test.
    // A failing ASSERT leaves just this helper, and the calling test goes on.
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(fs::is_regular_file(file));
    const std::optional<Json> embedded = image_io::read_workflow_metadata(file, /*include_private=*/true);
    ASSERT_TRUE(embedded.has_value());
    // A missing key reaches the marker check as null instead of throwing.
    EXPECT_TRUE(exports::is_valid_export_provenance_marker(embedded->value(exports::EXPORT_PROVENANCE_KEY, Json())));
    // The token is added during the export, so it has to be taken out before the comparison. The
    // rest must equal the workflow in full, which lets tests tell a renamed or enlarged workflow
    // from the earlier one.
    EXPECT_TRUE(core::json_equal(exports::strip_export_provenance(*embedded), workflow));
    EXPECT_EQ(provenance->classify(file, *embedded), exports::EXPORT_ORIGIN_LOCAL);
    EXPECT_EQ(test::mode_of(file) & 0777, 0600u);
    // The record holds the digest and size of the file's bytes as they are.
    const Json record = core::parse_json(test::slurp(paths.export_provenance))["exports"].at(
        (*embedded)[exports::EXPORT_PROVENANCE_KEY]["token"].get<std::string>());
    // The digest is taken from the finished file, so a record made before the metadata was
    // embedded, or a file altered after it was recorded, would not match.
    const core::FileDigest on_disk = core::digest_file(file);
    EXPECT_EQ(record["sha256"], on_disk.sha256);
    EXPECT_EQ(record["size"], on_disk.size);
  }

  // The failure messages of a run, in order.
  static std::vector<std::string> failure_messages(const JobRun& run) {
    // A result without a failures member falls back to an empty array and gives an empty list.
    std::vector<std::string> out;
    for (const auto& failure : run.result.value("failures", Json::array())) {
      out.push_back(failure["message"].get<std::string>());
    }
    return out;
  }

  // Members are built from top to bottom and destroyed in reverse. temp comes first because the
  // paths below are made from it, and the executor stands after the registry and the cache it was
  // given, so it goes before they do.
  test::TempDir temp{"export-node"};
  storage::TessaryPaths paths =
      storage::TessaryPaths::create(temp / "profile", {}, {}, false, storage::ResourceLayout{temp / "project", false});
  // Shared with the runtime of each job, so a patch made between two runs applies to the next one.
  std::shared_ptr<settings::ConfigStore> settings = std::make_shared<settings::ConfigStore>(paths.config);
  std::shared_ptr<exports::ExportProvenanceStore> provenance =
      std::make_shared<exports::ExportProvenanceStore>(paths.export_provenance);
  std::unique_ptr<graph::NodeRegistry> registry;
  // Kept across the run_job calls of one test; the tests of cached reruns depend on that.
  storage::CacheStore node_cache{temp / "node-cache"};
  std::unique_ptr<executor::GraphExecutor> graph_executor;
  Sources sources{temp / "sources"};
  // The path is not created here, so a test can tell from its absence that nothing was written.
  // Tests that place files in it beforehand create it themselves.
  fs::path out = temp / "exports";
};

// ---------------------------------------------------------------------------
// The declaration

TEST(ExportDeclaration, PortsParametersAndFlags) {
  const auto definition = export_definition();
  EXPECT_EQ(definition->type_id(), "export");
  EXPECT_EQ(definition->label(), "Export");
  EXPECT_EQ(definition->category(), "IO");
  EXPECT_EQ(definition->behavior(), graph::Behavior::MAP);
  EXPECT_EQ(definition->version(), "1");
  EXPECT_EQ(definition->fields().help_text, "Write the incoming image to disk.");
  EXPECT_TRUE(definition->cacheable());
  EXPECT_EQ(definition->cache_retention(), graph::CacheRetention::CONTENT);
  EXPECT_FALSE(definition->generative());
  EXPECT_FALSE(definition->slow());
  EXPECT_FALSE(definition->manual_only());
  EXPECT_FALSE(definition->fields().reactive);
  EXPECT_FALSE(definition->fields().palette_hidden);
  EXPECT_TRUE(definition->fields().targeted_auto_export);
  // One item at a time: when several images share a name, the numbers b, b_1, b_2 then follow the
  // item order.
  EXPECT_EQ(definition->fields().parallel_items, 1);
  // Without a hook an item answered from the node cache writes no file.
  // ACacheHitHookExportsOnEveryRun installs one and shows the difference.
  EXPECT_FALSE(definition->fields().on_cache_hit);
  EXPECT_FALSE(definition->is_paid());
  EXPECT_TRUE(definition->fields().exports_files);

  ASSERT_EQ(definition->inputs().size(), 1u);
  const auto& input = definition->inputs()[0];
  EXPECT_EQ(input.name(), "image");
  EXPECT_EQ(input.port_type(), PortType::IMAGE);
  EXPECT_EQ(input.label(), "Image");
  EXPECT_TRUE(input.required());
  // The port takes many images and is mapped over them, so each image becomes an Export item that
  // can succeed or fail alone; they are not collected into one call.
  EXPECT_TRUE(input.many());
  EXPECT_TRUE(input.accepts_many());
  EXPECT_TRUE(input.map_many());
  EXPECT_FALSE(input.collect_many());
  EXPECT_FALSE(input.accepts_collection());
  ASSERT_EQ(definition->outputs().size(), 1u);
  EXPECT_EQ(definition->outputs()[0].name(), "image");
  EXPECT_EQ(definition->outputs()[0].port_type(), PortType::IMAGE);
  EXPECT_EQ(definition->outputs()[0].label(), "Image");
  EXPECT_FALSE(definition->outputs()[0].many());

  // The parameters in inspector order, as published.
  const Json published = definition->to_public_dict();
  const Json expected = core::parse_json(R"([
    {"name": "output_dir", "label": "Output folder", "kind": "path", "default": "", "accept": "folder/",
     "help": "Where to write the file. Blank uses the default output folder."},
    {"name": "on_existing", "label": "If the file already exists", "kind": "select", "default": "rename",
     "choices": ["rename", "overwrite"],
     "help": "Rename preserves existing exports with an incrementing suffix. Overwrite replaces the existing file."},
    {"name": "filename_pattern", "label": "Filename pattern", "kind": "text",
     "default": "{workflow}_{node}_{model}_{quality}_{hash8}",
     "help": "Tokens: {workflow}, {node}, {model}, {quality}, {source}, {hash8}, {hash}, {width}, {height}. Hash8 is the first eight characters of the image content hash."},
    {"name": "format", "label": "Format", "kind": "select", "default": "auto",
     "choices": ["auto", "png", "tiff", "jpg", "webp"],
     "help": "Auto follows the provider format when enabled in Settings. Explicit formats always win. PNG and TIFF keep alpha; PNG, TIFF and WebP keep ICC."},
    {"name": "quality", "label": "JPEG quality", "kind": "integer", "default": 97, "minimum": 70, "maximum": 100}
  ])");
  // Order and number of the parameters are fixed, but within a parameter just the members named
  // above are compared. The published object may carry more, such as control and required, which
  // are checked after the loop.
  const Json& params = published.at("params");
  ASSERT_EQ(params.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]["name"].get<std::string>());
    for (const auto& [key, value] : expected[i].items()) {
      // Reading an absent key with operator[] on a const Json is undefined, so presence is
      // asserted before the value is read.
      ASSERT_TRUE(params[i].contains(key)) << key;
      EXPECT_EQ(params[i][key], value) << key;
    }
  }
  // Index 4 is quality, the one parameter of the five without a help text.
  EXPECT_EQ(params[4].value("control", ""), "number");
  EXPECT_FALSE(params[4].contains("help"));
  for (const auto& param : params) EXPECT_FALSE(param["required"].get<bool>());
}

TEST(ExportDeclaration, RegisteredByTheCatalogue) {
  const auto registry = build_registry();
  ASSERT_TRUE(registry->contains("export"));
  const auto& registered = registry->get("export");
  // The decorators add no key, tool or parallelism to it.
  EXPECT_EQ(registered->fields().required_secret, "");
  EXPECT_TRUE(registered->fields().required_capabilities.empty());
  EXPECT_EQ(registered->fields().parallel_items, 1);
  // The list of ids is asked separately from the registry lookup, so the node has to appear in
  // both.
  const auto ids = built_in_type_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "export"), ids.end());
}

// ---------------------------------------------------------------------------
// Formats

TEST_F(ExportNodeTest, FormatFollowsAlphaRequestLosslessAndProviderFormat) {
  // A case gives the source, the requested format, the provider format and lossless flag stored
  // with the image, the preserve_provider_format setting and the format expected on disk. For
  // example, auto_lossless_provider has a JPEG provider and still gets PNG, since lossless is
  // considered first; auto_provider_png_off ignores the provider's png because the setting is off,
  // and gets JPEG. Without any hint an opaque image becomes JPEG, even from a PNG or TIFF file.
  const struct {
    const char* label;
    fs::path source;
    const char* format;
    const char* provider;
    bool lossless;
    bool preserve_provider_format;
    const char* written;
  } cases[] = {
      // Transparency is kept: PNG unless TIFF or WebP was asked for.
      {"alpha_jpg", sources.alpha_png, "jpg", "", false, true, "png"},
      {"alpha_webp", sources.alpha_png, "webp", "", false, true, "webp"},
      {"alpha_tiff", sources.alpha_png, "tiff", "", false, true, "tiff"},
      {"alpha_png", sources.alpha_png, "png", "", false, true, "png"},
      {"alpha_auto", sources.alpha_png, "auto", "", false, true, "png"},
      {"alpha_auto_jpeg_provider", sources.alpha_png, "auto", "jpeg", false, true, "png"},
      // An explicit format always wins.
      {"png_to_jpg", sources.opaque_png, "jpg", "", false, true, "jpg"},
      {"jpg_to_png", sources.photo_jpg, "png", "", false, true, "png"},
      {"jpg_to_tiff", sources.photo_jpg, "tiff", "", false, true, "tiff"},
      {"tiff_to_webp", sources.scan_tiff, "webp", "", false, true, "webp"},
      {"lossless_jpg", sources.opaque_png, "jpg", "", true, true, "jpg"},
      {"provider_png_webp", sources.opaque_png, "webp", "png", false, true, "webp"},
      // Auto: lossless, then the provider's format when the setting allows.
      {"auto_lossless", sources.photo_jpg, "auto", "", true, true, "png"},
      {"auto_lossless_provider", sources.photo_jpg, "auto", "jpeg", true, true, "png"},
      {"auto_provider_jpeg", sources.opaque_png, "auto", "jpeg", false, true, "jpg"},
      {"auto_provider_png_on", sources.photo_jpg, "auto", "png", false, true, "png"},
      {"auto_provider_png_off", sources.photo_jpg, "auto", "png", false, false, "jpg"},
      {"auto_provider_webp", sources.opaque_png, "auto", "webp", false, true, "webp"},
      {"auto_provider_tiff", sources.scan_tiff, "auto", "tiff", false, true, "tiff"},
      {"auto_no_provider", sources.opaque_png, "auto", "", false, true, "jpg"},
      {"auto_tiff_file", sources.scan_tiff, "auto", "", false, true, "jpg"},
      // 16-bit pixels: kept in PNG, reduced to 8 bits for JPEG and WebP.
      {"deep_png", sources.deep_png, "png", "", false, true, "png"},
      {"deep_jpg", sources.deep_png, "jpg", "", false, true, "jpg"},
      {"deep_webp", sources.deep_tiff, "webp", "", false, true, "webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set in each turn because the settings outlive a run; a value from the case before would
    // otherwise carry over.
    settings->patch(Json{{"preserve_provider_format", c.preserve_provider_format}});
    // A folder for each case, so the single file found there comes from this run, and sources with
    // the same stem do not push each other to numbered names.
    const fs::path folder = out / c.label;
    const Json workflow = workflow_of(
        "test_image", {{"path", c.source.string()}, {"provider_format", c.provider}, {"lossless", c.lossless}},
        {{"output_dir", folder.string()}, {"format", c.format}, {"filename_pattern", "{source}"}});
    const JobRun run = run_job(workflow);
    ASSERT_EQ(run.record["status"], "done") << run.record.dump() << run.result.dump();
    const auto names = exported_names(folder);
    ASSERT_EQ(names.size(), 1u);
    const fs::path file = folder / names[0];
    EXPECT_EQ(file.extension().string(), std::string(export_extension(c.written)));
    // Content is checked apart from the extension, so a file whose encoder does not match its name
    // is caught.
    EXPECT_EQ(sniffed_format(file), c.written);
    EXPECT_EQ(file.stem().string(), c.source.stem().string());
    expect_local_export(file, workflow);

    const image_io::DecodedSource written = image_io::read_source(file);
    const image_io::DecodedSource original = image_io::read_source(c.source);
    EXPECT_EQ(written.pixels.width(), original.pixels.width());
    // Sixteen bits survive where the written format keeps them: deep_png has 16 before and after,
    // deep_jpg goes from 16 to 8. A 16-bit source with TIFF is not among the cases, as that export
    // is refused.
    const bool keeps_sixteen_bits =
        original.pixels.bit_depth() == 16 && std::string(c.written) != "jpg" && std::string(c.written) != "webp";
    EXPECT_EQ(written.pixels.bit_depth(), keeps_sixteen_bits ? 16 : 8);
    if (std::string(c.label).starts_with("alpha") && std::string(c.written) != "jpg") {
      // Still transparent: the right column is half transparent.
      EXPECT_TRUE(written.had_alpha);
      // A pixel is four bytes with alpha last, so index 4 * 23 + 3 = 95 is the alpha of the last
      // of 24 columns. The source has 128 there, and an opaque result would read 255.
      EXPECT_LT(written.pixels.row(0)[4 * 23 + 3], 200);
    }
  }
}

TEST_F(ExportNodeTest, CallersMayAlsoAskForTifJpegAndOtherSpellings) {
  // The job worker and the routes call export_image with a run context.
  const struct {
    const char* format;
    const char* written;
  } cases[] = {{"jpeg", "jpg"}, {"JPG", "jpg"}, {"tif", "tiff"}, {" PNG ", "png"},
               {"", "jpg"},     {"bmp", "png"}, {"WebP", "webp"}};
  const Json workflow = workflow_of("test_image", Json::object(), Json::object());
  executor::ImageRuntimeOptions options;
  options.config_store = settings;
  options.export_provenance = provenance;
  options.workflow_graph = std::make_shared<const Json>(workflow);
  // No graph and no job take part: the runtime supplies settings, provenance and workflow, and
  // export_image is called directly.
  executor::ImageRuntime runtime(paths, std::move(options));
  const ImageResult image = runtime.services()->image_store.reference(sources.opaque_png);
  // Case and surrounding spaces do not matter, so " PNG " writes PNG. An empty format gives JPEG
  // for this opaque picture, as auto does, and the unknown "bmp" gives PNG.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ExportParams params;
    params.output_dir = (out / "callers").string();
    params.format = c.format;
    params.filename_pattern = std::string("as_") + c.written;
    // Several cases share a pattern such as as_jpg in one folder, so the checks use the returned
    // path and not a name put together from the pattern.
    const fs::path file = export_image(runtime, image, params);
    EXPECT_EQ(sniffed_format(file), c.written);
    EXPECT_EQ(file.extension().string(), std::string(export_extension(c.written)));
    expect_local_export(file, workflow);
  }
}

// The same picture is written as JPEG and PNG at quality 70 and 100. The JPEG files must differ in
// pixels and grow with quality, while the PNG files must both decode to the source's pixels, which
// shows that the parameter has no effect on them.
TEST_F(ExportNodeTest, QualityOnlyChangesJpegFiles) {
  std::map<std::string, fs::path> files;
  for (const char* format : {"jpg", "png"}) {
    for (const int quality : {70, 100}) {
      const std::string label = std::string(format) + "_" + std::to_string(quality);
      const Json workflow =
          workflow_of("test_image", {{"path", sources.opaque_png.string()}},
                      {{"output_dir", (out / label).string()}, {"format", format}, {"quality", quality}});
      ASSERT_EQ(run_job(workflow).record["status"], "done");
      const auto names = exported_names(out / label);
      ASSERT_EQ(names.size(), 1u);
      files[label] = out / label / names[0];
      expect_local_export(files[label], workflow);
    }
  }
  const auto pixels = [](const fs::path& file) {
    const image_io::PixelArray decoded = image_io::read_source(file).pixels;
    // Copied into a string because decoded ends with the lambda. The explicit length keeps zero
    // bytes in the comparison.
    return std::string(reinterpret_cast<const char*>(decoded.data()), decoded.size_bytes());
  };
  EXPECT_NE(pixels(files["jpg_70"]), pixels(files["jpg_100"]));
  EXPECT_LT(fs::file_size(files["jpg_70"]), fs::file_size(files["jpg_100"]));
  EXPECT_EQ(pixels(files["png_70"]), pixels(files["png_100"]));
  EXPECT_EQ(pixels(files["png_70"]), pixels(sources.opaque_png));
}

TEST_F(ExportNodeTest, TheProfileIsEmbeddedOnlyWhenTheSettingKeepsIt) {
  for (const bool keep : {true, false}) {
    // opaque.png is written with a profile, so its absence in the second round comes from the
    // setting and not from the source.
    settings->patch(Json{{"preserve_icc", keep}});
    const fs::path folder = out / (keep ? "kept" : "dropped");
    const Json workflow = workflow_of("test_image", {{"path", sources.opaque_png.string()}},
                                      {{"output_dir", folder.string()}, {"format", "png"}});
    ASSERT_EQ(run_job(workflow).record["status"], "done");
    const auto names = exported_names(folder);
    ASSERT_EQ(names.size(), 1u);
    expect_local_export(folder / names[0], workflow);
    const auto profile = image_io::read_source(folder / names[0]).icc_profile;
    EXPECT_EQ(profile.has_value(), keep);
    if (keep) {
      EXPECT_EQ(*profile, fixtures::icc_profile());
    }
  }
}

// ---------------------------------------------------------------------------
// Names

TEST_F(ExportNodeTest, NamesFromThePatternTakeTheFirstFreeNumber) {
  // Earlier exports keep their names: a and a_1 exist, the next is a_2.
  fs::create_directories(out);
  test::spit(out / "a.png", "first");
  test::spit(out / "a_1.png", "second");
  const Json workflow = workflow_of("test_image", {{"path", sources.opaque_png.string()}},
                                    {{"output_dir", out.string()}, {"format", "png"}, {"filename_pattern", "a"}});
  const JobRun run = run_job(workflow);
  ASSERT_EQ(run.record["status"], "done") << run.record.dump() << run.result.dump();
  // Compared before the list folder below is made, because exported_names returns subfolders as
  // well.
  EXPECT_EQ(exported_names(out), (std::vector<std::string>{"a.png", "a_1.png", "a_2.png"}));
  EXPECT_EQ(test::slurp(out / "a.png"), "first");
  EXPECT_EQ(test::slurp(out / "a_1.png"), "second");
  expect_local_export(out / "a_2.png", workflow);

  // Three images of one run under one name: b, b_1, b_2 in item order.
  const fs::path list = out / "list";
  // This local hides the fixture member of the same name for the rest of the test. The order of
  // the lines fixes the item order: opaque is item 0, photo 1 and scan 2.
  const std::string paths =
      sources.opaque_png.string() + "\n" + sources.photo_jpg.string() + "\n" + sources.scan_tiff.string();
  const Json listed = workflow_of("test_images", {{"paths", paths}},
                                  {{"output_dir", list.string()}, {"format", "png"}, {"filename_pattern", "b"}});
  const JobRun three = run_job(listed);
  ASSERT_EQ(three.record["status"], "done") << three.result.dump();
  EXPECT_EQ(exported_names(list), (std::vector<std::string>{"b.png", "b_1.png", "b_2.png"}));
  const auto artifacts = three.of_kind("artifact");
  ASSERT_EQ(artifacts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The events are expected in item order too: item 0 has the bare name b.png and item 2 the
    // name b_2.png, although the sources come in three formats.
    EXPECT_EQ(artifacts[i]["item_index"], static_cast<std::int64_t>(i));
    EXPECT_EQ(fs::path(artifacts[i]["path"].get<std::string>()).filename(),
              i == 0 ? "b.png" : "b_" + std::to_string(i) + ".png");
    expect_local_export(artifacts[i]["path"].get<std::string>(), listed);
  }
}

TEST_F(ExportNodeTest, TheDefaultPatternNamesWorkflowNodeAndDigest) {
  const Json workflow = workflow_of("test_image", {{"path", sources.opaque_png.string()}}, {{"format", "png"}});
  const JobRun run = run_job(workflow);
  ASSERT_EQ(run.record["status"], "done") << run.record.dump() << run.result.dump();
  // Blank output_dir: the default output folder of the settings.
  const auto names = exported_names(temp / "default-exports");
  ASSERT_EQ(names.size(), 1u);
  const std::string digest = run.of_kind("artifact").at(0)["content_sha256"].get<std::string>();
  // The node token names the source node that feeds Export, not Export itself: test_image appears
  // as Test-Image. Model and quality have no value here, and their empty tokens vanish together
  // with their underscores; otherwise three underscores would stand before the digest.
  EXPECT_EQ(names[0], "Harbour_Test-Image_" + digest.substr(0, 8) + ".png");
  expect_local_export(temp / "default-exports" / names[0], workflow);
}

TEST_F(ExportNodeTest, OverwriteReplacesTheFileOwnerOnly) {
  fs::create_directories(out);
  // The older file is made readable for everyone, so the mode 0600 demanded by expect_local_export
  // cannot be met by keeping the old permissions.
  test::spit(out / "c.png", "an older file");
  ::chmod((out / "c.png").c_str(), 0644);
  const Json workflow = workflow_of(
      "test_image", {{"path", sources.opaque_png.string()}},
      {{"output_dir", out.string()}, {"format", "png"}, {"filename_pattern", "c"}, {"on_existing", "overwrite"}});
  const JobRun run = run_job(workflow);
  ASSERT_EQ(run.record["status"], "done") << run.record.dump() << run.result.dump();
  EXPECT_EQ(exported_names(out), std::vector<std::string>{"c.png"});
  EXPECT_EQ(sniffed_format(out / "c.png"), "png");
  expect_local_export(out / "c.png", workflow);  // mode 0600 included
}

TEST_F(ExportNodeTest, ControlCharactersInThePatternStayInOneFileName) {
  const struct {
    // A std::string, since two of the patterns contain a zero byte at which a C string would end.
    // The length 17 of the first one counts that byte: 3 + 1 + 4 + 1 + 4 + 1 + 3. Between words a
    // control character or slash becomes an underscore; at either end it disappears, as the
    // trailing one after "here" does.
    std::string pattern;
    const char* name;
  } cases[] = {
      {std::string("ctl\x01name\nwith\0nul", 17), "ctl_name_with_nul.png"},
      {std::string("\0", 1) + "{source}", "opaque.png"},
      {"tab\there\x7f", "tab_here.png"},
      {"../escape", "escape.png"},
      {"sub/dir\\name", "sub_dir_name.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = out / c.name;
    const Json workflow =
        workflow_of("test_image", {{"path", sources.opaque_png.string()}},
                    {{"output_dir", folder.string()}, {"format", "png"}, {"filename_pattern", c.pattern}});
    const JobRun run = run_job(workflow);
    ASSERT_EQ(run.record["status"], "done") << run.record.dump() << run.result.dump();
    EXPECT_EQ(exported_names(folder), std::vector<std::string>{c.name});
    // The difference of the addresses is the index of the case. After "../escape", index 3, out
    // must hold four folders; a file that climbed out of its own folder would add a fifth entry.
    EXPECT_EQ(exported_names(out).size(), static_cast<std::size_t>(&c - std::begin(cases)) + 1);
    expect_local_export(folder / c.name, workflow);
  }
}

// ---------------------------------------------------------------------------
// The PNG fallback and rewrites

TEST_F(ExportNodeTest, AWorkflowTooLargeForXmpIsWrittenAsPng) {
  Json workflow = workflow_of("test_image", {{"path", sources.photo_jpg.string()}},
                              {{"output_dir", out.string()}, {"format", "jpg"}, {"filename_pattern", "big"}});
  // Makes the workflow too large for the XMP packet of a JPEG, so the requested jpg is given up
  // and the picture is written as PNG.
  workflow["notes"] = incompressible_text(100'000);
  // The name it falls back to is taken: renaming applies to the PNG too.
  fs::create_directories(out);
  test::spit(out / "big.png", "someone else's file");
  const JobRun run = run_job(workflow);
  ASSERT_EQ(run.record["status"], "done") << run.record.dump() << run.result.dump();
  // No big.jpg is listed either, so the abandoned JPEG leaves no file behind.
  EXPECT_EQ(exported_names(out), (std::vector<std::string>{"big.png", "big_1.png"}));
  EXPECT_EQ(test::slurp(out / "big.png"), "someone else's file");
  EXPECT_EQ(sniffed_format(out / "big_1.png"), "png");
  expect_local_export(out / "big_1.png", workflow);
  const auto artifacts = run.of_kind("artifact");
  ASSERT_EQ(artifacts.size(), 1u);
  // The event names the file that was really written, not the one asked for.
  EXPECT_EQ(artifacts[0]["path"], (out / "big_1.png").string());

  // With overwrite the fallback replaces the PNG of that name.
  Json replacing = workflow;
  // The changed parameter makes this a different Export item, so it is run; an identical second
  // run would be answered from the node cache and write nothing.
  replacing["nodes"][1]["params"]["on_existing"] = "overwrite";
  ASSERT_EQ(run_job(replacing).record["status"], "done");
  EXPECT_EQ(exported_names(out), (std::vector<std::string>{"big.png", "big_1.png"}));
  expect_local_export(out / "big.png", replacing);
}

TEST_F(ExportNodeTest, RewritesEmbedTheCurrentWorkflowAndMoveToPngWhenItOutgrowsXmp) {
  // The graph's own Export writes to a separate folder, so out holds just the unrelated PNG and
  // what the callback below writes.
  const Json small = workflow_of("test_image", {{"path", sources.photo_jpg.string()}},
                                 {{"output_dir", (temp / "graph-exports").string()}}, "Draft");
  Json large = small;
  large["name"] = "Final";
  large["notes"] = incompressible_text(100'000);
  // Filled by the callback inside the job and compared once run_job has returned.
  fs::path first, moved, occupied_jpeg, moved_beside, again;
  fs::create_directories(out);
  test::spit(out / "r.png", "an unrelated PNG");
  const JobRun run = run_job(small, RunSetup{.after = [&](executor::ImageRuntime& runtime) {
                               const ImageResult image = runtime.services()->image_store.reference(sources.photo_jpg);
                               ExportParams params;
                               params.output_dir = out.string();
                               params.format = "jpg";
                               params.filename_pattern = "q";
                               // Exported while the run's workflow is still the small one, which
                               // fits, so q.jpg and r.jpg both start out as real JPEG files.
                               first = export_image(runtime, image, params);  // q.jpg
                               params.filename_pattern = "r";
                               occupied_jpeg = export_image(runtime, image, params);  // r.jpg

                               // The history grew past one XMP packet: the JPEG becomes a PNG and the
                               // JPEG is deleted.
                               runtime.set_workflow_graph(large);
                               // The rewrite embeds the graph the runtime holds at that moment, so
                               // set_workflow_graph has to come first. It returns the path of the
                               // new file, q.png, and the path in first no longer names a file.
                               moved = rewrite_export_workflow(runtime, image, first);
                               // r.png belongs to someone else: the rewrite takes a free name.
                               moved_beside = rewrite_export_workflow(runtime, image, occupied_jpeg);
                               // Rewriting the PNG again (the format resolves to JPEG, which still
                               // cannot hold the workflow) replaces it in place.
                               Json renamed = large;
                               renamed["name"] = "Final again";
                               runtime.set_workflow_graph(renamed);
                               ExportParams jpeg;
                               jpeg.format = "jpg";
                               // Starts from r_1.png, because the rewrite before it removed r.jpg.
                               // The result is a PNG again under the file's own name, so it is
                               // replaced and no r_2.png appears.
                               again = rewrite_export_workflow(runtime, image, moved_beside, jpeg);
                             }});
  ASSERT_EQ(run.record["status"], "done") << run.record.dump() << run.result.dump();
  EXPECT_EQ(first, out / "q.jpg");
  EXPECT_EQ(occupied_jpeg, out / "r.jpg");
  EXPECT_EQ(moved, out / "q.png");
  EXPECT_EQ(moved_beside, out / "r_1.png");
  EXPECT_EQ(again, out / "r_1.png");
  // The exact list also shows that q.jpg and r.jpg are gone after their rewrites.
  EXPECT_EQ(exported_names(out), (std::vector<std::string>{"q.png", "r.png", "r_1.png"}));
  EXPECT_EQ(test::slurp(out / "r.png"), "an unrelated PNG");
  expect_local_export(out / "q.png", large);
  Json renamed = large;
  renamed["name"] = "Final again";
  expect_local_export(out / "r_1.png", renamed);
  // The first exports announced themselves (after the graph's own Export
  // node); rewrites are silent.
  const auto artifacts = run.of_kind("artifact");
  // The graph's own export and the two in the callback make three; the three rewrites add none.
  // The callback's exports carry no node_id because their params set none.
  ASSERT_EQ(artifacts.size(), 3u);
  EXPECT_EQ(artifacts[0]["node_id"], "out");
  EXPECT_EQ(artifacts[1]["path"], (out / "q.jpg").string());
  EXPECT_FALSE(artifacts[1].contains("node_id"));
  EXPECT_EQ(artifacts[2]["path"], (out / "r.jpg").string());
  EXPECT_EQ(run.of_kind("export_complete").size(), 3u);
}

TEST_F(ExportNodeTest, ARewriteThatStillFitsStaysInPlace) {
  const Json draft = workflow_of("test_image", {{"path", sources.photo_jpg.string()}},
                                 {{"output_dir", (temp / "graph-exports").string()}}, "Draft");
  Json final_workflow = draft;
  final_workflow["name"] = "Final";
  fs::path written, rewritten, retyped;
  const JobRun run = run_job(draft, RunSetup{.after = [&](executor::ImageRuntime& runtime) {
                               const ImageResult image = runtime.services()->image_store.reference(sources.photo_jpg);
                               ExportParams params;
                               params.output_dir = out.string();
                               params.filename_pattern = "s";
                               written = export_image(runtime, image, params);  // auto: JPEG
                               runtime.set_workflow_graph(final_workflow);
                               // The new name still fits into the JPEG, so path and format stay as
                               // they were and the embedded workflow is exchanged.
                               rewritten = rewrite_export_workflow(runtime, image, written);
                               // A rewrite asked for another format writes a file that says so, and
                               // the old one goes.
                               ExportParams png;
                               png.format = "png";
                               // written still names an existing file, since the rewrite before it
                               // kept s.jpg. After this call s.png is the one file left.
                               retyped = rewrite_export_workflow(runtime, image, written, png);
                             }});
  ASSERT_EQ(run.record["status"], "done") << run.record.dump() << run.result.dump();
  EXPECT_EQ(written, out / "s.jpg");
  EXPECT_EQ(rewritten, out / "s.jpg");
  EXPECT_EQ(retyped, out / "s.png");
  EXPECT_EQ(exported_names(out), std::vector<std::string>{"s.png"});
  EXPECT_EQ(sniffed_format(out / "s.png"), "png");
  expect_local_export(out / "s.png", final_workflow);
}

// ---------------------------------------------------------------------------
// Side effects and the node cache

TEST_F(ExportNodeTest, PreviewsAndCachedRerunsWriteNothing) {
  const Json workflow = workflow_of("test_image", {{"path", sources.photo_jpg.string()}},
                                    {{"output_dir", out.string()}, {"format", "png"}, {"filename_pattern", "p"}});
  // A preview passes the image on and writes nothing.
  const JobRun preview = run_job(workflow, RunSetup{.allow_side_effects = false});
  ASSERT_EQ(preview.record["status"], "done") << preview.result.dump();
  // The folder itself must be missing, so not even the publication lock was made.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(preview.of_kind("artifact").empty());
  ASSERT_EQ(preview.passed_on.size(), 1u);
  const ImageResult passed = ImageResult::from_value(preview.passed_on[0]);
  // Export hands on the incoming image, so the path is that of the source and not of an exported
  // file.
  EXPECT_EQ(passed.path, fs::canonical(sources.photo_jpg));

  // The run after it still exports: the preview left no cached Export item.
  const JobRun first = run_job(workflow);
  ASSERT_EQ(first.record["status"], "done") << first.result.dump();
  EXPECT_EQ(exported_names(out), std::vector<std::string>{"p.png"});
  ASSERT_EQ(first.of_kind("artifact").size(), 1u);
  const Json artifact = first.of_kind("artifact")[0];
  EXPECT_EQ(artifact["node_id"], "out");
  EXPECT_EQ(artifact["path"], (out / "p.png").string());
  EXPECT_EQ(artifact["name"], "p.png");
  EXPECT_EQ(artifact["content_sha256"], passed.content_sha256);
  ASSERT_EQ(first.of_kind("export_complete").size(), 1u);
  EXPECT_EQ(first.of_kind("export_complete")[0]["path"], (out / "p.png").string());
  ASSERT_EQ(first.passed_on.size(), 1u);
  // The node's output is the same value whether a file was written or not, so the place of the
  // export leaves no trace in it.
  EXPECT_EQ(first.passed_on[0], preview.passed_on[0]);
  expect_local_export(out / "p.png", workflow);

  // An identical run takes the Export item from the node cache and writes
  // nothing, also when the workflow was renamed meanwhile, and so does a
  // preview.
  Json renamed = workflow;
  renamed["name"] = "Renamed";
  // The renamed workflow goes to the runtime alone. The graph that runs is unchanged, so its items
  // are still found in the cache.
  for (const auto& setup : {RunSetup{}, RunSetup{.workflow = renamed}, RunSetup{.allow_side_effects = false}}) {
    const JobRun again = run_job(workflow, setup);
    ASSERT_EQ(again.record["status"], "done") << again.result.dump();
    EXPECT_TRUE(again.of_kind("artifact").empty());
    // One event comes from the source node and one from Export.
    EXPECT_EQ(again.of_kind("item_cached").size(), 2u);
    EXPECT_EQ(exported_names(out), std::vector<std::string>{"p.png"});
  }
}

TEST_F(ExportNodeTest, ACacheHitHookExportsOnEveryRun) {
  // A declaration that installs the hook exports its cached items too.
  const auto exporting = export_definition()->replaced([](NodeDefinition::Fields& f) {
    // The workflow below has to name this type id, or the graph would not reach the hooked
    // declaration.
    f.type_id = "export_always";
    f.on_cache_hit = export_on_cache_hit;
  });
  graph::NodeRegistry hooked;
  hooked.register_definition(exporting);
  for (auto& definition : source_nodes()) hooked.register_definition(definition);
  hooked.close();
  executor::GraphExecutorOptions options;
  options.tool_resolver = executor::testing::no_video_tools();
  storage::CacheStore cache{temp / "hooked-cache"};
  // Replaces the fixture's executor, which run_job uses, so the runs below go through the hooked
  // registry and a cache of their own.
  graph_executor = std::make_unique<executor::GraphExecutor>(hooked, cache, std::move(options));
  Json workflow = workflow_of("test_image", {{"path", sources.opaque_png.string()}},
                              {{"output_dir", out.string()}, {"format", "png"}, {"filename_pattern", "h"}});
  workflow["nodes"][1]["type"] = "export_always";
  // The first turn runs the node and writes h.png. The second is a cache hit whose hook exports
  // again, and as the default is to rename, it writes h_1.png.
  for (int run = 0; run < 2; ++run) ASSERT_EQ(run_job(workflow).record["status"], "done");
  // The second run was served from the cache and exported all the same; a
  // preview served from the cache does not.
  ASSERT_EQ(run_job(workflow, RunSetup{.allow_side_effects = false}).record["status"], "done");
  // The absence of h_2.png shows that the hook wrote nothing during the preview.
  EXPECT_EQ(exported_names(out), (std::vector<std::string>{"h.png", "h_1.png"}));
  expect_local_export(out / "h_1.png", workflow);
  graph_executor.reset();  // it refers to this test's registry
}

// ---------------------------------------------------------------------------
// Failures

// A run context without a job that is cancelled once its check has been
// asked `after` times, wherever the export is then.
class CancelledAtCheck final : public executor::testing::RecordingContext {
 public:
  CancelledAtCheck(executor::RunServices services, int after) : RecordingContext(std::move(services)), after_(after) {}
  int asked() const { return asked_.load(); }

 private:
  // Counts each check and reports the run as cancelled from the one numbered after_ on: with
  // after_ = 2 the first check passes and the second stops. The flag is set before the base check
  // runs, so cancelled_impl() already returns true during it.
  void check_cancelled_impl() const override {
    if (++asked_ >= after_) stopped_ = true;
    ExecutionContext::check_cancelled_impl();
  }
  bool cancelled_impl() const override { return stopped_.load(); }
  int after_;
  // Mutable because the overridden checks are const, and atomic so that checks made from several
  // threads are still counted one by one.
  mutable std::atomic<int> asked_{0};
  mutable std::atomic<bool> stopped_{false};
};

TEST_F(ExportNodeTest, ACancelledExportStopsWhereverItIsAndLeavesNothing) {
  executor::testing::TestServices run;
  image_io::PixelArray pixels(1024, 1024, 8);
  // The values repeat after 251 bytes while a row has 1024 * 4 = 4096, so the pattern shifts by
  // 4096 - 16 * 251 = 80 bytes from row to row and the encoder does not meet identical rows next
  // to each other.
  for (std::size_t i = 0; i < pixels.size_bytes(); ++i) pixels.data()[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const ImageResult image = run.image_store.persist(pixels, {.has_alpha = false, .name = "big"});
  run.settings.patch(Json{{"default_output_dir", out.string()}});
  const Json workflow = workflow_of("test_image", Json::object(), Json::object());
  for (const char* format : {"png", "jpg"}) {
    SCOPED_TRACE(format);
    fs::remove_all(out);
    ExportParams params = export_params_from(Json{{"format", format}, {"filename_pattern", "big"}});
    // The workflow travels in the params here instead of coming from an ImageRuntime; an export
    // that finds none is refused.
    params.workflow = std::make_shared<const Json>(workflow);

    // A first export with a limit out of reach measures how often the check is asked for this
    // format. Used as the limit later, that number stops an export at its very last check.
    CancelledAtCheck whole(run.services(), std::numeric_limits<int>::max());
    const fs::path written = export_image(whole, image, params);
    const int asked = whole.asked();
    ASSERT_GE(asked, 6);  // before the pixels, before the encode, between its parts, at the gate
    // Removed so that the cancelled attempts start without a finished picture in the folder;
    // otherwise the listing below would find it.
    fs::remove(written);

    // Cancelled before the encode, after its first part, and at the
    // publication gate.
    for (const int after : {2, 4, asked}) {
      SCOPED_TRACE(after);
      CancelledAtCheck cancelled(run.services(), after);
      EXPECT_THROW(export_image(cancelled, image, params), executor::ExecutionCancelled);
      EXPECT_TRUE(cancelled.events().empty());  // no artifact, no export_complete
      std::vector<std::string> left;
      if (fs::exists(out)) {
        for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
      }
      // Nothing but the publication lock: no file and no hidden temporary.
      EXPECT_TRUE(left.empty() || left == std::vector<std::string>{".kiv-export.lock"}) << left.size();
    }
  }
}

TEST_F(ExportNodeTest, BadInputFailsTheItemAndLeavesNothing) {
  const struct {
    const char* label;
    fs::path source;
    Json params;
    bool no_workflow;
    std::string message;
  } cases[] = {
      {"no_workflow", sources.opaque_png, Json{{"format", "png"}}, true,
       "Export requires the complete producing workflow metadata."},
      {"bad_token", sources.opaque_png, Json{{"filename_pattern", "{bogus}_{hash8}"}}, false,
       "Invalid export filename token: 'bogus'"},
      {"unclosed_token", sources.opaque_png, Json{{"filename_pattern", "{workflow"}}, false,
       "Invalid export filename token: expected '}' before end of string"},
      {"deep_tiff", sources.deep_png, Json{{"format", "tiff"}}, false,
       "16-bit workflow exports currently require PNG so the complete recipe can be embedded without reducing "
       "pixel depth."},
      {"deep_tiff_file", sources.deep_tiff, Json{{"format", "tiff"}}, false,
       "16-bit workflow exports currently require PNG so the complete recipe can be embedded without reducing "
       "pixel depth."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = out / c.label;
    Json params = c.params;
    params["output_dir"] = folder.string();
    const Json workflow = workflow_of("test_image", {{"path", c.source.string()}}, params);
    const JobRun run = run_job(workflow, RunSetup{.no_workflow = c.no_workflow});
    // The source node succeeds and the Export item fails, so the job ends as partial instead of
    // done.
    EXPECT_EQ(run.record["status"], "partial") << run.record.dump() << run.result.dump();
    EXPECT_EQ(failure_messages(run), std::vector<std::string>{c.message});
    ASSERT_EQ(run.of_kind("item_failed").size(), 1u);
    EXPECT_EQ(run.of_kind("item_failed")[0]["message"], c.message);
    EXPECT_TRUE(run.of_kind("artifact").empty());
    // An empty list covers both a folder that was not made and one that holds just the publication
    // lock.
    EXPECT_TRUE(exported_names(folder).empty());
  }

  // Nothing of a failed item was cached: once the workflow is there, the
  // same Export item runs and writes.
  Json params = Json{{"format", "png"}, {"output_dir", (out / "no_workflow").string()}};
  // Source, format and folder are those of the no_workflow case, so if its failure had been
  // cached, it would be served here and no file would appear.
  const JobRun fixed = run_job(workflow_of("test_image", {{"path", sources.opaque_png.string()}}, params));
  ASSERT_EQ(fixed.record["status"], "done") << fixed.result.dump();
  EXPECT_EQ(exported_names(out / "no_workflow").size(), 1u);
}

TEST_F(ExportNodeTest, OnlyTheFailingItemFails) {
  // Item 1 is the 16-bit PNG, which cannot be exported as TIFF. It stands between two good items,
  // so the test covers an item finished before the failure and one that follows it.
  const std::string paths =
      sources.scan_tiff.string() + "\n" + sources.deep_png.string() + "\n" + sources.photo_jpg.string();
  const Json workflow =
      workflow_of("test_images", {{"paths", paths}},
                  {{"output_dir", out.string()}, {"format", "tiff"}, {"filename_pattern", "{source}"}});
  const JobRun run = run_job(workflow);
  EXPECT_EQ(run.record["status"], "partial") << run.record.dump() << run.result.dump();
  EXPECT_EQ(exported_names(out), (std::vector<std::string>{"photo.tiff", "scan.tiff"}));
  ASSERT_EQ(run.of_kind("item_failed").size(), 1u);
  EXPECT_EQ(run.of_kind("item_failed")[0]["item_index"], 1);
  EXPECT_EQ(std::string(image_io::SIXTEEN_BIT_WORKFLOW_EXPORT_MESSAGE),
            run.of_kind("item_failed")[0]["message"].get<std::string>());
  expect_local_export(out / "scan.tiff", workflow);
  expect_local_export(out / "photo.tiff", workflow);
}

// ---------------------------------------------------------------------------
// Options read from callers

TEST(ExportParamsFrom, ReadsTheExportMembersAndRefusesOtherKinds) {
  // The unknown member is passed over without an error, unlike a known member of the wrong kind
  // further down.
  const ExportParams read = export_params_from(core::parse_json(R"({
    "output_dir": "/x", "on_existing": "overwrite", "filename_pattern": "{hash}", "format": "tif",
    "quality": 80, "node_id": "n1", "filename": "f", "emit_events": false,
    "workflow": {"name": "W"}, "unknown": [1, 2]
  })"));
  EXPECT_EQ(read.output_dir, "/x");
  EXPECT_EQ(read.on_existing, "overwrite");
  EXPECT_EQ(read.filename_pattern, "{hash}");
  EXPECT_EQ(read.format, "tif");
  EXPECT_EQ(read.quality, 80);
  EXPECT_EQ(read.node_id, "n1");
  EXPECT_EQ(read.filename, "f");
  EXPECT_FALSE(read.emit_events);
  ASSERT_NE(read.workflow, nullptr);
  EXPECT_EQ((*read.workflow)["name"], "W");

  // Null counts as not given, and a workflow that is not an object is dropped without an error.
  // Format and quality stay unset rather than taking a default value, while emit_events falls back
  // to true.
  const ExportParams defaults = export_params_from(core::parse_json(R"({"format": null, "workflow": "no"})"));
  EXPECT_FALSE(defaults.format.has_value());
  EXPECT_FALSE(defaults.quality.has_value());
  EXPECT_EQ(defaults.workflow, nullptr);
  EXPECT_TRUE(defaults.emit_events);

  const struct {
    const char* params;
    const char* message;
  } refused[] = {
      {R"({"format": 3})", "Export parameter format must be text"},
      {R"({"output_dir": ["a"]})", "Export parameter output_dir must be text"},
      {R"({"quality": "97"})", "Export parameter quality must be an integer"},
      {R"({"quality": 97.5})", "Export parameter quality must be an integer"},
      {R"({"emit_events": 1})", "Export parameter emit_events must be a boolean"},
  };
  for (const auto& c : refused) {
    // outcome_of gives the exception's type name and message, so both are compared. The cases show
    // that nothing is converted: the text "97" is not parsed, 97.5 is not rounded and 1 is not
    // taken for true.
    EXPECT_EQ(test::outcome_of([&] { export_params_from(core::parse_json(c.params)); }),
              (test::Outcome{"TypeError", c.message}))
        << c.params;
  }
}

}  // namespace
}  // namespace tessary::nodes

namespace tessary::nodes {
namespace {

// The catalogue's own Image Input feeding Export in a job: every source file
// kind is exported with the workflow embedded, and touching a source file
// (same pixels, new time) makes the next run export again instead of being
// answered from the cache.
TEST_F(ExportNodeTest, ImageInputFeedsExportInAJob) {
  for (const fs::path& source : {sources.opaque_png, sources.alpha_png, sources.photo_jpg, sources.scan_tiff,
                                 sources.deep_png, sources.deep_tiff}) {
    SCOPED_TRACE(source.filename().string());
    // Named after the whole file name, because deep.png and deep.tiff have the same stem and would
    // otherwise share a folder.
    const fs::path folder = out / source.filename();
    const Json workflow = workflow_of("image_source", {{"path", source.string()}},
                                      {{"output_dir", folder.string()}, {"format", "png"}, {"filename_pattern", "x"}});
    const JobRun first = run_job(workflow);
    ASSERT_EQ(first.record["status"], "done") << first.result.dump();
    EXPECT_EQ(exported_names(folder), (std::vector<std::string>{"x.png"}));
    expect_local_export(folder / "x.png", workflow);

    // The listing stays as it was because the Export item came from the cache; a second export
    // would have written x_1.png, as the third run does.
    const JobRun cached = run_job(workflow);
    ASSERT_EQ(cached.record["status"], "done");
    EXPECT_EQ(exported_names(folder), (std::vector<std::string>{"x.png"}));

    // Five seconds are more than the coarse time steps some file systems keep. The content is not
    // touched, so the time stamp alone makes the source count as changed.
    fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
    const JobRun touched = run_job(workflow);
    ASSERT_EQ(touched.record["status"], "done") << touched.result.dump();
    EXPECT_EQ(exported_names(folder), (std::vector<std::string>{"x.png", "x_1.png"}));
  }
}

// A new source's record is written while the export encodes the source: a
// record that cannot be stored still fails the export and leaves no file,
// and once it can be stored the export writes the source's pixels and leaves
// its record in the image store.
TEST_F(ExportNodeTest, ASourceWhoseRecordCannotBeStoredFailsItsExport) {
  for (const fs::path& source : {sources.opaque_png, sources.alpha_png, sources.photo_jpg}) {
    SCOPED_TRACE(source.filename().string());
    const image_io::DecodedSource decoded = image_io::read_source(source);
    // An empty profile is treated as none, because the key computed next has to be the one under
    // which the image store files this source. With a different key the blocking file would land
    // in another shard and the export would go through.
    const std::optional<std::string> icc =
        decoded.icc_profile && !decoded.icc_profile->empty() ? decoded.icc_profile : std::nullopt;
    const std::string key =
        image_io::compute_pixel_digest(decoded.pixels, decoded.color_space, icc, std::nullopt, false).key;
    // A file where the record's shard folder goes refuses the record.
    const fs::path in_the_way = paths.images / key.substr(0, 2);
    // The run would normally find or make this folder itself; here it has to exist before a file
    // can be placed in it.
    fs::create_directories(paths.images);
    // The shard is named by the first two characters of the key, so a key starting with ab is
    // filed under images/ab. A plain file of that name keeps the folder from being created.
    test::spit(in_the_way, "not a folder");

    const fs::path folder = out / ("blocked-" + source.filename().string());
    const Json workflow = workflow_of("image_source", {{"path", source.string()}},
                                      {{"output_dir", folder.string()}, {"format", "png"}, {"filename_pattern", "x"}});
    const JobRun blocked = run_job(workflow);
    EXPECT_EQ(blocked.record["status"], "partial") << blocked.result.dump();
    EXPECT_EQ(blocked.of_kind("item_failed").size(), 1u);
    EXPECT_TRUE(blocked.of_kind("artifact").empty());
    EXPECT_TRUE(exported_names(folder).empty());

    // With the file out of the way the same workflow is run again; that it now writes x.png shows
    // that the failure was not kept in the cache.
    fs::remove(in_the_way);
    const JobRun stored = run_job(workflow);
    ASSERT_EQ(stored.record["status"], "done") << stored.result.dump();
    expect_local_export(folder / "x.png", workflow);
    // PNG is lossless, so the exported pixels must equal the decoded source byte for byte, also
    // when the source is a JPEG.
    const image_io::PixelArray exported = image_io::read_source(folder / "x.png").pixels;
    // memcmp reads this many bytes from both buffers, so equal sizes are asserted before it is
    // called.
    ASSERT_EQ(exported.size_bytes(), decoded.pixels.size_bytes());
    EXPECT_EQ(std::memcmp(exported.data(), decoded.pixels.data(), exported.size_bytes()), 0);
    // A second CacheStore on the same folder works out the record's path from the key, so the
    // record is read back from disk and not from the finished run.
    const image_io::PixelArray record =
        image_io::read_npy_bgra(storage::CacheStore(paths.images).path_for(key, ".npy"));
    ASSERT_EQ(record.size_bytes(), decoded.pixels.size_bytes());
    EXPECT_EQ(std::memcmp(record.data(), decoded.pixels.data(), record.size_bytes()), 0);
  }
}

}  // namespace
}  // namespace tessary::nodes
