/*
 * Checks how a workflow is stored in a video's comment tag, how an exported video is matched to
 * the workflow it carries, and how export files are named and copied. The first tests work on text
 * alone: JSON becomes a prefixed comment and is decoded again, and damaged input must end in an
 * error. The fixture tests then send such comments through real ffmpeg and ffprobe runs in a
 * temporary folder and look at the tags, file mode and leftovers. Failures are caught with
 * test::outcome_of, which gives the error's kind and message for comparison.
 */
#include "video/video_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "media/media_process.hpp"
#include "support/logged_media_tools.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::video {
namespace {

namespace fs = std::filesystem;
using core::Json;


// Runs the real ffprobe, not the logging wrapper, so looking at a result does not go through the
// tools whose calls the tests count.
std::string tags_of(const fs::path& file) {
  const auto answer = media::run_media_process_checked({test::LoggedMediaTools::real("ffprobe").string(), "-v", "error",
                                                        "-show_entries", "format_tags", "-of", "json", file.string()});
  return answer.output;
}

// A file with no "format" or no "tags" entry gives an empty object here, so a caller's
// value("title", "") falls back to its default and the expectation fails with a readable
// difference.
Json format_tags(const fs::path& file) {
  return core::parse_json(tags_of(file)).value("format", Json::object()).value("tags", Json::object());
}

// ---- the comment ---------------------------------------------------------------

TEST(VideoWorkflowComment, ExactBytesSortedCompactUnescaped) {
  // The keys stand out of order at both levels (b, a, n and z, y), and the values cover a
  // non-ASCII letter, a fraction, null and a boolean. A change in key order, spacing or escaping
  // would change the compressed bytes and so the fixed text below.
  const Json workflow = {{"b", 1}, {"a", "\u00e9"}, {"n", {{"z", {1.5, nullptr, true}}, {"y", "x"}}}};
  EXPECT_EQ(video_workflow_comment(workflow),
            "KivWorkflowZlib64:eNqrVkpUslI6vFJJRylJycpQRylPyapaqRIoVgEUqlKyijbUM9XJK83J0SkpKk2Nra0FAGDDDss=");
  EXPECT_TRUE(core::json_equal(*workflow_from_video_comment(video_workflow_comment(workflow)), workflow));
}

// Each pass adds an empty object under "n" and moves the pointer into it, so the tree is built
// without recursion. The pointer stays good because no level is touched again once the next one
// hangs below it. The writer has to report a ValueError for such depth.
TEST(VideoWorkflowComment, AWorkflowNested100000DeepIsRefusedNotOverflowed) {
  Json deep = Json::object();
  Json* level = &deep;
  for (int i = 0; i < 100'000; ++i) level = &((*level)["n"] = Json::object());
  EXPECT_EQ(test::outcome_of([&] { video_workflow_comment(deep); }).kind, "ValueError");
}

// The input holds the five characters that need a backslash: equals sign, semicolon, hash,
// backslash and line break. The colon after K passes unchanged, and the document closes with a
// line break of its own.
TEST(VideoWorkflowComment, FfmetadataEscapesEveryMetaCharacter) {
  EXPECT_EQ(ffmetadata_document("K:a=b;c#d\\e\nf"), ";FFMETADATA1\ncomment=K:a\\=b\\;c\\#d\\\\e\\\nf\n");
}

// The reader has three outcomes: no value for a comment without the exact prefix, the decoded JSON
// for a good one, and a ValueError once the prefix matches but the rest is broken. The prefix is
// compared with its case, so the lower-case spelling counts as foreign although its payload is the
// one that decodes to [1, 2] below.
TEST(VideoWorkflowComment, DamagedCommentsAreErrorsForeignOnesAreNone) {
  const std::string prefix(WORKFLOW_COMMENT_PREFIX);
  EXPECT_EQ(workflow_from_video_comment(""), std::nullopt);
  EXPECT_EQ(workflow_from_video_comment("Made with another editor"), std::nullopt);
  EXPECT_EQ(workflow_from_video_comment("kivworkflowzlib64:eNqLNtQxigUAA9UBSA=="), std::nullopt);
  // A JSON value that is not an object still decodes; the reader drops it.
  EXPECT_EQ(workflow_from_video_comment(prefix + "eNqLNtQxigUAA9UBSA=="), Json::array({1, 2}));

  // One byte above the limit is enough to be refused. Blanks compress very well, so the comment
  // itself stays small, and the large buffer is emptied before the cases run.
  std::string bomb_text(MAX_EMBEDDED_WORKFLOW_BYTES + 1, ' ');
  const std::string bomb = prefix + core::base64_encode(core::zlib_compress(bomb_text, 9));
  bomb_text.clear();
  bomb_text.shrink_to_fit();
  const struct {
    const char* name;
    std::string comment;
    std::string message;
  } cases[] = {
      {"a blank in the base64", prefix + "eNqLNtQx igUAA9UBSA==", "The embedded workflow is not valid base64."},
      {"a line break in the base64", prefix + "eNqLNtQxigUA\nA9UBSA==", "The embedded workflow is not valid base64."},
      {"missing padding", prefix + "eNqLNtQxigUAA9UBSA", "The embedded workflow is not valid base64."},
      {"not zlib", prefix + core::base64_encode("plain text"), "The embedded workflow's compressed data is damaged."},
      {"truncated zlib", prefix + core::base64_encode(core::zlib_compress("{\"a\":1}", 9).substr(0, 6)),
       "The embedded workflow's compressed data is damaged."},
      {"not UTF-8", prefix + core::base64_encode(core::zlib_compress("{\"a\":\"\xff\"}", 9)),
       "The embedded workflow is not valid UTF-8."},
      {"inflates past 50 MiB", bomb, std::string(EMBEDDED_VIDEO_WORKFLOW_TOO_LARGE_MESSAGE)},
      {"not JSON", prefix + core::base64_encode(core::zlib_compress("{nope", 9)), ""},
      {"nested 100,000 deep", prefix + core::base64_encode(core::zlib_compress(std::string(100'000, '['), 9)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = test::outcome_of([&] { workflow_from_video_comment(c.comment); });
    EXPECT_EQ(outcome.kind, "ValueError") << outcome;
    // An empty message in the table means that only the ValueError kind is fixed, as for the two
    // cases where the JSON text itself is at fault.
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.message, c.message);
    }
  }
}

// ---- writing and reading real files -------------------------------------------------

class VideoWorkflowFiles : public ::testing::Test {
 protected:
  // Declared first because the tools folder and the source path are built from it; members are
  // initialised in this order and destroyed in reverse, so the folder outlives the tools.
  test::TempDir dir{"video-workflow"};
  test::LoggedMediaTools tools{dir.path() / "tools"};
  fs::path source = dir.path() / "source.mp4";

  // Encodes one second of a 64x48 test pattern with the real ffmpeg, so this run is not among the
  // calls a test counts through the wrapper.
  void SetUp() override {
    // A source with tags of its own, one of them a comment of another program.
    media::run_media_process_checked({tools.real("ffmpeg").string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=size=64x48:rate=25:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                      "-metadata", "title=Harbour at dawn", "-metadata",
                                      "comment=Made with another editor", "-movflags", "+use_metadata_tags",
                                      source.string()});
  }
  // Reads by way of the logged ffprobe. With include_private left false, the
  // "_kiv_export_provenance" entry is dropped from the answer.
  std::optional<Json> read(const fs::path& file, bool include_private = false) {
    return read_video_workflow(file, tools.ffprobe(), include_private);
  }
  // Finds dot-files left beside an export. The "out" folder must exist by then, since
  // directory_iterator throws on a missing one.
  std::vector<std::string> hidden_files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
      if (entry.path().filename().string().starts_with('.')) out.push_back(entry.path().filename().string());
    }
    return out;
  }
};

// A workflow far beyond one command-line argument's 128 KiB survives the
// round trip, and the source's other tags stay.
TEST_F(VideoWorkflowFiles, LargeRandomWorkflowRoundTripsAndOtherTagsStay) {
  // The fixed seed, together with a plain modulo, gives the same noise on every standard library;
  // a distribution class could differ between them. The alphabet mixes the characters that
  // ffmetadata escapes with quotes and characters of two, three and four UTF-8 bytes.
  std::mt19937 random(7);
  std::string noise;
  const std::vector<std::string> alphabet = {"a",  "q",  "Z",  "7", " ",      "=",      ";",         "#",
                                             "\\", "\n", "\"", "'", "\u00e9", "\u4e2d", "\U0001F600"};
  for (int i = 0; i < 600'000; ++i) noise += alphabet[random() % alphabet.size()];
  Json workflow = {{"name", "Caf\u00e9 \u4e2d"},
                   {"nodes", Json::array({{{"id", "n1"}, {"params", {{"prompt", noise}}}}})},
                   {"_kiv_export_provenance", {{"token", "t"}}}};
  const fs::path out = dir.path() / "out" / "with workflow.mp4";
  // Nothing here creates the "out" folder, so the writer has to do it. It answers with the
  // destination path.
  ASSERT_EQ(write_video_with_workflow(source, out, workflow, tools.ffmpeg(), [] {}), out);
  // 131,072 is 128 x 1024. Without this check, noise that compressed too well would let the test
  // pass without ever reaching the argument limit.
  ASSERT_GT(video_workflow_comment(workflow).size(), 131'072u);

  // Read twice: the private view must equal what was written, the default view the same workflow
  // without its provenance entry.
  EXPECT_TRUE(core::json_equal(*read(out, true), workflow));
  Json shown = workflow;
  shown.erase("_kiv_export_provenance");
  EXPECT_TRUE(core::json_equal(*read(out), shown));

  const Json tags = format_tags(out);
  EXPECT_EQ(tags.value("title", ""), "Harbour at dawn");
  EXPECT_TRUE(tags.value("comment", "").starts_with(WORKFLOW_COMMENT_PREFIX));
  // Streams are copied, and nothing but the video is left in the folder.
  EXPECT_EQ(tools.count("ffmpeg", "-c copy"), 1u);
  // The comment travels in an ffmetadata input, not as a command-line argument, which is what lets
  // it exceed the argument limit.
  EXPECT_EQ(tools.count("ffmpeg", "-f ffmetadata"), 1u);
  EXPECT_TRUE(hidden_files().empty());
  // The finished file is readable and writable by its owner alone.
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VideoWorkflowFiles, ForeignAndMissingCommentsReadAsNone) {
  EXPECT_EQ(read(source), std::nullopt);
  const fs::path bare = dir.path() / "bare.mp4";
  test::write_mp4(bare);
  EXPECT_EQ(read(bare), std::nullopt);
  // A comment that is ours but damaged is an error, not "no workflow".
  const fs::path damaged = dir.path() / "damaged.mp4";
  // The blank inside the payload breaks the base64. Copying the streams of the bare clip leaves
  // the comment as the thing under test.
  media::run_media_process_checked({tools.real("ffmpeg").string(), "-v", "error", "-y", "-i", bare.string(), "-c",
                                    "copy", "-metadata", "comment=KivWorkflowZlib64:eNqLNtQx igUAA9UBSA==", "-movflags",
                                    "+use_metadata_tags", damaged.string()});
  EXPECT_EQ(test::outcome_of([&] { read(damaged); }).message, "The embedded workflow is not valid base64.");
  // A JSON value that is not an object reads as none.
  const fs::path listed = dir.path() / "listed.mp4";
  media::run_media_process_checked({tools.real("ffmpeg").string(), "-v", "error", "-y", "-i", bare.string(), "-c",
                                    "copy", "-metadata", "comment=KivWorkflowZlib64:eNqLNtQxigUAA9UBSA==", "-movflags",
                                    "+use_metadata_tags", listed.string()});
  // workflow_from_video_comment returns the array [1, 2] for this payload; read_video_workflow is
  // the step that turns it into no workflow.
  EXPECT_EQ(read(listed), std::nullopt);
  // Not a video at all: ffprobe's failure.
  const fs::path text = dir.path() / "notes.mp4";
  test::spit(text, "not a video");
  EXPECT_EQ(test::outcome_of([&] { read(text); }).kind, "MediaProcessError");
}

TEST_F(VideoWorkflowFiles, FailureAndCancellationLeaveTheDestinationAsItWas) {
  const fs::path out = dir.path() / "out" / "clip.mp4";
  fs::create_directories(out.parent_path());
  // These bytes stand for a finished export. After both failures below they must still be there,
  // so the writer may not open the destination for writing before the new video is complete.
  test::spit(out, "earlier export");
  const Json workflow = {{"nodes", Json::array()}};

  const fs::path broken = dir.path() / "broken.mp4";
  test::spit(broken, "not a video");
  // An ffmpeg failure surfaces from the writer as a RuntimeError, while a failed ffprobe read
  // above is a MediaProcessError.
  EXPECT_EQ(test::outcome_of([&] { write_video_with_workflow(broken, out, workflow, tools.ffmpeg(), [] {}); }).kind,
            "RuntimeError");
  EXPECT_EQ(test::slurp(out), "earlier export");
  EXPECT_TRUE(hidden_files().empty());

  // From here ffmpeg only sleeps and writes no video, so the call cannot succeed before the
  // callback has thrown.
  tools.write_wrapper("ffmpeg", "sleep 30\n");
  int asked = 0;
  const auto outcome = test::outcome_of([&] {
    write_video_with_workflow(source, out, workflow, tools.ffmpeg(), [&] {
      // The first two calls return and the third throws. The message must reach the caller
      // unchanged, which also proves that the callback is asked at least three times.
      if (++asked == 3) throw RuntimeError("Job was cancelled");
    });
  });
  EXPECT_EQ(outcome.message, "Job was cancelled");
  EXPECT_EQ(test::slurp(out), "earlier export");
  EXPECT_TRUE(hidden_files().empty());
}

// A folder that refuses the writer: the write fails with the system's
// refusal and nothing appears there.
TEST_F(VideoWorkflowFiles, AFolderThatRefusesTheWriteKeepsNothing) {
  // The child runs without the owner's rights, so it needs read and execute permission on the
  // parent folder and read permission on the source. Otherwise the call would be refused for those
  // and not for the locked folder.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(source,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  // Nobody has write permission here, the owner included.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const fs::path ffmpeg = tools.real("ffmpeg");
  // Root is not held back by mode bits, so the write runs in an unprivileged child, where the
  // missing write permission takes effect whoever starts the tests.
  const test::Outcome outcome = test::outcome_as_unprivileged([&] {
    write_video_with_workflow(source, locked / "clip.mp4", Json{{"nodes", Json::array()}}, ffmpeg, [] {});
  });
  EXPECT_EQ(outcome.kind, "PermissionError") << outcome;
  EXPECT_TRUE(fs::is_empty(locked));
}

// ---- identity ---------------------------------------------------------------------------

TEST(EmbeddedVideoIdentity, Table) {
  test::TempDir dir("video-identity");
  const fs::path file = dir.path() / "export.mp4";
  test::spit(file, "exported bytes");
  const fs::path copy = dir.path() / "copy.mp4";
  test::spit(copy, "exported bytes");
  const fs::path other = dir.path() / "other.mp4";
  test::spit(other, "other bytes");
  const fs::path real_file = fs::canonical(file);
  // Two digests are in play: "digest" is the true hash of the file's bytes, "expected" a made-up
  // value that the workflow records are compared with. Keeping them different shows which of the
  // two a case depends on.
  const std::string digest = core::digest_file(file).sha256;
  const std::string expected(64, 'e');
  // Builds the smallest workflow that names a video: one node with one generation whose
  // video_result holds a path and a digest.
  const auto generation = [&](const fs::path& path, const std::string& sha) {
    return Json{
        {"nodes",
         Json::array({{{"id", "n1"},
                       {"generations",
                        Json::array({{{"video_result", {{"path", path.string()}, {"content_sha256", sha}}}}})}}})}};
  };
  const auto approve_all = [](const fs::path&) { return true; };
  const auto approve_none = [](const fs::path&) { return false; };
  // The generation alone would match, but the export record carries another digest and decides the
  // result first.
  Json vouched_elsewhere = generation(file, expected);
  vouched_elsewhere[std::string(VIDEO_EXPORT_KEY)] = {{"node_id", "n1"}, {"content_sha256", std::string(64, 'f')}};
  Json record_not_object = generation(file, expected);
  record_not_object[std::string(VIDEO_EXPORT_KEY)] = "text";
  const struct {
    const char* name;
    Json workflow;
    // When set, a generation may name another path as long as the file there has the same bytes:
    // copy.mp4 matches, other.mp4 does not, although both records carry the expected digest.
    bool portable;
    bool approve;
    bool matches;
  } cases[] = {
      {"not an object", Json::array(), false, true, false},
      {"its export record names the digest",
       {{std::string(VIDEO_EXPORT_KEY), {{"content_sha256", expected}}}},
       false,
       true,
       true},
      {"an export record of another digest wins over a matching generation", vouched_elsewhere, false, true, false},
      {"a record that is no object is passed over", record_not_object, false, true, true},
      {"a generation naming this file", generation(file, expected), false, true, true},
      {"a generation whose path is not approved", generation(file, expected), false, false, false},
      {"a generation of another digest", generation(file, std::string(64, '0')), false, true, false},
      {"a copy of the same content, not portable", generation(copy, expected), false, true, false},
      {"a copy of the same content, portable", generation(copy, expected), true, true, true},
      {"another file, portable", generation(other, expected), true, true, false},
      {"a path that is gone", generation(dir.path() / "gone.mp4", expected), true, true, false},
      {"no nodes", Json::object(), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two lambdas have different types, so both branches are converted to one std::function
    // type for the conditional to compile.
    EXPECT_EQ(embedded_video_identity_matches(c.workflow, real_file, expected, digest, c.portable,
                                              c.approve ? std::function<bool(const fs::path&)>(approve_all)
                                                        : std::function<bool(const fs::path&)>(approve_none)),
              c.matches);
  }
}

// ---- names and copies -------------------------------------------------------------------

TEST(VideoExportNames, NextAvailablePathAndCopies) {
  test::TempDir dir("video-names");
  const fs::path clip = dir.path() / "clip.mp4";
  // A free name comes back unchanged; a taken one gets _1, then _2, before its extension.
  EXPECT_EQ(next_available_export_path(clip), clip);
  test::spit(clip, "1");
  EXPECT_EQ(next_available_export_path(clip), dir.path() / "clip_1.mp4");
  // A dangling link holds its name too.
  fs::create_symlink(dir.path() / "gone", dir.path() / "clip_1.mp4");
  // The link's target is missing, so a check that follows links would call clip_1.mp4 free. The
  // name search has to see the link itself.
  EXPECT_EQ(next_available_export_path(clip), dir.path() / "clip_2.mp4");
  EXPECT_EQ(next_available_export_path(dir.path() / "noext"), dir.path() / "noext");

  // Neither "deep" nor "er" exists yet; the copy creates the missing parents.
  const fs::path copied = copy_export(clip, dir.path() / "deep" / "er" / "copy.mp4");
  EXPECT_EQ(test::slurp(copied), "1");
  struct stat info {};
  ASSERT_EQ(::stat(copied.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const fs::path empty = dir.path() / "empty.mp4";
  test::spit(empty, "");
  // A source of zero bytes is refused. The "out" folder is still created, as is_empty would throw
  // for a missing path, but no partial file stays in it.
  EXPECT_EQ(test::outcome_of([&] { copy_export(empty, dir.path() / "out" / "empty.mp4"); }).message,
            "FFmpeg produced no video");
  EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
}

}  // namespace
}  // namespace tessary::video
