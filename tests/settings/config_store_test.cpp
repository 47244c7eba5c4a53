/*
 * Exercises a settings store that keeps a JSON document on disk and provider keys in a separate
 * key store: conversion and migration on load, patches, saves by rename, and recovery after a
 * failure or a kill. A fixture hands out stores for one path inside a temporary folder, and the
 * tests then look past the store at the file's text, modes, folder entries and key values. Failure
 * tests record the state first, provoke the failure and compare afterwards. Crash and race tests
 * use a second process, so whatever both sides must see has to be on disk; the in-memory key store
 * serves tests that stay in one process.
 */
#include "settings/config_store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::settings {
namespace {

namespace fs = std::filesystem;
using core::Decimal;
using test::message_of;
using test::mode_of;

// An in-memory key store whose availability and failures the test controls.
class FakeSecretStore : public SecretStore {
 public:
  // Answers from the map even while reachable is false; being unreachable shows only in
  // available(), set() and delete_secret().
  std::optional<std::string> get(std::string_view name) override {
    std::lock_guard lock(mutex);
    const auto it = values.find(std::string(name));
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void set(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mutex);
    // Throws before the map is touched, so a refused set leaves the earlier value in place. With
    // fail_set_of left empty no real key name matches it, and only reachable decides.
    if (!reachable || fail_set_of == name) throw RuntimeError("keyring refused");
    values[std::string(name)] = std::string(value);
  }
  void delete_secret(std::string_view name) override {
    std::lock_guard lock(mutex);
    // Deletion fails only when the whole store is unreachable. fail_set_of does not count here, so
    // a caller undoing its work can still delete keys while one name refuses to be set.
    if (!reachable) throw RuntimeError("keyring unreachable");
    // Erasing a name that is not there is no error.
    values.erase(std::string(name));
  }
  bool available() override { return reachable; }

  // Guards the map inside the methods; tests read values directly, without the lock, once the call
  // that changes it has returned.
  std::mutex mutex;
  std::map<std::string, std::string> values;
  bool reachable = true;
  std::string fail_set_of;
};

// A key store kept in files, so that what a killed process changed in it
// outlives that process.
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(fs::path folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }
  std::optional<std::string> get(std::string_view name) override {
    // The key's name is used as the file name, so one file holds one key and a folder listing
    // counts the entries.
    const fs::path file = folder_ / std::string(name);
    return fs::exists(file) ? std::optional<std::string>(test::slurp(file)) : std::nullopt;
  }
  void set(std::string_view name, std::string_view value) override {
    // The value is written first and the process dies afterwards, so the change that triggers the
    // kill is itself already on disk.
    test::spit(folder_ / std::string(name), value);
    die_if("set " + std::string(name));
  }
  void delete_secret(std::string_view name) override {
    // Removing a file that does not exist is no error, but it still counts as a change for
    // die_after.
    fs::remove(folder_ / std::string(name));
    die_if("delete " + std::string(name));
  }
  bool available() override { return true; }

  // The process kills itself once it has made a change that begins with
  // this text ("set openai_api_key"), as a crash there would.
  std::string die_after;

 private:
  // Compares only the beginning, so a test can name a family of entries whose full names it does
  // not know, such as "delete tessary_settings_undo.". SIGKILL cannot be caught: no destructor or
  // catch block of the store gets to tidy up. An empty die_after must be ruled out first because
  // every text starts with it.
  void die_if(const std::string& change) const {
    if (!die_after.empty() && change.starts_with(die_after)) ::raise(SIGKILL);
  }
  fs::path folder_;
};

// Gives each test its own temporary tree with a home folder. The data folder is deliberately not
// created in SetUp, since some tests check whether the store creates it and with which mode.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    // The default path is derived from HOME, so pointing it into the temporary tree keeps the
    // tests away from the real settings of whoever runs them.
    environment_.set("HOME", home_);
    environment_.unset("XDG_CONFIG_HOME");
  }

  // Without arguments the store has no key store and an empty environment, so keys set on the
  // machine that runs the tests cannot leak into a result. Repeated calls give separate stores
  // that share nothing but the path.
  ConfigStore store(std::shared_ptr<SecretStore> secrets = nullptr, Environment environment = {}) {
    ConfigStore::Options options;
    options.environment = std::move(environment);
    options.secret_store = std::move(secrets);
    return ConfigStore(path_, std::move(options));
  }
  // Writes around the store and creates the data folder when needed, so the text may be anything,
  // including invalid JSON.
  void write_file(const std::string& text) { test::spit_with_parents(path_, text); }
  void write_json(const Json& document) { write_file(core::to_indented_json(document, {.trailing_newline = true})); }
  std::string file_text() const { return test::slurp(path_); }
  Json file_json() const { return core::parse_json(file_text()); }
  std::vector<std::string> folder_entries() const { return test::entry_names(folder_); }

  // Members are initialized in the order they are declared, and each path is built from the one
  // above it, so this order must stay. Destruction runs the other way: the environment object goes
  // first and the temporary folder last.
  test::TempDir temp_{"config-store"};
  fs::path root_ = temp_.path();
  fs::path home_ = root_ / "home";
  fs::path folder_ = root_ / "data";
  fs::path path_ = folder_ / "config.json";
  test::ScopedEnvironment environment_;
};

TEST_F(ConfigStoreTest, DefaultPathIsInHomeFolder) {
  EXPECT_EQ(default_config_path(), home_ / ".tessary" / "config.json");
  EXPECT_EQ(ConfigStore().path(), home_ / ".tessary" / "config.json");
}

TEST_F(ConfigStoreTest, MissingOrEmptyDocumentGivesDefaultsAndWritesNothing) {
  const TessaryConfig missing = store().load();
  // Loading must not even create the folder; only a save does.
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(missing->inline_node_settings_enabled);
  EXPECT_EQ(missing->default_output_dir, "~/Desktop/Kiv Exports");
  EXPECT_TRUE(core::json_equal(missing.persisted(), TessaryConfig().persisted()));

  write_file("{}");
  const TessaryConfig empty = store().load();
  // An empty object counts as a fresh start, so the setting stays false. Any older setting in the
  // document turns it on, as the first case of the next test shows.
  EXPECT_FALSE(empty->inline_node_settings_enabled);
  EXPECT_EQ(file_text(), "{}");
}

TEST_F(ConfigStoreTest, LoadConvertsAndMigrates) {
  // One case needs the home folder spelled out, to check that the expanded form of the old default
  // folder is recognized like the "~" form.
  const std::string home = home_.string();
  struct Case {
    std::string document;
    std::function<void(const TessaryConfig&)> check;
  };
  // Each case pairs a raw document with checks on the loaded record. Loading is lenient: values of
  // a wrong but convertible type are converted instead of refused, and old names and old defaults
  // are replaced by their successors.
  const Case cases[] = {
      {R"({"wire_style": "curve"})",
       [](const TessaryConfig& c) {
         // The document lacks this setting but is not empty, so it is taken for an existing user's
         // file and the setting comes out true.
         EXPECT_TRUE(c->inline_node_settings_enabled);
         EXPECT_EQ(c->navigation_primary_drag, "pan");
         EXPECT_EQ(c->wire_style, "curve");
       }},
      {R"({"navigation_left_drag": false})",
       [](const TessaryConfig& c) { EXPECT_EQ(c->navigation_primary_drag, "select"); }},
      {R"({"navigation_left_drag": 0, "navigation_primary_drag": "none"})",
       [](const TessaryConfig& c) { EXPECT_EQ(c->navigation_primary_drag, "none"); }},
      {R"({"budget_ceiling": 2.5})",
       [](const TessaryConfig& c) {
         // An old amount becomes credits at 100 to one: 2.5 gives 250. The 0.001 case would give
         // 0.1 and is lifted to 1, so a positive ceiling never turns into zero.
         EXPECT_EQ(c->kiv_credit_budget_ceiling, 250);
         EXPECT_EQ(c->budget_ceiling, Decimal::parse("2.5"));
         // The document has no minimum_spend_threshold, so the credit threshold keeps its own
         // default of 20. Converting the default amount of 0.1 would have given 10 instead.
         EXPECT_EQ(c->kiv_credit_minimum_spend_threshold, 20);
       }},
      {R"({"budget_ceiling": 0.001})", [](const TessaryConfig& c) { EXPECT_EQ(c->kiv_credit_budget_ceiling, 1); }},
      // Exact decimal arithmetic: 2.675 * 100 is 267.5, which rounds to even.
      {R"({"budget_ceiling": 2.675})", [](const TessaryConfig& c) { EXPECT_EQ(c->kiv_credit_budget_ceiling, 268); }},
      {R"({"minimum_spend_threshold": 0.125})",
       [](const TessaryConfig& c) { EXPECT_EQ(c->kiv_credit_minimum_spend_threshold, 12); }},
      {R"({"minimum_spend_threshold": 0.135})",
       [](const TessaryConfig& c) { EXPECT_EQ(c->kiv_credit_minimum_spend_threshold, 14); }},
      {R"({"kiv_credit_budget_ceiling": 5.0, "kiv_credit_minimum_spend_threshold": 0})",
       [](const TessaryConfig& c) {
         // Credit values already present are taken as they are. A whole number written as 5.0
         // passes, and zero is allowed for the threshold.
         EXPECT_EQ(c->kiv_credit_budget_ceiling, 5);
         EXPECT_EQ(c->kiv_credit_minimum_spend_threshold, 0);
       }},
      {R"({"skin_default_engine": "skin_sdxl"})",
       [](const TessaryConfig& c) { EXPECT_EQ(c->skin_default_engine, "skin_fal"); }},
      {R"({"default_output_dir": "~/Desktop/Tessary Exports"})",
       [](const TessaryConfig& c) { EXPECT_EQ(c->default_output_dir, "~/Desktop/Kiv Exports"); }},
      {R"({"default_output_dir": "  ~/Desktop/Kiv Exports  "})",
       [](const TessaryConfig& c) { EXPECT_EQ(c->default_output_dir, "~/Desktop/Kiv Exports"); }},
      {R"({"default_output_dir": ")" + home + R"(/Desktop/Tessary Exports"})",
       [](const TessaryConfig& c) { EXPECT_EQ(c->default_output_dir, "~/Desktop/Kiv Exports"); }},
      {R"({"default_output_dir": " /data/out "})",
       [](const TessaryConfig& c) { EXPECT_EQ(c->default_output_dir, "/data/out"); }},
      {R"({"preserve_icc": "false", "hide_minimap": [0], "notify_sound": {}})",
       [](const TessaryConfig& c) {
         // Switches follow truthiness, not meaning: the nonempty text "false" and the nonempty
         // list [0] are true, while the empty object is false.
         EXPECT_TRUE(c->preserve_icc);
         EXPECT_TRUE(c->hide_minimap);
         EXPECT_FALSE(c->notify_sound);
       }},
      {R"({"loading_ball_size": 14.7, "ui_scale_percent": " 120 ", "noodle_thickness": true,
          "thumbnail_max_width": "+64", "onboarding_version_completed": 2})",
       [](const TessaryConfig& c) {
         // Numbers lose their fraction rather than being rounded, so 14.7 gives 14. Text may have
         // outer spaces or a plus sign, and true counts as 1.
         EXPECT_EQ(c->loading_ball_size, 14);
         EXPECT_EQ(c->ui_scale_percent, 120);
         EXPECT_EQ(c->noodle_thickness, 1);
         EXPECT_EQ(c->thumbnail_max_width, 64);
         EXPECT_EQ(c->onboarding_version_completed, 2);
       }},
      {R"({"node_sound_cues": {"click": 0, "beep": true, "group": "yes"}})",
       [](const TessaryConfig& c) {
         // The result holds exactly the known cues: "beep" is dropped, missing ones are filled in
         // as true, and given values follow truthiness, so 0 is false and "yes" is true.
         EXPECT_EQ(c->node_sound_cues.get(), Json::parse(R"({"node": true, "move": true, "click": false,
           "connect": true, "result": true, "group": true})"));
       }},
      {R"({"spending_price_map": {"version": 1, "presetId": "aurora", "lowUsd": 0.2, "middleUsd": 0.7,
          "highUsd": 2.0, "lowColor": "#111111", "middleColor": "#222222", "highColor": "#333333"}})",
       [](const TessaryConfig& c) {
         // A version 1 map is raised to version 2, and the alert color it lacks is taken from
         // highColor.
         EXPECT_EQ(c->spending_price_map->at("version"), 2);
         EXPECT_EQ(c->spending_price_map->at("alertColor"), "#333333");
       }},
      {R"({"keyboard_shortcuts": {"run": ["F5", "F5", "Ctrl+R"]}})",
       [](const TessaryConfig& c) {
         // A repeated shortcut is dropped and the first occurrence keeps its place.
         EXPECT_EQ(c->keyboard_shortcuts.get(), Json::parse(R"({"run": ["F5", "Ctrl+R"]})"));
       }},
      {R"({"upscayl_binary": "  ", "upscayl_models_dir": " /m ", "beta_terms_accepted_at": 7})",
       [](const TessaryConfig& c) {
         // Blank text means not set, other text loses its outer spaces, and a number is turned
         // into its text form.
         EXPECT_FALSE(c->upscayl_binary.has_value());
         EXPECT_EQ(c->upscayl_models_dir, "/m");
         EXPECT_EQ(c->beta_terms_accepted_at, "7");
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Every case overwrites the file and loads through a new store, so nothing carries over from
    // the case before.
    write_file(cases[i].document);
    SCOPED_TRACE("case " + std::to_string(i));
    cases[i].check(store().load());
  }
}

TEST_F(ConfigStoreTest, LoadFailures) {
  struct Case {
    std::string document;
    std::string message;
  };
  // Loading reports the first problem with a fixed message. An empty file is refused although "{}"
  // is accepted, and a null number is told apart from unreadable text. The first document breaks
  // off right after a key, and the exact comparison ensures that the message does not repeat any
  // of it.
  const Case cases[] = {
      {R"({"openai_api_key": "sk-secret-value", )", "The settings file config.json is not valid JSON"},
      {"", "The settings file config.json is not valid JSON"},
      {"\xEF\xBB\xBF{\"wire_style\": \"\xFF\"}", "The settings file config.json is not valid JSON"},
      {"[1, 2]", "Config must contain a JSON object"},
      {R"({"automatic_error_reports": "yes"})", "automatic_error_reports must be boolean"},
      {R"({"automatic_error_reports": 1})", "automatic_error_reports must be boolean"},
      {R"({"budget_ceiling": "5"})", "Budget ceiling must be a number"},
      // The reader refuses numbers beyond the double range.
      {R"({"budget_ceiling": 1e400})", "The settings file config.json is not valid JSON"},
      {R"({"budget_ceiling": 0})", "Budget ceiling must be greater than zero"},
      {R"({"key_capture_opacity": null})", "Key capture opacity must be a number"},
      {R"({"loading_ball_size": "abc"})", "loading_ball_size must be a whole number, not 'abc'"},
      {R"({"loading_ball_size": null})", "loading_ball_size must be a whole number, not null"},
      {R"({"loading_ball_size": 40})", "loading_ball_size must be an integer from 6 to 32"},
      {R"({"kiv_credit_budget_ceiling": 2.5})", "Kiv credit budget ceiling must be a nonnegative integer"},
      {R"({"kiv_credit_budget_ceiling": "500"})", "Kiv credit budget ceiling must be an integer"},
      {R"({"node_sound_cues": []})", "Node sound cues must be an object"},
      {R"({"default_output_dir": "  "})", "Default output directory must be a nonempty string"},
      {R"({"wire_style": "zigzag"})", "wire_style must be curve or elbow"},
      {R"({"upscayl_binary": 5})", "Upscayl binary must be a string"},
      {R"({"upscayl_models_dir": []})", "Upscayl models must be a string"},
      {R"({"openai_api_key": 5})", "openai_api_key must be a string"},
      {R"({"theme_collection": []})", "Theme collection must be an object"},
      {R"({"spending_credit_price_map": {"version": 1}})", "Spending credit price map has an unsupported schema"},
      {R"({"keyboard_shortcuts": {"run": [""]}})", "Keyboard shortcuts values must be strings or lists of strings"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    write_file(cases[i].document);
    EXPECT_EQ(message_of([&] { store().load(); }), cases[i].message) << "case " << i;
  }
}

TEST_F(ConfigStoreTest, OversizedFileIsRefusedBeforeParsing) {
  // The text is valid JSON and the filler alone reaches the limit, so the surrounding characters
  // push it over. Only the size can be the reason for the refusal.
  write_file("{\"theme_collection\": {\"t\": \"" + std::string(CONFIG_FILE_MAX_BYTES, 'a') + "\"}}");
  EXPECT_EQ(message_of([&] { store().load(); }), "The settings file config.json is too large");
}

TEST_F(ConfigStoreTest, SymbolicLinksAreRefused) {
  fs::create_directories(folder_);
  const fs::path target = root_ / "elsewhere.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything loads it.
  std::ofstream(target) << R"({"wire_style": "curve"})";
  fs::create_symlink(target, path_);
  auto config_store = store();
  EXPECT_EQ(message_of([&] { config_store.load(); }), "Config path cannot be a symbolic link");
  EXPECT_EQ(message_of([&] { config_store.save(TessaryConfig()); }), "Config path cannot be a symbolic link");
  // Reads through the link, so this checks that the refused save altered neither the link nor the
  // file it points to.
  EXPECT_EQ(file_text(), R"({"wire_style": "curve"})");

  // A dangling link is no file; saving replaces the link itself.
  fs::remove(path_);
  fs::create_symlink(root_ / "missing.json", path_);
  EXPECT_FALSE(config_store.load()->inline_node_settings_enabled);
  config_store.save(TessaryConfig());
  EXPECT_FALSE(fs::is_symlink(path_));
  // Writing through the link would have created its target; the target's absence shows that the
  // rename put a regular file in the link's place.
  EXPECT_FALSE(fs::exists(root_ / "missing.json"));
}

TEST_F(ConfigStoreTest, LoadMakesOwnFileOwnerOnlyAndLeavesOthersAlone) {
  write_file(R"({"wire_style": "curve"})");
  // Set explicitly, because the mode of a newly written file depends on the umask of the test run.
  fs::permissions(path_, fs::perms(0644));
  store().load();
  EXPECT_EQ(mode_of(path_), 0600u);

  // A file that belongs to someone else keeps its mode and still loads.
  fs::permissions(path_, fs::perms(0644));
  // A group of -1 leaves the group alone and changes only the owner. Without the right to do so
  // the test skips here, after the half about our own file has been checked.
  if (::chown(path_.c_str(), 54321, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "changing a file's owner needs root; the foreign-owner case is not exercised";
  }
  EXPECT_EQ(store().load()->wire_style, "curve");
  EXPECT_EQ(mode_of(path_), 0644u);
}

TEST_F(ConfigStoreTest, SavedFileFormat) {
  auto config_store = store(std::make_shared<FakeSecretStore>());
  const TessaryConfig record = TessaryConfig().with_changes([](SettingValues& v) {
    // Covers what escaping and sorting must handle: a dash, an accented letter, a character beyond
    // 16 bits, and members out of order both at the top and inside a list. The key is there to
    // show that it stays out of the file.
    v.beta_terms_accepted_at = "2026\u20131 \u00e9\U0001F3A8";
    v.theme_collection = Json::parse(R"({"zeta": {"b": 1, "a": [2.0, {"y": 1, "x": 0}]}, "alpha": true})");
    v.openai_api_key = "sk-kept-out";
  });
  config_store.save(record);
  const std::string text = file_text();

  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with these lines.
  EXPECT_EQ(text.rfind("{\n  \"always_show_kiv_balance_option\": false,\n  \"auto_arrange_edge_spacing\": 100,\n", 0),
            0u);
  const std::string ending = ",\n  \"workflow_replay_enabled\": true\n}\n";
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and would
  // pass as smaller than 0x80.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  // U+1F3A8 does not fit into one four-digit escape and is written as a surrogate pair: less
  // 0x10000 it is 0xF3A8, whose upper ten bits give d83c and lower ten dfa8.
  EXPECT_NE(text.find(R"("beta_terms_accepted_at": "2026\u20131 \u00e9\ud83c\udfa8")"), std::string::npos);
  // Amounts keep a decimal point even when whole, so 5 is written as 5.0, while integer settings
  // such as the ball size have none.
  EXPECT_NE(text.find("  \"budget_ceiling\": 5.0,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"minimum_spend_threshold\": 0.1,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"node_sound_volume\": 0.42,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"loading_ball_size\": 14,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"upscayl_binary\": null,\n"), std::string::npos);
  // Members are sorted at every depth, also for objects inside lists, so equal settings give equal
  // text whatever order they were set in.
  EXPECT_NE(text.find("\"theme_collection\": {\n    \"alpha\": true,\n    \"zeta\": {\n      \"a\": [\n        2.0,\n"
                      "        {\n          \"x\": 0,\n          \"y\": 1\n        }\n      ],\n      \"b\": 1\n"),
            std::string::npos);
  EXPECT_EQ(text.find("api_key"), std::string::npos);
  EXPECT_EQ(text.find("sk-kept-out"), std::string::npos);

  EXPECT_EQ(mode_of(path_), 0600u);
  // The folder did not exist before the save, so this is the mode the store itself gives it.
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});

  // What was written reads back as the same record.
  const TessaryConfig loaded = config_store.load();
  EXPECT_TRUE(core::json_equal(loaded.persisted(), record.persisted()));
}

TEST_F(ConfigStoreTest, SaveTightensExistingFolderOfOurs) {
  fs::create_directories(folder_);
  // Starts from a wider mode than the store would choose, so that the save has something to
  // tighten.
  fs::permissions(folder_, fs::perms(0755));
  store().save(TessaryConfig());
  EXPECT_EQ(mode_of(folder_), 0700u);
}

TEST_F(ConfigStoreTest, ExtraMembersSurviveLoadAndSave) {
  // Names the store does not know must be carried along with their nested values and nulls.
  const Json extras = Json::parse(R"({"future_setting": {"b": [1, "two"], "a": null}, "zz": 1.5})");
  Json document = extras;
  document["wire_style"] = "curve";
  write_json(document);
  auto config_store = store();
  // Three rounds rather than one, so that a loss or change that builds up with each load and save
  // would show.
  for (int round = 0; round < 3; ++round) config_store.save(config_store.load());
  const Json written = file_json();
  EXPECT_TRUE(core::json_equal(written["future_setting"], extras["future_setting"]));
  EXPECT_EQ(written["zz"], 1.5);
  EXPECT_EQ(written["wire_style"], "curve");
  EXPECT_TRUE(written["inline_node_settings_enabled"].get<bool>());  // the migration reached the file
}

TEST_F(ConfigStoreTest, FailedWriteLeavesNoTemporaryFileAndKeepsOldFile) {
  write_json(Json{{"wire_style", "curve"}});
  auto config_store = store();
  // Loaded while the file is still readable, so that the later failure can come only from the
  // save.
  const TessaryConfig loaded = config_store.load();
  // A folder where the file should be makes the final rename fail.
  fs::remove(path_);
  fs::create_directory(path_);
  std::ofstream(path_ / "keep") << "x";
  EXPECT_THROW(config_store.save(loaded), OSError);
  // The temporary file had to be written before the rename could fail, so a single entry here
  // means that the failed save removed it again.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(ConfigStoreTest, PatchFailuresChangeNothing) {
  write_json(Json{{"wire_style", "curve"}, {"loading_ball_size", 20}});
  const std::string before = file_text();
  struct Case {
    Json changes;
    std::string message;
  };
  // Patches are stricter than loading: 14.5 and "14" are refused here but converted there. Unknown
  // names refuse the whole patch, even beside a valid change, and are listed in sorted order.
  // Infinity, NaN and broken UTF-8 cannot arrive through parsed text, but a Json value built in
  // memory can hold them, so the patch has to check for them itself.
  const Case cases[] = {
      {Json{{"foo", 1}, {"bar", 2}, {"wire_style", "elbow"}}, "Unknown config fields: bar, foo"},
      {Json{{"automatic_error_reports", 1}}, "Automatic error reports must be boolean"},
      {Json{{"automatic_error_reports", 1}, {"loading_ball_size", 14.5}}, "Automatic error reports must be boolean"},
      {Json{{"loading_ball_size", 14.5}}, "Loading ball size must be a whole number"},
      {Json{{"loading_ball_size", "14"}}, "Loading ball size must be a number"},
      {Json{{"loading_ball_size", nullptr}}, "Loading ball size must be a number"},
      {Json{{"ui_scale_percent", 300}}, "ui_scale_percent must be an integer from 50 to 200"},
      {Json{{"wire_style", nullptr}}, "wire_style must be curve or elbow"},
      {Json{{"default_output_dir", nullptr}}, "Default output directory must be a nonempty string"},
      {Json{{"keyboard_shortcuts", nullptr}}, "Keyboard shortcuts must be an object"},
      {Json{{"theme_collection", nullptr}}, "Theme collection must be an object"},
      {Json{{"spending_price_map", nullptr}}, "Spending price map must be an object"},
      {Json{{"node_sound_cues", nullptr}}, "Node sound cues must be an object"},
      {Json{{"skin_default_engine", "skin_sdxl"}}, "Unknown default Skin engine"},
      {Json{{"imported_export_destination_policy", "keep"}}, "Unknown imported workflow export-destination policy"},
      {Json{{"kiv_credit_budget_ceiling", true}}, "Kiv credit budget ceiling must be an integer"},
      {Json{{"kiv_credit_minimum_spend_threshold", -1}},
       "Kiv credit minimum spend threshold must be a nonnegative integer"},
      {Json{{"onboarding_version_completed", nullptr}},
       "onboarding_version_completed must be a whole number, not null"},
      {Json{{"budget_ceiling", std::numeric_limits<double>::infinity()}}, "Budget ceiling must be finite"},
      // A patch names the setting as the interface sends it; loading keeps the label.
      {Json{{"upscayl_binary", 3}}, "upscayl_binary must be a string"},
      {Json{{"upscayl_models_dir", false}}, "upscayl_models_dir must be a string"},
      {Json{{"openai_api_key", 5}}, "openai_api_key must be a string"},
      {Json{{"theme_collection", Json{{"n", std::nan("")}}}}, "Theme collection must contain JSON values"},
      {Json{{"keyboard_shortcuts", Json{{"run", std::string("\xC3")}}}}, "Keyboard shortcuts must contain JSON values"},
      {Json::array(), "Config changes must be a JSON object"},
  };
  auto config_store = store();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // One store serves all cases, so a refused patch must leave nothing behind that could disturb
    // the next one.
    EXPECT_EQ(message_of([&] { config_store.patch(cases[i].changes); }), cases[i].message) << "case " << i;
    EXPECT_EQ(file_text(), before) << "case " << i;
  }
}

TEST_F(ConfigStoreTest, SavesRemoveTheTemporariesOfKilledSaves) {
  store().save(TessaryConfig());
  // Builds a new store for each call, as separate processes would, so that they meet only in the
  // folder.
  const auto save = [&] { store().save(TessaryConfig()); };
  // Three saves caught in their writes at once: none removes another's
  // temporary file while it runs. Then all three are killed.
  std::vector<std::unique_ptr<test::WriterInsideWrite>> killed;
  for (int i = 0; i < 3; ++i) {
    killed.push_back(std::make_unique<test::WriterInsideWrite>(save));
    ASSERT_TRUE(killed.back()->inside_write());
  }
  const std::vector<std::string> leftovers = test::names_like(folder_, "config.", ".tmp");
  // Each save clears leftovers as it goes. Three remaining files mean that none of them took a
  // running writer's file for a leftover.
  ASSERT_EQ(leftovers.size(), 3u);
  for (const auto& writer : killed) writer->kill();
  // Kept for the link below, whose name must carry the number of a process that has ended.
  const pid_t dead = killed.front()->pid();

  // A save still at work in another process keeps its temporary file.
  test::WriterInsideWrite live(save);
  ASSERT_TRUE(live.inside_write());
  std::vector<std::string> expected = {"config.json"};
  // The live writer's file name cannot be known in advance, so it is found as the one that was not
  // there before.
  for (const std::string& name : test::names_like(folder_, "config.", ".tmp")) {
    if (std::find(leftovers.begin(), leftovers.end(), name) == leftovers.end()) expected.push_back(name);
  }
  // The settings file and exactly one new temporary file; otherwise the comparison at the end
  // would rest on a wrong list.
  ASSERT_EQ(expected.size(), 2u);
  // A link with a dead writer's name is not a temporary file; its target stays too.
  const fs::path outside = root_ / "outside.json";
  test::spit(outside, "{}");
  // The name fits the pattern of process number, counter and hex digits, and its writer is dead.
  // Being a link is therefore the only thing that spares it.
  const std::string link = fmt::format("config.{}-0-0123456789abcdef.tmp", dead);
  fs::create_symlink(outside, folder_ / link);
  expected.push_back(link);
  // Names from before temporaries recorded their writer: removed once old.
  test::spit(folder_ / "config.0123456789abcdef.tmp", "{");
  // The aged file is expected to go, while the fresh one created next is expected to stay: without
  // a process number in the name, age is the only sign that its writer has finished.
  test::age_file(folder_ / "config.0123456789abcdef.tmp", std::chrono::hours(2));
  test::spit(folder_ / "config.fedcba9876543210.tmp", "{");
  expected.push_back("config.fedcba9876543210.tmp");
  // Another store's names in the same folder.
  test::spit(folder_ / "other.0123456789abcdef.tmp", "{");
  expected.push_back("other.0123456789abcdef.tmp");

  // This is the save that does the cleaning, while the live writer is still held inside its own
  // write.
  store().patch(Json{{"wire_style", "curve"}});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_entries(), expected);
  EXPECT_EQ(test::slurp(outside), "{}");
  EXPECT_EQ(store().load()->wire_style, "curve");
}

TEST_F(ConfigStoreTest, PatchConvertsAndSaves) {
  auto config_store = store();
  TessaryConfig patched = config_store.patch(Json::parse(R"({
    "loading_ball_size": 14.0, "scale_selection_shortcuts": true, "preserve_icc": "false",
    "node_sound_cues": {"move": false, "beep": true}, "upscayl_binary": "  /opt/upscayl  ",
    "budget_ceiling": 2.675, "kiv_credit_budget_ceiling": 7.0, "default_output_dir": " ~/Desktop/Tessary Exports ",
    "skin_engine_fal": 0, "onboarding_version_completed": "3", "automatic_error_reports": true})"));
  EXPECT_EQ(patched->loading_ball_size, 14);
  // The same truthiness as in loading: nonempty text is true, even "false".
  EXPECT_TRUE(patched->preserve_icc);
  EXPECT_EQ(patched->budget_ceiling, Decimal::parse("2.675"));
  // The amount of 2.675 in the same patch would convert to 268 credits, but a credit ceiling that
  // is given is not overwritten by it.
  EXPECT_EQ(patched->kiv_credit_budget_ceiling, 7);
  // Only the outer spaces go. Replacing the old default folder belongs to loading, not to
  // patching.
  EXPECT_EQ(patched->default_output_dir, "~/Desktop/Tessary Exports");  // patches keep the text as given
  EXPECT_EQ(patched->onboarding_version_completed, 3);

  // The checks from here on use a fresh load, so they cover what reached the file and not just the
  // record that patch returned.
  const TessaryConfig loaded = config_store.load();
  EXPECT_TRUE(loaded->scale_selection_shortcuts);
  EXPECT_TRUE(loaded->automatic_error_reports);
  EXPECT_FALSE(loaded->skin_engine_fal);
  EXPECT_EQ(loaded->upscayl_binary, "/opt/upscayl");
  EXPECT_FALSE(loaded->node_sound_cues->at("move").get<bool>());
  EXPECT_FALSE(loaded->node_sound_cues->contains("beep"));
  EXPECT_EQ(loaded->budget_ceiling, Decimal::parse("2.675"));

  EXPECT_FALSE(config_store.patch(Json{{"upscayl_binary", nullptr}})->upscayl_binary.has_value());
  EXPECT_EQ(file_json()["upscayl_binary"], nullptr);
}

TEST_F(ConfigStoreTest, EverySettingCanBePatchedWithItsOwnValue) {
  auto config_store = store();
  const TessaryConfig changed = config_store.patch(Json{{"wire_style", "curve"}, {"theme_collection", {{"a", 1}}}});
  // What the store writes must be acceptable to its own stricter patch rules, and patching a
  // record with itself must change nothing. Asking for the secrets as well lets the key settings
  // take part, although this store has no key store.
  const TessaryConfig again = config_store.patch(changed.persisted(/*include_secrets=*/true));
  EXPECT_TRUE(core::json_equal(again.persisted(), changed.persisted()));
}

TEST_F(ConfigStoreTest, ProviderKeysLiveInTheKeyStore) {
  auto secrets = std::make_shared<FakeSecretStore>();
  // The environment value has outer spaces on purpose, as it must be trimmed like a key from a
  // patch. No fal key is saved, so the environment is what remains for it.
  auto config_store = store(secrets, Environment{{"FAL_KEY", " fal-env "}});
  config_store.patch(Json{{"openai_api_key", "  sk-one  "}, {"wire_style", "curve"}});
  EXPECT_EQ(secrets->values.at("openai_api_key"), "sk-one");
  EXPECT_EQ(file_text().find("api_key"), std::string::npos);
  EXPECT_EQ(config_store.load()->openai_api_key, "sk-one");
  EXPECT_EQ(config_store.effective_key("openai_api_key"), "sk-one");
  EXPECT_EQ(config_store.effective_key("fal_api_key"), "fal-env");
  const Json view = config_store.public_form();
  EXPECT_EQ(view["openai_api_key_source"], "settings");
  EXPECT_EQ(view["fal_api_key_source"], "environment");
  // Searches the whole public form as text, so the key would be found under any member name; only
  // its source may be shown.
  EXPECT_EQ(core::to_compact_json(view).find("sk-one"), std::string::npos);

  config_store.patch(Json{{"openai_api_key", nullptr}});
  EXPECT_EQ(secrets->values.count("openai_api_key"), 0u);
  EXPECT_FALSE(config_store.load()->openai_api_key.has_value());
}

TEST_F(ConfigStoreTest, KeysInAnOldFileMoveIntoTheKeyStore) {
  auto secrets = std::make_shared<FakeSecretStore>();
  // The same key is in both places with different values, to fix which one wins: the key store.
  // The krea key is only in the file and is taken from there.
  secrets->values["gemini_api_key"] = "gem-from-store";
  write_json(Json{{"gemini_api_key", "gem-from-file"}, {"krea_api_key", " krea-from-file "}, {"wire_style", "curve"}});
  auto config_store = store(secrets);
  const TessaryConfig loaded = config_store.load();
  EXPECT_EQ(loaded->gemini_api_key, "gem-from-store");
  EXPECT_EQ(loaded->krea_api_key, "krea-from-file");
  // The move is completed by the save: afterwards the key store holds both keys and the file none.
  config_store.save(loaded);
  EXPECT_EQ(secrets->values.at("gemini_api_key"), "gem-from-store");
  EXPECT_EQ(secrets->values.at("krea_api_key"), "krea-from-file");
  EXPECT_EQ(file_text().find("api_key"), std::string::npos);
}

// A save that is not made changes neither the file nor the key store: a key
// changed before the failure goes back to what the key store held (deleted
// when it held none), whichever step failed.
TEST_F(ConfigStoreTest, AFailedSaveChangesNeitherTheFileNorTheKeys) {
  // Covers each way back: gemini replaces a stored key, openai and fal add keys the key store
  // lacks, and krea deletes one. The wire style shows whether the file changed.
  const Json changes = {{"gemini_api_key", "gm-new"},
                        {"openai_api_key", "sk-new"},
                        {"krea_api_key", nullptr},
                        {"fal_api_key", "fal-new"},
                        {"wire_style", "elbow"}};
  struct Case {
    const char* what;
    std::function<void(FakeSecretStore&)> prepare;
    bool full_disk;    // the patch runs in a child whose files cannot grow
    const char* kind;  // of the failure
  };
  const std::vector<Case> cases = {
      {"a key the key store refuses after others changed",
       [](FakeSecretStore& secrets) { secrets.fail_set_of = "fal_api_key"; }, false, "RuntimeError"},
      {"a rename that fails after the keys changed",
       [&](FakeSecretStore&) {
         fs::remove(path_);
         fs::create_directory(path_);
       },
       false, "OSError"},
      {"a disk that refuses the file", [](FakeSecretStore&) {}, true, "OSError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed between cases because one of them turns the settings file into a folder.
    fs::remove_all(folder_);
    write_json(Json{{"wire_style", "curve"}, {"openai_api_key", "sk-file"}});
    const std::string before = file_text();
    auto secrets = std::make_shared<FakeSecretStore>();
    secrets->values = {{"gemini_api_key", "gm-old"}, {"krea_api_key", "krea-old"}};
    auto config_store = store(secrets);
    // Loading does not move the file's sk-file key into the key store; if it did, openai_api_key
    // would appear in the outcome expected below.
    config_store.load();
    c.prepare(*secrets);
    // The failure's kind and the keys the key store holds afterwards (told
    // by the child when the patch runs in one, where its key store lives).
    const auto attempt = [&] {
      const std::string kind = test::outcome_of([&] { config_store.patch(changes); }).kind;
      std::string keys;
      // The map is sorted by name, so the text has a fixed order and can be compared as a whole.
      for (const auto& [name, value] : secrets->values) keys += " " + name + "=" + value;
      return kind + keys;
    };
    const std::string outcome =
        c.full_disk ? test::outcome_with_file_size_limit(64, [&] { throw RuntimeError(attempt()); }).message
                    : attempt();
    EXPECT_EQ(outcome, std::string(c.kind) + " gemini_api_key=gm-old krea_api_key=krea-old");
    // In the rename case the path is now a folder, so there is no text to compare.
    if (fs::is_regular_file(path_)) {
      EXPECT_EQ(file_text(), before);
    }
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
  }
}

TEST_F(ConfigStoreTest, WithoutUsableKeyStoreNoKeyIsWrittenToTheFile) {
  auto unreachable = std::make_shared<FakeSecretStore>();
  unreachable->reachable = false;
  // Having no key store and having one that cannot be reached must behave alike, so both go
  // through the same steps.
  for (const std::shared_ptr<SecretStore>& secrets :
       {std::shared_ptr<SecretStore>(), std::shared_ptr<SecretStore>(unreachable)}) {
    SCOPED_TRACE(secrets ? "unavailable key store" : "no key store");
    write_json(Json{{"openai_api_key", "sk-old"}, {"recraft_api_key", "rc-old"}, {"wire_style", "curve"}});
    auto config_store = store(secrets, Environment{{"KREA_API_KEY", "krea-env"}});

    // A key already in the file is neither lost nor copied anywhere.
    config_store.patch(Json{{"wire_style", "elbow"}});
    EXPECT_EQ(file_json()["openai_api_key"], "sk-old");
    EXPECT_EQ(config_store.load()->openai_api_key, "sk-old");

    // A new or changed key is refused and nothing changes.
    const std::string before = file_text();
    // One key is new and the other replaces a key that the file already holds; neither may end up
    // in the file as plain text.
    for (const Json& changes : {Json{{"fal_api_key", "fal-new"}}, Json{{"openai_api_key", "sk-new"}}}) {
      EXPECT_EQ(message_of([&] { config_store.patch(changes); }), SECRET_STORE_UNAVAILABLE_MESSAGE);
      EXPECT_EQ(file_text(), before);
    }
    EXPECT_FALSE(config_store.secure_storage_available());

    // Clearing a key removes it from the file.
    config_store.patch(Json{{"recraft_api_key", nullptr}});
    EXPECT_FALSE(file_json().contains("recraft_api_key"));
    EXPECT_EQ(file_json()["openai_api_key"], "sk-old");

    // Environment keys keep working.
    EXPECT_EQ(config_store.effective_key("krea_api_key"), "krea-env");
    EXPECT_EQ(config_store.public_form()["krea_api_key_source"], "environment");
    EXPECT_EQ(unreachable->values.size(), 0u);
    // Lets the second round start without the first one's file.
    fs::remove(path_);
  }
}

// A save killed while it writes its file has changed no key: the keys change
// only once the file is complete.
TEST_F(ConfigStoreTest, ASaveKilledWhileWritingItsFileLeavesTheKeysAsTheyWere) {
  write_json(Json{{"wire_style", "curve"}});
  const std::string before = file_text();
  auto secrets = std::make_shared<FileSecretStore>(root_ / "keyring");
  // Stored before the writer starts, so there is an old value that a change made too early would
  // overwrite.
  secrets->set("gemini_api_key", "gm-old");
  {
    test::WriterInsideWrite writer(
        [&] {
          store(secrets).patch(
              Json{{"gemini_api_key", "gm-new"}, {"openai_api_key", "sk-new"}, {"wire_style", "elbow"}});
        },
        256);
    // Without this check a save that ended early or never reached its write would make the
    // comparisons below meaningless.
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  EXPECT_EQ(secrets->get("gemini_api_key"), "gm-old");
  EXPECT_EQ(secrets->get("openai_api_key"), std::nullopt);
  EXPECT_EQ(file_text(), before);
  // The next save removes what the killed one left.
  store(secrets).patch(Json{{"notify_sound", false}});
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
}

// A save killed after its key changes began leaves a mark that the next save
// reads: keys of a save whose rename never happened go back, those of a save
// whose file was already in place stay.
TEST_F(ConfigStoreTest, TheNextSaveSettlesTheKeysOfAKilledSave) {
  struct Case {
    const char* die_after;
    // Afterwards: the keys (nullptr: none) and the file's setting.
    const char* gemini;
    const char* openai;
    const char* wire_style;
  };
  // The first two cases die while keys are being set, before the rename, so the old key and the
  // old style are expected. The third dies when the first undo entry is deleted. That happens only
  // after the new file is in place, so the new keys must stay.
  for (const Case& c :
       {Case{"set openai_api_key", "gm-old", nullptr, "curve"}, Case{"set gemini_api_key", "gm-old", nullptr, "curve"},
        Case{"delete tessary_settings_undo.", "gm-new", "sk-new", "elbow"}}) {
    SCOPED_TRACE(c.die_after);
    fs::remove_all(folder_);
    fs::remove_all(root_ / "keyring");
    write_json(Json{{"wire_style", "curve"}});
    auto secrets = std::make_shared<FileSecretStore>(root_ / "keyring");
    secrets->set("gemini_api_key", "gm-old");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Set only in the child's copy, so the parent can use the same key store later without being
      // killed.
      secrets->die_after = c.die_after;
      // The child must not run on into the rest of the test. If the patch returns or throws
      // instead of dying, the child exits normally and the parent's signal check fails.
      try {
        store(secrets).patch(Json{{"gemini_api_key", "gm-new"}, {"openai_api_key", "sk-new"}, {"wire_style", "elbow"}});
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    // A signal may interrupt the wait, which is then simply repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    // The record of the key changes lies beside the settings file, so the next save finds it
    // without any help from the dead process.
    EXPECT_EQ(test::names_like(folder_, "config.", ".keys").size(), 1u);

    // A save without the key store cannot settle it: the record stays, and
    // so does the killed save's temporary file, which tells the rename never
    // happened.
    const std::vector<std::string> left = folder_entries();
    // This save must succeed by itself while leaving the evidence alone; if it removed the
    // temporary file, the next save would wrongly take the rename as done.
    store().patch(Json{{"hide_minimap", true}});
    EXPECT_EQ(folder_entries(), left);

    store(secrets).patch(Json{{"notify_sound", false}});
    EXPECT_EQ(secrets->get("gemini_api_key"), c.gemini);
    // A null pointer must not be turned into a string, so it is translated to an empty optional
    // first.
    EXPECT_EQ(secrets->get("openai_api_key"), c.openai ? std::optional<std::string>(c.openai) : std::nullopt);
    EXPECT_EQ(file_json()["wire_style"], c.wire_style);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
    // No undo entry is left in the key store.
    EXPECT_EQ(test::entry_names(root_ / "keyring").size(), c.openai ? 2u : 1u);
  }
}

// Saves replace the file by a rename; loads that race them, in this process
// and in another one, see the old or the new document, never a failure.
TEST_F(ConfigStoreTest, LoadsAndPatchesRacingSavesNeverFail) {
  auto config_store = store();
  config_store.save(TessaryConfig());
  constexpr int CHILD_PATCHES = 300;
  // Forks before any thread is started: only the calling thread exists in the child, so a lock
  // held by another one would stay locked there forever.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Counted and returned as the exit status, capped at 100 because only its low eight bits
    // survive: 256 failures would otherwise read as 0.
    int failures = 0;
    auto other = store();
    for (int i = 0; i < CHILD_PATCHES; ++i) {
      try {
        // Runs through 10 to 29, inside the allowed 6 to 32, so a refused value cannot be mistaken
        // for a failed race.
        other.patch(Json{{"loading_ball_size", 10 + i % 20}});
      } catch (...) {
        ++failures;
      }
    }
    ::_exit(std::min(failures, 100));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> save_failures{0};
  std::atomic<int> load_failures{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; !stop.load(); ++i) {
        try {
          // Runs through 1 to 4, and s shifts the second thread by one so that the two savers tend
          // to write different documents.
          config_store.save(
              TessaryConfig().with_changes([&](SettingValues& v) { v.noodle_thickness = 1 + (i + s) % 4; }));
        } catch (...) {
          // An exception leaving a thread's function would end the whole test program, so failures
          // are counted and judged after the joins.
          ++save_failures;
        }
      }
    });
  }
  std::vector<std::thread> loaders;
  for (int l = 0; l < 4; ++l) {
    loaders.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        try {
          (void)config_store.load();
        } catch (...) {
          ++load_failures;
        }
      }
    });
  }
  // The savers go on until both the loaders and the child have finished; stopping them sooner
  // would leave the last loads and patches without a rival.
  for (auto& loader : loaders) loader.join();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load_failures.load(), 0);
  EXPECT_EQ(save_failures.load(), 0);
  // A crashed child has no exit status, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "patches of the other process that failed";
}

TEST_F(ConfigStoreTest, OverlappingPatchesKeepEveryChange) {
  auto config_store = store();
  config_store.save(TessaryConfig());
  // Every patch touches a different setting. A patch that read the document before another one's
  // save and wrote it after would put that setting back, and the loss would show at the end.
  const std::vector<std::pair<std::string, Json>> changes = {
      {"wire_style", "curve"},           {"hide_minimap", true},         {"loading_ball_size", 20},
      {"noodle_thickness", 3},           {"ui_scale_percent", 150},      {"notify_sound", false},
      {"navigation_preset", "trackpad"}, {"key_capture_blur_px", 5},     {"thumbnail_max_width", 640},
      {"show_node_run_times", false},    {"key_capture_style", "light"}, {"provider_item_concurrency", 2},
  };
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (const auto& [name, value] : changes) {
    // Copies name and value into the thread, so it does not depend on the loop's variables, which
    // are gone by the time it runs.
    threads.emplace_back([&, name = name, value = value] {
      while (!go.load()) std::this_thread::yield();
      config_store.patch(Json{{name, value}});
    });
  }
  constexpr int INCREMENTS = 24;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < INCREMENTS / 4; ++i) {
        // The function gets the current record, and reading and writing must form one step: if two
        // threads both read 5, both would write 6 and one increment would be lost.
        config_store.update([](const TessaryConfig& current) {
          return current.with_changes([](SettingValues& v) { ++v.onboarding_version_completed; });
        });
      }
    });
  }
  // Released together, so that the threads overlap instead of finishing one by one as they are
  // created.
  go = true;
  for (auto& thread : threads) thread.join();

  const Json result = config_store.load().persisted();
  for (const auto& [name, value] : changes) EXPECT_EQ(result[name], value) << name;
  // Four threads add six each, and the total of 24 is reached only if no increment was lost,
  // neither to another increment nor to one of the patches.
  EXPECT_EQ(result["onboarding_version_completed"], INCREMENTS);
}

}  // namespace
}  // namespace tessary::settings
