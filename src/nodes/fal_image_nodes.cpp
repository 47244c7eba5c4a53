/*
 * Declares the fal image editing and text-to-image nodes, and the Seedream nodes that run either
 * through fal or directly through BytePlus. Each definition joins ports, a parameter list, a
 * handler closure and cost and count estimators, which share one ProviderPrices object through a
 * shared pointer. Parameter choices are read from its provider documents once, when the definition
 * is built, while the estimators and handlers consult it again at each call. At run time a handler
 * closure forwards to the fal edit or text handler; the BytePlus route wraps that same handler and
 * adds a provider parameter first. The route is also written into the definition's tool versions,
 * where seedream_route reads it back.
 */
#include "nodes/fal_image_nodes.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "graph/provider_node.hpp"
#include "nodes/cloud_image_tools.hpp"
#include "nodes/fal_image_to_image.hpp"
#include "nodes/fal_text_to_image.hpp"
#include "providers/fal_image_arguments.hpp"
#include "providers/fal_model_table.hpp"

namespace tessary::nodes {
namespace {

using graph::ParamKind;
using graph::ParamSchema;
using providers::fal_model_choices;
using providers::FalChoiceRun;

// Wraps Param::select for choice lists computed at run time, with optional disabled entries and
// help. Callers that disable names also put them in `choices`: the choice list keeps a saved value
// valid, and the disabled list marks it.
ParamSchema select(std::string name, std::string label, std::string default_value,
                   const std::vector<std::string>& choices, std::string help = {},
                   const std::vector<std::string>& disabled = {}) {
  // The explanation for disabled entries is passed only when there are some, so an ordinary list
  // carries no remark about saved endpoint names.
  return Param::select(std::move(name), std::move(label), std::move(default_value), choices)
      .disabled(disabled, disabled.empty() ? "" : "Saved endpoint names run as their Seedream model.")
      .help(std::move(help));
}

// The sixteen saved endpoint names of the Seedream models. Saved graphs still
// hold them, so they stay valid (disabled) choices instead of failing
// validation; the prices and handlers read them as the plain model ids.
std::vector<std::string> seedream_aliases() {
  // Names starting with the fal app prefix collect here and the others in `bare`, each group in
  // the order of the alias table, so the prefixed names come first in the result.
  std::vector<std::string> out;
  std::vector<std::string> bare;
  // Only the alias is used. The plain id it stands for is offered separately, through
  // seedream_models() in the model lists of the callers.
  for (const auto& [alias, id] : providers::seedream_model_aliases()) {
    (alias.starts_with(providers::FAL_APP_PREFIX) ? out : bare).push_back(alias);
  }
  // Appending the second group after the loop keeps the two groups apart even when the table mixes
  // them: prefixed A, bare b, prefixed C becomes A, C, b.
  out.insert(out.end(), bare.begin(), bare.end());
  return out;
}

// Joins the lists in the order given and keeps repeats: {a, b} and {b, c} give a, b, b, c. The
// argument order is therefore the order in which the choices are declared.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> lists) {
  std::vector<std::string> out;
  for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Appends those items of `more` that are not in the list yet, keeping the existing order. Repeats
// already inside `list` are left as they are; only additions are checked. With list a, b and more
// b, c, c the result is a, b, c.
std::vector<std::string> with_unique(std::vector<std::string> list, const std::vector<std::string>& more) {
  for (const auto& item : more) {
    // The search runs over the growing list, so an item added a moment ago also blocks its own
    // repeat later in `more`.
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }
  return list;
}

// The listed families, then the family (id before the first "-") of every
// fal profile model not yet listed.
std::vector<std::string> model_families(const ProviderPrices& prices, std::vector<std::string> listed) {
  // May hold the same family many times, once per model; the with_unique call at the end reduces
  // these to one entry and drops families already listed.
  std::vector<std::string> families;
  for (const auto& model : prices.models().fal_extended->profile_models()) {
    // An id such as "abc-def-2" gives "abc". An id without a hyphen makes find return npos, and
    // substr then takes the whole id, so the model becomes its own family.
    families.push_back(model.substr(0, model.find('-')));
  }
  return with_unique(std::move(listed), families);
}

// Both fal nodes pass their own family list but share the default "gpt_image", so each list passed
// in has to contain it. Families found in the profile models are added behind the listed ones,
// which keeps the hand-chosen order at the top.
ParamSchema family_param(const ProviderPrices& prices, std::vector<std::string> listed) {
  return select("model_family", "FAL Main Model", "gpt_image", model_families(prices, std::move(listed)),
                "Choose the provider family first. The model choices below stay inside that family.");
}

// Puts the fixed id first, then the models of the gpt_image25 document, then the fal choice table.
// Both fal nodes use this run, so a change here moves the choices of editing and text-to-image
// alike.
std::vector<std::string> gpt_models(const ProviderPrices& prices) {
  return concat({{"gpt-image-2"}, prices.models().gpt_image25->models(), fal_model_choices(FalChoiceRun::GPT_IMAGE)});
}

// The default is a fixed text while the choices come from the model registry, so at least one
// Seedream model there has to go on listing "auto_2K" for the default to be a valid choice.
ParamSchema seedream_size_param(const ProviderPrices& prices, std::string help) {
  return select("seedream_image_size", "Image Size", "auto_2K", seedream_image_size_choices(prices), std::move(help));
}

// Used by the two fal nodes, where Seedream is one family among several and the control needs this
// explanation. The Seedream nodes pass an empty help text instead.
constexpr const char* SEEDREAM_SIZE_HELP =
    "Seedream only. The available sizes are filtered to the selected model; Pro switches to its lower-cost 1K mode by "
    "default.";

// Parameter groups both fal nodes declare the same way.
std::vector<graph::ParamSchema> fal_output_params() {
  // The 1 to 9 range is the widest the node accepts, not a promise for each model, as the help
  // text says. The Seedream nodes do not use this group; they declare num_images themselves with a
  // maximum of 6.
  return {Param::integer("num_images", "Number of Images", 1)
              .range(1, 9)
              .help("The output limit follows the selected model."),
          Param::select("background", "Background", "auto", {"auto", "transparent", "opaque"})
              .help("Transparent output requires PNG or WebP. Low quality remains available."),
          Param::select("output_format", "Provider Output", "jpeg", {"jpeg", "png", "webp"}),
          Param::integer("safety_tolerance", "Safety Tolerance", 4)
              .range(1, 6)
              .help("1 blocks the most content. 6 is the most permissive. This changes moderation tolerance, not image "
                    "quality.")};
}

std::vector<graph::ParamSchema> fal_style_params() {
  // These are family-specific controls that both fal nodes declare whatever model is selected. The
  // Seedream nodes repeat only seedream_enhance_prompt_mode, with the same name, default and
  // choices, so the shared handlers read one parameter.
  return {Param::select("seedream_enhance_prompt_mode", "Prompt Enhancement", "standard", {"standard", "fast"})
              .help("Seedream 4 only."),
          Param::select("recraft_style", "Recraft Style", "realistic_image",
                        {"realistic_image", "digital_illustration", "vector_illustration"}),
          Param::text("negative_prompt", "Negative Prompt", "").multiline()};
}

std::vector<graph::ParamSchema> fal_lora_params() {
  // The stack starts as an empty list, so a new node has no LoRA of its own. Steps and guidance
  // have lora_ names because fal_extended_params declares separate num_inference_steps and
  // guidance_scale controls in the same node.
  return {Param::json("loras", "LoRAs", core::List()).control("lora_stack"),
          Param::integer("lora_steps", "Inference Steps", 28).range(1, 50),
          Param::number("lora_guidance", "Guidance", 3.5).range(0, 20).step(0.1).slider(),
          Param::select("lora_acceleration", "Acceleration", "none", {"none", "regular", "high"})};
}

// Both fal nodes take their aspect_ratio choices from here but differ in the default: "3:4" for
// editing and "auto" for text-to-image. Both values have to stay in the list.
std::vector<std::string> fal_aspect_ratios() {
  return {"auto", "21:9", "16:9", "3:2", "4:3", "5:4", "1:1", "4:5", "3:4", "2:3", "9:16", "4:1", "1:4", "8:1", "1:8"};
}

// The extended fal model parameters, appended to both fal nodes.
std::vector<ParamSchema> fal_extended_params(bool safety_checker) {
  // Names such as fal_image_size keep these controls apart from seedream_image_size, recraft_size
  // and krea_open_image_size, which can stand in the same node. A parameter added here reaches
  // both fal nodes, so its name must be free in both lists.
  std::vector<ParamSchema> params = std::vector<graph::ParamSchema>{
      Param::select("fal_image_size", "Image Size", "landscape_4_3",
                    {"square_hd", "square", "portrait_4_3", "portrait_16_9", "landscape_4_3", "landscape_16_9",
                     "custom", "match_input"}),
      Param::integer("fal_image_width", "Image Width", 1024).range(512, 2048),
      Param::integer("fal_image_height", "Image Height", 1024).range(512, 2048),
      Param::integer("num_inference_steps", "Inference Steps", 28).range(1, 50),
      Param::number("guidance_scale", "Prompt Guidance", 2.5).range(0, 20).step(0.1).slider(),
      Param::select("acceleration", "Acceleration", "regular", {"none", "regular", "high"}),
      Param::boolean("enable_prompt_expansion", "Expand Prompt", false),
      Param::select("scheduler", "Scheduler", "euler", {"euler", "dpmsolver"}),
      Param::number("text_guidance_scale", "Text Guidance", 5).range(1, 8).step(0.1).slider(),
      Param::number("image_guidance_scale", "Image Guidance", 2).range(1, 3).step(0.1).slider(),
      Param::number("cfg_range_start", "Guidance Range Start", 0).range(0, 1).step(0.01).slider(),
      Param::number("cfg_range_end", "Guidance Range End", 1).range(0, 1).step(0.01).slider(),
      Param::text("video_url", "Video URL", ""),
      Param::text("pdf_url", "PDF URL", ""),
      Param::boolean("prompt_optimizer", "Optimize Prompt", false)};
  // The editing node passes true because nothing else in its list declares enable_safety_checker.
  // The text-to-image node passes false, since fal_text_params already declares that name and a
  // second entry would duplicate it.
  if (safety_checker) {
    append(params, std::vector<graph::ParamSchema>{Param::boolean("enable_safety_checker", "Safety Checker", true)});
  }
  return params;
}

// The maximum number of reference images each edit model takes besides the
// edited image; null means no fixed limit.
core::FrozenDict edit_reference_capacities(const ProviderPrices& prices) {
  // The table is keyed by model id and computed once per definition, from the fal_extended
  // document as it stands at that moment.
  core::Pairs pairs;
  for (auto& row : providers::fal_image_editor_reference_capacities(*prices.models().fal_extended)) {
    // The test asks whether a limit is present, not whether it is above zero: a limit of 0 is
    // stored as 0, meaning no extra references, while a missing one becomes a null value, meaning
    // no fixed limit.
    pairs.push_back({std::move(row.model), row.additional ? core::Value(*row.additional) : core::Value()});
  }
  return core::FrozenDict(std::move(pairs));
}

std::vector<graph::PortSchema> image_output() {
  // One output port carries several images, because a single run can ask for more than one through
  // num_images. The definitions built here share this declaration, so the port name "image" is the
  // same on each of them.
  return std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Images").many()};
}

// The shared Seedream controls; the provider output help differs by route.
std::vector<ParamSchema> seedream_control_params(const ProviderPrices& prices, SeedreamRoute route) {
  // The list is the same for both routes and for editing and text-to-image, apart from one help
  // text. Keeping names, defaults and ranges equal lets a node's saved parameters stay valid when
  // its route changes.
  std::vector<ParamSchema> params{seedream_size_param(prices, "")};
  // The seed's minimum equals its default, so -1 is the one negative value accepted and serves as
  // the "no seed chosen" mark; 0 is an ordinary seed.
  append(params,
         std::vector<graph::ParamSchema>{
             Param::integer("num_images", "Number of Images", 1).range(1, 6),
             Param::boolean("sync_mode", "Return Inline", false),
             Param::boolean("enable_safety_checker", "Safety Checker", true),
             Param::integer("seed", "Seed", -1).min(-1).help("Seedream 4 and 4.5 only. -1 lets the provider choose.")});
  // Only the help depends on the route; the choices and the default "png" do not. The two fal
  // nodes declare the same parameter name with "jpeg" as default and "webp" as a further choice.
  params.push_back(
      select("output_format", "Provider Output", "png", {"jpeg", "png"},
             route == SeedreamRoute::FAL
                 ? "Seedream 5 Pro can return PNG or JPEG. Other Seedream models return PNG."
                 : "Seedream 5 Pro can return PNG or JPEG. Seedream 5 Lite returns PNG; Seedream 4.5 and 4 "
                   "return JPEG."));
  params.push_back(select("seedream_enhance_prompt_mode", "Prompt Enhancement", "standard", {"standard", "fast"},
                          "Seedream 4 only."));
  return params;
}

// The tool versions that tag a BytePlus variant with its route.
core::FrozenDict byteplus_tag() {
  // seedream_route looks up exactly this key and this text. Changing either in one place only
  // would make a BytePlus definition report itself as the fal route.
  core::Pairs tools;
  tools.push_back({"route", core::Value("byteplus")});
  return core::FrozenDict(std::move(tools));
}

// The direct variant's handler: the fal handler with `provider` "byteplus"
// added to a copy of the parameters.
graph::NodeHandler byteplus_route(graph::NodeHandler fal_handler) {
  // The wrapped handler is moved into the closure, so the returned handler owns it and does not
  // depend on the caller's object.
  return [fal_handler = std::move(fal_handler)](graph::NodeContext& context, const core::Mapping& params,
                                                const core::Mapping& inputs) {
    // The parameters arrive as a const reference, so the provider is set on a copy and the
    // caller's mapping stays as it was. The inputs are passed on unchanged.
    core::Mapping routed = params;
    routed.set("provider", core::Value("byteplus"));
    return fal_handler(context, routed, inputs);
  };
}

// The image-to-image handler over `http` and the prices' provider documents.
graph::NodeHandler image_to_image_handler(const ProviderPricesPtr& prices,
                                          std::shared_ptr<const net::HttpClient> http) {
  // A missing client is replaced once, while the handler is built, so later calls share one client
  // and the closure can dereference the pointer without a test.
  if (!http) http = std::make_shared<const net::HttpClient>();
  // Capturing both shared pointers keeps the price documents and the client alive as long as the
  // handler, which outlives the function that builds it.
  return [prices, http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
    return skin_fal_handler({.http = *http, .models = prices->models()}, context, params, inputs);
  };
}

}  // namespace

// Reads back the tag written by byteplus_tag. A definition without the key, with a value that is
// not text or with another text counts as the fal route, which is why the fal variants can carry
// empty tool versions.
SeedreamRoute seedream_route(const graph::NodeDefinition& definition) {
  const core::Value* route = definition.fields().tool_versions.find("route");
  return route != nullptr && route->is_text() && route->as_text() == "byteplus" ? SeedreamRoute::BYTEPLUS
                                                                                : SeedreamRoute::FAL;
}

// Merges the size lists of the Seedream models into one choice list: the named sizes of the first
// model in registry order, then the "auto" sizes of all the models, sorted and without repeats. If
// the first model lists "wide", "auto_2K" and the second "auto_4K", "auto_2K", the result is
// "wide", "auto_2K", "auto_4K".
std::vector<std::string> seedream_image_size_choices(const ProviderPrices& prices) {
  const core::Json& models = prices.models().image_model_registry->at("models");
  std::vector<std::string> named;
  // A set both removes repeats between models and sorts as text, so "auto_1K" comes before
  // "auto_2K" whatever order the models list them in.
  std::set<std::string> autos;
  bool first = true;
  for (const auto& model : prices.seedream_models()) {
    // A model without settings, or without this setting, yields an empty array and adds nothing. A
    // model id absent from the registry is an error instead, since at() throws.
    const core::Json sizes =
        models.at(model).value("settings", core::Json::object()).value("seedream_image_size", core::Json::array());
    for (const auto& size : sizes) {
      if (!size.is_string()) continue;
      const std::string text = size.get<std::string>();
      if (text.starts_with("auto")) {
        autos.insert(text);
      } else if (first) {
        named.push_back(text);
      }
    }
    // Cleared after the first model whether or not it contributed a named size, so later models
    // add only their "auto" sizes. The order of seedream_models() therefore decides which named
    // sizes are offered.
    first = false;
  }
  named.insert(named.end(), autos.begin(), autos.end());
  return named;
}

namespace {

// The image-to-image parameters, before the execution profiles' catalogue.
std::vector<graph::ParamSchema> skin_fal_params(const ProviderPricesPtr& prices) {
  // Borrowed from the shared prices object, which the caller's pointer keeps alive for the whole
  // function.
  const auto& extended = *prices->models().fal_extended;
  // The list starts with the parameters shared by the cloud nodes, and the fal groups follow. The
  // text-to-image list starts empty instead.
  std::vector<graph::ParamSchema> params = cloud_common();
  params.push_back(family_param(*prices, {"nano_banana", "gpt_image", "seedream", "image_editor", "recraft", "muse",
                                          "lora", "flux", "omnigen", "joyai", "expanded"}));
  const std::vector<std::string> aliases = seedream_aliases();
  // The joined order is the order of the choices: edit models first, then the Nano Banana, GPT
  // Image, saved and editor, Seedream and tail groups. The aliases go last, and are passed again
  // as the disabled list, so old graphs validate while the names are marked as not for new use.
  params.push_back(select("model", "Model", "gpt-image-2.5-sunburst",
                          with_unique(concat({extended.edit_models(), fal_model_choices(FalChoiceRun::NANO_BANANA),
                                              fal_model_choices(FalChoiceRun::NANO_EDIT_SAVED), gpt_models(*prices),
                                              fal_model_choices(FalChoiceRun::EDIT_SAVED_AND_EDITORS),
                                              prices->seedream_models(), fal_model_choices(FalChoiceRun::EDIT_TAIL)}),
                                      aliases),
                          "", aliases));
  params.push_back(select("resolution", "Resolution", "2K", {"0.5K", "1K", "2K", "4K"}));
  // The choices come from the gpt_image25 document but the default is fixed text, so the document
  // has to keep a "high" quality here and a "low" one for the text-to-image node.
  params.push_back(select("quality", "Quality", "high", prices->models().gpt_image25->qualities()));
  append(
      params,
      std::vector<graph::ParamSchema>{
          Param::select("input_fidelity", "Input Fidelity", "high", {"low", "high"})
              .help(
                  "GPT Image 1.5 and 1 editing only. High preserves the connected source and references more closely."),
          Param::select("thinking_level", "Thinking Level", "minimal", {"off", "minimal", "medium", "high"})
              .help("Thinking levels depend on the selected Nano Banana model. High may add provider cost.")});
  params.push_back(select("aspect_ratio", "Aspect Ratio", "3:4", fal_aspect_ratios()));
  append(params, fal_output_params());
  append(params,
         std::vector<graph::ParamSchema>{
             Param::text("system_prompt", "System Instruction", "")
                 .help("Optional instruction that steers the model across the whole request.")
                 .multiline(),
             Param::boolean("limit_generations", "Limit Prompt-Driven Generations", true)
                 .help("Keeps the model from creating extra intermediate generations requested inside the prompt."),
             Param::boolean("sync_mode", "Return Inline", false)
                 .help("Returns the provider image inline instead of retaining it in provider request history."),
             Param::boolean("enable_web_search", "Enable Web Search", false)
                 .help("Lets supported models use current web information. The provider may add a search fee."),
             Param::integer("seed", "Seed", -1).min(-1)});
  // Placed outside the shared groups because its choices depend on the registry, and so need the
  // prices object that fal_style_params does not take.
  params.push_back(seedream_size_param(*prices, SEEDREAM_SIZE_HELP));
  append(params, fal_style_params());
  append(params, fal_lora_params());
  // A separate ratio list from fal_aspect_ratios: it starts with "match_input", includes "9:21"
  // and leaves out the extreme ratios such as "8:1". Only the editing node declares it.
  append(params,
         std::vector<graph::ParamSchema>{Param::select("lora_resolution_mode", "Kontext Resolution", "match_input",
                                                       {"match_input", "auto", "1:1", "16:9", "21:9", "3:2", "2:3",
                                                        "4:5", "5:4", "3:4", "4:3", "9:16", "9:21"})});
  append(params, fal_extended_params(true));
  // The catalogue step receives the finished list, so a new parameter has to be appended above
  // this line to take part in it. The operation name passed here is what separates this call from
  // the one for text-to-image.
  return prices->models().fal_profiles->catalogue_params(params, {"image_to_image"});
}

}  // namespace

// Builds the general fal editing node. The estimators hold their own share of `prices` and compute
// at each call, whereas the reference capacities are a table fixed at build time. The count
// estimator ignores its second argument and goes by the parameters alone.
graph::NodeDefinitionPtr skin_fal_definition(const ProviderPricesPtr& prices, const HttpClientPtr& http) {
  return provider_node({.type_id = "skin_fal",
                        .label = "Image to Image, FAL",
                        .category = "Generate Edits",
                        .behavior = graph::Behavior::EXPAND,
                        .version = "15",
                        .help_text = "FAL Nano Banana, GPT Image, Seedream, or Recraft image editing. Recraft "
                                     "image editing currently supports V3 and "
                                     "a maximum 1,000-character prompt. Every option uses the saved FAL API key.",
                        .generative = true})
      .inputs(cloud_ports())
      .inputs(std::vector<graph::PortSchema>{
          Port("mask", PortType::MASK, "Mask").optional().map_many(),
          Port("lora", PortType::LORA, "LoRAs").optional().accepts_many().collect_many()})
      .outputs(image_output())
      .handler(image_to_image_handler(prices, std::move(http)))
      .params(skin_fal_params(prices))
      .set(&NodeFields::paid_estimator, [prices](const core::Mapping& params) { return prices->fal_cost(params); })
      .set(&NodeFields::input_cost_estimator,
           [prices](const core::Mapping& params, const core::Mapping& inputs) {
             // Works from the connected inputs as well as the parameters, unlike the paid
             // estimator above, which has to give a price before any input is known.
             return prices->fal_input_cost(params, inputs);
           })
      .set(&NodeFields::count_estimator,
           [prices](const core::Mapping& params, std::int64_t) { return prices->fal_edit_count(params); })
      .set(&NodeFields::reference_capacities, edit_reference_capacities(*prices))
      .build();
}

namespace {

// The text-to-image parameters, before the execution profiles' catalogue.
std::vector<graph::ParamSchema> fal_text_params(const ProviderPricesPtr& prices) {
  // Unlike the editing list, this one takes no cloud_common parameters and uses the text models of
  // the fal_extended document.
  const auto& extended = *prices->models().fal_extended;
  std::vector<graph::ParamSchema> params;
  // Differs from the editing node's families: "krea" and "minimax" are offered here, while
  // "image_editor" and "joyai" are listed only for editing. A family found in the profile models
  // is still added by model_families, so leaving a name out of this list does not by itself hide
  // it.
  params.push_back(family_param(*prices, {"nano_banana", "gpt_image", "seedream", "recraft", "krea", "muse", "lora",
                                          "flux", "omnigen", "minimax", "expanded"}));
  const std::vector<std::string> aliases = seedream_aliases();
  // Built like the editing node's model list, with the aliases last and disabled, but without the
  // edit-only choice groups.
  params.push_back(select(
      "model", "Model", "gpt-image-2.5-sunburst",
      with_unique(concat({extended.text_models(), fal_model_choices(FalChoiceRun::NANO_BANANA), gpt_models(*prices),
                          prices->seedream_models(), fal_model_choices(FalChoiceRun::TEXT_TAIL)}),
                  aliases),
      "", aliases));
  // The defaults here are lighter than the editing node's: 1K instead of 2K, and "low" quality
  // instead of "high" below. Changing one node's default does not affect the other.
  params.push_back(select("resolution", "Resolution", "1K", {"0.5K", "1K", "2K", "4K"}));
  params.push_back(select("quality", "Quality", "low", prices->models().gpt_image25->qualities()));
  params.push_back(select("aspect_ratio", "Aspect Ratio", "auto", fal_aspect_ratios()));
  append(params, fal_output_params());
  append(params,
         std::vector<graph::ParamSchema>{
             Param::text("system_prompt", "System Instruction", "").multiline(),
             Param::boolean("limit_generations", "Limit Prompt-Driven Generations", true),
             Param::boolean("sync_mode", "Return Inline", false)
                 .help("Returns the provider image inline instead of retaining it in provider request history."),
             Param::boolean("enable_web_search", "Enable Web Search", false),
             Param::select("thinking_level", "Thinking Level", "minimal", {"off", "minimal", "medium", "high"}),
             Param::integer("seed", "Seed", -1).min(-1)});
  params.push_back(seedream_size_param(*prices, SEEDREAM_SIZE_HELP));
  append(params, fal_style_params());
  // These controls belong to the text-to-image node alone, except enable_safety_checker, which the
  // editing node gets from fal_extended_params(true). Both strength ranges from -1 to 1 allow
  // negative values, with 1 as the default.
  append(params,
         std::vector<graph::ParamSchema>{
             Param::select("recraft_size", "Recraft Aspect Ratio", "square_hd",
                           {"square_hd", "square", "portrait_4_3", "portrait_16_9", "landscape_4_3", "landscape_16_9"})
                 .help("Recraft's supported raster size presets. Square HD produces the largest square output."),
             Param::text("recraft_colors", "Recraft Palette Colors", "")
                 .help("Optional comma-separated HEX colors, for example #E84A5F, #2A363B."),
             Param::text("recraft_background_color", "Recraft Background Color", "")
                 .help("Optional HEX background color, for example #FFFFFF."),
             Param::boolean("enable_safety_checker", "Safety Checker", true),
             Param::select("creativity", "Creativity", "medium", {"raw", "low", "medium", "high"})
                 .help("Krea only. Higher settings interpret the prompt more freely."),
             Param::number("style_reference_strength", "Style Reference Strength", 1.0)
                 .range(-1, 1)
                 .step(0.05)
                 .help("Krea only. Sets how strongly connected References guide the image style.")
                 .slider(),
             Param::text("style_ids", "Krea Style IDs", "").help("Krea only. Optional comma-separated Krea style IDs."),
             Param::number("style_strength", "Krea Style Strength", 1.0).range(-1, 1).step(0.05).slider(),
             Param::text("moodboard_id", "Krea Moodboard ID", "").help("Krea only. Optional Krea moodboard UUID."),
             Param::number("moodboard_strength", "Krea Moodboard Strength", 0.23).range(0, 1).step(0.01).slider(),
             Param::select("krea_open_image_size", "Image Size", "square_hd",
                           {"square_hd", "square", "portrait_4_3", "portrait_16_9", "landscape_4_3", "landscape_16_9"})
                 .help("Open Krea 2 Turbo only. Square HD is the highest-resolution square preset."),
             Param::select("krea_open_acceleration", "Acceleration", "none", {"none", "regular"})
                 .help("Open Krea 2 Turbo only. Regular trades some compute for faster inference."),
             Param::boolean("krea_open_prompt_expansion", "Expand Prompt", false)
                 .help("Open Krea 2 Turbo only. Lets FAL expand the prompt before generation."),
             Param::boolean("has_style_references", "Has Style References", false).advanced()});
  append(params, fal_lora_params());
  // False, because the block above has already declared enable_safety_checker.
  append(params, fal_extended_params(false));
  return prices->models().fal_profiles->catalogue_params(params, {"text_to_image"});
}

}  // namespace

// Gives both the general fal node and the Seedream text-to-image node their handler, so a change
// to the call below reaches both. The closure keeps the client and the price documents alive and
// asks for the models at each call.
graph::NodeHandler fal_text_to_image_binding(const ProviderPricesPtr& prices, const HttpClientPtr& http) {
  return [prices, http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
    return fal_text_to_image_handler(*http, prices->models(), context, params, inputs);
  };
}

// Builds the general fal text-to-image node. The prompt port is optional, as are the references
// and LoRAs, whose ports gather several connections into one input. No reference capacities are
// set, unlike on the editing nodes.
graph::NodeDefinitionPtr fal_text_to_image_definition(const ProviderPricesPtr& prices, const HttpClientPtr& http) {
  return provider_node({.type_id = "fal_text_to_image",
                        .label = "Text to Image, FAL",
                        .category = "Generate Edits",
                        .behavior = graph::Behavior::EXPAND,
                        .version = "12",
                        .help_text = "Generate through FAL with Nano Banana, GPT Image, Seedream, Recraft, or "
                                     "Krea 2. Every option uses the saved FAL "
                                     "API key.",
                        .generative = true})
      .handler(fal_text_to_image_binding(prices, http))
      .inputs(std::vector<graph::PortSchema>{
          Port("prompt", PortType::TEXT, "Prompt").optional(),
          Port("reference", PortType::REFERENCES, "References").optional().accepts_many().collect_many(),
          Port("lora", PortType::LORA, "LoRAs").optional().accepts_many().collect_many()})
      .outputs(image_output())
      .params(fal_text_params(prices))
      .set(&NodeFields::paid_estimator, [prices](const core::Mapping& params) { return prices->fal_text_cost(params); })
      .set(&NodeFields::input_cost_estimator,
           [prices](const core::Mapping& params, const core::Mapping& inputs) {
             return prices->fal_text_input_cost(params, inputs);
           })
      .set(&NodeFields::count_estimator,
           [prices](const core::Mapping& params, std::int64_t) { return prices->fal_text_count(params); })
      .build();
}

// Builds the Seedream editing node for one route. Both routes have the same type id, ports and
// parameter names, so they are variants of one node; the handler, the help texts, the tool version
// tag and the cost estimators are what change.
graph::NodeDefinitionPtr seedream_image_to_image_definition(const ProviderPricesPtr& prices, SeedreamRoute route,
                                                            const HttpClientPtr& http) {
  constexpr const char* LABEL = "Image to Image, Seedream";
  // Decides each route-dependent part below. The estimator lambdas are wrapped in a named
  // estimator type because two lambdas have unrelated types and the conditional operator needs a
  // common one.
  const bool direct = route == SeedreamRoute::BYTEPLUS;
  const std::vector<std::string> aliases = seedream_aliases();
  return provider_node({.type_id = "seedream_image_to_image", .label = LABEL, .behavior = graph::Behavior::EXPAND})
      .help(direct ? "Edit with Seedream through BytePlus." : "Edit with Seedream through fal.")
      .handler(direct ? byteplus_route(image_to_image_handler(prices, http)) : image_to_image_handler(prices, http))
      .set(&NodeFields::tool_versions, direct ? byteplus_tag() : core::FrozenDict())
      .inputs(cloud_ports())
      .outputs(image_output())
      .param(select("model", "Model", "seedream-v5-lite", with_unique(prices->seedream_models(), aliases), "", aliases))
      .params(seedream_control_params(*prices, route))
      .params(cloud_match_color())
      .set(&NodeFields::reference_capacities, edit_reference_capacities(*prices))
      .set(&NodeFields::count_estimator,
           [prices](const core::Mapping& params, std::int64_t) { return prices->fal_edit_count(params); })
      .set(&NodeFields::paid_estimator, direct ? graph::CostEstimator([prices](const core::Mapping& params) {
        // The second argument is the number of reference images. With no inputs to count, the
        // price is worked out for 9; the input cost estimator below replaces that with the number
        // connected.
        return prices->byteplus_seedream_cost(params, 9);
      })
                                               : graph::CostEstimator([prices](const core::Mapping& params) {
                                                   return prices->seedream_edit_cost(params);
                                                 }))
      .set(&NodeFields::input_cost_estimator,
           direct ? graph::InputCostEstimator([prices](const core::Mapping& params, const core::Mapping& inputs) {
             // Counts the references actually connected, so a node with two of them is priced for
             // those and not for the fixed 9 used when the inputs are unknown.
             return prices->byteplus_seedream_cost(params, ProviderPrices::seedream_reference_count(inputs));
           })
                  : graph::InputCostEstimator([prices](const core::Mapping& params, const core::Mapping& inputs) {
                      return prices->seedream_edit_input_cost(params, inputs);
                    }))
      .build();
}

// Builds the Seedream text-to-image node for one route, in the same way as the editing one. It has
// a prompt as its only input port, so it sets neither reference capacities nor an input cost
// estimator.
graph::NodeDefinitionPtr seedream_text_to_image_definition(const ProviderPricesPtr& prices, SeedreamRoute route,
                                                           const HttpClientPtr& http) {
  constexpr const char* LABEL = "Text to Image, Seedream";
  const bool direct = route == SeedreamRoute::BYTEPLUS;
  const std::vector<std::string> aliases = seedream_aliases();
  return provider_node({.type_id = "seedream_text_to_image", .label = LABEL, .behavior = graph::Behavior::EXPAND})
      .help(direct ? "Generate with Seedream through BytePlus." : "Generate with Seedream through fal.")
      .handler(direct ? byteplus_route(fal_text_to_image_binding(prices, http))
                      : fal_text_to_image_binding(prices, http))
      .set(&NodeFields::tool_versions, direct ? byteplus_tag() : core::FrozenDict())
      .input(Port("prompt", PortType::TEXT, "Prompt").optional())
      .outputs(image_output())
      .param(select("model", "Model", "seedream-v5-lite", with_unique(prices->seedream_models(), aliases), "", aliases))
      .params(seedream_control_params(*prices, route))
      .set(&NodeFields::count_estimator,
           [prices](const core::Mapping& params, std::int64_t) { return prices->fal_edit_count(params); })
      .set(&NodeFields::paid_estimator, direct ? graph::CostEstimator([prices](const core::Mapping& params) {
        // Zero reference images, since this node has no port that could bring any in.
        return prices->byteplus_seedream_cost(params, 0);
      })
                                               : graph::CostEstimator([prices](const core::Mapping& params) {
                                                   return prices->seedream_text_cost(params);
                                                 }))
      .build();
}

}  // namespace tessary::nodes
