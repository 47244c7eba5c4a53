// edit_nodes.hpp — the local video editing nodes: speed, resize, crop and
// rotate, noise reduction, voice isolation, loudness and folder input.
//
// An editing node never reads the media: it returns a new clip whose plan
// has one more effect step of ffmpeg filter text, rendered later, once. The
// numbers inside the filter text are written in fixed formats, because the
// clip identity and the render key are digests of the plan: the same value
// spelled differently would be another clip. Each node records what it did
// in the clip's metadata (`operation_metadata`, which every video node
// shares through internal/video_handler_support.hpp); a record value keeps the
// kind it was given (40 stays 40, 40.0 stays 40.0).
//
// Folder input lists a folder: "*" matches dot-files too, matching is
// case-sensitive, symbolic links are never followed or returned, and the
// clips come in the order of their case-folded file names.
//
// Handlers run on item threads and keep no state; the helpers are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fraction.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "media/clip.hpp"
#include "media/ffmpeg_runner.hpp"
#include "video/node_types.hpp"

namespace tessary::video {

core::Value video_speed_handler(executor::NodeContext& context, const core::Mapping& params,
                                const core::Mapping& inputs);
core::Value video_resize_handler(executor::NodeContext& context, const core::Mapping& params,
                                 const core::Mapping& inputs);
core::Value video_crop_rotate_handler(executor::NodeContext& context, const core::Mapping& params,
                                      const core::Mapping& inputs);
core::Value video_noise_reduction_handler(executor::NodeContext& context, const core::Mapping& params,
                                          const core::Mapping& inputs);
core::Value video_voice_isolation_handler(executor::NodeContext& context, const core::Mapping& params,
                                          const core::Mapping& inputs);
core::Value video_loudness_normalize_handler(executor::NodeContext& context, const core::Mapping& params,
                                             const core::Mapping& inputs);
core::Value video_folder_input_handler(executor::NodeContext& context, const core::Mapping& params,
                                       const core::Mapping& inputs);

// A pixel size halved, rounded half to even, doubled, at least 2
// (1081 -> 1080, 1083 -> 1084, 1 -> 2).
std::int64_t even_size(const core::Rational& size);

// The tempo factors of a playback rate, each within 0.5 .. 2.
std::vector<core::Rational> atempo_factors(const core::Rational& rate);
// "atempo=<factor>" filters of those factors.
std::vector<std::string> atempo_filters(const core::Rational& rate);

// The crop size of `aspect` ("original", "custom" or "L:R") on a frame of
// `frame_width` x `frame_height`. ValueError for a ratio that is not two
// whole numbers above zero.
std::pair<std::int64_t, std::int64_t> crop_size(std::string_view aspect, std::int64_t frame_width,
                                                std::int64_t frame_height, std::int64_t width, std::int64_t height);

// The file names `pattern` matches under `folder` (in all subfolders when
// `recursive`): regular files only, never through or to a symbolic link,
// resolved, in case-folded name order. The refusals of Folder Input.
std::vector<std::filesystem::path> matching_video_files(const std::filesystem::path& folder, std::string_view pattern,
                                                        bool recursive);

// The local video node types this file handles, declared with their handlers.
std::span<const VideoNodeType> edit_node_types();

}  // namespace tessary::video
