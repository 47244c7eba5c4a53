#include "creative/storyboard_document.hpp"

#include <nlohmann/json.hpp>

#include "core/implementation_identity.hpp"
#include "core/json_numbers.hpp"
#include "core/value_json.hpp"
#include "creative/compositor_state.hpp"
#include "graph/storyboard_ports.hpp"

namespace tessary::creative {

const core::Json& DEFAULTS() {
  static const core::Json defaults = [] {
    core::Json out = core::Json::object();
    out["layout"] = core::json_ready(core::Value(graph::storyboard_layout_defaults()));
    out["style"] = core::json_ready(core::Value(graph::storyboard_style_defaults()));
    out["image"] = core::json_ready(core::Value(graph::storyboard_image_defaults()));
    return out;
  }();
  return defaults;
}

const std::unordered_map<std::string_view, std::vector<std::string_view>>& ENUMS() {
  return graph::storyboard_enumerations();
}

const std::unordered_map<std::string_view, graph::StoryboardRange>& BOUNDS() {
  return graph::storyboard_explicit_bounds();
}

core::Json fields(const core::Json& raw, const core::Json& defaults, std::string_view label, bool sparse) {
  const core::Value default_record = core::value_from_json(defaults);
  return core::json_ready(
      core::Value(graph::storyboard_fields(core::value_from_json(raw), default_record.as_mapping(), label, sparse)));
}

core::Json frame_style(const core::Json& board, const core::Json& frame) {
  const core::Json* style = core::find_member(board, "style");
  core::Json merged = style != nullptr && style->is_object() ? *style : core::Json::object();
  if (const core::Json* overrides = core::find_member(frame, "overrides");
      overrides != nullptr && overrides->is_object()) {
    for (const auto& item : overrides->items()) merged[item.key()] = item.value();
  }
  return merged;
}

std::vector<std::string> storyboard_image_keys(const CompositorState& state) {
  std::vector<std::string> keys;
  for (const auto& layer : state.layers) {
    if (layer.kind != "storyboard" || !layer.storyboard) continue;
    for (auto& port : graph::storyboard_ports(layer.layer_id, core::value_from_json(*layer.storyboard))) {
      if (port.role == "image") keys.push_back(std::move(port.name));
    }
  }
  return keys;
}

std::string storyboard_implementation_fingerprint() {
  static const std::string fingerprint = core::module_implementation_digest({"storyboard_model"}, 16);
  return fingerprint;
}

}  // namespace tessary::creative
