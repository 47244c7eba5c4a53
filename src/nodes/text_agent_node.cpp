#include "nodes/text_agent_node.hpp"

#include <array>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "nodes/provider_declarations.hpp"
#include "providers/param_values.hpp"

namespace tessary::nodes {
namespace {

using core::Decimal;

struct TokenRate {
  std::string_view model;
  std::string_view input;  // US dollars per million tokens
  std::string_view output;
};

constexpr std::array<TokenRate, 26> TEXT_AGENT_RATES{{
    {"gpt-6-astra", "10", "50"},
    {"gpt-6-sol", "2", "10"},
    {"gpt-6-luna", "0.1", "0.5"},
    {"gpt-5.6-sol", "4", "20"},
    {"gpt-5.6-terra", "2", "12"},
    {"gpt-5.6-luna", "0.2", "1.2"},
    {"gpt-5.5", "5", "30"},
    {"gpt-5.5-pro", "30", "180"},
    {"gpt-5.4", "2.5", "15"},
    {"gpt-5.4-pro", "30", "180"},
    {"gpt-5.4-mini", "0.75", "4.5"},
    {"gpt-5.4-nano", "0.2", "1.25"},
    {"gemini-3.6-flash", "0.75", "3.75"},
    {"gemini-3.5-flash-lite", "0.3", "2.5"},
    {"gemini-3.5-flash", "1.5", "9"},
    {"gemini-3.1-pro-preview", "2", "12"},
    {"gemini-2.5-pro", "1.25", "10"},
    {"gemini-2.5-flash", "0.3", "2.5"},
    {"gemini-2.5-flash-lite", "0.1", "0.4"},
    {"claude-fable-5", "10", "50"},
    {"claude-opus-5", "5", "25"},
    {"claude-sonnet-5", "2", "10"},
    {"claude-haiku-4-5-20251001", "1", "5"},
    {"google/gemini-2.5-flash", "0.3", "2.5"},
    {"anthropic/claude-sonnet-5", "2", "10"},
    {"openai/gpt-5", "1.25", "10"},
}};

// Models the handler refuses: each has a suggested replacement in the lists.
constexpr std::array<std::string_view, 8> RETIRED_MODELS{"gpt-5",       "gpt-5.4",      "gpt-5.5",      "gpt-5.4-pro",
                                                         "gpt-5.5-pro", "gpt-5.4-mini", "gpt-5.4-nano", "openai/gpt-5"};

constexpr std::string_view DEFAULT_MODEL = "gpt-5.6-luna";
constexpr std::int64_t MAX_OUTPUT_TOKENS = 128000;

// The lists live in functions so that a registry built while static objects
// are still being initialised (before main) sees them whole.
const std::vector<std::string>& openai_models() {
  static const std::vector<std::string> list{
      "gpt-6-astra", "gpt-6-sol", "gpt-6-luna",  "gpt-5.6-sol",  "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5",
      "gpt-5.5-pro", "gpt-5.4",   "gpt-5.4-pro", "gpt-5.4-mini", "gpt-5.4-nano",  "gpt-5"};
  return list;
}
const std::vector<std::string>& gemini_models() {
  static const std::vector<std::string> list{"gemini-3.6-flash",       "gemini-3.5-flash", "gemini-3.5-flash-lite",
                                             "gemini-3.1-pro-preview", "gemini-2.5-pro",   "gemini-2.5-flash",
                                             "gemini-2.5-flash-lite"};
  return list;
}
const std::vector<std::string>& claude_models() {
  static const std::vector<std::string> list{"claude-fable-5", "claude-opus-5", "claude-sonnet-5",
                                             "claude-haiku-4-5-20251001"};
  return list;
}
const std::vector<std::string>& fal_models() {
  static const std::vector<std::string> list{"google/gemini-2.5-flash", "anthropic/claude-sonnet-5", "openai/gpt-5"};
  return list;
}

// The model of the chosen provider's own select, else the managed model.
std::string chosen_model(const core::Mapping& params) {
  const std::string provider = providers::text_param(params, "provider", "openai");
  const std::string model = providers::text_param(params, provider + "_model", "");
  return model.empty() ? providers::text_param(params, "managed_model", std::string(DEFAULT_MODEL)) : model;
}

// Replays a cached answer; otherwise checks what the provider call needs and
// stops at the stand-in before anything is sent.
core::Value text_agent_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  const std::string cached = providers::text_param(params, "cached_text_result", "");
  if (!cached.empty()) return core::Value(cached);
  const std::string model = chosen_model(params);
  if (std::find(RETIRED_MODELS.begin(), RETIRED_MODELS.end(), model) != RETIRED_MODELS.end()) {
    throw ValueError("This Text Agent model is retired. Choose its suggested replacement before generating.");
  }
  const core::Value* prompt = inputs.find("prompt");
  if (prompt == nullptr || !prompt->is_text() || core::strip_text(prompt->as_text()).empty()) {
    throw ValueError("Connect a Prompt or Prompt Merger with text.");
  }
  static const graph::NodeHandler provider_call = provider_stand_in("Text Agent LLM");
  return provider_call(context, params, inputs);
}

}  // namespace

const std::vector<std::string>& text_agent_models(std::string_view provider) {
  if (provider == "gemini") return gemini_models();
  if (provider == "anthropic") return claude_models();
  if (provider == "fal") return fal_models();
  return openai_models();
}

std::vector<std::string> text_agent_managed_models() {
  std::vector<std::string> out = openai_models();
  for (const auto* list : {&gemini_models(), &claude_models(), &fal_models()}) append(out, *list);
  return out;
}

Decimal text_agent_cost(const core::Mapping& params) {
  if (!providers::text_param(params, "cached_text_result", "").empty()) return Decimal(0);
  const std::string provider = providers::text_param(params, "provider", "openai");
  const std::string model = providers::text_param(params, provider + "_model", std::string(DEFAULT_MODEL));
  Decimal input = Decimal(3);
  Decimal output = Decimal(15);
  for (const auto& rate : TEXT_AGENT_RATES) {
    if (rate.model != model) continue;
    input = Decimal::parse(rate.input);
    output = Decimal::parse(rate.output);
  }
  const std::int64_t tokens = providers::clamp_whole(params, "max_output_tokens", 2048, 1, MAX_OUTPUT_TOKENS);
  return (input * Decimal(2000) + output * Decimal(tokens)) * Decimal::parse("0.000001");
}

namespace {

// The provider and model choices, then the request's settings.
std::vector<graph::ParamSchema> text_agent_params() {
  std::vector<graph::ParamSchema> params;
  params.push_back(Param::select("provider", "Provider", "openai", {"openai", "gemini", "anthropic", "fal"})
                       .help("Choose a direct provider or route a supported model through FAL Any LLM."));
  params.push_back(
      Param::select("managed_model", "Managed Model", std::string(DEFAULT_MODEL), text_agent_managed_models())
          .hidden());
  struct ModelSelect {
    const char* name;
    const char* label;
    const char* provider;
    const char* default_model;
    const char* help;
  };
  for (const auto& s : {
           ModelSelect{"openai_model", "OpenAI Model", "openai", "gpt-5.6-luna",
                       "Current OpenAI frontier text models supported by the Responses API. Deprecated and specialized "
                       "media models are excluded."},
           ModelSelect{"gemini_model", "Gemini Model", "gemini", "gemini-3.6-flash",
                       "Current Gemini text-generation models. Live, audio, image, and retired models are excluded."},
           ModelSelect{"anthropic_model", "Claude Model", "anthropic", "claude-haiku-4-5-20251001",
                       "Fable is most capable, Opus handles complex professional work, Sonnet balances quality and "
                       "speed, and Haiku is fastest."},
           ModelSelect{"fal_model", "FAL Model", "fal", "google/gemini-2.5-flash",
                       "Current text models routed through FAL Any LLM and billed through the saved FAL account."},
       }) {
    params.push_back(Param::select(s.name, s.label, s.default_model, text_agent_models(s.provider))
                         .help(s.help)
                         .visible_when("provider", std::string(s.provider)));
  }
  append(params, std::vector<graph::ParamSchema>{
                     Param::select("reasoning_effort", "Reasoning Effort", "medium",
                                   {"none", "low", "medium", "high", "xhigh", "max"})
                         .visible_when("provider", "openai"),
                     Param::integer("max_output_tokens", "Maximum Output Tokens", 512)
                         .range(1, 128000)
                         .slider_max(16384)
                         .help("The typed field accepts up to 128,000. Kiv Balance pricing measures the resolved "
                               "prompt and system text and reserves the full selected output allowance. "
                               "Personal-provider estimates use 2,000 input tokens."),
                     Param::text("cached_text_result", "Cached Text Result", "")
                         .help("Internal active-history replay value.")
                         .multiline()});
  return params;
}

}  // namespace

graph::NodeDefinitionPtr text_agent_definition() {
  return provider_node({.type_id = "text_agent",
                        .label = "Text Agent LLM",
                        .category = "Generate Text",
                        .version = "6",
                        .help_text = "Run a connected prompt through a current direct provider or FAL Any LLM."})
      .handler(text_agent_handler)
      .set(&NodeFields::replays_cached_text, true)
      .inputs(std::vector<graph::PortSchema>{
          Port("prompt", PortType::TEXT, "Prompt"), Port("system_prompt", PortType::TEXT, "System Prompt").optional(),
          Port("image", PortType::IMAGE, "Image").optional().many().accepts_many().collect_many()})
      .output(Port("text", PortType::TEXT, "Text"))
      .params(text_agent_params())
      .set(&NodeFields::paid_estimator, text_agent_cost)
      .build();
}

}  // namespace tessary::nodes
