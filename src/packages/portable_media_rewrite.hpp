// portable_media_rewrite.hpp — reading and replacing the workflow a media
// file carries, without changing anything else in the file.
//
// A media file shipped in a portable package must carry a workflow that
// points at the package's references instead of local paths. This component
// reads that embedded workflow (private members kept) and writes a copy of the
// file in which only the workflow changed:
// - PNG: every text chunk with the keyword "TessaryWorkflow" becomes one
//   uncompressed iTXt chunk at the same place; every other chunk is copied
//   byte for byte; nothing after IEND is copied.
// - JPEG: the XMP APP1 segment holding tsary:Workflow gets the new value and
//   must still fit one segment; everything from the start of scan on is
//   copied unchanged.
// - WebP: the "XMP " chunk holding tsary:Workflow gets the new value; the RIFF
//   size is written again.
// - MP4 and QuickTime: the format-level tags are read, the comment replaced,
//   and the file remuxed without re-encoding; the encoded streams of source
//   and copy must hash the same.
// The value inside the XMP attribute is base64 of the zlib (level 9) stream of
// the compact workflow JSON. Each image copy is read back and its workflow
// compared before it is accepted. Apart from one text chunk, XMP packet or
// JPEG segment (each bounded), bytes are streamed in 1 MiB pieces.
//
// It never changes the caller's files: the destination is a new file in the
// package writer's private work folder. No state; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace tessary::packages {

// What kind of container a file is, from its first 16 bytes.
enum class ContainerKind {
  png,
  jpeg,
  webp,
  tiff,   // classic TIFF and BigTIFF: read, never rewritten
  video,  // ISO media of a qualified brand (MP4, QuickTime)
};
std::string_view container_kind_name(ContainerKind kind) noexcept;

// The kind, or nothing for anything else (HEIC and AVIF included: they travel
// unchanged). ValueError "<file name>: this ISO media container has not been
// qualified for lossless portable metadata export" for another ISO brand; the
// OSError kinds when the file cannot be read.
std::optional<ContainerKind> container_kind(const std::filesystem::path& path);

// Finds ffmpeg and ffprobe; empty means `media::resolve_tool`.
using MediaToolLookup = std::function<std::filesystem::path(std::string_view name)>;

// The embedded workflow of the file, private members kept, with the package
// references resolved against `portable_assets_root` (exports::resolve_embedded);
// nothing for files of no kind or without a workflow. Reader failures
// propagate.
std::optional<core::Json> read_embedded(const std::filesystem::path& path,
                                        const std::optional<std::filesystem::path>& portable_assets_root = {},
                                        const MediaToolLookup& tools = {});

// Writes `destination` (created or emptied) as a copy of `source` whose
// embedded workflow is `workflow`. ValueError with a user-facing text for
// every refusal; the media runner's errors for ffmpeg and ffprobe. A video's
// ".ffmetadata" side file is removed on every path.
void rewrite_embedded(const std::filesystem::path& source, const std::filesystem::path& destination,
                      const core::Json& workflow, const MediaToolLookup& tools = {});

}  // namespace tessary::packages
