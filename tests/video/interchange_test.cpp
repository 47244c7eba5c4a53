#include "video/interchange.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/valid.h>
#include <nlohmann/json.hpp>

#include "core/value_json.hpp"
#include "core/xml_text.hpp"
#include "support/graph_run_support.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"

namespace tessary::video {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Rational;

// A source over a file that need not exist: `seconds` long at `fps`, in
// ticks of 1/30000 s.
media::MediaSource interchange_source(const std::string& path, const Rational& fps, std::int64_t seconds = 10,
                                      char digest = 'a') {
  return media::MediaSource({.path = path,
                             .content_sha256 = std::string(64, digest),
                             .video_time_base = Rational(1, 30000),
                             .duration_ticks = seconds * 30000,
                             .width = 1920,
                             .height = 1080,
                             .fps = fps,
                             .audio_stream_index = std::nullopt,
                             .display_rotation = 0,
                             .container_format = std::nullopt,
                             .video_codec = std::nullopt,
                             .audio_codec = std::nullopt});
}

media::Clip effect(const media::Clip& clip, const std::string& filter, const Rational& scale = Rational(1)) {
  media::EffectOptions options;
  options.operation = "effect";
  options.video_filters = {filter};
  options.duration_scale = scale;
  return media::effect_clip(clip, options);
}

std::string text_of(const fs::path& file) {
  return test::slurp(file);
}

// ---- flattening, frames and timecodes ----------------------------------------------------

TEST(InterchangeTimeline, SliceOfASpeedDoubledSourceMapsBackToSourceTime) {
  const media::Clip source = media::source_clip(interchange_source("/media/clip.mov", Rational(25), 20));
  const media::Clip clip = media::slice_clip(effect(source, "setpts=PTS/2", Rational(1, 2)), Rational(2), Rational(4));
  const auto leaves = timeline_leaves(clip);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].source_start, Rational(4));
  EXPECT_EQ(leaves[0].source_end, Rational(8));
  EXPECT_EQ(leaves[0].record_duration, Rational(2));
  EXPECT_EQ(leaves[0].source_path, fs::path("/media/clip.mov"));
  EXPECT_EQ(leaves[0].fps, Rational(25));

  // A slice across a concatenation keeps the pieces of both sides, cut in
  // proportion, and drops what lies outside.
  const media::Clip a = media::trim_clip(source, Rational(0), Rational(3));
  const media::Clip b = media::source_clip(interchange_source("/media/b.mov", Rational(30), 4, 'b'));
  const auto joined = timeline_leaves(media::slice_clip(media::concat_clips({a, b, a}), Rational(2), Rational(5)));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].source_start, Rational(2));
  EXPECT_EQ(joined[0].source_end, Rational(3));
  EXPECT_EQ(joined[1].source_id, std::string(64, 'b'));
  EXPECT_EQ(joined[1].source_start, Rational(0));
  EXPECT_EQ(joined[1].source_end, Rational(2));
  EXPECT_EQ(joined[1].record_duration, Rational(2));
}

TEST(InterchangeTimeline, AHundredThousandStepsDeepWalkOnASmallStack) {
  media::Clip clip = media::source_clip(interchange_source("/media/clip.mov", Rational(25)));
  for (int i = 0; i < 100'000; ++i) {
    clip = effect(clip, "null");
  }
  test::run_with_stack(256 * 1024, [&] {
    const auto leaves = timeline_leaves(clip);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].record_duration, Rational(10));
  });
}

TEST(InterchangeTimecode, FramesHalvesUpAndNominalRatesTiesToEven) {
  const Rational ntsc(30000, 1001), film(24000, 1001);
  const struct {
    Rational seconds;
    Rational rate;
    std::int64_t frame;
    const char* timecode;
  } cases[] = {
      {Rational(10), ntsc, 300, "00:00:10:00"},
      {Rational(3600), film, 86314, "00:59:56:10"},
      {Rational(1, 50), Rational(25), 1, "00:00:00:01"},  // exactly half a frame rounds up
      {Rational(1, 51), Rational(25), 0, "00:00:00:00"},
      {Rational(1), Rational(25, 2), 13, "00:00:01:01"},  // 12.5 counts 12 per second
      {Rational(1), Rational(27, 2), 14, "00:00:01:00"},  // 13.5 counts 14
      {Rational(1), Rational(1, 2), 1, "00:00:01:00"},    // never fewer than 1
      {Rational(360'000), Rational(25), 9'000'000, "100:00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timecode);
    EXPECT_EQ(frame_at(c.seconds, c.rate), core::BigInt(c.frame));
    EXPECT_EQ(timecode(frame_at(c.seconds, c.rate), c.rate), c.timecode);
  }
}

// ---- CMX3600 -------------------------------------------------------------------------

TEST(InterchangeEdl, EventLinesReelsAndTitle) {
  const media::Clip clip = media::trim_clip(media::source_clip(interchange_source("/media/clip.mov", Rational(25))),
                                            Rational(1), Rational(3));
  EXPECT_EQ(cmx3600_text(clip),
            "TITLE: CLIP\nFCM: NON-DROP FRAME\n\n"
            "001  CLIP     V     C        00:00:01:00 00:00:03:00 00:00:00:00 00:00:02:00\n"
            "* FROM CLIP NAME: clip.mov\n");
  EXPECT_EQ(cmx3600_text(clip, "straße cut").substr(0, 24), "TITLE: STRASSE CUT\nFCM: ");

  // Reels: the stem in upper case (ICU), cut to 8 code points, padded to 8.
  const struct {
    const char* path;
    const char* reel;
  } reels[] = {
      {"/m/my very long clip.mov", "MY VERY "},
      {"/m/straße.mp4", "STRASSE "},
      {"/m/ÉÉÉÉÉÉÉÉÉÉ.mov", "ÉÉÉÉÉÉÉÉ"},
      {"/m/é.mov", "É       "},
      {"/m/.hidden", ".HIDDEN "},
      {"/m/trailing.", "TRAILING"},
      {"/m/two.dots.mov", "TWO.DOTS"},
  };
  for (const auto& c : reels) {
    SCOPED_TRACE(c.path);
    const std::string text = cmx3600_text(media::source_clip(interchange_source(c.path, Rational(25)), "x"));
    EXPECT_EQ(text.substr(text.find("001  ") + 5, std::string(c.reel).size() + 16),
              std::string(c.reel) + " V     C        ");
  }
}

TEST(InterchangeEdl, LineBreaksInNamesCannotAddLines) {
  const media::Clip clip =
      media::source_clip(interchange_source("/m/a\nM2  EVIL\r\xC2\x85\xE2\x80\xA8\xff.mov", Rational(25)), "t\n002  X");
  const std::string text = cmx3600_text(clip);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);  // title, FCM, blank, event, clip name
  EXPECT_NE(text.find("TITLE: T 002  X\n"), std::string::npos);
  EXPECT_NE(text.find("* FROM CLIP NAME: a M2  EVIL   \xEF\xBF\xBD.mov\n"), std::string::npos) << text;
  EXPECT_NE(text.find("001  A M2  EV V     C        "), std::string::npos) << text;
}

// ---- FCPXML --------------------------------------------------------------------------------

// The element and attribute rules of the FCPXML 1.10 document type for the
// elements an export writes; what they may hold that an export never
// writes is declared loosely.
constexpr const char* FCPXML_1_10_RULES = R"(
<!ELEMENT fcpxml (import-options?, resources?, (library | event* | (clip | asset-clip | project)*))>
<!ATTLIST fcpxml version CDATA #FIXED "1.10">
<!ELEMENT import-options EMPTY>
<!ELEMENT resources (asset | effect | format | media | locator | objectTracker)*>
<!ELEMENT asset (media-rep+, metadata?)>
<!ATTLIST asset id ID #REQUIRED name CDATA #IMPLIED uid CDATA #IMPLIED start CDATA #IMPLIED
  duration CDATA #IMPLIED hasVideo (0 | 1) "0" format IDREF #IMPLIED videoSources CDATA "1"
  hasAudio (0 | 1) "0" audioSources CDATA "0" audioChannels CDATA #IMPLIED audioRate CDATA #IMPLIED
  customLUTOverride CDATA #IMPLIED colorSpaceOverride CDATA #IMPLIED projectionOverride CDATA #IMPLIED
  stereoscopicOverride CDATA #IMPLIED auxVideoFlags CDATA #IMPLIED>
<!ELEMENT media-rep (bookmark?, metadata?)>
<!ATTLIST media-rep kind (original-media | proxy-media) "original-media" sig CDATA #IMPLIED
  src CDATA #REQUIRED suggestedFilename CDATA #IMPLIED>
<!ELEMENT format EMPTY>
<!ATTLIST format id ID #REQUIRED name CDATA #IMPLIED frameDuration CDATA #IMPLIED fieldOrder CDATA #IMPLIED
  width CDATA #IMPLIED height CDATA #IMPLIED paspH CDATA #IMPLIED paspV CDATA #IMPLIED
  colorSpace CDATA #IMPLIED projection CDATA #IMPLIED stereoscopic CDATA #IMPLIED>
<!ELEMENT library (event*, smart-collection*)>
<!ATTLIST library location CDATA #IMPLIED>
<!ELEMENT event (clip | asset-clip | collection-folder | keyword-collection | smart-collection | project)*>
<!ATTLIST event name CDATA #IMPLIED uid CDATA #IMPLIED>
<!ELEMENT project (sequence)>
<!ATTLIST project name CDATA #IMPLIED uid CDATA #IMPLIED id ID #IMPLIED modDate CDATA #IMPLIED>
<!ELEMENT sequence (note?, spine, metadata?)>
<!ATTLIST sequence format IDREF #REQUIRED duration CDATA #IMPLIED tcStart CDATA #IMPLIED
  tcFormat (DF | NDF) #IMPLIED audioLayout (mono | stereo | surround) #IMPLIED audioRate CDATA #IMPLIED
  renderFormat CDATA #IMPLIED keywords CDATA #IMPLIED>
<!ELEMENT spine (clip | asset-clip | gap)*>
<!ATTLIST spine name CDATA #IMPLIED format IDREF #IMPLIED offset CDATA #IMPLIED>
<!ELEMENT asset-clip (note?, metadata?)>
<!ATTLIST asset-clip ref IDREF #REQUIRED lane CDATA #IMPLIED offset CDATA #IMPLIED name CDATA #IMPLIED
  start CDATA #IMPLIED duration CDATA #REQUIRED enabled (0 | 1) "1" format IDREF #IMPLIED
  tcStart CDATA #IMPLIED tcFormat (DF | NDF) #IMPLIED audioRole CDATA #IMPLIED videoRole CDATA #IMPLIED
  srcEnable (all | audio | video) "all" audioStart CDATA #IMPLIED audioDuration CDATA #IMPLIED
  modDate CDATA #IMPLIED>
<!ELEMENT clip EMPTY>
<!ELEMENT gap EMPTY>
<!ELEMENT effect EMPTY>
<!ELEMENT media EMPTY>
<!ELEMENT locator EMPTY>
<!ELEMENT objectTracker EMPTY>
<!ELEMENT metadata EMPTY>
<!ELEMENT bookmark (#PCDATA)>
<!ELEMENT note (#PCDATA)>
<!ELEMENT collection-folder EMPTY>
<!ELEMENT keyword-collection EMPTY>
<!ELEMENT smart-collection EMPTY>
)";

std::string validity_errors;
void record_validity_error(void*, const char* message, ...) { validity_errors += message; }
void ignore_validity_warning(void*, const char*, ...) {}

// The validity errors of `document` against the rules above ("" when valid).
std::string fcpxml_rule_errors(const std::string& document) {
  std::string& errors = validity_errors;
  errors.clear();
  xmlDocPtr parsed = xmlReadMemory(document.data(), static_cast<int>(document.size()), "export.fcpxml", "utf-8",
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (parsed == nullptr) return "not well-formed";
  xmlDtdPtr rules =
      xmlIOParseDTD(nullptr,
                    xmlParserInputBufferCreateMem(FCPXML_1_10_RULES, static_cast<int>(std::strlen(FCPXML_1_10_RULES)),
                                                  XML_CHAR_ENCODING_UTF8),
                    XML_CHAR_ENCODING_UTF8);
  xmlValidCtxtPtr validation = xmlNewValidCtxt();
  validation->error = record_validity_error;
  validation->warning = ignore_validity_warning;
  const bool valid = rules != nullptr && xmlValidateDtd(validation, parsed, rules) == 1;
  xmlFreeValidCtxt(validation);
  if (rules != nullptr) xmlFreeDtd(rules);
  xmlFreeDoc(parsed);
  return valid ? "" : (errors.empty() ? "invalid" : errors);
}

TEST(InterchangeFcpxml, ExactDocumentWithMediaRepsFollowsTheDocumentType) {
  const media::Clip first = media::source_clip(interchange_source("/media/Shot & \"One\".mov", Rational(30000, 1001)));
  const media::Clip a = media::trim_clip(first, Rational(1), Rational(3));
  const media::Clip b = media::source_clip(interchange_source("/media/b roll.mp4", Rational(30000, 1001), 5, 'b'));
  const media::Clip c = media::trim_clip(first, Rational(5), Rational(6));
  const media::Clip clip = media::concat_clips({a, b, c}, "Cut <1>");
  const std::string document = fcpxml_bytes(clip);
  EXPECT_EQ(document,
            "<?xml version='1.0' encoding='utf-8'?>\n"
            "<fcpxml version=\"1.10\">\n"
            "  <resources>\n"
            "    <asset id=\"r2\" name=\"Shot &amp; &quot;One&quot;.mov\" start=\"0s\" duration=\"3s\">\n"
            "      <media-rep kind=\"original-media\" src=\"file:///media/Shot%20%26%20%22One%22.mov\" />\n"
            "    </asset>\n"
            "    <asset id=\"r3\" name=\"b roll.mp4\" start=\"0s\" duration=\"5s\">\n"
            "      <media-rep kind=\"original-media\" src=\"file:///media/b%20roll.mp4\" />\n"
            "    </asset>\n"
            "    <format id=\"r1\" name=\"Kiv Video\" frameDuration=\"1001/30000s\" width=\"1920\" height=\"1080\" />\n"
            "  </resources>\n"
            "  <library>\n"
            "    <event name=\"Kiv\">\n"
            "      <project name=\"Cut &lt;1&gt;\">\n"
            "        <sequence duration=\"8s\" format=\"r1\" tcStart=\"0s\" tcFormat=\"NDF\">\n"
            "          <spine>\n"
            "            <asset-clip ref=\"r2\" name=\"Shot &amp; &quot;One&quot;.mov\" offset=\"0s\" start=\"1s\" "
            "duration=\"2s\" />\n"
            "            <asset-clip ref=\"r3\" name=\"b roll.mp4\" offset=\"2s\" start=\"0s\" duration=\"5s\" />\n"
            "            <asset-clip ref=\"r2\" name=\"Shot &amp; &quot;One&quot;.mov\" offset=\"7s\" start=\"5s\" "
            "duration=\"1s\" />\n"
            "          </spine>\n"
            "        </sequence>\n"
            "      </project>\n"
            "    </event>\n"
            "  </library>\n"
            "</fcpxml>");
  EXPECT_EQ(fcpxml_rule_errors(document), "");
  EXPECT_EQ(fcpxml_bytes(clip, "Other").find("<project name=\"Other\">") != std::string::npos, true);

  // The rules refuse a source named on the asset itself, as editors do.
  std::string old_form = document;
  old_form.replace(old_form.find("start=\"0s\""), 0, "src=\"file:///media/b%20roll.mp4\" ");
  EXPECT_NE(fcpxml_rule_errors(old_form), "");
}

TEST(InterchangeFcpxml, FractionalTimesAndHostileNamesStayWellFormed) {
  const media::Clip source =
      media::source_clip(interchange_source("/m/a\x01\tb\xff\xef\xbf\xbe.mov", Rational(24)), "x");
  const media::Clip clip = media::trim_clip(source, Rational(1, 3), Rational(7, 6));
  const std::string document = fcpxml_bytes(clip, std::string("p\r\n"));
  EXPECT_EQ(fcpxml_rule_errors(document), "");
  EXPECT_NE(document.find("name=\"a &#09;b\xEF\xBF\xBD .mov\""), std::string::npos) << document;
  EXPECT_NE(document.find("src=\"file:///m/a%01%09b%FF%EF%BF%BE.mov\""), std::string::npos);
  EXPECT_NE(document.find("<project name=\"p&#13;&#10;\">"), std::string::npos);
  EXPECT_NE(document.find("offset=\"0s\" start=\"1/3s\" duration=\"5/6s\""), std::string::npos) << document;
  EXPECT_NE(document.find("frameDuration=\"1/24s\""), std::string::npos);
}

TEST(InterchangeXml, EmptyRootAndNesting) {
  core::XmlWriter empty;
  empty.empty("a", {{"k", "<&>"}});
  EXPECT_EQ(std::move(empty).finish(), "<?xml version='1.0' encoding='utf-8'?>\n<a k=\"&lt;&amp;&gt;\" />");
  core::XmlWriter deep;
  for (int i = 0; i < 3; ++i) deep.open("n");
  for (int i = 0; i < 3; ++i) deep.close();
  EXPECT_EQ(std::move(deep).finish(), "<?xml version='1.0' encoding='utf-8'?>\n<n>\n  <n>\n    <n />\n  </n>\n</n>");
}

// ---- cube --------------------------------------------------------------------------------

media::Clip graded(const std::string& grade_json) {
  const media::Clip clip = media::source_clip(interchange_source("/m/a.mov", Rational(25)));
  media::Clip::Fields fields = clip.fields();
  fields.meta = test::frozen(grade_json);
  return media::Clip(fields);
}

TEST(InterchangeCube, SizeTwoTableAndTheGradeRules) {
  EXPECT_EQ(cube_bytes(graded(R"({"video_grade": {}})"), 2),
            "TITLE \"Kiv Video Grade\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n"
            "0.00000000 0.00000000 0.00000000\n1.00000000 0.00000000 0.00000000\n"
            "0.00000000 1.00000000 0.00000000\n1.00000000 1.00000000 0.00000000\n"
            "0.00000000 0.00000000 1.00000000\n1.00000000 0.00000000 1.00000000\n"
            "0.00000000 1.00000000 1.00000000\n1.00000000 1.00000000 1.00000000\n");
  // Gains, then contrast about 0.5, then saturation about the luminance.
  const std::string lifted =
      cube_bytes(graded(R"({"video_grade": {"gains": [0.5, 1, 1], "contrast": 1.2, "saturation": 0.5}})"), 3);
  // r = 1 -> 0.5 -> 0.5; g = 0.5 -> 0.5; b = 0 -> -0.1 -> 0; L = 0.2126*0.5 + 0.7152*0.5 = 0.4639
  EXPECT_NE(lifted.find("\n0.48195000 0.48195000 0.23195000\n"), std::string::npos) << lifted;
  EXPECT_EQ(std::count(lifted.begin(), lifted.end(), '\n'), 4 + 27);

  const struct {
    const char* meta;
    const char* message;
  } refusals[] = {
      {R"({})", "LUT Export requires a graded clip"},
      {R"({"video_grade": [1, 1, 1]})", "LUT Export requires a graded clip"},
      {R"({"video_grade": {"gains": [1, 1]}})", "Graded clip contains invalid RGB gains"},
      {R"({"video_grade": {"gains": [1, 1, 1, 1]}})", "Graded clip contains invalid RGB gains"},
      {R"({"video_grade": {"gains": [1, "x", 1]}})", "Graded clip contains invalid RGB gains"},
      {R"({"video_grade": {"gains": 3}})", "Graded clip contains invalid RGB gains"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.meta);
    EXPECT_EQ(test::outcome_of([&] { cube_bytes(graded(c.meta), 2); }).message, c.message);
  }
  EXPECT_EQ(test::outcome_of([] { cube_bytes(graded(R"({"video_grade": {}})"), 1); }).message,
            "Cube size must be between 2 and 129");
}

// ---- file names and the export step ------------------------------------------------------

TEST(InterchangeExport, FileNames) {
  const struct {
    std::optional<std::string> pattern;
    const char* clip;
    const char* extension;
    const char* name;
  } cases[] = {
      {std::nullopt, "clip", ".edl", "clip.edl"},
      {"{name}", "clip", ".edl", "clip.edl"},
      {"", "clip", ".edl", "clip.edl"},
      {"...", "clip", ".edl", ".edl"},
      {"{name} final.EDL", "clip", ".edl", "clip final.EDL"},
      {"../../etc/{name}", "passwd", ".cube", "passwd.cube"},
      {"a/b/", "x", ".fcpxml", "b.fcpxml"},
      {"a/b/.", "x", ".fcpxml", ".fcpxml"},
      {"{name}_{workflow}", "café:1", ".edl", "café_1__workflow_.edl"},
      {" .{name}. ", "x\ny", ".edl", "x_y.edl"},
      {"{name}{name}", "ab", ".edl", "abab.edl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interchange_file_name(c.pattern, c.clip, c.extension), c.name);
  }
}

class InterchangeExportNode : public ::testing::Test {
 protected:
  executor::testing::TestServices stores_;
  executor::testing::RecordingContext run_{stores_.services()};
  fs::path exports = stores_.temp / "exports";
  std::vector<executor::ExecutionEvent> events;

  void SetUp() override { stores_.settings.patch(Json{{"default_output_dir", exports.string()}}); }

  executor::NodeContext context(executor::ExecutionContext* run = nullptr) {
    executor::NodeContext::Setup setup;
    setup.job_context = run != nullptr ? run : &run_;
    setup.item = executor::EventItem{.node_id = "export", .index = 0, .count = 1};
    setup.emitter = [this](const executor::ExecutionEvent& event) { events.push_back(event); };
    return executor::NodeContext(std::move(setup));
  }

  static core::Mapping video_in(const media::Clip& clip) {
    core::Mapping inputs;
    inputs.set("video", core::Value(core::List{clip.to_value()}));
    return inputs;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (!fs::exists(exports)) return out;
    for (const auto& entry : fs::directory_iterator(exports)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      if (event.kind() != "exported") continue;
      const core::Value* path = event.data().find("path");
      out.push_back(event.message() + " @ " + (path != nullptr ? path->as_text() : std::string()));
    }
    return out;
  }
};

TEST_F(InterchangeExportNode, RenameThenOverwriteEachNode) {
  const media::Clip clip = graded(R"({"video_grade": {"gains": [1.1, 1, 0.9]}})");
  const struct {
    core::Value (*handler)(executor::NodeContext&, const core::Mapping&, const core::Mapping&);
    const char* file;
    const char* renamed;
    const char* starts;
  } nodes[] = {
      {video_edl_export_handler, "a.edl", "a_1.edl", "TITLE: A\n"},
      {video_fcpxml_export_handler, "a.fcpxml", "a_1.fcpxml", "<?xml version='1.0' encoding='utf-8'?>\n<fcpxml"},
      {video_lut_export_handler, "a.cube", "a_1.cube", "TITLE \"Kiv Video Grade\"\nLUT_3D_SIZE 33\n"},
  };
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.file);
    executor::NodeContext context = this->context();
    const core::Value out = node.handler(context, {}, video_in(clip));
    EXPECT_EQ(media::Clip::from_value(core::list_items(out)->at(0)), clip);
    node.handler(context, {}, video_in(clip));
    EXPECT_TRUE(text_of(exports / node.file).starts_with(node.starts));
    EXPECT_EQ(text_of(exports / node.file), text_of(exports / node.renamed));
    struct stat before {};
    ASSERT_EQ(::stat((exports / node.file).c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);
    node.handler(context, test::params_of({{"on_existing", "overwrite"}}), video_in(clip));
    struct stat after {};
    ASSERT_EQ(::stat((exports / node.file).c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // replaced by a rename
  }
  EXPECT_EQ(names(), (std::vector<std::string>{".kiv-export.lock", "a.cube", "a.edl", "a.fcpxml", "a_1.cube", "a_1.edl",
                                               "a_1.fcpxml"}));
  const auto said = messages();
  ASSERT_EQ(said.size(), 9u);
  EXPECT_EQ(said[0], "Exported a.edl @ " + (exports / "a.edl").string());
  EXPECT_EQ(said[1], "Exported a_1.edl @ " + (exports / "a_1.edl").string());
  EXPECT_EQ(said[2], "Exported a.edl @ " + (exports / "a.edl").string());
}

TEST_F(InterchangeExportNode, RefusalsAndPreviewsWriteNothing) {
  const media::Clip ungraded = media::source_clip(interchange_source("/m/a.mov", Rational(25)));
  executor::NodeContext context = this->context();
  const auto outcome = [&](auto handler, const Json& params, const core::Mapping& inputs) {
    return test::outcome_of([&] { handler(context, test::params_of(params), inputs); });
  };
  // The cube size is read before the clip is looked at.
  EXPECT_EQ(outcome(video_lut_export_handler, {{"cube_size", 130}}, {}).message, "Cube size must be between 2 and 129");
  EXPECT_EQ(outcome(video_lut_export_handler, {{"cube_size", 1}}, video_in(ungraded)).message,
            "Cube size must be between 2 and 129");
  EXPECT_EQ(outcome(video_edl_export_handler, Json::object(), {}).message, "Interchange export requires a video clip");
  EXPECT_EQ(outcome(video_edl_export_handler, Json::object(), {}).kind, "TypeError");
  EXPECT_EQ(outcome(video_lut_export_handler, Json::object(), video_in(ungraded)).message,
            "LUT Export requires a graded clip");
  EXPECT_TRUE(names().empty());

  executor::testing::RecordingContext preview{stores_.services(false)};
  executor::NodeContext preview_node = this->context(&preview);
  const core::Value out = video_edl_export_handler(preview_node, {}, video_in(ungraded));
  EXPECT_EQ(media::Clip::from_value(core::list_items(out)->at(0)), ungraded);
  EXPECT_TRUE(names().empty());
}

TEST_F(InterchangeExportNode, AnOverwriteTheFolderRefusesLeavesNothingBehind) {
  const media::Clip clip = media::source_clip(interchange_source("/m/a.mov", Rational(25)));
  fs::create_directories(exports / "a.edl" / "kept");
  executor::NodeContext context = this->context();
  const auto outcome = test::outcome_of([&] {
    video_edl_export_handler(context, test::params_of({{"on_existing", "overwrite"}}), video_in(clip));
  });
  EXPECT_NE(outcome.kind, "");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.edl"}));
  EXPECT_TRUE(fs::is_directory(exports / "a.edl" / "kept"));
  EXPECT_TRUE(messages().empty());
  // Renaming goes past it.
  video_edl_export_handler(context, {}, video_in(clip));
  EXPECT_EQ(names(), (std::vector<std::string>{".kiv-export.lock", "a.edl", "a_1.edl"}));
}

}  // namespace
}  // namespace tessary::video
