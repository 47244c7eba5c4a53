// Managed input preparation: the field rules one case per message, header
// checks before decoding, colour profiles, the edit mask, the read-back
// checks, the fal profile preparation over the real preparation, and the
// video copy (lavfi clips, links, a growing source, killed and refused
// writers).
#include "managed/managed_inputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "image_io/opencv_codecs.hpp"
#include "managed/operation_bindings.hpp"
#include "providers/fal_profiles.hpp"
#include "support/image_fixtures.hpp"
#include "support/png_chunks.hpp"
#include "support/synthetic_images.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::managed {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The bindings hand this out as the per-file input limit, so a prepared file of 4'000'001 bytes is
// just too large to be read back.
constexpr std::int64_t LARGEST_PREPARED = 4'000'000;

// A 24-bit picture with some texture, `channels` 1, 3 or 4 (opaque).
cv::Mat picture(int width, int height, int channels = 3) {
  // The pattern depends on nothing but x and y, so equal sizes give equal pixels and, later, equal
  // digests. For example x=20, y=10 gives 140 + 130 = 270, which wraps to 14.
  cv::Mat grey(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
  }
  // Grey pictures leave before the colour conversion, because cvtColor here only widens.
  if (channels == 1) return grey;
  cv::Mat out;
  // The channel count picks the conversion: 3 gives BGR, anything else gives BGRA, where OpenCV
  // fills the alpha with 255.
  cv::cvtColor(grey, out, channels == 3 ? cv::COLOR_GRAY2BGR : cv::COLOR_GRAY2BGRA);
  return out;
}

// Builds one input entry. The JSON type of the source decides how the file is named: a string
// becomes source_path, anything else becomes source_result. Without a source argument the entry
// refers to the saved result "r", which request() renders as the 16 x 12 picture unless a test
// registers another.
Json descriptor(const std::string& field, Json source = Json::object({{"id", "r"}}),
                const std::string& type = "image/png") {
  Json out = Json::object({{"field_name", field}, {"content_type", type}});
  if (source.is_string()) {
    out["source_path"] = source;
  } else {
    out["source_result"] = std::move(source);
  }
  return out;
}

// The order of the names is kept, and the order rules in the tests below depend on that. Each
// entry uses the default saved result and claims image/png.
Json fields(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& name : names) out.push_back(descriptor(name));
  return out;
}

// A profile folder's cache, an approved folder, saved results rendered from
// a table, and the operation bindings the read-back limit comes from.
class Preparation : public testing::Test {
 protected:
  // The fixture's members are built before SetUp runs, so inputs is handed the resources folder
  // before the bindings document is in it. The document must be written here, before a test reads
  // anything back.
  void SetUp() override {
    write_bindings(LARGEST_PREPARED);
    fs::create_directories(approved);
  }
  void write_bindings(std::int64_t largest) {
    // Both byte limits follow from the one argument: 4'000'000 per file gives 8'000'000 for the
    // manifest, and 0 makes both limits 0, which the read-back test uses to get invalid bindings.
    const Json binding{{"schema_version", 1},
                       {"bindings", Json::array({{{"definition", "image_edit"}}})},
                       {"allowed_output_types", Json::array({"image"})},
                       {"input_shape", "prompt_source_and_mask"},
                       {"maximum_input_asset_bytes", largest},
                       {"maximum_input_manifest_bytes", largest * 2},
                       {"maximum_prompt_bytes", 1000}};
    // Calling this again overwrites the document in the folder that OperationBindings was pointed
    // at.
    test::spit_with_parents(
        dir / "resources" / OPERATION_BINDINGS_DOCUMENT,
        core::to_compact_json(Json{{"schema_version", 1}, {"operations", Json{{"edit_v1", binding}}}}));
  }

  // Builds a request against the current value of cache, so a test that moves the cache has to do
  // so before calling this. The callbacks capture the fixture and look into results and profiles
  // when they run, so those maps may still be filled afterwards. Approval compares the path with
  // the approved folder plus a slash, so a sibling folder whose name merely starts the same way
  // does not match, nor does an empty path.
  ManagedPreparation request() {
    return ManagedPreparation{
        .cache = cache,
        .render_result =
            [this](const Json& result) {
              // A saved result without an "id" gives an empty string here, which is looked up like
              // any other name and falls back to the default picture.
              const std::string id = result.value("id", std::string());
              const auto found = results.find(id);
              // The default is a three-channel picture without alpha, whatever the descriptor's
              // field is, so it also serves as a mask or a reference of matching size.
              const cv::Mat pixels = found == results.end() ? picture(16, 12) : found->second;
              const auto profile = profiles.find(id);
              return providers::DecodedInput{
                  .pixels = pixels,
                  .icc_profile = profile == profiles.end() ? std::nullopt : std::optional<std::string>(profile->second),
                  .owner = nullptr};
            },
        .authorize_source = [this](const std::string& path) { return path.starts_with(approved.string() + "/"); },
    };
  }
  Json prepare(const Json& descriptors, const ManagedPreparation& options) {
    return inputs.prepare_managed_inputs(descriptors, options);
  }
  // Finds the file through the digest and type in the answer, since the answer's own source_path
  // is empty.
  std::string prepared_bytes(const Json& upload) {
    return test::slurp(prepared_input_path(cache, upload["prepared_sha256"].get<std::string>(),
                                           upload["content_type"].get<std::string>()));
  }
  // Looks for the folder rather than for files: a refusal must come before the preparation has
  // even created it.
  bool cache_written() const { return fs::exists(cache / PREPARED_INPUT_FOLDER); }

  // Must stay ahead of cache, approved and inputs: members are initialised in the order of
  // declaration and those three are built from this path.
  test::TempDir dir{"managed-inputs"};
  fs::path cache = dir / "cache";
  fs::path approved = dir / "approved";
  // Saved results by "id": pixels and profiles (a 16 x 12 picture without
  // a profile when not named).
  std::map<std::string, cv::Mat> results;
  // ICC profile bytes by the same "id". A test may name a profile here without naming pixels, and
  // the default picture then carries it.
  std::map<std::string, std::string> profiles;
  ManagedInputs inputs{std::make_shared<OperationBindings>(dir / "resources")};
};

TEST_F(Preparation, FieldRulesRefuseBeforeAnythingIsDecodedOrWritten) {
  // One row: a change to the standard request, the inputs to send, and the message expected back.
  struct Case {
    std::function<void(ManagedPreparation&)> rules;
    Json descriptors;
    std::string message;  // empty: prepared
  };
  const auto refs = [](ManagedPreparation& r) { r.allow_references = true; };
  // The limit of 4 counts the source image as well: a source with three references passes, a
  // source with four references makes five and is refused.
  const auto four = [](ManagedPreparation& r) {
    r.allow_references = true;
    r.image_reference_limit = 4;
  };
  // Two switches are needed, since allowing references alone refuses a mask.
  const auto masked = [](ManagedPreparation& r) {
    r.allow_references = true;
    r.allow_mask_with_references = true;
  };
  // Returns a rule that holds its own copy of the limit, because the parameter is gone by the time
  // the loop calls the rule.
  const auto video = [](int limit) {
    return [limit](ManagedPreparation& r) {
      r.allow_references = true;
      r.video_reference_limit = limit;
    };
  };
  const auto none = [](ManagedPreparation&) {};
  // A descriptor with a key outside the expected set is refused as a whole instead of having the
  // key ignored.
  Json extra_key = fields({"source_image"});
  extra_key[0]["note"] = 1;
  Json gif = fields({"source_image"});
  gif[0]["content_type"] = "image/gif";
  // One start image and 30 references make 31 entries, one more than the highest video limit that
  // is accepted, 30.
  Json thirty_one = fields({"start_image"});
  for (int i = 0; i < 30; ++i) thirty_one.push_back(descriptor("reference_image_" + std::to_string(i)));
  // The rows work around the edges of each rule. Image limits of 16 pass while 0 and 17 are
  // refused; a video limit of 30 passes and 31 is refused, as is a video limit without references
  // being allowed. Reference numbers start at 0 without gaps. List length is judged before names:
  // three entries with a repeated source give the list message, two equal sources give the field
  // message.
  const std::vector<Case> cases{
      {refs, fields({"source_image", "reference_image_0", "reference_image_2"}), "Invalid provider reference order."},
      {refs, fields({"reference_image_0", "source_image"}), "Invalid provider reference order."},
      {four, fields({"source_image", "reference_image_0", "reference_image_1", "reference_image_2"}), ""},
      {four,
       fields({"source_image", "reference_image_0", "reference_image_1", "reference_image_2", "reference_image_3"}),
       "Invalid provider input list."},
      {[](ManagedPreparation& r) { r.image_reference_limit = 16; }, fields({"source_image"}), ""},
      {[](ManagedPreparation& r) { r.image_reference_limit = 17; }, fields({"source_image"}),
       "Invalid provider image reference constraint."},
      {[](ManagedPreparation& r) { r.image_reference_limit = 0; }, fields({"source_image"}),
       "Invalid provider image reference constraint."},
      {video(30), fields({"start_image", "reference_image_0"}), ""},
      {video(30), thirty_one, "Invalid provider input list."},
      {video(31), fields({"start_image", "reference_image_0"}), "Invalid provider reference constraint."},
      {[](ManagedPreparation& r) { r.video_reference_limit = 2; }, fields({"source_image"}),
       "Invalid provider reference constraint."},
      {video(3), fields({"start_image", "reference_image_1"}), "Invalid provider video reference order."},
      {video(3), fields({"start_image"}), "Invalid provider video reference order."},
      {none, Json::array(), "Invalid provider input list."},
      {none, fields({"source_image", "mask", "source_image"}), "Invalid provider input list."},
      {none, fields({"mask", "source_image"}), "A mask must accompany its source image."},
      {none, fields({"mask"}), "A mask must accompany its source image."},
      {none, fields({"source_image", "mask"}), ""},
      {[](ManagedPreparation& r) { r.allow_mask = false; }, fields({"source_image", "mask"}),
       "Invalid provider input field."},
      {refs, fields({"source_image", "mask"}), "A mask is not supported with reference images on this operation."},
      {masked, fields({"mask", "reference_image_0", "source_image"}), "Invalid provider reference order."},
      {masked, fields({"mask"}), "A mask must accompany its source image."},
      {none, fields({"start_image", "end_image"}), "Invalid provider end frame order."},
      {[](ManagedPreparation& r) { r.allow_end_image = true; }, fields({"end_image", "start_image"}),
       "Invalid provider end frame order."},
      {[](ManagedPreparation& r) { r.allow_end_image = true; }, fields({"start_image", "end_image"}), ""},
      {none, fields({"source_image", "source_image"}), "Invalid provider input field."},
      {none, fields({"reference_image_0"}), "Invalid provider reference order."},
      {none, fields({"source_video"}), "Invalid provider input field."},
      {none, Json::array({Json::array()}), "Invalid provider input descriptor."},
      {none, extra_key, "Invalid provider input descriptor."},
      {none, gif, "Unsupported provider input content type."},
      {none, fields({"source_image"}), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each row needs an unused cache, otherwise the folder left by an accepted row would make the
    // next refused row look as if it had written something.
    test::TempDir fresh{"managed-rules"};
    cache = fresh / "cache";
    // Made after the cache was moved, so that the request points at this row's folder.
    ManagedPreparation options = request();
    c.rules(options);
    const test::Outcome outcome = test::outcome_of([&] { prepare(c.descriptors, options); });
    // An Outcome with no kind and no message stands for a call that did not throw. Accepted rows
    // also have to leave the folder, which shows that cache_written can tell the two apart.
    if (c.message.empty()) {
      EXPECT_EQ(outcome, test::Outcome{}) << i;
      EXPECT_TRUE(cache_written()) << i;
    } else {
      EXPECT_EQ(outcome, (test::Outcome{"ValueError", c.message})) << i;
      EXPECT_FALSE(cache_written()) << i;
    }
  }
}

TEST_F(Preparation, AnswersCarryNoPathAndNameEachFileByItsDigest) {
  const fs::path source = approved / "source.png";
  ASSERT_TRUE(tessary::image_io::imwrite(source.string(), picture(40, 30)));
  results["big"] = picture(300, 200);
  ManagedPreparation options = request();
  options.allow_references = true;
  // Small enough that the 300 x 200 picture cannot keep its size, while the 40 x 30 one can. The
  // request sets no total limit, and the answer below reports the same 8'000 for it.
  options.byte_limit = 8'000;
  const Json answer = prepare(
      Json::array({descriptor("source_image", source.string()), descriptor("reference_image_0", Json{{"id", "big"}})}),
      options);
  EXPECT_EQ(answer["preparation_version"], 1);
  EXPECT_EQ(answer["byte_limit"], 8'000);
  EXPECT_EQ(answer["aggregate_byte_limit"], 8'000);
  ASSERT_EQ(answer["uploads"].size(), 2u);
  for (const Json& upload : answer["uploads"]) {
    // The key stays in the answer but is emptied, for the approved file as well as for the saved
    // result.
    EXPECT_EQ(upload["source_path"], "");
    const std::string bytes = prepared_bytes(upload);
    // Name, content and reported size are checked against the bytes on disk, so an answer that
    // described some earlier candidate would fail here.
    EXPECT_EQ(core::sha256_hex(bytes), upload["prepared_sha256"]);
    EXPECT_EQ(upload["byte_count"], bytes.size());
    EXPECT_LE(bytes.size(), 8'000u);
    // The read-back accepts what the preparation just wrote and returns the path that
    // prepared_input_path works out from digest and type.
    EXPECT_EQ(inputs.read_prepared_input(cache, upload["prepared_sha256"].get<std::string>(),
                                         upload["content_type"].get<std::string>()),
              prepared_input_path(cache, upload["prepared_sha256"].get<std::string>(),
                                  upload["content_type"].get<std::string>()));
  }
  EXPECT_EQ(answer["uploads"][0]["field_name"], "source_image");
  EXPECT_EQ(answer["uploads"][0]["resized"], false);
  // The large saved result had to shrink to fit.
  EXPECT_EQ(answer["uploads"][1]["original_width"], 300);
  EXPECT_EQ(answer["uploads"][1]["resized"], true);
  EXPECT_LT(answer["uploads"][1]["width"].get<int>(), 300);
  // Copies never change in place.
  EXPECT_EQ(test::mode_of(prepared_input_path(cache, answer["uploads"][0]["prepared_sha256"].get<std::string>(),
                                              answer["uploads"][0]["content_type"].get<std::string>())),
            0400u);

  // The same inputs give the same names.
  EXPECT_EQ(prepare(Json::array({descriptor("source_image", source.string()),
                                 descriptor("reference_image_0", Json{{"id", "big"}})}),
                    options)["uploads"],
            answer["uploads"]);
}

TEST_F(Preparation, SourcesAreCheckedFromTheirHeaderAndApproval) {
  // Header-only PNGs: a decode would fail, so the pixel-limit message shows
  // that the header was checked first.
  const auto header_only = [&](const std::string& name, std::uint32_t width, std::uint32_t height) {
    // Width and height go in as four bytes each, highest byte first: 8001 is 0x1f41 and becomes 00
    // 00 1f 41.
    std::string ihdr;
    for (std::uint32_t value : {width, height}) {
      for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((value >> shift) & 0xff);
    }
    // The length is given because the text contains zero bytes, at which a plain string
    // constructor would stop. With these five the header data reaches the 13 bytes that PNG
    // requires.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    const fs::path path = approved / name;
    test::spit(path, std::string("\x89PNG\r\n\x1a\n", 8) + test::png_chunk("IHDR", ihdr) + test::png_chunk("IDAT", "") +
                         test::png_chunk("IEND", ""));
    return path;
  };
  const std::string limit = "The image exceeds the safe decoded-pixel limit.";
  // 8000 x 8001 is 64'008'000 pixels and is refused, while 8000 x 8000, exactly 64'000'000, passes
  // in the next check.
  EXPECT_EQ(test::message_of<ValueError>([&] { validate_source_dimensions(header_only("a.png", 8000, 8001)); }), limit);
  EXPECT_NO_THROW(validate_source_dimensions(header_only("b.png", 8000, 8000)));
  // The same limit has to hold on the way through the full preparation, here with the longer side
  // as the width.
  EXPECT_EQ(test::message_of<ValueError>([&] {
              prepare(Json::array({descriptor("source_image", header_only("c.png", 8001, 8000).string())}), request());
            }),
            limit);

  // 64 bytes are 4 x 4 pixels of four channels. The animation holds this frame twice, so it is the
  // second frame and not the content that gets it refused.
  const std::string frame = fixtures::webp_lossless(4, 4, std::vector<std::uint8_t>(64, 200));
  test::spit(approved / "moving.webp", fixtures::webp_animation(4, 4, {frame, frame}, false));
  test::spit(approved / "text.png", "not an image at all");
  const struct {
    fs::path path;
    std::string message;
  } refused[] = {
      {approved / "moving.webp", "Animated images are not supported as provider inputs."},
      {approved / "text.png", "The provider input is not a readable image."},
      {dir / "elsewhere.png", "The provider input source is not approved on this computer."},
  };
  // A real, readable picture, so that its place outside the approved folder is the one thing wrong
  // with it.
  ASSERT_TRUE(tessary::image_io::imwrite((dir / "elsewhere.png").string(), picture(8, 8)));
  for (const auto& c : refused) {
    EXPECT_EQ(test::message_of<ValueError>(
                  [&] { prepare(Json::array({descriptor("source_image", c.path.string())}), request()); }),
              c.message)
        << c.path;
  }
  // An empty path gets the approval message too, rather than being treated as a missing source.
  EXPECT_EQ(test::message_of<ValueError>(
                [&] { prepare(Json::array({descriptor("source_image", std::string())}), request()); }),
            "The provider input source is not approved on this computer.");
  // Holds for all the refusals above together, since they share one cache.
  EXPECT_FALSE(cache_written());
}

TEST_F(Preparation, AColourProfileTravelsAsTheFirstChunkAfterTheHeader) {
  const cv::Mat texture = fixtures::smooth_texture(cv::Size(256, 192), 5);
  std::vector<std::uint16_t> samples;
  for (int y = 0; y < texture.rows; ++y) {
    for (int x = 0; x < texture.cols; ++x) {
      const auto& bgr = texture.at<cv::Vec3b>(y, x);
      // OpenCV keeps pixels as blue, green, red, while PNG samples run red, green, blue, so the
      // channels are turned round here.
      samples.insert(samples.end(), {bgr[2], bgr[1], bgr[0]});
    }
  }
  fixtures::PngSpec spec;
  spec.width = 256;
  spec.height = 192;
  spec.samples = samples;
  spec.icc = fixtures::icc_profile();
  fixtures::write_png(approved / "profiled.png", spec);
  // Only the profile is dropped and the samples stay, so a different result for the second file
  // can come from nothing but the profile.
  spec.icc.clear();
  fixtures::write_png(approved / "plain.png", spec);

  const Json profiled =
      prepare(Json::array({descriptor("source_image", (approved / "profiled.png").string())}), request())["uploads"][0];
  EXPECT_EQ(profiled["content_type"], "image/png");
  const std::string bytes = prepared_bytes(profiled);
  // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
  // which makes 33. The next chunk's length fills 33 to 36, so its type starts at 37: four letters
  // of type and seven of profile name are the 11 bytes compared.
  EXPECT_EQ(bytes.substr(37, 11), "iCCPKiv ICC");
  // The reported size has to include the added profile chunk.
  EXPECT_EQ(profiled["byte_count"], bytes.size());

  // Without a profile the screened JPEG may stand in.
  const Json plain =
      prepare(Json::array({descriptor("source_image", (approved / "plain.png").string())}), request())["uploads"][0];
  EXPECT_EQ(plain["content_type"], "image/jpeg");

  // No pixels are registered under this name, so a grey profile meets the default three-channel
  // picture, and the mismatch is refused instead of being sent along.
  profiles["grey"] = fixtures::icc_profile("GRAY");
  EXPECT_EQ(test::message_of<ValueError>([&] {
              prepare(Json::array({descriptor("source_image", Json{{"id", "grey"}})}), request());
            }),
            "The source color profile requires a color-safe RGB conversion before preparation.");
}

TEST_F(Preparation, AMaskWithReferencesBecomesAnEditMask) {
  ManagedPreparation options = request();
  options.allow_references = true;
  options.allow_mask_with_references = true;
  // Rows come first in cv::Mat, so this is 16 wide and 12 high, the size of the default source.
  // The colours are 9 everywhere, which leaves the alpha as the only place where the marked area
  // shows.
  cv::Mat alpha_mask(12, 16, CV_8UC4, cv::Scalar(9, 9, 9, 0));
  alpha_mask(cv::Rect(4, 3, 5, 4)).setTo(cv::Scalar(9, 9, 9, 255));
  results["alpha"] = alpha_mask;
  // 16-bit grey: 500 / 257 is 1 by whole-number division (rounding gives 2).
  cv::Mat deep(12, 16, CV_16UC1, cv::Scalar(500));
  // Full 16-bit white comes down to 65535 / 257 = 255, so this corner counts as fully marked.
  deep(cv::Rect(0, 0, 4, 4)).setTo(cv::Scalar(65535));
  results["deep"] = deep;

  struct Case {
    Json mask;
    std::function<cv::Vec4b(int y, int x)> expected;
  };
  const std::vector<Case> cases{
      {Json{{"id", "alpha"}, {"uses_alpha", true}},
       [](int y, int x) {
         // Rect(4, 3, 5, 4) covers x from 4 to 8 and y from 3 to 6. The edit mask turns the
         // meaning round: a marked pixel gets alpha 255 - 255 = 0 and an unmarked one stays
         // opaque.
         const bool marked = x >= 4 && x < 9 && y >= 3 && y < 7;
         // The grey case follows the same sum: 500 becomes 1, so the background ends at 255 - 1 =
         // 254 and not at 255.
         return cv::Vec4b(255, 255, 255, marked ? 0 : 255);
       }},
      {Json{{"id", "deep"}}, [](int y, int x) { return cv::Vec4b(255, 255, 255, x < 4 && y < 4 ? 0 : 254); }},
  };
  for (const Case& c : cases) {
    const Json answer =
        prepare(Json::array({descriptor("source_image"), descriptor("reference_image_0"), descriptor("mask", c.mask)}),
                options);
    // The mask comes last in the answer, after the source and its reference, in the order in which
    // they were sent.
    ASSERT_EQ(answer["uploads"].size(), 3u);
    EXPECT_EQ(answer["uploads"][1]["field_name"], "reference_image_0");
    const Json& mask = answer["uploads"][2];
    EXPECT_EQ(mask["field_name"], "mask");
    EXPECT_EQ(mask["content_type"], "image/png");
    const std::string bytes = prepared_bytes(mask);
    // The matrix header borrows the string's memory without copying it, so bytes must outlive the
    // decode. The cast is there because the constructor takes a non-const pointer.
    // IMREAD_UNCHANGED keeps the alpha channel, which is what is being tested.
    const cv::Mat decoded = tessary::image_io::imdecode(
        cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())), cv::IMREAD_UNCHANGED);
    // Type and size are asserted before the loop, because at<cv::Vec4b> on any other layout would
    // read the wrong memory.
    ASSERT_EQ(decoded.type(), CV_8UC4);
    ASSERT_EQ(decoded.size(), cv::Size(16, 12));
    for (int y = 0; y < 12; ++y) {
      for (int x = 0; x < 16; ++x) ASSERT_EQ(decoded.at<cv::Vec4b>(y, x), c.expected(y, x)) << y << "," << x;
    }
  }
}

TEST_F(Preparation, ReferencesPreparedApartStillCountTowardsTheManifestLimit) {
  ManagedPreparation options = request();
  options.allow_references = true;
  options.allow_mask_with_references = true;
  options.byte_limit = 8'000;
  // The total equals the limit for a single file, so inputs that each fit alone can still be too
  // much together.
  options.aggregate_byte_limit = 8'000;
  results["big"] = picture(300, 200);
  const Json descriptors =
      Json::array({descriptor("source_image"), descriptor("reference_image_0", Json{{"id", "big"}}),
                   descriptor("reference_image_1", Json{{"id", "big"}}), descriptor("mask")});
  EXPECT_EQ(test::message_of<ValueError>([&] { prepare(descriptors, options); }),
            "The provider inputs exceed the manifest byte limit.");
  // The total is judged before anything is published, so no part of the set is left in the cache.
  EXPECT_FALSE(cache_written());
  // Four files of at most 8'000 bytes can reach 32'000 at the highest, so this total cannot be
  // exceeded by them.
  options.aggregate_byte_limit = 40'000;
  EXPECT_EQ(prepare(descriptors, options)["aggregate_byte_limit"], 40'000);
}

TEST_F(Preparation, TheReadBackRefusesWhatChangedOrIsUnsafe) {
  // A lossless saved result travels as PNG.
  const Json upload = prepare(Json::array({descriptor("source_image", Json{{"id", "r"}, {"lossless", true}})}),
                              request())["uploads"][0];
  const std::string digest = upload["prepared_sha256"];
  ASSERT_EQ(upload["content_type"], "image/png");
  // Called without a type here, which gives the same path as image/png.
  const fs::path path = prepared_input_path(cache, digest);
  ASSERT_EQ(inputs.read_prepared_input(cache, digest, "image/png"), path);
  const std::string bytes = test::slurp(path);

  const std::string unavailable = "The prepared input is unavailable. Prepare it again before quoting.";
  const std::string changed = "The prepared input changed. Prepare it again before quoting.";
  const auto outcome = [&] {
    return test::outcome_of([&] { inputs.read_prepared_input(cache, digest, "image/png"); });
  };
  // The published copy has mode 0400 and cannot normally be opened for writing, so it is removed
  // and created anew; that needs write permission on the folder alone.
  const auto replace = [&](const std::string& with) {
    fs::remove(path);
    test::spit(path, with);
  };

  // The length stays the same, so the size gives nothing away and the digest has to reveal the
  // change.
  replace(bytes.substr(0, bytes.size() - 1) + "x");
  EXPECT_EQ(outcome(), (test::Outcome{"ValueError", changed}));
  // An empty file counts as missing, not as changed.
  replace("");
  EXPECT_EQ(outcome(), (test::Outcome{"ValueError", unavailable}));
  fs::remove(path);
  EXPECT_EQ(outcome(), (test::Outcome{"ValueError", unavailable}));
  // Larger than any operation allows.
  replace(std::string(LARGEST_PREPARED + 1, 'x'));
  EXPECT_EQ(outcome(), (test::Outcome{"ValueError", unavailable}));
  // The right digest under the wrong type.
  const std::string jpeg = "\xff\xd8\xff\xe0 not really a jpeg";
  // The same bytes are stored under both names, so each read finds a file with a matching digest
  // and the type check alone decides.
  test::spit(prepared_input_path(cache, core::sha256_hex(jpeg)), jpeg);
  test::spit(prepared_input_path(cache, core::sha256_hex(jpeg), "image/jpeg"), jpeg);
  EXPECT_EQ(
      test::message_of<ValueError>([&] { inputs.read_prepared_input(cache, core::sha256_hex(jpeg), "image/png"); }),
      "The prepared input content type does not match its bytes.");
  // The text is no decodable JPEG, only its leading bytes look like one: the type check goes by
  // those and does not decode.
  EXPECT_NO_THROW(inputs.read_prepared_input(cache, core::sha256_hex(jpeg), "image/jpeg"));

  // With the original bytes back in place the file is accepted again, so a refusal is not
  // remembered.
  replace(bytes);
  EXPECT_EQ(outcome(), test::Outcome{});
  // An identity that is no full digest is refused as such, before it could be taken for a missing
  // file.
  EXPECT_EQ(test::message_of<ValueError>([&] { inputs.read_prepared_input(cache, "ABC", "image/png"); }),
            "Invalid prepared input identity.");
  EXPECT_EQ(test::message_of<ValueError>([&] { inputs.read_prepared_input(cache, digest, "image/gif"); }),
            "Unsupported prepared input format.");

  // Bindings whose limits are invalid leave no read-back limit.
  write_bindings(0);
  // A new object that starts from the rewritten bindings. The prepared file itself is intact at
  // this point, so the missing limit is the reason for the refusal.
  ManagedInputs fresh{std::make_shared<OperationBindings>(dir / "resources")};
  EXPECT_EQ(test::outcome_of([&] { fresh.read_prepared_input(cache, digest, "image/png"); }),
            (test::Outcome{"ValueError", "Provider input constraints are unavailable"}));

  // A linked file, then a linked folder.
  fs::rename(path, dir / "moved.png");
  // The link leads to the very same bytes, whose digest would match, so it is refused for being a
  // link.
  fs::create_symlink(dir / "moved.png", path);
  EXPECT_EQ(outcome(), (test::Outcome{"ValueError", "Unsafe prepared input path."}));
  fs::rename(cache / PREPARED_INPUT_FOLDER, dir / "folder");
  fs::create_directory_symlink(dir / "folder", cache / PREPARED_INPUT_FOLDER);
  EXPECT_EQ(outcome(), (test::Outcome{"ValueError", "Unsafe prepared input path."}));
  // Writing is held to the same rule as reading: a preparation does not publish through a linked
  // folder.
  EXPECT_EQ(test::message_of<ValueError>([&] { prepare(fields({"source_image"}), request()); }),
            "Unsafe prepared input path.");
}

TEST_F(Preparation, KilledAndRefusedWritersLeaveNothingUnderAFinalName) {
  // The encoders write their candidates to memory files too, which the file
  // size limit also counts: a profile makes the published copy larger than
  // any candidate, so the limit catches the publication itself.
  profiles["r"] = fixtures::icc_profile();
  const fs::path final_cache = cache;
  // A trial run in a separate cache finds the published size without leaving the file in the
  // folder under test.
  cache = dir / "measure";
  const Json measured = prepare(fields({"source_image"}), request())["uploads"][0];
  const auto published = measured["byte_count"].get<rlim_t>();
  cache = final_cache;
  const fs::path folder = cache / PREPARED_INPUT_FOLDER;
  {
    // One byte less than the finished file means that the write cannot complete, so the process is
    // caught with the file partly written.
    test::WriterInsideWrite killed([&] { prepare(fields({"source_image"}), request()); }, published - 1);
    ASSERT_TRUE(killed.inside_write());
    killed.kill();
  }
  EXPECT_EQ(test::files_ending_with(folder, ".png"), std::vector<std::string>{});
  // A killed process cannot tidy up, so its working file stays, under a name that cannot be
  // mistaken for a finished input.
  EXPECT_EQ(test::names_like(folder, "prepare-", "").size(), 1u);

  // This time the writer lives on and sees the failed write, which has to surface as an error and
  // not as a short file.
  const test::Outcome refused =
      test::outcome_with_file_size_limit(published - 1, [&] { prepare(fields({"source_image"}), request()); });
  EXPECT_EQ(refused.kind, "OSError") << refused.message;
  EXPECT_EQ(test::files_ending_with(folder, ".png"), std::vector<std::string>{});

  // The next preparation sweeps what the killed writer left.
  const Json answer = prepare(fields({"source_image"}), request());
  // Equal to the trial run in every field, so the interrupted attempts had no influence on the
  // result.
  EXPECT_EQ(answer["uploads"][0], measured);
  // The listing covers the whole folder, so a leftover from either failed attempt would show up as
  // a second entry.
  EXPECT_EQ(test::entry_names(folder),
            std::vector<std::string>{measured["prepared_sha256"].get<std::string>() + ".png"});
}

// --- the fal profile preparation over the real preparation ------------------

TEST_F(Preparation, TheFalProfilePreparationRunsOverIt) {
  // Hides the fixture's map of the same name inside this test. The document describes one model
  // with one route that takes one or two images: position 0 fills image_url and position 1 fills
  // end_image_url.
  const providers::FalProfiles profiles(core::parse_json(R"({"models": {
    "reel": {"label": "Reel", "routes": {
      "image_to_video": {"endpoint": "fal-ai/reel",
        "input": {"properties": {"prompt": {"type": "string"}, "image_url": {"type": "string"},
          "end_image_url": {"type": "string"}, "duration": {"type": "integer", "enum": [5, 10], "default": 5}}},
        "batch_one": {"task": "image_to_video", "operation_id": "reel_video_v1", "operation_schema_version": 1,
          "defaults": {}, "constants": {}, "private_fields": ["prompt", "image_url", "end_image_url"],
          "auxiliary_settings": {},
          "media": {"minimum_images": 1, "maximum_images": 2, "content_types": ["image/png", "image/jpeg"]},
          "media_bindings": [{"mode": "index", "field": "image_url", "index": 0},
                             {"mode": "index", "field": "end_image_url", "index": 1}],
          "billing": {"kind": "output_quality_tier", "setting": "duration", "tiers": [5, 10],
                      "nano_usd_per_output": [7, 9]}}}}}}})"));
  const fs::path start = approved / "start.png";
  ASSERT_TRUE(tessary::image_io::imwrite(start.string(), picture(40, 30)));
  // Used for its two callbacks only; the limits and field rules of this request are not passed on.
  const ManagedPreparation base = request();
  const providers::ProfileInputRequest profile_request{
      .operation = Json{{"operation_id", "reel_video_v1"}, {"operation_schema_version", 1}},
      .tag = Json{{"model", "reel"}, {"task", "image_to_video"}},
      .creative_settings = Json{{"duration", 5}},
      .cache = cache,
      .render_result = base.render_result,
      .authorize_source = base.authorize_source,
      .aggregate_byte_limit = std::nullopt,
  };
  // Nothing here allows an end image, and the plain preparation refuses one by default, as the
  // field rules show. That it passes means the permission is worked out on the way from the
  // profile.
  const Json answer = providers::prepare_profile_inputs(
      profiles, inputs, Json::array({descriptor("start_image", start.string()), descriptor("end_image")}),
      profile_request);
  ASSERT_EQ(answer["uploads"].size(), 2u);
  EXPECT_EQ(answer["uploads"][1]["field_name"], "end_image");
  for (const Json& upload : answer["uploads"]) {
    // A field that the profile preparation's answer has to carry for each upload; both pictures
    // have three channels and so no alpha.
    EXPECT_EQ(upload["has_alpha"], false);
    EXPECT_EQ(core::sha256_hex(prepared_bytes(upload)), upload["prepared_sha256"]);
  }
}

// --- videos ------------------------------------------------------------------

class VideoPreparationTest : public Preparation {
 protected:
  VideoPreparation video_request(std::int64_t limit = 50'000'000) {
    // The request is a temporary, but its approval callback captures the fixture and not the
    // request, so it can be used after the request is gone.
    return VideoPreparation{.cache = cache, .authorize_source = request().authorize_source, .byte_limit = limit};
  }
  // The content type is what the caller claims, independent of the file's extension, so a test can
  // pair a file with the wrong type.
  static Json video(const fs::path& path, const std::string& type = "video/mp4") {
    return Json::array({Json{{"field_name", "source_video"}, {"source_path", path.string()}, {"content_type", type}}});
  }
  Json prepare_video(const Json& descriptors, const VideoPreparation& options) {
    return inputs.prepare_managed_video_input(descriptors, options);
  }
  // Gathers both extensions, so that a copy published under the wrong type would be noticed too.
  std::vector<std::string> final_videos() const {
    std::vector<std::string> out;
    for (const char* ext : {".mp4", ".mov"}) {
      for (auto& name : test::files_ending_with(cache / PREPARED_INPUT_FOLDER, ext)) out.push_back(name);
    }
    return out;
  }
};

TEST_F(VideoPreparationTest, ACopyIsProbedAndNamedByItsDigest) {
  const fs::path mp4 = approved / "clip.mp4";
  const fs::path mov = approved / "clip.mov";
  test::write_mp4(mp4, {.width = 64, .height = 48});
  // The two clips differ in size, so the width in an answer tells which of them was read.
  test::write_mp4(mov, {.width = 32, .height = 16});
  const Json answer = prepare_video(video(mp4), video_request());
  const std::string digest = core::sha256_hex(test::slurp(mp4));
  // A single file needs no total, and the answer says so with null instead of leaving the key out.
  EXPECT_EQ(answer["aggregate_byte_limit"], nullptr);
  // Videos are copied and not scaled, so the original size equals the size. The whole object is
  // compared, which means that an additional key in the answer would fail the test.
  const Json expected{{"field_name", "source_video"},
                      {"source_path", ""},
                      {"content_type", "video/mp4"},
                      {"prepared_sha256", digest},
                      {"byte_count", fs::file_size(mp4)},
                      {"width", 64},
                      {"height", 48},
                      {"original_width", 64},
                      {"original_height", 48},
                      {"resized", false}};
  EXPECT_EQ(answer["uploads"], Json::array({expected}));
  EXPECT_EQ(test::slurp(prepared_input_path(cache, digest, "video/mp4")), test::slurp(mp4));
  EXPECT_EQ(inputs.read_prepared_input(cache, digest, "video/mp4"), prepared_input_path(cache, digest, "video/mp4"));

  const Json quicktime = prepare_video(video(mov, "video/quicktime"), video_request());
  EXPECT_EQ(quicktime["uploads"][0]["width"], 32);
  // The file that just passed as QuickTime is refused as MP4, so the type is taken from the bytes
  // and not from the claim.
  EXPECT_EQ(test::message_of<ValueError>([&] { prepare_video(video(mov, "video/mp4"), video_request()); }),
            "The video content type does not match its bytes.");
  // The saved result's digest and path are held to the file.
  Json saved = video(mp4);
  // A digest of the right form that is not the clip's, next to a path that does match.
  saved[0]["source_result"] = Json{{"path", mp4.string()}, {"content_sha256", std::string(64, '0')}};
  EXPECT_EQ(test::message_of<ValueError>([&] { prepare_video(saved, video_request()); }),
            "The saved video changed after it was selected.");
  // Without a digest the path is still compared: source_path names the MP4 and the saved result
  // names the other clip.
  saved[0]["source_result"] = Json{{"path", mov.string()}};
  EXPECT_EQ(test::message_of<ValueError>([&] { prepare_video(saved, video_request()); }),
            "The selected video path does not match its saved result.");
  // With source_path gone the saved result alone names the file. The type has to change with it,
  // since that file is the QuickTime clip.
  saved[0].erase("source_path");
  saved[0]["content_type"] = "video/quicktime";
  EXPECT_EQ(prepare_video(saved, video_request())["uploads"][0]["prepared_sha256"],
            quicktime["uploads"][0]["prepared_sha256"]);
}

TEST_F(VideoPreparationTest, RefusalsLeaveNothingBehind) {
  const fs::path mp4 = approved / "clip.mp4";
  test::write_mp4(mp4);
  const fs::path fake = approved / "fake.mp4";
  // The explicit 12 is needed because the text begins with zero bytes: 4 for the box size and 8
  // for "ftypisom". The literal is split because f is a hex digit and would otherwise be drawn
  // into the \x18 escape. The result starts like an MP4 but holds no video, so it gets past the
  // type and fails in the probe.
  test::spit(fake, std::string("\0\0\0\x18"
                               "ftypisom",
                               12) +
                       std::string(4000, 'z'));
  // The link lies in the approved folder and leads to a good clip, so approval and content cannot
  // be the reason for its refusal.
  fs::create_symlink(mp4, approved / "link.mp4");
  Json two = video(mp4);
  two.push_back(two[0]);
  Json extra = video(mp4);
  extra[0]["note"] = 1;
  // The limit is part of each row, because one row needs it a single byte below the clip's size.
  const struct {
    Json descriptors;
    std::int64_t limit;
    std::string message;
  } cases[] = {
      {two, 50'000'000, "A single video input is required."},
      {Json::array(), 50'000'000, "A single video input is required."},
      {extra, 50'000'000, "The video input descriptor is invalid."},
      {Json::array(
           {Json{{"field_name", "source_image"}, {"source_path", mp4.string()}, {"content_type", "video/mp4"}}}),
       50'000'000, "The video input descriptor is invalid."},
      {video(mp4, "video/webm"), 50'000'000, "The video input content type is unsupported."},
      {video(dir / "elsewhere.mp4"), 50'000'000, "The video input source is not approved on this computer."},
      {video(approved / "link.mp4"), 50'000'000, "The video input source is a symlink."},
      {video(mp4), static_cast<std::int64_t>(fs::file_size(mp4)) - 1, "The video exceeds the reviewed input limit."},
      {video(fake), 50'000'000, "The video input is not a readable video file."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::outcome_of([&] { prepare_video(c.descriptors, video_request(c.limit)); }),
              (test::Outcome{"ValueError", c.message}))
        << c.descriptors.dump();
  }
  EXPECT_EQ(final_videos(), std::vector<std::string>{});
  // The folder may be absent, as a refusal can come before it is created. If it exists, it must
  // hold no working files.
  if (fs::exists(cache / PREPARED_INPUT_FOLDER)) {
    EXPECT_EQ(test::names_like(cache / PREPARED_INPUT_FOLDER, "prepare-", ""), std::vector<std::string>{});
  }
  // Exactly at the limit passes.
  EXPECT_NO_THROW(prepare_video(video(mp4), video_request(static_cast<std::int64_t>(fs::file_size(mp4)))));
}

TEST_F(VideoPreparationTest, ASourceGrowingDuringTheCopyIsRefusedWithoutFollowingIt) {
  const fs::path growing = approved / "growing.mp4";
  // 48 MiB, or 50'331'648 bytes, makes the copy last long enough for the appending thread to get
  // in between.
  test::spit(growing, std::string(48u << 20, '\0'));
  std::atomic<bool> stop = false;
  std::thread appender([&] {
    // If this open fails, the first write fails as well and ends the loop, so the thread can
    // always be joined.
    const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (!stop) {
      if (::write(fd, "grow", 4) != 4) break;
    }
    ::close(fd);
  });
  // The limit of 1 TiB keeps the size check out of the way. The source grows for as long as the
  // call runs, so a copy that kept reading up to the end of the file might never return. The zeros
  // are no video either, yet the change is what gets reported.
  const test::Outcome outcome = test::outcome_of([&] { prepare_video(video(growing), video_request(1LL << 40)); });
  // The thread writes until it sees this, so it has to come before the join. outcome_of hands the
  // exception back as a value, so both lines are reached although the call throws.
  stop = true;
  appender.join();
  EXPECT_EQ(outcome, (test::Outcome{"ValueError", "The video changed during preparation."}));
  EXPECT_EQ(final_videos(), std::vector<std::string>{});
  // A refused copy removes its own working file, unlike a killed one, which cannot.
  EXPECT_EQ(test::names_like(cache / PREPARED_INPUT_FOLDER, "prepare-video-", ""), std::vector<std::string>{});
}

TEST_F(VideoPreparationTest, KilledAndRefusedCopiesLeaveNothingUnderAFinalName) {
  const fs::path mp4 = approved / "clip.mp4";
  test::write_mp4(mp4);
  const fs::path folder = cache / PREPARED_INPUT_FOLDER;
  {
    // No size limit is needed here, as the copy itself offers a write to be caught in.
    test::WriterInsideWrite killed([&] { prepare_video(video(mp4), video_request()); });
    ASSERT_TRUE(killed.inside_write());
    killed.kill();
  }
  EXPECT_EQ(final_videos(), std::vector<std::string>{});
  // Exactly one working file remains from the killed process, and its name starts differently from
  // a finished copy's.
  EXPECT_EQ(test::names_like(folder, "prepare-video-", "").size(), 1u);
  // 100 bytes is less than the clip, so the copy fails partway with an error the caller can see.
  const test::Outcome refused =
      test::outcome_with_file_size_limit(100, [&] { prepare_video(video(mp4), video_request()); });
  EXPECT_EQ(refused.kind, "OSError") << refused.message;
  EXPECT_EQ(final_videos(), std::vector<std::string>{});

  const Json answer = prepare_video(video(mp4), video_request());
  // The finished copy is the sole entry, so the working file of the killed process has been
  // cleared away as well.
  EXPECT_EQ(test::entry_names(folder),
            std::vector<std::string>{answer["uploads"][0]["prepared_sha256"].get<std::string>() + ".mp4"});
}

}  // namespace
}  // namespace tessary::managed
