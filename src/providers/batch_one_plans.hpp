// batch_one_plans.hpp — the service's checks of a reviewed batch-one fal plan.
//
// A managed run of a fal profile route (paid through the account service, not
// the user's own key) carries an execution plan the web interface built from
// the same profile document as FalProfiles. These functions are the back
// end's side of it: `canonical_settings` proves supplied creative settings are
// exactly what the route would compute, `input_fields` names the provider
// input fields of a task, `prepare_profile_inputs` decodes the local input
// images once, holds them to the route's media rules (opacity included) and
// hands them to the managed input preparation for their content-addressed
// transport copies, and `validate_execution_plan` compares a plan with the
// node's resolved parameters and inputs right before the node runs.
//
// The managed input preparation belongs to the account subsystem; it reaches
// these checks as a `ManagedInputPreparation` the caller passes in. Nothing
// here keeps state: the functions read their arguments and the immutable
// profile document, so any thread may call them. Every refusal is a
// ValueError with a fixed message; messages of the profile document's
// settings and of the managed preparation pass through unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "providers/fal_profiles.hpp"
#include "providers/provider_input_preparation.hpp"

namespace tessary::image_io {
struct ImageResult;
}

namespace tessary::providers {

// The pixels of one input image with the ICC profile it carries. `pixels` is
// an 8- or 16-bit array of 1, 3 or 4 (BGRA) channels; when it views memory
// it does not own, `owner` keeps that memory alive.
struct DecodedInput {
  cv::Mat pixels;
  std::optional<std::string> icc_profile;
  std::shared_ptr<const void> owner;
};

// One upload handed to the managed preparation: its field, its declared
// media type and the pixels already decoded for its position (never null,
// alive for the call).
struct ManagedUpload {
  std::string field_name;
  std::string content_type;
  const DecodedInput* decoded = nullptr;
};

struct ManagedInputOptions {
  // The cache folder the prepared copies are written under.
  std::filesystem::path cache;
  std::int64_t byte_limit = PROVIDER_INPUT_BYTES;
  std::optional<std::int64_t> aggregate_byte_limit;
  bool allow_references = false;
  bool allow_end_image = false;
  bool allow_mask = false;
  bool allow_mask_with_references = false;
  // The most reference images (the preparation takes 1 to 16).
  std::int64_t image_reference_limit = 10;
  bool references_require_source = false;
};

// The account subsystem's managed input preparation, as these checks use it.
// Implementations are thread-safe; `prepare_managed_inputs` serialises
// itself.
class ManagedInputPreparation {
 public:
  virtual ~ManagedInputPreparation() = default;

  // Checks the upload list, encodes bounded transport copies of the pixels
  // and writes each under the cache's content-addressed folder; returns
  // {preparation_version, byte_limit, aggregate_byte_limit, uploads: [{
  // field_name, source_path, content_type, prepared_sha256, byte_count,
  // width, height, original_width, original_height, resized}]}.
  virtual core::Json prepare_managed_inputs(const std::vector<ManagedUpload>& uploads,
                                            const ManagedInputOptions& options) const = 0;
  // The path of a prepared copy after its size, digest and format checks.
  virtual std::filesystem::path read_prepared_input(const std::filesystem::path& cache, std::string_view digest,
                                                    std::string_view content_type) const = 0;
  // The decoded pixels (BGRA) and embedded profile of an image file, after
  // the header's pixel-limit and single-frame checks.
  virtual DecodedInput source_pixels(const std::filesystem::path& path) const = 0;
};

// The provider input fields of a task for `image_count` images: the first of
// start_image, end_image for image_to_video; otherwise source_image followed
// by reference_image_0, reference_image_1, ... (none for no images).
std::vector<std::string> input_fields(std::string_view task, std::size_t image_count);

// The supplied creative settings when they are exactly the canonical settings
// the bound route computes from them; ValueError "The reviewed fal creative
// settings are unavailable" (not an object) or "... are not canonical".
core::Json canonical_settings(const FalProfiles& profiles, const FalProfiles::BoundRoute& binding,
                              const core::Json& supplied);

// Renders an application image (its result descriptor) to pixels.
using RenderResult = std::function<DecodedInput(const core::Json& descriptor)>;
// Whether the user approved a local file as a provider input on this computer.
using AuthorizeSource = std::function<bool(const std::string& path)>;

struct ProfileInputRequest {
  // {operation_id, operation_schema_version}
  core::Json operation;
  // {model, task}
  core::Json tag;
  core::Json creative_settings;
  std::filesystem::path cache;
  RenderResult render_result;        // required
  AuthorizeSource authorize_source;  // required
  std::int64_t byte_limit = PROVIDER_INPUT_BYTES;
  std::optional<std::int64_t> aggregate_byte_limit;
};

// Prepares the uploads (objects with keys among field_name, source_path,
// content_type, source_result) of a reviewed route: each image is decoded
// once, an opaque-only route gets its alpha dropped (any translucent pixel is
// refused), the route's media rules are checked before and after the managed
// preparation, and the prepared object comes back with `has_alpha` added to
// each upload. Nothing is written before every check on the decoded images
// has passed.
core::Json prepare_profile_inputs(const FalProfiles& profiles, const ManagedInputPreparation& preparation,
                                  const core::Json& uploads, const ProfileInputRequest& request);

// The stored pixels of an image handle, as an 8- or 16-bit array.
using ImageLoad = std::function<cv::Mat(const image_io::ImageResult& image)>;

// Compares a reviewed plan with the node's parameters and inputs: the bound
// route and node, the creative settings, the declared input assets against
// the resolved images (digests, paths, sizes, opacity loaded with
// `image_load` when the route needs it), the media rules and the billable
// settings. Returns normally when all agree; otherwise a ValueError with the
// first difference. A plan of the wrong shape is refused with "The reviewed
// fal execution plan is invalid.".
void validate_execution_plan(const FalProfiles& profiles, const core::Json& plan, const core::Mapping& params,
                             const core::Mapping& inputs, const ImageLoad& image_load = {});

}  // namespace tessary::providers
