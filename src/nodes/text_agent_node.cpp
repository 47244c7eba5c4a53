/*
 * Sends one prompt, with optional system text and images, to one of four language model routes and
 * returns the answer as trimmed text. The handler settles model, prompt, images and settings into
 * a TextAgentCall, text_agent_body shapes that into the route's JSON, and text_agent_output reads
 * the reply back. Three routes are posted directly by send_direct; "fal" goes through a
 * subscription client. The tables at the top tie the pieces together by provider and model name,
 * so a new model or provider usually touches several of them. The cost estimate reads the same
 * parameters without making a call.
 */
#include "nodes/text_agent_node.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "core/json_members.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "nodes/gemini_image_nodes.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/node_builder.hpp"
#include "graph/provider_node.hpp"
#include "providers/cloud_edit.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/fal_provider.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_transport.hpp"
#include "provider_frame/fal_subscription.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "provider_frame/paid_post.hpp"

namespace tessary::nodes {
namespace {

using core::Decimal;

// Rates are kept as text so that Decimal::parse reads them exactly; 0.1 has no exact binary form.
struct TokenRate {
  std::string_view model;
  std::string_view input;  // US dollars per million tokens
  std::string_view output;
};

// Looked up by exact model name. A model without a row, such as "gpt-5", is priced at the general
// rates text_agent_cost starts from. The array size must grow with the rows, and a size larger
// than the list would leave empty rows.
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

// Preselected in the managed model list, so it has to stay among the names
// text_agent_managed_models returns.
constexpr std::string_view DEFAULT_MODEL = "gpt-5.6-luna";
// The upper bound for the token setting in both the handler and the estimate; the parameter's own
// range repeats the number and has to be changed with it.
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

constexpr double TEXT_AGENT_TIMEOUT_SECONDS = 300.0;
// A lower ceiling applied when the body is built; text_agent_body uses it for Haiku as well as for
// Gemini.
constexpr std::int64_t GEMINI_MAX_OUTPUT_TOKENS = 65536;
// Compared exactly with the chosen model, so it must match the spelling in claude_models.
constexpr std::string_view HAIKU_MODEL = "claude-haiku-4-5-20251001";

// Each provider's model when its own parameter is absent, its key and label.
struct TextRoute {
  // Also the start of the parameter holding the route's model: "fal" reads "fal_model".
  std::string_view provider;
  std::string_view fallback_model;
  std::string_view key_field;
  std::string_view label;
};
constexpr std::array<TextRoute, 4> TEXT_ROUTES{{
    {"openai", "gpt-5.6-terra", "openai_api_key", "OpenAI"},
    {"gemini", "gemini-3.6-flash", "gemini_api_key", "Gemini"},
    {"anthropic", "claude-sonnet-5", "anthropic_api_key", "Anthropic"},
    {"fal", "google/gemini-2.5-flash", "fal_api_key", "FAL"},
}};

// The match is exact, so "OpenAI" finds nothing. The pointer leads into a constant table and stays
// valid; null means an unknown provider, which callers must test for.
const TextRoute* route_of(std::string_view provider) {
  for (const auto& route : TEXT_ROUTES) {
    if (route.provider == provider) return &route;
  }
  return nullptr;
}

// "Openai", "Gemini", "Anthropic", "Fal": the word with only its first letter
// in capitals.
std::string provider_word(std::string_view provider) {
  std::string word = core::to_lower(provider);
  // Lower and upper case letters lie 32 apart in ASCII, so 'g' (103) becomes 'G' (71). The range
  // test leaves an empty word or another first character alone.
  if (!word.empty() && word.front() >= 'a' && word.front() <= 'z') word.front() = static_cast<char>(word.front() - 32);
  return word;
}

// Carries the image inside the JSON itself. The OpenAI and FAL bodies take this form; Gemini and
// Anthropic take the bare base64 with the type in a separate member.
std::string data_url(const TextAgentImage& image) { return "data:" + image.content_type + ";base64," + image.base64; }

// `object[name]` when `object` is a map holding it, else null.
// The trimmed `text` of each map in `entries` that has a non-blank one,
// joined with line breaks.
std::string joined_texts(const core::Json* entries, const char* only_type = nullptr) {
  // Entries with the texts " a ", "  " and "b" give "a", a line break and "b": blank ones are
  // dropped before the separator is added, so no empty lines appear. A missing or non-array list
  // gives an empty string.
  std::string out;
  if (entries == nullptr || !entries->is_array()) return out;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    // With a type given, an entry whose type is missing, not a string or different is left out.
    // Anthropic's answer is read this way, keeping only its "text" blocks.
    if (only_type != nullptr) {
      const core::Json* type = core::find_member(entry, "type");
      if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != only_type) continue;
    }
    const core::Json* text = core::find_member(entry, "text");
    if (text == nullptr || !text->is_string()) continue;
    const std::string trimmed = core::strip_text(text->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out += trimmed;
  }
  return out;
}

// An unreadable body becomes null here, so a JSON parsing exception never reaches the caller.
core::Json parsed_or_null(const std::string& text) {
  try {
    return core::parse_json(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The images of the `image` input (one image or a list; anything else
// skipped), each as its prepared transport copy.
std::vector<TextAgentImage> prepared_images(const graph::NodeContext& context, const core::Mapping& inputs) {
  std::vector<TextAgentImage> out;
  const core::Value* input = inputs.find("image");
  if (input == nullptr) return out;
  // A collecting port hands the handler every connected image as one tuple
  // (numbered sockets in order); a list from code reads the same way.
  std::vector<const core::Value*> candidates;
  // The pointers refer to values owned by inputs, which outlives this function's use of them, so
  // nothing is copied before preparation.
  if (const std::vector<core::Value>* items = core::list_items(*input); items != nullptr) {
    for (const auto& item : *items) candidates.push_back(&item);
  } else {
    candidates.push_back(input);
  }
  for (const core::Value* candidate : candidates) {
    if (!image_io::is_image_result(*candidate)) continue;
    const providers::PreparedImage prepared =
        provider_frame::prepared_provider_image(context, image_io::ImageResult::from_value(*candidate));
    out.push_back({prepared.content_type(), core::base64_encode(prepared.content())});
  }
  return out;
}

// A missing or null input reads as empty text; a value of another kind is turned into its text
// form, so a wired number also works as a prompt.
std::string text_input(const core::Mapping& inputs, std::string_view port) {
  const core::Value* value = inputs.find(port);
  return value == nullptr || value->is_null() ? std::string() : core::text_form(*value);
}

// Shared by the direct routes; the caller adds the headers that differ between them. The timeout
// is five minutes.
net::SendOptions json_request(const core::Json& body) {
  return net::SendOptions{.content_type = "application/json",
                          .body = core::to_compact_json(body),
                          .timeout_seconds = TEXT_AGENT_TIMEOUT_SECONDS};
}

// Sends the direct route's request once and returns its parsed answer.
core::Json send_direct(const net::HttpClient& http, const graph::NodeContext& context, const TextRoute& route,
                       const TextAgentCall& call, const std::string& key) {
  const net::Origins& origins = http.endpoints().origins;
  net::SendOptions request = json_request(text_agent_body(call));
  std::string url;
  if (route.provider == "openai") {
    url = providers::openai_api_base(origins) + "/responses";
    request.key_headers = {{"Authorization", "Bearer " + key}};
  } else if (route.provider == "gemini") {
    // This route names the model in the URL, which is why its body has no model member.
    url = gemini_generate_url(origins, call.model);
    request.key_headers = {{"x-goog-api-key", key}};
  } else {
    // Only Anthropic is left at this point: the handler sends "fal" elsewhere and refuses unknown
    // providers before calling.
    url = origins.anthropic + "/v1/messages";
    request.key_headers = {{"x-api-key", key}};
    request.headers = {{"anthropic-version", "2023-06-01"}};
  }
  const net::HttpResponse response = provider_frame::provider_post(context, http, route.label, url, request);
  // Statuses from 400 up are handled as errors before the body is read as an answer.
  if (response.status >= 400) providers::provider_error(response, route.label);
  return parsed_or_null(response.body);
}

}  // namespace

// text_agent_body leaves the reasoning member out for "none". Turning it into "low" for this one
// model makes sure an explicit effort is sent.
std::string text_agent_effort(std::string_view model, std::string_view effort) {
  if (model == "gpt-6-astra" && effort == "none") return "low";
  return std::string(effort);
}

// Each branch follows the request format of its service, and the system text is left out when
// empty instead of being sent blank. Only the OpenAI branch uses the effort. The caller is
// expected to have trimmed the prompt and limited the token count already.
core::Json text_agent_body(const TextAgentCall& call) {
  core::Json body = core::Json::object();
  if (call.provider == "openai") {
    body["model"] = call.model;
    // Without images the prompt goes as a plain string; with them it becomes the first part of a
    // single user message, followed by the images in order.
    if (call.images.empty()) {
      body["input"] = call.prompt;
    } else {
      core::Json content = core::Json::array({core::Json{{"type", "input_text"}, {"text", call.prompt}}});
      for (const auto& image : call.images) {
        content.push_back(core::Json{{"type", "input_image"}, {"image_url", data_url(image)}});
      }
      body["input"] = core::Json::array({core::Json{{"role", "user"}, {"content", std::move(content)}}});
    }
    body["max_output_tokens"] = call.max_tokens;
    if (!call.system_prompt.empty()) body["instructions"] = call.system_prompt;
    if (call.effort != "none") body["reasoning"] = core::Json{{"effort", call.effort}};
  } else if (call.provider == "gemini") {
    core::Json parts = core::Json::array({core::Json{{"text", call.prompt}}});
    for (const auto& image : call.images) {
      parts.push_back(core::Json{{"inlineData", core::Json{{"mimeType", image.content_type}, {"data", image.base64}}}});
    }
    body["contents"] = core::Json::array({core::Json{{"parts", std::move(parts)}}});
    if (!call.system_prompt.empty()) {
      body["systemInstruction"] = core::Json{{"parts", core::Json::array({core::Json{{"text", call.system_prompt}}})}};
    }
    // A setting of 128000 is sent as 65536, while 2048 goes through unchanged.
    body["generationConfig"] = core::Json{{"maxOutputTokens", std::min(call.max_tokens, GEMINI_MAX_OUTPUT_TOKENS)}};
  } else if (call.provider == "anthropic") {
    body["model"] = call.model;
    // Haiku is held to 65536 and the other Claude models to 128000.
    body["max_tokens"] =
        std::min(call.max_tokens, call.model == HAIKU_MODEL ? GEMINI_MAX_OUTPUT_TOKENS : MAX_OUTPUT_TOKENS);
    core::Json content;
    if (call.images.empty()) {
      content = call.prompt;
    } else {
      content = core::Json::array();
      // Here the images come before the prompt text, unlike in the OpenAI and Gemini bodies.
      for (const auto& image : call.images) {
        content.push_back(core::Json{
            {"type", "image"},
            {"source", core::Json{{"type", "base64"}, {"media_type", image.content_type}, {"data", image.base64}}}});
      }
      content.push_back(core::Json{{"type", "text"}, {"text", call.prompt}});
    }
    body["messages"] = core::Json::array({core::Json{{"role", "user"}, {"content", std::move(content)}}});
    if (!call.system_prompt.empty()) body["system"] = call.system_prompt;
  } else {
    // Takes "fal" and would take any other name too; the handler stops unknown providers before
    // this is reached.
    body["prompt"] = call.prompt;
    body["model"] = call.model;
    body["max_tokens"] = call.max_tokens;
    if (!call.system_prompt.empty()) body["system_prompt"] = call.system_prompt;
    if (!call.images.empty()) {
      core::Json urls = core::Json::array();
      for (const auto& image : call.images) urls.push_back(data_url(image));
      body["image_urls"] = std::move(urls);
    }
  }
  return body;
}

// Empty text means the answer held nothing usable, whatever the reason, and the handler turns that
// into an error. Each step checks the shape before reading, since the answer comes from outside.
std::string text_agent_output(std::string_view provider, const core::Json& answer) {
  if (provider == "openai") {
    // A non-blank "output_text" wins. Otherwise the texts are gathered from the content of each
    // output entry, and entries without text, such as reasoning items, add nothing.
    const core::Json* direct = core::find_member(answer, "output_text");
    if (direct != nullptr && direct->is_string()) {
      std::string trimmed = core::strip_text(direct->get_ref<const std::string&>());
      if (!trimmed.empty()) return trimmed;
    }
    std::string out;
    const core::Json* output = core::find_member(answer, "output");
    if (output == nullptr || !output->is_array()) return out;
    for (const auto& entry : *output) {
      const std::string texts = joined_texts(core::find_member(entry, "content"));
      if (texts.empty()) continue;
      if (!out.empty()) out += '\n';
      out += texts;
    }
    return out;
  }
  if (provider == "gemini") {
    const core::Json* candidates = core::find_member(answer, "candidates");
    // Only the first candidate is read, so front() needs the check for an empty array.
    if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return {};
    const core::Json* content = core::find_member(candidates->front(), "content");
    return content == nullptr ? std::string() : joined_texts(core::find_member(*content, "parts"));
  }
  if (provider == "anthropic") return joined_texts(core::find_member(answer, "content"), "text");
  const core::Json* output = core::find_member(answer, "output");
  if (output == nullptr || output->is_null()) return {};
  // Output that is not a string, such as an object or a number, is returned in its text form
  // instead of being refused.
  return core::strip_text(output->is_string() ? output->get<std::string>()
                                              : core::text_form(core::value_from_json(*output)));
}

core::Value text_agent_handler(const net::HttpClient& http, graph::NodeContext& context, const core::Mapping& params,
                               const core::Mapping& inputs) {
  // A stored result is returned as it is, before the model, prompt and key checks and without a
  // progress event. text_agent_cost prices the same case at zero, so the two conditions must stay
  // alike.
  const std::string cached = providers::text_param(params, "cached_text_result", "");
  if (!cached.empty()) return core::Value(cached);
  TextAgentCall call;
  call.provider = providers::text_param(params, "provider", "openai");
  const TextRoute* route = route_of(call.provider);
  const std::string own_model = providers::text_param(params, call.provider + "_model", "");
  // The provider's own model is checked first and the managed choice only when that is empty.
  // Lower case is used for the comparison alone, so "GPT-5.5" is refused too, while call.model
  // keeps its spelling.
  const std::string checked =
      core::to_lower(own_model.empty() ? providers::text_param(params, "managed_model", "") : own_model);
  if (std::find(RETIRED_MODELS.begin(), RETIRED_MODELS.end(), checked) != RETIRED_MODELS.end()) {
    throw ValueError("This Text Agent model is retired. Choose its suggested replacement before generating.");
  }
  call.model = own_model.empty() && route != nullptr ? std::string(route->fallback_model) : own_model;
  std::string prompt = text_input(inputs, "prompt");
  // The wired prompt wins. The parameter steps in only when the wired text is completely empty;
  // text of spaces alone is trimmed to nothing and refused below.
  if (prompt.empty()) prompt = providers::text_param(params, "prompt", "");
  call.prompt = core::strip_text(prompt);
  call.system_prompt = core::strip_text(text_input(inputs, "system_prompt"));
  // A failing image fails before the prompt is checked.
  call.images = prepared_images(context, inputs);
  if (call.prompt.empty()) throw ValueError("Connect a Prompt or Prompt Merger with text.");
  call.max_tokens = providers::clamp_whole(params, "max_output_tokens", 2048, 1, MAX_OUTPUT_TOKENS);
  // Uses the settled model, so it has to follow the assignment of call.model.
  call.effort = text_agent_effort(call.model, providers::text_param(params, "reasoning_effort", "medium"));
  // The key is read before any event, so a missing one never shows as a call.
  const std::string key =
      route == nullptr ? std::string() : provider_frame::checked_provider_key(context, route->key_field, route->label);

  const std::string word = provider_word(call.provider);
  context.emit_progress(0.05, "Text Agent: contacting " + word);
  // An unknown provider has passed the key lookup with an empty key and fails here. The checks on
  // model, images and prompt come earlier, so their errors win; after this line route may be
  // dereferenced.
  if (route == nullptr) throw ValueError("Unsupported Text Agent provider: " + call.provider);
  core::Json answer;
  if (route->provider == "fal") {
    const providers::FalClient client(http, key);
    // Requests with at least one image need the vision endpoint, matching the "image_urls" member
    // that text_agent_body adds in the same case.
    const std::string_view endpoint = call.images.empty() ? "openrouter/router" : "openrouter/router/vision";
    answer = provider_frame::subscribe_paid(context, client, endpoint, text_agent_body(call));
  } else {
    answer = send_direct(http, context, *route, call, key);
  }
  std::string text = text_agent_output(route->provider, answer);
  // An answer without text counts as a failure, so downstream nodes never receive an empty result.
  if (text.empty()) throw RuntimeError(word + " returned no text output.");
  context.emit_progress(1.0, "Text Agent: complete");
  return core::Value(std::move(text));
}

// A name other than these three, including an unknown one, gets the OpenAI list.
const std::vector<std::string>& text_agent_models(std::string_view provider) {
  if (provider == "gemini") return gemini_models();
  if (provider == "anthropic") return claude_models();
  if (provider == "fal") return fal_models();
  return openai_models();
}

std::vector<std::string> text_agent_managed_models() {
  // A copy, so appending leaves the shared OpenAI list unchanged.
  std::vector<std::string> out = openai_models();
  for (const auto* list : {&gemini_models(), &claude_models(), &fal_models()}) append(out, *list);
  return out;
}

// Estimates US dollars from a fixed 2000 input tokens and the full output allowance. For
// "gpt-5.6-luna" with 512 tokens that is (0.2 * 2000 + 1.2 * 512) * 0.000001 = 0.0010144.
Decimal text_agent_cost(const core::Mapping& params) {
  if (!providers::text_param(params, "cached_text_result", "").empty()) return Decimal(0);
  const std::string provider = providers::text_param(params, "provider", "openai");
  const std::string model = providers::text_param(params, provider + "_model", std::string(DEFAULT_MODEL));
  // These rates stand unless a row matches. An unlisted model with 512 output tokens comes to
  // (6000 + 7680) * 0.000001 = 0.01368.
  Decimal input = Decimal(3);
  Decimal output = Decimal(15);
  for (const auto& rate : TEXT_AGENT_RATES) {
    if (rate.model != model) continue;
    input = Decimal::parse(rate.input);
    output = Decimal::parse(rate.output);
  }
  // Reads the setting with the same fallback and limits as the handler. The lower ceilings in
  // text_agent_body are not applied here, so the estimate covers the allowance as selected.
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
  // One row per provider. The name must be the provider followed by "_model", because the handler
  // and the estimate build the parameter name that way. The default is what the selector starts
  // with; TEXT_ROUTES keeps separate ones for an absent parameter, so changing one leaves the
  // other as it is.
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
  // Effort is shown for OpenAI only, the one route whose body sends it.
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

// The image port collects all its connections into one value, which prepared_images takes apart
// again. The "prompt" and "system_prompt" port names must match those the handler looks up.
graph::NodeDefinitionPtr text_agent_definition(std::shared_ptr<const net::HttpClient> http) {
  return provider_node({.type_id = "text_agent",
                        .label = "Text Agent LLM",
                        .category = "Generate Text",
                        .version = "6",
                        .help_text = "Run a connected prompt through a current direct provider or FAL Any LLM."})
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        // The lambda holds its own share of the client, so the client lives as long as the
        // definition; http must not be null when the node runs.
        return text_agent_handler(*http, context, params, inputs);
      })
      .set(&NodeFields::replays_cached_text, true)
      .set(&NodeFields::reviewed_plan, graph::ReviewedPlanRole{.model = graph::PlanModelRule::PER_PROVIDER})
      .inputs(std::vector<graph::PortSchema>{
          Port("prompt", PortType::TEXT, "Prompt"), Port("system_prompt", PortType::TEXT, "System Prompt").optional(),
          Port("image", PortType::IMAGE, "Image").optional().many().accepts_many().collect_many()})
      .output(Port("text", PortType::TEXT, "Text"))
      .params(text_agent_params())
      .set(&NodeFields::paid_estimator, text_agent_cost)
      .build();
}

}  // namespace tessary::nodes
