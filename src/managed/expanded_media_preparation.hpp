// expanded_media_preparation.hpp — the media inputs of an expanded MiniMax H3
// video operation, made into the files a managed generation sends.
//
// Before such a generation is quoted, every declared input (bindings checked
// by expanded_media_inputs.hpp) is taken from a local file, a saved result
// or a public HTTPS address and prepared: images through the ordinary image
// preparation (`ManagedInputs`), every video re-encoded as an H.264 MP4 and
// every audio input as a mono 16-bit 48 kHz WAV, each checked afterwards with
// the byte parsers of expanded_media_metadata.hpp and published by digest in
// the prepared-input folder ("<cache>/provider-input-v1/<sha256>.mp4|.wav").
// The answer names uploads by digest with their byte-derived facts; it never
// carries a local path, a remote address or media bytes.
//
// The whole call runs against one deadline (the request's time limit): every
// download piece, copy chunk and tool run asks it, and a call past it raises
// TimeoutError EXPANDED_TIMED_OUT, having stopped any running tool.
//
// A source is never handed to a tool in place: it is opened once without
// following a link or blocking, copied through that descriptor into a
// private work folder ("<cache>/prepare-h3-…", 0700) and its identity
// checked again, so a file that grows or is replaced while it is read is
// refused. ffprobe and ffmpeg read only that copy, only as a local file and
// only through the demuxers of EXPANDED_SOURCE_FORMATS. Downloads go to their
// own private folders ("<temp>/kiv-h3-reference-…", 0700), trusted as
// sources for this call alone. Work folders go on every path out; one left
// by a killed process is swept by the next preparation that makes one. A failed step leaves
// nothing under a final name: media published by earlier steps of the same
// call stay in the cache, where they are immutable.
//
// Every refusal is a ValueError with a fixed message; a file the tools refuse
// (a damaged video) is a ValueError carrying the tool's last error line; a
// missing tool, or a tool stopped by a signal, stays the runner's
// RuntimeError. Downloads, probes and encodes run one at a time, in binding
// order, on the caller's thread; only the image part takes the image
// preparation's process-wide lock. Any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "providers/batch_one_plans.hpp"

namespace tessary::net {
class PinnedHttpsSession;
}  // namespace tessary::net

namespace tessary::providers {
class FalProfiles;
}  // namespace tessary::providers

namespace tessary::managed {

class ManagedInputs;

inline constexpr std::string_view EXPANDED_TIMED_OUT =
    "Local reference preparation timed out. No generation was submitted.";
// The only demuxers a source may be opened with.
inline constexpr std::string_view EXPANDED_SOURCE_FORMATS = "mov,matroska,webm,avi,mpeg,mpegts,wav,mp3,aac,flac,ogg,aiff";
// Name prefixes of the work folders.
inline constexpr std::string_view EXPANDED_WORK_PREFIX = "prepare-h3-";
inline constexpr std::string_view EXPANDED_DOWNLOAD_PREFIX = "kiv-h3-reference-";

struct ExpandedRequest {
  // "minimax-h3", "minimax-h3-max" or "minimax-h3-max-turbo", and the task
  // (see `expanded_operation`).
  std::string model = {};
  std::string task = {};
  // The general cache folder.
  std::filesystem::path cache = {};
  // Pixels of a saved node result, given its descriptor.
  providers::RenderResult render_result = {};
  // Whether a local file ("~" expanded, or its resolution) may be read.
  providers::AuthorizeSource authorize_source = {};
  // The reviewed limits: 1..16,777,216, 1..33,538,048 and 1..300 seconds.
  std::int64_t byte_limit = 0;
  std::int64_t aggregate_byte_limit = 0;
  std::int64_t timeout_seconds = 60;
  // Asked throughout; what it raises stops the preparation.
  std::function<void()> check_cancelled = {};
};

// The services a preparation reads through.
struct ExpandedServices {
  // The reviewed fal routes (their input schemas).
  const providers::FalProfiles& profiles;
  // The image preparation.
  const ManagedInputs& images;
  // Downloads of public references.
  const net::PinnedHttpsSession& downloads;
  // The tools; empty: the standard lookup.
  std::function<std::filesystem::path()> ffmpeg = {};
  std::function<std::filesystem::path()> ffprobe = {};
};

// `descriptors`: one per binding, in binding order, each
// {"field_name", "source_url" | "source_path" | "source_result",
// "content_type"}; remote ones are downloaded first. `media_bindings`: the
// declared {"field", "kind"} list. Answers {"preparation_version",
// "byte_limit", "aggregate_byte_limit", "uploads", "media_bindings",
// "media_metadata"}.
core::Json prepare_expanded_managed_video_inputs(const ExpandedServices& services, const core::Json& descriptors,
                                                 const core::Json& media_bindings, const ExpandedRequest& request);

// The same for local descriptors only (no "source_url").
core::Json prepare_local_expanded_inputs(const ExpandedServices& services, const core::Json& descriptors,
                                         const core::Json& media_bindings, const ExpandedRequest& request);

}  // namespace tessary::managed
