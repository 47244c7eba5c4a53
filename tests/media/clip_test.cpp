/*
 * Checks how media clips are made, timed, identified, validated and read back from records. Two
 * sample sources, one small and silent and one with its optional fields filled in, feed the
 * clip-making functions, and the results are compared with hand-written canonical texts, pinned
 * digests and exact fractions. The source and clip rule tables start from valid fields, break one
 * or two of them and expect the message of the first check that fails. Record tests send clips
 * through to_value and from_value and expect an equal clip, or an error, back. The text constants
 * are built from one another, so they must stay in their order of definition.
 */
#include "media/clip.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/canonical.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::media {
namespace {

// Sixty-four characters from the lowercase hex range, which is the shape the digest checks accept.
// ClipRules shows that 63 characters, or uppercase ones, are refused.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

using test::expect_error;

// With one argument this is a whole number of seconds or frames per second, so q(2) is 2/1. Times
// stay exact fractions throughout, which is why the tests can compare them with plain equality.
core::Rational q(std::int64_t n, std::int64_t d = 1) { return core::Rational(n, d); }

// A value that is not a record at all yields a null pointer and so false, which lets callers ask
// about any kind of value without checking it first.
bool is_record_named(const core::Value& value, std::string_view name) {
  const core::Record* r = value.get_if<core::Record>();
  return r != nullptr && r->type_name == name;
}
// Together with is_segment_record this lets the imported-record test choose which from_value to
// call for a case.
bool is_source_record(const core::Value& v) { return is_record_named(v, MediaSource::TYPE_NAME); }
bool is_segment_record(const core::Value& v) { return is_record_named(v, Segment::TYPE_NAME); }

// A 2-second silent source at ten ticks per second.
MediaSource::Fields small_fields() {
  // Optional fields are left at their defaults, which SMALL_SOURCE_TEXT makes visible: codecs,
  // container and audio stream are null, while the start tick, video stream index and rotation are
  // 0.
  MediaSource::Fields f;
  f.path = "/media/a.mp4";
  f.content_sha256 = kDigestA;
  f.video_time_base = q(1, 10);
  f.duration_ticks = 20;
  f.width = 64;
  f.height = 48;
  f.fps = q(10);
  return f;
}

// Each call builds a new source from new fields, so tests can compare results without sharing an
// object by accident.
MediaSource small_source() { return MediaSource(small_fields()); }

// A camera file with every optional field present.
MediaSource camera_source() {
  // The duration is 300300 ticks of 1/30000 s, which is 10.01 s. The frame rate of 30000/1001 and
  // the negative start tick keep the tests from passing on whole, positive numbers alone.
  MediaSource::Fields f;
  f.path = "/media/cam.mov";
  f.content_sha256 = kDigestB;
  f.video_stream_index = 0;
  f.video_time_base = q(1, 30000);
  f.video_start_ticks = -1001;
  f.duration_ticks = 300300;
  f.width = 1080;
  f.height = 1920;
  f.fps = q(30000, 1001);
  f.audio_stream_index = 1;
  f.display_rotation = 90;
  f.container_format = "mov,mp4,m4a,3gp,3g2,mj2";
  f.video_codec = "h264";
  f.audio_codec = "aac";
  return MediaSource(f);
}

// ---------------------------------------------------------------------------
// Canonical texts, written out by hand.

const std::string SMALL_SOURCE_TEXT =
    R"({"type":"image_app.domain.clip.MediaSource","value":{"audio_codec":null,)"
    R"("audio_stream_index":null,"container_format":null,"content_sha256":")" +
    kDigestA +
    R"(","display_rotation":0,"duration_ticks":20,"fps":{"type":"fraction","value":[10,1]},)"
    R"("height":48,"path":{"type":"path","value":"/media/a.mp4"},"video_codec":null,)"
    R"("video_start_ticks":0,"video_stream_index":0,)"
    R"("video_time_base":{"type":"fraction","value":[1,10]},"width":64}})";

// Field names come in alphabetical order whatever the order of assignment in camera_source(), and
// a rate is written as a numerator and denominator pair, so no decimal rounding enters the text.
const std::string CAMERA_SOURCE_TEXT =
    R"({"type":"image_app.domain.clip.MediaSource","value":{"audio_codec":"aac",)"
    R"("audio_stream_index":1,"container_format":"mov,mp4,m4a,3gp,3g2,mj2","content_sha256":")" +
    kDigestB +
    R"(","display_rotation":90,"duration_ticks":300300,)"
    R"("fps":{"type":"fraction","value":[30000,1001]},"height":1920,)"
    R"("path":{"type":"path","value":"/media/cam.mov"},"video_codec":"h264",)"
    R"("video_start_ticks":-1001,"video_stream_index":0,)"
    R"("video_time_base":{"type":"fraction","value":[1,30000]},"width":1080}})";

// Splices in the finished source text, so SMALL_SOURCE_TEXT has to be initialized first. Within
// one translation unit that follows the order of definition, and moving this constant above it
// would read an unconstructed string.
const std::string SEGMENT_TEXT = R"({"type":"image_app.domain.clip.Segment","value":{"end_ticks":20,"source":)" +
                                 SMALL_SOURCE_TEXT + R"(,"start_ticks":0}})";

// The tuple holds one segment covering all 20 ticks, the plan that source_clip gives the small
// source.
const std::string SOURCE_PLAN_TEXT =
    R"({"type":"image_app.domain.clip.SourcePlan","value":{"segments":{"type":"tuple","value":[)" + SEGMENT_TEXT +
    "]}}}";

// item_id of source_clip(small_source(), "a") and of the same source named "b".
const std::string ID_A = "27d58a4a68da58df16952903f398bedff718bd32340a0c1397c0e5ea2c4c452f";
// Same source as ID_A and a different name, so the name alone separates the two ids.
const std::string ID_B = "83136a3b55ef19d064ce99e7401145822bde030216e7f9e2d46f2c570409ebc1";

// The clip counts 2 ticks of 1 s although its source counts 20 ticks of 1/10 s: the timeline base
// comes from the reduced duration, 2/1, and not from the source. The id is passed in because it is
// a hash of the name and source, which this helper does not compute.
std::string small_clip_text(const std::string& name, const std::string& id) {
  return R"({"type":"image_app.domain.clip.Clip","value":{"duration_ticks":2,)"
         R"("fps":{"type":"fraction","value":[10,1]},"height":48,"item_id":")" +
         id + R"(","meta":{"type":"mapping","value":[]},"name":")" + name + R"(","plan":)" + SOURCE_PLAN_TEXT +
         R"(,"timeline_time_base":{"type":"fraction","value":[1,1]},"width":64}})";
}

// One row of the byte-for-byte table: a value, the exact text it must serialize to and the digest
// it must have.
struct Pinned {
  // Goes to SCOPED_TRACE, so a failing row can be told from the others in the loop.
  const char* what;
  core::Value value;
  std::string text;
  std::string digest;
};

// Serializes one value of each record type and compares it with literal text. A renamed field, a
// changed default or another number format changes the text and the digest, and stored digests
// would then no longer match.
TEST(ClipCanonical, RecordsArePinnedByteForByte) {
  const Clip a = source_clip(small_source(), "a");
  const Clip b = source_clip(small_source(), "b");
  // Plans that wrap a clip hold it through a shared pointer to a const clip, so the four wrapping
  // plans below can all refer to this one object.
  const auto a_ref = std::make_shared<const Clip>(a);
  const std::string a_text = small_clip_text("a", ID_A);
  const std::string b_text = small_clip_text("b", ID_B);

  // Three rows show more than layout. The effect filter given as " hflip " is stored as "hflip".
  // The slice keeps its start of 1/3 although that falls between source ticks, since a SlicePlan
  // does not snap. The overlay is built without positions, so its x and y texts pin the default
  // expressions.
  const std::vector<Pinned> cases = {
      {"MediaSource", small_source().to_value(), SMALL_SOURCE_TEXT,
       "6d9aa4b0d022da096f3eea1c412be3ae4a6924872689442820b0a9c546295011"},
      {"MediaSource with every field", camera_source().to_value(), CAMERA_SOURCE_TEXT,
       "766c19f9ac54d1fdd6ecc7e9d7efec19a88bf447084e3f2d585c3cbf3692261e"},
      {"Segment", Segment(small_source(), 0, 20).to_value(), SEGMENT_TEXT,
       "8d8b0a5b48028ec5d074cac1f0472a7ede4060e1c6dbaef6cf43e33705c48c04"},
      {"SourcePlan", SourcePlan({Segment(small_source(), 0, 20)}).to_value(), SOURCE_PLAN_TEXT,
       "4155f9d4f06b8533dc24bbf6a90f3f37ffb2cbeb739b760194d9cad1eab45959"},
      {"Clip", a.to_value(), a_text, "8fdea287c0a158ff3e0304f559952499a7d57a0e8967a5ee060abb74c0374d2a"},
      {"ConcatPlan", ConcatPlan({a_ref, std::make_shared<const Clip>(b)}).to_value(),
       R"({"type":"image_app.domain.clip.ConcatPlan","value":{"inputs":{"type":"tuple","value":[)" + a_text + "," +
           b_text + "]}}}",
       "89cf92bf0fd3b606ed4a7a0f739613578f018ad44a9f457757aae4db35e3daa4"},
      {"EffectPlan", EffectPlan(a_ref, {" hflip "}).to_value(),
       R"({"type":"image_app.domain.clip.EffectPlan","value":{)"
       R"("audio_filters":{"type":"tuple","value":[]},)"
       R"("duration_scale":{"type":"fraction","value":[1,1]},"input":)" +
           a_text + R"(,"video_filters":{"type":"tuple","value":["hflip"]}}})",
       "1dd61e7d9013cce7040258c405289883bc6346f1f72b3088bf71053d7b8aa239"},
      {"SlicePlan", SlicePlan(a_ref, q(1, 3), q(1)).to_value(),
       R"({"type":"image_app.domain.clip.SlicePlan","value":{)"
       R"("end":{"type":"fraction","value":[1,1]},"input":)" +
           a_text + R"(,"start":{"type":"fraction","value":[1,3]}}})",
       "94430a40448868061a07fbb4f653a924e3497ea5e9ac95b306161faac17be6df"},
      {"OverlayPlan", OverlayPlan(a_ref, "/cache/o.png", kDigestB).to_value(),
       R"({"type":"image_app.domain.clip.OverlayPlan","value":{"content_sha256":")" + kDigestB +
           R"(","image_path":{"type":"path","value":"/cache/o.png"},"input":)" + a_text +
           R"(,"x":"(main_w-overlay_w)/2","y":"main_h-overlay_h-main_h*0.08"}})",
       "ac50a6dd4973826ef87972c05c02a0d72296117b53554918865269726c2e6a1d"},
  };
  for (const auto& [what, value, text, digest] : cases) {
    SCOPED_TRACE(what);
    // The text is compared before the digest because a text mismatch shows which field moved,
    // while a digest mismatch shows only that something did.
    EXPECT_EQ(core::canonical_json_bytes(value), text);
    EXPECT_EQ(core::semantic_digest(value), digest);
  }
  // A clip's content hash is the digest of its whole record, which is different from item_id, a
  // hash of how the clip was derived.
  EXPECT_EQ(a.content_sha256(), core::semantic_digest(a.to_value()));
}

// One row of the id table. The text describes the derivation, and its hash has to equal both the
// pinned digest and the id the code produced.
struct PinnedId {
  const char* what;
  std::string item_id;
  std::string text;  // canonical text of the id mapping
  std::string digest;
};

// Sequences in ids are tuples, times and scales are fractions (1 is [1,1]),
// absent sizes and rates are null, and filters enter the id as given.
TEST(ClipCanonical, DerivationIdsArePinned) {
  // Both clips are needed because the concat id lists the ids of its inputs in order, ID_A and
  // then ID_B.
  const Clip a = source_clip(small_source(), "a");
  const Clip b = source_clip(small_source(), "b");
  // Sets a size but no scale or rate, so the id text must show the scale as [1,1] and the rate as
  // null: defaults are written out, not skipped.
  EffectOptions crop;
  crop.operation = "crop_rotate";
  // The padding is deliberate. The id mapping keeps " hflip " as given, whereas the plan stores
  // the trimmed form, so two spellings of one filter give different ids.
  crop.video_filters = {" hflip "};
  crop.width = 48;
  crop.height = 64;
  // The counterpart of crop: scale and rate are set, and the size is left out and must appear as
  // null.
  EffectOptions speed;
  speed.operation = "speed";
  speed.video_filters = {"setpts=PTS/2"};
  speed.audio_filters = {"atempo=2"};
  speed.duration_scale = q(1, 2);
  speed.fps = q(30000, 1001);
  // Kept as a variable because the slice row wraps it. That row's text holds the digest of this
  // effect, which shows that an id covers its input through the input's id and not through the
  // input's full record. At half of 2 s it lasts 1 s, so the slice from 1/3 to 1/2 lies inside.
  const Clip fast = effect_clip(a, speed);
  OverlayOptions overlay;
  overlay.operation = "text_overlay";

  // Already in JSON quotes, so it can be placed straight into the raw string pieces below.
  const std::string ids_a = "\"" + ID_A + "\"";
  // Every mapping is written with its keys in alphabetical order, as pairs of key and value. Keys
  // such as "trim", "slice" and "concat" keep different operations on the same clip from hashing
  // the same text.
  const std::vector<PinnedId> cases = {
      {"source", a.item_id(), R"({"type":"mapping","value":[["name","a"],["source",")" + kDigestA + R"("]]})", ID_A},
      {"trim", trim_clip(a, q(1, 2), q(3, 2)).item_id(),
       R"({"type":"mapping","value":[["clip",)" + ids_a +
           R"(],["trim",{"type":"tuple","value":[{"type":"fraction","value":[1,2]},)"
           R"({"type":"fraction","value":[3,2]}]}]]})",
       "cb071fe7ca33cf5a61089e08c773070bb81c1aa123e88334ca8ac621c1441ca8"},
      {"concat", concat_clips({a, b}).item_id(),
       R"({"type":"mapping","value":[["concat",{"type":"tuple","value":[)" + ids_a + ",\"" + ID_B + R"("]}]]})",
       "921ff3b2a20316a2a11dbff9e3b54710dda144de5effe4f1db995aa07721d435"},
      {"effect with defaults", effect_clip(a, crop).item_id(),
       R"({"type":"mapping","value":[["audio_filters",{"type":"tuple","value":[]}],["clip",)" + ids_a +
           R"(],["duration_scale",{"type":"fraction","value":[1,1]}],["fps",null],["height",64],)"
           R"(["operation","crop_rotate"],["video_filters",{"type":"tuple","value":[" hflip "]}],)"
           R"(["width",48]]})",
       "abbb2e174143f815b2885626d00b7e1a7c2f1a9362c7cd897d2ae2356e618c90"},
      {"effect with scale and rate", fast.item_id(),
       R"({"type":"mapping","value":[["audio_filters",{"type":"tuple","value":["atempo=2"]}],)"
       R"(["clip",)" +
           ids_a +
           R"(],["duration_scale",{"type":"fraction","value":[1,2]}],)"
           R"(["fps",{"type":"fraction","value":[30000,1001]}],["height",null],)"
           R"(["operation","speed"],["video_filters",{"type":"tuple","value":["setpts=PTS/2"]}],)"
           R"(["width",null]]})",
       "c4d3d4d3cb1e9ae0e1e7c1b3724437a83b1684a8e0e3f9aef88d8badfebedaf4"},
      {"slice", slice_clip(fast, q(1, 3), q(1, 2)).item_id(),
       R"({"type":"mapping","value":[["clip","c4d3d4d3cb1e9ae0e1e7c1b3724437a83b1684a8e0e3f9aef88d8badfebedaf4"],)"
       R"(["slice",{"type":"tuple","value":[{"type":"fraction","value":[1,3]},)"
       R"({"type":"fraction","value":[1,2]}]}]]})",
       "5fcdf5590f08be04742d67248d8ad689034811437b64da41a3a47f173577e168"},
      {"overlay", overlay_clip(a, "/cache/o.png", kDigestB, overlay).item_id(),
       R"({"type":"mapping","value":[["clip",)" + ids_a + R"(],["operation","text_overlay"],["overlay",")" + kDigestB +
           R"("],["x","(main_w-overlay_w)/2"],["y","main_h-overlay_h-main_h*0.08"]]})",
       "101c687658da0870233136a6f8e3f2bd0f0c7a45d88933a1db70eb7c295325c8"},
  };
  for (const auto& [what, item_id, text, digest] : cases) {
    SCOPED_TRACE(what);
    // Tests the table itself: the hand-written text must hash to the pinned digest. If this holds
    // and the next check fails, the code hashed a different mapping from the one written here.
    EXPECT_EQ(core::sha256_hex(text), digest);
    EXPECT_EQ(item_id, digest);
  }
}

// ---------------------------------------------------------------------------
// Timing

TEST(ClipTiming, SourceClipUsesTheExactDuration) {
  // 300300 ticks of 1/30000 s are 1001/100 s.
  const Clip clip = source_clip(camera_source());
  // The reduced fraction supplies both numbers that follow: its denominator gives the time base
  // 1/100 and its numerator gives the 1001 ticks.
  EXPECT_EQ(clip.duration_seconds(), q(1001, 100));
  EXPECT_EQ(clip.timeline_time_base(), q(1, 100));
  EXPECT_EQ(clip.duration_ticks(), 1001);
  // No name was passed, so it comes from the file name "cam.mov" without its extension.
  EXPECT_EQ(clip.name(), "cam");
  EXPECT_EQ(clip.width(), 1080);
  EXPECT_EQ(clip.fps(), q(30000, 1001));
  EXPECT_EQ(camera_source().duration_seconds(), q(1001, 100));
  // The camera file names audio stream 1, and the small source leaves the audio stream unset.
  EXPECT_TRUE(camera_source().has_audio());
  EXPECT_FALSE(small_source().has_audio());
}

// Only the last extension is removed, so "clip.final.mp4" gives "clip.final", and a leading dot
// does not count as the start of an extension. A name passed by the caller wins over the path.
TEST(ClipTiming, NameFallsBackToTheFileStem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/m/clip.final.mp4", "clip.final"}, {"/m/noext", "noext"}, {"/m/.hidden", ".hidden"}};
  for (const auto& [path, name] : cases) {
    auto f = small_fields();
    f.path = path;
    EXPECT_EQ(source_clip(MediaSource(f)).name(), name);
    EXPECT_EQ(source_clip(MediaSource(f), "given").name(), "given");
  }
}

// Start and end are rounded separately, each to the nearest tick with halves going up. The rounded
// length can therefore differ from the requested one by a tick in either direction.
TEST(ClipTiming, TrimRoundsHalfUpToSourceTicks) {
  // Time base 1/10: bounds in tenths of a second, exact halves round up.
  const Clip clip = source_clip(small_source());
  struct Case {
    core::Rational start, end;
    std::int64_t first, last;
  };
  // The rows cover exact halves, values just below and just above a half, and bounds that already
  // fall on ticks, at the start or the end of the range.
  const std::vector<Case> cases = {
      {q(1, 20), q(1), 1, 10},     // 0.5 tick -> 1
      {q(3, 20), q(2), 2, 20},     // 1.5 -> 2
      {q(1, 30), q(7, 30), 0, 2},  // 0.33 -> 0, 2.33 -> 2
      {q(2, 30), q(1, 4), 1, 3},   // 0.67 -> 1, 2.5 -> 3
      {q(0), q(19, 20), 0, 10},    // 9.5 -> 10
  };
  // In the first row the request from 1/20 s to 1 s is 19/20 s long, but its bounds become ticks 1
  // and 10, so the clip lasts 9/10 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.str() + ".." + c.end.str());
    const Clip trimmed = trim_clip(clip, c.start, c.end);
    const Segment& segment = std::get<SourcePlan>(trimmed.plan()).segments().front();
    EXPECT_EQ(segment.start_ticks(), c.first);
    EXPECT_EQ(segment.end_ticks(), c.last);
    // The clip lasts a whole number of source ticks, not end - start.
    EXPECT_EQ(trimmed.duration_seconds(), q(c.last - c.first, 10));
    // Trimming derives a new id but passes the name on unchanged.
    EXPECT_EQ(trimmed.name(), clip.name());
  }
  // The end, 1/40 s, is a quarter of a tick and rounds to 0. Both bounds land on tick 0 and
  // nothing is left, so the range is refused even though its end lies after its start.
  expect_error<ValueError>([&] { trim_clip(clip, q(0), q(1, 40)); }, "Trim range is shorter than one source tick");
}

// The second trim's bounds count from the start of the first clip, so the first start tick is
// added to them. The result is again a plain source plan with one segment and not a trim wrapped
// in a trim.
TEST(ClipTiming, TrimOfATrimIsRelativeToTheFirstStart) {
  const Clip clip = source_clip(small_source());
  const Clip first = trim_clip(clip, q(1, 2), q(3, 2));    // ticks 5..15
  const Clip second = trim_clip(first, q(1, 5), q(1, 2));  // ticks 5+2 .. 5+5
  const Segment& segment = std::get<SourcePlan>(second.plan()).segments().front();
  EXPECT_EQ(segment.start_ticks(), 7);
  EXPECT_EQ(segment.end_ticks(), 10);
  EXPECT_EQ(second.duration_seconds(), q(3, 10));
  EXPECT_EQ(second.timeline_time_base(), q(1, 10));
  EXPECT_EQ(second.duration_ticks(), 3);
}

// Covers a negative start, an empty range, a backward range and an end of 2.1 s on a 2 s clip. All
// four get the same message.
TEST(ClipTiming, TrimRefusesRangesAndPlans) {
  const Clip clip = source_clip(small_source());
  for (const auto& [start, end] : std::vector<std::pair<core::Rational, core::Rational>>{
           {q(-1, 10), q(1)}, {q(1), q(1)}, {q(3, 2), q(1)}, {q(0), q(21, 10)}}) {
    expect_error<ValueError>([&] { trim_clip(clip, start, end); }, "Trim range is outside the clip");
  }
  // Joining makes a ConcatPlan even when both inputs are the same clip, so there is no single
  // segment to trim.
  const Clip joined = concat_clips({clip, clip});
  expect_error<ValueError>([&] { trim_clip(joined, q(0), q(1)); }, "Trim currently requires one source clip");
  // Built by hand to get a source plan with two segments. They last 1 s each, and 2 ticks of 1 s
  // match that total; with any other total the Clip constructor would throw before trim_clip was
  // reached.
  const Clip two_segments(Clip::Fields{"id", "two",
                                       SourcePlan({Segment(small_source(), 0, 10), Segment(small_source(), 10, 20)}),
                                       64, 48, q(10), q(1), 2, core::FrozenDict()});
  expect_error<ValueError>([&] { trim_clip(two_segments, q(0), q(1)); }, "Trim currently requires one source clip");
}

// The new length is the input length times duration_scale, kept as an exact fraction.
TEST(ClipTiming, EffectScalesTheDuration) {
  // A 10 s clip at a third of its length lasts 10/3 s: time base 1/3, 10 ticks.
  auto f = small_fields();
  f.duration_ticks = 100;
  const Clip clip = source_clip(MediaSource(f));
  EffectOptions options;
  options.operation = "speed";
  options.video_filters = {"setpts=PTS/3"};
  // The scale is given next to the filter that changes the speed, and the two have to be kept in
  // step by whoever fills in the options. The overlay test sets a scale with no filter at all and
  // still gets a scaled duration.
  options.duration_scale = q(1, 3);
  const Clip fast = effect_clip(clip, options);
  EXPECT_EQ(fast.duration_seconds(), q(10, 3));
  EXPECT_EQ(fast.timeline_time_base(), q(1, 3));
  EXPECT_EQ(fast.duration_ticks(), 10);
  // The length computed from the plan has to agree with the clip's own ticks times its time base,
  // which is the rule the Clip constructor enforces.
  EXPECT_EQ(plan_duration(fast.plan()), q(10, 3));
}

// Follows the three outcomes of slice_clip: the same clip for the full range, a trim for a clip
// with one source segment, and an exact SlicePlan for other plans.
TEST(ClipTiming, SliceKeepsTheClipOrSnapsOrSlicesExactly) {
  const Clip clip = source_clip(small_source());
  // The full range is the clip itself.
  const Clip same = slice_clip(clip, q(0), q(2));
  // Equality alone could hide a newly derived id, so the id is compared on its own as well: a
  // slice over the full range adds no derivation step.
  EXPECT_EQ(same, clip);
  EXPECT_EQ(same.item_id(), clip.item_id());
  // A one-segment source clip is trimmed, so its bounds snap to ticks.
  const Clip snapped = slice_clip(clip, q(1, 3), q(1));
  EXPECT_TRUE(std::holds_alternative<SourcePlan>(snapped.plan()));
  // The start of 1/3 s is 3.33 ticks and rounds to 3, and the end is tick 10, which leaves 7 ticks
  // or 7/10 s where the request was 2/3 s.
  EXPECT_EQ(snapped.duration_seconds(), q(7, 10));
  EXPECT_EQ(snapped.item_id(), trim_clip(clip, q(1, 3), q(1)).item_id());
  // Anything else keeps exact bounds.
  const Clip joined = concat_clips({clip, clip});
  // The joined clip lasts 4 s. Its slice keeps a length of exactly 1/3 s, so the time base becomes
  // 1/3 and the clip is a single tick long.
  const Clip third = slice_clip(joined, q(1, 3), q(2, 3));
  ASSERT_TRUE(std::holds_alternative<SlicePlan>(third.plan()));
  EXPECT_EQ(third.duration_seconds(), q(1, 3));
  EXPECT_EQ(third.timeline_time_base(), q(1, 3));
  EXPECT_EQ(third.duration_ticks(), 1);
  EXPECT_EQ(third.name(), "joined");
  // The last range ends at 4.1 s, just past the 4 s clip, and the middle one is empty.
  for (const auto& [start, end] :
       std::vector<std::pair<core::Rational, core::Rational>>{{q(-1, 3), q(1)}, {q(1), q(1)}, {q(0), q(41, 10)}}) {
    expect_error<ValueError>([&] { slice_clip(joined, start, end); }, "Slice range is outside the clip");
  }
}

// The inputs differ in size and frame rate, and the joined clip takes all three values from the
// first. The durations are added exactly: 1001/100 + 2 is 1201/100, so 1201 ticks of 1/100 s.
TEST(ClipTiming, ConcatAddsDurationsAndTakesTheFirstGeometry) {
  // Plain auto makes a copy of the fields. That is needed here, since the source is a temporary
  // that is gone at the end of the line, and it lets the size be changed freely.
  auto big = camera_source().fields();
  big.width = 1920;
  big.height = 1080;
  auto small = small_fields();
  small.width = 1280;
  small.height = 720;
  const Clip first = source_clip(MediaSource(big));
  const Clip second = source_clip(MediaSource(small));
  const Clip joined = concat_clips({first, second});
  EXPECT_EQ(joined.width(), 1920);
  EXPECT_EQ(joined.height(), 1080);
  EXPECT_EQ(joined.fps(), q(30000, 1001));
  EXPECT_EQ(joined.duration_seconds(), q(1001, 100) + q(2));
  EXPECT_EQ(joined.timeline_time_base(), q(1, 100));
  EXPECT_EQ(joined.duration_ticks(), 1201);
  EXPECT_EQ(joined.name(), "joined");
  EXPECT_TRUE(joined.meta().empty());
  // One clip and no clips at all fail with the same message.
  expect_error<ValueError>([&] { concat_clips({first}); }, "Concat plans require at least two clips");
  expect_error<ValueError>([&] { concat_clips({}); }, "Concat plans require at least two clips");
}

// Drawing an overlay changes neither the length nor the time base. The input lasts 2 s times 2/3,
// so both clips count 4 ticks of 1/3 s.
TEST(ClipTiming, OverlayKeepsTheInputTimeline) {
  // Built in a lambda called on the spot, so the effect options stay out of the way of the overlay
  // options declared next.
  const Clip fast = [] {
    EffectOptions options;
    options.operation = "speed";
    options.duration_scale = q(2, 3);
    return effect_clip(source_clip(small_source()), options);
  }();
  OverlayOptions options;
  options.operation = "subtitles";
  // Replaces the default vertical expression, while x keeps its default.
  options.y = "48";
  const Clip over = overlay_clip(fast, "/cache/s.png", kDigestB, options);
  EXPECT_EQ(over.timeline_time_base(), fast.timeline_time_base());
  EXPECT_EQ(over.duration_ticks(), fast.duration_ticks());
  EXPECT_EQ(over.duration_seconds(), q(4, 3));
  EXPECT_EQ(std::get<OverlayPlan>(over.plan()).y(), "48");
}

// The ticks and time base of a hand-built clip may use any unit as long as their product equals
// the plan's length: 100/50 s is 2 s, but 101/50 s is not. The frame rate of 25 is accepted
// although the source runs at 10.
TEST(ClipTiming, HandBuiltClipsMustMatchTheirPlan) {
  // 2 s plan: 100 ticks of 1/50 s fit, 101 do not.
  const auto fields = [](std::int64_t ticks) {
    return Clip::Fields{
        "id", "hand", SourcePlan({Segment(small_source(), 0, 20)}), 64, 48, q(25), q(1, 50), ticks, core::FrozenDict()};
  };
  EXPECT_EQ(Clip(fields(100)).duration_seconds(), q(2));
  expect_error<ValueError>([&] { Clip(fields(101)); }, "Clip duration does not match its plan");
}

// Two seconds times 2 to the power 70 is 2 to the power 71 whole seconds. The time base would be 1
// s, and that many ticks do not fit a signed 64-bit count, so the clip is refused instead of
// wrapping around.
TEST(ClipTiming, DurationsBeyondSixtyFourBitTicksAreRefused) {
  EffectOptions options;
  options.operation = "stretch";
  // The shift is done on a BigInt because a 64-bit integer could not hold the result.
  options.duration_scale = core::Rational(core::BigInt(1) << 70);
  expect_error<ValueError>([&] { effect_clip(source_clip(small_source()), options); },
                           "Clip duration has too many ticks to count");
}

// ---------------------------------------------------------------------------
// Identities, metadata and sources

TEST(ClipIdentity, SourceIdsItemIdsAndContent) {
  const MediaSource here = small_source();
  auto moved_fields = small_fields();
  // Only the path changes and the digest stays, as when the same file is found in another folder.
  moved_fields.path = "/elsewhere/a.mp4";
  const MediaSource moved(moved_fields);
  EXPECT_EQ(here.source_id(), moved.source_id());
  const Clip a = source_clip(here, "a");
  const Clip a_moved = source_clip(moved, "a");
  // The id depends on the name and the source digest, so it survives the move. The content hash
  // covers the whole record, path included, and so it differs, as does equality.
  EXPECT_EQ(a.item_id(), a_moved.item_id());
  EXPECT_NE(a.content_sha256(), a_moved.content_sha256());
  EXPECT_NE(a, a_moved);
  EXPECT_NE(source_clip(here, "b").item_id(), a.item_id());
}

// Sources are told apart by source_id, which is the file digest, so the two small sources with
// different paths count as one.
TEST(ClipIdentity, IterSourcesIsDistinctByIdInFirstSeenOrder) {
  auto moved_fields = small_fields();
  moved_fields.path = "/elsewhere/a.mp4";
  const Clip a = source_clip(small_source(), "a");
  const Clip b = source_clip(MediaSource(moved_fields), "b");
  const Clip cam = source_clip(camera_source());
  EffectOptions options;
  options.operation = "flip";
  options.video_filters = {"hflip"};
  // The camera source sits inside an effect, so finding it requires walking through nested plans.
  // The two clips with the same digest stand on either side of it, which separates the first
  // position from the last value.
  const Clip tree = concat_clips({a, effect_clip(cam, options), b});
  const auto sources = iter_sources(tree);
  ASSERT_EQ(sources.size(), 2u);
  // The first position, the last value met.
  EXPECT_EQ(sources[0].source_id(), kDigestA);
  EXPECT_EQ(sources[0].path(), "/elsewhere/a.mp4");
  EXPECT_EQ(sources[1], camera_source());
}

// An effect without metadata options hands on its input's metadata, and one with them replaces the
// mapping as a whole, so the "input" key is gone from the changed clip.
TEST(ClipIdentity, MetadataIsKeptOrReplaced) {
  core::Mapping input_meta;
  input_meta.set("input", core::Value("kept"));
  const Clip clip = source_clip(small_source(), "a", core::FrozenDict(input_meta));
  EffectOptions options;
  options.operation = "flip";
  options.video_filters = {"vflip"};
  EXPECT_EQ(effect_clip(clip, options).meta(), clip.meta());
  core::Mapping replaced;
  replaced.set("video_operations", core::Value(core::List{core::Value("flip")}));
  options.metadata = core::FrozenDict(replaced);
  const Clip changed = effect_clip(clip, options);
  EXPECT_EQ(changed.meta(), core::FrozenDict(replaced));
  // Frozen: the list became a tuple.
  EXPECT_EQ(changed.meta().at("video_operations").kind(), core::Value::Kind::Tuple);
  // Trims and overlays carry the metadata along. Joining drops it, so a slice of the joined clip
  // has none either, although both inputs had some.
  EXPECT_EQ(trim_clip(clip, q(0), q(1)).meta(), clip.meta());
  EXPECT_EQ(slice_clip(concat_clips({clip, clip}), q(0), q(1)).meta(), core::FrozenDict());
  OverlayOptions overlay;
  overlay.operation = "text_overlay";
  EXPECT_EQ(overlay_clip(clip, "/o.png", kDigestB, overlay).meta(), clip.meta());
}

// Spaces, tabs and newlines at both ends of a filter are removed, and the order of the filters is
// kept.
TEST(ClipIdentity, EffectFiltersAreStoredTrimmed) {
  EffectOptions options;
  options.operation = "resize";
  options.video_filters = {"  scale=64:48 ", "setsar=1"};
  options.audio_filters = {"\tatempo=1\n"};
  const Clip clip = effect_clip(source_clip(small_source()), options);
  const auto& plan = std::get<EffectPlan>(clip.plan());
  EXPECT_EQ(plan.video_filters(), (std::vector<std::string>{"scale=64:48", "setsar=1"}));
  EXPECT_EQ(plan.audio_filters(), (std::vector<std::string>{"atempo=1"}));
}

// ---------------------------------------------------------------------------
// Rules checked when values are made

struct SourceRule {
  // The expected text, compared in full, since several rows fail with the same error type and only
  // the message tells which check fired.
  const char* message;
  // Changes a valid set of small_fields() in place, so a rule lists just the values it breaks.
  std::function<void(MediaSource::Fields&)> change;
};

// Rows that break two rules at once pin the order of the checks: path before digest, time base
// before frame rate, frame rate and stream index before size, and size before rotation. Reordering
// the constructor's checks changes which message a caller sees.
TEST(ClipRules, MediaSourceChecksInOrder) {
  const std::vector<SourceRule> rules = {
      {"Media source paths must be absolute", [](auto& f) { f.path = "a.mp4"; }},
      {"Media source paths must be absolute",
       [](auto& f) {
         f.path = "rel/a.mp4";
         f.content_sha256 = "x";
       }},
      {"Media sources require a lowercase SHA256 digest", [](auto& f) { f.content_sha256 = std::string(64, 'A'); }},
      {"Media sources require a lowercase SHA256 digest", [](auto& f) { f.content_sha256 = std::string(63, 'a'); }},
      {"Video time base must be a positive Fraction",
       [](auto& f) {
         // The bad frame rate set with it would fail too, but the time base is checked first.
         f.video_time_base = q(-1, 10);
         f.fps = q(0);
       }},
      {"Frame rate must be a positive Fraction",
       [](auto& f) {
         f.fps = q(0);
         f.width = 0;
       }},
      {"Video stream index and duration are invalid",
       [](auto& f) {
         f.video_stream_index = -1;
         f.width = 0;
       }},
      {"Video stream index and duration are invalid", [](auto& f) { f.duration_ticks = 0; }},
      {"Video dimensions must be positive",
       [](auto& f) {
         f.height = -2;
         f.display_rotation = 45;
       }},
      {"Display rotation must be a quarter turn", [](auto& f) { f.display_rotation = 360; }},
  };
  for (const auto& rule : rules) {
    // Fresh fields for each rule, so one row's changes cannot leak into the next.
    auto f = small_fields();
    rule.change(f);
    // The braces matter: MediaSource(f); in parentheses would be parsed as the declaration of a
    // new variable f, and the changed fields would never be used.
    expect_error<ValueError>([&] { MediaSource{f}; }, rule.message);
  }
  auto f = small_fields();
  f.video_start_ticks = -5;  // a negative stream start is allowed
  f.display_rotation = 270;
  EXPECT_NO_THROW(MediaSource{f});
}

// Builds each part with one bad argument. A segment may end exactly at the source duration, so 19
// to 20 is fine on a 20-tick source and 0 to 21 is not.
TEST(ClipRules, SegmentsAndPlans) {
  const MediaSource s = small_source();
  for (const auto& [start, end, message] :
       std::vector<std::tuple<int, int, std::string>>{{-1, 5, "Segments must be nonempty forward ranges"},
                                                      {5, 5, "Segments must be nonempty forward ranges"},
                                                      {6, 5, "Segments must be nonempty forward ranges"},
                                                      {0, 21, "Segment exceeds its source duration"}}) {
    expect_error<ValueError>([&] { Segment(s, start, end); }, message);
  }
  EXPECT_EQ(Segment(s, 19, 20).duration_seconds(), q(1, 10));
  expect_error<ValueError>([] { SourcePlan({}); }, "Source plans require one or more segments");

  const auto clip = std::make_shared<const Clip>(source_clip(s));
  // A null entry is rejected with the message for too few clips, even though the list has two
  // entries. The plans with a single input report a null as a TypeError instead.
  expect_error<ValueError>([&] { ConcatPlan({clip, nullptr}); }, "Concat plans require at least two clips");
  expect_error<TypeError>([] { EffectPlan(nullptr); }, "Effect plans require one input clip");
  expect_error<TypeError>([] { SlicePlan(nullptr, q(0), q(1)); }, "Slice plans require one input clip");
  expect_error<TypeError>([] { OverlayPlan(nullptr, "/o.png", kDigestB); }, "Overlay plans require one input clip");
  expect_error<ValueError>(
      [&] {
        EffectPlan(clip, {"hflip", ";"});
      },
      "Effect filters must be nonempty single FFmpeg filters");
  // The filter is not an empty string, but it has nothing left once its spaces are trimmed.
  expect_error<ValueError>([&] { EffectPlan(clip, {}, {"   "}); },
                           "Effect filters must be nonempty single FFmpeg filters");
  // A comma would make this a chain of two filters, and each list entry must be exactly one. The
  // next check shows that a single filter is also refused when its name is not a supported one.
  expect_error<ValueError>([&] { EffectPlan(clip, {"hflip,movie=/etc/passwd"}); },
                           "Effect filters must be nonempty single FFmpeg filters");
  expect_error<ValueError>([&] { EffectPlan(clip, {"movie=/etc/passwd"}); }, "Unsupported video filter: movie");
  expect_error<ValueError>([&] { EffectPlan(clip, {}, {}, q(0)); },
                           "Effect duration scale must be a positive Fraction");
  expect_error<ValueError>([&] { OverlayPlan(clip, "o.png", kDigestB); }, "Overlay image paths must be absolute");
  expect_error<ValueError>([&] { OverlayPlan(clip, "/o.png", "short"); }, "Overlay images require a SHA256 digest");
  expect_error<ValueError>([&] { OverlayPlan(clip, "/o.png", kDigestB, ""); },
                           "Overlay positions must be single FFmpeg expressions");
  // A semicolon fails the single-expression check. The comma in the following case passes that one
  // and is caught by the narrower check on which names and operators a position may use.
  expect_error<ValueError>([&] { OverlayPlan(clip, "/o.png", kDigestB, "0", "0;movie=/etc/passwd"); },
                           "Overlay positions must be single FFmpeg expressions");
  expect_error<ValueError>([&] { OverlayPlan(clip, "/o.png", kDigestB, "0,movie=/etc/passwd"); },
                           "Overlay positions may only use numbers, main_w, main_h, overlay_w, "
                           "overlay_h, + - * / and parentheses");
}

// Every rule starts from a clip that passes: 2 ticks of 1 s match its 20-tick source plan. Rows
// with two faults show that names are checked before geometry, geometry before frame rate and
// frame rate before time base.
TEST(ClipRules, ClipChecksInOrder) {
  const auto base = [] {
    return Clip::Fields{
        "id", "name", SourcePlan({Segment(small_source(), 0, 20)}), 64, 48, q(10), q(1), 2, core::FrozenDict()};
  };
  const std::vector<std::pair<std::string, std::function<void(Clip::Fields&)>>> rules = {
      {"Clip identifiers and names cannot be empty",
       [](auto& f) {
         f.item_id.clear();
         f.width = 0;
       }},
      {"Clip identifiers and names cannot be empty", [](auto& f) { f.name.clear(); }},
      {"Clip geometry and duration must be positive",
       [](auto& f) {
         f.width = 0;
         f.fps = q(0);
       }},
      {"Clip geometry and duration must be positive", [](auto& f) { f.duration_ticks = -2; }},
      {"Clip frame rate must be a positive Fraction",
       [](auto& f) {
         f.fps = q(-1);
         f.timeline_time_base = q(0);
       }},
      {"Clip time base must be a positive Fraction", [](auto& f) { f.timeline_time_base = q(0); }},
      {"Clip duration does not match its plan", [](auto& f) { f.duration_ticks = 3; }},
  };
  for (const auto& [message, change] : rules) {
    auto f = base();
    change(f);
    expect_error<ValueError>([&] { Clip{f}; }, message);
  }
  // A copy with changed fields is checked again.
  auto copy = source_clip(small_source()).fields();
  // The copy still has 2 ticks, but at 1/2 s each they make 1 s against a plan of 2 s.
  copy.timeline_time_base = q(1, 2);
  expect_error<ValueError>([&] { Clip{copy}; }, "Clip duration does not match its plan");
}

// ---------------------------------------------------------------------------
// Reading records back

core::Value with_field(const core::Value& value, const std::string& path_of_fields, const core::Value& replacement) {
  // Replaces one field, following "plan.input.width" style paths through
  // records: the records on the path are copied, the rest stays shared.
  core::Record record = value.as_record();
  // Without a dot, find returns npos and substr takes the whole string, so this level is the last
  // one. A path goes through record fields only, not into tuples, which is why the segment cases
  // replace all of "plan.segments".
  const auto dot = path_of_fields.find('.');
  const std::string name = path_of_fields.substr(0, dot);
  for (auto& field : record.fields) {
    // A name that matches no field leaves the copy unchanged and raises nothing, so a misspelled
    // path shows up as a record that is unexpectedly accepted.
    if (field.first != name) continue;
    // For "plan.input.width" this level rebuilds "plan" by recursing with "input.width", and that
    // level recurses with "width", where the replacement is put in.
    field.second =
        dot == std::string::npos ? replacement : with_field(field.second, path_of_fields.substr(dot + 1), replacement);
  }
  return core::Value(std::move(record));
}

// The tree nests an overlay over a slice over a join of an effect and a trim, so one clip takes
// the reader through all five plan kinds.
TEST(ClipRecords, RoundTripEveryPlanKind) {
  const Clip a = source_clip(camera_source());
  EffectOptions effect;
  effect.operation = "grade";
  effect.video_filters = {"eq=brightness=0.1"};
  effect.audio_filters = {"loudnorm=I=-16.0:TP=-1.5:LRA=11.0"};
  effect.fps = q(25);
  OverlayOptions overlay;
  overlay.operation = "text_overlay";
  core::Mapping meta;
  // An integer and a float in one list check that both number kinds come back from a record
  // unchanged.
  meta.set("k", core::Value(core::List{core::Value(1), core::Value(2.5)}));
  const Clip tree =
      overlay_clip(slice_clip(concat_clips({effect_clip(a, effect), trim_clip(a, q(1), q(3))}), q(1, 3), q(4)),
                   "/o.png", kDigestB, overlay);
  auto fields = tree.fields();
  fields.meta = core::FrozenDict(meta);
  const Clip with_meta{fields};
  for (const Clip& clip : {a, tree, with_meta}) {
    const Clip back = Clip::from_value(clip.to_value());
    EXPECT_EQ(back, clip);
    // The hash is compared as well as the value, so the reader has to reproduce the same canonical
    // record and not merely a clip that compares equal.
    EXPECT_EQ(back.content_sha256(), clip.content_sha256());
  }
  EXPECT_EQ(MediaSource::from_value(camera_source().to_value()), camera_source());
}

TEST(ClipRecords, RepeatedSourcesAreSharedOnlyWhenIdentical) {
  MediaSource::Fields moved = small_fields();
  moved.path = "/elsewhere/a.mp4";  // the same file (digest) found at another place
  const Clip here = source_clip(small_source());
  const Clip there = source_clip(MediaSource(moved));
  // The first and third inputs use the same source record, and the second differs from them in its
  // path alone. A reader that matched sources by digest would give the second input the wrong
  // path.
  const Clip joined = concat_clips({here, there, trim_clip(here, q(0), q(1))});
  const Clip back = Clip::from_value(joined.to_value());
  EXPECT_EQ(back, joined);
  EXPECT_EQ(back.content_sha256(), joined.content_sha256());
  const auto& inputs = std::get<ConcatPlan>(back.plan()).inputs();
  // Returns a reference into the clip that was read back, so the address comparisons below look at
  // the fields it really holds.
  const auto source_of = [](const ClipRef& clip) -> const MediaSource& {
    return std::get<SourcePlan>(clip->plan()).segments().front().source();
  };
  EXPECT_EQ(source_of(inputs[1]).path(), "/elsewhere/a.mp4");
  // Compares addresses, not contents: identical source records must end up with one shared set of
  // fields, and a record with another path must have its own.
  EXPECT_EQ(&source_of(inputs[0]).fields(), &source_of(inputs[2]).fields());
  EXPECT_NE(&source_of(inputs[0]).fields(), &source_of(inputs[1]).fields());
}

// Copies share a source's fields, so a move must not leave the source it
// came from holding none: reading it afterwards reads the same source.
TEST(ClipRecords, AMovedFromSourceStillReadsTheSameSource) {
  MediaSource source = small_source();
  const MediaSource taken(std::move(source));
  EXPECT_EQ(source.path(), taken.path());  // NOLINT(bugprone-use-after-move): the point of the test
  MediaSource assigned = camera_source();
  // Moves from a source that has been moved from once already. The camera source in the target
  // must be replaced by the small source's contents.
  assigned = std::move(source);
  EXPECT_EQ(source, assigned);  // NOLINT(bugprone-use-after-move)
  // Comparing with a newly made source rules out that both objects lost their contents together
  // and are equal only for that reason.
  EXPECT_EQ(assigned.content_sha256(), small_source().content_sha256());
}

// Spoils fields of valid records and expects from_value to report the same errors as the
// constructors, along with type errors that only a record can cause, such as a boolean where an
// integer belongs.
TEST(ClipRecords, ImportedRecordsAreCheckedLikeNewOnes) {
  const Clip clip = source_clip(small_source());
  EffectOptions effect;
  effect.operation = "flip";
  effect.video_filters = {"hflip"};
  const core::Value flipped = effect_clip(clip, effect).to_value();
  // Slicing a joined clip gives a SlicePlan around a ConcatPlan, which the path
  // "plan.input.plan.inputs" needs.
  const core::Value sliced = slice_clip(concat_clips({clip, clip}), q(0), q(1)).to_value();

  struct Case {
    const char* what;
    core::Value value;
    // Kept as text so that ValueError and TypeError cases can share one table and one loop.
    std::string kind;
    std::string message;
  };
  // Numbers are matched by kind, not by value: true, 48.0 and the fraction 2/1 are all refused as
  // integers, and the integer 10 is refused as a frame rate. Type and value checks are interleaved
  // in a fixed order, so an empty name is reported before a boolean width, a relative path before
  // a boolean width, and a boolean width before a bad time base.
  const std::vector<Case> cases = {
      {"boolean width", with_field(clip.to_value(), "width", core::Value(true)), "TypeError",
       "Clip width must be an integer"},
      {"float height", with_field(clip.to_value(), "height", core::Value(48.0)), "TypeError",
       "Clip height must be an integer"},
      {"fraction ticks", with_field(clip.to_value(), "duration_ticks", core::make_fraction(2, 1)), "TypeError",
       "Clip duration must be an integer"},
      {"empty name before a bad width",
       with_field(with_field(clip.to_value(), "name", core::Value("")), "width", core::Value(true)), "ValueError",
       "Clip identifiers and names cannot be empty"},
      {"unknown plan", with_field(clip.to_value(), "plan", core::Value(core::Record{"x.Plan", {}})), "TypeError",
       "Clip render plan is unsupported"},
      {"integer frame rate", with_field(clip.to_value(), "fps", core::Value(10)), "ValueError",
       "Clip frame rate must be a positive Fraction"},
      {"metadata list", with_field(clip.to_value(), "meta", core::Value(core::List{})), "TypeError",
       "Clip metadata must be a mapping"},
      {"source width bool",
       with_field(clip.to_value(), "plan.segments",
                  core::Value(core::Tuple{
                      {with_field(Segment(small_source(), 0, 20).to_value(), "source.width", core::Value(true))}})),
       "TypeError", "Video width must be an integer"},
      {"relative path before bool width",
       with_field(with_field(small_source().to_value(), "width", core::Value(true)), "path",
                  core::Value(core::Path{"a.mp4"})),
       "ValueError", "Media source paths must be absolute"},
      {"bool width before bad time base",
       with_field(with_field(small_source().to_value(), "width", core::Value(true)), "video_time_base", core::Value(1)),
       "TypeError", "Video width must be an integer"},
      {"bool audio index", with_field(small_source().to_value(), "audio_stream_index", core::Value(false)), "TypeError",
       "Audio stream index must be an integer"},
      {"float rotation", with_field(small_source().to_value(), "display_rotation", core::Value(90.0)), "ValueError",
       "Display rotation must be a quarter turn"},
      {"segment start bool", with_field(Segment(small_source(), 0, 20).to_value(), "start_ticks", core::Value(false)),
       "TypeError", "Segment start must be an integer"},
      {"segment without source", with_field(Segment(small_source(), 0, 20).to_value(), "source", core::Value(nullptr)),
       "TypeError", "Segments require a media source"},
      {"plan of texts", with_field(clip.to_value(), "plan.segments", core::Value(core::Tuple{{core::Value("s")}})),
       "ValueError", "Source plans require one or more segments"},
      {"empty plan", with_field(clip.to_value(), "plan.segments", core::Value(core::List{})), "ValueError",
       "Source plans require one or more segments"},
      {"effect without input", with_field(flipped, "plan.input", core::Value(nullptr)), "TypeError",
       "Effect plans require one input clip"},
      {"imported chained filter",
       with_field(flipped, "plan.video_filters", core::Value(core::Tuple{{core::Value("null,movie=/etc/passwd")}})),
       "ValueError", "Effect filters must be nonempty single FFmpeg filters"},
      {"imported file filter",
       with_field(flipped, "plan.audio_filters", core::Value(core::Tuple{{core::Value("amovie=/etc/passwd")}})),
       "ValueError", "Unsupported audio filter: amovie"},
      {"integer scale", with_field(flipped, "plan.duration_scale", core::Value(1)), "ValueError",
       "Effect duration scale must be a positive Fraction"},
      {"integer slice bound", with_field(sliced, "plan.start", core::Value(0)), "TypeError",
       "Slice boundaries must be exact Fractions"},
      {"concat of one", with_field(sliced, "plan.input.plan.inputs", core::Value(core::Tuple{{clip.to_value()}})),
       "ValueError", "Concat plans require at least two clips"},
      // A source record repeating an earlier one but for a field's kind is
      // read on its own: 64.0 equals 64 as a value, yet no width is a float.
      {"repeated source with a float width",
       with_field(concat_clips({clip, clip}).to_value(), "plan.inputs",
                  core::Value(core::Tuple{{clip.to_value(), with_field(clip.to_value(), "plan.segments",
                                                                       core::Value(core::Tuple{{with_field(
                                                                           Segment(small_source(), 0, 20).to_value(),
                                                                           "source.width", core::Value(64.0))}}))}})),
       "TypeError", "Video width must be an integer"},
      {"wrong record", core::Value(core::Record{"image_app.domain.clip.SlicePlan", {}}), "TypeError",
       "Expected a Clip record, got SlicePlan"},
      {"unknown field", core::Value(core::Record{"image_app.domain.clip.Clip", {{"extra", core::Value(1)}}}),
       "TypeError", "Unexpected field in a Clip record: extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const core::Value& value = c.value;
      // Records that are neither a source nor a segment go to Clip::from_value. That includes the
      // bare SlicePlan record, whose case expects the complaint about the wrong record type.
      if (is_source_record(value)) {
        MediaSource::from_value(value);
      } else if (is_segment_record(value)) {
        Segment::from_value(value);
      } else {
        Clip::from_value(value);
      }
      // Reached only when the reader accepted the record. The failure does not stop the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

}  // namespace

// How many clips `clip` wraps, following each plan's first input.
int wrapped_depth(const Clip& clip) {
  // Walks with a pointer in a loop instead of recursing, because a chain of 100,000 clips would
  // otherwise need as many stack frames. The pointer owns nothing, so the clip passed in must stay
  // alive during the walk.
  int depth = 0;
  const Clip* at = &clip;
  while (!std::holds_alternative<SourcePlan>(at->plan())) {
    const RenderPlan& plan = at->plan();
    if (const auto* concat = std::get_if<ConcatPlan>(&plan))
      at = concat->inputs().front().get();
    else if (const auto* effect = std::get_if<EffectPlan>(&plan))
      at = &effect->input();
    else if (const auto* slice = std::get_if<SlicePlan>(&plan))
      at = &slice->input();
    else
      at = &std::get<OverlayPlan>(plan).input();
    // Counts one wrapping plan per step. The loop ends at a source plan, so an unwrapped source
    // clip has depth 0.
    ++depth;
  }
  return depth;
}

// A chain of 100,000 clips, each holding the next through every kind of plan
// that holds clips, is freed on a small stack; a clip of the chain still held
// elsewhere survives whole.
TEST(ClipChains, AHundredThousandDeepChainIsFreedOnASmallStack) {
  const Clip base = source_clip(small_source());
  EffectOptions effect;
  effect.operation = "effect";
  effect.video_filters = {"null"};
  OverlayOptions overlay;
  overlay.operation = "logo";
  // Held by pointer so that reset() can run the destructor at a chosen moment, inside the call
  // that limits the stack.
  auto chain = std::make_unique<Clip>(base);
  std::unique_ptr<Clip> middle;
  for (int i = 0; i < 100'000; ++i) {
    // Copied before this round adds its wrapper, so the clip kept here wraps exactly 50,000
    // others.
    if (i == 50'000) middle = std::make_unique<Clip>(*chain);
    // The four plan kinds take turns, starting with an effect. The first slice thus meets an
    // effect and not the bare source clip, which slice_clip would trim without adding a level.
    switch (i % 4) {
      case 0: *chain = effect_clip(*chain, effect); break;
      // The end cycles through 3/2, 2 and 1 s. After the first round the input is a slice of at
      // least 1 s joined with 2 s of base, so it is always longer than the range. A range covering
      // the whole input would return the clip itself and leave the chain one level short.
      case 1: *chain = slice_clip(*chain, q(0), q(i % 3 + 2, 2)); break;
      // The chain goes first because wrapped_depth follows the first input; with base in front the
      // count would stop there.
      case 2: *chain = concat_clips({*chain, base}); break;
      default: *chain = overlay_clip(*chain, "/media/logo.png", kDigestB, overlay); break;
    }
  }
  // Makes sure that every round added a level, since a shorter chain would make the check on the
  // small stack prove less.
  ASSERT_EQ(wrapped_depth(*chain), 100'000);
  // A destructor that called itself once per level would need stack in proportion to the depth, so
  // this passes only if the links are released without deep recursion.
  test::run_with_stack(256 * 1024, [&] { chain.reset(); });
  // Walking the kept clip after the rest is gone shows that its 50,000 levels were left alone, and
  // the final reset then frees that half under the same stack limit.
  ASSERT_EQ(wrapped_depth(*middle), 50'000);
  test::run_with_stack(256 * 1024, [&] { middle.reset(); });
}

}  // namespace tessary::media
