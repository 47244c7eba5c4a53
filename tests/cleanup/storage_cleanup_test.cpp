/*
 * Exercises the storage cleanup from its input checks to the deletion of files. The first tests
 * feed in categories, ages, session ids and time, with the clock passed in as a function so that
 * expiry needs no waiting. The fixture then writes a small profile into a temporary folder, with a
 * cutoff taken between two batches of files, and its inputs() turns that profile into the argument
 * for building a plan. Plans are compared by what they list, by signature and, once applied, by
 * which files are left. The last test sums image bytes per project and needs no plan.
 */
#include "cleanup/storage_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time_text.hpp"
#include "core/value.hpp"
#include "executor/node_cache.hpp"
#include "executor/node_cache_format.hpp"
#include "graph/node_definition.hpp"
#include "support/letter_digest.hpp"
#include "support/test_support.hpp"

namespace tessary::cleanup {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Value;

using test::cache_key;
using test::letter_digest;
using test::shard_path;

// Path of a cache file relative to its root, in the form a plan lists it: the first two pairs of
// characters of the key become two folder levels, so a key starting "abcd" gives "ab/cd/abcd...".
std::string relative_shard(const std::string& key, const std::string& suffix) {
  return key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key + suffix;
}

// A cached node result whose output holds one handle per letter. The implementation version "1"
// equals the one in the fixture's facts, so an entry of type "keep" or "live" is current, while
// "gone" has no facts there and counts as stale.
Value entry_of(const std::string& type, const std::vector<char>& images) {
  core::List handles;
  for (char c : images) handles.emplace_back(core::Record{"TestHandle", {{"content_sha256", Value(letter_digest(c))}}});
  return Value(test::map({{std::string(executor::NODE_CACHE_ENVELOPE_KEY),
                           Value(test::map({{"format_version", Value(executor::NODE_CACHE_FORMAT_VERSION)},
                                            {"implementation_version", Value("1")},
                                            {"node_type", Value(type)},
                                            {"schema_version", Value(executor::NODE_CACHE_SCHEMA_VERSION)}}))},
                          {"outputs", Value(test::map({{"images", Value(std::move(handles))}}))}}));
}

// Minute-exact UTC time, built from calendar fields so that the expected values don't depend on
// the time zone of the machine.
core::TimePoint utc(int year, unsigned month, unsigned day, int hour, int minute) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
         minutes{minute};
}

TEST(StorageAgeCutoff, MovesBackByCalendarMonthsClampedToTheMonthThenByDays) {
  struct Case {
    core::TimePoint now;
    int months;
    int days;
    core::TimePoint expected;
  };
  // The row with 3 months and 1 day fixes the order of the two steps: 31 May goes to 28 February
  // and then to the 27th, whereas taking the day first would give 30 May and end on the 28th.
  // Going back 48 months from 29 February lands in another leap year, so nothing is clamped.
  const std::vector<Case> cases = {
      {utc(2025, 3, 31, 14, 30), 1, 0, utc(2025, 2, 28, 14, 30)},
      {utc(2024, 3, 31, 14, 30), 1, 0, utc(2024, 2, 29, 14, 30)},
      {utc(2024, 2, 29, 9, 5), 12, 0, utc(2023, 2, 28, 9, 5)},
      {utc(2024, 2, 29, 9, 5), 48, 0, utc(2020, 2, 29, 9, 5)},
      {utc(2025, 1, 15, 0, 0), 1, 0, utc(2024, 12, 15, 0, 0)},
      {utc(2025, 5, 31, 23, 59), 3, 1, utc(2025, 2, 27, 23, 59)},  // 28 February, then one day
      {utc(2025, 3, 1, 0, 0), 0, 365, utc(2024, 3, 1, 0, 0)},
      {utc(2026, 12, 16, 11, 0), 120, 0, utc(2016, 12, 16, 11, 0)},
      {utc(2026, 12, 16, 11, 0), 0, 0, utc(2026, 12, 16, 11, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storage_age_cutoff(c.months, c.days, c.now), core::epoch_seconds(c.expected))
        << core::iso_utc_offset(c.now) << " -" << c.months << "m -" << c.days << "d";
  }
}

TEST(StorageSelection, CategoriesAreKnownNamesWithoutBothImageCategories) {
  // An empty error means the value is accepted and must give `expected`; otherwise the exact
  // message is compared.
  struct Case {
    Json value;
    std::vector<std::string> expected;
    std::string error;
  };
  // Repeats are dropped with the first position kept. One entry that is not a string refuses the
  // whole list. Unknown names are matched by case, reported once and sorted by byte, which puts
  // "Work" before "aaa". The two image categories clash wherever they stand in the list.
  const std::vector<Case> cases = {
      {Json::array({"work", "previews", "work", "node_cache"}), {"work", "previews", "node_cache"}, ""},
      {Json::array({"images", "stale_cache"}), {"images", "stale_cache"}, ""},
      {Json::array(), {}, ""},
      {Json("work"), {}, "Storage categories must be a list of category names"},
      {Json(nullptr), {}, "Storage categories must be a list of category names"},
      {Json::array({"work", 3}), {}, "Storage categories must be a list of category names"},
      {Json::array({"zzz", "work", "Work", "aaa", "zzz"}), {}, "Unknown storage categories: Work, aaa, zzz"},
      {Json::array({"unused_images", "work", "images"}),
       {},
       "Choose either unused images or all generation images, not both"},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(selected_storage_categories(c.value), c.expected) << c.value.dump();
    } else {
      test::expect_error<StorageSelectionError>([&] { selected_storage_categories(c.value); }, c.error);
    }
  }
}

TEST(StorageSelection, AgesAreWholeNumbersWithinTenYearsAndOneYear) {
  const std::string whole = "Storage cleanup age must use whole months and days";
  const std::string range = "Storage cleanup age must be between 0 and 120 months and 0 and 365 days";
  struct Case {
    Json months;
    Json days;
    std::pair<int, int> expected;
    std::string error;
  };
  // Null, false and an empty string count as zero, yet true is not one and "3" is not three. A
  // float passes when it has no fraction. 1e300 and the largest 64-bit number are whole, so they
  // must fail on range, and that has to be decided before narrowing to int, which cannot hold
  // them. Infinity is refused as not whole.
  const std::vector<Case> cases = {
      {Json(nullptr), Json(nullptr), {0, 0}, ""},
      {Json(false), Json(0), {0, 0}, ""},
      {Json(""), Json(0.0), {0, 0}, ""},
      {Json(3.0), Json(7), {3, 7}, ""},
      {Json(120), Json(365), {120, 365}, ""},
      {Json(121), Json(0), {}, range},
      {Json(0), Json(366), {}, range},
      {Json(-1), Json(0), {}, range},
      {Json(1e300), Json(0), {}, range},
      {Json(std::numeric_limits<std::uint64_t>::max()), Json(0), {}, range},
      {Json("3"), Json(0), {}, whole},
      {Json(true), Json(0), {}, whole},
      {Json(0), Json(2.5), {}, whole},
      {Json(0), Json(std::numeric_limits<double>::infinity()), {}, whole},
      {Json::array({1}), Json(0), {}, whole},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(selected_storage_age(c.months, c.days), c.expected) << c.months.dump() << " " << c.days.dump();
    } else {
      test::expect_error<StorageSelectionError>([&] { selected_storage_age(c.months, c.days); }, c.error);
    }
  }
}

TEST(ActiveImageSessions, IdsDigestsAndTheirCapAreChecked) {
  ActiveImageSessions sessions;
  const std::string invalid = "Storage session id is invalid";
  // In turn: one character too short, one too long, the right length but not hexadecimal, and two
  // values that are not strings.
  for (const Json& id :
       {Json(std::string(31, 'a')), Json(std::string(65, 'a')), Json(std::string(32, 'g')), Json(nullptr), Json(32)}) {
    test::expect_error<StorageSelectionError>([&] { sessions.update(id, Json::array()); }, invalid);
  }
  test::expect_error<StorageSelectionError>([&] { sessions.update(Json(std::string(32, 'a')), Json("x")); },
                                            "Storage session image hashes must be a list");

  // An upper-case id is the lower-case one; invalid entries are dropped.
  const auto result =
      sessions.update(Json(std::string(32, 'A')),
                      Json::array({letter_digest('B'), letter_digest('b'), "short", 7, nullptr, letter_digest('g')}));
  // Six entries shrink to one protected image: the upper-case and lower-case "b" digests are the
  // same after folding, and the other four are no digests.
  EXPECT_EQ(result.active_sessions, 1u);
  EXPECT_EQ(result.protected_images, 1u);
  EXPECT_EQ(sessions.protected_hashes(), (DigestSet{letter_digest('b')}));
  sessions.update(Json(std::string(64, 'a')), Json::array({letter_digest('c')}));
  // The protected set is the union over the live sessions; the 64-character id is a second session
  // beside the 32-character one.
  EXPECT_EQ(sessions.protected_hashes(), (DigestSet{letter_digest('b'), letter_digest('c')}));

  // Builds `count` different digests plus one repeat, so the list is always one longer than the
  // number of digests it names.
  const auto many = [](std::size_t count) {
    Json list = Json::array();
    // Room for 64 hexadecimal digits and the terminating zero; the format pads with zeros to
    // exactly that length, which makes each number a valid digest.
    char buffer[65];
    for (std::size_t i = 0; i < count; ++i) {
      std::snprintf(buffer, sizeof buffer, "%064zx", i);
      list.push_back(buffer);
    }
    list.push_back(list[0]);  // a repeat is one digest
    return list;
  };
  // The list has 10,001 entries but 10,000 different digests and is accepted, so the cap applies
  // after repeats are merged.
  EXPECT_EQ(sessions.update(Json(std::string(40, 'd')), many(10'000)).protected_images, 10'000u);
  test::expect_error<StorageSelectionError>([&] { sessions.update(Json(std::string(40, 'e')), many(10'001)); },
                                            "Storage session has too many image references");
  // The refused update left no session behind: the three are the two "a" ids and the "d" one.
  EXPECT_EQ(sessions.active_count(), 3u);
  // Removal folds the case of the id just as an update does, and an invalid id is ignored here
  // rather than refused.
  sessions.remove(Json(std::string(32, 'A')));
  sessions.remove(Json("not an id"));
  EXPECT_EQ(sessions.active_count(), 2u);
}

TEST(ActiveImageSessions, ASessionProtectsForFortyFiveSecondsAfterItsLastUpdate) {
  double now = 1000;
  // The clock reads `now` by reference, so adding to the variable is what makes time pass for the
  // sessions.
  ActiveImageSessions sessions(ActiveImageSessions::DEFAULT_TTL_SECONDS, [&] { return now; });
  sessions.update(Json(std::string(32, 'a')), Json::array({letter_digest('1')}));
  now += 30;
  sessions.update(Json(std::string(32, 'a')), Json::array({letter_digest('2')}));  // replaced and renewed
  // Now 1075, exactly 45 seconds after the second update and 75 after the first. The limit itself
  // still protects, and image 1 is gone because an update replaces the earlier list instead of
  // adding to it.
  now += 45;
  EXPECT_EQ(sessions.protected_hashes(), (DigestSet{letter_digest('2')}));
  now += 0.001;
  EXPECT_TRUE(sessions.protected_hashes().empty());
  EXPECT_EQ(sessions.active_count(), 0u);

  // The time-to-live never falls below five seconds.
  ActiveImageSessions short_lived(0.5, [&] { return now; });
  // An empty image list still makes a counted session. With the floor of five seconds it lives at
  // 4.9 and is gone at 5.1, although 0.5 was asked for.
  short_lived.update(Json(std::string(32, 'b')), Json::array());
  now += 4.9;
  EXPECT_EQ(short_lived.active_count(), 1u);
  now += 0.2;
  EXPECT_EQ(short_lived.active_count(), 0u);
}

TEST(StorageCleanupPlans, PlansExpireAfterFiveMinutesAndTheOldestGoBeyondThirtyTwo) {
  double now = 0;
  StorageCleanupPlans plans(StorageCleanupPlans::DEFAULT_TTL_SECONDS, [&] { return now; });
  // Plan t0 is remembered at second 0 and t32 at second 32. The clock ends at 33, far below the
  // 300-second limit, so t0 can only have gone because of the count.
  for (int i = 0; i < 33; ++i) {
    StorageCleanupPlan plan;
    plan.token = "t" + std::to_string(i);
    plans.remember(std::move(plan));
    now += 1;
  }
  EXPECT_FALSE(plans.get("t0"));
  ASSERT_TRUE(plans.get("t1"));
  EXPECT_TRUE(plans.get("t32"));
  plans.discard("t32");
  EXPECT_FALSE(plans.get("t32"));
  now = 1 + 300;  // t1 was remembered at 1
  EXPECT_TRUE(plans.get("t1"));
  // At 301.01 t1 is just over 300 seconds old and expires, while t2, remembered at 2, has 299.01
  // behind it and stays.
  now += 0.01;
  EXPECT_FALSE(plans.get("t1"));
  EXPECT_TRUE(plans.get("t2"));
}

// A profile with an image of every owner class, cache entries on both sides
// of the cutoff and files in every measured folder.
class StorageCleanup : public ::testing::Test {
 protected:
  // Who holds which image: 1 a saved workflow, 2 an active session, 3 an asset, 4 the durable set,
  // 5 a protected path, 6 and d "keep" entries, 7 and 8 "live" entries, 9 and a "gone" entries.
  // Nothing holds b or c. Image c and the entries 3, 5 and 6 are written after the cutoff. The
  // expected letters in the tests below follow from this table, so a change here shifts many of
  // them.
  void SetUp() override {
    for (char c : std::string("123456789abd")) store_image(c);
    write_entry('1', "keep", {'6'});
    write_entry('2', "live", {'7'});
    write_entry('4', "gone", {'9', 'a'});
    test::spit_with_parents(roots.previews / "old.png", "pp");
    // Hidden files are never listed in a plan, though this one is old enough.
    test::spit(roots.previews / ".hidden", "h");
    test::spit_with_parents(roots.work / "job" / "a.txt", "www");
    test::spit_with_parents(roots.cache / "mask-inference" / "m.bin", "mmmm");
    test::spit_with_parents(roots.cache / "video" / "storyboard-timelines" / "t.mp4", "ttttt");
    // Everything above is old; everything below is newer than the cutoff.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The pauses on both sides keep the cutoff clear of the file times, which may be coarser than
    // the clock; without them a file could land on the wrong side.
    cutoff = core::epoch_seconds(std::chrono::system_clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store_image('c');
    // This newer "live" entry supersedes entry 2, which makes image 7 replaceable while image 8
    // stays in use.
    write_entry('3', "live", {'8'});
    // A second, recent holder of image a: removing the old entry 4 releases image 9 but not a.
    write_entry('5', "gone", {'a'});
    write_entry('6', "keep", {'d'});
    test::spit(roots.previews / "new.png", "nn");
    saved.push_back(
        Json{{"id", "w1"}, {"nodes", Json::array({Json{{"image", Json{{"content_sha256", letter_digest('1')}}}}})}});
  }

  // An image is two files, 100 and 10 bytes, so each one adds 110 to the byte counts expected
  // below.
  void store_image(char c) {
    test::spit_with_parents(shard_path(roots.images, letter_digest(c), ".npy"), std::string(100, c));
    test::spit(shard_path(roots.images, letter_digest(c), ".json"), std::string(10, c));
  }
  void write_entry(char key, const std::string& type, const std::vector<char>& images) {
    test::spit_with_parents(shard_path(roots.node_cache, cache_key(key), ".json"),
                            executor::encode_cache_value(entry_of(type, images)));
  }

  // One input with an owner of each kind. The facts and owned keys are passed as pointers into the
  // fixture, and the cutoff is the fixed one from SetUp, so a test that wants age or clock to
  // decide must reset it.
  StorageCleanupInputs inputs(std::vector<std::string> categories) const {
    return StorageCleanupInputs{.roots = roots,
                                .saved_workflows = saved,
                                .active_digests = {letter_digest('2')},
                                .categories = std::move(categories),
                                .facts = &facts,
                                .owned_keys = &owned,
                                .asset_digests = {letter_digest('3')},
                                .durable_digests = {letter_digest('4')},
                                .token = "plan",
                                .cutoff_timestamp = cutoff,
                                .protected_paths = {shard_path(roots.images, letter_digest('5'), ".npy")}};
  }

  // Must stay above `roots`: members are initialised in the order they are declared, and the roots
  // are built from this folder.
  test::TempDir dir;
  StorageRoots roots{.images = dir / "images",
                     .node_cache = dir / "node-cache",
                     .previews = dir / "previews",
                     .work = dir / "work",
                     .cache = dir / "cache"};
  // Only "live" keeps just its latest result. The type "gone" is left out on purpose, as that is
  // what makes its entries stale.
  NodeTypeFactsMap facts{{"keep", {.version = "1"}},
                         {"live", {.cache_retention = graph::CacheRetention::LATEST_PER_NODE, .version = "1"}}};
  DigestSet owned{};
  std::vector<Json> saved;
  double cutoff = 0;
};

TEST_F(StorageCleanup, EachSelectionRemovesOnlyOldImagesAndFilesNoOwnerNeeds) {
  using Roots = std::map<std::string, std::vector<std::string>>;
  const auto keys = [](const std::string& chars) {
    std::vector<std::string> out;
    for (char c : chars) out.push_back(letter_digest(c));
    return out;
  };
  struct Case {
    std::vector<std::string> categories;
    std::string image_keys;
    Roots directories;
  };
  // With the node cache emptied, the old entries 1, 2 and 4 go and release 6, 7 and 9, and b was
  // unused anyway. Image a is still held by entry 5, 8 by entry 3 and d by entry 6, all newer than
  // the cutoff. The stale and replaced categories alone leave b in place, since unused images were
  // not chosen.
  const std::vector<Case> cases = {
      {{"unused_images"}, "b", {}},
      // Emptying the node cache releases what only its old entries hold.
      {{"unused_images", "node_cache"},
       "679b",
       {{"node_cache",
         {relative_shard(cache_key('1'), ".json"), relative_shard(cache_key('2'), ".json"),
          relative_shard(cache_key('4'), ".json")}},
        {"mask_inference", {"m.bin"}},
        {"storyboard_timelines", {"t.mp4"}}}},
      {{"stale_cache"}, "9", {}},
      {{"replaced_live_cache"}, "7", {}},
      {{"unused_images", "stale_cache", "replaced_live_cache"}, "79b", {}},
      // Assets, durable images and the history's own files stay even here.
      {{"images"}, "126789abd", {}},
      {{"previews", "work"}, "", {{"previews", {"old.png"}}, {"work", {"job/a.txt"}}}},
  };
  for (const Case& c : cases) {
    const StorageCleanupPlan plan = build_storage_cleanup_plan(inputs(c.categories));
    EXPECT_EQ(plan.image_keys, keys(c.image_keys)) << c.categories[0];
    EXPECT_EQ(plan.directory_artifacts, c.directories) << c.categories[0];
    // Comparing the first category is enough, because "images" stands alone in its case.
    EXPECT_EQ(plan.destructive, c.categories[0] == "images");
  }
  const StorageCleanupPlan both = build_storage_cleanup_plan(inputs({"stale_cache", "replaced_live_cache"}));
  // Entry 5 is stale as well but newer than the cutoff, so it is not listed.
  EXPECT_EQ(both.stale_cache_artifacts, (std::vector<CacheArtifact>{{cache_key('4'), ".json"}}));
  EXPECT_EQ(both.replaceable_cache_artifacts, (std::vector<CacheArtifact>{{cache_key('2'), ".json"}}));
  // The stale category counts both the released image 9, at 110 bytes, and the file of entry 4
  // itself.
  EXPECT_EQ(both.category_bytes[0].second, 110 + fs::file_size(shard_path(roots.node_cache, cache_key('4'), ".json")));

  const StorageCleanupPlan unused = build_storage_cleanup_plan(inputs({"unused_images"}));
  // The counts before cleanup share out all thirteen images: 1, 2 and 3 by one owner each, 4 and 5
  // as durable, 6 and d reusable, 7 and 8 replaceable, 9 and a stale, b and c unused. Afterwards c
  // is the one unused image left, being too new to remove.
  EXPECT_EQ(unused.image_impact, (StorageImageImpact{.protected_saved_images = 1,
                                                     .protected_active_images = 1,
                                                     .protected_asset_images = 1,
                                                     .protected_asset_bytes = 110,
                                                     .protected_durable_images = 2,
                                                     .protected_reusable_images = 2,
                                                     .replaceable_before_images = 2,
                                                     .unused_before_images = 2,
                                                     .unused_after_images = 1,
                                                     .stale_before_images = 2}));
  const Json shown = unused.public_form(4);
  EXPECT_EQ(shown["reclaimable_bytes"], 110);
  EXPECT_EQ(shown["category_bytes"], (Json{{"unused_images", 110}}));
  EXPECT_EQ(shown["active_sessions"], 4);
  EXPECT_EQ(shown["confirmation_phrase"], "");
  EXPECT_TRUE(shown["cutoff_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(build_storage_cleanup_plan(inputs({"images"})).public_form(0)["confirmation_phrase"],
            "DELETE GENERATION HISTORY");
}

// The cutoff goes from the clock to its text in integer time: no digit is
// lost on the way, and finer digits are cut, never rounded up. A cutoff that
// travelled as seconds comes back to its microsecond.
TEST_F(StorageCleanup, TheCutoffIsWrittenWithEveryDigitTheClockGave) {
  using namespace std::chrono;
  const core::TimePoint ten = utc(2026, 12, 16, 10, 0);
  // When `seconds` is set it takes the place of the clock and age. A double near today's epoch
  // seconds has steps of about 0.24 microseconds, so .999999 is not held exactly and must be
  // rounded to the nearest microsecond on the way back; cutting it could give .999998.
  const struct {
    core::TimePoint now;
    int months, days;
    std::optional<double> seconds;
    std::string cutoff_at;
  } cases[] = {
      {ten + milliseconds(250), 0, 0, std::nullopt, "2026-12-16T10:00:00.250000+00:00"},
      {ten + milliseconds(250), 1, 1, std::nullopt, "2026-11-15T10:00:00.250000+00:00"},
      {ten + nanoseconds(123'456'999), 0, 0, std::nullopt, "2026-12-16T10:00:00.123456+00:00"},
      {ten + microseconds(1), 0, 0, std::nullopt, "2026-12-16T10:00:00.000001+00:00"},
      {ten, 0, 0, std::nullopt, "2026-12-16T10:00:00+00:00"},
      {ten, 0, 0, core::epoch_seconds(ten + milliseconds(250)), "2026-12-16T10:00:00.250000+00:00"},
      {ten, 0, 0, core::epoch_seconds(ten + microseconds(999'999)), "2026-12-16T10:00:00.999999+00:00"},
  };
  for (const auto& c : cases) {
    StorageCleanupInputs given = inputs({"previews"});
    given.now = c.now;
    given.age_months = c.months;
    given.age_days = c.days;
    // An empty optional also clears the fixture's own cutoff, without which `now` and the age
    // would have no effect.
    given.cutoff_timestamp = c.seconds;
    EXPECT_EQ(build_storage_cleanup_plan(given).public_form(0)["cutoff_at"], c.cutoff_at);
  }
}

TEST_F(StorageCleanup, TheSignatureHoldsUntilAnImagePreviewOrCacheFileChanges) {
  const std::vector<std::string> categories{"unused_images", "previews", "node_cache"};
  std::string last = build_storage_cleanup_plan(inputs(categories)).signature;
  EXPECT_EQ(build_storage_cleanup_plan(inputs(categories)).signature, last);
  // The steps build on each other, and each signature is compared with the one just before. The
  // files touched are all newer than the cutoff, so the signature must cover the folders' contents
  // and not just what the plan would remove. The second step deletes one of the two files of image
  // e.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a new image", [&] { store_image('e'); }},
      {"a removed image", [&] { fs::remove(shard_path(roots.images, letter_digest('e'), ".json")); }},
      {"a preview written", [&] { test::spit(roots.previews / "new.png", "longer"); }},
      {"a cache entry changed",
       [&] {
         write_entry('6', "keep", {'d', '1'});
       }},
      {"a mask file added", [&] { test::spit(roots.cache / "mask-inference" / "n.bin", "n"); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    const std::string now = build_storage_cleanup_plan(inputs(categories)).signature;
    EXPECT_NE(now, last) << what;
    last = now;
  }
}

TEST_F(StorageCleanup, ApplyingRemovesThePlanOnlyAndRefusesWhileJobsRun) {
  const StorageCleanupPlan plan = build_storage_cleanup_plan(inputs({"unused_images", "node_cache", "previews"}));
  // Returns a callable that answers a fixed job count; the inner lambda copies the number, so it
  // outlives this call.
  const auto count_jobs = [](std::int64_t count) { return [count] { return count; }; };
  // One running job refuses the whole plan, and the checks after it show that neither images nor
  // previews were touched first.
  EXPECT_THROW(apply_storage_cleanup_plan(roots, plan, {.active_jobs = count_jobs(1)}), storage::CacheBusyError);
  EXPECT_TRUE(fs::exists(shard_path(roots.images, letter_digest('b'), ".npy")));
  EXPECT_TRUE(fs::exists(roots.previews / "old.png"));

  const std::uint64_t removed = apply_storage_cleanup_plan(roots, plan, {.active_jobs = count_jobs(0)});
  // The bytes reported as removed equal the plan's estimate, which holds here because nothing
  // changed between building and applying.
  EXPECT_EQ(removed, plan.reclaimable_bytes);
  for (char gone : std::string("679b")) EXPECT_FALSE(fs::exists(shard_path(roots.images, letter_digest(gone), ".npy")));
  for (char kept : std::string("123458acd"))
    EXPECT_TRUE(fs::exists(shard_path(roots.images, letter_digest(kept), ".npy"))) << kept;
  EXPECT_FALSE(fs::exists(roots.previews / "old.png"));
  EXPECT_TRUE(fs::exists(roots.previews / "new.png"));
  EXPECT_TRUE(fs::exists(roots.previews / ".hidden"));
  EXPECT_FALSE(fs::exists(shard_path(roots.node_cache, cache_key('1'), ".json")));
  EXPECT_TRUE(fs::exists(shard_path(roots.node_cache, cache_key('3'), ".json")));
  EXPECT_FALSE(fs::exists(roots.cache / "video" / "storyboard-timelines" / "t.mp4"));
  // Nothing is left to remove; the plan built again differs.
  EXPECT_NE(build_storage_cleanup_plan(inputs({"unused_images", "node_cache", "previews"})).signature, plan.signature);
}

TEST_F(StorageCleanup, ASessionImageAndAnythingNewerThanTheCutoffStay) {
  StorageCleanupInputs with_session = inputs({"unused_images"});
  with_session.active_digests.insert(letter_digest('b'));
  EXPECT_TRUE(build_storage_cleanup_plan(with_session).image_keys.empty());
  // Age zero makes the cutoff now: the recent image qualifies too.
  StorageCleanupInputs now = inputs({"unused_images"});
  // Without a fixed cutoff the plan falls back to the clock minus the age, here zero. Image c now
  // joins b, while the held images stay out however old they are.
  now.cutoff_timestamp.reset();
  const StorageCleanupPlan plan = build_storage_cleanup_plan(now);
  EXPECT_EQ(plan.image_keys, (std::vector<std::string>{letter_digest('b'), letter_digest('c')}));
  // A month back keeps everything written today.
  now.age_months = 1;
  EXPECT_TRUE(build_storage_cleanup_plan(now).image_keys.empty());

  // A file copied in with its old modification time kept counts from when it
  // was written here, where the file system records that.
  const fs::path copied = roots.previews / "copied.png";
  test::spit(copied, "cc");
  // This sets back the modification time but not the birth time, which remains later than the
  // fixture's cutoff.
  test::age_file(copied, std::chrono::hours(24 * 400));
  struct statx info {};
  ASSERT_EQ(::statx(AT_FDCWD, copied.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info), 0);
  // The call can succeed without supplying a birth time, so the mask has to be looked at. Without
  // one the modification time decides, and the copied file counts as old.
  const bool birth_time_kept = (info.stx_mask & STATX_BTIME) != 0;
  const auto previews = build_storage_cleanup_plan(inputs({"previews"})).directory_artifacts["previews"];
  const std::vector<std::string> expected =
      birth_time_kept ? std::vector<std::string>{"old.png"} : std::vector<std::string>{"copied.png", "old.png"};
  EXPECT_EQ(previews, expected);
}

TEST(ProjectSavedImageUsage, GroupsByProjectWithSharedAndUnassignedWorkflows) {
  test::TempDir dir;
  const fs::path images = dir / "images";
  for (auto [c, size] : std::vector<std::pair<char, int>>{{'1', 100}, {'2', 20}, {'3', 3}}) {
    test::spit_with_parents(shard_path(images, letter_digest(c), ".npy"),
                            std::string(static_cast<std::size_t>(size), 'x'));
  }
  const auto workflow = [](const std::string& id, const std::string& name, const std::string& images) {
    Json nodes = Json::array();
    for (char c : images) nodes.push_back(Json{{"image", Json{{"content_sha256", letter_digest(c)}}}});
    return Json{{"id", id}, {"name", name}, {"nodes", nodes}};
  };
  // Image 9 has no file, so "Delta" adds a workflow but no bytes. The workflow with an empty id is
  // left out altogether.
  const std::vector<Json> saved = {workflow("a", "Alpha", "1"), workflow("b", "", "12"), workflow("c", "Gamma", "3"),
                                   workflow("", "No id", "3"), workflow("d", "Delta", "9")};
  // Repeated and missing workflow ids are skipped, so p1 has two workflows. p3 has none left and
  // gives no group.
  const std::vector<Json> projects = {
      Json{{"id", "p1"}, {"name", "One"}, {"workflow_ids", Json::array({"a", "b", "missing", "a"})}},
      Json{{"id", "p2"}, {"name", ""}, {"workflow_ids", Json::array({"b"})}},
      Json{{"id", "p3"}, {"name", "Empty"}, {"workflow_ids", Json::array({"missing"})}},
  };
  const auto groups = project_saved_image_usage(images, saved, projects);
  ASSERT_EQ(groups.size(), 3u);
  // Image 1 is used by both workflows but counted once: 100 + 20 = 120. Workflow b also belongs to
  // p2, so both images are shared and nothing is exclusive. An empty workflow name is shown as its
  // id.
  EXPECT_EQ(groups[0].to_json(), (Json{{"id", "p1"},
                                       {"name", "One"},
                                       {"workflow_count", 2},
                                       {"workflow_names", {"Alpha", "b"}},
                                       {"saved_image_bytes", 120},
                                       {"exclusive_saved_bytes", 0},
                                       {"shared_saved_bytes", 120}}));
  EXPECT_EQ(groups[1], (ProjectImageUsage{"p2", "Project", 1, {"b"}, 120, 0, 120}));
  EXPECT_EQ(groups[2], (ProjectImageUsage{"unassigned", "Unassigned Workflows", 2, {"Gamma", "Delta"}, 3, 3, 0}));
  // With every workflow in a project there is no unassigned group.
  const std::vector<Json> all = {Json{{"id", "p"}, {"workflow_ids", Json::array({"a", "b", "c", "d"})}}};
  const auto one = project_saved_image_usage(images, saved, all);
  ASSERT_EQ(one.size(), 1u);
  // Sharing is judged between projects, not workflows: image 1 is used twice inside this project
  // and still counts as exclusive, giving 100 + 20 + 3 = 123.
  EXPECT_EQ(one[0], (ProjectImageUsage{"p", "Project", 4, {"Alpha", "b", "Gamma", "Delta"}, 123, 123, 0}));
}

}  // namespace
}  // namespace tessary::cleanup
