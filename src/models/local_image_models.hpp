// local_image_models.hpp — the local models the image nodes call: subject
// masks, depth maps, line art and the Local Upscale engine.
//
// The mask and upscale nodes never load a network or start an engine
// themselves; they call one `LocalImageModels` handed to the catalogue when
// the registry is built (`CatalogueOptions::local_models`). The neural model
// runtime and the engine runner implement it; until they are part of the
// build, `UnavailableLocalImageModels` answers every call by failing the item
// with the sentence a missing model gives, so a node never stores an invented
// mask or picture. Tests hand the nodes doubles.
//
// Each call goes through a non-virtual front door that checks the image it is
// given (a programmer error when it is not 8-bit BGR) and the answer it gets
// back (a RuntimeError when a model answers with the wrong size or type),
// then calls the implementation's `_impl`.
//
// Implementations keep their loaded models for the life of the process and
// must be safe to call from several item threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tessary::settings {
class TessaryConfig;
}  // namespace tessary::settings

namespace tessary::models {

// Receives (completed, total, message) while a model works.
using ModelProgress = std::function<void(std::int64_t completed, std::int64_t total, const std::string& message)>;
// Raises the run's cancellation error once the run was cancelled.
using CancellationCheck = std::function<void()>;

// The subject-mask network's capacity.
enum class SubjectQuality {
  fast,   // the light network at 1024
  high,   // the full network at 1024
  ultra,  // the high-resolution network at 2048
};
// "fast", "high" or "ultra"; anything else reads as `fallback`.
SubjectQuality subject_quality_from_text(std::string_view text, SubjectQuality fallback);
std::string_view subject_quality_text(SubjectQuality quality) noexcept;

// The depth network's size.
enum class DepthModelSize {
  small,  // fastest
  base,
  large,  // finest structure, slowest
};
// "small", "base" or "large"; anything else reads as small.
DepthModelSize depth_model_size_from_text(std::string_view text) noexcept;
std::string_view depth_model_size_text(DepthModelSize size) noexcept;

// Where an Upscayl installation was found; absent parts were not found.
struct UpscaylLocation {
  std::optional<std::filesystem::path> engine;
  std::optional<std::filesystem::path> models_dir;
};

// The engine and models one upscale uses.
struct UpscaylSetup {
  std::optional<std::filesystem::path> engine;
  std::optional<std::filesystem::path> models_dir;
  std::vector<std::string> models;
};

// One engine run.
struct UpscaleRequest {
  const cv::Mat& bgr;  // 8-bit BGR
  std::string model;
  int scale = 2;
  std::optional<std::filesystem::path> engine;
  std::optional<std::filesystem::path> models_dir;
  // Called about every 0.05 s while the engine runs; its error stops the
  // engine and propagates.
  CancellationCheck check_cancelled = {};
};

// The message of an upscale without an engine.
inline constexpr std::string_view UPSCAYL_BINARY_MISSING_MESSAGE =
    "Upscayl binary not found. Set its path in Settings.";

class LocalImageModels {
 public:
  virtual ~LocalImageModels() = default;

  // `check_cancelled` is asked while a model downloads on first use; what
  // it throws stops the download and propagates.
  //
  // The soft subject probability, CV_32FC1 in 0..1 at the image's size.
  cv::Mat subject_mask(const cv::Mat& bgr, const ModelProgress& progress, SubjectQuality quality,
                       const CancellationCheck& check_cancelled = {}) const;
  // The relative depth, CV_8UC1 at the image's size. `resolution` 0 is the
  // model's native square.
  cv::Mat depth_map(const cv::Mat& bgr, const ModelProgress& progress, DepthModelSize size, int resolution,
                    const CancellationCheck& check_cancelled = {}) const;
  // White lines on black, CV_8UC1 at the image's size; `resolution` bounded
  // to 512..1024.
  cv::Mat lineart_map(const cv::Mat& bgr, const ModelProgress& progress, int resolution,
                      const CancellationCheck& check_cancelled = {}) const;
  // The installed engine and models folder, found without running anything.
  UpscaylLocation find_upscayl() const { return find_upscayl_impl(); }
  // The engine, models folder and model names one upscale of `model` uses:
  // the settings first, then the discovered installation.
  UpscaylSetup resolve_setup(const settings::TessaryConfig& config, const std::filesystem::path& model_root,
                             const std::string& model) const {
    return resolve_setup_impl(config, model_root, model);
  }
  // The enlarged 8-bit BGR image, `scale` times the input on each side.
  cv::Mat upscale(const UpscaleRequest& request) const;
  // The file of the pinned YuNet face model (face_detection.hpp), fetched on
  // the first call that needs it. RuntimeError with the reason when this
  // build has no face model.
  std::filesystem::path face_model(const CancellationCheck& check_cancelled = {}) const {
    return face_model_impl(check_cancelled);
  }

 protected:
  virtual cv::Mat subject_mask_impl(const cv::Mat& bgr, const ModelProgress& progress, SubjectQuality quality,
                                    const CancellationCheck& check_cancelled) const = 0;
  virtual cv::Mat depth_map_impl(const cv::Mat& bgr, const ModelProgress& progress, DepthModelSize size, int resolution,
                                 const CancellationCheck& check_cancelled) const = 0;
  virtual cv::Mat lineart_map_impl(const cv::Mat& bgr, const ModelProgress& progress, int resolution,
                                   const CancellationCheck& check_cancelled) const = 0;
  // The Upscayl engine is an outside program, the same whichever networks
  // an implementation loads: these default to the engine runner
  // (upscale_engine.hpp, upscale_distribution.hpp); doubles replace them.
  virtual UpscaylLocation find_upscayl_impl() const;
  virtual UpscaylSetup resolve_setup_impl(const settings::TessaryConfig& config,
                                          const std::filesystem::path& model_root, const std::string& model) const;
  virtual cv::Mat upscale_impl(const UpscaleRequest& request) const;
  // Defaults to RuntimeError "The local face model is not available in this
  // build."
  virtual std::filesystem::path face_model_impl(const CancellationCheck& check_cancelled) const;
};

// The models of a build without the local model runtime: every network call
// fails with RuntimeError "The local <what> model is not available in this
// build."; the Upscayl engine, an outside program, runs as it does anywhere.
class UnavailableLocalImageModels : public LocalImageModels {
 protected:
  cv::Mat subject_mask_impl(const cv::Mat& bgr, const ModelProgress& progress, SubjectQuality quality,
                            const CancellationCheck& check_cancelled) const override;
  cv::Mat depth_map_impl(const cv::Mat& bgr, const ModelProgress& progress, DepthModelSize size, int resolution,
                         const CancellationCheck& check_cancelled) const override;
  cv::Mat lineart_map_impl(const cv::Mat& bgr, const ModelProgress& progress, int resolution,
                           const CancellationCheck& check_cancelled) const override;
};

}  // namespace tessary::models
