// video_generation_nodes.hpp — the provider video generators, the fal video
// tools and the 3D nodes.
//
// Four per-provider video generators (text and image to video through fal,
// and directly through BytePlus ModelArk Seedance) share one parameter list,
// `video_generation_params`, in a fal and a direct variant; the fal variant
// is widened by the fal execution profiles' video routes. They are
// registered hidden and reached through the unified Text to Video and Image
// to Video nodes. Beside them: FAL Video Upscale, FAL Frame Interpolation,
// Generate 3D and the 3D Viewer. The fal generators and tools run the fal
// video handlers (video/fal_video_nodes.hpp), the direct Seedance generators
// theirs (video/seedance_node.hpp), Generate 3D and the 3D Viewer theirs
// (video/fal_3d_node.hpp, video/model3d_nodes.hpp); the prices are
// `VideoPrices`'.
//
// Declaration builders read only packaged data; any thread may call them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "graph/node_definition.hpp"
#include "net/http_client.hpp"
#include "nodes/video_prices.hpp"

namespace tessary::nodes {

// Which provider a video generator sends its requests to.
enum class VideoRoute : std::uint8_t {
  FAL,     // through fal with the fal key
  DIRECT,  // directly through BytePlus ModelArk Seedance
};

std::vector<graph::ParamSchema> video_generation_params(const VideoPrices& prices, VideoRoute route);
// `http` (here and below): the client the handler reaches the provider
// through; null: a client over the compiled-in endpoints.
graph::NodeDefinitionPtr video_model_generate(const VideoPricesPtr& prices, std::string type_id, std::string label,
                                              VideoMode mode, VideoRoute route,
                                              std::shared_ptr<const net::HttpClient> http = nullptr);
graph::NodeDefinitionPtr video_fal_upscale_definition(std::shared_ptr<const net::HttpClient> http = nullptr);
graph::NodeDefinitionPtr video_fal_frame_interpolation_definition(
    std::shared_ptr<const net::HttpClient> http = nullptr);
graph::NodeDefinitionPtr generate_3d_definition(std::shared_ptr<const net::HttpClient> http = nullptr);
graph::NodeDefinitionPtr model3d_viewer_definition();

}  // namespace tessary::nodes
