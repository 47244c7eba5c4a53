#include "server/routes/live_media_folder_routes.hpp"

#include <string>

#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "sources/live_media_folders.hpp"

namespace tessary::server {

namespace {

using internal::ExpectedFailures;

// Every refusal of the family: the plain 422 {"detail": message}.
constexpr internal::FailureAnswer LISTING_REFUSED{.status = 422, .expected = ExpectedFailures::value};
constexpr internal::FailureAnswer OPEN_REFUSED{
    .status = 422, .expected = ExpectedFailures::file | ExpectedFailures::value | ExpectedFailures::runtime};

void open_granted_folder(sources::LiveMediaFolders& folders, const std::string& id, const FolderOpener& opener) {
  const core::Json listing = folders.scan(id);
  if (listing["available"] != true) throw HTTPError(422, listing["message"].get<std::string>());
  // The walk just proved the folder is the granted one. The opener gets a
  // path, not the folder itself, so refuse a path that now passes through a
  // link (or no longer names a folder): the file manager would show whatever
  // it points at.
  const std::filesystem::path folder(folders.directory_of(id));
  check_revealable_folder(folder);
  std::error_code error;
  if (std::filesystem::canonical(folder, error) != folder || error)
    throw ValueError("The storage folder cannot be a symbolic link or junction");
  opener(folder);
}

}  // namespace

LiveMediaFolderRouteServices live_media_folder_route_services_of(AppState& state) {
  return {.live_media_folders = required_service(state.live_media_folders, "live media folders")};
}

void register_live_media_folder_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                       FolderOpener opener) {
  if (!opener) opener = &open_folder;
  const auto services = route_services_slot.family(&live_media_folder_route_services_of);
  router.get("/api/live-media-folders/{source_id}", [services](HttpRequest& request) {
    const auto running = services->running();
    const bool recursive = boolean_query(request, "recursive");
    const std::string media_type = query_value(request.query, "media_type").value_or("image");
    const core::Json listing = internal::answer_failures_as(LISTING_REFUSED, [&] {
      return running->live_media_folders.scan(request.path_params.at("source_id"), recursive, media_type);
    });
    return json_response(200, core::to_compact_json(listing));
  });
  router.post("/api/live-media-folders/{source_id}/open", [services, opener](HttpRequest& request) {
    const auto running = services->running();
    internal::answer_failures_as(OPEN_REFUSED, [&] {
      open_granted_folder(running->live_media_folders, request.path_params.at("source_id"), opener);
    });
    return json_response(200, R"({"opened":true})");
  });
}

}  // namespace tessary::server
