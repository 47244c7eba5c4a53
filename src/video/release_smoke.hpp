// release_smoke.hpp — the release build's proof that its video tools, its
// HEIC decoding and its speech audio decoding work, without the network.
//
// Two checks for the release qualification; a normal launch never runs
// them:
// - `verify_heic_imports` decodes the three HEIC release fixtures of a
//   folder ("alpha": 8-bit with an alpha band and an ICC profile, "depth":
//   10-bit samples, "rotated": a quarter turn recorded in the container) and
//   compares each decoded image's raw pixel bytes (and the alpha fixture's
//   profile) with the digests pinned here. The fixtures are grey ramps
//   encoded losslessly, so their decoded bytes are known exactly and do not
//   move with the encoder.
// - `bundled_video_smoke` runs the HEIC check on "<root>/release-fixtures/heic",
//   then makes one second of 1920 x 1080 test picture at 30 frames per second
//   with a 440 Hz tone, decodes its sound to 16 kHz mono as the speech
//   runtime reads audio (exactly 16,000 samples), probes it, renders it as a
//   clip, exports it with a workflow in its comment and reads both back. It
//   uses the ffmpeg and ffprobe the tool lookup finds; every child runs
//   through the media process owner. Its temporary folder
//   ("kiv-bundled-video-*") is removed on every path.
//
// Every failed check raises RuntimeError with its sentence; the caller
// records it. No state; any thread.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "core/json_text.hpp"
#include "media/video_tool_lookup.hpp"

namespace tessary::video {

// What one HEIC fixture must decode to.
struct HeicFixtureDigest {
  std::string_view name;           // "<name>.heic"
  std::string_view pixels_sha256;  // of the decoded canonical pixel bytes
  std::string_view icc_sha256;     // of the ICC profile (alpha fixture only; empty: not checked)
};

// The pinned digests of the release fixtures, in checking order.
extern const std::array<HeicFixtureDigest, 3> RELEASE_HEIC_FIXTURES;

// RuntimeError "Bundled HEIC decoding changed: <name>" for a fixture whose
// pixels differ (or that cannot be read), "Bundled HEIC alpha or colour
// profile changed" when the alpha fixture lost its alpha or its profile.
void verify_heic_imports(const std::filesystem::path& folder);

// The report {"ok": true, "width", "height", "duration_seconds", "bytes",
// "ffmpeg", "ffprobe", "workflow_roundtrip": true,
// "transcription_audio_decode": true, "heic_import": true}; `places` as the
// tool lookup takes them. RuntimeErrors "Bundled transcription audio
// decoding failed", "Bundled video export lost dimensions or audio",
// "Bundled video workflow roundtrip failed", those of the HEIC check, the
// tool lookup and the media runs.
core::Json bundled_video_smoke(const std::filesystem::path& root, const media::ToolLookupPlaces& places = {});

}  // namespace tessary::video
