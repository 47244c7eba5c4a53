/*
 * Turns the loose JSON body of a single-image tool request into a small graph of nodes and edges
 * around one operation node. `build_tool_graph` reads the body member by member, and the `node`
 * and `edge` helpers give every entry the same shape. Numbers pass through `number_of` or
 * `integer_of`, and a value they cannot read leaves by exception, so a caller never receives half
 * a graph. The functions share no mutable state; everything is built in locals and moved into the
 * result.
 */
#include "server/tool_graphs.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/text_rules.hpp"
#include "server/api_error.hpp"
#include "server/request_body.hpp"

namespace tessary::server {

using core::Json;

namespace {

// Exact names for `is_tool_op_type`. `is_skin_tool` goes by prefix instead, so a type added here
// that begins with "skin" takes the whole skin path in `build_tool_graph`.
constexpr std::array<std::string_view, 7> TOOL_OP_TYPES = {"restore",  "upscale",     "skin",     "skin_openai",
                                                           "skin_fal", "skin_gemini", "skin_krea"};

// Being `[[noreturn]]`, it lets the number readers end on this call without a return value.
[[noreturn]] void invalid_tool_request(const std::string& message) {
  throw APIError(422, "invalid_tool_request", message);
}

// A text member that is not blank, as sent; else null.
const std::string* nonblank_text_member(const Json& body, std::string_view key) {
  const std::string* text = text_member(body, key);
  return text != nullptr && !core::strip_text(*text).empty() ? text : nullptr;
}

// A number as float() reads it; refused when it is not one.
double number_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto parsed = core::float_from_text(value.get<std::string>())) return *parsed;
  }
  invalid_tool_request("Tool preprocessing and crop values must be numbers");
}

// A whole number as int() reads it; refused when it is not one.
std::int64_t integer_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound lies below 2^63 (about 9.22e18), so the cast cannot overflow. The fraction is cut
    // toward zero: 2.9 gives 2 and -2.9 gives -2. NaN, infinities and larger values fall through
    // to the refusal.
    if (std::isfinite(number) && std::fabs(number) < 9.0e18) return static_cast<std::int64_t>(std::trunc(number));
  }
  if (value.is_string()) {
    const std::string text = core::strip_text(value.get<std::string>());
    // `i` steps over one optional sign. `digits` starts false when nothing follows it, which
    // refuses "" and "+".
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    bool digits = i < text.size();
    for (std::size_t j = i; j < text.size(); ++j) digits = digits && text[j] >= '0' && text[j] <= '9';
    // Eighteen digits always fit a 64-bit integer, so `stoll` cannot throw out of range here.
    // "+42" has `i` = 1 and two digits and gives 42; "4.5" is refused for its point.
    if (digits && text.size() - i <= 18) return std::stoll(text);
  }
  invalid_tool_request("Tool preprocessing and crop values must be numbers");
}

Json position(double x, double y) {
  Json out = Json::object();
  out["x"] = x;
  out["y"] = y;
  return out;
}

Json node(std::string_view id, std::string_view type, double x, double y, Json params) {
  Json out = Json::object();
  out["id"] = std::string(id);
  out["type"] = std::string(type);
  out["position"] = position(x, y);
  out["params"] = std::move(params);
  return out;
}

Json edge(std::string_view id, std::string_view source, std::string_view source_port, std::string_view target,
          std::string_view target_port) {
  Json out = Json::object();
  out["id"] = std::string(id);
  out["source"] = std::string(source);
  out["source_port"] = std::string(source_port);
  out["target"] = std::string(target);
  out["target_port"] = std::string(target_port);
  return out;
}

// Absent and null both give the fallback; a value of another type is turned into text rather than
// refused.
std::string text_or(const Json* value, std::string_view fallback) {
  if (value == nullptr || value->is_null()) return std::string(fallback);
  return core::text_form(*value);
}

}  // namespace

bool is_tool_op_type(std::string_view op_type) {
  for (auto known : TOOL_OP_TYPES) {
    if (known == op_type) return true;
  }
  return false;
}

bool is_skin_tool(std::string_view op_type) { return op_type.starts_with("skin"); }

// `op_type` is not checked against the known types here: an unknown one is written into the
// operation node as given, so callers test it with `is_tool_op_type` first.
ToolGraph build_tool_graph(std::string_view op_type, const Json& body, const core::Decimal& budget) {
  const bool skin = is_skin_tool(op_type);

  // 1-3. The operation node, then the image it needs.
  Json params = Json::object();
  if (const Json* given = object_member(body, "params")) params = *given;
  // `params` is a copy, so dropping these two keys leaves the caller's body untouched.
  if (skin) {
    params.erase("crop_face");
    params.erase("use_soft_mask");
  }
  bool excluded = false;
  if (const Json* ids = array_member(body, "run_excluded_node_ids")) {
    // Only the operation node's own id counts; other ids and entries that are not strings are
    // ignored.
    for (const auto& id : *ids) {
      if (id.is_string() && id.get<std::string>() == TOOL_OP_NODE_ID) excluded = true;
    }
  }
  Json op = node(TOOL_OP_NODE_ID, op_type, 320.0, 0.0, std::move(params));
  if (const std::string* nonce = nonempty_text_member(body, "generation_nonce")) op["generation_nonce"] = *nonce;
  if (excluded) op["run_excluded"] = true;
  // Blankness is judged on the stripped text, but the path goes into the graph exactly as sent,
  // surrounding spaces included.
  const std::string* image = nonblank_text_member(body, "image");
  if (image == nullptr) invalid_tool_request("A tool run requires an image path");

  // 4. The main chain.
  Json nodes = Json::array();
  Json edges = Json::array();
  nodes.push_back(op);
  Json source_params = Json::object();
  source_params["path"] = *image;
  nodes.push_back(node("src_main", "image_source", 0.0, 0.0, std::move(source_params)));
  // `last` is the node whose "image" output feeds the next step. Each optional step links from it
  // and then takes its place, so a request with only a crop gives src_main, crop, op, and one
  // without any steps links src_main straight to op.
  std::string last = "src_main";
  if (skin) {
    const Json* preprocess = object_member(body, "preprocess");
    const Json empty = Json::object();
    // An empty object stands in for a missing `preprocess`, so the look-ups below simply find
    // nothing. `empty` must outlive `pre`, which may refer to it.
    const Json& pre = preprocess != nullptr ? *preprocess : empty;
    std::int64_t resize_value = 0;
    if (const Json* value = find_member(pre, "resize_value"); value != nullptr && !value->is_null()) {
      resize_value = integer_of(*value);
    }
    // Absent, null, zero and negative sizes all leave the step out, and so does 0.9, which
    // `integer_of` cuts to 0.
    if (resize_value > 0) {
      Json resize = Json::object();
      resize["mode"] = text_or(find_member(pre, "resize_mode"), "width");
      resize["value"] = resize_value;
      resize["match_dimension"] = true;
      nodes.push_back(node("resize_limit", "resize_limit", 140.0, 0.0, std::move(resize)));
      edges.push_back(edge("e_resize", last, "image", "resize_limit", "image"));
      last = "resize_limit";
    }
    if (const Json* crop = object_member(body, "crop")) {
      Json crop_params = Json::object();
      // The fallbacks describe the whole frame, so an empty `crop` object still adds a crop node,
      // with 0, 0, 1, 1.
      const std::array<std::pair<const char*, double>, 4> keys = {
          {{"x", 0.0}, {"y", 0.0}, {"width", 1.0}, {"height", 1.0}}};
      for (const auto& [key, fallback] : keys) {
        const Json* value = find_member(*crop, key);
        // Only an absent key takes the fallback. An explicit null reaches `number_of` and is
        // refused, unlike a null `resize_value`. Ranges are not checked.
        crop_params[key] = value == nullptr ? fallback : number_of(*value);
      }
      nodes.push_back(node("crop", "crop", 280.0, 0.0, std::move(crop_params)));
      edges.push_back(edge("e_crop_in", last, "image", "crop", "image"));
      last = "crop";
    }
    // This comes after the crop, so only the cropped part is enlarged. The scale is stored as text
    // even when it was sent as a number.
    if (const Json* enabled = find_member(pre, "upscale_enabled"); enabled != nullptr && core::truth_value(*enabled)) {
      Json upscale = Json::object();
      upscale["model"] = text_or(find_member(pre, "upscale_model"), "upscayl-lite-4x");
      upscale["scale"] = text_or(find_member(pre, "upscale_scale"), "2");
      nodes.push_back(node("pre_upscale", "upscale", 440.0, 0.0, std::move(upscale)));
      edges.push_back(edge("e_pre_upscale", last, "image", "pre_upscale", "image"));
      last = "pre_upscale";
    }
  }

  // 5-6. The operation's inputs.
  edges.push_back(edge("e_main", last, "image", TOOL_OP_NODE_ID, op_type == "restore" ? "main" : "image"));
  if (op_type == "restore") {
    const std::string* wide = nonblank_text_member(body, "stitching");
    if (wide == nullptr) invalid_tool_request("Stitch Restore requires a Wide Image path");
    Json wide_params = Json::object();
    wide_params["path"] = *wide;
    nodes.push_back(node("src_wide", "image_source", 0.0, 160.0, std::move(wide_params)));
    edges.push_back(edge("e_wide", "src_wide", "image", TOOL_OP_NODE_ID, "stitching"));
  }

  // 7. References and prompt.
  if (skin) {
    // For this type any references in the body are ignored without an error; the prompt below is
    // still linked.
    if (op_type != "skin_krea") {
      Json images = Json::array();
      if (const Json* references = array_member(body, "reference")) {
        for (const auto& reference : *references) {
          // Unusable entries are skipped, not refused: ["a.png", "", 5] leaves one image.
          if (!reference.is_string() || core::strip_text(reference.get<std::string>()).empty()) continue;
          Json entry = Json::object();
          entry["path"] = reference;
          images.push_back(std::move(entry));
        }
      }
      // With no usable reference, neither the node nor its edge is made, so the graph holds no
      // empty reference node.
      if (!images.empty()) {
        Json ref = Json::object();
        ref["images"] = std::move(images);
        nodes.push_back(node("ref", "reference", 0.0, 160.0, std::move(ref)));
        edges.push_back(edge("e_ref", "ref", "references", TOOL_OP_NODE_ID, "reference"));
      }
    }
    if (const std::string* prompt = nonblank_text_member(body, "prompt")) {
      Json text = Json::object();
      text["text"] = *prompt;
      nodes.push_back(node("prm", "prompt", 0.0, 320.0, std::move(text)));
      edges.push_back(edge("e_prm", "prm", "text", TOOL_OP_NODE_ID, "prompt"));
    }
  }

  // 8. The graph.
  Json graph = Json::object();
  graph["schema_version"] = 1;
  graph["id"] = "tool";
  graph["name"] = std::string(op_type) + " tool";
  Json settings = Json::object();
  // The decimal budget goes through its text form to become a JSON number; text that cannot be
  // read as a float gives 0.0.
  settings["budget_ceiling"] = core::float_from_text(budget.to_string()).value_or(0.0);
  graph["settings"] = std::move(settings);
  graph["nodes"] = std::move(nodes);
  graph["edges"] = std::move(edges);
  return {std::move(graph), std::string(TOOL_OP_NODE_ID)};
}

}  // namespace tessary::server
