/*
 * Assembles the services the reviewed plan check works with and hands them over as one bundle.
 * Stores already on the state are passed on, while the 3D settings and the OpenAI image profiles
 * are built here from the resource folder. Clips and stored images are reached through two
 * callbacks, which run only when called and own what they use.
 */
#include "server/reviewed_plan_startup.hpp"

#include <utility>

#include <opencv2/core/mat.hpp>

#include "managed/managed_3d_settings.hpp"
#include "managed/openai_image_profiles.hpp"
#include "managed/reviewed_plan_checks.hpp"
#include "core/assert.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "server/app_state.hpp"
#include "server/media_services.hpp"

namespace tessary::server {

std::shared_ptr<managed::ReviewedPlanChecks> reviewed_plan_checks(const AppState& state,
                                                                  const std::filesystem::path& resource_root,
                                                                  std::shared_ptr<MediaServices> media_services) {
  // Must come first: the code below dereferences several of these pointers without testing them
  // again.
  TESSARY_ASSERT(media_services && state.paths && state.registry && state.contracts && state.operation_bindings && state.provider_models,
                 "the reviewed plan check is built after what it reads");
  const std::filesystem::path renders = state.paths->previews / "video";
  // Held by shared pointer because the image callback captures it and outlives this function.
  auto images = std::make_shared<image_io::ImageStore>(state.paths->images);
  managed::ReviewedPlanServices services{
      .bindings = state.operation_bindings,
      .models = state.provider_models,
      .settings_3d = std::make_shared<managed::Managed3dSettings>(resource_root),
      .openai_images = std::make_shared<managed::OpenAiImageProfiles>(resource_root, *state.contracts,
                                                                      *state.operation_bindings, *state.registry),
      .contracts = state.contracts,
      // Through the render cache: a clip rendered before is not rendered again.
      .render_clip =
          [renders, services = std::move(media_services)](const media::Clip& clip) {
            return services->render_clip(clip, renders, [] {});
          },
      .load_image =
          [images](const image_io::ImageResult& image) {
            // `pixels` is local to the callback, so the matrix is cloned to own its data; a view
            // returned as it is would refer to memory released on return.
            const image_io::PixelArray pixels = images->load(image);
            return image_io::mat_view(pixels).clone();
          },
  };
  return std::make_shared<managed::ReviewedPlanChecks>(*state.registry, std::move(services));
}

}  // namespace tessary::server
