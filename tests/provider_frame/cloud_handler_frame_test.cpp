// The cloud handler frame on a temporary store, with results served by an
// HTTPS fake under the real media host names: keys, provider failures,
// protection flags, decoding with its pixel check, downloads with their
// location, byte and redirect rules, persisted items with their announcements,
// the output that keeps the source's alpha and profile, and the cover fit.

#include "providers/cloud_handler_frame.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/face_crop.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "providers/cloud_edit.hpp"
#include "support/graph_run_support.hpp"
#include "support/image_fixtures.hpp"
#include "support/png_chunks.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::provider_frame {
using namespace providers;
namespace {

using core::Json;
using image_io::ImageResult;
using test::Outcome;

// The extension picks the codec. A failed encode is recorded as a test failure but doesn't stop
// the helper, which still returns whatever bytes were written.
std::string encoded(const cv::Mat& pixels, const char* extension = ".png") {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(tessary::image_io::imencode(extension, pixels, bytes));
  return std::string(bytes.begin(), bytes.end());
}

using test::png_chunk;

// A PNG that declares width x height 8-bit RGB pixels and holds none of them.
std::string png_declaring(std::uint32_t width, std::uint32_t height) {
  // Width and height go first in the header as four bytes each, highest byte first, as PNG
  // requires: 25000 is 0x61A8 and becomes 00 00 61 A8.
  std::string header;
  for (const std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((v >> shift) & 0xff);
  }
  // The explicit length is needed because the literal holds NUL bytes; built from the bare
  // pointer, the string would end at the first of them and the header would be too short.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  // Sixteen zero bytes are no valid compressed stream, so a decoder that accepts the declared size
  // still fails on the pixels. That lets a test tell a refusal by size from a failed decode by the
  // message alone.
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", std::string(16, '\0')) +
         png_chunk("IEND", "");
}

// A PNG of `pixels` (8-bit BGRA) carrying a small valid ICC profile.
std::string encoded_with_profile(const cv::Mat& pixels) {
  // A named local keeps the pixels alive while the encoder works on the view taken of them below.
  image_io::PixelArray copy = image_io::to_bgra(pixels);
  const std::string path = "/proc/self/fd/";
  const std::string profile = fixtures::icc_profile();
  // The encoder writes to a descriptor, so an anonymous in-memory file takes its output and leaves
  // nothing on disk to remove.
  const int fd = ::memfd_create("profiled", MFD_CLOEXEC);
  image_io::SaveOptions options;
  options.icc_profile = profile;
  image_io::encode_image(image_io::CodecImage::view(copy), "png", options, fd);
  // Opening the /proc path gives a fresh read position at the start, wherever the encoder left its
  // own. It has to happen before the close, since the memory file disappears with its last
  // descriptor.
  const std::string bytes = test::slurp(path + std::to_string(fd));
  ::close(fd);
  return bytes;
}

// cv::Mat takes rows before columns, hence height before width. The colour is in blue, green, red,
// alpha order.
cv::Mat bgra(int width, int height, cv::Scalar colour) { return cv::Mat(height, width, CV_8UC4, colour); }

// Tests make their node contexts and stored images here and then read back what was reported
// through `run`. Contexts made by one test share that recorder and its cancel flag, so events from
// several calls collect in one list, in order.
class CloudFrame : public ::testing::Test {
 protected:
  // The returned context points at `run`, and its emitter captures the fixture, so it must not
  // outlive the test that made it.
  executor::NodeContext context() {
    executor::NodeContext::Setup setup;
    setup.job_context = &run;
    // Events raised through the context land in `run`, which is where the tests count and inspect
    // them.
    setup.emitter = [this](const executor::ExecutionEvent& event) { executor::forward_event(event, &run, {}); };
    setup.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1};
    return executor::NodeContext(std::move(setup));
  }

  // Goes straight to the image store and not through a node context, so preparing a source image
  // doesn't involve the emitter whose events the tests count.
  ImageResult stored(const cv::Mat& pixels, image_io::PersistOptions options = {}) {
    return stores.image_store.persist(pixels, options);
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& [kind, fields] : run.events()) out.push_back(kind);
    return out;
  }

  // Must stay declared before `run`, which is built from these services: members are initialised
  // in declaration order and destroyed in reverse.
  executor::testing::TestServices stores;
  executor::testing::RecordingContext run{stores.services()};
};

// One context serves every case while the environment changes beneath it, so a key remembered from
// an earlier case would show up as a wrong result in the next.
TEST_F(CloudFrame, KeysAreLookedUpAfreshAndCheckedBeforeAnyEvent) {
  struct Case {
    std::optional<std::string> stored;
    Outcome outcome;
    std::string key;
  };
  const std::string missing = "OpenAI API key is missing. Add it in Settings.";
  const std::string invalid = "OpenAI API key is invalid. Add it again in Settings.";
  // Unset, empty and blank values count as missing, and spaces around a key are trimmed.
  // Whitespace or a control character inside the key makes it invalid, including the no-break
  // space, which takes two bytes in UTF-8 and so escapes a plain ASCII space test.
  const std::vector<Case> cases = {
      {std::nullopt, {"ValueError", missing}, ""},  {"", {"ValueError", missing}, ""},
      {"   ", {"ValueError", missing}, ""},         {"sk-good-123", {}, "sk-good-123"},
      {"  sk-good-123  ", {}, "sk-good-123"},       {"sk-go\nod", {"ValueError", invalid}, ""},
      {"sk-go\rod", {"ValueError", invalid}, ""},   {"sk-go od", {"ValueError", invalid}, ""},
      {"sk-go\tod", {"ValueError", invalid}, ""},   {"sk-go\u00a0od", {"ValueError", invalid}, ""},
      {"sk-go\x7fod", {"ValueError", invalid}, ""},
  };
  const executor::NodeContext ctx = context();
  for (const auto& c : cases) {
    test::ScopedEnvironment environment;
    if (c.stored) {
      environment.set("OPENAI_API_KEY", *c.stored);
    } else {
      environment.unset("OPENAI_API_KEY");
    }
    // Declared outside the lambda so that it stays empty when the lookup throws, which is why the
    // failing cases expect an empty key.
    std::string key;
    EXPECT_EQ(test::outcome_of([&] { key = checked_provider_key(ctx, "openai_api_key", "OpenAI"); }), c.outcome)
        << testing::PrintToString(c.stored);
    EXPECT_EQ(key, c.key);
  }
  // Neither accepted nor refused keys may have reported anything by this point.
  EXPECT_TRUE(run.events().empty());
}

TEST(ProviderError, TheDetailComesFromTheBodyWhenItHasOne) {
  // The order of preference is error.message, then a non-empty error that isn't an object, then
  // the outer message. A number is printed as text, so 42 gives "42". A body that is no JSON
  // object, or has none of these, leaves just the status in the message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error": {"message": "Bad size", "code": 7}})", "OpenAI failed (HTTP 400): Bad size"},
      {R"({"error": "quota exceeded"})", "OpenAI failed (HTTP 400): quota exceeded"},
      {R"({"error": {"code": 7}, "message": "outer"})", "OpenAI failed (HTTP 400): outer"},
      {R"({"error": "", "message": "outer"})", "OpenAI failed (HTTP 400): outer"},
      {R"({"error": 42})", "OpenAI failed (HTTP 400): 42"},
      {R"({"message": "only this"})", "OpenAI failed (HTTP 400): only this"},
      {R"({})", "OpenAI failed (HTTP 400)"},
      {R"(["error", "message"])", "OpenAI failed (HTTP 400)"},
      {"<html>502 Bad Gateway</html>", "OpenAI failed (HTTP 400)"},
      {"", "OpenAI failed (HTTP 400)"},
  };
  for (const auto& [body, message] : cases) {
    // The status is fixed at 400 so that the body alone varies. The HTML case mentions 502 and
    // still reports 400, because the number comes from the response and not from its text.
    const net::HttpResponse response{.status = 400, .headers = {}, .body = body, .url = ""};
    EXPECT_EQ(test::outcome_of([&] { provider_error(response, "OpenAI"); }), (Outcome{"RuntimeError", message}))
        << body;
  }
}

TEST_F(CloudFrame, LosslessFlagsFollowTheDescriptorsThenTheStore) {
  const cv::Mat opaque = bgra(8, 8, {10, 20, 30, 255});
  // Copying a cv::Mat shares its pixels; without the clone, the write below would make `opaque`
  // translucent as well.
  cv::Mat translucent = opaque.clone();
  translucent.at<cv::Vec4b>(0, 0)[3] = 10;
  cv::Mat deep;
  // Multiplying by 257 maps the full 8-bit range onto the full 16-bit one: 255 becomes 65535 and
  // 10 becomes 2570.
  opaque.convertTo(deep, CV_16U, 257);
  // The plain image is the baseline that needs no lossless treatment. Those after it give one
  // reason each: alpha, 16-bit depth, an explicit mark, a profile in the descriptor, and a profile
  // found in the file.
  const ImageResult plain = stored(opaque, {.name = "plain"});
  const ImageResult with_alpha = stored(translucent, {.has_alpha = true, .name = "alpha"});
  const ImageResult sixteen = stored(deep, {.name = "deep"});
  const ImageResult marked = stored(opaque, {.name = "marked", .lossless = true});
  const ImageResult profiled = stored(opaque, {.icc = std::string(200, 'p'), .name = "icc"});
  // A source file's profile shows only once the store has read the file.
  const std::filesystem::path source = stores.temp / "profiled.png";
  test::spit(source, encoded_with_profile(opaque));
  const ImageResult profile_not_in_descriptor = stores.image_store.reference(source, "profiled.png");
  // This precondition gives the last flag its meaning: with no profile in the descriptor, a true
  // result has to come from reading the file.
  ASSERT_FALSE(profile_not_in_descriptor.icc_path);

  core::Mapping inputs;
  inputs.set("image", plain.to_value());
  inputs.set("reference", core::Value(core::List{with_alpha.to_value(), sixteen.to_value(), marked.to_value(),
                                                 profiled.to_value(), profile_not_in_descriptor.to_value()}));
  // The flags follow the order the images are sent in, the main image first and then the
  // references as listed. The single false belongs to `plain`.
  EXPECT_EQ(provider_lossless_inputs(context(), inputs), (std::vector<bool>{false, true, true, true, true, true}));

  core::Mapping references_only;
  references_only.set("reference", plain.to_value());
  // A lone value under "reference" counts as a list of one, and a missing main image leaves no
  // placeholder flag in front of it.
  EXPECT_EQ(provider_lossless_inputs(context(), references_only), std::vector<bool>{false});
  EXPECT_TRUE(provider_lossless_inputs(context(), core::Mapping{}).empty());

  core::Mapping params;
  params.set(std::string(LOSSLESS_INPUTS_PARAM),
             core::Value(core::List{core::Value(true), core::Value(false), core::Value("true"), core::Value(1)}));
  // Just a real boolean true counts: the text "true" and the number 1 both read as false. Index 4
  // lies past the end of the four-entry list and also reads as false, as does a missing parameter.
  const std::vector<bool> expected = {true, false, false, false, false};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(provider_lossless_input(params, i), expected[i]) << i;
  EXPECT_FALSE(provider_lossless_input(core::Mapping{}, 0));
}

TEST_F(CloudFrame, InputsLoadAsEightBitWithThePromptInputFirst) {
  // Samples with distinct high and low bytes show how 16 bits are reduced: the high byte is kept,
  // so 0x1234 loads as 0x12.
  cv::Mat deep(4, 6, CV_16UC4, cv::Scalar(0x1234, 0x5678, 0x9abc, 0xffff));
  const ImageResult primary = stored(deep, {.has_alpha = true, .name = "photo_T004"});
  const ImageResult reference = stored(bgra(3, 3, {1, 2, 3, 4}), {.has_alpha = true, .name = "ref"});
  core::Mapping inputs;
  inputs.set("image", primary.to_value());
  // The same reference is listed twice on purpose; both entries have to be loaded, with no merging
  // of duplicates.
  inputs.set("reference", core::Value(core::List{reference.to_value(), reference.to_value()}));
  core::Mapping params;
  params.set("prompt", core::Value("from the parameter"));

  CloudInputs loaded = cloud_inputs(context(), inputs, &params);
  EXPECT_EQ(loaded.bgr.type(), CV_8UC3);
  EXPECT_EQ(loaded.bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(0x12, 0x56, 0x9a));
  EXPECT_EQ(loaded.alpha.at<std::uint8_t>(0, 0), 0xff);
  ASSERT_EQ(loaded.references.size(), 2u);
  EXPECT_EQ(loaded.references[0].channels(), 3);
  EXPECT_EQ(loaded.prompt, "from the parameter");

  // With both present, the connected input wins over the parameter. The parameters are optional
  // too, as the call without them shows.
  inputs.set("prompt", core::Value("from the input"));
  EXPECT_EQ(cloud_inputs(context(), inputs, &params).prompt, "from the input");
  EXPECT_EQ(cloud_inputs(context(), inputs).prompt, "from the input");
  // The main image is required, and its absence surfaces as a KeyError.
  EXPECT_EQ(test::outcome_of([&] { cloud_inputs(context(), core::Mapping{}); }).kind, "KeyError");

  // Pixels that use alpha go to providers as BGRA, others as BGR alone.
  EXPECT_EQ(provider_input_pixels(primary, loaded.bgr, loaded.alpha).channels(), 3);
  // The pixels and alpha plane stay the same and just this flag changes, so the flag decides the
  // channel count. Having an alpha channel isn't enough: `primary` was stored with has_alpha set
  // and still went out as three channels above.
  ImageResult using_alpha = primary;
  using_alpha.uses_alpha = true;
  EXPECT_EQ(provider_input_pixels(using_alpha, loaded.bgr, loaded.alpha).channels(), 4);
}

TEST_F(CloudFrame, ProgressCountsAreWholeAndClamped) {
  const executor::NodeContext ctx = context();
  const CloudProgress progress = cloud_progress(ctx);
  progress(5, 3, "over");
  progress(-1, 4, "");
  progress(2.7, 4.9, "tile T001");
  const auto events = run.events();
  ASSERT_EQ(events.size(), 3u);
  // A completed count above the total is cut to it (5 of 3 gives 3 of 3), a negative one becomes
  // 0, and fractions are dropped rather than rounded (2.7 of 4.9 gives 2 of 4).
  const std::vector<std::pair<std::int64_t, std::int64_t>> counts = {{3, 3}, {0, 4}, {2, 4}};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(events[i].first, "node_progress");
    EXPECT_EQ(events[i].second["completed"], counts[i].first) << events[i].second.dump();
    EXPECT_EQ(events[i].second["total"], counts[i].second);
  }
  EXPECT_EQ(events[0].second["item"], "over");
  // An empty label leaves the member out altogether instead of sending an empty string.
  EXPECT_FALSE(events[1].second.contains("item"));
  // A total of zero isn't clamped like the other odd values but refused.
  EXPECT_EQ(test::outcome_of([&] { progress(0, 0, ""); }).kind, "ValueError");
}

TEST(ProviderFormats, NormalisedAndSniffed) {
  // Case, surrounding spaces and leading dots are ignored, and aliases fold into one name, so
  // ".JPEG" and "jpe" both give "jpg". A dot inside the name isn't removed, which leaves "j.pg"
  // unknown.
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {".JPEG", "jpg"},   {"jpe", "jpg"},         {" Jpg ", "jpg"},       {"TIF", "tiff"},
      {"..tiff", "tiff"}, {"png", "png"},         {"WEBP", "webp"},       {"gif", std::nullopt},
      {"", std::nullopt}, {"None", std::nullopt}, {"j.pg", std::nullopt},
  };
  for (const auto& [name, format] : names) EXPECT_EQ(provider_format_from_text(name), format) << name;

  const cv::Mat pixels = bgra(4, 4, {1, 2, 3, 255});
  // Here the format comes from the leading bytes alone. The big-endian TIFF mark has a NUL in it
  // and so needs its explicit length.
  const std::vector<std::pair<std::string, std::optional<std::string>>> bytes = {
      {encoded(pixels, ".png"), "png"},   {encoded(pixels, ".jpg"), "jpg"},
      {encoded(pixels, ".webp"), "webp"}, {encoded(pixels, ".tiff"), "tiff"},
      {std::string("MM\0*", 4), "tiff"},  {"RIFF\0\0\0\0WEB", std::nullopt},
      {"GIF89a", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& [data, format] : bytes) EXPECT_EQ(encoded_image_format(data), format) << data.substr(0, 4);
}

TEST(DecodeGenerated, ChannelsDepthAndTheDeclaredSize) {
  cv::Mat grey(5, 7, CV_8UC1, cv::Scalar(90));
  cv::Mat deep(5, 7, CV_16UC3, cv::Scalar(1000, 2000, 3000));
  // Whatever the file's channel count, the result has four channels. has_alpha tells whether the
  // file itself brought an alpha channel, so a grey image reports false despite the added plane.
  const DecodedProviderImage from_grey = decode_generated_image(encoded(grey), "FAL");
  EXPECT_EQ(from_grey.pixels.type(), CV_8UC4);
  EXPECT_FALSE(from_grey.has_alpha);
  EXPECT_EQ(from_grey.format, "png");
  const DecodedProviderImage opaque_alpha = decode_generated_image(encoded(bgra(3, 2, {1, 2, 3, 255})), "FAL");
  // Fully opaque alpha still counts as present at this stage, unlike in cloud_result, which treats
  // it as no alpha.
  EXPECT_TRUE(opaque_alpha.has_alpha);
  const DecodedProviderImage sixteen = decode_generated_image(encoded(deep), "FAL");
  EXPECT_EQ(sixteen.pixels.type(), CV_16UC4);
  // The added alpha is opaque at the image's own depth: 65535 for 16 bits, where 255 would be
  // almost transparent.
  EXPECT_EQ(sixteen.pixels.at<cv::Vec4w>(0, 0)[3], 65535);
  EXPECT_EQ(decode_generated_image(encoded(grey, ".jpg"), "FAL").format, "jpg");

  const std::string unreadable = "FAL returned an unreadable image.";
  const std::string too_large = "FAL returned an image too large to decode safely.";
  // Forty bytes of a PNG reach just past its 33-byte signature and header, so the size is readable
  // and the pixels aren't. One row more than the limit adds 25,000 pixels to 250,000,000 and is
  // refused by the declared size. The largest case guards the multiplication: 0x7fffffff squared
  // wraps to 1 in 32 bits and would slip under the limit.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"not an image at all", unreadable},
      {"", unreadable},
      {encoded(grey).substr(0, 40), unreadable},
      // 25,000 x 10,000 is exactly the limit: it may be decoded (and holds nothing).
      {png_declaring(25000, 10000), unreadable},
      {png_declaring(25000, 10001), too_large},
      {png_declaring(100000, 100000), too_large},
      {png_declaring(0x7fffffff, 0x7fffffff), too_large},
  };
  for (const auto& [bytes, message] : refused) {
    EXPECT_EQ(test::outcome_of([&] { decode_generated_image(bytes, "FAL"); }), (Outcome{"RuntimeError", message}))
        << bytes.size();
  }
}

// The frame against results served over HTTPS under the real media hosts.
class CloudDownloads : public CloudFrame {
 protected:
  // Each member is built from the one before it: the authority from the directory, the fake from
  // the authority, the client from the fake's endpoints. Their declaration order below must
  // therefore match.
  CloudDownloads() : authority(dir.path()), fake(authority), client(fake.endpoints()) {
    auto& server = fake.server();
    // The handler reads `png` when a request arrives. That member is already set by then, since
    // default member initialisers run before the constructor body.
    server.Get("/result.png", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(png, "image/png");
    });
    // 30,000 x 30,000 is 900 million pixels, well over the 250 million limit, declared in a file
    // of a few dozen bytes.
    server.Get("/bomb.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(png_declaring(30000, 30000), "image/png");
    });
    server.Get("/status/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
    });
    // The target is passed on unchecked, so a test can point a redirect at any scheme, including
    // ones a client must not follow.
    server.Get("/to", [](const httplib::Request& request, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", request.get_param_value("where"));
    });
    // A body of the given size, declared up front and written in pieces.
    server.Get("/sized/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      const std::size_t size = std::stoul(request.matches[1]);
      // The callback is asked again with the remaining length until the declared size is reached.
      // For 64,000,000 bytes that means 61 full pieces of 1,048,576 and a last one of 36,864.
      response.set_content_provider(size, "image/png",
                                    [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      // One block of zeros is shared by the calls, so large bodies
                                      // need no large buffer. The length written is capped by what
                                      // remains, so the last piece can't run past the declared
                                      // size.
                                      static const std::string zeros(1 << 20, '\0');
                                      (void)offset;
                                      return sink.write(zeros.data(), std::min(length, zeros.size()));
                                    });
    });
  }

  Json item(const std::string& url) { return Json{{"url", url}}; }

  test::TempDir dir{"frame-downloads"};
  test::TestAuthority authority;
  test::TlsFake fake;
  net::HttpClient client;
  // Alpha of 128 makes a decoded copy recognisable: the download tests check both the 6 x 4 size
  // and that alpha was found.
  std::string png = encoded(bgra(6, 4, {10, 20, 30, 128}));
};

TEST_F(CloudDownloads, ResultsComeOnlyOverHttpsWithinTheirLimits) {
  const std::string unsupported = "FAL returned an unsupported result location.";
  // The target goes into the query unescaped, which works as long as it holds no character with a
  // meaning there, such as an ampersand.
  const auto to = [](const std::string& where) { return "https://fal.media/to?where=" + where; };
  struct Case {
    std::string name;
    Json item;
    Outcome outcome;
  };
  // The location rules apply to the first address and again to a redirect's target. The two size
  // cases sit on either side of the limit, where 64 MB means 64,000,000 bytes: the first is
  // downloaded in full and fails later, at decoding, as its different message proves.
  const std::vector<Case> cases = {
      {"https", item("https://fal.media/result.png"), {}},
      {"upper-case scheme", item("HTTPS://v3.fal.media/result.png"), {}},
      {"redirected to another https host", item(to("https://media.provider.test/result.png")), {}},
      {"plain http", item("http://fal.media/result.png"), {"RuntimeError", unsupported}},
      {"a file", item("file:///etc/passwd"), {"RuntimeError", unsupported}},
      {"a data address", item("data:image/png;base64,AAAA"), {"RuntimeError", unsupported}},
      {"credentials", item("https://user:pw@fal.media/result.png"), {"RuntimeError", unsupported}},
      {"redirected to http", item(to("http://media.provider.test/result.png")), {"RuntimeError", unsupported}},
      {"redirected to a file", item(to("file:///etc/passwd")), {"RuntimeError", unsupported}},
      {"not found", item("https://fal.media/status/404"), {"RuntimeError", "FAL result download failed (HTTP 404)."}},
      {"server error",
       item("https://fal.media/status/503"),
       {"RuntimeError", "FAL result download failed (HTTP 503)."}},
      {"at the byte limit",
       item("https://fal.media/sized/64000000"),
       {"RuntimeError", "FAL returned an unreadable image."}},
      {"one byte over",
       item("https://fal.media/sized/64000001"),
       {"RuntimeError", "FAL result exceeds the 64 MB download limit."}},
      {"pixel bomb",
       item("https://fal.media/bomb.png"),
       {"RuntimeError", "FAL returned an image too large to decode safely."}},
      {"neither member", Json{{"content_type", "image/png"}}, {"RuntimeError", "FAL returned no usable image output."}},
      {"empty members", Json{{"url", ""}, {"b64_json", ""}}, {"RuntimeError", "FAL returned no usable image output."}},
      {"members that are not text",
       Json{{"url", 7}, {"b64_json", Json::array()}},
       {"RuntimeError", "FAL returned no usable image output."}},
  };
  for (const auto& c : cases) {
    DecodedProviderImage decoded;
    EXPECT_EQ(test::outcome_of([&] { decoded = download_generated_item(client, c.item, "FAL"); }), c.outcome) << c.name;
    // An empty kind stands for a call that threw nothing, so the decoded pixels are examined for
    // the accepted cases alone.
    if (c.outcome.kind.empty()) {
      EXPECT_EQ(decoded.pixels.size(), cv::Size(6, 4)) << c.name;
      EXPECT_TRUE(decoded.has_alpha);
    }
  }
  // Runs after the whole table, so one pass covers the requests of the accepted and the refused
  // cases, redirects included.
  for (const auto& request : fake.recorder.requests()) {
    // Media downloads never carry a key, and nothing unsafe was fetched.
    EXPECT_FALSE(request.has_header("Authorization")) << request.target;
    EXPECT_NE(request.path, "/etc/passwd");
  }
}

TEST_F(CloudDownloads, EncodedResultsNeedNoRequest) {
  const std::string text = core::base64_encode(png);
  std::string wrapped;
  // Some encoders break base64 into lines. This wraps it at 60 characters with a newline after
  // each line, the last one too, and it has to decode to the same image.
  for (std::size_t i = 0; i < text.size(); i += 60) wrapped += text.substr(i, 60) + "\n";
  for (const std::string& b64 : {text, wrapped}) {
    // The address beside the encoded data would answer 500, so a success shows that the embedded
    // image takes precedence over the link.
    const DecodedProviderImage decoded =
        download_generated_item(client, Json{{"b64_json", b64}, {"url", "https://fal.media/status/500"}}, "OpenAI");
    EXPECT_EQ(decoded.pixels.size(), cv::Size(6, 4));
  }
  EXPECT_EQ(fake.recorder.count(), 0u);
  // "AAAA" is valid base64 for three zero bytes, so this fails in the image decoder and not in the
  // base64 step.
  EXPECT_EQ(test::outcome_of([&] {
              download_generated_item(client, Json{{"b64_json", "AAAA"}}, "OpenAI");
            }),
            (Outcome{"RuntimeError", "OpenAI returned an unreadable image."}));
}

TEST_F(CloudDownloads, ACancelledRunStopsAWaitingDownload) {
  // This server stops partway through the body, so without the cancel check the call would be left
  // waiting for the rest. It has its own endpoints and therefore needs a client of its own.
  test::FaultServer stalled(authority, test::Fault::stall_in_body);
  const net::HttpClient slow(stalled.endpoints());
  // Set before the download starts because the call blocks this thread, leaving nobody to set it
  // later. The callback throws from inside the transfer, and its ExecutionCancelled must come out
  // as it is, not turned into a download failure.
  run.cancel_flag = true;
  const executor::NodeContext ctx = context();
  const Outcome outcome = test::outcome_of(
      [&] { download_generated_item(slow, item("https://fal.media/x.png"), "FAL", [&] { ctx.check_cancelled(); }); });
  EXPECT_EQ(outcome.kind, "ExecutionCancelled") << outcome.message;
}

TEST_F(CloudDownloads, StoredItemsAreAnnouncedBeforeALaterOneFails) {
  const executor::NodeContext ctx = context();
  // Two failures are kept apart: a value that is no array at all, and an array without a single
  // usable entry. Neither may announce anything.
  EXPECT_EQ(test::outcome_of([&] { persist_provider_items(ctx, client, Json("images"), "Recraft", "recraft"); }),
            (Outcome{"RuntimeError", "Recraft returned no image collection."}));
  EXPECT_EQ(test::outcome_of([&] { persist_provider_items(ctx, client, Json::object(), "Recraft", "recraft"); }),
            (Outcome{"RuntimeError", "Recraft returned no image collection."}));
  EXPECT_EQ(test::outcome_of([&] {
              persist_provider_items(ctx, client, Json::array({1, "x", nullptr}), "Recraft", "recraft");
            }),
            (Outcome{"RuntimeError", "Recraft returned no usable images."}));
  EXPECT_TRUE(run.events().empty());

  // Entries that aren't objects are skipped but still counted, so the image at position two is
  // named recraft-2.png although it is the first one stored.
  const auto images = persist_provider_items(
      ctx, client, Json::array({"skipped", item("https://fal.media/result.png")}), "Recraft", "recraft");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].name, "recraft-2.png");
  EXPECT_EQ(images[0].provider_format, "png");
  EXPECT_EQ(images[0].space, "srgb");
  EXPECT_TRUE(images[0].has_alpha);
  EXPECT_FALSE(images[0].icc_path);

  // The first item is stored and announced before the second is fetched. The failure still reaches
  // the caller, but the finished image isn't lost.
  const Outcome failed = test::outcome_of([&] {
    persist_provider_items(ctx, client,
                           Json::array({item("https://fal.media/result.png"), item("https://fal.media/status/500")}),
                           "Recraft", "recraft");
  });
  EXPECT_EQ(failed, (Outcome{"RuntimeError", "Recraft result download failed (HTTP 500)."}));
  const auto events = run.events();
  // One event comes from the successful call above and one from the first item of the failed call.
  // Both stored the same picture, hence the same content hash.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [kind, fields] : events) {
    EXPECT_EQ(kind, "artifact");
    EXPECT_EQ(fields["content_sha256"], images[0].content_sha256);
  }
}

TEST_F(CloudFrame, TheOutputKeepsTheSourceAlphaSpaceAndProfile) {
  // Alpha of 30000 is neither opaque nor clear, so its reduction can be followed: 30000 >> 8 is
  // 117, the value expected in the output.
  cv::Mat source(4, 6, CV_16UC4, cv::Scalar(100, 200, 300, 30000));
  const std::string profile(300, 'i');
  const ImageResult primary = stored(source, {.space = "display-p3", .icc = profile, .has_alpha = true, .name = "cat"});
  const image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(stores.image_store.load(primary));
  const executor::NodeContext ctx = context();

  const cv::Mat same_size(4, 6, CV_8UC3, cv::Scalar(9, 8, 7));
  // The result takes its name from the prefix and the source name, and its space and profile from
  // the source. Depth follows the provider's 8-bit pixels, and the format text "JPEG" is
  // normalised to "jpg".
  const ImageResult kept = cloud_result(ctx, primary, split.alpha, same_size, "edit", std::string("JPEG"));
  EXPECT_EQ(kept.name, "edit_cat");
  EXPECT_EQ(kept.space, "display-p3");
  EXPECT_EQ(kept.bit_depth, 8);
  EXPECT_TRUE(kept.has_alpha);
  EXPECT_EQ(kept.provider_format, "jpg");
  EXPECT_EQ(stores.image_store.load_icc(kept), profile);
  const image_io::PixelArray kept_pixels = stores.image_store.load(kept);
  EXPECT_EQ(kept_pixels.row(0)[3], 30000 >> 8);

  const cv::Mat other_size(8, 12, CV_8UC3, cv::Scalar(9, 8, 7));
  // Twice the source size in both directions, yet the source alpha isn't scaled to fit. It is
  // dropped, the output is opaque, and a warning says so.
  const ImageResult resized = cloud_result(ctx, primary, split.alpha, other_size, "edit");
  EXPECT_FALSE(resized.has_alpha);
  EXPECT_EQ(stores.image_store.load(resized).row(0)[3], 255);
  const auto events = run.events();
  // The last two events belong to the resized call, as the 12 x 8 in their text shows: first the
  // sizes, then the warning about the lost alpha.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].first, "log");
  EXPECT_EQ(events[1].second["message"], "Provider dimensions: requested 6\u00d74; returned 12\u00d78");
  EXPECT_EQ(events[2].second["message"],
            "WARNING: provider returned 12\u00d78 for a 6\u00d74 source. The source alpha could not be preserved "
            "because the dimensions differ.");

  // The provider's own alpha wins whatever the size; opaque alpha is no alpha.
  cv::Mat provider_alpha = bgra(12, 8, {1, 2, 3, 255});
  EXPECT_FALSE(cloud_result(ctx, primary, split.alpha, provider_alpha, "edit").has_alpha);
  // Row 7, column 11 is the last pixel of the 12 x 8 image. One sample a single step below opaque
  // is enough to count as alpha, so the check has to cover the whole plane.
  provider_alpha.at<cv::Vec4b>(7, 11)[3] = 254;
  EXPECT_TRUE(cloud_result(ctx, primary, split.alpha, provider_alpha, "edit").has_alpha);

  ImageResult unnamed = stored(bgra(2, 2, {1, 1, 1, 255}));
  // Without a source name the part after the prefix falls back to "image".
  unnamed.name.clear();
  const cv::Mat unnamed_alpha(2, 2, CV_8UC1, cv::Scalar(255));
  EXPECT_EQ(cloud_result(ctx, unnamed, unnamed_alpha, cv::Mat(2, 2, CV_8UC3, cv::Scalar(0)), "gen").name, "gen_image");

  // Deep provider colour keeps each sample's high byte, as every other
  // reduction to 8 bits does (0x01FF is 1, not 511 / 256 rounded up to 2).
  const cv::Mat deep_colour(4, 6, CV_16UC3, cv::Scalar(0x01FF, 0x80FF, 0xFFFF));
  const image_io::PixelArray reduced =
      stores.image_store.load(cloud_result(ctx, primary, split.alpha, deep_colour, "deep"));
  EXPECT_EQ(reduced.row(0)[0], 0x01);
  EXPECT_EQ(reduced.row(0)[1], 0x80);
  EXPECT_EQ(reduced.row(0)[2], 0xFF);
}

TEST_F(CloudFrame, DataAddressesCarryTheStoredPixels) {
  // Samples of 1, 2 and 3 on a 16-bit scale would all become 0 if reduced to 8 bits, so the exact
  // match below proves that the address carries the full depth.
  cv::Mat deep(3, 5, CV_16UC4, cv::Scalar(1, 2, 3, 65535));
  const ImageResult image = stored(deep, {.name = "deep"});
  const std::string url = encoded_image_data_url(context(), image);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  const auto bytes = core::base64_decode_strict(url.substr(prefix.size()));
  ASSERT_TRUE(bytes);
  const DecodedProviderImage decoded = decode_generated_image(*bytes, "test");
  EXPECT_EQ(decoded.pixels.type(), CV_16UC4);
  EXPECT_EQ(decoded.pixels.at<cv::Vec4w>(2, 4), cv::Vec4w(1, 2, 3, 65535));
}

TEST(CoverSource, ScalesToCoverAndCutsTheCentre) {
  // Each column holds its own index, so the cut shows which columns remain.
  cv::Mat source(50, 100, CV_8UC3);
  for (int x = 0; x < 100; ++x) source.col(x).setTo(cv::Scalar(x, x, x));
  // The larger of the two ratios wins so that no edge is left bare: 64/50 is 1.28, giving 128 x
  // 64, and 32 columns are cut from either side. Enlarging uses cubic interpolation.
  const cv::Mat cover = cover_source(source, 64, 64);
  EXPECT_EQ(cover.size(), cv::Size(64, 64));
  // A cut taken as a mere view into the wider resized image would have gaps between its rows; a
  // continuous result can be read as one block.
  EXPECT_TRUE(cover.isContinuous());
  cv::Mat expected;
  cv::resize(source, expected, cv::Size(128, 64), 0, 0, cv::INTER_CUBIC);
  EXPECT_EQ(cv::norm(cover, expected(cv::Rect(32, 0, 64, 64)), cv::NORM_INF), 0.0);

  // Here the scale is 10/50, giving 20 x 10 with 5 columns cut from either side. Shrinking uses
  // area averaging instead of cubic.
  const cv::Mat shrunk = cover_source(source, 10, 10);
  cv::Mat area;
  cv::resize(source, area, cv::Size(20, 10), 0, 0, cv::INTER_AREA);
  EXPECT_EQ(cv::norm(shrunk, area(cv::Rect(5, 0, 10, 10)), cv::NORM_INF), 0.0);
  // At the smallest target the scaled image is 2 x 1, and neither side may be lost to rounding.
  EXPECT_EQ(cover_source(source, 1, 1).size(), cv::Size(1, 1));
}

TEST(CloudProviderResult, ColourIsMatchedToTheFittedSourceOnlyWhenAsked) {
  cv::Mat provider(40, 60, CV_8UC3);
  // The source colours below lie in narrower ranges that differ by channel, so a match that did
  // nothing would miss the means checked later.
  cv::randu(provider, cv::Scalar::all(60), cv::Scalar::all(200));
  cv::Mat source(20, 20, CV_8UC3);
  cv::randu(source, cv::Scalar(10, 100, 30), cv::Scalar(50, 160, 90));

  // Without matching the pixels come back unchanged but in their own memory, so the caller can
  // write to the result without altering the provider's image.
  const cv::Mat copy = cloud_provider_result(provider, source, false);
  EXPECT_EQ(cv::norm(copy, provider, cv::NORM_INF), 0.0);
  EXPECT_NE(copy.data, provider.data);

  const cv::Mat matched = cloud_provider_result(provider, source, true);
  // The source is first fitted to the provider's 60 x 40: 20 x 20 grows to 60 x 60, then 10 rows
  // are cut from top and bottom. Colour statistics thus come from the part the result can show.
  const cv::Mat expected = imaging::match_global_color(provider, cover_source(source, 60, 40));
  EXPECT_EQ(cv::norm(matched, expected, cv::NORM_INF), 0.0);
  cv::Scalar mean, spread, source_mean, source_spread;
  cv::meanStdDev(matched, mean, spread);
  cv::meanStdDev(cover_source(source, 60, 40), source_mean, source_spread);
  // The tolerance leaves room for rounding and clipping to 8 bits.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], source_mean[c], 1.5) << c;

  // The provider's alpha comes back as it was.
  cv::Mat with_alpha;
  cv::cvtColor(provider, with_alpha, cv::COLOR_BGR2BGRA);
  with_alpha.at<cv::Vec4b>(3, 4)[3] = 17;
  // Same colours as before plus one altered alpha sample. The colour planes must equal the earlier
  // result, so alpha plays no part in the matching.
  const cv::Mat matched_alpha = cloud_provider_result(with_alpha, source, true);
  ASSERT_EQ(matched_alpha.channels(), 4);
  std::vector<cv::Mat> planes;
  cv::split(matched_alpha, planes);
  std::vector<cv::Mat> colour(planes.begin(), planes.begin() + 3);
  cv::Mat bgr;
  cv::merge(colour, bgr);
  EXPECT_EQ(cv::norm(bgr, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(planes[3].at<std::uint8_t>(3, 4), 17);
}

TEST_F(CloudFrame, PreparedInputsStayLosslessWhenTheyMust) {
  cv::Mat photo(48, 64, CV_8UC4);
  // The upper bound is exclusive, so samples span 0 to 255. Noise compresses poorly as PNG, which
  // makes it a demanding case for keeping that format.
  cv::randu(photo, cv::Scalar::all(0), cv::Scalar::all(256));
  // The random fill reached the alpha plane as well; setting it opaque makes the pixels agree with
  // has_alpha being false below.
  photo.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 255; });
  cv::Mat deep;
  photo.convertTo(deep, CV_16U, 257);
  const ImageResult plain = stored(photo, {.has_alpha = false, .name = "plain"});
  const ImageResult sixteen = stored(deep, {.has_alpha = false, .name = "deep"});
  const ImageResult marked = stored(photo, {.has_alpha = false, .name = "marked", .lossless = true});
  // Neither image has alpha or a profile, so depth alone, or the mark alone, has to be enough to
  // keep the output PNG.
  for (const ImageResult* image : {&sixteen, &marked}) {
    const PreparedImage prepared = prepared_provider_image(context(), *image);
    EXPECT_EQ(prepared.content_type(), "image/png") << image->name;
    EXPECT_EQ(prepared.width(), 64);
    const std::string url = encoded_image_data_url(context(), *image, true);
    EXPECT_TRUE(url.starts_with("data:image/png;base64,")) << image->name;
  }
  // A PNG could still have been reduced to 8 bits, so the prepared bytes are decoded again to
  // check that the depth survived.
  const DecodedProviderImage back =
      decode_generated_image(prepared_provider_image(context(), sixteen).content(), "test");
  EXPECT_EQ(back.pixels.depth(), CV_16U);
  // With no reason to stay lossless, either format is acceptable, and the test fixes no choice
  // between them.
  const PreparedImage any = prepared_provider_image(context(), plain);
  EXPECT_TRUE(any.content_type() == "image/png" || any.content_type() == "image/jpeg") << any.content_type();
}

TEST_F(CloudDownloads, TheKeyNeverLeavesThroughTheFrame) {
  test::CanaryKey canary;
  test::ScopedEnvironment environment;
  // The space inside makes the key invalid, so the refusal is raised with the real value at hand,
  // and its message must not quote it.
  environment.set("FAL_KEY", std::string(test::CanaryKey::VALUE) + " x");
  const executor::NodeContext ctx = context();
  std::vector<std::string> messages;
  messages.push_back(test::outcome_of([&] { checked_provider_key(ctx, "fal_api_key", "FAL"); }).message);
  environment.set("FAL_KEY", std::string(test::CanaryKey::VALUE));
  EXPECT_EQ(checked_provider_key(ctx, "fal_api_key", "FAL"), test::CanaryKey::VALUE);
  // This call first stores an image and then fails with a 401, so the search below covers an error
  // text, an event and stored files from one run.
  messages.push_back(test::outcome_of([&] {
                       persist_provider_items(
                           ctx, client,
                           Json::array({item("https://fal.media/result.png"), item("https://fal.media/status/401")}),
                           "FAL", "fal");
                     }).message);
  for (const auto& [kind, fields] : run.events()) messages.push_back(kind + fields.dump());
  // Request headers are collected by name and value, so the key would be found under whatever
  // header it was sent.
  for (const auto& request : fake.recorder.requests()) {
    for (const auto& [name, value] : request.headers) messages.push_back(name + ": " + value);
  }
  // The search covers the collected texts and the files under the temporary store. An empty list
  // means the key turned up in none of them.
  EXPECT_EQ(canary.found_in(messages, {stores.temp.path()}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessary::provider_frame
