/*
 * Checks from inside the running program that a package carries what it needs, and gathers the
 * answers in one JSON report. `packaged_node_report` runs labelled checks in a fixed order through
 * `NodeReport`, which turns a thrown exception into an error line, so that one failure does not
 * keep later checks from running. With a destination, the report is rewritten before and after
 * each check; `finish` then adds plug-in issues and the registered node types and decides `ok`.
 * The excluded-library scan and the memory guard can also be called alone, and then their
 * exceptions reach the caller.
 */
#include "qualification/node_report.hpp"

#include <sys/utsname.h>

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/version.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/program_module.hpp"
#include "core/value.hpp"
#include "executor/graph_executor.hpp"
#include "executor/image_runtime.hpp"
#include "graph/node_registry.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/tile_plan.hpp"
#include "managed/openai_image_profiles.hpp"
#include "models/tensor_runtime.hpp"
#include "plugin_host/plugin_loader.hpp"
#include "qualification/receipts.hpp"
#include "storage/storage_locations.hpp"
#include "video/release_smoke.hpp"

namespace tessary::qualification {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view AVAILABLE = "available";
constexpr std::string_view NOT_APPLICABLE = "not-applicable";
// This is 8 * 1024^3 bytes. The memory guard check looks for "only 8.0 GB is free" in the refusal,
// so the number and that text must change together.
constexpr std::uint64_t CONTROLLED_AVAILABLE_BYTES = 8589934592;
// The install tree is walked this far at most; a larger one is not judged.
constexpr std::size_t MAX_SCANNED_ENTRIES = 50000;

// The running kernel's release: the system memory facility is the kernel's.
std::string kernel_release() {
  struct utsname name {};
  if (::uname(&name) != 0) throw RuntimeError("The system memory facility did not say its version");
  return name.release;
}

// One component of the local model stack: its label and how its version
// text is found (loading it where it is loaded on first use).
struct Component {
  std::string_view label;
  std::function<std::string()> version;
};

// The load itself is the test: if it returns, the component counts as available, and if it raises,
// the check records the error. Several labels share this function, so one broken load can appear
// as several errors.
std::string after_network_module() {
  models::load_local_network_definitions();
  return std::string(AVAILABLE);
}

// Each label serves both as the check's name and as its key under `dependencies`, so renaming one
// changes the report. OpenCV's version is the one of the headers this was compiled with; nothing
// is asked of a loaded library.
std::vector<Component> model_stack() {
  return {
      {models::TENSOR_RUNTIME_NAME, [] { return models::tensor_runtime_version(); }},
      {"OpenCV", [] { return std::string(CV_VERSION); }},
      // The array framework of Apple silicon: never loaded here.
      {"MLX", [] { return std::string(NOT_APPLICABLE); }},
      {"local networks module", after_network_module},
      {"safetensors reader", after_network_module},
      {"subject and depth networks", after_network_module},
      {"tensor re-arrangement", after_network_module},
      {"vision kernels", [] { return std::string(AVAILABLE); }},
      // Pose runs in a plug-in outside this package, on its own runtime.
      {"ONNX Runtime", [] { return std::string(NOT_APPLICABLE); }},
      {"model hub client", [] { return std::string(AVAILABLE); }},
      {"system memory facility", kernel_release},
  };
}

// The speech-to-text runtime of Apple silicon: only its label is completed.
constexpr std::string_view SPEECH_RUNTIME = "MLX Whisper";

// One operation and the tier the profiles must plan for it, compared as text. The table below
// pairs three models with schemas 2 and 3, each as text and as edit, which makes 12 rows. The edit
// tier is 16 times its text tier, for example 18 * 16 = 288.
struct OpenAiOperation {
  std::string_view model;
  int schema;
  bool editing;
  std::string_view tier;
};

// The fixed square tiers, in checking order.
constexpr std::array<OpenAiOperation, 12> OPENAI_SQUARE_TIERS = {{
    {"gpt-image-2", 2, false, "18"},
    {"gpt-image-2", 2, true, "288"},
    {"gpt-image-2", 3, false, "21"},
    {"gpt-image-2", 3, true, "336"},
    {"gpt-image-2.5-flare", 2, false, "120"},
    {"gpt-image-2.5-flare", 2, true, "1920"},
    {"gpt-image-2.5-flare", 3, false, "140"},
    {"gpt-image-2.5-flare", 3, true, "2240"},
    {"gpt-image-2.5-sunburst", 2, false, "120"},
    {"gpt-image-2.5-sunburst", 2, true, "1920"},
    {"gpt-image-2.5-sunburst", 3, false, "140"},
    {"gpt-image-2.5-sunburst", 3, true, "2240"},
}};

// Dashes and dots both become underscores: "gpt-image-2.5-flare" with schema 3 and editing gives
// "openai_gpt_image_2_5_flare_edit_v3".
std::string openai_operation_id(const OpenAiOperation& operation) {
  std::string id = "openai_";
  for (const char c : operation.model) id.push_back(c == '-' || c == '.' ? '_' : c);
  return id + (operation.editing ? "_edit" : "_text") + "_v" + std::to_string(operation.schema);
}

// Describes one request in two forms, as node parameters (1:1 at 1K) and as provider settings
// (1024x1024); a change to one needs the same change in the other. The first operation that fails
// ends the loop, so the error names that one alone.
Json openai_square_tiers(const SmokeServices& services) {
  const managed::OpenAiImageProfiles profiles(services.resource_root, services.contracts, services.operation_bindings,
                                              services.registry);
  for (const OpenAiOperation& operation : OPENAI_SQUARE_TIERS) {
    const std::string id = openai_operation_id(operation);
    core::Mapping params;
    params.set("model", core::Value(std::string(operation.model)));
    params.set("aspect_ratio", core::Value("1:1"));
    params.set("resolution", core::Value("1K"));
    params.set("quality", core::Value("low"));
    params.set("num_images", core::Value(std::int64_t{1}));
    params.set("output_format", core::Value("jpeg"));
    const Json provider_inputs = {
        {"creative_settings",
         {{"size", "1024x1024"}, {"quality", "low"}, {"num_images", 1}, {"output_format", "jpeg"}}}};
    const Json schema = operation.schema;
    // The tier is asked for only when the profile exists. A missing profile leaves `tier` empty
    // and so ends in the same error as a wrong tier.
    const bool profile_exists =
        profiles.native_openai_image_profile(id, schema, std::string(operation.model), operation.editing).has_value();
    const auto tier = profile_exists
                          ? profiles.native_openai_image_plan_tier(id, params, provider_inputs, operation.editing,
                                                                   operation.editing ? 1 : 0, std::nullopt, schema)
                          : std::nullopt;
    if (!tier || *tier != operation.tier) {
      throw RuntimeError("Packaged profile did not preserve the fixed square tier: " + id);
    }
  }
  return Json{{"ok", true}, {"operation_count", OPENAI_SQUARE_TIERS.size()}, {"fixed_square_tiers", true}};
}

// The one-node graph that runs without the network: a Prompt node.
Json local_smoke_graph() {
  return Json{{"schema_version", 1},
              {"id", "packaged-local-smoke"},
              {"name", "Packaged Local Smoke"},
              {"nodes", Json::array({Json{{"id", "prompt"},
                                          {"type", "prompt"},
                                          {"position", {{"x", 0}, {"y", 0}}},
                                          {"params", {{"text", "Kiv packaged smoke"}}}}})},
              {"edges", Json::array()},
              {"settings", {{"budget_ceiling", 5}}}};
}

void run_local_graph(const SmokeServices& services) {
  executor::ImageRuntime runtime(services.paths, executor::ImageRuntimeOptions{.allow_side_effects = false});
  executor::ExecuteOptions options;
  // The options only point at `runtime`, which therefore has to outlive the `execute` call.
  options.job_context = &runtime;
  const executor::ExecutionResult result = services.executor.execute(local_smoke_graph(), options);
  const auto& values = result.output("prompt", "text");
  // The size is tested first because `front` needs a value to be there. The expected text repeats
  // the one in `local_smoke_graph`, and the two must stay equal.
  if (values.size() != 1 || !values.front().is_text() || values.front().as_text() != "Kiv packaged smoke") {
    throw RuntimeError("Local Prompt graph returned an unexpected value");
  }
}

// The report, written whole after every change when it has a destination.
class NodeReport {
 public:
  // The first write happens with `ok` false and before any check, so a run that dies early leaves
  // a receipt that reads as failed.
  NodeReport(std::optional<fs::path> destination, const fs::path& model_cache) : destination_(std::move(destination)) {
    report_ = Json{{"ok", false},
                   {"errors", Json::array()},
                   {"dependencies", Json::object()},
                   {"registered_nodes", Json::array()},
                   {"model_cache", model_cache.string()},
                   {"completed_checks", Json::array()}};
    write();
  }

  // A field that does not exist yet is created as null, so even reading an unknown name adds it to
  // the report.
  Json& operator[](std::string_view field) { return report_[std::string(field)]; }

  // Runs one check under its label; its failure is recorded, never raised.
  void check(std::string_view label, const std::function<void()>& body) {
    // Written before the body runs: if the process dies inside it, the receipt names the check it
    // was in.
    report_["current_check"] = label;
    write(ReceiptSync::unsynced);
    try {
      body();
    } catch (const std::exception& error) {
      // An entry reads label, error kind, message. Exceptions not derived from std::exception are
      // not caught here.
      report_["errors"].push_back(std::string(label) + ": " + error_kind_of(error) + ": " + error.what());
    }
    // Reached after a failure as well, so a completed check is one that ran to its end, not one
    // that passed; `errors` tells the difference.
    report_["completed_checks"].push_back(label);
    write(ReceiptSync::unsynced);
  }

  // Meant to be called after the last check. Plug-in issues go into `errors` before `ok` is
  // derived from it, so a single issue makes the report fail even when every check passed.
  Json finish(const SmokeServices& services) {
    for (const plugin_host::PluginIssue& issue : services.plugin_issues) {
      report_["errors"].push_back(issue.filename + ": " + issue.reason);
    }
    Json nodes = Json::array();
    for (const auto& definition : services.registry.definitions()) nodes.push_back(definition->type_id());
    report_["registered_nodes"] = std::move(nodes);
    report_["ok"] = report_["errors"].empty();
    // A report that still has `current_check` belongs to a run that did not finish.
    report_.erase("current_check");
    write();
    return report_;
  }

 private:
  // Every step's state is replaced whole; only the first and the last are
  // synced, the rest are progress a dead run leaves behind.
  void write(ReceiptSync sync = ReceiptSync::synced) const {
    if (destination_) replace_receipt(*destination_, report_, ReceiptLayout::single_line_sorted, sync);
  }

  std::optional<fs::path> destination_;
  Json report_;
};

// --- the retired SDXL libraries --------------------------------------------

constexpr std::array<std::string_view, 2> EXCLUDED_LIBRARIES = {"diffusers", "accelerate"};

struct ExcludedFinding {
  bool module = false;
  bool metadata = false;
};

// A loadable module of the library: its package folder, its module file or
// its shared library.
bool names_module(std::string_view file, std::string_view library) {
  const std::string lib = "lib" + std::string(library);
  // For "diffusers" this matches "diffusers", "diffusers.py" and "libdiffusers.so.1", but not
  // "diffusers_extra", since a dot has to follow the name.
  return file == library || (file.starts_with(library) && file.substr(library.size()).starts_with(".")) ||
         (file.starts_with(lib) && file.find(".so") != std::string_view::npos);
}

// Installation metadata of the library: its distribution record or notice.
bool names_metadata(std::string_view file, std::string_view library) {
  // The bare name is left to `names_module`. "accelerate-1.0.dist-info" matches here, while
  // "accelerate-notes.txt" does not.
  if (!file.starts_with(library) || file.size() == library.size()) return false;
  const std::string_view rest = file.substr(library.size());
  return (rest.starts_with("-") && (rest.ends_with(".dist-info") || rest.ends_with(".egg-info"))) ||
         rest.starts_with(".LICENSE") || rest.starts_with("-LICENSE") || rest.starts_with(".license");
}

// The install tree: the program's own folder (its direct entries: the
// modules it opens sit beside it) and, whole, the packaged resources that
// hold code and notices and an install prefix's lib.
struct ScannedFolder {
  fs::path folder;
  bool whole = true;
};

std::vector<ScannedFolder> install_tree(const fs::path& resource_root) {
  std::vector<ScannedFolder> folders = {{core::beside_program("").parent_path(), false},
                                        {resource_root / "external_plugins"},
                                        {resource_root / "licenses"},
                                        {resource_root / "lib"}};
  // Two levels up from the resources is taken as the install prefix: resources in /usr/share/app
  // lead to /usr/lib.
  if (storage::is_packaged_app()) folders.push_back({resource_root.parent_path().parent_path() / "lib"});
  return folders;
}

std::array<ExcludedFinding, EXCLUDED_LIBRARIES.size()> scan_install_tree(const fs::path& resource_root) {
  std::array<ExcludedFinding, EXCLUDED_LIBRARIES.size()> found{};
  std::size_t seen = 0;
  const auto look_at = [&](const fs::path& entry) {
    // The count runs over all folders together. The 50001st entry raises, so that a tree only
    // partly looked at is not reported as free of the libraries.
    if (++seen > MAX_SCANNED_ENTRIES) throw RuntimeError("The install tree is too large to check");
    const std::string name = entry.filename().string();
    for (std::size_t i = 0; i < EXCLUDED_LIBRARIES.size(); ++i) {
      // The flags are only ever set, so one match anywhere stands whatever the later entries are.
      found[i].module = found[i].module || names_module(name, EXCLUDED_LIBRARIES[i]);
      found[i].metadata = found[i].metadata || names_metadata(name, EXCLUDED_LIBRARIES[i]);
    }
  };
  for (const auto& [folder, whole] : install_tree(resource_root)) {
    std::error_code error;
    // A folder that does not exist is skipped without an error, and so is one that is itself a
    // link, because the status is the link's own.
    if (!fs::is_directory(fs::symlink_status(folder, error))) continue;
    // Links are never followed: what one reaches is outside the tree.
    if (whole) {
      for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
           !error && it != end; it.increment(error)) {
        look_at(it->path());
      }
    } else {
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) look_at(it->path());
    }
    // Both loops end quietly when an iteration step fails; raising here keeps a scan that broke
    // off from passing as a finished one.
    if (error) raise_os_error(error.value(), "scan " + folder.string(), folder.string());
  }
  return found;
}

}  // namespace

// A library that is found does not raise here: it gives `ok` false, and `checks` tells which
// library and whether its module or its metadata was seen.
Json packaged_excluded_dependency_report(const fs::path& resource_root) {
  const auto found = scan_install_tree(resource_root);
  Json checks = Json::object();
  bool ok = true;
  for (std::size_t i = 0; i < EXCLUDED_LIBRARIES.size(); ++i) {
    checks[std::string(EXCLUDED_LIBRARIES[i])] = {{"module_absent", !found[i].module},
                                                  {"metadata_absent", !found[i].metadata}};
    ok = ok && !found[i].module && !found[i].metadata;
  }
  return Json{{"ok", ok}, {"checks", std::move(checks)}};
}

Json packaged_canvas_memory_guard_report() {
  const std::string version = kernel_release();
  const auto real = imaging::available_memory_bytes();
  // The real reading only has to exist and be above zero; its size is not reported, as it differs
  // between machines.
  if (!real || *real == 0) throw RuntimeError("The packaged memory dependency could not read available memory");

  std::atomic<int> reads{0};
  std::size_t accepted_tiles = 0;
  std::string rejected;
  {
    // Replaces the memory reading until the end of this block, so the outcome does not depend on
    // how much memory is free. `reads` is declared outside because the query refers to it.
    const imaging::ScopedMemoryQuery controlled([&reads]() -> std::optional<std::uint64_t> {
      reads.fetch_add(1);
      return CONTROLLED_AVAILABLE_BYTES;
    });
    // One column and two rows must give two tiles, and this plan has to fit in the controlled 8
    // GiB.
    accepted_tiles = imaging::plan_tiles(2000, 1400, {.scale = 4.0, .columns = 1, .rows = 2}).tiles.size();
    bool refused = false;
    try {
      imaging::plan_tiles(60000, 40000, {.scale = 8.0, .columns = 1, .rows = 1});
    } catch (const ValueError& error) {
      // Only a ValueError counts as a refusal; another kind of exception leaves the function and
      // fails the check.
      refused = true;
      rejected = error.what();
    }
    if (!refused) throw RuntimeError("The packaged memory guard accepted an oversized tile");
  }
  // The size comes from the scale: 60000 * 8 = 480000 and 40000 * 8 = 320000. Matching the wording
  // proves that the memory limit refused the tile and not some other argument check.
  if (!rejected.starts_with("The result would be 480000x320000 pixels") ||
      rejected.find("only 8.0 GB is free") == std::string::npos ||
      rejected.find("stays under about") == std::string::npos) {
    throw RuntimeError("The oversized tile failed outside its memory guard");
  }
  // One read for each of the two plans. A lower count would mean that a plan was made without
  // asking for the available memory.
  if (reads.load() != 2 || accepted_tiles != 2) {
    throw RuntimeError("The packaged planner did not use both default memory checks");
  }
  return Json{{"ok", true},
              {"dependency_version", version},
              {"available_bytes", CONTROLLED_AVAILABLE_BYTES},
              {"memory_reads", reads.load()},
              {"accepted_tile_count", accepted_tiles},
              {"rejected_input", {{"width", 60000}, {"height", 40000}, {"scale", 8.0}, {"columns", 1}, {"rows", 1}}},
              {"rejected_message", rejected}};
}

Json packaged_node_report(const SmokeServices& services, const std::optional<fs::path>& destination,
                          const NodeReportOptions& options) {
  NodeReport report(destination, services.paths.models);

  for (const Component& component : model_stack()) {
    // The version is found before the entry is assigned, so a component that raises gets an error
    // line and no key under `dependencies`.
    report.check(component.label, [&] { report["dependencies"][std::string(component.label)] = component.version(); });
  }
  report.check("retired SDXL dependencies excluded", [&] {
    // Stored before it is judged, so the receipt still shows which library was found when the
    // check then fails.
    report["excluded_dependencies"] = packaged_excluded_dependency_report(services.resource_root);
    if (!report["excluded_dependencies"]["ok"].get<bool>()) {
      throw RuntimeError("Retired SDXL dependencies remain in the package");
    }
  });
  report.check("tile canvas memory guard", [&] {
    // Set to a failed value first: when the call raises, the assignment below never happens and
    // the field stays `ok` false. The tensor, local graph and OpenAI checks work the same way.
    report["canvas_memory_guard"] = Json{{"ok", false}};
    report["canvas_memory_guard"] = packaged_canvas_memory_guard_report();
  });
  const std::string tensor_field = std::string(models::TENSOR_RUNTIME_NAME) + "_tensor_probe";
  report.check(std::string(models::TENSOR_RUNTIME_NAME) + " tensor", [&] {
    report[tensor_field] = false;
    if (models::cpu_zero_tensor_value() != 0.0f) {
      throw RuntimeError(std::string(models::TENSOR_RUNTIME_NAME) + " returned an unexpected CPU tensor value");
    }
    report[tensor_field] = true;
  });
  // Adds the label to `dependencies` although nothing is loaded, so the report has an entry for
  // this runtime too.
  report.check(SPEECH_RUNTIME, [&] { report["dependencies"][std::string(SPEECH_RUNTIME)] = NOT_APPLICABLE; });
  report.check("local vision imports", [] { models::load_local_network_definitions(); });
  report.check("no-network local graph", [&] {
    report["local_graph_probe"] = false;
    run_local_graph(services);
    report["local_graph_probe"] = true;
  });
  report.check("direct OpenAI packaged profiles", [&] {
    report["openai_image_profiles"] = Json{{"ok", false}};
    report["openai_image_profiles"] = openai_square_tiers(services);
  });
  // Without the option, neither the check nor its `bundled_video` field appears in the report.
  if (options.require_bundled_video) {
    report.check("bundled video export", [&] {
      try {
        report["bundled_video"] = video::bundled_video_smoke(services.resource_root);
      } catch (const std::exception& error) {
        core::log_error(std::string("The bundled video export check failed: ") + error_kind_of(error) + ": " +
                        error.what());
        // Rethrown unchanged so that `check` also records it, with the same error kind as in the
        // log.
        throw;
      }
    });
  }
  return report.finish(services);
}

}  // namespace tessary::qualification
