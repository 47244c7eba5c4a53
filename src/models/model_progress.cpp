#include "models/model_progress.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/text_rules.hpp"

namespace tessary::models {

ModelProgressSink three_value_sink(const ModelProgress& progress) {
  if (!progress) return {};
  return [progress](const ModelProgressReport& report) {
    progress(report.completed, std::max<std::int64_t>(1, report.total), report.message);
  };
}

void report_progress(const ModelProgressSink& sink, ModelProgressReport report) {
  if (sink) sink(report);
}

std::string download_size_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  constexpr std::array<const char*, 3> units{"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (unit + 1 < units.size() && value >= 999.95) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

ModelDownloadProgress::ModelDownloadProgress(ModelProgressSink sink, std::string model_id, MonotonicClock clock,
                                             std::chrono::nanoseconds interval)
    : sink_(std::move(sink)),
      model_id_(std::move(model_id)),
      clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      interval_(interval) {}

void ModelDownloadProgress::update(std::string_view label, std::uint64_t done, std::uint64_t total) {
  if (!sink_ || total == 0) return;
  std::lock_guard guard(lock_);
  const auto now = clock_();
  if (done < total && last_ && now - *last_ < interval_) return;
  last_ = now;
  std::string name = core::strip_text(label);
  if (name.empty()) name = "model file";
  sink_({.completed = static_cast<std::int64_t>(std::min(done, total)),
         .total = static_cast<std::int64_t>(total),
         .message = "Downloading " + model_id_ + ": " + name,
         .phase = std::string(MODEL_DOWNLOAD_PHASE),
         .indeterminate = false});
}

void ModelDownloadProgress::starting(std::uint64_t total) {
  if (!sink_ || total == 0) return;
  std::lock_guard guard(lock_);
  sink_({.completed = 0,
         .total = static_cast<std::int64_t>(total),
         .message = "Downloading " + model_id_ + " (" + download_size_text(total) + ")",
         .phase = std::string(MODEL_DOWNLOAD_PHASE),
         .indeterminate = false});
}

}  // namespace tessary::models
