/*
 * Exercises the managed-service calls of KivAccountClient (quotes, creation lookups, run reads,
 * uploads, output downloads) against a FakeAccountService. The fixture signs an account in, gives
 * the client the refresh token through a memory secret store, and offers serve_* helpers that
 * install an endpoint's reply; a test then calls the client and checks the result or the exact
 * error. The upload handlers share the last PUT's body, headers and type under put_lock_, so the
 * completion reply describes the bytes that arrived. The last test forks children to see what a
 * failed or killed download leaves on disk.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "support/fake_account_service.hpp"
#include "support/test_support.hpp"

namespace tessary::account {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::FakeAccountService;
using test::ScriptedReply;

// The one run id the tests ask for. It also ends up in the names of downloaded files, so the
// expected names below are built from it.
constexpr const char* RUN = "1f8fad5b-d9cb-469f-a165-70867728950e";

// A JSON reply echoing the request's request id, with `extra` members.
void echo(const httplib::Request& q, httplib::Response& r, const Json& extra = Json::object()) {
  std::string request_id = q.get_param_value("request_id");
  // A request without a request_id parameter is taken to carry it in a JSON body. If neither holds
  // one, an empty id is echoed.
  if (request_id.empty() && !q.body.empty()) request_id = core::parse_json(q.body).value("request_id", "");
  Json reply = {{"schema_version", 1}, {"request_id", request_id}};
  // These go in last, so a member named like one of the two above replaces it.
  for (auto it = extra.begin(); it != extra.end(); ++it) reply[it.key()] = it.value();
  r.set_content(core::to_compact_json(reply), "application/json");
}

class ManagedTransportTest : public ::testing::Test {
 protected:
  // dir_, authority_ and service_ must be declared in this order, since each is built from the one
  // before it. store_ has its own initializer and so already exists when the body runs.
  ManagedTransportTest() : authority_(dir_.path()), service_(authority_) {
    const auto [access, refresh_token] = service_.sign_in();
    // Only the refresh token reaches the client. Its first call therefore has to fetch an access
    // token, which is the first of the two refreshes counted in the quotes test.
    store_->set(KIV_ACCOUNT_REFRESH_SECRET, refresh_token);
    client_ = std::make_unique<KivAccountClient>(KivAccountClientOptions{
        .enabled = true, .secret_store = store_, .endpoints = service_.endpoints(), .fingerprint = std::string("m")});
  }

  // The name carries the size but not the fill, so two calls with the same size write the same
  // path and the later content wins. Size 0 leaves an empty file.
  fs::path file_of(std::size_t size, char fill = 'x') {
    const fs::path path = dir_.path() / ("input-" + std::to_string(size));
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, fill);
    // Writes 1 MiB blocks and then the remainder, so a large input needs no buffer of its full
    // size. For 100 bytes, a single pass writes min(100, 1048576) = 100 and stops.
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return path;
  }

  // The service's upload endpoints: authorize names `upload_url`; complete
  // echoes what the PUT received (or `completion` when given).
  void serve_uploads(const std::string& upload_url, std::function<void(Json&)> change_completion = {}) {
    // The handler runs after this call has returned, so it copies the URL; a reference would
    // dangle when a caller passes a literal, as the upload test does.
    service_.handle("/v1/managed/uploads/authorize", [upload_url](const std::string&, const httplib::Request& q,
                                                                  httplib::Response& r) {
      echo(q, r, {{"upload_url", upload_url}, {"upload_id", "up-1"}, {"expires_at", "2026-12-17T00:00:00Z"}});
    });
    service_.handle("PUT", [this](const std::string&, const httplib::Request& q, httplib::Response& r) {
      std::lock_guard guard(put_lock_);
      put_body_ = q.body;
      // Cleared for each PUT, so the list describes the latest request and not the sum of all
      // uploads in a test.
      put_headers_.clear();
      for (const auto& [name, value] : q.headers) {
        // httplib adds the peer's address to what it received.
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
          put_headers_.push_back(name);
        }
      }
      put_content_type_ = q.get_header_value("Content-Type");
      r.status = 201;
    });
    service_.handle("/v1/managed/uploads/complete",
                    [this, change_completion](const std::string&, const httplib::Request& q, httplib::Response& r) {
                      std::lock_guard guard(put_lock_);
                      // Digest and count come from the bytes the PUT delivered, not from the file,
                      // so an accepted upload has been compared with what the service really
                      // received.
                      Json completion = {{"sha256", core::sha256_hex(put_body_)},
                                         {"byte_count", put_body_.size()},
                                         {"content_type", put_content_type_}};
                      // Runs after the true values are in place, so a test can spoil one field and
                      // leave the other two matching.
                      if (change_completion) change_completion(completion);
                      echo(q, r, completion);
                    });
  }

  // The output endpoint: `body` as given, with `headers`; chunked when `chunked`.
  void serve_output(const std::string& body, const std::string& content_type, bool chunked, bool with_digest,
                    bool gzip_body = false) {
    service_.handle("/v1/managed/runs/output", [=](const std::string&, const httplib::Request&, httplib::Response& r) {
      // The digest covers the plain body even when a gzip copy is sent, so it can only match after
      // decoding.
      if (with_digest) r.set_header("Digest", test::digest_header_of(body));
      const std::string sent = gzip_body ? test::gzip(body) : body;
      if (gzip_body) r.set_header("Content-Encoding", "gzip");
      if (!chunked) {
        r.set_content(sent, content_type);
        return;
      }
      // A chunked reply announces no length. httplib calls the provider again with the offset
      // reached so far: the 22-byte sample of the download test goes out in one write, and the
      // next call, at offset 22, ends the stream.
      r.set_chunked_content_provider(content_type, [sent](std::size_t offset, httplib::DataSink& sink) {
        if (offset < sent.size()) {
          const std::size_t n = std::min<std::size_t>(65536, sent.size() - offset);
          sink.write(sent.data() + offset, n);
        } else {
          sink.done();
        }
        return true;
      });
    });
  }

  // Sets what a run read returns until the next call. Downloads depend on it too: a high output
  // index, or a body without a usable length, is judged by the run's deliveries.
  void serve_run(const Json& run) {
    service_.handle("/v1/managed/runs/read",
                    [run](const std::string&, const httplib::Request& q, httplib::Response& r) { echo(q, r, run); });
  }

  std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    // A folder that was never created counts as empty, so a check for no files holds whether or
    // not the download got as far as making it.
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // directory_iterator promises no order; sorting lets callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  test::TestAuthority authority_;
  FakeAccountService service_;
  std::shared_ptr<test::MemorySecretStore> store_ = std::make_shared<test::MemorySecretStore>();
  std::unique_ptr<KivAccountClient> client_;
  // Guards the three members below, which the PUT handler writes and both the completion handler
  // and the upload test read.
  std::mutex put_lock_;
  std::string put_body_;
  std::vector<std::string> put_headers_;
  std::string put_content_type_;
};

TEST_F(ManagedTransportTest, JsonExchangesEchoTheirRequestAndRefreshOnce) {
  std::string body;
  service_.handle("/v1/managed/quotes", [&body](const std::string&, const httplib::Request& q, httplib::Response& r) {
    body = q.body;
    echo(q, r, {{"quote_id", "q-1"}});
  });
  // The id is passed in so that the body can be compared as a whole. Its 120 characters sit on the
  // limit: the 121-character id further down is refused.
  const Json quote = client_->quote("fal_flux_v1", 1, Json{{"num_images", "1"}}, std::string(120, 'r'));
  EXPECT_EQ(quote["quote_id"], "q-1");
  const auto sent = service_.requests().back();
  EXPECT_EQ(core::parse_json(body), (Json{{"schema_version", 1},
                                          {"request_id", std::string(120, 'r')},
                                          {"operation_id", "fal_flux_v1"},
                                          {"operation_schema_version", 1},
                                          {"billable_parameters", {{"num_images", "1"}}}}));
  EXPECT_TRUE(sent.has_header("Cache-Control"));
  EXPECT_EQ(test::account_failure_of([&] { client_->quote("op", 1, Json::object(), std::string(121, 'r')); }).what(),
            std::string("Kiv account response omitted request_id"));

  // A 401 costs one refresh and one retry; a second 401 is the error.
  service_.script("/v1/managed/quotes", {.status = 401, .body = R"({"error":"access_token_expired"})"});
  // The scripted 401 answers one request; the retry then reaches the handler and gets q-1. Two
  // refreshes are counted by now: one for the first access token and one for this 401.
  EXPECT_EQ(client_->quote("op", 1, Json::object())["quote_id"], "q-1");
  EXPECT_EQ(service_.refreshes(), 2);
  // The first 401 has no error body, so the retry follows from the status alone. The code the
  // caller sees belongs to the second reply.
  service_.script("/v1/managed/quotes", {.status = 401});
  service_.script("/v1/managed/quotes", {.status = 401, .body = R"({"error":"access_token_expired"})"});
  EXPECT_EQ(test::account_failure_of([&] { client_->quote("op", 1, Json::object()); }).code(), "access_token_expired");

  // Replies that do not echo, or say another schema, are refused.
  for (const std::string& body :
       {std::string(R"({"schema_version":1,"request_id":"other-id-1"})"),
        std::string(R"({"schema_version":true,"request_id":"kiv-fixed-1"})"), std::string("[]")}) {
    // The bodies hold another request id, a boolean where schema version 1 belongs, and an array
    // instead of an object. nlohmann can convert true to the integer 1, so the version's type has
    // to be checked as well as its value. The fixed request id makes the second body match in
    // everything else.
    service_.script("/v1/managed/quotes", {.body = body});
    const auto error =
        test::account_failure_of([&] { client_->quote("op", 1, Json::object(), std::string("kiv-fixed-1")); });
    EXPECT_STREQ(error.what(), "Kiv managed services returned an invalid response") << body;
  }
}

TEST_F(ManagedTransportTest, LookupsAcceptExactlyOneOutcome) {
  struct Case {
    Json extra;
    bool accepted;
  };
  // Exactly one of a true no_run_confirmed and a run may be present. Both together contradict each
  // other, neither says nothing, and false without a run leaves the outcome open, so those three
  // are refused.
  for (const Case& c : {Case{{{"no_run_confirmed", true}}, true}, Case{{{"run", {{"run_id", RUN}}}}, true},
                        Case{{{"no_run_confirmed", true}, {"run", {{"run_id", RUN}}}}, false},
                        Case{Json::object(), false}, Case{{{"no_run_confirmed", false}}, false}}) {
    service_.handle("/v1/managed/runs/creation",
                    [c](const std::string&, const httplib::Request& q, httplib::Response& r) { echo(q, r, c.extra); });
    if (c.accepted) {
      EXPECT_NO_THROW(client_->inspect_managed_creation("q-1", "idem-1")) << c.extra.dump();
    } else {
      EXPECT_STREQ(test::account_failure_of([&] { client_->inspect_managed_creation("q-1", "idem-1"); }).what(),
                   "Kiv managed services returned an invalid creation lookup")
          << c.extra.dump();
    }
    service_.handle("/v1/managed/runs/abandon-creation",
                    [c](const std::string&, const httplib::Request& q, httplib::Response& r) {
                      Json extra = c.extra;
                      // The abandon endpoint says cleared where the lookup says no_run_confirmed.
                      // Renaming the member lets the same five cases test the same rule there.
                      if (extra.contains("no_run_confirmed")) {
                        extra["cleared"] = extra["no_run_confirmed"];
                        extra.erase("no_run_confirmed");
                      }
                      echo(q, r, extra);
                    });
    if (c.accepted) {
      EXPECT_NO_THROW(client_->abandon_managed_creation("q-1", "idem-1"));
    } else {
      EXPECT_STREQ(test::account_failure_of([&] { client_->abandon_managed_creation("q-1", "idem-1"); }).what(),
                   "Kiv managed services returned an invalid clearance result");
    }
  }
  // The run read checks its run id.
  serve_run({{"run_id", "another-run"}});
  EXPECT_STREQ(test::account_failure_of([&] { client_->read_managed_run(RUN); }).what(),
               "Kiv managed services returned an invalid run");
  // Only the id differs from the refused reply, so the match with the requested run is what
  // decides.
  serve_run({{"run_id", RUN}});
  EXPECT_EQ(client_->read_managed_run(RUN)["run_id"], RUN);
  EXPECT_NE(service_.requests().back().target.find("schema_version=1"), std::string::npos);
}

TEST_F(ManagedTransportTest, UploadsStayWithinLimitsAndTheTrustedStore) {
  const std::string store = std::string("https://") + test::BLOB_STORE_HOST + "/in/object?sig=abc";
  serve_uploads(store);
  // The largest input is taken; one byte more is not.
  const fs::path largest = file_of(MANAGED_INPUT_BYTES);
  // One call walks the whole path: authorize, PUT to the returned URL, complete. The result joins
  // the replies, with expires_at taken from the authorization.
  const Json done = client_->authorize_upload(RUN, "idem-1", "image", "image/png", largest);
  EXPECT_EQ(done["byte_count"], MANAGED_INPUT_BYTES);
  EXPECT_EQ(done["expires_at"], "2026-12-17T00:00:00Z");
  {
    std::lock_guard guard(put_lock_);
    EXPECT_EQ(put_body_.size(), MANAGED_INPUT_BYTES);
    std::vector<std::string> names = put_headers_;
    std::sort(names.begin(), names.end());
    // These three headers are all the store may receive. An Authorization header here would hand
    // the account's token to the storage host.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host"}));
  }
  const fs::path too_large = file_of(MANAGED_INPUT_BYTES + 1);
  EXPECT_EQ(test::account_failure_of([&] {
              client_->authorize_upload(RUN, "idem-1", "image", "image/png", too_large);
            }).code(),
            "managed_input_too_large");
  const fs::path small = file_of(100);
  const std::string small_digest = core::sha256_hex(std::string(100, 'x'));
  // The file is only 100 bytes long, so this code also stands for a type that is not accepted, not
  // just for size.
  EXPECT_EQ(test::account_failure_of([&] { client_->authorize_upload(RUN, "i", "image", "image/gif", small); }).code(),
            "managed_input_too_large");

  // Audio only as a prepared input under one of its field names.
  struct Audio {
    const char* field;
    bool with_digest;
    bool accepted;
  };
  // Numbers in field names are bounded: reference_audio_2 and condition_11 pass, one higher does
  // not. The last case shows that a known field still needs the prepared file's digest. The 100
  // bytes are plain x characters, so the client goes by the declared type and does not inspect the
  // audio.
  for (const Audio& a : {Audio{"target_audio", true, true}, Audio{"reference_audio_2", true, true},
                         Audio{"reference_audio_3", true, false}, Audio{"condition_11", true, true},
                         Audio{"condition_12", true, false}, Audio{"target_audio", false, false}}) {
    const auto call = [&] {
      client_->authorize_upload(RUN, "i", a.field, "audio/wav", small, std::nullopt,
                                a.with_digest ? std::optional<std::string>(small_digest) : std::nullopt);
    };
    if (a.accepted) {
      EXPECT_NO_THROW(call()) << a.field;
    } else {
      EXPECT_EQ(test::account_failure_of(call).code(), "managed_input_too_large") << a.field;
    }
  }
  // A prepared input that changed is not sent.
  const std::size_t before = service_.count("/v1/managed/uploads/authorize");
  EXPECT_EQ(test::account_failure_of([&] {
              client_->authorize_upload(RUN, "i", "image", "image/png", small, std::nullopt, std::string(64, '0'));
            }).code(),
            "managed_input_unavailable");
  EXPECT_EQ(service_.count("/v1/managed/uploads/authorize"), before);

  // Only the blob store's addresses are trusted.
  struct Url {
    std::string url;
    bool trusted;
  };
  // The upload host passes with the path /api/blob/ and a query, but not with the slash missing or
  // a further segment. The store host fails with a port, a user name or plain http. The remaining
  // hosts only look similar: the bare domain, a longer word with the same ending, and the trusted
  // domain followed by a foreign one. A plain suffix or substring test would let some of them
  // through.
  const std::string api = std::string("https://") + test::BLOB_UPLOAD_HOST;
  for (const Url& u :
       {Url{store, true}, Url{api + "/api/blob/?name=a", true}, Url{api + "/api/blob", false},
        Url{api + "/api/blob/x", false}, Url{std::string("https://") + test::BLOB_STORE_HOST + ":8443/x", false},
        Url{std::string("https://user@") + test::BLOB_STORE_HOST + "/x", false},
        Url{std::string("http://") + test::BLOB_STORE_HOST + "/x", false}, Url{"https://blob.kiv.test/x", false},
        Url{"https://evilblob.kiv.test/x", false}, Url{"https://store1.blob.kiv.test.evil.test/x", false},
        Url{"not a url", false}}) {
    EXPECT_EQ(client_->trusted_upload_url(u.url), u.trusted) << u.url;
  }
  serve_uploads("https://evil.test/upload");
  EXPECT_STREQ(
      test::account_failure_of([&] { client_->authorize_upload(RUN, "i", "image", "image/png", small); }).what(),
      "Kiv managed services returned an unsafe upload authority");

  // The completion must confirm what was sent; a count written as digits passes.
  serve_uploads(store, [](Json& c) { c["byte_count"] = std::to_string(c["byte_count"].get<std::size_t>()); });
  // The reply holds the count as text, yet the result equals the number 100, so the client returns
  // the parsed count and not the member as received.
  EXPECT_EQ(client_->authorize_upload(RUN, "i", "image", "image/png", small)["byte_count"], 100);
  // One field is wrong in each variant. "+100" would have the right value for a lenient number
  // parser and is still refused.
  for (const auto& change : std::vector<std::function<void(Json&)>>{
           [](Json& c) { c["byte_count"] = 99; }, [](Json& c) { c["byte_count"] = "+100"; },
           [](Json& c) { c["sha256"] = std::string(64, 'a'); }, [](Json& c) { c["content_type"] = "image/jpeg"; }}) {
    serve_uploads(store, change);
    EXPECT_STREQ(
        test::account_failure_of([&] { client_->authorize_upload(RUN, "i", "image", "image/png", small); }).what(),
        "Kiv managed upload verification differed");
  }
  // A refused PUT.
  serve_uploads(store);
  // The completion is truthful again, so the 403 on the object's path is the only thing left to
  // fail the upload.
  service_.script("/in/object", {.status = 403});
  EXPECT_EQ(test::account_failure_of([&] { client_->authorize_upload(RUN, "i", "image", "image/png", small); }).code(),
            "managed_input_unavailable");
}

TEST_F(ManagedTransportTest, DownloadsAreCheckedBeforeTheyAreKept) {
  const fs::path out = dir_.path() / "managed";
  const std::string png = "\x89PNG-bytes-of-a-result";
  serve_output(png, "image/png", false, true);
  const Json first = client_->download_managed_output(RUN, "image/png", out, 1);
  // File names count from 1 and drop the number for the first output: index 1 gives -2, index 0
  // gives no suffix.
  EXPECT_EQ(fs::path(first["path"].get<std::string>()).filename(), std::string("managed-") + RUN + "-2.png");
  EXPECT_EQ(first["sha256"], core::sha256_hex(png));
  const Json zero = client_->download_managed_output(RUN, "image/png", out, 0);
  EXPECT_EQ(fs::path(zero["path"].get<std::string>()).filename(), std::string("managed-") + RUN + ".png");
  const auto sent = service_.requests().back();
  EXPECT_NE(sent.target.find("output_index=0"), std::string::npos);

  // Output indexes and their proof.
  EXPECT_STREQ(test::account_failure_of([&] { client_->download_managed_output(RUN, "image/png", out, 9); }).what(),
               "Managed output index is invalid");
  // true would convert to index 1, which was downloaded above, so the client has to tell a bool
  // from an integer.
  EXPECT_STREQ(test::account_failure_of([&] { client_->download_managed_output(RUN, "image/png", out, true); }).what(),
               "Managed output index is invalid");
  EXPECT_STREQ(test::account_failure_of([&] { client_->download_managed_output(RUN, "image/gif", out, 0); }).what(),
               "Managed output type is unsupported");
  // The run id becomes part of the file name, so an id with ../ could lead out of the output
  // folder.
  EXPECT_EQ(test::account_failure_of([&] { client_->download_managed_output("../x", "image/png", out, 0); }).code(),
            "managed_delivery_invalid");
  // Describes the png sample exactly and varies only the index, so a refusal cannot come from the
  // count, type or digest.
  const auto delivery = [&](int index) {
    return Json{{"output_index", index},
                {"content_type", "image/png"},
                {"byte_count", png.size()},
                {"sha256", core::sha256_hex(png)}};
  };
  serve_run({{"run_id", RUN},
             {"operation_id", "fal_flux_v1"},
             {"operation_schema_version", 1},
             {"deliveries", {delivery(6)}}});
  // The run lists a delivery 6 and is still refused, so a matching descriptor alone does not open
  // a high index. Below, another operation with deliveries 0 to 8 does open index 8.
  EXPECT_STREQ(test::account_failure_of([&] { client_->download_managed_output(RUN, "image/png", out, 6); }).what(),
               "Managed output index is not authorized for this run");
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(delivery(i));
  serve_run({{"run_id", RUN},
             {"operation_id", "fal_minimax_image_01_text_v1"},
             {"operation_schema_version", 1},
             {"deliveries", nine}});
  EXPECT_NO_THROW(client_->download_managed_output(RUN, "image/png", out, 8));

  // No length: the run's descriptor decides, and the Digest header is still required.
  serve_output(png, "image/png", true, true);
  // The nine-delivery run is still being served, so its descriptor for index 0 supplies the byte
  // count that the missing Content-Length leaves open.
  EXPECT_NO_THROW(client_->download_managed_output(RUN, "image/png", out, 0));
  serve_output(png, "image/png", true, false);
  EXPECT_STREQ(test::account_failure_of([&] { client_->download_managed_output(RUN, "image/png", out, 0); }).what(),
               "Managed output integrity differed");
  // An encoded body is decoded, then judged by the descriptor.
  serve_output(png, "image/png", false, true, true);
  // The count is that of the 22 decoded bytes, not of the gzip stream.
  EXPECT_EQ(client_->download_managed_output(RUN, "image/png", out, 0)["byte_count"], png.size());
  // The gzip reply is still in place, so the client needs the descriptor and meets a byte_count
  // that is not a number.
  serve_run({{"run_id", RUN},
             {"deliveries",
              {{{"output_index", 0},
                {"content_type", "image/png"},
                {"byte_count", "x"},
                {"sha256", core::sha256_hex(png)}}}}});
  EXPECT_STREQ(test::account_failure_of([&] { client_->download_managed_output(RUN, "image/png", out, 0); }).what(),
               "Managed output descriptor length was invalid");

  // Another type than asked for, or a length that differs.
  serve_output(png, "image/jpeg", false, true);
  EXPECT_STREQ(test::account_failure_of([&] { client_->download_managed_output(RUN, "image/png", out, 0); }).what(),
               "Managed output type differed");
  // Texts: at most 2,097,152 bytes of UTF-8.
  for (const auto& [text, message] : std::vector<std::pair<std::string, const char*>>{
           {std::string(2'097'152, 'a'), nullptr},
           {std::string(2'097'153, 'a'), "Managed text output exceeded the reviewed limit"},
           {"\xff\xfe", "Managed text output was not valid UTF-8"}}) {
    serve_output(text, "text/plain", false, true);
    // Each round uses the same file name. The file kept by the accepted text has to go, or the
    // check for absence would find it.
    fs::remove(out / (std::string("managed-") + RUN + ".txt"));
    if (message == nullptr) {
      // A text output also comes back in the result itself, under text. The limit is 2 * 1024 *
      // 1024 = 2,097,152, and that size is still accepted.
      EXPECT_EQ(client_->download_managed_output(RUN, "text/plain", out, 0)["text"].get<std::string>().size(),
                text.size());
    } else {
      EXPECT_STREQ(
          test::account_failure_of([&] { client_->download_managed_output(RUN, "text/plain", out, 0); }).what(),
          message);
      EXPECT_FALSE(fs::exists(out / (std::string("managed-") + RUN + ".txt")));
    }
  }
  for (const auto& name : files_in(out)) EXPECT_FALSE(name.ends_with(".part")) << name;
}

// Runs `step` in a child process whose files may grow to `file_limit` bytes;
// its exit code says how it ended (0 done, 1 file error, 2 other).
int in_child_with_file_limit(rlim_t file_limit, const std::function<void()>& step) {
  // fork copies only the calling thread, so the fake service goes on answering from the parent.
  // What the child changes in memory is lost to the parent; its files and its exit code remain.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default. With the
    // signal ignored the write fails with EFBIG instead, so the client's own error handling runs.
    const rlimit limit{file_limit, file_limit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      // _exit ends the child at once, without running destructors or exit handlers on its copies
      // of the fixture and of gtest.
      step();
      ::_exit(0);
    } catch (const OSError&) {
      ::_exit(1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // -1 means the child did not exit by itself, which cannot be mistaken for the codes 0 to 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ManagedTransportTest, AKilledOrRefusedDownloadLeavesNoFile) {
  const fs::path out = dir_.path() / "managed";
  const std::string body(8 << 20, 'p');
  // A disk that refuses the body half way: the platform's error, no file.
  serve_output(body, "image/png", false, true);
  (void)client_->access();
  // The limit is 1 MiB and the body 8 MiB, so the write fails part way and the child exits with 1.
  // access() was called in the parent first, because a token fetched in the child would exist only
  // in the child's copy of the client.
  EXPECT_EQ(in_child_with_file_limit(1 << 20, [&] { client_->download_managed_output(RUN, "image/png", out, 0); }), 1);
  EXPECT_EQ(files_in(out), std::vector<std::string>{});

  // Killed with -9 mid-body: its temporary names the dead process, and the
  // next download sweeps it.
  std::atomic<bool> streaming{false};
  service_.handle("/v1/managed/runs/output", [&](const std::string&, const httplib::Request&, httplib::Response& r) {
    // Announces 8 MiB but sends only the first. From offset 1 MiB on, each call sets streaming,
    // waits 50 ms and sends nothing, so the download can never complete. Returning is_writable()
    // ends the reply once the client is gone.
    r.set_content_provider(body.size(), "image/png", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset >= (1u << 20)) {
        streaming = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sink.is_writable();
      }
      sink.write(body.data() + offset, 1 << 20);
      return true;
    });
  });
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      client_->download_managed_output(RUN, "image/png", out, 0);
    } catch (...) {
    }
    ::_exit(0);
  }
  // Waits up to 6000 * 10 ms, one minute, for the handler to stall. The 200 ms after it give the
  // child time to write what it received before it is killed.
  for (int i = 0; i < 6000 && !streaming; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // An ASSERT, because the next line indexes the first name. waitpid has reaped the child by now;
  // until then its process id would still be taken.
  ASSERT_EQ(files_in(out).size(), 1U);
  EXPECT_TRUE(files_in(out)[0].ends_with(".part"));
  serve_output("small", "image/png", false, true);
  EXPECT_NO_THROW(client_->download_managed_output(RUN, "image/png", out, 0));
  // The finished file is the only one left, so the dead child's .part file is gone.
  EXPECT_EQ(files_in(out), std::vector<std::string>{std::string("managed-") + RUN + ".png"});
}

}  // namespace
}  // namespace tessary::account
