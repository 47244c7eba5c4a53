// Uploads over HTTP: the multipart body streamed to a staging file while it
// is hashed and published into the uploads store, every refusal answered
// with its own code, a refused body answered before its connection closes,
// and no staging file left behind by a refusal, a departed client or a
// killed service.
#include "server/routes/media_intake_routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "models/transcription.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "server/application.hpp"
#include "server/error_layers.hpp"
#include "server/native_desktop.hpp"
#include "server/route_services.hpp"
#include "settings/config_store.hpp"
#include "sources/media_imports.hpp"
#include "support/app_on_loopback.hpp"
#include "support/http_test_support.hpp"
#include "support/png_chunks.hpp"
#include "support/provider_fakes.hpp"
#include "support/route_table.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

// Drives the service's form and file routes over loopback sockets, then checks the answer, the
// stored bytes and the folders left behind. Ordinary requests go through form_body and post_body
// on an HTTP client; a half-sent body or a length without a body is written by hand to a raw
// socket. PackagedAppOnLoopback supplies the cookie and origin its requests carry, while
// SmallCapService mounts these routes alone with a chosen upload cap. Staging files are recognised
// by name prefixes such as .upload., so the leftover checks hold only while those names do. The
// speech runtime outlives a request, so its test must uninstall it.
extern char** environ;

namespace tessary::server {
namespace media_intake_routes_test {
namespace {

namespace fs = std::filesystem;
using test::HttpAnswer;
using test::PackagedAppOnLoopback;
using test::RawResponse;

// form_body escapes nothing, so no payload may contain this text after a line break and two
// dashes.
constexpr std::string_view BOUNDARY = "kivUploadBoundary7";
// The longest wait for a connection to close or a staging file to come or go. The waits poll and
// end as soon as the event is seen, so the length costs time only in a failing run.
constexpr auto SETTLE_TIMEOUT = std::chrono::seconds(60);

struct FormPart {
  // An absent filename makes a plain text field; an empty one still writes filename="" and makes a
  // file part with no name. Two refusal cases rest on that difference.
  std::string name;
  std::optional<std::string> filename;
  std::string bytes;
};

// Joins the parts into one multipart body. A field note with the text hello becomes the delimiter
// line, Content-Disposition: form-data; name="note", an empty line, hello and a line break; the
// closing delimiter follows the last part. Parts carry no Content-Type, so the dictation and
// feedback tests, which need one, build their bodies themselves.
std::string form_body(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n\r\n" + part.bytes + "\r\n";
  }
  return body + "--" + std::string(BOUNDARY) + "--\r\n";
}

// The header names the boundary bare; the leading dashes belong to the delimiter lines in the
// body.
std::string form_type() { return "multipart/form-data; boundary=" + std::string(BOUNDARY); }

// Lower-case hex, as the routes write upload ids and stored file names; the tests compare both
// with it as text.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    // High half first: the byte 0x3f gives HEX[3] and HEX[15], so "3f".
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 15]);
  }
  return text;
}

// The body goes out through a provider: the client copies a request that
// holds its body after it has connected, and copying tens of megabytes in
// the sanitizer build on loaded cores outlasts the seconds the service waits
// for a silent connection's first bytes.
HttpAnswer post_body(const PackagedAppOnLoopback& service, const std::string& body, const std::string& content_type,
                     const std::string& path = "/api/uploads") {
  auto client = test::loopback_client(service.port);
  // Both headers come from the service under test, so a refusal seen by a caller is about the form
  // and not about a missing session.
  const httplib::Headers headers{{"Cookie", service.cookie}, {"Origin", service.origin()}};
  // The size is given up front, so the body travels with a Content-Length. The lambda may hold the
  // body by reference because Post returns only after the exchange is over.
  return test::answer_of(client.Post(
      path, headers, body.size(),
      [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Hands over exactly the range asked for; the client calls again with a later offset until
        // the declared size is reached.
        return sink.write(body.data() + offset, length);
      },
      content_type));
}

fs::path uploads_of(const PackagedAppOnLoopback& service) { return service.app->state().paths->uploads; }

TEST(MediaIntakeRoutes, UploadsAreStoredUnderTheirDigestWithTheirLastName) {
  PackagedAppOnLoopback service("intake-uploads");
  const std::string photo = "not really a JPEG, but bytes all the same";
  const std::string digest = sha256_hex(photo);

  core::Json first;
  // The second round sends identical bytes, so it meets a file that is already stored.
  for (int round = 0; round < 2; ++round) {
    const HttpAnswer answer = post_body(service, form_body({{"file", "../../photo.JPG", photo}}), form_type());
    ASSERT_EQ(answer.status, 200) << answer.body;
    const core::Json record = test::json_body_of(answer);
    EXPECT_EQ(record["upload_id"], digest);
    // The folders in front are dropped and the case is kept for display, while the stored file
    // below takes the suffix in lower case after the digest.
    EXPECT_EQ(record["name"], "photo.JPG");
    EXPECT_EQ(record["size_bytes"], photo.size());
    EXPECT_EQ(record["source_kind"], "imported");
    const fs::path stored = record["path"].get<std::string>();
    EXPECT_EQ(stored.filename(), digest + ".jpg");
    // Read back from the path in the answer, which proves that the answer names the file really
    // written.
    EXPECT_EQ(test::slurp(stored), photo);
    if (round == 0) first = record;
    EXPECT_EQ(record, first) << "the same bytes again answer the same record";
  }

  // A file name past the suffix rule keeps ".bin"; other fields and a
  // second file are read past; a backslash path keeps its last part.
  const HttpAnswer long_suffix = post_body(service,
                                           form_body({{"note", std::nullopt, "hello"},
                                                      {"file", "C:\\clips\\clip.abcdefghijklm", "clip bytes"},
                                                      {"file", "second.png", "ignored"}}),
                                           form_type());
  ASSERT_EQ(long_suffix.status, 200) << long_suffix.body;
  // The long suffix survives in the display name although the stored file gets .bin. The digest is
  // that of "clip bytes", so the first file part was stored and second.png was not.
  EXPECT_EQ(test::json_body_of(long_suffix)["name"], "clip.abcdefghijklm");
  EXPECT_EQ(fs::path(test::json_body_of(long_suffix)["path"].get<std::string>()).filename(),
            sha256_hex("clip bytes") + ".bin");

  // Every piece boundary of the streamed body: 3 MiB and a few bytes, with
  // the delimiter straddling a piece edge, hashed as one.
  std::string large(3 * BODY_PIECE_BYTES + 17, '\0');
  // Varied bytes, zeros among them, so code that treats the body as a C string would cut it short
  // and miss the digest.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  const HttpAnswer pieces =
      post_body(service, form_body({{"pad", std::nullopt, ""}, {"file", "big.raw", large}}), form_type());
  ASSERT_EQ(pieces.status, 200) << pieces.body;
  EXPECT_EQ(test::json_body_of(pieces)["upload_id"], sha256_hex(large));
  EXPECT_EQ(test::slurp(test::json_body_of(pieces)["path"].get<std::string>()), large);
  // Asked once after all the uploads: a finished upload must leave no staging name behind either.
  EXPECT_TRUE(test::names_like(uploads_of(service), ".upload.", "").empty());
}

TEST(MediaIntakeRoutes, RefusalsAnswerTheirCodeAndLeaveNoStagingFile) {
  PackagedAppOnLoopback service("intake-refusals");
  struct Case {
    std::string label;
    std::string body;
    std::string content_type;
    int status;
    std::string code;
  };
  // Built by hand and not by form_body, since the parts are identical; each is a tiny field, so
  // the count and not the size is what gets refused.
  std::string thousand_parts;
  for (int i = 0; i < 1000; ++i) {
    thousand_parts += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  }
  thousand_parts += "--" + std::string(BOUNDARY) + "--\r\n";
  // The three file names fail for different reasons: empty, holding a control byte, and leaving
  // nothing once the slashes are cut away. The form without a file field is a request-shape
  // failure and has another code.
  const std::vector<Case> cases = {
      {"an empty file name", form_body({{"file", "", "bytes"}}), form_type(), 422, "invalid_filename"},
      {"a name with a control character", form_body({{"file", "a\x01.png", "bytes"}}), form_type(), 422,
       "invalid_filename"},
      {"a name of slashes only", form_body({{"file", "///", "bytes"}}), form_type(), 422, "invalid_filename"},
      {"an empty file", form_body({{"file", "empty.png", ""}}), form_type(), 422, "empty_upload"},
      {"no file field", form_body({{"file", std::nullopt, "text only"}}), form_type(), 422, "invalid_request"},
      {"1,000 parts", thousand_parts, form_type(), 413, "form_too_large"},
  };
  for (const auto& c : cases) {
    // Names the case in whatever fails below, since the loop shares its checks.
    SCOPED_TRACE(c.label);
    const HttpAnswer answer = post_body(service, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(test::json_body_of(answer).value("code", ""), c.code) << answer.body;
    // Checked inside the loop, so a staging file left behind is blamed on the case that left it.
    EXPECT_TRUE(test::names_like(uploads_of(service), ".upload.", "").empty());
  }
}

// A body that is no well-framed form is the service's request-shape failure,
// in its usual body, on every route that reads a form (dictation excepted:
// it refuses before reading anything on this computer).
TEST(MediaIntakeRoutes, EveryFormRouteAnswersABrokenFormAsARequestShapeFailure) {
  PackagedAppOnLoopback service("intake-form-shapes");
  const std::string form = form_body({{"file", "a.kiv", "x"}});
  struct Shape {
    std::string label;
    std::string body;
    std::string content_type;
    std::string detail;
  };
  const std::vector<Shape> shapes = {
      {"multipart without a boundary", form, "multipart/form-data", "The multipart body has no valid boundary"},
      {"an empty boundary", form, "multipart/form-data; boundary=", "The multipart body has no valid boundary"},
      {"a plain text body", "just text", "text/plain", "The request must be multipart/form-data"},
      {"a body that breaks off", form.substr(0, 90), form_type(), "The multipart body is malformed"},
  };
  for (const std::string path : {"/api/uploads", "/api/bug-report", "/api/replay/recording/mov",
                                 "/api/portable/workflow/import", "/api/portable/library/import", "/api/transcribe"}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(path + ": " + shape.label);
      const HttpAnswer answer = post_body(service, shape.body, shape.content_type, path);
      const core::Json body = test::json_body_of(answer);
      // No speech runtime is installed here, so this route gives the same 409 for all four shapes
      // without looking at the form. A runtime left installed by another test would change that.
      if (path == "/api/transcribe") {
        EXPECT_EQ(answer.status, 409) << answer.body;
        EXPECT_EQ(body.value("code", ""), "local_transcription_unavailable");
        continue;
      }
      EXPECT_EQ(answer.status, 422) << answer.body;
      EXPECT_EQ(body.value("code", ""), "invalid_request");
      EXPECT_EQ(body.value("detail", ""), shape.detail);
      // The usual error body carries these two fields, so their presence shows that the failure
      // took the common path and was not written by the route alone.
      EXPECT_TRUE(body.contains("request_id") && body.contains("version")) << answer.body;
    }
  }
  EXPECT_TRUE(test::names_like(uploads_of(service), ".upload.", "").empty());
}

// Sends `request` on a fresh connection, reads the answer and then waits for
// the server to close: the bytes received, and whether the close came.
struct Exchanged {
  std::string bytes;
  // Stays false when the connection cannot be made or the deadline passes, so a caller that
  // expects a close fails in both cases.
  bool closed = false;
};

Exchanged send_and_wait_for_close(int port, std::string_view request) {
  Exchanged result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The descriptor is open when only connect failed, and must still be released.
    if (fd >= 0) ::close(fd);
    return result;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // The server may refuse and stop reading before the request is out. That is no failure here:
    // sending ends and the answer is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Counted from the end of sending, so a slow upload does not eat into the time for the answer.
  const auto deadline = std::chrono::steady_clock::now() + SETTLE_TIMEOUT;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    // Wakes at least once a second so that the loop can look at the deadline even when nothing
    // arrives.
    if (::poll(&waiting, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value a broken connection; both count as closed, and
    // the bytes received before are kept.
    if (n <= 0) {
      result.closed = true;
      break;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

TEST(MediaIntakeRoutes, ARefusedBodyIsAnsweredThenItsConnectionCloses) {
  PackagedAppOnLoopback service("intake-close");
  // The length is passed as text and need not match what is sent, which lets the test declare
  // gigabytes and send none.
  const auto head = [&](std::string_view length) {
    return "POST /api/uploads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) +
           "\r\nCookie: " + service.cookie + "\r\nOrigin: " + service.origin() + "\r\nContent-Type: " + form_type() +
           "\r\nContent-Length: " + std::string(length) + "\r\n\r\n";
  };
  // Declared past the upload cap and its framing room (2,000,000,000 +
  // 65,536), and 8 GiB + 64 KiB: refused before a byte is read. A request
  // following on the same connection is never answered.
  for (const std::string_view length : {"2000065537", "8590000128", "8590000129"}) {
    SCOPED_TRACE(length);
    // The GET stands where the body would be. A server that kept the connection would have to take
    // it for body or for a new request; one answer and a close rule out the second.
    const Exchanged exchanged =
        send_and_wait_for_close(service.port, head(length) + "GET /api/health HTTP/1.1\r\n\r\n");
    const RawResponse answer = RawResponse::parse(exchanged.bytes);
    EXPECT_EQ(answer.status, 413) << exchanged.bytes;
    EXPECT_EQ(answer.answers, 1u) << exchanged.bytes;
    EXPECT_TRUE(exchanged.closed);
  }
  // A body refused in the middle (its parts past the cap), while the client
  // is still sending: the answer arrives whole, then the close.
  std::string parts;
  // A part is 69 bytes long, so 20,000 of them make 1,380,000 bytes. The refusal test is turned
  // down at 1,000 parts, about 69,000 bytes, so most of the body is still on its way when the
  // limit is met.
  for (int i = 0; i < 20000; ++i) {
    parts += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  }
  const Exchanged refused = send_and_wait_for_close(service.port, head(std::to_string(parts.size())) + parts);
  EXPECT_EQ(RawResponse::parse(refused.bytes).status, 413) << refused.bytes.substr(0, 300);
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(test::names_like(uploads_of(service), ".upload.", "").empty());
}

TEST(MediaIntakeRoutes, ChunkedUploadsStreamAcrossPiecesAndStopAtTheCap) {
  PackagedAppOnLoopback service("intake-chunked");
  // Cuts a body into chunks with their hexadecimal lengths and ends with the empty chunk. "abcde"
  // in chunks of 2 goes out as 2, ab, 2, cd, 1, e, 0, each on a line of its own, and an empty
  // line.
  const auto chunked = [](const std::string& body, std::size_t chunk) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const std::size_t size = std::min(chunk, body.size() - at);
      char length[32];
      // The chunk length is hexadecimal by the HTTP format: 4093 is written ffd.
      std::snprintf(length, sizeof length, "%zx\r\n", size);
      out += length + body.substr(at, size) + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  // No Content-Length, so the service cannot refuse on the header alone and must count as it
  // reads. Connection: close makes it close after a success too; otherwise the helper would wait
  // out its deadline.
  const auto head = [&] {
    return "POST /api/uploads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) +
           "\r\nCookie: " + service.cookie + "\r\nOrigin: " + service.origin() + "\r\nContent-Type: " + form_type() +
           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  };
  std::string file(BODY_PIECE_BYTES + BODY_PIECE_BYTES / 2, '\0');
  // The pattern repeats after 251 bytes, which divides neither the chunk size nor the piece size,
  // so a lost or swapped chunk shifts it and changes the digest.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i % 251);
  // Odd chunk sizes put chunk edges, piece edges and the delimiter apart.
  const Exchanged sent =
      send_and_wait_for_close(service.port, head() + chunked(form_body({{"file", "chunks.bin", file}}), 4093));
  const RawResponse answer = RawResponse::parse(sent.bytes);
  ASSERT_EQ(answer.status, 200) << sent.bytes.substr(0, 400);
  EXPECT_EQ(core::parse_json(answer.body)["upload_id"], sha256_hex(file));

  // A chunk that would pass the body cap (the upload cap and its framing
  // room) is refused before its bytes are read.
  const Exchanged refused = send_and_wait_for_close(service.port, head() + "773594000\r\n");
  EXPECT_EQ(RawResponse::parse(refused.bytes).status, 413) << refused.bytes;
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(test::names_like(uploads_of(service), ".upload.", "").empty());
}

// A service on its own router with a small upload cap, for the cap's edge.
struct SmallCapService {
  // Makes the folders and hands over to the constructor below. Tests that must prepare or restrict
  // the folders first create the paths themselves and use that one.
  SmallCapService(const fs::path& root, std::int64_t cap) : SmallCapService(storage::TessaryPaths::create(root), cap) {}
  SmallCapService(storage::TessaryPaths paths, std::int64_t cap) {
    auto application = std::make_unique<Application>();
    // The only layer added, so requests to this service carry no cookie or origin, and errors
    // still become answers.
    application->add_layer(exception_layer());
    register_media_intake_routes(application->router(), slot, {.max_upload_bytes = cap});
    state = std::make_shared<AppState>();
    // Reads paths.config, so it has to come before the paths are moved into the state.
    state->config_store = std::make_shared<settings::ConfigStore>(paths.config);
    state->native_desktop = windowless_native_desktop();
    state->http_client = std::make_shared<const net::HttpClient>(net::Endpoints::compiled_in());
    state->paths = std::move(paths);
    // The routes were registered with the still empty slot; the state goes in before the service
    // starts, so the first request finds it.
    slot.publish(state);
    service.emplace(std::move(application));
  }
  // Declared before the service and therefore destroyed after it: members go in reverse order, so
  // the slot and the state outlast the running server.
  RouteServicesSlot slot;
  std::shared_ptr<AppState> state;
  std::optional<test::ServiceUnderTest> service;
};

TEST(MediaIntakeRoutes, TheUploadCapHoldsAtItsLimitAndOnePast) {
  test::TempDir dir("intake-cap");
  // Set five bytes past a piece edge, so the limit falls inside a piece and cannot be met by
  // counting whole pieces.
  SmallCapService small(dir.path() / "data", 3 * static_cast<std::int64_t>(BODY_PIECE_BYTES) + 5);
  auto client = test::loopback_client(small.service->port());
  for (const std::int64_t extra : {0, 1}) {
    // Zero extra bytes make a file of exactly the cap, one extra the first size refused. The form
    // around the file is longer than the cap in both cases, so the cap must be measured on the
    // file alone.
    const std::string bytes(3 * BODY_PIECE_BYTES + 5 + static_cast<std::size_t>(extra), 'c');
    const HttpAnswer answer =
        test::answer_of(client.Post("/api/uploads", form_body({{"file", "cap.bin", bytes}}), form_type()));
    SCOPED_TRACE(extra);
    if (extra == 0) {
      EXPECT_EQ(answer.status, 200) << answer.body;
    } else {
      EXPECT_EQ(answer.status, 413) << answer.body;
      // The code tells the file's cap apart from the form's other 413, form_too_large.
      EXPECT_NE(answer.body.find("upload_too_large"), std::string::npos) << answer.body;
    }
  }
  // The file one byte too long had nearly all been staged when it was refused, so this is where a
  // forgotten removal would show.
  EXPECT_TRUE(test::names_like(small.state->paths->uploads, ".upload.", "").empty());
}

TEST(MediaIntakeRoutes, AClientLeavingMidUploadLeavesNoStagingFile) {
  PackagedAppOnLoopback service("intake-departed");
  // Eight pieces, of which half are sent: enough for the staging file to exist, and far from the
  // end the service waits for.
  const std::string body = form_body({{"file", "gone.bin", std::string(8 * BODY_PIECE_BYTES, 'g')}});
  const std::string head = "POST /api/uploads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) +
                           "\r\nCookie: " + service.cookie + "\r\nOrigin: " + service.origin() +
                           "\r\nContent-Type: " + form_type() + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(service.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string half = head + body.substr(0, body.size() / 2);
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  // The staging file appears while the body arrives, then the client goes.
  const fs::path uploads = uploads_of(service);
  // One deadline for both waits: the time spent until the staging file appears is taken from the
  // time left for it to vanish.
  const auto until = std::chrono::steady_clock::now() + SETTLE_TIMEOUT;
  while (test::names_like(uploads, ".upload.", "").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without this the last check could pass because nothing had been staged at all. It does not end
  // the test, so the socket is still closed below.
  EXPECT_FALSE(test::names_like(uploads, ".upload.", "").empty());
  ::close(fd);
  // Polled, because the service notices the closed socket and cleans up on a thread of its own,
  // some time after close returns.
  while (!test::names_like(uploads, ".upload.", "").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(test::names_like(uploads, ".upload.", "").empty());
}

TEST(MediaIntakeRoutes, AnUploadsFolderThatRefusesWritesAnswersAndLeavesNothing) {
  test::TempDir dir("intake-refusing");
  const fs::path root = dir.path() / "data";
  // The profile is the unprivileged user's, but for its uploads folder,
  // which stays root's: the service cannot write there.
  const storage::TessaryPaths paths = storage::TessaryPaths::create(root);
  const fs::path uploads = paths.uploads;
  fs::create_directories(uploads);
  // Others get search permission only: the unprivileged user can pass through the test's folder to
  // the profile but cannot list it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The iterator visits what is inside root but not root itself, which is why root changes hands
  // separately below. lchown changes a link itself and not what it points to.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  // Has to follow the loop, which gave this folder away with all the others. The mode set next
  // leaves everyone but the owner reading and searching only.
  ASSERT_EQ(::chown(uploads.c_str(), 0, 0), 0);
  fs::permissions(uploads, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  // The lambda reports by throwing and not by an EXPECT; the outcome carries the message out, and
  // it is judged after the call.
  const test::Outcome outcome = test::outcome_as_unprivileged([&] {
    // 1 MiB is far more than the five bytes sent, so the cap cannot be the cause of the refusal.
    SmallCapService small(paths, 1 << 20);
    auto client = test::loopback_client(small.service->port());
    const HttpAnswer answer =
        test::answer_of(client.Post("/api/uploads", form_body({{"file", "a.png", "bytes"}}), form_type()));
    if (answer.status != 422 || answer.body.find("upload_failed") == std::string::npos) {
      throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    }
  });
  EXPECT_EQ(outcome.kind, "ok") << outcome.message;
  // The listing needs no write access, so it is done here by the owner; each name found is
  // reported by itself.
  for (const auto& name : test::names_like(uploads, ".upload.", "")) ADD_FAILURE() << "left behind: " << name;
}

TEST(MediaIntakeRoutes, ADiskThatFillsMidUploadAnswersAndLeavesNothing) {
  test::TempDir dir("intake-full");
  const storage::TessaryPaths paths = storage::TessaryPaths::create(dir.path() / "data");
  // The service's files cannot grow past 1 MiB: the staging file's writes
  // fail part way, as on a full disk.
  const test::Outcome outcome = test::outcome_with_file_size_limit(BODY_PIECE_BYTES, [&] {
    SmallCapService small(paths, 1 << 30);
    auto client = test::loopback_client(small.service->port());
    const HttpAnswer answer = test::answer_of(client.Post(
        "/api/uploads", form_body({{"file", "big.bin", std::string(3 * BODY_PIECE_BYTES, 'f')}}), form_type()));
    if (answer.status != 422 || answer.body.find("upload_failed") == std::string::npos) {
      throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    }
  });
  EXPECT_EQ(outcome.kind, "") << outcome.message;
  EXPECT_TRUE(test::names_like(paths.uploads, ".upload.", "").empty());
  // A shortened file must not reach its final name either: the digest of what was written would be
  // the name of something nobody sent.
  EXPECT_TRUE(test::files_ending_with(paths.uploads, ".bin").empty());
}

// The file manager as a test sees it: every folder opened is recorded.
class RecordingDesktop final : public NativeDesktop {
 public:
  // Filled by both a revealed file and an opened folder, in order of arrival, so a test can check
  // the exact sequence.
  std::vector<fs::path> opened;
  bool refuse_reveal = false;

 protected:
  bool available_impl() const override { return true; }
  std::vector<fs::path> run_open_dialog(const OpenDialogRequest&) override { return {}; }
  std::optional<fs::path> run_save_dialog(const SaveDialogRequest&) override { return std::nullopt; }
  void reveal_file(const fs::path& resolved) override {
    // Throws before recording, so a refused reveal leaves no trace in the list.
    if (refuse_reveal) throw RuntimeError("no file manager");
    opened.push_back(resolved);
  }
  void open_folder_impl(const fs::path& resolved) override { opened.push_back(resolved); }
};

HttpAnswer post_json_to(const PackagedAppOnLoopback& service, const std::string& path, const core::Json& body) {
  return service.send({"POST", path, core::to_compact_json(body)});
}

TEST(MediaIntakeRoutes, RevealOpensTheDataOrExportFolderThroughTheFileManager) {
  auto desktop = std::make_shared<RecordingDesktop>();
  PackagedAppOnLoopback service("intake-reveal", [&](AppOptions& options) { options.native_desktop = desktop; });
  // Neither folder exists yet, and both names are new, so the route has to make the whole path
  // before it can open it.
  const fs::path exports = service.dir.path() / "not yet" / "exports";
  // Goes through the live settings, so the route must read the output folder when asked and not
  // when it starts.
  service.app->state().config_store->patch(core::Json{{"default_output_dir", exports.string()}});

  const HttpAnswer library = post_json_to(service, "/api/files/reveal", {{"location", "library"}});
  EXPECT_EQ(library.status, 422);
  EXPECT_EQ(test::json_body_of(library).value("code", ""), "invalid_file_location");
  // The refusal must come before the file manager is touched.
  EXPECT_TRUE(desktop->opened.empty());

  // The location is sent with spaces around it and answered as plain "exports", so it is trimmed
  // before it is compared.
  const HttpAnswer exported = post_json_to(service, "/api/files/reveal", {{"location", " exports "}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(test::json_body_of(exported),
            core::Json({{"revealed", true}, {"location", "exports"}, {"path", fs::canonical(exports).string()}}));
  const HttpAnswer data = post_json_to(service, "/api/files/reveal", {{"location", "tessary_data"}});
  ASSERT_EQ(data.status, 200) << data.body;
  // Exactly two entries in this order: the refused location added nothing, and each accepted one
  // opened its folder once.
  EXPECT_EQ(desktop->opened,
            (std::vector<fs::path>{fs::canonical(exports), fs::canonical(service.app->state().paths->root)}));
}

// A speech runtime that answers at once and remembers what it was given.
class RecordedSpeech final : public models::SpeechRuntime {
 public:
  explicit RecordedSpeech(fs::path models) : models_(std::move(models)) {}
  std::vector<std::pair<fs::path, std::string>> heard;
  fs::path fetch_model(std::string_view, const models::TranscriptionProgress&) override { return models_; }
  core::Json transcribe(const fs::path& audio, const models::SpeechOptions&) override {
    // Keeps the contents as well as the path, because the recording is gone once its request has
    // been answered.
    heard.emplace_back(audio, test::slurp(audio));
    // The spaces around the word are there to be trimmed by the route, which the test checks in
    // the answer.
    return {{"text", " hello "}, {"segments", core::Json::array()}};
  }
  bool release_model() override { return true; }

 private:
  fs::path models_;
};

TEST(MediaIntakeRoutes, DictationIsRefusedUnreadWithoutARuntimeAndStagedByItsSuffix) {
  PackagedAppOnLoopback service("intake-dictation");
  // No runtime on this computer: refused before the body, which is never sent.
  const std::string head = "POST /api/transcribe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) +
                           "\r\nCookie: " + service.cookie + "\r\nOrigin: " + service.origin() +
                           "\r\nContent-Type: " + form_type() + "\r\nContent-Length: 1000000000\r\n\r\n";
  // A thousand million bytes are declared and none sent. A route that read its body first would
  // still be waiting, so the 409 shows that it looked for the runtime first.
  const Exchanged refused = send_and_wait_for_close(service.port, head);
  const RawResponse answer = RawResponse::parse(refused.bytes);
  EXPECT_EQ(answer.status, 409) << refused.bytes;
  EXPECT_NE(answer.body.find("local_transcription_unavailable"), std::string::npos) << answer.body;

  auto speech = std::make_shared<RecordedSpeech>(service.dir.path());
  // Installed beside the running service and not through its options, so the route must look the
  // runtime up for each request.
  models::install_speech_runtime(speech);
  const auto post = [&](const std::string& name, const std::string& bytes, const std::string& type) {
    // Written out here because form_body has no place for a part's Content-Type, on which this
    // route decides.
    std::string body = "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--" + std::string(BOUNDARY) +
                       "--\r\n";
    return post_body(service, body, form_type(), "/api/transcribe");
  };
  const HttpAnswer flac = post("memo.flac", "sound", "audio/flac");
  EXPECT_EQ(flac.status, 200) << flac.body;
  EXPECT_EQ(test::json_body_of(flac).value("text", ""), "hello");
  EXPECT_TRUE(test::json_body_of(flac).contains("request_seconds"));
  // The type says nothing about sound, so the recording is accepted on its name, whose suffix is
  // in capitals.
  const HttpAnswer ogg = post("take.OGG", "ogg sound", "application/octet-stream");
  EXPECT_EQ(ogg.status, 200) << ogg.body;
  struct Refused {
    std::string name, bytes, type;
    int status;
    std::string code;
  };
  // The first case has a sound type but no bytes, the second bytes but a text type, so each
  // refusal has one cause.
  for (const auto& c : std::vector<Refused>{{"a.webm", "", "audio/webm", 422, "empty_audio"},
                                            {"a.webm", "text", "text/plain", 415, "unsupported_audio"}}) {
    const HttpAnswer refusal = post(c.name, c.bytes, c.type);
    EXPECT_EQ(refusal.status, c.status) << refusal.body;
    EXPECT_EQ(test::json_body_of(refusal).value("code", ""), c.code);
  }
  // Comes before the first ASSERT, which would leave the function on a failure and keep the
  // runtime installed for the tests that count on having none.
  models::install_speech_runtime(nullptr);
  // Two recordings for four requests: the refused ones never reached the runtime.
  ASSERT_EQ(speech->heard.size(), 2u);
  EXPECT_EQ(speech->heard[0].first.extension(), ".webm");
  EXPECT_EQ(speech->heard[0].second, "sound");
  // take.OGG was staged with its suffix in lower case.
  EXPECT_EQ(speech->heard[1].first.extension(), ".ogg");
  EXPECT_FALSE(fs::exists(speech->heard[0].first)) << "the recording is removed with its request";
}

std::string command_output(const std::string& command) {
  std::string output;
  // A command that cannot be started gives the same empty text as one that prints nothing; the
  // caller treats both alike.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
  }
  return output;
}

// The streams ffprobe finds in `movie`.
core::Json probe_streams(const fs::path& movie) {
  const std::string text =
      command_output("ffprobe -v error -show_streams -of json '" + movie.string() + "' 2>/dev/null");
  // Null when ffprobe printed nothing, so callers check the shape or size before they trust an
  // index.
  return text.empty() ? core::Json() : core::parse_json(text)["streams"];
}

TEST(MediaIntakeRoutes, ReplayRecordingsBecomeMoviesAndAPlaylistReadsNothing) {
  PackagedAppOnLoopback service("intake-replay");
  const fs::path fixtures = service.dir.path() / "fixtures";
  fs::create_directories(fixtures);
  const fs::path webm = fixtures / "screen.webm";
  const fs::path mp4 = fixtures / "screen.mp4";
  // One second at ten frames, without sound. The recordings are made on the spot, so ffmpeg must
  // be on the path, and an ASSERT ends the test if it is not.
  ASSERT_EQ(
      std::system(
          ("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libvpx '" + webm.string() + "'").c_str()),
      0);
  // The second recording has H.264 picture and AAC sound, codecs a QuickTime movie can hold as
  // they are.
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine -t 1 "
                         "-c:v libx264 -pix_fmt yuv420p -c:a aac '" +
                         mp4.string() + "'")
                            .c_str()),
            0);
  const auto convert = [&](const std::string& name, const std::string& bytes, std::optional<std::string> quality) {
    std::vector<FormPart> parts = {{"file", name, bytes}};
    // The field is sent only when a quality is given, so a caller can also leave it out
    // altogether.
    if (quality) parts.push_back({"quality", std::nullopt, *quality});
    return post_body(service, form_body(parts), form_type(), "/api/replay/recording/mov");
  };
  const auto movie_of = [&](const HttpAnswer& answer, const std::string& name) {
    const fs::path movie = fixtures / name;
    // ffprobe reads files, so the answer is written out first; the name is only a label in the
    // fixtures folder.
    test::spit(movie, answer.body);
    // Fast start: the index comes before the media data.
    const auto moov = answer.body.find("moov");
    const auto mdat = answer.body.find("mdat");
    // A player can start before the whole movie is there only if the index leads. The first
    // occurrence of each box name in the raw bytes is compared.
    EXPECT_TRUE(moov != std::string::npos && mdat != std::string::npos && moov < mdat) << name;
    return probe_streams(movie);
  };

  // "Standard" with a capital is not "standard": it gives the ProRes master just as "high" does,
  // while the lower-case word further down gives H.264.
  for (const char* quality : {"high", "Standard"}) {
    SCOPED_TRACE(quality);
    const HttpAnswer master = convert("replay.webm", test::slurp(webm), quality);
    ASSERT_EQ(master.status, 200) << master.body.substr(0, 300);
    EXPECT_EQ(master.header("Content-Type"), "video/quicktime");
    EXPECT_EQ(master.header("Cache-Control"), "no-store");
    EXPECT_NE(master.header("Content-Disposition").find("Kiv Replay.mov"), std::string::npos);
    const core::Json streams = movie_of(master, "master.mov");
    ASSERT_TRUE(streams.is_array() && !streams.empty());
    EXPECT_EQ(streams[0]["codec_name"], "prores");
    EXPECT_EQ(streams[0]["profile"], "HQ");
    EXPECT_EQ(streams[0]["pix_fmt"], "yuv422p10le");
  }
  // A capital suffix on the name, and a source whose streams already fit. Both streams must
  // arrive, so the sound is not lost on the way.
  const HttpAnswer copied = convert("clip.MP4", test::slurp(mp4), "standard");
  ASSERT_EQ(copied.status, 200) << copied.body.substr(0, 300);
  const core::Json copied_streams = movie_of(copied, "copied.mov");
  ASSERT_EQ(copied_streams.size(), 2u);
  EXPECT_EQ(copied_streams[0]["codec_name"], "h264");
  EXPECT_EQ(copied_streams[1]["codec_name"], "aac");
  // The WebM holds VP8, so for the same quality the picture has to be encoded to reach H.264.
  const HttpAnswer encoded = convert("replay.webm", test::slurp(webm), "standard");
  ASSERT_EQ(encoded.status, 200) << encoded.body.substr(0, 300);
  EXPECT_EQ(movie_of(encoded, "encoded.mov")[0]["codec_name"], "h264");

  // A playlist sent as a recording names another local movie: nothing of it
  // is read, the conversion fails.
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile:" + mp4.string() +
                               "\n#EXTINF:1.0,\n" + mp4.string() + "\n#EXT-X-ENDLIST\n";
  // Tried under both suffixes, since the name may steer how the recording is opened.
  for (const char* name : {"replay.webm", "replay.mp4"}) {
    const HttpAnswer refused = convert(name, playlist, "standard");
    EXPECT_EQ(refused.status, 422) << name;
    EXPECT_EQ(test::json_body_of(refused).value("code", ""), "replay_recording_conversion_failed") << name;
  }
  const HttpAnswer empty = convert("replay.webm", "", std::nullopt);
  EXPECT_EQ(test::json_body_of(empty).value("code", ""), "empty_recording");
  // Asked last, after successes, failed conversions and an empty recording, so it covers the
  // working files of them all.
  EXPECT_TRUE(test::names_like(service.app->state().paths->work, ".replay-recording.", "").empty());
}

TEST(MediaIntakeRoutes, WeavePastesAreRefusedWholeBeforeAnythingIsFetched) {
  PackagedAppOnLoopback service("intake-weave");
  core::Json many = core::Json::array();
  for (int i = 0; i < 21; ++i) {
    // The addresses lead to a local port where nothing useful answers; the paste is to be refused
    // before one of them is tried.
    many.push_back({{"source_id", std::to_string(i)}, {"url", "https://127.0.0.1:1/" + std::to_string(i) + ".png"}});
  }
  struct Case {
    const char* label;
    core::Json body;
    std::string code;
  };
  // The first two share a code because neither holds a list of items. A list with a bare number in
  // it passes that test and fails as a badly shaped request.
  for (const auto& c : std::vector<Case>{{"items an object", {{"items", {{"a", 1}}}}, "invalid_weave_media"},
                                         {"no items", core::Json::object(), "invalid_weave_media"},
                                         {"21 items", {{"items", many}}, "too_many_items"},
                                         {"an item not an object", {{"items", {1}}}, "invalid_request"}}) {
    SCOPED_TRACE(c.label);
    const HttpAnswer answer = post_json_to(service, "/api/import/weave-media", c.body);
    EXPECT_EQ(answer.status, 422) << answer.body;
    EXPECT_EQ(test::json_body_of(answer).value("code", ""), c.code) << answer.body;
  }
}

// A one-pixel grey PNG of exactly `size` bytes: a private padding chunk
// makes up the rest.
std::string png_of_size(std::size_t size) {
  // The explicit length matters for the data below, which holds zero bytes: without it the string
  // would end at the first of them.
  const std::string header("\x89PNG\r\n\x1a\n", 8);
  const std::string ihdr = test::png_chunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13));
  const std::string idat = test::png_chunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10));
  const std::string end = test::png_chunk("IEND", "");
  // A chunk costs 12 bytes for length, type and checksum. The signature is 8, IHDR 25, IDAT 22 and
  // IEND 12; with 12 for the padding chunk that is 79. A size of 400 thus gets 321 padding bytes,
  // and a size below 79 would wrap around, so callers must ask for at least that.
  const std::size_t fixed = header.size() + ihdr.size() + idat.size() + end.size() + 12;
  return header + ihdr + idat + test::png_chunk("prVt", std::string(size - fixed, 'p')) + end;
}

// A paste through the route end to end: the service's own client fetches
// over HTTPS from a fake standing in for the Weave media host (a throw-away
// authority, the real host name mapped to loopback), publishes each image
// and its name in the uploads store and answers every item, in order.
TEST(MediaIntakeRoutes, WeavePastesAreFetchedOverHttpsAndPublishedAsUploads) {
  test::TempDir certificates("intake-weave-ca");
  const test::TestAuthority authority(certificates.path());
  test::TlsFake fake(authority);
  // The two pictures show the same pixel and differ in padding only, which is enough to give them
  // different digests and sizes.
  const std::string wide = png_of_size(400);
  const std::string narrow = png_of_size(300);
  const auto serve = [&fake](const std::string& path, std::string bytes, std::string type) {
    fake.server().Get(
        path, [bytes = std::move(bytes), type = std::move(type)](const httplib::Request&, httplib::Response& response) {
          response.set_content(bytes, type);
        });
  };
  serve("/w/wide.png", wide, "image/png");
  // Capitals and a parameter in the media type must not keep a PNG from being taken for one.
  serve("/w/narrow.png", narrow, "IMAGE/PNG; charset=binary");
  serve("/w/page.html", "<html></html>", "text/html");
  // The endpoints are the one change to the service: its own client, host rules and certificate
  // checks stay in play.
  PackagedAppOnLoopback service("intake-weave-https",
                                [&](AppOptions& options) { options.endpoints = fake.endpoints(); });
  const std::string origin = net::Origins{}.weave_media;
  // One item for each way through: a name with folders in it, an id with spaces and no name, a
  // page that calls itself a PNG, a path the fake does not serve, and a host that is not Weave's.
  const core::Json paste = {
      {"items",
       {{{"source_id", "n1"}, {"url", origin + "/w/wide.png"}, {"name", "Holiday/../beach.final.png"}},
        {{"source_id", " n2 "}, {"url", origin + "/w/narrow.png"}},
        {{"source_id", "n3"}, {"url", origin + "/w/page.html"}, {"name", "page.png"}},
        {{"source_id", "n4"}, {"url", origin + "/w/missing.png"}},
        {{"source_id", "n5"}, {"url", "https://elsewhere.test/w/wide.png"}}}}};

  core::Json first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const HttpAnswer answer = post_json_to(service, "/api/import/weave-media", paste);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const core::Json body = test::json_body_of(answer);
    // Two of five are imported while the answer is still 200: a failing item does not undo the
    // others.
    ASSERT_EQ(body["imported"].size(), 2u) << answer.body;
    const struct {
      const char* source_id;
      const std::string& bytes;
      const char* name;
    } published[] = {{"n1", wide, "beach.final.png"}, {"n2", narrow, "Weave image.png"}};
    for (std::size_t i = 0; i < 2; ++i) {
      const core::Json& item = body["imported"][i];
      const fs::path path = item.value("path", "");
      // Compared as a whole object, so an extra or missing field fails too. The path is taken from
      // the item itself and checked separately below.
      EXPECT_EQ(item, core::Json({{"source_id", published[i].source_id},
                                  {"path", path.string()},
                                  {"name", published[i].name},
                                  {"size_bytes", published[i].bytes.size()},
                                  {"width", 1},
                                  {"height", 1},
                                  {"source_kind", "imported"}}));
      EXPECT_EQ(path.filename(), sha256_hex(published[i].bytes) + ".png");
      // rfind from position 0 asks whether the path starts with the folder. The slash keeps a
      // neighbour whose name merely begins the same from matching, and both sides are canonical,
      // so links cannot mislead the check.
      EXPECT_EQ(fs::canonical(path).string().rfind(fs::canonical(uploads_of(service)).string() + "/", 0), 0u);
      EXPECT_EQ(test::slurp(path), published[i].bytes);
      // The display name lives in a JSON file beside the picture, because the picture itself is
      // named by its digest.
      EXPECT_EQ(core::parse_json(test::slurp(fs::path(path).replace_extension(".json"))),
                core::Json({{"original_filename", published[i].name}}));
    }
    EXPECT_EQ(body["failed"], core::Json::parse(R"([
        {"source_id": "n3", "code": "not_an_image", "message": "The Weave media response was not an image."},
        {"source_id": "n4", "code": "download_failed", "message": "The Weave image could not be downloaded securely."},
        {"source_id": "n5", "code": "unapproved_host",
         "message": "Only reviewed HTTPS media.weave.ai images can be imported from Weave."}])"));
    // The same paste again answers the same records: write-once storage.
    if (round == 0) first = body;
    EXPECT_EQ(body, first);
  }
  // Only the Weave host was asked, four times a round; besides the store's
  // lock files it holds the two images and their names, nothing half-written.
  const auto requests = fake.recorder.requests();
  // Four items on the approved host, asked in each of two rounds, make eight. The fifth item's
  // host was turned down without a request, and the second round fetched again although the
  // pictures were stored.
  EXPECT_EQ(requests.size(), 8u);
  for (const auto& request : requests) EXPECT_EQ(request.host, "media.weave.ai") << request.path;
  std::vector<std::string> stored;
  for (const auto& entry : fs::recursive_directory_iterator(uploads_of(service))) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.ends_with(".lock")) stored.push_back(name);
  }
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> expected = {sha256_hex(wide) + ".png", sha256_hex(wide) + ".json",
                                       sha256_hex(narrow) + ".png", sha256_hex(narrow) + ".json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
}

TEST(MediaIntakeRoutes, FeedbackReportsCountScreenshotsOnTheirHeadersAndLandOnTheDesktop) {
  test::TempDir home("intake-report-home");
  fs::create_directories(home.path() / ".config");
  // The usual place where a Linux desktop records its folders. The folder has another name than
  // Desktop, so a path put together from a fixed word would be found out.
  test::spit(home.path() / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  test::ScopedEnvironment environment;
  // Both variables are set before the service is made, so that its search for the desktop meets
  // the test's home and not the real one.
  environment.set("HOME", home.path().string());
  environment.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
  auto desktop = std::make_shared<RecordingDesktop>();
  PackagedAppOnLoopback service("intake-report", [&](AppOptions& options) { options.native_desktop = desktop; });

  // Sends a description and count screenshots of exactly bytes bytes each, all with the same
  // declared type. The bytes are a real PNG in each case, so a refusal for the type rests on the
  // declaration.
  const auto report = [&](std::size_t count, std::size_t bytes, const std::string& type) {
    std::string body = "--" + std::string(BOUNDARY) +
                       "\r\nContent-Disposition: form-data; name=\"bug_description\"\r\n\r\nIt broke\r\n";
    for (std::size_t i = 0; i < count; ++i) {
      body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"screenshots\"; filename=\"s" +
              std::to_string(i) + ".png\"\r\nContent-Type: " + type + "\r\n\r\n" + png_of_size(bytes) + "\r\n";
    }
    body += "--" + std::string(BOUNDARY) + "--\r\n";
    return post_body(service, body, form_type(), "/api/bug-report");
  };
  struct Refused {
    const char* label;
    std::size_t count, bytes;
    std::string type;
    int status;
    std::string code;
  };
  // 15 MB here is 15 x 1024 x 1024 = 15,728,640 bytes, so the second case is one too many. Each
  // case breaks one rule and keeps the others.
  for (const auto& c : std::vector<Refused>{
           {"5 screenshots", 5, 100, "image/png", 422, "too_many_screenshots"},
           {"one byte past 15 MB", 1, 15'728'641, "image/png", 413, "screenshot_too_large"},
           {"a text attachment", 1, 100, "text/plain", 415, "unsupported_screenshot"},
       }) {
    SCOPED_TRACE(c.label);
    const HttpAnswer refused = report(c.count, c.bytes, c.type);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_EQ(test::json_body_of(refused).value("code", ""), c.code);
  }
  // The refusals come first in this test for this check: an accepted report creates the folder,
  // and after that its absence would prove nothing.
  EXPECT_FALSE(fs::exists(home.path() / "Schreibtisch"));

  // Four screenshots of exactly the largest size: both limits are met at once and must still be
  // allowed.
  const HttpAnswer written = report(4, 15'728'640, "image/png");
  ASSERT_EQ(written.status, 200) << written.body;
  const fs::path archive = test::json_body_of(written)["archive"].get<std::string>();
  EXPECT_EQ(archive.parent_path(), home.path() / "Schreibtisch");
  // Readable and writable by the owner and nobody else, since a report holds screenshots.
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A ZIP archive starts with these two letters.
  EXPECT_TRUE(test::slurp(archive).starts_with("PK"));
  EXPECT_EQ(test::json_body_of(written)["revealed"], true);
  // One entry, the archive itself: the refused reports revealed nothing.
  EXPECT_EQ(desktop->opened, std::vector<fs::path>{archive});

  desktop->refuse_reveal = true;
  const HttpAnswer unrevealed = report(1, 200, "image/png");
  ASSERT_EQ(unrevealed.status, 200) << unrevealed.body;
  // A file manager that throws is reported in the answer and does not fail the request; the
  // archive is written all the same.
  EXPECT_EQ(test::json_body_of(unrevealed)["revealed"], false);
  EXPECT_TRUE(fs::exists(test::json_body_of(unrevealed)["archive"].get<std::string>()));
}

// Run in a child of its own by the test below: serves the profile named by
// the environment until it is killed, its port written to a file.
TEST(MediaIntakeRoutesChild, ServeUntilKilled) {
  const char* root = std::getenv("KIV_TEST_INTAKE_ROOT");
  // An ordinary run of the whole program also reaches this test and must pass it by, for it would
  // never return.
  if (!root) GTEST_SKIP() << "runs only as the child of the kill test";
  test::AppOnLoopback service("intake-child", [&](AppOptions& options) { options.data_root = fs::path(root); });
  {
    // The inner block closes the stream, and so writes the number out, before the rename below.
    std::ofstream port_file(fs::path(root) / "port.tmp");
    port_file << service.port;
  }
  // A rename puts the file in place at once, so the waiting parent sees either no port file or a
  // complete one.
  fs::rename(fs::path(root) / "port.tmp", fs::path(root) / "port");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(MediaIntakeRoutes, AServiceKilledMidUploadLeavesNothingAfterTheNextStart) {
  test::TempDir dir("intake-kill");
  const fs::path root = dir.path() / "data";
  fs::create_directories(root);
  const std::string filter = "--gtest_filter=MediaIntakeRoutesChild.ServeUntilKilled";
  const std::string variable = "KIV_TEST_INTAKE_ROOT=" + root.string();
  std::vector<std::string> environment_texts{variable};
  // The texts are all collected before a pointer is taken: a growing vector moves its strings, and
  // pointers taken earlier would dangle.
  for (char** entry = environ; *entry; ++entry) environment_texts.emplace_back(*entry);
  std::vector<char*> environment;
  for (auto& text : environment_texts) environment.push_back(text.data());
  // posix_spawn finds the end of both arrays by their null entry.
  environment.push_back(nullptr);
  // The child is this same test program, started again with a filter that leaves one test. A
  // process of its own is needed because SIGKILL takes down everything in it.
  std::string program = fs::read_symlink("/proc/self/exe").string();
  char* arguments[] = {program.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environment.data()), 0);

  // One deadline covers both the child's start and the appearance of its staging files.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(root / "port") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(root / "port"));
  const int port = std::stoi(test::slurp(root / "port"));
  fs::remove(root / "port");

  // Half an upload and half a package import (the child's service runs in
  // development security), each on its own connection.
  const auto send_half = [&](const std::string& path) {
    const std::string body = form_body({{"file", "killed.kiv", std::string(8 * BODY_PIECE_BYTES, 'k')}});
    // No cookie or origin is sent, unlike the requests to the packaged service. The length
    // declares the whole body while half of it follows, so the service stays in the middle of the
    // form.
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: " + form_type() + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body.substr(0, body.size() / 2);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // The open socket goes back to the caller. Closing it here would let the service clean up
    // after a departed client, and there would be nothing left to kill it over.
    return fd;
  };
  const int upload_fd = send_half("/api/uploads");
  const int import_fd = send_half("/api/portable/workflow/import");
  const fs::path uploads = root / "uploads";
  // Worked out from the same root as the child's, so both processes mean the same folder.
  const fs::path work = storage::TessaryPaths::create(root).work;
  const auto staged = [&] {
    return !test::names_like(uploads, ".upload.", "").empty() && !test::names_like(work, ".kiv-import.", "").empty();
  };
  // The kill must fall while both files are there; killed earlier, the child could leave too
  // little for the next start to sweep.
  while (!staged() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(staged());
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure that it is gone before the folders are looked at, and before
  // another service opens the same profile.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(upload_fd);
  ::close(import_fd);
  // The sockets are closed only after the child's death, so it had no chance to react to them.
  EXPECT_TRUE(staged()) << "a killed writer cannot clean up itself";

  // The next start sweeps what the killed writer left, beside serving.
  test::AppOnLoopback next("intake-next", [&](AppOptions& options) { options.data_root = root; });
  const auto swept_by = std::chrono::steady_clock::now() + SETTLE_TIMEOUT;
  // Polled, because the uploads are swept while the new service is already serving; the work
  // folder is checked once, without waiting.
  while (!test::names_like(uploads, ".upload.", "").empty() && std::chrono::steady_clock::now() < swept_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(test::names_like(uploads, ".upload.", "").empty());
  EXPECT_TRUE(test::names_like(work, ".kiv-", "").empty()) << "the work folder is cleared before the service serves";
  // The half upload must not have been published under the fallback suffix by the sweep either.
  for (const auto& name : test::names_like(uploads, "", "")) EXPECT_FALSE(name.ends_with(".bin")) << name;
}

}  // namespace
}  // namespace media_intake_routes_test
}  // namespace tessary::server
