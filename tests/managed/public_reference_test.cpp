// Public reference downloads: refusals through the resolver seam (no
// connection, no file), then headers, redirects, types and sizes against the
// HTTPS fake reached through the connect-to seam.
#include "managed/public_reference.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

namespace fs = std::filesystem;

// The session's connect-to entry is made for this host, and the sent Host header is compared with
// it.
const std::string HOST = "media.example.com";
const std::string REFUSED(DOWNLOAD_REFUSED);

class PublicReference : public testing::Test {
 protected:
  PublicReference() {
    // Each lookup is recorded, so a test can tell a refusal made on the address text from one made
    // after resolution. A host absent from `addresses` gets a public address, while a host entered
    // with an empty list resolves to nothing, which is a separate case.
    session.resolver = [this](const std::string& host) {
      resolved.push_back(host);
      const auto found = addresses.find(host);
      return found == addresses.end() ? std::vector<std::string>{"93.184.216.34"} : found->second;
    };
    // The address rules see the resolver's public answer while the connection goes to the fake on
    // loopback, an address they would refuse. The port can be read here because the members are
    // built before this body runs.
    session.connect_to = net::ConnectTo{.host = HOST, .port = 443, .address = "127.0.0.1", .to_port = fake.port()};
    // A busy machine may take its time; the fakes answer at once otherwise.
    session.timeout = std::chrono::seconds(60);
  }

  ReferenceDownload request(std::int64_t maximum = 1000) {
    return ReferenceDownload{.destination = destination,
                             .accepted_types = {"image/png", "image/jpeg"},
                             .maximum = maximum,
                             .check_cancelled = {}};
  }
  // An exception from the download becomes a pair of error type and message, so a refusal can be
  // compared as a plain value.
  test::Outcome outcome(const std::string& address, const ReferenceDownload& download) {
    return test::outcome_of([&] { download_expanded_reference(address, download, session); });
  }
  // The handler keeps its own copies of `body` and `type` because it runs later, when a request
  // arrives and the arguments of this call may be gone.
  void serve(const std::string& path, const std::string& body, const std::string& type = "image/png") {
    fake.server().Get(
        path, [body, type](const httplib::Request&, httplib::Response& response) { response.set_content(body, type); });
  }
  // `to` goes into the Location header as it stands, so a test can give a whole address or just a
  // path, which the download must resolve against the host it has reached by then.
  void redirect(const std::string& path, const std::string& to) {
    fake.server().Get(path, [to](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", to);
    });
  }

  // The order of these members matters: the destination, the authority, the fake and the session
  // are each built from a member declared above them.
  test::TempDir dir{"public-reference"};
  fs::path destination = dir / "reference";
  test::TestAuthority authority{dir.path()};
  test::TlsFake fake{authority, {HOST, "cdn.example.com", "inner.example.com", "xn--bcher-kva.example"}};
  net::PinnedHttpsSession session{authority.pem_file()};
  std::map<std::string, std::vector<std::string>> addresses;
  std::vector<std::string> resolved;
};

TEST_F(PublicReference, AddressesAndResolutionsAreRefusedBeforeAnyConnection) {
  addresses["loopback.example"] = {"127.0.0.1"};
  addresses["private.example"] = {"10.0.0.5"};
  addresses["linklocal.example"] = {"169.254.1.1"};
  addresses["six.example"] = {"::1"};
  // One public answer does not make up for a private one: a single refused address refuses the
  // whole name.
  addresses["mixed.example"] = {"93.184.216.34", "192.168.1.1"};
  addresses["nothing.example"] = {};
  addresses["nat64.example"] = {"64:ff9b:1::a00:1"};
  struct Case {
    std::string address;
    bool resolves;  // the rules passed and the name was looked up
  };
  const std::string long_path(MAX_REFERENCE_URL_CHARACTERS - std::string("https://" + HOST + "/").size() + 1, 'a');
  // The backslash row matters because parsers disagree on whether the host ends there or
  // `evil.example` after the `@` is the host. `LOCALHOST.` shows that neither capitals nor a final
  // dot get round the name rule.
  const std::vector<Case> cases{
      {"http://" + HOST + "/a.png", false},
      {"https://user:pw@" + HOST + "/a.png", false},
      {"https://" + HOST + "/a.png#part", false},
      {"https://" + HOST + ":8443/a.png", false},
      {"https://localhost/a.png", false},
      {"https://LOCALHOST./a.png", false},
      {"https://printer.local/a.png", false},
      {"https://x.localhost/a.png", false},
      {"https://" + HOST + "\\@evil.example/a.png", false},
      {"https://" + HOST + "/a b.png", false},
      {"https://" + HOST + "/" + long_path, false},
      {"", false},
      {"https://loopback.example/a.png", true},
      {"https://private.example/a.png", true},
      {"https://linklocal.example/a.png", true},
      {"https://six.example/a.png", true},
      {"https://mixed.example/a.png", true},
      {"https://nothing.example/a.png", true},
      {"https://nat64.example/a.png", true},
  };
  for (const Case& c : cases) {
    // The refusals share one message, so the number of lookups is what shows the stage: none for a
    // refusal on the text, one for a refusal on the answer. Without this reset the counts would
    // add up over the rows.
    resolved.clear();
    EXPECT_EQ(outcome(c.address, request()), (test::Outcome{"ValueError", REFUSED})) << c.address;
    EXPECT_EQ(resolved.size(), c.resolves ? 1u : 0u) << c.address;
  }
  EXPECT_EQ(fake.recorder.count(), 0u);
  EXPECT_FALSE(fs::exists(destination));

  // A limit out of range is the caller's mistake and not the address's, so it has its own message.
  // The values are the nearest wrong ones at each end.
  for (const std::int64_t limit : {std::int64_t{0}, MAX_REFERENCE_BYTES + 1}) {
    EXPECT_EQ(outcome("https://" + HOST + "/a.png", request(limit)),
              (test::Outcome{"ValueError", "Invalid remote reference limit."}));
  }
}

TEST_F(PublicReference, ABodyUpToTheLimitIsSavedPrivatelyWithExactlyThreeHeaders) {
  // The body is exactly as long as the default maximum, and the one below is a byte longer. The
  // parameter after the semicolon must not stop the type from matching, and it is dropped from the
  // returned type.
  serve("/exact.png", std::string(1000, 'p'), "image/png; charset=binary");
  serve("/over.png", std::string(1001, 'p'));
  serve("/page.html", "<html>", "text/html");
  serve("/empty.png", "");
  fake.server().Get("/missing.png",
                    [](const httplib::Request&, httplib::Response& response) { response.status = 404; });

  // The path is 8,192 characters with the address: the longest accepted.
  const std::string prefix = "https://" + HOST + "/exact.png?";
  // The prefix has 36 characters, so 8,156 letters fill the address up to the limit. They sit in
  // the query, so the request still reaches the handler for `/exact.png`.
  const std::string longest = prefix + std::string(MAX_REFERENCE_URL_CHARACTERS - prefix.size(), 'q');
  EXPECT_EQ(download_expanded_reference(longest, request(), session), "image/png");
  EXPECT_EQ(test::slurp(destination), std::string(1000, 'p'));
  EXPECT_EQ(test::mode_of(destination), 0600u);
  ASSERT_EQ(fake.recorder.count(), 1u);
  std::vector<std::pair<std::string, std::string>> sent;
  const auto requests = fake.recorder.requests();
  for (const auto& [name, value] : requests[0].headers) {
    // The fake's own notes of the connection are no headers.
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
      sent.emplace_back(name, value);
    }
  }
  std::sort(sent.begin(), sent.end());
  // The types appear in alphabetical order although the request lists PNG first. Comparing the
  // whole list also proves that no other header, such as a user agent, is sent.
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"Accept", "image/jpeg,image/png"}, {"Accept-Encoding", "identity"}, {"Host", HOST}}));
  EXPECT_EQ(resolved, std::vector<std::string>{HOST});

  // An existing destination is never written.
  EXPECT_EQ(outcome("https://" + HOST + "/exact.png", request()), (test::Outcome{"ValueError", REFUSED}));
  EXPECT_EQ(test::slurp(destination), std::string(1000, 'p'));
  // The file has to go first, or the cases below would be refused for the existing destination,
  // with the same message, and prove nothing about their own fault.
  fs::remove(destination);

  for (const char* path : {"/over.png", "/page.html", "/empty.png", "/missing.png"}) {
    EXPECT_EQ(outcome("https://" + HOST + path, request()), (test::Outcome{"ValueError", REFUSED})) << path;
    EXPECT_FALSE(fs::exists(destination)) << path;
  }
}

TEST_F(PublicReference, RedirectsAreCheckedAgainAndAtMostThreeAreFollowed) {
  serve("/final.png", "png bytes");
  // From `/r1` the chain takes three redirects and four requests, the most that is accepted.
  // Starting at `/s1` adds a fourth redirect.
  redirect("/r1", "https://cdn.example.com/r2");
  redirect("/r2", "/r3");
  redirect("/r3", "/final.png");
  redirect("/s1", "/r1");
  redirect("/inner", "https://inner.example.com/final.png");
  addresses["inner.example.com"] = {"172.16.0.9"};

  EXPECT_EQ(download_expanded_reference("https://" + HOST + "/r1", request(), session), "image/png");
  EXPECT_EQ(test::slurp(destination), "png bytes");
  // Every hop is looked up again, even on an unchanged host. The bare paths `/r3` and `/final.png`
  // stay on the CDN host that sent them, hence its three entries.
  EXPECT_EQ(resolved, (std::vector<std::string>{HOST, "cdn.example.com", "cdn.example.com", "cdn.example.com"}));
  const auto requests = fake.recorder.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].host, "cdn.example.com");
  fs::remove(destination);

  const std::size_t before = fake.recorder.count();
  EXPECT_EQ(outcome("https://" + HOST + "/s1", request()), (test::Outcome{"ValueError", REFUSED}));
  // The requests for `/s1`, `/r1`, `/r2` and `/r3` are made, and the fourth redirect is then
  // refused without asking for `/final.png`.
  EXPECT_EQ(fake.recorder.count(), before + 4);
  EXPECT_EQ(outcome("https://" + HOST + "/inner", request()), (test::Outcome{"ValueError", REFUSED}));
  EXPECT_EQ(fake.recorder.count(), before + 5);  // the private host is never reached
  EXPECT_FALSE(fs::exists(destination));

  // An international name travels in its ASCII form.
  resolved.clear();
  EXPECT_EQ(download_expanded_reference("https://bücher.example/final.png", request(), session), "image/png");
  EXPECT_EQ(resolved, std::vector<std::string>{"xn--bcher-kva.example"});
}

TEST_F(PublicReference, AShortBodyOrTheCallersStopLeavesNoFile) {
  test::FaultServer truncated(authority, test::Fault::truncated_body, test::CertificateFlaw::none, {HOST});
  net::PinnedHttpsSession cut{authority.pem_file()};
  cut.resolver = session.resolver;
  // The second session trusts the same authority and uses the same resolver, but its connections
  // go to the port of the server that cuts the body short.
  cut.connect_to = net::ConnectTo{.host = HOST, .port = 443, .address = "127.0.0.1", .to_port = truncated.port()};
  cut.timeout = session.timeout;
  ReferenceDownload download = request(2000);
  EXPECT_EQ(test::outcome_of([&] { download_expanded_reference("https://" + HOST + "/a.png", download, cut); }),
            (test::Outcome{"ValueError", REFUSED}));
  EXPECT_FALSE(fs::exists(destination));

  // The caller's time-out passes through; its other errors are refusals.
  serve("/a.png", std::string(500'000, 'a'));
  // The maximum is twice the body of 500,000 bytes, so the size limit cannot be what ends these
  // downloads.
  download.maximum = 1'000'000;
  for (const bool timeout : {true, false}) {
    std::atomic<int> calls = 0;
    download.check_cancelled = [&calls, timeout] {
      // The first two calls return and the third throws, so the stop comes after the download has
      // begun calling the check.
      if (++calls < 3) return;
      if (timeout) throw TimeoutError("The preparation ran out of time.");
      throw ValueError("stop");
    };
    const test::Outcome stopped = outcome("https://" + HOST + "/a.png", download);
    if (timeout) {
      EXPECT_EQ(stopped, (test::Outcome{"TimeoutError", "The preparation ran out of time."}));
    } else {
      EXPECT_EQ(stopped, (test::Outcome{"ValueError", REFUSED}));
    }
    EXPECT_FALSE(fs::exists(destination));
  }
}

}  // namespace
}  // namespace tessary::managed
