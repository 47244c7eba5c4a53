/*
 * Checks how an export gets its file name and how export folders stored in a workflow are read,
 * cleared and resolved. The naming tests build a small workflow in JSON, turn it into a token map
 * with export_name_tokens, and give that map to render_export_name together with a pattern or
 * none. Most rules are written as tables of input and expected output, so a changed rule shows up
 * as one failing row. The tests share constants and small builders but no changing state. The
 * expected names are exact strings, so letter case, separators and cut positions all count.
 */
#include "exports/export_naming.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"

namespace tessary::exports {
namespace {

namespace fs = std::filesystem;

// 10 distinct characters and 54 times 'e' make 64, the length of a SHA-256 in hex. The filler
// shows where a token stops: hash8 ends inside the distinct part, while the twelve characters of
// hash reach two into the filler, giving "9f3c2a1b7dee".
const std::string NAMING_DIGEST = "9f3c2a1b7d" + std::string(54, 'e');

// Sets just these three members; a test that needs more, such as generations, adds them to the
// finished node.
core::Json node(const std::string& id, const std::string& type, core::Json params) {
  core::Json out = core::Json::object();
  out["id"] = id;
  out["type"] = type;
  out["params"] = std::move(params);
  return out;
}

// The default name holds a space, which must survive in the file name while underscores separate
// the tokens.
core::Json workflow_with(core::Json nodes, core::Json edges = core::Json::array(),
                         const std::string& name = "Spring Shoot") {
  core::Json out = core::Json::object();
  out["name"] = name;
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  return out;
}

// Two dots in the default name show that only the last extension is dropped.
ExportSubject subject(const std::string& name = "photo.final.png") { return {NAMING_DIGEST, name, 1024, 768}; }

// Runs both steps, tokens and then filling. Without a pattern the default one is used.
std::string render(const core::Json& workflow, const std::string& requested, const ExportSubject& result,
                   std::optional<std::string_view> pattern = {}) {
  return render_export_name(pattern, export_name_tokens(workflow, requested, result));
}

TEST(ExportNaming, WorkedExample) {
  const core::Json w = workflow_with(core::Json::array(
      {node("n1", "text_to_image",
            core::Json::parse(R"({"model": "gpt-image-1", "quality": "high", "size": "1024x1024"})"))}));
  // Quality and size end up in one token, joined by a hyphen: "high" and "1024x1024" give
  // "High-1024x1024".
  EXPECT_EQ(render(w, "n1", subject()), "Spring Shoot_TxtToImg_GPT-Image-1_High-1024x1024_9f3c2a1b");

  const core::Json plain =
      workflow_with(core::Json::array({node("n1", "text_to_image", core::Json::parse(R"({"model": "gpt-image-1"})"))}));
  // With no quality or size that token is empty, and its separator must go with it rather than
  // leave a doubled underscore.
  EXPECT_EQ(render(plain, "n1", subject()), "Spring Shoot_TxtToImg_GPT-Image-1_9f3c2a1b");
}

TEST(ExportNaming, TokenValues) {
  // The workflow name looks like a path on purpose: the leading "../" must not reach the token.
  const core::Json w = workflow_with(core::Json::array({node("n1", "video_trim", core::Json::object())}),
                                     core::Json::array(), "../Final");
  const ExportNameTokens tokens = export_name_tokens(w, "n1", subject());
  EXPECT_EQ(tokens.at("source"), "photo.final");
  EXPECT_EQ(tokens.at("workflow"), "Final");
  // Unlike text_to_image, this type has no short form here, so its type name is shown in display
  // form.
  EXPECT_EQ(tokens.at("node"), "Video-Trim");
  EXPECT_EQ(tokens.at("model"), "");
  EXPECT_EQ(tokens.at("quality"), "");
  EXPECT_EQ(tokens.at("hash"), "9f3c2a1b7dee");
  EXPECT_EQ(tokens.at("hash8"), "9f3c2a1b");
  EXPECT_EQ(tokens.at("width"), "1024");
  EXPECT_EQ(tokens.at("height"), "768");

  // Nothing known at all: the fallbacks.
  const ExportNameTokens empty = export_name_tokens(core::Json("not a workflow"), "n1", ExportSubject{});
  // A JSON string in place of a workflow and a default subject must give usable tokens, not an
  // exception.
  EXPECT_EQ(empty.at("source"), "image");
  EXPECT_EQ(empty.at("workflow"), "Workflow");
  EXPECT_EQ(empty.at("node"), "Image");
  // An unknown width becomes empty text, not a number, so that filling can drop it like the other
  // empty tokens.
  EXPECT_EQ(empty.at("width"), "");
  EXPECT_EQ(empty.at("hash8"), "");
  EXPECT_EQ(render_export_name({}, empty), "Workflow_Image");
}

// The name is cut at its last dot, the rest is cleaned, and "image" stands in when nothing is
// left. So ".config.json" becomes ".config" and then "config", while " .png" leaves a lone space
// and ends as "image".
TEST(ExportNaming, SourceIsTheNameWithoutItsLastExtension) {
  struct Case {
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"photo.final.png", "photo.final"},
      {"photo", "photo"},
      {"archive.", "archive"},
      {".hidden", "image"},        // nothing is left before the only dot
      {"..png", "image"},          // a lone dot is cleaned away
      {".config.json", "config"},  // the leading dot is cleaned away
      {" .png", "image"},
      {"", "image"},
  };
  const core::Json w = workflow_with(core::Json::array({node("n1", "text_to_image", core::Json::object())}));
  for (const Case& c : cases) {
    // The quotes make blank and empty names visible in a failure message.
    EXPECT_EQ(export_name_tokens(w, "n1", subject(c.name)).at("source"), c.source) << '"' << c.name << '"';
  }
}

TEST(ExportNaming, DisplayForm) {
  // Runs of spaces, hyphens and underscores become one hyphen and vanish at the ends, so "  --a__b
  // " gives "A-B". Known short words such as gpt, hd and api go to capitals, as does a k after a
  // number, and the X between two numbers goes to lower case. Other words change just their first
  // letter, accented ones included, which is why "camelCase" keeps its inner capital.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gpt-image-1", "GPT-Image-1"},
      {"square_hd", "Square-HD"},
      {"1024X1024", "1024x1024"},
      {"video_trim", "Video-Trim"},
      {"v3.1", "V3.1"},
      {"flux-v2", "Flux-V2"},
      {"4k", "4K"},
      {"1.5k", "1.5K"},
      {"sdxl  turbo", "SDXL-Turbo"},
      {"  --a__b  ", "A-B"},
      {"", ""},
      {"éclair", "Éclair"},
      {"API_uhd", "API-UHD"},
      {"v", "V"},
      {"2048", "2048"},
      {"camelCase", "CamelCase"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(display_form(in), out) << in;
}

TEST(ExportNaming, FileClean) {
  // A run of forbidden characters or white space becomes one space: the five in a:*?|"b leave "a
  // b". Dots, underscores and spaces at the ends are dropped, and the fallback is used when
  // nothing remains. The row with \xe2\x80\x83 is a Unicode wide space; its literal is split
  // because the 'b' after \x83 would be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../Final", "Final"},
      {"   ", "fallback"},
      {"a<b>c", "a b c"},
      {"a:*?|\"b", "a b"},
      {"a\tb\n c", "a b c"},
      {"__x..", "x"},
      {"a\xe2\x80\x83"
       "b",
       "a b"},
      {"Été / Hiver", "Été Hiver"},
      {"._.", "fallback"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(file_clean(in, "fallback"), out) << in;
}

TEST(ExportNaming, PatternErrors) {
  // An empty workflow still fills in the workflow token, so the rows that use {workflow} fail on
  // their syntax and not on an unknown name.
  const ExportNameTokens tokens = export_name_tokens(core::Json::object(), "", subject());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{missing}", "'missing'"},
      {"{}", "Format string contains positional fields"},
      {"{0}", "Format string contains positional fields"},
      {"{workflow", "expected '}' before end of string"},
      {"a{", "Single '{' encountered in format string"},
      {"a}b", "Single '}' encountered in format string"},
      {"{workflow:>20}", "format specifications, conversions, indexes and attributes are not supported"},
      {"{workflow!r}", "format specifications, conversions, indexes and attributes are not supported"},
      {"{a{b}}", "unexpected '{' in field name"},
  };
  for (const auto& [pattern, detail] : cases) {
    try {
      render_export_name(pattern, tokens);
      // A pattern that is accepted throws nothing, so without this line the row would pass
      // unnoticed.
      ADD_FAILURE() << pattern;
    } catch (const ValueError& error) {
      // The prefix is common to all rows; the table holds just the part that tells the mistakes
      // apart.
      EXPECT_EQ(std::string(error.what()), "Invalid export filename token: " + detail) << pattern;
    }
  }
}

TEST(ExportNaming, PatternFilling) {
  ExportNameTokens tokens = export_name_tokens(core::Json::object(), "", subject("shot.png"));
  tokens["quality"] = "";
  // Filling comes first and tidying second. With an empty quality the last row fills to
  // "_Workflow___9f3c2a1b_"; runs of underscores then shrink to one and the ends are trimmed,
  // leaving "Workflow_9f3c2a1b". Slashes of both kinds turn into underscores, so a pattern cannot
  // name a subfolder. Doubled braces stand for literal ones.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{hash8}}", "{hash8}"},
      {"   ", "Workflow_Image_9f3c2a1b"},  // blank: the default pattern
      {"{quality}__{quality}", "shot"},    // fills to "__": the source
      {"...", "shot"},
      {"{workflow}/{node}\\{hash}", "Workflow_Image_9f3c2a1b7dee"},
      {"-{width}x{height}-", "1024x768"},
      {"{quality}_{workflow}___{hash8}_", "Workflow_9f3c2a1b"},
  };
  for (const auto& [pattern, stem] : cases) EXPECT_EQ(render_export_name(pattern, tokens), stem) << pattern;
  tokens["source"] = "";
  // The last resort: the pattern leaves nothing and the source is empty too.
  EXPECT_EQ(render_export_name("...", tokens), "image");
}

TEST(ExportNaming, ControlCharactersNeverReachTheName) {
  ExportNameTokens tokens = export_name_tokens(core::Json::object(), "", subject("shot.png"));
  // Strings holding a NUL are built with an explicit length, since a plain literal would end at
  // the NUL: "{hash8}" is 7 bytes, the NUL 1 and "/../x" 5, so 13. There the NUL and the slash
  // after it merge into one underscore. The C1 controls are two bytes in UTF-8, \xC2\x80 to
  // \xC2\x9F, so \xC2\xA0, the no-break space, lies just past them and stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A NUL in the pattern's own text would cut the name at the system call.
      {std::string("a\0b", 3), "a_b"},
      {std::string("{hash8}\0/../x", 13), "9f3c2a1b_.._x"},
      {"a\nb\rc\td", "a_b_c_d"},
      {"a\x01\x1f\x7f"
       "b",
       "a_b"},
      {"a\xC2\x85"
       "b\xC2\x9F"
       "c",
       "a_b_c"},  // C1 controls
      {"\x1b[31m{hash8}", "[31m9f3c2a1b"},
      {std::string("\0\0", 2), "shot"},  // nothing left: the source
      // Not controls: kept as written.
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [pattern, stem] : cases) {
    const std::string rendered = render_export_name(pattern, tokens);
    EXPECT_EQ(rendered, stem);
    EXPECT_EQ(rendered.find('\0'), std::string::npos);
    EXPECT_EQ(rendered.find('/'), std::string::npos);
  }
  // Tokens taken from the workflow are cleaned the same way.
  tokens["model"] = "flux\x01pro\nmax";
  // The value goes straight into the map, so it is render_export_name that cleans it here, not
  // export_name_tokens.
  EXPECT_EQ(render_export_name("{model}", tokens), "flux_pro_max");
}

TEST(ExportNaming, ProducingNode) {
  // An export node takes its names from the node wired into it.
  const core::Json wired = workflow_with(
      core::Json::array(
          {node("gen", "image_to_image", core::Json::parse(R"({"provider": "fal", "fal_model": "flux-pro"})")),
           node("out", "export", core::Json::parse(R"({"output_dir": "/x"})"))}),
      core::Json::parse(R"([{"source": "other", "target": "gen"}, {"source": "gen", "target": "out"}])"));
  // The type and model come from gen, the source of the edge into out. The search stops there and
  // does not go on to "other", which is wired into gen but is not in the node list.
  EXPECT_EQ(render(wired, "out", subject()), "Spring Shoot_ImgToImg_Flux-Pro_9f3c2a1b");

  // A result found in a node's generations names that node, with the
  // parameters it was made with.
  core::Json history =
      workflow_with(core::Json::array({node("a", "text_to_image", core::Json::parse(R"({"model": "gpt-image-1"})")),
                                       node("b", "restore", core::Json::parse(R"({"model": "now"})"))}));
  // Two generations, of which just the second has the subject's digest, so the match must be made
  // on the hash and not on position.
  history["nodes"][1]["generations"] = core::Json::parse(
      R"([{"result": {"content_sha256": "other"}, "resolved_params": {"model": "old"}},
          {"result": {"content_sha256": ")" +
      NAMING_DIGEST + R"("}, "resolved_params": {"model": "then", "quality": "high"}}])");
  // Node a was asked for, but the digest is found under b, and b wins. The model is "then" from
  // the matching generation, not "now" from b's present parameters.
  EXPECT_EQ(render(history, "a", subject()), "Spring Shoot_StchRest_Then_High_9f3c2a1b");

  // Provider without a model of its own.
  const core::Json provider =
      workflow_with(core::Json::array({node("p", "skin_fal", core::Json::parse(R"({"provider": "fal"})"))}));
  EXPECT_EQ(export_name_tokens(provider, "p", subject()).at("model"), "FAL");
}

TEST(ExportNaming, Quality) {
  struct Case {
    std::string type;
    std::string params;
    std::string quality;
  };
  // For 3D nodes the model decides which parameters count: trellis-2 ignores "quality", and an
  // unlisted model gives nothing even when it is set. In the first image row "high" and "High"
  // have the same display form and appear once, and the null size is skipped. A blank quality is
  // skipped as well, leaving just "2K".
  const std::vector<Case> cases = {
      {"generate_3d", R"({"model": "trellis-2", "trellis_resolution": 1024, "texture_size": 2048, "quality": "high"})",
       "1024-2048"},
      {"generate_3d",
       R"({"model": "meshy-6", "model_type": "standard", "topology": "quad", "target_polycount": 30000})",
       "Standard-Quad-30000"},
      {"generate_3d", R"({"model": "other-3d", "quality": "high"})", ""},
      {"text_to_image", R"({"quality": "high", "resolution": "High", "image_size": "square_hd", "size": null})",
       "High-Square-HD"},
      {"text_to_image", R"({"quality": "  ", "size": "2k"})", "2K"},
  };
  for (const auto& c : cases) {
    const core::Json w = workflow_with(core::Json::array({node("n", c.type, core::Json::parse(c.params))}));
    EXPECT_EQ(export_name_tokens(w, "n", subject()).at("quality"), c.quality) << c.params;
  }
}

TEST(ExportNaming, LongNamesAreCutOnCharacterBoundariesKeepingTheDigest) {
  // One-, two-, three- and four-byte characters, so every cut position is
  // tried against a sequence boundary.
  for (const std::string unit : {"a", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x8e\xa8", "a\xc3\xa9\xe6\x97\xa5"}) {
    std::string name;
    while (name.size() < 1000) name += unit;
    const core::Json w = workflow_with(
        core::Json::array({node("n1", "text_to_image", core::Json::parse(R"({"model": "gpt-image-1"})"))}),
        core::Json::array(), name);
    const std::string stem = render(w, "n1", subject());
    EXPECT_LE(stem.size(), MAX_EXPORT_STEM_BYTES);
    // The longest character has four bytes, so stopping before one that does not fit wastes three
    // at most. A larger gap would mean that too much was cut.
    EXPECT_GT(stem.size(), MAX_EXPORT_STEM_BYTES - 4);
    EXPECT_TRUE(core::is_valid_utf8(stem)) << unit;
    // These 30 bytes follow the workflow name; they must come through whole, with the long name
    // giving way.
    EXPECT_EQ(stem.substr(stem.size() - 30), "_TxtToImg_GPT-Image-1_9f3c2a1b");
    EXPECT_EQ(stem.substr(0, unit.size()), unit);
    // With an extension and a large collision number it still fits one name.
    EXPECT_LE(stem.size() + std::string("_999999.fcpxml").size(), 255u);
  }

  // Two long tokens share the cut; a smaller budget is honoured.
  ExportNameTokens tokens = export_name_tokens(core::Json::object(), "", subject());
  tokens["workflow"] = std::string(300, 'w');
  tokens["model"] = std::string(100, 'm');
  // The two underscores and the eight digits take 10 of the 120 bytes, which leaves 110 for the
  // two long tokens to share. Both are ASCII, so the budget can be met exactly.
  const std::string stem = render_export_name("{workflow}_{model}_{hash8}", tokens, 120);
  EXPECT_EQ(stem.size(), 120u);
  EXPECT_EQ(stem.substr(stem.size() - 9), "_9f3c2a1b");
  // The model must keep some of its text rather than be sacrificed whole to the longer workflow
  // name.
  EXPECT_NE(stem.find("_mmm"), std::string::npos);

  // Only literal text: cut at the end.
  const std::string literal(400, 'x');
  EXPECT_EQ(render_export_name(literal, tokens).size(), MAX_EXPORT_STEM_BYTES);
}

TEST(ExportNaming, ResolveExportRoot) {
  // A blank first choice falls through to the second, which is trimmed before its "~" is expanded.
  EXPECT_EQ(resolve_export_root("  ", "~/Exports "), core::home_directory() / "Exports");
  // The first choice wins when it is not blank, and ".." is folded away: "/a/b/../c" gives "/a/c".
  EXPECT_EQ(resolve_export_root(" /a/b/../c ", "/d"), fs::path("/a/c"));
  EXPECT_EQ(resolve_export_root("rel", ""), fs::current_path() / "rel");
  try {
    // A tab counts as blank too, so neither argument offers a folder.
    resolve_export_root(" ", "\t");
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "An export folder is required");
  }
}

TEST(ExportNaming, StoredDestinations) {
  // Covers what must be passed over: a blank folder, a node that is no export but has an
  // output_dir, an entry that is no object, and an export node without params.
  const core::Json w = core::Json::parse(R"({
    "nodes": [
      {"id": "a", "type": "export", "params": {"output_dir": "  /exports  "}},
      {"id": "b", "type": "export", "params": {"output_dir": "   "}},
      {"id": "c", "type": "text_to_image", "params": {"output_dir": "/nope"}},
      {"id": "d", "type": "video_fcpxml_export", "params": {"output_dir": "~/Edits"}},
      "junk",
      {"id": "e", "type": "video_export"}
    ],
    "_kiv_export_provenance": {"schema_version": 1, "token": "x"}
  })");
  const auto found = stored_export_destinations(w);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (ExportDestination{"a", "export", "/exports"}));
  EXPECT_EQ(found[1], (ExportDestination{"d", "video_fcpxml_export", "~/Edits"}));
  // The folder is listed trimmed but otherwise as stored: "~" is not expanded here.
  EXPECT_EQ(core::to_compact_json(export_destinations_to_json(found)),
            R"([{"node_id":"a","node_type":"export","destination":"/exports"},)"
            R"({"node_id":"d","node_type":"video_fcpxml_export","destination":"~/Edits"}])");

  const core::Json reset = reset_export_destinations(w);
  EXPECT_TRUE(stored_export_destinations(reset).empty());
  EXPECT_EQ(reset["nodes"][0]["params"]["output_dir"], "");
  // Reset empties just what stored_export_destinations would list, so the blank folder and the one
  // on the image node stay as they were.
  EXPECT_EQ(reset["nodes"][1]["params"]["output_dir"], "   ");
  EXPECT_EQ(reset["nodes"][2]["params"]["output_dir"], "/nope");
  EXPECT_EQ(w["nodes"][0]["params"]["output_dir"], "  /exports  ");  // the source is untouched

  // Like reset, this returns a changed copy and leaves its argument alone.
  const core::Json stripped = strip_export_provenance(w);
  EXPECT_FALSE(stripped.contains("_kiv_export_provenance"));
  EXPECT_TRUE(w.contains("_kiv_export_provenance"));
}

}  // namespace
}  // namespace tessary::exports
