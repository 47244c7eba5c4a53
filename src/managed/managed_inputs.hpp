// managed_inputs.hpp — the transport copies of a managed generation's inputs.
//
// Before a managed generation is quoted, every image or video it will send is
// prepared here: decoded from the user's file or a saved node result, checked
// against the operation's field rules, encoded within its byte limits and
// stored under "<cache>/provider-input-v1/<sha256><extension>". The quote and
// the upload name a prepared input only by digest and content type; answers
// never carry a local path ("source_path" is always empty) nor media bytes.
//
// The folder holds immutable files: a name always has the same bytes, a file
// is written to a writer-named temporary ("prepare-…", "prepare-video-…",
// see core::create_temporary_file) and renamed in, so a killed or refused
// writer never leaves anything under a final name, and what a killed writer
// left is swept by the next preparation. Copies are not synced: a copy that a
// system crash damaged fails `read_prepared_input`'s digest check and is
// simply prepared again. Nothing here ever deletes a prepared file.
//
// Image preparations (`prepare_managed_inputs`, both the descriptor form the
// local API uses and the decoded form the fal profile checks use) share one
// publish path and are serialised process-wide by one plain mutex. The video
// preparation and the read-back take no lock and write only by rename.
//
// A source video is read through one descriptor opened without following
// links, at most one byte more than the size seen at the start, and its
// identity (device, inode, size, modification and change time) must be the
// same afterwards; ffprobe then reads the copy, never the source, and only
// as a local MP4/QuickTime file, so a source that grows, is swapped or is a
// playlist pointing elsewhere cannot change what is sent.
//
// Every refusal is a ValueError with a fixed message; file-system failures
// are the OSError kinds. Any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "providers/batch_one_plans.hpp"
#include "providers/provider_input_preparation.hpp"

namespace tessary::managed {

class OperationBindings;

// The prepared-input folder inside the general cache folder.
inline constexpr std::string_view PREPARED_INPUT_FOLDER = "provider-input-v1";

// The options of the descriptor form of `prepare_managed_inputs`.
struct ManagedPreparation {
  // The general cache folder; copies go to its PREPARED_INPUT_FOLDER.
  std::filesystem::path cache = {};
  // Pixels (and profile) of a saved node result, given its descriptor.
  providers::RenderResult render_result = {};
  // Whether a local file ("~" expanded) is approved as an input.
  providers::AuthorizeSource authorize_source = {};
  std::int64_t byte_limit = providers::PROVIDER_INPUT_BYTES;
  std::optional<std::int64_t> aggregate_byte_limit = std::nullopt;
  bool allow_references = false;
  bool allow_end_image = false;
  bool allow_mask = true;
  bool allow_mask_with_references = false;
  // 0 (no video references) or 1..30, only with references.
  std::int64_t video_reference_limit = 0;
  // 1..16.
  std::int64_t image_reference_limit = 10;
  bool references_require_source = true;
};

// The options of `prepare_managed_video_input`.
struct VideoPreparation {
  std::filesystem::path cache = {};
  providers::AuthorizeSource authorize_source = {};
  std::int64_t byte_limit = providers::PROVIDER_INPUT_BYTES;
  std::optional<std::int64_t> aggregate_byte_limit = std::nullopt;
};

// Where the prepared file of `digest` and `content_type` lives (it need not
// exist). ValueError "Invalid prepared input identity." (not 64 lowercase hex
// digits), "Unsupported prepared input format." (not PNG, JPEG, WebP, MP4 or
// QuickTime), "Unsafe prepared input path." (the folder or the file is a
// symbolic link).
std::filesystem::path prepared_input_path(const std::filesystem::path& cache, std::string_view digest,
                                          std::string_view content_type = "image/png");

// Checks an image file from its header alone: "The image exceeds the safe
// decoded-pixel limit." (a side below 1 or more than 64,000,000 pixels),
// "Animated images are not supported as provider inputs.", "The provider
// input is not a readable image." (no image format we read, or a damaged
// header).
void validate_source_dimensions(const std::filesystem::path& path);

class ManagedInputs final : public providers::ManagedInputPreparation {
 public:
  // The path of ffprobe, asked for each video check.
  using ToolLookup = std::function<std::filesystem::path()>;

  // `bindings` gives the largest prepared file any operation allows (the
  // read-back limit); `ffprobe` defaults to the standard tool lookup.
  explicit ManagedInputs(std::shared_ptr<const OperationBindings> bindings, ToolLookup ffprobe = {});
  ~ManagedInputs() override;

  // The descriptor form: `descriptors` is a list of {field_name, source_path,
  // content_type, source_result} objects. Answers {preparation_version,
  // byte_limit, aggregate_byte_limit, uploads}.
  core::Json prepare_managed_inputs(const core::Json& descriptors, const ManagedPreparation& request) const;
  // The decoded form: the same checks and encoding for pixels already
  // decoded (no original bytes, no saved-result marks).
  core::Json prepare_managed_inputs(const std::vector<providers::ManagedUpload>& uploads,
                                    const providers::ManagedInputOptions& options) const override;

  // One "source_video" descriptor, copied as it is (no re-encoding).
  core::Json prepare_managed_video_input(const core::Json& descriptors, const VideoPreparation& request) const;

  // The path of a prepared file after its size, digest and content checks:
  // "The prepared input is unavailable. Prepare it again before quoting.",
  // "The prepared input changed. Prepare it again before quoting.", "The
  // prepared input content type does not match its bytes." and the video
  // check's messages.
  std::filesystem::path read_prepared_input(const std::filesystem::path& cache, std::string_view digest,
                                            std::string_view content_type) const override;

  // `validate_source_dimensions`, then the image decoder (BGRA, 8 or 16
  // bits, with the embedded profile).
  providers::DecodedInput source_pixels(const std::filesystem::path& path) const override;

 private:
  // Width and height of a video file (its bytes' digest given) that the
  // probe reads as MP4/QuickTime of the declared type.
  std::pair<std::int64_t, std::int64_t> video_size(const std::filesystem::path& file, std::string_view declared_type,
                                                   const std::string& digest) const;

  std::shared_ptr<const OperationBindings> bindings_;
  ToolLookup ffprobe_;
};

}  // namespace tessary::managed
