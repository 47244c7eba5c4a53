// tool_graphs.hpp — the small fixed graphs behind the single-image tools.
//
// The tool panels (Stitch Restore, Local Upscale, the skin engines) send a
// tool request instead of a graph; `build_tool_graph` turns it into an
// ordinary saved-graph object whose operation node has the id "op", fed by
// an Image Input and, for the skin tools, optional resize, crop and
// pre-upscale steps, references and a prompt. It only builds: validation,
// source trust, capabilities and pricing are the route's. A request without
// an image path (or a Stitch Restore without its wide image), or with
// preprocessing or crop values that are not numbers, is refused with 422
// "invalid_tool_request". Pure; any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/json_text.hpp"

namespace tessary::server {

inline constexpr std::string_view TOOL_OP_NODE_ID = "op";

struct ToolGraph {
  core::Json graph;
  std::string op_node_id;
};

// True for the operation types the tool route accepts.
bool is_tool_op_type(std::string_view op_type);
// Skin tools are the operation types beginning with "skin".
bool is_skin_tool(std::string_view op_type);

ToolGraph build_tool_graph(std::string_view op_type, const core::Json& body, const core::Decimal& budget);

}  // namespace tessary::server
