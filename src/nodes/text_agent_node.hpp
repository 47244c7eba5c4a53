// text_agent_node.hpp — the Text Agent node: a connected prompt sent to a
// large language model through OpenAI, Gemini, Anthropic or fal's Any LLM
// router, its answer given out as text.
//
// The model lists and the token rates are the catalogue's data. The price is
// a personal-key estimate: 2,000 input tokens and the full output allowance
// at the chosen model's rates. A node replayed from history carries its
// earlier answer in `cached_text_result`; it costs nothing and its handler
// returns that text unchanged, without a key or a call. The provider calls
// themselves are stand-ins that fail the item before anything is submitted
// until the text provider handlers arrive.
//
// Pure declaration builder and estimator; any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/value.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

// Each provider's model list, in order: openai, gemini, anthropic, fal.
const std::vector<std::string>& text_agent_models(std::string_view provider);
// The four lists in that order: the identities of Kiv Balance runs.
std::vector<std::string> text_agent_managed_models();

// (input rate x 2,000 + output rate x output tokens) / 1,000,000, or 0 when
// a cached answer is replayed.
core::Decimal text_agent_cost(const core::Mapping& params);

graph::NodeDefinitionPtr text_agent_definition();

}  // namespace tessary::nodes
