// media_publication.hpp — video and 3D results leaving a job: the generated
// video published into the output folder with its history entry, the 3D
// model exported, and the descriptors the interface is shown.
//
// `publish_generated_video` names the MP4 from the default export pattern
// over the job workflow, embeds that workflow (with the new history entry and
// `_kiv_video_export` {node_id, content_sha256}, tagged with a provenance
// token) in a stream copy of the render, and publishes the file under a free
// name that it never takes from anyone: the copy is written to a hidden
// temporary file in the output folder and moved into place by
// `exports::publish_new_export`, which never replaces a file. The history
// entry names the free name that publication is expected to give (looked up
// just before); only a concurrent export of the same stem (the same
// workflow, node, model and content) can take that name first, and then
// the file keeps the next free name and the job's history records that one.
// `export_model` publishes a copy of a re-validated GLB the same way.
//
// The media work itself (renders, stream copies, GLB checks) is asked of
// `MediaServices` (media_services.hpp). Runs on the job's worker thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/json_text.hpp"
#include "executor/image_runtime.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"
#include "server/media_services.hpp"

namespace tessary::server {

inline constexpr std::string_view VIDEO_WORKFLOW_REQUIRED_MESSAGE =
    "Generated video export requires the producing workflow";
// The workflow member that names the video a published workflow belongs to.
inline constexpr std::string_view VIDEO_EXPORT_KEY = "_kiv_video_export";

// {path, content_sha256 (the artifact's), name (the clip's, else the file's
// stem), width, height (the artifact's, else the clip's), duration (seconds)}.
core::Json video_result_descriptor(const std::filesystem::path& path, const VideoArtifact& artifact,
                                    const media::Clip& clip);

// Publishes a generated video (see above), appends its entry to the node's
// history in the job workflow, emits "artifact" {path, name,
// content_sha256} and "export_complete" {path}, and answers the entry
// {video_result, manual_replacement false}. RuntimeError
// VIDEO_WORKFLOW_REQUIRED_MESSAGE without a job workflow object; the
// services' and the file system's errors (nothing is left behind then).
core::Json publish_generated_video(executor::ImageRuntime& runtime, const std::string& node_id,
                                    const media::Clip& clip, const VideoArtifact& artifact, MediaServices& media);

// Re-validates the stored model, names its copy with the default export
// pattern over the job workflow, publishes it into the default output
// folder under a free name, emits "artifact" and "export_complete" and
// answers the final path.
std::filesystem::path export_model(executor::ImageRuntime& runtime, const image_io::Model3DResult& model,
                                   const std::string& node_id, MediaServices& media);
// The naming, publication and events of `export_model` for a model the
// caller has already checked (its `path` is the file that is copied).
std::filesystem::path export_checked_model(executor::ImageRuntime& runtime, const image_io::Model3DResult& checked,
                                           const std::string& node_id);

// {url, path, content_sha256, name, provider, model, format, byte_size}.
core::Json model_descriptor(const image_io::Model3DResult& model, const std::string& url);

// "video/quicktime" for a QuickTime file (an "ftyp" box of brand "qt  "),
// "video/mp4" otherwise. Reads the first 12 bytes.
std::string video_content_type(const std::filesystem::path& file);

}  // namespace tessary::server
