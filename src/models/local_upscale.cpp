// The Upscayl engine behind every `LocalImageModels`: discovery, setup
// resolution and the run come from the engine runner.
#include "models/local_image_models.hpp"
#include "models/upscale_distribution.hpp"
#include "models/upscale_engine.hpp"

namespace tessary::models {

UpscaylLocation LocalImageModels::find_upscayl_impl() const { return models::find_upscayl(); }

UpscaylSetup LocalImageModels::resolve_setup_impl(const settings::TessaryConfig& config,
                                                  const std::filesystem::path& model_root,
                                                  const std::string& model) const {
  // No model named reads as none asked for.
  return models::resolve_setup(
      UpscaleSettings::from_config(config), model.empty() ? std::nullopt : std::optional(model),
      SetupPlaces{.models_root = model_root.empty() ? std::nullopt : std::optional(model_root)});
}

cv::Mat LocalImageModels::upscale_impl(const UpscaleRequest& request) const { return run_upscayl(request); }

}  // namespace tessary::models
