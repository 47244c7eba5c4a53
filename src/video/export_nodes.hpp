// export_nodes.hpp — the two nodes that write delivery MP4s: Video Export
// and Video Compress Export.
//
// Both render their clip once into "<cache>/video/renders", then encode it
// into the export folder under `video_export_filename`. Video Export keeps
// each encode in "<cache>/video/exports" under the digest of the render's
// content, ffmpeg's version and its arguments, so a re-run of an unchanged
// export writes its new file by copying those bytes instead of encoding
// again. The encode writes a
// hidden temporary file in that folder; the finished file is published
// through the run's gate, so no export appears once a cancel was answered:
// "rename" (the default) publishes without ever replacing a file (the first
// free "<stem>_<n>.mp4"), "overwrite" replaces the file atomically. A
// failure or cancellation leaves nothing at the destination, and a
// preview job (side effects off) renders and writes nothing.
//
// Compress Export aims at a visual quality or at a file size; with an
// outside encoder the size target takes two passes, whose statistics live
// in the job's work folder and are removed whatever happens. libx265 takes
// its pass settings only through -x265-params (it ignores ffmpeg's -pass).
//
// Handlers run on item threads and keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "media/encoder_policy.hpp"
#include "video/node_types.hpp"

namespace tessary::video {

core::Value video_export_handler(executor::NodeContext& context, const core::Mapping& params,
                                 const core::Mapping& inputs);
core::Value video_compress_export_handler(executor::NodeContext& context, const core::Mapping& params,
                                          const core::Mapping& inputs);

// The checked encoding settings of Video Export.
struct ExportEncoding {
  std::string codec = "h264";
  std::int64_t quality_crf = 18;
  std::string encoder_preset = "medium";
  std::string audio_bitrate = "192k";
  bool sdr = false;
};
// The settings read from the parameters, with the node's messages for a
// value out of its set.
ExportEncoding export_encoding(const core::Mapping& params);

// The whole Video Export command for `rendered` written to `output`.
std::vector<std::string> video_export_command(const std::filesystem::path& ffmpeg, media::EncoderProfile profile,
                                              const ExportEncoding& encoding, const std::filesystem::path& rendered,
                                              const std::filesystem::path& output);

// The video bit rate ("<kb/s>k") of a size target: at least 100 kb/s.
// ValueError when the audio bit rate has no number before "k".
std::string target_video_bitrate(double target_size_mb, const std::string& audio_bitrate, double duration_seconds);

// The settings of Compress Export as it reads them.
struct CompressSettings {
  bool quality_mode = false;
  double target_size_mb = 25;
  std::int64_t quality_crf = 23;
  std::string codec = "hevc";
  std::string audio_bitrate = "160k";
  std::string preset = "medium";
};
CompressSettings compress_settings(const core::Mapping& params);

// The commands Compress Export runs, in order, for `rendered` of
// `duration_seconds` written to `output`, with `pass_base` the statistics
// base of a two-pass encode.
std::vector<std::vector<std::string>> compress_commands(const std::filesystem::path& ffmpeg,
                                                        media::EncoderProfile profile, const CompressSettings& settings,
                                                        const std::filesystem::path& rendered, double duration_seconds,
                                                        const std::filesystem::path& pass_base,
                                                        const std::filesystem::path& output);

// The local video node types this file handles, declared with their handlers.
std::span<const VideoNodeType> export_node_types();

}  // namespace tessary::video
