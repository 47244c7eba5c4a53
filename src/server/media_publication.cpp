/*
 * Takes a finished video or 3D model out of a job and into the user's default output folder. Both
 * kinds follow one path: a stem is rendered from the export pattern, a temporary file in that
 * folder is filled, cancellation is checked, the file is moved to a free name and the events are
 * emitted. A video also embeds a workflow with its own history entry, so its final name has to be
 * predicted before the copy is written and is compared with the real one afterwards. The settings,
 * the workflow and the provenance store are all reached through the runtime's run services.
 */
#include "server/media_publication.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/free_name.hpp"
#include "core/logging.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "executor/executor_errors.hpp"
#include "executor/run_services.hpp"
#include "exports/export_naming.hpp"
#include "exports/export_provenance.hpp"
#include "exports/export_publication.hpp"
#include "media/video_container.hpp"
#include "server/node_previews.hpp"
#include "settings/config_store.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Turns the runtime's nullable pointer into a reference once, so the functions below can use the
// services without null checks of their own.
const executor::RunServices& services_of(const executor::ImageRuntime& runtime) {
  const executor::RunServices* services = runtime.services();
  if (services == nullptr) throw executor::RunServicesUnavailable("This run has no run services");
  return *services;
}

// Durations stay exact fractions until they are written to JSON; 5/2 becomes 2.5 here.
double seconds(const core::Rational& value) { return value.convert_to<double>(); }

// The user's default output folder, created when missing.
fs::path default_output_folder(const executor::RunServices& services) {
  // The settings are loaded for each export instead of being kept, so a changed output folder
  // applies to the next one.
  const settings::TessaryConfig config = services.settings.load();
  const fs::path folder = exports::resolve_export_root("", config->default_output_dir);
  std::error_code error;
  // A folder that already exists is no error for this overload. A real failure arrives in the
  // error code and is raised below together with the path.
  fs::create_directories(folder, error);
  if (error) raise_os_error(error.value(), folder.string());
  return folder;
}

// A hidden temporary file in the output folder, named as exporters name
// theirs (the stale ones of writers that died are swept first).
core::TemporaryFile export_temporary(const fs::path& folder, const std::string& stem, const std::string& extension) {
  exports::remove_stale_export_temporaries(folder);
  // For the stem "clip" the prefix is ".clip.". The file lies in the folder of its final name, so
  // publishing it never has to cross file systems.
  return core::create_temporary_file(folder, "." + stem + ".", extension);
}

// Moves the finished temporary file to `requested` or the next free name,
// never replacing anything, and answers the final path.
fs::path publish(core::TemporaryFile& temporary, const fs::path& requested) {
  // The order matters: commit() runs only once the move has succeeded. If publish_new_export
  // throws, the temporary file is still uncommitted. The permissions are then set on the name that
  // was really given, which may differ from the requested one.
  const fs::path final_path = exports::publish_new_export(temporary.path, requested);
  temporary.commit();
  core::restrict_file_to_owner(final_path);
  return final_path;
}

// Callers emit only after publishing, so whoever receives these events can already open the path.
// The hash goes into the first event only.
void emit_published(const executor::ImageRuntime& runtime, const fs::path& path, const std::string& name,
                    const std::string& content_sha256) {
  Json artifact = Json::object();
  artifact["path"] = path.string();
  artifact["name"] = name;
  artifact["content_sha256"] = content_sha256;
  runtime.emit("artifact", artifact, Json::object());
  runtime.emit("export_complete", Json{{"path", path.string()}}, Json::object());
}

}  // namespace

// Each measurement is chosen on its own: a positive value of the artifact wins, otherwise the
// clip's is used. An artifact width of 0 with a clip width of 1920 gives 1920, even if the height
// comes from the artifact. For an unnamed clip, "/out/shot.mp4" gives the name "shot".
Json video_result_descriptor(const fs::path& path, const VideoArtifact& artifact, const media::Clip& clip) {
  Json descriptor = Json::object();
  descriptor["path"] = path.string();
  descriptor["content_sha256"] = artifact.content_sha256;
  descriptor["name"] = clip.name().empty() ? path.stem().string() : clip.name();
  descriptor["width"] = artifact.width > 0 ? artifact.width : clip.width();
  descriptor["height"] = artifact.height > 0 ? artifact.height : clip.height();
  descriptor["duration"] =
      artifact.duration_seconds > 0 ? seconds(artifact.duration_seconds) : seconds(clip.duration_seconds());
  return descriptor;
}

// The job's history is appended to only after the file has its final name, so an error or a
// cancellation before that adds no entry for a video that was not published.
Json publish_generated_video(executor::ImageRuntime& runtime, const std::string& node_id, const media::Clip& clip,
                             const VideoArtifact& artifact, MediaServices& media) {
  const executor::RunServices& services = services_of(runtime);
  const auto job_workflow = services.workflow_graph;
  // Checked before the folder or a temporary file is created, so a run without a usable workflow
  // fails without touching the disk.
  if (!job_workflow || !job_workflow->is_object()) throw RuntimeError(std::string(VIDEO_WORKFLOW_REQUIRED_MESSAGE));

  // 1. The name, from the default pattern over the job workflow.
  const exports::ExportNameTokens tokens =
      exports::export_name_tokens(*job_workflow, node_id,
                                  exports::ExportSubject{.content_sha256 = artifact.content_sha256,
                                                         .name = clip.name(),
                                                         .width = clip.width(),
                                                         .height = clip.height()});
  const std::string stem = exports::render_export_name(std::nullopt, tokens);
  const fs::path folder = default_output_folder(services);
  const fs::path requested = folder / (stem + ".mp4");
  // The name `publish_new_export` will most likely give it.
  const fs::path expected = core::first_free_name(folder, exports::export_free_names(requested));

  // 2-3. The entry, and the workflow the file embeds: the history with the
  // entry, the video's identity and a provenance token.
  Json entry = Json::object();
  entry["video_result"] = video_result_descriptor(expected, artifact, clip);
  entry["manual_replacement"] = false;
  Json embedded = workflow_with_generation_results(runtime, node_id, {entry});
  // Without a workflow that holds the entry, the job's own is embedded unchanged. It was checked
  // to be an object above, so the key can be added to it.
  if (embedded.is_null()) embedded = *job_workflow;
  // The hash is that of the render, not of the published file, whose bytes differ because they
  // contain this very workflow.
  embedded[std::string(VIDEO_EXPORT_KEY)] = Json{{"node_id", node_id}, {"content_sha256", artifact.content_sha256}};
  // The token travels inside the tagged workflow and is recorded further down with the final path,
  // which is not known yet.
  auto [tagged, token] = services.export_provenance.tagged_workflow(embedded);

  // 4. The stream copy, written beside its final name and then published.
  core::TemporaryFile temporary = export_temporary(folder, stem, ".mp4");
  // The copy is written through the path, so the descriptor from creating the file is no longer
  // needed.
  temporary.fd.close();
  media.write_video_with_workflow(artifact.path, temporary.path, tagged, [&runtime] { runtime.check_cancelled(); });
  // The last cancellation check made here: once the file is visible under its final name, the
  // history and the events should follow.
  runtime.check_cancelled();
  // Publication gets the requested name, not the predicted one, and finds a free name itself,
  // because the earlier look may be out of date.
  const fs::path final_path = publish(temporary, requested);
  // A failed record is only logged, since the video is already published and the job can still
  // complete.
  if (!services.export_provenance.record(final_path, token)) {
    core::log_warning("a video was exported but its provenance could not be recorded");
  }

  // 5. The history of the job, and the events.
  if (final_path != expected) entry["video_result"]["path"] = final_path.string();
  append_generation_results(runtime, node_id, {entry});
  emit_published(runtime, final_path, final_path.filename().string(), artifact.content_sha256);
  return entry;
}

// Validation reads against the cache folder and a size limit. From then on the checked result is
// used, not the model passed in.
fs::path export_model(executor::ImageRuntime& runtime, const image_io::Model3DResult& model, const std::string& node_id,
                      MediaServices& media) {
  const executor::RunServices& services = services_of(runtime);
  const image_io::Model3DResult checked = media.validated_model_result(model, services.paths.cache, MAX_MODEL_3D_BYTES);
  runtime.check_cancelled();
  return export_checked_model(runtime, checked, node_id);
}

fs::path export_checked_model(executor::ImageRuntime& runtime, const image_io::Model3DResult& checked,
                              const std::string& node_id) {
  const executor::RunServices& services = services_of(runtime);
  const auto job_workflow = services.workflow_graph;
  // Unlike a video, a model needs no workflow: an empty object stands in and serves only to build
  // the name.
  const Json workflow = job_workflow && job_workflow->is_object() ? *job_workflow : Json::object();
  const exports::ExportNameTokens tokens = exports::export_name_tokens(
      workflow, node_id, exports::ExportSubject{.content_sha256 = checked.content_sha256, .name = checked.name});
  const std::string stem = exports::render_export_name(std::nullopt, tokens);
  // The format carries no dot, so "glb" becomes ".glb", which is also the result for an empty
  // format.
  const std::string extension = "." + (checked.format.empty() ? std::string("glb") : checked.format);
  const fs::path folder = default_output_folder(services);

  core::TemporaryFile temporary = export_temporary(folder, stem, extension);
  {
    // The copy reads the descriptor obtained here instead of opening the path again, so replacing
    // the file at that path meanwhile does not change what is copied.
    const core::UniqueFd source = std::move(core::require_outside_file(checked.path).fd);
    core::copy_descriptor_contents(source.get(), temporary.fd.get(), checked.path.string());
    // The contents are flushed before the move, so a crash should not leave a half-written model
    // under its final name.
    core::fsync_descriptor(temporary.fd.get());
    temporary.fd.close();
  }
  runtime.check_cancelled();
  const fs::path final_path = publish(temporary, folder / (stem + extension));
  emit_published(runtime, final_path, final_path.filename().string(), checked.content_sha256);
  return final_path;
}

// Nothing is read from disk: the hash and the size are the ones the result already carries.
Json model_descriptor(const image_io::Model3DResult& model, const std::string& url) {
  return Json{{"url", url},
              {"path", model.path.string()},
              {"content_sha256", model.content_sha256},
              {"name", model.name},
              {"provider", model.provider},
              {"model", model.model},
              {"format", model.format},
              {"byte_size", model.byte_size}};
}

// Only Error leads to the default type; other exceptions, such as std::bad_alloc, still reach the
// caller.
std::string video_content_type(const fs::path& file) {
  try {
    return media::sniff_video_content_type(file);
  } catch (const Error&) {
    // An unreadable or unrecognised file is described by its name elsewhere;
    // MP4 is the default.
    return "video/mp4";
  }
}

}  // namespace tessary::server
