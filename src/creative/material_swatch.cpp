/*
 * Ray traces a cylinder, a cube or a group of coins into an sRGB RGBA image with straight alpha.
 * Loose JSON settings are normalized first, because the scene and the shader pick their shape and
 * material by exact name. The shape is then placed once, and each output row casts parallel rays
 * along -z, takes the nearest hit, shades it from the material and a generated environment table,
 * and averages the samples. Rows share the scene, shader and table read-only and write separate
 * parts of the output, so they can run on different threads.
 */
#include "creative/material_swatch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/json_numbers.hpp"
#include "core/parallel_items.hpp"
#include "core/text_rules.hpp"
#include "creative/internal/value_text.hpp"

namespace tessary::creative {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct V3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// The floor on the length keeps a zero vector from dividing by zero; it stays zero instead of
// becoming NaN.
V3 normalized(V3 v) { return v * (1.0 / std::max(std::sqrt(dot(v, v)), 1e-8)); }
double unit_clamp(double v) { return std::clamp(v, 0.0, 1.0); }

// Row-major 3 x 3.
struct M3 {
  std::array<double, 9> m{};
  V3 apply(V3 v) const {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
  }
  // For a rotation the transpose is the inverse, so this undoes `apply` and takes world vectors
  // into a shape's own axes.
  V3 apply_transposed(V3 v) const {
    return {m[0] * v.x + m[3] * v.y + m[6] * v.z, m[1] * v.x + m[4] * v.y + m[7] * v.z,
            m[2] * v.x + m[5] * v.y + m[8] * v.z};
  }
};
// Vectors are columns, so (a * b).apply(v) applies b first and then a.
M3 operator*(const M3& a, const M3& b) {
  M3 out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += a.m[r * 3 + k] * b.m[k * 3 + c];
      out.m[r * 3 + c] = sum;
    }
  }
  return out;
}

// Rz(az) . Ry(ay) . Rx(ax), angles in degrees.
M3 rotation(double ax, double ay, double az) {
  const double rad = std::numbers::pi / 180.0;
  const double cx = std::cos(ax * rad), sx = std::sin(ax * rad);
  const double cy = std::cos(ay * rad), sy = std::sin(ay * rad);
  const double cz = std::cos(az * rad), sz = std::sin(az * rad);
  const M3 rx{{1, 0, 0, 0, cx, -sx, 0, sx, cx}};
  const M3 ry{{cy, 0, sy, 0, 1, 0, -sy, 0, cy}};
  const M3 rz{{cz, -sz, 0, sz, cz, 0, 0, 0, 1}};
  return rz * ry * rx;
}

// ---------------------------------------------------------------------------
// The environment

constexpr int ENV_ROWS = 48;
constexpr int ENV_COLUMNS = 96;

using Environment = std::vector<float>;  // rows x columns x 3

// Built on the first call and kept for the life of the program. Initialisation of a function-local
// static is thread-safe, and the table is read-only afterwards, so threads can share the reference
// without a lock.
const Environment& studio_environment() {
  static const Environment environment = [] {
    struct Panel {
      double cu, cv, su, sv;
      V3 colour;
    };
    // Centre (cu, cv) and extent (su, sv) are fractions of the table, with v = 0 straight up.
    // Colours are linear and may exceed 1; `shade` compresses them at the end.
    const Panel panels[] = {
        {0.18, 0.32, 0.075, 0.12, {2.8, 2.55, 2.25}},  {0.72, 0.39, 0.055, 0.16, {0.55, 0.78, 1.35}},
        {0.46, 0.18, 0.18, 0.035, {0.65, 0.58, 0.48}}, {0.27, 0.38, 0.06, 0.09, {2.35, 2.2, 2.05}},
        {0.96, 0.64, 0.1, 0.08, {0.9, 0.58, 0.34}},
    };
    Environment env(static_cast<std::size_t>(ENV_ROWS * ENV_COLUMNS * 3));
    for (int row = 0; row < ENV_ROWS; ++row) {
      const double v = (row + 0.5) / ENV_ROWS;
      const double horizon = std::exp(-std::pow((v - 0.53) / 0.16, 2.0));
      const double floor = unit_clamp((v - 0.52) / 0.48);
      for (int column = 0; column < ENV_COLUMNS; ++column) {
        const double u = (column + 0.5) / ENV_COLUMNS;
        V3 colour{0.055 + 0.14 * horizon + 0.08 * floor, 0.065 + 0.16 * horizon + 0.07 * floor,
                  0.085 + 0.21 * horizon + 0.055 * floor};
        for (const Panel& panel : panels) {
          // u runs around a circle, so the shorter way counts: from the panel at 0.96 to u = 0.02
          // the distance is 0.06, not 0.94, and its glow crosses the seam.
          const double du = std::min(std::abs(u - panel.cu), 1.0 - std::abs(u - panel.cu));
          // The fourth power gives a flat panel with a soft, quick edge: with v at the centre, the
          // weight is about 0.94 at half of su and 0.37 at su.
          const double weight = std::exp(-std::pow(du / panel.su, 4.0) - std::pow((v - panel.cv) / panel.sv, 4.0));
          colour = colour + panel.colour * weight;
        }
        float* texel = env.data() + (static_cast<std::size_t>(row) * ENV_COLUMNS + column) * 3;
        texel[0] = static_cast<float>(colour.x);
        texel[1] = static_cast<float>(colour.y);
        texel[2] = static_cast<float>(colour.z);
      }
    }
    return env;
  }();
  return environment;
}

// Looks a direction up by longitude (u) and angle from +y (v), blending the four surrounding
// texels. The direction need not be unit length.
V3 environment_at(const Environment& env, V3 direction) {
  const V3 d = normalized(direction);
  double u = std::atan2(d.z, d.x) / (2.0 * std::numbers::pi) + 0.5;
  // atan2 can return exactly pi, which gives u = 1; taking off the floor wraps that to 0.
  u -= std::floor(u);
  // Rounding can push a unit vector's y slightly past 1, where acos would return NaN.
  const double v = std::acos(std::clamp(d.y, -1.0, 1.0)) / std::numbers::pi;
  const double column = u * ENV_COLUMNS;
  const double row = std::clamp(v * (ENV_ROWS - 1), 0.0, static_cast<double>(ENV_ROWS - 1));
  const double column_floor = std::floor(column);
  const double row_floor = std::floor(row);
  const double fc = column - column_floor;
  const double fr = row - row_floor;
  // Columns wrap, so column 95 blends with column 0 and no seam shows. Rows do not wrap: r1 stops
  // at the last row, at the pole.
  const int c0 = static_cast<int>(column_floor) % ENV_COLUMNS;
  const int c1 = (c0 + 1) % ENV_COLUMNS;
  const int r0 = static_cast<int>(row_floor);
  const int r1 = std::min(r0 + 1, ENV_ROWS - 1);
  const auto texel = [&](int r, int c) {
    const float* t = env.data() + (static_cast<std::size_t>(r) * ENV_COLUMNS + c) * 3;
    return V3{t[0], t[1], t[2]};
  };
  const V3 top = texel(r0, c0) * (1.0 - fc) + texel(r0, c1) * fc;
  const V3 bottom = texel(r1, c0) * (1.0 - fc) + texel(r1, c1) * fc;
  return top * (1.0 - fr) + bottom * fr;
}

// ---------------------------------------------------------------------------
// Tracing

struct Hit {
  // Infinity marks a miss, so a miss loses each nearest-hit comparison and the renderer tests this
  // field for finiteness. On a hit the normal is a world-space unit vector, thickness is the ray's
  // path through the shape, and detail runs from 0 to 1.
  double distance = INF;
  V3 normal;
  double thickness = 0.0;
  double detail = 0.0;
};

// The matrix takes local axes to world axes and must be a pure rotation: the tracers use its
// transpose as the inverse and use local ray distances as world distances without rescaling.
struct Placed {
  M3 matrix;
  V3 centre;
};

V3 back_to_world(const Placed& placed, V3 local_normal) { return normalized(placed.matrix.apply(local_normal)); }

// Solves in local space, where the axis is y. Two side crossings and two cap crossings are
// collected as candidates; the nearest valid one is the hit, and the farthest gives the thickness.
Hit trace_cylinder(const Placed& placed, V3 origin, V3 direction, double radius, double half_height, bool rings) {
  const V3 o = placed.matrix.apply_transposed(origin - placed.centre);
  const V3 d = placed.matrix.apply_transposed(direction);
  struct Candidate {
    double t;
    bool valid;
    V3 normal;
    double detail;
  };
  // Value-initialised entries have valid = false, so a branch skipped below leaves candidates that
  // the selection ignores.
  std::array<Candidate, 4> candidates{};
  const double a = d.x * d.x + d.z * d.z;
  // A ray parallel to the axis has no quadratic to solve and can meet the caps alone.
  if (a > 1e-10) {
    const double b = 2.0 * (o.x * d.x + o.z * d.z);
    const double c = o.x * o.x + o.z * o.z - radius * radius;
    const double discriminant = b * b - 4.0 * a * c;
    // A negative discriminant means the ray passes beside the cylinder. Clamping it avoids a NaN
    // root, and the valid flag below still records the miss.
    const double root = std::sqrt(std::max(discriminant, 0.0));
    const double ts[2] = {(-b - root) / (2.0 * a), (-b + root) / (2.0 * a)};
    for (int k = 0; k < 2; ++k) {
      const V3 p = o + d * ts[k];
      // The small tolerance, like the 1.00001 on the caps, makes side and cap overlap at the rim,
      // so rounding leaves no pinholes between them.
      candidates[static_cast<std::size_t>(k)] = {ts[k], discriminant >= 0.0 && std::abs(p.y) <= half_height + 1e-5,
                                                 V3{p.x / radius, 0.0, p.z / radius}, 0.0};
    }
  }
  if (std::abs(d.y) > 1e-10) {
    const double planes[2] = {-half_height, half_height};
    for (int k = 0; k < 2; ++k) {
      const double t = (planes[k] - o.y) / d.y;
      const V3 p = o + d * t;
      const double rho = std::sqrt(p.x * p.x + p.z * p.z) / radius;
      double detail = 0.0;
      if (rings) {
        // Two soft rings around the cap centre: detail is about 0.9 at 0.76 of the radius, about
        // 0.55 at 0.34, and close to zero at the centre.
        detail = unit_clamp(0.9 * std::exp(-std::pow((rho - 0.76) / 0.045, 2.0)) +
                            0.55 * std::exp(-std::pow((rho - 0.34) / 0.038, 2.0)));
      }
      candidates[static_cast<std::size_t>(2 + k)] = {t, rho <= 1.00001, V3{0.0, k == 0 ? -1.0 : 1.0, 0.0}, detail};
    }
  }
  Hit hit;
  double farthest = -INF;
  const Candidate* nearest = nullptr;
  for (const Candidate& candidate : candidates) {
    // Drops crossings behind the ray's origin or practically on it.
    if (!candidate.valid || !std::isfinite(candidate.t) || candidate.t <= 1e-5) continue;
    farthest = std::max(farthest, candidate.t);
    if (nearest == nullptr || candidate.t < nearest->t) nearest = &candidate;
  }
  if (nearest == nullptr) return hit;
  hit.distance = nearest->t;
  hit.normal = back_to_world(placed, nearest->normal);
  // With a single valid crossing, nearest and farthest are the same and the thickness is 0.
  hit.thickness = std::max(0.0, farthest - nearest->t);
  hit.detail = nearest->detail;
  return hit;
}

// Slab method in local space: each axis gives the interval of distances at which the ray is
// between two opposite faces, and the ray is inside the cube where the three intervals overlap.
Hit trace_cube(const Placed& placed, V3 origin, V3 direction) {
  constexpr double half = 0.68;
  const V3 o = placed.matrix.apply_transposed(origin - placed.centre);
  const V3 d = placed.matrix.apply_transposed(direction);
  const double os[3] = {o.x, o.y, o.z};
  const double ds[3] = {d.x, d.y, d.z};
  double near[3];
  double far[3];
  for (int axis = 0; axis < 3; ++axis) {
    if (std::abs(ds[axis]) <= 1e-10) {
      // A ray parallel to this pair of faces misses if it starts outside them; otherwise the
      // infinite interval leaves the other axes to decide.
      if (std::abs(os[axis]) > half) return Hit{};
      near[axis] = -INF;
      far[axis] = INF;
    } else {
      const double t1 = (-half - os[axis]) / ds[axis];
      const double t2 = (half - os[axis]) / ds[axis];
      near[axis] = std::min(t1, t2);
      far[axis] = std::max(t1, t2);
    }
  }
  // The pair of faces entered last is the one where the ray enters the cube, so its axis gives
  // both the entry distance and the normal.
  int face = 0;
  for (int axis = 1; axis < 3; ++axis) {
    if (near[axis] > near[face]) face = axis;
  }
  const double entry = near[face];
  const double exit = std::min({far[0], far[1], far[2]});
  // Misses when the intervals do not overlap or the cube lies behind the origin. The negated form
  // also turns a NaN into a miss.
  if (!(exit >= std::max(entry, 0.0) && exit > 1e-5)) return Hit{};
  Hit hit;
  hit.distance = std::max(entry, 1e-5);
  double local[3] = {0.0, 0.0, 0.0};
  // The normal opposes the ray: travelling towards +x, the ray enters through the -x face.
  local[face] = ds[face] > 0.0 ? -1.0 : (ds[face] < 0.0 ? 1.0 : 0.0);
  hit.normal = back_to_world(placed, V3{local[0], local[1], local[2]});
  hit.thickness = std::max(0.0, exit - entry);
  const V3 p = o + d * hit.distance;
  // On a face the largest extent is 1, so the middle one tells how near the closest edge is. A hit
  // at (0.68, 0.6, 0.1) has a middle extent of 0.88 and a detail of about 0.58.
  std::array<double, 3> extents{std::abs(p.x) / half, std::abs(p.y) / half, std::abs(p.z) / half};
  std::sort(extents.begin(), extents.end());
  hit.detail = unit_clamp((extents[1] - 0.72) / 0.28);
  return hit;
}

struct Coin {
  V3 centre;
  V3 angles;
};
// Centres and angles (degrees about x, y, z) before the whole group is turned. The last two coins
// have a larger z, so they sit nearer the viewer.
constexpr Coin COINS[MATERIAL_COIN_COUNT] = {
    {{-0.55, 0.35, 0.10}, {67, -18, -24}}, {{0.00, 0.52, 0.02}, {80, 12, -5}},   {{0.55, 0.35, 0.08}, {72, -8, 20}},
    {{-0.28, -0.18, 0.20}, {77, 16, -12}}, {{0.30, -0.20, 0.26}, {62, -12, 12}},
};

// The placed shapes of one render.
struct Scene {
  // Expects a normalized name; a name other than "cube" or "coins" is traced as a cylinder,
  // matching the last branch of `scene_of`. Cube and cylinder use parts[0] alone, so parts must
  // not be empty for them.
  std::string shape;
  std::vector<Placed> parts;

  Hit trace(V3 origin, V3 direction) const {
    if (shape == "cube") return trace_cube(parts[0], origin, direction);
    if (shape == "coins") {
      Hit best;
      for (const Placed& coin : parts) {
        const Hit hit = trace_cylinder(coin, origin, direction, 0.4, 0.07, true);
        // Misses are infinitely far and never replace `best`, so a ray that meets no coin returns
        // a miss. Thickness is that of the nearest coin alone.
        if (hit.distance < best.distance) best = hit;
      }
      return best;
    }
    return trace_cylinder(parts[0], origin, direction, 0.7, 0.76, false);
  }
};

// The rotation setting turns the shape about y; for cylinder and coins it also adds a slight z
// tilt. At 18 degrees the cylinder's z angle is -6 + 1.44 = -4.56.
Scene scene_of(const MaterialSettings& settings) {
  const double theta = settings.rotation;
  Scene scene{settings.shape, {}};
  if (settings.shape == "cube") {
    scene.parts.push_back({rotation(-22, theta + 28, -4), {0, -0.02, 0}});
  } else if (settings.shape == "coins") {
    const M3 group = rotation(0, theta, 0.08 * theta);
    for (const Coin& coin : COINS) {
      // The coin's own turn comes first, then the group's. The group matrix also moves the centre,
      // so the coins turn about the origin as one rigid set.
      scene.parts.push_back({group * rotation(coin.angles.x, coin.angles.y, coin.angles.z), group.apply(coin.centre)});
    }
  } else {
    scene.parts.push_back({rotation(18, theta, -6 + 0.08 * theta), {0, -0.03, 0}});
  }
  return scene;
}

// ---------------------------------------------------------------------------
// Shading

double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Converting NaN or infinity to a byte is undefined, so such values are replaced before they reach
// the encoder.
double finite_channel(double value) {
  if (std::isnan(value)) return 0.0;
  if (value == INF) return 1.0;
  if (value == -INF) return 0.0;
  return value;
}

// Filled once before the rows start; `shade` is const, so the threads can share one shader. The
// glossiness here comes from the settings and is used instead of the material's own.
struct Shader {
  const Environment* env = nullptr;
  MaterialParameters material;
  double glossiness = 0.0;
  V3 base;  // linear
  V3 light;
  V3 half_vector;

  // Linear colour and alpha of a ray that hit.
  std::array<double, 4> shade(const Hit& hit) const {
    // Rays are parallel and travel along -z, so the direction to the viewer is the same for each
    // pixel. That is why one precomputed half vector is enough.
    const V3 n = hit.normal;
    const V3 view{0.0, 0.0, 1.0};
    const double nl = unit_clamp(dot(n, light));
    const double nv = unit_clamp(dot(n, view));
    const double nh = unit_clamp(dot(n, half_vector));
    const double roughness = 1.0 - glossiness;
    // Runs from 0.94 without detail to 1.08 at full detail. It affects the diffuse part only,
    // since the reflection below uses the plain base colour.
    const double detail_gain = 0.94 + 0.14 * hit.detail;
    const V3 albedo{unit_clamp(base.x * detail_gain), unit_clamp(base.y * detail_gain),
                    unit_clamp(base.z * detail_gain)};

    const V3 e_d = environment_at(*env, n);
    // Luminance of the surroundings in linear RGB: they brighten the diffuse part but do not tint
    // it.
    const double y_d = 0.2126 * e_d.x + 0.7152 * e_d.y + 0.0722 * e_d.z;
    const V3 diffuse =
        albedo * ((0.16 + 0.7 * nl + 0.18 * y_d) * material.diffuse_strength * (1.0 - 0.88 * material.metalness));

    const V3 reflected = n * (2.0 * nv) - view;
    const V3 e_r = environment_at(*env, reflected);
    // Reflectance seen head-on: a grey 3.5 percent for a non-metal, moving towards the base colour
    // as metalness rises. Schlick's approximation then raises it towards white at grazing angles.
    const V3 f0 = V3{1, 1, 1} * (0.035 * (1.0 - material.metalness)) + base * material.metalness;
    const double schlick = std::pow(1.0 - nv, 5.0);
    const V3 fresnel = f0 + (V3{1, 1, 1} - f0) * schlick;
    const double smooth = 1.0 - roughness;
    // Higher gloss means a narrower highlight. At glossiness 0.72 the exponent is about 96 here
    // and about 21 for the broad lobe below; at 0 they are 5 and 4.
    const double direct = std::pow(nh, 5.0 + 245.0 * smooth * smooth * smooth);
    const double broad = std::pow(nh, 4.0 + 24.0 * smooth);
    const double gain = material.specular_strength * (0.08 + 1.36 * glossiness);
    const double lobes = 2.35 * direct + 0.24 * broad;
    const V3 specular =
        fresnel * (e_r * (0.38 + 0.9 * glossiness) + V3{lobes, lobes, lobes}) * (gain * (1.0 - 0.42 * roughness));

    V3 colour = diffuse + specular;
    double alpha = material.opacity;
    if (material.transmission > 0.0) {
      // Looks up what lies behind the shape, bent a little by the normal. The light is tinted by
      // the base colour and reduced by the share already reflected.
      const V3 e_t = environment_at(*env, V3{-0.24 * n.x, -0.24 * n.y, -1.0});
      const V3 tint = V3{0.32, 0.32, 0.32} + base * 0.68;
      colour = colour + e_t * tint * (V3{1, 1, 1} - fresnel) * material.transmission;
      // Grazing angles and longer paths look denser. With opacity 0.34, nv 0.5 and thickness 0.7
      // this gives 0.34 + 0.075 + 0.09 = 0.505; the limits keep the shape visible yet see-through.
      alpha = std::clamp(material.opacity + 0.3 * (1.0 - nv) * (1.0 - nv) + 0.18 * unit_clamp(hit.thickness / 1.4),
                         0.18, 0.82);
    }
    // Rolls bright values off: 1.0 becomes about 0.90, and the result is cut at 1 from about 1.14
    // upwards.
    const auto compress = [](double c) { return unit_clamp(c * 1.12 / (1.0 + 0.24 * c)); };
    return {finite_channel(compress(colour.x)), finite_channel(compress(colour.y)), finite_channel(compress(colour.z)),
            finite_channel(alpha)};
  }
};

// Takes a linear value to an sRGB byte; 0.5 becomes 188.
std::uint8_t encode_srgb(double c) {
  c = std::max(c, 0.0);
  const double encoded = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(core::round_half_even(unit_clamp(encoded) * 255.0));
}

// Gives no value for an absent member, unreadable text, a non-finite number or another JSON type,
// so the caller's default applies.
std::optional<double> finite_setting(const core::Json* value) {
  if (value == nullptr) return std::nullopt;
  double number = 0.0;
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_string()) {
    const std::optional<double> parsed = core::float_from_text(value->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    number = *parsed;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// A null member, by reference: members are never copied, however deep.
const core::Json& empty_text() {
  static const core::Json null_value;
  return null_value;
}

// Strips before replacing, so outer spaces do not turn into hyphens. " Five Coins " becomes
// "five-coins" and then "coins".
std::string normalized_name(const core::Json& value) {
  std::string text = core::to_lower(core::strip_text(internal::value_text(value)));
  std::replace(text.begin(), text.end(), '_', '-');
  std::replace(text.begin(), text.end(), ' ', '-');
  if (text == "five-coins" || text == "5-coins") return "coins";
  return text;
}

template <std::size_t N>
std::string one_of(const std::string& name, const std::array<std::string_view, N>& names, std::string_view fallback) {
  return std::find(names.begin(), names.end(), name) != names.end() ? name : std::string(fallback);
}

}  // namespace

// Matches lower-case names exactly, and an unknown name gets the metallic set. The references stay
// valid for the life of the program.
const MaterialParameters& material_parameters(std::string_view material) noexcept {
  static const MaterialParameters metallic{"Metallic", 0.72, 0.34, 1.46, 0.92, 0.0, 1.0};
  static const MaterialParameters plastic{"Plastic", 0.58, 0.88, 0.92, 0.0, 0.0, 1.0};
  static const MaterialParameters glass{"Glass", 0.86, 0.12, 1.58, 0.0, 0.88, 0.34};
  static const MaterialParameters rubber{"Rubber", 0.16, 0.98, 0.18, 0.0, 0.0, 1.0};
  if (material == "plastic") return plastic;
  if (material == "glass") return glass;
  if (material == "rubber") return rubber;
  return metallic;
}

// Writes the same keys that `normalize_material_settings_record` reads, so the result can be
// passed back in.
core::Json MaterialSettings::to_json() const {
  core::Json out = core::Json::object();
  out["shape"] = shape;
  out["material"] = material;
  out["glossiness"] = glossiness;
  out["rotation"] = rotation;
  return out;
}

// A value that is no object counts as an empty record, and each unusable member falls back to its
// own default. The material is settled before the glossiness, whose default depends on it.
MaterialSettings normalize_material_settings_record(const core::Json& value) {
  static const core::Json empty = core::Json::object();
  const core::Json& record = value.is_object() ? value : empty;
  const core::Json* material = core::find_member(record, "material");
  // The second key is read only when "material" is absent; an unknown name under "material" gives
  // metallic without trying it.
  if (material == nullptr) material = core::find_member(record, "material_preset");
  const core::Json* shape = core::find_member(record, "shape");
  MaterialSettings settings;
  settings.material =
      one_of(normalized_name(material != nullptr ? *material : empty_text()), MATERIAL_PRESETS, "metallic");
  settings.shape = one_of(normalized_name(shape != nullptr ? *shape : empty_text()), MATERIAL_SHAPES, "cylinder");
  const double glossiness = finite_setting(core::find_member(record, "glossiness"))
                                .value_or(material_parameters(settings.material).glossiness);
  // Clamped, then rounded to hundredths: 0.726 becomes 0.73.
  settings.glossiness = std::floor(std::clamp(glossiness, 0.0, 1.0) * 100.0 + 0.5) / 100.0;
  const double rotation_degrees = finite_setting(core::find_member(record, "rotation")).value_or(18.0);
  // Rounded to tenths with halves going up, for negative angles too: -12.25 becomes -12.2.
  settings.rotation = std::floor(std::clamp(rotation_degrees, -180.0, 180.0) * 10.0 + 0.5) / 10.0;
  return settings;
}

MaterialSettings normalize_material_settings_record() { return MaterialSettings{}; }

// Each glossiness repeats the first number of its material in `material_parameters`; nothing links
// the two, so change them together.
std::vector<MaterialSettings> material_preset_records() {
  return {{"cylinder", "metallic", 0.72, 18.0},
          {"cube", "plastic", 0.58, 24.0},
          {"cylinder", "glass", 0.86, 18.0},
          {"coins", "rubber", 0.16, -12.0}};
}

// Leading # signs are dropped, three digits are doubled ("#1af" becomes "#11AAFF"), and other
// lengths or non-hex characters give the default. The renderer reads its channels from this
// "#RRGGBB" form.
std::string normalize_base_color(const core::Json& value) {
  std::string text = core::strip_text(internal::value_text(value));
  const std::size_t first = text.find_first_not_of('#');
  text = first == std::string::npos ? std::string() : text.substr(first);
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (text.size() == 3 && std::all_of(text.begin(), text.end(), hex)) {
    text = std::string{text[0], text[0], text[1], text[1], text[2], text[2]};
  }
  if (text.size() != 6 || !std::all_of(text.begin(), text.end(), hex)) return std::string(DEFAULT_BASE_COLOR);
  return "#" + core::ascii_upper(text);
}

std::vector<float> sample_studio_environment(std::span<const double> directions, std::span<const std::int64_t> shape) {
  std::int64_t count = 1;
  for (std::int64_t extent : shape) count *= std::max<std::int64_t>(extent, 0);
  // The extents must multiply to the number of values given and end in 3. A negative extent counts
  // as 0, so it can match only empty input.
  if (shape.empty() || shape.back() != 3 || static_cast<std::size_t>(count) != directions.size()) {
    throw ValueError("Studio environment directions must end in three channels");
  }
  const Environment& env = studio_environment();
  std::vector<float> out(directions.size());
  for (std::size_t i = 0; i + 2 < directions.size(); i += 3) {
    const V3 colour = environment_at(env, V3{directions[i], directions[i + 1], directions[i + 2]});
    out[i] = static_cast<float>(colour.x);
    out[i + 1] = static_cast<float>(colour.y);
    out[i + 2] = static_cast<float>(colour.z);
  }
  return out;
}

std::vector<std::uint8_t> render_material_swatch_rgba(const core::Json& settings_value, const core::Json& base_color,
                                                      std::int64_t size, std::int64_t supersample,
                                                      std::size_t threads) {
  const MaterialSettings settings = normalize_material_settings_record(settings_value);
  const std::string colour = normalize_base_color(base_color);
  if (size < MIN_RENDER_EDGE || size > MAX_RENDER_EDGE) {
    throw ValueError("Material swatch size must be between " + std::to_string(MIN_RENDER_EDGE) + " and " +
                     std::to_string(MAX_RENDER_EDGE));
  }
  if (supersample != 1 && supersample != 2) throw ValueError("Material swatch supersample must be 1 or 2");

  Shader shader;
  // Fetched here, before the rows start, so the table is already built when the workers read it.
  shader.env = &studio_environment();
  shader.material = material_parameters(settings.material);
  shader.glossiness = settings.glossiness;
  // Two hex digits starting at `at`: "C0" gives 192 / 255, about 0.753. Offset 0 holds the #.
  const auto channel = [&](std::size_t at) { return std::stoi(colour.substr(at, 2), nullptr, 16) / 255.0; };
  shader.base = V3{srgb_to_linear(channel(1)), srgb_to_linear(channel(3)), srgb_to_linear(channel(5))};
  shader.light = normalized(V3{-0.42, 0.58, 0.69});
  shader.half_vector = normalized(shader.light + V3{0.0, 0.0, 1.0});
  const Scene scene = scene_of(settings);

  const auto edge = static_cast<std::size_t>(size);
  const auto ss = static_cast<std::size_t>(supersample);
  const std::size_t rays = edge * ss;
  std::vector<std::uint8_t> out(edge * edge * 4);
  // One output row per item: its supersampled rays are traced, shaded,
  // averaged premultiplied and encoded by the thread that owns the row.
  const auto row_work = [&](std::size_t y) {
    std::vector<std::array<double, 4>> shaded(rays * ss);
    for (std::size_t sy = 0; sy < ss; ++sy) {
      const std::size_t j = y * ss + sy;
      // Pixel centres span -1.42 to 1.42 and row 0 is the top, hence the flip. With 100 rays the
      // first lies at 0.99 * 1.42, about 1.406.
      const double oy = (1.0 - (static_cast<double>(j) + 0.5) / static_cast<double>(rays) * 2.0) * 1.42;
      for (std::size_t i = 0; i < rays; ++i) {
        const double ox = ((static_cast<double>(i) + 0.5) / static_cast<double>(rays) * 2.0 - 1.0) * 1.42;
        // Parallel rays from z = 4. The shapes stay within about 1.2 of the origin, so a ray
        // starts outside them and they fit in the frame.
        const Hit hit = scene.trace(V3{ox, oy, 4.0}, V3{0.0, 0.0, -1.0});
        shaded[sy * rays + i] = std::isfinite(hit.distance) ? shader.shade(hit) : std::array<double, 4>{0, 0, 0, 0};
      }
    }
    std::uint8_t* target = out.data() + y * edge * 4;
    for (std::size_t x = 0; x < edge; ++x) {
      std::array<double, 4> pixel{0, 0, 0, 0};
      if (ss == 1) {
        pixel = shaded[x];
      } else {
        for (std::size_t sy = 0; sy < 2; ++sy) {
          for (std::size_t sx = 0; sx < 2; ++sx) {
            const auto& s = shaded[sy * rays + 2 * x + sx];
            // Weighted by alpha so that misses do not darken the outline. Two hits of colour 0.8
            // and alpha 1 with two misses average to 0.4 and alpha 0.5; dividing restores 0.8.
            for (int c = 0; c < 3; ++c) pixel[static_cast<std::size_t>(c)] += s[static_cast<std::size_t>(c)] * s[3];
            pixel[3] += s[3];
          }
        }
        for (double& value : pixel) value /= 4.0;
        for (int c = 0; c < 3; ++c) {
          pixel[static_cast<std::size_t>(c)] = pixel[3] > 1e-8 ? pixel[static_cast<std::size_t>(c)] / pixel[3] : 0.0;
        }
      }
      const auto alpha = static_cast<std::uint8_t>(core::round_half_even(unit_clamp(pixel[3]) * 255.0));
      std::uint8_t* p = target + 4 * x;
      // A pixel whose alpha rounds to 0 gets zero colour too.
      for (int c = 0; c < 3; ++c) p[c] = alpha == 0 ? 0 : encode_srgb(pixel[static_cast<std::size_t>(c)]);
      p[3] = alpha;
    }
  };
  // hardware_concurrency may return 0 when the count is unknown; at least one worker is still
  // used.
  const std::size_t workers = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
  core::run_items(edge, workers, row_work);
  return out;
}

// A null settings value is no object, so the material, shape, glossiness and rotation all take
// their defaults.
std::vector<std::uint8_t> render_material_swatch_rgba() {
  return render_material_swatch_rgba(core::Json(), core::Json(DEFAULT_BASE_COLOR));
}

}  // namespace tessary::creative
