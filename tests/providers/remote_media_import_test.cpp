// The Weave import against an HTTPS fake under the compiled-in Weave media
// host (connect-to, the test authority): what a paste may hold, the address
// rules at every hop, redirect chains, heads and sizes, the image checks, the
// names, write-once storing with the sidecar, and failures that stay with
// their item and leave nothing in the store.

#include "providers/remote_media_import.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/digest.hpp"
#include "core/durability_batch.hpp"
#include "core/text_rules.hpp"
#include "image_io/opencv_codecs.hpp"
#include "support/png_chunks.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace {

namespace fs = std::filesystem;
using core::Json;

const std::string& weave_host() {
  static const std::string host = net::Origins{}.weave_media.substr(std::string_view("https://").size());
  return host;
}

std::string weave_url(const std::string& path) { return "https://" + weave_host() + path; }

std::string weave_encoded(const char* extension, int width = 3, int height = 2) {
  cv::Mat pixels(height, width, CV_8UC3);
  // The pixels come from OpenCV's shared generator, which moves on with each call. Two calls
  // therefore give different images and different digests, which the storing tests rely on. The
  // upper bound 256 is exclusive.
  cv::randu(pixels, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<unsigned char> bytes;
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns a string.
  EXPECT_TRUE(tessary::image_io::imencode(extension, pixels, bytes));
  return std::string(bytes.begin(), bytes.end());
}

// A valid PNG of exactly `size` bytes: a small image padded with a private
// ancillary chunk before its IEND.
std::string weave_png_of_size(std::size_t size) {
  const std::string small = weave_encoded(".png");
  // The end chunk has no data and is always 12 bytes: length, type and checksum at 4 each.
  const std::string iend = small.substr(small.size() - 12);
  // The added chunk costs 12 bytes around its data, so the padding is size - small - 12. With a
  // small image of 100 bytes and a target of 1000 that is 888, and 88 + 900 + 12 gives 1000. The
  // target must be at least 12 bytes above the small image, or the unsigned subtraction wraps.
  return small.substr(0, small.size() - 12) + test::png_chunk("prVt", std::string(size - small.size() - 12, 'p')) +
         iend;
}

// A PNG whose IHDR declares width x height pixels (and holds none).
std::string weave_png_declaring(std::uint32_t width, std::uint32_t height) {
  std::string header;
  for (const std::uint32_t value : {width, height}) {
    // PNG stores numbers with the highest byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((value >> shift) & 0xff);
  }
  // Eight bits per sample, colour type 2 (RGB), then the standard compression, filter and no
  // interlacing. The length 5 is given because the text contains zero bytes.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  // The chunk checksums are right, but "x" is no compressed stream, so the header's claim is all
  // this file has to offer.
  return std::string("\x89PNG\r\n\x1a\n", 8) + test::png_chunk("IHDR", header) + test::png_chunk("IDAT", "x") +
         test::png_chunk("IEND", "");
}

// A 1 x 1 GIF.
const std::string weave_gif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44"
    "\x01\x00\x3b",
    35);

// Every regular file of the store but its lock files.
std::vector<fs::path> stored_files(const fs::path& root) {
  std::vector<fs::path> files;
  // An import that stores nothing may leave the folder unmade, and the iterator would throw on a
  // missing path.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.ends_with(".lock")) files.push_back(entry.path());
  }
  return files;
}

Json weave_item(const std::string& source_id, const std::string& url) {
  return Json{{"source_id", source_id}, {"url", url}};
}

// Runs a local TLS server in place of the media host, with a table of paths that each test fills.
// Requests are recorded, so tests can check what was asked for as well as what was answered. Each
// fixture has its own folder and its own random picture.
class WeaveImportTest : public ::testing::Test {
 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  WeaveImportTest() : authority(dir.path()), fake(authority), client(fake.endpoints()) {
    // One pattern takes every GET and looks the path up at request time, so tests can add or
    // replace answers while the server is running.
    fake.server().Get("/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
      Handler handler;
      {
        // The handler is copied out under the lock and called after its release. A slow handler
        // would otherwise hold up other requests and calls to route.
        std::lock_guard guard(lock);
        const auto found = routes.find(request.path);
        if (found != routes.end()) handler = found->second;
      }
      if (handler) {
        handler(request, response);
      } else {
        response.status = 404;
      }
    });
    serve("/a.png", png);
  }

  void route(const std::string& path, Handler handler) {
    std::lock_guard guard(lock);
    routes[path] = std::move(handler);
  }
  // The lambda keeps its own copies of the bytes and the type, so callers may pass temporaries.
  void serve(const std::string& path, const std::string& bytes, const std::string& type = "image/png") {
    route(path,
          [bytes, type](const httplib::Request&, httplib::Response& response) { response.set_content(bytes, type); });
  }
  void redirect(const std::string& path, const std::string& location, int status = 302) {
    route(path, [location, status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      // An empty location leaves the header out altogether, which makes a redirect without a
      // target.
      if (!location.empty()) response.set_header("Location", location);
    });
  }

  Json import(const Json& items, const WeaveImportLimits& limits = {}) {
    return import_weave_media(items, uploads(), &client, limits);
  }
  // The code of the one item's failure, or "imported".
  std::string outcome(const std::string& url, const WeaveImportLimits& limits = {}) {
    // Imports one item and reduces the answer to a word, so tables can list accepted and refused
    // addresses side by side.
    const Json result = import(Json::array({weave_item("n1", url)}), limits);
    if (!result["failed"].empty()) return result["failed"][0]["code"].get<std::string>();
    return "imported";
  }
  std::size_t gets_to(std::string_view host) const {
    std::size_t count = 0;
    // Compares by prefix, so a host recorded with a port behind it is counted as well.
    for (const auto& request : fake.recorder.requests()) count += request.host.starts_with(host) ? 1 : 0;
    return count;
  }
  fs::path uploads() const { return dir / "uploads"; }

  // Members are built in this order and each needs the one before: the authority writes into the
  // folder, the fake takes the authority, and the client takes the fake's endpoints. Moving a line
  // would use a member before it exists.
  test::TempDir dir{"weave-import"};
  test::TestAuthority authority;
  test::TlsFake fake;
  net::HttpClient client;
  // Guards the routes, which the test thread writes while the server's threads read them.
  std::mutex lock;
  std::map<std::string, Handler> routes;
  const std::string png = weave_encoded(".png");
};

// Checks the faults that reject the whole request with an exception, unlike the per-item failures
// reported in the answer elsewhere.
TEST_F(WeaveImportTest, RequestsThatAreNotAListOfObjectsAreRefusedBeforeAnyDownload) {
  Json twenty_one = Json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back(weave_item("n", weave_url("/a.png")));
  // The last two rows put an element of the wrong kind into an otherwise proper list: a number
  // after a valid item, and an array instead of an object.
  const struct {
    Json items;
    std::string code;
    std::string message;
  } cases[] = {
      {Json::object({{"items", Json::array()}}), "invalid_request", "Weave media items must be a list."},
      {Json("https://media.example/a.png"), "invalid_request", "Weave media items must be a list."},
      {Json(), "invalid_request", "Weave media items must be a list."},
      {twenty_one, "too_many_items", "A Weave paste can import at most 20 remote images."},
      {Json::array({weave_item("n1", weave_url("/a.png")), Json(5)}), "invalid_request",
       "Weave media items must be objects."},
      {Json::array({Json::array({"n1", weave_url("/a.png")})}), "invalid_request",
       "Weave media items must be objects."},
  };
  for (const auto& c : cases) {
    try {
      (void)import(c.items);
      ADD_FAILURE() << c.items.dump() << " was accepted";
    } catch (const RemoteMediaImportError& error) {
      EXPECT_EQ(error.code(), c.code) << c.items.dump();
      EXPECT_EQ(error.message(), c.message);
      EXPECT_STREQ(error.kind(), "RemoteMediaImportError");
    }
  }
  // One of the rows begins with a valid item, so a count of zero shows that the whole list is
  // checked before the first download starts.
  EXPECT_EQ(fake.recorder.count(), 0u);
  EXPECT_TRUE(stored_files(uploads()).empty());

  // Twenty are the most a paste holds.
  twenty_one.erase(twenty_one.begin());
  const Json result = import(twenty_one);
  EXPECT_EQ(result["imported"].size(), 20u);
  EXPECT_EQ(fake.recorder.count(), 20u);
}

// Pairs spellings of the address with their outcome. An address that can be read but points
// elsewhere is unapproved_host, one that cannot be read is invalid_url. Port 8443 is a real port
// and gives the first, 99999 exceeds 65535 and gives the second.
TEST_F(WeaveImportTest, OnlyTheReviewedHttpsHostIsEverAsked) {
  const std::string refused = "Only reviewed HTTPS " + weave_host() + " images can be imported from Weave.";
  const struct {
    std::string url;
    std::string code;
  } cases[] = {
      {weave_url("/a.png"), "imported"},
      {"  " + weave_url("/a.png") + "\t", "imported"},
      {"HTTPS://" + weave_host() + ":443/a.png#part", "imported"},
      {"https://" + weave_host() + ":8443/a.png", "unapproved_host"},
      {"http://" + weave_host() + "/a.png", "unapproved_host"},
      {"https://someone@" + weave_host() + "/a.png", "unapproved_host"},
      {"https://someone:secret@" + weave_host() + "/a.png", "unapproved_host"},
      {"https://fal.media/a.png", "unapproved_host"},
      {"https://" + weave_host() + ".elsewhere.test/a.png", "unapproved_host"},
      {"https://" + weave_host() + "./a.png", "unapproved_host"},
      // A host of other letters that look or fold alike.
      {"https://m\xd0\xb5" + weave_host().substr(2) + "/a.png", "unapproved_host"},
      {"https://" + weave_host().substr(0, 3) + "\xc4\xb1" + weave_host().substr(4) + "/a.png", "unapproved_host"},
      {"https://" + weave_host() + ":port/a.png", "invalid_url"},
      {"https://" + weave_host() + ":99999/a.png", "invalid_url"},
      {"not an address", "invalid_url"},
      {"", "invalid_url"},
      {"ftp://" + weave_host() + "/a.png", "unapproved_host"},
  };
  for (const auto& c : cases) {
    const Json result = import(Json::array({weave_item("n1", c.url)}));
    if (c.code == "imported") {
      EXPECT_EQ(result["imported"].size(), 1u) << c.url << " " << result.dump();
      continue;
    }
    ASSERT_EQ(result["failed"].size(), 1u) << c.url;
    EXPECT_EQ(result["failed"][0]["code"], c.code) << c.url;
    // The refusal names the accepted host, so it is built from weave_host instead of being written
    // out.
    EXPECT_EQ(result["failed"][0]["message"], c.code == "invalid_url" ? "The Weave image URL is invalid." : refused);
  }
  // Every request went to the reviewed host, asking for images only, and
  // never sent the fragment.
  const auto requests = fake.recorder.requests();
  // The table has three accepted rows, so three requests in total prove that no refused address
  // was contacted.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.host, weave_host());
    // One of the accepted addresses ends in "#part", which must be gone from the request target.
    EXPECT_EQ(request.target, "/a.png");
    const auto accept = std::find_if(request.headers.begin(), request.headers.end(),
                                     [](const auto& header) { return header.first == "Accept"; });
    ASSERT_NE(accept, request.headers.end());
    EXPECT_EQ(accept->second, "image/png,image/jpeg,image/webp,image/tiff");
  }
}

// Sets up redirects with relative, host-only and full targets, then counts requests to see where
// each chain stopped.
TEST_F(WeaveImportTest, RedirectsAreFollowedByHandAndCheckedAtEveryHop) {
  // A relative target is resolved against the folder of the current path, so "b.png" becomes
  // "/dir/b.png".
  redirect("/dir/relative", "b.png");
  serve("/dir/b.png", png);
  redirect("/protocol-relative", "//" + weave_host() + "/a.png");
  // The chain runs /three, /two, /one, /a.png: three redirects and four requests, which is
  // accepted. Starting at /four makes it four redirects, and the import stops after the fourth
  // request without fetching the picture. Each link uses another status, so 301, 307 and 308 are
  // all shown to be followed.
  redirect("/three", "/two", 301);
  redirect("/two", "/one", 307);
  redirect("/one", "/a.png", 308);
  redirect("/four", "/three", 303);
  redirect("/away", "https://fal.media/a.png");
  redirect("/away-relative", "//fal.media/a.png");
  redirect("/plain", "http://" + weave_host() + "/a.png");
  // A redirect status without a Location header is a rejected redirect, not an invalid address.
  redirect("/nowhere", "");
  redirect("/to-fragment", weave_url("/a.png#x"));
  redirect("/bad-port", "https://" + weave_host() + ":x/a.png");
  const struct {
    std::string path;
    std::string code;
    // Counts the first request as well, so 1 means that the target of the redirect was refused
    // before it was contacted.
    std::size_t requests;
  } cases[] = {
      {"/dir/relative", "imported", 2}, {"/protocol-relative", "imported", 2},
      {"/three", "imported", 4},        {"/four", "redirect_rejected", 4},
      {"/away", "unapproved_host", 1},  {"/away-relative", "unapproved_host", 1},
      {"/plain", "unapproved_host", 1}, {"/nowhere", "redirect_rejected", 1},
      {"/to-fragment", "imported", 2},  {"/bad-port", "invalid_url", 1},
  };
  for (const auto& c : cases) {
    // The recorder keeps adding up over the whole test, so each row is measured as a difference.
    const std::size_t before = fake.recorder.count();
    EXPECT_EQ(outcome(weave_url(c.path)), c.code) << c.path;
    EXPECT_EQ(fake.recorder.count() - before, c.requests) << c.path;
  }
  EXPECT_EQ(gets_to("fal.media"), 0u);
  EXPECT_TRUE(
      std::ranges::all_of(fake.recorder.requests(), [](const auto& request) { return request.host == weave_host(); }));
}

// Walks through the checks on one download: status, content type, length, then the image itself.
// Each bad answer must give its own code and leave no file.
TEST_F(WeaveImportTest, HeadsSizesAndImagesAreCheckedBeforeAnythingIsStored) {
  // 64 << 20 is 67,108,864 bytes. The limit itself is accepted and one byte more is refused.
  constexpr std::size_t limit = std::size_t{64} << 20;
  // One image of exactly the limit serves every size: a declared or chunked
  // answer of `length` bytes sends it, padded after its end when longer.
  const auto big = std::make_shared<const std::string>(weave_png_of_size(limit));
  // The server's thread adds to this while the test reads it, hence the atomic.
  std::atomic<std::size_t> sent{0};
  // Returns exactly the requested number of bytes and fills up with 'p' past the picture's end. At
  // an offset of exactly the limit, a request for one byte gives "p".
  const auto piece_of = [big](std::size_t offset, std::size_t size) {
    std::string piece = offset < big->size() ? big->substr(offset, size) : std::string();
    piece.resize(size, 'p');
    return piece;
  };
  const auto declared = [&](const std::string& path, std::size_t length) {
    route(path, [&, length](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(length, "image/png",
                                    [&](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
                                      // Hands out at most 1 MiB per call, so the answer goes out
                                      // in steps and the client can break it off midway.
                                      const std::string piece = piece_of(offset, std::min<std::size_t>(size, 1 << 20));
                                      sent += piece.size();
                                      return sink.write(piece.data(), piece.size());
                                    });
    });
  };
  // This answer announces no length. The importer can find out that it is too long only by
  // counting what arrives.
  const auto chunked = [&](const std::string& path, std::size_t length) {
    route(path, [&, length](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("image/png", [&, length](std::size_t offset, httplib::DataSink& sink) {
        // The chunked body has no length to end it, so the provider must say when it is done.
        if (offset >= length) {
          sink.done();
          return true;
        }
        const std::string piece = piece_of(offset, std::min<std::size_t>(length - offset, 1 << 20));
        return sink.write(piece.data(), piece.size());
      });
    });
  };
  declared("/declared-limit.png", limit);
  chunked("/chunked-limit.png", limit);
  declared("/declared-over.png", limit + 1);
  chunked("/chunked-over.png", limit + 1);
  route("/missing.png", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
  // The body is labelled as an image, so the refusal has to come from the status.
  route("/server-error.png", [](const httplib::Request&, httplib::Response& response) {
    response.status = 500;
    response.set_content("oops", "image/png");
  });
  serve("/page.png", "<html></html>", "text/html");
  serve("/untyped.png", png, "");
  // Letter case, spaces around the type and parameters after the semicolon must not matter.
  serve("/upper.png", png, " IMAGE/PNG ; charset=binary");
  serve("/empty.png", "");
  // Removes the end chunk (12 bytes) and the last 8 bytes of the chunk before it, so the picture
  // data is cut as well.
  serve("/truncated.png", png.substr(0, png.size() - 20));
  std::string damaged = png;
  damaged[damaged.size() - 20] ^= 0x01;  // inside IDAT: its checksum no longer holds
  serve("/damaged.png", damaged);
  // Declares 300 million pixels in a file of 58 bytes, so the byte limit cannot catch it and the
  // image check has to.
  serve("/huge.png", weave_png_declaring(20000, 15000));
  // A well-formed picture in a format outside the list gets unsupported_image, while bytes that
  // are no picture at all get invalid_image.
  serve("/gif.png", weave_gif, "image/gif");
  serve("/noise.png", "these are not the bytes of an image");
  const std::string jpeg = weave_encoded(".jpg");
  // These paths have no extension. The stored suffix must come from the image and not from the
  // address.
  serve("/photo", jpeg, "image/jpeg");
  serve("/cut.jpg", jpeg.substr(0, jpeg.size() / 2), "image/jpeg");
  serve("/picture", weave_encoded(".webp"), "image/webp");
  serve("/scan", weave_encoded(".tiff"), "image/tiff");

  const struct {
    std::string path;
    std::string code;
  } cases[] = {
      {"/declared-limit.png", "imported"},
      {"/chunked-limit.png", "imported"},
      {"/declared-over.png", "image_too_large"},
      {"/chunked-over.png", "image_too_large"},
      {"/missing.png", "download_failed"},
      {"/server-error.png", "download_failed"},
      {"/page.png", "not_an_image"},
      {"/untyped.png", "not_an_image"},
      {"/upper.png", "imported"},
      {"/empty.png", "empty_image"},
      {"/truncated.png", "invalid_image"},
      {"/damaged.png", "invalid_image"},
      {"/huge.png", "invalid_image"},
      {"/gif.png", "unsupported_image"},
      {"/noise.png", "invalid_image"},
      {"/photo", "imported"},
      {"/cut.jpg", "invalid_image"},
      {"/picture", "imported"},
      {"/scan", "imported"},
  };
  const std::map<std::string, std::string> messages = {
      {"image_too_large", "The Weave image exceeds the 64 MB import limit."},
      {"download_failed", "The Weave image could not be downloaded securely."},
      {"not_an_image", "The Weave media response was not an image."},
      {"empty_image", "The Weave image download was empty."},
      {"invalid_image", "The Weave download was not a safe supported image."},
      {"unsupported_image", "The Weave image format is not supported by Kiv."},
  };
  std::vector<std::string> suffixes;
  for (const auto& c : cases) {
    // Reset for each row, so the count below belongs to a single download.
    sent = 0;
    const Json result = import(Json::array({weave_item("n1", weave_url(c.path))}));
    if (c.code == "imported") {
      ASSERT_EQ(result["imported"].size(), 1u) << c.path << " " << result.dump();
      const fs::path path = result["imported"][0]["path"].get<std::string>();
      // Collects the suffixes in table order. The comparison after the loop covers the six
      // accepted rows: three PNGs, then JPEG, WebP and TIFF.
      suffixes.push_back(path.extension().string());
      EXPECT_EQ(result["imported"][0]["size_bytes"], fs::file_size(path)) << c.path;
      continue;
    }
    ASSERT_EQ(result["failed"].size(), 1u) << c.path;
    EXPECT_EQ(result["failed"][0]["code"], c.code) << c.path;
    EXPECT_EQ(result["failed"][0]["message"], messages.at(c.code)) << c.path;
    // A declared length over the limit ends the download at its head.
    if (c.path == "/declared-over.png") {
      // The server may have pushed some data before the client hung up, so the check allows for
      // that and asks for less than half instead of zero.
      EXPECT_LT(sent.load(), limit / 2);
    }
  }
  EXPECT_EQ(suffixes, (std::vector<std::string>{".png", ".png", ".png", ".jpg", ".webp", ".tiff"}));
  // Only what was imported is stored: each image beside its sidecar.
  EXPECT_EQ(stored_files(uploads()).size(), 2u * 5u);  // the two limit-sized PNGs are one artifact
}

// Stores one picture under several names and from several threads. The name in the answer belongs
// to the item, while the file on disk and its sidecar belong to the bytes.
TEST_F(WeaveImportTest, TheSameBytesAreStoredOnceAndKeepTheirFirstName) {
  serve("/copy.png", png);
  const Json result = import(Json::array({
      Json{{"source_id", " n1 "}, {"url", weave_url("/a.png")}, {"name", "folder/My phötö.final.JPEG"}},
      Json{{"url", weave_url("/a.png")}, {"name", "lost"}},
      Json{{"source_id", "n3"}, {"url", weave_url("/copy.png")}, {"name", "Ünïcode ✓"}},
      Json{{"source_id", "n4"}, {"url", weave_url("/copy.png")}},
  }));
  ASSERT_EQ(result["imported"].size(), 3u) << result.dump();
  ASSERT_EQ(result["failed"].size(), 1u);
  EXPECT_EQ(
      result["failed"][0],
      (Json{{"source_id", ""}, {"code", "invalid_source"}, {"message", "The Weave image has no source node id."}}));
  // Four items lead to three requests. The one without a source id is refused before its download,
  // and the address that appears twice is fetched twice.
  EXPECT_EQ(fake.recorder.count(), 3u);

  const std::string digest = core::sha256_hex(png);
  // The path follows from the digest of the bytes: two folders from its first four hex digits,
  // then the full digest with the detected suffix. Equal bytes therefore meet at one path.
  const fs::path stored = uploads() / digest.substr(0, 2) / digest.substr(2, 2) / (digest + ".png");
  const Json& first = result["imported"][0];
  // The id is trimmed, the folder part of the name is dropped, and ".JPEG" gives way to ".png"
  // because the bytes are a PNG.
  EXPECT_EQ(first, (Json{{"source_id", "n1"},
                         {"path", stored.string()},
                         {"name", "My phötö.final.png"},
                         {"size_bytes", png.size()},
                         {"width", 3},
                         {"height", 2},
                         {"source_kind", "imported"}}));
  EXPECT_EQ(result["imported"][1]["name"], "Ünïcode ✓.png");
  EXPECT_EQ(result["imported"][2]["name"], "Weave image.png");
  for (const auto& entry : result["imported"]) EXPECT_EQ(entry["path"], stored.string());
  EXPECT_EQ(test::slurp(stored), png);
  EXPECT_EQ(test::mode_of(stored), 0400u);
  // Later imports of the same bytes had other names, yet the sidecar still holds the first one.
  EXPECT_EQ(test::slurp(stored.parent_path() / (digest + ".json")), R"({"original_filename":"My phötö.final.png"})");
  EXPECT_EQ(stored_files(uploads()).size(), 2u);

  // Imports of new bytes at the same time, into one store: one copy, one
  // sidecar, the same path for each.
  const std::string fresh = weave_encoded(".png", 4, 4);
  serve("/fresh.png", fresh);
  // Each thread writes its own slot of a vector sized beforehand, so the results need no lock.
  // They are read after the join.
  std::vector<Json> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = import_weave_media(Json::array({weave_item("n", weave_url("/fresh.png"))}), uploads(), &client);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& each : results) {
    ASSERT_EQ(each["imported"].size(), 1u) << each.dump();
    EXPECT_EQ(each["imported"][0]["path"], results[0]["imported"][0]["path"]);
  }
  EXPECT_EQ(test::slurp(results[0]["imported"][0]["path"].get<std::string>()), fresh);
  // Two files for the earlier picture and two for this one; a second copy or a leftover temporary
  // file would raise the count.
  EXPECT_EQ(stored_files(uploads()).size(), 4u);
}

TEST_F(WeaveImportTest, AnImportIsDurableWhenItAnswersEvenInsideACallersBatch) {
  // The caller's batch would commit only later: the import's own files are
  // synced before it answers, not left provisional for the caller.
  serve("/second.png", weave_encoded(".png", 4, 4));
  core::DurabilityBatch callers;
  const core::DurabilityBatchScope scope(&callers);
  const Json result =
      import(Json::array({weave_item("n1", weave_url("/a.png")), weave_item("n2", weave_url("/second.png"))}));
  ASSERT_EQ(result["imported"].size(), 2u) << result.dump();
  // An empty batch shows that the import handed none of its files to the caller's batch.
  EXPECT_TRUE(callers.empty());
  for (const auto& entry : result["imported"]) {
    const fs::path image = entry["path"].get<std::string>();
    // Both the image and its sidecar must already have their final read-only mode when the answer
    // arrives.
    EXPECT_EQ(test::mode_of(image), 0400u) << image;
    EXPECT_EQ(test::mode_of(fs::path(image).replace_extension(".json")), 0400u) << image;
  }
}

// Points the proxy variables at a listener and imports from an address where nothing answers. The
// error alone would not tell which way the request went; the number of accepted connections does.
TEST(WeaveImportProxy, TheEnvironmentsProxyIsNeverUsed) {
  // The Weave host is 127.0.0.2 here, reached on port 443 directly (where
  // nothing answers) or through the proxy the environment names.
  const test::ClosingListener proxy;
  test::ScopedEnvironment environment;
  test::proxy_environment_to(environment, proxy);
  net::Endpoints endpoints;
  endpoints.origins.weave_media = "https://127.0.0.2";
  const net::HttpClient client(endpoints);
  const test::TempDir dir{"weave-proxy"};
  const Json result =
      import_weave_media(Json::array({weave_item("n1", "https://127.0.0.2/a.png")}), dir / "uploads", &client);
  ASSERT_EQ(result["failed"].size(), 1u) << result.dump();
  EXPECT_EQ(result["failed"][0]["code"], "download_failed");
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST(WeaveMediaName, NamesKeepTheirStemAndTakeTheDetectedSuffix) {
  // Twenty characters over the limit of 180, so the expected name shows the cut.
  const std::string long_stem(200, 'x');
  std::string long_letters;
  // This letter takes two bytes in UTF-8. The limit counts code points, so 180 letters or 360
  // bytes remain and no letter is split.
  for (int i = 0; i < 200; ++i) long_letters += "é";
  // Only the last suffix goes: "My photo.final.JPEG" keeps ".final". A leading dot belongs to the
  // stem, so ".hidden" stays whole, and a lone dot at the end is no suffix, which gives
  // "trailing..png". Null, blank and folder-only names fall back to the default, and a number is
  // taken as text.
  const struct {
    Json name;
    std::string expected;
  } cases[] = {
      {"folder/My photo.final.JPEG", "My photo.final.png"},
      {Json(), "Weave image.png"},
      {"", "Weave image.png"},
      {"   ", "Weave image.png"},
      {"a/b/", "b.png"},
      {"/", "Weave image.png"},
      {"  spaced name .gif ", "spaced name.png"},
      {".hidden", ".hidden.png"},
      {"trailing.", "trailing..png"},
      {std::string("nu\0l.jpg", 8), "nul.png"},
      {" .png", ".png.png"},
      {42, "42.png"},
      {long_stem + ".jpg", std::string(180, 'x') + ".png"},
      {long_letters, core::cut_code_points(long_letters, 180) + ".png"},
  };
  for (const auto& c : cases) EXPECT_EQ(weave_media_name(&c.name, ".png"), c.expected) << c.name.dump();
  // A null pointer stands for an item without a name and gives the same default as a JSON null.
  EXPECT_EQ(weave_media_name(nullptr, ".webp"), "Weave image.webp");
}

// Blocks the store in two places, first the folder and then the sidecar, and checks that the other
// item still goes through and no half-stored image stays behind.
TEST_F(WeaveImportTest, AStorageFailureFailsOnlyItsItemAndLeavesNothing) {
  const std::string digest = core::sha256_hex(png);
  // The picture is drawn again until its digest starts with other digits. With the same first two,
  // both items would need the blocked folder and the second could not succeed.
  std::string other = weave_encoded(".png", 5, 5);
  while (core::sha256_hex(other).substr(0, 2) == digest.substr(0, 2)) other = weave_encoded(".png", 5, 5);
  serve("/other.png", other);
  // The image's shard folder cannot be made: a file holds its name.
  fs::create_directories(uploads());
  // A regular file with the folder's name makes creating the folder fail whoever runs the test,
  // root included, which permission bits would not.
  test::spit(uploads() / digest.substr(0, 2), "in the way");
  Json result = import(Json::array({weave_item("n1", weave_url("/a.png")), weave_item("n2", weave_url("/other.png"))}));
  ASSERT_EQ(result["failed"].size(), 1u) << result.dump();
  EXPECT_EQ(result["failed"][0]["source_id"], "n1");
  EXPECT_EQ(result["failed"][0]["code"], "download_failed");
  ASSERT_EQ(result["imported"].size(), 1u);
  EXPECT_EQ(result["imported"][0]["source_id"], "n2");
  fs::remove(uploads() / digest.substr(0, 2));

  // The sidecar cannot be written: the image published for it is taken back.
  const fs::path shard = uploads() / digest.substr(0, 2) / digest.substr(2, 2);
  // A folder that is not empty stands where the sidecar belongs, and a file cannot be renamed over
  // it. The image's own path stays free, so storing fails after the image.
  fs::create_directories(shard / (digest + ".json") / "blocked");
  result = import(Json::array({weave_item("n1", weave_url("/a.png"))}));
  ASSERT_EQ(result["failed"].size(), 1u) << result.dump();
  EXPECT_EQ(result["failed"][0]["code"], "download_failed");
  EXPECT_FALSE(fs::exists(shard / (digest + ".png")));
  EXPECT_EQ(stored_files(uploads()).size(), 2u);  // the second image and its sidecar
}

// Tests the total time allowed for one image, once with a body that never stalls and once with a
// chain of redirects that each answer soon enough.
TEST_F(WeaveImportTest, OneImageHasItsTimeRedirectsIncluded) {
  // Bytes trickle in, never idle for long, never finished in time.
  std::atomic<bool> over{false};
  route("/slow.png", [this, &over](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(png.size(), "image/png",
                                  [this, &over](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // Returning false ends the answer, so the server's thread does
                                    // not go on trickling after the test is finished.
                                    if (over) return false;
                                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                    // One byte every 200 ms: a PNG has at least 57 bytes, so the
                                    // body would take more than 11 seconds against a limit of 1.5.
                                    return sink.write(png.data() + offset, 1);
                                  });
  });
  // Each hop waits before it answers.
  for (const char* hop : {"/wait-3", "/wait-2", "/wait-1"}) {
    // Character 6 is the digit of the path. For "/wait-3" it gives '3' - '1' = 2 and so "/wait-2",
    // and "/wait-1" leads to the picture.
    const std::string next = std::string(hop) == "/wait-1" ? "/a.png" : "/wait-" + std::to_string(hop[6] - '1');
    route(hop, [next](const httplib::Request&, httplib::Response& response) {
      // One wait of 0.7 seconds fits into 1.5, but three come to 2.1. The chain fails only if the
      // time runs on across redirects.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      response.status = 302;
      response.set_header("Location", next);
    });
  }
  // The other two limits are set to 60 seconds so that they cannot be what ends these downloads.
  const WeaveImportLimits limits{
      .connect_timeout_seconds = 60, .idle_timeout_seconds = 60, .image_timeout_seconds = 1.5};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(weave_url("/slow.png"), limits), "download_failed");
  EXPECT_EQ(outcome(weave_url("/wait-3"), limits), "download_failed");
  // Releases the slow answer, which may still be waiting on the server's side.
  over = true;
  // Fifty seconds is generous for a slow machine and still below the 60 of the other limits, so a
  // pass means that the image's own limit took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
  // With default limits a waiting hop is followed to its picture, so the failures above came from
  // the time and not from the redirects.
  EXPECT_EQ(outcome(weave_url("/wait-1"), {}), "imported");
  EXPECT_TRUE(stored_files(uploads()).size() == 2u);
}

}  // namespace
}  // namespace tessary::providers
