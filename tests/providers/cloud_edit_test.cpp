/*
 * Checks the cloud image edit helpers without a network: request headers, error wording, model id
 * constants, reference scaling, image decoding, result parsing and prompt trimming. Most tests run
 * a table of inputs through one function, and a refusal is compared by its exact message, so
 * rewording one breaks a row here. The PNG helpers build the files that the decoding test feeds in
 * as base64. The model constant test starts this same program again as a child, because the
 * constants are fixed once the program has loaded.
 */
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
#include "image_io/opencv_codecs.hpp"
#include "support/synthetic_images.hpp"

// POSIX leaves this declaration to the program. The model override test walks the list to build
// its child's environment.
extern char** environ;

namespace tessary::providers {
namespace {

using core::Json;

TEST(CloudEditHeaders, TrimTheKeyAndRefuseABlankOne) {
  EXPECT_EQ(krea_headers("  k1 \n"), (HeaderList{{"Authorization", "Bearer k1"}}));
  EXPECT_EQ(openai_headers("sk-2"), (HeaderList{{"Authorization", "Bearer sk-2"}}));
  EXPECT_EQ(gemini_headers("\tg3"), (HeaderList{{"x-goog-api-key", "g3"}, {"Content-Type", "application/json"}}));
  // The three builders share one signature, so a plain function pointer lets one loop check that a
  // key is refused both when empty and when only blanks remain to trim.
  const struct {
    HeaderList (*build)(std::string_view);
    const char* message;
  } blanks[] = {{krea_headers, "A Krea API key is required."},
                {openai_headers, "An OpenAI API key is required."},
                {gemini_headers, "A Gemini API key is required."}};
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
  // The detail is trimmed and then cut to 500 characters: the leading blanks go, "<html>" takes 6,
  // and 494 of the 600 x's remain.
  const std::string html = "  <html>" + std::string(600, 'x') + "</html>";
  // The rows pin which detail wins: error.message before error.code, error itself when it is text,
  // and a top-level message for OpenAI but not for Gemini, which shows the raw body instead. An
  // empty body also drops the colon.
  const struct {
    void (*raise)(int, std::string_view, std::string_view);
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {krea_error, 400, R"({"error": {"code": "bad_input"}})", "Krea asset upload failed (HTTP 400): bad_input"},
      {krea_error, 400, R"({"error": {"message": "m", "code": "c"}})", "Krea asset upload failed (HTTP 400): m"},
      {openai_error, 401, R"({"error": "plain words"})", "OpenAI asset upload failed (HTTP 401): plain words"},
      {openai_error, 429, R"({"error": {}, "message": "slow down"})",
       "OpenAI asset upload failed (HTTP 429): slow down"},
      {krea_error, 502, html, "Krea asset upload failed (HTTP 502): <html>" + std::string(494, 'x')},
      {krea_error, 500, "", "Krea asset upload failed (HTTP 500)"},
      {openai_error, 500, "[1, 2]", "OpenAI asset upload failed (HTTP 500): [1, 2]"},
      {gemini_error, 403, R"({"error": {"status": "PERMISSION_DENIED"}})",
       "Gemini asset upload failed (HTTP 403): PERMISSION_DENIED"},
      {gemini_error, 400, R"({"message": "ignored"})",
       R"(Gemini asset upload failed (HTTP 400): {"message": "ignored"})"},
      {gemini_error, 400, R"({"error": {"message": "quota", "status": "S"}})",
       "Gemini asset upload failed (HTTP 400): quota"},
  };
  for (const auto& c : cases) {
    try {
      c.raise(c.status, c.body, "asset upload");
      // Reached only if the function returned, which none of them may do.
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
    // The variable has changed by now but the constant must not, which shows it is not read afresh
    // on each use.
    EXPECT_EQ(GEMINI_IMAGE_MODEL, expected);
    return;
  }
  // Whoever runs the suite may have an override set, so the default is checked only when the
  // variable is absent.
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
    // Inherited values of the two overrides are dropped so the child sees one entry for each. The
    // expectation variable needs no such filter, since the parent gets here only when it is unset.
    if (!text.starts_with("TESSARY_GEMINI_IMAGE_MODEL=") && !text.starts_with("TESSARY_OPENAI_IMAGE_MODEL=")) {
      environment.push_back(text);
    }
  }
  // These pointers lead into the strings of environment, which must not grow or change until the
  // spawn is done. The list ends with a null pointer, as posix_spawn expects.
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  // Must match this test's suite and name, or the child no longer runs the branch above.
  std::string filter = "--gtest_filter=CloudEditConstants.ModelOverridesAreReadWhenTheProgramLoads";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A Google Test program exits with 0 only if its checks passed, so this carries the child's
  // result back. A child killed by a signal fails the first half.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PrepReference, LongSideAtMost1536) {
  const struct {
    cv::Size in;
    cv::Size out;
  } cases[] = {{{4000, 3000}, {1536, 1152}}, {{3000, 4001}, {1152, 1536}}, {{1536, 100}, {1536, 100}}};
  // 4000 x 3000 scales by 1536 / 4000 = 0.384, giving 1152. For 3000 x 4001 the short side comes
  // to about 1151.7 and is rounded to 1152.
  for (const auto& c : cases) {
    const cv::Mat reference(c.in, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat out = prep_reference(reference);
    EXPECT_EQ(out.size(), c.out) << c.in;
    if (c.in == c.out) {
      // An image that already fits is handed back with the same pixel buffer, not a copy.
      EXPECT_EQ(out.data, reference.data);
    }
  }
  try {
    prep_reference(cv::Mat());
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "A reference must be a valid BGR image.");
  }
}

std::string png_bytes(const cv::Mat& pixels) {
  std::vector<std::uint8_t> encoded;
  tessary::image_io::imencode(".png", pixels, encoded);
  return {encoded.begin(), encoded.end()};
}

// PNG stores integers with the high byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_chunk(std::string& out, const std::string& type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out += type + data;
  // The length counts the data alone, but the checksum covers type and data, so the second call
  // continues from the first one's result.
  put_be32(out, core::crc32_update(core::crc32_update(0, type), data));
}

TEST(DecodeBase64Image, DecodesToBgrAndRefusesWhatItCannot) {
  // Sixteen-bit pixels with alpha: 65535 must come out as 255 and 32768 as 128, and the alpha
  // value is dropped without darkening the colours.
  cv::Mat deep(5, 7, CV_16UC4, cv::Scalar(65535, 32768, 0, 1000));
  std::string text = core::base64_encode(png_bytes(deep));
  // A line break inside the base64 text must be skipped, not refused.
  text.insert(10, "\n");
  const cv::Mat decoded = decode_b64_image(text);
  ASSERT_EQ(decoded.type(), CV_8UC3);
  EXPECT_EQ(decoded.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 128, 0));

  // 20,000 x 20,000 declared in a file of a few bytes.
  std::string bomb("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, 20000);
  put_be32(header, 20000);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  header += std::string("\x08\x00\x00\x00\x00", 5);
  put_chunk(bomb, "IHDR", header);
  // The data is a valid compressed stream but holds only 4,096 bytes, against 400,000,000 declared
  // pixels.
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
      decode_b64_image(c.text);
      ADD_FAILURE() << c.message;
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Text that is not base64 is a ValueError, unlike the RuntimeError for bytes that decode but
  // make no usable image.
  EXPECT_THROW(decode_b64_image("abcde"), ValueError);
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
  // The first entry of the top-level images wins, an empty list falls through to data.images, and
  // any other shape gives no URL instead of an exception.
  for (const auto& c : cases) EXPECT_EQ(fal_result_image_url(Json::parse(c.result)), c.url) << c.result;
}

TEST(CloudPrompt, TrimsAndTreatsNothingAsEmpty) {
  EXPECT_EQ(cloud_prompt(std::nullopt), "");
  // The leading character is a no-break space, so trimming has to know Unicode blanks and not just
  // ASCII ones.
  EXPECT_EQ(cloud_prompt(std::string("\u00a0 make it blue \n")), "make it blue");
}

}  // namespace
}  // namespace tessary::providers
