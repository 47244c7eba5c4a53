// The Text Agent: its token price for every rate row, its model lists, the
// replay of a cached answer without a key or a call, the refusals before the
// provider call, each route's request body and answer text, and the handler
// against HTTPS fakes of OpenAI, Gemini, Anthropic and fal's router.
#include "nodes/text_agent_node.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/error.hpp"
#include "core/value_json.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/provider_models_support.hpp"

namespace tessary::nodes {
namespace {

using core::Decimal;
using core::Mapping;
using core::Value;
using test::CanaryKey;
using test::params_of;

// Parameters come as JSON text, and prices are compared as strings of exact decimals, so no
// tolerance can hide a slightly wrong rate.
std::string price(const char* params) { return text_agent_cost(params_of(params)).to_string(); }
// Sends the literal through the same to_string as a computed price, so that both sides are spelled
// alike.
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
    // The model is read from a parameter named after the provider, such as gemini_model. The
    // provider also matters for the rate: gpt-5 has no row under openai, while openai/gpt-5 has
    // one under fal.
    params.set(std::string(row.provider) + "_model", Value(row.model));
    params.set("max_output_tokens", Value(std::int64_t{1000}));
    // Rates are dollars per million tokens, and the price counts 2,000 input tokens although no
    // prompt is given. For gpt-6-astra that is 10 * 2000 + 50 * 1000 = 70,000 millionths, or 0.07
    // dollars. The sum is built in Decimal because binary floating point could not be relied on to
    // give the same string.
    const Decimal expected = (Decimal::parse(row.input) * Decimal(2000) + Decimal::parse(row.output) * Decimal(1000)) *
                             Decimal::parse("0.000001");
    EXPECT_EQ(text_agent_cost(params).to_string(), expected.to_string()) << row.model;
  }
}

TEST(TextAgentNode, EdgeCases) {
  // No HTTP client is needed to estimate a price. resolve_params fills in the declared 512 output
  // tokens, so the first price is 0.2 * 2000 + 1.2 * 512 = 1,014.4 millionths; the bare
  // text_agent_cost used by price falls back to 2,048 instead.
  const auto node = text_agent_definition(nullptr);
  // The declared defaults: openai, gpt-5.6-luna, 512 output tokens.
  EXPECT_EQ(node->estimate_cost(node->resolve_params(Mapping{})).to_string(), usd("0.0010144"));
  // 10 * 2000 + 50 * 128000 = 6,420,000 millionths.
  EXPECT_EQ(price(R"({"provider": "anthropic", "anthropic_model": "claude-fable-5", "max_output_tokens": 128000})"),
            usd("6.42"));
  // Without a rate row this is 3 * 2000 + 15 * 512 = 13,680 millionths.
  EXPECT_EQ(price(R"({"provider": "openai", "openai_model": "gpt-5", "max_output_tokens": 512})"), usd("0.01368"));
  // Zero is raised to one output token, so 0.3 * 2000 + 2.5 * 1 = 602.5 millionths.
  EXPECT_EQ(price(R"({"provider": "fal", "fal_model": "google/gemini-2.5-flash", "max_output_tokens": 0})"),
            usd("0.0006025"));
  // Clamped to 128,000; absent means 2,048; the model defaults to gpt-5.6-luna.
  EXPECT_EQ(price(R"({"max_output_tokens": 1e300})"), price(R"({"max_output_tokens": 128000})"));
  // Negative counts are raised to 1, just as zero is.
  EXPECT_EQ(price(R"({"max_output_tokens": -5})"), price(R"({"max_output_tokens": 1})"));
  // 0.2 * 2000 + 1.2 * 2048 = 2,857.6 millionths.
  EXPECT_EQ(price(R"({})"), usd("0.0028576"));
  // Text that is no number is refused rather than replaced by the default.
  EXPECT_THROW(price(R"({"max_output_tokens": "many"})"), ValueError);
  // A replayed answer costs nothing.
  EXPECT_EQ(price(R"({"cached_text_result": "earlier answer", "max_output_tokens": 128000})"), usd("0"));
}

TEST(TextAgentNode, Declaration) {
  const auto node = text_agent_definition(nullptr);
  EXPECT_EQ(node->label(), "Text Agent LLM");
  EXPECT_EQ(node->category(), "Generate Text");
  EXPECT_EQ(node->version(), "6");
  EXPECT_TRUE(node->generative());
  EXPECT_TRUE(node->fields().replays_cached_text);
  EXPECT_EQ(node->fields().reviewed_plan.model, graph::PlanModelRule::PER_PROVIDER);
  // text_agent_cost works from the parameters alone, so the node declares no estimator that would
  // look at its inputs.
  EXPECT_FALSE(node->fields().count_estimator);
  EXPECT_FALSE(node->fields().input_cost_estimator);
  const auto managed = text_agent_managed_models();
  // The list and the hidden parameter's choices have the same length, so adding or removing a
  // model changes both counts. The first and last entries pin the ends of the order.
  EXPECT_EQ(managed.size(), 27u);
  EXPECT_EQ(managed.front(), "gpt-6-astra");
  EXPECT_EQ(managed.back(), "openai/gpt-5");
  const auto* param = node->find_param("managed_model");
  ASSERT_NE(param, nullptr);
  EXPECT_TRUE(param->hidden());
  EXPECT_EQ(param->choices().size(), 27u);
  // Resolved parameters get this haiku model. Unresolved ones reach the handler without it and
  // fall back to claude-sonnet-5, as TokensEffortAndTheTextOnlyRouter checks.
  EXPECT_EQ(*node->find_param("anthropic_model")->default_value(), Value("claude-haiku-4-5-20251001"));
  EXPECT_EQ(*node->find_param("fal_model")->visible_when(), "provider");
  // The slider ends well below the 128,000 at which the price clamps, so a count given in the
  // parameters may lie beyond it.
  EXPECT_EQ(*node->find_param("max_output_tokens")->slider_maximum(), Value(std::int64_t{16384}));
}

// This test sets up neither a key nor a fake server, so the replay and the refusals have to come
// before a request is made.
TEST(TextAgentNode, HandlerReplaysAndRefusesBeforeTheCall) {
  const auto node = text_agent_definition(std::make_shared<const net::HttpClient>());
  executor::NodeContext context({.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1}});
  // Unresolved parameters, as saved graphs and the preview routes may pass them.
  const auto run = [&](const char* params, const char* inputs) {
    return node->handler()(context, params_of(params), params_of(inputs));
  };
  // The replay needs no key, no prompt and no provider.
  EXPECT_EQ(run(R"({"cached_text_result": "  kept as is\n", "openai_model": "gpt-5"})", "{}"), Value("  kept as is\n"));
  // Folds a thrown Error into its kind and message, so that one string checks both. A call that
  // returns normally yields "no refusal" and fails the comparison, while an exception of another
  // type escapes and fails the test.
  const auto refusal = [&](const char* params, const char* inputs) {
    try {
      run(params, inputs);
      return std::string("no refusal");
    } catch (const Error& error) {
      return std::string(error.kind()) + ": " + error.what();
    }
  };
  // The prompt is valid in the retired cases, so that the missing prompt refusal cannot take the
  // place of the one expected.
  EXPECT_EQ(refusal(R"({"openai_model": "gpt-5.4"})", R"({"prompt": "hi"})"),
            "ValueError: This Text Agent model is retired. Choose its suggested replacement before generating.");
  EXPECT_EQ(refusal(R"({"provider": "fal", "fal_model": "openai/gpt-5"})", R"({"prompt": "hi"})"),
            "ValueError: This Text Agent model is retired. Choose its suggested replacement before generating.");
  // Blank text counts as no prompt, the same as a missing input.
  EXPECT_EQ(refusal(R"({})", R"({"prompt": "  "})"), "ValueError: Connect a Prompt or Prompt Merger with text.");
  EXPECT_EQ(refusal(R"({})", R"({})"), "ValueError: Connect a Prompt or Prompt Merger with text.");
  // Retired names are matched without regard to case.
  EXPECT_EQ(refusal(R"({"openai_model": "GPT-5.4"})", R"({"prompt": "hi"})"),
            "ValueError: This Text Agent model is retired. Choose its suggested replacement before generating.");
  // The provider's own model is empty: the managed model is checked.
  EXPECT_EQ(refusal(R"({"openai_model": "", "managed_model": "gpt-5.5"})", R"({"prompt": "hi"})"),
            "ValueError: This Text Agent model is retired. Choose its suggested replacement before generating.");
  // An unknown provider is refused by name. Falling back to openai is kept for parameters with no
  // provider at all.
  EXPECT_EQ(refusal(R"({"provider": "mistral"})", R"({"prompt": "hi"})"),
            "ValueError: Unsupported Text Agent provider: mistral");
}

TEST(TextAgentRoutes, BodiesPerRoute) {
  // Each pair is a media type and base64 data. The data goes into the body as it stands, so short
  // made-up strings are enough.
  const std::vector<TextAgentImage> images = {{"image/png", "AAA"}, {"image/jpeg", "BBB"}};
  struct Case {
    TextAgentCall call;
    const char* body;
  };
  // Plain text keeps OpenAI's input a single string, while images turn it into a message list; an
  // effort of none leaves reasoning out. 128,000 tokens shrink to 65,536 for gemini-2.5-pro and
  // claude-haiku-4-5-20251001 but pass for claude-opus-5 and the fal model. Anthropic gets the
  // images ahead of the text, OpenAI and Gemini after it. Gemini and Anthropic take media type and
  // data as separate members, OpenAI and fal as one data URL.
  const std::vector<Case> cases = {
      {{.provider = "openai", .model = "gpt-5.6-sol", .prompt = "hi", .max_tokens = 7, .effort = "max"},
       R"({"model":"gpt-5.6-sol","input":"hi","max_output_tokens":7,"reasoning":{"effort":"max"}})"},
      {{.provider = "openai",
        .model = "gpt-6-luna",
        .prompt = "hi",
        .system_prompt = "be brief",
        .images = images,
        .max_tokens = 9,
        .effort = "none"},
       R"({"model":"gpt-6-luna","input":[{"role":"user","content":[{"type":"input_text","text":"hi"},
           {"type":"input_image","image_url":"data:image/png;base64,AAA"},
           {"type":"input_image","image_url":"data:image/jpeg;base64,BBB"}]}],
           "max_output_tokens":9,"instructions":"be brief"})"},
      {{.provider = "gemini", .model = "gemini-2.5-pro", .prompt = "hi", .max_tokens = 128000},
       R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":65536}})"},
      {{.provider = "gemini",
        .model = "gemini-2.5-pro",
        .prompt = "hi",
        .system_prompt = "sys",
        .images = {images[0]},
        .max_tokens = 10},
       R"({"contents":[{"parts":[{"text":"hi"},{"inlineData":{"mimeType":"image/png","data":"AAA"}}]}],
           "systemInstruction":{"parts":[{"text":"sys"}]},"generationConfig":{"maxOutputTokens":10}})"},
      {{.provider = "anthropic", .model = "claude-haiku-4-5-20251001", .prompt = "hi", .max_tokens = 128000},
       R"({"model":"claude-haiku-4-5-20251001","max_tokens":65536,"messages":[{"role":"user","content":"hi"}]})"},
      {{.provider = "anthropic",
        .model = "claude-opus-5",
        .prompt = "hi",
        .system_prompt = "sys",
        .images = images,
        .max_tokens = 128000},
       R"({"model":"claude-opus-5","max_tokens":128000,"messages":[{"role":"user","content":[
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},
           {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BBB"}},
           {"type":"text","text":"hi"}]}],"system":"sys"})"},
      {{.provider = "fal", .model = "google/gemini-2.5-flash", .prompt = "hi", .max_tokens = 128000},
       R"({"prompt":"hi","model":"google/gemini-2.5-flash","max_tokens":128000})"},
      {{.provider = "fal",
        .model = "anthropic/claude-sonnet-5",
        .prompt = "hi",
        .system_prompt = "sys",
        .images = {images[1]},
        .max_tokens = 5},
       R"({"prompt":"hi","model":"anthropic/claude-sonnet-5","max_tokens":5,"system_prompt":"sys",
           "image_urls":["data:image/jpeg;base64,BBB"]})"},
  };
  for (const auto& c : cases) {
    const core::Json body = text_agent_body(c.call);
    const core::Json expected = core::parse_json(c.body);
    EXPECT_EQ(body, expected) << c.call.provider << " " << body.dump();
    EXPECT_EQ(test::member_names(body), test::member_names(expected)) << c.call.provider;
  }
  // gpt-6-astra has none raised to low, so its request still carries a reasoning member.
  // gpt-5.6-sol keeps none, and the body then leaves the member out.
  EXPECT_EQ(text_agent_effort("gpt-6-astra", "none"), "low");
  EXPECT_EQ(text_agent_effort("gpt-6-astra", "max"), "max");
  EXPECT_EQ(text_agent_effort("gpt-5.6-sol", "none"), "none");
}

TEST(TextAgentRoutes, TextOfEachAnswer) {
  struct Case {
    const char* provider;
    const char* answer;
    const char* text;
  };
  // Pieces are trimmed, blank ones dropped and the rest joined by newlines. In the second case
  // output_text is blank, so the output list is read: the first piece gives a, the blank piece,
  // the number 3 and the string "x" are passed over, and b follows on its own line. Gemini is read
  // from its first candidate alone, and Anthropic from parts of type text, which leaves thinking
  // out. Answers of the wrong shape give an empty string instead of an exception, while a number
  // from fal becomes its digits.
  const std::vector<Case> cases = {
      {"openai", R"({"output_text": "  direct  ", "output": [{"content": [{"text": "ignored"}]}]})", "direct"},
      {"openai", R"({"output_text": "  ", "output": [{"content": [{"text": " a "}, {"text": " "}, 3]}, "x",
                    {"content": [{"text": "b"}]}]})",
       "a\nb"},
      {"openai", R"({"output": "not a list"})", ""},
      {"gemini", R"({"candidates": [{"content": {"parts": [{"text": " one "}, {"inlineData": {}}, {"text": "two"}]}},
                    {"content": {"parts": [{"text": "second candidate"}]}}]})",
       "one\ntwo"},
      {"gemini", R"({"candidates": ["x"]})", ""},
      {"gemini", R"({"candidates": []})", ""},
      {"anthropic", R"({"content": [{"type": "thinking", "text": "no"}, {"type": "text", "text": " yes "},
                       {"type": "text", "text": ""}, {"type": "text", "text": "more"}]})",
       "yes\nmore"},
      {"fal", R"({"output": "  routed  "})", "routed"},
      {"fal", R"({"output": null})", ""},
      {"fal", R"({"output": 12})", "12"},
      {"openai", "null", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_agent_output(c.provider, core::parse_json(c.answer)), c.text) << c.provider << " " << c.answer;
  }
}

// The four providers on loopback; each answers with its own text.
class TextAgentCalls : public ::testing::Test, protected test::PaidNodeRun, protected test::FakeProviders {
 protected:
  // The four keys share one canary value, so a single search finds a leak whichever provider's key
  // it was. The handlers capture this and read status and reply when a request arrives, which lets
  // a test change them between calls.
  TextAgentCalls() : FakeProviders("text-agent") {
    for (const char* name : {"OPENAI_API_KEY", "GEMINI_API_KEY", "ANTHROPIC_API_KEY", "FAL_KEY"}) {
      environment.set(name, std::string(CanaryKey::VALUE));
    }
    auto& server = fake.server();
    const auto answer_with = [this](const std::string& text) {
      // Records the body before answering. A non-empty reply replaces the provider's usual text,
      // and status applies in both cases.
      return [this, text](const httplib::Request& request, httplib::Response& response) {
        bodies.push_back(core::parse_json(request.body));
        response.status = status;
        response.set_content(reply.empty() ? text : reply, "application/json");
      };
    };
    server.Post("/v1/responses", answer_with(R"({"output_text":" from openai "})"));
    server.Post("/v1beta/models/(.+)",
                answer_with(R"({"candidates":[{"content":{"parts":[{"text":"from gemini"}]}}]})"));
    server.Post("/v1/messages", answer_with(R"({"content":[{"type":"text","text":"from anthropic"}]})"));
    // fal works as a queue: the POST returns just a request id, after which the client asks for
    // the status and fetches the result. The pattern takes the path with or without /vision, and
    // this route does not use status or reply.
    server.Post("/openrouter/router(/vision)?", [this](const httplib::Request& request, httplib::Response& response) {
      bodies.push_back(core::parse_json(request.body));
      response.set_content(R"({"request_id":"req-t"})", "application/json");
    });
    // Reports completion at the first poll, so a call does not have to wait for a second one.
    server.Get("/openrouter/router/requests/req-t/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    server.Get("/openrouter/router/requests/req-t", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"output":" from fal "})", "application/json");
    });
  }

  // Passes the parameters unresolved, so a missing model is filled in by the handler's own
  // fallback and not by the declared default. Each call asks for its own context, yet the events
  // of successive calls gather in run.
  Value ask(const core::Json& params, core::Mapping inputs) {
    auto ctx = context();
    return text_agent_handler(http, ctx, core::value_from_json(params).as_mapping(), inputs);
  }

  static core::Mapping prompt(const std::string& text) {
    core::Mapping inputs;
    inputs.set("prompt", Value(text));
    return inputs;
  }

  // Holds one parsed body for each POST; the status and result requests of the fal route add none.
  std::vector<core::Json> bodies;
  int status = 200;
  // Empty means that each provider gives its usual answer.
  std::string reply;
};

TEST_F(TextAgentCalls, EachRouteSendsOnceAndReturnsItsText) {
  core::Mapping with_images = prompt("  describe ");
  with_images.set("system_prompt", Value("  terse  "));
  core::List images;
  images.push_back(stored(cv::Mat(6, 8, CV_8UC4, cv::Scalar(1, 2, 3, 255)), "a", false).to_value());
  // An entry that is no image is skipped without failing the call or disturbing the order of the
  // others.
  images.push_back(Value("not an image"));
  images.push_back(stored(cv::Mat(6, 8, CV_16UC4, cv::Scalar(1, 2, 3, 65535)), "b", false).to_value());
  with_images.set("image", Value(std::move(images)));
  struct Case {
    std::string provider, text, path, header;
    int spends;
  };
  // The Gemini path shows the handler's fallback model, gemini-3.6-flash, and the fal path ends in
  // /vision because images are sent. Of the four, fal alone records a spend.
  const std::vector<Case> cases = {
      {"openai", "from openai", "/v1/responses", "Authorization", 0},
      {"gemini", "from gemini", "/v1beta/models/gemini-3.6-flash:generateContent", "x-goog-api-key", 0},
      {"anthropic", "from anthropic", "/v1/messages", "x-api-key", 0},
      {"fal", "from fal", "/openrouter/router/vision", "Authorization", 1},
  };
  for (const auto& c : cases) {
    // Spends and recorded requests run on from case to case, so each case is measured from where
    // the one before it stopped.
    const int spent_before = spends;
    const std::size_t seen = fake.recorder.count();
    bodies.clear();
    EXPECT_EQ(ask(core::Json{{"provider", c.provider}}, with_images), Value(c.text)) << c.provider;
    EXPECT_EQ(spends - spent_before, c.spends) << c.provider;
    // A single body means a single submission, so a retry that posted the prompt again would fail
    // here.
    ASSERT_EQ(bodies.size(), 1u) << c.provider;
    const std::string body = bodies.front().dump();
    // Two images went, in order; the 16-bit one only as PNG.
    EXPECT_EQ(body.find("not an image"), std::string::npos);
    const auto pngs = body.find("image/png");
    EXPECT_NE(pngs, std::string::npos) << c.provider;
    // Searching from one past the first match finds the second picture's media type.
    EXPECT_NE(body.find("image/png", pngs + 1), std::string::npos) << c.provider << body.substr(0, 400);
    EXPECT_NE(body.find("terse"), std::string::npos) << c.provider;
    const auto requests = fake.recorder.requests();
    ASSERT_GT(requests.size(), seen);
    EXPECT_EQ(requests[seen].path, c.path);
    // Looks through the requests of this case for the key, which may appear in the provider's own
    // header and in no other. The value is searched rather than compared because Authorization can
    // carry a scheme before the key, and header names are matched without case, as HTTP treats
    // them.
    for (std::size_t i = seen; i < requests.size(); ++i) {
      for (const auto& [name, value] : requests[i].headers) {
        if (value.find(CanaryKey::VALUE) == std::string::npos) continue;
        EXPECT_TRUE(strcasecmp(name.c_str(), c.header.c_str()) == 0) << c.provider << " " << name;
      }
    }
  }
  const auto requests = fake.recorder.requests();
  for (const auto& request : requests) {
    if (request.path == "/v1/messages") {
      for (const auto& [name, value] : request.headers) {
        if (name == "anthropic-version") {
          EXPECT_EQ(value, "2023-06-01");
        }
      }
    }
  }
  const auto events = run.events();
  // run holds the events of the four cases in order, so the first event belongs to openai and the
  // last to fal. Reordering the cases changes this message.
  EXPECT_EQ(events.front().second["message"], "Text Agent: contacting Openai");
  EXPECT_EQ(events.back().second["message"], "Text Agent: complete");
  EXPECT_EQ(events.back().second["fraction"], 1.0);
  // The key must not turn up in the files of the temporary store either.
  EXPECT_TRUE(canary.found_in({}, {stores.temp.path()}).empty());
}

TEST_F(TextAgentCalls, TokensEffortAndTheTextOnlyRouter) {
  // Zero tokens become 1, as they do in the price, and this model has none raised to low. With no
  // images the input stays a plain string.
  ask(core::Json{{"max_output_tokens", 0}, {"openai_model", "gpt-6-astra"}, {"reasoning_effort", "none"}},
      prompt("hi"));
  EXPECT_EQ(bodies.back()["max_output_tokens"], 1);
  EXPECT_EQ(bodies.back()["reasoning"]["effort"], "low");
  EXPECT_EQ(bodies.back()["input"], "hi");
  // This model accepts none as it is, so the request goes out with no reasoning member.
  ask(core::Json{{"reasoning_effort", "none"}, {"openai_model", "gpt-5.6-sol"}}, prompt("hi"));
  EXPECT_FALSE(bodies.back().contains("reasoning"));
  // No model is given, so the handler falls back to claude-sonnet-5, and 500,000 tokens are cut to
  // 128,000.
  ask(core::Json{{"provider", "anthropic"}, {"max_output_tokens", 500000}}, prompt("hi"));
  EXPECT_EQ(bodies.back()["model"], "claude-sonnet-5");
  EXPECT_EQ(bodies.back()["max_tokens"], 128000);
  // The prompt parameter stands in for an empty input.
  EXPECT_EQ(ask(core::Json{{"provider", "fal"}, {"prompt", "from params"}}, core::Mapping{}), Value("from fal"));
  EXPECT_EQ(bodies.back()["prompt"], "from params");
  // The last request is the fetch of the finished result, which follows the submission and the
  // status poll.
  EXPECT_EQ(fake.recorder.requests().back().path, "/openrouter/router/requests/req-t");
  // Without images the submission goes to the router itself and not to /vision. The recorded
  // requests are searched because the submission is not the last of them.
  bool plain_router = false;
  for (const auto& request : fake.recorder.requests()) plain_router |= request.path == "/openrouter/router";
  EXPECT_TRUE(plain_router);
}

TEST_F(TextAgentCalls, FailuresAreWordedAndRecordNoSpend) {
  struct Case {
    std::string provider;
    int status;
    std::string reply;
    test::Outcome outcome;
  };
  // A blank answer and a body that is not JSON both end as no text output, worded with the
  // capitalised provider id, Openai. HTTP failures use the service's own spelling, OpenAI, and
  // take their detail from error.message, or from error itself when that is a string.
  const std::vector<Case> cases = {
      {"openai", 200, R"({"output_text":"   "})", {"RuntimeError", "Openai returned no text output."}},
      {"gemini", 200, "<html>", {"RuntimeError", "Gemini returned no text output."}},
      {"anthropic",
       400,
       R"({"error":{"message":"bad model"}})",
       {"RuntimeError", "Anthropic failed (HTTP 400): bad model"}},
      {"openai", 500, R"({"error":"down"})", {"RuntimeError", "OpenAI failed (HTTP 500): down"}},
  };
  for (const auto& c : cases) {
    status = c.status;
    reply = c.reply;
    EXPECT_EQ(test::outcome_of([&] {
                ask(core::Json{{"provider", c.provider}}, prompt("hi"));
              }),
              c.outcome)
        << c.provider;
  }
  // Both counts cover the four failures together, the two answered with status 200 included.
  EXPECT_EQ(spends, 0);
  EXPECT_EQ(count_of("submitted"), 0);

  // A missing key fails before any event or request.
  const std::size_t seen = fake.recorder.count();
  // status and reply still hold the 500 of the last case, so a request sent by mistake would fail
  // with another message than the one expected.
  const std::size_t events = run.events().size();
  environment.unset("ANTHROPIC_API_KEY");
  EXPECT_EQ(test::outcome_of([&] {
              ask(core::Json{{"provider", "anthropic"}}, prompt("hi"));
            }),
            (test::Outcome{"ValueError", "Anthropic API key is missing. Add it in Settings."}));
  EXPECT_EQ(fake.recorder.count(), seen);
  EXPECT_EQ(run.events().size(), events);
}

}  // namespace
}  // namespace tessary::nodes
