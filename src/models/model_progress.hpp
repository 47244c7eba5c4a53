// model_progress.hpp — what a local model reports while it downloads and
// works.
//
// One record carries every report: the step or byte counts, the message and,
// for downloads, the phase "model_download" and whether the count is only a
// placeholder (`indeterminate`: nothing is known yet about the size). Node
// callers take three values (`ModelProgress`); `three_value_sink` hands them
// the counts, with the total at least 1, and the message.
//
// `download_size_text` writes a byte count for people: "950 bytes", "232.6
// KB", "177.6 MB", "1.3 GB" (powers of 1000, one decimal).
//
// `ModelDownloadProgress` turns the byte counts of one download call's files
// into reports: at most one per 0.2 s for the whole call (its clock is
// injectable), and always the report of a file that reached its total. Its
// updates may come from any thread; the sink is called with its lock held,
// so reports of one call never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "models/local_image_models.hpp"

namespace tessary::models {

inline constexpr std::string_view MODEL_DOWNLOAD_PHASE = "model_download";

struct ModelProgressReport {
  std::int64_t completed = 0;
  std::int64_t total = 1;
  std::string message;
  std::optional<std::string> phase = std::nullopt;
  bool indeterminate = false;
};

// Receives every report; may be empty (nothing is reported).
using ModelProgressSink = std::function<void(const ModelProgressReport&)>;

// A sink that hands `progress` (completed, max(1, total), message); empty
// when `progress` is.
ModelProgressSink three_value_sink(const ModelProgress& progress);

// Reports to `sink` when it is not empty.
void report_progress(const ModelProgressSink& sink, ModelProgressReport report);

std::string download_size_text(std::uint64_t bytes);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class ModelDownloadProgress {
 public:
  ModelDownloadProgress(ModelProgressSink sink, std::string model_id, MonotonicClock clock = {},
                        std::chrono::nanoseconds interval = std::chrono::milliseconds(200));

  // `done` of `total` bytes of the file `label` (trimmed; "model file" when
  // empty) have arrived. Reports (min(done, total), total, "Downloading
  // <model id>: <label>") when `total` is positive and either the interval
  // has passed since the call's last report or the file is whole.
  void update(std::string_view label, std::uint64_t done, std::uint64_t total);

  // Before the first byte: reports (0, `total`, "Downloading <model id>
  // (<size>)") with `total` the bytes about to be fetched, so the user sees
  // what is coming and how large it is before anything arrives.
  void starting(std::uint64_t total);

 private:
  ModelProgressSink sink_;
  std::string model_id_;
  MonotonicClock clock_;
  std::chrono::nanoseconds interval_;
  std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace tessary::models
