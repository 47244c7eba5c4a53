// The fal text-to-image handler against HTTPS fakes of fal's storage, queue
// and media host: each route's endpoint, argument names in order and values,
// style reference uploads, result names, formats and alpha, progress, one
// paid submission, and nothing sent for any refusal.

#include "nodes/fal_text_to_image.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/value_json.hpp"
#include "image_io/image_result.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace fal_text_test {

using core::Json;
using core::Value;
using test::CanaryKey;
using test::Outcome;

// Drives the text-to-image handler end to end and checks both what went over the wire and what
// came back. The first fixture plays every fal endpoint on one fake server: a submission is
// recorded, the status is complete at once, and the result lists two images. Tests call generate
// or refusal, then read the recorded submissions, uploads, events and spend count, which add up
// over all calls in a test. Setting a new answer between calls changes what the next run receives.
// A second, smaller fixture does the same for BytePlus, whose single POST returns the image URL
// directly.
struct Submission {
  std::string path;
  Json arguments;
};

// The handlers run on the server's side while the test waits inside generate, so writes to the
// recorded lists take the mutex. Tests read those lists without it, which relies on reading only
// after generate has returned.
class FalTextToImage : public ::testing::Test, protected test::PaidNodeRun, protected test::FakeProviders {
 protected:
  FalTextToImage() : FakeProviders("fal-text") {
    environment.set("FAL_KEY", std::string(CanaryKey::VALUE));
    auto& server = fake.server();
    // Must be registered ahead of the catch-all POST below, because httplib takes the first
    // pattern that matches and the ticket request would otherwise be recorded as a paid
    // submission. Each ticket reserves an empty slot and puts its index in both URLs, so the first
    // ticket gives put/0 and ref-0.png.
    server.Post("/storage/upload/initiate", [this](const httplib::Request&, httplib::Response& response) {
      const std::lock_guard lock(mutex);
      const std::size_t n = uploads.size();
      uploads.emplace_back();
      response.set_content(Json{{"upload_url", "https://cdn.provider.test/put/" + std::to_string(n)},
                                {"file_url", "https://fal.media/files/ref-" + std::to_string(n) + ".png"}}
                               .dump(),
                           "application/json");
    });
    // The number in the path picks the slot reserved by the ticket, so uploads stay matched to
    // their file URLs even if they arrive out of order. A PUT without a ticket makes at() throw.
    server.Put("/put/(\\d+)", [this](const httplib::Request& request, httplib::Response& response) {
      const std::lock_guard lock(mutex);
      // Decoding with IMREAD_UNCHANGED keeps the channel count as sent. A colour decode would turn
      // any upload into three channels and hide an alpha channel that should have been dropped.
      uploads.at(std::stoul(request.matches[1])) = tessary::image_io::imdecode(
          std::vector<unsigned char>(request.body.begin(), request.body.end()), cv::IMREAD_UNCHANGED);
      response.status = 200;
    });
    // Takes any POST that is not a storage ticket as a queue submission, so a wrong endpoint still
    // gets recorded and shows up in the path comparison. The recorded path keeps its leading
    // slash.
    server.Post("/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
      const std::lock_guard lock(mutex);
      submissions.push_back({request.path, Json::parse(request.body)});
      response.set_content(R"({"request_id":"req-1"})", "application/json");
    });
    // Reports completion on the first poll, so a run goes straight on to fetch its result. The
    // pattern must match the whole path, which keeps this route and the result route below apart.
    server.Get("/(.+)/requests/req-1/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    // Reads the answer field when the request arrives, not when the route is set up, so a test can
    // swap the answer between runs.
    server.Get("/(.+)/requests/req-1", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(answer, "application/json");
    });
    // The single digit indexes the results list. The bytes and content type are PNG on every
    // route, so a result named jpg or webp shows that the name does not come from the download.
    server.Get("/img/(\\d)\\.png", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_content(test::png_of(results.at(std::stoi(request.matches[1]))), "image/png");
    });
  }

  // Runs the handler with a connected prompt (unless `prompt` is null) and
  // the given references and LoRA input.
  std::vector<image_io::ImageResult> generate(const Json& params, const char* prompt = "a lighthouse",
                                              const std::vector<image_io::ImageResult>& references = {},
                                              const Value& lora = Value()) {
    // Each call gets a fresh context, but the events and the spend count belong to the fixture and
    // carry on from call to call.
    auto ctx = context();
    core::Mapping inputs;
    // A null prompt leaves the port out altogether, which is a different case from connecting
    // blank text. Both are tried in the refusal table.
    if (prompt != nullptr) inputs.set("prompt", Value(std::string(prompt)));
    if (!references.empty()) {
      core::List list;
      for (const auto& reference : references) list.push_back(reference.to_value());
      inputs.set("reference", Value(std::move(list)));
    }
    // The value goes to the port as given, so a caller can pass one LoRA mapping or a list of
    // them.
    if (!lora.is_null()) inputs.set("lora", lora);
    const Value out = fal_text_to_image_handler(http, *test::packaged_provider_models(), ctx,
                                                core::value_from_json(params).as_mapping(), inputs);
    std::vector<image_io::ImageResult> images;
    for (const auto& item : out.as_list()) images.push_back(image_io::ImageResult::from_value(item));
    return images;
  }

  // Runs generate only for its failure and drops the images. Comparing the returned kind and
  // message together pins the exception type as well as its wording.
  Outcome refusal(const Json& params, const char* prompt = "a lighthouse",
                  const std::vector<image_io::ImageResult>& references = {}) {
    return test::outcome_of([&] { generate(params, prompt, references); });
  }

  // Needs at least one recorded submission, since back() on an empty vector is undefined. After a
  // refusal it still returns the submission of an earlier run.
  const Submission& last() const { return submissions.back(); }

  // Collects messages over the whole test in event order, so back() is the closing message of the
  // latest run. Progress events without a message are skipped.
  std::vector<std::string> progress_messages() const {
    std::vector<std::string> out;
    for (const auto& [kind, fields] : run.events()) {
      if (kind == "progress" && fields.contains("message")) out.push_back(fields["message"].get<std::string>());
    }
    return out;
  }

  std::mutex mutex;
  std::vector<Submission> submissions;
  std::vector<cv::Mat> uploads;
  // Lists two images whatever num_images asked for, so a test that requests one or leaves the
  // count out still gets two results back.
  std::string answer = R"({"images":[{"url":"https://fal.media/img/0.png"},{"url":"https://fal.media/img/1.png"}]})";
  // The first image is plain three-channel colour. The second has an alpha channel with one fully
  // transparent pixel at (0, 0), so a route that keeps alpha can be told from one that discards
  // it. Scalars are in OpenCV's blue, green, red order.
  std::vector<cv::Mat> results = {cv::Mat(12, 16, CV_8UC3, cv::Scalar(10, 20, 30)), [] {
                                    cv::Mat clear(12, 16, CV_8UC4, cv::Scalar(1, 2, 3, 255));
                                    clear.at<cv::Vec4b>(0, 0)[3] = 0;
                                    return clear;
                                  }()};
};

// Covers the full argument list once on Nano Banana 2, then checks on its siblings which of the
// same settings are dropped or changed.
TEST_F(FalTextToImage, NanoBananaSendsItsArgumentsInOrderAndStoresEachImage) {
  // The parameters are untidy on purpose: padded system prompt, lower-case 2k, and an inline
  // prompt that must lose to the connected one. The checks below expect trimmed text, 2K and the
  // connected prompt.
  const auto images = generate(Json{{"model", "nano-banana-2"},
                                    {"num_images", 2},
                                    {"system_prompt", "  be brief "},
                                    {"aspect_ratio", "16:9"},
                                    {"resolution", "2k"},
                                    {"seed", 5},
                                    {"prompt", "ignored"}},
                               "  a lighthouse \n");
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(last().path, "/fal-ai/nano-banana-2");
  // Compares names in the order they were sent, so a moved, missing or extra argument fails.
  // Settings absent from the parameters, such as safety_tolerance and thinking_level, must still
  // appear with their defaults.
  EXPECT_EQ(test::member_names(last().arguments),
            (std::vector<std::string>{"prompt", "num_images", "output_format", "sync_mode", "safety_tolerance",
                                      "limit_generations", "system_prompt", "aspect_ratio", "resolution",
                                      "enable_web_search", "thinking_level", "seed"}));
  EXPECT_EQ(last().arguments["prompt"], "a lighthouse");
  EXPECT_EQ(last().arguments["system_prompt"], "be brief");
  EXPECT_EQ(last().arguments["resolution"], "2K");
  EXPECT_EQ(last().arguments["thinking_level"], "minimal");
  EXPECT_EQ(last().arguments["safety_tolerance"], 4);
  ASSERT_EQ(images.size(), 2u);
  // The extension follows the route's output format: the fake serves PNG bytes from a .png URL,
  // yet the name and provider format say jpg. Numbering starts at 1.
  EXPECT_EQ(images[0].name, "nano-banana-2-1.jpg");
  EXPECT_EQ(images[1].name, "nano-banana-2-2.jpg");
  EXPECT_EQ(images[0].provider_format, "jpg");
  EXPECT_EQ(images[0].space, "srgb");
  // Downloads are colour only on this route, so no image claims alpha.
  EXPECT_FALSE(images[1].has_alpha);
  // Pixel (3, 3) of the stored image still has the served values 10, 20, 30 in the same channel
  // order, with an opaque alpha of 255 in the four-channel view.
  EXPECT_EQ(image_io::mat_view(stores.image_store.load(images[0])).at<cv::Vec4b>(3, 3), cv::Vec4b(10, 20, 30, 255));
  // One spend covers the whole run of two images, while each stored image has its own artifact
  // event.
  EXPECT_EQ(spends, 1);
  EXPECT_EQ(count_of("artifact"), 2);
  const auto messages = progress_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "FAL nano-banana-2: generating");
  EXPECT_EQ(messages.back(), "FAL nano-banana-2: complete");

  // Plain Nano Banana sends no resolution and no thinking level; Pro reads
  // 0.5K as 1K; the lite model is named by its own endpoint.
  generate(Json{{"model", "nano-banana"}, {"resolution", "2K"}, {"thinking_level", "high"}});
  EXPECT_FALSE(last().arguments.contains("resolution"));
  EXPECT_FALSE(last().arguments.contains("thinking_level"));
  EXPECT_FALSE(last().arguments.contains("enable_web_search"));
  generate(Json{{"model", "nano-banana-pro"}, {"resolution", "0.5K"}, {"thinking_level", "high"}});
  EXPECT_EQ(last().arguments["resolution"], "1K");
  EXPECT_FALSE(last().arguments.contains("thinking_level"));
  generate(Json{{"model", "nano-banana-lite"}, {"thinking_level", "off"}});
  EXPECT_EQ(last().path, "/google/nano-banana-lite");
  EXPECT_FALSE(last().arguments.contains("thinking_level"));
  // One spend from the first run plus one for each of the three runs after it. A count above 4
  // would mean that a run submitted twice.
  EXPECT_EQ(spends, 4);
}

// Shows that the GPT Image models give the same settings different shapes and endpoints, and that
// GPT Image 2.5 has its own argument order.
TEST_F(FalTextToImage, GptImageSizesAndTheGptImage25Settings) {
  // Shared by the gpt-image-2 and gpt-image-1 checks. It has no seed, so the seed passed to
  // gpt-image-2 must be dropped.
  const std::vector<std::string> order{"prompt", "num_images", "output_format", "sync_mode", "image_size", "quality"};
  generate(Json{{"model", "gpt-image-2"}, {"aspect_ratio", "auto"}, {"resolution", "1K"}, {"seed", 3}});
  EXPECT_EQ(last().path, "/openai/gpt-image-2");
  EXPECT_EQ(test::member_names(last().arguments), order);
  // An aspect ratio of auto takes three forms here: a width and height object of 1024 by 768 for
  // gpt-image-2, the string 1024x1024 for 1.5, and a plain auto for gpt-image-1.
  EXPECT_EQ(last().arguments["image_size"], (Json{{"width", 1024}, {"height", 768}}));
  EXPECT_EQ(last().arguments["quality"], "medium");
  generate(Json{{"model", "gpt-image-1.5"}, {"aspect_ratio", "auto"}});
  EXPECT_EQ(last().path, "/fal-ai/gpt-image-1.5");
  EXPECT_EQ(last().arguments["image_size"], "1024x1024");
  generate(Json{{"model", "gpt-image-1"}, {"aspect_ratio", "auto"}});
  EXPECT_EQ(last().path, "/fal-ai/gpt-image-1/text-to-image");
  EXPECT_EQ(last().arguments["image_size"], "auto");
  EXPECT_EQ(test::member_names(last().arguments), order);

  // GPT Image 2.5 keeps a returned alpha channel and says so.
  const auto images = generate(Json{{"model", "gpt-image-2.5-sunburst"},
                                    {"output_format", "png"},
                                    {"background", "transparent"},
                                    {"quality", "high"},
                                    {"num_images", 2}});
  EXPECT_EQ(last().path, "/openai/gpt-image-2.5/sunburst/text-to-image");
  EXPECT_EQ(test::member_names(last().arguments),
            (std::vector<std::string>{"prompt", "image_size", "quality", "num_images", "output_format", "sync_mode",
                                      "background"}));
  EXPECT_EQ(last().arguments["background"], "transparent");
  ASSERT_EQ(images.size(), 2u);
  // Alpha is reported for each image from what was downloaded, not from the transparent background
  // asked for: the first result has three channels and the second has four.
  EXPECT_FALSE(images[0].has_alpha);
  EXPECT_TRUE(images[1].has_alpha);
  EXPECT_EQ(images[1].name, "gpt-image-2.5-sunburst-2.png");
  EXPECT_EQ(image_io::mat_view(stores.image_store.load(images[1])).at<cv::Vec4b>(0, 0)[3], 0);

  // A size or setting the rules refuse sends nothing.
  const std::size_t before = submissions.size();
  // 4:1 lies just past the 3:1 limit. The second refusal leaves output_format out, so the default
  // format fails the PNG or WebP rule as well.
  EXPECT_EQ(refusal(Json{{"model", "gpt-image-2"}, {"aspect_ratio", "4:1"}}),
            (Outcome{"ValueError", "GPT Image 2 supports aspect ratios from 1:3 through 3:1."}));
  EXPECT_EQ(refusal(Json{{"model", "gpt-image-2.5-flare"}, {"background", "transparent"}}),
            (Outcome{"ValueError", "Transparent output requires PNG or WebP."}));
  EXPECT_EQ(submissions.size(), before);
}

// Sends eleven references against a limit of ten, then checks that another model refuses them and
// that the open turbo variant limits its image count.
TEST_F(FalTextToImage, KreaStyleReferencesUploadTheFirstTen) {
  std::vector<image_io::ImageResult> references;
  for (int i = 0; i < 11; ++i) {
    // The colour changes with i so that no two references have the same pixels, and the one
    // translucent pixel gives each a real alpha channel to lose.
    cv::Mat pixels(8, 8, CV_8UC4, cv::Scalar(i, 2 * i, 3 * i, 255));
    pixels.at<cv::Vec4b>(0, 0)[3] = 10;  // alpha is dropped on upload
    references.push_back(stored(pixels, "ref-" + std::to_string(i), true));
  }
  const auto images = generate(Json{{"model", "krea-2-large"}, {"style_reference_strength", 0.5}, {"seed", 2}},
                               "a lighthouse", references);
  ASSERT_EQ(uploads.size(), 10u);
  // Also catches a ticket that was never followed by its PUT: that slot still holds an empty Mat,
  // which counts as one channel.
  for (const auto& upload : uploads) EXPECT_EQ(upload.channels(), 3);
  EXPECT_EQ(last().path, "/krea/v2/large/text-to-image");
  EXPECT_EQ(test::member_names(last().arguments),
            (std::vector<std::string>{"prompt", "aspect_ratio", "creativity", "num_images", "seed",
                                      "image_style_references"}));
  const Json& styles = last().arguments["image_style_references"];
  ASSERT_EQ(styles.size(), 10u);
  // Index 9 is the last reference let through, and its URL is the one handed out with the tenth
  // ticket. The single strength setting is repeated on each reference.
  EXPECT_EQ(styles[9], (Json{{"image_url", "https://fal.media/files/ref-9.png"}, {"strength", 0.5}}));
  EXPECT_EQ(images[0].name, "krea-2-large-1.png");
  EXPECT_EQ(images[0].provider_format, "png");

  // References with any other model are refused before any upload.
  EXPECT_EQ(
      refusal(Json{{"model", "nano-banana-2"}}, "a lighthouse", {references[0]}),
      (Outcome{"ValueError", "Krea Style References are supported only by Krea 2 Medium, Large, and Medium Turbo."}));
  // Still the ten uploads and one submission of the first run, so the refusal came before the
  // reference reached storage.
  EXPECT_EQ(uploads.size(), 10u);
  EXPECT_EQ(submissions.size(), 1u);

  generate(Json{{"model", "krea-2-turbo-open"}, {"num_images", 7}, {"output_format", "PNG"}});
  EXPECT_EQ(last().path, "/fal-ai/krea-2/turbo");
  EXPECT_EQ(test::member_names(last().arguments),
            (std::vector<std::string>{"prompt", "num_images", "sync_mode", "image_size", "acceleration",
                                      "enable_prompt_expansion", "enable_safety_checker", "output_format"}));
  // Seven images were asked for, and the request carries the limit of 4 instead of being refused.
  EXPECT_EQ(last().arguments["num_images"], 4);
}

// Builds one LoRA for flux1-dev at scale 0.75. The tests connect it either alone or inside a list.
Value lora_descriptor(const std::string& url) {
  core::Mapping lora;
  lora.set("url", Value(url));
  lora.set("compatibility", Value("flux1-dev"));
  lora.set("scale", Value(0.75));
  return Value(std::move(lora));
}

// Runs through the remaining model families, each with its own endpoint, argument set, defaults
// and result name.
TEST_F(FalTextToImage, LoraSeedreamMuseAndRecraftRoutes) {
  const auto lora_images =
      generate(Json{{"model", "fal-ai/flux-lora"}, {"output_format", "webp"}, {"aspect_ratio", "16:9"}}, "a lighthouse",
               {}, lora_descriptor("https://cdn.example.com/w.safetensors"));
  EXPECT_EQ(last().path, "/fal-ai/flux-lora");
  EXPECT_EQ(
      test::member_names(last().arguments),
      (std::vector<std::string>{"prompt", "loras", "image_size", "num_images", "enable_safety_checker", "output_format",
                                "sync_mode", "acceleration", "num_inference_steps", "guidance_scale"}));
  // The url is sent as path beside the scale. The compatibility tag is used to check the model and
  // is not forwarded.
  EXPECT_EQ(last().arguments["loras"],
            Json::parse(R"([{"path": "https://cdn.example.com/w.safetensors", "scale": 0.75}])"));
  EXPECT_EQ(last().arguments["image_size"], "landscape_16_9");
  // webp was requested, but this route sends jpeg, and the result names below follow the format
  // sent.
  EXPECT_EQ(last().arguments["output_format"], "jpeg");
  EXPECT_EQ(last().arguments["num_inference_steps"], 28);
  EXPECT_EQ(last().arguments["guidance_scale"], 3.5);
  EXPECT_EQ(lora_images[0].name, "fal-lora-1.jpeg");
  EXPECT_EQ(lora_images[1].name, "fal-lora-2.jpeg");
  EXPECT_EQ(progress_messages().back(), "FAL LoRA: complete");
  // A flux1-dev adapter does not fit the Kontext model; nothing is sent.
  EXPECT_EQ(
      test::outcome_of([&] {
        // The LoRA arrives inside a list this time, and the message counts from 1. The submission
        // count after it must still be 1, from the flux-lora run above.
        generate(Json{{"model", "fal-ai/flux-kontext-lora/text-to-image"}}, "a lighthouse", {},
                 Value(core::List{lora_descriptor("https://cdn.example.com/k.safetensors")}));
      }),
      (Outcome{"ValueError",
               "LoRA 1 is for flux1-dev, but fal-ai/flux-kontext-lora/text-to-image requires flux1-kontext-dev."}));
  EXPECT_EQ(submissions.size(), 1u);

  const auto seedream = generate(Json{{"model", "fal-ai/bytedance/seedream/v5/pro/text-to-image"},
                                      {"output_format", "jpeg"},
                                      {"seedream_image_size", "auto_4K"}});
  EXPECT_EQ(last().path, "/bytedance/seedream/v5/pro/text-to-image");
  // The Pro route sends auto_1K although auto_4K was chosen, and its endpoint has no fal-ai prefix
  // although the model id does.
  EXPECT_EQ(last().arguments["image_size"], "auto_1K");
  EXPECT_EQ(last().arguments["output_format"], "jpeg");
  EXPECT_EQ(seedream[0].name, "seedream-v5-pro-1.jpeg");
  const auto lite = generate(Json{{"model", ""}, {"output_format", "jpeg"}});
  EXPECT_EQ(last().path, "/bytedance/seedream/v5/lite/text-to-image");
  // jpeg was requested here too, but the lite route names and labels its result png, where the Pro
  // route above kept jpeg.
  EXPECT_EQ(lite[0].name, "seedream-v5-lite-1.png");
  EXPECT_EQ(lite[0].provider_format, "png");

  const auto muse = generate(Json{{"model", "muse-image"}, {"num_images", 3}});
  // Compares the whole argument object, so an extra argument would fail as well. The three images
  // asked for become 1.
  EXPECT_EQ(last().arguments, Json::parse(R"({"prompt": "a lighthouse", "num_images": 1, "output_format": "webp",
                                               "sync_mode": false})"));
  EXPECT_EQ(muse[0].name, "muse-image-1.webp");
  EXPECT_EQ(progress_messages().back(), "FAL Muse Image: complete");

  const auto recraft = generate(Json{{"model", "recraft-v4"}, {"recraft_colors", "#E84A5F, , #2A363B"}});
  EXPECT_EQ(last().path, "/fal-ai/recraft/v4/text-to-image");
  // Blank entries between commas are skipped, so two colours remain. Each pair of hex digits
  // becomes one channel: E8, 4A, 5F gives 232, 74, 95 and 2A, 36, 3B gives 42, 54, 59.
  EXPECT_EQ(last().arguments, Json::parse(R"({"prompt": "a lighthouse", "image_size": "square_hd",
      "enable_safety_checker": true, "colors": [{"r": 232, "g": 74, "b": 95}, {"r": 42, "g": 54, "b": 59}]})"));
  EXPECT_EQ(recraft[0].name, "recraft-v4-1.webp");
  EXPECT_EQ(recraft[0].provider_format, "webp");
  // A prompt of exactly 1,000 characters is the longest that Recraft V3 takes; the refusal test
  // tries 1,001. The temporary string lives until the full call ends, so the pointer stays valid.
  // The short colour #fff is trimmed and each digit doubled, giving 255 per channel.
  generate(Json{{"model", "recraft-v3"}, {"recraft_background_color", " #fff "}}, std::string(1000, 'a').c_str());
  EXPECT_EQ(last().arguments["style"], "realistic_image");
  EXPECT_EQ(last().arguments["background_color"], (Json{{"r", 255}, {"g", 255}, {"b", 255}}));
}

TEST_F(FalTextToImage, RefusalsComeBeforeAnyRequest) {
  // Has to outlive the table below, which keeps only a pointer to its characters.
  const std::string long_prompt(1001, 'a');
  struct Case {
    Json params;
    const char* prompt;
    std::string message;
  };
  // Each row breaks one rule. In the palette row the blank entry is not counted, so the five-digit
  // colour is number 1. The background row has six characters, but a minus sign is not a hex
  // digit, so a check of length alone would let it through. The last row passes its LoRA through
  // the parameters instead of the port and uses a private network address.
  const std::vector<Case> cases = {
      {Json{{"model", "nano-banana-2"}, {"prompt", "inline text is not read"}}, nullptr,
       "Connect a Prompt node with text."},
      {Json{{"model", "nano-banana-2"}}, "  \n ", "Connect a Prompt node with text."},
      {Json{{"model", "recraft-v2"}}, "x", "Unsupported FAL model"},
      {Json{{"model", "recraft-v3"}}, long_prompt.c_str(),
       "FAL Recraft V3 accepts at most 1,000 prompt characters. The connected prompt contains 1,001. Shorten it or "
       "select Recraft V4.1."},
      {Json{{"model", "recraft-v4"}, {"recraft_colors", " , #12345"}}, "x",
       "Palette color 1 must be a 3 or 6 digit HEX color."},
      {Json{{"model", "recraft-v4"}, {"recraft_background_color", "-f0000"}}, "x",
       "Background color must be a valid HEX color."},
      {Json{{"model", "fal-ai/flux-lora"}}, "x", "Add at least one compatible LoRA before running this model."},
      {Json{{"model", "fal-ai/flux-lora"},
            {"loras", Json::array({Json{{"url", "https://192.168.1.2/w"}, {"compatibility", "flux1-dev"}}})}},
       "x", "LoRA 1 requires a public HTTPS URL without credentials or fragments."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.params, c.prompt), (Outcome{"ValueError", c.message})) << c.params.dump();
  }
  // The key is asked for first.
  environment.unset("FAL_KEY");
  // With a key set, this same model was refused as unsupported in the table above. Getting the key
  // message now proves which check runs first.
  EXPECT_EQ(refusal(Json{{"model", "recraft-v2"}}),
            (Outcome{"ValueError", "FAL API key is missing. Add it in Settings."}));
  // Covers the table and the missing key together: no request of any kind, no spend, and not even
  // a first progress message.
  EXPECT_EQ(fake.recorder.count(), 0u);
  EXPECT_EQ(spends, 0);
  EXPECT_EQ(count_of("progress"), 0);

  // The BytePlus variant refuses references before anything else.
  const auto reference = stored(cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(255)), "ref", false);
  // FAL_KEY is still unset here, so this message also shows that the reference check comes ahead
  // of any complaint about the fal key.
  EXPECT_EQ(refusal(Json{{"model", "seedream-v4"}, {"provider", "byteplus"}}, "x", {reference}),
            (Outcome{"ValueError", "Seedream text generation does not accept reference images. Use Image to Image."}));
  EXPECT_EQ(fake.recorder.count(), 0u);
}

// The spend is counted when fal accepts the job, so an unusable result afterwards does not take it
// back.
TEST_F(FalTextToImage, AMalformedAnswerFailsWithItsSpendKept) {
  answer = R"({"images":[]})";
  EXPECT_EQ(refusal(Json{{"model", "nano-banana-2"}}), (Outcome{"RuntimeError", "FAL returned no usable image URL."}));
  EXPECT_EQ(spends, 1);
  // The first image is stored and announced before the second fails.
  answer = R"({"images":[{"url":"https://fal.media/img/0.png"},{"url":"data:image/png;base64,AAAA"}]})";
  EXPECT_EQ(refusal(Json{{"model", "nano-banana-2"}}).kind, "RuntimeError");
  // The earlier run with an empty list stored nothing, so this one artifact is the first image of
  // the second run.
  EXPECT_EQ(count_of("artifact"), 1);
  EXPECT_EQ(spends, 2);
  // The key went only to fal's queue and storage ticket.
  for (const auto& request : fake.recorder.requests()) {
    // The comparison works both ways: requests to the two named hosts must carry the key, and
    // requests to any other host, such as the media download, must not.
    EXPECT_EQ(request.has_header("Authorization"),
              request.host == "queue.fal.run" || request.host == "rest.alpha.fal.ai")
        << request.host << request.path;
  }
}

// The BytePlus Seedream variant: one paid POST to BytePlus per image,
// nothing sent to fal, the inline prompt read when no port is connected.
class SeedreamThroughBytePlus : public ::testing::Test, protected test::PaidNodeRun {
 protected:
  // Adds the BytePlus media host to the standard list so that the image download is also answered
  // by the fake.
  static std::vector<std::string> hosts() {
    auto all = test::compiled_in_hosts();
    all.push_back("media.bytepluses.com");
    return all;
  }

  // The members are built in declaration order: the directory, the authority that uses its path,
  // the fake that uses the authority, and then the client that takes the fake's endpoints.
  // Reordering the fields would break that chain.
  SeedreamThroughBytePlus() : dir("seedream-byteplus"), authority(dir.path()), fake(authority, hosts()) {
    environment.set("ARK_API_KEY", std::string(CanaryKey::VALUE));
    // Returns the image URL in the reply itself, so there is no queue to poll. The bodies are kept
    // so that the test can count paid requests.
    fake.server().Post(
        "/api/v3/images/generations", [this](const httplib::Request& request, httplib::Response& response) {
          const std::lock_guard lock(mutex);
          bodies.push_back(Json::parse(request.body));
          response.set_content(R"({"data":[{"url":"https://media.bytepluses.com/img/1.jpeg"}]})", "application/json");
        });
    fake.server().Get("/img/1.jpeg", [](const httplib::Request&, httplib::Response& response) {
      std::vector<unsigned char> bytes;
      tessary::image_io::imencode(".jpg", cv::Mat(24, 32, CV_8UC3, cv::Scalar(40, 20, 30)), bytes);
      response.set_content(std::string(bytes.begin(), bytes.end()), "image/jpeg");
    });
  }

  test::TempDir dir;
  test::TestAuthority authority;
  test::TlsFake fake;
  net::HttpClient http{fake.endpoints()};
  test::ScopedEnvironment environment;
  std::mutex mutex;
  std::vector<Json> bodies;
};

TEST_F(SeedreamThroughBytePlus, StoresEachImageAndSendsNothingToFal) {
  auto ctx = context();
  // The input mapping is empty, so the prompt can only come from the parameters. The fal route
  // refuses that same arrangement.
  const Value out = fal_text_to_image_handler(
      http, *test::packaged_provider_models(), ctx,
      core::value_from_json(Json{{"model", "seedream-v4"}, {"provider", "byteplus"}, {"prompt", "  a fox "}})
          .as_mapping(),
      core::Mapping());
  ASSERT_EQ(out.as_list().size(), 1u);
  const auto image = image_io::ImageResult::from_value(out.as_list()[0]);
  // This route names its file jpg, although the download URL ends in jpeg.
  EXPECT_EQ(image.name, "seedream-v4-1.jpg");
  EXPECT_EQ(image.provider_format, "jpg");
  EXPECT_FALSE(image.has_alpha);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["prompt"], "a fox");
  EXPECT_EQ(spends, 1);
  for (const auto& request : fake.recorder.requests()) EXPECT_NE(request.host, "queue.fal.run") << request.path;
}

}  // namespace fal_text_test
}  // namespace tessary::nodes
