/*
 * Checks how stored images are matched with what still refers to them: the scan that sorts node
 * cache entries into reusable, replaceable and stale, the usage report built on it, the purge of
 * unreferenced images, and the memo that saves repeated scans. The fixture lays out an image store
 * and a node cache in a temporary folder and encodes entries with the executor's own encoder. Keys
 * and digests are made from single letters, so a result shows which entry or image it came from.
 * Expected byte counts follow from the file sizes the tests write.
 */
#include "cleanup/image_store_gc.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/value.hpp"
#include "executor/node_cache.hpp"
#include "executor/node_cache_format.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_result.hpp"
#include "storage/cache_store.hpp"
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



// Outputs referencing images: a handle record (its own digest counts) and a
// plain mapping.
Value outputs_of(const std::vector<std::string>& digests) {
  // Each digest gets a record of its own, so one entry can refer to several images. The usage test
  // relies on this to let two entries share an image.
  core::List items;
  for (const auto& d : digests) {
    items.emplace_back(core::Record{"TestHandle", {{"content_sha256", Value(d)}, {"path", Value("/x/" + d)}}});
  }
  return Value(test::map({{"images", Value(std::move(items))}}));
}

// The defaults are what the scan accepts for a type whose facts say version "1", so overriding one
// field gives an entry that is stale for that reason alone. The fields are Value and not plain
// types so that a test can store a wrong type, such as the text "1" for the format number.
struct EnvelopeFields {
  Value node_type;
  Value version = Value("1");
  Value format = Value(std::int64_t{1});
  Value schema = Value(std::int64_t{3});
};

// Puts the envelope beside outputs in one mapping. Without the envelope key, as outputs_of returns
// them, the same outputs are read as a legacy entry.
Value envelope(const EnvelopeFields& fields, Value outputs) {
  return Value(test::map({{std::string(executor::NODE_CACHE_ENVELOPE_KEY),
                           Value(test::map({{"format_version", fields.format},
                                            {"implementation_version", fields.version},
                                            {"node_type", fields.node_type},
                                            {"schema_version", fields.schema}}))},
                          {"outputs", std::move(outputs)}}));
}

// Everything but the type name is current, so the type's facts and the key's ownership decide the
// class.
Value typed(const std::string& type, const std::vector<std::string>& digests) {
  return envelope({.node_type = Value(type)}, outputs_of(digests));
}

class ImageStoreGc : public ::testing::Test {
 protected:
  fs::path images() const { return dir / "images"; }
  fs::path cache() const { return dir / "node-cache"; }

  // A stored image of `bytes` pixel bytes and a 10-byte record.
  void store_image(const std::string& d, std::size_t bytes) {
    // The pixel file comes first because this call creates the shard folders; the record is then
    // written without making parents. An image of 90 pixel bytes takes 100 bytes in all.
    test::spit_with_parents(shard_path(images(), d, ".npy"), std::string(bytes, 'p'));
    test::spit(shard_path(images(), d, ".json"), std::string(10, 'j'));
  }
  // The suffix says nothing about the content: .json, .cache and .tile entries are written with
  // the same encoding.
  void write_entry(const std::string& key, const std::string& suffix, const Value& value) {
    test::spit_with_parents(shard_path(cache(), key, suffix), executor::encode_cache_value(value));
  }

  // One type for each way of keeping entries: by content, latest per node, latest terminal per
  // node, and not cacheable. live has an empty label, so the usage report has to derive the name
  // Live from the type.
  NodeTypeFactsMap facts{
      {"keep", {.cacheable = true, .cache_retention = graph::CacheRetention::CONTENT, .label = "Keep It", .version = "1"}},
      {"live",
       {.cacheable = true, .cache_retention = graph::CacheRetention::LATEST_PER_NODE, .label = "", .version = "1"}},
      {"tail",
       {.cacheable = true, .cache_retention = graph::CacheRetention::LATEST_TERMINAL_PER_NODE, .version = "1"}},
      {"off", {.cacheable = false, .version = "1"}},
  };
  test::TempDir dir;
};

// Every class an entry can fall in, with the odd files a cache folder holds.
TEST_F(ImageStoreGc, ClassifiesEveryEntryByWhetherTheExecutorCouldReturnIt) {
  struct Case {
    char key;
    std::string suffix;
    Value value;
    char image;
  };
  // Key and image digest share a letter, so the expected sets below show which entries they came
  // from. Case 1 differs from the facts in version, 8 in schema (2 instead of 3) and 9 in the type
  // of the format number. In b the envelope is current but outputs is a list; in c the envelope is
  // text, yet its outputs still name an image.
  const std::vector<Case> cases = {
      {'0', ".json", typed("keep", {letter_digest('0')}), '0'},                                        // reusable
      {'1', ".json", envelope({.node_type = Value("keep"), .version = Value("0")}, outputs_of({letter_digest('1')})), '1'},
      {'2', ".json", typed("gone", {letter_digest('2')}), '2'},                                        // unregistered
      {'3', ".json", typed("live", {letter_digest('3')}), '3'},                                        // owned: reusable
      {'4', ".cache", typed("live", {letter_digest('4')}), '4'},                                       // retired
      {'5', ".tile", typed("tail", {letter_digest('5')}), '5'},                                        // retired
      {'6', ".json", outputs_of({letter_digest('6')}), '6'},                                           // legacy
      {'7', ".json", envelope({.node_type = Value("")}, outputs_of({letter_digest('7')})), '7'},       // unknown
      {'8', ".json", envelope({.node_type = Value("keep"), .schema = Value(std::int64_t{2})}, outputs_of({letter_digest('8')})),
       '8'},
      {'9', ".json", envelope({.node_type = Value("keep"), .format = Value("1")}, outputs_of({letter_digest('9')})), '9'},
      {'a', ".json", typed("off", {letter_digest('a')}), 'a'},                                         // not cacheable
      {'b', ".json", envelope({.node_type = Value("keep")}, Value(core::List{})), 'b'},         // outputs no mapping
      {'c', ".json", Value(test::map({{std::string(executor::NODE_CACHE_ENVELOPE_KEY), Value("x")},
                                      {"outputs", outputs_of({letter_digest('c')})}})),
       'c'},                                                                                   // envelope no mapping
  };
  for (const auto& c : cases) write_entry(cache_key(c.key), c.suffix, c.value);
  // An artifact that does not decode, one past the entry cap (sparse), and
  // the files a cache folder also holds: none of these stops the scan.
  test::spit(shard_path(cache(), cache_key('d'), ".json"), "{not typed json");
  const fs::path huge = shard_path(cache(), cache_key('e'), ".json");
  test::spit_with_parents(huge, "");
  // truncate makes the file one byte longer than the cap without writing any content, so the size
  // limit is tested without filling the disk.
  ASSERT_EQ(::truncate(huge.c_str(), executor::MAX_NODE_CACHE_ENTRY_BYTES + 1), 0);
  test::spit(cache() / ".latest-node-cache.json", "{\"owners\": {}}");
  // The lock and part files hold decodable entries for image f. f turns up in no set below, so the
  // suffix alone rules them out. The link is a second name for entry 0 and would count it twice if
  // it were followed.
  test::spit(shard_path(cache(), cache_key('0'), ".lock"), executor::encode_cache_value(typed("keep", {letter_digest('f')})));
  test::spit(shard_path(cache(), cache_key('0'), ".part"), executor::encode_cache_value(typed("keep", {letter_digest('f')})));
  fs::create_symlink(shard_path(cache(), cache_key('0'), ".json"), shard_path(cache(), cache_key('1'), ".link"));
  // Opening a pipe for reading blocks while it has no writer, so a scan that opened it in the
  // ordinary way would hang here.
  ASSERT_EQ(::mkfifo(shard_path(cache(), cache_key('2'), ".pipe").c_str(), 0600), 0);

  // Only key 3 is owned. Entries 4 and 5 belong to types that keep the latest entry per node and
  // have no owner, so they are replaceable. Entry 0 is kept by content and needs no owner.
  const DigestSet owned{cache_key('3')};
  const CacheImageProvenance found = cache_image_provenance(cache(), &facts, &owned);
  using Artifacts = std::vector<CacheArtifact>;
  EXPECT_EQ(found.reusable_hashes, (DigestSet{letter_digest('0'), letter_digest('3'), letter_digest('6')}));
  EXPECT_EQ(found.replaceable_hashes, (DigestSet{letter_digest('4'), letter_digest('5')}));
  // d and e cannot be decoded and b names no image, so these three count as stale entries further
  // down without adding a digest here.
  EXPECT_EQ(found.stale_hashes, (DigestSet{letter_digest('1'), letter_digest('2'), letter_digest('7'), letter_digest('8'), letter_digest('9'),
                                           letter_digest('a'), letter_digest('c')}));
  EXPECT_EQ(found.reusable_by_type,
            (DigestsByType{{"keep", {letter_digest('0')}}, {"live", {letter_digest('3')}}, {"legacy cache", {letter_digest('6')}}}));
  EXPECT_EQ(found.replaceable_by_type, (DigestsByType{{"live", {letter_digest('4')}}, {"tail", {letter_digest('5')}}}));
  // An empty type name and an envelope that is not a mapping both land under unknown. 1, 8 and 9
  // stay with their registered type although they are stale.
  EXPECT_EQ(found.stale_by_type,
            (DigestsByType{{"keep", {letter_digest('1'), letter_digest('8'), letter_digest('9')}},
                           {"gone", {letter_digest('2')}},
                           {"unknown", {letter_digest('7'), letter_digest('c')}},
                           {"off", {letter_digest('a')}}}));
  EXPECT_EQ(found.replaceable_artifacts, (Artifacts{{cache_key('4'), ".cache"}, {cache_key('5'), ".tile"}}));
  Artifacts stale;
  // Skipping 5 and 6 leaves 1 2 7 8 9 a b c d e: ten artifacts in key order, all with the suffix
  // .json.
  for (char c : std::string("1256789abcde")) {
    if (c != '5' && c != '6') stale.emplace_back(cache_key(c), ".json");
  }
  EXPECT_EQ(found.stale_artifacts, stale);
  EXPECT_EQ(found.reusable_entries, 3u);
  EXPECT_EQ(found.replaceable_entries, 2u);
  // 3 + 2 + 10 makes 15, which is the thirteen cases plus d and e. The link, pipe, lock, part and
  // owners files add nothing.
  EXPECT_EQ(found.stale_entries, 10u);

  // Without owned keys nothing is replaceable; without facts every decodable
  // entry is a reusable "legacy cache" one and only undecodable files are stale.
  const CacheImageProvenance unowned = cache_image_provenance(cache(), &facts);
  // A null pointer means that ownership is not considered, so 4 and 5 move to reusable. An empty
  // set is different: it says that no key is owned, as the usage test shows.
  EXPECT_TRUE(unowned.replaceable_hashes.empty());
  EXPECT_EQ(unowned.reusable_hashes, (DigestSet{letter_digest('0'), letter_digest('3'), letter_digest('4'), letter_digest('5'), letter_digest('6')}));
  const CacheImageProvenance plain = cache_image_provenance(cache());
  // These are the thirteen cases. Even b counts, since without facts an entry only has to decode.
  EXPECT_EQ(plain.reusable_entries, 13u);
  EXPECT_EQ(plain.reusable_by_type.size(), 1u);
  EXPECT_EQ(plain.reusable_by_type.begin()->first, "legacy cache");
  EXPECT_EQ(plain.stale_artifacts, (Artifacts{{cache_key('d'), ".json"}, {cache_key('e'), ".json"}}));
  EXPECT_EQ(cached_image_hashes(cache()).size(), 12u);  // 'b' references nothing
  // With facts, the short form returns just the reusable digests, so the images of stale entries
  // drop out.
  EXPECT_EQ(cached_image_hashes(cache(), &facts), unowned.reusable_hashes);

  // A missing root, or a file in its place, holds nothing.
  EXPECT_EQ(cache_image_provenance(dir / "absent", &facts, &owned), CacheImageProvenance{});
  // huge is a regular file; given as the root it yields an empty result and no exception.
  EXPECT_EQ(cache_image_provenance(huge, &facts), CacheImageProvenance{});
  EXPECT_EQ(cache_image_provenance(std::nullopt), CacheImageProvenance{});
}

// The entry the executor itself writes is reusable under the registry's own
// facts, and stale once its implementation version moves on.
TEST_F(ImageStoreGc, EntriesTheExecutorWritesAreReusableAtTheirVersion) {
  graph::NodeDefinition::Fields fields;
  fields.type_id = "test_gc_step";
  fields.label = "GC Step";
  fields.category = "Test";
  fields.version = "7";
  graph::PortFields output;
  output.name = "image";
  output.port_type = graph::PortType::IMAGE;
  output.label = "image";
  fields.outputs = {graph::PortSchema(output)};
  // A stub: the entry is written directly below, and no node is run.
  fields.handler = [](graph::NodeContext&, const core::Mapping&, const core::Mapping&) { return Value(); };
  const graph::NodeDefinitionPtr definition = graph::NodeDefinition::create(std::move(fields));

  test::spit_with_parents(dir / "pixels.npy", "pixels");
  image_io::ImageResult image;
  image.path = (dir / "pixels.npy").string();
  // Not the hash of the pixel file, so finding it in the scan shows that the digest is read from
  // the image record in the entry.
  image.content_sha256 = letter_digest('7');
  image.width = 2;
  image.height = 2;
  image.name = "step";
  const storage::CacheStore store(cache());
  // Goes through the executor's own writer, so a change in the envelope it writes shows up here
  // even while the hand-made entries above still pass.
  executor::NodeCache(store).cache_write(*definition, cache_key('7'), test::map({{"image", image.to_value()}}));

  // cacheable is left at its default, which has to mean cacheable for the entry to be reusable. No
  // owned keys are passed, so ownership plays no part.
  NodeTypeFactsMap current{{"test_gc_step", {.label = "GC Step", .version = "7"}}};
  EXPECT_EQ(cache_image_provenance(cache(), &current).reusable_hashes, DigestSet{letter_digest('7')});
  // The entry on disk still says version 7. Only the facts move to 8, and that alone turns it from
  // reusable to stale.
  current["test_gc_step"].version = "8";
  const CacheImageProvenance outdated = cache_image_provenance(cache(), &current);
  EXPECT_EQ(outdated.stale_hashes, DigestSet{letter_digest('7')});
  EXPECT_EQ(outdated.stale_artifacts, (std::vector<CacheArtifact>{{cache_key('7'), ".json"}}));
}

TEST_F(ImageStoreGc, SelectedKeysGiveTheirArtifactsAndImagesFromTheirOwnShardOnly) {
  write_entry(cache_key('1'), ".json", typed("keep", {letter_digest('1')}));
  // One key can have several artifacts that differ only in suffix. This one names another image,
  // so both files must be read to get both digests.
  write_entry(cache_key('1'), ".tile", typed("keep", {letter_digest('2')}));
  // None of the next three names is an artifact: a lock, an unfinished write and a suffix that
  // does not fit.
  test::spit(shard_path(cache(), cache_key('1'), ".lock"), "");
  test::spit(shard_path(cache(), cache_key('1'), ".json.part"), "");
  test::spit(shard_path(cache(), cache_key('1'), ".TOOLONGSUFFIXX"), "");
  // Key 2 still appears among the artifacts, though its content gives no digests.
  test::spit_with_parents(shard_path(cache(), cache_key('2'), ".json"), "undecodable");
  // The key's name in a foreign folder is not its artifact.
  test::spit_with_parents(cache() / "elsewhere" / (cache_key('3') + ".json"),
                          executor::encode_cache_value(typed("keep", {letter_digest('3')})));
  fs::create_symlink(shard_path(cache(), cache_key('1'), ".json"), shard_path(cache(), cache_key('1'), ".link"));

  // ABC and the 64 capital Fs match no entry; they add nothing and do not make the call fail. Key
  // 3 exists only in the foreign folder, so it adds nothing either.
  const auto [digests, artifacts] =
      cache_key_image_records(cache(), {cache_key('1'), cache_key('2'), cache_key('3'), "ABC", std::string(64, 'F')});
  EXPECT_EQ(digests, (DigestSet{letter_digest('1'), letter_digest('2')}));
  EXPECT_EQ(artifacts, (std::vector<CacheArtifact>{
                           {cache_key('1'), ".json"}, {cache_key('1'), ".tile"}, {cache_key('2'), ".json"}}));
  EXPECT_TRUE(cache_key_image_records(dir / "absent", {cache_key('1')}).second.empty());
}

TEST_F(ImageStoreGc, UsageReportsEveryOwnerClassOnceWithBreakdownsBySizeThenType) {
  // Sizes are the pixel bytes plus 10 for the record.
  const std::vector<std::pair<char, std::size_t>> stored = {
      {'1', 90},  {'2', 190}, {'3', 290}, {'4', 390}, {'5', 490},  {'6', 490}, {'7', 590},
      {'8', 690}, {'9', 790}, {'a', 890}, {'b', 990}, {'c', 1090}, {'d', 90}};
  for (const auto& [c, bytes] : stored) store_image(letter_digest(c), bytes);
  // A side file counts towards its image: a takes 890 + 10 + 100 = 1000 bytes.
  test::spit(shard_path(images(), letter_digest('a'), ".icc"), std::string(100, 'i'));
  test::spit(images() / "notes.txt", std::string(7, 'n'));       // counted, no record
  test::spit(images() / "ignored.lock", std::string(50, 'l'));    // not counted
  test::spit(images() / (letter_digest('e') + ".npy.part"), "partial");  // not counted
  // Would be an image f if links were followed; the total of 13 images leaves it out.
  fs::create_symlink(images() / "notes.txt", images() / (letter_digest('f') + ".npy"));

  // saved: 1 (also in a stale entry) and 2 (also an asset); current: 3 and 1;
  // durable: 4 and 2; reusable: 5 (keep), 6 (keep and legacy: shared), 8;
  // replaceable: 7 and 8 (also reusable: reusable wins); stale: 9, a; unused: b, c, d.
  const std::vector<Json> saved{Json{{"nodes", Json::array({Json{{"content_sha256", letter_digest('1')}}})}},
                                Json{{"content_sha256", letter_digest('2')}, {"prompt", letter_digest('b')}}};
  // In the saved workflows above, image b appears only as the text of a prompt. It stays unused,
  // so a digest counts where it stands under content_sha256 and not wherever it happens to occur.
  const Json current = Json::array({Json{{"content_sha256", letter_digest('3')}}, Json{{"content_sha256", letter_digest('1')}}});
  write_entry(cache_key('1'), ".json", typed("keep", {letter_digest('5'), letter_digest('6')}));
  write_entry(cache_key('2'), ".json", outputs_of({letter_digest('6'), letter_digest('8')}));
  write_entry(cache_key('3'), ".json", typed("live", {letter_digest('7'), letter_digest('8')}));
  write_entry(cache_key('4'), ".json", typed("gone", {letter_digest('9'), letter_digest('1')}));
  write_entry(cache_key('5'), ".json", envelope({.node_type = Value("keep"), .version = Value("0")},
                                                outputs_of({letter_digest('a'), letter_digest('9')})));
  // Empty, not null: the live entry has no owner and becomes replaceable. With a null pointer it
  // would be reusable, and image 7 would move to that class.
  const DigestSet owned{};
  // The options hold the addresses of current, facts and owned, so those must outlive both reports
  // made with them.
  ImageStoreUsageOptions options{.current = &current,
                                 .node_cache_root = cache(),
                                 .facts = &facts,
                                 .owned_keys = &owned,
                                 .asset_digests = {letter_digest('2'), letter_digest('0')},
                                 .durable_digests = {letter_digest('4'), letter_digest('2')}};
  // Breakdown rows go by size, largest first, then by type: legacy 700, keep 500, shared 500. An
  // image named by two types within one class gets a single row under shared cache output, as 6
  // does. Image 8 is also named by the live entry, but that is another class, so it stays with the
  // legacy cache.
  const ImageStoreUsage usage = image_store_usage(images(), saved, options);
  const auto size_of = [](const fs::path& p) { return static_cast<std::uint64_t>(fs::file_size(p)); };
  // Entry files are measured, since the test does not fix the length of their encoding. These are
  // the entries' own bytes, reported apart from the bytes of the images they name.
  const std::uint64_t live_entry = size_of(shard_path(cache(), cache_key('3'), ".json"));
  const std::uint64_t stale_entries =
      size_of(shard_path(cache(), cache_key('4'), ".json")) + size_of(shard_path(cache(), cache_key('5'), ".json"));

  // Each image counts in one class: 300 saved + 400 durable + 300 current + 1700 reusable + 600
  // replaced + 1800 stale + 2200 unused = 7300, and the 7 unclassified bytes make 7307. The asset
  // figure stands outside this sum: image 2 is in it and in saved as well. Asset 0 is not in the
  // store and adds nothing.
  const Json expected = {
      {"total_bytes", 7307},
      {"total_images", 13},
      {"unclassified_bytes", 7},
      {"saved_workflow_bytes", 300},
      {"saved_workflow_images", 2},
      {"asset_bytes", 200},
      {"asset_images", 1},
      {"durable_recovery_bytes", 400},
      {"durable_recovery_images", 1},
      {"current_session_bytes", 300},
      {"current_session_images", 1},
      {"reusable_cache_bytes", 1700},
      {"reusable_cache_images", 3},
      {"reusable_cache_entries", 2},
      {"reusable_breakdown",
       Json::array({Json{{"node_type", "legacy cache"}, {"label", "Legacy Cache"}, {"image_count", 1}, {"size_bytes", 700}},
                    Json{{"node_type", "keep"}, {"label", "Keep It"}, {"image_count", 1}, {"size_bytes", 500}},
                    Json{{"node_type", "shared cache output"},
                         {"label", "Shared Cache Output"},
                         {"image_count", 1},
                         {"size_bytes", 500}}})},
      {"replaced_live_cache_bytes", 600},
      {"replaced_live_cache_images", 1},
      {"replaced_live_cache_entries", 1},
      {"replaced_live_cache_artifact_bytes", live_entry},
      {"replaced_live_breakdown",
       Json::array({Json{{"node_type", "live"}, {"label", "Live"}, {"image_count", 1}, {"size_bytes", 600}}})},
      {"stale_cache_bytes", 1800},
      {"stale_cache_images", 2},
      {"stale_cache_entries", 2},
      {"stale_cache_artifact_bytes", stale_entries},
      {"stale_breakdown",
       Json::array({Json{{"node_type", "keep"}, {"label", "Keep It"}, {"image_count", 1}, {"size_bytes", 1000}},
                    Json{{"node_type", "shared cache output"},
                         {"label", "Shared Cache Output"},
                         {"image_count", 1},
                         {"size_bytes", 800}}})},
      {"unused_bytes", 2200},
      {"unused_images", 3},
  };
  EXPECT_EQ(usage.to_json(), expected) << usage.to_json().dump(1);

  // A given provenance replaces the scan; an empty cache leaves every
  // unreferenced image unused.
  const CacheImageProvenance none;
  // The options still name the cache root, so this also shows that a given provenance takes
  // precedence over it.
  options.provenance = &none;
  const ImageStoreUsage uncached = image_store_usage(images(), saved, options);
  // The 3 unused images are joined by the 3 reusable, 1 replaceable and 2 stale ones, which makes
  // 9.
  EXPECT_EQ(uncached.unused.images, 3u + 3u + 1u + 2u);
  EXPECT_EQ(uncached.reusable_cache, CacheClassUsage{});
  EXPECT_EQ(image_store_usage(images(), {}).unused.images, 13u);
  EXPECT_EQ(image_store_usage(dir / "absent", saved).to_json()["total_images"], 0);
}

TEST_F(ImageStoreGc, PurgeKeepsEveryReferencedImageAndRefusesWhileJobsRun) {
  // Each image takes 20 + 10 = 30 bytes, so the byte counts below are multiples of 30.
  for (char c : std::string("123456789")) store_image(letter_digest(c), 20);
  write_entry(cache_key('1'), ".json", typed("gone", {letter_digest('3')}));  // stale, yet decodable: protects
  // An entry that cannot be read must not stop the purge further down.
  test::spit(shard_path(cache(), cache_key('2'), ".json"), "undecodable");
  const std::vector<Json> saved{Json{{"content_sha256", letter_digest('1')}}};
  const Json current{{"content_sha256", letter_digest('2')}};
  // Lists the survivors by their pixel files in digest order, so one string shows the state of the
  // whole store.
  const auto present = [&] {
    std::string out;
    for (char c : std::string("123456789")) {
      if (fs::exists(shard_path(images(), letter_digest(c), ".npy"))) out.push_back(c);
    }
    return out;
  };

  // Refused up front, even with nothing to remove, and again by the store when
  // a job starts once the purge is under way: nothing goes either way.
  int calls = 0;
  const storage::CacheStore::ActiveJobsProbe busy = [] { return std::int64_t{1}; };
  // The first probe reports no job and lets the purge begin; from the second on there is one. This
  // gets past the check at the start, so a later check has to refuse.
  const storage::CacheStore::ActiveJobsProbe starts_later = [&] { return std::int64_t{calls++ < 1 ? 0 : 1}; };
  for (const auto& probe : {busy, starts_later}) {
    EXPECT_EQ(test::message_of<storage::CacheBusyError>([&] {
                purge_unused_images(images(), saved, {.current = &current, .active_jobs = probe});
              }),
              "Cache purge requires an idle job queue");
    EXPECT_EQ(present(), "123456789");
  }
  EXPECT_EQ(test::message_of<storage::CacheBusyError>(
                [&] { purge_unused_images(dir / "absent", saved, {.active_jobs = busy}); }),
            "Cache purge requires an idle job queue");

  // 1 is kept by the saved workflow, 2 by the current one, 3 by the cache entry, 4 as an asset and
  // 5 by the explicit list. 6 to 9 go, which is 4 * 30 = 120 bytes.
  const std::uint64_t removed = purge_unused_images(images(), saved,
                                                    {.current = &current,
                                                     .active_jobs = [] { return std::int64_t{0}; },
                                                     .node_cache_root = cache(),
                                                     .asset_digests = {letter_digest('4')},
                                                     .protected_digests = {letter_digest('5')}});
  EXPECT_EQ(removed, 4u * 30u);
  EXPECT_EQ(present(), "12345");
  // A purged image loses its record along with its pixels.
  EXPECT_FALSE(fs::exists(shard_path(images(), letter_digest('6'), ".json")));
  // Without a cache root no entry protects anything.
  EXPECT_EQ(purge_unused_images(images(), saved, {.current = &current}), 3u * 30u);
  // 3, 4 and 5 have lost what protected them in the call before, so another 90 bytes go. That call
  // passes no jobs probe, and the purge runs without one.
  EXPECT_EQ(present(), "12");
}

TEST_F(ImageStoreGc, MemoReusesTheLastScanUntilTheSignatureOrItsInputsChange) {
  write_entry(cache_key('1'), ".json", typed("live", {letter_digest('1')}));
  NodeCacheProvenanceCache memo;
  const DigestSet owned{cache_key('1')};
  // Fills the memo. The hits and misses below are judged against the scan made last, so the order
  // of the steps matters.
  EXPECT_EQ(memo.get(cache(), &facts, &owned).reusable_hashes, DigestSet{letter_digest('1')});

  // A scan waits for the store's read lease and a memo hit does not: with a
  // purge holding the lock, a call that finishes reused the memo.
  const auto finishes_while_locked = [&](const std::function<CacheImageProvenance()>& call) {
    core::PathLock purge(cache() / ".store.lock", core::LockMode::exclusive);
    // Runs on another thread, because a call that has to scan blocks until the lock is gone.
    auto result = std::async(std::launch::async, call);
    // A hit has 300 ms to return. A scan cannot finish however long the wait, since it needs the
    // lease that the exclusive lock keeps out.
    const bool finished = result.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    // Must come before the second wait: a blocked scan could not finish while the lock is held,
    // and get() would then wait for it without end.
    purge.release();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return std::make_pair(finished, result.get());
  };
  auto [hit, same] = finishes_while_locked([&] { return memo.get(cache(), &facts, &owned); });
  EXPECT_TRUE(hit);
  EXPECT_EQ(same.reusable_hashes, DigestSet{letter_digest('1')});

  // Retired ownership, other facts and a changed folder each scan again.
  const DigestSet retired{};
  // Only the owned keys differ from the stored scan. Key 1 loses its owner, so image 1 goes from
  // reusable to replaceable.
  auto [retired_hit, replaced] = finishes_while_locked([&] { return memo.get(cache(), &facts, &retired); });
  EXPECT_FALSE(retired_hit);
  EXPECT_EQ(replaced.replaceable_hashes, DigestSet{letter_digest('1')});
  NodeTypeFactsMap newer = facts;
  // The facts now ask for version 2 while the entry says 1. The version outranks ownership: the
  // entry becomes stale, although it still has no owner.
  newer["live"].version = "2";
  auto [facts_hit, outdated] = finishes_while_locked([&] { return memo.get(cache(), &newer, &retired); });
  EXPECT_FALSE(facts_hit);
  EXPECT_EQ(outdated.stale_hashes, DigestSet{letter_digest('1')});
  // A new file changes the folder's signature while facts and ownership stay the same. It is
  // written with version 1 as well, which makes two stale entries.
  write_entry(cache_key('2'), ".json", typed("live", {letter_digest('2')}));
  auto [changed_hit, grown] = finishes_while_locked([&] { return memo.get(cache(), &newer, &retired); });
  EXPECT_FALSE(changed_hit);
  EXPECT_EQ(grown.stale_entries, 2u);
  // Repeats the inputs of the call before, so the memo answers while the lock is held.
  auto [again_hit, again] = finishes_while_locked([&] { return memo.get(cache(), &newer, &retired); });
  EXPECT_TRUE(again_hit);
  EXPECT_EQ(again, grown);

  // The signature names every counted file with its size and both times.
  const auto signature = node_cache_signature(cache());
  ASSERT_TRUE(signature.has_value());
  // Two entries give two items; the store's lock file in the same root is not counted.
  ASSERT_EQ(signature->size(), 2u);
  // Names are relative to the root, with the shard folders in front of the key, and key 1 comes
  // before key 2.
  EXPECT_EQ(std::get<0>((*signature)[0]), "ff/ff/" + cache_key('1') + ".json");
  // A missing folder gives no signature at all.
  EXPECT_FALSE(node_cache_signature(dir / "absent").has_value());
}

}  // namespace
}  // namespace tessary::cleanup
