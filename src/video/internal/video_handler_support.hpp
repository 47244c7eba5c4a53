// video_handler_support.hpp — what the video handlers of this folder share:
// reading parameters as the handlers read them, the clip on an input port,
// the cache folders of the run and the progress and metadata records.
//
// Pure helpers over their arguments apart from the node context's own
// reporting; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fraction.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "media/clip.hpp"
#include "media/ffmpeg_runner.hpp"

namespace tessary::video::internal {

// The parameter's value, or null when absent.
const core::Value& param(const core::Mapping& params, std::string_view name);
// The text form of the parameter ("" for null or absent), untrimmed.
std::string param_text(const core::Mapping& params, std::string_view name, std::string_view fallback = {});
// The parameter as a number: numbers as they are, text parsed; `fallback`
// when absent or null. ValueError "could not convert string to float: '<text>'"
// for text that is no number; TypeError for other kinds.
double param_number(const core::Mapping& params, std::string_view name, double fallback);
// The parameter made an integer (a float truncated toward zero, text parsed
// as an integer). ValueError for text that is no integer or a non-finite float.
std::int64_t param_integer(const core::Mapping& params, std::string_view name, std::int64_t fallback);

// A parameter as a float within [low, high]; ValueError "<label> must be
// between <low> and <high>" otherwise (not finite included). `given`
// receives the value to record: the parameter itself when it is a number
// (its kind kept), else the float.
double bounded(const core::Mapping& params, std::string_view name, double fallback, std::string_view label, double low,
               double high, core::Value* given = nullptr);

// The clip on port `port` (a clip record, or a one-clip list); TypeError
// `message` for anything else.
media::Clip input_clip(const core::Mapping& inputs, std::string_view port, std::string_view message);

// The clip as a handler returns it on a Video port: a one-element list.
core::Value clip_output(const media::Clip& clip);

// `clip` with its metadata replaced.
media::Clip with_metadata(const media::Clip& clip, core::FrozenDict metadata);
// `metadata` with `key` set to `value` (frozen).
core::FrozenDict metadata_with(const core::FrozenDict& metadata, std::string_view key, const core::Value& value);

// "<cache>/video/<name>" of the run's profile.
std::filesystem::path video_cache_folder(const executor::NodeContext& context, std::string_view name);

// The cancellation check handed to ffmpeg runs.
media::CancelCheck cancel_check(const executor::NodeContext& context);

// A rational as a float of seconds.
double seconds_float(const core::Rational& value);

// The exact value of a number's or a text's decimal form (a float through
// its shortest text, so 0.12 is 3/25; "3/4" and "1e-3" read too), or
// nothing for anything else.
std::optional<core::Rational> exact_of_text(const core::Value& value);
std::optional<core::Rational> exact_of_text(const core::Json& value);

// A float rounded to a whole number, ties to even.
std::int64_t whole_half_even(double value);

// An exact value rounded to a whole number, ties to even.
core::BigInt rounded_half_even(const core::Rational& value);

// An exact value as fraction text: "12", "1001/30", "-3/20".
using core::fraction_text;

// `metadata` with {"operation", "params": record} appended to its
// "video_operations" list and the record stored under `operation`.
core::FrozenDict operation_metadata(const core::FrozenDict& metadata, std::string_view operation,
                                    const core::Mapping& record);

// The clip rendered into "<cache>/video/analysis" for a node that must look
// at its pixels or sound.
media::VideoArtifact analysis_artifact(executor::NodeContext& context, const media::Clip& clip);

// Reports (completed, 100, item) when the context can.
void report_progress(executor::NodeContext& context, std::int64_t completed, std::string_view item);

}  // namespace tessary::video::internal
