/*
 * Checks that validate_brainstorm_asset_panel turns a panel document into one canonical form, or
 * refuses it with an error whose type and message are fixed. The tests begin with one small
 * accepted panel, alter it through JSON pointers, and compare either the compact JSON text of the
 * result or the outcome of the refusal. Tables of cases cover accepted spellings, refusals, path
 * forms, lengths and the order in which checks run, so wording and check order are part of what is
 * pinned here. The closing tests build large and very deep documents to exercise the item count,
 * the encoded size and the nesting limits.
 */
#include "creative/brainstorm_panel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_numbers.hpp"
#include "core/json_text.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using core::Json;

// The panel is parsed once and shared by the tests as a const reference, so a test that wants to
// change it must take its own copy. Its item order matters: index 0 is a note, 1 an image with a
// path source, 2 a video with a result source, and the pointers in the tables rely on that. It
// also leaves out optional fields, carries an unknown one and spells the colour and hash untidily,
// so that defaults, dropping and clean-up all show in the canonical text.
const Json& base_panel() {
  static const Json panel = core::parse_json(R"({
    "schema_version": 1, "id": "panel-1", "title": "Moods", "color": "#AABBCC",
    "bounds": {"x": 0, "y": -5.5, "width": 800, "height": 600},
    "expanded_bounds": {"x": 0, "y": 0, "width": 800, "height": 600},
    "shrunk": false, "viewport": {"x": 0, "y": 0, "zoom": 1}, "unknown": [1, 2],
    "items": [
      {"id": "n1", "kind": "note", "frame": {"x": 10, "y": 20, "width": 100, "height": 50, "rotation": 0},
       "z": 0, "text": "hello"},
      {"id": "i1", "kind": "image", "frame": {"x": 0, "y": 0, "width": 10, "height": 10, "rotation": 45.5},
       "z": 1, "source": {"kind": "path", "mode": "linked", "path": "/home/u/a.png"}},
      {"id": "v1", "kind": "video", "frame": {"x": 0, "y": 0, "width": 10, "height": 10, "rotation": 0},
       "z": 2, "source": {"kind": "result", "result": {"path": "/data/clip.mp4",
       "content_sha256": " ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789 "}}}]})");
  return panel;
}

// The base panel with the value at `pointer` replaced by `value` (JSON text),
// or removed when `value` is null.
Json mutated(std::string_view pointer, const char* value) {
  // A copy, since the base panel is shared. Writing through a pointer creates a last member that
  // is absent, which is how the tables add fields the base lacks, such as a crop or an opacity.
  Json panel = base_panel();
  const Json::json_pointer where{std::string(pointer)};
  if (value == nullptr) {
    // Removal goes through the parent and erases by key, so it works for object members but not
    // for list elements. A null pointer here is not the same as the text "null": the first takes
    // the field away, the second leaves it present with a JSON null, and the tables use both.
    panel[where.parent_pointer()].erase(where.back());
  } else {
    panel[where] = core::parse_json(value);
  }
  return panel;
}

// Runs the validator only for its outcome and drops the canonical panel. An Outcome left at its
// default stands for acceptance, so the same comparison serves accepted and refused input.
test::Outcome refusal_of(const Json& panel) {
  return test::outcome_of([&] { validate_brainstorm_asset_panel(panel); });
}

// An empty pointer selects the whole canonical panel. Any other pointer must lead to a member the
// result really has, because the lookup is made on a const value and cannot create one.
std::string canonical_text(const Json& panel, std::string_view pointer = "") {
  const Json out = validate_brainstorm_asset_panel(panel);
  return core::to_compact_json(out[Json::json_pointer{std::string(pointer)}]);
}

TEST(BrainstormPanel, CanonicalFormHasKnownFieldsDefaultsAndKeyOrder) {
  EXPECT_EQ(
      canonical_text(base_panel()),
      R"({"schema_version":1,"id":"panel-1","title":"Moods","color":"#aabbcc","opacity":0.25,"interface_locked":false,)"
      R"("bounds":{"x":0,"y":-5.5,"width":800,"height":600},"expanded_bounds":{"x":0,"y":0,"width":800,"height":600},)"
      R"("shrunk":false,"viewport":{"x":0,"y":0,"zoom":1},"normalize_source":"from_first","items":[)"
      R"({"id":"n1","kind":"note","frame":{"x":10,"y":20,"width":100,"height":50,"rotation":0},"z":0,)"
      R"("added_index":0,"logical_order":0,"locked":false,"opacity":1,"flip_x":false,"flip_y":false,"text":"hello"},)"
      R"({"id":"i1","kind":"image","frame":{"x":0,"y":0,"width":10,"height":10,"rotation":45.5},"z":1,)"
      R"("added_index":1,"logical_order":1,"locked":false,"opacity":1,"flip_x":false,"flip_y":false,)"
      R"("blend_mode":"normal","source":{"version":1,"kind":"path","mode":"linked","path":"/home/u/a.png",)"
      R"("name":"a.png"}},)"
      R"({"id":"v1","kind":"video","frame":{"x":0,"y":0,"width":10,"height":10,"rotation":0},"z":2,)"
      R"("added_index":2,"logical_order":2,"locked":false,"opacity":1,"flip_x":false,"flip_y":false,)"
      R"("blend_mode":"normal","source":{"version":1,"kind":"result","name":"clip.mp4","result":{"path":"/data/clip.mp4",)"
      R"("content_sha256":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"}}}]})");
  // The canonical form is a fixed point.
  const Json once = validate_brainstorm_asset_panel(base_panel());
  // Feeding the result back also proves that the fields the validator adds itself, such as the
  // source version, the derived name and the order numbers, are ones it accepts and leaves alone.
  EXPECT_EQ(core::to_compact_json(validate_brainstorm_asset_panel(once)), core::to_compact_json(once));
}

// A null optional field is treated in one of two ways: an item opacity of null becomes the default
// 1, while has_audio of null vanishes from the result. Names drawn from a path take what follows
// the last slash or backslash; for "/home/u/dir/" that is empty, so the image falls back to
// "Media", and "C:\clips\" gives the video "Video".
TEST(BrainstormPanel, AcceptedValuesTakeTheirCanonicalForm) {
  struct Case {
    const char* pointer;
    const char* value;  // null removes the field
    const char* read;   // where the result is read
    // The compact JSON text expected at the read pointer. Null marks the one case where the point
    // is that a member is absent, which no text could express.
    const char* canonical;
  };
  // The range is half open, so 540 less one turn is 180, which becomes -180. Integers must be
  // folded exactly: 9223372036854775807 leaves 7 modulo 360, while as a double it would first
  // round up to 2^63 and leave 8. The double just below 180 is expected as -180.0, which agrees
  // with shifting by 180 before folding, since that sum rounds to 360. For crops, a start of
  // 2.220446049250313e-16 plus a width of 1 is one step above 1 and still passes.
  const Case cases[] = {
      // Rotations fold into [-180, 180), keeping an integer an integer; zero is the integer 0.
      {"/items/0/frame/rotation", "540", "/items/0/frame/rotation", "-180"},
      {"/items/0/frame/rotation", "540.0", "/items/0/frame/rotation", "-180.0"},
      {"/items/0/frame/rotation", "360.0", "/items/0/frame/rotation", "0"},
      {"/items/0/frame/rotation", "-190", "/items/0/frame/rotation", "170"},
      {"/items/0/frame/rotation", "180", "/items/0/frame/rotation", "-180"},
      {"/items/0/frame/rotation", "-180", "/items/0/frame/rotation", "-180"},
      {"/items/0/frame/rotation", "-1e-20", "/items/0/frame/rotation", "0"},
      {"/items/0/frame/rotation", "-180.00000000000003", "/items/0/frame/rotation", "-180.0"},
      {"/items/0/frame/rotation", "179.99999999999997", "/items/0/frame/rotation", "-180.0"},
      {"/items/0/frame/rotation", "-0.0", "/items/0/frame/rotation", "0"},
      {"/items/0/frame/rotation", "1e308", "/items/0/frame/rotation", "116.0"},
      {"/items/0/frame/rotation", "9223372036854775807", "/items/0/frame/rotation", "7"},
      {"/items/0/frame/rotation", "-9223372036854775807", "/items/0/frame/rotation", "-7"},
      // Texts: trimmed where the field says so, NFC, LF line ends, controls removed.
      {"/color", "\"#ABCDEF \"", "/color", "\"#abcdef\""},
      {"/title", "\"  Mood\\r\\nboard\\u0000\\t \"", "/title", "\"Mood\\nboard\""},
      {"/title", "\"Caf\\u0065\\u0301\"", "/title", "\"Caf\xc3\xa9\""},
      {"/items/0/text", "\"a\\r\\nb\\rc\\u0000\\u0007\\u007f\\td \"", "/items/0/text", "\"a\\nb\\nc\\td \""},
      {"/items/0/text", "\"\"", "/items/0/text", "\"\""},
      {"/items/0/id", "\" a.b:c_d-E9 \"", "/items/0/id", "\"a.b:c_d-E9\""},
      // Media items may carry empty or null note text; optional nulls take defaults.
      {"/items/1/text", "\"\"", "/items/1/blend_mode", "\"normal\""},
      {"/items/1/text", "null", "/items/1/blend_mode", "\"normal\""},
      {"/items/1/opacity", "null", "/items/1/opacity", "1"},
      {"/opacity", "0.8", "/opacity", "0.8"},
      {"/normalize_source", "\"average\"", "/normalize_source", "\"average\""},
      {"/schema_version", "1.0", "/schema_version", "1"},
      {"/items/1/blend_mode", "\"color-dodge\"", "/items/1/blend_mode", "\"color-dodge\""},
      // Order numbers default to the position; stated ones are kept.
      {"/items/2/added_index", "7", "/items/2/added_index", "7"},
      {"/items/0/logical_order", "1000000000", "/items/0/logical_order", "1000000000"},
      // Media names: given, else the path's last segment, else the kind.
      {"/items/1/source/name", "\"  Photo \"", "/items/1/source/name", "\"Photo\""},
      {"/items/1/source/name", "\"   \"", "/items/1/source/name", "\"a.png\""},
      {"/items/1/source/path", "\"/home/u/dir/\"", "/items/1/source/name", "\"Media\""},
      {"/items/2/source/result/path", "\"C:\\\\clips\\\\\"", "/items/2/source/name", "\"Video\""},
      {"/items/1/source/version", "1", "/items/1/source/version", "1"},
      // Result fields.
      {"/items/2/source/result/source_mtime_ns", "\" 000123 \"", "/items/2/source/result/source_mtime_ns", "\"123\""},
      {"/items/2/source/result/source_mtime_ns", "\"000\"", "/items/2/source/result/source_mtime_ns", "\"0\""},
      {"/items/2/source/result/source_mtime_ns", "5", "/items/2/source/result/source_mtime_ns", "\"5\""},
      {"/items/2/source/result/width", "9007199254740991", "/items/2/source/result/width", "9007199254740991"},
      {"/items/2/source/result/source_size", "0", "/items/2/source/result/source_size", "0"},
      {"/items/2/source/result/duration_seconds", "1e308", "/items/2/source/result/duration_seconds", "1e+308"},
      {"/items/2/source/result/has_audio", "null", "/items/2/source/result", nullptr},
      // Crops may reach the source edge plus one unit in the last place.
      {"/items/1/crop", R"({"x": 0.5, "y": 0, "width": 0.5, "height": 1})", "/items/1/crop",
       R"({"x":0.5,"y":0,"width":0.5,"height":1})"},
      {"/items/1/crop", R"({"x": 2.220446049250313e-16, "y": 0, "width": 1, "height": 1})", "/items/1/crop/width", "1"},
      {"/items/1/crop", R"({"x": 0.1, "y": 0.7, "width": 0.9, "height": 0.3})", "/items/1/crop/height", "0.3"},
      {"/items/1/intrinsic_size", R"({"width": 1, "height": 100000})", "/items/1/intrinsic_size",
       R"({"width":1,"height":100000})"},
  };
  for (const Case& c : cases) {
    const Json panel = mutated(c.pointer, c.value);
    if (c.canonical == nullptr) {
      // The validated panel is a temporary that ends with this expression, so the member is looked
      // up and judged inside it and nothing from it is kept.
      EXPECT_FALSE(core::find_member(validate_brainstorm_asset_panel(panel)[Json::json_pointer(c.read)], "has_audio"));
      continue;
    }
    EXPECT_EQ(canonical_text(panel, c.read), c.canonical) << c.pointer << " = " << c.value;
  }
}

// Both source kinds get the same list so that their path rules cannot drift apart; only the label
// at the front of the message differs. Unlike titles and note texts, a path is not tidied: a
// leading space makes it not absolute, and a tab or DEL refuses it instead of being removed.
TEST(BrainstormPanel, EveryPathFormIsCheckedOnBothSourceKinds) {
  struct Case {
    const char* path;
    const char* failure;  // null when accepted
  };
  // The message shows which check comes first. "blob:abc" is not absolute either, yet it is
  // refused as not durable, so that test must run before the one for absolute paths; empty and
  // blank paths fall there too. Schemes and the proxy prefix match in any letter case, but the
  // prefix ends at a slash, which lets "/api/proxy-less/a.png" through. A network path needs both
  // a server and a share, and a home path may not contain "." or ".." segments, though ".hidden"
  // is fine.
  const Case cases[] = {
      {"/home/u/a.png", nullptr},
      {"C:\\Users\\u\\a.png", nullptr},
      {"d:/photos/a.png", nullptr},
      {"\\\\server\\share\\a.png", nullptr},
      {"\\\\server/share", nullptr},
      {"~/Pictures/a.png", nullptr},
      {"~\\Pictures\\a.png", nullptr},
      {"~/Pictures/.hidden/a.png", nullptr},
      {"/api/proxy-less/a.png", nullptr},
      {"~/../a.png", "must be absolute"},
      {"~/Pictures/./a.png", "must be absolute"},
      {"~a.png", "must be absolute"},
      {"a.png", "must be absolute"},
      {"./a.png", "must be absolute"},
      {"\\\\server", "must be absolute"},
      {"\\\\\\share", "must be absolute"},
      {"C:a.png", "must be absolute"},
      {" /home/u/a.png", "must be absolute"},
      {"https://example.com/a.png", "must be a durable filesystem path"},
      {"HTTP://example.com/a.png", "must be a durable filesystem path"},
      {"file:///home/u/a.png", "must be a durable filesystem path"},
      {"blob:abc", "must be a durable filesystem path"},
      {"data:image/png;base64,AAAA", "must be a durable filesystem path"},
      {"JavaScript:alert(1)", "must be a durable filesystem path"},
      {"/api/proxy/0123abcd", "must be a durable filesystem path"},
      {"/API/Proxy/0123abcd", "must be a durable filesystem path"},
      {"   ", "must be a durable filesystem path"},
      {"", "must be a durable filesystem path"},
      {"/home/u/a\tb.png", "cannot contain control characters"},
      {"/home/u/a\x7f.png", "cannot contain control characters"},
  };
  for (const Case& c : cases) {
    // Both pairs must deduce to the same type for the braced list to work, which they do as pairs
    // of const char pointers.
    for (const auto& [pointer, label] :
         {std::pair{"/items/1/source/path", "Source path"}, std::pair{"/items/2/source/result/path", "Result path"}}) {
      // Dumping the raw path to JSON text escapes its backslashes, quotes and control characters,
      // so that mutated parses back exactly the bytes of the table. The temporary string behind
      // c_str() lives until the end of this statement, long enough for the call.
      const Json panel = mutated(pointer, Json(c.path).dump().c_str());
      const test::Outcome expected =
          c.failure ? test::Outcome{"BrainstormAssetSchemaError", std::string(label) + " " + c.failure}
                    : test::Outcome{};
      EXPECT_EQ(refusal_of(panel), expected) << pointer << " = " << c.path;
    }
  }
  // A path names a file by its bytes: a decomposed name stays decomposed,
  // while the display name drawn from it is composed.
  const Json decomposed = validate_brainstorm_asset_panel(mutated("/items/1/source/path", "\"/home/u/e\\u0301.png\""));
  // Composing the stored path could make it point at a different file, or at none, on a file
  // system that compares names byte by byte. The name is only shown, so it may be composed.
  EXPECT_EQ(decomposed["items"][1]["source"]["path"], "/home/u/e\xcc\x81.png");
  EXPECT_EQ(decomposed["items"][1]["source"]["name"], "\xc3\xa9.png");
  // Lengths count characters: 4,096 two-byte characters pass, one more fails.
  std::string longest = "/";
  // The leading slash is one of the counted characters: 1 + 4,095 makes 4,096, in 8,191 bytes. A
  // limit counted in bytes would refuse this path. The name derived from it is 4,095 characters
  // long and must not cause a refusal either.
  for (int i = 1; i < 4096; ++i) longest += "\xc3\xa9";
  EXPECT_EQ(refusal_of(mutated("/items/1/source/path", Json(longest).dump().c_str())), test::Outcome{});
  EXPECT_EQ(refusal_of(mutated("/items/1/source/path", Json(longest + "e").dump().c_str())),
            (test::Outcome{"BrainstormAssetSchemaError", "Source path exceeds its supported length"}));
}

// Each row changes one field of an otherwise accepted panel, so the expected message can only come
// from that change. The full message is compared, which means rewording an error requires changing
// its row here.
TEST(BrainstormPanel, RefusalsNameTheField) {
  struct Case {
    const char* pointer;
    const char* value;  // null removes the field
    const char* message;
  };
  // Some rows depend on more than the field they change. Omitted order numbers default to the
  // position and still take part in the duplicate check: an added_index of 1 on item 0 collides
  // with the default 1 of item 1. Colour length is judged before its form, so "#abcdef0", with 8
  // characters, is too long, while "#abcde" is merely invalid. Integer fields such as z refuse
  // 1.0, although schema_version accepts it. Counts in a result stop at 9007199254740991, so one
  // more is refused.
  const Case cases[] = {
      {"/schema_version", "2", "Brainstorm panel schema version is unsupported"},
      {"/schema_version", "true", "Brainstorm panel schema version is unsupported"},
      {"/schema_version", nullptr, "Brainstorm panel schema version is unsupported"},
      {"/shrunk", nullptr, "Panel shrunk must be boolean"},
      {"/shrunk", "1", "Panel shrunk must be boolean"},
      {"/title", "null", "Panel title must be text"},
      {"/title", "\" \\u0000\\r\\n \"", "Panel title cannot be empty"},
      {"/color", "\"#abcdef00\"", "Panel color exceeds its supported length"},
      {"/color", "\"#abcdef0\"", "Panel color exceeds its supported length"},
      {"/color", "\"#abcde\"", "Panel color is invalid"},
      {"/color", "\"abcdef\"", "Panel color is invalid"},
      {"/color", "\"#abcdeg\"", "Panel color is invalid"},
      {"/color", "7", "Panel color must be text"},
      {"/items", "{}", "Brainstorm panel items are invalid"},
      {"/items", nullptr, "Brainstorm panel items are invalid"},
      {"/items/0", "[]", "Brainstorm item must be an object"},
      {"/items/0/kind", "\"Note\"", "Brainstorm item kind is invalid"},
      {"/items/1/text", "\"caption\"", "Media items cannot contain note text"},
      {"/items/1/text", "0", "Media items cannot contain note text"},
      {"/items/0/source", R"({"kind": "path"})", "Text items cannot contain a media source"},
      {"/items/0/intrinsic_size", R"({"width": 1, "height": 1})",
       "Text items cannot contain intrinsic media dimensions"},
      {"/items/0/id", "\"a b\"", "Item id is invalid"},
      {"/items/0/id", "\"  \"", "Item id is invalid"},
      {"/items/0/id", "5", "Item id must be text"},
      {"/items/0/frame", "null", "Item frame must be an object"},
      {"/items/0/frame/x", "1000000.5", "Item frame.x is outside the supported range"},
      {"/items/0/frame/y", "\"1\"", "Item frame.y must be a finite number"},
      {"/items/0/frame/width", "0.5", "Item frame.width is outside the supported range"},
      {"/items/0/frame/height", "100001", "Item frame.height is outside the supported range"},
      {"/items/0/frame/rotation", "true", "Item frame.rotation must be a finite number"},
      {"/items/0/frame/rotation", nullptr, "Item frame.rotation must be a finite number"},
      {"/items/0/z", "1.0", "Item z must be an integer in the supported range"},
      {"/items/0/z", "1000001", "Item z must be an integer in the supported range"},
      {"/items/0/z", "1e300", "Item z must be an integer in the supported range"},
      {"/items/0/z", nullptr, "Item z must be an integer in the supported range"},
      {"/items/0/added_index", "-1", "Item added_index must be an integer in the supported range"},
      {"/items/0/logical_order", "1000000001", "Item logical_order must be an integer in the supported range"},
      {"/items/0/locked", "0", "Item locked must be boolean"},
      {"/items/0/opacity", "1.5", "Item opacity is outside the supported range"},
      {"/items/0/flip_x", "\"true\"", "Item flip_x must be boolean"},
      {"/items/0/flip_y", "1", "Item flip_y must be boolean"},
      {"/items/0/text", nullptr, "Brainstorm text must be text"},
      {"/items/1/blend_mode", "\"color_dodge\"", "Brainstorm blend mode is invalid"},
      {"/items/1/source", nullptr, "Media source must be an object"},
      {"/items/1/source/version", "2", "Media source version is unsupported"},
      {"/items/1/source/kind", "\"url\"", "Media source kind is invalid"},
      {"/items/1/source/result", "{}", "Media path source is ambiguous"},
      {"/items/1/source/content_sha256", "\"ab\"", "Media path source is ambiguous"},
      {"/items/1/source/mode", "\"copied\"", "Media path mode is invalid"},
      {"/items/1/source/path", nullptr, "Source path must be text"},
      {"/items/1/source/name", "5", "Source name must be text"},
      {"/items/2/source/path", "\"/a.png\"", "Media result source is ambiguous"},
      {"/items/2/source/mode", "\"linked\"", "Media result source is ambiguous"},
      {"/items/2/source/content_sha256", "\"ab\"", "Media result source is ambiguous"},
      {"/items/2/source/result", "\"/a.png\"", "Result source must be an object"},
      {"/items/2/source/result/content_sha256", "\"abc\"", "Result content hash is invalid"},
      {"/items/2/source/result/content_sha256", "null", "Result content hash must be text"},
      {"/items/2/source/result/width", "0", "Result width must be an integer in the supported range"},
      {"/items/2/source/result/height", "9007199254740992", "Result height must be an integer in the supported range"},
      {"/items/2/source/result/height", "2.0", "Result height must be an integer in the supported range"},
      {"/items/2/source/result/source_size", "-1", "Result source_size must be an integer in the supported range"},
      {"/items/2/source/result/source_mtime_ns", "-1", "Result source_mtime_ns is invalid"},
      {"/items/2/source/result/source_mtime_ns", "1.5", "Result source_mtime_ns is invalid"},
      {"/items/2/source/result/source_mtime_ns", "\"12a\"", "Result source_mtime_ns is invalid"},
      {"/items/2/source/result/source_mtime_ns", "\"-12\"", "Result source_mtime_ns is invalid"},
      {"/items/2/source/result/source_mtime_ns", "\" \"", "Result source_mtime_ns is invalid"},
      {"/items/2/source/result/duration_seconds", "-0.5", "Result duration is outside the supported range"},
      {"/items/2/source/result/has_audio", "1", "Result has_audio must be boolean"},
      {"/items/1/intrinsic_size", "[]", "Intrinsic size must be an object"},
      {"/items/1/intrinsic_size", R"({"width": 0.5, "height": 1})", "Intrinsic width is outside the supported range"},
      {"/items/1/intrinsic_size", R"({"width": 1})", "Intrinsic height must be a finite number"},
      {"/items/1/crop", "5", "Item crop must be an object"},
      {"/items/1/crop", R"({"x": -0.1, "y": 0, "width": 1, "height": 1})", "Crop x is outside the supported range"},
      {"/items/1/crop", R"({"x": 0, "y": 1.5, "width": 1, "height": 1})", "Crop y is outside the supported range"},
      {"/items/1/crop", R"({"x": 0, "y": 0, "width": 0, "height": 1})", "Crop width is outside the supported range"},
      {"/items/1/crop", R"({"x": 0, "y": 0, "width": 1})", "Crop height must be a finite number"},
      {"/items/1/crop", R"({"x": 0.6, "y": 0, "width": 0.5, "height": 1})", "Item crop leaves the source bounds"},
      {"/items/1/crop", R"({"x": 4.440892098500626e-16, "y": 0, "width": 1, "height": 1})",
       "Item crop leaves the source bounds"},
      {"/items/1/crop", R"({"x": 0, "y": 0.5, "width": 1, "height": 0.5000000000000004})",
       "Item crop leaves the source bounds"},
      {"/items/2/id", "\"n1\"", "Brainstorm panel contains duplicate item id"},
      {"/items/0/added_index", "1", "Brainstorm panel contains duplicate item added_index"},
      {"/items/2/logical_order", "0", "Brainstorm panel contains duplicate item logical_order"},
      {"/viewport", "[]", "Panel viewport must be an object"},
      {"/normalize_source", "\"first\"", "Panel normalize source is invalid"},
      {"/id", "\"panel 1\"", "Panel id is invalid"},
      {"/id", nullptr, "Panel id must be text"},
      {"/opacity", "0.04", "Panel opacity is outside the supported range"},
      {"/opacity", "false", "Panel opacity must be a finite number"},
      {"/interface_locked", "\"no\"", "Panel interface_locked must be boolean"},
      {"/bounds", "null", "Panel bounds must be an object"},
      {"/bounds/width", "239", "Panel bounds.width is outside the supported range"},
      {"/bounds/height", "48", "Panel bounds.height is outside the supported range"},
      {"/bounds/x", nullptr, "Panel bounds.x must be a finite number"},
      {"/expanded_bounds/y", "-1000001", "Panel expanded_bounds.y is outside the supported range"},
      {"/viewport/zoom", "20.5", "Panel viewport.zoom is outside the supported range"},
      {"/viewport/x", nullptr, "Panel viewport.x must be a finite number"},
  };
  // The value may be a null pointer in this table, hence the substitute text in the failure
  // message.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of(mutated(c.pointer, c.value)), (test::Outcome{"BrainstormAssetSchemaError", c.message}))
        << c.pointer << " = " << (c.value ? c.value : "(removed)");
  }
  EXPECT_EQ(refusal_of(Json::array()),
            (test::Outcome{"BrainstormAssetSchemaError", "Brainstorm Panel Asset must be an object"}));
  // A shrunk panel may be 48 high, but its expanded bounds still need 160.
  Json shrunk = mutated("/shrunk", "true");
  // The table above shows a height of 48 refused for the same panel while shrunk is false, so it
  // is the flag alone that lowers the minimum here.
  shrunk["bounds"]["height"] = 48;
  EXPECT_EQ(canonical_text(shrunk, "/bounds/height"), "48");
  // Set only after the first check, because this change makes the panel unacceptable and would
  // hide whether the lower height of the bounds was accepted.
  shrunk["expanded_bounds"]["height"] = 48;
  EXPECT_EQ(refusal_of(shrunk), (test::Outcome{"BrainstormAssetSchemaError",
                                               "Panel expanded_bounds.height is outside the supported range"}));
  // The error is a ValueError for whoever catches those.
  EXPECT_THROW(validate_brainstorm_asset_panel(mutated("/shrunk", nullptr)), ValueError);
}

// The first failure in the fixed order wins: schema, shrunk, title, colour,
// items (in list order) and their duplicates, viewport, then the remaining
// panel fields in key order.
TEST(BrainstormPanel, ValidationOrderPicksTheFirstFailure) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> changes;
    const char* message;
  };
  // A row changes two fields and expects the message of the one checked first. The viewport is
  // looked at twice: whether it is an object is settled before the id, but its zoom comes after
  // the id and both bounds. Duplicates are sought per field over the whole list, not item by item:
  // with an id clash at item 2 and an added_index clash at item 1, the id is still reported.
  const Case cases[] = {
      {{{"/title", "1"}, {"/schema_version", "2"}}, "Brainstorm panel schema version is unsupported"},
      {{{"/title", "1"}, {"/shrunk", "null"}}, "Panel shrunk must be boolean"},
      {{{"/color", "1"}, {"/title", "1"}}, "Panel title must be text"},
      {{{"/items", "1"}, {"/color", "1"}}, "Panel color must be text"},
      {{{"/id", "1"}, {"/items/2/z", "0.5"}}, "Item z must be an integer in the supported range"},
      {{{"/items/2/z", "0.5"}, {"/items/1/flip_x", "1"}}, "Item flip_x must be boolean"},
      {{{"/items/1/kind", "\"x\""}, {"/items/0/z", "0.5"}}, "Item z must be an integer in the supported range"},
      {{{"/items/2/id", "\"n1\""}, {"/items/1/added_index", "0"}}, "Brainstorm panel contains duplicate item id"},
      {{{"/items/0/logical_order", "1"}, {"/items/1/added_index", "0"}},
       "Brainstorm panel contains duplicate item added_index"},
      {{{"/viewport", "1"}, {"/items/0/id", "\"i1\""}}, "Brainstorm panel contains duplicate item id"},
      {{{"/id", "1"}, {"/viewport", "1"}}, "Panel viewport must be an object"},
      {{{"/id", "1"}, {"/normalize_source", "1"}}, "Panel normalize source is invalid"},
      {{{"/viewport/zoom", "0"}, {"/id", "1"}}, "Panel id must be text"},
      {{{"/bounds", "1"}, {"/opacity", "1"}}, "Panel opacity is outside the supported range"},
      {{{"/expanded_bounds", "1"}, {"/bounds", "1"}}, "Panel bounds must be an object"},
      {{{"/viewport/zoom", "0"}, {"/expanded_bounds", "1"}}, "Panel expanded_bounds must be an object"},
      // Inside an item: kind, the media text, then the fields in key order.
      {{{"/items/1/z", "0.5"}, {"/items/1/text", "\"x\""}}, "Media items cannot contain note text"},
      {{{"/items/1/crop", "1"}, {"/items/1/source", "1"}}, "Media source must be an object"},
      {{{"/items/1/source", "1"}, {"/items/1/blend_mode", "1"}}, "Brainstorm blend mode is invalid"},
      {{{"/items/1/blend_mode", "1"}, {"/items/1/flip_y", "1"}}, "Item flip_y must be boolean"},
      {{{"/items/1/frame/x", "\"a\""}, {"/items/1/id", "1"}}, "Item id must be text"},
      {{{"/items/2/source/result/path", "\"a\""}, {"/items/2/source/mode", "\"x\""}},
       "Media result source is ambiguous"},
      {{{"/items/2/source/result/content_sha256", "1"}, {"/items/2/source/result/path", "\"a\""}},
       "Result path must be absolute"},
      {{{"/items/2/source/result/width", "0"}, {"/items/2/source/result/content_sha256", "\"x\""}},
       "Result content hash is invalid"},
  };
  for (const Case& c : cases) {
    Json panel = base_panel();
    // Both changes go into the same copy before it is validated once; validating between them
    // would hide the order under test.
    for (const auto& [pointer, value] : c.changes) panel[Json::json_pointer(pointer)] = core::parse_json(value);
    EXPECT_EQ(refusal_of(panel), (test::Outcome{"BrainstormAssetSchemaError", c.message})) << c.message;
  }
}

TEST(BrainstormPanel, LengthsCountCharactersAfterNormalisation) {
  // Dumping writes a NUL character as an escape, so the text passes through the C string parameter
  // of mutated without being cut short at its first NUL.
  const auto with_text = [](const char* pointer, const std::string& text) {
    return mutated(pointer, Json(text).dump().c_str());
  };
  std::string decomposed;  // 160 characters once composed, 320 before
  for (int i = 0; i < 160; ++i) decomposed += "e\xcc\x81";
  struct Case {
    const char* pointer;
    std::string text;
    const char* message;  // null when accepted
  };
  // The accepted rows at the limit fail if the length is taken too early. The decomposed title is
  // 320 characters before composing and 160 after, 50 NULs are removed from a text of 200,000, and
  // 199,999 characters followed by CR LF become exactly 200,000 once the line end is a single LF.
  // Note text is not trimmed, so that line end still counts.
  const Case cases[] = {
      {"/title", std::string(160, 't'), nullptr},
      {"/title", "  " + std::string(160, 't') + "\n", nullptr},
      {"/title", decomposed, nullptr},
      {"/title", std::string(161, 't'), "Panel title exceeds its supported length"},
      {"/id", std::string(160, 'i'), nullptr},
      {"/id", std::string(161, 'i'), "Panel id exceeds its supported length"},
      {"/items/0/id", std::string(161, 'i'), "Item id exceeds its supported length"},
      {"/items/0/text", std::string(200000, 'n'), nullptr},
      {"/items/0/text", std::string(200000, 'n') + std::string(50, '\0'), nullptr},
      {"/items/0/text", std::string(200001, 'n'), "Brainstorm text exceeds its supported length"},
      {"/items/0/text", std::string(199999, 'n') + "\r\n", nullptr},
  };
  for (const Case& c : cases) {
    const test::Outcome expected = c.message ? test::Outcome{"BrainstormAssetSchemaError", c.message} : test::Outcome{};
    EXPECT_EQ(refusal_of(with_text(c.pointer, c.text)), expected) << c.pointer << " " << c.text.size();
  }
  // A source name is cut, not refused.
  const std::string named =
      canonical_text(with_text("/items/1/source/name", std::string(600, 'n') + " x"), "/items/1/source/name");
  // The cut keeps the first 512 characters, so the space and the "x" after the 600 repeated
  // letters are gone as well.
  EXPECT_EQ(named, "\"" + std::string(512, 'n') + "\"");
  // Text that is not UTF-8 (a document built in code) is no text.
  Json broken = base_panel();
  // The bytes are assigned directly because the usual way through JSON text is closed: dump()
  // throws on a string that is not valid UTF-8.
  broken["title"] = "ab\xff";
  EXPECT_EQ(refusal_of(broken), (test::Outcome{"BrainstormAssetSchemaError", "Panel title must be text"}));
  broken = base_panel();
  broken["items"][1]["source"]["path"] = "/a\xff";
  EXPECT_EQ(refusal_of(broken), (test::Outcome{"BrainstormAssetSchemaError", "Source path must be text"}));
}

// Builds the smallest note the tests need. The index only makes the id unique; added_index and
// logical_order are left out so that the validator fills them from the list position, and z may be
// 0 in all the notes because equal z values are allowed.
Json note_item(int index, const std::string& text) {
  return Json{{"id", "n" + std::to_string(index)},
              {"kind", "note"},
              {"frame", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"rotation", 0}}},
              {"z", 0},
              {"text", text}};
}

// The empty list comes first, as the lower end of the accepted item count. The rest aims at two
// separate limits, 1,000 items and the byte size of the canonical text, so the notes are made long
// enough to come near the size limit without any single text passing its own limit of 200,000
// characters.
TEST(BrainstormPanel, ItemCountAndEncodedSizeStopAtTheirCaps) {
  Json panel = base_panel();
  panel["items"] = Json::array();
  EXPECT_EQ(canonical_text(panel, "/items"), "[]");

  for (int i = 0; i < 1000; ++i) panel["items"].push_back(note_item(i, std::string(6000, 'x')));
  // Measured on the canonical text, since the defaults added to each item count towards the limit
  // while the input does not show them.
  const std::size_t size = core::to_compact_json(validate_brainstorm_asset_panel(panel)).size();
  // An assertion that stops the test, because the next step subtracts these unsigned sizes and
  // would wrap to a huge length if the panel were already over the limit.
  ASSERT_LT(size, MAX_BRAINSTORM_PANEL_BYTES);
  // Grow the last text until the canonical panel is exactly at its cap.
  panel["items"][999]["text"] = std::string(6000 + (MAX_BRAINSTORM_PANEL_BYTES - size), 'x');
  // Each added "x" takes one byte in the JSON text, so growing by the difference lands exactly on
  // the limit. The limit itself is accepted.
  EXPECT_EQ(core::to_compact_json(validate_brainstorm_asset_panel(panel)).size(), MAX_BRAINSTORM_PANEL_BYTES);
  // One more character, or a character that takes one more byte, is past it.
  panel["items"][999]["text"].get_ref<std::string&>() += "x";
  EXPECT_EQ(refusal_of(panel),
            (test::Outcome{"BrainstormAssetSchemaError", "Brainstorm panel exceeds the supported encoded size"}));
  // The text now holds one character more than the accepted one. Turning its last character into a
  // line feed adds a byte, and dropping the first character takes one away. That leaves as many
  // characters as in the accepted panel but one byte more, which shows that the limit counts
  // encoded bytes.
  panel["items"][999]["text"].get_ref<std::string&>().back() = '\n';  // written as two bytes, \n
  panel["items"][999]["text"].get_ref<std::string&>().erase(0, 1);
  EXPECT_EQ(refusal_of(panel),
            (test::Outcome{"BrainstormAssetSchemaError", "Brainstorm panel exceeds the supported encoded size"}));

  panel["items"].push_back(note_item(1000, ""));
  // This panel is also over the size limit, yet the item count is reported, so the count must be
  // checked before the panel is encoded.
  EXPECT_EQ(refusal_of(panel), (test::Outcome{"BrainstormAssetSchemaError", "Brainstorm panel items are invalid"}));
}

// Nothing is walked past the fields it knows: a deep document is stopped by
// the reader, and a deep value built in code is refused by its type alone.
TEST(BrainstormPanel, DeepDocumentsAreStoppedBeforeValidation) {
  // The closing brace is taken off so that another member can be appended as text. Here the
  // nesting sits in a member the validator does not know, and the reader still has to parse it, so
  // parse_json must refuse the document itself, with a ValueError.
  std::string text = core::to_compact_json(base_panel());
  text.pop_back();
  text += ",\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(test::outcome_of([&] { core::parse_json(text); }),
            (test::Outcome{"ValueError", "JSON document is nested too deeply"}));

  struct Case {
    const char* pointer;
    test::Outcome outcome;
  };
  // A known field is refused because a list is the wrong type, with no need to look inside it. The
  // unknown field is skipped, so its default Outcome means the panel is accepted whatever lies
  // below it.
  const Case cases[] = {
      {"/items/0/text", {"BrainstormAssetSchemaError", "Brainstorm text must be text"}},
      {"/items/1/source", {"BrainstormAssetSchemaError", "Media source must be an object"}},
      {"/items/1/source/name", {"BrainstormAssetSchemaError", "Source name must be text"}},
      {"/unknown", {}},
  };
  for (const Case& c : cases) {
    // Built in place: copying a value this deep would itself recurse.
    Json panel = base_panel();
    Json* cursor = &panel[Json::json_pointer(c.pointer)];
    *cursor = Json::array();
    // The cursor steps into the list just added, and a list is not touched again once the cursor
    // has moved on. That keeps the pointer valid, because a further push_back into an outer list
    // could move its elements.
    for (int i = 0; i < 100000; ++i) {
      cursor->push_back(Json::array());
      cursor = &cursor->back();
    }
    // The panel is passed by reference down to the validator, so the check itself makes no copy of
    // the deep value.
    EXPECT_EQ(refusal_of(panel), c.outcome) << c.pointer;
  }
}

}  // namespace
}  // namespace tessary::creative
