// The managed input preparation, delivery finishing and Image Expand source
// copy routes of the running service, over fixture operation bindings: which
// preparation each operation reaches, what each refuses, and the lossless
// records they keep.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "server/image_descriptors.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/image_fixtures.hpp"
#include "support/managed_resources.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server {
namespace managed_input_routes_test {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* PREPARE = "/api/kiv-account/managed/inputs/prepare";
constexpr const char* POSTPROCESS = "/api/kiv-account/managed/delivery/postprocess";
constexpr const char* SOURCE_COPY = "/api/image/expand-source-copy";

// Fills the raw bytes with a repeating pattern instead of a single colour, so a shifted, recoded
// or shortened copy shows up in a byte comparison. The pattern depends only on the size and depth,
// so a test can call this again with the same arguments to rebuild what it expects.
image_io::PixelArray flat_pixels(int width, int height, int bit_depth) {
  // PixelArray takes the height first, the reverse of this helper's own argument order.
  image_io::PixelArray pixels(height, width, bit_depth);
  // The pattern runs over bytes, not samples: byte 35 is 245 and byte 36 is 252 % 251 = 1. At 16
  // bits both halves of a sample therefore carry data, and the alpha bytes vary like the others.
  for (std::size_t i = 0; i < pixels.size_bytes(); ++i) pixels.data()[i] = static_cast<std::uint8_t>((i * 7) % 251);
  return pixels;
}

// Builds the identity a request carries for its operation. The id need not be among the fixture's
// bindings, and some cases rely on that.
Json operation(const std::string& id) { return Json{{"operation_id", id}, {"operation_schema_version", 1}}; }

// Runs one real service per test on loopback, with a resource folder that holds just the bindings
// chosen here. Tests post JSON to the routes and use state() to approve files or to find the
// folders the service writes to.
class ManagedInputRoutes : public ::testing::Test {
 protected:
  // The resource files are written first and the service is started second, because its options
  // point at that folder.
  ManagedInputRoutes() {
    // Each id is bound to the kind of input it takes. The two fal_minimax ids share one binding,
    // so what the tests see for them cannot come from a difference in their bindings.
    const Json operations = {
        {"keep_source_expand_v1", test::limited_binding("source_image_and_expand_settings")},
        {"plain_source_v1", test::limited_binding("prompt_source_and_priced_megapixels")},
        {"fal_minimax_h3_max_turbo_image_to_video_v3", test::limited_binding("prompt_and_expanded_video_settings")},
        {"fal_minimax_h9_image_to_video_v1", test::limited_binding("prompt_and_expanded_video_settings")},
        {"video_upscale_v1", test::limited_binding("source_video_and_upscale_settings")},
    };
    test::write_managed_resources(resources.path(), operations);
    service = std::make_unique<test::AppOnLoopback>(
        "managed-inputs", [this](AppOptions& options) { options.resource_root = resources.path(); });
  }

  AppState& state() { return service->app->state(); }
  // Writes a real PNG into the service's own temporary folder and approves its path, which is what
  // the routes ask of a local source. Tests that need an unapproved file build the path
  // themselves.
  fs::path approved_png(const std::string& name, int width, int height, int bit_depth = 8) {
    const fs::path path = service->dir.path() / name;
    image_io::write_png_atomic(image_io::CodecImage::view(flat_pixels(width, height, bit_depth)), path);
    state().source_trust->authorize({path});
    return path;
  }
  // Describes one PNG upload in the form the prepare route reads. Video uploads are spelled out in
  // their tests, since the content type here is fixed.
  Json upload(const std::string& field, const fs::path& path) {
    return Json{{"field_name", field}, {"source_path", path.string()}, {"content_type", "image/png"}};
  }
  // Checks a refusal by status, code and, when one is given, the exact detail. It uses EXPECT
  // throughout, so one failing row does not stop the rows after it, and the label tells which row
  // it was.
  void expect_refused(const test::JsonAnswer& answer, const std::string& code, const std::string& detail,
                      const std::string& label) {
    EXPECT_EQ(answer.status, 422) << label << " " << answer.body.dump();
    EXPECT_EQ(answer.body["code"], code) << label;
    // An empty detail means that only the status and code are pinned for this case.
    if (!detail.empty()) {
      EXPECT_EQ(answer.body["detail"], detail) << label;
    }
  }

  // Declared before the service so that it is destroyed after it: the folder must outlive the
  // service that was pointed at it.
  test::TempDir resources{"managed-inputs-resources"};
  std::unique_ptr<test::AppOnLoopback> service;
};

TEST_F(ManagedInputRoutes, EachOperationReachesItsPreparationAndItsRefusals) {
  const fs::path source = approved_png("source.png", 64, 48);
  const fs::path mask = approved_png("mask.png", 64, 48);
  const fs::path extra = approved_png("extra.png", 64, 48);
  // A file with a video's name but 4096 letters as its content. It is approved below, so the
  // refusal it gets has to come from what it holds and not from a missing approval.
  const fs::path garbage = service->dir.path() / "clip.mp4";
  test::spit(garbage, std::string(4096, 'v'));
  state().source_trust->authorize({garbage});
  const std::string unavailable = "managed_input_unavailable";
  struct Case {
    std::string label;
    Json body;
    std::string code;
    std::string detail;
  };
  // One valid, approved upload shared by many rows, so that the other keys of the body are what a
  // row is about.
  const Json one = Json::array({upload("source_image", source)});
  // The first two rows break the shape of the request and get managed_invalid_request. The rest
  // are well formed but do not fit their operation or their files, and get
  // managed_input_unavailable. Media bindings are refused even as an empty array: for these
  // operations the key itself must be absent.
  const std::vector<Case> cases = {
      {"a key more",
       {{"uploads", one}, {"prompt", "x"}},
       "managed_invalid_request",
       "The managed request shape is invalid."},
      {"no uploads", {{"operation", operation("plain_source_v1")}}, "managed_invalid_request", ""},
      {"profile with bindings",
       {{"uploads", one}, {"operation", operation("fal_ideogram_v3_edit_v1")}, {"media_bindings", Json::array()}},
       unavailable,
       "Media bindings do not match this operation."},
      {"settings without operation", {{"uploads", one}, {"creative_settings", Json::object()}}, unavailable, ""},
      {"reviewed with bindings",
       {{"uploads", one}, {"operation", operation("plain_source_v1")}, {"media_bindings", Json::array()}},
       unavailable,
       "Media bindings do not match this operation."},
      {"three inputs by default",
       {{"uploads", Json::array({upload("source_image", source), upload("mask", mask), upload("end_image", extra)})}},
       unavailable,
       ""},
      {"expanded v3",
       {{"uploads", Json::array()}, {"operation", operation("fal_minimax_h3_max_turbo_image_to_video_v3")}},
       unavailable,
       "Unsupported expanded video operation."},
      {"expanded other model",
       {{"uploads", Json::array()}, {"operation", operation("fal_minimax_h9_image_to_video_v1")}},
       unavailable,
       "Unsupported expanded video operation."},
      {"kept source missing",
       {{"uploads", Json::array({upload("mask", mask)})}, {"operation", operation("keep_source_expand_v1")}},
       unavailable,
       ""},
      {"unapproved file",
       {{"uploads", Json::array({upload("source_image", service->dir.path() / "nowhere.png")})}},
       unavailable,
       ""},
      {"video without a video", {{"uploads", one}, {"operation", operation("video_upscale_v1")}}, unavailable, ""},
      {"video that is no video",
       {{"uploads",
         Json::array(
             {{{"field_name", "source_video"}, {"source_path", garbage.string()}, {"content_type", "video/mp4"}}})},
        {"operation", operation("video_upscale_v1")}},
       unavailable,
       ""},
  };
  for (const auto& c : cases) expect_refused(service->post(PREPARE, c.body), c.code, c.detail, c.label);

  // The default preparation: one prepared copy, no delivery source.
  const auto prepared = service->post(PREPARE, {{"uploads", one}});
  // The body is read next, so a failure has to stop the test here.
  ASSERT_EQ(prepared.status, 200) << prepared.body.dump();
  EXPECT_FALSE(prepared.body.contains("delivery_source"));
  // The prepared copy is named after its own digest, so the answer alone is enough to find the
  // file in the cache folder.
  const std::string digest = prepared.body["uploads"][0]["prepared_sha256"].get<std::string>();
  EXPECT_TRUE(fs::exists(state().paths->cache / "provider-input-v1" / (digest + ".png")));
}

TEST_F(ManagedInputRoutes, AVideoUtilityCopiesItsApprovedVideoAsItIs) {
  const fs::path clip = service->dir.path() / "clip.mp4";
  test::write_mp4(clip);
  const Json uploads =
      Json::array({{{"field_name", "source_video"}, {"source_path", clip.string()}, {"content_type", "video/mp4"}}});
  // This is the same body that succeeds a few lines below. Only the approval in between differs,
  // so the refusal can be put down to that alone.
  expect_refused(service->post(PREPARE, {{"uploads", uploads}, {"operation", operation("video_upscale_v1")}}),
                 "managed_input_unavailable", "", "unapproved video");
  state().source_trust->authorize({clip});
  const auto prepared = service->post(PREPARE, {{"uploads", uploads}, {"operation", operation("video_upscale_v1")}});
  ASSERT_EQ(prepared.status, 200) << prepared.body.dump();
  const Json& entry = prepared.body["uploads"][0];
  EXPECT_EQ(entry["width"], 64);
  EXPECT_EQ(entry["height"], 48);
  // The digest is that of the whole file on disk, so a video that had been encoded again or had
  // its container rewritten would fail here.
  EXPECT_EQ(entry["prepared_sha256"], core::sha256_hex(test::slurp(clip)));
  // The answer leaves the local path blank instead of repeating the one that was sent.
  EXPECT_EQ(entry["source_path"], "");
}

TEST_F(ManagedInputRoutes, AnOperationThatKeepsItsSourceStoresItsExactPixels) {
  // A 16-bit source is the telling case: a copy passed through an 8-bit step would lose the low
  // half of each sample.
  const fs::path source = approved_png("deep.png", 48, 32, 16);
  const auto prepared = service->post(PREPARE, {{"uploads", Json::array({upload("source_image", source)})},
                                                {"operation", operation("keep_source_expand_v1")}});
  ASSERT_EQ(prepared.status, 200) << prepared.body.dump();
  const Json& kept = prepared.body["delivery_source"];
  EXPECT_EQ(kept["bit_depth"], 16);
  EXPECT_EQ(kept["name"], "managed-delivery-source");
  EXPECT_EQ(kept["lossless"], true);
  // Goes the way a later caller would: the descriptor from the answer is turned back into a
  // record, and the pixels are loaded through a store opened on the same images folder.
  const image_io::ImageResult record = image_from_descriptor(kept, *state().paths);
  image_io::ImageStore store(state().paths->images);
  const image_io::PixelArray stored = store.load(record);
  const image_io::PixelArray expected = flat_pixels(48, 32, 16);
  // Compares sizes first. 48 x 32 pixels of four 16-bit channels take 12288 bytes, so a copy
  // reduced to 8 bits, at 6144, stops here with a clear message.
  ASSERT_EQ(stored.size_bytes(), expected.size_bytes());
  // The strings are built with an explicit length because the pixel data contains zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.data()), stored.size_bytes()),
            std::string(reinterpret_cast<const char*>(expected.data()), expected.size_bytes()));
}

TEST_F(ManagedInputRoutes, ASourceCopyKeepsProportionsAndDepth) {
  // A 4:3 source large enough that exact halves and near misses are both easy to write down.
  const fs::path large = approved_png("large.png", 4000, 3000);
  struct Case {
    Json body;
    std::string detail;  // "" when it succeeds
  };
  const std::string proportions = "The reduced copy must preserve the source proportions without enlarging it.";
  const std::string size = "The reduced image size is invalid.";
  const std::string invalid = "The Image Expand source copy request is invalid.";
  const Json path = large.string();
  // Proportions are judged on exact products: 2000 x 3000 equals 4000 x 1500, while 1600 in place
  // of 1500 breaks the match. Keeping the full size is refused as well as enlarging, so a copy has
  // to be smaller. Sizes must be positive JSON integers, which rules out true, 2000.0 and "2000".
  // A request names its source by either path or result, so both together and neither are invalid.
  const std::vector<Case> cases = {
      {{{"path", path}, {"width", 2000}, {"height", 1500}}, ""},
      {{{"path", path}, {"width", 2000}, {"height", 1600}}, proportions},
      {{{"path", path}, {"width", 4000}, {"height", 3000}}, proportions},
      {{{"path", path}, {"width", 8000}, {"height", 6000}}, proportions},
      {{{"path", path}, {"width", true}, {"height", 1500}}, size},
      {{{"path", path}, {"width", 2000.0}, {"height", 1500}}, size},
      {{{"path", path}, {"width", 0}, {"height", 1500}}, size},
      {{{"path", path}, {"width", "2000"}, {"height", 1500}}, size},
      {{{"path", path}, {"result", Json::object()}, {"width", 2000}, {"height", 1500}}, invalid},
      {{{"path", 7}, {"width", 2000}, {"height", 1500}}, invalid},
      {{{"width", 2000}, {"height", 1500}}, invalid},
      {{{"path", (service->dir.path() / "other.png").string()}, {"width", 2}, {"height", 1}},
       "The Image Expand source is not approved on this computer."},
  };
  for (const auto& c : cases) {
    const auto answer = service->post(SOURCE_COPY, c.body);
    if (c.detail.empty()) {
      // Stops the test on failure, since the checks below read fields that a refusal does not
      // have.
      ASSERT_EQ(answer.status, 200) << answer.body.dump();
      EXPECT_EQ(answer.body["original_width"], 4000);
      EXPECT_EQ(answer.body["original_height"], 3000);
      EXPECT_EQ(answer.body["result"]["width"], 2000);
      EXPECT_EQ(answer.body["result"]["height"], 1500);
      EXPECT_EQ(answer.body["result"]["name"], "image-expand-source-copy");
    } else {
      expect_refused(answer, "managed_input_unavailable", c.detail, c.body.dump());
    }
  }
  // A stored 16-bit record stays 16-bit, with its profile.
  image_io::ImageStore store(state().paths->images);
  // Stored straight through the store with a colour profile. The request below names it by
  // descriptor, and no approval call is made for it.
  const image_io::ImageResult deep =
      store.persist(flat_pixels(60, 40, 16), image_io::PersistOptions{.icc = fixtures::icc_profile(), .name = "deep"});
  // 60 x 40 to 30 x 20 halves both sides, so the proportions rule is met.
  const auto copy = service->post(SOURCE_COPY, {{"result", image_descriptor(deep)}, {"width", 30}, {"height", 20}});
  ASSERT_EQ(copy.status, 200) << copy.body.dump();
  EXPECT_EQ(copy.body["result"]["bit_depth"], 16);
  const image_io::ImageResult reduced = image_from_descriptor(copy.body["result"], *state().paths);
  // Read back from the reduced record and not the original, which shows that the profile was
  // carried over to the new image.
  EXPECT_EQ(store.load_icc(reduced), fixtures::icc_profile());
}

TEST_F(ManagedInputRoutes, FinishingReadsOnlyTheUnchangedDownloadInTheManagedFolder) {
  // Downloads are looked for in this folder below the images folder. The test creates it because
  // no real download has run.
  const fs::path managed = state().paths->images / "managed";
  fs::create_directories(managed);
  const fs::path downloaded = managed / "managed-1f8fad5b-d9cb-469f-a165-70867728950e.png";
  image_io::write_png_atomic(image_io::CodecImage::view(flat_pixels(32, 32, 8)), downloaded);
  // Taken over the encoded file, not the decoded pixels, because the route compares the download
  // as it lies on disk.
  const std::string digest = core::sha256_hex(test::slurp(downloaded));
  // An exact copy, so the digest still matches and only its place is wrong.
  const fs::path outside = service->dir.path() / "outside.png";
  fs::copy_file(downloaded, outside);
  // The link lies in the right folder and leads to the right bytes, but its target is outside.
  const fs::path link = managed / "link.png";
  fs::create_symlink(outside, link);
  image_io::ImageStore store(state().paths->images);
  const Json source = image_descriptor(store.persist(flat_pixels(16, 16, 8), {.name = "s"}));
  // Builds a complete request around the one part a row wants to vary. The operation defaults to a
  // known one, and the delivery context stays empty because these requests are refused anyway.
  const auto body = [&](const Json& result, const Json& op = operation("fal_bria_expand_v1")) {
    return Json{{"result", result}, {"operation", op}, {"source_result", source}, {"delivery_context", Json::object()}};
  };
  const std::string changed = "The managed provider result changed before local delivery.";
  const std::string invalid = "The managed provider result is invalid.";
  struct Case {
    Json body;
    std::string detail;
  };
  // The digest must match in lower case, so the upper-case form of the right value is refused too.
  // The path with two ".." steps begins with the managed folder as text, so comparing prefixes
  // alone would let it through. An additional key inside the result makes it invalid, and an
  // operation without its schema version is refused on its own account.
  const std::vector<Case> cases = {
      {body({{"path", outside.string()}, {"content_sha256", digest}}), changed},
      {body({{"path", downloaded.string()}, {"content_sha256", std::string(64, 'a')}}), changed},
      {body({{"path", downloaded.string()}, {"content_sha256", core::ascii_upper(digest)}}), changed},
      {body({{"path", (managed / ".." / ".." / "outside.png").string()}, {"content_sha256", digest}}), changed},
      {body({{"path", link.string()}, {"content_sha256", digest}}), invalid},
      {body({{"path", downloaded.string()}, {"content_sha256", digest}, {"size", 1}}), invalid},
      {body({{"path", downloaded.string()}, {"content_sha256", digest}}, {{"operation_id", "fal_bria_expand_v1"}}),
       "The managed delivery operation is invalid."},
      {body({{"path", downloaded.string()}, {"content_sha256", digest}}, operation("fal_other_v1")), ""},
  };
  for (const auto& c : cases) {
    const auto answer = service->post(POSTPROCESS, c.body);
    EXPECT_EQ(answer.status, 422) << c.body.dump() << " " << answer.body.dump();
    // All rows share one code, so it is the detail that tells a changed file from a malformed
    // result.
    EXPECT_EQ(answer.body["code"], "managed_delivery_invalid") << c.body.dump();
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.body["detail"], c.detail) << c.body.dump();
    }
  }
  // An unknown key at the top level counts as a malformed request and gets a different code from
  // the unknown key inside the result above.
  Json extra = body({{"path", downloaded.string()}, {"content_sha256", digest}});
  extra["note"] = "x";
  expect_refused(service->post(POSTPROCESS, extra), "managed_invalid_request", "The managed request shape is invalid.",
                 "a key more");
}

TEST_F(ManagedInputRoutes, ImageExpandAndSegmentationFinishThroughTheRoute) {
  const fs::path managed = state().paths->images / "managed";
  fs::create_directories(managed);
  // Plays the part of a finished download: it writes the PNG into the managed folder and returns
  // the path with the digest of the written bytes, the pair the route verifies.
  const auto downloaded = [&](const std::string& name, int width, int height) {
    const fs::path path = managed / name;
    image_io::write_png_atomic(image_io::CodecImage::view(flat_pixels(width, height, 8)), path);
    return Json{{"path", path.string()}, {"content_sha256", core::sha256_hex(test::slurp(path))}};
  };
  image_io::ImageStore store(state().paths->images);
  image_io::PixelArray source_pixels(16, 16, 8);
  // Every fourth byte is alpha, so this is an opaque picture with all colour bytes at 200. It
  // differs from the patterned download, which lets the check below tell the two apart.
  for (std::size_t i = 0; i < source_pixels.size_bytes(); ++i) source_pixels.data()[i] = (i % 4 == 3) ? 255 : 200;
  const image_io::ImageResult source = store.persist(source_pixels, {.has_alpha = false, .name = "source"});

  // The download fills the 64 x 48 canvas, and the context places the 16 x 16 source at left 8,
  // top 4. It should then cover columns 8 to 23 and rows 4 to 19.
  const auto expanded = service->post(
      POSTPROCESS,
      {{"result", downloaded("managed-expand.png", 64, 48)},
       {"operation", operation("fal_bria_expand_v1")},
       {"source_result", image_descriptor(source)},
       {"delivery_context",
        {{"kind", "image_expand"}, {"canvas_width", 64}, {"canvas_height", 48}, {"left", 8}, {"top", 4}}}});
  ASSERT_EQ(expanded.status, 200) << expanded.body.dump();
  EXPECT_EQ(expanded.body["content_type"], "image/png");
  EXPECT_EQ(expanded.body["result"]["width"], 64);
  EXPECT_EQ(expanded.body["result"]["height"], 48);
  const image_io::PixelArray canvas = store.load(image_from_descriptor(expanded.body["result"], *state().paths));
  // Compares row by row: source row 15 lies in canvas row 19, from byte 8 * 4 = 32 on, for 16 * 4
  // = 64 bytes. Exact equality up to the border means that the original pixels replace the
  // provider's without any blending at the edge.
  for (int y = 0; y < 16; ++y) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(canvas.row(y + 4) + 8 * 4), 16 * 4),
              std::string(reinterpret_cast<const char*>(source_pixels.row(y)), 16 * 4))
        << y;
  }

  // The mask has the source's own size, and feathering is off. Transparency is asked for without
  // applying the mask, so the result is expected to be a cut-out of the source.
  const auto segmented = service->post(POSTPROCESS, {{"result", downloaded("managed-mask.png", 16, 16)},
                                                     {"operation", operation("fal_sam3_mask_v1")},
                                                     {"source_result", image_descriptor(source)},
                                                     {"delivery_context",
                                                      {{"kind", "sam3"},
                                                       {"output_format", "png"},
                                                       {"feather", 0},
                                                       {"apply_mask", false},
                                                       {"convert_to_transparency", true},
                                                       {"invert_transparency", false}}}});
  ASSERT_EQ(segmented.status, 200) << segmented.body.dump();
  EXPECT_EQ(segmented.body["content_type"], "image/png");
  // The source was stored with has_alpha false, so the transparency reported here comes from the
  // finishing step.
  EXPECT_EQ(segmented.body["result"]["has_alpha"], true);
  EXPECT_EQ(segmented.body["result"]["width"], 16);
}

}  // namespace managed_input_routes_test
}  // namespace tessary::server
