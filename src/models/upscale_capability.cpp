/*
 * Resolves which engine and models folder a run would use, then turns the outcome into one JSON
 * report. The facts are filled in first with the status set to unavailable; the checks that follow
 * either return at the first obstacle with its code and message, or fall through to ready. A
 * caller thus gets the paths, names and downloads even when nothing can run.
 */
#include "models/upscale_capability.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "models/upscale_models.hpp"

namespace tessary::models {

namespace fs = std::filesystem;
using core::Json;

namespace {

Json path_or_null(const std::optional<fs::path>& path) {
  if (!path || path->empty()) return nullptr;
  return path->string();
}

// The first name that reads "upscayl-lite" once lower-cased with "_" as "-",
// else the first name, else the Lite model's id.
std::string default_model_of(const std::vector<std::string>& preferred) {
  // Only the comparison uses the reduced spelling; the name is returned as listed. For example
  // "Upscayl_Lite_4x" is compared as "upscayl-lite-4x", matches, and comes back unchanged.
  for (const std::string& name : preferred) {
    std::string reduced = core::ascii_lower(name);
    std::replace(reduced.begin(), reduced.end(), '_', '-');
    if (reduced.find("upscayl-lite") != std::string::npos) return name;
  }
  if (!preferred.empty()) return preferred.front();
  return std::string(DEFAULT_UPSCALE_MODEL_NAME);
}

Json text_list(const auto& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(std::string(text));
  return list;
}

}  // namespace

Json capability_report(const UpscaleSettings& settings, const std::optional<std::string>& model,
                       const SetupPlaces& places) {
  const ResolvedSetup resolved = resolve_setup_in_detail(settings, model, places);
  const UpscaylSetup& setup = resolved.setup;

  // A managed model's own folder holds only that model: it prefers nothing.
  std::vector<std::string> preferred;
  // Compares path text only, without touching the disk: for a models folder "/m/upscayl/a" the
  // parent "/m/upscayl" equals the managed root of "/m", so the folder counts as managed.
  const bool managed_folder =
      places.models_root && setup.models_dir &&
      setup.models_dir->lexically_normal().parent_path() == managed_models_root(*places.models_root).lexically_normal();
  if (setup.models_dir && !managed_folder) {
    // The external folder was already listed during resolution, so its names are reused.
    if (resolved.external && *setup.models_dir == *resolved.external) {
      preferred = resolved.custom;
    } else {
      try {
        preferred = list_models(*setup.models_dir);
      } catch (const Error&) {
      }
    }
  }

  const std::optional<EngineRefusal> refusal = binary_unavailable_reason(setup.engine, places.discovery.platform);
  Json report = Json::object();
  report["available"] = false;
  report["status"] = "unavailable";
  report["error_code"] = "";
  report["message"] = "";
  report["models"] = text_list(setup.models);
  report["binary"] = path_or_null(setup.engine);
  report["models_dir"] = path_or_null(setup.models_dir);
  report["engine_available"] = !refusal.has_value();
  report["download_models"] =
      downloadable_models(places.models_root, places.manifest != nullptr ? *places.manifest : MODEL_MANIFEST());
  report["default_model"] = default_model_of(preferred);
  report["removed_model_families"] = text_list(REMOVED_MODEL_FAMILIES);
  report["removed_models"] = text_list(REMOVED_MODELS);

  // Fills in the two failure members and returns a copy of the report; available and status keep
  // their starting values.
  const auto unavailable = [&](std::string_view code, std::string_view message) {
    report["error_code"] = std::string(code);
    report["message"] = std::string(message);
    return report;
  };
  // Tested before the engine and the model list, so a retired name gets its own code even when the
  // engine is missing too.
  if (model && model_removed(*model)) {
    report["removed_model"] = true;
    return unavailable("upscayl_model_removed", REMOVED_MODEL_MESSAGE);
  }
  if (refusal) return unavailable(refusal->code, refusal->message);
  if (setup.models.empty()) return unavailable("upscayl_models_missing", UPSCALE_MODELS_MISSING_MESSAGE);
  if (model && std::find(setup.models.begin(), setup.models.end(), *model) == setup.models.end()) {
    return unavailable("upscayl_model_missing", UPSCALE_MODEL_MISSING_MESSAGE);
  }
  report["available"] = true;
  report["status"] = "ready";
  report["message"] = std::string(UPSCALE_READY_MESSAGE);
  return report;
}

}  // namespace tessary::models
