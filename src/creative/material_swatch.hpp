// material_swatch.hpp — one colour shown as a material: a cylinder, a cube or
// a heap of five coins in metal, plastic, glass or rubber, lit by a computed
// studio environment, as a small square picture with transparency.
//
// Every pixel is found by casting parallel (orthographic) rays down -z
// through a 2.84 x 2.84 window; the result depends on the arguments alone. A
// surface's colour is a diffuse part plus a specular part, each lit by the
// environment in one direction; glass adds what is seen through it (one
// environment lookup behind it, tinted by the colour) and grows more opaque
// towards its outline and with its depth along the ray (no true refraction).
//
// The settings record {shape, material, glossiness, rotation} holds no
// colour, so one record can be saved as a preset and drawn with each colour
// of a palette in turn. Bad settings and colours never fail: they fall back
// to defaults (`normalize_material_settings_record`, `normalize_base_color`).
//
// The studio environment (48 x 96 texels of linear RGB) is built once, on
// first use, and shared read-only. Rays are traced and shaded by output rows
// on a few threads (`core::run_items`); rows never share state, so the bytes
// do not depend on the number of threads. Any thread may call these.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::creative {

inline constexpr std::int64_t MATERIAL_SWATCH_SCHEMA_VERSION = 1;
inline constexpr std::array<std::string_view, 3> MATERIAL_SHAPES = {"cylinder", "cube", "coins"};
inline constexpr std::array<std::string_view, 4> MATERIAL_PRESETS = {"metallic", "plastic", "glass", "rubber"};
inline constexpr int MATERIAL_COIN_COUNT = 5;
inline constexpr std::int64_t MIN_RENDER_EDGE = 16;
inline constexpr std::int64_t MAX_RENDER_EDGE = 1024;
inline constexpr std::string_view DEFAULT_BASE_COLOR = "#D6A247";

// What a material preset is made of.
struct MaterialParameters {
  std::string_view label;
  double glossiness = 0.0;  // the default; the settings' glossiness replaces it
  double diffuse_strength = 0.0;
  double specular_strength = 0.0;
  double metalness = 0.0;
  double transmission = 0.0;
  double opacity = 1.0;
};
// The parameters of one of MATERIAL_PRESETS ("metallic" for any other name).
const MaterialParameters& material_parameters(std::string_view material) noexcept;

// A normalised settings record.
struct MaterialSettings {
  std::string shape = "cylinder";     // one of MATERIAL_SHAPES
  std::string material = "metallic";  // one of MATERIAL_PRESETS
  double glossiness = 0.72;           // 0..1 in steps of 0.01
  double rotation = 18.0;             // degrees, -180..180 in steps of 0.1

  // {"shape", "material", "glossiness", "rotation"}.
  core::Json to_json() const;
  bool operator==(const MaterialSettings&) const = default;
};

// Any value to a settings record; never fails. Not an object: the defaults.
// `material` (when present, even null; else `material_preset`) and `shape`
// are trimmed, lower-cased, "_" and spaces made "-", "five-coins" and
// "5-coins" read as "coins"; an unknown material is "metallic", an unknown
// shape "cylinder". `glossiness` and `rotation` are finite numbers or numeric
// texts (else the preset's glossiness and 18.0), clamped to 0..1 and
// -180..180, rounded to 0.01 and 0.1 with halves upwards.
MaterialSettings normalize_material_settings_record(const core::Json& value);
// The defaults.
MaterialSettings normalize_material_settings_record();

// The four factory records, in MATERIAL_PRESETS order.
std::vector<MaterialSettings> material_preset_records();

// "#RRGGBB" in upper case: the text trimmed, leading "#" removed, three digits
// doubled; anything but six hexadecimal digits gives DEFAULT_BASE_COLOR.
std::string normalize_base_color(const core::Json& value);

// The studio environment's colour (linear RGB) in each direction. `shape` is
// the shape of `directions`, whose last axis must have 3 members (ValueError
// "Studio environment directions must end in three channels"); the result
// has the same shape. Directions need not be unit length.
std::vector<float> sample_studio_environment(std::span<const double> directions, std::span<const std::int64_t> shape);

// The swatch as size x size x 4 bytes: red, green, blue, alpha, straight
// alpha, rows from the top, colour 0 wherever alpha is 0. ValueError
// "Material swatch size must be between 16 and 1024"; "Material swatch
// supersample must be 1 or 2". `threads` 0: every core.
std::vector<std::uint8_t> render_material_swatch_rgba(const core::Json& settings, const core::Json& base_color,
                                                      std::int64_t size = 256, std::int64_t supersample = 2,
                                                      std::size_t threads = 0);
// The default settings and colour, 256 pixels, supersampled.
std::vector<std::uint8_t> render_material_swatch_rgba();

}  // namespace tessary::creative
