/*
 * Checks how export filenames are built from a pattern, the workflow and the exported clip, and
 * how text is made fit for a filename. A table compares patterns with full names, then the default
 * pattern is checked through its equivalents and endings, and an unknown token must raise an
 * error.
 */
#include "exports/video_export_name.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace tessary::exports {
namespace {

using core::Json;

TEST(VideoExportName, FilenameTable) {
  const ExportSubject clip{.content_sha256 = std::string(64, 'c'), .name = "Harbour", .width = 64, .height = 48};
  // The expected names use the first eight characters of the clip's hash, here "cccccccc".
  const std::string hash8 = clip.content_sha256.substr(0, 8);
  const Json workflow = {{"name", "Launch"}, {"nodes", Json::array()}};
  // The pattern "..." has nothing left once its outer dots are trimmed, so the clip's own name is
  // used instead.
  const struct {
    std::optional<std::string> pattern;
    bool compressed;
    std::string name;
  } cases[] = {
      {"My Video.mp4", false, "My Video.mp4"},
      {"x.MP4", false, "x.mp4"},
      {"  x.mp4  ", false, "x.mp4"},
      {"a/b:c", false, "a_b_c.mp4"},
      {"...", false, "Harbour.mp4"},
      {"{name}", false, "Harbour.mp4"},
      {"{name}_{hash8}", false, "Harbour_" + hash8 + ".mp4"},
      {"caf\u00e9 \u4e2d*?|<>", false, "caf\u00e9 \u4e2d_____.mp4"},
      {"  .hidden.  ", false, "hidden.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.value_or("(none)"));
    EXPECT_EQ(video_export_filename(workflow, "n1", clip, c.pattern, c.compressed), c.name);
  }
  // A blank or absent pattern is the default one, "_compressed" for a
  // compressed export.
  const std::string plain = video_export_filename(workflow, "n1", clip, std::nullopt);
  EXPECT_EQ(video_export_filename(workflow, "n1", clip, "   "), plain);
  EXPECT_EQ(plain, video_export_filename(workflow, "n1", clip, "{workflow}_{node}_{model}_{quality}_{hash8}"));
  EXPECT_TRUE(plain.ends_with(hash8 + ".mp4")) << plain;
  EXPECT_TRUE(video_export_filename(workflow, "n1", clip, "", true).ends_with(hash8 + "_compressed.mp4"));
  EXPECT_EQ(test::outcome_of([&] { video_export_filename(workflow, "n1", clip, "{bogus}"); }).message,
            "Invalid export filename token: 'bogus'");
}

TEST(VideoExportName, FileSafeKeepsLettersOfAnyScriptAndReplacesTheRest) {
  EXPECT_EQ(file_safe("caf\u00e9 a/b\\c:d\x01.e_f-g"), "caf\u00e9 a_b_c_d_.e_f-g");
  // The length 4 keeps the embedded zero byte; without it the string would end there. The invalid
  // byte and the zero byte each give one underscore.
  EXPECT_EQ(file_safe(std::string("a\xff\0b", 4)), "a__b");
}

}  // namespace
}  // namespace tessary::exports
