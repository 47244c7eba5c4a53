// workflow_metadata.hpp — the producing workflow, embedded in exported images.
//
// Every export carries the complete workflow that made it, so that opening the
// file restores the graph. This header owns that format:
// - the workflow text: compact JSON, members sorted by name at every level,
//   non-ASCII characters written as themselves; the same bytes are embedded
//   and later compared by the export's read-back check;
// - PNG: a text chunk with the keyword "TessaryWorkflow" holding the text
//   uncompressed, a tEXt chunk when Latin-1 can hold the text, else an iTXt
//   chunk;
// - JPEG, WebP and TIFF: one XMP packet whose attribute tsary:Workflow holds
//   base64 of the text compressed as a zlib stream at level 9; the packet
//   stays within one JPEG APP1 segment (65,000 bytes) in every format.
//
// `read_workflow_metadata` gets the workflow back out of a PNG, JPEG, WebP or
// TIFF file. Images come from anywhere, so the reader never trusts a declared
// size: a text chunk or inflated stream above MAX_EMBEDDED_WORKFLOW_BYTES and
// an XMP packet above MAX_XMP_PACKET_READ_BYTES are refused with a ValueError
// before the memory is spent, and no buffer is ever sized by a declared length
// beyond what the file holds. Writers refuse a workflow text above the same
// limit, so whatever this system embeds it can also read back. PNG files are
// walked chunk by chunk without inflating the image data.
//
// All functions keep no state and may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "image_io/internal/image_limits.hpp"

namespace tessary::image_io {

inline constexpr std::string_view WORKFLOW_PNG_KEYWORD = "TessaryWorkflow";
// The application's own namespace for its XMP properties; readers find the
// attribute by its prefixed name and never depend on this value.
inline constexpr std::string_view WORKFLOW_XMP_NAMESPACE = "https://ns.tessary.app/xmp/workflow/1.0/";
inline constexpr std::string_view WORKFLOW_XMP_ENCODING = "zlib-base64";
// The identifier that starts the XMP segment of a JPEG file (with its NUL).
inline constexpr std::string_view JPEG_XMP_SIGNATURE{"http://ns.adobe.com/xap/1.0/\0", 29};

// The largest XMP packet an export writes.
inline constexpr std::size_t MAX_WORKFLOW_XMP_BYTES = 65'000;
// MAX_EMBEDDED_WORKFLOW_BYTES, the largest workflow text embedded or read
// back, lives in internal/image_limits.hpp.
// The largest XMP packet the reader looks into (16 MiB); packets written by
// other programs may be far larger than ours.
inline constexpr std::size_t MAX_XMP_PACKET_READ_BYTES = 16'777'216;

inline constexpr std::string_view WORKFLOW_XMP_TOO_LARGE_MESSAGE =
    "The workflow is too large for a single XMP packet. Export PNG to retain the complete recipe.";
inline constexpr std::string_view WORKFLOW_TOO_LARGE_TO_EMBED_MESSAGE =
    "The workflow is too large to embed in an image (the limit is 50 MiB).";
inline constexpr std::string_view EMBEDDED_WORKFLOW_TOO_LARGE_MESSAGE =
    "The embedded workflow is too large to read (the limit is 50 MiB).";
inline constexpr std::string_view XMP_PACKET_TOO_LARGE_MESSAGE =
    "The image's XMP metadata is too large to read (the limit is 16 MiB).";
inline constexpr std::string_view WORKFLOW_NOT_OBJECT_MESSAGE = "Embedded Kiv workflow must be a JSON object";

// The XMP packet of a workflow would exceed MAX_WORKFLOW_XMP_BYTES.
TESSARY_ERROR_KIND(WorkflowXmpTooLargeError, ValueError);

// The workflow text of `workflow`. ValueError WORKFLOW_TOO_LARGE_TO_EMBED_MESSAGE
// above MAX_EMBEDDED_WORKFLOW_BYTES; the JSON writer's errors otherwise.
std::string workflow_text(const core::Json& workflow);

// The XMP packet that carries `text`. WorkflowXmpTooLargeError when the packet
// would exceed MAX_WORKFLOW_XMP_BYTES.
std::string build_workflow_xmp(std::string_view text);

// One PNG chunk's type and data, without length and CRC.
struct PngChunk {
  std::string type;  // four letters
  std::string data;
  bool operator==(const PngChunk&) const = default;
};

// The text chunk that carries `text` (tEXt or iTXt, uncompressed).
PngChunk workflow_png_text_chunk(std::string_view text);

// The chunk as it lies in a file: big-endian length, type, data, CRC-32 of
// type and data.
std::string serialize_png_chunk(const PngChunk& chunk);

// The workflow text inside an XMP packet, or nothing when the packet has no
// non-empty tsary:Workflow attribute. ValueError when the packet or the
// payload is not valid UTF-8, base64 or zlib, or inflates above the limit.
std::optional<std::string> workflow_text_from_xmp(std::string_view packet);

// The workflow text of a text chunk whose keyword is WORKFLOW_PNG_KEYWORD
// (tEXt, zTXt or iTXt data), as UTF-8; nothing for another keyword or type.
// ValueError for a damaged or oversized chunk.
std::optional<std::string> workflow_text_from_png_chunk(const PngChunk& chunk);

// The workflow embedded in the image at `path`, or nothing.
// - FileNotFoundError (and the other OSError kinds) when it cannot be opened;
//   RuntimeError "This file is not a supported image." when it is no image
//   format the system reads; the size-limit ValueError above 500 megapixels;
// - nothing for other formats (GIF, BMP, ...) and for files without the text
//   chunk or XMP attribute, or with an empty one;
// - ValueError WORKFLOW_NOT_OBJECT_MESSAGE when the value is not an object,
//   and the errors of damaged or oversized metadata.
// The object passes through `resolve_embedded` (portable_media.hpp) with
// `portable_assets_root`; unless `include_private`, the private member
// "_kiv_export_provenance" is removed.
std::optional<core::Json> read_workflow_metadata(const std::filesystem::path& path, bool include_private = false,
                                                 const std::optional<std::filesystem::path>& portable_assets_root = {});

}  // namespace tessary::image_io
