// The storyboard export and video shot routes on the real service: PDFs read
// back with poppler's tools, shot lists and boards published beside the
// user's other exports, video shots probed and their posters imported, and
// every refusal in the plain {"detail"} body.

#include "server/routes/storyboard_exports.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/disk_full.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/workflow_metadata.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "server/media_services.hpp"
#include "server/preview_proxy.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/image_fixtures.hpp"
#include "support/json_http.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using Answer = test::JsonAnswer;

// Base-class construction starts the service first, so the constructor body can already reach app,
// its config store and its private paths. Tests then put preview files in place, post their proxy
// URLs and inspect what lands in the export folder.
class StoryboardService : public test::AppOnLoopback {
 public:
  // The configure callback is handed to the base and so takes effect while the service is being
  // built, before any of the body runs. The config patch comes last, once the folder exists: it
  // points default_output_dir at exports, so a test can compare a published file's parent with
  // that folder.
  explicit StoryboardService(const std::function<void(AppOptions&)>& configure = {})
      : AppOnLoopback("storyboard-exports", configure) {
    fs::create_directories(files);
    fs::create_directories(exports);
    fs::create_directories(previews());
    app->state().config_store->patch(Json{{"default_output_dir", exports.string()}});
  }
  fs::path previews() const { return app->state().paths->previews; }
  // A proxy URL of `file`.
  std::string url_of(const fs::path& file) { return "/api/proxy/" + app->state().proxies->add(file); }
  // A preview render in the previews folder: BGRA `fill`, its top-left
  // 10 x 10 corner fully transparent when `clear_corner`.
  std::string render(const std::string& name, int width, int height, cv::Scalar fill, bool clear_corner = false) {
    // Rows come before columns in cv::Mat, hence height first. The scalar is blue, green, red,
    // alpha: {0, 0, 255, 255} is opaque red.
    cv::Mat pixels(height, width, CV_8UC4, fill);
    // The rectangle has to lie inside the picture, so clear_corner needs a width and height of at
    // least 10.
    if (clear_corner) pixels(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar(0, 0, 0, 0));
    const fs::path file = previews() / name;
    // A failed write is recorded without stopping the helper, so a URL is still returned and later
    // checks in the test may fail as a consequence.
    EXPECT_TRUE(tessary::image_io::imwrite(file.string(), pixels));
    return url_of(file);
  }
  // Lists only names that do not start with a dot. Hidden leftovers are therefore invisible here,
  // and a test that cares about them must walk the folder itself.
  std::vector<std::string> exported() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(exports)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(".")) names.push_back(name);
    }
    return names;
  }
  // Both a failed connection and any status other than 200 come back as an empty string. Comparing
  // the result with the bytes of a non-empty file therefore checks the status too.
  std::string fetch(const std::string& url) {
    auto client = test::loopback_client(port);
    auto result = client.Get(url);
    return result && result->status == 200 ? result->body : std::string();
  }

  // Initialised after the base class, which owns dir, and before the constructor body, which
  // creates both folders.
  fs::path files = dir.path() / "files";
  fs::path exports = dir.path() / "exports";
};

// A refusal in the plain body, with exactly this message.
void expect_refusal(const Answer& answer, const std::string& message, const std::string& label) {
  // The whole body is compared, not just its message, so an extra key beside "detail" fails as
  // well. The label tells which row of a case table went wrong.
  EXPECT_EQ(answer.status, 422) << label << ": " << answer.body.dump();
  EXPECT_EQ(answer.body, (Json{{"detail", message}})) << label;
}

// Allows two minutes, so a slow machine does not turn a poppler call into a timeout.
std::string tool_output(const std::vector<std::string>& argv) {
  media::MediaProcessOptions options;
  options.timeout = std::chrono::milliseconds(120'000);
  return media::run_media_process_checked(argv, options).output;
}

// Appends length, type, data and checksum in the order PNG requires. The length counts the data
// alone, while the CRC covers type and data together: an empty IEND has length 0 but still a CRC
// over its four type letters.
void put_png_chunk(std::string& bytes, const std::string& type, const std::string& data) {
  fixtures::put_be32(bytes, static_cast<std::uint32_t>(data.size()));
  const std::string chunk = type + data;
  bytes += chunk;
  fixtures::put_be32(bytes, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(chunk.data()),
                                                               static_cast<uInt>(chunk.size()))));
}

// A PNG that declares `width` x `height` RGBA and holds no pixels at all.
std::string declared_png(std::uint32_t width, std::uint32_t height) {
  // The header data must come to 13 bytes: four for the width, four for the height and the five
  // added below.
  std::string ihdr;
  fixtures::put_be32(ihdr, width);
  fixtures::put_be32(ihdr, height);
  // The explicit length 5 is needed because the literal contains zero bytes, and a string built
  // from the bare literal would stop at the first. The values mean 8 bits per channel, colour type
  // 6 (RGBA), standard compression and filtering, and no interlacing.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string bytes = "\x89PNG\r\n\x1a\n";
  put_png_chunk(bytes, "IHDR", ihdr);
  // The chunk is present but empty, so a reader gets the dimensions from the header and then finds
  // nothing to decode.
  put_png_chunk(bytes, "IDAT", "");
  put_png_chunk(bytes, "IEND", "");
  return bytes;
}

TEST(StoryboardPdf, PagesPointsTitleAndWhiteCornersReadBack) {
  StoryboardService service;
  // The two pages have swapped dimensions, so a wrong page order or a width and height mix-up
  // shows in the sizes read back.
  const std::string first = service.render("compositor_live_s1_a.png", 300, 150, {0, 0, 255, 255}, true);
  const std::string second = service.render("compositor_live_s1_b.png", 150, 300, {255, 0, 0, 255});
  const Answer answer =
      service.post("/api/storyboard/pdf", {{"pages", {first, second}}, {"title", "Night: Shoot/Two"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["pages"], 2);
  const fs::path published = answer.body["path"].get<std::string>();
  EXPECT_EQ(published.parent_path(), service.exports);
  // The colon and the slash each become an underscore while the space stays, followed by a dash
  // and twelve hex digits. The title inside the document is checked separately below and keeps its
  // original characters.
  EXPECT_THAT(published.filename().string(), ::testing::MatchesRegex("Night_ Shoot_Two-[0-9a-f]{12}\\.pdf"));
  const std::string bytes = test::slurp(published);
  EXPECT_TRUE(bytes.starts_with("%PDF"));
  // The answer's URL must serve the same bytes as the file at its path.
  EXPECT_EQ(service.fetch(answer.body["url"].get<std::string>()), bytes);

  // Naming a page range makes pdfinfo print one size line per page instead of a single one for the
  // document.
  const std::string info = tool_output({"/usr/bin/pdfinfo", "-f", "1", "-l", "2", published.string()});
  EXPECT_THAT(info, ::testing::ContainsRegex("Title: +Night: Shoot/Two\n"));
  EXPECT_THAT(info, ::testing::ContainsRegex("Pages: +2\n"));
  // Pixels map to points at 150 dpi: 300 / 150 * 72 = 144 and 150 / 150 * 72 = 72. The second page
  // gives the same numbers swapped.
  EXPECT_THAT(info, ::testing::ContainsRegex("Page +1 size: +144 x 72 pts"));
  EXPECT_THAT(info, ::testing::ContainsRegex("Page +2 size: +72 x 144 pts"));

  // Rendered back at 150 dpi: the page has the image's size, the transparent
  // corner is white, the rest the image's red.
  const fs::path ppm = service.dir.path() / "page";
  // With -singlefile pdftoppm adds no page number, so the output is exactly "page.ppm", the name
  // read below. Using 150 dpi undoes the point conversion: 144 / 72 * 150 = 300 pixels.
  tool_output(
      {"/usr/bin/pdftoppm", "-r", "150", "-f", "1", "-l", "1", "-singlefile", published.string(), ppm.string()});
  const cv::Mat page = tessary::image_io::imread(ppm.string() + ".ppm", cv::IMREAD_COLOR);
  ASSERT_EQ(page.cols, 300);
  ASSERT_EQ(page.rows, 150);
  // Arguments are row, then column. (2, 2) lies inside the cleared 10 x 10 corner and (100, 200)
  // well outside it, so neither sample sits near an edge where rendering could blend colours.
  const cv::Vec3b corner = page.at<cv::Vec3b>(2, 2);
  const cv::Vec3b inside = page.at<cv::Vec3b>(100, 200);
  EXPECT_EQ(corner, cv::Vec3b(255, 255, 255));
  EXPECT_EQ(inside, cv::Vec3b(0, 0, 255));

  // No title: "Storyboard", in the document and the name.
  const Answer untitled = service.post("/api/storyboard/pdf", {{"pages", {first}}, {"title", nullptr}});
  ASSERT_EQ(untitled.status, 200) << untitled.body.dump();
  const std::string untitled_path = untitled.body["path"].get<std::string>();
  EXPECT_TRUE(fs::path(untitled_path).filename().string().starts_with("Storyboard-"));
  EXPECT_THAT(tool_output({"/usr/bin/pdfinfo", untitled_path}), ::testing::ContainsRegex("Title: +Storyboard\n"));
}

TEST(StoryboardPdf, RefusalsInThePlainBody) {
  StoryboardService service;
  const std::string page = service.render("compositor_live_s_p.png", 20, 10, {9, 9, 9, 255});
  const std::string other = service.render("board.png", 20, 10, {9, 9, 9, 255});
  fs::create_directories(service.previews() / "video");
  // The file name carries the same prefix as the accepted renders, but it is a JPEG in a
  // subfolder, and its case below expects a refusal.
  const std::string video_preview = service.render("video/compositor_live_x.jpg", 20, 10, {9, 9, 9, 255});
  // A link in the previews folder, named as a render, to a file elsewhere in
  // private storage.
  const fs::path upload = service.app->state().paths->uploads / "compositor_live_up.png";
  fs::create_directories(upload.parent_path());
  tessary::image_io::imwrite(upload.string(), cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 255)));
  fs::create_symlink(upload, service.previews() / "compositor_live_link.png");
  const std::string linked = service.url_of(service.previews() / "compositor_live_link.png");

  const std::string count = "Choose between one and sixteen pages";
  const std::string invalid = "Invalid preview page";
  const std::string not_render = "Only rendered storyboard previews can be exported";
  struct Case {
    std::string label;
    Json body;
    std::string message;
  };
  // Malformed URLs are refused before any question of what they point at, and surrounding blanks
  // are not trimmed. substr(11) cuts off "/api/proxy/", which is 11 characters long, leaving the
  // bare token to put behind a wrong prefix. The "later" rows put a good page first, so checking
  // only the first entry would not be enough.
  const std::vector<Case> cases = {
      {"no pages", Json::object(), count},
      {"empty", {{"pages", Json::array()}}, count},
      {"17", {{"pages", std::vector<std::string>(17, page)}}, count},
      {"object", {{"pages", {{"a", page}}}}, count},
      {"text", {{"pages", page}}, count},
      {"number page", {{"pages", {1}}}, invalid},
      {"segment after token", {{"pages", {page + "/more"}}}, invalid},
      {"query", {{"pages", {page + "?x=1"}}}, invalid},
      {"other prefix", {{"pages", {"/api/proxies/" + page.substr(11)}}}, invalid},
      {"upper-case prefix", {{"pages", {"/API/proxy/" + page.substr(11)}}}, invalid},
      {"blank before", {{"pages", {" " + page}}}, invalid},
      {"newline after", {{"pages", {page + "\n"}}}, invalid},
      {"later bad page", {{"pages", {page, "/api/proxy/"}}}, invalid},
      {"not a render", {{"pages", {page, other}}}, not_render},
      {"jpeg", {{"pages", {video_preview}}}, not_render},
      {"link out of previews", {{"pages", {linked}}}, not_render},
  };
  for (const Case& c : cases) expect_refusal(service.post("/api/storyboard/pdf", c.body), c.message, c.label);
  // An unknown token is the proxy's refusal, still a plain 422.
  const Answer unknown = service.post("/api/storyboard/pdf", {{"pages", {"/api/proxy/" + std::string(32, 'a')}}});
  // Only the status and the single key are checked here, because the wording belongs to the proxy.
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.body.size(), 1u) << unknown.body.dump();
  // A token may hold letters of either case, digits, "_" and "-".
  EXPECT_EQ(service.post("/api/storyboard/pdf", {{"pages", {"/api/proxy/Az09_-"}}}).body, unknown.body);
  // Sixteen pages are fine.
  const Answer sixteen = service.post("/api/storyboard/pdf", {{"pages", std::vector<std::string>(16, page)}});
  // The same page is repeated sixteen times, so duplicates are accepted and each one counts as a
  // page.
  ASSERT_EQ(sixteen.status, 200) << sixteen.body.dump();
  EXPECT_EQ(sixteen.body["pages"], 16);
}

TEST(StoryboardPdf, DeclaredSizesAreSummedBeforeAnyPageIsDecoded) {
  StoryboardService service;
  const std::string limit = "PDF pages exceed the export size limit; use a smaller output resolution";
  // Files that only declare their size: decoding any of them would fail
  // with another message, so these answers come from the headers alone.
  auto declared = [&](const std::string& name, std::uint32_t width, std::uint32_t height) {
    // Writes the header-only PNG and registers it with the proxy, so it reaches the route like any
    // real render.
    fixtures::write_bytes(service.previews() / name, declared_png(width, height));
    return service.url_of(service.previews() / name);
  };
  const std::string huge = declared("compositor_live_huge.png", 60'000, 60'000);
  const std::string half = declared("compositor_live_half.png", 4000, 4000);
  const std::string one = declared("compositor_live_one.png", 1, 1);
  // 60,000 x 60,000 is 3,600,000,000 pixels, more than a signed 32-bit integer can hold, so the
  // sum needs a wider type to be refused properly.
  expect_refusal(service.post("/api/storyboard/pdf", {{"pages", {huge}}}), limit, "60000 x 60000");
  // Each half is 4000 x 4000 = 16,000,000 pixels. Two of them make 32,000,000, which the last case
  // of this test accepts, and the 1 x 1 page brings the total to 32,000,001. No page is too large
  // alone; only the sum is.
  expect_refusal(service.post("/api/storyboard/pdf", {{"pages", {half, half, one}}}), limit, "one pixel past");

  // Exactly at the limit, with real pixels.
  const std::string full = service.render("compositor_live_full.png", 4000, 4000, {30, 60, 90, 255});
  const Answer at_limit = service.post("/api/storyboard/pdf", {{"pages", {full, full}}});
  ASSERT_EQ(at_limit.status, 200) << at_limit.body.dump();
  EXPECT_EQ(at_limit.body["pages"], 2);
}

TEST(StoryboardSave, ShotListsAndBoards) {
  StoryboardService service;
  // A shot list at the cap, byte for byte after the byte-order mark.
  std::string csv = "Shot,Title\n1,\"Ünïcode, quoted\"\n";
  // size() counts bytes, not characters, and the accented letters take two each in UTF-8. The
  // padding brings the content to exactly 2,000,000 bytes.
  csv += std::string(2'000'000 - csv.size(), 'x');
  // A title of dots alone leaves nothing usable for a file name, so the name falls back to
  // "Storyboard".
  const Answer saved = service.post("/api/storyboard/save", {{"format", "csv"}, {"content", csv}, {"title", "..."}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  const fs::path list = saved.body["path"].get<std::string>();
  EXPECT_TRUE(list.filename().string().starts_with("Storyboard-")) << list;
  EXPECT_EQ(list.extension(), ".csv");
  // The three-byte mark is not counted against the cap: the file holds 2,000,003 bytes for
  // 2,000,000 bytes of content.
  EXPECT_EQ(test::slurp(list), "\xEF\xBB\xBF" + csv);

  // A board copied as it is.
  const std::string board = service.render("compositor_live_b_1.png", 40, 30, {10, 20, 30, 255});
  const Answer copied = service.post("/api/storyboard/save", {{"format", "png"}, {"url", board}, {"title", "Board"}});
  ASSERT_EQ(copied.status, 200) << copied.body.dump();
  // Comparing bytes rather than pixels rules out a decode and re-encode on the way.
  EXPECT_EQ(test::slurp(copied.body["path"].get<std::string>()),
            test::slurp(service.previews() / "compositor_live_b_1.png"));

  // A board with its workflow goes through the image export.
  const Json workflow = {{"schema_version", 1},
                         {"id", "wf_board"},
                         {"name", "Boards"},
                         {"nodes", {{{"id", "sb"}, {"type", "plugin.storyboard.storyboard"}}}},
                         {"edges", Json::array()}};
  const Answer embedded = service.post("/api/storyboard/save",
                                       {{"format", "png"}, {"url", board}, {"workflow", workflow}, {"node_id", "sb"}});
  ASSERT_EQ(embedded.status, 200) << embedded.body.dump();
  const fs::path exported = embedded.body["path"].get<std::string>();
  EXPECT_EQ(exported.parent_path(), service.exports);
  EXPECT_EQ(exported.extension(), ".png");
  // Reads the workflow back from the published file itself, which shows that it was embedded and
  // not merely accepted in the request.
  const auto read_back = image_io::read_workflow_metadata(exported, /*include_private=*/false);
  ASSERT_TRUE(read_back);
  EXPECT_EQ((*read_back)["id"], "wf_board");
  // IMREAD_UNCHANGED keeps the alpha channel; the default mode would drop it and the four-channel
  // comparison below would not fit the data.
  const cv::Mat pixels = tessary::image_io::imread(exported.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(pixels.size(), cv::Size(40, 30));
  EXPECT_EQ(pixels.at<cv::Vec4b>(5, 5), cv::Vec4b(10, 20, 30, 255));

  // Taken after the successful saves and compared again after the refusals, so a refused request
  // that still published a file is caught.
  const std::vector<std::string> before = service.exported();
  const std::string other = service.render("elsewhere.png", 4, 4, {1, 1, 1, 255});
  struct Case {
    std::string label;
    Json body;
    std::string message;
  };
  // The first row sends 2,000,001 bytes, one more than the list saved above. Format names are
  // matched exactly, so "CSV" is as unknown as "gif", and the last row is a real picture in the
  // previews folder whose name alone sets it apart.
  const std::vector<Case> cases = {
      {"one byte past the cap", {{"format", "csv"}, {"content", csv + "y"}}, "Invalid shot list"},
      {"content a list", {{"format", "csv"}, {"content", {"a"}}}, "Invalid shot list"},
      {"no content", {{"format", "csv"}}, "Invalid shot list"},
      {"gif", {{"format", "gif"}, {"url", board}}, "Unsupported storyboard export format"},
      {"CSV in capitals", {{"format", "CSV"}, {"content", "a"}}, "Unsupported storyboard export format"},
      {"no format", {{"content", "a"}}, "Unsupported storyboard export format"},
      {"no url", {{"format", "png"}}, "Invalid rendered board"},
      {"data url", {{"format", "png"}, {"url", "data:image/png;base64,AAAA"}}, "Invalid rendered board"},
      {"not a render", {{"format", "png"}, {"url", other}}, "Only rendered storyboard previews can be exported"},
  };
  for (const Case& c : cases) expect_refusal(service.post("/api/storyboard/save", c.body), c.message, c.label);
  EXPECT_EQ(service.exported(), before);
}

TEST(StoryboardSave, AnExportFolderThatCannotBeMadeAnswers422AndPublishesNothing) {
  StoryboardService service;
  // A regular file stands where a parent folder would be needed, so creating "blocker/exports"
  // fails whatever the user's permissions.
  const fs::path blocker = service.dir.path() / "blocker";
  test::spit(blocker, "a file");
  service.app->state().config_store->patch(Json{{"default_output_dir", (blocker / "exports").string()}});
  const Answer answer = service.post("/api/storyboard/save", {{"format", "csv"}, {"content", "a,b"}});
  EXPECT_EQ(answer.status, 422) << answer.body.dump();
  EXPECT_EQ(answer.body.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(blocker));

  // A disk that refuses the bytes: the publication fails and leaves nothing.
  service.app->state().config_store->patch(Json{{"default_output_dir", service.exports.string()}});
  // Calls the save function directly instead of posting, so the error itself can be examined. The
  // content is 65,536 bytes against a limit of 1024, so the write fails partway.
  const test::Outcome full = test::outcome_with_file_size_limit(1024, [&] {
    save_storyboard_export(*service.app->state().config_store, std::string(64 * 1024, 'x'), "Full", "csv");
  });
  EXPECT_EQ(full.kind, "OSError") << full;
  EXPECT_TRUE(service.exported().empty());
  // exported() skips dotted names, so the folder is walked again to find a temporary file left
  // behind by the failed write.
  EXPECT_TRUE(fs::is_empty(service.exports) ||
              std::all_of(fs::directory_iterator(service.exports), fs::directory_iterator(), [](const auto& entry) {
                return !entry.path().filename().string().starts_with(".kiv-storyboard.");
              }));
}

TEST(StoryboardVideo, ShotsFromVideosAndRefusals) {
  StoryboardService service;
  const fs::path silent = service.files / "silent clip.mp4";
  const fs::path tone = service.files / "tone.mp4";
  // One clip is wide and silent, the other tall, longer and with sound, so swapped dimensions or a
  // fixed has_audio value cannot pass both. The space in the first name also checks that paths
  // survive the trip through the media tools.
  test::write_mp4(silent, {.width = 64, .height = 48, .rate = "25", .seconds = "1", .audio = false});
  test::write_mp4(tone, {.width = 48, .height = 64, .rate = "25", .seconds = "2", .audio = true});
  const fs::path text = service.files / "notes.mp4";
  test::spit(text, "not a video at all");
  const fs::path unapproved = service.files / "unapproved.mp4";
  // The copy is a perfectly readable video that is left out of the authorisation below. Its
  // refusal can therefore only come from the missing approval. The text file is the reverse:
  // approved, but unreadable.
  fs::copy_file(silent, unapproved);
  service.app->state().source_trust->authorize({silent, tone, text});

  struct Expected {
    fs::path file;
    int width;
    int height;
    double duration;
    bool audio;
  };
  for (const Expected& e : {Expected{silent, 64, 48, 1.0, false}, Expected{tone, 48, 64, 2.0, true}}) {
    const Answer answer = service.post("/api/storyboard/video", {{"path", e.file.string()}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const Json& image = answer.body["image"];
    const Json& video = answer.body["video"];
    EXPECT_EQ(image["name"], "storyboard-video-poster.jpg");
    EXPECT_EQ(image["source_kind"], "imported");
    const fs::path poster = image["path"].get<std::string>();
    // The poster must be an imported file in private storage, not something written beside the
    // user's video.
    EXPECT_TRUE(core::is_path_strictly_within(poster, service.app->state().paths->uploads)) << poster;
    EXPECT_EQ(image["size_bytes"], static_cast<std::int64_t>(fs::file_size(poster)));
    const cv::Mat still = tessary::image_io::imread(poster.string());
    EXPECT_EQ(still.size(), cv::Size(e.width, e.height));
    EXPECT_EQ(video["path"], e.file.string());
    EXPECT_EQ(video["poster_path"], image["path"]);
    EXPECT_EQ(video["width"], e.width);
    EXPECT_EQ(video["height"], e.height);
    // At 25 frames a second one frame lasts 0.04 s, so the tolerance forgives a container that is
    // off by one frame but not by two.
    EXPECT_NEAR(video["duration"].get<double>(), e.duration, 0.05);
    EXPECT_EQ(video["has_audio"], e.audio);
    EXPECT_EQ(service.fetch(answer.body["video_url"].get<std::string>()), test::slurp(e.file));
  }
  // No staging folder stays behind.
  for (const auto& entry : fs::directory_iterator(service.app->state().paths->uploads)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".poster.")) << entry.path();
  }

  const std::string unavailable = "This video is unavailable";
  // An unapproved file, a folder, a number and a missing path all get the same message, so the
  // answer does not reveal which of them applied.
  expect_refusal(service.post("/api/storyboard/video", {{"path", unapproved.string()}}), unavailable, "unapproved");
  expect_refusal(service.post("/api/storyboard/video", {{"path", service.files.string()}}), unavailable, "folder");
  expect_refusal(service.post("/api/storyboard/video", {{"path", 7}}), unavailable, "number");
  expect_refusal(service.post("/api/storyboard/video", Json::object()), unavailable, "no path");
  expect_refusal(service.post("/api/storyboard/video", {{"path", text.string()}}), "Unable to read this video",
                 "text file");

  // Pictures, which ffprobe reads as one-frame videos, are no shot videos,
  // whatever their names say; nothing of them is imported.
  const auto uploads_before = test::entry_names(service.app->state().paths->uploads);
  const cv::Mat still(48, 64, CV_8UC3, cv::Scalar(20, 120, 220));
  for (const char* name : {"photo.jpg", "photo.png", "photo.webp", "photo-named.mp4"}) {
    const fs::path picture = service.files / name;
    // Picks the encoder, not the file name: "photo-named.mp4" is encoded as ".jpg" and so holds
    // JPEG bytes under a video extension. The other names use their own extension.
    const std::string format = fs::path(name).extension() == ".mp4" ? ".jpg" : fs::path(name).extension().string();
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(tessary::image_io::imencode(format, still, bytes));
    test::spit(picture, std::string(bytes.begin(), bytes.end()));
    // Without approval the answer would be "This video is unavailable", and the check on the
    // content would never be reached.
    service.app->state().source_trust->authorize({picture});
    expect_refusal(service.post("/api/storyboard/video", {{"path", picture.string()}}), "Unable to read this video",
                   name);
  }
  // Compares the folder's entries with those from before the loop, so a poster imported for a
  // picture that was then refused would show up.
  EXPECT_EQ(test::entry_names(service.app->state().paths->uploads), uploads_before);
}

// A poster that cannot be written because the disk is full: the user reads
// that the disk is full, not that the video is unreadable, and no path.
TEST(StoryboardVideo, AFullDiskIsSaidAsSuch) {
  test::TempDir tools("storyboard-full-disk-tools");
  const fs::path fake_ffmpeg = tools.path() / "ffmpeg";
  // The empty loop leaves the script's last argument in $last, the place where ffmpeg takes its
  // output path. Both error lines thus carry a real private path, and the exit status 1 makes the
  // run count as failed.
  test::spit(fake_ffmpeg,
             "#!/bin/sh\n"
             "for last; do :; done\n"
             "echo \"[image2 @ 0x5581] Could not write $last: No space left on device\" >&2\n"
             "echo \"Error writing trailer of $last: No space left on device\" >&2\n"
             "exit 1\n");
  // The script needs the execute bit to be started as a program.
  fs::permissions(fake_ffmpeg, fs::perms::owner_all);
  // Only the name "ffmpeg" leads to the script; other tools, ffprobe among them, are looked up as
  // usual, so the clip can still be probed. The lookup holds a reference to fake_ffmpeg, which
  // must outlive the service.
  StoryboardService service([&](AppOptions& options) {
    options.media_services = std::make_shared<LocalMediaServices>(
        [&](std::string_view name) { return name == "ffmpeg" ? fake_ffmpeg : media::resolve_tool(name); });
  });
  const fs::path clip = service.files / "clip.mp4";
  test::write_mp4(clip);
  service.app->state().source_trust->authorize({clip});
  const Answer answer = service.post("/api/storyboard/video", {{"path", clip.string()}});
  // The match is exact, so neither the tool's own error text nor the path it mentions can be
  // appended to the message.
  expect_refusal(answer, std::string(DISK_FULL_MESSAGE), "full disk");
  EXPECT_EQ(answer.body.dump().find(service.app->state().paths->previews.string()), std::string::npos);
}

}  // namespace
}  // namespace tessary::server
