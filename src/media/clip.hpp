// clip.hpp — immutable video clips described as render plans.
//
// Video nodes never pass files to each other. They pass `Clip`s: a tree of
// render plans over linked source files with exact rational timing. A node adds
// one plan step (trim, effect, concatenation, slice, image overlay) and returns
// a new clip; pixels are produced once, later, by the renderer, under a cache
// key that is a semantic digest of the clip. Every time is a `Rational`, so the
// same graph always describes the same clip and a clip's identities are known
// without decoding a frame:
// - `item_id` says how the clip was derived (a digest of its parent's id and
//   the step's arguments), so it survives moving the source file;
// - `content_sha256()` is the digest of the whole record, source paths
//   included: what would be rendered.
//
// Every type checks its own rules when it is built (the messages are
// user-facing) and is immutable afterwards; a changed copy is made by editing
// `fields()` and building anew, which checks again. Plans share their input
// clips through `ClipRef`, so deriving a clip never copies the tree, and
// copies of a `MediaSource` share its fields. Values may be shared and read
// from any thread.
//
// `to_value()` gives each type's canonical record (fixed type name, fields in
// declaration order, sequences as tuples, times as fractions); `from_value()`
// reads such a record back with the same checks, refusing for instance a
// boolean where an integer belongs. Within one record, a media source record
// that repeats an earlier one exactly (every field of the same kind and
// value) is read once and shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fraction.hpp"
#include "core/value.hpp"

namespace tessary::media {

class Clip;
using ClipRef = std::shared_ptr<const Clip>;

// A linked video file, identified by its content, with exact stream timing.
class MediaSource {
 public:
  static constexpr std::string_view TYPE_NAME = "image_app.domain.clip.MediaSource";

  struct Fields {
    std::filesystem::path path;  // absolute
    std::string content_sha256;  // 64 lowercase hex digits of the file's bytes
    std::int64_t video_stream_index = 0;
    core::Rational video_time_base;  // seconds per tick, > 0
    std::int64_t video_start_ticks = 0;
    std::int64_t duration_ticks = 0;  // > 0
    std::int64_t width = 0;           // display size, rotation already applied
    std::int64_t height = 0;
    core::Rational fps;  // > 0
    std::optional<std::int64_t> audio_stream_index;
    std::int64_t display_rotation = 0;  // 0, 90, 180 or 270
    std::optional<std::string> container_format;
    std::optional<std::string> video_codec;
    std::optional<std::string> audio_codec;
    bool operator==(const Fields&) const = default;
  };

  explicit MediaSource(Fields fields);
  // A move shares the fields rather than taking them, so a source that was
  // moved from still reads as the same source instead of holding nothing.
  MediaSource(const MediaSource&) = default;
  MediaSource(MediaSource&& other) noexcept : f_(other.f_) {}
  MediaSource& operator=(const MediaSource&) = default;
  MediaSource& operator=(MediaSource&& other) noexcept {
    f_ = other.f_;
    return *this;
  }

  const Fields& fields() const noexcept { return *f_; }
  const std::filesystem::path& path() const noexcept { return f_->path; }
  const std::string& content_sha256() const noexcept { return f_->content_sha256; }
  std::int64_t video_stream_index() const noexcept { return f_->video_stream_index; }
  const core::Rational& video_time_base() const noexcept { return f_->video_time_base; }
  std::int64_t video_start_ticks() const noexcept { return f_->video_start_ticks; }
  std::int64_t duration_ticks() const noexcept { return f_->duration_ticks; }
  std::int64_t width() const noexcept { return f_->width; }
  std::int64_t height() const noexcept { return f_->height; }
  const core::Rational& fps() const noexcept { return f_->fps; }
  const std::optional<std::int64_t>& audio_stream_index() const noexcept { return f_->audio_stream_index; }
  std::int64_t display_rotation() const noexcept { return f_->display_rotation; }
  const std::optional<std::string>& container_format() const noexcept { return f_->container_format; }
  const std::optional<std::string>& video_codec() const noexcept { return f_->video_codec; }
  const std::optional<std::string>& audio_codec() const noexcept { return f_->audio_codec; }

  // The content digest: two probes of one file share it wherever the file lies.
  const std::string& source_id() const noexcept { return f_->content_sha256; }
  bool has_audio() const noexcept { return f_->audio_stream_index.has_value(); }
  core::Rational duration_seconds() const;

  core::Value to_value() const;
  static MediaSource from_value(const core::Value& value);

  bool operator==(const MediaSource& other) const { return f_ == other.f_ || *f_ == *other.f_; }

 private:
  // Shared by every copy: the segments of a long timeline over a few files
  // hold a few sources, not one each.
  std::shared_ptr<const Fields> f_;
};

// A forward range [start_ticks, end_ticks) of one source, in the source's
// ticks counted from the stream's start.
class Segment {
 public:
  static constexpr std::string_view TYPE_NAME = "image_app.domain.clip.Segment";

  Segment(MediaSource source, std::int64_t start_ticks, std::int64_t end_ticks);

  const MediaSource& source() const noexcept { return source_; }
  std::int64_t start_ticks() const noexcept { return start_ticks_; }
  std::int64_t end_ticks() const noexcept { return end_ticks_; }
  core::Rational duration_seconds() const;

  core::Value to_value() const;
  static Segment from_value(const core::Value& value);

  bool operator==(const Segment&) const = default;

 private:
  MediaSource source_;
  std::int64_t start_ticks_;
  std::int64_t end_ticks_;
};

// The segments played one after another.
class SourcePlan {
 public:
  static constexpr std::string_view TYPE_NAME = "image_app.domain.clip.SourcePlan";

  explicit SourcePlan(std::vector<Segment> segments);

  const std::vector<Segment>& segments() const noexcept { return segments_; }
  core::Value to_value() const;
  static SourcePlan from_value(const core::Value& value);
  bool operator==(const SourcePlan&) const = default;

 private:
  std::vector<Segment> segments_;
};

// Two or more clips played one after another.
class ConcatPlan {
 public:
  static constexpr std::string_view TYPE_NAME = "image_app.domain.clip.ConcatPlan";

  explicit ConcatPlan(std::vector<ClipRef> inputs);

  const std::vector<ClipRef>& inputs() const noexcept { return inputs_; }
  core::Value to_value() const;
  static ConcatPlan from_value(const core::Value& value);
  bool operator==(const ConcatPlan& other) const;

 private:
  friend class Clip;
  // Mutable only so that a clip being freed can take its inputs (~Clip).
  mutable std::vector<ClipRef> inputs_;
};

// A local transform of the input by ffmpeg filters, each one single filter of
// the kinds the video nodes write (see clip_filters.hpp), stored trimmed.
class EffectPlan {
 public:
  static constexpr std::string_view TYPE_NAME = "image_app.domain.clip.EffectPlan";

  EffectPlan(ClipRef input, const std::vector<std::string>& video_filters = {},
             const std::vector<std::string>& audio_filters = {}, core::Rational duration_scale = core::Rational(1));

  const Clip& input() const noexcept { return *input_; }
  const ClipRef& input_ref() const noexcept { return input_; }
  const std::vector<std::string>& video_filters() const noexcept { return video_filters_; }
  const std::vector<std::string>& audio_filters() const noexcept { return audio_filters_; }
  const core::Rational& duration_scale() const noexcept { return duration_scale_; }
  core::Value to_value() const;
  static EffectPlan from_value(const core::Value& value);
  bool operator==(const EffectPlan& other) const;

 private:
  friend class Clip;
  mutable ClipRef input_;  // taken by a clip being freed (~Clip)
  std::vector<std::string> video_filters_;
  std::vector<std::string> audio_filters_;
  core::Rational duration_scale_;
};

// The part [start, end) of the input's timeline, in exact seconds.
class SlicePlan {
 public:
  static constexpr std::string_view TYPE_NAME = "image_app.domain.clip.SlicePlan";

  SlicePlan(ClipRef input, core::Rational start, core::Rational end);

  const Clip& input() const noexcept { return *input_; }
  const ClipRef& input_ref() const noexcept { return input_; }
  const core::Rational& start() const noexcept { return start_; }
  const core::Rational& end() const noexcept { return end_; }
  core::Value to_value() const;
  static SlicePlan from_value(const core::Value& value);
  bool operator==(const SlicePlan& other) const;

 private:
  friend class Clip;
  mutable ClipRef input_;  // taken by a clip being freed (~Clip)
  core::Rational start_;
  core::Rational end_;
};

inline constexpr std::string_view DEFAULT_OVERLAY_X = "(main_w-overlay_w)/2";
inline constexpr std::string_view DEFAULT_OVERLAY_Y = "main_h-overlay_h-main_h*0.08";

// An image laid over the whole input at an ffmpeg position expression.
class OverlayPlan {
 public:
  static constexpr std::string_view TYPE_NAME = "image_app.domain.clip.OverlayPlan";

  OverlayPlan(ClipRef input, std::filesystem::path image_path, std::string content_sha256,
              std::string x = std::string(DEFAULT_OVERLAY_X), std::string y = std::string(DEFAULT_OVERLAY_Y));

  const Clip& input() const noexcept { return *input_; }
  const ClipRef& input_ref() const noexcept { return input_; }
  const std::filesystem::path& image_path() const noexcept { return image_path_; }
  const std::string& content_sha256() const noexcept { return content_sha256_; }
  const std::string& x() const noexcept { return x_; }
  const std::string& y() const noexcept { return y_; }
  core::Value to_value() const;
  static OverlayPlan from_value(const core::Value& value);
  bool operator==(const OverlayPlan& other) const;

 private:
  friend class Clip;
  mutable ClipRef input_;  // taken by a clip being freed (~Clip)
  std::filesystem::path image_path_;
  std::string content_sha256_;
  std::string x_;
  std::string y_;
};

using RenderPlan = std::variant<SourcePlan, ConcatPlan, EffectPlan, SlicePlan, OverlayPlan>;

// The exact duration of a plan in seconds.
core::Rational plan_duration(const RenderPlan& plan);
core::Value plan_to_value(const RenderPlan& plan);
// Reads any of the five plan records; TypeError "Clip render plan is
// unsupported" for anything else.
RenderPlan plan_from_value(const core::Value& value);

class Clip {
 public:
  static constexpr std::string_view TYPE_NAME = "image_app.domain.clip.Clip";

  struct Fields {
    std::string item_id;  // derivation identity, non-empty
    std::string name;     // display name, non-empty
    RenderPlan plan;
    std::int64_t width = 0;
    std::int64_t height = 0;
    core::Rational fps;
    core::Rational timeline_time_base;  // seconds per timeline tick
    std::int64_t duration_ticks = 0;
    core::FrozenDict meta;
  };

  // Checks every rule, ending with time base x ticks == plan duration.
  explicit Clip(Fields fields);
  Clip(const Clip&) = default;
  Clip(Clip&&) = default;
  Clip& operator=(const Clip&) = default;
  Clip& operator=(Clip&&) = default;
  // Frees the clips this one alone holds one after another, never by a
  // recursion as deep as a chain of clips each holding the next.
  ~Clip();

  const Fields& fields() const noexcept { return f_; }
  const std::string& item_id() const noexcept { return f_.item_id; }
  const std::string& name() const noexcept { return f_.name; }
  const RenderPlan& plan() const noexcept { return f_.plan; }
  std::int64_t width() const noexcept { return f_.width; }
  std::int64_t height() const noexcept { return f_.height; }
  const core::Rational& fps() const noexcept { return f_.fps; }
  const core::Rational& timeline_time_base() const noexcept { return f_.timeline_time_base; }
  std::int64_t duration_ticks() const noexcept { return f_.duration_ticks; }
  const core::FrozenDict& meta() const noexcept { return f_.meta; }

  core::Rational duration_seconds() const;
  // Semantic digest of the whole record; computed on every call.
  std::string content_sha256() const;

  core::Value to_value() const;
  static Clip from_value(const core::Value& value);

  bool operator==(const Clip& other) const;

 private:
  // Moves the clips `plan` holds into `into`.
  static void take_inputs(const RenderPlan& plan, std::vector<ClipRef>& into);

  Fields f_;
};

// ---------------------------------------------------------------------------
// Constructors used by the video nodes.

// The whole source as one segment. The name is `name` when non-empty, else the
// file name without its last extension.
Clip source_clip(const MediaSource& source, std::string_view name = {}, core::FrozenDict metadata = {});

// [start, end) seconds of a one-segment source clip, snapped to source ticks
// (halves round up) and relative to the segment's current start.
Clip trim_clip(const Clip& clip, const core::Rational& start, const core::Rational& end);

// Two or more clips in order, at the first clip's size and frame rate.
Clip concat_clips(const std::vector<Clip>& clips, std::string name = "joined");

struct EffectOptions {
  std::string operation;  // the node's operation name; enters the id only
  std::vector<std::string> video_filters;
  std::vector<std::string> audio_filters;
  core::Rational duration_scale = core::Rational(1);
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<core::Rational> fps;
  core::FrozenDict metadata;  // empty keeps the input's metadata
};
Clip effect_clip(const Clip& clip, const EffectOptions& options);

// The clip itself for the full range, a trim for a one-segment source clip,
// else a slice plan with the exact bounds.
Clip slice_clip(const Clip& clip, const core::Rational& start, const core::Rational& end);

struct OverlayOptions {
  std::string operation;
  std::string x = std::string(DEFAULT_OVERLAY_X);
  std::string y = std::string(DEFAULT_OVERLAY_Y);
  core::FrozenDict metadata;  // empty keeps the input's metadata
};
Clip overlay_clip(const Clip& clip, const std::filesystem::path& image_path, const std::string& image_sha256,
                  const OverlayOptions& options);

// The distinct sources the clip reads, by source id, in order of first
// appearance in a depth-first walk; a later source with the same id replaces
// the entry's value but keeps its position.
std::vector<MediaSource> iter_sources(const Clip& clip);

// True when the value is a clip record.
bool is_clip_value(const core::Value& value) noexcept;

}  // namespace tessary::media
