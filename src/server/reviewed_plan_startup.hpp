// reviewed_plan_startup.hpp — the reviewed plan check the executor runs on
// every managed item, built at start-up.
//
// The check reads the operation bindings, the provider documents, the 3D
// settings contract and the OpenAI image profiles of the resource folder,
// renders a video utility's derived clip into the previews' "video" folder
// through the service's media services (their render cache), and loads stored images from the
// profile's image store. Called once by start-up, after the registry, the
// contracts, the operation bindings and the provider documents are on the
// state.
#pragma once

#include <filesystem>
#include <memory>

namespace tessary::managed {
class ReviewedPlanChecks;
}  // namespace tessary::managed

namespace tessary::server {

struct AppState;
class MediaServices;

std::shared_ptr<managed::ReviewedPlanChecks> reviewed_plan_checks(const AppState& state,
                                                                  const std::filesystem::path& resource_root,
                                                                  std::shared_ptr<MediaServices> media_services);

}  // namespace tessary::server
