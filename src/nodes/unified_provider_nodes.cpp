/*
 * Folds several provider declarations into one graph node and, on each call, turns the node's
 * parameters back into the ones the chosen declaration expects. At build time the declarations of
 * a map are merged into one parameter list, and a Routing works out which of those names each
 * declaration accepts. The handler, the two cost estimators and the count estimator share that
 * Routing as const and take the same path: choose a route by `provider`, translate, delegate.
 * Because pricing and running use one translation, a model refused for a route throws in both.
 * set_order must run before the Routing is shared, since translation reads the order without a
 * lock.
 */
#include "nodes/unified_provider_nodes.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "graph/provider_node.hpp"
#include "nodes/direct_image_nodes.hpp"
#include "nodes/gemini_image_nodes.hpp"
#include "nodes/krea_nodes.hpp"
#include "nodes/node_builder.hpp"
#include "nodes/openai_image_nodes.hpp"
#include "providers/gpt_image25.hpp"
#include "providers/gpt_image_size.hpp"
#include "providers/param_values.hpp"
#include "video/fal_video_nodes.hpp"
#include "video/seedance_node.hpp"

namespace tessary::nodes {
namespace {

using core::Json;
using core::Mapping;
using core::Value;

// What translation needs to know of one declaration behind a unified node,
// worked out once.
struct Route {
  // Both pointers borrow, `entry` from the map given to the constructor and `definition` from the
  // shared pointer inside it, so a Route must not outlive that entry. Routing keeps its own copy
  // of the map for this reason, and provider_params a local entry.
  const ProviderEntry* entry = nullptr;
  const graph::NodeDefinition* definition = nullptr;
  // The declaration's parameter names (views into its own schemas).
  std::unordered_set<std::string_view> names;
  // The provider of its image model registry routes, or empty.
  std::string image_route;
  // "fal" or "byteplus" for a video declaration, else empty.
  std::string video_route;
  bool openai = false;
  bool gemini_text = false;

  // Classifies the declaration by its type id alone. An id in none of the image lists leaves
  // `image_route` empty, and translate then refuses every model that the registry's `models`
  // section lists.
  explicit Route(const ProviderEntry& source) : entry(&source), definition(source.definition.get()) {
    for (const auto& param : definition->params()) names.insert(param.name());
    const std::string& type = definition->type_id();
    if (type == "seedream_text_to_image" || type == "seedream_image_to_image") {
      image_route = "byteplus";
    } else if (type == "skin_fal" || type == "fal_text_to_image") {
      image_route = "fal";
    } else if (type == "skin_openai" || type == "openai_text_to_image") {
      image_route = "openai";
    } else if (type == "skin_gemini" || type == "gemini_text_to_image") {
      image_route = "gemini";
    } else if (type == "recraft_text_to_image" || type == "recraft_image_to_image") {
      image_route = "recraft";
    } else if (type == "krea_text_to_image") {
      image_route = "krea";
    }
    if (type == "video_fal_text_to_video" || type == "video_fal_image_to_video") video_route = "fal";
    if (type == "video_byteplus_text_to_video" || type == "video_byteplus_image_to_video") video_route = "byteplus";
    openai = image_route == "openai";
    // Narrower than the route: the "auto" aspect rewrite is for the text declaration only, while
    // "skin_gemini" shares the other Gemini rewrites.
    gemini_text = type == "gemini_text_to_image";
  }
  bool declares(std::string_view name) const { return names.contains(name); }

  // Whether each parameter of the unified node, in its declared order, is
  // one of this declaration's: resolved parameters come in that order, so
  // most names are answered without hashing.
  std::vector<char> keeps_in_order;
};

// The unified node's parameter names in declared order, or none.
using DeclaredOrder = std::vector<std::string>;

// A missing or mistyped registry member reads as empty text here instead of throwing.
std::string json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Tests presence, not content. An aspect_ratio stored as empty text is enough to start the OpenAI
// size rewrite, which then reads it as "auto".
bool given(const Mapping& params, std::string_view name) { return params.find(name) != nullptr; }

// Filters first, then checks the model against the registry, then rewrites. The rewrites read from
// `params`, because the chosen declaration may not declare the names they need, such as
// recraft_size, and they write into `selected`, over what the filter copied. A model that `models`
// does not list skips the image checks and rewrites.
Mapping translate(const Route& route, const Mapping& params, const Json& registry,
                  const DeclaredOrder* order = nullptr) {
  Mapping selected;
  selected.items.reserve(route.names.size());
  // Bounds the positional shortcut by both lists. Without an order, as when provider_params calls,
  // it is 0 and each name goes through the hash lookup.
  const std::size_t known = order != nullptr ? std::min(order->size(), route.keeps_in_order.size()) : 0;
  for (std::size_t i = 0; i < params.items.size(); ++i) {
    const auto& item = params.items[i];
    // The name is compared as well as the position, so a gap costs speed and not correctness. With
    // the order provider, provider_drafts, model and the parameters provider, model, index 1 holds
    // "model" where "provider_drafts" is expected, so that name is looked up instead.
    const bool keep =
        i < known && item.first == (*order)[i] ? route.keeps_in_order[i] != 0 : route.declares(item.first);
    if (keep) selected.items.push_back(item);
  }
  const std::string model = providers::text_param(params, "model", "");

  if (!route.video_route.empty()) {
    // A model absent from `video_models` passes; a listed one needs a non-null entry for this
    // route.
    const Json& contract = core::member_or_null(core::member_or_null(registry, "video_models"), model.c_str());
    if (!contract.is_null() &&
        core::member_or_null(core::member_or_null(contract, "routes"), route.video_route.c_str()).is_null()) {
      throw ValueError(model + " is not available through this video API provider.");
    }
  }

  const Json& contract = core::member_or_null(core::member_or_null(registry, "models"), model.c_str());
  if (!contract.is_null()) {
    const Json& routes = core::member_or_null(contract, "routes");
    // A declaration without an image route gets a null entry, which the object check below turns
    // into an error.
    const Json& chosen = route.image_route.empty() ? core::member_or_null(Json(), "")
                                                   : core::member_or_null(routes, route.image_route.c_str());
    if (!chosen.is_object()) throw ValueError(model + " is not available through this API provider.");
    // Only an explicit false refuses. A missing `byok` reads as null, which is not equal to false,
    // and passes.
    if (route.image_route == "fal" && core::member_or_null(chosen, "byok") == Json(false)) {
      throw ValueError(model + " is available only through Kiv Balance on this route.");
    }
    if (route.image_route == "recraft") {
      const std::string provider_model = json_text(core::member_or_null(chosen, "model"));
      // From here the provider's own model name replaces the id used for the registry lookup, so
      // later tests in this branch must use `provider_model` and not `model`.
      selected.set("model", Value(provider_model));
      // The unified node keeps Recraft's size and style under names of their own. They replace the
      // plain `size` or `style` that the filter copied, and only when the declaration has such a
      // parameter.
      if (const Value* size = params.find("recraft_size"); size != nullptr && route.declares("size")) {
        selected.set("size", *size);
      }
      if (const Value* style = params.find("recraft_style"); style != nullptr && route.declares("style")) {
        selected.set("style", *style);
      }
      // Any model but these two loses its negative prompt, even one the user filled in.
      if (provider_model != "recraftv2" && provider_model != "recraftv3") {
        std::erase_if(selected.items, [](const core::Member& item) { return item.first == "negative_prompt"; });
      }
    }
    if (route.image_route == "gemini" &&
        core::member_or_null(chosen, "size_translation") == "resolution_to_image_size") {
      selected.set("model", Value(json_text(core::member_or_null(chosen, "model"))));
      std::string resolution = providers::text_param(params, "resolution", "");
      // Upper case makes "2k" and "2K" the same, and empty text becomes "1K". So "0.5k" turns into
      // "0.5K" and is sent as "512", while "2k" is sent as "2K".
      resolution = core::to_upper(resolution.empty() ? std::string("1K") : resolution);
      selected.set("image_size", Value(resolution == "0.5K" ? std::string("512") : resolution));
      const Value* aspect = selected.find("aspect_ratio");
      // Looks in `selected`, so it acts only on an aspect ratio the declaration has and the node
      // supplied; an absent one stays absent.
      if (route.gemini_text && aspect != nullptr && aspect->is_text() && aspect->as_text() == "auto") {
        selected.set("aspect_ratio", Value("1:1"));
      }
    }
    // When the node has neither aspect_ratio nor resolution, the `size` copied by the filter is
    // left alone.
    if (route.openai &&
        core::member_or_null(core::member_or_null(routes, "openai"), "size_translation") == "gpt_semantic_size" &&
        (given(params, "aspect_ratio") || given(params, "resolution"))) {
      std::string aspect = providers::text_param(params, "aspect_ratio", "");
      if (aspect.empty()) aspect = "auto";
      // An "auto" aspect decides the size by itself: with "auto" and a resolution of "2K", the
      // resolution is not used.
      if (aspect == "auto") {
        selected.set("size", Value("auto"));
      } else {
        // The size worked out from aspect and resolution, "1K" if none is given, still goes
        // through fal_size. The text is built from that second result, so the two can differ.
        const auto semantic = providers::fal_gpt_image_size(aspect, providers::text_param(params, "resolution", "1K"));
        const Json size = providers::GptImage25::fal_size(Json{{"width", semantic.width}, {"height", semantic.height}});
        selected.set(
            "size",
            Value(providers::size_text({size.at("width").get<std::int64_t>(), size.at("height").get<std::int64_t>()})));
      }
    }
  }

  // The filter copied the API choice, such as "fal", under this name, but the declaration means
  // its own model family by it. The merged list carries that family as `main_model`, so it is put
  // back here.
  if (route.declares("provider")) {
    if (const Value* family = params.find("main_model"); family != nullptr) selected.set("provider", *family);
  }
  return selected;
}

// The routes of a unified node and the registry they are checked against.
struct Routing {
  // The routes point into this copy of the map. A copied Routing would still point into the first
  // one's map, so it is shared by pointer instead.
  ProviderMap map;
  std::vector<Route> routes;
  std::shared_ptr<const Json> registry;
  // Empty until set_order runs; translation then still works, by lookup alone.
  DeclaredOrder order;

  Routing(const ProviderMap& source, std::shared_ptr<const Json> document)
      : map(source), registry(std::move(document)) {
    // One route per entry in map order, which lets `choose` use an entry's position as the route
    // index.
    routes.reserve(map.size());
    for (const auto& entry : map) routes.emplace_back(entry);
  }
  // Called once the unified node's parameters are known.
  void set_order(const std::vector<graph::ParamSchema>& params) {
    // Both the order and the flags start from empty, so a second call replaces them. Flag i must
    // describe name i, as translate reads the two lists with one index.
    order.clear();
    for (const auto& param : params) order.push_back(param.name());
    for (auto& route : routes) {
      route.keeps_in_order.clear();
      for (const auto& name : order) route.keeps_in_order.push_back(route.declares(name) ? 1 : 0);
    }
  }
  Mapping translate(const Route& route, const Mapping& params) const {
    // Qualified because this member hides the free function of the same name. The registry is
    // dereferenced, so it must not be null.
    return nodes::translate(route, params, *registry, &order);
  }
  const Route& choose(const Mapping& params) const {
    const ProviderEntry& entry = provider_definition(map, params);
    // Subtracting addresses works because provider_definition returns an element of `map` itself:
    // the second entry gives 1 and so routes[1]. A function returning a copy would break this.
    return routes[static_cast<std::size_t>(&entry - map.data())];
  }
};

bool is_numeric(graph::ParamKind kind) { return kind == graph::ParamKind::INTEGER || kind == graph::ParamKind::NUMBER; }

// The smaller (or larger) of two bounds, either of which may be unset.
void widen_bound(std::optional<Value>& mine, const std::optional<Value>& theirs, bool lower) {
  // An unset bound counts as no opinion, not as no limit: maximums of 10, unset and 15 merge to
  // 15.
  if (!theirs) return;
  if (!mine || (lower ? theirs->as_number() < mine->as_number() : theirs->as_number() > mine->as_number())) {
    mine = theirs;
  }
}

// A merged bound never excludes the kept default: where the bounds of the
// others would, that side stays open.
void keep_default_inside(graph::ParamFields& fields) {
  // If the kept parameter has default 20 and no maximum and a later one brings a maximum of 10,
  // the merge takes 10 and this drops it again. A default that is missing or not a number leaves
  // the bounds as merged.
  if (!fields.default_value || !fields.default_value->is_number()) return;
  const double value = fields.default_value->as_number();
  if (fields.minimum && value < fields.minimum->as_number()) fields.minimum.reset();
  if (fields.maximum && value > fields.maximum->as_number()) fields.maximum.reset();
}

void add_choices(core::List& choices, const core::List& more) {
  // Each choice is tested against the growing list, so repeats inside `more` collapse as well.
  for (const auto& choice : more) {
    if (std::find(choices.begin(), choices.end(), choice) == choices.end()) choices.push_back(choice);
  }
}

// Recraft's extra size and style choices from the registry's Recraft models
// for this node's task, in registry and route order.
void add_recraft_choices(std::vector<graph::ParamFields>& params, std::vector<bool>& changed, const Json& registry,
                         std::string_view task) {
  // A missing section reads as null, whose items() is an empty range, so the node simply gets no
  // extra choices.
  for (const auto& [id, contract] : core::member_or_null(registry, "models").items()) {
    if (core::member_or_null(contract, "family") != "recraft") continue;
    const Json& tasks = core::member_or_null(contract, "tasks");
    // `task` is the unified node's type id, such as "text_to_image". A model whose `tasks` is not
    // an array adds nothing.
    if (!tasks.is_array() || std::find(tasks.begin(), tasks.end(), Json(std::string(task))) == tasks.end()) continue;
    for (const auto& [provider, route] : core::member_or_null(contract, "routes").items()) {
      for (std::size_t i = 0; i < params.size(); ++i) {
        auto& fields = params[i];
        if ((fields.name != "recraft_size" && fields.name != "recraft_style") ||
            fields.kind != graph::ParamKind::SELECT) {
          continue;
        }
        // The registry's settings use the parameter names as keys, so the field's own name finds
        // its choices.
        const Json& extra = core::member_or_null(core::member_or_null(route, "settings"), fields.name.c_str());
        if (!extra.is_array()) continue;
        core::List more;
        for (const auto& choice : extra) {
          if (choice.is_string()) more.emplace_back(choice.get<std::string>());
        }
        // add_choices only appends, so a larger size proves a change. The flag stays set once
        // raised, even if a later route adds nothing.
        const std::size_t before = fields.choices.size();
        add_choices(fields.choices, more);
        changed[i] = changed[i] || fields.choices.size() != before;
      }
    }
  }
}

}  // namespace

ProviderMaps build_provider_maps(const ProviderPricesPtr& prices, const video::VideoPricesPtr& video_prices,
                                 std::shared_ptr<const net::HttpClient> http) {
  if (!http) http = std::make_shared<const net::HttpClient>();
  ProviderMaps maps;
  // The order matters beyond the menu: when two declarations share a parameter name, the earlier
  // one's label and default are kept, and the first entry supplies the unified node's inputs and
  // outputs.
  maps.image = {{"fal", skin_fal_definition(prices, http)},
                {"openai", skin_openai_definition(prices, http)},
                {"gemini", skin_gemini_definition(http)},
                {"krea", skin_krea_definition(http)},
                {"recraft", recraft_image_to_image_definition(http)},
                {"byteplus", seedream_image_to_image_definition(prices, SeedreamRoute::BYTEPLUS, http)}};
  maps.text = {{"fal", fal_text_to_image_definition(prices, http)},
               {"openai", openai_text_to_image_definition(prices, http)},
               {"gemini", gemini_text_to_image_definition(http)},
               {"krea", krea_text_to_image_definition(http)},
               {"recraft", recraft_text_to_image_definition(http)},
               {"byteplus", seedream_text_to_image_definition(prices, SeedreamRoute::BYTEPLUS, http)}};
  // Route compares these video type ids literally. An id changed only here would leave
  // `video_route` empty and skip the `video_models` check.
  maps.image_video = {
      {"fal", video::fal_video_generator_definition(video_prices, "video_fal_image_to_video", "Image to Video, FAL",
                                                    video::VideoMode::IMAGE, http)},
      {"byteplus", video::seedance_generator_definition(video_prices, "video_byteplus_image_to_video",
                                                        "Image to Video, Seedance", video::VideoMode::IMAGE, http)}};
  maps.text_video = {
      {"fal", video::fal_video_generator_definition(video_prices, "video_fal_text_to_video", "Text to Video, FAL",
                                                    video::VideoMode::TEXT, http)},
      {"byteplus", video::seedance_generator_definition(video_prices, "video_byteplus_text_to_video",
                                                        "Text to Video, Seedance", video::VideoMode::TEXT, http)}};
  return maps;
}

graph::NodeDefinitionPtr map_definition(const ProviderMap& map, std::string_view type_id) {
  for (const auto& entry : map) {
    if (entry.definition->type_id() == type_id) return entry.definition;
  }
  return nullptr;
}

// Works on parallel lists: `fields` holds the merged state, `built` the declared schema for as
// long as merging has not altered it, and `index` maps a name to its slot in both. The final loop
// reuses declared schemas and builds new ones only for the rest.
std::vector<graph::ParamSchema> merged_provider_params(const ProviderMap& map, std::string_view nested_provider) {
  std::vector<graph::ParamFields> fields;
  std::vector<std::optional<graph::ParamSchema>> built;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& entry : map) {
    for (const auto& param : entry.definition->params()) {
      std::optional<graph::ParamSchema> as_declared = param;
      graph::ParamFields fresh = param.fields();
      if (fresh.name == "provider") {
        if (nested_provider.empty()) continue;
        fresh.name = std::string(nested_provider);
        fresh.label = "Main Models";
        // The declared schema still has the old name and label, so it cannot be reused.
        as_declared.reset();
      }
      const auto found = index.find(fresh.name);
      if (found == index.end()) {
        // The size is read before the push and is therefore the slot that the new parameter takes.
        index.emplace(fresh.name, fields.size());
        fields.push_back(std::move(fresh));
        built.push_back(std::move(as_declared));
        continue;
      }
      graph::ParamFields& kept = fields[found->second];
      if (kept.kind != fresh.kind) continue;
      const graph::ParamFields before = kept;
      add_choices(kept.choices, fresh.choices);
      if (is_numeric(kept.kind)) {
        widen_bound(kept.minimum, fresh.minimum, true);
        widen_bound(kept.maximum, fresh.maximum, false);
        keep_default_inside(kept);
      }
      // A condition belonging to one declaration could hide a parameter that another provider also
      // uses, so a shared parameter loses it.
      kept.visible_when.reset();
      kept.visible_value = graph::ParamFields{}.visible_value;
      // Compares with the state just before this step. A slot once reset stays reset, so a change
      // made by the second provider survives a third that changes nothing.
      if (!(graph::ParamSchema(kept) == graph::ParamSchema(before))) built[found->second].reset();
    }
  }
  std::vector<graph::ParamSchema> out;
  // Room for the two parameters added here and one more, which unified_params can use for its
  // prompt.
  out.reserve(fields.size() + 3);
  std::vector<std::string> providers;
  for (const auto& entry : map) providers.push_back(entry.provider);
  out.push_back(Param::select("provider", "API Provider", "fal", providers));
  out.push_back(Param::json("provider_drafts", "Provider Drafts", Mapping{}).hidden());
  for (std::size_t i = 0; i < fields.size(); ++i) out.push_back(built[i] ? *built[i] : graph::ParamSchema(fields[i]));
  return out;
}

const ProviderEntry& provider_definition(const ProviderMap& map, const Mapping& params) {
  std::string provider = providers::text_param(params, "provider", "");
  if (provider.empty()) provider = "fal";
  for (const auto& entry : map) {
    if (entry.provider == provider) return entry;
  }
  throw ValueError("Unsupported API provider.");
}

Mapping provider_params(const graph::NodeDefinition& definition, const Mapping& params, const Json& registry) {
  // The deleter does nothing, so this shared pointer only borrows the caller's definition. That is
  // enough, because the Route is gone when the call returns and the result holds its own items.
  const ProviderEntry entry{"", graph::NodeDefinitionPtr(&definition, [](const graph::NodeDefinition*) {})};
  return translate(Route(entry), params, registry);
}

namespace {

// The first provider's inputs; a unified image-to-image node takes its mask
// as an image.
std::vector<graph::PortSchema> unified_inputs(const graph::NodeDefinition& first, std::string_view type_id) {
  std::vector<graph::PortSchema> inputs = first.inputs();
  if (type_id == "image_to_image") {
    for (auto& port : inputs) {
      if (port.name() != "mask") continue;
      // The port is rebuilt from an edited copy of its fields, so the provider's own declaration
      // keeps its mask type.
      graph::PortFields changed = port.fields();
      changed.port_type = graph::PortType::IMAGE;
      port = graph::PortSchema(changed);
    }
  }
  return inputs;
}

// The providers' parameters merged, with the registry's Recraft choices for
// images and an inline prompt when no provider declares one.
std::vector<graph::ParamSchema> unified_params(const ProviderMap& map, bool video, const Json& registry,
                                               std::string_view type_id) {
  // Only video nodes keep a declaration's own `provider`, renamed; for images it is dropped.
  std::vector<graph::ParamSchema> merged = merged_provider_params(map, video ? "main_model" : "");
  if (!video) {
    std::vector<graph::ParamFields> fields;
    for (const auto& param : merged) fields.push_back(param.fields());
    std::vector<bool> changed(fields.size(), false);
    add_recraft_choices(fields, changed, registry, type_id);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // `fields`, `changed` and `merged` share one index, so only schemas that gained choices are
      // rebuilt.
      if (changed[i]) merged[i] = graph::ParamSchema(fields[i]);
    }
  }
  const bool has_prompt =
      std::any_of(merged.begin(), merged.end(), [](const graph::ParamSchema& p) { return p.name() == "prompt"; });
  if (!has_prompt) {
    merged.push_back(Param::text("prompt", "Prompt", "").hidden().multiline());
  }
  return merged;
}

// Runs the chosen provider's handler on the translated parameters, with the
// inline prompt standing in for an unset prompt input.
graph::NodeHandler unified_handler(std::shared_ptr<const Routing> routing, bool video) {
  return [routing = std::move(routing), video](graph::NodeContext& context, const Mapping& params,
                                               const Mapping& inputs) -> Value {
    // Choosing and translating come first, so an unknown provider or a refused model throws before
    // the provider's handler is entered.
    const Route& route = routing->choose(params);
    const Mapping translated = routing->translate(route, params);
    Mapping given = inputs;
    const Value* prompt = given.find("prompt");
    // Worked out before `given` is modified, since set may move the items `prompt` points to. Text
    // of blanks only counts as a prompt.
    const bool unset = prompt == nullptr || prompt->is_null() || (prompt->is_text() && prompt->as_text().empty());
    // Read from `params`, because translation drops `prompt` for a declaration that has no such
    // parameter.
    const std::string inline_prompt = providers::text_param(params, "prompt", "");
    if (unset && !inline_prompt.empty()) given.set("prompt", Value(inline_prompt));
    Value result = route.definition->handler()(context, translated, given);
    // A single image result becomes a list of one, so an image node returns a list either way; a
    // video result passes as it came.
    if (!video && result.kind() != Value::Kind::List) return Value(core::List{std::move(result)});
    return result;
  };
}

}  // namespace

graph::NodeDefinitionPtr unified_provider_node(std::string type_id, std::string label, const ProviderMap& map,
                                               std::shared_ptr<const Json> registry) {
  TESSARY_ASSERT(!map.empty(), "a unified node has at least one provider");
  const bool video = type_id.ends_with("_video");
  const graph::NodeDefinition& first = *map.front().definition;
  auto building = std::make_shared<Routing>(map, std::move(registry));
  // `registry` was moved from above, so it is read back through the Routing.
  const std::vector<graph::ParamSchema> params = unified_params(map, video, *building->registry, type_id);
  // Needs the final list, with the prompt and in the order the node declares, because translate
  // matches by position.
  building->set_order(params);
  const std::shared_ptr<const Routing> routing = std::move(building);
  // The node may carry out the OpenAI image operations its OpenAI route may.
  graph::ReviewedPlanRole plan;
  for (const auto& entry : map) {
    const graph::OpenAiImagePlan openai = entry.definition->fields().reviewed_plan.openai_image;
    // If several entries name a plan, the last one wins.
    if (openai != graph::OpenAiImagePlan::NONE) plan.openai_image = openai;
  }

  // A video node takes slow, reactive and manual_only from its first declaration. An image node is
  // reactive, not slow and not manual-only, whatever its providers declare.
  return provider_node({.type_id = type_id,
                        .label = std::move(label),
                        .category = video ? "Video Generation" : "Generate Edits",
                        .behavior = graph::Behavior::EXPAND})
      .set(&NodeFields::slow, video && first.slow())
      .set(&NodeFields::reactive, video ? first.fields().reactive : true)
      .set(&NodeFields::manual_only, video && first.manual_only())
      .inputs(unified_inputs(first, type_id))
      .outputs(first.outputs())
      .params(params)
      .set(&NodeFields::reviewed_plan, plan)
      .handler(unified_handler(routing, video))
      .set(&NodeFields::paid_estimator,
           [routing](const Mapping& params) {
             const Route& route = routing->choose(params);
             // Prices the translated parameters, the same ones the handler would receive.
             return route.definition->estimate_cost(routing->translate(route, params));
           })
      .set(&NodeFields::input_cost_estimator,
           [routing](const Mapping& params, const Mapping& inputs) {
             const Route& route = routing->choose(params);
             return route.definition->estimate_cost(routing->translate(route, params), &inputs);
           })
      .set(&NodeFields::count_estimator,
           [routing](const Mapping& params, std::int64_t input_items) {
             const Route& route = routing->choose(params);
             const Mapping translated = routing->translate(route, params);
             const auto& count = route.definition->fields().count_estimator;
             // A declaration without a count estimator is taken to give one output per input item,
             // so 3 items count as 3.
             return count ? count(translated, input_items) : input_items;
           })
      .build();
}

}  // namespace tessary::nodes
