// kiv_enhance.hpp — the Kiv Enhance node: a prompt improved by an editable
// recipe, instantly and without any model call.
//
// The recipes are the packaged document "kiv_enhance_presets.json" in the
// interface data folder, which the inspector's editor reads too, so both
// produce the same text: {"presets": [{"id", "mode" ("image" or "video"),
// "text"}, ...]}, at least one recipe. The first recipe supplies the
// defaults of `preset` and `additions`. The node appends the added direction
// (its `additions`, else the chosen recipe's text) to the original prompt
// after a blank line.
//
// The document is read once per folder and kept for the life of the process;
// everything else is pure. Any thread may call these.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

inline constexpr std::string_view ENHANCE_PRESETS_FILE = "kiv_enhance_presets.json";

struct EnhanceRecipe {
  std::string id;
  std::string mode;  // "image" or "video"
  std::string text;
};

using EnhanceRecipes = std::vector<EnhanceRecipe>;

// The recipes of the document in `folder`, read once. RuntimeError "Kiv
// Enhance recipes are unavailable: <reason>" for a missing, unreadable or
// malformed document; ValueError "Kiv Enhance recipes are empty" for an empty
// list.
std::shared_ptr<const EnhanceRecipes> load_enhance_recipes(const std::filesystem::path& folder);

// The recipe operation: the original (the connected text when given, else
// the `text` parameter) unchanged when `bypass` is exactly true or it is
// blank; else the original, "\n\n" and the additions (the `additions`
// parameter, else the recipe of the mode chosen by `preset`, else that
// mode's first) unless those are blank. ValueError "Kiv Enhance has no
// recipe for <mode> prompts" when a recipe is needed and the mode has none.
std::string enhance_prompt(const core::Mapping& params, const EnhanceRecipes& recipes,
                           const std::optional<std::string>& connected = std::nullopt);

// The declaration built from the loaded recipes.
graph::NodeDefinitionPtr enhance_definition(std::shared_ptr<const EnhanceRecipes> recipes);

// {"text": the enhanced prompt, "original": the original}; `bypass` does
// not change a run's output.
core::Value enhance_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs,
                            const EnhanceRecipes& recipes);

}  // namespace tessary::nodes
