// The library's output gallery, output links, workflows reopened from
// exported files, generation settings and removed-generation moves, over the
// whole service.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "exports/export_provenance.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_header.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_array.hpp"
#include "image_io/workflow_metadata.hpp"
#include "media/video_tool_lookup.hpp"
#include "server/app_state.hpp"
#include "server/generation_export_moves.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"
#include "support/workflow_png.hpp"
#include "video/video_export.hpp"

namespace tessary::server::library_output_routes_test {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Sets the modification time to `seconds` after the Unix epoch.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  // The two entries are the access and the modification time. AT_SYMLINK_NOFOLLOW stamps a link
  // itself, not its target. The ASSERT in a void helper leaves just the helper, so the calling
  // test runs on with the failure recorded.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A picture of `width` x `height` written by OpenCV's encoder of the name's
// extension, with a given modification time (seconds after an epoch).
void write_picture(const fs::path& path, int width, int height, int age_order) {
  // cv::Mat takes rows before columns, so height comes first here, the reverse of this function's
  // own parameters.
  cv::Mat pixels(height, width, CV_8UC3, cv::Scalar(40, 90, 160));
  ASSERT_TRUE(tessary::image_io::imwrite(path.string(), pixels)) << path;
  // A larger age_order means a newer file, which the gallery lists earlier. Files given the same
  // number tie.
  set_mtime(path, 1'700'000'000 + age_order);
}

// A graph with a single export node. Its output_dir decides how an import goes: an empty text
// leaves nothing to ask about, while a folder is a stored destination that may need a decision.
Json export_workflow(const std::string& output_dir) {
  return Json{{"id", "wf-exported"},
              {"name", "Exported"},
              {"nodes",
               {{{"id", "n1"},
                 {"type", "export"},
                 {"position", {{"x", 0}, {"y", 0}}},
                 {"params", {{"output_dir", output_dir}, {"filename_prefix", "shot"}}}}}},
              {"edges", Json::array()}};
}

// An export of a 4 x 4 image in `format` carrying `workflow`.
fs::path write_workflow_export(const fs::path& destination, const std::string& format, const Json& workflow) {
  image_io::PixelArray pixels(4, 4, 8);
  image_io::ExportOptions options;
  options.image_format = format;
  // The options hold a pointer, not a copy, so the workflow has to outlive the write below.
  options.workflow = &workflow;
  return image_io::write_export(pixels, destination, options);
}

// A running service whose default output folder is set to a path inside its own directory. The
// folder is not created here: a test that wants files in it creates it first, and one test relies
// on its absence.
struct Gallery {
  test::AppOnLoopback service{"library-outputs"};
  // Built from the service's directory, so it has to stay declared after the service: members are
  // initialised in order of declaration.
  fs::path exports = service.dir.path() / "exports";
  Gallery() { service.app->state().config_store->patch(Json{{"default_output_dir", exports.string()}}); }
  fs::path previews() const { return service.app->state().paths->previews; }
};

// The thumbnail behind an item, through the proxy route.
image_io::ImageHeader thumbnail_of(test::AppOnLoopback& service, const Json& item) {
  // Fetches the picture over HTTP and reads just its header. A function that returns a value
  // cannot use ASSERT, so an unreadable answer is recorded as a failure and an empty header is
  // returned, which then fails the caller's size checks too.
  auto client = test::loopback_client(service.port);
  const auto fetched = test::answer_of(client.Get(item["thumb_url"].get<std::string>()));
  EXPECT_EQ(fetched.status, 200);
  const auto header = image_io::read_image_header_from_bytes(fetched.body);
  EXPECT_TRUE(header.has_value());
  return header.value_or(image_io::ImageHeader{});
}

TEST(LibraryOutputRoutes, AnAbsentOutputFolderIsAnEmptyGallery) {
  Gallery gallery;
  // A missing folder is answered with status 200 and its path, so a client can still tell where
  // outputs would appear.
  const auto page = gallery.service.get("/api/library/outputs");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body, Json({{"outputs", Json::array()},
                             {"folder", gallery.exports.string()},
                             {"total", 0},
                             {"next_offset", 0},
                             {"has_more", false}}));
}

TEST(LibraryOutputRoutes, TheGalleryListsNewestFirstWithCachedPrivateThumbnails) {
  Gallery gallery;
  fs::create_directories(gallery.exports / "sub");
  // The last argument sets the order: 5, 4 and 3 put these three first, the broken file takes 2,
  // and the two pictures sharing 1 test the tie.
  write_picture(gallery.exports / "wide.png", 2000, 1000, 5);
  write_picture(gallery.exports / "mid.jpg", 1200, 600, 4);
  write_picture(gallery.exports / "tiny.webp", 200, 100, 3);
  write_picture(gallery.exports / "a-same.tiff", 10, 10, 1);
  write_picture(gallery.exports / "b-same.tif", 10, 10, 1);
  test::spit(gallery.exports / "broken.png", "not a picture");
  set_mtime(gallery.exports / "broken.png", 1'700'000'002);
  // This file and the bitmap below carry age 9, newer than the rest. If the listing went into
  // subfolders or took that extension, they would show up at the very front.
  write_picture(gallery.exports / "sub" / "deeper.png", 10, 10, 9);
  write_picture(gallery.exports / "notes.bmp", 10, 10, 9);
  // The link points at a listed picture, so a listing that followed links would show that picture
  // twice.
  fs::create_symlink(gallery.exports / "wide.png", gallery.exports / "link.png");

  const auto page = gallery.service.get("/api/library/outputs");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body["total"], 6);  // the broken file counts but shows nothing
  std::vector<std::string> names;
  for (const Json& item : page.body["outputs"]) names.push_back(item["name"]);
  // The order is by falling modification time and then by rising name, which puts a-same.tiff
  // ahead of b-same.tif.
  EXPECT_EQ(names, (std::vector<std::string>{"wide.png", "mid.jpg", "tiny.webp", "a-same.tiff", "b-same.tif"}));
  const Json& wide = page.body["outputs"][0];
  // Items carry the folder's resolved path, so the expected path is built from the canonical
  // folder rather than from the configured text.
  EXPECT_EQ(wide["path"], (fs::canonical(gallery.exports) / "wide.png").string());
  EXPECT_EQ(wide["size_bytes"], fs::file_size(gallery.exports / "wide.png"));
  EXPECT_DOUBLE_EQ(wide["mtime"].get<double>(), 1'700'000'005.0);

  struct Size {
    std::int64_t width, height;
  };
  // Two sizes are a quarter of the source: 1200 x 600 gives 300 x 150 and 200 x 100 gives 50 x 25.
  // A quarter of 2000 would be 500, so the widest picture is held at 320 with its 2:1 shape kept.
  const std::vector<Size> expected = {{320, 160}, {300, 150}, {50, 25}};
  for (std::size_t index = 0; index < expected.size(); ++index) {
    const auto header = thumbnail_of(gallery.service, page.body["outputs"][index]);
    EXPECT_EQ(header.width, expected[index].width) << index;
    EXPECT_EQ(header.height, expected[index].height) << index;
  }
  // Owner-only thumbnails, no temporary file left behind.
  std::vector<fs::path> thumbnails;
  // The folder may hold other previews, so just names starting with lib_ are counted, while the
  // check for temporary files covers all of its entries.
  for (const auto& entry : fs::directory_iterator(gallery.previews())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    if (name.starts_with("lib_")) {
      thumbnails.push_back(entry.path());
      EXPECT_EQ(test::mode_of(entry.path()), 0600u) << name;
    }
  }
  // Five and not six: the broken file counts in the total but leaves no thumbnail.
  ASSERT_EQ(thumbnails.size(), 5u);

  // The page again decodes nothing: every thumbnail stays the same file.
  const auto stamp = fs::last_write_time(thumbnails[0]);
  // Moving the stamp back an hour makes a rewrite visible, since writing the file again would set
  // it to the present. An unchanged stamp after the next page shows that the cached file was used.
  fs::last_write_time(thumbnails[0], stamp - std::chrono::hours(1));
  ASSERT_EQ(gallery.service.get("/api/library/outputs").body["outputs"].size(), 5u);
  EXPECT_EQ(fs::last_write_time(thumbnails[0]), stamp - std::chrono::hours(1));

  // A changed file gets a thumbnail of its own.
  set_mtime(gallery.exports / "wide.png", 1'700'000'100);
  ASSERT_EQ(gallery.service.get("/api/library/outputs").body["outputs"].size(), 5u);
  EXPECT_EQ(test::names_like(gallery.previews(), "lib_", ".jpg").size(), 6u);
}

// Two pages asking for the same new thumbnails at once both show every
// file; a previews folder that cannot take a thumbnail shows none, and the
// gallery still answers.
TEST(LibraryOutputRoutes, ConcurrentPagesShareThumbnailsAndAFailedWriteShowsNoItem) {
  Gallery gallery;
  fs::create_directories(gallery.exports);
  for (int index = 0; index < 6; ++index) {
    write_picture(gallery.exports / ("c" + std::to_string(index) + ".jpg"), 900, 600, index);
  }
  // Sized before the threads start, so each reader fills its own element and the vector never
  // reallocates under them.
  std::vector<test::JsonAnswer> pages(4);
  {
    std::vector<std::thread> readers;
    // The captured reference names the vector's element, not the loop variable, so it stays valid
    // after the iteration ends.
    for (auto& page : pages) readers.emplace_back([&] { page = gallery.service.get("/api/library/outputs"); });
    // All readers have to be joined before the answers are read and before the vector of threads
    // is destroyed, as destroying a joinable thread ends the program.
    for (auto& reader : readers) reader.join();
  }
  for (const auto& page : pages) {
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.body["outputs"].size(), 6u);
  }
  // Four pages of six pictures could have asked for 24 thumbnails. Six files mean that the readers
  // ended up sharing the same names.
  EXPECT_EQ(test::names_like(gallery.previews(), "lib_", ".jpg").size(), 6u);
  EXPECT_TRUE(test::names_like(gallery.previews(), ".lib_", ".tmp.jpg").empty());

  // No thumbnail can be written or found while a file stands where the
  // previews folder was: the page is empty but answers.
  write_picture(gallery.exports / "late.jpg", 900, 600, 10);
  const fs::path held = gallery.previews();
  const fs::path kept = held.parent_path() / "previews-kept";
  // The folder is moved aside rather than deleted, so the six finished thumbnails are there again
  // when it comes back.
  fs::rename(held, kept);
  test::spit(held, "a file where the previews folder was");
  const auto refused = gallery.service.get("/api/library/outputs");
  // The folder is put back before anything is asserted, so a failing check cannot leave the
  // service without it.
  fs::remove(held);
  fs::rename(kept, held);
  ASSERT_EQ(refused.status, 200) << refused.body;
  // The total counts files in the output folder, so it includes the new picture even though no
  // item can be shown.
  EXPECT_EQ(refused.body["total"], 7);
  EXPECT_EQ(refused.body["outputs"], Json::array());
  // The failure is not remembered: once the folder is back, the same request shows all seven.
  EXPECT_EQ(gallery.service.get("/api/library/outputs").body["outputs"].size(), 7u);
}

TEST(LibraryOutputRoutes, PagesAndRefusesBadPageQueries) {
  Gallery gallery;
  fs::create_directories(gallery.exports);
  for (int index = 0; index < 5; ++index) {
    // The index doubles as the age, so p4.png is the newest and the expected order runs downwards
    // to p0.png.
    write_picture(gallery.exports / ("p" + std::to_string(index) + ".png"), 8, 8, index);
  }
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> names = {};
    // The defaults let a refused query be written with just its text and status.
    std::int64_t next_offset = 0;
  };
  // The next offset is where the following page starts, held to the number of files: offset 4 with
  // limit 2 finds one file and gives 5, and offset 9 also gives 5. With the largest 64-bit offset,
  // adding the limit of 100 would overflow, so that case checks that the sum is never formed
  // carelessly.
  const std::vector<Case> cases = {
      {"?limit=2", 200, {"p4.png", "p3.png"}, 2},
      {"?limit=2&offset=4", 200, {"p0.png"}, 5},
      {"?limit=1&offset=2", 200, {"p2.png"}, 3},
      {"?limit=100&offset=0", 200, {"p4.png", "p3.png", "p2.png", "p1.png", "p0.png"}, 5},
      {"?offset=9", 200, {}, 5},
      {"?offset=9223372036854775807&limit=100", 200, {}, 5},
      {"?limit=0", 422},
      {"?limit=101", 422},
      {"?offset=-1", 422},
      {"?offset=x", 422},
      {"?limit=true", 422},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.query);
    const auto page = gallery.service.get("/api/library/outputs" + each.query);
    ASSERT_EQ(page.status, each.status) << page.body;
    // A refused query has an error body without outputs, so the checks below would not apply to
    // it.
    if (each.status != 200) continue;
    std::vector<std::string> names;
    for (const Json& item : page.body["outputs"]) names.push_back(item["name"]);
    EXPECT_EQ(names, each.names);
    EXPECT_EQ(page.body["next_offset"], each.next_offset);
    // More files remain exactly while the next offset is below the five that exist: 2 and 3 say
    // yes, 5 says no.
    EXPECT_EQ(page.body["has_more"], each.next_offset < 5);
  }
}

// A black 1-bit grey PNG of `width` x `height`: a few kilobytes on disk,
// 3 bytes a pixel once decoded.
std::string bilevel_png(std::uint32_t width, std::uint32_t height) {
  // Bits are rounded up to whole bytes: a width of 8000 needs 1 + 1000 bytes a row, and 8001 needs
  // 1 + 1001.
  const std::size_t row = 1 + (width + 7) / 8;  // filter byte, then the bits
  // Zero serves twice here: as a filter byte it means that the row is unfiltered, and as pixel
  // bits it means black.
  const std::string raw(row * height, '\0');
  // zlib reads this variable as the room available and overwrites it with the size used, so the
  // buffer starts at the worst case and is cut down afterwards.
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 9);
  packed.resize(packed_size);
  std::string header;
  for (std::uint32_t value : {width, height}) {
    // PNG stores its numbers with the highest byte first, hence the shift from 24 down to 0.
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  // The length is given because the text holds zero bytes. Two 4-byte sizes and these 5 bytes make
  // the 13 that an IHDR chunk requires.
  header += std::string("\x01\0\0\0\0", 5);  // 1 bit, grey, deflate, no filter method, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += image_io::serialize_png_chunk({"IHDR", header});
  png += image_io::serialize_png_chunk({"IDAT", packed});
  png += image_io::serialize_png_chunk({"IEND", ""});
  return png;
}

// 64,000,000 pixels are shown; one row of pixels more is never decoded.
TEST(LibraryOutputRoutes, AnImageAboveThePixelCapIsNeverDecoded) {
  Gallery gallery;
  fs::create_directories(gallery.exports);
  // 8000 x 8000 is exactly 64,000,000 pixels, so this case pins the limit as inclusive.
  test::spit(gallery.exports / "at-cap.png", bilevel_png(8000, 8000));
  set_mtime(gallery.exports / "at-cap.png", 1'700'000'002);
  // 8001 x 8000 is 64,008,000 pixels. The file itself is valid and nearly as small as its
  // neighbour, so its size on disk gives no reason to leave it out.
  test::spit(gallery.exports / "past-cap.png", bilevel_png(8001, 8000));
  set_mtime(gallery.exports / "past-cap.png", 1'700'000'001);
  write_picture(gallery.exports / "fine.png", 8, 8, 0);
  const auto page = gallery.service.get("/api/library/outputs");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body["total"], 3);
  std::vector<std::string> names;
  for (const Json& item : page.body["outputs"]) names.push_back(item["name"]);
  // The picture past the cap lies between these two in time, so it is skipped in place and the
  // older one still follows. It still counts in the total of three.
  EXPECT_EQ(names, (std::vector<std::string>{"at-cap.png", "fine.png"}));
}

TEST(LibraryOutputRoutes, OutputLinksAreDeduplicatedCappedAndInsideTheFolder) {
  Gallery gallery;
  fs::create_directories(gallery.exports);
  test::TempDir elsewhere{"library-links-elsewhere"};
  write_picture(gallery.exports / "a.png", 8, 8, 0);
  write_picture(gallery.exports / "late.png", 8, 8, 0);
  write_picture(elsewhere.path() / "outside.png", 8, 8, 0);
  const std::string a = (gallery.exports / "a.png").string();
  // Eight entries that may yield one link at most: the same path twice, four values that are not
  // usable paths, an existing picture outside the folder, and a second spelling of the first path.
  Json paths = Json::array({a, a, 7, nullptr, "", Json::object(), (elsewhere.path() / "outside.png").string(),
                            (gallery.exports / "sub" / ".." / "a.png").string()});
  // 250 entries: past the first 200 distinct texts nothing is looked at.
  for (int index = 0; paths.size() < 249; ++index)
    paths.push_back((gallery.exports / ("missing-" + std::to_string(index) + ".png")).string());
  // The last entry exists and would be shown if it were reached. More than 200 distinct texts come
  // before it, so its absence from the answer proves the cap.
  paths.push_back((gallery.exports / "late.png").string());

  const auto answer = gallery.service.post("/api/library/output-links", Json{{"paths", paths}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(answer.body["outputs"].size(), 1u);
  // The repeated path and the one written through sub/.. add no second item, and the path comes
  // back in the spelling of the first request.
  EXPECT_EQ(answer.body["outputs"][0]["path"], a);

  // An absent list, a single text and a null are refused alike. Unusable entries inside a real
  // list are merely skipped, as above.
  for (const Json& body : {Json::object(), Json{{"paths", "a.png"}}, Json{{"paths", nullptr}}}) {
    const auto refused = gallery.service.post("/api/library/output-links", body);
    EXPECT_EQ(refused.status, 422) << body;
    EXPECT_EQ(refused.body["code"], "invalid_output_paths");
    EXPECT_EQ(refused.body["detail"], "Output paths must be a list");
  }
}

// ---- workflows from exported images --------------------------------------------

struct Imports : Gallery {
  // Lies outside the output folder, so that a file here is not already approved by its place and
  // approval has to come from the import.
  test::TempDir chosen{"library-imports"};
  sources::SourceTrustStore& trust() { return *service.app->state().source_trust; }
  // Asks with the settings as they are at this moment, so the answer follows any change made
  // earlier in the test.
  bool approved(const fs::path& file) {
    return trust().is_authorized(file, *service.app->state().paths, service.app->state().config_store->load());
  }
  // A null decision leaves the field out of the request altogether, which is how a first attempt
  // looks before the user has chosen.
  test::JsonAnswer open(const fs::path& file, const Json& decision = nullptr) {
    Json body{{"path", file.string()}};
    if (!decision.is_null()) body["export_destination_decision"] = decision;
    return service.post("/api/workflow/from-image", body);
  }
};

TEST(LibraryOutputRoutes, AFailedImportNeverApprovesTheFile) {
  Imports imports;
  const fs::path plain = imports.chosen.path() / "plain.png";
  write_picture(plain, 4, 4, 0);
  const fs::path listed = imports.chosen.path() / "list.png";
  // The metadata is valid JSON but a list, so it fails as metadata. The next file holds an object
  // whose nodes are a text, which gets past that check and fails later as a graph.
  test::spit(listed, test::png_with_workflow(Json::array({1})));
  const fs::path broken_graph = imports.chosen.path() / "broken-graph.png";
  test::spit(broken_graph, test::png_with_workflow(Json{{"nodes", "none"}}));
  const fs::path blank = imports.chosen.path() / "blank.png";
  test::spit(blank, "");
  // Its export node has no stored folder, so it can be opened without a decision. It also serves
  // as the target of the link below, which leaves being a link as the sole reason for that
  // refusal.
  const fs::path good = write_workflow_export(imports.chosen.path() / "good.png", "png", export_workflow(""));
  const fs::path link = imports.chosen.path() / "link.png";
  fs::create_symlink(good, link);

  struct Case {
    std::string name;
    Json path;
    std::string code;
    // Left empty where the wording is not compared in full, and then just the code is checked.
    std::string detail = {};
  };
  const std::vector<Case> cases = {
      {"no path", nullptr, "workflow_image_missing", "Choose an exported Tessary image"},
      {"a blank path", "   ", "workflow_image_missing", "Choose an exported Tessary image"},
      {"not text", 5, "workflow_image_missing", "Choose an exported Tessary image"},
      {"a link", link.string(), "workflow_image_invalid", "Workflow images cannot be symbolic links"},
      {"a missing file", (imports.chosen.path() / "gone.png").string(), "workflow_image_unavailable"},
      {"a folder", imports.chosen.path().string(), "workflow_image_unavailable"},
      {"no workflow", plain.string(), "workflow_metadata_missing", "This image does not contain an Tessary workflow"},
      {"an empty file", blank.string(), "workflow_metadata_invalid"},
      {"a workflow that is a list", listed.string(), "workflow_metadata_invalid"},
      {"an invalid graph", broken_graph.string(), "workflow_graph_invalid"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    Json body = Json::object();
    // A null path stands for a request without the field, not for one that sends null.
    if (!each.path.is_null()) body["path"] = each.path;
    const auto answer = imports.service.post("/api/workflow/from-image", body);
    EXPECT_EQ(answer.status, 422) << answer.body;
    EXPECT_EQ(answer.body["code"], each.code) << answer.body;
    if (!each.detail.empty()) {
      EXPECT_EQ(answer.body["detail"], each.detail);
    }
  }
  // The end of this message varies with the cause, so only its fixed beginning is compared.
  const auto unavailable = imports.open(imports.chosen.path() / "gone.png");
  EXPECT_TRUE(
      unavailable.body["detail"].get<std::string>().starts_with("Kiv could not access the selected workflow image: "))
      << unavailable.body;
  const auto invalid_graph = imports.open(broken_graph);
  EXPECT_TRUE(invalid_graph.body["detail"].get<std::string>().starts_with("The embedded workflow is invalid: "));
  // The valid file is in this list too: so far it was reached just through the link, and that
  // refusal must not approve the target.
  for (const fs::path& file : {plain, listed, broken_graph, blank, good}) EXPECT_FALSE(imports.approved(file)) << file;

  // A valid workflow approves the file it came from.
  const auto opened = imports.open(good);
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The action is unchanged because the node's folder is empty, so no node is affected even though
  // the file's origin is unknown.
  EXPECT_EQ(opened.body["import_safety"],
            Json({{"action", "unchanged"}, {"provenance", "legacy_unknown"}, {"affected_nodes", 0}}));
  EXPECT_EQ(opened.body["graph"]["id"], "wf-exported");
  EXPECT_TRUE(imports.approved(good));
}

// A workflow nested 100,000 deep is refused as unreadable metadata by the
// import and the settings read alike, never walked level by level.
TEST(LibraryOutputRoutes, AWorkflowNestedFarTooDeepIsRefused) {
  Imports imports;
  // The brackets are balanced, so the text is well-formed JSON and its depth is the reason to
  // refuse it. A reader that recursed once per level could run out of stack here.
  const std::string text = "{\"nodes\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The header describes a 1 x 1 picture with 8-bit colour and alpha, and no pixel data follows.
  // The length 13 is spelled out because the bytes include zeros.
  png += image_io::serialize_png_chunk({"IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 13)});
  png += image_io::serialize_png_chunk(image_io::workflow_png_text_chunk(text));
  png += image_io::serialize_png_chunk({"IEND", ""});
  const fs::path deep = imports.chosen.path() / "deep.png";
  test::spit(deep, png);
  const auto opened = imports.open(deep);
  EXPECT_EQ(opened.status, 422) << opened.body;
  EXPECT_EQ(opened.body["code"], "workflow_metadata_invalid");
  EXPECT_FALSE(imports.approved(deep));

  fs::create_directories(imports.exports);
  // The settings route refuses files outside the output folder, so the file is copied in to make
  // sure that its depth is what gets refused.
  fs::copy_file(deep, imports.exports / "deep.png");
  // The same file gets a different code here, since each route reports unreadable metadata under
  // its own name.
  const auto settings = imports.service.post(
      "/api/generation/settings", Json{{"path", (imports.exports / "deep.png").string()}, {"node_id", "n1"}});
  EXPECT_EQ(settings.status, 422) << settings.body;
  EXPECT_EQ(settings.body["code"], "generation_settings_invalid");
}

TEST(LibraryOutputRoutes, StoredExportFoldersNeedADecisionUnlessThisInstallationExportedTheFile) {
  Imports imports;
  const Json workflow = export_workflow("/srv/old-exports");
  const Json destinations =
      Json::array({{{"node_id", "n1"}, {"node_type", "export"}, {"destination", "/srv/old-exports"}}});
  exports::ExportProvenanceStore& provenance = *imports.service.app->state().export_provenance;
  // Another installation's register knows tokens this one does not.
  exports::ExportProvenanceStore foreign(imports.chosen.path() / "foreign-provenance.json");

  // The whole exchange is repeated for each format, as the workflow is embedded in and read back
  // from a different kind of file each time.
  for (const std::string format : {"png", "jpg", "webp", "tiff"}) {
    SCOPED_TRACE(format);
    // Tagging returns a workflow carrying a marker along with the matching token. The tagged copy
    // is what gets embedded, and the token is recorded once the file is written, which links the
    // two in this installation's register.
    const auto [local_workflow, local_token] = provenance.tagged_workflow(workflow);
    const fs::path local = write_workflow_export(imports.chosen.path() / ("local." + format), format, local_workflow);
    ASSERT_TRUE(provenance.record(local, local_token));
    // Tagged in the same way but by the other register. The token is never recorded with the
    // service, so the file carries a marker that the service cannot match.
    const auto [external_workflow, external_token] = foreign.tagged_workflow(workflow);
    const fs::path external =
        write_workflow_export(imports.chosen.path() / ("external." + format), format, external_workflow);
    // Written without any marker, which is reported as an unknown origin rather than as an
    // external one.
    const fs::path legacy = write_workflow_export(imports.chosen.path() / ("legacy." + format), format, workflow);

    const auto mine = imports.open(local);
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(mine.body["import_safety"],
              Json({{"action", "preserved"}, {"provenance", "local"}, {"affected_nodes", 1}}));
    EXPECT_EQ(mine.body["graph"]["nodes"][0]["params"]["output_dir"], "/srv/old-exports");
    // The marker is taken out of the returned graph, so it does not travel on into a workflow that
    // is edited and saved.
    EXPECT_FALSE(mine.body["graph"].contains("_kiv_export_provenance"));

    for (const auto& [file, kind] : {std::pair{external, "external"}, std::pair{legacy, "legacy_unknown"}}) {
      SCOPED_TRACE(kind);
      const auto asked = imports.open(file);
      // The refusal is a question, not a dead end: it returns the stored destinations by node, and
      // the same request with a decision then succeeds.
      ASSERT_EQ(asked.status, 409) << asked.body;
      EXPECT_EQ(asked.body["code"], "import_export_confirmation_required");
      EXPECT_EQ(asked.body["detail"],
                "Choose whether to use your current export folder or the destinations stored in this workflow.");
      EXPECT_EQ(asked.body["provenance"], kind);
      EXPECT_EQ(asked.body["destinations"], destinations);
      // The decision is compared with its case, so RESET fails, as do an unknown word and a
      // number. Blanks around a valid word are accepted, as the request below shows.
      for (const Json& decision : {Json("RESET"), Json("keep"), Json(3)}) {
        const auto refused = imports.open(file, decision);
        EXPECT_EQ(refused.status, 422) << decision;
        EXPECT_EQ(refused.body["detail"], "Choose whether to reset or preserve the imported export destinations.");
      }
      const auto preserved = imports.open(file, " preserve ");
      ASSERT_EQ(preserved.status, 200) << preserved.body;
      EXPECT_EQ(preserved.body["import_safety"]["action"], "preserved");
      EXPECT_EQ(preserved.body["graph"]["nodes"][0]["params"]["output_dir"], "/srv/old-exports");
      // The same file is reset right after it was preserved, so the earlier choice is not
      // remembered and the file itself was not altered.
      const auto reset = imports.open(file, "reset");
      ASSERT_EQ(reset.status, 200) << reset.body;
      EXPECT_EQ(reset.body["import_safety"], Json({{"action", "reset"}, {"provenance", kind}, {"affected_nodes", 1}}));
      EXPECT_EQ(reset.body["graph"]["nodes"][0]["params"]["output_dir"], "");
    }
  }
}

TEST(LibraryOutputRoutes, AVideoOpensThroughItsCommentWithTheSameSafety) {
  Imports imports;
  const fs::path clip = imports.chosen.path() / "clip.mp4";
  test::write_mp4(clip);
  // Writes a copy of the clip with the workflow embedded, using the ffmpeg tool that the lookup
  // finds. The plain clip stays untouched and serves below as the video without a workflow.
  const auto embed = [&](const fs::path& destination, const Json& workflow) {
    video::write_video_with_workflow(clip, destination, workflow, media::resolve_tool("ffmpeg"), [] {});
    return destination;
  };
  exports::ExportProvenanceStore& provenance = *imports.service.app->state().export_provenance;
  const Json workflow = export_workflow("/srv/old-exports");
  const auto [tagged, token] = provenance.tagged_workflow(workflow);
  const fs::path local = embed(imports.chosen.path() / "local.mp4", tagged);
  // Recorded after the video is written, in the same order as for images. The legacy copy gets
  // neither marker nor record.
  ASSERT_TRUE(provenance.record(local, token));
  const fs::path legacy = embed(imports.chosen.path() / "legacy.mp4", workflow);
  // Does the same as the fixture's open, but against the video route.
  const auto open_video = [&](const fs::path& file, const Json& decision = nullptr) {
    Json body{{"path", file.string()}};
    if (!decision.is_null()) body["export_destination_decision"] = decision;
    return imports.service.post("/api/workflow/from-video", body);
  };

  const auto plain = open_video(clip);
  EXPECT_EQ(plain.status, 422);
  EXPECT_EQ(plain.body["code"], "workflow_metadata_missing");
  EXPECT_EQ(plain.body["detail"], "This video does not contain an Tessary workflow");
  const fs::path not_video = imports.chosen.path() / "not-video.mp4";
  // A file with the right extension but no container fails as unreadable metadata, while a real
  // video without a workflow is reported as having none.
  test::spit(not_video, "no container at all");
  EXPECT_EQ(open_video(not_video).body["code"], "workflow_metadata_invalid");
  // The link leads to a video that opens properly below, so it is refused for being a link.
  fs::create_symlink(local, imports.chosen.path() / "link.mp4");
  const auto linked = open_video(imports.chosen.path() / "link.mp4");
  EXPECT_EQ(linked.body["code"], "workflow_video_invalid");
  EXPECT_EQ(linked.body["detail"], "Workflow videos cannot be symbolic links");
  EXPECT_EQ(imports.service.post("/api/workflow/from-video", Json::object()).body["detail"],
            "Choose an exported Tessary video");
  EXPECT_FALSE(imports.approved(clip));
  EXPECT_FALSE(imports.approved(not_video));

  const auto mine = open_video(local);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.body["import_safety"],
            Json({{"action", "preserved"}, {"provenance", "local"}, {"affected_nodes", 1}}));
  // The status alone is checked here, since the image test covers the content of this question.
  EXPECT_EQ(open_video(legacy).status, 409);
  const auto reset = open_video(legacy, "reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body["graph"]["nodes"][0]["params"]["output_dir"], "");
  // Approval follows from a successful open, with or without a decision having been needed.
  EXPECT_TRUE(imports.approved(local));
  EXPECT_TRUE(imports.approved(legacy));
}

// ---- generation settings and removed generations ------------------------------------

TEST(LibraryOutputRoutes, GenerationSettingsReadTheProducingNodesParameters) {
  Gallery gallery;
  fs::create_directories(gallery.exports);
  test::TempDir outside{"library-settings-outside"};
  const fs::path made = write_workflow_export(gallery.exports / "made.png", "png", export_workflow("/x"));
  write_picture(gallery.exports / "plain.png", 4, 4, 0);
  // Has the same workflow as the first file and differs just by lying outside the output folder,
  // so its refusal below rests on its place.
  const fs::path foreign = write_workflow_export(outside.path() / "foreign.png", "png", export_workflow("/x"));
  fs::create_symlink(made, gallery.exports / "link.png");
  const auto settings = [&](const Json& body) { return gallery.service.post("/api/generation/settings", body); };

  // Blanks around the node id are trimmed before the lookup. An id of blanks alone counts as
  // missing, as the refusals below show.
  const auto found = settings(Json{{"path", made.string()}, {"node_id", " n1 "}});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.body["node_type"], "export");
  EXPECT_EQ(found.body["params"]["output_dir"], "/x");
  // An unknown node and a picture without a workflow are ordinary answers, not errors. They differ
  // in shape: the first has a null node_type, while the second has no such field.
  EXPECT_EQ(settings(Json{{"path", made.string()}, {"node_id", "n9"}}).body,
            Json({{"params", nullptr}, {"node_type", nullptr}}));
  EXPECT_EQ(settings(Json{{"path", (gallery.exports / "plain.png").string()}, {"node_id", "n1"}}).body,
            Json({{"params", nullptr}}));

  struct Case {
    Json body;
    int status;
    std::string code;
  };
  // The first two are stopped for an incomplete request. The link is refused although its target
  // would be accepted, and the last file is refused for its location.
  const std::vector<Case> refusals = {
      {Json{{"node_id", "n1"}}, 422, "generation_settings_missing"},
      {Json{{"path", made.string()}, {"node_id", "  "}}, 422, "generation_settings_missing"},
      {Json{{"path", (gallery.exports / "link.png").string()}, {"node_id", "n1"}}, 422, "generation_settings_invalid"},
      {Json{{"path", foreign.string()}, {"node_id", "n1"}}, 422, "source_not_authorized"},
  };
  for (const Case& each : refusals) {
    const auto answer = settings(each.body);
    EXPECT_EQ(answer.status, each.status) << each.body;
    EXPECT_EQ(answer.body["code"], each.code) << answer.body;
  }
  // Nothing was approved on the way.
  EXPECT_FALSE(gallery.service.app->state().source_trust->is_authorized(
      foreign, *gallery.service.app->state().paths, gallery.service.app->state().config_store->load()));
}

TEST(LibraryOutputRoutes, RemovedGenerationExportsMoveAsideAndBackOnce) {
  Gallery gallery;
  fs::create_directories(gallery.exports);
  const fs::path staged = write_workflow_export(gallery.exports / "staged.png", "png", export_workflow(""));
  // Renaming does not alter the bytes, so the file's new name stays the true digest of its
  // content. The removal request below names the file by that digest.
  const std::string digest = core::sha256_hex(test::slurp(staged));
  const fs::path named = gallery.exports / (digest + ".png");
  fs::rename(staged, named);
  const fs::path removed = gallery.exports / "Removed Generations";
  const auto remove = [&](const Json& body) { return gallery.service.post("/api/generation/export/remove", body); };
  const auto restore = [&](const Json& body) { return gallery.service.post("/api/generation/export/restore", body); };
  // The answer for each request that moves nothing. It comes with status 200, so a caller has to
  // look at moved rather than at the status.
  const Json nothing{{"moved", false}, {"token", ""}};

  // Off: nothing moves.
  gallery.service.app->state().config_store->patch(Json{{"move_removed_generation_exports", false}});
  // The request would succeed with the setting on, so the setting alone holds it back.
  EXPECT_EQ(remove(Json{{"content_sha256", digest}, {"node_id", "n1"}}).body, nothing);
  EXPECT_TRUE(fs::exists(named));
  gallery.service.app->state().config_store->patch(Json{{"move_removed_generation_exports", true}});

  // A malformed digest, a node that the embedded workflow does not contain, and a digest that is a
  // number without a node. None of them may touch the file, which the later removal still finds.
  for (const Json& body : {Json{{"content_sha256", "ABC"}, {"node_id", "n1"}},
                           Json{{"content_sha256", digest}, {"node_id", "n9"}}, Json{{"content_sha256", 5}}}) {
    const auto answer = remove(body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, nothing) << body;
  }

  // A name already taken in the removal folder: the file goes on to " 2".
  fs::create_directories(removed);
  // Occupies the name that the file would take, so the move has to pick another instead of
  // overwriting it.
  test::spit(removed / named.filename(), "an older removal");
  const auto moved = remove(Json{{"content_sha256", digest}, {"node_id", "n1"}});
  ASSERT_EQ(moved.body["moved"], true) << moved.body;
  const std::string token = moved.body["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_FALSE(fs::exists(named));
  // The number goes before the extension, so the file keeps its type.
  EXPECT_TRUE(fs::exists(removed / (digest + " 2.png")));

  // Its former name taken meanwhile: restored beside it as " 2".
  test::spit(named, "a newer file");
  // The token alone identifies the move, so the caller never sends a path back.
  EXPECT_EQ(restore(Json{{"token", token}}).body, Json({{"restored", true}}));
  EXPECT_TRUE(fs::exists(gallery.exports / (digest + " 2.png")));
  // The file that took the name in the meantime keeps its content: restoring gives way to it.
  EXPECT_EQ(test::slurp(named), "a newer file");
  // A token already used, a well-formed one that was never issued and a number get the same
  // answer, so a repeated restore does no harm and tells nothing about the reason.
  for (const Json& body :
       {Json{{"token", token}}, Json{{"token", "0123456789abcdef0123456789abcdef"}}, Json{{"token", 1}}}) {
    EXPECT_EQ(restore(body).body, Json({{"restored", false}})) << body;
  }
}

// The registry keeps the newest 256 moves; a token undoes its move once.
TEST(LibraryOutputRoutes, TheMoveRegistryKeepsTheNewest256TokensOnce) {
  GenerationExportMoves moves;
  const auto token = [](int index) { return "token-" + std::to_string(index); };
  // The bounds are inclusive, so indexes 0 to 256 make 257 moves, one more than the registry
  // holds.
  for (int index = 0; index <= 256; ++index) {
    moves.remember(token(index), {.destination = "/moved/" + std::to_string(index), .original_name = "a.png"});
  }
  // The first token was pushed out by the last, while token 1 is now the oldest one left.
  EXPECT_FALSE(moves.take(token(0)).has_value());
  const auto kept = moves.take(token(1));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->destination, fs::path("/moved/1"));
  // Taking a move removes it from the registry, so asking again finds nothing.
  EXPECT_FALSE(moves.take(token(1)).has_value());
  EXPECT_TRUE(moves.take(token(256)).has_value());
}

}  // namespace
}  // namespace tessary::server::library_output_routes_test
