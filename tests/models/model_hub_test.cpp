// Our model hub client against a fake hub on loopback: the cache layout,
// progress, hub failures, files that are not what their pins say, partial
// and interrupted downloads, the pins document and one TLS case.
#include "models/model_hub.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "models/local_model_storage.hpp"
#include "models/model_pins.hpp"
#include "models/model_progress.hpp"
#include "net/http_client.hpp"
#include "support/model_hub_fake.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::models {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A clock that moves 0.1 s each time it is read.
struct HubSteppingClock {
  // Held through a shared pointer so that every closure handed out by clock() advances the same
  // time the fixture reads. That is also why the const clock() can still move it.
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>();
  MonotonicClock clock() const {
    return [now = now] {
      *now += std::chrono::milliseconds(100);
      return *now;
    };
  }
};

// Pairs a report with the fake time at which it arrived, so that a test can measure the gaps
// between reports.
struct HubRecordedReport {
  ModelProgressReport report;
  Clock::time_point at;
};

// Each test gets its own cache root and its own fake hub. Members are destroyed in reverse order,
// so the fake goes before the folder is removed.
class ModelHubFixture : public ::testing::Test {
 protected:
  // Builds a new client on every call over the same folder and fake. Whatever a second call finds
  // cached must therefore have come from disk, not from the memory of an earlier client.
  ModelHub hub(std::function<void()> check_cancelled = {}) {
    return ModelHub({.hub_folder = hub_cache_folder(root_.path()),
                     .client = model_hub_http_client(fake_.endpoints()),
                     .clock = clock_.clock(),
                     .check_cancelled = std::move(check_cancelled)});
  }
  // Returns a sink that captures this, so it must not outlive the fixture. It reads the time
  // directly instead of calling the clock, because a call would add 0.1 s and distort the gaps
  // being measured.
  ModelProgressSink recorder() {
    return [this](const ModelProgressReport& report) {
      // Guards the append in case reports come from another thread. The tests read reports_
      // without the lock, after snapshot() has returned.
      std::lock_guard guard(lock_);
      reports_.push_back({report, *clock_.now});
    };
  }
  fs::path repo(const std::string& id) const { return hub_cache_folder(root_.path()) / repository_folder_name(id); }
  // Lists the temporaries still lying beside the finished blobs, whose names look like
  // .99999999-1-0123456789abcdef.incomplete. An empty list means the download cleaned up after
  // itself.
  std::vector<std::string> leftovers(const std::string& id) const {
    return test::names_like(repo(id) / "blobs", ".", ".incomplete");
  }

  test::TempDir root_;
  test::LoopbackModelHub fake_;
  HubSteppingClock clock_;
  std::mutex lock_;
  std::vector<HubRecordedReport> reports_;
};

// Makes repeatable content without a random source. The offset runs through 251 values before
// repeating: index 1 adds 7, and index 36 adds 252 % 251 = 1. Two seeds such as 'g' and 'h' differ
// at every position, so equal sizes still give different digests.
std::string hub_test_bytes(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

TEST_F(ModelHubFixture, FirstDownloadLaysOutTheCacheAndReportsBytes) {
  // The sizes are 3145728 and 8 bytes, 3145736 together, which is where the 3.1 MB in the
  // announcement below comes from.
  const std::string weights = hub_test_bytes(3 << 20, 'a'), config = "{\"a\": 1}";
  fake_.hub.put("org/model", "model.safetensors", test::FakeModelHub::File{.bytes = weights});
  fake_.hub.put("org/model", "config.json", config);
  const auto pin = test::pin_of("org/model", {{"config.json", config}, {"model.safetensors", weights}});
  const ModelSnapshot snapshot = hub().snapshot(pin, recorder());

  EXPECT_TRUE(snapshot.downloaded);
  EXPECT_EQ(snapshot.verified, (std::set<std::string>{"config.json", "model.safetensors"}));
  const fs::path folder = repo("org/model") / "snapshots" / test::TEST_REVISION;
  EXPECT_EQ(snapshot.folder, folder);
  // The link is relative: two steps up from snapshots/<revision> is the repository folder, which
  // holds blobs. Each blob is named by the SHA-256 of its content.
  EXPECT_EQ(fs::read_symlink(folder / "model.safetensors"), fs::path("../../blobs") / core::sha256_hex(weights));
  EXPECT_EQ(test::slurp(folder / "model.safetensors"), weights);
  EXPECT_EQ(test::slurp(repo("org/model") / "refs" / "main"), test::TEST_REVISION);
  EXPECT_TRUE(leftovers("org/model").empty());
  EXPECT_EQ(fake_.hub.blob_requests.load(), 2);

  // An assertion rather than an expectation, since the lines below index the first two reports.
  // The third is at least one byte report.
  ASSERT_GE(reports_.size(), 3u);
  const auto& first = reports_.front().report;
  // The 0 of 1 here is a placeholder for a bar with no known length, which is why the report is
  // also marked indeterminate.
  EXPECT_EQ(first.completed, 0);
  EXPECT_EQ(first.total, 1);
  EXPECT_EQ(first.message, "Preparing first download for org/model");
  EXPECT_TRUE(first.indeterminate);
  EXPECT_EQ(first.phase, "model_download");
  // Then, before the first byte, the model's name and the bytes to come.
  const auto& announced = reports_[1].report;
  EXPECT_EQ(announced.completed, 0);
  EXPECT_EQ(announced.total, static_cast<std::int64_t>(weights.size() + config.size()));
  EXPECT_EQ(announced.message, "Downloading org/model (3.1 MB)");
  EXPECT_FALSE(announced.indeterminate);
  EXPECT_EQ(announced.phase, "model_download");
  // Byte reports at least 0.2 s apart, but for the one that ends a file.
  std::optional<Clock::time_point> last;
  // Stays true once a report has shown the weights complete, so a later report for the small
  // config file cannot undo it.
  bool weights_whole = false;
  for (std::size_t i = 2; i < reports_.size(); ++i) {
    const auto& [report, at] = reports_[i];
    EXPECT_FALSE(report.indeterminate);
    EXPECT_EQ(report.phase, "model_download");
    EXPECT_LE(report.completed, report.total);
    const bool whole = report.completed == report.total;
    // The first byte report has nothing to be measured against, and one that completes a file may
    // come early. With the stepping clock, 0.2 s is two clock reads.
    if (last && !whole) {
      EXPECT_GE(at - *last, std::chrono::milliseconds(200)) << report.message;
    }
    // Updated after a completing report too, so the next file's unfinished reports must also keep
    // their distance from it.
    last = at;
    if (report.message == "Downloading org/model: model.safetensors") {
      EXPECT_EQ(report.total, static_cast<std::int64_t>(weights.size()));
      weights_whole = weights_whole || whole;
    } else {
      EXPECT_EQ(report.message, "Downloading org/model: config.json");
    }
  }
  EXPECT_TRUE(weights_whole);

  // Cached: no request and no report.
  reports_.clear();
  // The fake's counter runs on across calls, so the cached call is judged by the difference from
  // this value.
  const int before = fake_.hub.requests.load();
  const ModelSnapshot again = hub().snapshot(pin, recorder());
  EXPECT_FALSE(again.downloaded);
  // The verified set names the files fetched by that call, so it is empty when the snapshot was
  // already complete.
  EXPECT_TRUE(again.verified.empty());
  EXPECT_EQ(fake_.hub.requests.load(), before);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(hub().cached_snapshot(pin), folder);
  // The listing sees the repository with its one copy of each file.
  const auto listed = downloaded_models(root_.path());
  ASSERT_EQ(listed.size(), 1u);
  // The third term is refs/main, which holds just the revision text. The links in the snapshot
  // folder must not count the blobs a second time.
  EXPECT_EQ(listed[0].size_bytes, weights.size() + config.size() + std::string(test::TEST_REVISION).size());
}

TEST_F(ModelHubFixture, ThrottleIsPerCallAndAlwaysReportsAWholeFile) {
  std::vector<ModelProgressReport> seen;
  auto now = std::make_shared<Clock::time_point>();
  ModelDownloadProgress progress([&](const ModelProgressReport& report) { seen.push_back(report); }, "a/b",
                                 [now] { return *now; });
  // Pairs of milliseconds and bytes done out of 100. The first is reported at once; 20 and 30 come
  // less than 200 ms after it; 40 comes exactly 200 ms after and passes. 100 is complete, so it
  // passes after only 50 ms. 50 follows 10 ms later and is dropped, and 60 comes 250 ms after the
  // 100.
  const std::vector<std::pair<int, std::uint64_t>> updates = {{0, 10},    {100, 20}, {199, 30}, {200, 40},
                                                              {250, 100}, {260, 50}, {500, 60}};
  for (const auto& [ms, done] : updates) {
    *now = Clock::time_point(std::chrono::milliseconds(ms));
    // The spaces around the name must be trimmed away, as the message checked below shows.
    progress.update(done == 50 ? "  " : " weights.bin ", done, 100);
  }
  progress.update("x", 5, 0);  // no total: nothing
  std::vector<std::int64_t> completed;
  for (const auto& report : seen) completed.push_back(report.completed);
  EXPECT_EQ(completed, (std::vector<std::int64_t>{10, 40, 100, 60}));
  EXPECT_EQ(seen[0].message, "Downloading a/b: weights.bin");
  // The adapter drops the phase and the indeterminate flag and passes three plain values. A total
  // of 0 is raised to 1 on the way, so the receiver can divide by it.
  ModelProgressSink three = three_value_sink([&](std::int64_t done, std::int64_t total, const std::string& message) {
    EXPECT_EQ(done, 0);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(message, "m");
  });
  three({.completed = 0, .total = 0, .message = "m"});

  // Units are decimal, with one digit after the point. 999949 is 999.949 KB and rounds to 999.9,
  // while 999950 would round to 1000.0 KB and so moves up to 1.0 MB. GB is the largest unit, so
  // the highest 64-bit value stays in it.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 bytes"},          {999, "999 bytes"},     {1000, "1.0 KB"},
      {232589, "232.6 KB"},    {999949, "999.9 KB"},   {999950, "1.0 MB"},
      {177634392, "177.6 MB"}, {1341322868, "1.3 GB"}, {UINT64_MAX, "18446744073.7 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(download_size_text(bytes), text) << bytes;
}

TEST_F(ModelHubFixture, HubFailuresKeepTheirStatusAndCacheNothing) {
  fake_.hub.put("org/model", "model.safetensors", test::FakeModelHub::File{.bytes = "abc", .status = 500});
  const auto pin = test::pin_of("org/model", {{"model.safetensors", "abc"}});
  // 500 is already set by put() above, so just the other two statuses need a change on the fake.
  for (int status : {500, 404, 403}) {
    SCOPED_TRACE(status);
    if (status == 404) fake_.hub.change("org/model", "model.safetensors", [](auto& file) { file.status = 404; });
    if (status == 403) fake_.hub.change("org/model", "model.safetensors", [](auto& file) { file.status = 403; });
    try {
      hub().snapshot(pin, {});
      // Reached if snapshot() returns normally. It records a failure without throwing, so the
      // remaining statuses are still tried.
      ADD_FAILURE() << "no error";
    } catch (const ModelHubError& error) {
      EXPECT_EQ(error.status(), status);
      EXPECT_EQ(error.message(),
                "The model hub answered " + std::to_string(status) + " for model.safetensors of org/model.");
    }
    // The ref must not appear for a failed download, or the repository would look as if it had a
    // finished revision.
    EXPECT_FALSE(fs::exists(repo("org/model") / "refs" / "main"));
    EXPECT_FALSE(hub().cached_snapshot(pin));
    EXPECT_TRUE(leftovers("org/model").empty());
  }
  // A file the hub does not have at all.
  const auto missing = test::pin_of("org/other", {{"model.safetensors", "abc"}});
  try {
    hub().snapshot(missing, {});
    ADD_FAILURE() << "no error";
  } catch (const ModelHubError& error) {
    EXPECT_EQ(error.status(), 404);
  }
}

TEST_F(ModelHubFixture, SizeAndDigestMismatchesThenRecovery) {
  const std::string good = hub_test_bytes(5000, 'g');
  const auto pin = test::pin_of("org/model", {{"model.safetensors", good}});
  const std::string blob = core::sha256_hex(good);
  struct Case {
    std::string served;
    std::string message;
  };
  // The good file has 5000 bytes. Five extra bytes give 5005, and a cut gives 4000. The 'h' bytes
  // have the right length, so the digest has to catch them. The last case serves 3150728 bytes but
  // is refused as more than 1053576, which is 5000 plus 1 MiB: an oversized body is not counted to
  // its end.
  const std::vector<Case> cases = {
      {good + "extra", "Model artifact size mismatch for " + blob + ": expected 5000, got 5005"},
      {good.substr(0, 4000), "Model artifact size mismatch for " + blob + ": expected 5000, got 4000"},
      {hub_test_bytes(5000, 'h'), "Model artifact checksum mismatch for " + blob},
      {hub_test_bytes(5000 + (3 << 20), 'h'), "Model artifact size mismatch for " + blob +
                                                  ": expected 5000, got more than " + std::to_string(5000 + (1 << 20))},
  };
  fake_.hub.put("org/model", "model.safetensors", good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake_.hub.change("org/model", "model.safetensors", [&](auto& file) { file.bytes = c.served; });
    // The same refusal on every call while the hub serves the same bytes.
    for (int call = 0; call < 2; ++call) {
      test::expect_error<RuntimeError>([&] { hub().snapshot(pin, {}); }, c.message);
    }
    EXPECT_FALSE(hub().cached_snapshot(pin));
    // A blob's name promises its digest, so refused bytes must never appear under it.
    EXPECT_FALSE(fs::exists(repo("org/model") / "blobs" / blob));
    EXPECT_TRUE(leftovers("org/model").empty());
  }
  fake_.hub.change("org/model", "model.safetensors", [&](auto& file) { file.bytes = good; });
  const auto snapshot = hub().snapshot(pin, {});
  EXPECT_EQ(test::slurp(snapshot.folder / "model.safetensors"), good);
}

TEST_F(ModelHubFixture, APartialSnapshotIsNotCachedAndOnlyTheRestIsFetched) {
  const std::string first = hub_test_bytes(1000, 'a'), second = hub_test_bytes(2000, 'b');
  fake_.hub.put("org/model", "a.json", first);
  fake_.hub.put("org/model", "b.safetensors", test::FakeModelHub::File{.bytes = second, .status = 500});
  const auto pin = test::pin_of("org/model", {{"a.json", first}, {"b.safetensors", second}});
  // The first file arrives before the second fails. The checks below show that this alone does not
  // make a snapshot, while its blob is kept for the retry.
  EXPECT_THROW(hub().snapshot(pin, {}), ModelHubError);
  EXPECT_FALSE(hub().cached_snapshot(pin));
  EXPECT_FALSE(fs::exists(repo("org/model") / "refs" / "main"));
  fake_.hub.change("org/model", "b.safetensors", [](auto& file) { file.status = 200; });
  const int before = fake_.hub.requests.load();
  const auto snapshot = hub().snapshot(pin, {});
  // One more request, for b.safetensors. A second one would mean that a.json had been fetched
  // again although its blob was there.
  EXPECT_EQ(fake_.hub.requests.load(), before + 1);
  EXPECT_EQ(snapshot.verified, std::set<std::string>{"b.safetensors"});
  EXPECT_TRUE(hub().cached_snapshot(pin));
}

TEST_F(ModelHubFixture, AnInterruptedDownloadLeavesNoTemporaryAndNoRef) {
  const std::string weights = hub_test_bytes(2 << 20, 'w');
  fake_.hub.put("org/model", "model.safetensors",
                test::FakeModelHub::File{.bytes = weights, .piece_delay = std::chrono::milliseconds(20)});
  const auto pin = test::pin_of("org/model", {{"model.safetensors", weights}});
  // Atomic because the check may be called from a thread other than the test's. The client refers
  // to this counter, so it has to be declared before the client.
  std::atomic<int> asked{0};
  auto cancelling = hub([&] {
    // The first two checks pass and the third throws, while the 20 ms delay between pieces keeps
    // the 2 MiB transfer going. The error must come out of snapshot() unchanged, not wrapped as a
    // hub failure.
    if (++asked > 2) throw RuntimeError("Job was cancelled");
  });
  test::expect_error<RuntimeError>([&] { cancelling.snapshot(pin, {}); }, "Job was cancelled");
  EXPECT_TRUE(leftovers("org/model").empty());
  EXPECT_FALSE(hub().cached_snapshot(pin));
  // A temporary a killed writer left is swept by the next download.
  const fs::path stale = repo("org/model") / "blobs" / ".99999999-1-0123456789abcdef.incomplete";
  test::spit(stale, "half");
  // Removes the delay so that the second download runs at full speed.
  fake_.hub.change("org/model", "model.safetensors", [](auto& file) { file.piece_delay = {}; });
  hub().snapshot(pin, {});
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(ModelHubFixture, AFileThatFailsItsCheckIsRemovedAndFetchedAgain) {
  const std::string good = hub_test_bytes(4096, 'g');
  fake_.hub.put("org/model", "model.safetensors", good);
  const auto pin = test::pin_of("org/model", {{"model.safetensors", good}});
  const auto folder = hub().snapshot(pin, {}).folder;
  const fs::path blob = repo("org/model") / "blobs" / core::sha256_hex(good);
  // The return value is the blob behind the link, not the link's own path in the snapshot folder.
  EXPECT_EQ(verify_pinned_file(folder, pin.files[0]), blob);
  // Same size, other bytes: refused, and the blob and its link go.
  test::spit(blob, hub_test_bytes(4096, 'x'));
  // Both contents are 4096 bytes long, so a size check alone would accept the altered file.
  test::expect_error<RuntimeError>([&] { verify_pinned_file(folder, pin.files[0]); },
                                   "Model artifact checksum mismatch for " + core::sha256_hex(good));
  EXPECT_FALSE(fs::exists(blob));
  // If the link stayed behind, it would dangle. With both gone, the next snapshot() sees the file
  // as missing and downloads it.
  EXPECT_FALSE(fs::is_symlink(folder / "model.safetensors"));
  const auto again = hub().snapshot(pin, {});
  EXPECT_TRUE(again.downloaded);
  EXPECT_EQ(verify_pinned_file(again.folder, pin.files[0]), blob);
  // A link planted to point outside the cache is removed, its target kept.
  test::TempDir elsewhere;
  test::spit(elsewhere / "precious", hub_test_bytes(4096, 'p'));
  // create_symlink fails when the name already exists, so the good link has to go first.
  fs::remove(folder / "model.safetensors");
  fs::create_symlink(elsewhere / "precious", folder / "model.safetensors");
  EXPECT_THROW(verify_pinned_file(folder, pin.files[0]), RuntimeError);
  // Clean-up may follow a link to a blob inside the cache, but must not delete what a link to
  // somewhere else points at.
  EXPECT_TRUE(fs::exists(elsewhere / "precious"));
  EXPECT_FALSE(fs::is_symlink(folder / "model.safetensors"));
}

TEST_F(ModelHubFixture, AnUnwritableCacheFailsAndKeepsNothing) {
  const std::string weights = hub_test_bytes(100000, 'u');
  fake_.hub.put("org/model", "model.safetensors", weights);
  const auto pin = test::pin_of("org/model", {{"model.safetensors", weights}});
  const fs::path hub_folder = hub_cache_folder(root_.path());
  fs::create_directories(hub_folder);
  // Other users may read and enter these folders but not write to them. The parents are opened as
  // well, so that the child fails on writing to the cache and not on reaching it.
  for (const auto& folder : {root_.path(), root_ / "huggingface", hub_folder}) {
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  // Run in an unprivileged child because root ignores folder permissions. The error comes back as
  // a kind and a message.
  const auto outcome = test::outcome_as_unprivileged([&] { hub().snapshot(pin, {}); });
  EXPECT_EQ(outcome.kind, "PermissionError") << outcome.message;
  // Nothing at all may be created, not even the repository folder.
  EXPECT_TRUE(test::entry_names(hub_folder).empty());
}

TEST_F(ModelHubFixture, AFullDiskFailsTheDownloadAndKeepsNoBlob) {
  // The bytes are written while they arrive: a file that stops growing
  // part-way ends the download with the disk's error, not a torn blob.
  const std::string weights = hub_test_bytes(2 << 20, 'f');
  fake_.hub.put("org/model", "model.safetensors", weights);
  const auto pin = test::pin_of("org/model", {{"model.safetensors", weights}});
  // The limit of 262144 bytes is an eighth of the 2097152 to be written, so writing fails well
  // inside the file. The limit stands in for a full disk.
  const auto outcome = test::outcome_with_file_size_limit(std::size_t{256} << 10, [&] { hub().snapshot(pin, {}); });
  EXPECT_EQ(outcome.kind, "OSError") << outcome;
  EXPECT_TRUE(leftovers("org/model").empty());
  EXPECT_FALSE(hub().cached_snapshot(pin));
}

TEST_F(ModelHubFixture, ArtifactCheck) {
  const std::string good = hub_test_bytes(3 << 20, 'g');
  test::spit(root_ / "model.safetensors", good);
  test::spit(root_ / "other.bin", good);
  const auto digest = core::sha256_hex(good);
  EXPECT_EQ(verify_model_artifact(root_ / "model.safetensors", good.size(),
                                  [&] {
                                    // An upper-case digest must match too, so hexadecimal digests
                                    // are compared without regard to case.
                                    std::string upper = digest;
                                    // The inner cast to unsigned char is needed because toupper is
                                    // undefined for negative values other than EOF.
                                    for (char& c : upper)
                                      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                    return upper;
                                  }()),
            root_ / "model.safetensors");
  // The content, size and digest are all right here, so the refusal rests on the file name alone.
  test::expect_error<RuntimeError>([&] { verify_model_artifact(root_ / "other.bin", good.size(), digest); },
                                   "Refusing unexpected model artifact: other.bin");
  // The digest is right and just the size is wrong, so the message shows that the size is checked
  // in its own right.
  test::expect_error<RuntimeError>(
      [&] { verify_model_artifact(root_ / "model.safetensors", 7, digest); },
      "Model artifact size mismatch for model.safetensors: expected 7, got " + std::to_string(good.size()));
  // Well-formed but not the digest of this file. With the size correct, the check gets as far as
  // comparing digests.
  test::expect_error<RuntimeError>(
      [&] { verify_model_artifact(root_ / "model.safetensors", good.size(), std::string(64, '0')); },
      "Model artifact checksum mismatch for model.safetensors");
  EXPECT_TRUE(fs::exists(root_ / "model.safetensors"));  // the bare check leaves the file
}

TEST_F(ModelHubFixture, PlainHttpOnlyToALoopbackHub) {
  net::Endpoints endpoints;
  endpoints.origins.model_hub = "http://10.0.0.1";
  ModelHub remote({.hub_folder = hub_cache_folder(root_.path()), .client = model_hub_http_client(endpoints)});
  const auto pin = test::pin_of("org/model", {{"model.safetensors", "abc"}});
  // The error type matters: the address is refused as a location, rather than tried and reported
  // as a connection failure.
  EXPECT_THROW(remote.snapshot(pin, {}), net::LocationError);
  // Default endpoints must not permit plain HTTP even to loopback. That permission has to come
  // from endpoints such as the fake's.
  EXPECT_FALSE(model_hub_http_client(net::Endpoints{})->endpoints().allow_loopback_http);
}

TEST_F(ModelHubFixture, OverTlsUnderTheHubsOwnName) {
  test::TempDir folder;
  test::TestAuthority authority(folder.path());
  test::TlsFake tls(authority);
  test::FakeModelHub hub_on_tls(tls.server(), "https");
  const std::string weights = hub_test_bytes(100000, 't');
  hub_on_tls.put("org/model", "model.safetensors", weights);
  // This local client hides the fixture's hub() helper and talks to the TLS server instead of
  // fake_.
  ModelHub hub({.hub_folder = hub_cache_folder(root_.path()), .client = model_hub_http_client(tls.endpoints())});
  const auto pin = test::pin_of("org/model", {{"model.safetensors", weights}});
  const auto snapshot = hub.snapshot(pin, {});
  EXPECT_EQ(test::slurp(snapshot.folder / "model.safetensors"), weights);
  const auto requests = tls.recorder.requests();
  // One file takes two requests: the first asks for it by repository, revision and name, and the
  // second fetches the bytes from the blob path.
  ASSERT_EQ(requests.size(), 2u);
  // The client must still send the public host name although the connection goes to the local
  // server.
  EXPECT_EQ(requests[0].host, "huggingface.co");
  EXPECT_EQ(requests[0].path, "/org/model/resolve/" + std::string(test::TEST_REVISION) + "/model.safetensors");
  EXPECT_EQ(requests[1].path, "/blobs/0");
}

TEST(ModelPins, ThePackagedDocumentReadsAndNamesKnownRepositories) {
  const ModelPins pins = read_model_pins(packaged_model_pins_path());
  // These pointers refer into pins, which therefore has to stay alive and unchanged while the list
  // is used.
  std::vector<const ModelPin*> all = {&pins.lineart, &pins.face};
  for (const auto& pin : pins.subject) all.push_back(&pin);
  for (const auto& pin : pins.depth) all.push_back(&pin);
  for (const ModelPin* pin : all) {
    const auto& table = MODEL_ASSOCIATIONS();
    // Each pinned repository must have a row in the association table; the message names the one
    // that does not.
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const auto& row) { return row.repo_id == pin->model_id; }))
        << pin->model_id;
  }
  // Entries are checked by position, so reordering the subject pins in the document breaks these
  // lines.
  EXPECT_EQ(pins.subject[0].resolution, 1024);
  EXPECT_EQ(pins.subject[2].resolution, 2048);
  EXPECT_EQ(pins.lineart.files[0].name, "sk_model.pth");
}

TEST(ModelPins, AnIncompletePinIsRefusedBeforeAnyRequest) {
  test::TempDir root;
  test::LoopbackModelHub fake;
  ModelPin pin = test::pin_of("org/model", {{"model.safetensors", "abc"}});
  // One missing digest is enough to make the whole pin unusable, although its revision and size
  // are still there.
  pin.files[0].sha256.clear();
  ModelHub hub({.hub_folder = hub_cache_folder(root.path()), .client = model_hub_http_client(fake.endpoints())});
  test::expect_error<RuntimeError>([&] { hub.snapshot(pin, {}); },
                                   "The local model org/model has no pinned revision, size and digest in this build.");
  // The refusal has to come before the network is touched, as the untouched counter shows.
  EXPECT_EQ(fake.hub.requests.load(), 0);
}

TEST(ModelPins, MalformedDocumentsAreRefused) {
  const std::string packaged = test::slurp(packaged_model_pins_path());
  // Returns a copy of the packaged document with the first occurrence of a text replaced, so each
  // case differs from a valid document in one place. If the text is not found, the expectation
  // records it and replace() then throws, which ends the test; edits to the packaged document may
  // need matching edits here.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = packaged;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Since the first match is replaced, the reason names the section where that text first occurs,
  // such as subject_mask.fast for the resolution. Key names are matched with their quotes, so
  // "face_detection" does not hit the longer folder name in a path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[", "it is not a JSON document"},
      {"{}", "the document has no \"subject_mask\""},
      {with("\"ZhengPeng7/BiRefNet_lite\"", "\"../etc\""),
       "subject_mask.fast names a repository that is not <org>/<name>"},
      {with("\"ZhengPeng7/BiRefNet_lite\"", "\"a/b/c\""),
       "subject_mask.fast names a repository that is not <org>/<name>"},
      {with("\"sk_model.pth\"", "\"../sk_model.pth\""), "lineart has a bad file name"},
      {with("\"resolution\": 1024", "\"resolution\": 1000"), "subject_mask.fast has a bad resolution"},
      {with("\"aa62cd87eafb9cc43056d08ef3615a14628b831d\"", "\"ABC\""), "subject_mask.fast has a bad revision"},
      {with("\"source\": \"github_media\"", "\"source\": \"ftp\""), "face_detection names an unknown source"},
      {with("\"models/face_detection_yunet/", "\"models/../"), "face_detection has a bad path"},
      {with("\"models/face_detection_yunet/", "\"/"), "face_detection has a bad path"},
      {with("\"face_detection\"", "\"faces\""), "the document has no \"face_detection\""},
      {with("\"size\": 950", "\"size\": -950"), "depth.small has a bad size for config.json"},
      {with("\"architecture\": \"fast\"", "\"architecture\": \"tiny\""), "subject_mask.fast has a bad architecture"},
  };
  for (const auto& [text, reason] : cases) {
    // The table holds just the varying part of the message; the opening words and the final full
    // stop are the same for each refusal.
    test::expect_error<ValueError>([&] { parse_model_pins(text); },
                                   "The local model pins cannot be used: " + reason + ".");
  }
}

}  // namespace
}  // namespace tessary::models
