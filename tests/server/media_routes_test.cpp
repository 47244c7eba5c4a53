// The media inspection routes on the real service: image properties of
// source files and saved results, their batch form, and reference
// thumbnails, with the checks each answers in order.

#include "server/routes/media_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "media/glb_import.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/media_services.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/glb_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/json_http.hpp"
#include "support/media_test_support.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

using Answer = test::JsonAnswer;

// Runs the application on loopback with two folders of its own: `exports` is the configured output
// folder, `files` lies outside it. The difference drives many of the tests. A video in `exports`
// is accepted without approval, while a file in `files` has to be authorized first and, for videos
// and models, still isn't served through a proxy URL.
class MediaService : public test::AppOnLoopback {
 public:
  // `media`: the video and 3D services; absent: the service's own.
  explicit MediaService(std::shared_ptr<MediaServices> media = nullptr)
      : AppOnLoopback("media-routes", [&media](AppOptions& options) { options.media_services = media; }) {
    fs::create_directories(files);
    fs::create_directories(exports);
    // Makes `exports` the output folder of the running service. Without it the video tests, which
    // write there and approve nothing, would be refused as unauthorized.
    app->state().config_store->patch(Json{{"default_output_dir", exports.string()}});
  }

  Answer post(const std::string& path, const Json& body) { return test::post_json(port, path, body); }
  // Writes a file through `write` and approves it as a linked source.
  fs::path approved(const std::string& name, const std::function<void(const fs::path&)>& write) {
    // The file is written before it is approved, so the trust store is handed a path that already
    // exists. Approval outlasts a rewrite of the same path: the thumbnail test replaces photo.jpg
    // afterwards and still expects an answer.
    const fs::path path = files / name;
    write(path);
    app->state().source_trust->authorize({path});
    return path;
  }
  fs::path proxied_file(const std::string& url) {
    // Cuts the prefix off by length alone, so `url` has to be a proxy URL; a text shorter than the
    // prefix makes `substr` throw. Callers pass a JSON value straight in, and a null one throws on
    // its conversion to a string, which ends the test.
    return app->state().proxies->get(url.substr(std::string(PROXY_URL_PREFIX).size()));
  }

  // The bytes behind a proxy URL, fetched over HTTP.
  std::string fetch(const std::string& url) {
    auto client = test::loopback_client(port);
    auto result = client.Get(url);
    // A failed connection and any status but 200 both give an empty string. Callers compare the
    // result with bytes that aren't empty, so a failed fetch shows up as a mismatch.
    return result && result->status == 200 ? result->body : std::string();
  }

  // Both paths are built from the base class's `dir`. Base classes are constructed before members,
  // and members before the constructor's body, so `dir` is ready here and the folders can be
  // created there.
  fs::path files = dir.path() / "files";
  fs::path exports = dir.path() / "exports";
};

// Builds a PNG description with a repeatable pattern. The sample values run 0, 37, 74, 111, 148,
// 185, 22 and so on, always below 200. As 37 and 200 share no factor, 200 samples in a row hit
// each value once, so a 20 x 10 palette image uses its whole palette.
fixtures::PngSpec png_of(int width, int height, int color_type, int bit_depth = 8) {
  fixtures::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.color_type = color_type;
  spec.bit_depth = bit_depth;
  const int channels = fixtures::png_channels(color_type);
  for (int i = 0; i < width * height * channels; ++i)
    spec.samples.push_back(static_cast<std::uint16_t>((i * 37) % 200));
  // Samples of a palette image are indices, so the palette needs an entry for each value from 0 to
  // 199. Entry 100, for example, is (100, 155, 50). Changing the modulus above without this loop
  // could leave indices that point past the palette.
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 200; ++i) spec.palette.push_back(png_color{png_byte(i), png_byte(255 - i), png_byte(i / 2)});
  }
  return spec;
}

// Each row writes one file, approves it and compares the answer with the row. Between them the
// rows cover alpha, palette, 16-bit grey, an embedded colour profile and four-component JPEG. A
// palette without transparency has to report no alpha.
TEST(ImageSpecs, SourceFilesAsATable) {
  MediaService service;
  const std::string icc = fixtures::icc_profile();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    const char* format;
    const char* mode;
    const char* depth;
    bool alpha;
    bool icc;
  };
  const std::vector<Case> cases = {
      {"rgba.png", [](const fs::path& p) { fixtures::write_png(p, png_of(64, 32, PNG_COLOR_TYPE_RGB_ALPHA)); }, "PNG",
       "RGBA", "8-bit", true, false},
      {"palette.png", [](const fs::path& p) { fixtures::write_png(p, png_of(20, 10, PNG_COLOR_TYPE_PALETTE)); }, "PNG",
       "P", "8-bit", false, false},
      {"grey16.png", [](const fs::path& p) { fixtures::write_png(p, png_of(20, 10, PNG_COLOR_TYPE_GRAY, 16)); }, "PNG",
       "I;16", "16-bit", false, false},
      {"icc.png",
       [&](const fs::path& p) {
         auto spec = png_of(8, 8, PNG_COLOR_TYPE_RGB);
         spec.icc = icc;
         fixtures::write_png(p, spec);
       },
       "PNG", "RGB", "8-bit", false, true},
      {"cmyk.jpg",
       [](const fs::path& p) {
         fixtures::JpegSpec spec;
         spec.width = 16;
         spec.height = 8;
         spec.components = 4;
         spec.samples.assign(16 * 8 * 4, 90);
         fixtures::write_jpeg(p, spec);
       },
       "JPEG", "CMYK", "8-bit", false, false},
  };
  for (const auto& c : cases) {
    const fs::path file = service.approved(c.name, c.write);
    // Alpha bounds are requested for each row, so images without an alpha channel go through that
    // option too. The request after the loop leaves it out and expects no `alpha_bounds` key.
    const Answer answer = service.post("/api/image/specs", {{"path", file.string()}, {"include_alpha_bounds", true}});
    // Has to be an ASSERT: a refusal carries no `specs`, and reading an absent key of a const JSON
    // value with `[]` is undefined in nlohmann::json.
    ASSERT_EQ(answer.status, 200) << c.name << " " << answer.body.dump();
    const Json& specs = answer.body["specs"];
    EXPECT_EQ(answer.body["name"], c.name);
    EXPECT_EQ(specs["image_format"], c.format) << c.name;
    EXPECT_EQ(specs["color_mode"], c.mode) << c.name;
    EXPECT_EQ(specs["bit_depth"], c.depth) << c.name;
    EXPECT_EQ(specs["has_alpha"], c.alpha) << c.name;
    EXPECT_EQ(specs["icc_present"], c.icc) << c.name;
    // Source files report their profile as `icc_present`. The `icc_profile` key belongs to stored
    // results, where MetadataOnlyAndMaterialize expects the reverse: `icc_profile` there and
    // `icc_present` absent.
    EXPECT_FALSE(specs.contains("icc_profile")) << c.name;
    EXPECT_EQ(specs["file_size_bytes"], static_cast<std::int64_t>(fs::file_size(file))) << c.name;
    EXPECT_EQ(specs["preview_tier"], "working");
    EXPECT_TRUE(answer.body["preview_url"].get<std::string>().starts_with("/api/proxy/")) << c.name;
    EXPECT_EQ(answer.body["result"]["path"], file.string()) << c.name;
  }
  const Json rgba = service.post("/api/image/specs", {{"path", (service.files / "rgba.png").string()}}).body;
  EXPECT_EQ(rgba["specs"]["resolution"], "64 \u00d7 32");
  EXPECT_FALSE(rgba.contains("alpha_bounds"));
}

// Checks the preview options and that they are validated before the path. Refused rows send a path
// that doesn't exist, so an answer about the file instead of the option would mean the order had
// changed.
TEST(ImageSpecs, PreviewOptionsAreCheckedFirst) {
  MediaService service;
  const fs::path file =
      service.approved("a.png", [](const fs::path& p) { fixtures::write_png(p, png_of(40, 20, PNG_COLOR_TYPE_RGB)); });
  struct Case {
    Json edge;
    const char* code;  // nullptr: accepted
  };
  // What counts is the number's value, not its JSON type: 512.0 passes as 512, while 512.5 is
  // refused. Booleans and numeric text are refused rather than converted, and 0 and 16385 lie
  // outside the accepted range.
  const std::vector<Case> cases = {
      {512.0, nullptr},
      {512, nullptr},
      {512.5, "invalid_preview_max_edge"},
      {true, "invalid_preview_max_edge"},
      {0, "invalid_preview_max_edge"},
      {16385, "invalid_preview_max_edge"},
      {"512", "invalid_preview_max_edge"},
  };
  for (const auto& c : cases) {
    // Even a missing file answers the option's refusal first.
    const Json path = c.code ? Json("/no/such/file.png") : Json(file.string());
    const Answer answer = service.post("/api/image/specs", {{"path", path}, {"preview_max_edge", c.edge}});
    if (c.code) {
      EXPECT_EQ(answer.status, 422) << c.edge.dump();
      EXPECT_EQ(answer.body["code"], c.code) << c.edge.dump();
    } else {
      ASSERT_EQ(answer.status, 200) << c.edge.dump();
      EXPECT_EQ(answer.body["specs"]["requested_preview_max_edge"], 512);
      // The answer keeps the request and the effective edge apart. For this 40 x 20 image a
      // request of 512 is echoed as 512, but the preview edge is 40, because a preview isn't
      // enlarged past its source.
      EXPECT_EQ(answer.body["specs"]["preview_max_edge"], 40);  // bounded by the long edge
    }
  }
  EXPECT_EQ(service.post("/api/image/specs", {{"path", file.string()}, {"preview_tier", "huge"}}).body["code"],
            "invalid_preview_tier");
  // An empty tier counts as not given and falls back to "working", whereas the unknown name above
  // is refused.
  EXPECT_EQ(
      service.post("/api/image/specs", {{"path", file.string()}, {"preview_tier", ""}}).body["specs"]["preview_tier"],
      "working");
}

// Fixes the order of the checks on a source path: text that isn't empty, no symbolic link,
// existence, regular file, approval, and last whether it decodes as an image. Each row passes the
// checks before the one it is meant to fail, or fails a later one as well to show which answers
// first.
TEST(ImageSpecs, SourcePathRefusalsInOrder) {
  MediaService service;
  const fs::path good =
      service.approved("a.png", [](const fs::path& p) { fixtures::write_png(p, png_of(4, 4, PNG_COLOR_TYPE_RGB)); });
  const fs::path unapproved = service.files / "b.png";
  fixtures::write_png(unapproved, png_of(4, 4, PNG_COLOR_TYPE_RGB));
  const fs::path link = service.files / "link.png";
  // The link points to an approved, valid image, so the link itself is the only ground for
  // refusing it.
  fs::create_symlink(good, link);
  // Approved on purpose: without approval it would be refused as unauthorized and its content
  // would not be reached.
  const fs::path text = service.approved("notes.png", [](const fs::path& p) { test::spit(p, "not an image"); });
  fs::create_directories(service.files / "folder");
  struct Case {
    Json path;
    const char* code;
    const char* message;
  };
  // The absent file and the folder were never approved, yet they answer with their own codes. That
  // shows existence and file type being checked before approval.
  const std::vector<Case> cases = {
      {"", "invalid_media_path", "Choose an image first"},
      {7, "invalid_media_path", "Choose an image first"},
      {link.string(), "invalid_media_path", "Images cannot be symbolic links"},
      {(service.files / "missing.png").string(), "media_not_found", "The selected image is unavailable"},
      {(service.files / "folder").string(), "invalid_media_path", "Media must be a regular file"},
      {unapproved.string(), "source_not_authorized",
       "This image path has not been approved on this computer. Choose it again to relink it."},
      {text.string(), "unsupported_media", "This file is not a supported image"},
  };
  for (const auto& c : cases) {
    const Answer answer = service.post("/api/image/specs", {{"path", c.path}});
    EXPECT_EQ(answer.status, 422) << c.path.dump();
    EXPECT_EQ(answer.body["code"], c.code) << c.path.dump();
    EXPECT_EQ(answer.body["detail"], c.message) << c.path.dump();
  }
  // An unauthorized source carries two fields beyond code and detail: the action to offer and the
  // path in its portable form, which a client needs to relink it.
  const Json refused = service.post("/api/image/specs", {{"path", unapproved.string()}}).body;
  EXPECT_EQ(refused["action"], "Relink source");
  EXPECT_EQ(refused["path"], sources::portable_path(unapproved));
}

// Follows one 30 x 12 image through three forms of the request: metadata only, stored as an array
// file, and that stored result sent back in. Each step uses the descriptor from an earlier answer,
// so their order matters.
TEST(ImageSpecs, MetadataOnlyAndMaterialize) {
  MediaService service;
  const fs::path file =
      service.approved("a.png", [](const fs::path& p) { fixtures::write_png(p, png_of(30, 12, PNG_COLOR_TYPE_RGB)); });
  const Json quick = service.post("/api/image/specs", {{"path", file.string()}, {"metadata_only", true}}).body;
  EXPECT_TRUE(quick["preview_url"].is_null());
  EXPECT_EQ(quick["result"]["width"], 30);
  EXPECT_EQ(quick["result"]["height"], 12);
  // With metadata only the content isn't hashed, so the digest is an empty string rather than
  // absent. Size and dimensions are still filled in, and no preview is made.
  EXPECT_EQ(quick["result"]["content_sha256"], "");
  EXPECT_EQ(quick["result"]["source_size"], static_cast<std::int64_t>(fs::file_size(file)));
  // Only JSON true counts as a switch.
  EXPECT_FALSE(
      service.post("/api/image/specs", {{"path", file.string()}, {"metadata_only", 1}}).body["preview_url"].is_null());

  const Json stored = service.post("/api/image/specs", {{"path", file.string()}, {"materialize", true}}).body;
  const Json& descriptor = stored["result"];
  // A materialized result describes the stored .npy file, not the source image, so it has no
  // source size.
  EXPECT_TRUE(descriptor["source_size"].is_null());
  EXPECT_EQ(fs::path(descriptor["path"].get<std::string>()).extension(), ".npy");

  // The stored result read back as a saved result.
  const Json saved = service.post("/api/image/specs", {{"result", descriptor}, {"path", "/ignored"}}).body;
  // The request also held the path "/ignored", which doesn't exist. An answer about the stored
  // file shows that a result object takes precedence over a path.
  EXPECT_EQ(saved["specs"]["image_format"], "Kiv cache");
  EXPECT_EQ(saved["specs"]["color_mode"], "RGB");
  EXPECT_EQ(saved["specs"]["icc_profile"], false);
  EXPECT_FALSE(saved["specs"].contains("icc_present"));
  // A zero width is taken from the file's header with metadata_only... a
  // stored record's header is an NPY one, so use the source file itself.
  Json source_descriptor = service.post("/api/image/specs", {{"path", file.string()}}).body["result"];
  source_descriptor["width"] = 0;
  const Json from_header =
      service.post("/api/image/specs", {{"result", source_descriptor}, {"metadata_only", true}}).body;
  // Only the width was set to 0, and both dimensions have to come back as the header gives them,
  // 30 and 12.
  EXPECT_EQ(from_header["result"]["width"], 30);
  EXPECT_EQ(from_header["result"]["height"], 12);
  // A result that is not an object is ignored and the path is used.
  EXPECT_EQ(service.post("/api/image/specs", {{"result", "x"}, {"path", file.string()}}).status, 200);
}

// A saved result goes through its own checks: a path that is present and not empty, then
// existence, then authorization. gone.png was never approved and still answers `media_not_found`,
// so existence comes before authorization here as well.
TEST(ImageSpecs, SavedResultRefusals) {
  MediaService service;
  const fs::path outside = service.files / "outside.png";
  fixtures::write_png(outside, png_of(4, 4, PNG_COLOR_TYPE_RGB));
  struct Case {
    Json result;
    const char* code;
  };
  // The double braces matter: nlohmann::json turns a list of key and value pairs into an object,
  // but a single pair such as {"path", ""} into an array of two strings.
  const std::vector<Case> cases = {
      {Json::object(), "invalid_image_result"},
      {{{"path", ""}}, "invalid_image_result"},
      {{{"path", (service.files / "gone.png").string()}}, "media_not_found"},
      {{{"path", outside.string()}}, "source_not_authorized"},
  };
  for (const auto& c : cases) {
    const Answer answer = service.post("/api/image/specs", {{"result", c.result}});
    EXPECT_EQ(answer.status, 422) << c.result.dump();
    EXPECT_EQ(answer.body["code"], c.code) << c.result.dump();
  }
}

// A batch answers each item in its own place, and a bad item doesn't spoil the others. The two bad
// items stand between two good ones, so an early stop or shifted positions would show.
TEST(ImageSpecs, BatchAnswersEachItem) {
  MediaService service;
  const fs::path file =
      service.approved("a.png", [](const fs::path& p) { fixtures::write_png(p, png_of(4, 4, PNG_COLOR_TYPE_RGB)); });
  const Json item = {{"path", file.string()}, {"metadata_only", true}};
  const Json answer =
      service.post("/api/image/specs/batch", {{"items", Json::array({item, 5, {{"path", ""}}, item})}}).body;
  // An ASSERT because the lines below index a const array, and nlohmann::json doesn't check the
  // bounds of `[]` there.
  ASSERT_EQ(answer["items"].size(), 4u);
  EXPECT_EQ(answer["items"][0]["ok"], true);
  EXPECT_EQ(answer["items"][0]["value"]["result"]["width"], 4);
  // The whole object is compared, so an additional key in a failed item fails the test too.
  EXPECT_EQ(answer["items"][1],
            (Json{{"ok", false}, {"code", "invalid_request"}, {"detail", "Image specs item must be an object"}}));
  EXPECT_EQ(answer["items"][2],
            (Json{{"ok", false}, {"code", "invalid_media_path"}, {"detail", "Choose an image first"}}));
  EXPECT_EQ(answer["items"][3]["ok"], true);

  // Three ways to get the batch itself refused: no items, 101 items, and a value that isn't an
  // array. With the 100 items accepted below, this pins the upper limit from both sides.
  for (const Json& items : {Json::array(), Json(std::vector<Json>(101, item)), Json("x")}) {
    const Answer refused = service.post("/api/image/specs/batch", {{"items", items}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body["code"], "invalid_specs_batch");
  }
  EXPECT_EQ(service.post("/api/image/specs/batch", {{"items", Json(std::vector<Json>(100, item))}}).status, 200);
}

// Follows one source through four requests: first made, then reused, then made again after being
// emptied, and finally replaced once the source changes. The first three have to give the same
// thumbnail path and the last a different one.
TEST(ReferenceThumbnail, ReusedUntilTheFileChanges) {
  MediaService service;
  const fs::path photo = service.approved("photo.jpg", [](const fs::path& p) {
    fixtures::JpegSpec spec;
    spec.width = 1200;
    spec.height = 700;
    spec.samples.resize(1200 * 700 * 3);
    // Dividing the index by three gives the components of a pixel the same value, so the picture
    // is a grey ramp repeating after 251 pixels.
    for (std::size_t i = 0; i < spec.samples.size(); ++i) spec.samples[i] = static_cast<std::uint8_t>((i / 3) % 251);
    fixtures::write_jpeg(p, spec);
  });
  const Json first = service.post("/api/image/thumbnail", {{"path", photo.string()}}).body;
  ASSERT_TRUE(first.contains("preview_url")) << first.dump();
  EXPECT_EQ(first["source_path"], sources::portable_path(photo));
  const fs::path thumbnail = service.proxied_file(first["preview_url"]);
  EXPECT_EQ(thumbnail.extension(), ".jpg");
  EXPECT_TRUE(thumbnail.filename().string().starts_with("reference_"));
  // The mask drops the file type bits that the mode also holds. What remains has to be read and
  // write for the owner alone.
  EXPECT_EQ(test::mode_of(thumbnail) & 0777, 0600u);
  const auto header = image_io::read_image_header(thumbnail);
  ASSERT_TRUE(header);
  // The 1200 x 700 photo ends up square: its centre 700 x 700 is kept, 250 columns are cut on
  // either side, and the rest is scaled to 320.
  EXPECT_EQ(header->width, 320);
  EXPECT_EQ(header->height, 320);
  const auto written = fs::last_write_time(thumbnail);

  const Json again = service.post("/api/image/thumbnail", {{"path", photo.string()}}).body;
  EXPECT_EQ(service.proxied_file(again["preview_url"]), thumbnail);
  // An equal path alone would also hold if the thumbnail had been written again in place. The
  // unchanged write time shows that the file was reused.
  EXPECT_EQ(fs::last_write_time(thumbnail), written);

  // Thumbnails are written without a sync; one a system crash left empty is made again.
  fs::resize_file(thumbnail, 0);
  const Json remade = service.post("/api/image/thumbnail", {{"path", photo.string()}}).body;
  EXPECT_EQ(service.proxied_file(remade["preview_url"]), thumbnail);
  const auto remade_header = image_io::read_image_header(thumbnail);
  ASSERT_TRUE(remade_header);
  EXPECT_EQ(remade_header->width, 320);

  // An edited file (new size and time) gets a new thumbnail.
  fixtures::JpegSpec smaller;
  smaller.width = 400;
  smaller.height = 400;
  smaller.samples.assign(400 * 400 * 3, 128);
  fixtures::write_jpeg(photo, smaller);
  const Json renewed = service.post("/api/image/thumbnail", {{"path", photo.string()}}).body;
  // The path differs, so a thumbnail's name depends on the state of the source and not just on its
  // path. A client holding the old URL doesn't see its picture change.
  EXPECT_NE(service.proxied_file(renewed["preview_url"]), thumbnail);
}

TEST(ReferenceThumbnail, TransparencyGivesWebPAndChecksComeFirst) {
  MediaService service;
  const fs::path palette = service.approved("keyed.png", [](const fs::path& p) {
    auto spec = png_of(50, 80, PNG_COLOR_TYPE_PALETTE);
    // Palette entry 0 becomes fully transparent and entry 1 half transparent. PNG treats entries
    // beyond this list as opaque. Both occur in the image, since its 4000 samples run through the
    // values 0 to 199.
    spec.transparency = {0, 128};
    fixtures::write_png(p, spec);
  });
  const Json answer = service.post("/api/image/thumbnail", {{"path", palette.string()}}).body;
  const fs::path thumbnail = service.proxied_file(answer["preview_url"]);
  EXPECT_EQ(thumbnail.extension(), ".webp");
  const auto header = image_io::read_image_header(thumbnail);
  ASSERT_TRUE(header);
  // The source is only 50 pixels wide, so small images are enlarged to the full thumbnail size.
  EXPECT_EQ(header->width, 320);
  EXPECT_TRUE(header->has_alpha);

  // The trust check comes before resolution: an unapproved missing file is
  // refused as unapproved.
  const Answer missing = service.post("/api/image/thumbnail", {{"path", (service.files / "none.png").string()}});
  // Differs from the specs route, where a path that is neither there nor approved answers
  // `media_not_found`.
  EXPECT_EQ(missing.body["code"], "source_not_authorized");
  const fs::path text = service.approved("text.png", [](const fs::path& p) { test::spit(p, "plain text"); });
  const Answer bad = service.post("/api/image/thumbnail", {{"path", text.string()}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body["code"], "unsupported_media");
  EXPECT_EQ(bad.body["detail"], "This file could not be rendered as a reference thumbnail");
}

// The thumbnail the route makes of `source`, decoded; empty (with the
// failure added) when the route refuses it or writes another format.
image_io::PixelArray thumbnail_pixels(MediaService& service, const fs::path& source, const std::string& extension) {
  const Answer answer = service.post("/api/image/thumbnail", {{"path", source.string()}});
  // Uses EXPECT and an explicit return, because GoogleTest's ASSERT macros return nothing and
  // can't be used in a function with a result. The callers' ASSERT on the width then stops the
  // test.
  EXPECT_EQ(answer.status, 200) << answer.body.dump();
  if (answer.status != 200) return {};
  const fs::path thumbnail = service.proxied_file(answer.body["preview_url"]);
  EXPECT_EQ(thumbnail.extension(), extension);
  if (thumbnail.extension() != extension) return {};
  return image_io::read_source(thumbnail).pixels;
}

// A JPEG is decoded small and turned upright by its EXIF orientation before
// its centre is cut: stored 960 x 640 with a red left half, turned a quarter
// clockwise, the upright picture is red above and blue below.
TEST(ReferenceThumbnail, JpegIsTurnedUprightBeforeItsCentreIsCut) {
  MediaService service;
  const fs::path photo = service.approved("turned.jpg", [](const fs::path& p) {
    fixtures::JpegSpec spec;
    spec.width = 960;
    spec.height = 640;
    spec.exif_orientation = 6;
    for (int y = 0; y < spec.height; ++y) {
      for (int x = 0; x < spec.width; ++x) {
        // Red fills the stored columns 0 to 479 and blue 480 to 959. Shown without turning, the
        // picture would be split left from right, and the four rows checked below would look alike
        // instead of changing from red to blue.
        spec.samples.insert(spec.samples.end(), {std::uint8_t(x < 480 ? 240 : 0), 0, std::uint8_t(x < 480 ? 0 : 240)});
      }
    }
    fixtures::write_jpeg(p, spec);
  });
  const image_io::PixelArray pixels = thumbnail_pixels(service, photo, ".jpg");
  ASSERT_EQ(pixels.width(), 320);
  ASSERT_EQ(pixels.height(), 320);
  // The upright picture's rows 160 .. 799, halved: red above row 160, blue below.
  for (const auto& [row, red] : {std::pair{20, true}, {140, true}, {180, false}, {300, false}}) {
    // Pixels are four bytes in the order blue, green, red, alpha, so this is the pixel in the
    // middle column, 160. Red is therefore read at index 2 and blue at index 0.
    const std::uint8_t* pixel = pixels.row(row) + 4 * 160;
    // The picture passes through JPEG twice, as source and as thumbnail, so the colours are
    // compared within 16. The rows chosen stay 20 or more away from the edge at row 160, where red
    // and blue blend.
    EXPECT_NEAR(pixel[2], red ? 240 : 0, 16) << "row " << row;
    EXPECT_NEAR(pixel[0], red ? 0 : 240, 16) << "row " << row;
    EXPECT_EQ(pixel[3], 255);
  }
}

// A PNG with an alpha band that has to be cropped and resized: the thumbnail's
// decoded alpha is the source's, fully opaque where it was opaque and fully
// transparent in a known transparent band, for a small opaque picture and for
// a logo large enough that its freed pixels leave the address space.
TEST(ReferenceThumbnail, AlphaSurvivesCropAndResize) {
  MediaService service;
  struct Case {
    const char* name;
    int width;
    int height;
    int transparent_columns;  // columns 0 .. n-1 have alpha 0, the rest 255
  };
  // The first image is enlarged from its centre 100 x 100, the second reduced from its centre 600
  // x 600, so resampling is covered in both directions.
  const std::vector<Case> cases = {{"opaque.png", 200, 100, 0}, {"logo.png", 600, 794, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = service.approved(c.name, [&](const fs::path& p) {
      fixtures::PngSpec spec;
      spec.width = c.width;
      spec.height = c.height;
      spec.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
      spec.samples.reserve(static_cast<std::size_t>(c.width) * c.height * 4);
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          // The colours vary from pixel to pixel while alpha is only 0 or 255, so a colour value
          // that slips into the alpha band is noticed. The casts are needed because a braced list
          // doesn't accept a narrowing conversion from int.
          spec.samples.insert(spec.samples.end(),
                              {static_cast<std::uint16_t>(x % 256), static_cast<std::uint16_t>(y % 256),
                               static_cast<std::uint16_t>((x + y) % 256),
                               static_cast<std::uint16_t>(x < c.transparent_columns ? 0 : 255)});
        }
      }
      fixtures::write_png(p, spec);
    });
    // WebP is expected for the fully opaque picture too: an alpha channel in the source is enough,
    // whatever its values.
    const image_io::PixelArray pixels = thumbnail_pixels(service, source, ".webp");
    ASSERT_EQ(pixels.width(), 320);
    ASSERT_EQ(pixels.height(), 320);
    // The loop below reads one byte per channel, so any other depth has to stop the test here.
    ASSERT_EQ(pixels.bit_depth(), 8);
    // The centre square of the source, scaled to 320: a thumbnail column's
    // centre lies at this source column. Columns within the resampling
    // kernel's reach of the band's edge may hold any alpha.
    const int side = std::min(c.width, c.height);
    const double left = (c.width - side) / 2;
    int wrong = 0;
    for (int y = 0; y < pixels.height(); ++y) {
      const std::uint8_t* row = pixels.row(y);
      for (int x = 0; x < pixels.width(); ++x) {
        // Maps the centre of a thumbnail column back to the source; the halves convert between
        // pixel indices and pixel centres. For the logo, with `left` 0 and `side` 600, column 102
        // gives 102.5 * 1.875 - 0.5 = 191.69, inside the transparent band.
        const double column = left + (x + 0.5) * side / 320.0 - 0.5;
        int expected = 255;
        // For the logo this skips the columns 103 to 110, which map to 193.56 up to 206.69.
        // Without a transparent band nothing is skipped, so the opaque picture is checked in full.
        if (c.transparent_columns > 0 && std::abs(column - c.transparent_columns) < 8) continue;
        if (column < c.transparent_columns) expected = 0;
        // Counts each wrong pixel but reports only the first five, so that a broken alpha band
        // doesn't print thousands of lines. The total is checked after the loop.
        if (row[4 * x + 3] != expected && ++wrong <= 5) {
          ADD_FAILURE() << "alpha " << int(row[4 * x + 3]) << " at (" << x << ", " << y << "), expected " << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// ---- videos ------------------------------------------------------------------

TEST(VideoSpecs, DescribesAnFfmpegMp4) {
  // Covers the full description of a saved video and how its poster is named. The video lies in
  // the output folder and needs no approval.
  auto media = std::make_shared<test::FakeMediaServices>();
  MediaService service(media);
  const fs::path video = service.exports / "Sunrise.mp4";
  test::write_mp4(video, {.width = 64, .height = 48, .seconds = "1"});
  const std::string digest = core::digest_file(video).sha256;
  // The additional key has no meaning to the route. It is there to show that the result comes back
  // exactly as it was sent.
  const Json result = {{"path", video.string()}, {"extra", 1}};

  const Answer answer = service.post("/api/video/specs", {{"result", result}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const Json& body = answer.body;
  EXPECT_EQ(service.fetch(body["video_url"].get<std::string>()), test::slurp(video));
  EXPECT_EQ(body["video_result"], result);
  // The result gives no name, so the file name without its suffix is used.
  EXPECT_EQ(body["video_name"], "Sunrise");
  EXPECT_EQ(body["video_content_type"], "video/mp4");
  EXPECT_EQ(body["video_file_sha256"], digest);
  EXPECT_EQ(body["video_file_size"], fs::file_size(video));
  EXPECT_EQ(body["video_width"], 64);
  EXPECT_EQ(body["video_height"], 48);
  EXPECT_DOUBLE_EQ(body["video_duration"].get<double>(), 1.0);
  // The poster is named by the file's digest.
  const fs::path poster = service.proxied_file(body["video_poster_url"]);
  // `fs::canonical` resolves links in the expected path and throws when nothing exists there, so
  // the poster also has to be on disk.
  EXPECT_EQ(poster, fs::canonical(service.app->state().paths->previews / "video" / "posters" / (digest + ".jpg")));

  // The result's stated digest keys the poster when it is one; a stated
  // "digest" that is not one never becomes part of a file name.
  const std::string stated(64, 'c');
  const Json named = service
                         .post("/api/video/specs",
                               {{"result", {{"path", video.string()}, {"content_sha256", stated}, {"name", "Dawn"}}},
                                {"thumbnail_only", true}})
                         .body;
  // With `thumbnail_only` the preview URL is the entire answer, and the rest of the description is
  // left out.
  ASSERT_EQ(named.size(), 1u) << named.dump();
  // The stated digest is well formed but isn't the file's real one, and the poster is still named
  // after it: its form is checked here, not its match with the content.
  EXPECT_EQ(service.proxied_file(named["preview_url"]).filename(), stated + ".jpg");
  const Json odd =
      service.post("/api/video/specs", {{"result", {{"path", video.string()}, {"content_sha256", "../../escape"}}}})
          .body;
  // A stated digest of the wrong form is passed over and the file's own is used, so the poster is
  // the one made by the first request.
  EXPECT_EQ(service.proxied_file(odd["video_poster_url"]), poster);
}

// A poster is optional: when the media services can't make one, the description still succeeds and
// its URL is null. The last part repeats the request with the service's own renderer, to show that
// a poster does appear there.
TEST(VideoSpecs, APosterThatCannotBeRenderedIsLeftOut) {
  MediaService service(std::make_shared<UnavailableMediaServices>());
  const fs::path video = service.exports / "clip.mp4";
  test::write_mp4(video);
  const Answer answer = service.post("/api/video/specs", {{"result", {{"path", video.string()}}}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_TRUE(answer.body["video_poster_url"].is_null());
  EXPECT_EQ(answer.body["video_width"], 64);
  const Answer thumbnail =
      service.post("/api/video/specs", {{"result", {{"path", video.string()}}}, {"thumbnail_only", true}});
  // Even when the poster is all that was asked for, failing to make it isn't an error; the key
  // stays and holds null.
  EXPECT_EQ(thumbnail.body, (Json{{"preview_url", nullptr}}));

  // A QuickTime file is served as one.
  const fs::path movie = service.exports / "clip.mov";
  test::write_mp4(movie);
  EXPECT_EQ(service.post("/api/video/specs", {{"result", {{"path", movie.string()}}}}).body["video_content_type"],
            "video/quicktime");

  // The service's own video services render it with ffmpeg.
  MediaService rendering;
  const fs::path take = rendering.exports / "take.mp4";
  test::write_mp4(take);
  const Answer rendered = rendering.post("/api/video/specs", {{"result", {{"path", take.string()}}}});
  ASSERT_TRUE(rendered.body["video_poster_url"].is_string()) << rendered.body.dump();
  // These three bytes open a JPEG file, so the poster is a real picture and not just a path.
  EXPECT_EQ(test::slurp(rendering.proxied_file(rendered.body["video_poster_url"])).substr(0, 3), "\xFF\xD8\xFF");
}

// The video nodes read any container ffprobe reads; the route describes
// such a file too instead of refusing it as no MP4.
TEST(VideoSpecs, DescribesAnAviTheVideoNodesRead) {
  MediaService service;
  const fs::path avi = service.exports / "tape.avi";
  // Makes one second of a test pattern with a tone. AVI with these codecs is plainly no MP4, so a
  // reader that knows only MP4 would fail on it.
  media::run_media_process_checked({media::resolve_tool("ffmpeg").string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
                                    "sine=frequency=440:duration=1", "-c:v", "mpeg4", "-c:a", "ac3", "-shortest",
                                    avi.string()});
  const Answer answer = service.post("/api/video/specs", {{"result", {{"path", avi.string()}}}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["video_content_type"], "video/x-msvideo");
  EXPECT_EQ(answer.body["video_width"], 64);
  EXPECT_EQ(answer.body["video_height"], 48);
  EXPECT_EQ(answer.body["video_name"], "tape");
  EXPECT_EQ(service.fetch(answer.body["video_url"].get<std::string>()), test::slurp(avi));
}

// A linked video may be analysed but is never proxied from outside the
// output folder, the portable assets and the managed deliveries.
TEST(VideoSpecs, RefusalsInOrderAndALinkedVideo) {
  // Two services are needed: `service` answers the analysis from the fake, while `plain` measures
  // the same clip with the real implementation.
  auto media = std::make_shared<test::FakeMediaServices>();
  MediaService service(media);
  MediaService plain;
  const fs::path linked = service.approved("linked.mp4", [](const fs::path& p) { test::write_mp4(p); });
  const fs::path text = service.approved("notes.mp4", [](const fs::path& p) { test::spit(p, "not a video"); });
  const fs::path unapproved = service.dir.path() / "unapproved.mp4";
  // A copy of a valid video, so the lack of approval is the only reason to refuse it.
  fs::copy_file(linked, unapproved);
  struct Case {
    const char* name;
    Json body;
    const char* code;
    const char* detail;
  };
  // A path that isn't text answers like an unapproved one, not as an invalid result. The last row
  // is approved and a proper video but lies outside the folders that may be proxied, and it gets
  // the same message as a file that is no video.
  const std::vector<Case> cases = {
      {"no result", Json::object(), "invalid_video_result", "Saved video metadata is required"},
      {"result not an object", {{"result", "clip.mp4"}}, "invalid_video_result", "Saved video metadata is required"},
      {"path not text", {{"result", {{"path", 1}}}}, "source_not_authorized", "This saved video is unavailable"},
      {"unapproved",
       {{"result", {{"path", unapproved.string()}}}},
       "source_not_authorized",
       "This saved video is unavailable"},
      {"not a video",
       {{"result", {{"path", text.string()}}}},
       "invalid_video_result",
       "The saved video result is unavailable"},
      {"outside the proxy roots",
       {{"result", {{"path", linked.string()}}}},
       "invalid_video_result",
       "The saved video result is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = service.post("/api/video/specs", c.body);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body["code"], c.code);
    EXPECT_EQ(answer.body["detail"], c.detail);
  }

  // The linked video's analysis gets past every check: the fake services
  // answer it, the stand-in answers its own failure.
  const Answer analysed = service.post("/api/video/audio-analysis", {{"result", {{"path", linked.string()}}}});
  ASSERT_EQ(analysed.status, 200) << analysed.body.dump();
  EXPECT_EQ(analysed.body["schema"], 3);
  // No sample rate was sent, so this is the default.
  EXPECT_EQ(analysed.body["sample_rate"], 22050);
  EXPECT_FALSE(analysed.body.contains("points"));
  for (const char* key : {"signature", "duration", "waveform", "recommended_threshold_db"}) {
    EXPECT_TRUE(analysed.body.contains(key)) << key;
  }
  // The service's own analysis listens to a render of the silent clip.
  plain.app->state().source_trust->authorize({linked});
  // Approvals belong to one service, which is why the clip had to be authorized again for `plain`,
  // although `service` had already accepted it.
  const Answer measured = plain.post("/api/video/audio-analysis", {{"result", {{"path", linked.string()}}}});
  ASSERT_EQ(measured.status, 200) << measured.body.dump();
  EXPECT_EQ(measured.body["recommended_threshold_db"], -72.0);
  // Guards the loop below, which would pass without checking anything if the waveform were empty.
  ASSERT_FALSE(measured.body["waveform"].empty());
  for (const Json& point : measured.body["waveform"]) EXPECT_EQ(point[1], -96.0);
}

// Sample rates from 8000 to 48000 are accepted, both ends included. As with the preview edge, a
// whole number written as a float passes, while fractions, booleans and text are refused instead
// of converted.
TEST(AudioAnalysis, SampleRatesAndChecks) {
  auto media = std::make_shared<test::FakeMediaServices>();
  MediaService service(media);
  const fs::path video = service.exports / "tone.mp4";
  test::write_mp4(video, {.audio = true});
  const Json result = {{"path", video.string()}};
  const struct {
    const char* name;
    Json rate;              // null: absent
    std::int64_t answered;  // 0: refused
  } cases[] = {
      {"absent", Json(), 22050},       {"lowest", 8000, 8000}, {"highest", 48000, 48000},
      {"whole float", 16000.0, 16000}, {"below", 7999, 0},     {"above", 48001, 0},
      {"fraction", 22050.5, 0},        {"boolean", true, 0},   {"text", "22050", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = {{"result", result}};
    // A null rate in the table means that the key is left out, which is what tests the default;
    // the null itself is never sent.
    if (!c.rate.is_null()) body["sample_rate"] = c.rate;
    const Answer answer = service.post("/api/video/audio-analysis", body);
    if (c.answered != 0) {
      EXPECT_EQ(answer.status, 200) << answer.body.dump();
      EXPECT_EQ(answer.body["sample_rate"], c.answered);
    } else {
      EXPECT_EQ(answer.status, 422);
      EXPECT_EQ(answer.body["code"], "video_audio_analysis_failed");
      EXPECT_EQ(answer.body["detail"], "Audio analysis sample rate must be between 8000 and 48000");
    }
  }
  // The checks of the video come before the sample rate.
  EXPECT_EQ(service.post("/api/video/audio-analysis", {{"result", 1}, {"sample_rate", 1}}).body["code"],
            "invalid_video_result");
}

// ---- 3D models ---------------------------------------------------------------

TEST(Model3dPreview, ChecksAsATable) {
  // Sets up one file for each way a saved model can be found or refused, then posts the paths in
  // turn. Models are served from the model cache and the output folder, or found in the portable
  // assets by the digest in their file name.
  MediaService service;
  const storage::TessaryPaths& paths = *service.app->state().paths;
  const fs::path store = paths.cache / "model3d";
  const std::string bytes = test::valid_glb();
  const std::string digest = core::sha256_hex(bytes);
  // Creates the store folder as well, so it has to come before the plain writes into `store`
  // below.
  test::spit_with_parents(store / "saved.glb", bytes);
  test::spit(store / "scene.gltf", R"({"asset":{"version":"2.0"}})");
  test::spit(service.exports / "EXPORTED.GLB", bytes);
  test::spit_with_parents(paths.portable_assets / (digest + ".glb"), bytes);
  test::spit(service.files / "outside.glb", bytes);
  // Approved deliberately: for a preview, approval doesn't make up for lying outside the served
  // folders.
  service.app->state().source_trust->authorize({service.files / "outside.glb"});
  // The target is a valid model in the cache, so the refusal can only come from the link.
  fs::create_symlink(store / "saved.glb", store / "link.glb");
  test::spit(store / "overdeclared.glb",
             test::glb_bytes({{0x4E4F534A, R"({"asset":{"version":"2.0"}})"}}, 2, true, 1 << 20));
  test::spit(store / "oversized-data.glb", test::overdeclared_glb());
  const char* unavailable = "The saved 3D result is unavailable";
  struct Case {
    const char* name;
    Json path;         // null: absent
    const char* code;  // empty: answered
    std::string file;  // the proxied file's bytes when answered
  };
  // model.obj is never written and still answers with the format code, so the suffix is checked
  // before the file is looked for. The suffix check ignores case, as EXPORTED.GLB shows. In the
  // last row nothing exists at the given path, and the bytes come from the portable asset of the
  // same name.
  const std::vector<Case> cases = {
      {"absent", Json(), "model3d_path_missing", ""},
      {"empty", "", "model3d_path_missing", ""},
      {"not text", 5, "model3d_path_missing", ""},
      {"another format", (store / "model.obj").string(), "model3d_format_invalid", ""},
      {"GLTF passes the suffix check only", (store / "scene.gltf").string(), "model3d_unavailable", ""},
      {"in the model cache", (store / "saved.glb").string(), "", bytes},
      {"in the output folder, capital suffix", (service.exports / "EXPORTED.GLB").string(), "", bytes},
      {"approved but outside the roots", (service.files / "outside.glb").string(), "model3d_unavailable", ""},
      {"a link", (store / "link.glb").string(), "model3d_unavailable", ""},
      {"declares more than it holds", (store / "overdeclared.glb").string(), "model3d_unavailable", ""},
      {"declares data its BIN chunk lacks", (store / "oversized-data.glb").string(), "model3d_unavailable", ""},
      {"moved away, found by its digest", (service.files / (digest + ".glb")).string(), "", bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = Json::object();
    if (!c.path.is_null()) body["path"] = c.path;
    const Answer answer = service.post("/api/model3d/preview", body);
    if (std::string(c.code).empty()) {
      ASSERT_EQ(answer.status, 200) << answer.body.dump();
      EXPECT_EQ(service.fetch(answer.body["preview_url"].get<std::string>()), c.file);
    } else {
      EXPECT_EQ(answer.status, 422);
      EXPECT_EQ(answer.body["code"], c.code);
      // The refusals share one message except for the wrong format, so the code is what tells a
      // path that wasn't given from a file that can't be used.
      EXPECT_EQ(answer.body["detail"], std::string(c.code) == "model3d_format_invalid"
                                           ? "Only saved GLB and GLTF models can be previewed"
                                           : unavailable);
    }
  }
}

// Imports an approved model, checks how and where it is stored, then runs through the refusals.
// The stored copy is used again by the later steps, so the first import has to succeed.
TEST(Model3dImport, StoresTheModelAndRefusesTheRest) {
  MediaService service;
  const std::string bytes = test::valid_glb();
  const std::string digest = core::sha256_hex(bytes);
  const fs::path chosen = service.approved("robot.glb", [&](const fs::path& p) { test::spit(p, bytes); });
  const fs::path broken = service.approved("broken.glb", [](const fs::path& p) { test::spit(p, "glTF?"); });
  const fs::path overdeclared =
      service.approved("overdeclared.glb", [](const fs::path& p) { test::spit(p, test::overdeclared_glb()); });
  const fs::path unapproved = service.dir.path() / "unapproved.glb";
  test::spit(unapproved, bytes);

  const Answer imported = service.post("/api/model3d/import", {{"path", chosen.string()}, {"name", "Robot"}});
  ASSERT_EQ(imported.status, 200) << imported.body.dump();
  const Json& model = imported.body["model_3d"];
  // Content-addressed like generated models: sharded, written once, read-only.
  const fs::path imported_root = service.app->state().paths->cache / "model3d" / "imported";
  // The first two pairs of digest characters name the folders: a digest beginning with abcd is
  // stored under ab/cd, with the full digest as its file name.
  const fs::path stored = imported_root / digest.substr(0, 2) / digest.substr(2, 2) / (digest + ".glb");
  EXPECT_EQ(model["path"], fs::canonical(stored).string());
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_EQ(model["content_sha256"], digest);
  EXPECT_EQ(model["name"], "Robot");
  EXPECT_EQ(model["provider"], "Imported");
  EXPECT_EQ(model["model"], "Imported GLB");
  EXPECT_EQ(model["format"], "glb");
  EXPECT_EQ(model["byte_size"], bytes.size());
  EXPECT_EQ(service.fetch(model["url"].get<std::string>()), bytes);
  // The stored copy is a saved model the preview accepts.
  EXPECT_EQ(service.post("/api/model3d/preview", {{"path", model["path"]}}).status, 200);
  // Without a name the source's file name is used, suffix included. This also imports the same
  // bytes a second time, and the next check wants the stored file still read-only afterwards.
  EXPECT_EQ(service.post("/api/model3d/import", {{"path", chosen.string()}}).body["model_3d"]["name"], "robot.glb");
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read);
  // A model imported before the store was sharded is still read where it is.
  const fs::path flat = imported_root / (digest + ".glb");
  test::spit(flat, bytes);
  // The older copy can be written by its owner, unlike a newly stored one, and the preview has to
  // accept it all the same.
  fs::permissions(flat, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(service.post("/api/model3d/preview", {{"path", flat.string()}}).status, 200);

  // Lack of approval answers 403 and unusable content 422. A request without a path is treated as
  // unapproved. The two broken files are approved, as they would otherwise stop at the 403.
  const struct {
    const char* name;
    Json body;
    int status;
    const char* code;
    const char* detail;
  } cases[] = {
      {"no path", Json::object(), 403, "model3d_source_not_authorized", "Choose the 3D model through Kiv first."},
      {"unapproved",
       {{"path", unapproved.string()}},
       403,
       "model3d_source_not_authorized",
       "Choose the 3D model through Kiv first."},
      {"not a GLB", {{"path", broken.string()}}, 422, "model3d_import_failed", "Choose a valid GLB 3D model."},
      {"declares data its BIN chunk lacks",
       {{"path", overdeclared.string()}},
       422,
       "model3d_import_failed",
       "Choose a valid GLB 3D model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = service.post("/api/model3d/import", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body["code"], c.code);
    EXPECT_EQ(answer.body["detail"], c.detail);
  }
}

}  // namespace
}  // namespace tessary::server
