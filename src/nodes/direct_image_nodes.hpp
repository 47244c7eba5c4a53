// direct_image_nodes.hpp — the Recraft image nodes, which call Recraft's own
// API with the user's key. OpenAI GPT Image and Google Gemini, the other
// direct providers, are declared beside their handlers in
// openai_image_nodes.hpp and gemini_image_nodes.hpp.
//
// The Recraft handlers send their one paid request through `provider_post`
// (providers/provider_transport.hpp) with the service's HTTP client, which
// the declarations capture: the whole request, key included, is built
// before it leaves, "submitted" is emitted as it leaves, and the images of the answer are
// downloaded, stored and announced as they come.
//
// Both are paid and registered hidden; users reach them through the unified provider
// nodes. The Krea nodes live in krea_nodes.hpp.
//
// Declaration builders read only packaged data; any thread may call them.
#pragma once

#include <memory>
#include <string_view>

#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"
#include "nodes/fal_image_nodes.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr recraft_text_to_image_definition(std::shared_ptr<const net::HttpClient> http);
graph::NodeDefinitionPtr recraft_image_to_image_definition(std::shared_ptr<const net::HttpClient> http);

// RuntimeError "Recraft {operation} failed (HTTP {status})", with ": {detail}"
// when the body's first non-empty `detail`, `message` or `error` names one
// (an object's `message`, else its `detail`; anything else in its text form).
[[noreturn]] void recraft_error(const net::HttpResponse& response, std::string_view operation);

// The two Recraft handlers (see above); they return the stored images.
core::Value recraft_text_to_image_handler(const net::HttpClient& http, graph::NodeContext& context,
                                          const core::Mapping& params, const core::Mapping& inputs);
core::Value recraft_image_to_image_handler(const net::HttpClient& http, graph::NodeContext& context,
                                           const core::Mapping& params, const core::Mapping& inputs);

}  // namespace tessary::nodes
