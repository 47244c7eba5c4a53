// seedance_node.hpp — the direct Seedance video generators: text or images
// turned into a video by BytePlus ModelArk with the user's own key.
//
// One item creates one Seedance task. Everything a user can get wrong is
// refused before anything costs or leaves the machine: the model, the
// inputs and their combination, then the whole task body built once with
// placeholder addresses (settings, prompt, image count). Only then are the
// images made data URLs (a stored pixel record through a PNG written once
// under `<cache>/video/provider-inputs`; a text path only when the profile
// holds it or the user approved it), the key read, and the task sent with
// one paid POST that is never repeated (providers/byteplus_provider.hpp).
//
// The task is then followed by the BytePlus client
// (`providers::byteplus_wait_for_task`: every 2 s up to 30 minutes). A
// lookup lost in transport is simply asked again; a lookup refused, an
// answer for another task, a failed task or a state nobody knows ends the
// item, each saying that nothing was resubmitted. The poll does not stop for
// a cancel: the task is paid for and runs on at BytePlus. Only the service's
// shutdown (`net::HttpClient::stop`) ends it, and that error names the task
// so its video can be found again. `clock` paces the wait and the
// download's retries (tests run them scaled). The finished video is streamed into the
// provider video store (`<cache>/video/providers`), probed, and returned as
// one clip named "byteplus-seedance" whose metadata names the task, the
// provider model and the token usage (non-negative integers only).
//
// A handler may run on any item thread; it shares nothing but the
// write-once stores and the HTTP client.
#pragma once

#include <memory>
#include <string>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"
#include "providers/byteplus_profiles.hpp"
#include "providers/byteplus_provider.hpp"
#include "video/video_prices.hpp"

namespace tessary::video {

// The reference a start image, end frame or reference image becomes: an
// image value's file (a stored record through its PNG copy) as a data URL;
// text starting "https://" or "data:" checked as it is; any other text or
// path as an approved local file. TypeError "Seedance inputs must be
// images" for anything else.
std::string asset_data_url(const executor::NodeContext& context, const core::Value& value);

// The `usage` of a task answer reduced to its `total_tokens` and
// `completion_tokens` members that are non-negative integers (booleans are
// not); an empty object for anything else.
core::Json seedance_usage(const core::Json& usage);

// The handler of the direct node for `mode` "text" or "image" (any other
// mode fails its items with ValueError "Unsupported Seedance mode."). A null
// client fails its items saying the direct Seedance nodes need it.
graph::NodeHandler seedance_handler(std::string mode, std::shared_ptr<const net::HttpClient> http,
                                    std::shared_ptr<const providers::BytePlusProfiles> profiles,
                                    providers::JobClock clock = {});

// The hidden direct generator for `mode` with its handler and price; `http`
// null: a client over the compiled-in endpoints.
graph::NodeDefinitionPtr seedance_generator_definition(const VideoPricesPtr& prices, std::string type_id,
                                                       std::string label, VideoMode mode,
                                                       std::shared_ptr<const net::HttpClient> http = nullptr);

}  // namespace tessary::video
