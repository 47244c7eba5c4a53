// upscale_node.hpp — the local Upscale node: its model choices and its run.
//
// The model menu lists the built-in model names first, then every other
// installed model, each once; a name that is not installed stays a valid
// value but is offered as disabled, so a saved graph keeps its choice and
// run admission tells the user the engine lacks it. Retired model families
// never appear, and a saved graph naming one fails with the retired-model
// message before anything loads.
//
// The engine itself is reached through the `LocalImageModels` the
// definition is built with: the node prepares the pixels, refuses an output
// the free memory cannot hold before the engine starts, polls cancellation
// while it runs and re-attaches the alpha, enlarged bilinearly.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/node_definition.hpp"
#include "nodes/mask_nodes.hpp"

namespace tessary::nodes {

inline constexpr std::array<std::string_view, 4> UPSCAYL_BUILTIN_MODELS = {"digital-art-4x", "high-fidelity-4x",
                                                                           "upscayl-lite-4x", "upscayl-standard-4x"};

// The model menu: its choices and the installed (available) models.
struct UpscaleModelChoices {
  std::vector<std::string> choices;
  std::vector<std::string> available;
};

// From the installed model names when given (retired families dropped), else
// from the models of the installation `models` finds.
UpscaleModelChoices upscale_models(const std::optional<std::vector<std::string>>& installed,
                                   const models::LocalImageModels& models);

// The default model: `preferred` when it is a choice, else the first
// available "upscayl-lite" model ("_" read as "-"), else the first available
// model, else "upscayl-lite-4x".
std::string upscale_default_model(const UpscaleModelChoices& menu, const std::optional<std::string>& preferred);

graph::NodeDefinitionPtr upscale_definition(const UpscaleModelChoices& menu,
                                            const std::optional<std::string>& preferred, LocalModelsPtr models);

}  // namespace tessary::nodes
