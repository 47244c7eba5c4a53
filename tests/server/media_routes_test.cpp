// The media inspection routes on the real service: image specifications of
// source files and saved results, their batch form, and reference
// thumbnails, with the checks each answers in order.

#include "server/media_routes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "image_io/image_header.hpp"
#include "library/source_trust_store.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "support/app_on_loopback.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

struct Answer {
  int status = 0;
  Json body;
};

class Service : public test::AppOnLoopback {
 public:
  Service() : AppOnLoopback("media-routes") { fs::create_directories(files); }

  Answer post(const std::string& path, const Json& body) {
    httplib::Client client("127.0.0.1", port);
    auto result = client.Post(path, core::to_compact_json(body), "application/json");
    if (!result) return {};
    return {result->status, core::parse_json(result->body)};
  }
  // Writes a file through `write` and approves it as a linked source.
  fs::path approved(const std::string& name, const std::function<void(const fs::path&)>& write) {
    const fs::path path = files / name;
    write(path);
    app->state().source_trust->authorize({path});
    return path;
  }
  fs::path proxied_file(const std::string& url) {
    return app->state().proxies->get(url.substr(std::string(PROXY_URL_PREFIX).size()));
  }

  fs::path files = dir.path() / "files";
};

fixtures::PngSpec png_of(int width, int height, int color_type, int bit_depth = 8) {
  fixtures::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.color_type = color_type;
  spec.bit_depth = bit_depth;
  const int channels = fixtures::png_channels(color_type);
  for (int i = 0; i < width * height * channels; ++i) spec.samples.push_back(static_cast<std::uint16_t>((i * 37) % 200));
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 200; ++i) spec.palette.push_back(png_color{png_byte(i), png_byte(255 - i), png_byte(i / 2)});
  }
  return spec;
}

TEST(ImageSpecs, SourceFilesAsATable) {
  Service service;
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
      {"rgba.png", [](const fs::path& p) { fixtures::write_png(p, png_of(64, 32, PNG_COLOR_TYPE_RGB_ALPHA)); },
       "PNG", "RGBA", "8-bit", true, false},
      {"palette.png", [](const fs::path& p) { fixtures::write_png(p, png_of(20, 10, PNG_COLOR_TYPE_PALETTE)); },
       "PNG", "P", "8-bit", false, false},
      {"grey16.png", [](const fs::path& p) { fixtures::write_png(p, png_of(20, 10, PNG_COLOR_TYPE_GRAY, 16)); },
       "PNG", "I;16", "16-bit", false, false},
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
    const Answer answer = service.post("/api/image/specs", {{"path", file.string()}, {"include_alpha_bounds", true}});
    ASSERT_EQ(answer.status, 200) << c.name << " " << answer.body.dump();
    const Json& specs = answer.body["specs"];
    EXPECT_EQ(answer.body["name"], c.name);
    EXPECT_EQ(specs["image_format"], c.format) << c.name;
    EXPECT_EQ(specs["color_mode"], c.mode) << c.name;
    EXPECT_EQ(specs["bit_depth"], c.depth) << c.name;
    EXPECT_EQ(specs["has_alpha"], c.alpha) << c.name;
    EXPECT_EQ(specs["icc_present"], c.icc) << c.name;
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

TEST(ImageSpecs, PreviewOptionsAreCheckedFirst) {
  Service service;
  const fs::path file =
      service.approved("a.png", [](const fs::path& p) { fixtures::write_png(p, png_of(40, 20, PNG_COLOR_TYPE_RGB)); });
  struct Case {
    Json edge;
    const char* code;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {512.0, nullptr}, {512, nullptr}, {512.5, "invalid_preview_max_edge"}, {true, "invalid_preview_max_edge"},
      {0, "invalid_preview_max_edge"}, {16385, "invalid_preview_max_edge"}, {"512", "invalid_preview_max_edge"},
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
      EXPECT_EQ(answer.body["specs"]["preview_max_edge"], 40);  // bounded by the long edge
    }
  }
  EXPECT_EQ(service.post("/api/image/specs", {{"path", file.string()}, {"preview_tier", "huge"}}).body["code"],
            "invalid_preview_tier");
  EXPECT_EQ(service.post("/api/image/specs", {{"path", file.string()}, {"preview_tier", ""}}).body["specs"]["preview_tier"],
            "working");
}

TEST(ImageSpecs, SourcePathRefusalsInOrder) {
  Service service;
  const fs::path good =
      service.approved("a.png", [](const fs::path& p) { fixtures::write_png(p, png_of(4, 4, PNG_COLOR_TYPE_RGB)); });
  const fs::path unapproved = service.files / "b.png";
  fixtures::write_png(unapproved, png_of(4, 4, PNG_COLOR_TYPE_RGB));
  const fs::path link = service.files / "link.png";
  fs::create_symlink(good, link);
  const fs::path text = service.approved("notes.png", [](const fs::path& p) { test::spit(p, "not an image"); });
  fs::create_directories(service.files / "folder");
  struct Case {
    Json path;
    const char* code;
    const char* message;
  };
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
  const Json refused = service.post("/api/image/specs", {{"path", unapproved.string()}}).body;
  EXPECT_EQ(refused["action"], "Relink source");
  EXPECT_EQ(refused["path"], library::portable_path(unapproved));
}

TEST(ImageSpecs, MetadataOnlyAndMaterialize) {
  Service service;
  const fs::path file =
      service.approved("a.png", [](const fs::path& p) { fixtures::write_png(p, png_of(30, 12, PNG_COLOR_TYPE_RGB)); });
  const Json quick = service.post("/api/image/specs", {{"path", file.string()}, {"metadata_only", true}}).body;
  EXPECT_TRUE(quick["preview_url"].is_null());
  EXPECT_EQ(quick["result"]["width"], 30);
  EXPECT_EQ(quick["result"]["height"], 12);
  EXPECT_EQ(quick["result"]["content_sha256"], "");
  EXPECT_EQ(quick["result"]["source_size"], static_cast<std::int64_t>(fs::file_size(file)));
  // Only JSON true counts as a switch.
  EXPECT_FALSE(service.post("/api/image/specs", {{"path", file.string()}, {"metadata_only", 1}})
                   .body["preview_url"]
                   .is_null());

  const Json stored = service.post("/api/image/specs", {{"path", file.string()}, {"materialize", true}}).body;
  const Json& descriptor = stored["result"];
  EXPECT_TRUE(descriptor["source_size"].is_null());
  EXPECT_EQ(fs::path(descriptor["path"].get<std::string>()).extension(), ".npy");

  // The stored result read back as a saved result.
  const Json saved = service.post("/api/image/specs", {{"result", descriptor}, {"path", "/ignored"}}).body;
  EXPECT_EQ(saved["specs"]["image_format"], "Tessary cache");
  EXPECT_EQ(saved["specs"]["color_mode"], "RGB");
  EXPECT_EQ(saved["specs"]["icc_profile"], false);
  EXPECT_FALSE(saved["specs"].contains("icc_present"));
  // A zero width is taken from the file's header with metadata_only... a
  // stored record's header is an NPY one, so use the source file itself.
  Json source_descriptor = service.post("/api/image/specs", {{"path", file.string()}}).body["result"];
  source_descriptor["width"] = 0;
  const Json from_header =
      service.post("/api/image/specs", {{"result", source_descriptor}, {"metadata_only", true}}).body;
  EXPECT_EQ(from_header["result"]["width"], 30);
  EXPECT_EQ(from_header["result"]["height"], 12);
  // A result that is not an object is ignored and the path is used.
  EXPECT_EQ(service.post("/api/image/specs", {{"result", "x"}, {"path", file.string()}}).status, 200);
}

TEST(ImageSpecs, SavedResultRefusals) {
  Service service;
  const fs::path outside = service.files / "outside.png";
  fixtures::write_png(outside, png_of(4, 4, PNG_COLOR_TYPE_RGB));
  struct Case {
    Json result;
    const char* code;
  };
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

TEST(ImageSpecs, BatchAnswersEachItem) {
  Service service;
  const fs::path file =
      service.approved("a.png", [](const fs::path& p) { fixtures::write_png(p, png_of(4, 4, PNG_COLOR_TYPE_RGB)); });
  const Json item = {{"path", file.string()}, {"metadata_only", true}};
  const Json answer = service.post("/api/image/specs/batch",
                                   {{"items", Json::array({item, 5, {{"path", ""}}, item})}})
                          .body;
  ASSERT_EQ(answer["items"].size(), 4u);
  EXPECT_EQ(answer["items"][0]["ok"], true);
  EXPECT_EQ(answer["items"][0]["value"]["result"]["width"], 4);
  EXPECT_EQ(answer["items"][1],
            (Json{{"ok", false}, {"code", "invalid_request"}, {"detail", "Image specs item must be an object"}}));
  EXPECT_EQ(answer["items"][2], (Json{{"ok", false}, {"code", "invalid_media_path"}, {"detail", "Choose an image first"}}));
  EXPECT_EQ(answer["items"][3]["ok"], true);

  for (const Json& items : {Json::array(), Json(std::vector<Json>(101, item)), Json("x")}) {
    const Answer refused = service.post("/api/image/specs/batch", {{"items", items}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body["code"], "invalid_specs_batch");
  }
  EXPECT_EQ(service.post("/api/image/specs/batch", {{"items", Json(std::vector<Json>(100, item))}}).status, 200);
}

TEST(ReferenceThumbnail, ReusedUntilTheFileChanges) {
  Service service;
  const fs::path photo = service.approved("photo.jpg", [](const fs::path& p) {
    fixtures::JpegSpec spec;
    spec.width = 1200;
    spec.height = 700;
    spec.samples.resize(1200 * 700 * 3);
    for (std::size_t i = 0; i < spec.samples.size(); ++i) spec.samples[i] = static_cast<std::uint8_t>((i / 3) % 251);
    fixtures::write_jpeg(p, spec);
  });
  const Json first = service.post("/api/image/thumbnail", {{"path", photo.string()}}).body;
  ASSERT_TRUE(first.contains("preview_url")) << first.dump();
  EXPECT_EQ(first["source_path"], library::portable_path(photo));
  const fs::path thumbnail = service.proxied_file(first["preview_url"]);
  EXPECT_EQ(thumbnail.extension(), ".jpg");
  EXPECT_TRUE(thumbnail.filename().string().starts_with("reference_"));
  EXPECT_EQ(test::mode_of(thumbnail) & 0777, 0600u);
  const auto header = image_io::read_image_header(thumbnail);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 320);
  EXPECT_EQ(header->height, 320);
  const auto written = fs::last_write_time(thumbnail);

  const Json again = service.post("/api/image/thumbnail", {{"path", photo.string()}}).body;
  EXPECT_EQ(service.proxied_file(again["preview_url"]), thumbnail);
  EXPECT_EQ(fs::last_write_time(thumbnail), written);

  // An edited file (new size and time) gets a new thumbnail.
  fixtures::JpegSpec smaller;
  smaller.width = 400;
  smaller.height = 400;
  smaller.samples.assign(400 * 400 * 3, 128);
  fixtures::write_jpeg(photo, smaller);
  const Json renewed = service.post("/api/image/thumbnail", {{"path", photo.string()}}).body;
  EXPECT_NE(service.proxied_file(renewed["preview_url"]), thumbnail);
}

TEST(ReferenceThumbnail, TransparencyGivesWebPAndChecksComeFirst) {
  Service service;
  const fs::path palette = service.approved("keyed.png", [](const fs::path& p) {
    auto spec = png_of(50, 80, PNG_COLOR_TYPE_PALETTE);
    spec.transparency = {0, 128};
    fixtures::write_png(p, spec);
  });
  const Json answer = service.post("/api/image/thumbnail", {{"path", palette.string()}}).body;
  const fs::path thumbnail = service.proxied_file(answer["preview_url"]);
  EXPECT_EQ(thumbnail.extension(), ".webp");
  const auto header = image_io::read_image_header(thumbnail);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 320);
  EXPECT_TRUE(header->has_alpha);

  // The trust check comes before resolution: an unapproved missing file is
  // refused as unapproved.
  const Answer missing = service.post("/api/image/thumbnail", {{"path", (service.files / "none.png").string()}});
  EXPECT_EQ(missing.body["code"], "source_not_authorized");
  const fs::path text = service.approved("text.png", [](const fs::path& p) { test::spit(p, "plain text"); });
  const Answer bad = service.post("/api/image/thumbnail", {{"path", text.string()}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body["code"], "unsupported_media");
  EXPECT_EQ(bad.body["detail"], "This file could not be rendered as a reference thumbnail");
}

}  // namespace
}  // namespace tessary::server
