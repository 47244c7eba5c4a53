/*
 * Starts, reports and cancels the export of a storyboard as a film. A start request is checked in
 * full on the request thread: the state, frame rate, size, every shot and every source file. Only
 * then does it become a TimelineRequest that a job renders in the background. The job outlives the
 * request, so it owns copies of what it needs and looks the services up again when it publishes.
 * Start, status and cancel answer with the same public form of the job, which clients poll by its
 * id.
 */
#include "server/routes/storyboard_timeline_routes.hpp"

#include <fcntl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "creative/compositor_state.hpp"
#include "creative/storyboard_timeline.hpp"
#include "creative/timeline_jobs.hpp"
#include "exports/export_naming.hpp"
#include "exports/export_publication.hpp"
#include "image_io/image_store.hpp"
#include "media/video_tool_lookup.hpp"
#include "nodes/storyboard_node.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/preview_proxy.hpp"
#include "server/request_body.hpp"
#include "server/routes/storyboard_exports.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view UNAVAILABLE_SOURCE_MESSAGE = "A shot source is unavailable or unauthorized";
constexpr std::string_view INVALID_RATE_MESSAGE = "Invalid export resolution or frame rate";
constexpr std::string_view NOT_FOUND_MESSAGE = "Export not found";
constexpr std::array<std::int64_t, 6> FRAME_RATES = {24, 25, 30, 48, 50, 60};
constexpr std::array<std::int64_t, 3> RESOLUTIONS = {1280, 1920, 3840};

// Callers go on to use the value they have just tested, as choice does with found, so this must
// not return.
[[noreturn]] void refuse(std::string_view message) { throw HTTPError(422, std::string(message)); }

// The family's failures: a state or plan the export refuses answers 422,
// a refusal of the export jobs (closing, busy) 409, each with its message.
constexpr internal::FailureAnswer REFUSED_STATE{
    .status = 422, .expected = internal::ExpectedFailures::value | internal::ExpectedFailures::type};
constexpr internal::FailureAnswer UNAVAILABLE_SOURCE{.status = 422, .message = UNAVAILABLE_SOURCE_MESSAGE};
// Finding the tools, loading the settings and probing the shots can fail in many ways, so any
// error counts as a plan that cannot be made.
constexpr internal::FailureAnswer UNPLANNABLE{.status = 422, .expected = internal::ExpectedFailures::any_error};
constexpr internal::FailureAnswer EXPORT_REFUSED{.status = 409, .expected = internal::ExpectedFailures::any_error};

using StoryboardTimelineSource = FamilyServicesSource<StoryboardTimelineRouteServices>;

// An integer member among `allowed`, or `fallback` when absent or null.
std::int64_t choice(const Json& body, const char* key, std::int64_t fallback, const auto& allowed) {
  // Only JSON integers count: 30 is accepted, 30.0 and "30" are refused for their type, and 29
  // because no list holds it. The fallback is returned without being compared with the list.
  const auto* found = core::find_member(body, key);
  if (found == nullptr || found->is_null()) return fallback;
  if (!found->is_number_integer()) refuse(INVALID_RATE_MESSAGE);
  const std::int64_t value = found->get<std::int64_t>();
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) refuse(INVALID_RATE_MESSAGE);
  return value;
}

// A member of the wrong type is treated like a missing one rather than refused. The result is a
// copy, so the caller can change it without touching the request.
Json object_or_empty(const Json& body, const char* key) {
  const auto* found = core::find_member(body, key);
  return found != nullptr && found->is_object() ? *found : Json::object();
}

// A shot's file, when the source trust store lets the service read it.
fs::path authorized_file(const StoryboardTimelineRouteServices& services, const settings::TessaryConfig& config,
                         const Json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) refuse(UNAVAILABLE_SOURCE_MESSAGE);
  const fs::path candidate(value.get<std::string>());
  // An error while asking the trust store gives the same message as a plain no, so the caller
  // cannot tell the two apart.
  const bool authorized = internal::answer_failures_as(
      UNAVAILABLE_SOURCE, [&] { return services.source_trust.is_authorized(candidate, services.paths, config); });
  if (!authorized) refuse(UNAVAILABLE_SOURCE_MESSAGE);
  std::error_code error;
  // Canonical follows links and fails on a missing file. The error_code form turns that into the
  // common refusal instead of a filesystem_error, and the next test also turns away folders and
  // devices.
  const fs::path resolved = fs::canonical(candidate, error);
  if (error || !fs::is_regular_file(resolved, error)) refuse(UNAVAILABLE_SOURCE_MESSAGE);
  return resolved;
}

// Builds the callbacks with which a job offers its preview and publishes its film. They hold the
// services source rather than the services, because they run long after the request has ended.
// Each call looks the services up afresh and throws if the service has stopped, which also makes a
// changed export folder count for a film still rendering.
creative::TimelinePublication publication_of(const StoryboardTimelineSource& source) {
  const auto running = [source] {
    auto services = source->find();
    if (!services) throw RuntimeError("The service is not running");
    return services;
  };
  return creative::TimelinePublication{
      .register_preview = [running](const fs::path& file) { return "/api/proxy/" + running()->proxies.add(file); },
      .publish =
          [running](const fs::path& file, const std::string& filename, const std::function<void()>& before_publish) {
            return publish_storyboard_timeline(running()->config_store, file, filename, before_publish);
          },
  };
}

// Status 200 says only that the job was found or started; a failed render is told by the body.
HttpResponse public_answer(const creative::TimelineJob& job) {
  return json_response(200, core::to_compact_json(job.public_form()));
}

// Turns an unknown id into a 404, so callers can use the result without testing it.
creative::TimelineJobRef job_of(const StoryboardTimelineRouteServices& services, const HttpRequest& request) {
  auto job = services.storyboard_timeline_jobs.find(request.path_params.at("job_id"));
  if (!job) throw HTTPError(404, std::string(NOT_FOUND_MESSAGE));
  return job;
}

// Nothing is started until every check has passed, so a refused request leaves no job behind.
HttpResponse start_export(const StoryboardTimelineSource& source, HttpRequest& request) {
  const auto services = source->running();
  const Json body = json_object_body(request);
  const auto state_member = body.find("state");
  if (state_member == body.end() || !state_member->is_object()) refuse("Field required: state");

  const creative::CompositorState state =
      internal::answer_failures_as(REFUSED_STATE, [&] { return creative::CompositorState::from_dict(*state_member); });
  // Exactly one layer is allowed, it must be of the storyboard kind, and it must carry a board.
  // The size test comes first because layers[0] does not exist in an empty list.
  if (state.layers.size() != 1 || state.layers[0].kind != "storyboard" || !state.layers[0].storyboard) {
    refuse("Choose a dedicated Storyboard to export");
  }
  // Refers into state, which must therefore stay alive and unchanged while the board is used.
  const Json& board = *state.layers[0].storyboard;
  const std::int64_t board_fps =
      board.value("fps", Json(30)).is_number_integer() ? board.at("fps").get<std::int64_t>() : 30;
  // A rate in the request wins over the board's own.
  const int fps = static_cast<int>(choice(body, "fps", board_fps, FRAME_RATES));
  const int resolution = static_cast<int>(choice(body, "resolution", 1920, RESOLUTIONS));

  // Starts from the parsed state, not the raw request, and then sets the sources and text inputs
  // from the request. Both members exist from here on, as empty objects if need be, and the trial
  // shots and the plan below read them.
  Json export_state = state.to_dict();
  export_state["sources"] = object_or_empty(*state_member, "sources");
  export_state["text_inputs"] = object_or_empty(*state_member, "text_inputs");
  const auto [width, height] = creative::timeline_export_size(state.width, state.height, resolution);
  // Every shot's state is made now as the worker will make it, so an export
  // size or a scaled style the compositor refuses (a 16384 x 8 canvas gives
  // a film 2 pixels high) is refused here with its own message instead of
  // failing the job once it has started.
  const std::size_t shots = board.contains("frames") ? board.at("frames").size() : 0;
  // The shot itself is thrown away; only an exception matters here. A board without frames skips
  // the loop and goes on to planning.
  for (std::size_t index = 0; index < shots; ++index) {
    internal::answer_failures_as(
        REFUSED_STATE, [&] { static_cast<void>(creative::timeline_shot(export_state, index, width, height)); });
  }

  // Declared outside the lambda because it fills them in and the request built below uses them.
  // ffprobe serves only the planning, while ffmpeg goes along with the job.
  fs::path ffmpeg;
  fs::path ffprobe;
  creative::ShotPlan plan;
  internal::answer_failures_as(UNPLANNABLE, [&] {
    ffmpeg = media::resolve_tool("ffmpeg");
    ffprobe = media::resolve_tool("ffprobe");
    // Loaded once, so all shots of the plan are judged by the same settings even if they are saved
    // meanwhile.
    const settings::TessaryConfig config = services->config_store.load();
    plan = creative::storyboard_shot_plan(
        state, export_state["sources"], ffprobe,
        {.resolve = [&](const Json& value) { return authorized_file(*services, config, value); },
         .video_kinds_only = true});
  });

  // Takes over export_state and plan, so neither may be used below this point. A workflow that is
  // not an object becomes null. A node_id that is text is kept as it is, and another value becomes
  // its compact JSON, so the number 7 gives "7"; missing or null gives an empty string.
  creative::TimelineRequest timeline{
      .export_state = std::move(export_state),
      .plan = std::move(plan),
      .width = width,
      .height = height,
      .fps = fps,
      .ffmpeg = ffmpeg,
      .destination = std::nullopt,
      .publication = publication_of(source),
      .workflow = body.contains("workflow") && body.at("workflow").is_object() ? body.at("workflow") : Json(),
      .node_id = body.contains("node_id") && !body.at("node_id").is_null()
                     ? (body.at("node_id").is_string() ? body.at("node_id").get<std::string>()
                                                       : core::to_compact_json(body.at("node_id")))
                     : std::string(),
      .node_type = std::string(nodes::STORYBOARD_TYPE),
  };
  // Copied because the job reads the folders after this function has returned and let go of its
  // services.
  const storage::TessaryPaths paths = services->paths;
  // Covers only the job registry's own refusal with the 409. What goes wrong later, inside the
  // job, is reported through the job and not through this answer.
  return internal::answer_failures_of<creative::TimelineExportRefused>(EXPORT_REFUSED, [&] {
    const auto job =
        services->storyboard_timeline_jobs.start([timeline = std::move(timeline), paths](creative::TimelineJob& job) {
          try {
            // Opened inside the job, so a failure here belongs to the job and is caught below.
            const image_io::ImageStore images(paths.images);
            render_timeline(job,
                            creative::TimelineServices{
                                .images = images, .images_folder = paths.images, .previews_folder = paths.previews},
                            timeline);
          } catch (const std::exception& error) {
            // The pixel store could not be opened: the job fails, the service stays.
            job.set_error(std::string(error.what()));
            // Set after the message, so a poll that sees FAILED has its reason to show.
            job.set_status(creative::TimelineStatus::FAILED);
            job.reap_children();
          }
        });
    // The job may already have moved on by now; the answer shows its state at this moment.
    return public_answer(*job);
  });
}

}  // namespace

// Publishes a finished film under the file name the job gives, with no title. The small lambda
// adapts the job's hook, which takes no argument, to the one the exporter calls with a path.
fs::path publish_storyboard_timeline(settings::ConfigStore& config_store, const fs::path& file,
                                     const std::string& filename, const std::function<void()>& before_publish) {
  return fs::path(save_storyboard_export(
      config_store, exports::StoryboardExportSource(file), std::nullopt, "mp4",
      [&before_publish](const fs::path&) {
        // The test is needed because calling an empty std::function throws bad_function_call,
        // which would fail an export that simply has no hook.
        if (before_publish) before_publish();
      },
      filename));
}

StoryboardTimelineRouteServices storyboard_timeline_route_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .proxies = required_service(state.proxies, "preview proxies"),
      .storyboard_timeline_jobs = required_service(state.storyboard_timeline_jobs, "storyboard timeline exports"),
  };
}

// Each handler keeps its own copy of the services source, since the handlers live on in the router
// after this function returns. The services are asked for at each request, not at registration.
void register_storyboard_timeline_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  const StoryboardTimelineSource services = route_services_slot.family(&storyboard_timeline_route_services_of);
  router.post("/api/storyboard/timeline", [services](HttpRequest& request) { return start_export(services, request); });
  router.get("/api/storyboard/timeline/{job_id}",
             [services](HttpRequest& request) { return public_answer(*job_of(*services->running(), request)); });
  router.post("/api/storyboard/timeline/{job_id}/cancel", [services](HttpRequest& request) {
    const auto job = job_of(*services->running(), request);
    // Only a job still rendering is stopped. Cancelling one that has finished, failed or been
    // cancelled changes nothing and answers with its state, so a repeated or late cancel does no
    // harm.
    if (job->status() == creative::TimelineStatus::RENDERING) job->stop();
    return public_answer(*job);
  });
}

}  // namespace tessary::server
