// Graph pruning: to a target, at armed Cache checkpoints, and the fresh
// generation of a paid target; edge cases and 100,000-node graphs.
#include "server/graph_pruning.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_io/image_descriptor.hpp"
#include "image_io/image_store.hpp"
#include "server/api_error.hpp"
#include "support/admission_support.hpp"
#include "support/node_handler_support.hpp"

namespace tessary::server {
namespace {

using core::Json;
using executor::testing::chain_node_id;
using executor::testing::graph_of;
using executor::testing::json;
using executor::testing::long_chain;

// The ids come out in the graph's own order, so comparing them also checks that pruning does not
// reorder the surviving nodes.
std::vector<std::string> ids(const graph::GraphPayload& graph) {
  std::vector<std::string> out;
  for (const auto& node : graph.nodes()) out.push_back(node.node_id());
  return out;
}

// Edge order is preserved in the same way, which makes the expected edge lists exact sequences
// rather than sets.
std::vector<std::string> edge_ids(const graph::GraphPayload& graph) {
  std::vector<std::string> out;
  for (const auto& edge : graph.edges()) out.push_back(edge.edge_id());
  return out;
}

// Armed when the checkpoint is an object with "armed" true.
bool test_reader(const Json& checkpoint, const storage::TessaryPaths&) {
  // The type test has to come first, since value() throws on JSON that is not an object. An object
  // without "armed" counts as unarmed.
  return checkpoint.is_object() && checkpoint.value("armed", false);
}

// The fixture holds a registry with the one type that matters to checkpoint pruning, and a set of
// paths inside a temporary folder.
class PruningTest : public ::testing::Test {
 protected:
  // "hold" freezes a checkpoint; the other types of these graphs are not
  // registered, and pruning asks nothing of them.
  PruningTest() {
    // The text input is optional, so a "hold" node remains well formed after pruning has cut the
    // edge that fed it.
    registry.register_definition(executor::testing::define(
        "hold", {executor::testing::optional_port("text", graph::PortType::TEXT)},
        {executor::testing::port("text", graph::PortType::TEXT)},
        {executor::testing::param("checkpoint", graph::ParamKind::JSON, core::Value(core::FrozenDict{}))},
        [](graph::NodeDefinition::Fields& f) { f.freezes_checkpoint = true; }));
  }

  graph::NodeRegistry registry;
  test::TempDir temp{"pruning"};
  // Built from temp, so temp has to be declared before it.
  storage::TessaryPaths paths = storage::TessaryPaths::create(temp / "profile", temp / "transient", {}, false,
                                                              storage::ResourceLayout{temp / "program", false});
};

// The graph is a chain A to B to C with D standing apart. Pruning to a target keeps the target and
// what feeds it, and drops what lies downstream or elsewhere.
TEST_F(PruningTest, ToTarget) {
  const auto graph = graph_of(json(R"([{"id": "A", "type": "source"}, {"id": "B", "type": "plain"},
                                       {"id": "C", "type": "plain"}, {"id": "D", "type": "source"}])"),
                              {{"e1", "A", "text", "B", "text"}, {"e2", "B", "text", "C", "text"}});
  struct Case {
    std::string target;
    std::vector<std::string> nodes;
    std::vector<std::string> edges;
  };
  // For target B, node C goes because it is downstream, and its edge e2 goes with it. A and D have
  // no inputs and remain alone.
  const std::vector<Case> cases = {
      {"B", {"A", "B"}, {"e1"}},
      {"C", {"A", "B", "C"}, {"e1", "e2"}},
      {"A", {"A"}, {}},
      {"D", {"D"}, {}},
  };
  for (const auto& c : cases) {
    const auto pruned = prune_to_target(graph, c.target);
    EXPECT_EQ(ids(pruned), c.nodes) << c.target;
    EXPECT_EQ(edge_ids(pruned), c.edges) << c.target;
    // The pruned graph says in its name where it stops, as in "Test graph to B", while its id
    // stays that of the full graph.
    EXPECT_EQ(pruned.name(), "Test graph to " + c.target);
    EXPECT_EQ(pruned.graph_id(), graph.graph_id());
  }
  try {
    prune_to_target(graph, "Z");
    // Reached only if the call above did not throw, in which case the test must fail.
    FAIL();
  } catch (const APIError& error) {
    EXPECT_EQ(error.status_code(), 422);
    EXPECT_EQ(error.code(), "unknown_run_target");
    EXPECT_EQ(std::string(error.what()), "Run target Z does not exist");
  }
}

// An armed checkpoint can supply its output without its inputs, so the edges into it are cut, and
// upstream nodes that nothing else needs fall away.
TEST_F(PruningTest, ToCheckpoints) {
  const Json armed = json(R"({"armed": true})");
  auto nodes = [&](const Json& checkpoint) {
    Json list = json(R"([{"id": "load", "type": "source"}, {"id": "up", "type": "upscale"},
                         {"id": "cache", "type": "hold"}, {"id": "export", "type": "plain"}])");
    // Index 2 is the "cache" node; the checkpoint under test is put into its parameters.
    list[2]["params"] = {{"checkpoint", checkpoint}};
    return list;
  };
  const std::vector<std::vector<std::string>> chain = {{"e1", "load", "text", "up", "text"},
                                                       {"e2", "up", "text", "cache", "text"},
                                                       {"e3", "cache", "text", "export", "text"}};

  // Cutting e2 leaves "up" without a consumer, and then "load" without one, so both go. The cache
  // node itself stays and still feeds the export through e3.
  const auto cut = prune_to_checkpoints(registry, graph_of(nodes(armed), chain), paths, test_reader);
  EXPECT_EQ(ids(cut), (std::vector<std::string>{"cache", "export"}));
  EXPECT_EQ(edge_ids(cut), (std::vector<std::string>{"e3"}));

  // A preview fed by the upscale keeps the branch; the cut edge stays cut.
  Json with_preview = nodes(armed);
  with_preview.push_back(json(R"({"id": "preview", "type": "plain"})"));
  auto edges = chain;
  edges.push_back({"e4", "up", "text", "preview", "text"});
  // Here "up" also feeds the preview, so it and "load" survive with e1 and e4. Only e2 is missing,
  // so the cache node does not receive the upscale again.
  const auto kept = prune_to_checkpoints(registry, graph_of(with_preview, edges), paths, test_reader);
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"load", "up", "cache", "export", "preview"}));
  EXPECT_EQ(edge_ids(kept), (std::vector<std::string>{"e1", "e3", "e4"}));

  // Unarmed: empty object, missing parameter, refused descriptor.
  for (const Json& checkpoint : {Json::object(), json(R"({"armed": false})"), json("null")}) {
    const auto graph = graph_of(nodes(checkpoint), chain);
    // Equality with the input shows that pruning is a no-op here: the graph keeps its name as well
    // as its nodes and edges.
    EXPECT_EQ(prune_to_checkpoints(registry, graph, paths, test_reader), graph) << checkpoint.dump();
  }
  // An armed checkpoint on a type that freezes none cuts nothing.
  Json unheld = nodes(armed);
  // The parameters still say armed, but "plain" is not registered as a type that freezes a
  // checkpoint, so the parameter alone decides nothing.
  unheld[2]["type"] = "plain";
  const auto plain = graph_of(unheld, chain);
  EXPECT_EQ(prune_to_checkpoints(registry, plain, paths, test_reader), plain);
  // A reader that throws ValueError counts as unarmed, so the run falls back to computing the
  // upstream nodes instead of failing.
  const auto throwing = [](const Json&, const storage::TessaryPaths&) -> bool { throw ValueError("unreadable"); };
  const auto graph = graph_of(nodes(armed), chain);
  EXPECT_EQ(prune_to_checkpoints(registry, graph, paths, throwing), graph);

  // An armed Cache node with nothing downstream stays as a terminal; an
  // isolated node stays too.
  const auto alone = graph_of(json(R"([{"id": "s", "type": "source"}, {"id": "c", "type": "hold",
                                        "params": {"checkpoint": {"armed": true}}}, {"id": "i", "type": "source"}])"),
                              {{"e1", "s", "text", "c", "text"}});
  // The source "s" fed only the cut edge, so it is dropped. The node "i" had no edges to begin
  // with, and lack of consumers alone is no reason to remove it.
  const auto pruned = prune_to_checkpoints(registry, alone, paths, test_reader);
  EXPECT_EQ(ids(pruned), (std::vector<std::string>{"c", "i"}));
  EXPECT_TRUE(pruned.edges().empty());
}

TEST_F(PruningTest, DefaultReaderIsTheDescriptorReader) {
  const auto roots = paths.image_result_roots();
  ASSERT_FALSE(roots.empty());
  const auto stored = roots.front() / "ab" / "result.npy";
  std::filesystem::create_directories(stored.parent_path());
  // The content is not a real array, yet the record for it is expected to be armed, so the reader
  // must not be relying on decoding the file.
  std::ofstream(stored) << "npy";
  const auto user_file = temp / "photos" / "photo.png";
  std::filesystem::create_directories(user_file.parent_path());
  test::write_picture(user_file, test::solid_picture(5, 4, 10, 20, 30));
  // 64 characters is the length of a SHA-256 in hex, but this is not the digest of the file
  // written above. An armed result therefore shows that the digest is not compared with the
  // content.
  const std::string digest(64, 'a');
  const Json stored_record = {
      {"path", stored.string()}, {"content_sha256", digest}, {"width", 2}, {"height", 2}, {"bit_depth", 8}};
  // The copy differs from the complete record in one field, so its refusal can be blamed on the
  // missing width alone.
  Json without_size = stored_record;
  without_size.erase("width");
  // The user's file as an Image Input hands it on: source-backed.
  const Json source_backed =
      image_io::image_descriptor(image_io::ImageStore(paths.images).reference(user_file, "photo"));
  // A guard for the case table: without a source size the descriptor would not be the
  // source-backed kind that the row claims to test.
  ASSERT_FALSE(source_backed["source_size"].is_null());
  struct Case {
    std::string name;
    Json descriptor;
    bool armed;
  };
  // The rules differ by where the file lies. A record in the result folder needs its width, while
  // an existing user file is accepted with nothing but its path. A missing file, a missing path or
  // JSON that is not an object gives false rather than an exception.
  const std::vector<Case> cases = {
      {"a stored record", stored_record, true},
      {"a stored record without its width", without_size, false},
      {"a source-backed user file", source_backed, true},
      {"the user's file without its source facts", {{"path", user_file.string()}}, true},
      {"a user file that is gone",
       {{"path", (temp / "photos" / "gone.png").string()}, {"content_sha256", digest}},
       false},
      {"a record that is gone",
       {{"path", (roots.front() / "missing.npy").string()}, {"content_sha256", digest}},
       false},
      {"no path", {{"content_sha256", digest}}, false},
      {"an empty object", Json::object(), false},
      {"text", json("\"text\""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(default_checkpoint_reader(c.descriptor, paths), c.armed) << c.name;
}

// A paid target without a nonce receives a new random one, so that running it again asks for a new
// result. Each other case returns the graph as it was.
TEST_F(PruningTest, FreshGenerationForAPaidTarget) {
  test::AdmissionHarness h;
  // "p" is paid and has no nonce, "n" is paid and already has one, and "s" is not paid: one node
  // for each branch of the rule.
  const auto graph = graph_of(json(R"([{"id": "s", "type": "source"}, {"id": "p", "type": "paid"},
                                       {"id": "n", "type": "paid", "generation_nonce": "kept"}])"),
                              {{"e1", "s", "text", "p", "text"}});
  const auto first = force_paid_target_generation(h.registry, graph, "p");
  const auto second = force_paid_target_generation(h.registry, graph, "p");
  const std::string nonce = first.nodes()[1].generation_nonce();
  // The nonce is 32 lowercase hexadecimal digits; the next check looks for any character outside
  // that set.
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls on the same graph must differ, or a second forced run would share its key with the
  // first.
  EXPECT_NE(nonce, second.nodes()[1].generation_nonce());
  EXPECT_TRUE(first.nodes()[0].generation_nonce().empty());
  EXPECT_TRUE(graph.nodes()[1].generation_nonce().empty()) << "the given graph is not changed";

  // Four cases that change nothing: a nonce that is already set is kept, a free node gets none,
  // and an unknown target or no target is accepted without an error.
  EXPECT_EQ(force_paid_target_generation(h.registry, graph, "n"), graph);
  EXPECT_EQ(force_paid_target_generation(h.registry, graph, "s"), graph);
  EXPECT_EQ(force_paid_target_generation(h.registry, graph, "missing"), graph);
  EXPECT_EQ(force_paid_target_generation(h.registry, graph, std::nullopt), graph);

  // The fresh key makes the estimate count the target as billable again.
  const auto estimate = h.executor->estimate(first, {.stop_at = "p"});
  ASSERT_EQ(estimate.paid_nodes.size(), 1u);
  EXPECT_EQ(estimate.paid_nodes[0].billable_items, 1);
}

// Each edit gives exactly the graph that editing its public form and reading
// that back gives, every other field (position, overrides, exposed
// parameters, settings, flags) kept as it was.
TEST_F(PruningTest, EditsEqualTheEditedPublicFormReadBack) {
  test::AdmissionHarness h;
  // The nodes carry many optional fields on purpose, among them position, overrides, exposed
  // parameters and the disabled flag, so that an edit which rebuilds a node and forgets one of
  // them is caught by the comparison.
  Json nodes = json(R"([{"id": "s", "type": "source", "position": {"x": 3.5, "y": -2.0},
                         "params": {"text": "hi"}, "exposed_params": ["text"]},
                        {"id": "p", "type": "paid", "params": {"price": "0.25"}, "disabled": true,
                         "overrides": {"a.png": {"price": "0.5"}}},
                        {"id": "q", "type": "plain"}])");
  Json payload = graph_of(nodes, {{"e1", "s", "text", "p", "text"}, {"e2", "s", "text", "q", "text"}}).to_public_dict();
  // The settings include a nested list and a null, so nested values have to survive the edit as
  // well.
  payload["settings"] = json(R"({"budget_ceiling": "2", "note": [1, {"k": null}]})");
  const auto graph = graph::GraphPayload::from_payload(payload);
  const auto read_back = [](Json edited) { return graph::GraphPayload::from_payload(edited); };

  Json to_p = payload;
  // The indices refer to the original lists: node 2 is "q" and edge 1 is "e2", the branch that
  // does not lead to "p".
  to_p["nodes"].erase(2);
  to_p["edges"].erase(1);
  to_p["name"] = graph.name() + " to p";
  EXPECT_EQ(prune_to_target(graph, "p"), read_back(to_p));

  Json excluded = payload;
  excluded["nodes"][0]["run_excluded"] = true;
  excluded["nodes"][2]["run_excluded"] = true;
  // The id "missing" matches no node and is ignored; the two real ids are flagged and "p" is left
  // untouched.
  EXPECT_EQ(with_run_excluded(graph, {"s", "q", "missing"}), read_back(excluded));
  EXPECT_EQ(with_run_excluded(graph, {}), graph);

  const auto fresh = force_paid_target_generation(h.registry, graph, "p");
  Json nonce = payload;
  // The nonce is random, so it is copied from the result. What the comparison then proves is that
  // nothing but the nonce changed.
  nonce["nodes"][1]["generation_nonce"] = fresh.nodes()[1].generation_nonce();
  EXPECT_EQ(fresh, read_back(nonce));
}

// The graph is one chain 100,000 nodes deep, the worst shape for a walk: one call per node would
// need that much stack, and a scan of the edges for each node would take quadratic time.
TEST_F(PruningTest, HundredThousandNodeWalks) {
  constexpr std::size_t count = 100000;
  const auto chain = long_chain(
      count, [](std::size_t i) { return i == 0 ? "source" : "plain"; }, "text");
  // The last node depends on the whole chain, so nothing is dropped: 100,000 nodes and 99,999
  // edges.
  const auto to_end = prune_to_target(chain, chain_node_id(count - 1));
  EXPECT_EQ(to_end.nodes().size(), count);
  EXPECT_EQ(to_end.edges().size(), count - 1);
  const auto to_middle = prune_to_target(chain, chain_node_id(count / 2));
  // Node numbers start at 0, so the node at 50,000 has 50,000 predecessors and the result holds
  // 50,001 nodes.
  EXPECT_EQ(to_middle.nodes().size(), count / 2 + 1);

  // An armed Cache node in the middle cuts off the first half.
  Json payload = chain.to_public_dict();
  payload["nodes"][count / 2]["type"] = "hold";
  // Both the type and the parameter must change, since a checkpoint on a "plain" node cuts
  // nothing.
  payload["nodes"][count / 2]["params"] = {{"checkpoint", {{"armed", true}}}};
  const auto with_cache = graph::GraphPayload::from_payload(payload);
  const auto pruned = prune_to_checkpoints(registry, with_cache, paths, test_reader);
  // Nodes 0 to 49,999 are cut and 50,000 to 99,999 remain. The checkpoint is counted on the kept
  // side, which is why it is the first node of the result.
  EXPECT_EQ(pruned.nodes().size(), count - count / 2);
  EXPECT_EQ(pruned.nodes().front().node_id(), chain_node_id(count / 2));
}

}  // namespace
}  // namespace tessary::server
