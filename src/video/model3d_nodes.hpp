// model3d_nodes.hpp — 3D models as node values: the re-check every stored
// model passes before it is shown, exported or used, and the 3D Viewer's
// handler.
//
// A `Model3DResult` names a GLB in the profile's `<cache>/model3d` folder by
// path and digest; both come from saved workflows anyone can edit, so
// `validated_model_result` re-validates the file there (media/
// glb_validation.hpp) against the recorded digest before the value is
// trusted, and answers a fresh record with the measured facts.
//
// The 3D Viewer renders nothing itself: the interface's viewer captures the
// current camera frame into the profile's images or uploads, and the node
// hands that frame on, only while a valid model is present (connected, or
// loaded by path and digest from the 3D cache).
//
// Pure apart from reading files; any item thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_result.hpp"

namespace tessary::video {

inline constexpr std::string_view VIEWER_NO_MODEL_MESSAGE = "Connect or load a 3D Model.";
inline constexpr std::string_view VIEWER_MODEL_UNAVAILABLE_MESSAGE = "The connected 3D Model is unavailable.";
inline constexpr std::string_view VIEWER_NO_FRAME_MESSAGE = "Capture the current frame before using the image output.";
inline constexpr std::string_view VIEWER_FRAME_UNAVAILABLE_MESSAGE =
    "The captured 3D frame is unavailable. Capture it again.";

// The model re-validated inside `<cache_folder>/model3d` against its
// recorded digest (`required_artifact_sha256`), at most `maximum_bytes`:
// the resolved path, the digest, the recorded name (else the file name),
// provider and model, format "glb" and the measured size. The validation's
// ValueErrors and the system's errors for a missing file.
image_io::Model3DResult validated_model_result(const image_io::Model3DResult& model,
                                               const std::filesystem::path& cache_folder, std::uint64_t maximum_bytes);

// `model3d_viewer`: the captured frame (`captured_frame_path`, inside the
// images or uploads folder) as a source-backed image named after its file,
// once the connected `model` input, or else the `model_path` /
// `model_sha256` parameters, name a valid stored model. ValueErrors with
// the messages above.
core::Value viewer_handler(executor::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);


// The `model3d_viewer` declaration with `viewer_handler`.
graph::NodeDefinitionPtr model3d_viewer_definition();

}  // namespace tessary::video
