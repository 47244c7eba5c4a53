/*
 * Models video clips as values: a clip holds a render plan, which either lists source segments or
 * wraps other clips, so plans form a tree over shared pointers. The builder functions make a plan,
 * derive its exact duration as a fraction and hash the operation into the new clip's id; the Clip
 * constructor then checks that ticks and plan agree. Records go out through to_value and come back
 * through the read functions, which pass one SourceMemo down the tree and end in the same
 * constructors, so a record obeys the same rules as a clip built in memory.
 */
#include "media/clip.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/value_shapes.hpp"
#include "media/clip_filters.hpp"

namespace tessary::media {

namespace {

namespace fs = std::filesystem;
namespace mp = boost::multiprecision;

// ---------------------------------------------------------------------------
// Small value helpers.

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Length in code points, as the dynamic language counts a text.
std::size_t code_points(std::string_view text) {
  // Counts the bytes that do not have the form 10xxxxxx, which marks a continuation byte in UTF-8;
  // a two-byte letter such as é counts once.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

core::Value path_value(const fs::path& path) { return core::Value(core::Path{path.native()}); }

core::Value optional_text(const std::optional<std::string>& text) {
  return text ? core::Value(*text) : core::Value(nullptr);
}

core::Value text_tuple(const std::vector<std::string>& texts) {
  core::Tuple tuple;
  tuple.items.reserve(texts.size());
  for (const auto& text : texts) tuple.items.emplace_back(text);
  return core::Value(std::move(tuple));
}

core::Value record(std::string_view type_name, core::Pairs fields) {
  return core::Value(core::Record{std::string(type_name), std::move(fields)});
}

std::int64_t to_int64(const core::BigInt& n, const char* message) {
  // The range is tested while the number is still of arbitrary size, so the conversion cannot lose
  // digits.
  if (n > std::numeric_limits<std::int64_t>::max() || n < std::numeric_limits<std::int64_t>::min()) {
    throw ValueError(message);
  }
  return n.convert_to<std::int64_t>();
}

// Seconds to whole ticks of `time_base`, exact halves rounding up.
core::BigInt ticks_half_up(const core::Rational& seconds, const core::Rational& time_base) {
  // Half a second at a time base of 1/25 is 25/2 ticks: q = 12, r = 1, and 2 x 1 >= 2 raises it to
  // 13. Integer division truncates toward zero, so a negative value is first moved to its floor:
  // -1/2 gives q = -1, r = 1 and then rounds up to 0.
  const core::Rational ticks = seconds / time_base;
  const core::BigInt n = mp::numerator(ticks);
  const core::BigInt d = mp::denominator(ticks);
  core::BigInt q = n / d;
  core::BigInt r = n % d;
  if (r < 0) {  // floor, not truncation
    q -= 1;
    r += d;
  }
  if (2 * r >= d) q += 1;
  return q;
}

// The pair a new clip stores: ticks times time_base is its exact duration in seconds.
struct Timeline {
  core::Rational time_base;
  std::int64_t ticks;
};

// A duration p/q in lowest terms becomes time base 1/q and p ticks.
Timeline timeline_for(const core::Rational& duration) {
  // A duration of 5/2 seconds becomes base 1/2 and 5 ticks. This is the coarsest base of the form
  // 1/q that holds the duration exactly, and it is tied neither to the source's time base nor to
  // the frame rate.
  if (duration.sign() <= 0) throw ValueError("Clip duration must be positive");
  return {core::Rational(core::BigInt(1), mp::denominator(duration)),
          to_int64(mp::numerator(duration), "Clip duration has too many ticks to count")};
}

bool is_one_segment_source(const Clip& clip) {
  // Decides whether a range can be cut straight from the source's ticks; trim_clip refuses other
  // clips, and slice_clip wraps them in a SlicePlan.
  const auto* plan = std::get_if<SourcePlan>(&clip.plan());
  return plan != nullptr && plan->segments().size() == 1;
}

// Equal pointers settle it at once; two different clips are compared by value, which descends into
// their plans. Two null references are equal, and a null never equals a clip.
bool same_clip(const ClipRef& a, const ClipRef& b) { return a == b || (a && b && *a == *b); }

// ---------------------------------------------------------------------------
// Reading records back.

bool is_record(const core::Value& value, std::string_view type_name) {
  const core::Record* r = value.get_if<core::Record>();
  return r != nullptr && r->type_name == type_name;
}

// The fields of a record of the expected type, with unknown fields refused.
class RecordFields {
 public:
  // Checks the type and the field names up front, so a misspelt field is refused instead of being
  // read as missing. Only a pointer to the record is kept, so the value passed in has to outlive
  // this object.
  RecordFields(const core::Value& value, std::string_view type_name, std::initializer_list<std::string_view> known) {
    if (!is_record(value, type_name)) {
      // The message shows the part after the last dot. Without a dot rfind gives npos, and npos +
      // 1 wraps to 0, so the whole name is shown.
      const auto dot = type_name.rfind('.');
      throw TypeError("Expected a " + std::string(type_name.substr(dot + 1)) + " record, got " +
                      core::type_name(value));
    }
    record_ = &value.as_record();
    for (const auto& [name, field] : record_->fields) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        throw TypeError("Unexpected field in a " + std::string(type_name.substr(type_name.rfind('.') + 1)) +
                        " record: " + name);
      }
    }
  }

  // The field, or null when the record lacks it.
  const core::Value& operator[](std::string_view name) const {
    // A missing field and a null one look the same through this operator; where absence means a
    // default, the readers ask has() first. The shared null is static, so the returned reference
    // stays valid.
    static const core::Value null;
    for (const auto& [key, field] : record_->fields) {
      if (key == name) return field;
    }
    return null;
  }
  bool has(std::string_view name) const {
    return std::any_of(record_->fields.begin(), record_->fields.end(),
                       [&](const core::Member& m) { return m.first == name; });
  }

 private:
  const core::Record* record_ = nullptr;
};

std::int64_t integer_field(const core::Value& value, const char* label) {
  if (!value.is_int()) throw TypeError(std::string(label) + " must be an integer");
  return value.as_int();
}

// A fraction, or 0 (which every positivity check refuses in its own turn).
core::Rational fraction_or_zero(const core::Value& value) {
  return value.kind() == core::Value::Kind::Fraction ? core::fraction_of(value) : core::Rational(0);
}

// A value of the wrong kind becomes empty text and is left for later checks to refuse: an empty
// digest does not have 64 digits, and an empty clip name is not allowed.
std::string text_or_empty(const core::Value& value) { return value.is_text() ? value.as_text() : ""; }

// A value that is not a path becomes the empty path, which is not absolute and is refused as such.
fs::path path_or_empty(const core::Value& value) {
  const core::Path* p = value.get_if<core::Path>();
  return p ? fs::path(p->text) : fs::path();
}

// Tuples and lists are both accepted; the pointer looks into the value and is null for other
// kinds.
const std::vector<core::Value>* sequence_items(const core::Value& value) {
  if (const core::Tuple* t = value.get_if<core::Tuple>()) return &t->items;
  if (const core::List* l = value.get_if<core::List>()) return l;
  return nullptr;
}

std::optional<std::string> optional_text_field(const core::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_text()) throw TypeError("Media source format and codec names must be text");
  return value.as_text();
}

// What one reading of a record shares between its parts: the media sources
// read so far, each beside the record it was read from. A long timeline
// repeats a few source records thousands of times; a record that equals an
// earlier one exactly is not read again, and its source shares the fields.
class SourceMemo {
 public:
  MediaSource source(const core::Value& value);

 private:
  static bool same_scalar(const core::Value& a, const core::Value& b);
  static bool same_fields(const core::Record& a, const core::Record& b);
  // By the text of the record's digest field; the records outlive the memo.
  std::unordered_map<std::string_view, std::vector<std::pair<const core::Record*, MediaSource>>> seen_;
};

// Each record type's reading, sharing one memo for the whole record.
Segment read_segment(const core::Value& value, SourceMemo& memo);
SourcePlan read_source_plan(const core::Value& value, SourceMemo& memo);
ConcatPlan read_concat_plan(const core::Value& value, SourceMemo& memo);
EffectPlan read_effect_plan(const core::Value& value, SourceMemo& memo);
SlicePlan read_slice_plan(const core::Value& value, SourceMemo& memo);
OverlayPlan read_overlay_plan(const core::Value& value, SourceMemo& memo);
RenderPlan read_plan(const core::Value& value, SourceMemo& memo);
// Declared ahead because the readers are mutually recursive: a clip reads its plan, and a plan may
// read its input clips.
Clip read_clip(const core::Value& value, SourceMemo& memo);

ClipRef input_clip(const core::Value& value, const char* message, SourceMemo& memo) {
  // Tested before reading, so that a wrong input is reported in the words of the plan that needs
  // it.
  if (!is_record(value, Clip::TYPE_NAME)) throw TypeError(message);
  return std::make_shared<const Clip>(read_clip(value, memo));
}

std::vector<std::string> filter_texts(const core::Value& value) {
  std::vector<std::string> texts;
  // Null or a missing field means no filters. The texts are only gathered here; the EffectPlan
  // constructor checks their content.
  if (value.is_null()) return texts;
  const auto* items = sequence_items(value);
  if (items == nullptr) throw ValueError("Effect filters must be nonempty single FFmpeg filters");
  for (const core::Value& item : *items) {
    if (!item.is_text()) throw ValueError("Effect filters must be nonempty single FFmpeg filters");
    texts.push_back(item.as_text());
  }
  return texts;
}

// ---------------------------------------------------------------------------
// MediaSource checks, split so that reading a record keeps the documented
// order: path and digest, then the integer kinds, then the values.

void check_source_identity(const MediaSource::Fields& f) {
  if (!f.path.is_absolute()) throw ValueError("Media source paths must be absolute");
  if (!is_lower_hex_digest(f.content_sha256)) {
    throw ValueError("Media sources require a lowercase SHA256 digest");
  }
}

void check_source_values(const MediaSource::Fields& f) {
  if (f.video_time_base.sign() <= 0) throw ValueError("Video time base must be a positive Fraction");
  if (f.fps.sign() <= 0) throw ValueError("Frame rate must be a positive Fraction");
  if (f.video_stream_index < 0 || f.duration_ticks <= 0) {
    throw ValueError("Video stream index and duration are invalid");
  }
  if (f.width <= 0 || f.height <= 0) throw ValueError("Video dimensions must be positive");
  const auto r = f.display_rotation;
  // A negative or full turn, such as -90 or 360, is refused and not normalised.
  if (r != 0 && r != 90 && r != 180 && r != 270) {
    throw ValueError("Display rotation must be a quarter turn");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// MediaSource

MediaSource::MediaSource(Fields fields) {
  // Both checks run before the fields are frozen behind a shared const pointer, so a MediaSource
  // built here has passed them and its copies can share one set of fields.
  check_source_identity(fields);
  check_source_values(fields);
  f_ = std::make_shared<const Fields>(std::move(fields));
}

core::Rational MediaSource::duration_seconds() const {
  // 90000 ticks at 1/30000 are exactly 3 seconds; no floating point is involved.
  return core::Rational(f_->duration_ticks) * f_->video_time_base;
}

core::Value MediaSource::to_value() const {
  // These names have to match the list in from_value, which refuses a field it does not know.
  // Absent optional values are written as null, which the reader takes back as absent.
  return record(TYPE_NAME, {{"path", path_value(f_->path)},
                            {"content_sha256", core::Value(f_->content_sha256)},
                            {"video_stream_index", core::Value(f_->video_stream_index)},
                            {"video_time_base", core::make_fraction(f_->video_time_base)},
                            {"video_start_ticks", core::Value(f_->video_start_ticks)},
                            {"duration_ticks", core::Value(f_->duration_ticks)},
                            {"width", core::Value(f_->width)},
                            {"height", core::Value(f_->height)},
                            {"fps", core::make_fraction(f_->fps)},
                            {"audio_stream_index",
                             f_->audio_stream_index ? core::Value(*f_->audio_stream_index) : core::Value(nullptr)},
                            {"display_rotation", core::Value(f_->display_rotation)},
                            {"container_format", optional_text(f_->container_format)},
                            {"video_codec", optional_text(f_->video_codec)},
                            {"audio_codec", optional_text(f_->audio_codec)}});
}

MediaSource MediaSource::from_value(const core::Value& value) {
  const RecordFields r(value, TYPE_NAME,
                       {"path", "content_sha256", "video_stream_index", "video_time_base", "video_start_ticks",
                        "duration_ticks", "width", "height", "fps", "audio_stream_index", "display_rotation",
                        "container_format", "video_codec", "audio_codec"});
  Fields f;
  f.path = path_or_empty(r["path"]);
  f.content_sha256 = text_or_empty(r["content_sha256"]);
  // Run here as well as in the constructor, so that a bad path or digest is reported before a
  // wrong integer type.
  check_source_identity(f);
  f.video_stream_index = integer_field(r["video_stream_index"], "Video stream index");
  f.video_start_ticks = integer_field(r["video_start_ticks"], "Video start ticks");
  f.duration_ticks = integer_field(r["duration_ticks"], "Video duration");
  f.width = integer_field(r["width"], "Video width");
  f.height = integer_field(r["height"], "Video height");
  if (!r["audio_stream_index"].is_null()) {
    f.audio_stream_index = integer_field(r["audio_stream_index"], "Audio stream index");
  }
  // A value that is not a Fraction, whole numbers included, turns into 0, which the constructor
  // then refuses as not positive.
  f.video_time_base = fraction_or_zero(r["video_time_base"]);
  f.fps = fraction_or_zero(r["fps"]);
  // An absent rotation keeps the default of Fields. One that is present but null or not an integer
  // becomes -1 and is refused.
  if (r.has("display_rotation")) {
    const core::Value& rotation = r["display_rotation"];
    f.display_rotation = rotation.is_int() ? rotation.as_int() : -1;  // refused as not a quarter turn
  }
  f.container_format = optional_text_field(r["container_format"]);
  f.video_codec = optional_text_field(r["video_codec"]);
  f.audio_codec = optional_text_field(r["audio_codec"]);
  return MediaSource(std::move(f));
}

// ---------------------------------------------------------------------------
// Segment

Segment::Segment(MediaSource source, std::int64_t start_ticks, std::int64_t end_ticks)
    : source_(std::move(source)), start_ticks_(start_ticks), end_ticks_(end_ticks) {
  // Ticks count from 0 up to the source's duration, and the length is end minus start, so 0 to 75
  // is 75 ticks. video_start_ticks plays no part in these bounds.
  if (start_ticks_ < 0 || end_ticks_ <= start_ticks_) {
    throw ValueError("Segments must be nonempty forward ranges");
  }
  if (end_ticks_ > source_.duration_ticks()) {
    throw ValueError("Segment exceeds its source duration");
  }
}

core::Rational Segment::duration_seconds() const {
  return core::Rational(end_ticks_ - start_ticks_) * source_.video_time_base();
}

core::Value Segment::to_value() const {
  return record(TYPE_NAME, {{"source", source_.to_value()},
                            {"start_ticks", core::Value(start_ticks_)},
                            {"end_ticks", core::Value(end_ticks_)}});
}

Segment Segment::from_value(const core::Value& value) {
  SourceMemo memo;
  return read_segment(value, memo);
}

// ---------------------------------------------------------------------------
// Plans

SourcePlan::SourcePlan(std::vector<Segment> segments) : segments_(std::move(segments)) {
  if (segments_.empty()) throw ValueError("Source plans require one or more segments");
}

core::Value SourcePlan::to_value() const {
  core::Tuple segments;
  for (const auto& segment : segments_) segments.items.push_back(segment.to_value());
  return record(TYPE_NAME, {{"segments", core::Value(std::move(segments))}});
}

SourcePlan SourcePlan::from_value(const core::Value& value) {
  SourceMemo memo;
  return read_source_plan(value, memo);
}

ConcatPlan::ConcatPlan(std::vector<ClipRef> inputs) : inputs_(std::move(inputs)) {
  // Null inputs are refused here because later code, such as to_value and plan_duration,
  // dereferences the inputs without asking.
  if (inputs_.size() < 2 || std::any_of(inputs_.begin(), inputs_.end(), [](const ClipRef& c) { return !c; })) {
    throw ValueError("Concat plans require at least two clips");
  }
}

core::Value ConcatPlan::to_value() const {
  core::Tuple inputs;
  for (const auto& input : inputs_) inputs.items.push_back(input->to_value());
  return record(TYPE_NAME, {{"inputs", core::Value(std::move(inputs))}});
}

ConcatPlan ConcatPlan::from_value(const core::Value& value) {
  SourceMemo memo;
  return read_concat_plan(value, memo);
}

bool ConcatPlan::operator==(const ConcatPlan& other) const {
  // The four-iterator form also compares lengths, so a plan does not equal a longer one that
  // starts with the same clips.
  return std::equal(inputs_.begin(), inputs_.end(), other.inputs_.begin(), other.inputs_.end(), same_clip);
}

EffectPlan::EffectPlan(ClipRef input, const std::vector<std::string>& video_filters,
                       const std::vector<std::string>& audio_filters, core::Rational duration_scale)
    : input_(std::move(input)), duration_scale_(std::move(duration_scale)) {
  // The input is tested before the filters. What gets stored is the text checked_effect_filter
  // returns, not the text passed in.
  if (!input_) throw TypeError("Effect plans require one input clip");
  video_filters_.reserve(video_filters.size());
  for (const auto& filter : video_filters) {
    video_filters_.push_back(checked_effect_filter(filter, FilterStream::video));
  }
  audio_filters_.reserve(audio_filters.size());
  for (const auto& filter : audio_filters) {
    audio_filters_.push_back(checked_effect_filter(filter, FilterStream::audio));
  }
  if (duration_scale_.sign() <= 0) throw ValueError("Effect duration scale must be a positive Fraction");
}

core::Value EffectPlan::to_value() const {
  return record(TYPE_NAME, {{"input", input_->to_value()},
                            {"video_filters", text_tuple(video_filters_)},
                            {"audio_filters", text_tuple(audio_filters_)},
                            {"duration_scale", core::make_fraction(duration_scale_)}});
}

EffectPlan EffectPlan::from_value(const core::Value& value) {
  SourceMemo memo;
  return read_effect_plan(value, memo);
}

bool EffectPlan::operator==(const EffectPlan& other) const {
  return same_clip(input_, other.input_) && video_filters_ == other.video_filters_ &&
         audio_filters_ == other.audio_filters_ && duration_scale_ == other.duration_scale_;
}

SlicePlan::SlicePlan(ClipRef input, core::Rational start, core::Rational end)
    : input_(std::move(input)), start_(std::move(start)), end_(std::move(end)) {
  if (!input_) throw TypeError("Slice plans require one input clip");
  // This dereferences the input, so the null test has to come first. The start may be 0 and the
  // end may equal the clip's duration, but an empty range fails.
  if (!(0 <= start_ && start_ < end_ && end_ <= input_->duration_seconds())) {
    throw ValueError("Slice range is outside the clip");
  }
}

core::Value SlicePlan::to_value() const {
  return record(
      TYPE_NAME,
      {{"input", input_->to_value()}, {"start", core::make_fraction(start_)}, {"end", core::make_fraction(end_)}});
}

SlicePlan SlicePlan::from_value(const core::Value& value) {
  SourceMemo memo;
  return read_slice_plan(value, memo);
}

bool SlicePlan::operator==(const SlicePlan& other) const {
  return same_clip(input_, other.input_) && start_ == other.start_ && end_ == other.end_;
}

OverlayPlan::OverlayPlan(ClipRef input, fs::path image_path, std::string content_sha256, std::string x, std::string y)
    : input_(std::move(input)),
      image_path_(std::move(image_path)),
      content_sha256_(std::move(content_sha256)),
      x_(std::move(x)),
      y_(std::move(y)) {
  // The checks sit in the constructor so that values from a record and values from overlay_clip
  // meet the same rules.
  if (!input_) throw TypeError("Overlay plans require one input clip");
  if (!image_path_.is_absolute()) throw ValueError("Overlay image paths must be absolute");
  if (code_points(content_sha256_) != 64) throw ValueError("Overlay images require a SHA256 digest");
  check_overlay_position(x_);
  check_overlay_position(y_);
}

core::Value OverlayPlan::to_value() const {
  return record(TYPE_NAME, {{"input", input_->to_value()},
                            {"image_path", path_value(image_path_)},
                            {"content_sha256", core::Value(content_sha256_)},
                            {"x", core::Value(x_)},
                            {"y", core::Value(y_)}});
}

OverlayPlan OverlayPlan::from_value(const core::Value& value) {
  SourceMemo memo;
  return read_overlay_plan(value, memo);
}

bool OverlayPlan::operator==(const OverlayPlan& other) const {
  return same_clip(input_, other.input_) && image_path_ == other.image_path_ &&
         content_sha256_ == other.content_sha256_ && x_ == other.x_ && y_ == other.y_;
}

core::Rational plan_duration(const RenderPlan& plan) {
  // Input clips answer with their own stored duration, so the visit goes one level deep however
  // far the plans nest. An effect on a 10-second clip with scale 1/2 lasts 5 seconds; an overlay
  // leaves the duration alone.
  struct Visitor {
    core::Rational operator()(const SourcePlan& p) const {
      core::Rational total = 0;
      for (const auto& segment : p.segments()) total += segment.duration_seconds();
      return total;
    }
    core::Rational operator()(const ConcatPlan& p) const {
      core::Rational total = 0;
      for (const auto& input : p.inputs()) total += input->duration_seconds();
      return total;
    }
    core::Rational operator()(const EffectPlan& p) const { return p.input().duration_seconds() * p.duration_scale(); }
    core::Rational operator()(const SlicePlan& p) const { return p.end() - p.start(); }
    core::Rational operator()(const OverlayPlan& p) const { return p.input().duration_seconds(); }
  };
  // A variant left without a value by an exception would make std::visit throw
  // std::bad_variant_access; this raises the module's own error instead.
  if (plan.valueless_by_exception()) throw TypeError("Unsupported render plan");
  return std::visit(Visitor{}, plan);
}

core::Value plan_to_value(const RenderPlan& plan) {
  return std::visit([](const auto& p) { return p.to_value(); }, plan);
}

namespace {

// The duration of a source or concatenation plan when every time on the way
// fits in 64 bits; nothing for other plans or when one does not.
std::optional<core::SmallFraction> small_plan_duration(const RenderPlan& plan) {
  std::optional<core::SmallFraction> total = core::SmallFraction{};
  // Adds one stretch of time. Once a product or sum does not fit, total stays empty and later
  // calls do nothing, so a partial sum is never returned.
  const auto add = [&total](const core::Rational& base, std::int64_t ticks) {
    if (!total) return;
    const auto part = core::small_multiple(base, ticks);
    total = part ? core::add(*total, *part) : std::nullopt;
  };
  if (const auto* source = std::get_if<SourcePlan>(&plan)) {
    for (const Segment& segment : source->segments()) {
      add(segment.source().video_time_base(), segment.end_ticks() - segment.start_ticks());
    }
    return total;
  }
  if (const auto* concat = std::get_if<ConcatPlan>(&plan)) {
    for (const ClipRef& input : concat->inputs()) add(input->timeline_time_base(), input->duration_ticks());
    return total;
  }
  // Effect, slice and overlay plans end here, and the Clip constructor then compares exact
  // Rationals.
  return std::nullopt;
}

bool is_plan_record(const core::Value& value) {
  return is_record(value, SourcePlan::TYPE_NAME) || is_record(value, ConcatPlan::TYPE_NAME) ||
         is_record(value, EffectPlan::TYPE_NAME) || is_record(value, SlicePlan::TYPE_NAME) ||
         is_record(value, OverlayPlan::TYPE_NAME);
}

}  // namespace

RenderPlan plan_from_value(const core::Value& value) {
  SourceMemo memo;
  return read_plan(value, memo);
}

// ---------------------------------------------------------------------------
// Clip

Clip::Clip(Fields fields) : f_(std::move(fields)) {
  // The duration test comes last because it needs a plan that holds a value and a positive time
  // base. Clips from the builder functions and clips read from records both pass through here.
  if (f_.item_id.empty() || f_.name.empty()) {
    throw ValueError("Clip identifiers and names cannot be empty");
  }
  if (f_.plan.valueless_by_exception()) throw TypeError("Clip render plan is unsupported");
  if (f_.width <= 0 || f_.height <= 0 || f_.duration_ticks <= 0) {
    throw ValueError("Clip geometry and duration must be positive");
  }
  if (f_.fps.sign() <= 0) throw ValueError("Clip frame rate must be a positive Fraction");
  if (f_.timeline_time_base.sign() <= 0) throw ValueError("Clip time base must be a positive Fraction");
  // Most clips' times fit in 64 bits: checked there, else exactly as Rationals.
  const auto small_duration = core::small_multiple(f_.timeline_time_base, f_.duration_ticks);
  const auto small_plan = small_duration ? small_plan_duration(f_.plan) : std::nullopt;
  // Both sides use the same arithmetic: 64-bit fractions when both are available, else Rationals.
  // A clip of 75 ticks at 1/25 agrees with a source segment of 90000 ticks at 1/30000, since both
  // are 3 seconds; 76 ticks would throw.
  if (small_duration && small_plan ? *small_duration != *small_plan : duration_seconds() != plan_duration(f_.plan)) {
    throw ValueError("Clip duration does not match its plan");
  }
}

core::Rational Clip::duration_seconds() const { return f_.timeline_time_base * core::Rational(f_.duration_ticks); }

// Digests the entire record, name and metadata included, and does so anew on each call. It is
// separate from item_id, which the builder functions derive from an operation and its inputs.
std::string Clip::content_sha256() const { return core::semantic_digest(to_value()); }

core::Value Clip::to_value() const {
  return record(TYPE_NAME, {{"item_id", core::Value(f_.item_id)},
                            {"name", core::Value(f_.name)},
                            {"plan", plan_to_value(f_.plan)},
                            {"width", core::Value(f_.width)},
                            {"height", core::Value(f_.height)},
                            {"fps", core::make_fraction(f_.fps)},
                            {"timeline_time_base", core::make_fraction(f_.timeline_time_base)},
                            {"duration_ticks", core::Value(f_.duration_ticks)},
                            {"meta", core::Value(f_.meta)}});
}

Clip Clip::from_value(const core::Value& value) {
  SourceMemo memo;
  return read_clip(value, memo);
}

void Clip::take_inputs(const RenderPlan& plan, std::vector<ClipRef>& into) {
  // Leaves the plan without its inputs: a single-input plan keeps a null reference, a concat plan
  // an empty list. That breaks what the plan constructors guarantee, so it is only for clips about
  // to be freed. A source plan holds no clips and adds nothing.
  if (const auto* concat = std::get_if<ConcatPlan>(&plan)) {
    for (ClipRef& input : concat->inputs_) into.push_back(std::move(input));
    concat->inputs_.clear();
  } else if (const auto* effect = std::get_if<EffectPlan>(&plan)) {
    into.push_back(std::move(effect->input_));
  } else if (const auto* slice = std::get_if<SlicePlan>(&plan)) {
    into.push_back(std::move(slice->input_));
  } else if (const auto* overlay = std::get_if<OverlayPlan>(&plan)) {
    into.push_back(std::move(overlay->input_));
  }
}

Clip::~Clip() {
  // A clip whose last owner is this one gives up its own inputs before it is
  // freed, so freeing it reaches no further: a chain of any depth is freed
  // in this loop on a constant stack. A clip someone else still holds is
  // only released.
  std::vector<ClipRef> pending;
  take_inputs(f_.plan, pending);
  while (!pending.empty()) {
    ClipRef next = std::move(pending.back());
    pending.pop_back();
    // A count of 1 means this loop is the last owner, so the clip dies when next goes out of
    // scope, with its inputs already moved to pending. Its own destructor then finds an empty list
    // or a null reference, whose count is 0, and goes no deeper.
    if (next.use_count() == 1) take_inputs(next->f_.plan, pending);
  }
}

bool Clip::operator==(const Clip& other) const {
  // The plans are compared by value, which follows the input clips down; a differing id or name
  // ends the comparison before that.
  return f_.item_id == other.f_.item_id && f_.name == other.f_.name && f_.plan == other.f_.plan &&
         f_.width == other.f_.width && f_.height == other.f_.height && f_.fps == other.f_.fps &&
         f_.timeline_time_base == other.f_.timeline_time_base && f_.duration_ticks == other.f_.duration_ticks &&
         f_.meta == other.f_.meta;
}

// ---------------------------------------------------------------------------
// Reading records back, the whole record with one memo.

namespace {

bool SourceMemo::same_scalar(const core::Value& a, const core::Value& b) {
  // False only means that an earlier reading is not reused; the record is then read on its own.
  // Kinds have to match, so an integer and a Fraction of the same value differ.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case core::Value::Kind::Null: return true;
    case core::Value::Kind::Int: return a.as_int() == b.as_int();
    case core::Value::Kind::Text: return a.as_text() == b.as_text();
    case core::Value::Kind::Path: return a.as_path() == b.as_path();
    case core::Value::Kind::Fraction:
      return a.as_fraction_ref() == b.as_fraction_ref() ||
             core::same_fraction(core::fraction_of(a), core::fraction_of(b));
    default: return false;  // no kind a readable source holds
  }
}

bool SourceMemo::same_fields(const core::Record& a, const core::Record& b) {
  if (&a == &b) return true;
  if (a.type_name != b.type_name || a.fields.size() != b.fields.size()) return false;
  // Fields are compared by position, so equal records with their fields in another order are read
  // separately.
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].first != b.fields[i].first || !same_scalar(a.fields[i].second, b.fields[i].second)) return false;
  }
  return true;
}

MediaSource SourceMemo::source(const core::Value& value) {
  const core::Record* record = value.get_if<core::Record>();
  const core::Value* digest = record != nullptr ? core::member_of(value, "content_sha256") : nullptr;
  // A value that is not a record, or has no text digest, goes to the plain reader, which raises
  // the error.
  if (digest == nullptr || !digest->is_text()) return MediaSource::from_value(value);
  // The digest only narrows the search. Records that share it may still differ in path or ticks,
  // hence the list and the full comparison.
  auto& readings = seen_[digest->as_text()];
  for (const auto& [seen, source] : readings) {
    if (same_fields(*seen, *record)) return source;
  }
  MediaSource source = MediaSource::from_value(value);
  readings.emplace_back(record, source);
  return source;
}

Segment read_segment(const core::Value& value, SourceMemo& memo) {
  const RecordFields r(value, Segment::TYPE_NAME, {"source", "start_ticks", "end_ticks"});
  if (!is_record(r["source"], MediaSource::TYPE_NAME)) {
    throw TypeError("Segments require a media source");
  }
  // Read before the two ticks, so an error inside the source is reported first.
  MediaSource source = memo.source(r["source"]);
  const auto start = integer_field(r["start_ticks"], "Segment start");
  const auto end = integer_field(r["end_ticks"], "Segment end");
  return Segment(std::move(source), start, end);
}

SourcePlan read_source_plan(const core::Value& value, SourceMemo& memo) {
  const RecordFields r(value, SourcePlan::TYPE_NAME, {"segments"});
  const auto* items = sequence_items(r["segments"]);
  if (items == nullptr) throw ValueError("Source plans require one or more segments");
  std::vector<Segment> segments;
  segments.reserve(items->size());
  for (const core::Value& item : *items) {
    // Without this test a wrong item would raise the TypeError of RecordFields and not the plan's
    // ValueError.
    if (!is_record(item, Segment::TYPE_NAME)) {
      throw ValueError("Source plans require one or more segments");
    }
    segments.push_back(read_segment(item, memo));
  }
  return SourcePlan(std::move(segments));
}

ConcatPlan read_concat_plan(const core::Value& value, SourceMemo& memo) {
  const RecordFields r(value, ConcatPlan::TYPE_NAME, {"inputs"});
  const auto* items = sequence_items(r["inputs"]);
  if (items == nullptr) throw ValueError("Concat plans require at least two clips");
  std::vector<ClipRef> inputs;
  inputs.reserve(items->size());
  for (const core::Value& item : *items) {
    if (!is_record(item, Clip::TYPE_NAME)) throw ValueError("Concat plans require at least two clips");
    // Repeated input clips become separate Clip objects; the memo shares only the media sources
    // inside them.
    inputs.push_back(std::make_shared<const Clip>(read_clip(item, memo)));
  }
  return ConcatPlan(std::move(inputs));
}

EffectPlan read_effect_plan(const core::Value& value, SourceMemo& memo) {
  const RecordFields r(value, EffectPlan::TYPE_NAME, {"input", "video_filters", "audio_filters", "duration_scale"});
  ClipRef input = input_clip(r["input"], "Effect plans require one input clip", memo);
  const auto video = filter_texts(r["video_filters"]);
  const auto audio = filter_texts(r["audio_filters"]);
  // Absent means 1, which keeps the duration; present but not a Fraction means 0, which the
  // constructor refuses.
  const core::Rational scale = r.has("duration_scale") ? fraction_or_zero(r["duration_scale"]) : core::Rational(1);
  return EffectPlan(std::move(input), video, audio, scale);
}

SlicePlan read_slice_plan(const core::Value& value, SourceMemo& memo) {
  const RecordFields r(value, SlicePlan::TYPE_NAME, {"input", "start", "end"});
  ClipRef input = input_clip(r["input"], "Slice plans require one input clip", memo);
  // Tested by kind, because fraction_or_zero would turn a wrong start into 0, which is a valid
  // start.
  if (r["start"].kind() != core::Value::Kind::Fraction || r["end"].kind() != core::Value::Kind::Fraction) {
    throw TypeError("Slice boundaries must be exact Fractions");
  }
  return SlicePlan(std::move(input), core::fraction_of(r["start"]), core::fraction_of(r["end"]));
}

OverlayPlan read_overlay_plan(const core::Value& value, SourceMemo& memo) {
  const RecordFields r(value, OverlayPlan::TYPE_NAME, {"input", "image_path", "content_sha256", "x", "y"});
  ClipRef input = input_clip(r["input"], "Overlay plans require one input clip", memo);
  // An absent position takes its default, while one that is not text becomes empty and is handed
  // to the position check.
  return OverlayPlan(std::move(input), path_or_empty(r["image_path"]), text_or_empty(r["content_sha256"]),
                     r.has("x") ? text_or_empty(r["x"]) : std::string(DEFAULT_OVERLAY_X),
                     r.has("y") ? text_or_empty(r["y"]) : std::string(DEFAULT_OVERLAY_Y));
}

RenderPlan read_plan(const core::Value& value, SourceMemo& memo) {
  if (is_record(value, SourcePlan::TYPE_NAME)) return read_source_plan(value, memo);
  if (is_record(value, ConcatPlan::TYPE_NAME)) return read_concat_plan(value, memo);
  if (is_record(value, EffectPlan::TYPE_NAME)) return read_effect_plan(value, memo);
  if (is_record(value, SlicePlan::TYPE_NAME)) return read_slice_plan(value, memo);
  if (is_record(value, OverlayPlan::TYPE_NAME)) return read_overlay_plan(value, memo);
  throw TypeError("Clip render plan is unsupported");
}

Clip read_clip(const core::Value& value, SourceMemo& memo) {
  const RecordFields r(
      value, Clip::TYPE_NAME,
      {"item_id", "name", "plan", "width", "height", "fps", "timeline_time_base", "duration_ticks", "meta"});
  std::string item_id = text_or_empty(r["item_id"]);
  std::string name = text_or_empty(r["name"]);
  if (item_id.empty() || name.empty()) {
    throw ValueError("Clip identifiers and names cannot be empty");
  }
  if (!is_plan_record(r["plan"])) throw TypeError("Clip render plan is unsupported");
  // Read before the clip's own integers, so an error deep in an input is reported ahead of a wrong
  // width at this level.
  RenderPlan plan = read_plan(r["plan"], memo);
  const auto width = integer_field(r["width"], "Clip width");
  const auto height = integer_field(r["height"], "Clip height");
  const auto ticks = integer_field(r["duration_ticks"], "Clip duration");
  core::FrozenDict meta;
  const core::Value& meta_value = r["meta"];
  // Null or absent metadata becomes an empty dictionary; a plain mapping is frozen first.
  if (const core::FrozenDict* frozen = meta_value.get_if<core::FrozenDict>()) {
    meta = *frozen;
  } else if (const core::Mapping* mapping = meta_value.get_if<core::Mapping>()) {
    meta = core::FrozenDict(*mapping);
  } else if (!meta_value.is_null()) {
    throw TypeError("Clip metadata must be a mapping");
  }
  // The constructor checks the ranges and the duration, so a record whose ticks disagree with its
  // plan is refused here. A wrong kind for the frame rate or time base arrives as 0 and fails as
  // not positive.
  return Clip(Clip::Fields{std::move(item_id), std::move(name), std::move(plan), width, height,
                           fraction_or_zero(r["fps"]), fraction_or_zero(r["timeline_time_base"]), ticks,
                           std::move(meta)});
}

}  // namespace

// ---------------------------------------------------------------------------
// Constructors

namespace {

// Gives the builder functions their item ids. The keys and value forms a builder sets are part of
// the hash, so renaming a key changes the ids of clips built from then on.
std::string digest_of(core::Mapping mapping) { return core::semantic_digest(core::Value(std::move(mapping))); }

core::Value optional_int(const std::optional<std::int64_t>& v) { return v ? core::Value(*v) : core::Value(nullptr); }

}  // namespace

Clip source_clip(const MediaSource& source, std::string_view name, core::FrozenDict metadata) {
  // An empty name falls back to the file name without its extension, take1 for take1.mp4, and the
  // id hashes the name actually used. Metadata is left out of the id.
  const std::string clip_name = name.empty() ? source.path().stem().native() : std::string(name);
  core::Mapping id;
  id.set("source", core::Value(source.source_id()));
  id.set("name", core::Value(clip_name));
  // One segment covers the entire source, which is what lets trim_clip cut the clip later. The
  // timeline is reduced afresh: 90000 ticks at 1/30000 become 3 ticks of one second.
  SourcePlan plan({Segment(source, 0, source.duration_ticks())});
  const Timeline timeline = timeline_for(plan_duration(plan));
  return Clip(Clip::Fields{digest_of(std::move(id)), clip_name, std::move(plan), source.width(), source.height(),
                           source.fps(), timeline.time_base, timeline.ticks, std::move(metadata)});
}

Clip trim_clip(const Clip& clip, const core::Rational& start, const core::Rational& end) {
  // The bounds are seconds from the start of the clip, not of the source.
  if (!(0 <= start && start < end && end <= clip.duration_seconds())) {
    throw ValueError("Trim range is outside the clip");
  }
  if (!is_one_segment_source(clip)) throw ValueError("Trim currently requires one source clip");
  const Segment& segment = std::get<SourcePlan>(clip.plan()).segments().front();
  const core::Rational& time_base = segment.source().video_time_base();
  // Bounds snap to source ticks, counted from the segment's start. With a segment starting at tick
  // 100 and a base of 1/25, a start of 1/2 second is 12.5 ticks, rounds to 13 and gives tick 113.
  const core::BigInt first = segment.start_ticks() + ticks_half_up(start, time_base);
  const core::BigInt last = segment.start_ticks() + ticks_half_up(end, time_base);
  // Two bounds can round to one tick: 0.50 and 0.51 seconds at 1/25 are 12.5 and 12.75 ticks, both
  // 13.
  if (last <= first) throw ValueError("Trim range is shorter than one source tick");
  // Both bounds lie within the segment, whose ticks are 64-bit already.
  SourcePlan plan({Segment(segment.source(), first.convert_to<std::int64_t>(), last.convert_to<std::int64_t>())});
  // Taken from the rounded segment and not from end minus start, or the Clip constructor could
  // find ticks and plan apart.
  const Timeline timeline = timeline_for(plan_duration(plan));
  core::Mapping id;
  id.set("clip", core::Value(clip.item_id()));
  // Hashes the bounds as asked, before rounding, so two requests that land on the same ticks still
  // get different ids.
  id.set("trim", core::Value(core::Tuple{{core::make_fraction(start), core::make_fraction(end)}}));
  return Clip(Clip::Fields{digest_of(std::move(id)), clip.name(), std::move(plan), clip.width(), clip.height(),
                           clip.fps(), timeline.time_base, timeline.ticks, clip.meta()});
}

Clip concat_clips(const std::vector<Clip>& clips, std::string name) {
  std::vector<ClipRef> inputs;
  inputs.reserve(clips.size());
  for (const auto& clip : clips) inputs.push_back(std::make_shared<const Clip>(clip));
  // The constructor refuses fewer than two clips, which also makes clips.front() below valid.
  ConcatPlan plan(std::move(inputs));
  const Timeline timeline = timeline_for(plan_duration(plan));
  core::Tuple ids;
  for (const auto& clip : clips) ids.items.emplace_back(clip.item_id());
  core::Mapping id;
  id.set("concat", core::Value(std::move(ids)));
  // Size and frame rate come from the first clip, and the others are not compared with it here.
  // Metadata starts empty, and the new name is not part of the id.
  const Clip& first = clips.front();
  return Clip(Clip::Fields{digest_of(std::move(id)), std::move(name), std::move(plan), first.width(), first.height(),
                           first.fps(), timeline.time_base, timeline.ticks, core::FrozenDict()});
}

Clip effect_clip(const Clip& clip, const EffectOptions& options) {
  EffectPlan plan(std::make_shared<const Clip>(clip), options.video_filters, options.audio_filters,
                  options.duration_scale);
  const Timeline timeline = timeline_for(plan_duration(plan));
  // The id records the options as given: an unset size or rate is hashed as null, so passing the
  // clip's own width yields another id than leaving it out. Metadata does not enter the hash.
  core::Mapping id;
  id.set("clip", core::Value(clip.item_id()));
  id.set("operation", core::Value(options.operation));
  id.set("video_filters", text_tuple(options.video_filters));
  id.set("audio_filters", text_tuple(options.audio_filters));
  id.set("duration_scale", core::make_fraction(options.duration_scale));
  id.set("width", optional_int(options.width));
  id.set("height", optional_int(options.height));
  id.set("fps", options.fps ? core::make_fraction(*options.fps) : core::Value(nullptr));
  // Unset geometry and rate fall back to the clip's. Empty metadata means keep the clip's, so it
  // cannot be used to clear them.
  return Clip(Clip::Fields{digest_of(std::move(id)), clip.name(), std::move(plan), options.width.value_or(clip.width()),
                           options.height.value_or(clip.height()), options.fps.value_or(clip.fps()), timeline.time_base,
                           timeline.ticks, options.metadata.empty() ? clip.meta() : options.metadata});
}

Clip slice_clip(const Clip& clip, const core::Rational& start, const core::Rational& end) {
  // Asking for the whole clip returns it with its old id and adds no plan layer.
  if (start == 0 && end == clip.duration_seconds()) return clip;
  if (is_one_segment_source(clip)) return trim_clip(clip, start, end);
  // Unlike a trim, a slice keeps its exact bounds; nothing is rounded to source ticks.
  SlicePlan plan(std::make_shared<const Clip>(clip), start, end);
  const Timeline timeline = timeline_for(plan_duration(plan));
  core::Mapping id;
  id.set("clip", core::Value(clip.item_id()));
  id.set("slice", core::Value(core::Tuple{{core::make_fraction(start), core::make_fraction(end)}}));
  return Clip(Clip::Fields{digest_of(std::move(id)), clip.name(), std::move(plan), clip.width(), clip.height(),
                           clip.fps(), timeline.time_base, timeline.ticks, clip.meta()});
}

Clip overlay_clip(const Clip& clip, const fs::path& image_path, const std::string& image_sha256,
                  const OverlayOptions& options) {
  OverlayPlan plan(std::make_shared<const Clip>(clip), image_path, image_sha256, options.x, options.y);
  // The image enters the id by its digest and not its path, so the same digest at another path
  // gives the same id.
  core::Mapping id;
  id.set("clip", core::Value(clip.item_id()));
  id.set("operation", core::Value(options.operation));
  id.set("overlay", core::Value(image_sha256));
  id.set("x", core::Value(options.x));
  id.set("y", core::Value(options.y));
  // An overlay does not change the length, so the clip's time base and ticks are passed on and no
  // new timeline is derived.
  return Clip(Clip::Fields{digest_of(std::move(id)), clip.name(), std::move(plan), clip.width(), clip.height(),
                           clip.fps(), clip.timeline_time_base(), clip.duration_ticks(),
                           options.metadata.empty() ? clip.meta() : options.metadata});
}

namespace {

void collect_sources(const Clip& clip, std::vector<MediaSource>& out,
                     std::unordered_map<std::string, std::size_t>& index) {
  // Walks the plan tree depth first in input order. The recursion shares out and index, so a
  // source found in several branches lands in one slot.
  struct Visitor {
    std::vector<MediaSource>& out;
    std::unordered_map<std::string, std::size_t>& index;
    void operator()(const SourcePlan& p) const {
      for (const auto& segment : p.segments()) {
        const MediaSource& source = segment.source();
        // Offers the next free position for this id. A new id is appended there; for a known one
        // the later source overwrites the earlier but keeps its place, so ids A, B, A give two
        // entries, A then B.
        const auto [it, inserted] = index.emplace(source.source_id(), out.size());
        if (inserted) {
          out.push_back(source);
        } else {
          out[it->second] = source;
        }
      }
    }
    void operator()(const ConcatPlan& p) const {
      for (const auto& input : p.inputs()) collect_sources(*input, out, index);
    }
    void operator()(const EffectPlan& p) const { collect_sources(p.input(), out, index); }
    void operator()(const SlicePlan& p) const { collect_sources(p.input(), out, index); }
    void operator()(const OverlayPlan& p) const { collect_sources(p.input(), out, index); }
  };
  std::visit(Visitor{out, index}, clip.plan());
}

}  // namespace

std::vector<MediaSource> iter_sources(const Clip& clip) {
  std::vector<MediaSource> out;
  std::unordered_map<std::string, std::size_t> index;
  collect_sources(clip, out, index);
  return out;
}

bool is_clip_value(const core::Value& value) noexcept { return core::is_record_of(value, Clip::TYPE_NAME); }

}  // namespace tessary::media
