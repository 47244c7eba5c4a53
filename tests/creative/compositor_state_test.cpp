/*
 * Pins down how a compositor state is read from JSON and written back: which input is refused and
 * with what exact message, which is clamped or converted, and which keys and version come out.
 * Tests parse JSON text, pass it to CompositorState::from_dict and look at the resulting fields,
 * the output of to_dict, or the error that outcome_of caught as a kind and a message.
 * check_state_limits is tested beside the reader, since it has to give the same refusals for paint
 * and mask documents before a state is read.
 */
#include "creative/compositor_state.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using core::Json;
using test::Outcome;
using test::outcome_of;

Json parsed(std::string_view text) { return core::parse_json(text); }

// A state holding one layer {"layer_id": "a", <members>}.
Json one_layer(std::string_view members) {
  // The members are pasted in as raw JSON text, so a caller writes them with quotes and without
  // braces. The comma is added only when there is something to follow it: "x": 1 gives {"layers":
  // [{"layer_id": "a", "x": 1}]}.
  return parsed(std::string(R"({"layers": [{"layer_id": "a")") + (members.empty() ? "" : ", ") + std::string(members) +
                "}]}");
}

// at(0) throws instead of reading past the end should the state come back without layers.
Layer read_layer(std::string_view members) { return CompositorState::from_dict(one_layer(members)).layers.at(0); }

TEST(CompositorState, EveryMessageOfTheRecordsInValidationOrder) {
  const std::string not_implemented =
      "Blend mode luminosity is not implemented. Non-separable modes need a colour-model pass that this node does "
      "not do.";
  // Several inputs hold two faults, and the message tells which check runs first. The layer with x
  // "nan" is reported before its repeated id, because duplicates are looked for once all layers
  // are read. Among a, b, b, a the id reported is a, although b repeats sooner. Unknown fields are
  // listed alphabetically, not in input order. Numbers too large for an integer, such as 1e30 or a
  // string of twenty digits, must end in the range message.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"([])", "Compositor state must be a JSON object"},
      {R"({"version": 7})", "Unsupported compositor schema version 7, expected 5"},
      {R"({"version": 0})", "Unsupported compositor schema version 0, expected 5"},
      {R"({"version": 1e30})", "Unsupported compositor schema version 1e+30, expected 5"},
      {R"({"layers": {}})", "Compositor layers must be a list"},
      {R"({"canvas": [1]})", "Compositor canvas must be an object"},
      {R"({"canvas": {"width": 7}})", "Canvas width must be between 8 and 16384"},
      {R"({"canvas": {"height": 16385}})", "Canvas height must be between 8 and 16384"},
      {R"({"canvas": {"width": 1e30}})", "Canvas width must be between 8 and 16384"},
      {R"({"canvas": {"width": "99999999999999999999"}})", "Canvas width must be between 8 and 16384"},
      {R"({"canvas": {"background": [0, 0, 0]}})", "Background must be four 0..255 BGRA channels"},
      {R"({"canvas": {"background": [0, 0, 0, 256]}})", "Background must be four 0..255 BGRA channels"},
      {R"({"canvas": {"background": [0, 0, 0, -1]}})", "Background must be four 0..255 BGRA channels"},
      // Canvas before layers, layers bottom-up, duplicates last.
      {R"({"canvas": {"width": 7}, "layers": [3]})", "Canvas width must be between 8 and 16384"},
      {R"({"layers": [{"layer_id": "a"}, 3, {"layer_id": "a"}]})", "Layer 1 is not an object"},
      {R"({"layers": [{"layer_id": "a"}, {"layer_id": "b"}, {"layer_id": "b"}, {"layer_id": "a"}]})",
       "Duplicate layer_id a"},
      {R"({"layers": [{"layer_id": "a"}, {"layer_id": "a", "x": "nan"}]})", "Layer x must be a finite number"},
      {R"({"layers": [{"kind": "text"}]})", "Layer 0 has no layer_id"},
      {R"({"layers": [{"layer_id": null}]})", "Layer 0 has no layer_id"},
      {R"({"layers": [{"layer_id": "a", "zeta": 1, "alpha": 2}]})", "Layer 0 has unknown fields: alpha, zeta"},
  };
  // The comparison covers kind and text together, so rewording a message in the reader breaks the
  // case that expects it.
  for (const auto& item : cases) {
    EXPECT_EQ(outcome_of([&] { CompositorState::from_dict(parsed(item.text)); }), (Outcome{"ValueError", item.message}))
        << item.text;
  }

  // Each entry holds the members of a single layer. Two of the perspective cases use the corners
  // of the unit square in a wrong order: one makes a frame that crosses itself, the other is
  // convex but runs the opposite way round, and both are refused. A zero wrap_width has its own
  // message, apart from the range message for 1.1. Stops are numbered from 0 in the messages, so
  // the faulty second stop is stop 1.
  const struct {
    std::string members;
    std::string message;
  } layer_cases[] = {
      {R"("kind": "video")", "Unknown layer kind video"},
      {R"("x": "inf")", "Layer x must be a finite number"},
      {R"("scale": 0)", "Layer scale must be greater than zero"},
      {R"("stretch": -1)", "Layer stretch must be greater than zero"},
      {R"("rotation": "-Infinity")", "Layer rotation must be a finite number"},
      {R"("opacity": 1.5)", "Layer opacity must be between 0 and 1"},
      {R"("blend_mode": "luminosity")", not_implemented},
      {R"("blend_mode": "glitter")", "Unknown blend mode glitter"},
      {R"("pivot": {"x": 2})", "Layer pivot x must be between 0 and 1"},
      {R"("perspective": [[0, 0], [1, 0], [1, 1]])", "Perspective needs four corners"},
      {R"("perspective": [[0, 0], [1, 0], [1, 1], [0]])", "Invalid perspective corner"},
      {R"("perspective": [[0, 0], [1, 0], [1, 1], [0, "x"]])", "Invalid perspective corner"},
      {R"("perspective": [[0, 0], [1, 0], [0, 1], [1, 1]])", "Keep perspective corners in a convex frame"},
      {R"("perspective": [[0, 0], [0, 1], [1, 1], [1, 0]])", "Keep perspective corners in a convex frame"},
      {R"("text": 3)", "Layer text settings must be an object"},
      {R"("effects": [])", "Layer effects must be an object"},
      {R"("fill": "red")", "Layer fill must be an object"},
      {R"("text": {"size": 1, "bold": true})", "Layer text has unknown fields: bold, size"},
      {R"("effects": {"blur": 1})", "Layer effects have unknown fields: blur"},
      {R"("fill": {"kind": 1})", "Layer fill has unknown fields: kind"},
      {R"("text": {"font_size": 0})", "Layer text font_size must be greater than zero"},
      {R"("text": {"weight": 99})", "Layer text weight must be between 100 and 900"},
      {R"("text": {"weight": 1e300})", "Layer text weight must be between 100 and 900"},
      {R"("text": {"color": "#ff00"})", "Layer text color must be #RRGGBBAA"},
      {R"("text": {"color": null})", "Layer text color must be #RRGGBBAA"},
      {R"("text": {"align": "justify"})", "Unknown text alignment justify"},
      {R"("text": {"line_height": -1})", "Layer text line_height must be greater than zero"},
      {R"("text": {"letter_spacing": -0.3})", "Layer text letter_spacing must be between -0.25 and 1"},
      {R"("text": {"wrap_width": 0})", "Layer text wrap_width must be greater than zero"},
      {R"("text": {"wrap_width": 1.1})", "Layer text wrap_width must be between 0 and 1"},
      {R"("text": {"box_height": 0})", "Layer text box_height must be greater than zero"},
      {R"("text": {"frame_width": 2, "frame_height": "x"})", "could not convert string to float: 'x'"},
      {R"("text": {"frame_width": 0, "frame_height": 2})", "Layer text frame_width must be greater than zero"},
      {R"("text": {"wrap_mode": "lines"})", "Unknown text wrap mode lines"},
      {R"("effects": {"shadow_offset_x": 0.6})", "Layer shadow offsets must be between -0.5 and 0.5"},
      {R"("effects": {"shadow_blur": -0.1})", "Layer shadow_blur must be zero or greater"},
      {R"("effects": {"shadow_blend_mode": "hue"})", "Unknown shadow blend mode hue"},
      {R"("effects": {"shadow_opacity": 2})", "Layer shadow_opacity must be between 0 and 1"},
      {R"("effects": {"glow_radius": 0.26})", "Layer glow_radius must be between 0 and 0.25"},
      {R"("effects": {"glow_radius": -0.01})", "Layer glow_radius must be between 0 and 0.25"},
      {R"("effects": {"glow_intensity": 4.5})", "Layer glow intensity must be between 0 and 4"},
      {R"("fill": {"mode": "pattern"})", "Unknown colour-box fill mode pattern"},
      {R"("fill": {"angle": "nan"})", "Layer fill angle must be a finite number"},
      {R"("fill": {"stops": [1]})", "Gradient stop 0 must be an object"},
      {R"("fill": {"stops": [{}, {"offset": 1, "hue": 2}]})", "Gradient stop 1 has unknown fields: hue, offset"},
      {R"("fill": {"stops": [{"position": 2}]})", "Layer gradient stop position must be between 0 and 1"},
      {R"("paint": {"strokes": 1})", "Paint must contain at most 2,000 strokes"},
  };
  for (const auto& item : layer_cases) {
    // Every case is read as a document of its own, so an earlier refusal cannot hide a later one.
    EXPECT_EQ(outcome_of([&] { read_layer(item.members); }), (Outcome{"ValueError", item.message})) << item.members;
  }
}

TEST(CompositorState, ClampsConversionsAndDefaults) {
  const CompositorState state = CompositorState::from_dict(
      parsed(R"({"canvas": {"width": 1024.9, "height": "8", "background": [1, 2.7, true, 255]}})"));
  // Fractions are cut off, not rounded: 1024.9 gives 1024 and 2.7 gives 2. Numeric strings are
  // converted, and true counts as 1.
  EXPECT_EQ(state.width, 1024);
  EXPECT_EQ(state.height, 8);
  EXPECT_EQ(state.background, (std::array<int, 4>{1, 2, 1, 255}));

  // Angles are brought into the range from 0 up to but not including 360, so -90 becomes 270.
  EXPECT_EQ(read_layer(R"("rotation": -90)").rotation, 270.0);
  EXPECT_EQ(read_layer(R"("rotation": 360)").rotation, 0.0);
  // Adding 360 to -1e-20 rounds to exactly 360 in a double, which is outside the range, so the
  // reader has to return 0 here.
  EXPECT_EQ(read_layer(R"("rotation": -1e-20)").rotation, 0.0);
  // For a value this large the remainder has to match fmod exactly; stepping by 360 would never
  // get there.
  EXPECT_EQ(read_layer(R"("rotation": 1e300)").rotation, std::fmod(1e300, 360.0));
  EXPECT_EQ(read_layer(R"("fill": {"angle": -1e-20})").fill.angle, 0.0);
  // 300 characters go in and the first 200 are kept.
  EXPECT_EQ(read_layer("\"name\": \"" + std::string(150, 'e') + std::string(150, 'x') + "\"").name.size(), 200u);
  // Characters, not bytes: 300 two-byte letters keep 200 of them.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  // Each of these letters takes two bytes, so 200 letters are 400 bytes. A cut at 200 bytes would
  // keep only half of them.
  EXPECT_EQ(read_layer("\"group_id\": \"" + accents + "\"").group_id, accents.substr(0, 400));

  // Null text reads as empty text, never as a word for null.
  const Layer nulls = read_layer(R"("name": null, "source": null, "text": {"font_family": null, "content": null})");
  EXPECT_EQ(nulls.name, "");
  EXPECT_EQ(nulls.source, "");
  // For the font family, null means the default family rather than an empty name.
  EXPECT_EQ(nulls.text.font_family, "Helvetica");
  EXPECT_EQ(nulls.text.content, "");

  const Layer colours = read_layer(
      R"("text": {"color": "#FF0000"}, "effects": {"shadow_blur": 0.2, "glow_radius": 0.25, "glow_color": "#ABCDEF12"},)"
      R"("fill": {"stops": [{"position": 1, "color": "#FFFFFF"}, {"id": "", "position": 0}, {"position": 1}]},)"
      R"("perspective": [[-1, 0], [1, 0], [2, 1], [0, 1]], "pivot": {}, "locked": "yes")");
  EXPECT_EQ(colours.text.color, "#ff0000ff");
  // A blur above the limit is lowered to 0.05, whereas a negative one is refused. The glow radius
  // is different: 0.25 is the largest value accepted, and anything above it is an error.
  EXPECT_EQ(colours.effects.shadow_blur, 0.05);
  EXPECT_EQ(colours.effects.glow_radius, 0.25);
  EXPECT_EQ(colours.effects.glow_color, "#abcdef12");
  ASSERT_EQ(colours.fill.stops.size(), 3u);
  // Stops are sorted by position, but a missing or empty id is filled in from the place the stop
  // had in the input. The second stop given, at position 0, therefore comes first and is called
  // stop-1. The two stops at position 1 keep their input order, stop-0 before stop-2. A stop
  // without a colour is opaque black.
  EXPECT_EQ(colours.fill.stops[0], (GradientStop{"stop-1", 0.0, "#000000ff"}));
  EXPECT_EQ(colours.fill.stops[1].id, "stop-0");
  EXPECT_EQ(colours.fill.stops[2].id, "stop-2");
  // Corners outside the canvas are moved to its edge: x = -1 becomes 0 and x = 2 becomes 1. The
  // frame is convex after that, so it is accepted.
  EXPECT_EQ((*colours.perspective)[0], (PerspectivePoint{0.0, 0.0}));
  EXPECT_EQ((*colours.perspective)[2], (PerspectivePoint{1.0, 1.0}));
  // An empty pivot object means no pivot at all, while one with only x gets 0.5 for y.
  EXPECT_FALSE(colours.pivot.has_value());
  // Flags are read by truth value, so any non-empty string such as "yes" turns them on.
  EXPECT_TRUE(colours.locked);
  // An empty list of stops falls back to the default fill instead of leaving a gradient with no
  // colours.
  EXPECT_EQ(read_layer(R"("fill": {"stops": []})").fill, FillSettings{});
  EXPECT_EQ(read_layer(R"("pivot": {"x": 0.25})").pivot, (Pivot{0.25, 0.5}));
}

// Colours of 6 to 10 characters: only #RRGGBB (completed with ff) and
// #RRGGBBAA pass; canvas edges pass at 8 and 16384 and fail one past.
TEST(CompositorState, ColourLengthsAndCanvasEdgesAtTheirCaps) {
  const struct {
    const char* colour;
    const char* stored;  // null when refused
  } colours[] = {
      {"#FF000", nullptr},        {"#FF0000", "#ff0000ff"}, {"#FF0000A", nullptr},
      {"#FF0000AA", "#ff0000aa"}, {"#FF0000AAA", nullptr},  {"#GG0000AA", nullptr},
  };
  // The last colour has the right length but holds letters that are not hex digits, so length
  // alone does not let a colour pass.
  for (const auto& c : colours) {
    // Each fragment is the middle of a JSON member. With a quote in front and the rest behind,
    // text": {"color becomes "text": {"color": "#FF0000"}.
    for (const char* field : {"text\": {\"color", "effects\": {\"glow_color", "fill\": {\"color"}) {
      const std::string members = std::string("\"") + field + "\": \"" + c.colour + "\"}";
      if (c.stored == nullptr) {
        // All three fields give the same message, which says text even for an effect or a fill.
        EXPECT_EQ(outcome_of([&] { read_layer(members); }),
                  (Outcome{"ValueError", "Layer text color must be #RRGGBBAA"}))
            << members;
        continue;
      }
      const Json written = read_layer(members).to_dict();
      // Takes the fragment apart again: what stands before its first quote is the record, such as
      // effects, and what follows its last quote is the key, such as glow_color.
      const std::string record(field, std::string_view(field).find('"'));
      EXPECT_EQ(written[record][std::string_view(field).substr(std::string_view(field).rfind('"') + 1)], c.stored)
          << members;
    }
  }
  for (const char* canvas : {R"({"width": 8, "height": 16384})", R"({"width": 16384, "height": 8})"}) {
    const CompositorState state = CompositorState::from_dict(parsed(std::string(R"({"canvas": )") + canvas + "}"));
    // Both canvases have the same area, 8 * 16384, so one expected product serves for either
    // orientation.
    EXPECT_EQ(state.width * state.height, 8 * 16384);
  }
  EXPECT_EQ(outcome_of([] { CompositorState::from_dict(parsed(R"({"canvas": {"width": 16385}})")); }),
            (Outcome{"ValueError", "Canvas width must be between 8 and 16384"}));
  // 7.9 is cut to 7 before the range check, so it fails although it would round to 8.
  EXPECT_EQ(outcome_of([] { CompositorState::from_dict(parsed(R"({"canvas": {"height": 7.9}})")); }),
            (Outcome{"ValueError", "Canvas height must be between 8 and 16384"}));
}

TEST(CompositorState, VersionOneLayersBecomeImagesAndLaterVersionsKeepKinds) {
  const auto v1 = CompositorState::from_dict(
      parsed(R"({"version": 1, "layers": [{"layer_id": "a"}, {"layer_id": "b", "kind": "text"}]})"));
  // A layer without a kind reads as an image, but a kind that is written down is kept even in a
  // version 1 document.
  EXPECT_EQ(v1.layers[0].kind, "image");
  EXPECT_EQ(v1.layers[1].kind, "text");
  EXPECT_EQ(CompositorState::from_dict(parsed("{}")).layers.size(), 0u);
  // A version given as a numeric string is accepted, and null for layers or canvas reads as if the
  // key were absent, which gives the default width of 1024.
  EXPECT_EQ(CompositorState::from_dict(parsed(R"({"version": "3", "layers": null, "canvas": null})")).width, 1024);
  EXPECT_EQ(CompositorState::from_dict(DEFAULT_STATE()).to_dict(),
            parsed(R"({"version": 4, "canvas": )"
                   R"({"width": 1024, "height": 1024, )"
                   R"("background": [0, 0, 0, 0]}, "layers": []})"));
}

TEST(CompositorState, WritesOnlySetKeysInOrderAndRoundTrips) {
  // The storyboard member is accepted on an image layer but is not written back, as the key list
  // below shows.
  const Json image = Layer::from_dict(parsed(R"({"layer_id": "a", "storyboard": {"x": 1}})"), 0).to_dict();
  std::string keys;
  // Joining the keys into one string checks their order and the absence of others in one
  // comparison. Unset members such as name, paint and pivot must not appear.
  for (const auto& item : image.items()) keys += item.key() + " ";
  EXPECT_EQ(keys,
            "layer_id kind source text fill effects adjustment clipped x y scale stretch rotation flip_h flip_v "
            "opacity blend_mode visible ");
  // These counts pin the size of the nested records, so a new field in one of them has to be
  // counted here too.
  EXPECT_EQ(image["text"].size(), 17u);
  EXPECT_EQ(image["effects"].size(), 11u);
  EXPECT_EQ(image["fill"].size(), 4u);

  // Sets the optional members that the first part leaves out, so that the second key list shows
  // where each of them goes.
  const Json full = one_layer(
      R"("kind": "text", "name": "Title", "locked": true, "group_id": "g", "clipped": 1,)"
      R"("paint": {"strokes": []}, "mask": {"strokes": [], "invert": true}, "adjustment": {"type": "levels"},)"
      R"("perspective": [[0, 0], [1, 0], [1, 1], [0, 1]], "pivot": {"x": 0.1, "y": 0.9},)"
      R"("text": {"box_height": 0.5, "frame_width": 0.5, "frame_height": 0.25}, "rotation": 725)");
  const CompositorState state = CompositorState::from_dict(full);
  const Json written = state.to_dict();
  // The input names no version. The 6 comes from the content, here the paint and mask documents.
  EXPECT_EQ(written["version"], 6);
  keys.clear();
  for (const auto& item : written["layers"][0].items()) keys += item.key() + " ";
  EXPECT_EQ(keys,
            "layer_id kind source text fill effects adjustment clipped paint mask name locked group_id perspective "
            "pivot x y scale stretch rotation flip_h flip_v opacity blend_mode visible ");
  // 725 is two full turns and 5 degrees.
  EXPECT_EQ(written["layers"][0]["rotation"], 5.0);
  // Reading the written document gives it back unchanged.
  EXPECT_EQ(CompositorState::from_dict(written).to_dict(), written);
}

TEST(CompositorState, WrittenVersionFollowsTheContent) {
  // The lambda returns a copy of the version, so nothing refers to the temporary document after
  // the call.
  const auto version_of = [](std::string_view layers) {
    return CompositorState::from_dict(parsed(std::string(R"({"layers": )") + std::string(layers) + "}"))
        .to_dict()["version"];
  };
  EXPECT_EQ(version_of(R"([{"layer_id": "a", "kind": "color"}])"), 4);
  // A mask raises the version even when it has no strokes, and a layer of kind paint does so even
  // without a paint document.
  EXPECT_EQ(version_of(R"([{"layer_id": "a", "mask": {"strokes": []}}])"), 6);
  EXPECT_EQ(version_of(R"([{"layer_id": "a", "kind": "paint"}])"), 6);
  // A storyboard layer with no storyboard is refused by the storyboard reader.
  EXPECT_EQ(outcome_of([&] { version_of(R"([{"layer_id": "a", "kind": "storyboard"}])"); }).kind, "ValueError");
}

// The limits of the layers' paint and mask documents hold before a state is
// read, with the messages reading gives; everything else waits for reading.
TEST(CompositorState, PaintLimitsAreHeldBeforeTheStateIsRead) {
  // 2001 strokes are one more than the limit. The points are left empty to keep the text short,
  // since the count is what matters.
  std::string many_strokes = R"("paint": {"strokes": [)";
  for (int i = 0; i < 2001; ++i) many_strokes += i == 0 ? "{\"points\": []}" : ", {\"points\": []}";
  many_strokes += "]}";
  // The entries with a refusal break a limit in paint or mask, whichever kind the layer has and
  // wherever it stands in the list. The null entries hold other faults, such as a layer that is a
  // number, an unsupported blend mode, layers given as an object, or a point with one coordinate.
  // The limit check has to pass over these without throwing, because reading the state reports
  // them.
  const struct {
    std::string state;
    const char* refusal;  // null: nothing over a limit
  } cases[] = {
      {one_layer(many_strokes).dump(), "Paint must contain at most 2,000 strokes"},
      {one_layer(R"("mask": {"strokes": [{"points": null}]})").dump(), "Invalid brush stroke"},
      {one_layer(R"("kind": "text", "mask": {"strokes": [], "regions": [{"points": [[0, 0]]}]})").dump(),
       "Invalid selection points"},
      {R"({"layers": [{"layer_id": "a"}, {"layer_id": "b", "paint": {"strokes": 1}}]})",
       "Paint must contain at most 2,000 strokes"},
      {R"({"layers": [7, {"layer_id": "a", "paint": {"strokes": []}}]})", nullptr},
      {R"({"layers": [{"layer_id": "a", "blend_mode": "hue", "paint": null, "mask": null}]})", nullptr},
      {R"({"layers": {"layer_id": "a", "paint": {"strokes": 1}}})", nullptr},
      {R"({"layers": [{"layer_id": "a", "paint": {"strokes": [{"points": [[0]]}]}}]})", nullptr},
      {R"([1, 2])", nullptr},
  };
  for (const auto& c : cases) {
    const Json state = parsed(c.state);
    const Outcome limits = outcome_of([&] { check_state_limits(state); });
    if (c.refusal == nullptr) {
      // An empty Outcome means that nothing was thrown.
      EXPECT_EQ(limits, Outcome{}) << c.state;
    } else {
      EXPECT_EQ(limits, (Outcome{"ValueError", c.refusal})) << c.state;
      // Reading the same document must end in the same error, so it makes no difference to a user
      // which of the two checks ran first.
      EXPECT_EQ(outcome_of([&] { CompositorState::from_dict(state); }), limits) << c.state;
    }
  }
}

TEST(CompositorState, DeepDocumentIsStoppedByTheParserFirst) {
  // The brackets are balanced, so the text is well-formed JSON and depth is the only reason to
  // refuse it.
  const std::string deep =
      R"({"layers": [{"layer_id": "a", "adjustment": )" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
  // Parsing happens inside the lambda, so its error is caught and compared too. It throws while
  // the argument is being built, and from_dict never runs.
  EXPECT_EQ(outcome_of([&] { CompositorState::from_dict(core::parse_json(deep)); }),
            (Outcome{"ValueError", "JSON document is nested too deeply"}));
}

}  // namespace
}  // namespace tessary::creative
