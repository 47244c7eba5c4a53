/*
 * Enlarges an image with a local model, and builds the menu from which that model is chosen.
 * upscale_models gathers the names, upscale_default_model picks one, and upscale_definition makes
 * them into a node whose handler holds the shared model engine. A run refuses retired models,
 * splits the image into colour and alpha, checks the output size, sends the colour to the engine,
 * then joins the alpha again and persists the result. The menu is fixed when the definition is
 * built.
 */
#include "nodes/upscale_node.hpp"

#include <algorithm>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "models/upscale_models.hpp"
#include "nodes/internal/image_node_support.hpp"
#include "nodes/node_builder.hpp"
#include "settings/config_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::nodes {

namespace {

// Takes an integer from 2 to 4 or the texts "3" and "4" with blanks around them; anything else
// means 2. So " 4 " gives 4, while 8 fails the range test, matches neither text and gives 2.
int scale_of(const core::Mapping& params) {
  const core::Value* value = params.find("scale");
  if (value != nullptr && value->is_int() && value->as_int() >= 2 && value->as_int() <= 4) {
    return static_cast<int>(value->as_int());
  }
  const std::string text = core::strip_text(text_param(params, "scale", "2"));
  if (text == "3") return 3;
  if (text == "4") return 4;
  return 2;
}

core::Value upscale_handler(const LocalModelsPtr& models, graph::NodeContext& context, const core::Mapping& params,
                            const core::Mapping& inputs) {
  // Refused before the image is loaded, so a retired model costs no decoding.
  const std::string model = text_param(params, "model", "");
  if (models::model_removed(model)) throw ValueError(std::string(models::REMOVED_MODEL_MESSAGE));
  const executor::RunServices& services = context.services();
  const image_io::ImageResult image = required_image(inputs, "image");
  image_io::BgrAlpha split;
  {
    // The decoded array goes out of scope with this block and is not held while the engine runs.
    const image_io::PixelArray pixels = services.image_store.load(image);
    split = image_io::split_bgr_alpha_u8(pixels);
  }
  // The guard below widens to 64 bits before multiplying, so a large side cannot overflow int. A
  // 1000 x 500 image at scale 4 is checked as 4000 x 2000.
  const int scale = scale_of(params);
  // The engine's output, and its alpha beside it, must fit before it runs.
  guard_output(static_cast<std::int64_t>(split.bgr.cols) * scale, static_cast<std::int64_t>(split.bgr.rows) * scale);
  // Settings are loaded on each run, so a changed engine or folder applies without rebuilding the
  // node.
  const models::UpscaylSetup setup = models->resolve_setup(services.settings.load(), services.paths.models, model);
  // Only the colour goes to the engine. The callback holds `context` by reference, so it must not
  // be kept after the handler returns.
  const cv::Mat enlarged =
      models->upscale(models::UpscaleRequest{.bgr = split.bgr,
                                             .model = model,
                                             .scale = scale,
                                             .engine = setup.engine,
                                             .models_dir = setup.models_dir,
                                             .check_cancelled = [&context] { context.check_cancelled(); }});
  context.check_cancelled();
  // The alpha enters at its source size, beside colour that is already enlarged.
  image_io::PixelArray result = image_io::combine_bgr_alpha(enlarged, split.alpha);
  context.check_cancelled();
  return services.image_store.persist(result, same_meaning(services.image_store, image, result_name("upscaled", image)))
      .to_value();
}

// A saved "model" choice names a retired model when its text does: null is
// empty text, any other value its text form; a value without a text form
// names none.
bool retired_model_choice(const core::Value& model) noexcept {
  if (model.is_null()) return false;
  if (model.is_text()) return models::model_removed(model.as_text());
  // The function is noexcept, so an exception leaving it would end the program.
  try {
    return models::model_removed(core::text_form(model));
  } catch (...) {
    return false;
  }
}

}  // namespace

UpscaleModelChoices upscale_models(const std::optional<std::vector<std::string>>& installed,
                                   const models::LocalImageModels& models) {
  UpscaleModelChoices menu;
  // An empty list still counts as an answer, "nothing installed", and stops the search; only an
  // absent one leads to find_upscayl.
  if (installed) {
    for (const std::string& name : *installed) {
      if (!models::model_removed(name)) menu.available.push_back(name);
    }
  } else if (const auto found = models.find_upscayl(); found.models_dir) {
    menu.available = models::list_models(*found.models_dir);
  }
  auto add = [&](std::string_view name) {
    if (std::find(menu.choices.begin(), menu.choices.end(), name) == menu.choices.end())
      menu.choices.emplace_back(name);
  };
  // Built-in names come first and stay even if not installed. Built-ins a, b with b, c available
  // give the choices a, b, c, and upscale_definition disables a.
  for (const std::string_view name : UPSCAYL_BUILTIN_MODELS) add(name);
  for (const std::string& name : menu.available) add(name);
  return menu;
}

std::string upscale_default_model(const UpscaleModelChoices& menu, const std::optional<std::string>& preferred) {
  // A preferred model needs only to be on the menu; it may be one that is not installed.
  if (preferred && std::find(menu.choices.begin(), menu.choices.end(), *preferred) != menu.choices.end()) {
    return *preferred;
  }
  for (const std::string& name : menu.available) {
    // The match uses a reduced copy, but the real name is returned: "Upscayl_Lite_4x" reduces to
    // "upscayl-lite-4x" and matches.
    std::string reduced = core::ascii_lower(name);
    std::replace(reduced.begin(), reduced.end(), '_', '-');
    if (reduced.find("upscayl-lite") != std::string::npos) return name;
  }
  if (!menu.available.empty()) return menu.available.front();
  return "upscayl-lite-4x";
}

graph::NodeDefinitionPtr upscale_definition(const UpscaleModelChoices& menu,
                                            const std::optional<std::string>& preferred, LocalModelsPtr models) {
  if (!models) models = std::make_shared<models::UnavailableLocalImageModels>();
  std::vector<std::string> missing;
  for (const std::string& choice : menu.choices) {
    if (std::find(menu.available.begin(), menu.available.end(), choice) == menu.available.end()) {
      missing.push_back(choice);
    }
  }
  return NodeBuilder("upscale", "Upscale", "Upscale")
      .help("Run Upscale Models locally, check before and after for the results.")
      .inputs({Port("image", PortType::IMAGE, "Image").map_many()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({Param::select("model", "Model", upscale_default_model(menu, preferred), menu.choices)
                   .help("Choose an installed local upscaling model. The image never leaves this machine.")
                   .disabled(missing,
                             "This model is not installed or Local Upscale is not ready. Install Upscayl and check "
                             "its executable and Models folder in Settings. New custom models require restarting Kiv."),
               Param::select("scale", "Upscale factor", "2", {"2", "3", "4"}).help("Output scale: 2x, 3x or 4x.")})
      .handler([models = std::move(models)](graph::NodeContext& context, const core::Mapping& params,
                                            const core::Mapping& inputs) {
        // The lambda shares ownership of `models`, so the engine lives as long as the handler.
        return upscale_handler(models, context, params, inputs);
      })
      .set(&NodeFields::selects_local_upscale_model, true)
      .set(&NodeFields::retired_model, &retired_model_choice)
      .build();
}

}  // namespace tessary::nodes
