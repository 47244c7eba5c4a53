// solid_color_match.hpp — recolouring a diffuse material to one solid target
// colour while keeping its illumination.
//
// Lightness and chroma are moved by the difference between the target and the
// material's base colour in CIELAB rather than flattened, so shadows,
// gradients and reflections survive; highlights of a dielectric material keep
// their neutral illumination while a metallic one's take the target colour.
// The material is the whole image, or the pixels near a picked source colour
// (perceptual_color.hpp), optionally limited by an outside mask.
//
// Pure function; any thread may call it.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

// Which pixels are the material.
enum class MaterialSelection {
  // Every pixel; the base colour is the image's mean colour.
  whole_image,
  // The soft selection of the pixels near the source colour, which is then
  // also the base colour; a source colour is required.
  near_source_color,
};

struct SolidColorOptions {
  MaterialSelection selection = MaterialSelection::whole_image;
  // The picked source material colour (B, G, R levels).
  std::optional<cv::Vec3b> source_bgr = std::nullopt;
  // The CIE76 tolerance and softness of the source-colour selection.
  double tolerance = 10.0;
  double softness = 4.0;
  // A plane (CV_32FC1, resized bilinearly when of another size, clamped to
  // 0..1) multiplied into the selection; empty for none.
  cv::Mat external_mask = cv::Mat();
  // The share of the recoloured pixels, clamped to 0..1.
  double strength = 1.0;
  // "auto", "dielectric" or "metallic", in any case; empty means "auto".
  // Anything else fails with "Material Response must be Auto, Dielectric, or
  // Metallic.". Auto calls a material metallic when the chroma of its
  // brightest tenth is at least 0.55 of the base colour's.
  std::string material_response = "auto";
  // Target adjustments: brightness in percent of full scale, hue shift in
  // degrees, saturation change in percent.
  double color_brightness = 0.0;
  double hue_shift = 0.0;
  double saturation_adjustment = 0.0;
  // Tonal changes of the result's lightness: shadows lowered and highlights
  // raised by a quarter of these amounts, exposure in eighths of the range.
  double shadow_amount = 0.0;
  double highlight_amount = 0.0;
  double exposure = 0.0;
  // Dielectric highlights: where (lightness above the base's, clamped to
  // -20..60), over what range of lightness (8..80) and how much (0..100 %)
  // their own colour is kept.
  double dielectric_highlight_start = 12.0;
  double dielectric_highlight_range = 23.0;
  double dielectric_highlight_preservation = 100.0;
};

struct SolidColorMatch {
  // The recoloured image, CV_8UC3; pixels outside the selection are the
  // source's exactly.
  cv::Mat image;
  // The effective selection, CV_32FC1 in 0..1.
  cv::Mat selection;
  // CIE76 and CIEDE2000 differences between the selection-weighted mean
  // CIELAB of the result and the target's; both 0 for an empty selection.
  double delta_e = 0.0;
  double delta_e_2000 = 0.0;
};

// Recolours `image` (CV_8UC3, or CV_32FC3 levels clamped and truncated to 8
// bits) toward `target_bgr`. ValueError "Source Color is required when
// material selection is enabled." when selecting by source colour without
// one, the material-response message above, or for wrong array types.
SolidColorMatch solid_color_match(const cv::Mat& image, const cv::Vec3b& target_bgr,
                                  const SolidColorOptions& options = {});

}  // namespace tessary::imaging
