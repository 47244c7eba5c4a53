#include "server/routes/live_media_folder_routes.hpp"

#include <string>

#include "server/api_error.hpp"
#include "server/request_body.hpp"
#include "sources/live_media_folders.hpp"

namespace tessary::server {
void register_live_media_folder_routes(Router& router, RouteServicesSource services, FolderOpener opener) {
  if (!opener) opener = &open_folder;
  router.get("/api/live-media-folders/{source_id}", [services](HttpRequest& request) {
    const auto running = services->running();
    const bool recursive = boolean_query(request, "recursive");
    const std::string media_type = query_value(request.query, "media_type").value_or("image");
    try {
      const core::Json listing =
          running->live_media_folders.scan(request.path_params.at("source_id"), recursive, media_type);
      return json_response(200, core::to_compact_json(listing));
    } catch (const ValueError& error) {
      throw HTTPError(422, std::string(error.what()));
    }
  });
  router.post("/api/live-media-folders/{source_id}/open", [services, opener](HttpRequest& request) {
    const auto running = services->running();
    try {
      const std::string& id = request.path_params.at("source_id");
      const core::Json listing = running->live_media_folders.scan(id);
      if (listing["available"] != true) throw HTTPError(422, listing["message"].get<std::string>());
      // The walk just proved the folder is the granted one. The opener gets
      // a path, not the folder itself, so refuse a path that now passes
      // through a link (or no longer names a folder): the file manager
      // would show whatever it points at.
      const std::filesystem::path folder(running->live_media_folders.directory_of(id));
      check_revealable_folder(folder);
      std::error_code error;
      if (std::filesystem::canonical(folder, error) != folder || error)
        throw ValueError("The storage folder cannot be a symbolic link or junction");
      opener(folder);
    } catch (const ValueError& error) {
      throw HTTPError(422, std::string(error.what()));
    } catch (const OSError& error) {
      throw HTTPError(422, std::string(error.what()));
    } catch (const RuntimeError& error) {
      if (dynamic_cast<const HTTPError*>(&error) != nullptr) throw;
      throw HTTPError(422, std::string(error.what()));
    }
    return json_response(200, R"({"opened":true})");
  });
}

}  // namespace tessary::server
