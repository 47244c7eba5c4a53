// The BytePlus transport against an HTTPS fake under the real host names and
// the raw fault server: one paid POST whatever fails, a certain rejection
// told from an uncertain submission, bounded answers, task ids checked before
// they enter an address, result media only from BytePlus's hosts, reference
// images without their metadata, the video streamed into the store within
// its cap and retried when a free GET is lost, and direct Seedream runs that
// keep every image already paid for. The key travels only in its header.

#include "providers/byteplus_provider.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "image_io/container_metadata.hpp"
#include "image_io/opencv_codecs.hpp"
#include "provider_frame/byteplus_requests.hpp"
#include "provider_frame/byteplus_seedream.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::provider_frame {
using namespace providers;
namespace byteplus_test {

using core::Json;
using test::CanaryKey;

const std::string KEY(CanaryKey::VALUE);

std::vector<std::string> hosts() {
  auto all = test::compiled_in_hosts();
  all.insert(all.end(), {"media.bytepluses.com", "evilbyteplus.com"});
  return all;
}

TEST(BytePlusTransport, AddressRules) {
  for (const char* id : {"a", "cgt-2025_x-1", "Z9"}) EXPECT_TRUE(is_byteplus_task_id(id)) << id;
  for (const std::string& id :
       std::vector<std::string>{"", "-a", "_a", "a/b", "a.b", "a?b", "a b", "é", std::string(161, 'a'), "a%2F"}) {
    EXPECT_FALSE(is_byteplus_task_id(id)) << id;
    test::expect_error<RuntimeError>([&] { (void)byteplus_task_path(id); }, "BytePlus did not return a valid task ID.");
  }
  EXPECT_EQ(byteplus_task_path(std::string(160, 'a')), "/contents/generations/tasks/" + std::string(160, 'a'));

  for (const char* url : {"https://media.bytepluses.com/v.mp4?sig=1", "https://MEDIA.BytePlus.com:443/a",
                          "https://byteplusapi.com/x", "https://a.b.byteplus.com"}) {
    EXPECT_EQ(byteplus_output_url(Json(url)), url);
  }
  for (const char* url :
       {"https://evilbyteplus.com/v.mp4", "http://media.bytepluses.com/v.mp4", "https://media.bytepluses.com:8443/v",
        "https://user@media.bytepluses.com/v", "https://media.bytepluses.com.evil.test/v",
        "https://evil.test\\@media.bytepluses.com/", "https://evil.test#.byteplus.com", "https://médía.byteplus.com/",
        "https://media.bytepluses.com./v", "https://[::1]/v", "https://media.bytepluses.com:/v", "ftp://byteplus.com",
        "https://media.bytepluses.com /v"}) {
    test::expect_error<RuntimeError>(
        [&] { (void)byteplus_output_url(Json(url)); },
        "BytePlus returned an unexpected media location. The request was not resubmitted.");
  }
  test::expect_error<RuntimeError>([] { (void)byteplus_output_url(Json(5)); },
                                   "BytePlus did not return a valid media URL.");
}

TEST(BytePlusTransport, AnswersAndRejections) {
  const char* invalid = "BytePlus returned an invalid response. Kiv did not resubmit the request.";
  // Valid JSON one byte over the limit is refused; at the limit it is read.
  const std::string at_limit = "{\"a\":\"" + std::string(BYTEPLUS_MAX_JSON_RESPONSE_BYTES - 8, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), BYTEPLUS_MAX_JSON_RESPONSE_BYTES);
  EXPECT_TRUE(byteplus_response_json(at_limit).is_object());
  const std::string over = "{\"a\":\"" + std::string(BYTEPLUS_MAX_JSON_RESPONSE_BYTES - 7, 'x') + "\"}";
  for (const std::string& body : {over, std::string("[1]"), std::string("{"), std::string("")}) {
    test::expect_error<RuntimeError>([&] { (void)byteplus_response_json(body); }, invalid);
  }

  struct Case {
    int status;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {400, R"({"error":{"code":"ModelNotOpen"}})", "This BytePlus model is not activated for this API key."},
      {400, R"({"error":{"code":"InputImageRiskDetectionSensitiveFace"}})",
       "BytePlus rejected the image under its content policy."},
      {400, R"({"error":{"code":"OutputVideoSensitiveContentDetected"}})",
       "BytePlus rejected the generation under its content policy."},
      // The policy codes come before the status.
      {403, R"({"error":{"code":"InputTextSensitiveContentDetected"}})",
       "BytePlus rejected the generation under its content policy."},
      {403, "{}", "BytePlus rejected the API credential or its access to this model."},
      {400, R"({"error":{"code":"InvalidApiKey"}})",
       "BytePlus rejected the API credential or its access to this model."},
      {429, R"({"error":{"code":7}})", "BytePlus rejected the request (HTTP 429)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(byteplus_provider_failure(c.status, core::parse_json(c.body)).message(), c.message) << c.body;
  }
}

// A PNG of `pixels` with the given ancillary chunks added after IHDR.
std::string png_with_chunks(const cv::Mat& pixels, const std::vector<std::pair<std::string, std::string>>& chunks) {
  const std::string png = test::png_of(pixels);
  std::string out = png.substr(0, 33);  // signature and IHDR
  for (const auto& [type, data] : chunks) {
    std::string chunk;
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<char>((data.size() >> shift) & 0xFF));
    const std::string body = type + data;
    const auto crc = core::crc32_update(0, body);
    chunk += body;
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<char>((crc >> shift) & 0xFF));
    out += chunk;
  }
  return out + png.substr(33);
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + core::base64_encode(bytes);
}

std::string decoded_data(const std::string& url) {
  const auto comma = url.find(',');
  return *core::base64_decode_strict(url.substr(comma + 1));
}

// A GIF of 1 x 1 pixels with `frames` frames.
std::string gif(int frames) {
  std::string out("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
  for (int i = 0; i < frames; ++i)
    out += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
  return out + ";";
}

TEST(BytePlusTransport, ReferenceImagesLeaveWithoutMetadata) {
  const cv::Mat pixels(6, 5, CV_8UC3, cv::Scalar(10, 120, 240));
  // A PNG with text, EXIF and an ICC profile chunk: only the profile stays.
  const std::string profile_chunk = std::string("p\0\0", 3) + "compressed-profile";
  const std::string tagged =
      png_with_chunks(pixels, {{"tEXt", std::string("GPS\0 51N", 8)}, {"eXIf", "MM\0*exif"}, {"iCCP", profile_chunk}});
  const std::string sent = decoded_data(byteplus_image_data_url(std::string_view(data_url("image/png", tagged))));
  EXPECT_EQ(sent.find("tEXt"), std::string::npos);
  EXPECT_EQ(sent.find("eXIf"), std::string::npos);
  EXPECT_NE(sent.find("iCCP"), std::string::npos);
  EXPECT_EQ(sent, png_with_chunks(pixels, {{"iCCP", profile_chunk}}));

  // A JPEG with an EXIF segment, sent as "image/png": the type is the
  // sniffed one and the segment is gone, the scan copied unchanged.
  std::vector<unsigned char> encoded;
  ASSERT_TRUE(tessary::image_io::imencode(".jpg", pixels, encoded));
  std::string jpeg(encoded.begin(), encoded.end());
  const std::string exif = std::string("\xff\xe1\x00\x0e", 4) + std::string("Exif\0\0GPS!xx", 12);
  jpeg.insert(2, exif);
  const std::string url = byteplus_image_data_url(std::string_view(data_url("image/png", jpeg)));
  EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  const std::string jpeg_sent = decoded_data(url);
  EXPECT_EQ(jpeg_sent.find("Exif"), std::string::npos);
  EXPECT_EQ(jpeg_sent, std::string(encoded.begin(), encoded.end()));

  // A WebP in the extended form with an EXIF chunk and its flag.
  ASSERT_TRUE(tessary::image_io::imencode(".webp", pixels, encoded, {cv::IMWRITE_WEBP_QUALITY, 101}));
  const std::string simple(encoded.begin(), encoded.end());
  const std::string image_chunk = simple.substr(12);
  const auto le24 = [](int v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF)}; };
  const auto le32 = [](std::size_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
  };
  const std::string vp8x = "VP8X" + le32(10) + std::string("\x08\0\0\0", 4) + le24(4) + le24(5);
  const std::string exif_chunk = "EXIF" + le32(6) + "GPS!xx";
  const std::string payload = "WEBP" + vp8x + image_chunk + exif_chunk;
  const std::string webp = "RIFF" + le32(payload.size()) + payload;
  ASSERT_TRUE(image_io::screen_container_metadata(webp)->other_metadata);
  const std::string webp_sent = decoded_data(byteplus_image_data_url(std::string_view(data_url("image/webp", webp))));
  const auto screen = image_io::screen_container_metadata(webp_sent);
  ASSERT_TRUE(screen.has_value());
  EXPECT_TRUE(screen->only_pixels(false));
  EXPECT_EQ(webp_sent[20] & 0x08, 0);
  cv::Mat back =
      tessary::image_io::imdecode(std::vector<unsigned char>(webp_sent.begin(), webp_sent.end()), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(cv::norm(back, pixels, cv::NORM_INF), 0);

  // HTTPS references go as they are; no text names a local file.
  EXPECT_EQ(byteplus_image_data_url(std::string_view("https://cdn.example.com/a.png")),
            "https://cdn.example.com/a.png");
  for (const char* bad :
       {"https://u:p@cdn.example.com/a.png", "https://cdn.example.com:8443/a.png", "https:///a.png"}) {
    test::expect_error<ValueError>([&] { (void)byteplus_image_data_url(std::string_view(bad)); },
                                   "Invalid BytePlus reference URL.");
  }
  const std::string gif_url = data_url("image/png", gif(1));
  for (const std::string& bad :
       {std::string("/etc/passwd"), std::string("~/secret.png"), std::string("data:image/gif;base64,R0lG"),
        std::string("data:image/png;base64,@@@@"), std::string("data:image/png,abcd"), gif_url,
        data_url("image/png", "not an image at all")}) {
    test::expect_error<ValueError>([&] { (void)byteplus_image_data_url(std::string_view(bad)); },
                                   "Invalid BytePlus reference image.");
  }
  test::expect_error<ValueError>([] { (void)byteplus_image_data_url(std::string_view("data:image/png;base64,")); },
                                 "BytePlus reference images must be 30 MB or smaller.");

  // Files from image handles: a GIF becomes a PNG, an animation is refused,
  // a file over 30 MB is refused before it is read.
  test::TempDir dir("byteplus-reference");
  const auto still = dir.path() / "still.gif";
  test::spit(still, gif(1));
  EXPECT_TRUE(byteplus_file_data_url(still).starts_with("data:image/png;base64,"));
  const auto animated = dir.path() / "animated.gif";
  test::spit(animated, gif(2));
  test::expect_error<ValueError>([&] { (void)byteplus_file_data_url(animated); },
                                 "Unsupported BytePlus reference image dimensions or animation.");
  const auto big = dir.path() / "big.png";
  test::spit(big, tagged);
  std::filesystem::resize_file(big, BYTEPLUS_MAX_IMAGE_BYTES + 1);
  test::expect_error<ValueError>([&] { (void)byteplus_file_data_url(big); },
                                 "BytePlus reference images must be 30 MB or smaller.");
}

// A BytePlus API and media host on the TLS fake.
class BytePlusFake : public ::testing::Test, protected test::PaidNodeRun {
 protected:
  BytePlusFake() : dir("byteplus"), authority(dir.path()), fake(authority, hosts()), http(fake.endpoints()) {
    environment.set("ARK_API_KEY", KEY);
  }

  std::vector<test::RecordedRequest> requests(std::string_view method) const {
    std::vector<test::RecordedRequest> out;
    for (auto& request : fake.recorder.requests()) {
      if (request.method == method) out.push_back(request);
    }
    return out;
  }

  // Every file of the video store and the work folder that is not a lock.
  std::vector<std::filesystem::path> leftovers() const {
    std::vector<std::filesystem::path> out;
    for (const auto& root : {stores.paths.cache / "video" / "providers", stores.work_dir}) {
      if (!std::filesystem::exists(root)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.path().string().ends_with(".lock")) out.push_back(entry.path());
      }
    }
    return out;
  }

  std::vector<std::string> event_texts() const {
    std::vector<std::string> out;
    for (const auto& [kind, fields] : run.events()) out.push_back(kind + " " + fields.dump());
    return out;
  }

  test::TempDir dir;
  test::TestAuthority authority;
  test::TlsFake fake;
  net::HttpClient http;
  test::ScopedEnvironment environment;
  CanaryKey canary;
};

TEST_F(BytePlusFake, OnePaidPostAndItsAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string message;  // empty: the answer is returned
  };
  const std::string uncertain = "BytePlus may have received the paid request. Kiv did not retry it automatically.";
  const std::vector<Case> cases = {
      {200, R"({"id":"cgt-1"})", "application/json", ""},
      {400, R"({"error":{"code":"ModelNotOpen"}})", "application/json",
       "This BytePlus model is not activated for this API key."},
      {429, R"({"error":{}})", "application/json", "BytePlus rejected the request (HTTP 429)."},
      {400, "<html>busy</html>", "text/html",
       "BytePlus returned an invalid response. Kiv did not resubmit the request."},
      {200, "{\"a\":\"" + std::string(BYTEPLUS_MAX_JSON_RESPONSE_BYTES, 'x') + "\"}", "application/json",
       "BytePlus returned an invalid response. Kiv did not resubmit the request."},
      {502, R"({"error":{"code":"ModelNotOpen"}})", "application/json", uncertain},
      {302, "", "text/plain", uncertain},
  };
  const Case* current = nullptr;
  std::vector<std::string> bodies;
  fake.server().Post("/api/v3/contents/generations/tasks",
                     [&](const httplib::Request& request, httplib::Response& response) {
                       bodies.push_back(request.body);
                       response.status = current->status;
                       if (current->status == 302) response.set_header("Location", "https://evilbyteplus.com/steal");
                       response.set_content(current->body, current->content_type);
                     });
  for (const auto& c : cases) {
    current = &c;
    const std::size_t before = fake.recorder.count();
    const auto body = Json{{"model", "m"}, {"content", Json::array({"é"})}};
    if (c.message.empty()) {
      EXPECT_EQ(byteplus_post_json(context(), http, BYTEPLUS_TASKS_PATH, body, KEY)["id"], "cgt-1");
    } else {
      EXPECT_EQ(test::message_of([&] { (void)byteplus_post_json(context(), http, BYTEPLUS_TASKS_PATH, body, KEY); }),
                c.message)
          << c.status;
    }
    // Exactly one request each time, never a redirect followed.
    ASSERT_EQ(fake.recorder.count(), before + 1) << c.status;
    const auto sent = fake.recorder.requests().back();
    EXPECT_EQ(sent.path, "/api/v3/contents/generations/tasks");
    EXPECT_EQ(bodies.back(), "{\"model\":\"m\",\"content\":[\"é\"]}");
  }
  const auto sent = fake.recorder.requests().front();
  bool bearer = false;
  for (const auto& [name, value] : sent.headers) {
    if (name == "Authorization") bearer = value == "Bearer " + KEY;
    if (name != "Authorization") {
      EXPECT_EQ(value.find(KEY), std::string::npos) << name;
    }
  }
  EXPECT_TRUE(bearer);
  EXPECT_EQ(spends, static_cast<int>(cases.size()));
  EXPECT_EQ(run.events().front().first, "submitted");

  test::expect_error<ValueError>([&] { (void)byteplus_post_json(context(), http, "/files", Json::object(), KEY); },
                                 "Invalid BytePlus API operation.");
  run.cancel_flag = true;
  EXPECT_ANY_THROW((void)byteplus_post_json(context(), http, BYTEPLUS_TASKS_PATH, Json::object(), KEY));
  EXPECT_EQ(fake.recorder.count(), cases.size());
  EXPECT_EQ(spends, static_cast<int>(cases.size()));
  EXPECT_TRUE(canary.found_in(event_texts()).empty());
}

TEST_F(BytePlusFake, LostAnswersAreUncertainAndNeverResent) {
  const std::string uncertain = "BytePlus may have received the paid request. Kiv did not retry it automatically.";
  // A request that left and got no answer may have reached BytePlus; one
  // whose connection broke in the TLS handshake never left, and says so.
  const std::string unsent = "BytePlus could not be reached while submitting this item. Nothing was sent";
  const struct {
    test::Fault fault;
    std::string said;
    int recorded;  // spends
  } faults[] = {{test::Fault::close_after_request, uncertain, 1}, {test::Fault::close_in_handshake, unsent, 0}};
  for (const auto& c : faults) {
    spends = 0;
    test::FaultServer server(authority, c.fault);
    const net::HttpClient client(server.endpoints());
    EXPECT_TRUE(test::message_of([&] {
                  (void)byteplus_post_json(context(), client, BYTEPLUS_IMAGES_PATH, Json::object(), KEY);
                }).starts_with(c.said));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(spends, c.recorded);
  }
  // A head that arrived before the body broke off: BytePlus answered.
  test::FaultServer truncated(authority, test::Fault::truncated_body);
  EXPECT_EQ(test::message_of([&] {
              (void)byteplus_post_json(context(), net::HttpClient(truncated.endpoints()), BYTEPLUS_IMAGES_PATH,
                                       Json::object(), KEY);
            }),
            "BytePlus returned an invalid response. Kiv did not resubmit the request.");
  // Two posts to a server that keeps its connection open use two
  // connections: a paid request never rides on a reused one.
  test::FaultServer keep_alive(authority, test::Fault::keep_alive_drop);
  const net::HttpClient client(keep_alive.endpoints());
  for (int i = 0; i < 2; ++i) {
    EXPECT_ANY_THROW((void)byteplus_post_json(context(), client, BYTEPLUS_IMAGES_PATH, Json::object(), KEY));
  }
  EXPECT_EQ(keep_alive.connections(), 2);
  EXPECT_EQ(keep_alive.requests(), 2);
}

TEST_F(BytePlusFake, TaskLookups) {
  std::atomic<int> status{200};
  std::string body = R"({"id":"cgt-7","status":"running"})";
  fake.server().Get("/api/v3/contents/generations/tasks/([^/]+)",
                    [&](const httplib::Request&, httplib::Response& response) {
                      response.status = status;
                      response.set_content(body, "application/json");
                    });
  EXPECT_EQ(byteplus_get_task(http, "cgt-7", KEY)["status"], "running");
  status = 404;
  EXPECT_EQ(test::message_of([&] { (void)byteplus_get_task(http, "cgt-7", KEY); }),
            "BytePlus task lookup failed (HTTP 404). The existing task was not resubmitted.");
  status = 200;
  body = "{\"a\":\"" + std::string(BYTEPLUS_MAX_JSON_RESPONSE_BYTES, 'x') + "\"}";
  EXPECT_EQ(test::message_of([&] { (void)byteplus_get_task(http, "cgt-7", KEY); }),
            "BytePlus returned an invalid response. Kiv did not resubmit the request.");
  const std::size_t before = fake.recorder.count();
  EXPECT_EQ(test::message_of([&] { (void)byteplus_get_task(http, "../../admin", KEY); }),
            "BytePlus did not return a valid task ID.");
  EXPECT_EQ(fake.recorder.count(), before);
}

// The fake video's bytes from `offset` on: byte n is n * 7 % 251, a pattern
// that repeats every 251 bytes, so a block of up to 1 MiB is a view into one
// table (test code is unoptimised, and a loop per byte over the 256 MB cap
// took seconds).
std::string_view video_bytes(std::size_t offset, std::size_t length) {
  static const std::string table = [] {
    std::string bytes((std::size_t{1} << 20) + 251, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
  }();
  return std::string_view(table).substr(offset % 251, length);
}

TEST_F(BytePlusFake, VideoDownloads) {
  // Declared sizes and a chunked answer that never says its size.
  std::atomic<std::size_t> size{0};
  std::atomic<bool> chunked{false};
  std::atomic<int> failures_first{0};
  std::atomic<int> failure_status{502};
  fake.server().Get("/v/(.+)", [&](const httplib::Request&, httplib::Response& response) {
    if (failures_first > 0) {
      --failures_first;
      response.status = failure_status;
      response.set_content("busy", "text/plain");
      return;
    }
    const std::size_t total = size;
    if (total == 0) {
      response.set_content("", "video/mp4");
      return;
    }
    const auto fill = [total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      const std::string_view block = video_bytes(offset, std::min<std::size_t>(length, std::size_t{1} << 20));
      sink.write(block.data(), block.size());
      (void)total;
      return true;
    };
    if (chunked) {
      auto sent = std::make_shared<std::size_t>(0);
      response.set_chunked_content_provider("video/mp4", [total, sent, fill](std::size_t, httplib::DataSink& sink) {
        if (*sent >= total) {
          sink.done();
          return true;
        }
        const std::size_t length = std::min<std::size_t>(total - *sent, std::size_t{1} << 20);
        fill(*sent, length, sink);
        *sent += length;
        return true;
      });
    } else {
      response.set_content_provider(total, "video/mp4", fill);
    }
  });
  const auto expected_digest = [](std::size_t total) {
    core::Sha256 digest;
    for (std::size_t offset = 0; offset < total; offset += std::size_t{1} << 20) {
      digest.update(video_bytes(offset, std::min<std::size_t>(total - offset, std::size_t{1} << 20)));
    }
    return digest.hex_digest();
  };
  const std::string url = "https://media.bytepluses.com/v/clip.mp4?X-Signature=secret";
  // The retries 200 times faster: 2 s pauses pass in 10 ms.
  const VideoDownloadOptions quick{.task_id = "cgt-9", .clock = JobClock::scaled(200)};

  // At the cap exactly: stored under its digest, nothing else left.
  size = BYTEPLUS_MAX_VIDEO_BYTES;
  const auto stored = byteplus_download_video(context(), http, url, quick);
  EXPECT_EQ(stored.filename().string(), expected_digest(BYTEPLUS_MAX_VIDEO_BYTES) + ".mp4");
  EXPECT_EQ(std::filesystem::file_size(stored), BYTEPLUS_MAX_VIDEO_BYTES);
  EXPECT_EQ(leftovers(), std::vector<std::filesystem::path>{stored});
  std::filesystem::remove(stored);

  // One byte over, declared or streamed: refused, nothing left behind.
  size = BYTEPLUS_MAX_VIDEO_BYTES + 1;
  for (const bool streamed : {false, true}) {
    chunked = streamed;
    EXPECT_EQ(test::message_of([&] { (void)byteplus_download_video(context(), http, url, quick); }),
              "BytePlus video exceeds the supported download size.");
    EXPECT_TRUE(leftovers().empty()) << streamed;
  }
  chunked = false;

  // A lost GET of a paid video is tried again; an error page is not stored.
  size = 1000;
  failures_first = 2;
  const std::size_t before = requests("GET").size();
  const auto retried = byteplus_download_video(context(), http, url, quick);
  EXPECT_EQ(requests("GET").size(), before + 3);
  EXPECT_EQ(retried.filename().string(), expected_digest(1000) + ".mp4");

  // Failing past the window: the task, host and path named, not the query.
  failures_first = 1000;
  const std::string lost = test::message_of([&] { (void)byteplus_download_video(context(), http, url, quick); });
  EXPECT_EQ(lost,
            "BytePlus could not deliver the video of task cgt-9 from media.bytepluses.com/v/clip.mp4: HTTP 502. "
            "Nothing was resubmitted.");
  failure_status = 404;
  EXPECT_EQ(test::message_of([&] { (void)byteplus_download_video(context(), http, url, quick); }),
            "BytePlus media download failed (HTTP 404).");
  failures_first = 0;
  size = 0;
  EXPECT_EQ(test::message_of([&] { (void)byteplus_download_video(context(), http, url, quick); }),
            "BytePlus returned an empty video.");

  // Media outside BytePlus's hosts is never fetched.
  const std::size_t gets = requests("GET").size();
  EXPECT_EQ(test::message_of(
                [&] { (void)byteplus_download_video(context(), http, "https://evilbyteplus.com/v/clip.mp4", quick); }),
            "BytePlus returned an unexpected media location. The request was not resubmitted.");
  EXPECT_EQ(requests("GET").size(), gets);
  EXPECT_EQ(leftovers(), std::vector<std::filesystem::path>{retried});

  // A file that refuses the bytes (a full disk) ends the download at once
  // with the disk's error: one GET, nothing stored, nothing left behind.
  size = std::size_t{4} << 20;
  const std::size_t before_full = requests("GET").size();
  const test::Outcome full = test::outcome_with_file_size_limit(
      std::size_t{256} << 10, [&] { (void)byteplus_download_video(context(), http, url, quick); });
  EXPECT_EQ(full.kind, "OSError") << full;
  EXPECT_EQ(requests("GET").size(), before_full + 1);
  EXPECT_EQ(leftovers(), std::vector<std::filesystem::path>{retried});
}

// Seedream: each answer of the image API is the next of `answers`; the
// images are served from the media host.
class SeedreamFake : public BytePlusFake {
 protected:
  SeedreamFake() {
    fake.server().Post("/api/v3/images/generations",
                       [this](const httplib::Request& request, httplib::Response& response) {
                         std::lock_guard guard(lock);
                         bodies.push_back(request.body);
                         const auto next = posts < static_cast<int>(answers.size()) ? answers[posts] : answers.back();
                         ++posts;
                         response.status = next.first;
                         response.set_content(next.second, "application/json");
                       });
    fake.server().Get("/img/(\\d+).(png|jpeg)", [this](const httplib::Request& request, httplib::Response& response) {
      const int index = std::stoi(request.matches[1]);
      if (index == missing) {
        response.status = 404;
        return;
      }
      std::vector<unsigned char> bytes;
      tessary::image_io::imencode(
          request.matches[2] == "png" ? ".png" : ".jpg",
          cv::Mat(result_size.height, result_size.width, CV_8UC3, cv::Scalar(index * 40, 20, 30)), bytes);
      response.set_content(std::string(bytes.begin(), bytes.end()), "image/png");
    });
  }

  static std::pair<int, std::string> image_answer(int index, const char* format = "png") {
    return {200,
            R"({"data":[{"url":"https://media.bytepluses.com/img/)" + std::to_string(index) + "." + format + "\"}]}"};
  }

  std::vector<image_io::ImageResult> generate(const char* params, const std::string& prompt = "a fox",
                                              const std::vector<cv::Mat>& images = {}) {
    const core::Mapping mapping = test::params_of(params);
    return byteplus_generate_images(context(), http, *test::packaged_provider_models()->byteplus,
                                    {.model = "seedream-v4",
                                     .mode = images.empty() ? "text" : "edit",
                                     .params = mapping,
                                     .prompt = prompt,
                                     .images = images},
                                    [this](const cv::Mat& pixels, std::int64_t index, const std::string& format) {
                                      if (fail_capture) throw RuntimeError("the disk is full");
                                      captured.push_back(format);
                                      cv::Mat bgra;
                                      cv::cvtColor(pixels, bgra, cv::COLOR_BGR2BGRA);
                                      return stored(bgra, "seedream-" + std::to_string(index), false);
                                    });
  }

  std::mutex lock;
  std::vector<std::pair<int, std::string>> answers;
  int posts = 0;
  int missing = -1;
  bool fail_capture = false;
  cv::Size result_size{32, 24};
  std::vector<std::string> captured;
  std::vector<std::string> bodies;
};

TEST_F(SeedreamFake, EveryImageAlreadyPaidForIsKept) {
  answers = {image_answer(1, "jpeg"), image_answer(2, "jpeg"), image_answer(3, "jpeg")};
  missing = 3;
  const std::string message = test::message_of([&] { (void)generate(R"({"num_images": 3})"); });
  EXPECT_EQ(message,
            "BytePlus returned 2 of 3 images. Completed images were preserved. Kiv did not retry the remaining "
            "requests.");
  EXPECT_EQ(posts, 3);
  // Each request reports its submission as it leaves (the executor records
  // the item's spend once, at the first).
  EXPECT_EQ(spends, 3);
  EXPECT_EQ(captured, (std::vector<std::string>{"jpeg", "jpeg"}));
  EXPECT_EQ(count_of("artifact"), 2);

  // A run whose first request fails reports that request's own error.
  posts = 0;
  answers = {{400, R"({"error":{"code":"ModelNotOpen"}})"}};
  EXPECT_EQ(test::message_of([&] { (void)generate(R"({"num_images": 3})"); }),
            "This BytePlus model is not activated for this API key.");
  EXPECT_EQ(posts, 1);

  // The request went with the key in its header only, the prompt as given.
  const Json body = core::parse_json(bodies.back());
  EXPECT_EQ(body["prompt"], "a fox");
  EXPECT_EQ(body["model"], "seedream-4-0-250828");
  EXPECT_TRUE(canary.found_in(event_texts(), {stores.paths.images, stores.work_dir}).empty());
}

TEST_F(SeedreamFake, ResultsAreCheckedAndCaptureFailuresKeepTheBytes) {
  // An edit with one input: the image travels as a PNG data URL.
  answers = {image_answer(1, "jpeg")};
  const auto results = generate(R"({})", "edit it", {cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3))});
  ASSERT_EQ(results.size(), 1u);
  const Json body = core::parse_json(bodies.back());
  EXPECT_TRUE(body["image"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(run.events().back().second.value("message", ""), "BytePlus seedream-v4: complete");

  // An explicit size must be met exactly; a named one is not enforced.
  result_size = {1024, 1024};
  EXPECT_NO_THROW((void)generate(R"({"seedream_image_size": "square"})"));
  result_size = {1024, 1000};
  EXPECT_EQ(test::message_of([&] { (void)generate(R"({"seedream_image_size": "square"})"); }),
            "BytePlus returned an unreadable or mismatched image. The request was not resubmitted.");
  EXPECT_NO_THROW((void)generate(R"({"seedream_image_size": "auto_2K"})"));
  // The format must be the one asked for.
  answers = {image_answer(4, "png")};
  EXPECT_EQ(test::message_of([&] { (void)generate(R"({})"); }),
            "BytePlus returned an unreadable or mismatched image. The request was not resubmitted.");
  // Media outside BytePlus's hosts, and answers of another shape.
  for (const std::string& answer :
       {std::string(R"({"data":[{"url":"https://evilbyteplus.com/img/1.jpeg"}]})"),
        std::string(R"({"data":[{"url":"https://media.bytepluses.com/img/1.jpeg"},{"url":"x"}]})"),
        std::string(R"({"data":[{"error":{"code":"x"}}]})")}) {
    answers = {{200, answer}};
    const std::size_t gets = requests("GET").size();
    EXPECT_ANY_THROW((void)generate(R"({})"));
    EXPECT_EQ(requests("GET").size(), gets) << answer;
  }

  // The node cannot store the image: its bytes are in the image cache first.
  answers = {image_answer(5, "jpeg")};
  fail_capture = true;
  result_size = {32, 24};
  EXPECT_EQ(test::message_of([&] { (void)generate(R"({})"); }), "the disk is full");
  std::vector<unsigned char> expected;
  tessary::image_io::imencode(".jpg", cv::Mat(24, 32, CV_8UC3, cv::Scalar(200, 20, 30)), expected);
  const std::string bytes(expected.begin(), expected.end());
  EXPECT_TRUE(stores.image_store.store().lookup(core::sha256_hex(bytes), ".jpg").has_value());
}

TEST_F(SeedreamFake, RefusalsComeBeforeAnythingIsSent) {
  answers = {image_answer(1, "jpeg")};
  for (const auto& [params, prompt, images] : std::vector<std::tuple<const char*, std::string, std::vector<cv::Mat>>>{
           {R"({})", "  ", {}},
           {R"({"num_images": 9})", "a fox", {}},
           {R"({"seedream_image_size": "huge"})", "a fox", {}},
       }) {
    EXPECT_EQ(test::message_of([&] { (void)generate(params, prompt, images); }),
              "Invalid BytePlus image settings or inputs.");
  }
  environment.unset("ARK_API_KEY");
  EXPECT_EQ(test::message_of([&] { (void)generate(R"({})"); }), "BytePlus API key is missing. Add it in Settings.");
  EXPECT_EQ(posts, 0);
  EXPECT_EQ(spends, 0);
  EXPECT_EQ(fake.recorder.count(), 0u);
}

}  // namespace byteplus_test
}  // namespace tessary::provider_frame
