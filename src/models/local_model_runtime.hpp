// local_model_runtime.hpp — the local neural models, run on this computer:
// subject masks (BiRefNet), relative depth (Depth Anything V2) and line art.
//
// `LocalModelRuntime` is the `LocalImageModels` the launcher hands the image
// nodes. Each model's pinned files (model_pins.hpp) are fetched from the
// model hub on first use into the hub cache of the models folder
// (model_hub.hpp), checked against their pins, loaded strictly into the
// network and kept for the life of the runtime; there is no eviction. The
// upscale calls run the Upscayl engine, as every implementation's do.
//
// The YuNet face model comes the same way when the application carries no
// copy of its own: `face_model` answers the packaged file when present,
// else the pinned file fetched once from its repository's large-file host
// into the same cache and checked like the others.
//
// A first download stops when the caller's cancellation check throws; the
// partial file is removed, nothing is cached, and the next call downloads
// again. A caller waiting while another loads the same model asks its own
// check as it waits, so a second job queued behind a long first download
// can be cancelled too.
//
// Locks: a short lock guards the maps of loaded models, and each model has
// a load lock of its own, held while that one model downloads and loads, so
// two callers of one model download it once and a download never blocks a
// model already loaded. Inference runs outside these locks: the networks
// are only read, so several item threads share one; the passes themselves
// take turns, one at a time in the process, each on all its threads.
//
// Threads: the first runtime of the process to load a network chooses them
// for the process (inference_threads.hpp): `intra_op_threads` for libtorch's
// team, 0 for libtorch's default of one per physical core; OpenBLAS runs each
// product on its calling thread.
//
// libtorch: the networks run in a module opened by the first load, before
// any download (models/internal/network_module.hpp); until then the process
// has not loaded libtorch. Without the module each load throws
// `RuntimeError` with the reason, and nothing is fetched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/local_image_models.hpp"
#include "models/model_pins.hpp"
#include "models/model_progress.hpp"
#include "net/endpoints.hpp"

namespace tessary::net {
class HttpClient;
}  // namespace tessary::net

namespace tessary::models {

struct LocalModelRuntimeOptions {
  // The application's model folder; the hub cache is its huggingface/hub.
  std::filesystem::path models_root;
  ModelPins pins;
  // Where the hub is; the client is built from it unless one is given.
  net::Endpoints endpoints = net::Endpoints::compiled_in();
  std::shared_ptr<const net::HttpClient> client = nullptr;
  MonotonicClock clock = {};
  int intra_op_threads = 0;
  // The free memory the line-art guard checks against; absent: the system's.
  std::optional<std::uint64_t> available_memory_bytes = std::nullopt;
  // The face model the application carries; empty: `MODEL_PATH()`.
  std::filesystem::path packaged_face_model = {};
};

// The model's size (width, height) for line art of a width x height image:
// the long side bounded to clamp(resolution, 512, 1024) (0: 1024), each side
// a multiple of 64 (halves to even) and at least 64.
std::pair<int, int> bounded_lineart_size(int width, int height, int resolution = 1024) noexcept;

class LocalModelRuntime final : public LocalImageModels {
 public:
  explicit LocalModelRuntime(LocalModelRuntimeOptions options);
  ~LocalModelRuntime() override;
  LocalModelRuntime(const LocalModelRuntime&) = delete;
  LocalModelRuntime& operator=(const LocalModelRuntime&) = delete;

  // "cpu": the libtorch of this build computes on the processor.
  static std::string device_name();

  // The model's load, for callers that prepare a model before use; each
  // returns once the model is loaded (at once when it already was).
  void load_subject(SubjectQuality quality, const ModelProgressSink& progress = {},
                    const CancellationCheck& check_cancelled = {}) const;
  void load_depth(DepthModelSize size, const ModelProgressSink& progress = {},
                  const CancellationCheck& check_cancelled = {}) const;
  void load_lineart(const ModelProgressSink& progress = {}, const CancellationCheck& check_cancelled = {}) const;

  // The YuNet face model's file, fetched and checked on the first call that
  // needs it (the packaged copy, when present, is used as it is).
  std::filesystem::path face_model(const ModelProgressSink& progress = {},
                                   const CancellationCheck& check_cancelled = {}) const;
  bool subject_loaded(SubjectQuality quality) const;
  bool depth_loaded(DepthModelSize size) const;
  bool lineart_loaded() const;

  // The three operations with the full progress record.
  cv::Mat subject_mask_with(const cv::Mat& bgr, const ModelProgressSink& progress, SubjectQuality quality,
                            const CancellationCheck& check_cancelled = {}) const;
  cv::Mat depth_map_with(const cv::Mat& bgr, const ModelProgressSink& progress, DepthModelSize size, int resolution,
                         const CancellationCheck& check_cancelled = {}) const;
  cv::Mat lineart_map_with(const cv::Mat& bgr, const ModelProgressSink& progress, int resolution,
                           const CancellationCheck& check_cancelled = {}) const;

 protected:
  cv::Mat subject_mask_impl(const cv::Mat& bgr, const ModelProgress& progress, SubjectQuality quality,
                            const CancellationCheck& check_cancelled) const override;
  cv::Mat depth_map_impl(const cv::Mat& bgr, const ModelProgress& progress, DepthModelSize size, int resolution,
                         const CancellationCheck& check_cancelled) const override;
  cv::Mat lineart_map_impl(const cv::Mat& bgr, const ModelProgress& progress, int resolution,
                           const CancellationCheck& check_cancelled) const override;
  std::filesystem::path face_model_impl(const CancellationCheck& check_cancelled) const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessary::models
