#include "nodes/local_video_nodes.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/error.hpp"
#include "models/transcription.hpp"
#include "nodes/catalogue.hpp"
#include "video/colour_nodes.hpp"
#include "video/core_video_nodes.hpp"
#include "video/edit_nodes.hpp"
#include "video/export_nodes.hpp"
#include "video/interchange.hpp"
#include "video/overlay_nodes.hpp"
#include "video/reframe_nodes.hpp"
#include "video/scene_nodes.hpp"
#include "video/silence_nodes.hpp"
#include "video/subtitle_nodes.hpp"

namespace tessary::nodes {

namespace {

// This computer's speech to text, as the listening video nodes call it.
const video::SpeechToText& local_speech() {
  static const video::SpeechToText speech{
      .require_available = models::require_transcription_available,
      .transcribe = [](const std::filesystem::path& media, const video::SpeechToText::Request& request) {
        return models::transcribe_audio(media, {.word_timestamps = true,
                                                .language = request.language,
                                                .initial_prompt = request.initial_prompt,
                                                .progress = request.progress});
      }};
  return speech;
}

// Every video file that declares local node types.
constexpr std::array<std::span<const video::VideoNodeType> (*)(), 10> VIDEO_FAMILIES{
    video::core_video_node_types, video::export_node_types,  video::edit_node_types,
    video::reframe_node_types,    video::colour_node_types,  video::silence_node_types,
    video::scene_node_types,      video::overlay_node_types, video::subtitle_node_types,
    video::interchange_node_types};

// The place of `type_id` in the catalogue's registration order.
std::size_t registration_place(std::string_view type_id) {
  const auto found = std::find_if(REGISTRATION_ORDER.begin(), REGISTRATION_ORDER.end(),
                                  [&](const CatalogueEntry& entry) { return entry.type_id == type_id; });
  return static_cast<std::size_t>(found - REGISTRATION_ORDER.begin());
}

}  // namespace

const std::vector<std::string>& local_video_type_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto family : VIDEO_FAMILIES) {
      for (const auto& type : family()) out.emplace_back(type.type_id);
    }
    std::stable_sort(out.begin(), out.end(), [](const std::string& left, const std::string& right) {
      return registration_place(left) < registration_place(right);
    });
    return out;
  }();
  return ids;
}

graph::NodeDefinitionPtr local_video_definition(std::string_view type_id) {
  for (const auto family : VIDEO_FAMILIES) {
    for (const auto& type : family()) {
      if (type.type_id == type_id) return type.build(local_speech());
    }
  }
  throw KeyError(std::string(type_id));
}

}  // namespace tessary::nodes
