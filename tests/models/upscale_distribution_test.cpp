/*
 * Checks how an upscaling engine and its model folders are chosen, which catalogue models count as
 * installed, and what the readiness report says. Each test builds a throwaway machine on disk,
 * places engines and model pairs in some of its folders, and resolves or reports against those
 * folders alone. The managed-model checks compare file sizes with a small pinned catalogue, so the
 * sizes written by the fixture and those in the catalogue must agree. The manifest tests start
 * from the same catalogue and break it in one way at a time.
 */
#include "models/upscale_distribution.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "models/upscale_capability.hpp"
#include "support/test_support.hpp"
#include "support/upscale_fixtures.hpp"

namespace tessary::models {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The catalogue with every file pinned: 16-byte descriptions, 32-byte weights.
Json pinned_document() {
  // Order matters: tests address models by position, for example index 2 for digital-art-4x, and
  // expect listings in this order.
  Json models = Json::array();
  for (const char* id : {"upscayl-lite-4x", "upscayl-standard-4x", "digital-art-4x", "high-fidelity-4x"}) {
    models.push_back(
        {{"id", id},
         {"label", std::string("Label of ") + id},
         {"license", "BSD-3-Clause"},
         {"source_url", "https://example.invalid/project"},
         {"attribution", ""},
         {"artifacts", Json::array({{{"filename", std::string(id) + ".param"}, {"size", 16}, {"sha256", nullptr}},
                                    {{"filename", std::string(id) + ".bin"}, {"size", 32}, {"sha256", nullptr}}})}});
  }
  // The {revision} part of the base is filled with the revision when the manifest is parsed, which
  // gives each file its address.
  return {{"source_revision", std::string(40, 'a')},
          {"source_base", "https://models.example.invalid/{revision}/resources/models"},
          {"models", models}};
}

const UpscaleManifest& pinned() {
  // Parsed once and kept for the whole run, because the places handed to the resolver hold a
  // pointer to it.
  static const UpscaleManifest manifest = parse_model_manifest(pinned_document());
  return manifest;
}

// A profile's models root, an outside folder, a package root with the
// application's engine, and a home folder for discovery.
struct Machine {
  // Must stay the first member, since the paths below are built from it in declaration order.
  test::TempDir dir;
  fs::path models_root = dir.path() / "models";
  fs::path external = dir.path() / "external";
  fs::path package = dir.path() / "package";
  fs::path home = dir.path() / "home";
  // Lies outside the home and package folders, so it can be reached only through a setting and not
  // by discovery or bundling.
  fs::path engine = dir.path() / "engine" / "upscayl-bin";

  Machine() {
    fs::create_directories(home);
    test::write_program(engine);
  }
  fs::path managed(const std::string& id) const { return models_root / "upscayl" / id; }
  // The default of 32 bytes matches the pinned weights; another size makes the pair count as not
  // installed.
  void install(const std::string& id, std::size_t bin_bytes = 32) const {
    test::write_model_pair(managed(id), id, 16, bin_bytes);
  }
  void bundle_engine() const { test::write_program(package / "bin" / "upscayl-bin"); }
  // Discovery looks in this folder under the home even when the platform is "linux", which the
  // tests here rely on.
  fs::path discoverable_root() const { return home / "Applications" / "Upscayl.app" / "Contents" / "Resources"; }
  // The environment lookup finds nothing and the platform is fixed, so variables and installations
  // of the computer running the tests cannot change a result. The manifest is passed by address.
  SetupPlaces places() const {
    return {.models_root = models_root,
            .discovery = {.platform = "linux",
                          .home = home,
                          .environment = [](const std::string&) { return std::optional<std::string>(); }},
            .package_root = package,
            .manifest = &pinned()};
  }
  UpscaylSetup resolve(const UpscaleSettings& settings, std::optional<std::string> model = std::nullopt) const {
    return resolve_setup(settings, model, places());
  }
  Json report(const UpscaleSettings& settings, std::optional<std::string> model = std::nullopt) const {
    return capability_report(settings, model, places());
  }
  UpscaleSettings both() const { return {.upscayl_binary = engine.string(), .upscayl_models_dir = external.string()}; }
};

TEST(UpscaleSetup, SettingsComeFirstAndTheExternalFolderWins) {
  Machine m;
  // A discoverable installation that settings make irrelevant.
  test::write_program(m.discoverable_root() / "upscayl-bin");
  // This model must not show up in the list below: a models folder given in settings replaces the
  // discovered one instead of being added to it.
  test::write_model_pair(m.discoverable_root() / "models", "found-model");
  test::write_model_pair(m.external, "upscayl-standard-4x");
  test::write_model_pair(m.external, "my-model");
  m.install("upscayl-standard-4x");
  m.install("digital-art-4x");
  m.bundle_engine();

  UpscaylSetup setup = m.resolve(m.both(), "upscayl-standard-4x");
  EXPECT_EQ(setup.engine, m.engine);
  // The standard model is both external and managed; the external copy is the one used.
  EXPECT_EQ(setup.models_dir, m.external);
  // External and managed names are merged and sorted, and the standard model, present in both
  // places, appears once.
  EXPECT_EQ(setup.models, (std::vector<std::string>{"digital-art-4x", "my-model", "upscayl-standard-4x"}));
  // A model only managed runs from its managed folder.
  EXPECT_EQ(m.resolve(m.both(), "digital-art-4x").models_dir, m.managed("digital-art-4x"));
  // No model asked for: the external folder, which holds models.
  EXPECT_EQ(m.resolve(m.both()).models_dir, m.external);
  // A model nobody has: the external folder, so the run names what is missing.
  EXPECT_EQ(m.resolve(m.both(), "nowhere").models_dir, m.external);
  // With no settings the fallback for an unknown model is the discovered folder, just as it was
  // the external folder above.
  EXPECT_EQ(m.resolve({}, "nowhere").models_dir, m.discoverable_root() / "models");

  // Unset settings are filled from discovery, one by one.
  setup = m.resolve({.upscayl_binary = m.engine.string(), .upscayl_models_dir = ""});
  EXPECT_EQ(setup.engine, m.engine);
  EXPECT_EQ(setup.models_dir, m.discoverable_root() / "models");
  setup = m.resolve({.upscayl_binary = std::nullopt, .upscayl_models_dir = m.external.string()});
  // The bundled engine exists as well, so this also shows that a discovered engine is preferred to
  // the application's own.
  EXPECT_EQ(setup.engine, m.discoverable_root() / "upscayl-bin");
  EXPECT_EQ(setup.models_dir, m.external);
}

TEST(UpscaleSetup, TheApplicationsOwnEngineAndManagedModels) {
  Machine m;
  m.bundle_engine();
  m.install("digital-art-4x");
  m.install("high-fidelity-4x", 31);  // one byte short
  UpscaylSetup setup = m.resolve({});
  EXPECT_EQ(setup.engine, m.package / "bin" / "upscayl-bin");
  // With no external or discovered folder and no model requested, the folder of the one complete
  // managed model is taken.
  EXPECT_EQ(setup.models_dir, m.managed("digital-art-4x"));
  EXPECT_EQ(setup.models, std::vector<std::string>{"digital-art-4x"});
  // Requested but not installed: no folder at all.
  setup = m.resolve({}, "high-fidelity-4x");
  EXPECT_FALSE(setup.models_dir);

  // A managed model folder that is a link is ignored, and so is a managed
  // root that is one.
  test::TempDir elsewhere;
  test::write_model_pair(elsewhere.path() / "upscayl-lite-4x", "upscayl-lite-4x");
  fs::create_directory_symlink(elsewhere.path() / "upscayl-lite-4x", m.managed("upscayl-lite-4x"));
  // Still one, digital-art-4x: the linked Lite folder is left out, and so is the pair that is a
  // byte short.
  EXPECT_EQ(managed_models(m.models_root, pinned()).size(), 1U);
  test::write_model_pair(elsewhere.path() / "root" / "upscayl" / "digital-art-4x", "digital-art-4x");
  fs::create_directory_symlink(elsewhere.path() / "root" / "upscayl", elsewhere.path() / "linked-root-upscayl");
  const fs::path other_root = elsewhere.path() / "other";
  fs::create_directories(other_root);
  // Here the model folder behind the link is a real one; only the "upscayl" level above it is a
  // link, and that is enough to find no models.
  fs::create_directory_symlink(elsewhere.path() / "root" / "upscayl", other_root / "upscayl");
  EXPECT_TRUE(managed_models(other_root, pinned()).empty());
  EXPECT_TRUE(managed_models(std::nullopt, pinned()).empty());
  // Linked weights are not the installer's files either.
  fs::remove(m.managed("digital-art-4x") / "digital-art-4x.bin");
  // The description file stays a regular file, so the linked weights alone are what disqualifies
  // the pair.
  fs::create_symlink(elsewhere.path() / "root" / "upscayl" / "digital-art-4x" / "digital-art-4x.bin",
                     m.managed("digital-art-4x") / "digital-art-4x.bin");
  EXPECT_TRUE(managed_models(m.models_root, pinned()).empty());

  // Settings given as a plain mapping: empty or non-text values are unset.
  const UpscaleSettings mapped =
      UpscaleSettings::from_json(Json{{"upscayl_binary", ""}, {"upscayl_models_dir", 5}, {"other", "x"}});
  EXPECT_FALSE(mapped.upscayl_binary);
  EXPECT_FALSE(mapped.upscayl_models_dir);
  EXPECT_EQ(UpscaleSettings::from_json(Json{{"upscayl_binary", "/opt/u"}}).upscayl_binary, "/opt/u");

  // Without anything: nothing at all, and "~" in settings is the home folder.
  Machine bare;
  setup = bare.resolve({});
  EXPECT_FALSE(setup.engine);
  EXPECT_FALSE(setup.models_dir);
  test::ScopedEnvironment environment;
  // Makes "~" expand inside the fixture instead of in the home folder of whoever runs the test.
  environment.set("HOME", bare.home.string());
  test::write_model_pair(bare.home / "mine", "mine");
  setup = bare.resolve({.upscayl_binary = "~/upscayl-bin", .upscayl_models_dir = "~/mine"});
  // No such program was written: a path from settings is returned as given, and whether it can run
  // is judged elsewhere.
  EXPECT_EQ(setup.engine, bare.home / "upscayl-bin");
  EXPECT_EQ(setup.models_dir, bare.home / "mine");
}

TEST(UpscaleSetup, DownloadableModelsInCatalogueOrder) {
  Machine m;
  m.install("digital-art-4x");
  Json listed = downloadable_models(m.models_root, pinned());
  ASSERT_EQ(listed.size(), 4U);
  // The whole record is compared as text, so the order of its keys is checked too. The size is the
  // sum of both files: 16 + 32 = 48.
  EXPECT_EQ(listed[2].dump(),
            R"({"id":"digital-art-4x","label":"Label of digital-art-4x","license":"BSD-3-Clause",)"
            R"("source_url":"https://example.invalid/project","attribution":"","size_bytes":48,"installed":true})");
  // Without a models root the catalogue is still listed, with nothing marked as installed.
  for (const Json& record : downloadable_models(std::nullopt, pinned())) EXPECT_EQ(record["installed"], false);
  // Index 1 is the weights file. Its address is the base with the revision filled in, a slash and
  // the file name.
  EXPECT_EQ(pinned().models[0].artifacts[1].url,
            "https://models.example.invalid/" + std::string(40, 'a') + "/resources/models/upscayl-lite-4x.bin");

  // The packaged catalogue: four models, Lite first, High Fidelity credited.
  const UpscaleManifest& packaged = MODEL_MANIFEST();
  ASSERT_EQ(packaged.models.size(), 4U);
  EXPECT_EQ(packaged.models[0].id, "upscayl-lite-4x");
  EXPECT_EQ(packaged.models[3].license, "CC-BY-4.0");
  EXPECT_NE(packaged.models[3].attribution.find("4xHFA2k"), std::string::npos);
  // Unpinned files are never counted as installed, whatever is on disk.
  test::write_model_pair(m.managed("upscayl-lite-4x"), "upscayl-lite-4x", 0, 0);
  for (const Json& record : downloadable_models(m.models_root)) {
    // Applies only while the packaged catalogue carries no revision; with one, the loop asserts
    // nothing.
    if (packaged.source_revision.empty()) {
      EXPECT_EQ(record["installed"], false);
    }
  }
}

TEST(UpscaleSetup, MalformedManifestsAreRefused) {
  // Together these pin the accepted form: an HTTPS base, a full-length revision, exactly two
  // artifacts with the description before the weights, no negative size, a lower-case digest and a
  // label.
  const struct {
    std::string name;
    std::function<void(Json&)> change;
  } cases[] = {
      {"not HTTPS", [](Json& d) { d["source_base"] = "http://example.invalid"; }},
      {"short revision", [](Json& d) { d["source_revision"] = "abc"; }},
      {"three artifacts", [](Json& d) { d["models"][0]["artifacts"].push_back(d["models"][0]["artifacts"][0]); }},
      {"weights first", [](Json& d) { std::swap(d["models"][0]["artifacts"][0], d["models"][0]["artifacts"][1]); }},
      {"negative size", [](Json& d) { d["models"][1]["artifacts"][0]["size"] = -1; }},
      {"upper-case digest", [](Json& d) { d["models"][1]["artifacts"][0]["sha256"] = std::string(64, 'A'); }},
      {"no label", [](Json& d) { d["models"][2].erase("label"); }},
  };
  for (const auto& c : cases) {
    // A fresh valid document for each case, so that one change is the sole reason for the refusal.
    Json document = pinned_document();
    c.change(document);
    EXPECT_EQ(test::outcome_of([&] { parse_model_manifest(document); }).kind, "ValueError") << c.name;
  }
}

TEST(UpscaleReadiness, ReportsEveryCaseInOrder) {
  Machine m;
  const UpscaleSettings engine_only{.upscayl_binary = m.engine.string(), .upscayl_models_dir = std::nullopt};
  // An engine but no models anywhere.
  Json report = m.report(engine_only);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  // Callers see the keys in this order, so adding, removing or moving one must be matched here.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "status", "error_code", "message", "models", "binary",
                                            "models_dir", "engine_available", "download_models", "default_model",
                                            "removed_model_families", "removed_models"}));
  EXPECT_EQ(report["status"], "unavailable");
  EXPECT_EQ(report["error_code"], "upscayl_models_missing");
  EXPECT_EQ(report["message"],
            "Local Upscale needs a model download. Click to set it up inside Kiv, or choose an existing Models "
            "folder in Settings.");
  EXPECT_EQ(report["engine_available"], true);
  // The Lite model is named even though nothing is installed, so there is a model to offer for
  // download.
  EXPECT_EQ(report["default_model"], "upscayl-lite-4x");
  EXPECT_EQ(report["models_dir"], nullptr);
  EXPECT_EQ(report["binary"], m.engine.string());
  EXPECT_EQ(report["removed_models"], Json::array({"remacri-4x", "ultramix-balanced-4x", "ultrasharp-4x"}));
  EXPECT_EQ(report["removed_model_families"], Json::array({"remacri", "ultramix", "ultrasharp"}));

  // Only managed models: the Lite model is still the default.
  m.install("digital-art-4x");
  report = m.report(engine_only);
  EXPECT_EQ(report["available"], true);
  EXPECT_EQ(report["status"], "ready");
  EXPECT_EQ(report["error_code"], "");
  EXPECT_EQ(report["message"], "Local Upscale is ready. Images stay on this computer.");
  EXPECT_EQ(report["default_model"], "upscayl-lite-4x");
  EXPECT_EQ(report["models_dir"], m.managed("digital-art-4x").string());
  // The singular code means that the requested model is absent while others exist; the plural one
  // above means that there are no models at all.
  EXPECT_EQ(m.report(engine_only, "upscayl-standard-4x")["error_code"], "upscayl_model_missing");
  EXPECT_EQ(m.report(engine_only, "upscayl-standard-4x")["message"],
            "This Upscayl model is not installed. Click to set up Local Upscale inside Kiv.");

  // An external folder: its Lite-like model is the default.
  test::write_model_pair(m.external, "upscayl-standard-4x");
  test::write_model_pair(m.external, "My_Upscayl_Lite_v2");
  report = m.report(m.both());
  EXPECT_EQ(report["default_model"], "My_Upscayl_Lite_v2");
  // Sorting goes by character code, which puts the capital "M" before the lower-case names. The
  // managed digital-art-4x is merged in.
  EXPECT_EQ(report["models"], Json::array({"My_Upscayl_Lite_v2", "digital-art-4x", "upscayl-standard-4x"}));

  // A removed model comes first, even without an engine; its flag is last.
  report = m.report({}, "4x-UltraSharp");
  EXPECT_EQ(report["error_code"], "upscayl_model_removed");
  EXPECT_EQ(report["engine_available"], false);
  EXPECT_EQ(report.items().begin().key(), "available");
  EXPECT_EQ((--report.end()).key(), "removed_model");
  EXPECT_EQ(report["removed_model"], true);
  // For other models the key is absent, not false.
  EXPECT_FALSE(m.report(m.both(), "upscayl-standard-4x").contains("removed_model"));

  // The engine's refusal before the models.
  test::write_program(m.dir.path() / "plain", 0644);
  report = m.report({.upscayl_binary = (m.dir.path() / "plain").string(), .upscayl_models_dir = std::nullopt});
  EXPECT_EQ(report["error_code"], "upscayl_binary_not_executable");
  EXPECT_EQ(report["engine_available"], false);
  // No engine comes from settings, discovery or the package here, so the models that are present
  // do not help.
  report = m.report({.upscayl_binary = std::nullopt, .upscayl_models_dir = m.external.string()});
  EXPECT_EQ(report["error_code"], "upscayl_binary_missing");
  EXPECT_EQ(report["binary"], nullptr);
}

}  // namespace
}  // namespace tessary::models
