// The tool previews on the real service in its packaged security: every
// file a preview reads must be approved first (the face crop asks for no
// model before), each refusal's text, stored pixel records of the wrong
// layout, the pixels of the mask shape and the automatic subject (kept
// across a restart), the composite's working scale and its alignment cache
// (a rewritten mask is aligned again), palettes and the starter presets.
#include "server/routes/tool_preview_routes.hpp"

#include <atomic>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image_io/bounded_png.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/pixel_convert.hpp"
#include "models/local_image_models.hpp"
#include "server/app_state.hpp"
#include "server/preview_proxy.hpp"
#include "server/restore_alignment_cache.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/storage_locations.hpp"
#include "support/alignment_fixtures.hpp"
#include "support/route_table.hpp"
#include "support/test_support.hpp"

namespace tessary::server::tool_preview_routes_test {
namespace fs = std::filesystem;
using core::Json;

// Posts preview requests to a running service and checks status, error code, text and returned
// pixels, with a few direct tests of the helpers behind the composite preview. The fixture starts
// the service over a temporary data folder; approved writes a picture and authorizes its path,
// while stranger leaves out the approval. A successful preview answers with a proxy address, which
// proxied turns back into pixels for comparison. The face model stub and the alignment cache are
// read directly, because an answer alone does not show whether a model was asked for or an
// alignment reused.
void write_image(const fs::path& path, const cv::Mat& pixels) {
  fs::create_directories(path.parent_path());
  // The size limit is the largest 64-bit value, so no fixture picture can run into it and the
  // encoded bytes can be taken at once.
  test::spit(path, *image_io::bounded_png(pixels, std::numeric_limits<std::uint64_t>::max()).bytes);
}

// A numpy array file: `descr`, `fortran`, `shape` as written in its header,
// followed by `data`.
void write_npy(const fs::path& path, const std::string& descr, bool fortran, const std::string& shape,
               const std::string& data) {
  // Descriptor, order and shape are written as given and never compared with the data, so a test
  // can build a file whose header does not match its content.
  std::string header =
      "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  // The padding counts the 10 bytes before the header and this newline. For "|u1" with shape (2,
  // 2, 4) the text has 62 characters and gets 55 spaces; with the newline that is 118, and 10 +
  // 118 = 128, a multiple of 64.
  header += '\n';
  std::string bytes = "\x93NUMPY";
  // The version bytes 1 and 0 are appended as single characters, since a zero byte inside a plain
  // string literal would end the text there.
  bytes += '\x01';
  bytes += '\x00';
  // The header length takes two bytes, low byte first: 118 is written as 0x76 and then 0x00.
  bytes += static_cast<char>(header.size() & 0xFF);
  bytes += static_cast<char>(header.size() >> 8);
  fs::create_directories(path.parent_path());
  test::spit(path, bytes + header + data);
}

// The face model as the previews ask for it: counted, and a file that holds
// no network (detection then finds nothing in an image too thin for faces).
class CountingFaceModel final : public models::UnavailableLocalImageModels {
 public:
  explicit CountingFaceModel(fs::path model) : model_(std::move(model)) {}
  // Atomic because the service may handle requests on threads other than the test's, and mutable
  // because the hook that counts is const.
  mutable std::atomic<int> asked{0};

 protected:
  // Counts first and then returns the path without looking at the file, so tests may create the
  // file later or not at all.
  fs::path face_model_impl(const models::CancellationCheck&) const override {
    ++asked;
    return model_;
  }

 private:
  fs::path model_;
};

class ToolPreviews : public ::testing::Test {
 protected:
  // Declaration order matters: the folder and the model must exist before the service is started
  // from them. Destruction runs the other way, so the service is gone before its folder is
  // removed.
  test::TempDir files{"preview-files"};
  std::shared_ptr<CountingFaceModel> face = std::make_shared<CountingFaceModel>(files / "face.onnx");
  std::unique_ptr<test::PackagedAppOnLoopback> service = start(files / "data");

  // Used for the first start and for a restart over the same data folder. The service shares the
  // fixture's face model, so the count carries on across a restart.
  std::unique_ptr<test::PackagedAppOnLoopback> start(const fs::path& data_root) {
    return std::make_unique<test::PackagedAppOnLoopback>("tool-previews", [this, data_root](AppOptions& options) {
      options.data_root = data_root;
      options.local_models = face;
    });
  }
  // Goes through the current service on each call; a reference kept from before a restart would
  // point into a destroyed application.
  AppState& state() const { return service->app->state(); }
  fs::path approved(const std::string& name, const cv::Mat& pixels) {
    const fs::path path = files / "approved" / name;
    write_image(path, pixels);
    // The approval is given to the path. A test may later write other pixels to the same place and
    // use the file without approving it again.
    state().source_trust->authorize({path});
    return path;
  }
  // Writes the file just as approved does but gives no approval, so a refusal can be traced to
  // that difference alone.
  fs::path stranger(const std::string& name, const cv::Mat& pixels) {
    const fs::path path = files / "strangers" / name;
    write_image(path, pixels);
    return path;
  }
  // The pixels behind a proxy address, as 8-bit BGRA.
  cv::Mat proxied(const std::string& url) const {
    // Everything after the prefix is the key under which the proxy store finds the file. A wrong
    // prefix is reported here, but the function still goes on.
    EXPECT_TRUE(url.starts_with(PROXY_URL_PREFIX)) << url;
    const fs::path file = state().proxies->get(url.substr(PROXY_URL_PREFIX.size()));
    const image_io::DecodedSource decoded = image_io::read_source(file);
    // The view refers to the pixels of decoded, which end with this function, so the caller needs
    // a copy of its own.
    return image_io::mat_view(decoded.pixels).clone();
  }
};

cv::Mat flat(cv::Size size, cv::Scalar colour) { return cv::Mat(size, CV_8UC3, colour); }

TEST_F(ToolPreviews, EveryPreviewRefusesAFileTheTrustStoreDoesNotApprove) {
  // Both files are readable pictures of the same size, so neither decoding nor dimensions can
  // explain a refusal. Each row of the table holds one unapproved path, with approved files for
  // the other images it names.
  const fs::path good = approved("good.png", ::fixtures::textured_scene({96, 72}, 3));
  const fs::path bad = stranger("bad.png", ::fixtures::textured_scene({96, 72}, 4));
  const std::string refused = "This image source is not approved on this computer";
  const auto with = [](Json body) { return core::to_compact_json(body); };
  const std::string g = good.string();
  const std::string b = bad.string();
  test::run_route_table(
      *service,
      {
          {"face crop", {"POST", "/api/crop/face", with({{"image", b}})}, 422, "source_not_authorized", refused},
          {"skin band",
           {"POST", "/api/skin/reference-band", with({{"path", b}})},
           422,
           "source_not_authorized",
           refused},
          {"features: wide",
           {"POST", "/api/restore/feature-preview", with({{"image", g}, {"stitching", b}})},
           422,
           "source_not_authorized",
           refused},
          {"features: align mask",
           {"POST", "/api/restore/feature-preview", with({{"image", g}, {"stitching", g}, {"align_mask_path", b}})},
           422,
           "source_not_authorized",
           refused},
          {"subject",
           {"POST", "/api/restore/auto-subject", with({{"image", b}})},
           422,
           "source_not_authorized",
           refused},
          {"subject: existing mask",
           {"POST", "/api/restore/auto-subject", with({{"image", g}, {"existing_mask_path", b}})},
           422,
           "source_not_authorized",
           refused},
          {"mask shape: mask",
           {"POST", "/api/restore/mask-shape-preview", with({{"mask", b}, {"image", g}})},
           422,
           "source_not_authorized",
           refused},
          {"mask shape: image",
           {"POST", "/api/restore/mask-shape-preview", with({{"image", b}})},
           422,
           "source_not_authorized",
           refused},
          {"composite: image",
           {"POST", "/api/restore/composite-preview",
            with({{"image", b}, {"stitching", g}, {"params", Json::object()}})},
           422,
           "source_not_authorized",
           refused},
          {"composite: a mask inside params",
           {"POST", "/api/restore/composite-preview",
            with({{"image", g}, {"stitching", g}, {"params", {{"manual_mask_path", b}}}})},
           422,
           "source_not_authorized",
           refused},
          {"warp zone: a mask inside params",
           {"POST", "/api/restore/warp-zone",
            with({{"image", g}, {"stitching", g}, {"params", {{"warp_mask_path", b}}}})},
           422,
           "source_not_authorized",
           refused},
          {"palette",
           {"POST", "/api/palette/extract", with({{"path", b}})},
           422,
           "source_not_authorized",
           "The connected Image Grab source is not authorized"},
      });
  // The first row asked for a face crop, so a count of zero shows that the refusal came before the
  // model was requested.
  EXPECT_EQ(face->asked, 0);
  test::expect_guarded(*service,
                       {{"POST", "/api/restore/composite-preview", "{}"}, {"GET", "/api/palette/starter-presets"}});
}

TEST_F(ToolPreviews, MissingInputsAnswerEachRoutesOwnText) {
  // An approved picture lets a row get past the source check, so that the answer comes from the
  // input that is absent or malformed.
  const std::string g = approved("good.png", flat({8, 8}, {10, 20, 30})).string();
  const auto with = [](Json body) { return core::to_compact_json(body); };
  // Rows that end with the code leave the text open. A blank path counts as no path, and numbers
  // given as text are refused even when they look like numbers, as with "4" for feather_px.
  test::run_route_table(
      *service, {
                    {"face",
                     {"POST", "/api/crop/face", "{}"},
                     422,
                     "crop_source_missing",
                     "Connect and load an image before detecting a face"},
                    {"face blank", {"POST", "/api/crop/face", R"({"image":" "})"}, 422, "crop_source_missing"},
                    {"skin",
                     {"POST", "/api/skin/reference-band", "{}"},
                     422,
                     "invalid_reference",
                     "Choose a skin reference first"},
                    {"features",
                     {"POST", "/api/restore/feature-preview", with({{"image", g}})},
                     422,
                     "invalid_restore_preview",
                     "Load both Stitch Restore images first"},
                    {"subject",
                     {"POST", "/api/restore/auto-subject", "{}"},
                     422,
                     "invalid_restore_mask",
                     "Load the clean source first"},
                    {"mask shape",
                     {"POST", "/api/restore/mask-shape-preview", R"({"mask":"","image":""})"},
                     422,
                     "invalid_restore_mask",
                     "Load an image before previewing its edge controls"},
                    {"composite without params",
                     {"POST", "/api/restore/composite-preview", with({{"image", g}, {"stitching", g}})},
                     422,
                     "invalid_composite_preview",
                     "Load both Stitch Restore images before previewing the composite"},
                    {"composite with params []",
                     {"POST", "/api/restore/composite-preview",
                      with({{"image", g}, {"stitching", g}, {"params", Json::array()}})},
                     422,
                     "invalid_composite_preview"},
                    {"warp zone",
                     {"POST", "/api/restore/warp-zone", with({{"stitching", g}})},
                     422,
                     "invalid_warp_zone",
                     "Load both Stitch Restore images first"},
                    {"palette",
                     {"POST", "/api/palette/extract", "{}"},
                     422,
                     "palette_source_required",
                     "Connect an Image Grab source first"},
                    {"palette: bad count",
                     {"POST", "/api/palette/extract", with({{"path", g}, {"count", "x"}})},
                     422,
                     "palette_extract_failed"},
                    {"subject: bad feather",
                     {"POST", "/api/restore/auto-subject", with({{"image", g}, {"feather_px", "4"}})},
                     422,
                     "restore_mask_failed"},
                    {"features: bad count",
                     {"POST", "/api/restore/feature-preview", with({{"image", g}, {"stitching", g}, {"count", "x"}})},
                     422,
                     "restore_preview_failed"},
                });
}

TEST_F(ToolPreviews, TheFaceCropReadsItsSourceBeforeAskingForTheModel) {
  // One pixel wide and 40 high: it decodes like any picture but has no room for a face.
  const fs::path thin = approved("thin.png", flat({1, 40}, {90, 120, 200}));
  // The records below lie in the service's own image folder and are never approved by the test,
  // yet they get as far as the layout check.
  const fs::path images = state().paths->images;
  const std::string layout = "Stored image has an invalid pixel layout";
  struct Case {
    std::string name;
    Json body;
    std::string code;
    std::string detail;
  };
  // In the first three records the data fits the header, 2 * 2 * 4 floats being 64 bytes, so each
  // is wrong in one respect only: the element type, the channel count or the memory order.
  write_npy(images / "float.npy", "<f4", false, "(2, 2, 4)", std::string(64, '\0'));
  write_npy(images / "three.npy", "|u1", false, "(2, 2, 3)", std::string(12, '\0'));
  write_npy(images / "fortran.npy", "|u1", true, "(2, 2, 4)", std::string(16, '\0'));
  // The header promises 4 * 4 * 4 = 64 bytes but only 16 follow. A reader that trusted the shape
  // would run past the end of the data.
  write_npy(images / "lying.npy", "|u1", false, "(4, 4, 4)", std::string(16, '\0'));
  const std::vector<Case> cases = {
      {"margin as text", {{"image", thin}, {"margin", "x"}}, "face_detection_failed", "margin must be a number"},
      {"margin nan as text", {{"image", thin}, {"margin", "nan"}}, "face_detection_failed", "margin must be a number"},
      {"float record", {{"image", images / "float.npy"}}, "face_detection_failed", layout},
      {"three channels", {{"image", images / "three.npy"}}, "face_detection_failed", layout},
      {"Fortran order", {{"image", images / "fortran.npy"}}, "face_detection_failed", layout},
      {"a lying shape", {{"image", images / "lying.npy"}}, "face_detection_failed", layout},
      {"missing file", {{"image", images / "absent.png"}}, "source_not_authorized", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = service->post("/api/crop/face", c.body);
    EXPECT_EQ(answer.status, 422) << answer.body.dump();
    EXPECT_EQ(answer.body.value("code", ""), c.code);
    // An empty detail in the table means that only the status and the code are compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.body.value("detail", ""), c.detail);
    }
  }
  // None of the seven requests, bad margins included, got as far as asking for the model.
  EXPECT_EQ(face->asked, 0);
  // A source that reads is looked at with the model; this one has no face.
  test::spit(files / "face.onnx", "not a network");
  // Zero, ten and null are all accepted as margins, so the answer is now about the face and no
  // longer about the input.
  for (const Json& margin : {Json(0), Json(10), Json(nullptr)}) {
    const auto none = service->post("/api/crop/face", {{"image", thin}, {"margin", margin}});
    EXPECT_EQ(none.status, 422);
    EXPECT_EQ(none.body.value("code", ""), "face_not_found");
    EXPECT_EQ(none.body.value("detail", ""), "No face was detected. Keep the current rectangle or crop it manually.");
  }
  // One question per request: the model's path is asked for anew each time and not remembered from
  // the first.
  EXPECT_EQ(face->asked, 3);
}

TEST(ToolPreviewsWithoutModels, TheFaceCropSaysTheModelIsMissing) {
  test::TempDir files{"preview-no-model"};
  // Started without options, so the service keeps its own default for local models instead of the
  // counting stub.
  test::PackagedAppOnLoopback service("tool-previews-no-model");
  const fs::path image = service.app->state().paths->images / "stored.npy";
  // A record with the right layout, 2 * 2 * 4 = 16 bytes. It reads without error, which leaves the
  // absent model as the cause of the failure.
  write_npy(image, "|u1", false, "(2, 2, 4)", std::string(16, '\x7f'));
  const auto answer = service.post("/api/crop/face", {{"image", image}});
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body.value("code", ""), "face_detection_failed");
  EXPECT_EQ(answer.body.value("detail", ""), "The local face model is not available in this build.");
}

TEST_F(ToolPreviews, TheMaskShapeIsALightGreyWhoseOpacityIsTheMask) {
  const fs::path image = approved("image.png", ::fixtures::textured_scene({64, 48}, 5));
  cv::Mat painted = cv::Mat::zeros(48, 64, CV_8UC1);
  // White in the left 32 columns and black in the right 32, so one preview shows both the painted
  // and the unpainted case.
  painted(cv::Rect(0, 0, 32, 48)).setTo(255);
  const fs::path mask = approved("mask.png", painted);

  const auto whole = service->post("/api/restore/mask-shape-preview", {{"image", image}});
  ASSERT_EQ(whole.status, 200) << whole.body.dump();
  const cv::Mat preview = proxied(whole.body["preview_url"]);
  ASSERT_EQ(preview.size(), cv::Size(64, 48));
  std::vector<cv::Mat> channels;
  cv::split(preview, channels);
  // Counting the pixels that differ and expecting none checks the whole plane at once. Without a
  // mask the opacity is 190 everywhere.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(cv::countNonZero(channels[c] != 246), 0);
  EXPECT_EQ(cv::countNonZero(channels[3] != 190), 0);

  const auto shaped = service->post("/api/restore/mask-shape-preview", {{"mask", mask}, {"image", image}});
  ASSERT_EQ(shaped.status, 200) << shaped.body.dump();
  const cv::Mat half = proxied(shaped.body["preview_url"]);
  // at takes the row first. Columns 4 and 60 both lie 28 columns from the painted edge at 32, so
  // softening close to that edge does not touch them.
  EXPECT_EQ(half.at<cv::Vec4b>(24, 4), cv::Vec4b(246, 246, 246, 190));
  EXPECT_EQ(half.at<cv::Vec4b>(24, 60)[3], 0);
  EXPECT_NE(shaped.body["preview_url"], whole.body["preview_url"]);
}

TEST_F(ToolPreviews, TheAutomaticSubjectMaskIsKeptInTheUploadsAcrossARestart) {
  // A warm disc on a cool, noisy ground.
  cv::Mat picture(240, 300, CV_8UC3);
  // The seed fixes the noise. The ground stays strongest in blue and the disc is strongest in red,
  // which gives the automatic selection a clear contrast to work with.
  cv::RNG(17).fill(picture, cv::RNG::UNIFORM, cv::Scalar(120, 60, 20), cv::Scalar(180, 100, 60));
  cv::circle(picture, {150, 120}, 80, cv::Scalar(40, 120, 230), cv::FILLED);
  const fs::path image = approved("subject.png", picture);
  const auto subject = service->post("/api/restore/auto-subject", {{"image", image}, {"feather_px", -3}});
  ASSERT_EQ(subject.status, 200) << subject.body.dump();
  const fs::path mask = subject.body["path"].get<std::string>();
  // Both sides are made canonical first, because a temporary folder reached through a link would
  // otherwise seem to lie outside the uploads.
  EXPECT_TRUE(core::is_path_within(fs::canonical(mask), fs::canonical(state().paths->uploads))) << mask;
  const image_io::DecodedSource stored = image_io::read_source(mask);
  EXPECT_EQ(stored.pixels.width(), 300);
  EXPECT_EQ(stored.pixels.height(), 240);
  EXPECT_FALSE(stored.had_alpha);
  // Grey: the three colour channels agree everywhere.
  const cv::Mat bgra = image_io::mat_view(stored.pixels);
  std::vector<cv::Mat> channels;
  cv::split(bgra, channels);
  EXPECT_EQ(cv::countNonZero(channels[0] != channels[2]), 0);
  double lowest = 0, highest = 0;
  cv::minMaxLoc(channels[0], &lowest, &highest);
  // A mask of one single value would mark everything or nothing; two different extremes show that
  // it separates some part of the picture.
  EXPECT_LT(lowest, highest);

  // No feather and a negative one are the same mask; a feather is another.
  const auto unfeathered = service->post("/api/restore/auto-subject", {{"image", image}, {"feather_px", 0}});
  // Equal paths mean that the negative feather was treated as 0 and that the same request leads to
  // the same file.
  EXPECT_EQ(unfeathered.body["path"], subject.body["path"]);
  const auto feathered = service->post("/api/restore/auto-subject", {{"image", image}, {"feather_px", 4}});
  ASSERT_EQ(feathered.status, 200);
  EXPECT_NE(feathered.body["path"], subject.body["path"]);

  // A restart empties the work folder; the mask a workflow names stays.
  const fs::path data = state().paths->root;
  // The old service has to end before the new one opens the same data folder. Assigning directly
  // would build the second while the first was still running.
  service.reset();
  service = start(data);
  EXPECT_TRUE(fs::is_regular_file(mask));
  // The test never authorized this path itself, and state() now belongs to the new service, so the
  // mask's approval does not depend on the old one still running.
  EXPECT_TRUE(state().source_trust->is_authorized(mask, *state().paths, state().config_store->load()));
}

TEST(CompositeWorkingParams, DistancesScaleKeepingTheirType) {
  // Whole distances stay whole: 10 * 0.3 gives 3, and -7 * 0.3 = -2.1 gives -2. The fraction 5.5
  // stays a fraction, while the boolean and the ratio are not lengths and keep their values.
  const Json scaled = composite_working_params(
      {{"erode", 10}, {"feather", 5.5}, {"warp_distance", true}, {"ratio", 0.8}, {"anchor_max_shift", -7}}, 0.3);
  EXPECT_EQ(
      scaled,
      (Json{{"erode", 3}, {"feather", 5.5 * 0.3}, {"warp_distance", true}, {"ratio", 0.8}, {"anchor_max_shift", -2}}));
  // The JSON comparison above treats 3 and 3.0 as equal, so the integer type needs a check of its
  // own.
  EXPECT_TRUE(scaled["erode"].is_number_integer());
}

TEST(FeaturePairIndices, SpreadEvenlyRoundingHalvesToEven) {
  struct Case {
    std::int64_t inliers;
    std::int64_t count;
    std::vector<std::int64_t> expected;
  };
  // Index i lies at i * (inliers - 1) / (count - 1). For 6 inliers and 5 picks that is 0, 1.25,
  // 2.5, 3.75 and 5. With fewer inliers than picks, each index appears once and none is repeated.
  const std::vector<Case> cases = {
      {100, 12, {0, 9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99}},
      {6, 5, {0, 1, 2, 4, 5}},  // 2.5 rounds to 2, 3.75 to 4
      {3, 12, {0, 1, 2}},
      {0, 12, {}},
      {5, 3, {0, 1, 3, 4}},  // the count is at least 4
  };
  for (const Case& c : cases) EXPECT_EQ(feature_pair_indices(c.inliers, c.count), c.expected) << c.inliers;
  // A request for 100 picks is cut to 40, and the spread still ends on the last inlier, index 99.
  const auto forty = feature_pair_indices(100, 100);
  ASSERT_EQ(forty.size(), 40U);
  EXPECT_EQ(forty.back(), 99);
}

TEST(RestoreAlignmentCacheTest, ANinthAlignmentDropsTheFirstInserted) {
  RestoreAlignmentCache cache;
  imaging::RestoreInfo info;
  info.matrix = cv::Matx33d::eye();
  // Eight entries fill the cache exactly without dropping one, so the next new key has to push
  // something out.
  for (int i = 0; i < 8; ++i) cache.store("k" + std::to_string(i), info);
  // Storing an existing key keeps its place.
  info.matrix(0, 2) = 5.0;
  cache.store("k0", info);
  // The second store replaced the value under k0. Neither that nor this lookup protects the entry,
  // since age is counted from the first insertion.
  EXPECT_EQ(cache.find("k0")->matrix(0, 2), 5.0);
  cache.store("k8", info);
  // A key that has been dropped is reported as a null pointer, so callers must test the result
  // before they use it.
  EXPECT_EQ(cache.find("k0"), nullptr);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"}));
}

TEST_F(ToolPreviews, TheCompositeWorksAtTwelveHundredPixelsAndReusesItsAlignment) {
  // A 4000 x 3000 clean view of a 2000 x 1000 scene.
  const cv::Matx33d truth = ::fixtures::similarity(0.4, 0.0, {4000, 3000}, {1000, 500});
  const ::fixtures::ViewPair pair = ::fixtures::view_pair({2000, 1000}, 11, truth, {4000, 3000});
  const fs::path clean = approved("clean.png", pair.clean);
  const fs::path wide = approved("wide.png", pair.wide);
  // The longest side, 4000, is brought down to 1200, a factor of 0.3. The wide image of 2000 x
  // 1000 therefore becomes 600 x 300, and the distances in params shrink with it.
  const Json request{{"image", clean}, {"stitching", wide}, {"params", {{"erode", 10}, {"feather", 31}}}};
  const auto first = service->post("/api/restore/composite-preview", request);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_GT(first.body["match_count"].get<std::int64_t>(), 0);
  // The wide image was worked at 600 x 300.
  EXPECT_EQ(proxied(first.body["preview_url"]).size(), cv::Size(600, 300));
  auto& cache = *state().restore_preview_alignment_cache;
  // A copy of the key list, so that it can be compared with the cache after the next request.
  const auto keys = cache.keys();
  ASSERT_EQ(keys.size(), 1U);

  // Another composite setting keeps the alignment.
  Json softer = request;
  // Feather shapes only the blend, not the position of one image over the other, so it must not
  // lead to a new cache entry.
  softer["params"]["feather"] = 61;
  ASSERT_EQ(service->post("/api/restore/composite-preview", softer).status, 200);
  EXPECT_EQ(cache.keys(), keys);
}

TEST_F(ToolPreviews, AnAlignmentMaskRewrittenInPlaceIsAlignedAgain) {
  const cv::Matx33d truth = ::fixtures::similarity(0.8, 3.0, {320, 240}, {200, 150});
  const ::fixtures::ViewPair pair = ::fixtures::view_pair({400, 300}, 12, truth, {320, 240});
  const fs::path clean = approved("clean.png", pair.clean);
  const fs::path wide = approved("wide.png", pair.wide);
  // A full white mask of the clean image's size, 320 x 240, written as 240 rows by 320 columns.
  const fs::path mask = approved("align.png", cv::Mat(240, 320, CV_8UC1, cv::Scalar(255)));
  const Json request{{"image", clean}, {"stitching", wide}, {"params", {{"align_mask_path", mask}}}};
  ASSERT_EQ(service->post("/api/restore/composite-preview", request).status, 200);
  auto& cache = *state().restore_preview_alignment_cache;
  // Taken before the file changes; its one key stands for the alignment made with the white mask.
  const auto before = cache.keys();
  ASSERT_EQ(before.size(), 1U);
  cv::Mat left = cv::Mat::zeros(240, 320, CV_8UC1);
  // Only the left 200 of 320 columns stay white, so the content differs while path and dimensions
  // remain the same.
  left(cv::Rect(0, 0, 200, 240)).setTo(255);
  write_image(mask, left);
  // The request is identical to the first, so a key made from paths alone would find the old
  // alignment and never notice the new mask.
  ASSERT_EQ(service->post("/api/restore/composite-preview", request).status, 200);
  const auto after = cache.keys();
  // The old entry is not replaced. It stays in front as the first inserted, and the new alignment
  // is added behind it.
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after.front(), before.front());

  // The warp zone of the same pair, with params that are no object: the
  // overlay is the wide image wherever nothing warps.
  const auto zone =
      service->post("/api/restore/warp-zone", {{"image", clean}, {"stitching", wide}, {"params", Json::array()}});
  // A list in place of params is taken here as no settings at all, whereas the composite route
  // refuses it.
  ASSERT_EQ(zone.status, 200) << zone.body.dump();
  const cv::Mat overlay = proxied(zone.body["preview_url"]);
  cv::Mat wide_bgra;
  cv::cvtColor(pair.wide, wide_bgra, cv::COLOR_BGR2BGRA);
  // The comparison needs equal size and type, so the wide image first gets an opaque alpha
  // channel. A result of zero means that the overlay matches it in each pixel.
  EXPECT_EQ(cv::norm(overlay, wide_bgra, cv::NORM_INF), 0.0);
  EXPECT_TRUE(zone.body.contains("before_url"));
  EXPECT_TRUE(zone.body.contains("after_url"));
  // With the edge warp on, the warped zone is blended towards pure red:
  // never less red, never more blue or green than the wide image.
  const auto warped =
      service->post("/api/restore/warp-zone", {{"image", clean}, {"stitching", wide}, {"params", {{"warp", "edge"}}}});
  ASSERT_EQ(warped.status, 200) << warped.body.dump();
  const cv::Mat tinted = proxied(warped.body["preview_url"]);
  std::vector<cv::Mat> got, base;
  cv::split(tinted, got);
  cv::split(wide_bgra, base);
  // Channels are in the order blue, green, red. Blending towards pure red can only raise channel 2
  // and lower channel 0, whatever the strength.
  EXPECT_EQ(cv::countNonZero(got[2] < base[2]), 0);
  EXPECT_EQ(cv::countNonZero(got[0] > base[0]), 0);
  // Without this check an overlay with no tint at all would pass the two comparisons above.
  EXPECT_GT(cv::countNonZero(got[2] > base[2]), 0);

  // The feature preview of the pair answers spread pairs inside both images.
  const auto features = service->post("/api/restore/feature-preview",
                                      {{"image", clean}, {"stitching", wide}, {"count", 3}, {"match_resolution", 100}});
  ASSERT_EQ(features.status, 200) << features.body.dump();
  // Three pairs were asked for, but the count is raised to at least 4, the same minimum that the
  // index test shows.
  EXPECT_EQ(features.body["pairs"].size(), 4U);
  for (const Json& p : features.body["pairs"]) {
    for (const char* side : {"main", "stitching"}) {
      // Coordinates are answered as fractions of the image, not as pixels, so one range from 0 to
      // 1 fits both sides in spite of their different sizes.
      for (const Json& v : p[side]) {
        EXPECT_GE(v.get<double>(), 0.0);
        EXPECT_LE(v.get<double>(), 1.0);
      }
    }
  }
}

// Sixteen composites at once over one pair share one alignment and one
// decoded pair, each answering its own preview.
TEST_F(ToolPreviews, ConcurrentCompositesShareTheirCaches) {
  const cv::Matx33d truth = ::fixtures::similarity(0.8, 3.0, {320, 240}, {200, 150});
  const ::fixtures::ViewPair pair = ::fixtures::view_pair({400, 300}, 13, truth, {320, 240});
  const fs::path clean = approved("clean.png", pair.clean);
  const fs::path wide = approved("wide.png", pair.wide);
  const Json first{{"image", clean}, {"stitching", wide}, {"params", {{"feather", 9}}}};
  // One request runs alone first, so the alignment is already stored when the threads begin and
  // they can share it.
  ASSERT_EQ(service->post("/api/restore/composite-preview", first).status, 200);
  // Sized before the threads start: each writes to its own element and the vector never moves, so
  // no lock is needed.
  std::vector<test::JsonAnswer> answers(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // threads run.
    threads.emplace_back([&, i] {
      Json body = first;
      // Feathers 11, 13 and so on up to 41 all differ from one another and from the first
      // request's 9, so no two requests ask for the same picture.
      body["params"]["feather"] = 11 + 2 * static_cast<int>(i);
      answers[i] = service->post("/api/restore/composite-preview", body);
    });
  }
  // The answers may be read only after all the threads have ended.
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> urls;
  for (const test::JsonAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    urls.insert(answer.body.value("preview_url", ""));
  }
  // Sixteen different addresses show that no request was given the preview of another.
  EXPECT_EQ(urls.size(), answers.size());
  EXPECT_EQ(state().restore_preview_alignment_cache->keys().size(), 1U);
}

TEST_F(ToolPreviews, PalettesAndStarterPresets) {
  // 40 x 20 pixels in two equal halves, blue on the left and red on the right. The value 200 is C8
  // in hexadecimal, which gives the two codes expected below.
  cv::Mat two = flat({40, 20}, {0, 0, 200});
  two(cv::Rect(0, 0, 20, 20)).setTo(cv::Scalar(200, 0, 0));
  const fs::path image = approved("two.png", two);
  // Zero, fifty and null are all answered instead of refused. The picture has only two colours, so
  // even a count of 50 brings just two swatches.
  for (const Json& count : {Json(0), Json(50), Json(nullptr)}) {
    const auto answer = service->post("/api/palette/extract", {{"path", image}, {"count", count}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["source"], sources::portable_path(image));
    std::vector<std::string> hexes;
    for (const Json& swatch : answer.body["swatches"]) hexes.push_back(swatch["hex"]);
    // Sorting makes the check independent of the order of the swatches, which is open here because
    // both colours cover the same area.
    std::sort(hexes.begin(), hexes.end());
    EXPECT_EQ(hexes, (std::vector<std::string>{"#0000C8", "#C80000"}));
  }
  const auto presets = service->get("/api/palette/starter-presets");
  EXPECT_EQ(presets.status, 200);
  // The route answers with an empty list under its usual key, so a client can loop over it without
  // a special case.
  EXPECT_EQ(presets.body, (Json{{"presets", Json::array()}}));
}

}  // namespace tessary::server::tool_preview_routes_test
