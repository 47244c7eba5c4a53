// image_descriptor.hpp — the JSON form of an `ImageResult` and its checked
// reader.
//
// An image descriptor is the flat object of one `ImageResult`: "path",
// "content_sha256", "width", "height", "bit_depth", "space", "has_alpha",
// "uses_alpha", "icc_path", "name", "provider_format", "lossless",
// "source_size", "source_mtime_ns", in that order when written. Node previews,
// generation histories, Cache checkpoints and the replay nodes' parameters
// hold descriptors, and anyone can edit a saved workflow, so a descriptor
// that comes back is never trusted by itself: `read_image_descriptor`
// re-locates its file (following the asset index when the file moved) and
// trusts the descriptor's own facts only for a stored record inside the
// image result roots (".npy" records in any of them, other files only in the
// images folder). Any other file comes back as a fresh source reference
// whose identity is recomputed from the file as it is now.
//
// The reader is shared by the service's routes and by the replay and Cache
// nodes; they differ only in the options below. Stateless; any thread may
// call it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "image_io/image_result.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::image_io {

// Raised by the reader for every descriptor it cannot turn back into an
// image; callers replace the message with their own.
TESSARY_ERROR_KIND(ImageDescriptorUnavailable, ValueError);

// Whether a source reference may reuse the descriptor's own width, height,
// depth and alpha flags when they still match the file.
enum class DescriptorMetadata {
  // Offered to the image store, which keeps them only when the descriptor's
  // fingerprint matches the file as it is now.
  OFFERED,
  // Not offered: the facts come from the source-metadata cache or the file's
  // header (what the replay nodes want, since their descriptors live in
  // saved workflows the user may have edited).
  IGNORED,
};

struct DescriptorReadOptions {
  DescriptorMetadata metadata = DescriptorMetadata::OFFERED;
  // The name of an image whose descriptor has no "name" key.
  std::string default_name = "image";
};

// The descriptor of `image`; touches no file and never fails.
core::Json image_descriptor(const ImageResult& image);
// Whether `descriptor == image_descriptor(image)`, answered without building
// the descriptor (a workflow holds the descriptors of its sources by the
// thousand, and most still describe their file exactly).
bool is_image_descriptor_of(const core::Json& descriptor, const ImageResult& image);

// The image `descriptor` names (see the header comment).
// ImageDescriptorUnavailable when it is not an object with a "path", when
// its file cannot be found or a required field is missing or of the wrong
// kind, and for every file or header failure on the way.
ImageResult read_image_descriptor(const core::Json& descriptor, const storage::TessaryPaths& paths,
                                  const DescriptorReadOptions& options = {});

// The file a descriptor names as it is now: the named regular file, else its
// moved place from the asset index; nothing when neither exists or the
// descriptor names no path. Never throws.
std::optional<std::filesystem::path> locate_image_descriptor_file(const core::Json& descriptor,
                                                                  const storage::TessaryPaths& paths);

}  // namespace tessary::image_io
