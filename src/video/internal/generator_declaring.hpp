// generator_declaring.hpp — what the provider video generators and tools
// share in their declarations.
//
// Four per-provider video generators (text and image to video through fal,
// and directly through BytePlus ModelArk Seedance) share one parameter list,
// `video_generation_params`, in a fal and a direct variant; the fal variant
// is widened by the fal execution profiles' video routes. They are
// registered hidden and reached through the unified Text to Video and Image
// to Video nodes. `video_generator` declares everything but the handler and
// the price, which each route adds beside its handler (fal_video_nodes.cpp,
// seedance_node.cpp); `provider_tool` starts the fal video tools and
// Generate 3D.
//
// Declaration builders read only packaged data; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph/node_builder.hpp"
#include "video/video_prices.hpp"

namespace tessary::video::internal {

// Which provider a video generator sends its requests to.
enum class VideoRoute : std::uint8_t {
  FAL,     // through fal with the fal key
  DIRECT,  // directly through BytePlus ModelArk Seedance
};

std::vector<graph::ParamSchema> video_generation_params(const VideoPrices& prices, VideoRoute route);

// A generator's identity, ports and parameters, without handler and price.
graph::NodeBuilder video_generator(const VideoPrices& prices, std::string type_id, std::string label, VideoMode mode,
                                   VideoRoute route);

// A slow, manual-only provider node with its stand-in handler.
graph::NodeBuilder provider_tool(const char* type_id, const char* label, const char* category, const char* help);

}  // namespace tessary::video::internal
