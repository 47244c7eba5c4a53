#include "nodes/provider_tables.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "graph/node_schema.hpp"

namespace tessary::nodes {

namespace {

template <typename Table>
bool listed(const Table& table, std::string_view type_id) {
  return std::find(table.begin(), table.end(), type_id) != table.end();
}

bool is_unified_node(std::string_view type_id) {
  return type_id == "text_to_image" || type_id == "image_to_image" || type_id == "text_to_video" ||
         type_id == "image_to_video";
}

// The choices of the definition's `provider` parameter, in their order.
std::vector<std::string> provider_choices(const graph::NodeDefinition& definition) {
  std::vector<std::string> out;
  for (const auto& param : definition.params()) {
    if (param.name() != "provider") continue;
    for (const auto& choice : param.choices()) {
      if (choice.is_text()) out.push_back(choice.as_text());
    }
  }
  return out;
}

}  // namespace

std::string_view static_provider_secret(std::string_view type_id) noexcept {
  for (const auto& [type, key] : STATIC_PROVIDER_SECRETS) {
    if (type == type_id) return key;
  }
  return {};
}

graph::NodeDefinitionPtr with_provider_requirement(const graph::NodeDefinitionPtr& definition) {
  const std::string& type_id = definition->type_id();
  if (is_unified_node(type_id)) {
    core::Pairs values;
    for (const auto& choice : provider_choices(*definition)) {
      for (const auto& [provider, key] : UNIFIED_IMAGE_PROVIDER_SECRETS) {
        if (provider == choice) values.emplace_back(choice, core::Value(std::string(key)));
      }
    }
    const bool video = type_id == "text_to_video" || type_id == "image_to_video";
    return definition->replaced([&](graph::NodeDefinition::Fields& fields) {
      fields.required_secret.clear();
      fields.required_secret_param = "provider";
      fields.required_secret_values = core::FrozenDict(std::move(values));
      fields.required_capabilities = video ? std::vector<std::string>{"ffmpeg"} : std::vector<std::string>{};
    });
  }
  if (type_id == "text_agent") {
    core::Pairs values;
    for (const auto& [provider, key] : TEXT_AGENT_PROVIDER_SECRETS) {
      values.emplace_back(std::string(provider), core::Value(std::string(key)));
    }
    return definition->replaced([&](graph::NodeDefinition::Fields& fields) {
      fields.required_secret_param = "provider";
      fields.required_secret_values = core::FrozenDict(std::move(values));
    });
  }
  std::vector<std::string> capabilities;
  if (listed(FFMPEG_NODE_IDS, type_id)) {
    capabilities.push_back("ffmpeg");
  } else if (type_id == "upscale") {
    capabilities.push_back("upscayl");
  }
  const std::string secret(static_provider_secret(type_id));
  return definition->replaced([&](graph::NodeDefinition::Fields& fields) {
    fields.required_secret = secret;
    fields.required_capabilities = capabilities;
  });
}

graph::NodeDefinitionPtr with_item_parallelism(const graph::NodeDefinitionPtr& definition) {
  const auto& fields = definition->fields();
  if (!listed(PARALLEL_IMAGE_PROVIDER_IDS, definition->type_id()) || !definition->is_paid() || fields.slow ||
      fields.parallel_items != 1) {
    return definition;
  }
  return definition->replaced(
      [](graph::NodeDefinition::Fields& edited) { edited.parallel_items = PROVIDER_ITEM_PARALLELISM; });
}

}  // namespace tessary::nodes
