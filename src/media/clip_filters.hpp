// clip_filters.hpp — the ffmpeg filter texts a clip plan may carry.
//
// Effect plans hold ffmpeg filters and overlay plans hold ffmpeg position
// expressions; the renderer pastes them into a filter graph ("-vf a,b",
// "[0:v][1:v]overlay=x=<x>:y=<y>..."). A graph can chain further filters with
// "," or ";" and some filters read arbitrary local files (movie=, amovie=), so
// text that came with an imported workflow could otherwise smuggle a file into
// a rendered video. These checks accept only what the video nodes themselves
// produce: a closed list of filter names, each with the argument shapes its
// node writes (plain numbers, sizes, a few keywords, and the reframe node's
// quoted time expressions), and position expressions over the overlay
// variables. Everything else is a ValueError.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessary::media {

enum class FilterStream { video, audio };

// The filter with its surrounding white space removed, when it is one single
// filter this application produces for that stream; ValueError otherwise.
std::string checked_effect_filter(std::string_view filter, FilterStream stream);

// Accepts an overlay x or y expression made of numbers, the variables main_w,
// main_h, overlay_w and overlay_h, the operators + - * / and parentheses;
// ValueError otherwise.
void check_overlay_position(std::string_view expression);

}  // namespace tessary::media
