// The Text Agent declaration: its token price for every rate row, its model
// lists, the replay of a cached answer without a key or a call, and the
// refusals before the provider call.
#include "nodes/text_agent_node.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "executor/node_context.hpp"
#include "support/provider_models_support.hpp"

namespace tessary::nodes {
namespace {

using core::Decimal;
using core::Mapping;
using core::Value;
using test::params_of;

std::string price(const char* params) { return text_agent_cost(params_of(params)).to_string(); }
std::string usd(const char* text) { return Decimal::parse(text).to_string(); }

TEST(TextAgentNode, TokenRateTable) {
  struct Row {
    const char* provider;
    const char* model;
    const char* input;
    const char* output;
  };
  const std::vector<Row> rows = {
      {"openai", "gpt-6-astra", "10", "50"},
      {"openai", "gpt-6-sol", "2", "10"},
      {"openai", "gpt-6-luna", "0.1", "0.5"},
      {"openai", "gpt-5.6-sol", "4", "20"},
      {"openai", "gpt-5.6-terra", "2", "12"},
      {"openai", "gpt-5.6-luna", "0.2", "1.2"},
      {"openai", "gpt-5.5", "5", "30"},
      {"openai", "gpt-5.5-pro", "30", "180"},
      {"openai", "gpt-5.4", "2.5", "15"},
      {"openai", "gpt-5.4-pro", "30", "180"},
      {"openai", "gpt-5.4-mini", "0.75", "4.5"},
      {"openai", "gpt-5.4-nano", "0.2", "1.25"},
      {"gemini", "gemini-3.6-flash", "0.75", "3.75"},
      {"gemini", "gemini-3.5-flash-lite", "0.3", "2.5"},
      {"gemini", "gemini-3.5-flash", "1.5", "9"},
      {"gemini", "gemini-3.1-pro-preview", "2", "12"},
      {"gemini", "gemini-2.5-pro", "1.25", "10"},
      {"gemini", "gemini-2.5-flash", "0.3", "2.5"},
      {"gemini", "gemini-2.5-flash-lite", "0.1", "0.4"},
      {"anthropic", "claude-fable-5", "10", "50"},
      {"anthropic", "claude-opus-5", "5", "25"},
      {"anthropic", "claude-sonnet-5", "2", "10"},
      {"anthropic", "claude-haiku-4-5-20251001", "1", "5"},
      {"fal", "google/gemini-2.5-flash", "0.3", "2.5"},
      {"fal", "anthropic/claude-sonnet-5", "2", "10"},
      {"fal", "openai/gpt-5", "1.25", "10"},
      // No row: 3 and 15.
      {"openai", "gpt-5", "3", "15"},
  };
  for (const auto& row : rows) {
    Mapping params;
    params.set("provider", Value(row.provider));
    params.set(std::string(row.provider) + "_model", Value(row.model));
    params.set("max_output_tokens", Value(std::int64_t{1000}));
    const Decimal expected = (Decimal::parse(row.input) * Decimal(2000) + Decimal::parse(row.output) * Decimal(1000)) *
                             Decimal::parse("0.000001");
    EXPECT_EQ(text_agent_cost(params).to_string(), expected.to_string()) << row.model;
  }
}

TEST(TextAgentNode, EdgeCases) {
  const auto node = text_agent_definition();
  // The declared defaults: openai, gpt-5.6-luna, 512 output tokens.
  EXPECT_EQ(node->estimate_cost(node->resolve_params(Mapping{})).to_string(), usd("0.0010144"));
  EXPECT_EQ(price(R"({"provider": "anthropic", "anthropic_model": "claude-fable-5", "max_output_tokens": 128000})"),
            usd("6.42"));
  EXPECT_EQ(price(R"({"provider": "openai", "openai_model": "gpt-5", "max_output_tokens": 512})"), usd("0.01368"));
  EXPECT_EQ(price(R"({"provider": "fal", "fal_model": "google/gemini-2.5-flash", "max_output_tokens": 0})"),
            usd("0.0006025"));
  // Clamped to 128,000; absent means 2,048; the model defaults to gpt-5.6-luna.
  EXPECT_EQ(price(R"({"max_output_tokens": 1e300})"), price(R"({"max_output_tokens": 128000})"));
  EXPECT_EQ(price(R"({"max_output_tokens": -5})"), price(R"({"max_output_tokens": 1})"));
  EXPECT_EQ(price(R"({})"), usd("0.0028576"));
  EXPECT_THROW(price(R"({"max_output_tokens": "many"})"), ValueError);
  // A replayed answer costs nothing.
  EXPECT_EQ(price(R"({"cached_text_result": "earlier answer", "max_output_tokens": 128000})"), usd("0"));
}

TEST(TextAgentNode, Declaration) {
  const auto node = text_agent_definition();
  EXPECT_EQ(node->label(), "Text Agent LLM");
  EXPECT_EQ(node->category(), "Generate Text");
  EXPECT_EQ(node->version(), "6");
  EXPECT_TRUE(node->generative());
  EXPECT_TRUE(node->fields().replays_cached_text);
  EXPECT_FALSE(node->fields().count_estimator);
  EXPECT_FALSE(node->fields().input_cost_estimator);
  const auto managed = text_agent_managed_models();
  EXPECT_EQ(managed.size(), 27u);
  EXPECT_EQ(managed.front(), "gpt-6-astra");
  EXPECT_EQ(managed.back(), "openai/gpt-5");
  const auto* param = node->find_param("managed_model");
  ASSERT_NE(param, nullptr);
  EXPECT_TRUE(param->hidden());
  EXPECT_EQ(param->choices().size(), 27u);
  EXPECT_EQ(*node->find_param("anthropic_model")->default_value(), Value("claude-haiku-4-5-20251001"));
  EXPECT_EQ(*node->find_param("fal_model")->visible_when(), "provider");
  EXPECT_EQ(*node->find_param("max_output_tokens")->slider_maximum(), Value(std::int64_t{16384}));
}

TEST(TextAgentNode, HandlerReplaysAndRefusesBeforeTheCall) {
  const auto node = text_agent_definition();
  executor::NodeContext context({.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1}});
  const auto run = [&](const char* params, const char* inputs) {
    return node->handler()(context, node->resolve_params(params_of(params)), params_of(inputs));
  };
  // The replay needs no key, no prompt and no provider.
  EXPECT_EQ(run(R"({"cached_text_result": "  kept as is\n", "openai_model": "gpt-5"})", "{}"), Value("  kept as is\n"));
  const auto refusal = [&](const char* params, const char* inputs) {
    try {
      run(params, inputs);
      return std::string("no refusal");
    } catch (const Error& error) {
      return std::string(error.kind()) + ": " + error.what();
    }
  };
  EXPECT_EQ(refusal(R"({"openai_model": "gpt-5.4"})", R"({"prompt": "hi"})"),
            "ValueError: This Text Agent model is retired. Choose its suggested replacement before generating.");
  EXPECT_EQ(refusal(R"({"provider": "fal", "fal_model": "openai/gpt-5"})", R"({"prompt": "hi"})"),
            "ValueError: This Text Agent model is retired. Choose its suggested replacement before generating.");
  EXPECT_EQ(refusal(R"({})", R"({"prompt": "  "})"), "ValueError: Connect a Prompt or Prompt Merger with text.");
  EXPECT_EQ(refusal(R"({})", R"({})"), "ValueError: Connect a Prompt or Prompt Merger with text.");
  EXPECT_EQ(refusal(R"({"provider": "gemini"})", R"({"prompt": "hi"})"),
            "RuntimeError: Text Agent LLM is not available in this build yet.");
}

}  // namespace
}  // namespace tessary::nodes
