#include "providers/cloud_edit.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "support/synthetic_images.hpp"

extern char** environ;

namespace tessary::providers {
namespace {

using core::Json;

TEST(CloudEditHeaders, TrimTheKeyAndRefuseABlankOne) {
  EXPECT_EQ(_krea_headers("  k1 \n"), (HeaderList{{"Authorization", "Bearer k1"}}));
  EXPECT_EQ(_openai_headers("sk-2"), (HeaderList{{"Authorization", "Bearer sk-2"}}));
  EXPECT_EQ(_gemini_headers("\tg3"), (HeaderList{{"x-goog-api-key", "g3"}, {"Content-Type", "application/json"}}));
  const struct {
    HeaderList (*build)(std::string_view);
    const char* message;
  } blanks[] = {{_krea_headers, "A Krea API key is required."},
                {_openai_headers, "An OpenAI API key is required."},
                {_gemini_headers, "A Gemini API key is required."}};
  for (const auto& blank : blanks) {
    for (const char* key : {"", "  \t"}) {
      try {
        blank.build(key);
        ADD_FAILURE() << blank.message;
      } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), blank.message);
      }
    }
  }
}

TEST(CloudEditErrors, WordTheDetailEachProviderGives) {
  const std::string html = "  <html>" + std::string(600, 'x') + "</html>";
  const struct {
    void (*raise)(int, std::string_view, std::string_view);
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {_krea_error, 400, R"({"error": {"code": "bad_input"}})", "Krea asset upload failed (HTTP 400): bad_input"},
      {_krea_error, 400, R"({"error": {"message": "m", "code": "c"}})", "Krea asset upload failed (HTTP 400): m"},
      {_openai_error, 401, R"({"error": "plain words"})", "OpenAI asset upload failed (HTTP 401): plain words"},
      {_openai_error, 429, R"({"error": {}, "message": "slow down"})",
       "OpenAI asset upload failed (HTTP 429): slow down"},
      {_krea_error, 502, html, "Krea asset upload failed (HTTP 502): <html>" + std::string(494, 'x')},
      {_krea_error, 500, "", "Krea asset upload failed (HTTP 500)"},
      {_openai_error, 500, "[1, 2]", "OpenAI asset upload failed (HTTP 500): [1, 2]"},
      {_gemini_error, 403, R"({"error": {"status": "PERMISSION_DENIED"}})",
       "Gemini asset upload failed (HTTP 403): PERMISSION_DENIED"},
      {_gemini_error, 400, R"({"message": "ignored"})",
       R"(Gemini asset upload failed (HTTP 400): {"message": "ignored"})"},
      {_gemini_error, 400, R"({"error": {"message": "quota", "status": "S"}})",
       "Gemini asset upload failed (HTTP 400): quota"},
  };
  for (const auto& c : cases) {
    try {
      c.raise(c.status, c.body, "asset upload");
      ADD_FAILURE() << c.body;
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(CloudEditConstants, ModelOverridesAreReadWhenTheProgramLoads) {
  // Run in a child with the variables set: the gemini one to a model id,
  // the OpenAI one to an empty text.
  if (const char* expected = std::getenv("TESSARY_TEST_EXPECT_GEMINI")) {
    EXPECT_EQ(GEMINI_IMAGE_MODEL, expected);
    EXPECT_EQ(OPENAI_IMAGE_MODEL, "");
    ::setenv("TESSARY_GEMINI_IMAGE_MODEL", "changed-later", 1);
    EXPECT_EQ(GEMINI_IMAGE_MODEL, expected);
    return;
  }
  if (std::getenv("TESSARY_GEMINI_IMAGE_MODEL") == nullptr) {
    EXPECT_EQ(GEMINI_IMAGE_MODEL, "gemini-3.1-flash-image");
  }
  if (std::getenv("TESSARY_OPENAI_IMAGE_MODEL") == nullptr) {
    EXPECT_EQ(OPENAI_IMAGE_MODEL, "gpt-image-2");
  }

  std::vector<std::string> environment = {"TESSARY_GEMINI_IMAGE_MODEL=gemini-test",
                                          "TESSARY_OPENAI_IMAGE_MODEL=", "TESSARY_TEST_EXPECT_GEMINI=gemini-test"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!text.starts_with("TESSARY_GEMINI_IMAGE_MODEL=") && !text.starts_with("TESSARY_OPENAI_IMAGE_MODEL=")) {
      environment.push_back(text);
    }
  }
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=CloudEditConstants.ModelOverridesAreReadWhenTheProgramLoads";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

using fixtures::draw_face;
using fixtures::softened;

TEST(FaceBox, LargestFaceGrownAndClippedElseTheWholeImage) {
  EXPECT_EQ(_face_bbox(cv::Mat(300, 400, CV_8UC3, cv::Scalar(90, 120, 200))), (FaceBox{0, 0, 400, 300}));

  // Two faces: the larger one is taken, grown by 55% of its size per side.
  cv::Mat two(600, 800, CV_8UC3, cv::Scalar(200, 200, 200));
  draw_face(two, {180, 300}, 120);
  draw_face(two, {550, 300}, 200);
  const FaceBox larger = _face_bbox(softened(two, 2.0));
  EXPECT_TRUE(cv::Rect(larger.x, larger.y, larger.width, larger.height).contains({550, 300}));
  EXPECT_FALSE(cv::Rect(larger.x, larger.y, larger.width, larger.height).contains({180, 300}));
  EXPECT_GT(larger.width, 300);
  const FaceBox tight = _face_bbox(softened(two, 2.0), 0.0);
  EXPECT_NEAR(larger.width, tight.width + 2 * int(tight.width * 0.55), 1);

  // A face by the top-left corner: the growth is clipped at 0.
  cv::Mat corner(400, 500, CV_8UC3, cv::Scalar(200, 200, 200));
  draw_face(corner, {95, 100}, 120);
  const FaceBox clipped = _face_bbox(softened(corner, 1.5));
  EXPECT_EQ(clipped.x, 0);
  EXPECT_EQ(clipped.y, 0);
  EXPECT_LT(clipped.width, 500);
  EXPECT_LE(clipped.x + clipped.width, 500);
  EXPECT_LE(clipped.y + clipped.height, 400);
}

TEST(PrepCrop, ResizesToTheTargetInMultiplesOfEightAndAtLeast512) {
  const struct {
    cv::Size image;
    cv::Size crop;
  } cases[] = {{{2000, 2000}, {1024, 1024}},
               {{1000, 610}, {1024, 624}},
               {{600, 400}, {1024, 680}},
               {{100, 100}, {1024, 1024}},
               {{300, 1000}, {512, 1024}}};
  for (const auto& c : cases) {
    const CropRecord record = _prep_crop(cv::Mat(c.image, CV_8UC3, cv::Scalar(30, 60, 90)));
    EXPECT_EQ(record.crop.size(), c.crop) << c.image;
    EXPECT_EQ(record.box, (FaceBox{0, 0, c.image.width, c.image.height}));
    EXPECT_EQ(record.size, c.image);
  }
}

cv::Mat noise_image(cv::Size size, int seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

TEST(Reinsert, ChangesOnlyTheBoxAndFeathersItsEdges) {
  cv::Mat full = noise_image({300, 200}, 1);
  full.at<cv::Vec3b>(41, 61) = cv::Vec3b(0, 0, 0);  // a known level by the box's corner
  const FaceBox box{60, 40, 120, 100};
  const cv::Rect area(60, 40, 120, 100);
  const cv::Mat edited(50, 60, CV_8UC3, cv::Scalar(10, 200, 30));
  cv::Mat outside = cv::Mat::ones(full.size(), CV_8U);
  outside(area).setTo(0);

  const cv::Mat hard = _reinsert(full, edited, box, area.size(),
                                 {.mask = {}, .match_color = false, .blend_radius = 30, .soft_mask = false});
  EXPECT_EQ(cv::norm(hard(area), cv::Mat(area.size(), CV_8UC3, cv::Scalar(10, 200, 30)), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(hard, full, cv::NORM_INF, outside), 0.0);

  // The soft mask leaves every pixel outside the box exactly as it was
  // (noise makes a one-level slip visible), keeps the centre edited and
  // mixes near the box's border.
  const cv::Mat soft = _reinsert(full, edited, box, area.size(),
                                 {.mask = {}, .match_color = false, .blend_radius = 30, .soft_mask = true});
  EXPECT_EQ(cv::norm(soft, full, cv::NORM_INF, outside), 0.0);
  const cv::Vec3b centre = soft.at<cv::Vec3b>(90, 120);
  EXPECT_NEAR(centre[1], 200, 2);
  const cv::Mat narrow = _reinsert(full, edited, box, area.size(),
                                   {.mask = {}, .match_color = false, .blend_radius = 10, .soft_mask = true});
  EXPECT_EQ(cv::norm(narrow, full, cv::NORM_INF, outside), 0.0);
  const cv::Vec3b corner = narrow.at<cv::Vec3b>(41, 61);
  const cv::Vec3b before = full.at<cv::Vec3b>(41, 61);
  const double share = (double(corner[1]) - before[1]) / (200.0 - before[1]);
  EXPECT_GT(share, 0.05);
  EXPECT_LT(share, 0.95);

  EXPECT_THROW(_reinsert(full, edited, box, {10, 10}), ValueError);
  EXPECT_THROW(_reinsert(full, edited, FaceBox{250, 150, 100, 100}, {100, 100}), ValueError);
}

TEST(ColorTransfer, MovesMeanAndSpreadAndKeepsAlpha) {
  // A flat result channel takes the source's mean everywhere.
  const cv::Mat full = noise_image({64, 48}, 2);
  const FaceBox box{0, 0, 64, 48};
  const cv::Mat flat(48, 64, CV_8UC3, cv::Scalar(5, 5, 5));
  const cv::Mat matched =
      _reinsert(full, flat, box, {64, 48}, {.mask = {}, .match_color = true, .blend_radius = 30, .soft_mask = false});
  const cv::Scalar source_mean = cv::mean(full);
  for (int c = 0; c < 3; ++c) {
    double low = 0, high = 0;
    cv::Mat plane;
    cv::extractChannel(matched, plane, c);
    cv::minMaxLoc(plane, &low, &high);
    EXPECT_EQ(low, high);
    EXPECT_EQ(low, std::floor(source_mean[c])) << "dropping the fraction";
  }

  cv::Mat result(40, 50, CV_8UC4);
  cv::RNG(3).fill(result, cv::RNG::UNIFORM, 100, 140);
  const cv::Mat reference = noise_image({200, 160}, 4);
  const cv::Mat out = _match_global_color(result, reference);
  ASSERT_EQ(out.type(), CV_8UC4);
  cv::Mat alpha_in, alpha_out;
  cv::extractChannel(result, alpha_in, 3);
  cv::extractChannel(out, alpha_out, 3);
  EXPECT_EQ(cv::norm(alpha_in, alpha_out, cv::NORM_INF), 0.0);
  cv::Mat fitted;
  cv::resize(reference, fitted, result.size(), 0, 0, cv::INTER_AREA);
  cv::Scalar want_mean, want_spread, got_mean, got_spread;
  cv::meanStdDev(fitted, want_mean, want_spread);
  cv::Mat colour;
  cv::cvtColor(out, colour, cv::COLOR_BGRA2BGR);
  cv::meanStdDev(colour, got_mean, got_spread);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got_mean[c], want_mean[c], 1.0);
    EXPECT_NEAR(got_spread[c], want_spread[c], 1.5);
  }
}

TEST(PrepReference, LongSideAtMost1536) {
  const struct {
    cv::Size in;
    cv::Size out;
  } cases[] = {{{4000, 3000}, {1536, 1152}}, {{3000, 4001}, {1152, 1536}}, {{1536, 100}, {1536, 100}}};
  for (const auto& c : cases) {
    const cv::Mat reference(c.in, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat out = _prep_reference(reference);
    EXPECT_EQ(out.size(), c.out) << c.in;
    if (c.in == c.out) {
      EXPECT_EQ(out.data, reference.data);
    }
  }
  try {
    _prep_reference(cv::Mat());
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "A reference must be a valid BGR image.");
  }
}

std::string png_bytes(const cv::Mat& pixels) {
  std::vector<std::uint8_t> encoded;
  cv::imencode(".png", pixels, encoded);
  return {encoded.begin(), encoded.end()};
}

void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_chunk(std::string& out, const std::string& type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out += type + data;
  put_be32(out, core::crc32_update(core::crc32_update(0, type), data));
}

TEST(DecodeBase64Image, DecodesToBgrAndRefusesWhatItCannot) {
  cv::Mat deep(5, 7, CV_16UC4, cv::Scalar(65535, 32768, 0, 1000));
  std::string text = core::base64_encode(png_bytes(deep));
  text.insert(10, "\n");
  const cv::Mat decoded = _decode_b64_image(text);
  ASSERT_EQ(decoded.type(), CV_8UC3);
  EXPECT_EQ(decoded.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 128, 0));

  // 20,000 x 20,000 declared in a file of a few bytes.
  std::string bomb("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, 20000);
  put_be32(header, 20000);
  header += std::string("\x08\x00\x00\x00\x00", 5);
  put_chunk(bomb, "IHDR", header);
  put_chunk(bomb, "IDAT", core::zlib_compress(std::string(4096, '\0'), 9));
  put_chunk(bomb, "IEND", "");
  const struct {
    std::string text;
    const char* message;
  } refused[] = {
      {core::base64_encode("not an image at all"), "The API returned an unreadable image."},
      {core::base64_encode(png_bytes(deep).substr(0, 60)), "The API returned an unreadable image."},
      {core::base64_encode(bomb), "The API returned an image too large to decode safely."},
  };
  for (const auto& c : refused) {
    try {
      _decode_b64_image(c.text);
      ADD_FAILURE() << c.message;
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  EXPECT_THROW(_decode_b64_image("abcde"), ValueError);
}

TEST(FalResultImageUrl, ReadsEitherLayout) {
  const struct {
    const char* result;
    std::optional<std::string> url;
  } cases[] = {
      {R"({"images": [{"url": "https://a/1.png"}, {"url": "https://a/2.png"}]})", "https://a/1.png"},
      {R"({"data": {"images": [{"url": "https://b/1.png"}]}})", "https://b/1.png"},
      {R"({"images": [], "data": {"images": [{"url": "https://c"}]}})", "https://c"},
      {R"({"images": []})", std::nullopt},
      {R"({"images": ["https://d"]})", std::nullopt},
      {R"({"images": [{"width": 3}]})", std::nullopt},
      {R"([{"url": "https://e"}])", std::nullopt},
      {R"({"data": []})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_fal_result_image_url(Json::parse(c.result)), c.url) << c.result;
}

TEST(CloudPrompt, TrimsAndTreatsNothingAsEmpty) {
  EXPECT_EQ(_cloud_prompt(std::nullopt), "");
  EXPECT_EQ(_cloud_prompt(std::string("\u00a0 make it blue \n")), "make it blue");
}

}  // namespace
}  // namespace tessary::providers
