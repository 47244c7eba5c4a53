/*
 * Checks how node results are keyed, stored and found again. The first half computes cache keys,
 * input hashes and state hashes from a definition, its parameters and its upstream digests, and
 * pins some of them to exact values. The second half writes outputs through a NodeCache on a
 * temporary CacheStore and checks when a load is a hit or a miss, often by planting raw text in
 * the store or removing a file the entry refers to. One key is also computed in a second run of
 * the same program, which prints it during static initialization and exits before the tests start.
 */
#include "executor/node_cache.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/durability_batch.hpp"
#include "core/value_shapes.hpp"
#include "executor/node_cache_format.hpp"
#include "executor/recent_cache_entries.hpp"
#include "storage/cache_keys.hpp"
#include "support/executor_test_support.hpp"
#include "support/test_support.hpp"

// Declared at global scope so that it names the C library's variable; inside the namespaces below
// it would be a different one.
extern char** environ;

namespace tessary::executor {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The key of one fixed invocation, computed the same way in this process and
// in a child process started from this very program.

constexpr const char* CHILD_VARIABLE = "TESSARY_NODE_CACHE_KEY_CHILD";

// The pinned keys and hashes were taken with this definition, so changing a default, the version
// or a tool version here can move them.
NodeDefinitionPtr keyed_definition() {
  return define("blur", {port("image", PortType::IMAGE), optional_port("prompt", PortType::TEXT)},
                {port("image", PortType::IMAGE)},
                {param("radius", ParamKind::NUMBER, Value(1.5)), param("mode", ParamKind::TEXT, Value("fine")),
                 param("layers", ParamKind::JSON, value_of(R"([{"b": 1, "a": [true, null, 0.25]}])"))},
                [](auto& f) {
                  f.version = "7";
                  f.tool_versions = frozen(R"({"ffmpeg": "6.0", "opencv": "4.6"})");
                });
}

std::string fixed_invocation_key() {
  const auto definition = keyed_definition();
  // Only radius is given, 2.25 in place of 1.5; mode and layers come from their defaults.
  Mapping params = definition->resolve_params(frozen(R"({"radius": 2.25})"));
  // The override for mode is passed as an argument of its own and isn't merged into params here.
  // The nonce holds a letter outside ASCII, so the key also depends on how such text is encoded.
  return cache_key(*definition, params, Value(frozen(R"({"mode": "fast"})")), {digest_of('1'), digest_of('2')},
                   Mapping{}, {.generation_nonce = "nonce-ü"})
      .key;
}

// In the child, print the key and leave before any test runs.
const bool child_reported = [] {
  // Without the variable this is the parent, or an ordinary test run, and the program goes on.
  if (std::getenv(CHILD_VARIABLE) == nullptr) return false;
  const std::string key = fixed_invocation_key();
  std::fputs(key.c_str(), stdout);
  // _Exit doesn't flush stdio buffers, so without this the key could be lost on its way into the
  // pipe.
  std::fflush(stdout);
  // Leaves at once, without running destructors of static objects or exit handlers.
  std::_Exit(0);
}();

// Starts this program again with the variable set and returns what it prints. Failures come back
// as plain words, which can't equal a digest, so the comparison in the test fails and shows the
// reason.
std::string key_from_child_process() {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) env_texts.emplace_back(*entry);
  // The child only looks at whether the variable exists, so its value doesn't matter.
  env_texts.push_back(std::string(CHILD_VARIABLE) + "=1");
  std::vector<char*> env;
  // The pointers are taken only after the last string was added. Growing the vector may move the
  // strings and leave earlier pointers dangling.
  for (auto& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  // The link is resolved in the parent, where it stands for the running test program.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  // The parent has closed its write end by now. If it were still open, the read loop would never
  // see the end of the output and would wait forever.
  std::string output;
  char buffer[256];
  ssize_t got = 0;
  while (spawned == 0 && (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) output.append(buffer, got);
  ::close(pipe_ends[0]);
  if (spawned != 0) return "spawn failed";
  // Waiting collects the child so that no zombie stays behind. A child that died early shows up as
  // output that doesn't match.
  int status = 0;
  ::waitpid(child, &status, 0);
  return output;
}

TEST(CacheKey, IsStableAcrossProcesses) {
  // The initializer returns only in a process without the variable, and then with false; the child
  // has left before any test.
  ASSERT_FALSE(child_reported);
  const std::string here = fixed_invocation_key();
  EXPECT_TRUE(storage::is_valid_digest(here));
  EXPECT_EQ(key_from_child_process(), here);
}

// ---------------------------------------------------------------------------
// Keys

// The exact key, state hashes and stored bytes of fixed invocations: entries
// written by earlier builds must keep being found, so none of them may move.
TEST(CacheKey, FixedInvocationsKeepTheirKeysAndHashes) {
  EXPECT_EQ(fixed_invocation_key(), "70456a180a2705dd2e4dc8f9c5100f3cb186742ee75d8e1db931f7dcbbc86e4f");
  const auto definition = keyed_definition();
  const Mapping defaults = definition->resolve_params(core::FrozenDict());
  // All parameters at their defaults, with no override and no upstream input.
  EXPECT_EQ(cache_key(*definition, defaults, std::nullopt, {}, Mapping{}).key,
            "5a8693727287ea8795d2849a1c19a0279e55753ddd7f80246bfd278d61e5bb08");
  // The legacy schema version must keep giving the key it always gave, or entries stored under it
  // could no longer be found.
  EXPECT_EQ(cache_key(*definition, defaults, std::nullopt, {digest_of('3')}, Mapping{},
                      {.schema_version = LEGACY_NODE_CACHE_SCHEMA_VERSION})
                .key,
            "cad06ba738e85832b3d67e9cccf8e0b81c4ee22c1b87a4d2ae55e23e746d6cde");
  EXPECT_EQ(state_hash(digest_of('1'), "image", 2, std::nullopt, *definition),
            "ae579e3d93711a4275355c54c3ffe5c23f8e60c2f4f27b46386eee200c7d3f52");
  // Here a content digest is given, which takes another path than the case above: the invocation
  // key no longer decides the hash.
  EXPECT_EQ(state_hash(digest_of('1'), "image", 0, digest_of('c'), *definition),
            "abdcb71f0726f81a5b89b150932ae2f85f65b00c4a3ce147ff02c8e16ba171bb");
  EXPECT_EQ(legacy_state_hash(digest_of('1'), "image", 1, std::nullopt),
            "3e6ef0f8985a5f39bed19db93f4ee30760cd9fa999085100b2434f6d2ce04651");
  EXPECT_EQ(legacy_state_hash(digest_of('1'), "image", 0, digest_of('c')),
            "58b0f1072d86ee2979c59ac791036fcebf3956057793760160c1a8f5d37c68a5");
}

TEST(CacheKey, NonceAssetsAndOverridesChangeTheKey) {
  const auto definition = keyed_definition();
  const Mapping params = definition->resolve_params(core::FrozenDict());
  const std::vector<std::string> upstream{digest_of('a')};
  // Holds definition, parameters and upstream fixed, so a difference between two results can come
  // only from the nonce or the override.
  const auto key = [&](std::string_view nonce, std::optional<Value> entry = std::nullopt) {
    return cache_key(*definition, params, entry, upstream, Mapping{}, {.generation_nonce = nonce}).key;
  };
  EXPECT_NE(key(""), key("n1"));
  EXPECT_NE(key("n1"), key("n2"));
  EXPECT_EQ(key("n1"), key("n1"));
  EXPECT_NE(key(""), key("", Value(frozen(R"({"radius": 3})"))));
  // An empty override entry is no override.
  EXPECT_EQ(key(""), key("", Value(frozen("{}"))));
  EXPECT_NE(key(""), cache_key(*definition, params, std::nullopt, upstream, Mapping{}, {.schema_version = 2}).key);
  // An upstream value that isn't a lowercase SHA256 digest is refused instead of being hashed into
  // a key.
  EXPECT_EQ(outcome_of([&] { cache_key(*definition, params, std::nullopt, {"ABC"}, Mapping{}); }),
            (Outcome{"ValueError", "Cache keys must be lowercase SHA256 values"}));

  // The hasher returns a constant digest, so the test needs no asset on disk.
  const auto hashed = definition->replaced([](auto& f) {
    f.asset_hasher = [](const Mapping&, const Mapping&) { return std::vector<std::string>{std::string(64, 'e')}; };
  });
  // With a hasher present, leaving the assets out must give both another key and exact set to
  // false, so a caller can tell that the key doesn't cover them.
  const CacheKey with_assets = cache_key(*hashed, params, std::nullopt, upstream, Mapping{});
  const CacheKey without_assets =
      cache_key(*hashed, params, std::nullopt, upstream, Mapping{}, {.include_assets = false});
  EXPECT_TRUE(with_assets.exact);
  EXPECT_FALSE(without_assets.exact);
  EXPECT_NE(with_assets.key, without_assets.key);
}

// Builds a row with one single item for each entry, in the order given. Rows holding a packet are
// written out in the tests, since this helper takes no packets.
Row<RuntimeItem> row_of(std::initializer_list<std::pair<std::string, RuntimeItem>> entries) {
  Row<RuntimeItem> row;
  for (const auto& [port_name, item] : entries) row.push_back(RowEntry<RuntimeItem>{port_name, item});
  return row;
}

TEST(InvocationKeys, DrivenParametersEnterTheParametersNotTheUpstream) {
  const auto definition = keyed_definition();
  // Listing radius as exposed is what lets the input param__radius drive it.
  const auto node = node_of(R"({"id": "b", "type": "blur", "exposed_params": ["radius"]})");
  const RuntimeItem image = runtime_item(image_value("a.png"), 'a', "a.png");
  const auto plain = invocation_keys(*definition, node, row_of({{"image", image}}));
  const auto driven =
      invocation_keys(*definition, node, row_of({{"image", image}, {"param__radius", runtime_item(Value(4.0), 'f')}}));
  // The digest 'f' of the driving item must not appear among the upstream hashes.
  EXPECT_EQ(plain.upstream, driven.upstream);
  EXPECT_EQ(*driven.parameters.params.find("radius"), Value(4.0));
  EXPECT_FALSE(driven.inputs.find("param__radius"));
  // The upstream is the same, so the keys differ through the value of radius: 1.5 by default, 4.0
  // when driven.
  EXPECT_NE(plain.key, driven.key);
  EXPECT_EQ(
      outcome_of([&] {
        // A driven value is checked like a typed one: text can't drive a number parameter.
        invocation_keys(*definition, node, row_of({{"image", image}, {"param__radius", runtime_item(Value("big"))}}));
      }).kind,
      "TypeError");
}

TEST(InvocationKeys, ItemKeyComesFromTheFirstDeclaredInputWithAFileName) {
  const auto definition = keyed_definition();
  // The override belongs to the file name a.png. An item with that name gets radius 9, and one
  // named b.png keeps the node's own 2.
  const auto node = node_of(R"({"id": "b", "type": "blur", "params": {"radius": 2},
                                 "overrides": {"a.png": {"radius": 9}}})");
  const struct {
    Row<RuntimeItem> row;
    std::optional<std::string> key;
    Value radius;
  } cases[] = {
      {row_of({{"image", runtime_item(image_value("a.png"), 'a', "a.png")}}), "a.png", Value(9)},
      {row_of({{"prompt", runtime_item(Value("text"))}, {"image", runtime_item(image_value("a.png"), 'a', "a.png")}}),
       "a.png", Value(9)},
      {row_of({{"image", runtime_item(image_value("b.png"), 'a', "b.png")}}), "b.png", Value(2)},
      {row_of({{"image", runtime_item(image_value("c"), 'a')}}), std::nullopt, Value(2)},
  };
  for (const auto& c : cases) {
    const auto keys = invocation_keys(*definition, node, c.row);
    EXPECT_EQ(keys.item_key, c.key);
    EXPECT_EQ(*keys.parameters.params.find("radius"), c.radius);
    // An absent item key compares unequal to the text, so an override entry is expected for a.png
    // alone.
    EXPECT_EQ(keys.parameters.override_entry.has_value(), c.key == "a.png");
  }
  // A collected packet is never consulted for the item key.
  Row<RuntimeItem> collected{
      RowEntry<RuntimeItem>{"image", Packet<RuntimeItem>{runtime_item(Value("x"), 'a', "x.png")}}};
  // The item inside has the file name x.png, yet there is no item key, because one packet may
  // stand for many files.
  EXPECT_EQ(item_key(*definition, collected), std::nullopt);
  // A collected input is handed on as a tuple, even when it holds one item.
  EXPECT_EQ(raw_inputs(collected).find("image")->kind(), Value::Kind::Tuple);
}

// input_hashes_equal must agree with building the list by input_hashes and comparing it, for
// matches and mismatches alike.
TEST(InputHashes, ComparedInPlaceAsWhenBuilt) {
  const auto definition = keyed_definition();
  const Row<RuntimeItem> single =
      row_of({{"image", runtime_item(Value("x"), 'a')}, {"prompt", runtime_item(Value("p"), 'b')}});
  const Row<RuntimeItem> collected{RowEntry<RuntimeItem>{
      "image", Packet<RuntimeItem>{runtime_item(Value("x"), 'c'), runtime_item(Value("y"), 'd')}}};
  // The definition has no port named other; both functions must treat such an input the same way.
  const Row<RuntimeItem> undeclared = row_of({{"other", runtime_item(Value("x"), 'e')}});
  // The lists include an empty one, one that is too short, one that is too long and one in swapped
  // order, so a comparison that stopped at the shorter length or ignored order would be noticed.
  const std::vector<std::vector<std::string>> candidates = {
      {},
      {digest_of('a')},
      {digest_of('a'), digest_of('b')},
      {digest_of('b'), digest_of('a')},
      {digest_of('a'), digest_of('b'), digest_of('c')},
      {digest_of('c'), digest_of('d')},
      {digest_of('c')},
  };
  for (const auto* row : {&single, &collected, &undeclared}) {
    for (const auto& hashes : candidates) {
      EXPECT_EQ(input_hashes_equal(*definition, *row, hashes), input_hashes(*definition, *row) == hashes);
    }
  }
}

// With a content digest the hash depends on neither the invocation key nor the number after the
// port; without one, each of them changes it.
TEST(StateHash, SourceContentMakesEqualLoadsEqual) {
  const auto source = define("image_source", {}, {port("image", PortType::IMAGE)}, {param("path", ParamKind::TEXT)});
  const std::optional<std::string> content = digest_of('c');
  // Two invocations with different keys (different file paths) and the same content.
  EXPECT_EQ(state_hash(digest_of('1'), "image", 0, content, *source),
            state_hash(digest_of('2'), "image", 3, content, *source));
  EXPECT_NE(state_hash(digest_of('1'), "image", 0, std::nullopt, *source),
            state_hash(digest_of('2'), "image", 0, std::nullopt, *source));
  EXPECT_NE(state_hash(digest_of('1'), "image", 0, std::nullopt, *source),
            state_hash(digest_of('1'), "image", 1, std::nullopt, *source));
  EXPECT_EQ(legacy_state_hash(digest_of('1'), "image", 0, content),
            legacy_state_hash(digest_of('2'), "image", 5, content));
  // The two schemes must not give the same hash for the same arguments.
  EXPECT_NE(legacy_state_hash(digest_of('1'), "image", 0, std::nullopt),
            state_hash(digest_of('1'), "image", 0, std::nullopt, *source));
}

TEST(ContentDigest, AcceptsOnlyLowercaseDigests) {
  EXPECT_EQ(content_digest(image_value("a", "/x", 'b')), digest_of('b'));
  core::Record upper = image_value("a").as_record();
  // Field 1 is content_sha256, after path. The length is right, so only the upper case can make it
  // invalid.
  upper.fields[1].second = Value(std::string(64, 'B'));
  EXPECT_EQ(content_digest(Value(upper)), std::nullopt);
  EXPECT_EQ(content_digest(Value("text")), std::nullopt);
  EXPECT_EQ(content_digest(test_clip().to_value()), test_clip().content_sha256());
}

// ---------------------------------------------------------------------------
// Entries

class NodeCacheEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    root = fs::temp_directory_path() / ("tessary-node-cache-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by an earlier run is cleared first.
    fs::remove_all(root);
    store.emplace(root / "store");
    cache.emplace(*store);
    fs::create_directories(root / "files");
  }
  void TearDown() override {
    // Taken down in the reverse of the order in SetUp: the cache goes before the store it was
    // built on.
    cache.reset();
    store.reset();
    std::error_code ignored;
    // The root comes first, because it can't be listed without owner rights.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    // Each entry gets owner rights before the iterator steps into it, so a folder that lacks them
    // can still be walked and emptied.
    for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root, ignored);
  }

  // A real file standing for a stored image.
  Value stored_image(const std::string& name) {
    // The content isn't a real image. The file only has to exist, because an entry whose file is
    // gone is a miss. Calling this twice with one name gives equal values.
    const fs::path file = root / "files" / (name + ".npy");
    std::ofstream(file) << "pixels";
    return image_value(name, file.string());
  }

  Mapping outputs_of(Value image) {
    Mapping outputs;
    outputs.set("image", std::move(image));
    return outputs;
  }

  // Goes past NodeCache straight to the store, to plant text that cache_write would not produce.
  void put_raw(const std::string& key, const std::string& text, const std::string& suffix = ".json") {
    store->replace_bytes(key, suffix, text);
  }

  fs::path root;
  std::optional<storage::CacheStore> store;
  std::optional<NodeCache> cache;
  NodeDefinitionPtr step = define("step", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)});
  // Differs from step in its name and in having a paid estimator, which is what makes a lookup try
  // older keys.
  NodeDefinitionPtr paid = define("paid_step", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)}, {},
                                  [](auto& f) { f.paid_estimator = [](const Mapping&) { return core::Decimal(1); }; });
  const std::string key = digest_of('1');
};

TEST_F(NodeCacheEntries, WritesAndLoadsTheLatestOutputs) {
  const Mapping first = outputs_of(stored_image("first"));
  const Mapping second = outputs_of(stored_image("second"));
  cache->cache_write(*step, key, first);
  EXPECT_EQ(cache->cache_load(*step, key), first);
  // A second write under the same key replaces the first entry instead of being ignored.
  cache->cache_write(*step, key, second);
  EXPECT_EQ(cache->cache_load(*step, key), second);
  EXPECT_TRUE(fs::is_regular_file(store->path_for(key, ".json")));
}

TEST_F(NodeCacheEntries, StoredBytesKeepTheirForm) {
  Mapping outputs = outputs_of(image_value("T001", "/images/a.npy", 'b'));
  const auto described = define("describe", {port("image", PortType::IMAGE)},
                                {port("image", PortType::IMAGE), port("caption", PortType::TEXT)});
  outputs.set("caption", Value("a caption: \"quoted\", ü"));
  cache->cache_write(*described, key, outputs);
  // Read from the file itself, so the bytes are compared without passing through the decoder.
  const std::string bytes = test::slurp(store->path_for(key, ".json"));
  // The header comes before the outputs, quotes are escaped, and ü is stored as it is. Any change
  // to this text means that the stored form has changed.
  EXPECT_EQ(
      bytes,
      R"PIN({"type":"mapping","value":[["__fennow_node_cache__",{"type":"mapping","value":[["format_version",1],["implementation_version","1"],["node_type","describe"],["schema_version",3]]}],["outputs",{"type":"mapping","value":[["image",{"type":"record","name":"image_app.domain.image.ImageResult","fields":[["path",{"type":"path","value":"/images/a.npy"}],["content_sha256","bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"],["width",4],["height",3],["bit_depth",8],["space","srgb"],["has_alpha",true],["uses_alpha",false],["icc_path",null],["name","T001"],["provider_format",null],["lossless",false],["source_size",null],["source_mtime_ns",null]]}],["caption","a caption: \"quoted\", ü"]]}]]})PIN");
  const Value decoded = decode_cache_value(bytes);
  const Value* stored_outputs = core::mapping_entry(decoded, "outputs");
  ASSERT_NE(stored_outputs, nullptr);
  EXPECT_EQ(*stored_outputs, Value(outputs));
}

TEST_F(NodeCacheEntries, NonCacheableDefinitionsNeverWriteOrFind) {
  const auto fresh = step->replaced([](auto& f) { f.cacheable = false; });
  cache->cache_write(*fresh, key, outputs_of(stored_image("a")));
  EXPECT_FALSE(store->lookup(key, ".json").has_value());
  // The entry now exists under the key, so the next miss shows that loading also respects the flag
  // and doesn't just find nothing.
  cache->cache_write(*step, key, outputs_of(stored_image("a")));
  EXPECT_EQ(cache->cache_load(*fresh, key), std::nullopt);
}

TEST_F(NodeCacheEntries, ForeignOrOutdatedEntriesAreMisses) {
  const std::string image = encode_cache_value(stored_image("a"));
  // Format and schema are inserted as bare numbers, type and version as quoted text, matching the
  // kinds in a real header.
  const auto envelope = [&](const std::string& format, const std::string& type, const std::string& version,
                            const std::string& schema) {
    return R"({"type":"mapping","value":[["__fennow_node_cache__",{"type":"mapping","value":[["format_version",)" +
           format + R"(],["implementation_version",")" + version + R"("],["node_type",")" + type +
           R"("],["schema_version",)" + schema + R"(]]}],["outputs",{"type":"mapping","value":[["image",)" + image +
           "]]}]]}";
  };
  // The first case matches in all four header values, and each of the next four changes just one,
  // so every value is shown to matter. Without a header, the output name must still be a declared
  // port: image is a hit, picture is not.
  const struct {
    std::string text;
    bool hit;
  } cases[] = {
      {envelope("1", "step", "1", "3"), true},
      {envelope("2", "step", "1", "3"), false},
      {envelope("1", "other", "1", "3"), false},
      {envelope("1", "step", "2", "3"), false},
      {envelope("1", "step", "1", "2"), false},
      {R"({"type":"mapping","value":[["image",)" + image + "]]}", true},  // written before the envelope existed
      {R"({"type":"mapping","value":[["picture",)" + image + "]]}", false},
      {R"({"type":"list","value":[]})", false},
      {"\x80\x04\x95 pickled bytes", false},
      {"", false},
  };
  for (const auto& c : cases) {
    put_raw(key, c.text);
    EXPECT_EQ(cache->cache_load(*step, key).has_value(), c.hit) << c.text;
  }
  // An entry of an older implementation under the old suffix is never read.
  store->replace_bytes(digest_of('2'), ".pkl", envelope("1", "step", "1", "3"));
  // The text under .pkl would be a valid entry, so its suffix is the only reason for the miss.
  EXPECT_EQ(cache->cache_load(*step, digest_of('2')), std::nullopt);
  // The next result overwrites a bad entry.
  put_raw(key, "garbage");
  cache->cache_write(*step, key, outputs_of(stored_image("b")));
  EXPECT_TRUE(cache->cache_load(*step, key).has_value());
}

TEST_F(NodeCacheEntries, HitsWhoseFilesAreGoneAreMisses) {
  image_io::ReferenceCollection references;
  references.items = {image_io::ImageResult::from_value(stored_image("r1")),
                      image_io::ImageResult::from_value(stored_image("r2"))};
  const fs::path video = root / "files" / "clip.mp4";
  std::ofstream(video) << "video";
  const auto many = define("many", {},
                           {port("images", PortType::IMAGE, {.many = true}), port("refs", PortType::REFERENCES),
                            port("video", PortType::VIDEO)});
  // Each file is reached through another output: r2.npy inside the reference collection, item.npy
  // in a list of images, clip.mp4 in a list of clips.
  const struct { const char* removed; } cases[] = {{"r2.npy"}, {"item.npy"}, {"clip.mp4"}};
  for (const auto& c : cases) {
    Mapping outputs;
    outputs.set("images", Value(core::List{stored_image("item")}));
    outputs.set("refs", references.to_value());
    outputs.set("video", Value(core::List{test_clip(video.string()).to_value()}));
    // Restores what an earlier round removed; item.npy is written again by stored_image above.
    std::ofstream(root / "files" / "r2.npy") << "pixels";
    std::ofstream(video) << "video";
    cache->cache_write(*many, key, outputs);
    // The hit before the removal shows that the miss after it comes from the missing file.
    ASSERT_TRUE(cache->cache_load(*many, key).has_value()) << c.removed;
    fs::remove(root / "files" / c.removed);
    EXPECT_EQ(cache->cache_load(*many, key), std::nullopt) << c.removed;
  }
  // A folder where the file was is no file either.
  cache->cache_write(*step, key, outputs_of(image_value("dir", (root / "files").string())));
  // The path exists but is a folder, so checking for mere existence would not be enough.
  EXPECT_EQ(cache->cache_load(*step, key), std::nullopt);
}

TEST_F(NodeCacheEntries, HitsOnImagesNoBatchConfirmedAreMisses) {
  // A run publishes its images provisional and confirms them when its batch
  // commits. This process trusts them meanwhile; one left provisional with
  // no batch holding it (its writer stopped first, or the system crashed)
  // may have lost its bytes, and an entry that stands on it is a miss.
  storage::CacheStore images(root / "images");
  core::DurabilityBatch batch;
  fs::path file;
  {
    // The scope ends before the load below, but the batch lives on and still holds the file until
    // it commits.
    const core::DurabilityBatchScope scope(&batch);
    file = images.put_bytes(digest_of('9'), ".npy", "pixels");
  }
  const Mapping outputs = outputs_of(image_value("image", file.string()));
  cache->cache_write(*step, key, outputs);
  EXPECT_EQ(cache->cache_load(*step, key), outputs);
  batch.commit();
  EXPECT_EQ(cache->cache_load(*step, key), outputs);
  // This replaces the whole mode. The sticky bit puts the file back in the provisional state, now
  // with no batch that holds it.
  fs::permissions(file, fs::perms::sticky_bit | fs::perms::owner_read);
  EXPECT_EQ(cache->cache_load(*step, key), std::nullopt);
}

TEST_F(NodeCacheEntries, EntriesServeOnlyWhileTheFilesTheirItemExportedExist) {
  const fs::path exported = root / "files" / "export.png";
  std::ofstream(exported) << "png";
  const Mapping outputs = outputs_of(stored_image("a"));
  cache->cache_write(*step, key, outputs, {exported.string()});
  // Loading the whole entry also returns the list of exported files, which cache_load leaves out.
  const auto entry = cache->cache_load_entry(*step, key);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->outputs, outputs);
  EXPECT_EQ(entry->exported_files, std::vector<std::string>{exported.string()});

  // Through the remembered entries too, which answer from memory.
  RecentCacheEntries recent(*cache);
  // The first call fills the memory and the second can answer from it, so the check after the
  // removal meets a remembered entry.
  ASSERT_NE(recent.find(*step, key), nullptr);
  ASSERT_NE(recent.find(*step, key), nullptr);
  fs::remove(exported);
  EXPECT_EQ(cache->cache_load(*step, key), std::nullopt);
  // A remembered entry must be checked against the disk again; returning it unchecked would serve
  // a result whose export is gone.
  EXPECT_EQ(recent.find(*step, key), nullptr);

  // An entry without exported files serves as before; a list holding
  // anything but texts is damaged, a miss.
  cache->cache_write(*step, key, outputs);
  EXPECT_EQ(cache->cache_load_entry(*step, key)->exported_files, std::vector<std::string>{});
  // Builds a current, matching entry in which only the content of the exported file list varies.
  const auto listing = [&](const std::string& files) {
    return R"({"type":"mapping","value":[["__fennow_node_cache__",{"type":"mapping","value":[["format_version",1],)"
           R"(["implementation_version","1"],["node_type","step"],["schema_version",3],["exported_files",)"
           R"({"type":"list","value":[)" +
           files + R"(]}]]}],["outputs",{"type":"mapping","value":[["image",)" + encode_cache_value(stored_image("a")) +
           "]]}]]}";
  };
  // The export was removed above. Without it the well-formed list would be a miss too, and the two
  // cases could not be told apart.
  std::ofstream(exported) << "png";
  store->replace_bytes(key, ".json", listing("\"" + exported.string() + "\""));
  EXPECT_TRUE(cache->cache_load(*step, key).has_value());
  store->replace_bytes(key, ".json", listing("1"));
  EXPECT_EQ(cache->cache_load(*step, key), std::nullopt);
}

TEST_F(NodeCacheEntries, PaidNodesFindAndPromoteEntriesOfOlderKeys) {
  const std::array<std::string, 2> compatible{digest_of('a'), digest_of('b')};
  const Mapping outputs = outputs_of(stored_image("old"));
  // Stored under the second of the two older keys, so the lookup has to go on after finding
  // nothing under the first.
  cache->cache_write(*paid, compatible[1], outputs);

  // Without promote the older entry is found and its key reported, but nothing is written under
  // the current key.
  const CacheLookup probe = cache->cache_lookup(*paid, key, compatible);
  EXPECT_EQ(probe.outputs, outputs);
  EXPECT_EQ(probe.promoted_from, compatible[1]);
  EXPECT_FALSE(store->lookup(key, ".json").has_value());

  const CacheLookup promoted = cache->cache_lookup(*paid, key, compatible, {.promote = true});
  EXPECT_EQ(promoted.promoted_from, compatible[1]);
  // An empty promoted_from means that the current key itself was hit, so the lookup before must
  // have copied the entry there.
  const CacheLookup direct = cache->cache_lookup(*paid, key, compatible, {.promote = true});
  EXPECT_EQ(direct.outputs, outputs);
  EXPECT_EQ(direct.promoted_from, std::nullopt);

  // Free nodes never probe older keys: they are cheap to compute again.
  cache->cache_write(*step, compatible[1], outputs);
  EXPECT_FALSE(cache->cache_lookup(*step, digest_of('9'), compatible, {.promote = true}).outputs.has_value());
  // A compatibility key equal to the current key is not probed twice.
  EXPECT_FALSE(cache->cache_lookup(*paid, digest_of('9'), {digest_of('9'), digest_of('9')}).outputs.has_value());
}

TEST_F(NodeCacheEntries, CompatibilityLoadsCompleteRecordsWithDefaults) {
  // lossless has a declared default, so this record can still be completed.
  core::Record short_image = stored_image("old").as_record();
  std::erase_if(short_image.fields, [](const core::Member& m) { return m.first == "lossless"; });
  // Written without a header, as in entries from before the envelope.
  const std::string entry = R"({"type":"mapping","value":[["image",)" + encode_cache_value(Value(short_image)) + "]]}";
  put_raw(key, entry);
  // An ordinary load refuses the incomplete record; only migrate fills it in.
  EXPECT_EQ(cache->cache_load(*paid, key), std::nullopt);
  const auto migrated = cache->cache_load(*paid, key, {.migrate = true});
  ASSERT_TRUE(migrated.has_value());
  EXPECT_EQ(*migrated->find("image"), stored_image("old"));

  // width has no default, so now even a migrating load can't complete the record and reports a
  // miss instead of throwing.
  std::erase_if(short_image.fields, [](const core::Member& m) { return m.first == "width"; });
  put_raw(key, R"({"type":"mapping","value":[["image",)" + encode_cache_value(Value(short_image)) + "]]}");
  EXPECT_EQ(cache->cache_load(*paid, key, {.migrate = true}), std::nullopt);
}

TEST_F(NodeCacheEntries, WritingRefusesIncompleteOrUnstorableOutputs) {
  core::Record incomplete = image_value("a").as_record();
  std::erase_if(incomplete.fields, [](const core::Member& m) { return m.first == "width"; });
  // The outputs are checked on writing, where the error can still name the field; on loading, such
  // an entry would only be a miss.
  EXPECT_EQ(outcome_of([&] { cache->cache_write(*step, key, outputs_of(Value(incomplete))); }),
            (Outcome{"CacheFormatError", "Cached ImageResult is missing field width"}));
  // Infinity has no JSON form, and the failure to encode it reaches the caller as a
  // CacheFormatError.
  EXPECT_EQ(
      outcome_of([&] { cache->cache_write(*step, key, outputs_of(Value(std::numeric_limits<double>::infinity()))); }),
      (Outcome{"CacheFormatError", "Node output cannot be stored in the cache"}));
  // Neither refused write may leave an entry behind.
  EXPECT_FALSE(store->lookup(key, ".json").has_value());
}

}  // namespace
}  // namespace tessary::executor
