#include "video/internal/video_handler_support.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_numbers.hpp"
#include "core/number_text.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "executor/run_services.hpp"
#include "media/clip_render.hpp"
#include "media/media_probe.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::video::internal {

namespace fs = std::filesystem;
using core::Value;

const Value& param(const core::Mapping& params, std::string_view name) {
  static const Value null;
  const Value* value = params.find(name);
  return value != nullptr ? *value : null;
}

std::string param_text(const core::Mapping& params, std::string_view name, std::string_view fallback) {
  const Value& value = param(params, name);
  if (value.is_null()) return std::string(fallback);
  return value.is_text() ? value.as_text() : core::text_form(value);
}

double param_number(const core::Mapping& params, std::string_view name, double fallback) {
  const Value& value = param(params, name);
  return value.is_null() ? fallback : core::float_of(value);
}

double bounded(const core::Mapping& params, std::string_view name, double fallback, std::string_view label, double low,
               double high, Value* given) {
  const double value = param_number(params, name, fallback);
  if (!std::isfinite(value) || value < low || value > high) {
    throw ValueError(std::string(label) + " must be between " + core::general_text(low, 6) + " and " +
                     core::general_text(high, 6));
  }
  if (given != nullptr) {
    const Value& raw = param(params, name);
    *given = raw.is_int() || raw.is_float() ? raw : (raw.is_null() ? Value(fallback) : Value(value));
  }
  return value;
}

std::int64_t param_integer(const core::Mapping& params, std::string_view name, std::int64_t fallback) {
  const Value& value = param(params, name);
  return value.is_null() ? fallback : core::int_of(value);
}

media::Clip input_clip(const core::Mapping& inputs, std::string_view port, std::string_view message) {
  const Value* value = inputs.find(port);
  if (value != nullptr && !media::is_clip_value(*value)) {
    // A one-clip list is the same clip.
    const auto* items = core::list_items(*value);
    if (items != nullptr && items->size() == 1) value = &items->front();
  }
  if (value == nullptr || !media::is_clip_value(*value)) throw TypeError(std::string(message));
  return media::Clip::from_value(*value);
}

Value clip_output(const media::Clip& clip) { return Value(core::List{clip.to_value()}); }

media::Clip with_metadata(const media::Clip& clip, core::FrozenDict metadata) {
  media::Clip::Fields fields = clip.fields();
  fields.meta = std::move(metadata);
  return media::Clip(std::move(fields));
}

core::FrozenDict metadata_with(const core::FrozenDict& metadata, std::string_view key, const Value& value) {
  core::Mapping copy;
  for (const auto& [name, entry] : metadata) copy.set(name, entry);
  copy.set(std::string(key), value);
  return core::FrozenDict(copy);
}

fs::path video_cache_folder(const executor::NodeContext& context, std::string_view name) {
  return context.services().paths.cache / "video" / std::string(name);
}

media::CancelCheck cancel_check(const executor::NodeContext& context) {
  return [&context] { context.check_cancelled(); };
}

double seconds_float(const core::Rational& value) { return value.convert_to<double>(); }

namespace {

std::optional<core::Rational> exact_of_number_text(std::string_view text) {
  const std::string trimmed = core::strip_text(text);
  if (auto decimal = media::exact_decimal(trimmed)) return decimal;
  return media::exact_fraction(trimmed);
}

}  // namespace

std::optional<core::Rational> exact_of_text(const Value& value) {
  if (value.is_int()) return core::Rational(value.as_int());
  if (value.is_float()) {
    if (!std::isfinite(value.as_float())) return std::nullopt;
    return exact_of_number_text(core::shortest_text(value.as_float()));
  }
  if (value.is_text()) return exact_of_number_text(value.as_text());
  return std::nullopt;
}

std::optional<core::Rational> exact_of_text(const core::Json& value) {
  if (value.is_number_integer()) return core::Rational(value.get<std::int64_t>());
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) return std::nullopt;
    return exact_of_number_text(core::shortest_text(value.get<double>()));
  }
  if (value.is_string()) return exact_of_number_text(value.get<std::string>());
  return std::nullopt;
}

std::int64_t whole_half_even(double value) {
  const double whole = std::nearbyint(value);
  // Ties go to the even neighbour: nearbyint rounds that way in the default mode.
  return static_cast<std::int64_t>(whole);
}

core::BigInt rounded_half_even(const core::Rational& value) {
  const core::BigInt numerator = boost::multiprecision::numerator(value);
  const core::BigInt denominator = boost::multiprecision::denominator(value);
  core::BigInt floor = numerator / denominator;
  if (numerator % denominator != 0 && numerator < 0) floor -= 1;
  const core::Rational rest = value - core::Rational(floor);
  if (rest > core::Rational(1, 2) || (rest == core::Rational(1, 2) && floor % 2 != 0)) floor += 1;
  return floor;
}

core::FrozenDict operation_metadata(const core::FrozenDict& metadata, std::string_view operation,
                                    const core::Mapping& record) {
  core::Mapping copy;
  for (const auto& [name, entry] : metadata) copy.set(name, core::thaw_json(entry));
  core::List operations;
  if (const core::Value* existing = copy.find("video_operations")) {
    if (const auto* items = core::list_items(*existing)) operations = *items;
  }
  core::Mapping entry;
  entry.set("operation", core::Value(std::string(operation)));
  entry.set("params", core::Value(record));
  operations.push_back(core::Value(std::move(entry)));
  copy.set("video_operations", core::Value(std::move(operations)));
  copy.set(std::string(operation), core::Value(record));
  return core::FrozenDict(copy);
}

media::VideoArtifact analysis_artifact(executor::NodeContext& context, const media::Clip& clip) {
  return media::render_clip(clip, video_cache_folder(context, "analysis"), context.tool("ffmpeg"),
                            cancel_check(context));
}

void report_progress(executor::NodeContext& context, std::int64_t completed, std::string_view item) {
  context.progress(completed, 100, executor::ProgressDetails{.item = std::string(item)});
}

}  // namespace tessary::video::internal
