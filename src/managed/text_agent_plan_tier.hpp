// text_agent_plan_tier.hpp — the pricing tier of a managed Text Agent run.
//
// A Text Agent run (a language model writing text from a prompt, an
// optional system prompt and up to 16 images) is quoted by a tier computed
// from the output-token budget, the size of the prompts and the image count.
// When the run starts the tier is recomputed here from the node's parameters
// and the plan's provider inputs; a plan whose settings do not match gets no
// tier, which refuses it. The operation id names the contract: its prefix
// the provider family ("openai_", "fal_"), the digits after its last "_v"
// the version (1 prices the output alone; 2 and 3 add the input size). A
// suffix that is not all digits ("_v2beta") is no version, so no tier.
//
// Pure; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::managed {

inline constexpr std::array<std::int64_t, 9> TEXT_AGENT_OUTPUT_CEILINGS{512,  1024,  2048,  4096,  8192,
                                                                         16384, 32768, 65536, 128000};
inline constexpr std::array<std::int64_t, 9> TEXT_AGENT_INPUT_CEILINGS{128,  256,  512,   1024, 2048,
                                                                        4096, 8192, 16384, 32768};
inline constexpr std::array<std::string_view, 6> TEXT_AGENT_REASONING_EFFORTS{"none", "low",   "medium",
                                                                               "high", "xhigh", "max"};
inline constexpr std::int64_t TEXT_AGENT_MAX_IMAGES = 16;

// The contract version of an operation id: the whole number after its last
// "_v" when that text is all ASCII digits, else 0.
std::int64_t text_agent_contract_version(std::string_view operation_id) noexcept;

// The tier of a Text Agent plan: `provider_inputs` holds the plan's
// `creative_settings`, `prompt` and optional `system_prompt`. Nothing when
// the model, settings, prompt, version or sizes do not fit.
std::optional<std::string> native_text_agent_plan_tier(std::string_view operation_id, const core::Mapping& params,
                                                       const core::Json& provider_inputs, std::int64_t image_count);

}  // namespace tessary::managed
