/*
 * Exports results that a client hands back in a JSON body: a saved image, a managed video or a
 * managed 3D model. Each handler checks the metadata, then does its file work inside a wrapper
 * that turns expected failures into that route's error code, using a runtime built from the
 * request's workflow for that one call. The managed routes approve the path before opening the
 * file, and take its digest and properties from the file itself, not from the client. The image
 * route answers with the written path and name, the managed ones with what they published.
 */
#include "server/routes/export_routes.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "executor/image_runtime.hpp"
#include "exports/export_naming.hpp"
#include "exports/export_provenance.hpp"
#include "media/glb_validation.hpp"
#include "media/media_probe.hpp"
#include "media/video_tool_lookup.hpp"
#include "nodes/export_node.hpp"
#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"
#include "server/internal/json_routes.hpp"
#include "server/internal/route_failures.hpp"
#include "server/job_worker.hpp"
#include "server/media_publication.hpp"
#include "server/preview_proxy.hpp"
#include "server/request_body.hpp"
#include "sources/source_trust_store.hpp"
#include "video/video_export.hpp"

namespace tessary::server {
namespace fs = std::filesystem;
using core::Json;

namespace {

// Only the roots are resolved here; `file` is compared just as the caller passes it.
bool inside_image_stores(const fs::path& file, const storage::TessaryPaths& paths) {
  for (const fs::path& root : paths.image_result_roots()) {
    if (core::is_path_within(file, core::resolve_path(root))) return true;
  }
  return false;
}

// A runtime for one request, without a job: the export code's events are
// dropped and its changes to the workflow copy end with the request.
executor::ImageRuntime request_runtime(const ExportRouteServices& services, const Json& workflow) {
  // The `internal::` qualifier matters, as this wrapper has the same name as the helper it calls.
  // The workflow is copied into shared ownership, so the runtime does not depend on the request
  // body staying alive.
  return internal::request_runtime(services, {.workflow_graph = std::make_shared<const Json>(workflow)});
}

Json export_result(const ExportRouteServices& services, const Json& body) {
  const Json* result = find_member(body, "result");
  // A missing result is passed on as JSON null and left to the descriptor reader. This runs
  // outside the failure wrapper below, so its errors do not get the "export_failed" code from
  // there.
  const image_io::ImageResult image = image_from_descriptor(result == nullptr ? Json() : *result, services.paths);
  // Files outside the image stores are the user's own: only approved ones
  // may be read.
  if (!inside_image_stores(image.path, services.paths) &&
      !services.source_trust.is_authorized(image.path, services.paths, services.config_store.load())) {
    throw APIError(422, "source_not_authorized",
                   "This saved result path has not been approved on this computer. Relink it before loading.");
  }
  const Json* params = object_member(body, "params");
  // Parameters are optional: when "params" is missing or not an object, the export starts from an
  // empty object. Otherwise they are copied, so the request body stays unchanged.
  Json export_params = params != nullptr ? *params : Json::object();
  const Json* workflow = object_member(body, "workflow");
  if (workflow == nullptr) {
    throw APIError(422, "workflow_required", "Export requires the producing workflow metadata");
  }
  // Set last so that the checked workflow wins: if "params" carries its own "workflow" A and the
  // body has B, the export gets B.
  export_params["workflow"] = *workflow;

  const fs::path destination = internal::answer_failures_as(
      {.code = "export_failed", .expected = internal::ExpectedFailures::file_type_and_value}, [&] {
        executor::ImageRuntime runtime = request_runtime(services, *workflow);
        return nodes::export_image(runtime, image, nodes::export_params_from(export_params));
      });
  // For a destination of /out/cat.png the answer is {"path": "/out/cat.png", "name": "cat.png"}.
  // The name comes from the written file, not from the request.
  return Json{{"path", destination.string()}, {"name", destination.filename().string()}};
}

// ---- managed results -----------------------------------------------------

// What both managed routes check first: the result is an object, the
// workflow an object and the node id not blank.
struct ManagedRequest {
  // Both references point into the request body, so a ManagedRequest must not outlive it; the node
  // id is a trimmed copy of its own.
  const Json& result;
  const Json& workflow;
  std::string node_id;
};

// The caller supplies the code and message for a bad result, while a bad workflow or node id gets
// one shared answer. The result is checked first, so a body lacking everything is answered with
// the route's own code.
ManagedRequest managed_request(const Json& body, const char* invalid_code, const char* invalid_message) {
  const Json* result = object_member(body, "result");
  if (result == nullptr) throw APIError(422, invalid_code, invalid_message);
  const Json* workflow = object_member(body, "workflow");
  std::string node_id = trimmed_text_member(body, "node_id");
  // The node id is already trimmed, so one made only of spaces counts as missing.
  if (workflow == nullptr || node_id.empty()) {
    throw APIError(422, "workflow_required", "Export requires the producing workflow and node");
  }
  return ManagedRequest{*result, *workflow, std::move(node_id)};
}

// The result's `path` when it is text the source trust store approves.
fs::path approved_result_path(const ExportRouteServices& services, const Json& result, const char* message) {
  const std::string* path = nonempty_text_member(result, "path");
  if (path == nullptr ||
      !services.source_trust.is_authorized(fs::path(*path), services.paths, services.config_store.load())) {
    throw APIError(422, "source_not_authorized", message);
  }
  // Returned as the client wrote it: the video route expands and resolves it afterwards, and the
  // model route hands it to the validator.
  return fs::path(*path);
}

// A managed video whose digest is not the one it was delivered with is
// accepted only when the workflow it embeds vouches for the delivered digest
// and the file is this profile's own export or its verified portable copy.
void check_managed_video_integrity(const ExportRouteServices& services, MediaServices& media, const fs::path& file,
                                   const std::string& file_digest, const std::string& expected) {
  // With no delivered digest there is nothing to compare, and the check ends here. Otherwise only
  // the expected side is lowered, so "AB12" matches a computed "ab12"; `file_digest` has to be
  // lower case already.
  if (expected.empty() || core::ascii_lower(expected) == file_digest) return;
  const storage::TessaryPaths& paths = services.paths;
  const auto workflow = media.read_video_workflow(file, PrivateKeys::keep, paths.portable_assets);
  const fs::path portable_folder = core::resolve_path(paths.portable_assets);
  // A portable copy lies directly in the portable folder and is named after its own digest:
  // contents hashing to ab12 must be in a file such as ab12.mp4. The folder is resolved, so `file`
  // must be resolved too or the parents would not compare equal.
  const bool verified_portable = file.parent_path() == portable_folder && file.stem() == file_digest;
  const auto config = services.config_store.load();
  // Uses the settings loaded once above, so every candidate is judged by the same configuration.
  auto authorized = [&](const fs::path& candidate) {
    return services.source_trust.is_authorized(candidate, paths, config);
  };
  // The test of `workflow` comes first, so a video without an embedded workflow is simply not
  // vouched for and nothing null is dereferenced.
  const bool vouched = workflow && video::embedded_video_identity_matches(*workflow, file, core::ascii_lower(expected),
                                                                          file_digest, verified_portable, authorized);
  // The order of these tests matters: `classify` dereferences `workflow`, which is known to be
  // present only once `vouched` is true.
  if (!vouched ||
      !(verified_portable || services.export_provenance.classify(file, *workflow) == exports::EXPORT_ORIGIN_LOCAL)) {
    // The caller runs this inside its failure wrapper, which lists value errors as expected, so
    // the client sees "managed_video_export_failed".
    throw ValueError("Managed video integrity check failed");
  }
}

Json export_managed_video(const ExportRouteServices& services, const Json& body) {
  const ManagedRequest request = managed_request(body, "invalid_video_result", "Managed video metadata is required");
  const fs::path path = approved_result_path(services, request.result, "This managed video is unavailable");
  MediaServices& media = services.media;
  return internal::answer_failures_as(
      {.code = "managed_video_export_failed", .expected = internal::ExpectedFailures::file_runtime_type_and_value},
      [&] {
        // Resolved before anything else, because the integrity check compares the file's parent
        // with a resolved folder.
        const fs::path file = core::resolve_existing_path(core::expand_user(path));
        const media::MediaSource source = media::probe_source(file, media::resolve_tool("ffprobe"));
        const std::string& digest = source.content_sha256();
        // Runs before anything is published, so a video that fails the check leaves no new export
        // behind.
        check_managed_video_integrity(services, media, file, digest,
                                      trimmed_text_member(request.result, "content_sha256"));

        std::string name = trimmed_text_member(body, "name");
        // A blank name falls back to the file's stem: clip.mp4 becomes "clip".
        if (name.empty()) name = file.stem().string();
        const media::Clip clip = media::source_clip(source, name);
        // Size, duration and audio come from the probe, so wrong figures in the client's metadata
        // never reach the published artifact.
        const VideoArtifact artifact{.path = file,
                                     .content_sha256 = digest,
                                     .width = source.width(),
                                     .height = source.height(),
                                     .duration_seconds = source.duration_seconds(),
                                     .has_audio = source.has_audio()};
        executor::ImageRuntime runtime = request_runtime(services, request.workflow);
        return publish_generated_video(runtime, request.node_id, clip, artifact, media);
      });
}

// A delivered model that cannot be read answers as the export's failure,
// naming no path of the profile.
constexpr internal::FailureAnswer MANAGED_MODEL3D_UNAVAILABLE{.code = "managed_model3d_export_failed",
                                                              .expected = internal::ExpectedFailures::file,
                                                              .message = "This managed 3D result is unavailable"};

// The delivered model, checked inside the managed deliveries folder. Before
// the first delivery that folder does not exist, so nothing can be in it; a
// file that vanished is unavailable. Neither answer names a path of the
// profile.
media::ValidatedGlb managed_model(const ExportRouteServices& services, const fs::path& path,
                                  const std::string& expected) {
  const fs::path deliveries = services.paths.images / "managed";
  if (!internal::is_existing_folder(deliveries)) throw ValueError(std::string(media::GLB_UNTRUSTED_MESSAGE));
  // The caller's own wrapper has the same code but sets no message; this inner one supplies the
  // fixed wording for file failures.
  return internal::answer_failures_as(MANAGED_MODEL3D_UNAVAILABLE, [&] {
    // An empty digest becomes nullopt, which tells the validator that none was given, instead of
    // passing an empty string as the expected value.
    return media::validate_glb_file(path, media::MAX_GLB_BYTES, {deliveries},
                                    expected.empty() ? std::nullopt : std::optional<std::string>(expected));
  });
}

Json export_managed_model3d(const ExportRouteServices& services, const Json& body) {
  const ManagedRequest request = managed_request(body, "invalid_model3d_result", "Managed 3D metadata is required");
  const fs::path path = approved_result_path(services, request.result, "This managed 3D result is unavailable");
  return internal::answer_failures_as(
      {.code = "managed_model3d_export_failed", .expected = internal::ExpectedFailures::file_runtime_type_and_value},
      [&] {
        const std::string expected = trimmed_text_member(request.result, "content_sha256");
        // Validation comes first, and the path, digest and size below are taken from its outcome,
        // not from the request.
        const media::ValidatedGlb glb = managed_model(services, path, expected);
        image_io::Model3DResult model;
        model.path = glb.path;
        model.content_sha256 = glb.content_sha256;
        model.name = trimmed_text_member(body, "name");
        // Unlike the video route, the fallback here keeps the extension: chair.glb stays
        // "chair.glb".
        if (model.name.empty()) model.name = glb.path.filename().string();
        model.provider = "Kiv Balance";
        model.model = trimmed_text_member(body, "operation_id");
        if (model.model.empty()) model.model = "Managed 3D";
        model.format = "glb";
        model.byte_size = static_cast<std::int64_t>(glb.byte_size);

        executor::ImageRuntime runtime = request_runtime(services, request.workflow);
        // Must run while `model.path` still names the delivered file, since that is the source of
        // the copy.
        const fs::path copy = export_checked_model(runtime, model, request.node_id);
        const fs::path output_folder =
            exports::resolve_export_root("", services.config_store.load()->default_output_dir);
        const std::string url = std::string(PROXY_URL_PREFIX) + services.proxies.add(copy, {output_folder});
        // From here the model describes the exported copy, while the digest and size stay those of
        // the validated delivery. If "chair" was asked for and the copy became chair_2.glb, the
        // client is told "chair_2.glb".
        model.path = copy;
        model.name = copy.filename().string();
        return Json{{"model_3d", model_descriptor(model, url)}};
      });
}

}  // namespace

void register_export_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  // One services handle is shared by the three routes; the handlers themselves are plain functions
  // of the services and the parsed body, and keep nothing between requests.
  const auto services = route_services_slot.family(&media_request_services_of);
  internal::post_json_route(router, "/api/export-result", services, &export_result);
  internal::post_json_route(router, "/api/export-managed-video", services, &export_managed_video);
  internal::post_json_route(router, "/api/export-managed-model3d", services, &export_managed_model3d);
}

}  // namespace tessary::server
