#include "nodes/kiv_enhance.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "nodes/node_builder.hpp"

namespace tessary::nodes {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Value;

namespace {

// The recipe document is small; anything near this is not ours.
constexpr std::size_t MAX_PRESETS_BYTES = 4 * 1024 * 1024;

std::optional<std::string> optional_text(const Mapping& params, std::string_view name) {
  const Value* value = params.find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return value->is_text() ? value->as_text() : core::text_form(*value);
}

bool blank(const std::string& text) { return core::strip_text(text).empty(); }

EnhanceRecipes read_recipes(const fs::path& file) {
  Json document;
  try {
    document = core::parse_json(core::read_file(file, core::Links::follow, MAX_PRESETS_BYTES));
  } catch (const std::exception& error) {
    throw RuntimeError(std::string("Kiv Enhance recipes are unavailable: ") + error.what());
  }
  const auto presets = document.is_object() ? document.find("presets") : document.end();
  if (!document.is_object() || presets == document.end() || !presets->is_array()) {
    throw RuntimeError("Kiv Enhance recipes are unavailable: the document has no presets list");
  }
  EnhanceRecipes recipes;
  for (const auto& preset : *presets) {
    const auto text_of = [&](const char* key) -> std::string {
      const auto found = preset.is_object() ? preset.find(key) : preset.end();
      if (!preset.is_object() || found == preset.end() || !found->is_string()) {
        throw RuntimeError(std::string("Kiv Enhance recipes are unavailable: a recipe has no text ") + key);
      }
      return found->get<std::string>();
    };
    EnhanceRecipe recipe{.id = text_of("id"), .mode = text_of("mode"), .text = text_of("text")};
    if (recipe.mode != "image" && recipe.mode != "video") {
      throw RuntimeError("Kiv Enhance recipes are unavailable: recipe " + recipe.id + " has an unknown mode");
    }
    recipes.push_back(std::move(recipe));
  }
  if (recipes.empty()) throw ValueError("Kiv Enhance recipes are empty");
  return recipes;
}

}  // namespace

std::shared_ptr<const EnhanceRecipes> load_enhance_recipes(const fs::path& folder) {
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<const EnhanceRecipes>> loaded;
  const fs::path file = folder / ENHANCE_PRESETS_FILE;
  {
    std::lock_guard lock(mutex);
    if (const auto found = loaded.find(file); found != loaded.end()) return found->second;
  }
  auto recipes = std::make_shared<const EnhanceRecipes>(read_recipes(file));
  std::lock_guard lock(mutex);
  return loaded.emplace(file, std::move(recipes)).first->second;
}

std::string enhance_prompt(const Mapping& params, const EnhanceRecipes& recipes,
                           const std::optional<std::string>& connected) {
  const std::string original = connected ? *connected : optional_text(params, "text").value_or("");
  const Value* bypass = params.find("bypass");
  if ((bypass != nullptr && bypass->is_bool() && bypass->as_bool()) || blank(original)) return original;
  std::string additions;
  if (auto given = optional_text(params, "additions")) {
    additions = std::move(*given);
  } else {
    const std::string mode = optional_text(params, "mode").value_or("") == "video" ? "video" : "image";
    const std::string preset = optional_text(params, "preset").value_or("");
    const EnhanceRecipe* chosen = nullptr;
    for (const auto& recipe : recipes) {
      if (recipe.mode != mode) continue;
      if (chosen == nullptr) chosen = &recipe;
      if (recipe.id == preset) {
        chosen = &recipe;
        break;
      }
    }
    if (chosen == nullptr) throw ValueError("Kiv Enhance has no recipe for " + mode + " prompts");
    additions = chosen->text;
  }
  if (blank(additions)) return original;
  return original + "\n\n" + additions;
}

graph::NodeDefinitionPtr enhance_definition(std::shared_ptr<const EnhanceRecipes> recipes) {
  TESSARY_ASSERT(recipes != nullptr && !recipes->empty(), "Kiv Enhance is declared from loaded recipes");
  core::List ids;
  for (const auto& recipe : *recipes) ids.emplace_back(recipe.id);
  const EnhanceRecipe& first = recipes->front();
  return NodeBuilder("kiv_enhance", "Kiv Enhance", "Prompt")
      .version("2")
      .help("Editable image and video prompt recipes. Instant, with no additional AI call.")
      .reactive()
      .inputs({Port("prompt", PortType::TEXT, "Prompt").optional()})
      .outputs({Port("text", PortType::TEXT, "Enhanced Prompt"), Port("original", PortType::TEXT, "Original")})
      .params({
          Param::select("mode", "Mode", "image", {"image", "video"}),
          Param("preset", "Recipe", ParamKind::SELECT).default_to(first.id).choices(ids),
          Param::integer("recipe_version", "Recipe Version", 1),
          Param::text("text", "Original Prompt", ""),
          Param::text("additions", "Added Direction", first.text),
          Param::boolean("bypass", "Bypass", false),
      })
      .handler([recipes](graph::NodeContext& context, const Mapping& params, const Mapping& inputs) {
        return enhance_handler(context, params, inputs, *recipes);
      })
      .build();
}

core::Value enhance_handler(graph::NodeContext&, const Mapping& params, const Mapping& inputs,
                            const EnhanceRecipes& recipes) {
  const Value* prompt = inputs.find("prompt");
  std::string original;
  if (prompt != nullptr && !prompt->is_null()) {
    original = prompt->is_text() ? prompt->as_text() : core::text_form(*prompt);
  } else {
    original = optional_text(params, "text").value_or("");
  }
  Mapping forced = params;
  forced.set("bypass", Value(false));
  Mapping out;
  out.set("text", Value(enhance_prompt(forced, recipes, original)));
  out.set("original", Value(original));
  return Value(std::move(out));
}

}  // namespace tessary::nodes
