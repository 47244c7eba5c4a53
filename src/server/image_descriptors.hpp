// image_descriptors.hpp — the JSON form in which images travel to the web
// interface and back.
//
// An image descriptor is the flat object of one `ImageResult`: "path",
// "content_sha256", "width", "height", "bit_depth", "space", "has_alpha",
// "uses_alpha", "icc_path", "name", "provider_format", "lossless",
// "source_size", "source_mtime_ns", always all present and in that order when
// the service writes one. Node previews, generation history entries, armed
// Cache checkpoints and the images the interface sends back to routes are all
// descriptors.
//
// A descriptor that comes back is never trusted by itself: anyone can write
// one into a saved workflow. `image_from_descriptor` re-locates its file
// (following the asset index when the file moved), and trusts the
// descriptor's own facts only for a stored record inside the image result
// roots; any other file comes back as a fresh source reference whose identity
// is recomputed from the file as it is now. A failed read writes nothing and
// raises APIError 422 "invalid_image_result".
//
// The port helpers pick which of a node type's ports carry its "before" and
// "after" images. Everything here is stateless; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_result.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

inline constexpr std::string_view INVALID_IMAGE_RESULT_CODE = "invalid_image_result";
inline constexpr std::string_view NO_SAVED_RESULT_MESSAGE = "No saved node result is available";
inline constexpr std::string_view SAVED_RESULT_UNAVAILABLE_MESSAGE = "The saved node result is unavailable";

// The descriptor of `image`; touches no file and never fails.
core::Json image_descriptor(const image_io::ImageResult& image);

// The image a returned descriptor names, checked against the profile's
// storage roots (see above). APIError 422 "invalid_image_result" with
// NO_SAVED_RESULT_MESSAGE when `value` is not an object, with
// SAVED_RESULT_UNAVAILABLE_MESSAGE for every other failure.
image_io::ImageResult image_from_descriptor(const core::Json& value, const storage::TessaryPaths& paths);

// The file a descriptor names as it is now: the named regular file, else its
// moved place from the asset index; nothing when neither exists or the
// descriptor names no path.
std::optional<std::filesystem::path> locate_descriptor_file(const core::Json& descriptor,
                                                            const storage::TessaryPaths& paths);

// One image of a port value: an ImageResult itself, the first item of a
// non-empty reference collection, otherwise nothing.
std::optional<image_io::ImageResult> as_image_result(const core::Value& value);

// The input port carrying a node type's "before" image: its declared
// `before_image_input` when that is one of its Image inputs (Stitch Restore's
// "stitching", Compare's "before", the Tile Stitcher's "original"); otherwise
// the first Image input. The registry's KeyError for an unknown type.
std::optional<std::string> primary_image_input(const graph::NodeRegistry& registry, std::string_view type_id);

// The output port carrying a node type's "after" image: its declared preview
// output when that is one of its outputs, else the first Image or References
// output. The registry's KeyError for an unknown type.
std::optional<std::string> first_image_output(const graph::NodeRegistry& registry, std::string_view type_id);

}  // namespace tessary::server
