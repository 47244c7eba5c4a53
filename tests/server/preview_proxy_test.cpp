// The preview proxy against the real service on a loopback port: tokens and
// their eviction, the route's answers and byte ranges, the preview tiers and
// the owner-only rule.
#include "server/preview_proxy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "executor/executor_errors.hpp"
#include "executor/image_runtime.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_store.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/local_api_security.hpp"
#include "support/app_on_loopback.hpp"
#include "support/image_fixtures.hpp"
#include "support/json_http.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using image_io::ImageResult;

const fs::path PROXY_RESOURCES = tessary::test::source_root();

// The mask drops the file type from `st_mode` and keeps the permission bits with setuid, setgid
// and sticky, so a regular file with mode 0600 compares equal to plain `0600`.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// The application started on an isolated profile and served on a free port.
class ProxyService : public ::testing::Test {
 protected:
  // The order matters: the application starts before its handler is served, the port must be known
  // before the client is made, and `runtime_` is built from the paths of the started application.
  // That shared set of paths makes previews written through `runtime_` land in the same profile
  // whose proxy index the server uses.
  void SetUp() override {
    AppOptions options;
    options.data_root = temp_.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = PROXY_RESOURCES;
    options.environment = storage::EnvironmentMap{};
    app_ = create_app(std::move(options));
    app_->startup();
    server_ = std::make_unique<HttpServer>(app_->handler());
    // Port 0 lets the system choose a free port, so tests running side by side do not collide;
    // `bind` returns the chosen one.
    port_ = server_->bind(0);
    server_->start();
    client_ = std::make_unique<httplib::Client>(test::loopback_client(port_));
    runtime_ = std::make_unique<executor::ImageRuntime>(*state().paths);
  }
  // The runtime was built from paths held by the application's state, so it is released first,
  // then the client, and only then are the server and application stopped.
  void TearDown() override {
    runtime_.reset();
    client_.reset();
    test::stop_service(*server_, app_);
  }

  // This and the two accessors below return references into the running application, so they are
  // usable only between `SetUp` and `TearDown`.
  AppState& state() { return app_->state(); }
  ProxyIndex& proxies() { return *state().proxies; }
  const storage::TessaryPaths& paths() { return *state().paths; }

  test::HttpAnswer get(const std::string& path, const httplib::Headers& headers = {}) {
    return test::answer_of(client_->Get(path, headers));
  }

  // A file of `bytes` in a folder of the profile.
  fs::path private_file(const std::string& name, const std::string& bytes, std::optional<fs::path> folder = {}) {
    // Without a folder the file lands in the profile's work folder, where the index accepts it.
    // Tests that need a file outside storage pass a folder under `temp_` but beside `data`.
    const fs::path path = (folder ? *folder : paths().work) / name;
    fs::create_directories(path.parent_path());
    test::spit(path, bytes);
    return path;
  }

  // The assertion on the status returns from this helper only, not from the calling test; it also
  // keeps a body that is no 404 answer from being parsed as JSON.
  static void expect_not_found(const test::HttpAnswer& result) {
    ASSERT_EQ(result.status, 404);
    const Json body = Json::parse(result.body);
    EXPECT_EQ(body["code"], "proxy_not_found");
    EXPECT_EQ(body["detail"], "Proxy does not exist");
  }

  // Members are destroyed in reverse order, so being declared first keeps the temporary folder on
  // disk until everything that may still use it is gone.
  test::TempDir temp_;
  std::unique_ptr<TessaryApp> app_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<httplib::Client> client_;
  std::unique_ptr<executor::ImageRuntime> runtime_;
  int port_ = 0;
};

std::string url_of(const std::string& token) { return std::string(PROXY_URL_PREFIX) + token; }

TEST_F(ProxyService, TheSameFileKeepsItsTokenUntilEvicted) {
  const fs::path file = private_file("a.png", "png bytes");
  const std::string token = proxies().add(file);
  EXPECT_TRUE(ProxyIndex::is_token(token));
  EXPECT_EQ(proxies().add(file), token);
  // The same file spelled with an extra "." segment: the index has to compare resolved paths, not
  // the text it was given, or one file would take up two entries.
  EXPECT_EQ(proxies().add(paths().work / "." / "a.png"), token);
  EXPECT_EQ(proxies().size(), 1u);
  const auto served = get(url_of(token));
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "png bytes");
}

TEST_F(ProxyService, The2049thFileEvictsTheLeastRecentlyUsed) {
  // The loop and the eviction below are built around this limit, so a different value ends the
  // test here.
  ASSERT_EQ(proxies().max_entries(), 2048);
  std::vector<std::string> tokens;
  for (int i = 0; i < 2048; ++i) {
    // Each file holds its own number, so a served body tells which file is behind a token; the "1"
    // expected at the end can only be `f1.txt`.
    tokens.push_back(proxies().add(private_file("f" + std::to_string(i) + ".txt", std::to_string(i))));
  }
  EXPECT_EQ(proxies().size(), 2048u);
  // A served token counts as used, so the second-oldest goes first.
  ASSERT_EQ(get(url_of(tokens[0])).status, 200);
  // After the request above the order from oldest to newest is 1, 2, ..., 2047, 0. One more file
  // therefore pushes out `tokens[1]`, while 0 and 2 remain.
  proxies().add(private_file("f2048.txt", "last"));
  EXPECT_EQ(proxies().size(), 2048u);
  EXPECT_EQ(get(url_of(tokens[0])).status, 200);
  expect_not_found(get(url_of(tokens[1])));
  EXPECT_EQ(get(url_of(tokens[2])).status, 200);
  // The evicted file gets a new token when it is added again.
  const std::string again = proxies().add(paths().work / "f1.txt");
  EXPECT_NE(again, tokens[1]);
  EXPECT_EQ(get(url_of(again)).body, "1");
}

TEST_F(ProxyService, MalformedTokensAreNotFound) {
  const std::string token = proxies().add(private_file("a.jpg", "jpeg"));
  std::string upper = token;
  // The cast to `unsigned char` is needed because `toupper` is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token made only of digits would survive the upper-casing unchanged, and the first case below
  // would then test a valid token.
  ASSERT_NE(upper, token);
  // In turn: wrong case, one character short, one too many, letters that are no hex digits, and a
  // dash inside a token of the right length. The last two show that checking the length alone is
  // not enough.
  for (const std::string& bad : {upper, token.substr(0, 31), token + "0", std::string("zz") + token.substr(2),
                                 token.substr(0, 16) + "-" + token.substr(17)}) {
    SCOPED_TRACE(bad);
    expect_not_found(get(url_of(bad)));
    // The index itself refuses the token too, so the 404 does not rest on the route's pattern
    // alone.
    EXPECT_THROW(proxies().get(bad), KeyError);
  }
  // The failed lookups must leave the entry of the real token in place.
  EXPECT_EQ(get(url_of(token)).status, 200);
}

TEST_F(ProxyService, AVanishedOrSwappedFileIsForgotten) {
  const fs::path gone = private_file("gone.png", "x");
  const fs::path swapped = private_file("swapped.png", "y");
  // Directly under the temporary folder, and so outside the profile in `data`: its content must
  // never come out through a token.
  const fs::path elsewhere = private_file("elsewhere.png", "secret", temp_.path());
  const std::string gone_token = proxies().add(gone);
  const std::string swapped_token = proxies().add(swapped);
  fs::remove(gone);
  fs::remove(swapped);
  // The path registered in the index is the same as before, but it now leads out of storage.
  // Checking the path only when it is added would let this one through, so it has to be checked
  // again when it is served.
  fs::create_symlink(elsewhere, swapped);
  expect_not_found(get(url_of(gone_token)));
  expect_not_found(get(url_of(swapped_token)));
  // The two failed requests removed their entries; nothing else was added or evicted.
  EXPECT_EQ(proxies().size(), 0u);
  // Forgotten: even a file back in place does not revive the token.
  test::spit(gone, "x");
  expect_not_found(get(url_of(gone_token)));
}

TEST_F(ProxyService, RangesAndHeaders) {
  std::string bytes;
  // The letters repeat every 26 bytes, so a slice shows where it starts: offset 90 is 'M' (90 % 26
  // = 12) and offset 95 is 'R'. A slip by exactly 26 would show only in `Content-Range`.
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>('A' + i % 26));
  const std::string token = proxies().add(private_file("clip.mp4", bytes));
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // Offsets run from 0 to 99. An end beyond the file is cut to 99, and a suffix longer than the
  // file gives all of it, still as 206. A start at 100 is already past the last byte, and "-0"
  // asks for no bytes, so both are 416. Several ranges at once are answered with the whole file
  // and 200.
  const std::vector<Case> cases = {
      {"", 200, "", bytes},
      {"bytes=0-9", 206, "bytes 0-9/100", bytes.substr(0, 10)},
      {"bytes=-10", 206, "bytes 90-99/100", bytes.substr(90)},
      {"bytes=95-", 206, "bytes 95-99/100", bytes.substr(95)},
      {"bytes=90-500", 206, "bytes 90-99/100", bytes.substr(90)},
      {"bytes=-500", 206, "bytes 0-99/100", bytes},
      {"bytes=100-", 416, "bytes */100", ""},
      {"bytes=200-300", 416, "bytes */100", ""},
      {"bytes=-0", 416, "bytes */100", ""},
      {"bytes=0-1,5-6", 200, "", bytes},
      // (A malformed or inverted range never reaches a route: the HTTP
      // library answers it with 416 itself.)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    httplib::Headers headers;
    // The empty row stands for a request without the header, not for one with an empty value.
    if (!c.range.empty()) headers.emplace("Range", c.range);
    const auto result = get(url_of(token), headers);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.header("Content-Range"), c.content_range);
    EXPECT_EQ(result.header("Accept-Ranges"), "bytes");
    // For 416 only the status and the two range headers are compared; the empty body in those rows
    // is not checked.
    if (c.status != 416) {
      EXPECT_EQ(result.body, c.body);
      EXPECT_EQ(result.header("Cache-Control"), "private, max-age=31536000, immutable");
      EXPECT_EQ(result.header("Content-Type"), "video/mp4");
    }
  }
  // The service's security headers, as on every answer, and HEAD without a body.
  const auto whole = get(url_of(token));
  ASSERT_NE(whole.status, 0);
  for (const auto& [name, value] : LOCAL_SECURITY_HEADERS) {
    EXPECT_EQ(whole.header(std::string(name)), value) << name;
  }
  // `Content-Length` must still give the size of the file, 100, although no byte of it is sent.
  const auto head = client_->Head(url_of(token));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "100");
  EXPECT_TRUE(head->body.empty());
  // A Range on an unknown token changes nothing about the 404.
  httplib::Headers range{{"Range", "bytes=0-9"}};
  // Thirty-two hex digits have the shape of a token, so this 404 comes from the lookup and not
  // from the check of the form.
  const auto missing = get(url_of(std::string(32, 'a')), range);
  expect_not_found(missing);
  EXPECT_EQ(missing.header("Content-Range"), "");
}

TEST_F(ProxyService, MediaTypesByExtension) {
  // All the files hold the same text, so the type can only come from the name. The upper-case
  // extension counts like the lower-case one, and an unknown or absent one falls back to the
  // general binary type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.jpg", "image/jpeg"},
      {"b.JPEG", "image/jpeg"},
      {"c.png", "image/png"},
      {"d.webp", "image/webp"},
      {"e.mp4", "video/mp4"},
      {"f.mov", "video/quicktime"},
      {"g.glb", "model/gltf-binary"},
      {"h.pdf", "application/pdf"},
      {"noextension", "application/octet-stream"},
      {"i.unknown", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    const auto result = get(url_of(proxies().add(private_file(name, "bytes"))));
    ASSERT_NE(result.status, 0);
    EXPECT_EQ(result.header("Content-Type"), type);
  }
}

TEST_F(ProxyService, AddRefusesFilesOutsideStorage) {
  const fs::path outside = private_file("outside.png", "x", temp_.path() / "elsewhere");
  // The message is compared as well as the type, which `EXPECT_THROW` cannot do; `ADD_FAILURE`
  // catches the case where nothing is thrown.
  try {
    proxies().add(outside);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Proxy output is outside private Kiv storage");
  }
  EXPECT_THROW(proxies().add(paths().work / "missing.png"), FileNotFoundError);
  // The file itself exists here, so the exception is about the extra root, which has to exist.
  EXPECT_THROW(proxies().add(outside, {temp_.path() / "no-such-root"}), FileNotFoundError);
  EXPECT_THROW(proxies().add(paths().work), ValueError);  // a folder is no file
  // A link inside the roots that leads outside is judged by where it leads.
  fs::create_symlink(outside, paths().work / "link.png");
  EXPECT_THROW(proxies().add(paths().work / "link.png"), ValueError);
  // An index that could hold no entry is refused when it is made, and so is one whose root folder
  // does not exist.
  EXPECT_THROW(ProxyIndex({paths().work}, 0), ValueError);
  EXPECT_THROW(ProxyIndex({temp_.path() / "absent"}), FileNotFoundError);
}

TEST_F(ProxyService, OnlyFilesOfOurOwnStorageBecomeOwnerOnly) {
  const fs::path output_folder = temp_.path() / "Exports";
  const fs::path users = private_file("final.png", "user's file", output_folder);
  const fs::path ours = private_file("preview.png", "ours", paths().previews);
  // Both modes are set outright, so the outcome does not depend on the umask of the test run.
  fs::permissions(users, fs::perms(0644));
  fs::permissions(ours, fs::perms(0644));
  const std::string user_token = proxies().add(users, {output_folder});
  // The same extra root is passed as for the user's file, so the different result comes from where
  // the file lies and not from how it was added.
  proxies().add(ours, {output_folder});
  EXPECT_EQ(mode_of(users), 0644u) << "the user's own file keeps its mode";
  EXPECT_EQ(mode_of(ours), 0600u);
  EXPECT_EQ(get(url_of(user_token)).body, "user's file");
}

// ---- previews ------------------------------------------------------------------

// A 4:4:4 JPEG of a soft gradient, padded after its end marker to `size`
// bytes (decoders stop at the marker), so its byte size is chosen freely.
void write_jpeg_of_size(const fs::path& path, int width, int height, std::size_t size = 0) {
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  spec.quality = 80;
  // Three bytes for each pixel. The cast comes first so that the product is computed as
  // `std::size_t` and not as `int`.
  spec.samples.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &spec.samples[(static_cast<std::size_t>(y) * width + x) * 3];
      // Dividing by the width keeps the value within a byte: at width 1000 the last column gives
      // 999 * 255 / 1000 = 254.
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = 128;
    }
  }
  fixtures::write_jpeg(path, spec);
  if (size > 0) {
    std::string bytes = test::slurp(path);
    // If the encoded picture were already larger than `size`, the resize below would cut it off
    // instead of padding it.
    ASSERT_LT(bytes.size(), size);
    bytes.resize(size, '\0');
    test::spit(path, bytes);
  }
}

void write_transparent_png(const fs::path& path, int width, int height) {
  fixtures::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.color_type = PNG_COLOR_TYPE_RGBA;
  spec.samples.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < spec.samples.size(); i += 4) {
    spec.samples[i] = 200;
    // Every second pixel is fully transparent and the others are opaque, so the alpha channel
    // really is in use and cannot be dropped as constant.
    spec.samples[i + 3] = (i / 4) % 2 ? 0 : 255;
  }
  fixtures::write_png(path, spec);
}

// The first luminance quantiser and whether every component of a baseline
// or progressive JPEG is sampled at full resolution (4:4:4).
struct JpegFacts {
  // -1 means that no quantisation table has been seen yet; the scan uses it to keep the first one.
  int dc_quantiser = -1;
  bool full_chroma = false;
};
// Walks the header segments from marker to marker up to the start of the scan. It expects a JPEG
// with whole segments, as the preview files here are.
JpegFacts jpeg_facts(const std::string& bytes) {
  JpegFacts facts;
  // Skips the two-byte start marker, which has no length field.
  std::size_t at = 2;
  while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    // The length is big-endian and counts its own two bytes but not the marker, hence the step of
    // 2 + length at the end: a length of 67 moves on by 69 bytes.
    const std::size_t length =
        (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    // After the marker and the length comes one byte with the table's precision and number, so the
    // first entry, the DC one, is at offset 5.
    if (marker == 0xDB && facts.dc_quantiser < 0) facts.dc_quantiser = static_cast<unsigned char>(bytes[at + 5]);
    if (marker == 0xC0 || marker == 0xC2) {
      // Precision, height and width fill offsets 4 to 8, so the component count is at 9. Each
      // component then takes three bytes, with its sampling factors in the second: 11, 14, 17.
      // 0x11 means factor 1 both ways.
      const int components = static_cast<unsigned char>(bytes[at + 9]);
      facts.full_chroma = true;
      for (int c = 0; c < components; ++c) {
        if (static_cast<unsigned char>(bytes[at + 11 + c * 3]) != 0x11) facts.full_chroma = false;
      }
    }
    // Compressed data follows this segment and has no length fields, so the walk cannot go on past
    // it.
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  return facts;
}

class ProxyPreviews : public ProxyService {
 protected:
  ImageResult source(const fs::path& path) { return runtime_->services()->image_store.reference(path); }
  std::string write(const ImageResult& image, std::string_view tier = "working",
                    std::optional<std::int64_t> edge = std::nullopt) {
    // The image is written through the test's own runtime but registered in the application's
    // index, so the returned URL can be fetched from the running server.
    return write_image_proxy(image, *runtime_, proxies(), "label", tier, edge);
  }
  // The preview file behind a URL.
  fs::path file_of(const std::string& url) {
    EXPECT_TRUE(url.starts_with(PROXY_URL_PREFIX)) << url;
    return proxies().get(url.substr(PROXY_URL_PREFIX.size()));
  }
  // Decodes the file instead of trusting its header, so a damaged preview fails here too.
  std::pair<int, int> size_of(const fs::path& file) {
    const auto decoded = image_io::read_source(file);
    return {decoded.pixels.width(), decoded.pixels.height()};
  }
  // Outside the profile, so a preview that can be served must be a file of its own in the previews
  // folder, never the source.
  fs::path sources() { return temp_.path() / "sources"; }
};

TEST_F(ProxyPreviews, SmallSourcesPassThroughLargerOnesAreEncoded) {
  fs::create_directories(sources());
  // Both pictures have the same dimensions, within the working tier's edge of 1920, so only the
  // byte size decides between copying and encoding.
  write_jpeg_of_size(sources() / "small.jpg", 1920, 1080, 1'500'000);
  write_jpeg_of_size(sources() / "large.JPG", 1920, 1080, 2'500'000);

  const std::string small_url = write(source(sources() / "small.jpg"));
  const fs::path small = file_of(small_url);
  EXPECT_EQ(small.extension(), ".jpg");
  EXPECT_EQ(small.parent_path(), fs::canonical(paths().previews));
  EXPECT_EQ(test::slurp(small), test::slurp(sources() / "small.jpg"));
  EXPECT_EQ(mode_of(small), 0600u);
  const auto served = get(small_url);
  ASSERT_NE(served.status, 0);
  EXPECT_EQ(served.body.size(), 1'500'000u);
  EXPECT_EQ(served.header("Content-Type"), "image/jpeg");

  const fs::path large = file_of(write(source(sources() / "large.JPG")));
  EXPECT_EQ(large.extension(), ".jpg");
  // Encoding drops the padding, so the result has to be smaller than the source; a plain copy
  // would have exactly the same size.
  EXPECT_LT(fs::file_size(large), 2'500'000u);
  EXPECT_EQ(size_of(large), std::make_pair(1920, 1080));

  // Same image, same settings: the same file and the same token.
  EXPECT_EQ(write(source(sources() / "small.jpg")), small_url);
  // A tier that does not exist is the working tier.
  EXPECT_EQ(write(source(sources() / "small.jpg"), "poster"), small_url);
  // No half-written file stays behind.
  for (const auto& entry : fs::directory_iterator(paths().previews)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(ProxyPreviews, TiersSizeAndEncodeThePreview) {
  fs::create_directories(sources());
  write_jpeg_of_size(sources() / "photo.jpg", 1000, 500);
  write_transparent_png(sources() / "cutout.png", 2400, 1200);
  const ImageResult photo = source(sources() / "photo.jpg");

  const fs::path thumbnail = file_of(write(photo, "thumbnail"));
  EXPECT_EQ(thumbnail.extension(), ".jpg");
  // The long edge goes from 1000 to 320 and the short one follows: 500 * 320 / 1000 = 160.
  EXPECT_EQ(size_of(thumbnail), std::make_pair(320, 160));
  // Quality 82 scales the standard luminance DC quantiser 16 to 6, quality
  // 92 to 3; no tier subsamples chroma.
  EXPECT_EQ(jpeg_facts(test::slurp(thumbnail)).dc_quantiser, 6);
  EXPECT_TRUE(jpeg_facts(test::slurp(thumbnail)).full_chroma);

  const fs::path zoom = file_of(write(photo, "zoom"));
  EXPECT_EQ(test::slurp(zoom), test::slurp(sources() / "photo.jpg")) << "zoom passes any browser-safe size through";

  const ImageResult cutout = source(sources() / "cutout.png");
  ASSERT_TRUE(cutout.uses_alpha);
  const fs::path png = file_of(write(cutout));
  // JPEG cannot hold transparency, so an image that uses alpha has to become a PNG.
  EXPECT_EQ(png.extension(), ".png");
  EXPECT_EQ(size_of(png), std::make_pair(1920, 960));
  EXPECT_TRUE(image_io::read_source(png).had_alpha);

  // A stored image is always encoded, however small.
  const ImageResult stored = runtime_->services()->image_store.materialize(photo);
  ASSERT_FALSE(stored.is_source_backed());
  const fs::path encoded = file_of(write(stored));
  EXPECT_EQ(encoded.extension(), ".jpg");
  EXPECT_NE(test::slurp(encoded), test::slurp(sources() / "photo.jpg"));
  EXPECT_EQ(size_of(encoded), std::make_pair(1000, 500));
  EXPECT_EQ(jpeg_facts(test::slurp(encoded)).dc_quantiser, 3);
  EXPECT_TRUE(jpeg_facts(test::slurp(encoded)).full_chroma);

  // Each tier is its own file.
  std::set<fs::path> files = {thumbnail, zoom, encoded, file_of(write(photo))};
  EXPECT_EQ(files.size(), 4u);
}

TEST_F(ProxyPreviews, ACustomEdgeIsClampedAndBounded) {
  fs::create_directories(sources());
  write_jpeg_of_size(sources() / "wide.jpg", 4200, 4100);
  // The request of 20000 is first cut to 16384. The full picture has 4200 * 4100 = 17,220,000
  // pixels, slightly over the budget, so the edge must shrink a little.
  const fs::path file = file_of(write(source(sources() / "wide.jpg"), "working", 20000));
  EXPECT_EQ(file.extension(), ".jpg");
  const auto [width, height] = size_of(file);
  EXPECT_LE(static_cast<std::int64_t>(width) * height, CUSTOM_PREVIEW_PIXEL_BUDGET);
  EXPECT_EQ(width, bounded_custom_preview_edge(4200, 4100, 16384));
  // Guards against a preview that meets the budget only because it is far too small, such as one
  // at the tier's normal edge.
  EXPECT_GT(width, 4000);
}

TEST_F(ProxyPreviews, WritersOfOnePreviewMeetInOneFile) {
  fs::create_directories(sources());
  write_jpeg_of_size(sources() / "shared.jpg", 2400, 1600);
  const ImageResult image = source(sources() / "shared.jpg");
  // Sized before the threads start, so each one writes only its own element and nothing is
  // reallocated under them.
  std::vector<std::string> urls(8);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    writers.emplace_back(
        [&, i] { urls[i] = write(image, "working", i % 2 ? std::optional<std::int64_t>(900) : std::nullopt); });
  }
  for (auto& writer : writers) writer.join();
  // Even indices used the tier's own edge and odd ones 900, so each URL is compared with the first
  // of its parity.
  for (std::size_t i = 2; i < urls.size(); ++i) EXPECT_EQ(urls[i], urls[i % 2]);
  EXPECT_NE(urls[0], urls[1]);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(paths().previews)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(size_of(file_of(urls[1])), std::make_pair(900, 600));
}

// A preview of a source the run has decoded (an Export did) is made from the
// pixels the run holds: the file is not decoded a second time. Its bytes are
// spoiled behind the run's back (same size and time): a second decode would
// fail where the held pixels preview as before.
TEST_F(ProxyPreviews, ASourceTheRunDecodedIsNotDecodedAgain) {
  fs::create_directories(sources());
  const fs::path file = sources() / "decoded.jpg";
  write_jpeg_of_size(file, 2400, 1600);
  const ImageResult image = source(file);
  // Asking for the pixels makes the store decode the file and keep the result; this must happen
  // before the file is spoiled.
  ASSERT_NE(runtime_->services()->image_store.shared_pixels(image), nullptr);

  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  test::spit(file, std::string(static_cast<std::size_t>(before.st_size), '\0'));
  // Both times are put back to the nanosecond, so the overwritten file does not look like a source
  // that has changed, which would be refused.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  // Proves that the file can no longer be decoded, so the previews below can only come from the
  // held pixels.
  EXPECT_THROW(image_io::read_source(file), Error);
  EXPECT_EQ(size_of(file_of(write(image))), std::make_pair(1920, 1280));
  // 1600 * 320 / 2400 = 213.3, which gives 213.
  EXPECT_EQ(size_of(file_of(write(image, "thumbnail"))), std::make_pair(320, 213));
}

// A run that was cancelled before its previews were written.
class CancelledRun final : public executor::ExecutionContext {
 public:
  // Takes a copy of the real runtime's services, so the image is reachable as usual and only the
  // cancellation differs.
  explicit CancelledRun(executor::RunServices services) : ExecutionContext(std::move(services)) {}

 private:
  bool cancelled_impl() const override { return true; }
};

TEST_F(ProxyPreviews, ACancelledRunWritesNothing) {
  fs::create_directories(sources());
  write_jpeg_of_size(sources() / "photo.jpg", 640, 480);
  const ImageResult image = source(sources() / "photo.jpg");
  CancelledRun cancelled(*runtime_->services());
  // The exception must come before anything is written or registered, as the empty folder and
  // index below show.
  EXPECT_THROW(write_image_proxy(image, cancelled, proxies(), "label"), executor::ExecutionCancelled);
  EXPECT_TRUE(fs::is_empty(paths().previews));
  EXPECT_EQ(proxies().size(), 0u);
}

TEST_F(ProxyPreviews, ASourceChangedSinceItWasReferencedIsRefused) {
  fs::create_directories(sources());
  write_jpeg_of_size(sources() / "small.jpg", 640, 480);
  write_jpeg_of_size(sources() / "large.jpg", 2400, 1600);
  const ImageResult small = source(sources() / "small.jpg");
  const ImageResult large = source(sources() / "large.jpg");
  // The dimensions stay the same and only the padding is new, so the change must be noticed from
  // the file itself, not from the picture size. The small picture takes the copying path; the
  // large one is wider than 1920 and has to be decoded.
  write_jpeg_of_size(sources() / "small.jpg", 640, 480, 400'000);
  write_jpeg_of_size(sources() / "large.jpg", 2400, 1600, 4'000'000);
  EXPECT_THROW(write(small), RuntimeError);  // copied through
  EXPECT_THROW(write(large), RuntimeError);  // decoded
  EXPECT_TRUE(fs::is_empty(paths().previews));
}

TEST(CustomPreviewEdge, BoundsTheEdgeByThePixelBudget) {
  struct Case {
    std::int64_t width, height, requested, edge;
  };
  // The square row shows the budget: 4096 * 4096 = 16,777,216 pixels. At 8000 x 6000 the edge is
  // the root of that times 8000 / 6000, 4729.6, rounded down. The 20000 x 100 picture is within
  // the budget but meets the cap of 16384. The result is never below 1, even for an empty picture,
  // and never above the picture's own long edge.
  const std::vector<Case> cases = {
      {8000, 6000, 8000, 4729},
      {8000, 6000, 2000, 2000},
      {20000, 100, 20000, 16384},
      {5000, 5000, 5000, 4096},
      {0, 0, 10, 1},
      {640, 480, 0, 1},
      {640, 480, 5000, 640},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_custom_preview_edge(c.width, c.height, c.requested), c.edge)
        << c.width << "x" << c.height << " at " << c.requested;
  }
}

TEST(PreviewTiers, NamesAndNodeTypes) {
  EXPECT_EQ(preview_tier_from_text("thumbnail"), PreviewTier::thumbnail);
  EXPECT_EQ(preview_tier_from_text("zoom"), PreviewTier::zoom);
  // Names are matched by exact case, and an unknown or empty one falls back to the working tier
  // instead of failing.
  EXPECT_EQ(preview_tier_from_text("Zoom"), PreviewTier::working);
  EXPECT_EQ(preview_tier_from_text(""), PreviewTier::working);
  for (const bool full_size : {true, false}) {
    // Built anew in each round, because the fields are moved into the definition at the end.
    graph::NodeDefinition::Fields f;
    f.type_id = "test_view";
    f.label = "View";
    f.category = "Test";
    f.outputs = {
        graph::PortSchema(graph::PortFields{.name = "image", .port_type = graph::PortType::IMAGE, .label = "Image"})};
    f.handler = [](graph::NodeContext&, const core::Mapping&, const core::Mapping&) { return core::Value(); };
    f.full_size_preview = full_size;
    EXPECT_EQ(browser_preview_tier(graph::NodeDefinition(std::move(f))),
              full_size ? PreviewTier::zoom : PreviewTier::working);
  }
}

}  // namespace
}  // namespace tessary::server
