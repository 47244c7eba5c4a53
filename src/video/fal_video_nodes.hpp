// fal_video_nodes.hpp — video generated or transformed through fal's queue
// with the user's own fal key: Text and Image to Video, FAL Video Upscale
// and FAL Frame Interpolation.
//
// The generation handler serves three families of models: those of the fal
// execution profiles with a text-to-video route (their arguments come from
// the profile), the MiniMax contract models (from the contract) and the
// built-in Seedance, Kling and Veo models, whose endpoints and argument
// rules are fixed here. Every check that needs no network — the model, the
// inputs, the counts, the durations and the request's schema, built first
// with placeholder addresses — runs before anything is uploaded; Veo's end
// frame is the one refusal that comes after its start image upload, and it
// still comes before the paid request.
//
// Inputs go to fal's storage: a clip rendered once (the render cache under
// `<cache>/video/provider-inputs`), a stored image written once as a PNG
// with its colour profile (shared with Generate 3D), a source-backed image
// or an approved local file as it is; a hosted address passes unchanged.
// One `subscribe_paid` sends the request (the 60-minute wait), and the
// result video is downloaded (fal_video_download.hpp) into the write-once
// store at `<cache>/video/providers`, probed and returned as a clip named
// "fal-<label>" that carries fal's whole answer in its metadata.
//
// Runs on the executor's item threads; each call has its own client and
// shares only the write-once stores with the others.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"
#include "providers/fal_queue_client.hpp"
#include "providers/minimax_contract.hpp"
#include "providers/provider_models.hpp"
#include "video/fal_video_download.hpp"
#include "video/video_prices.hpp"

namespace tessary::video {

// What the fal video handlers reach the outside and the documents through.
struct FalVideoServices {
  std::shared_ptr<const net::HttpClient> http;
  providers::ProviderModelsPtr models;
  std::shared_ptr<const providers::MiniMaxContract> minimax;
  // How long a call waits on fal, and the clock of that wait and of the
  // download's retries; tests shorten them.
  providers::WaitPolicy wait = providers::FAL_QUEUE_WAIT;
  providers::JobClock clock = {};
};

// The built-in endpoint of `model` for a mode ("text" or "image") with or
// without references; empty when the table refuses the combination.
std::string_view builtin_fal_video_endpoint(std::string_view model, std::string_view mode, bool references);

// "fal-<label>": the endpoint's last "/"-separated part, "_" made "-"
// ("video" when empty).
std::string fal_clip_name(std::string_view endpoint);

// The file uploaded for one input value: a clip rendered into `folder`; an
// image as Generate 3D sends it (its source file, or a stored record's PNG
// copy under `folder`); an approved local path. TypeError "FAL assets must be
// images, videos, audio files, or hosted URLs" for anything else.
std::filesystem::path path_for_asset(const executor::NodeContext& context, const core::Value& value,
                                      const std::filesystem::path& folder);

// The three handlers; each returns a one-element list holding the clip.
graph::NodeHandler fal_video_handler(FalVideoServices services, std::string_view mode);
graph::NodeHandler fal_upscale_handler(FalVideoServices services);
graph::NodeHandler fal_frame_interpolation_handler(FalVideoServices services);

// The declarations with their handlers and prices. `http`: the client the
// handler reaches fal through; null: a client over the compiled-in
// endpoints. The generators are hidden per-provider types the unified Text
// and Image to Video nodes route to.
graph::NodeDefinitionPtr fal_video_generator_definition(const VideoPricesPtr& prices, std::string type_id,
                                                        std::string label, VideoMode mode,
                                                        std::shared_ptr<const net::HttpClient> http = nullptr);
graph::NodeDefinitionPtr fal_upscale_definition(std::shared_ptr<const net::HttpClient> http = nullptr);
graph::NodeDefinitionPtr fal_frame_interpolation_definition(std::shared_ptr<const net::HttpClient> http = nullptr);

}  // namespace tessary::video
