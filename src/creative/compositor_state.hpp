// compositor_state.hpp — the compositor document and the records read from it.
//
// The compositor state describes one layered composition: a canvas of fixed
// pixel size with a background colour and a stack of layers, bottom first.
// The web interface authors it as JSON; `CompositorState::from_dict` reads and
// validates it into the records below, raising ValueError with the message of
// the first failure (canvas first, then layers bottom-up, then duplicate ids),
// and `to_dict` writes it back in the lowest schema version that describes it.
// Reading a written document reproduces the state.
//
// Geometry is resolution-independent: positions and sizes are fractions of the
// canvas (or of the source, for masks and perspective pins). Nothing here
// touches files or pixels.
//
// Loosely typed input is read as the interface has always written it: numbers
// may arrive as numbers, booleans or numeric text (`core::float_of`), flags by
// truthiness, text fields converted to text with null read as empty text.
// Repairs are limited to the listed clamps: colours lower-cased and completed
// with "ff", `shadow_blur` capped at 0.05, angles folded into [0, 360), names
// cut to 200 characters, perspective corners clamped into 0..1.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::creative {

inline constexpr int MIN_CANVAS = 8;
inline constexpr int MAX_CANVAS = 16384;

// The most pixel operations (`estimate_render_cost`) one render may be
// given, with its text tiles: a few tens of seconds of one core, about 60
// layers on a 4096-square canvas, or a glow of the default radius at that
// size. And the most bytes one text layer's tile may take (a 16,384-pixel
// square), measured from its wrapped lines before it is drawn.
inline constexpr double MAX_RENDER_OPERATIONS = 68'719'476'736.0;  // 2^36
inline constexpr std::uint64_t MAX_TEXT_TILE_BYTES = 1ULL << 30;
// What drawing a text tile costs a tile pixel, in the same operations.
inline constexpr double TEXT_TILE_OPERATIONS_PER_PIXEL = 8.0;

inline constexpr int DEFAULT_CANVAS = 1024;
inline constexpr int LAYERS_SCHEMA_VERSION = 5;
inline constexpr std::string_view DEFAULT_FONT_FAMILY = "Helvetica";

enum class BlendMode {
  normal,
  multiply,
  screen,
  overlay,
  darken,
  lighten,
  color_dodge,
  color_burn,
  hard_light,
  soft_light,
  difference,
  exclusion,
};

// The accepted blend modes' texts, in `BlendMode` order.
inline constexpr std::array<std::string_view, 12> BLEND_MODES = {
    "normal",      "multiply",   "screen",     "overlay",    "darken",     "lighten",
    "color_dodge", "color_burn", "hard_light", "soft_light", "difference", "exclusion"};
// Non-separable modes, refused with their own message.
inline constexpr std::array<std::string_view, 4> NOT_IMPLEMENTED_MODES = {"hue", "saturation", "color", "luminosity"};
inline constexpr std::array<std::string_view, 9> ALIGNMENTS = {"top_left",    "top_center",    "top_right",
                                                               "center_left", "center",        "center_right",
                                                               "bottom_left", "bottom_center", "bottom_right"};
inline constexpr std::array<std::string_view, 3> TEXT_ALIGNMENTS = {"left", "center", "right"};

std::string_view blend_mode_text(BlendMode mode) noexcept;

// The Compositor node's parameter default.
const core::Json& DEFAULT_STATE();

struct TextSettings {
  std::string content = "Text";
  std::string font_family = std::string(DEFAULT_FONT_FAMILY);
  double font_size = 0.1;
  std::int64_t weight = 400;
  bool italic = false;
  std::string color = "#ffffffff";
  std::string align = "left";
  double line_height = 1.2;
  double letter_spacing = 0.0;
  double wrap_width = 0.65;
  std::optional<double> box_height;
  double box_offset_x = 0.0;
  double box_offset_y = 0.0;
  std::optional<double> frame_width;
  std::optional<double> frame_height;
  std::string wrap_mode = "words";
  bool input_driven = false;

  // Null gives the defaults; an object is validated field by field.
  static TextSettings from_dict(const core::Json& payload);
  core::Json to_dict() const;
  bool operator==(const TextSettings&) const = default;
};

struct EffectSettings {
  bool shadow_enabled = false;
  std::string shadow_color = "#000000cc";
  double shadow_offset_x = 0.02;
  double shadow_offset_y = 0.02;
  double shadow_blur = 0.02;
  BlendMode shadow_blend_mode = BlendMode::normal;
  double shadow_opacity = 1.0;
  bool glow_enabled = false;
  std::string glow_color = "#a66cffff";
  double glow_radius = 0.03;
  double glow_intensity = 1.0;

  static EffectSettings from_dict(const core::Json& payload);
  core::Json to_dict() const;
  bool operator==(const EffectSettings&) const = default;
};

struct GradientStop {
  std::string id;
  double position = 0.0;
  std::string color;
  bool operator==(const GradientStop&) const = default;
};

struct FillSettings {
  std::string mode = "solid";
  std::string color = "#ffffffff";
  double angle = 0.0;
  std::vector<GradientStop> stops = {{"black", 0.0, "#000000ff"}, {"white", 1.0, "#ffffffff"}};

  static FillSettings from_dict(const core::Json& payload);
  core::Json to_dict() const;
  bool operator==(const FillSettings&) const = default;
};

struct PerspectivePoint {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const PerspectivePoint&) const = default;
};
// Where the source's top-left, top-right, bottom-right and bottom-left corners
// land, as fractions of the source.
using Perspective = std::array<PerspectivePoint, 4>;

// Null gives none; otherwise four corners in a convex, clockwise frame.
std::optional<Perspective> normalize_perspective(const core::Json& value);

struct Pivot {
  double x = 0.5;
  double y = 0.5;
  bool operator==(const Pivot&) const = default;
};

// A JSON member held by a layer (paint, mask, storyboard, adjustment): shared
// and never changed, so copying a layer stays cheap.
using SharedJson = std::shared_ptr<const core::Json>;

struct Layer {
  std::string layer_id;
  std::string kind = "image";
  std::string source;
  TextSettings text;
  FillSettings fill;
  EffectSettings effects;
  SharedJson adjustment;  // an object, never null
  bool clipped = false;
  SharedJson paint;
  SharedJson mask;
  std::string name;
  bool locked = false;
  std::string group_id;
  std::optional<Perspective> perspective;
  std::optional<Pivot> pivot;
  SharedJson storyboard;
  double x = 0.5;
  double y = 0.5;
  double scale = 1.0;
  double stretch = 1.0;
  double rotation = 0.0;
  bool flip_h = false;
  bool flip_v = false;
  double opacity = 1.0;
  BlendMode blend_mode = BlendMode::normal;
  bool visible = true;

  // A default image layer under `layer_id`.
  static Layer with_id(std::string layer_id);
  // `index` is the layer's place in the stack, counted from 0, for messages.
  static Layer from_dict(const core::Json& payload, std::size_t index);
  core::Json to_dict() const;
};

struct CompositorState {
  std::int64_t width = DEFAULT_CANVAS;
  std::int64_t height = DEFAULT_CANVAS;
  std::array<int, 4> background = {0, 0, 0, 0};  // blue, green, red, alpha
  std::vector<Layer> layers;

  static CompositorState from_dict(const core::Json& payload);
  // The lowest version that describes the content: 6 with any paint or mask,
  // else 5 with any storyboard layer, else 4.
  int written_version() const;
  core::Json to_dict() const;
};

// Refuses a composition whose paint or mask documents are over their limits
// (`check_paint_limits`), with the message `CompositorState::from_dict` gives
// them, before anything of it is read: each layer costs a look at its two
// members, each document no more than its limits. What is not a size limit
// (a malformed layer, a bad value) is left to `from_dict`.
void check_state_limits(const core::Json& payload);

}  // namespace tessary::creative
