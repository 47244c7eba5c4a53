/*
 * Turns a BGR picture into a subject mask, a depth map or line art, and finds the face model's
 * file. An operation first asks `State` for its model, which comes from a table or goes through
 * `load_once`: open the network module, fetch and check the pinned files, build the network. It
 * then resizes and scales the picture to the network's input, runs the network outside the cache
 * and load locks, and brings the answer back to the picture's size. The loaded models in `State`
 * are what calls share; pictures and intermediate planes are local to each call.
 */
#include "models/local_model_runtime.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/numeric_rules.hpp"
#include "models/depth_processor.hpp"
#include "models/face_detection.hpp"
#include "models/inference_threads.hpp"
#include "models/internal/network_module.hpp"
#include "models/local_model_storage.hpp"
#include "models/model_hub.hpp"
#include "net/http_client.hpp"

namespace tessary::models {

namespace fs = std::filesystem;

namespace {

// In red, green, blue order and for values already divided by 255, so the picture must be
// converted from BGR before these are applied.
constexpr std::array<double, 3> IMAGE_NET_MEAN{0.485, 0.456, 0.406};
constexpr std::array<double, 3> IMAGE_NET_STD{0.229, 0.224, 0.225};
// How often a caller waiting for another caller's load of the same model
// asks whether its job was cancelled.
constexpr std::chrono::milliseconds LOAD_WAIT_SLICE{50};

// The enumerator's value is the position in the model tables, the load locks and the pins alike:
// fast is 0, high 1, ultra 2. Reordering the enum without the pins would load another model under
// the same name.
std::size_t index_of(SubjectQuality quality) { return static_cast<std::size_t>(quality); }
std::size_t index_of(DepthModelSize size) { return static_cast<std::size_t>(size); }

// Changes the first byte only, and only as ASCII: "high" becomes "High". Empty text stays empty.
std::string capitalised(std::string_view text) {
  std::string out(text);
  if (!out.empty()) out[0] = core::ascii_upper(out[0]);
  return out;
}

std::string device_label() {
  std::string device = LocalModelRuntime::device_name();
  for (char& c : device) c = core::ascii_upper(c);
  return device;
}

// The networks' module, its threads chosen for the process on first use.
const LocalNetworkModule& configured_module(int intra_op_threads) {
  const LocalNetworkModule& module = network_module();
  // Reached by each load that finds no cached model; once the process has its thread count, later
  // calls do not choose it again.
  configure_inference_threads(intra_op_threads);
  return module;
}

}  // namespace

// The runtime's methods are const yet fill these tables: constness stops at the `unique_ptr`, so
// the locks here, not const, are what make concurrent calls correct.
struct LocalModelRuntime::State {
  // Nested here rather than file-local: in a unity batch GCC flags a member
  // whose type is in the anonymous namespace (-Wsubobject-linkage).
  struct LoadedDepth {
    // The processor is read from the same snapshot as the network, and the two share one table
    // slot so that a caller cannot get one without the other.
    DepthProcessor processor;
    std::unique_ptr<LocalNetwork> network;
  };

  // Must stay declared before `hub`: members are initialised in declaration order, and the hub's
  // initialiser reads these options.
  LocalModelRuntimeOptions options;
  ModelHub hub;

  // The short lock: only the three tables below.
  mutable std::mutex cache_lock;
  // Null until loaded. `load_once` sets a slot once and nothing clears it, so a slot seen filled
  // stays filled for the runtime's life.
  std::array<std::shared_ptr<LocalNetwork>, 3> subject;
  std::array<std::shared_ptr<LoadedDepth>, 3> depth;
  std::shared_ptr<LocalNetwork> lineart;

  // One load lock per model, timed: a caller waiting for another's load
  // asks its own cancellation check between tries.
  mutable std::array<std::timed_mutex, 3> subject_load;
  mutable std::array<std::timed_mutex, 3> depth_load;
  mutable std::timed_mutex lineart_load;
  // The face model's checked path, once known.
  std::shared_ptr<fs::path> face;
  // Held while the face file is looked for or fetched. The `face` slot itself is read and written
  // under `cache_lock`, like the model tables.
  mutable std::timed_mutex face_load;

  // The hub is built from `options`, not from `given`, which has been moved from by then.
  explicit State(LocalModelRuntimeOptions given)
      : options(std::move(given)),
        hub(ModelHubOptions{.hub_folder = hub_cache_folder(options.models_root),
                            .client = options.client ? options.client : model_hub_http_client(options.endpoints),
                            .clock = options.clock}) {}

  // The pinned snapshot of `pin`, present and checked: files this call
  // fetched were checked as they arrived, the others are hashed now.
  fs::path checked_snapshot(const ModelPin& pin, const ModelProgressSink& progress,
                            const CancellationCheck& check_cancelled) const {
    const ModelSnapshot snapshot = hub.snapshot(pin, progress, check_cancelled);
    for (const auto& file : pin.files) {
      // Costs a full read of each file found in the cache, but only when a model is loaded, not on
      // later calls that find it in its slot.
      if (!snapshot.verified.contains(file.name)) verify_pinned_file(snapshot.folder, file);
    }
    return snapshot.folder;
  }

  // The networks' module, opened by the first load that needs it, before
  // any download: without it no file is worth fetching.
  const LocalNetworkModule& module() const { return configured_module(options.intra_op_threads); }

  // The model in `slot`, loaded by `load` under the model's load lock unless
  // another caller did it first. Waiting for that lock (another job's
  // download may take minutes) is cancellable: the wait asks
  // `check_cancelled` every LOAD_WAIT_SLICE, and what it throws ends the
  // wait and reaches the caller.
  template <typename Loaded, typename Load>
  std::shared_ptr<Loaded> load_once(std::shared_ptr<Loaded>& slot, std::timed_mutex& load_lock,
                                    const CancellationCheck& check_cancelled, Load&& load) {
    {
      // The quick path for a loaded model: it takes only the short lock, so a download of another
      // model cannot hold it up, and it asks no cancellation check.
      std::lock_guard guard(cache_lock);
      if (slot) return slot;
    }
    // The load lock is taken before `cache_lock`, never while holding it; the reverse order could
    // deadlock. It is deferred so the wait below can be cut into timed tries. If the check throws
    // during the wait, the lock is not owned and nothing needs undoing.
    std::unique_lock loading(load_lock, std::defer_lock);
    while (!loading.try_lock_for(LOAD_WAIT_SLICE)) {
      if (check_cancelled) check_cancelled();
    }
    {
      // Looks again, because the caller that held the load lock may have filled the slot
      // meanwhile; without this each waiter would load the model a second time. The inner block
      // drops `cache_lock` before the long load begins.
      std::lock_guard guard(cache_lock);
      if (slot) return slot;
    }
    // When `load` throws, the slot stays empty and the load lock is released on the way out, so
    // the next waiter makes its own attempt.
    std::shared_ptr<Loaded> loaded = load();
    std::lock_guard guard(cache_lock);
    slot = loaded;
    return loaded;
  }

  std::shared_ptr<LocalNetwork> load_subject(SubjectQuality quality, const ModelProgressSink& progress,
                                             const CancellationCheck& check_cancelled) {
    // A reference into `options`, which lives as long as the state; the lambda capturing it runs
    // before `load_once` returns.
    const ModelPin& pin = options.pins.subject[index_of(quality)];
    return load_once(subject[index_of(quality)], subject_load[index_of(quality)], check_cancelled, [&] {
      const LocalNetworkModule& networks = module();
      const fs::path folder = checked_snapshot(pin, progress, check_cancelled);
      // Loading is step 1 of 4 in the count that the operation continues with 2 and ends with 4. A
      // model already in its slot skips this step.
      report_progress(progress, {.completed = 1, .total = 4, .message = "Loading " + pin.model_id});
      // The file name is fixed here, so a subject pin must list a file called exactly that.
      return std::shared_ptr<LocalNetwork>(networks.load_subject(pin.architecture, folder / "model.safetensors"));
    });
  }

  std::shared_ptr<LoadedDepth> load_depth(DepthModelSize size, const ModelProgressSink& progress,
                                          const CancellationCheck& check_cancelled) {
    const ModelPin& pin = options.pins.depth[index_of(size)];
    return load_once(depth[index_of(size)], depth_load[index_of(size)], check_cancelled, [&] {
      const LocalNetworkModule& networks = module();
      const fs::path folder = checked_snapshot(pin, progress, check_cancelled);
      report_progress(progress, {.completed = 1, .total = 4, .message = "Loading " + pin.model_id});
      auto loaded = std::make_shared<LoadedDepth>();
      // Links are followed because entries in a hub cache's snapshot can be links to files stored
      // elsewhere.
      loaded->processor = DepthProcessor::from_config(
          core::read_file(folder / "preprocessor_config.json", core::Links::follow, 1 << 20));
      // Takes the whole folder, not one file. The pair reaches the table only after both parts are
      // set; if this throws, the processor is dropped with it.
      loaded->network = networks.load_depth(folder);
      return loaded;
    });
  }

  std::shared_ptr<LocalNetwork> load_lineart(const ModelProgressSink& progress,
                                             const CancellationCheck& check_cancelled) {
    const ModelPin& pin = options.pins.lineart;
    return load_once(lineart, lineart_load, check_cancelled, [&] {
      const LocalNetworkModule& networks = module();
      const fs::path folder = checked_snapshot(pin, progress, check_cancelled);
      // Uses the pin's first file, so the list must not be empty and the network's weights must
      // come first.
      return std::shared_ptr<LocalNetwork>(networks.load_lineart(folder / pin.files.front().name));
    });
  }

  std::shared_ptr<fs::path> load_face(const ModelProgressSink& progress, const CancellationCheck& check_cancelled) {
    return load_once(face, face_load, check_cancelled, [&] {
      const fs::path packaged = options.packaged_face_model.empty() ? MODEL_PATH() : options.packaged_face_model;
      std::error_code error;
      // The `error_code` form returns false for a missing or unreachable path instead of throwing,
      // which leads on to the hub. The path found is kept, so a packaged file added or removed
      // later is not noticed by this runtime.
      if (fs::is_regular_file(packaged, error)) return std::make_shared<fs::path>(packaged);
      const ModelPin& pin = options.pins.face;
      const fs::path folder = checked_snapshot(pin, progress, check_cancelled);
      return std::make_shared<fs::path>(folder / pin.files.front().name);
    });
  }
};

// For 1000 x 700 at 800 the scale is 0.8: 800 / 64 = 12.5 rounds to 12, giving 768, and 560 / 64 =
// 8.75 rounds to 9, giving 576. The sides are rounded separately, so the long side can miss the
// target and the proportions can shift a little.
std::pair<int, int> bounded_lineart_size(int width, int height, int resolution) noexcept {
  const int target = resolution == 0 ? 1024 : std::clamp(resolution, 512, 1024);
  // The 1 in the list keeps an empty image from dividing by zero.
  const double scale = static_cast<double>(target) / std::max({1, width, height});
  const auto side = [scale](int length) {
    // The floor matters for long, thin pictures: 4000 x 50 at 1024 gives a height of 12.8, which
    // rounds to 0 blocks and is raised to 64.
    return std::max(64, static_cast<int>(imaging::round_half_even(length * scale / 64.0)) * 64);
  };
  return {side(width), side(height)};
}

// Loads no model; the tables start empty and fill as calls need them.
LocalModelRuntime::LocalModelRuntime(LocalModelRuntimeOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

// Defined here because `State` is complete only in this file, and destroying the `unique_ptr`
// needs the complete type.
LocalModelRuntime::~LocalModelRuntime() = default;

std::string LocalModelRuntime::device_name() { return "cpu"; }

void LocalModelRuntime::load_subject(SubjectQuality quality, const ModelProgressSink& progress,
                                     const CancellationCheck& check_cancelled) const {
  // The returned pointer is dropped; the table keeps the model alive for later calls.
  state_->load_subject(quality, progress, check_cancelled);
}

void LocalModelRuntime::load_depth(DepthModelSize size, const ModelProgressSink& progress,
                                   const CancellationCheck& check_cancelled) const {
  state_->load_depth(size, progress, check_cancelled);
}

void LocalModelRuntime::load_lineart(const ModelProgressSink& progress,
                                     const CancellationCheck& check_cancelled) const {
  state_->load_lineart(progress, check_cancelled);
}

fs::path LocalModelRuntime::face_model(const ModelProgressSink& progress,
                                       const CancellationCheck& check_cancelled) const {
  return *state_->load_face(progress, check_cancelled);
}

fs::path LocalModelRuntime::face_model_impl(const CancellationCheck& check_cancelled) const {
  // The base class's call carries no progress callback, so the sink is empty.
  return face_model({}, check_cancelled);
}

bool LocalModelRuntime::subject_loaded(SubjectQuality quality) const {
  // Takes only the short lock, so it answers at once even during a download, and says false until
  // the load has finished.
  std::lock_guard guard(state_->cache_lock);
  return state_->subject[index_of(quality)] != nullptr;
}

bool LocalModelRuntime::depth_loaded(DepthModelSize size) const {
  std::lock_guard guard(state_->cache_lock);
  return state_->depth[index_of(size)] != nullptr;
}

bool LocalModelRuntime::lineart_loaded() const {
  std::lock_guard guard(state_->cache_lock);
  return state_->lineart != nullptr;
}

cv::Mat LocalModelRuntime::subject_mask_with(const cv::Mat& bgr, const ModelProgressSink& progress,
                                             SubjectQuality quality, const CancellationCheck& check_cancelled) const {
  // Cancellation is asked only during this load; once the model is in hand, the call runs to its
  // end.
  const auto network = state_->load_subject(quality, progress, check_cancelled);
  // The network's input is a square whatever the picture's shape. The stretch is undone when the
  // map is resized to the picture's size.
  const int side = state_->options.pins.subject[index_of(quality)].resolution;
  report_progress(progress, {.completed = 2,
                             .total = 4,
                             .message = fmt::format("Selecting at {} quality on {}",
                                                    capitalised(subject_quality_text(quality)), device_label())});
  cv::Mat rgb, resized;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // The longer side alone decides: 3000 x 500 at 1024 counts as shrinking, though its height is
  // enlarged.
  const int interpolation = std::max(bgr.cols, bgr.rows) > side ? cv::INTER_AREA : cv::INTER_LANCZOS4;
  cv::resize(rgb, resized, cv::Size(side, side), 0, 0, interpolation);
  cv::Mat normalised;
  resized.convertTo(normalised, CV_32FC3);
  // This and the addition below compute (v / 255 - mean) / std as one factor and one offset per
  // channel. For red, 0 becomes about -2.118 and 255 becomes 4.367 - 2.118 = 2.249.
  cv::multiply(
      normalised,
      cv::Scalar(1.0 / (255.0 * IMAGE_NET_STD[0]), 1.0 / (255.0 * IMAGE_NET_STD[1]), 1.0 / (255.0 * IMAGE_NET_STD[2])),
      normalised);
  cv::add(normalised,
          cv::Scalar(-IMAGE_NET_MEAN[0] / IMAGE_NET_STD[0], -IMAGE_NET_MEAN[1] / IMAGE_NET_STD[1],
                     -IMAGE_NET_MEAN[2] / IMAGE_NET_STD[2]),
          normalised);
  const cv::Mat map = network->run(normalised);
  cv::Mat mask;
  cv::resize(map, mask, bgr.size(), 0, 0, cv::INTER_LINEAR);
  report_progress(progress, {.completed = 4, .total = 4, .message = "Subject selection complete"});
  // NaN goes first because comparing with it gives no dependable result in the two limits below.
  // Those limits hold the mask to the 0..1 the base class promises, whatever the network returned.
  cv::patchNaNs(mask, 0.0);
  cv::max(mask, 0.0, mask);
  cv::min(mask, 1.0, mask);
  return mask;
}

cv::Mat LocalModelRuntime::depth_map_with(const cv::Mat& bgr, const ModelProgressSink& progress, DepthModelSize size,
                                          int resolution, const CancellationCheck& check_cancelled) const {
  const auto loaded = state_->load_depth(size, progress, check_cancelled);
  report_progress(progress, {.completed = 2, .total = 4, .message = "Estimating depth on " + device_label()});
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // The processor chooses the input size from `resolution`, where 0 stands for the model's native
  // square.
  const cv::Mat prepared = loaded->processor.prepare(rgb, depth_side_for_resolution(resolution));
  cv::Mat predicted = loaded->network->run(prepared);
  cv::Mat depth;
  cv::resize(predicted, depth, bgr.size(), 0, 0, cv::INTER_CUBIC);
  // Percentiles need values that can be ordered, so NaN must be gone before they are taken.
  cv::patchNaNs(depth, 0.0);
  // The black and white ends are the 1st and 99th percentiles, so a few extreme pixels do not
  // flatten the rest. With low 2 and high 6, a depth of 5 gives 0.75 and is stored as 191, while 7
  // is cut to 255.
  const double low = imaging::plane_percentile(depth, 1.0);
  const double high = imaging::plane_percentile(depth, 99.0);
  // A constant prediction comes back from the bicubic resize with its last
  // bits stirred (the kernel's weights do not sum to exactly 1 in floats);
  // divided by the small floor below, that round-off would paint a flat
  // scene in greys. A spread within the round-off of the values' magnitude
  // is no depth at all: the map is black.
  const double round_off = 64.0 * std::numeric_limits<float>::epsilon() * std::max(std::abs(low), std::abs(high));
  // For values near 10 the limit is about 0.000076. An all-zero plane has a limit of 0 and a
  // spread of 0, so the comparison must include equality to catch it.
  if (high - low <= round_off) {
    report_progress(progress, {.completed = 4, .total = 4, .message = "Depth map complete"});
    return cv::Mat::zeros(depth.size(), CV_8U);
  }
  // The floor acts when the values are tiny but their spread still exceeds the round-off: near
  // 0.001, a spread of 0.0000001 is divided by 0.000001 and reaches only a tenth of full
  // brightness.
  const double range = std::max(high - low, 0.000001);
  // Scaled to 0..255 in bands of rows on OpenCV's threads: each pixel goes
  // through the same operations as on the whole plane, without a full-size
  // float plane written and read between them.
  cv::Mat out(depth.size(), CV_8U);
  // The bands cover separate rows of `out`, so they need no lock, and the call returns only when
  // all are done, which keeps the captured references valid. The last argument, 64, suggests how
  // many bands to cut.
  cv::parallel_for_(
      cv::Range(0, depth.rows),
      [&](const cv::Range& rows) {
        cv::Mat scaled;
        depth.rowRange(rows.start, rows.end).convertTo(scaled, CV_32F, 1.0 / range, -low / range);
        cv::max(scaled, 0.0, scaled);
        cv::min(scaled, 1.0, scaled);
        // A header onto rows of `out`, not a copy. Its size and type match the conversion below,
        // so OpenCV writes into it in place; a mismatch would allocate a new buffer and leave
        // `out` unfilled.
        cv::Mat band = out.rowRange(rows.start, rows.end);
        scaled.convertTo(band, CV_8U, 255.0);  // cvRound: halves to even
      },
      64);
  report_progress(progress, {.completed = 4, .total = 4, .message = "Depth map complete"});
  return out;
}

cv::Mat LocalModelRuntime::lineart_map_with(const cv::Mat& bgr, const ModelProgressSink& progress, int resolution,
                                            const CancellationCheck& check_cancelled) const {
  const auto generator = state_->load_lineart(progress, check_cancelled);
  const auto [model_width, model_height] = bounded_lineart_size(bgr.cols, bgr.rows, resolution);
  // The larger of the two ratios, so area averaging is used only when both sides shrink. For 1000
  // x 700 going to 768 x 576 they are 0.768 and 0.823, and 0.823 is below 1.
  const double scale = std::max(static_cast<double>(model_width) / std::max(1, bgr.cols),
                                static_cast<double>(model_height) / std::max(1, bgr.rows));
  // Checks the size the network will work at, not the picture's own, and does so before the input
  // planes are allocated and the network runs.
  imaging::guard_canvas({.width = model_width,
                         .height = model_height,
                         .channels = 64,
                         .batch = 1,
                         .headroom = 6.0,
                         .available_bytes = state_->options.available_memory_bytes});
  cv::Mat rgb, resized;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, resized, cv::Size(model_width, model_height), 0, 0,
             scale < 1.0 ? cv::INTER_AREA : cv::INTER_LANCZOS4);
  cv::Mat input;
  // This network takes plain 0..1 values; the mean and deviation used for the subject mask are not
  // applied here.
  resized.convertTo(input, CV_32FC3, 1.0 / 255.0);
  report_progress(progress, {.completed = 2, .total = 4, .message = "Extracting lineart on " + device_label()});
  const cv::Mat lines = generator->run(input);
  cv::Mat full;
  cv::resize(lines, full, bgr.size(), 0, 0, cv::INTER_LINEAR);
  report_progress(progress, {.completed = 4, .total = 4, .message = "Lineart extraction complete"});
  // NaN has no integer value, so it becomes 0, black, before the conversion to bytes.
  cv::patchNaNs(full, 0.0);
  return imaging::truncate_to_u8(full);
}

// The base class's front door checks the picture before this and the answer after it. Calling
// `subject_mask_with` directly skips both checks, so such a caller must pass an 8-bit BGR image
// itself.
cv::Mat LocalModelRuntime::subject_mask_impl(const cv::Mat& bgr, const ModelProgress& progress, SubjectQuality quality,
                                             const CancellationCheck& check_cancelled) const {
  return subject_mask_with(bgr, three_value_sink(progress), quality, check_cancelled);
}

cv::Mat LocalModelRuntime::depth_map_impl(const cv::Mat& bgr, const ModelProgress& progress, DepthModelSize size,
                                          int resolution, const CancellationCheck& check_cancelled) const {
  // The sink adapter lets the three-value callback receive the fuller progress records, so both
  // ways in share one implementation.
  return depth_map_with(bgr, three_value_sink(progress), size, resolution, check_cancelled);
}

cv::Mat LocalModelRuntime::lineart_map_impl(const cv::Mat& bgr, const ModelProgress& progress, int resolution,
                                            const CancellationCheck& check_cancelled) const {
  return lineart_map_with(bgr, three_value_sink(progress), resolution, check_cancelled);
}

}  // namespace tessary::models
