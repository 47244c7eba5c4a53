/*
 * Checks the plan tier, a decimal string that packs an agent request's output bucket, input bucket
 * and image count into one number, or no value when the request does not qualify. Small builders
 * make the settings and prompt a node gives; the tests pass them with the request's parameters to
 * native_text_agent_plan_tier and compare the answer with tiers worked out by hand. Version 1
 * contracts pack output x 17 + images; versions 2 and 3 put the input size in between, as (output
 * x 9 + input) x 17 + images.
 */
#include "managed/text_agent_plan_tier.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/provider_models_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using test::params_of;

Json inputs(Json creative, std::string prompt, std::string system = "") {
  // Braced pairs that start with a string make a JSON object here, not an array of arrays.
  Json out{{"creative_settings", std::move(creative)}, {"prompt", std::move(prompt)}};
  // An empty system prompt leaves the key out altogether, so the default argument gives a request
  // without it rather than one with an empty text.
  if (!system.empty()) out["system_prompt"] = std::move(system);
  return out;
}

// A case whose params name no effort needs medium here to get a tier, and one that names no token
// limit needs 2048.
Json openai(std::int64_t tokens, const char* effort = "medium") {
  return Json{{"reasoning_effort", effort}, {"max_output_tokens", tokens}};
}
// fal settings carry no effort key: adding one, as openai() does, costs a fal request its tier.
Json fal(std::int64_t tokens) { return Json{{"max_output_tokens", tokens}}; }

// The version is the number after the last _v, so openai_v1_agent_v3 gives 3. An id without such a
// number gives 0, and so do trailing letters, a digit outside ASCII (U+0662 is the Arabic-Indic
// two) and a number too large for 64 bits.
TEST(TextAgentPlanTier, ContractVersions) {
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {"openai_text_agent_v2", 2}, {"fal_text_agent_v13", 13}, {"openai_v1_agent_v3", 3},
      {"openai_text_agent", 0},    {"openai_text_agent_v2beta", 0}, {"openai_text_agent_v", 0},
      {"openai_text_agent_v\u0662", 0}, {"openai_text_agent_v99999999999999999999999", 0},
  };
  for (const auto& [id, version] : cases) EXPECT_EQ(text_agent_contract_version(id), version) << id;
}

// Factor 17 leaves room for 0 to 16 images, so 17 and -1 get no tier; factor 9 does the same for
// input buckets 0 to 8. Example: 128000 tokens fall in output bucket 8 and "hi" in input bucket 0,
// so 16 images on version 3 give (8 x 9 + 0) x 17 + 16 = 1240.
TEST(TextAgentPlanTier, TiersWorkedOutByHand) {
  const std::string prompt300(300, 'p');
  struct Case {
    const char* operation;
    const char* params;
    // These must agree with params by value, not by spelling: the text "40000" matches the number
    // 40000 and 2048.0 counts as 2048, but true does not stand for 1.
    Json provider_inputs;
    std::int64_t images;
    // No value means no tier, as for a model the agent does not take, an effort the model does not
    // accept, or a limit above the model's largest output.
    std::optional<std::string> tier;
  };
  const std::vector<Case> cases = {
      // Output bucket 2, input bucket 2: (2 x 9 + 2) x 17 + 1.
      {"openai_text_agent_v2", R"({"provider": "openai", "openai_model": "gpt-5.4"})", inputs(openai(2048), prompt300),
       1, "341"},
      {"openai_text_agent_v1", R"({"provider": "openai", "openai_model": "gpt-5.4"})", inputs(openai(2048), prompt300),
       1, "35"},
      // Provider "OpenAI" without model parameters runs gpt-5.6-luna, which accepts "max".
      {"openai_text_agent_v3", R"({"provider": "OpenAI", "reasoning_effort": "max", "max_output_tokens": 128000})",
       inputs(openai(128000, "max"), "hi"), 16, "1240"},
      // An empty effort counts as medium; the managed model comes first.
      {"openai_text_agent_v1", R"({"managed_model": "GPT-5.5", "provider": "gemini", "gemini_model": "x",
                                   "reasoning_effort": ""})",
       inputs(openai(2048), "hi"), 0, "34"},
      {"openai_text_agent_v1", R"({"model": "gpt-5.4-pro", "reasoning_effort": "low"})",
       inputs(openai(2048, "low"), "hi"), 0, {}},
      {"openai_text_agent_v1", R"({"model": "gpt-6-astra", "reasoning_effort": "none"})",
       inputs(openai(2048, "none"), "hi"), 0, {}},
      {"openai_text_agent_v1", R"({"model": "gpt-6-luna", "reasoning_effort": "none"})",
       inputs(openai(2048, "none"), "hi"), 0, "34"},
      {"openai_text_agent_v1", R"({"model": "openai/gpt-5", "reasoning_effort": "xhigh"})",
       inputs(openai(2048, "xhigh"), "hi"), 0, {}},
      {"openai_text_agent_v1", R"({"model": "gpt-5.4", "reasoning_effort": "max"})", inputs(openai(2048, "max"), "hi"),
       0, {}},
      {"openai_text_agent_v1", R"({"model": "claude-opus-5"})", inputs(openai(2048), "hi"), 0, {}},
      // fal: gemini-2.5-flash's own largest output is its last bucket (7).
      {"fal_text_agent_v1", R"({"provider": "fal", "fal_model": "gemini-2.5-flash", "max_output_tokens": 65535})",
       inputs(fal(65535), "hi"), 0, "119"},
      {"fal_text_agent_v1", R"({"provider": "fal", "fal_model": "gemini-2.5-flash", "max_output_tokens": 65536})",
       inputs(fal(65536), "hi"), 0, {}},
      {"fal_text_agent_v1", R"({"model": "claude-haiku-4-5-20251001", "max_output_tokens": "40000"})",
       inputs(fal(40000), "hi"), 2, "121"},
      {"fal_text_agent_v1", R"({"model": "claude-opus-5", "max_output_tokens": 128000})", inputs(fal(128000), "hi"), 0,
       "136"},
      // The settings must be exactly what the node gives.
      {"fal_text_agent_v1", R"({"model": "claude-opus-5"})", inputs(openai(2048), "hi"), 0, {}},
      {"fal_text_agent_v1", R"({"model": "claude-opus-5"})", inputs(Json{{"max_output_tokens", true}}, "hi"), 0, {}},
      {"fal_text_agent_v1", R"({"model": "claude-opus-5"})", inputs(Json{{"max_output_tokens", 2048.0}}, "hi"), 0, "34"},
      {"fal_text_agent_v1", R"({"model": "claude-opus-5"})", inputs(fal(2048), ""), 0, {}},
      {"fal_text_agent_v4", R"({"model": "claude-opus-5"})", inputs(fal(2048), "hi"), 0, {}},
      {"fal_text_agent_v2beta", R"({"model": "claude-opus-5"})", inputs(fal(2048), "hi"), 0, {}},
      {"fal_text_agent", R"({"model": "claude-opus-5"})", inputs(fal(2048), "hi"), 0, {}},
      {"gemini_text_agent_v1", R"({"model": "claude-opus-5"})", inputs(fal(2048), "hi"), 0, {}},
      {"fal_text_agent_v1", R"({"model": "claude-opus-5", "max_output_tokens": 0})", inputs(fal(0), "hi"), 0, {}},
      {"fal_text_agent_v1", R"({"model": "claude-opus-5", "max_output_tokens": 128001})", inputs(fal(128001), "hi"), 0,
       {}},
      {"fal_text_agent_v1", R"({"model": "claude-opus-5", "max_output_tokens": true})", inputs(fal(1), "hi"), 0, {}},
      {"fal_text_agent_v1", R"({"model": "claude-opus-5"})", inputs(fal(2048), "hi"), 17, {}},
      {"fal_text_agent_v1", R"({"model": "claude-opus-5"})", inputs(fal(2048), "hi"), -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_text_agent_plan_tier(c.operation, params_of(c.params), c.provider_inputs, c.images), c.tier)
        << c.operation << " " << c.params << " " << c.provider_inputs.dump().substr(0, 80);
  }
}

TEST(TextAgentPlanTier, InputSizesAtTheirCeilings) {
  const char* params = R"({"model": "gpt-5.4"})";
  // Takes sizes instead of texts. The prompt and the system prompt are added together before the
  // bucket is chosen, so 100 + 29 bytes count as 129.
  const auto tier = [&](const char* operation, std::size_t prompt, std::size_t system) {
    return native_text_agent_plan_tier(operation, params_of(params),
                                       inputs(openai(2048), std::string(prompt, 'p'), std::string(system, 's')), 0);
  };
  EXPECT_EQ(tier("openai_text_agent_v2", 128, 0), "306");         // (2 x 9 + 0) x 17
  EXPECT_EQ(tier("openai_text_agent_v2", 100, 29), "323");        // 129 bytes: bucket 1
  EXPECT_EQ(tier("openai_text_agent_v3", 32'000, 768), "442");    // 32,768 bytes: bucket 8
  // One byte past the last bucket: 32,769 gets no tier instead of being counted in bucket 8.
  EXPECT_EQ(tier("openai_text_agent_v3", 32'000, 769), std::nullopt);
  EXPECT_EQ(tier("openai_text_agent_v1", 32'000, 769), "34");     // version 1 ignores the input size
  // Sizes are UTF-8 bytes, not characters: 64 + 32 two-byte letters fill 128.
  std::string wide(64, 'p');
  // Each letter is one character in two bytes, so the text has 96 characters but 128 bytes and
  // just fits bucket 0. If characters were counted, the extra "p" below would stay in bucket 0 as
  // well.
  for (int i = 0; i < 32; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(native_text_agent_plan_tier("openai_text_agent_v2", params_of(params), inputs(openai(2048), wide), 0), "306");
  EXPECT_EQ(native_text_agent_plan_tier("openai_text_agent_v2", params_of(params), inputs(openai(2048), wide + "p"), 0),
            "323");
  Json not_text = inputs(openai(2048), "hi");
  // Set by hand because inputs() takes only strings. A system prompt that is not text gives no
  // tier, rather than counting as empty.
  not_text["system_prompt"] = 5;
  EXPECT_EQ(native_text_agent_plan_tier("openai_text_agent_v2", params_of(params), not_text, 0), std::nullopt);
}

}  // namespace
}  // namespace tessary::managed
