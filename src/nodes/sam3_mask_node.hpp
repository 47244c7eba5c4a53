// sam3_mask_node.hpp — the guided selection mask: fal's SAM 3 segments an
// object from a text prompt, from rough paint laid over the object (turned
// into one box and foreground points) and from exact point and box prompts,
// and each returned mask is stored as a mask image of the source's size.
//
// Every check — the image, the paint, the prompt lists, that some prompt
// exists — comes before the key lookup and the upload, so bad input never
// looks like a spend. The source colour (alpha dropped) is uploaded to fal
// storage, losslessly when the source must never pass a lossy encoding; the
// one paid request goes through `subscribe_paid`. With `apply_mask` the
// node returns fal's masked previews over the source's alpha and profile;
// otherwise the mask planes, optionally feathered and turned into
// transparency over the source.
//
// Nothing here keeps state; the executor may run several items at once.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "image_io/image_result.hpp"
#include "net/http_client.hpp"

namespace tessary::nodes {

// A returned mask as an 8-bit single-channel plane of height x width: a
// one-channel image as it is; a four-channel image whose alpha is somewhere
// below its depth's full value gives that alpha; any other its grey (0.299 R
// + 0.587 G + 0.114 B). The plane is brought to 8 bits as managed deliveries
// finish it (16-bit samples keep their high byte, others saturate); a plane
// of another size is resized linearly.
cv::Mat fal_sam3_mask_plane(const cv::Mat& mask, int height, int width);

// What SAM 3 is asked to find: the trimmed prompt and the point and box
// prompts, explicit ones first, painted ones after them. ValueErrors "SAM 3
// point and box prompts must be JSON arrays." and "Connect a prompt, paint
// roughly over an object, or provide SAM 3 point or box prompts.".
// `guidance` is empty without paint (else CV_8UC1, non-zero where painted).
struct Sam3Prompts {
  std::string prompt;
  core::Json points = core::Json::array();
  core::Json boxes = core::Json::array();
};
Sam3Prompts fal_sam3_prompts(const core::Mapping& params, std::string prompt, const cv::Mat& guidance);

// The request arguments for the source at `image_url`, in fal's order: the
// flags, then `prompt`, `point_prompts` and `box_prompts` when not empty.
core::Json fal_sam3_arguments(const core::Mapping& params, const Sam3Prompts& prompts, const std::string& image_url);

// What follows fal's answer: the masks downloaded and decoded, the metadata
// log, each mask (or masked preview) brought to the source's size and
// stored. `source_alpha` is the source's 8-bit alpha at its size.
core::Value fal_sam3_finish(const net::HttpClient& http, const graph::NodeContext& context,
                             const image_io::ImageResult& source, const cv::Mat& source_alpha,
                             const core::Mapping& params, const core::Json& response);

// The handler: a list of stored images, one per mask fal returned.
core::Value fal_sam3_mask_handler(const net::HttpClient& http, graph::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs);

}  // namespace tessary::nodes
