// The Upscale model installer against a scripted HTTPS model host on
// loopback: a whole install, the failures of a download and of the folders it
// guards, an existing model folder, cancels, closing, and the catalogue it is
// built from.
#include "models/upscale_model_installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "models/upscale_capability.hpp"
#include "net/http_client.hpp"
#include "support/model_host_fake.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"
#include "support/upscale_fixtures.hpp"

namespace tessary::models {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

constexpr const char* RAW = "https://raw.githubusercontent.com/upscayl/models/";

// One model of two files: a small description and weights of `bin_bytes`.
struct TestModel {
  std::string id = "test-4x";
  std::string param = std::string(1000, 'p');
  std::string bin;

  explicit TestModel(std::size_t bin_bytes = 200'000) : bin(bin_bytes, '\0') {
    for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>((i * 7919) % 251);
  }
  std::string path(const std::string& suffix) const { return "/upscayl/models/" + id + suffix; }

  Json catalogue() const {
    Json artifacts = Json::array();
    for (const auto& [suffix, bytes] : {std::pair{".param", &param}, std::pair{".bin", &bin}}) {
      artifacts.push_back({{"filename", id + suffix},
                           {"size", bytes->size()},
                           {"sha256", core::sha256_hex(*bytes)},
                           {"url", std::string(RAW) + id + suffix}});
    }
    Json catalogue = Json::object();
    catalogue[id] = {{"id", id}, {"label", "Test"}, {"artifacts", artifacts}};
    return catalogue;
  }
  std::uint64_t total() const { return param.size() + bin.size(); }

  void serve(test::ScriptedModelHost& host) const {
    host.script(path(".param"), {.body = param});
    host.script(path(".bin"), {.body = bin});
  }
  // A folder holding the model as the installer publishes it.
  void write_into(const fs::path& folder) const {
    fs::create_directories(folder);
    test::spit(folder / (id + ".param"), param);
    test::spit(folder / (id + ".bin"), bin);
  }
};

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

bool has_staging_entry(const fs::path& managed) {
  if (!fs::exists(managed)) return false;
  for (const auto& entry : fs::directory_iterator(managed)) {
    if (entry.path().filename().string().starts_with(".install-")) return true;
  }
  return false;
}

// Waits until the job has ended and answers its last snapshot.
Json ended(const UpscaleModelInstaller& installer, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  Json snapshot = installer.snapshot();
  while ((snapshot["status"] == "downloading" || snapshot["status"] == "verifying") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    snapshot = installer.snapshot();
  }
  return snapshot;
}

class ModelInstaller : public ::testing::Test {
 protected:
  InstallerOptions options(double request_timeout = 60.0, double deadline = 900.0) {
    return {.client = std::make_shared<const net::HttpClient>(host_.endpoints()),
            .request_timeout_seconds = request_timeout,
            .job_deadline_seconds = deadline};
  }
  fs::path root() const { return dir_.path() / "models"; }
  fs::path managed() const { return root() / "upscayl"; }

  test::TempDir dir_{"model-installer"};
  test::TestAuthority authority_{dir_.path()};
  test::ScriptedModelHost host_{authority_};
  TestModel model_;
};

TEST_F(ModelInstaller, InstallsThePinnedPairPrivatelyThroughARedirect) {
  // The weights come through a redirect to another trusted host.
  host_.script(model_.path(".param"), {.body = model_.param});
  host_.script(model_.path(".bin"),
               {.status = 302, .headers = {"Location: https://objects.githubusercontent.com/blob/weights"}});
  host_.script("/blob/weights", {.body = model_.bin});
  UpscaleModelInstaller installer(root(), model_.catalogue(), options());

  const Json started = installer.start(model_.id);
  EXPECT_EQ(started["status"], "downloading");
  EXPECT_EQ(started["job_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(started["total_bytes"], model_.total());
  const Json done = ended(installer);
  ASSERT_EQ(done["status"], "ready") << done.dump();
  const std::vector<std::string> members = {"status",      "job_id", "model_id",  "label",           "progress_bytes",
                                            "total_bytes", "error",  "model_dir", "cancel_requested"};
  std::vector<std::string> order;
  for (const auto& [key, value] : done.items()) order.push_back(key);
  EXPECT_EQ(order, members);
  EXPECT_EQ(done["progress_bytes"], done["total_bytes"]);
  EXPECT_EQ(done["label"], "Test");
  const fs::path folder = managed() / model_.id;
  EXPECT_EQ(done["model_dir"], folder.string());
  for (const fs::path& made : {root(), managed(), folder}) EXPECT_EQ(mode_of(made), 0700u) << made;
  EXPECT_EQ(mode_of(folder / "test-4x.bin"), 0600u);
  EXPECT_EQ(test::slurp(folder / "test-4x.param"), model_.param);
  EXPECT_EQ(test::slurp(folder / "test-4x.bin"), model_.bin);
  EXPECT_FALSE(has_staging_entry(managed()));
  const auto requests = host_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("User-Agent"), "Kiv-Local-Model-Setup/1") << request.path;
    EXPECT_EQ(request.header("Accept-Encoding"), "identity") << request.path;
  }

  // The readiness report then offers the model (sizes from this catalogue).
  UpscaleManifest manifest;
  manifest.models.push_back(
      {.id = model_.id,
       .label = "Test",
       .license = "MIT",
       .source_url = "",
       .attribution = "",
       .artifacts = {{.filename = "test-4x.param", .size = model_.param.size(), .sha256 = "", .url = ""},
                     {.filename = "test-4x.bin", .size = model_.bin.size(), .sha256 = "", .url = ""}}});
  const Json report = capability_report({}, std::nullopt, {.models_root = root(), .manifest = &manifest});
  EXPECT_EQ(report["models"], Json::array({model_.id}));

  // A cancel after the job ended changes nothing.
  const Json late = installer.cancel(done["job_id"].get<std::string>());
  EXPECT_EQ(late["status"], "ready");
  EXPECT_EQ(late["cancel_requested"], false);
}

TEST_F(ModelInstaller, EveryFaultOfTheSourceFailsTheJobAndPublishesNothing) {
  const std::string size = std::to_string(model_.param.size());
  std::string wrong = model_.param;
  wrong[10] = 'x';
  const struct Case {
    const char* name;
    test::ScriptedAnswer answer;
    double request_timeout;
    double deadline;
    const char* code;
    const char* message;
  } cases[] = {
      {"length with a letter",
       {.headers = {"Content-Length: " + size + "a"}, .body = model_.param},
       60,
       900,
       "size_mismatch",
       "The model source reported an unexpected size."},
      {"declared one short",
       {.headers = {"Content-Length: 999"}, .body = model_.param},
       60,
       900,
       "size_mismatch",
       "The model source reported an unexpected size."},
      {"one byte over",
       {.body = model_.param + "p", .declare_length = false},
       60,
       900,
       "size_mismatch",
       "The downloaded model file has an unexpected size."},
      {"cut short",
       {.body = model_.param.substr(0, 10), .declare_length = false},
       60,
       900,
       "size_mismatch",
       "The downloaded model file has an unexpected size."},
      {"wrong digest",
       {.body = wrong},
       60,
       900,
       "hash_mismatch",
       "The downloaded model file failed SHA256 verification."},
      {"gzip",
       {.headers = {"Content-Encoding: gzip"}, .body = model_.param},
       60,
       900,
       "invalid_response",
       "The model source returned an unsupported encoding."},
      {"redirect to http",
       {.status = 301, .headers = {"Location: http://raw.githubusercontent.com/x.param"}},
       60,
       900,
       "invalid_source",
       "Model source must use a trusted HTTPS host."},
      {"redirect to port 8443",
       {.status = 307, .headers = {"Location: https://raw.githubusercontent.com:8443/x.param"}},
       60,
       900,
       "invalid_source",
       "Model source must use a trusted HTTPS host."},
      {"redirect to another host",
       {.status = 302, .headers = {"Location: https://elsewhere.test/x.param"}},
       60,
       900,
       "invalid_source",
       "Model source must use a trusted HTTPS host."},
      {"not found",
       {.status = 404, .body = "no"},
       60,
       900,
       "download_failed",
       "Model setup could not finish. Retry setup."},
      {"stall",
       {.body = model_.param, .stall_after = 10},
       1,
       900,
       "download_timeout",
       "Model setup timed out. Retry setup."},
      {"trickle past the deadline",
       {.body = model_.param, .trickle = 100ms},
       60,
       1.5,
       "download_timeout",
       "Model setup exceeded its time limit. Retry setup."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("installer-fault");
    host_.script(model_.path(".param"), c.answer);
    host_.script(model_.path(".bin"), {.body = model_.bin});
    UpscaleModelInstaller installer(dir.path() / "models", model_.catalogue(), options(c.request_timeout, c.deadline));
    installer.start(model_.id);
    const Json done = ended(installer);
    EXPECT_EQ(done["status"], "failed");
    EXPECT_EQ(done["error"], Json({{"code", c.code}, {"message", c.message}}));
    EXPECT_EQ(done["model_dir"], nullptr);
    EXPECT_FALSE(fs::exists(dir.path() / "models" / "upscayl" / model_.id));
    EXPECT_FALSE(has_staging_entry(dir.path() / "models" / "upscayl"));
  }
}

TEST_F(ModelInstaller, AnExistingFolderIsVerifiedAndNeverChanged) {
  model_.serve(host_);
  {
    // The right files: ready without a request.
    model_.write_into(managed() / model_.id);
    UpscaleModelInstaller installer(root(), model_.catalogue(), options());
    installer.start(model_.id);
    const Json done = ended(installer);
    EXPECT_EQ(done["status"], "ready");
    EXPECT_EQ(done["progress_bytes"], model_.total());
    EXPECT_TRUE(host_.requests().empty());
  }
  // A wrong weight file: refused and preserved as it is.
  test::spit(managed() / model_.id / "test-4x.bin", "other weights");
  UpscaleModelInstaller installer(root(), model_.catalogue(), options());
  installer.start(model_.id);
  const Json done = ended(installer);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"]["code"], "existing_model_invalid");
  EXPECT_EQ(done["error"]["message"],
            "The existing model folder is incomplete or differs from the pinned model. It was preserved.");
  EXPECT_EQ(test::slurp(managed() / model_.id / "test-4x.bin"), "other weights");
  EXPECT_TRUE(host_.requests().empty());
}

// A transport that runs `during` once the download has begun, then serves
// the file from memory.
struct MemoryDownload final : ModelDownload {
  explicit MemoryDownload(std::string bytes) : body(std::move(bytes)) {}
  std::string read(std::size_t max_bytes) override {
    std::string piece = body.substr(at, max_bytes);
    at += piece.size();
    return piece;
  }
  std::optional<std::string> header(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> final_url() const override { return std::nullopt; }
  void close() noexcept override {}
  std::string body;
  std::size_t at = 0;
};

ModelTransport memory_transport(const TestModel& model, std::function<void()> during) {
  return [&model, during](const std::string& url, double) -> std::unique_ptr<ModelDownload> {
    if (during) during();
    return std::make_unique<MemoryDownload>(url.ends_with(".bin") ? model.bin : model.param);
  };
}

TEST_F(ModelInstaller, FoldersExchangedDuringSetupFailTheJob) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const struct Case {
    const char* name;
    std::function<void(const fs::path& managed)> exchange;
    const char* code;
    const char* message;
  } cases[] = {
      {"root swapped for a link",
       [&](const fs::path& managed) {
         fs::rename(managed.parent_path(), managed.parent_path().string() + "-moved");
         fs::create_directory_symlink(elsewhere, managed.parent_path());
       },
       "unsafe_model_path", "The managed model path changed or contains a symbolic link."},
      {"upscayl swapped for a link",
       [&](const fs::path& managed) {
         fs::rename(managed, managed.string() + "-moved");
         fs::create_directory_symlink(elsewhere, managed);
       },
       "unsafe_model_path", "The managed model path changed or contains a symbolic link."},
      {"staging folder swapped for a link",
       [&](const fs::path& managed) {
         for (const auto& entry : fs::directory_iterator(managed)) {
           if (!entry.path().filename().string().starts_with(".install-")) continue;
           fs::rename(entry.path(), managed / "moved-stage");
           fs::create_directory_symlink(elsewhere, entry.path());
         }
       },
       "unsafe_model_path", "The managed model path changed or contains a symbolic link."},
      {"target appeared", [&](const fs::path& managed) { fs::create_directory(managed / "test-4x"); },
       "existing_model_invalid", "A model folder appeared during setup. It was preserved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("installer-exchange");
    const fs::path managed = dir.path() / "models" / "upscayl";
    bool done_once = false;
    InstallerOptions given = options();
    given.transport = memory_transport(model_, [&] {
      if (!std::exchange(done_once, true)) c.exchange(managed);
    });
    UpscaleModelInstaller installer(dir.path() / "models", model_.catalogue(), std::move(given));
    installer.start(model_.id);
    const Json done = ended(installer);
    EXPECT_EQ(done["status"], "failed");
    EXPECT_EQ(done["error"], Json({{"code", c.code}, {"message", c.message}}));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (std::string(c.code) == "existing_model_invalid") {
      EXPECT_TRUE(fs::is_empty(managed / model_.id));
    }
  }
}

TEST_F(ModelInstaller, OneJobAtATimeAndCancelsReachOnlyTheirJob) {
  host_.script(model_.path(".param"), {.body = model_.param, .stall_after = 10});
  auto catalogue = model_.catalogue();
  TestModel other;
  other.id = "other-4x";
  catalogue.update(other.catalogue());
  UpscaleModelInstaller installer(root(), catalogue, options());
  const Json first = installer.start(model_.id);
  EXPECT_EQ(installer.start(model_.id)["job_id"], first["job_id"]);
  EXPECT_EQ(test::outcome_of([&] { installer.start(other.id); }).kind, "InstallerBusyError");
  const auto refusal = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const InstallerValidationError& error) {
      return error.code() + ": " + error.message();
    }
    return std::string("none");
  };
  EXPECT_EQ(refusal([&] { installer.start(Json(5)); }), "invalid_model: Choose a supported local Upscale model.");
  EXPECT_EQ(refusal([&] { installer.cancel("0123"); }), "job_not_found: This model setup job was not found.");
  EXPECT_EQ(refusal([&] { installer.cancel(""); }), "job_not_found: This model setup job was not found.");

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(installer.cancel(first["job_id"])["cancel_requested"], true);
  const Json done = ended(installer);
  EXPECT_EQ(done["status"], "cancelled");
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_FALSE(has_staging_entry(managed()));

  // A new job after the cancel runs on its own flag.
  model_.serve(host_);
  const Json second = installer.start(model_.id);
  EXPECT_NE(second["job_id"], first["job_id"]);
  EXPECT_EQ(ended(installer)["status"], "ready");

  installer.close();
  EXPECT_EQ(refusal([&] { installer.start(model_.id); }), "installer_closed: Model setup is closed.");
}

TEST_F(ModelInstaller, CloseCancelsARunningDownloadWithinItsBudget) {
  host_.script(model_.path(".param"), {.body = model_.param, .stall_after = 10});
  auto installer = std::make_unique<UpscaleModelInstaller>(root(), model_.catalogue(), options(2.0));
  installer->start(model_.id);
  while (host_.requests().empty()) std::this_thread::sleep_for(5ms);
  const auto before = std::chrono::steady_clock::now();
  installer->close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s + 500ms);
  EXPECT_EQ(installer->snapshot()["status"], "cancelled");
  installer.reset();
}

TEST_F(ModelInstaller, AFolderThatRefusesWritesFailsTheJob) {
  model_.serve(host_);
  fs::create_directories(managed());
  // Root's folders: the child may walk them but not write.
  for (const fs::path& folder : {dir_.path(), root(), managed()}) ::chmod(folder.c_str(), 0755);
  const auto outcome = test::outcome_as_unprivileged([&] {
    UpscaleModelInstaller installer(root(), model_.catalogue(), options());
    installer.start(model_.id);
    const Json done = ended(installer);
    if (done["status"] != "failed" || done["error"]["code"] != "download_failed") {
      throw RuntimeError(done.dump());
    }
  });
  EXPECT_EQ(outcome.kind, "ok") << outcome.message;
  EXPECT_TRUE(fs::is_empty(managed()));
}

TEST_F(ModelInstaller, AFullDiskFailsTheJobAndLeavesNoStaging) {
  // The weights are written while they arrive; a file that stops growing
  // part-way fails the job instead of publishing a torn model.
  const TestModel large(std::size_t{2} << 20);
  large.serve(host_);
  const auto outcome = test::outcome_with_file_size_limit(std::size_t{256} << 10, [&] {
    UpscaleModelInstaller installer(root(), large.catalogue(), options());
    installer.start(large.id);
    const Json done = ended(installer);
    if (done["status"] != "failed" || done["error"]["code"] != "download_failed") {
      throw RuntimeError(done.dump());
    }
  });
  EXPECT_EQ(outcome.kind, "") << outcome;
  EXPECT_FALSE(fs::exists(managed() / large.id));
  EXPECT_FALSE(has_staging_entry(managed()));
}

TEST(ModelInstallerCatalogue, RefusesWhatIsNotSound) {
  test::TempDir dir("installer-catalogue");
  const TestModel model;
  const auto built = [&](const std::function<void(Json&)>& edit, const fs::path& root, InstallerOptions options) {
    Json catalogue = model.catalogue();
    edit(catalogue);
    try {
      UpscaleModelInstaller installer(root, catalogue, std::move(options));
    } catch (const InstallerValidationError& error) {
      return error.code() + ": " + error.message();
    }
    return std::string("built");
  };
  const auto rekey = [&](const std::string& id) {
    return [id, &model](Json& catalogue) {
      Json entry = catalogue[model.id];
      entry.erase("id");
      catalogue = Json::object();
      catalogue[id] = entry;
    };
  };
  const auto artifact = [&](const char* key, Json value) {
    return [key, value, &model](Json& catalogue) { catalogue[model.id]["artifacts"][1][key] = value; };
  };
  const fs::path root = dir.path() / "models";
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  const struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    fs::path root;
    InstallerOptions options;
    std::string outcome;
  } cases[] = {
      {"sound", [](Json&) {}, root, {}, "built"},
      {"97 characters",
       rekey(std::string(97, 'a')),
       root,
       {},
       "invalid_manifest: The model manifest contains an unsafe model identifier."},
      {"96 characters",
       rekey(std::string(96, 'a')),
       root,
       {},
       "invalid_manifest: Model filenames must match the fixed model identifier."},
      {"leading dash",
       rekey("-x4"),
       root,
       {},
       "invalid_manifest: The model manifest contains an unsafe model identifier."},
      {"not a mapping",
       [](Json& c) { c = Json::array(); },
       root,
       {},
       "invalid_manifest: A fixed model manifest is required."},
      {"id differs",
       [&](Json& c) { c[model.id]["id"] = "other"; },
       root,
       {},
       "invalid_manifest: The model manifest identifier does not match its key."},
      {"one file",
       [&](Json& c) { c[model.id]["artifacts"].erase(1); },
       root,
       {},
       "invalid_manifest: Each model requires exactly two pinned files."},
      {"size true",
       artifact("size", true),
       root,
       {},
       "invalid_manifest: Model files require an exact size and SHA256."},
      {"size null",
       artifact("size", nullptr),
       root,
       {},
       "invalid_manifest: Model files require an exact size and SHA256."},
      {"size over 2 GiB",
       artifact("size", 2147483649LL),
       root,
       {},
       "invalid_manifest: Model files require an exact size and SHA256."},
      {"size of 2 GiB", artifact("size", 2147483648LL), root, {}, "built"},
      {"short digest",
       artifact("sha256", "abc"),
       root,
       {},
       "invalid_manifest: Model files require an exact size and SHA256."},
      {"upper-case digest", artifact("sha256", std::string(64, 'A')), root, {}, "built"},
      {"port 8443",
       artifact("url", "https://raw.githubusercontent.com:8443/a/test-4x.bin"),
       root,
       {},
       "invalid_source: Model source must use a trusted HTTPS host."},
      {"port 443", artifact("url", "https://raw.githubusercontent.com:443/a/test-4x.bin"), root, {}, "built"},
      {"user",
       artifact("url", "https://u@raw.githubusercontent.com/a/test-4x.bin"),
       root,
       {},
       "invalid_source: Model source must use a trusted HTTPS host."},
      {"fragment",
       artifact("url", "https://raw.githubusercontent.com/a/test-4x.bin#x"),
       root,
       {},
       "invalid_source: Model source must use a trusted HTTPS host."},
      {"empty fragment",
       artifact("url", "https://raw.githubusercontent.com/a/test-4x.bin#"),
       root,
       {},
       "invalid_source: Model source must use a trusted HTTPS host."},
      {"backslash",
       artifact("url", "https://raw.githubusercontent.com/a\\test-4x.bin"),
       root,
       {},
       "invalid_source: Model source must use a trusted HTTPS host."},
      {"no path",
       artifact("url", "https://raw.githubusercontent.com"),
       root,
       {},
       "invalid_source: Model source must use a trusted HTTPS host."},
      {"other host",
       artifact("url", "https://example.com/test-4x.bin"),
       root,
       {},
       "invalid_source: Model source must use a trusted HTTPS host."},
      {"url not text", artifact("url", 5), root, {}, "invalid_manifest: Model files require a trusted HTTPS source."},
      {"two weights",
       artifact("filename", "test-4x.param"),
       root,
       {},
       "invalid_manifest: Each model requires its parameter and weight files."},
      {"linked root",
       [](Json&) {},
       dir.path() / "linked",
       {},
       "unsafe_model_path: The managed model root cannot be a symbolic link."},
      {"zero deadline",
       [](Json&) {},
       root,
       {.job_deadline_seconds = 0},
       "invalid_timeout: Setup time limits must be positive and finite."},
      {"infinite time-out",
       [](Json&) {},
       root,
       {.request_timeout_seconds = std::numeric_limits<double>::infinity()},
       "invalid_timeout: Setup time limits must be positive and finite."},
  };
  for (const Case& c : cases) EXPECT_EQ(built(c.edit, c.root, c.options), c.outcome) << c.name;
}

TEST(ModelInstallerCatalogue, ThePackagedManifestIsPinnedWhole) {
  test::TempDir dir("installer-packaged");
  const InstallerCatalogue packaged = installer_catalogue(MODEL_MANIFEST());
  std::vector<std::string> ids;
  for (const auto& model : MODEL_MANIFEST().models) ids.push_back(model.id);
  std::vector<std::string> listed = packaged.unpinned;
  for (const auto& [id, entry] : packaged.catalogue.items()) listed.push_back(id);
  std::sort(listed.begin(), listed.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(listed, ids);
  EXPECT_TRUE(packaged.unpinned.empty());
  UpscaleModelInstaller installer(dir.path() / "models", packaged.catalogue, {.unpinned_models = packaged.unpinned});
  for (const std::string& id : packaged.unpinned) {
    try {
      installer.start(id);
      ADD_FAILURE() << id << " started";
    } catch (const InstallerValidationError& error) {
      EXPECT_EQ(error.code(), "invalid_manifest");
      EXPECT_EQ(error.message(), "Model files require an exact size and SHA256.");
    }
  }
  EXPECT_EQ(installer.snapshot()["status"], "idle");
  // The folder is made through the guards, privately.
  EXPECT_EQ(installer.models_folder(), dir.path() / "models" / "upscayl");
  EXPECT_EQ(mode_of(dir.path() / "models" / "upscayl"), 0700u);
}

}  // namespace
}  // namespace tessary::models
