#include "nodes/internal/direct_declarations.hpp"

#include "graph/provider_node.hpp"

namespace tessary::nodes {

graph::ParamSchema plain_select(std::string name, std::string label, std::string default_value,
                                const std::vector<std::string>& choices, std::string help) {
  return Param::select(std::move(name), std::move(label), std::move(default_value), choices).help(std::move(help));
}

std::vector<graph::PortSchema> prompt_only() {
  return std::vector<graph::PortSchema>{Port("prompt", PortType::TEXT, "Prompt").optional()};
}

std::vector<graph::PortSchema> images_out() {
  return std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Images").many()};
}

NodeBuilder direct_header(const char* type_id, const char* label, graph::Behavior behavior, const char* version,
                          const char* help) {
  return provider_node(
      {.type_id = type_id, .label = label, .behavior = behavior, .version = version, .help_text = help});
}

}  // namespace tessary::nodes
