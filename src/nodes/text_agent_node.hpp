// text_agent_node.hpp — the Text Agent node: a connected prompt, an optional
// system prompt and optional images sent to a large language model through
// OpenAI's Responses API, Gemini's generateContent, Anthropic's Messages API
// or fal's model router, its answer given out as text.
//
// The model lists and the token rates are the catalogue's data. The price is
// a personal-key estimate: 2,000 input tokens and the full output allowance
// at the chosen model's rates. A node replayed from history carries its
// earlier answer in `cached_text_result`; it costs nothing and its handler
// returns that text unchanged, without a key or a call.
//
// Every check — retired model, images prepared, prompt, key — comes before
// the one request. The direct routes send it once through `provider_post`
// and report no submission: the executor records their spend when the item
// completes, so a failed call costs nothing on record. The fal route goes
// through `subscribe_paid`, which reports the submission when fal accepts.
//
// Nothing here keeps state; the executor may run several items at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"

namespace tessary::nodes {

// Each provider's model list, in order: openai, gemini, anthropic, fal.
const std::vector<std::string>& text_agent_models(std::string_view provider);
// The four lists in that order: the identities of Kiv Balance runs.
std::vector<std::string> text_agent_managed_models();

// (input rate x 2,000 + output rate x output tokens) / 1,000,000, or 0 when
// a cached answer is replayed.
core::Decimal text_agent_cost(const core::Mapping& params);

// One connected image as the providers take it.
struct TextAgentImage {
  std::string content_type;
  std::string base64;
};

// What one request asks.
struct TextAgentCall {
  std::string provider;  // "openai", "gemini", "anthropic" or "fal"
  std::string model;
  std::string prompt;           // trimmed, not empty
  std::string system_prompt{};  // trimmed; empty: none
  std::vector<TextAgentImage> images{};
  std::int64_t max_tokens = 2048;  // already within 1..128,000
  std::string effort = "medium";   // OpenAI only
};

// The effort OpenAI is sent: "low" in place of "none" for gpt-6-astra,
// otherwise the word as given.
std::string text_agent_effort(std::string_view model, std::string_view effort);

// The JSON body of the provider's request (for fal, the router's arguments),
// members in the order each provider documents them.
core::Json text_agent_body(const TextAgentCall& call);

// The text of a provider's answer, trimmed; empty when it holds none.
std::string text_agent_output(std::string_view provider, const core::Json& answer);

core::Value text_agent_handler(const net::HttpClient& http, graph::NodeContext& context, const core::Mapping& params,
                               const core::Mapping& inputs);

graph::NodeDefinitionPtr text_agent_definition(std::shared_ptr<const net::HttpClient> http);

}  // namespace tessary::nodes
