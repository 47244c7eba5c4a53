// The managed run routes of the running service against the account
// service's fake: exact shapes (nothing sent otherwise), the values passed
// on, the upload's choice of file and the download's place.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/disk_full.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "server/image_descriptors.hpp"
#include "sources/source_trust_store.hpp"
#include "support/account_service_app.hpp"
#include "support/image_fixtures.hpp"
#include "support/managed_resources.hpp"

namespace tessary::server {
namespace managed_run_routes_test {

namespace fs = std::filesystem;
using core::Json;

// Runs the service in process with a fake account service behind it and posts JSON to its routes,
// then checks both the answer and what reached the fake. The fixture's handlers keep the last body
// per path and the last PUT, and the tests read them back through helpers that take the same lock.
// An upload passes through authorize, PUT and complete in that order, and the complete reply is
// computed from the bytes that were PUT. Refusals are proved by the count of sent requests staying
// unchanged, and file results by reading the folders under the service's own paths.
constexpr const char* RUN = "1f8fad5b-d9cb-469f-a165-70867728950e";

// A reply of the service echoing the request's id, with `extra` members.
void echo_reply(const httplib::Request& q, httplib::Response& r, const Json& extra = Json::object()) {
  std::string request_id = q.get_param_value("request_id");
  if (request_id.empty() && !q.body.empty()) request_id = core::parse_json(q.body).value("request_id", "");
  Json reply = {{"schema_version", 1}, {"request_id", request_id}};
  for (auto it = extra.begin(); it != extra.end(); ++it) reply[it.key()] = it.value();
  r.set_content(core::to_compact_json(reply), "application/json");
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened yields an empty
// string and no error, so a missing file shows up as a failed comparison.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A `width` x `height` BGRA gradient at `bit_depth`.
image_io::PixelArray gradient(int width, int height, int bit_depth) {
  // The array takes height before width, the reverse of this function's own parameters.
  image_io::PixelArray pixels(height, width, bit_depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        const int value = c == 3 ? 65535 : (x * 977 + y * 131 + c * 40503) % 65536;
        if (bit_depth == 16) {
          // The cast makes the index count 16-bit samples, so x * 4 + c works for both depths
          // without a byte factor.
          reinterpret_cast<std::uint16_t*>(pixels.row(y))[x * 4 + c] = static_cast<std::uint16_t>(value);
        } else {
          pixels.row(y)[x * 4 + c] = static_cast<std::uint8_t>(value >> 8);
        }
      }
    }
  }
  return pixels;
}

class ManagedRunRoutes : public ::testing::Test {
 protected:
  ManagedRunRoutes() {
    // One handler body covers these endpoints. `path` is captured by value as a pointer to a
    // string literal, so it stays valid after the loop ends.
    for (const char* path :
         {"/v1/managed/quotes", "/v1/managed/runs", "/v1/managed/runs/creation", "/v1/managed/runs/input",
          "/v1/managed/runs/cancel", "/v1/managed/runs/acknowledge-delivery", "/v1/managed/runs/progress"}) {
      service.fake.handle(path, [this, path](const std::string&, const httplib::Request& q, httplib::Response& r) {
        {
          // Handlers answer on the fake's side while the test body reads the same members, so the
          // store is guarded. The inner block releases the lock before the reply is built.
          std::lock_guard guard(lock);
          bodies[path] = q.body;
        }
        // The same three members go out on every one of these paths, so a single reply satisfies
        // the quote, run and creation steps alike.
        Json extra = {{"run_id", RUN}, {"quote_id", "q-1"}, {"no_run_confirmed", true}};
        echo_reply(q, r, extra);
      });
    }
    service.fake.handle("/v1/managed/uploads/authorize",
                        [this](const std::string&, const httplib::Request& q, httplib::Response& r) {
                          // An empty std::function tests false, so the hook is optional. It runs
                          // before the reply is written, which lets a test change the disk after
                          // the upload has begun but before the service learns where to send the
                          // bytes.
                          if (on_authorize) on_authorize();
                          echo_reply(q, r,
                                     {{"upload_url", std::string("https://") + test::BLOB_STORE_HOST + "/in/o?sig=1"},
                                      {"upload_id", "up-1"},
                                      {"expires_at", "2026-12-17T00:00:00Z"}});
                        });
    // Takes the bytes sent to the upload_url handed out by authorize. Body and type are stored
    // together under the lock because the complete handler reports on both.
    service.fake.handle("PUT", [this](const std::string&, const httplib::Request& q, httplib::Response& r) {
      std::lock_guard guard(lock);
      put_body = q.body;
      put_type = q.get_header_value("Content-Type");
      r.status = 201;
    });
    // Digest, size and type describe what was really received, not what the service claimed. It
    // therefore depends on the PUT having come first; a second upload in the same test simply
    // overwrites the first.
    service.fake.handle("/v1/managed/uploads/complete", [this](const std::string&, const httplib::Request& q,
                                                               httplib::Response& r) {
      std::lock_guard guard(lock);
      echo_reply(q, r,
                 {{"sha256", core::sha256_hex(put_body)}, {"byte_count", put_body.size()}, {"content_type", put_type}});
    });
  }

  const storage::TessaryPaths& paths() { return *service.app->app->state().paths; }
  // Goes straight to the trust store for one exact file, so a test can choose the moment at which
  // a path becomes approved.
  void approve(const fs::path& path) { service.app->app->state().source_trust->authorize({path}); }
  // Starts from a complete body with an empty source_path and lays `extra` over it key by key. A
  // null in `extra` replaces the default with null and does not remove the member.
  Json upload_body(const Json& extra) {
    Json body = {{"run_id", RUN},
                 {"field_name", "source_image"},
                 {"source_path", ""},
                 {"content_type", "image/png"},
                 {"idempotency_key", "idem-1"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return body;
  }
  // Gives the most recent body only, as each request overwrites the entry for its path. It knows
  // just the paths registered by the loop in the constructor.
  Json body_sent(const std::string& path) {
    std::lock_guard guard(lock);
    return core::parse_json(bodies[path]);
  }
  std::string last_put() {
    std::lock_guard guard(lock);
    return put_body;
  }

  // Must stay declared before `service`: members are built in declaration order, and the options
  // callback of `service` uses this folder's path.
  test::TempDir resources{"managed-run-resources"};
  // The callback writes the resource files first and then points resource_root at them, so the app
  // under test sees only this test's operations.
  test::AccountServiceApp service{
      "managed-run-routes", true, [this](AppOptions& options) {
        test::write_managed_resources(
            resources.path(), Json{{"plain_source_v1", test::limited_binding("prompt_source_and_priced_megapixels")}});
        options.resource_root = resources.path();
      }};
  // Left empty by default; a test sets it to act in the middle of an upload.
  std::function<void()> on_authorize;
  std::map<std::string, std::string> bodies;
  std::mutex lock;
  std::string put_body;
  std::string put_type;
};

TEST_F(ManagedRunRoutes, EveryOtherShapeIsRefusedBeforeAnythingIsSent) {
  const std::string shape = "The managed request shape is invalid.";
  const std::string quote = "The managed quote request is invalid.";
  struct Case {
    std::string path;
    Json body;
    std::string detail;
  };
  const Json good_quote = {
      {"operation_id", "fal_flux_v1"}, {"billable_parameters", Json::object()}, {"operation_schema_version", 1}};
  // Both helpers take the body by value, so good_quote and `upload` stay intact from one case to
  // the next.
  const auto with = [](Json body, const char* key, const Json& value) {
    body[key] = value;
    return body;
  };
  const auto without = [](Json body, const char* key) {
    body.erase(key);
    return body;
  };
  const std::string runs = std::string("/api/kiv-account/managed/runs/") + RUN;
  const Json upload = upload_body(Json::object());
  // Each case breaks one rule: a member missing, a member too many, or a value of the wrong kind.
  // In the quote route the first two give the general shape text, while a wrong kind of value
  // gives the quote's own text. For output_index the text "2", true and 2.0 are all refused; 2.0
  // keeps its decimal point in the JSON, so it arrives as a float and not as the integer 2.
  const std::vector<Case> cases = {
      {"/api/kiv-account/managed/quote", with(good_quote, "request_id", "kiv-native-x"), shape},
      {"/api/kiv-account/managed/quote", without(good_quote, "billable_parameters"), shape},
      {"/api/kiv-account/managed/quote", with(good_quote, "operation_schema_version", "abc"), quote},
      {"/api/kiv-account/managed/quote", with(good_quote, "operation_schema_version", 1.5), quote},
      {"/api/kiv-account/managed/quote", with(good_quote, "operation_schema_version", true), quote},
      {"/api/kiv-account/managed/quote", with(good_quote, "billable_parameters", "x"), quote},
      {"/api/kiv-account/managed/runs", {{"quote_id", "q"}}, shape},
      {"/api/kiv-account/managed/runs", {{"quote_id", "q"}, {"idempotency_key", "i"}, {"run_id", RUN}}, shape},
      {"/api/kiv-account/managed/runs/abandon-creation", {{"idempotency_key", "i"}}, shape},
      {"/api/kiv-account/managed/uploads", without(upload, "source_path"), shape},
      {"/api/kiv-account/managed/uploads", with(upload, "source_url", "https://x.test/a.png"), shape},
      {"/api/kiv-account/managed/runs/input", {{"run_id", RUN}, {"manifest", Json::object()}}, shape},
      {"/api/kiv-account/managed/runs/input", {{"run_id", RUN}, {"manifest", "x"}, {"idempotency_key", "i"}}, shape},
      {runs + "/progress", {{"x", 1}}, shape},
      {runs + "/cancel", Json::object(), shape},
      {runs + "/cancel", {{"idempotency_key", "i"}, {"reason", "x"}}, shape},
      {runs + "/acknowledge", {{"idempotency_key", "i"}, {"run_id", RUN}}, shape},
      {runs + "/download", {{"output_index", 0}}, shape},
      {runs + "/download", {{"content_type", "image/png"}, {"output_index", "2"}}, shape},
      {runs + "/download", {{"content_type", "image/png"}, {"output_index", true}}, shape},
      {runs + "/download", {{"content_type", "image/png"}, {"output_index", 2.0}}, shape},
  };
  for (const auto& c : cases) {
    const auto answer = service.post(c.path, c.body);
    EXPECT_EQ(answer.status, 422) << c.path << " " << c.body.dump();
    EXPECT_EQ(answer.body["code"], "managed_invalid_request") << c.path << " " << c.body.dump();
    EXPECT_EQ(answer.body["detail"], c.detail) << c.path << " " << c.body.dump();
  }
  // The query lacks idempotency_key. This GET is refused with the plain invalid_request code,
  // unlike the POST bodies above with managed_invalid_request.
  const auto missing = service.get("/api/kiv-account/managed/runs/creation?quote_id=q-1");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body["code"], "invalid_request");
  // Checked once at the end, so it covers every case above: not one of them may reach the account
  // service.
  EXPECT_EQ(service.sent(), 0u);
}

TEST_F(ManagedRunRoutes, StepsPassTheirValuesOnWithTheClientsOwnRequestId) {
  // Null is accepted where a wrong type is not: it becomes 0 for the schema version and an empty
  // object for the parameters. The request_id, which a caller may not supply, is added by the
  // service with its own prefix.
  const auto quote = service.post(
      "/api/kiv-account/managed/quote",
      {{"operation_id", "fal_flux_v1"}, {"billable_parameters", nullptr}, {"operation_schema_version", nullptr}});
  ASSERT_EQ(quote.status, 200) << quote.body.dump();
  const Json sent = body_sent("/v1/managed/quotes");
  EXPECT_EQ(sent["operation_schema_version"], 0);
  EXPECT_EQ(sent["billable_parameters"], Json::object());
  EXPECT_TRUE(sent["request_id"].get<std::string>().starts_with("kiv-native-"));

  // "creation" sits where a run id stands in the other paths. The two checks below make sure it is
  // not taken for one and sent on as a read of a run.
  const auto inspected = service.get("/api/kiv-account/managed/runs/creation?quote_id=q-1&idempotency_key=idem-1");
  EXPECT_EQ(inspected.status, 200) << inspected.body.dump();
  EXPECT_TRUE(service.last("/v1/managed/runs/creation"));
  EXPECT_FALSE(service.last("/v1/managed/runs/read"));

  const auto input = service.post("/api/kiv-account/managed/runs/input",
                                  {{"run_id", RUN}, {"manifest", nullptr}, {"idempotency_key", "idem-1"}});
  EXPECT_EQ(input.status, 200) << input.body.dump();
  EXPECT_EQ(body_sent("/v1/managed/runs/input")["manifest"], Json::object());

  // An empty object is the accepted body here; a single extra member is refused in the shape test.
  const auto progressed =
      service.post(std::string("/api/kiv-account/managed/runs/") + RUN + "/progress", Json::object());
  EXPECT_EQ(progressed.status, 200) << progressed.body.dump();

  // A failure of the service answers by its code, with its public facts.
  service.fake.script("/v1/managed/runs",
                      {.status = 409, .body = R"({"error":"quote_expired","request_id":"svc-req-77777"})"});
  // The scripted reply takes the place of the fixture's handler. Its status passes through,
  // `error` becomes `code`, and the fake's request_id comes back as service_request_id.
  const auto expired =
      service.post("/api/kiv-account/managed/runs", {{"quote_id", "q-1"}, {"idempotency_key", "idem-1"}});
  EXPECT_EQ(expired.status, 409);
  EXPECT_EQ(expired.body["code"], "quote_expired");
  EXPECT_EQ(expired.body["service_request_id"], "svc-req-77777");
}

TEST_F(ManagedRunRoutes, UploadsSendAPreparedCopyOnlyAfterItsCheck) {
  // A prepared copy made by the preparation route from an approved file.
  const fs::path source = service.app->dir.path() / "source.png";
  image_io::write_png_atomic(image_io::CodecImage::view(gradient(64, 48, 8)), source);
  // Approval has to come before the preparation call, since the source is a user's file on disk.
  approve(source);
  const auto prepared = service.post(
      "/api/kiv-account/managed/inputs/prepare",
      {{"uploads",
        Json::array(
            {{{"field_name", "source_image"}, {"source_path", source.string()}, {"content_type", "image/png"}}})}});
  ASSERT_EQ(prepared.status, 200) << prepared.body.dump();
  const std::string digest = prepared.body["uploads"][0]["prepared_sha256"].get<std::string>();
  const std::string type = prepared.body["uploads"][0]["content_type"].get<std::string>();
  // source_path stays empty here, so the digest and the type alone must lead to the prepared file.
  const auto sent = service.post("/api/kiv-account/managed/uploads",
                                 upload_body({{"prepared_sha256", digest}, {"content_type", type}}));
  ASSERT_EQ(sent.status, 200) << sent.body.dump();
  EXPECT_EQ(core::sha256_hex(last_put()), digest);

  // Digests that name nothing, or something outside the folder, open nothing.
  const std::size_t before = service.sent();
  // Four kinds of bad digest: a climbing path, a well-formed digest that matches no file, the
  // right digest in upper case, and a path that ends in the right digest. Each is tried with three
  // types, as the type may take part in finding the file.
  for (const std::string& bad : {std::string("../../../etc/passwd"), std::string(64, 'a'), core::ascii_upper(digest),
                                 std::string("../managed-input/") + digest}) {
    for (const char* kind : {"image/png", "image/jpeg", "audio/wav"}) {
      const auto refused = service.post("/api/kiv-account/managed/uploads",
                                        upload_body({{"prepared_sha256", bad}, {"content_type", kind}}));
      EXPECT_EQ(refused.status, 422) << bad;
      EXPECT_EQ(refused.body["code"], "managed_input_unavailable");
      EXPECT_EQ(refused.body["detail"], "The prepared input is unavailable or changed.");
    }
  }
  // A prepared copy whose bytes changed, or named with another type, is
  // refused the same way.
  const auto other_type = service.post("/api/kiv-account/managed/uploads",
                                       upload_body({{"prepared_sha256", digest}, {"content_type", "image/webp"}}));
  EXPECT_EQ(other_type.body["code"], "managed_input_unavailable");
  for (const auto& entry : fs::directory_iterator(paths().cache / "provider-input-v1")) {
    // Appending one byte keeps the name, whose stem is the digest, but changes the content. The
    // upload must therefore hash the bytes again and not rely on the name.
    if (entry.path().stem() == digest) std::ofstream(entry.path(), std::ios::binary | std::ios::app) << "x";
  }
  const auto changed = service.post("/api/kiv-account/managed/uploads",
                                    upload_body({{"prepared_sha256", digest}, {"content_type", type}}));
  EXPECT_EQ(changed.body["code"], "managed_input_unavailable");
  // Covers all fourteen refusals since `before`: twelve from the loops, the wrong type and the
  // changed file.
  EXPECT_EQ(service.sent(), before);
}

TEST_F(ManagedRunRoutes, ASavedResultIsSentAsAPngNamedByItsOwnKey) {
  // A 16-bit record with a profile: sent as PNG, 16-bit, without iCCP.
  image_io::ImageStore store(paths().images);
  const image_io::ImageResult record =
      store.persist(gradient(40, 30, 16), image_io::PersistOptions{.icc = fixtures::icc_profile(), .name = "r"});
  Json descriptor = image_descriptor(record);
  // The descriptor's digest is replaced by a climbing path. The upload still succeeds, and the
  // written file carries the digest from the stored record, so this field must not be used to
  // build a file name.
  descriptor["content_sha256"] = "../../../outside";
  const auto sent = service.post("/api/kiv-account/managed/uploads",
                                 upload_body({{"source_result", descriptor}, {"content_type", "image/jpeg"}}));
  ASSERT_EQ(sent.status, 200) << sent.body.dump();
  const std::string png = last_put();
  // A PNG opens with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together, so the fixed
  // offsets read below are within the data.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Offset 24 is 8 for the signature, 4 for the chunk length, 4 for its type, and 4 each for width
  // and height.
  EXPECT_EQ(static_cast<unsigned char>(png[24]), 16);  // IHDR bit depth
  EXPECT_EQ(png.find("iCCP"), std::string::npos);
  // The request asked for image/jpeg; the type sent follows the real encoding instead.
  EXPECT_EQ(put_type, "image/png");
  const fs::path written = paths().cache / "managed-input" / (record.content_sha256 + ".png");
  EXPECT_EQ(file_bytes(written), png);
  EXPECT_FALSE(fs::exists(paths().cache / "outside.png"));
  EXPECT_FALSE(fs::exists(paths().cache.parent_path() / "outside.png"));

  // A source file of a result is sent only when approved.
  const fs::path source = service.app->dir.path() / "linked.png";
  image_io::write_png_atomic(image_io::CodecImage::view(gradient(20, 10, 8)), source);
  // reference() links the result to the file where it lies, so uploading it means sending a user's
  // file and needs the same approval as naming the path directly.
  const image_io::ImageResult linked = store.reference(source);
  const std::size_t before = service.sent();
  const auto refused =
      service.post("/api/kiv-account/managed/uploads", upload_body({{"source_result", image_descriptor(linked)}}));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["code"], "source_not_approved");
  EXPECT_EQ(service.sent(), before);
  approve(source);
  // The same request as the refused one; only the approval has changed in between.
  const auto approved =
      service.post("/api/kiv-account/managed/uploads", upload_body({{"source_result", image_descriptor(linked)}}));
  EXPECT_EQ(approved.status, 200) << approved.body.dump();
}

TEST_F(ManagedRunRoutes, AUserFileIsSentOnlyWhenApprovedAndWhileItLasts) {
  const fs::path file = service.app->dir.path() / "clip.png";
  image_io::write_png_atomic(image_io::CodecImage::view(gradient(16, 16, 8)), file);
  // An empty path, an unapproved file and null get the same code and text, so the answer does not
  // tell which of them it was.
  for (const Json& path : {Json(""), Json(file.string()), Json(nullptr)}) {
    const auto refused = service.post("/api/kiv-account/managed/uploads", upload_body({{"source_path", path}}));
    EXPECT_EQ(refused.status, 422) << path;
    EXPECT_EQ(refused.body["code"], "source_not_approved");
    EXPECT_EQ(refused.body["detail"], "The managed input source is not approved on this computer.");
  }
  EXPECT_EQ(service.sent(), 0u);
  approve(file);
  const auto sent = service.post("/api/kiv-account/managed/uploads", upload_body({{"source_path", file.string()}}));
  ASSERT_EQ(sent.status, 200) << sent.body.dump();
  // An approved file goes out byte for byte, without being encoded again.
  EXPECT_EQ(last_put(), file_bytes(file));

  // The file goes while the upload is under way.
  on_authorize = [file] { fs::remove(file); };
  const auto gone = service.post("/api/kiv-account/managed/uploads", upload_body({{"source_path", file.string()}}));
  EXPECT_EQ(gone.status, 422) << gone.body.dump();
  EXPECT_EQ(gone.body["code"], "source_unavailable");
}

TEST_F(ManagedRunRoutes, DownloadsLandInTheManagedFolderUnderTheirIndexName) {
  // Only the first bytes resemble a PNG. The download must store what it received, checked by its
  // digest, and not try to decode it. The hex escape ends at P, which is no hex digit.
  const std::string png = "\x89PNG-bytes-of-a-result";
  service.fake.handle("/v1/managed/runs/output",
                      [png](const std::string&, const httplib::Request&, httplib::Response& r) {
                        r.set_header("Digest", test::digest_header_of(png));
                        r.set_content(png, "image/png");
                      });
  const std::string path = std::string("/api/kiv-account/managed/runs/") + RUN + "/download";
  const fs::path folder = paths().images / "managed";
  struct Case {
    Json body;
    std::string name;
  };
  // The suffix counts from one: no index or a null one gives no suffix, and index 2 gives "-3".
  // The first two cases share a name, so the second download must also succeed with the file
  // already in place.
  for (const Case& c :
       {Case{{{"content_type", "image/png"}}, std::string("managed-") + RUN + ".png"},
        Case{{{"content_type", "image/png"}, {"output_index", nullptr}}, std::string("managed-") + RUN + ".png"},
        Case{{{"content_type", "image/png"}, {"output_index", 2}}, std::string("managed-") + RUN + "-3.png"}}) {
    const auto answer = service.post(path, c.body);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(fs::path(answer.body["path"].get<std::string>()), folder / c.name);
    EXPECT_EQ(file_bytes(folder / c.name), png);
    EXPECT_EQ(answer.body["sha256"], core::sha256_hex(png));
  }
  // An integer passes the shape check, so index 9 fails later with a delivery code. By the naming
  // rule its file would have ended in "-10", and that file must not exist.
  const auto nine = service.post(path, {{"content_type", "image/png"}, {"output_index", 9}});
  EXPECT_EQ(nine.status, 422);
  EXPECT_EQ(nine.body["code"], "managed_delivery_invalid");
  EXPECT_FALSE(fs::exists(folder / (std::string("managed-") + RUN + "-10.png")));
}

TEST_F(ManagedRunRoutes, ADownloadTheDiskRefusesLeavesNoFileAndSaysSo) {
  // 4 MiB against the 1 MiB limit set below, so the write starts normally and fails part way.
  const std::string big(4 << 20, 'p');
  service.fake.handle("/v1/managed/runs/output",
                      [big](const std::string&, const httplib::Request&, httplib::Response& r) {
                        r.set_header("Digest", test::digest_header_of(big));
                        r.set_content(big, "image/png");
                      });
  const fs::path folder = paths().images / "managed";
  const std::string path = std::string("/api/kiv-account/managed/runs/") + RUN + "/download";
  // Declared outside the block so that the checks run after the limit and the signal handler are
  // back to normal.
  test::JsonAnswer refused;
  {
    // This process may write no file past 1 MiB while the download runs.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    // Only the soft limit is lowered. The hard limit keeps its value, so the process may raise the
    // soft one again without privileges.
    limited.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit holds for the whole process and so reaches the service's threads too, which is why
    // just this one call is made under it.
    refused = service.post(path, {{"content_type", "image/png"}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
  }
  EXPECT_EQ(refused.status, 503) << refused.body.dump();
  EXPECT_EQ(refused.body["code"], "managed_output_not_saved");
  EXPECT_EQ(refused.body["detail"], std::string(DISK_FULL_MESSAGE));
  // The folder may or may not have been created by the failed download. If it is there it must be
  // empty, so a partial or temporary file counts as a failure and is named.
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) ADD_FAILURE() << entry.path();
  }
  // The same download on a disk with room lands whole.
  const auto saved = service.post(path, {{"content_type", "image/png"}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(fs::file_size(folder / (std::string("managed-") + RUN + ".png")), big.size());
}

}  // namespace managed_run_routes_test
}  // namespace tessary::server
