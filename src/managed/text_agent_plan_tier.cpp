/*
 * Recomputes a text run's pricing tier from the operation id, the node's parameters and the plan's
 * provider inputs, or returns nothing to refuse the plan. The id's prefix picks the model table
 * and the list of output ceilings; settings rebuilt from the parameters must then equal the plan's
 * creative_settings. What remains is arithmetic on bucket indexes and the image count, so the
 * order and length of the ceiling lists are part of what a tier means.
 */
#include "managed/text_agent_plan_tier.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "managed/internal/managed_values.hpp"
#include "managed/operation_bindings.hpp"
#include "managed/settings_equality.hpp"

namespace tessary::managed {
namespace {

using core::Json;

constexpr std::string_view OPEN_AI_TEXT_MODELS[] = {
    "gpt-5.4",      "gpt-5.5",      "gpt-6-sol",     "gpt-6-luna",  "gpt-5.4-pro",  "gpt-5.5-pro", "gpt-5.6-sol",
    "gpt-5.4-mini", "gpt-5.4-nano", "gpt-5.6-terra", "gpt-6-astra", "gpt-5.6-luna", "openai/gpt-5"};

struct LargestOutput {
  std::string_view model;
  std::int64_t tokens;
};
constexpr LargestOutput FAL_TEXT_MODELS[] = {
    {"gemini-3.6-flash", 65536},
    {"gemini-3.5-flash", 65536},
    {"gemini-3.5-flash-lite", 65536},
    {"gemini-3.1-pro-preview", 65536},
    {"gemini-2.5-pro", 65536},
    {"gemini-2.5-flash", 65535},
    {"gemini-2.5-flash-lite", 65535},
    {"google/gemini-2.5-flash", 65535},
    {"claude-fable-5", 128000},
    {"claude-opus-5", 128000},
    {"claude-sonnet-5", 128000},
    {"claude-haiku-4-5-20251001", 64000},
    {"anthropic/claude-sonnet-5", 128000},
};

// Whether an OpenAI model accepts a reasoning effort.
bool effort_allowed(std::string_view model, std::string_view effort) {
  if (!internal::index_of(TEXT_AGENT_REASONING_EFFORTS, effort)) return false;
  // The tests run from special to general, and the first that fits decides. gpt-5.4-pro takes
  // medium, high and xhigh; gpt-5.6-sol takes every listed effort; gpt-5.4-mini falls to the last
  // line and takes all but max.
  if (model.starts_with("gpt-6-")) return !(model == "gpt-6-astra" && effort == "none");
  if (model == "openai/gpt-5") return effort == "low" || effort == "medium" || effort == "high";
  if (model.ends_with("-pro")) return effort == "medium" || effort == "high" || effort == "xhigh";
  if (model.starts_with("gpt-5.6")) return true;
  return effort != "max";
}

// The model the node runs: its per-provider choice, else its "model"; the
// first non-empty text, lower-cased.
std::string text_agent_model(const core::Mapping& params) {
  if (auto chosen = per_provider_plan_model(params)) return internal::lower(*chosen);
  const core::Value* model = params.find("model");
  return model != nullptr && model->is_text() ? internal::lower(model->as_text()) : std::string();
}

// The UTF-8 size of a provider input's text: 0 when absent or null, nothing
// when it is not text.
std::optional<std::size_t> text_bytes(const Json& provider_inputs, std::string_view key) {
  const Json* value = core::find_member(provider_inputs, key);
  // Zero bytes suits an absent system prompt, while the caller refuses a prompt of size zero.
  // Other JSON types give nothing, so they are not mistaken for empty text.
  if (value == nullptr || value->is_null()) return 0;
  if (!value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>().size();
}

template <typename List>
std::optional<std::int64_t> bucket_of(const List& ceilings, std::int64_t amount) {
  // Finds the first ceiling not below the amount, so the list must ascend. Against the output
  // ceilings 2048 gives index 2 and 2049 gives index 3; an amount above the last ceiling has no
  // bucket.
  for (std::size_t i = 0; i < ceilings.size(); ++i) {
    if (ceilings[i] >= amount) return static_cast<std::int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::int64_t text_agent_contract_version(std::string_view operation_id) noexcept {
  const std::size_t at = operation_id.rfind("_v");
  if (at == std::string_view::npos) return 0;
  const std::string_view digits = operation_id.substr(at + 2);
  return static_cast<std::int64_t>(core::ascii_digits_value(digits, 18).value_or(0));
}

std::optional<std::string> native_text_agent_plan_tier(std::string_view operation_id, const core::Mapping& params,
                                                       const Json& provider_inputs, std::int64_t image_count) {
  const std::string model = text_agent_model(params);
  const std::int64_t version = text_agent_contract_version(operation_id);
  const core::Value* tokens_value = internal::given(params, "max_output_tokens");
  const auto tokens =
      tokens_value == nullptr ? std::optional<std::int64_t>(2048) : internal::strict_whole_of(*tokens_value);
  if (!tokens || *tokens < 1 || *tokens > TEXT_AGENT_OUTPUT_CEILINGS.back() || image_count < 0 ||
      image_count > TEXT_AGENT_MAX_IMAGES) {
    return std::nullopt;
  }

  Json settings = internal::object_with(2);
  std::vector<std::int64_t> ceilings;
  if (operation_id.starts_with("openai_")) {
    std::string effort = internal::text_or(params, "reasoning_effort", "medium");
    if (effort.empty()) effort = "medium";
    if (!internal::index_of(OPEN_AI_TEXT_MODELS, model) || !effort_allowed(model, effort)) return std::nullopt;
    settings["reasoning_effort"] = effort;
    settings["max_output_tokens"] = *tokens;
    ceilings.assign(TEXT_AGENT_OUTPUT_CEILINGS.begin(), TEXT_AGENT_OUTPUT_CEILINGS.end());
  } else if (operation_id.starts_with("fal_")) {
    const auto found = std::find_if(std::begin(FAL_TEXT_MODELS), std::end(FAL_TEXT_MODELS),
                                    [&](const LargestOutput& entry) { return entry.model == model; });
    if (found == std::end(FAL_TEXT_MODELS) || *tokens > found->tokens) return std::nullopt;
    settings["max_output_tokens"] = *tokens;
    for (const std::int64_t ceiling : TEXT_AGENT_OUTPUT_CEILINGS) {
      if (ceiling <= found->tokens) ceilings.push_back(ceiling);
    }
    // The model's own limit closes the list when it is not a shared ceiling. A limit of 65535
    // gives 512 to 32768 plus 65535, eight buckets, with 40000 tokens at index 7; a limit of
    // 128000 adds nothing.
    if (ceilings.empty() || ceilings.back() != found->tokens) ceilings.push_back(found->tokens);
  } else {
    return std::nullopt;
  }

  const Json* creative = core::find_member(provider_inputs, "creative_settings");
  const auto prompt_bytes = text_bytes(provider_inputs, "prompt");
  const auto system_bytes = text_bytes(provider_inputs, "system_prompt");
  // A missing or empty prompt and a version outside 1 to 3 are refused together with settings that
  // differ. A system prompt that is not text is let through here because version 1 does not price
  // it; the later versions refuse it below.
  if (creative == nullptr || !native_3d_settings_equal(*creative, settings) || !prompt_bytes || *prompt_bytes == 0 ||
      version < 1 || version > 3) {
    return std::nullopt;
  }
  const auto output_bucket = bucket_of(ceilings, *tokens);
  if (!output_bucket) return std::nullopt;
  // Seventeen image counts, 0 to 16, fit in one output bucket: 2048 tokens (index 2) with 3 images
  // give 2 x 17 + 3 = 37.
  if (version == 1) return internal::tier_text(*output_bucket * (TEXT_AGENT_MAX_IMAGES + 1) + image_count);
  if (!system_bytes) return std::nullopt;
  const auto input_bucket =
      bucket_of(TEXT_AGENT_INPUT_CEILINGS, static_cast<std::int64_t>(*prompt_bytes + *system_bytes));
  if (!input_bucket) return std::nullopt;
  const auto input_buckets = static_cast<std::int64_t>(TEXT_AGENT_INPUT_CEILINGS.size());
  // With 1000 prompt bytes in total (input index 3) the same run gives (2 x 9 + 3) x 17 + 3 = 360.
  // Images vary fastest, then input size, then output.
  return internal::tier_text((*output_bucket * input_buckets + *input_bucket) * (TEXT_AGENT_MAX_IMAGES + 1) +
                             image_count);
}

}  // namespace tessary::managed
