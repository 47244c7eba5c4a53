// Graph validation against JSON parsing of the same graph. The canvas validates
// on every edit, so validation must stay linear in nodes plus edges and cheap
// next to reading the graph text. The graph is a chain of ten-node blocks
// (sources, prompts, blurs, reroutes, generative editors with references, tile
// planners and stitchers, video trims into batch media nodes), so every
// validation rule runs, including the reroute resolution and the batch-video
// walk, over a graph thousands of nodes deep.
//
// BM_ValidateVersusParse reports the time per node of both and their ratio
// (validation time / parse time); the other benchmarks show each alone at
// several sizes, where a flat time per node means linear growth, and
// BM_WalkGraph how much of any growth is reading the graph's memory at all.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"

namespace {

using namespace tessary::core;
using namespace tessary::graph;

PortSchema in(const std::string& name, PortType type, bool required = true, bool many = false,
              bool accepts_many = false) {
  return PortSchema(PortFields{.name = name,
                               .port_type = type,
                               .label = name,
                               .required = required,
                               .many = type == PortType::VIDEO ? true : many,
                               .accepts_many = accepts_many});
}

PortSchema out(const std::string& name, PortType type, bool many = false) {
  return PortSchema(
      PortFields{.name = name, .port_type = type, .label = name, .many = type == PortType::VIDEO ? true : many});
}

ParamSchema param(const std::string& name, ParamKind kind, Value default_value, List choices = {}) {
  return ParamSchema(ParamFields{.name = name,
                                 .label = name,
                                 .kind = kind,
                                 .default_value = std::move(default_value),
                                 .choices = std::move(choices)});
}

Value no_op(NodeContext&, const Mapping&, const Mapping&) { return Value(); }

void add(NodeRegistry& registry, const std::string& type_id, std::vector<PortSchema> inputs,
         std::vector<PortSchema> outputs, std::vector<ParamSchema> params = {}, Behavior behavior = Behavior::MAP,
         bool generative = false) {
  NodeDefinition::Fields f;
  f.type_id = type_id;
  f.label = type_id;
  f.category = "Bench";
  f.behavior = behavior;
  f.inputs = std::move(inputs);
  f.outputs = std::move(outputs);
  f.params = std::move(params);
  f.handler = no_op;
  f.generative = generative;
  if (type_id == "editor") f.reference_capacities = FrozenDict(value_from_json(parse_json(R"({"m1":4})")).as_mapping());
  registry.register_definition(NodeDefinition::create(std::move(f)));
}

const NodeRegistry& bench_registry() {
  static NodeRegistry registry;
  static const bool filled = [] {
    using T = PortType;
    add(registry, "image_source", {}, {out("image", T::IMAGE)}, {param("path", ParamKind::TEXT, Value(""))});
    add(registry, "prompt", {}, {out("text", T::TEXT)}, {param("text", ParamKind::TEXT, Value(""))});
    add(registry, "image_blur", {in("image", T::IMAGE)}, {out("image", T::IMAGE)},
        {param("radius", ParamKind::NUMBER, Value(1.0)),
         param("mode", ParamKind::SELECT, Value("fast"), List{Value("fast"), Value("fine")})});
    add(registry, "reroute", {in("value", T::ANY, true, true)}, {out("value", T::ANY)});
    add(registry, "editor",
        {in("image", T::IMAGE), in("prompt", T::TEXT), in("reference", T::IMAGE, false, false, true)},
        {out("image", T::IMAGE)},
        {param("prompt", ParamKind::TEXT, Value("")),
         param("model", ParamKind::SELECT, Value("m1"), List{Value("m1"), Value("m2")}),
         param("seed", ParamKind::INTEGER, Value(1))},
        Behavior::MAP, true);
    add(registry, "tile_planner", {in("image", T::IMAGE)}, {out("tiles", T::IMAGE, true)},
        {param("columns", ParamKind::INTEGER, Value(2)), param("rows", ParamKind::INTEGER, Value(2)),
         param("generate_selected_only", ParamKind::BOOLEAN, Value(false)),
         param("selected_tiles", ParamKind::JSON, Value(List{}))},
        Behavior::EXPAND);
    add(registry, "tile_stitcher", {in("tiles", T::IMAGE, true, true)}, {out("image", T::IMAGE)});
    add(registry, "video_source", {}, {out("video", T::VIDEO)});
    add(registry, "video_trim", {in("video", T::VIDEO)}, {out("video", T::VIDEO)},
        {param("start", ParamKind::NUMBER, Value(0.0))});
    add(registry, "batch_media", {in("image", T::IMAGE, false, true, true), in("video", T::VIDEO, false, true, true)},
        {out("items", T::MEDIA_COLLECTION)}, {}, Behavior::REDUCE);
    registry.close();
    return true;
  }();
  (void)filled;
  return registry;
}

Json node(const std::string& id, const std::string& type, Json params = Json::object()) {
  Json n = Json::object();
  n["id"] = id;
  n["type"] = type;
  n["position"] = Json::object({{"x", 10.5}, {"y", -4.0}});
  n["params"] = std::move(params);
  return n;
}

Json edge(const std::string& source, const std::string& source_port, const std::string& target,
          const std::string& target_port) {
  Json e = Json::object();
  e["id"] = source + ":" + source_port + ":" + target + ":" + target_port;
  e["source"] = source;
  e["source_port"] = source_port;
  e["target"] = target;
  e["target_port"] = target_port;
  return e;
}

// A graph of `blocks` ten-node blocks, each fed by the previous one.
Json graph_json(int blocks) {
  Json nodes = Json::array();
  Json edges = Json::array();
  for (int b = 0; b < blocks; ++b) {
    const std::string p = "n" + std::to_string(b) + "_";
    nodes.push_back(node(p + "s", "image_source", {{"path", "/tmp/in" + std::to_string(b) + ".png"}}));
    nodes.push_back(node(p + "p", "prompt", {{"text", "a quiet harbour at dawn"}}));
    nodes.push_back(node(p + "b1", "image_blur", {{"radius", 2.5}, {"mode", "fine"}}));
    nodes.push_back(node(p + "r", "reroute"));
    nodes.push_back(node(p + "ed", "editor", {{"prompt", ""}, {"model", "m1"}, {"seed", b}}));
    nodes.push_back(node(p + "tp", "tile_planner", {{"columns", 3}, {"rows", 2}}));
    nodes.push_back(node(p + "ts", "tile_stitcher"));
    nodes.push_back(node(p + "vs", "video_source"));
    nodes.push_back(node(p + "vt", "video_trim", {{"start", 1.25}}));
    nodes.push_back(node(p + "bm", "batch_media"));
    const std::string upstream = b == 0 ? p + "s" : "n" + std::to_string(b - 1) + "_ts";
    edges.push_back(edge(upstream, "image", p + "b1", "image"));
    edges.push_back(edge(p + "b1", "image", p + "r", "value"));
    edges.push_back(edge(p + "r", "value", p + "ed", "image"));
    edges.push_back(edge(p + "p", "text", p + "ed", "prompt"));
    edges.push_back(edge(p + "s", "image", p + "ed", "reference::1"));
    edges.push_back(edge(p + "ed", "image", p + "tp", "image"));
    edges.push_back(edge(p + "tp", "tiles", p + "ts", "tiles"));
    edges.push_back(edge(p + "vs", "video", p + "vt", "video"));
    edges.push_back(edge(p + "vt", "video", p + "bm", "video"));
    edges.push_back(edge(p + "ts", "image", p + "bm", "image"));
  }
  Json graph = Json::object();
  graph["schema_version"] = 1;
  graph["id"] = "bench";
  graph["name"] = "Bench";
  graph["nodes"] = std::move(nodes);
  graph["edges"] = std::move(edges);
  graph["settings"] = Json::object();
  return graph;
}

std::string graph_text(int blocks) { return to_compact_json(graph_json(blocks)); }

// The graph of `nodes` nodes, read from its text; a graph of a million nodes
// is larger than the reader's 64 MiB limit, so it is built from the parsed
// document instead.
GraphPayload bench_graph(int nodes) {
  constexpr int TEXT_LIMIT_NODES = 200000;
  if (nodes <= TEXT_LIMIT_NODES) return GraphPayload::from_json(graph_text(nodes / 10));
  return GraphPayload::from_payload(graph_json(nodes / 10));
}

void per_node(benchmark::State& state, int nodes) {
  state.counters["ns_per_node"] = benchmark::Counter(static_cast<double>(state.iterations()) * nodes,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ValidateGraph(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0)) / 10;
  const GraphPayload graph = bench_graph(blocks * 10);
  const NodeRegistry& registry = bench_registry();
  if (!registry.validate_graph(graph).valid()) state.SkipWithError("the bench graph is invalid");
  for (auto _ : state) benchmark::DoNotOptimize(registry.validate_graph(graph));
  per_node(state, blocks * 10);
}
BENCHMARK(BM_ValidateGraph)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// What any validation must do at least: read every node's id, type and
// parameter names and every edge's five texts, in order. Its growth per node
// from small graphs to large ones is that of the graph's own memory, not of
// the checks.
void BM_WalkGraph(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0)) / 10;
  const GraphPayload graph = bench_graph(blocks * 10);
  const auto hash = std::hash<std::string_view>{};
  for (auto _ : state) {
    std::size_t sum = 0;
    for (const auto& node : graph.nodes()) {
      sum += hash(node.node_id()) + hash(node.type_id());
      for (const auto& member : node.params()) sum += member.first.size();
    }
    for (const auto& edge : graph.edges()) {
      sum += hash(edge.edge_id()) + hash(edge.source()) + hash(edge.source_port()) + hash(edge.target()) +
             hash(edge.target_port());
    }
    benchmark::DoNotOptimize(sum);
  }
  per_node(state, blocks * 10);
}
BENCHMARK(BM_WalkGraph)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ParseGraphJson(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0)) / 10;
  const std::string text = graph_text(blocks);
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  per_node(state, blocks * 10);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseGraphJson)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ParseGraphPayload(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0)) / 10;
  const std::string text = graph_text(blocks);
  for (auto _ : state) benchmark::DoNotOptimize(GraphPayload::from_json(text));
  per_node(state, blocks * 10);
}
BENCHMARK(BM_ParseGraphPayload)->Arg(10000)->Unit(benchmark::kMillisecond);

// Both on the 10,000-node graph in one run: time per node and the ratio.
void BM_ValidateVersusParse(benchmark::State& state) {
  constexpr int NODES = 10000;
  const std::string text = graph_text(NODES / 10);
  const GraphPayload graph = GraphPayload::from_json(text);
  const NodeRegistry& registry = bench_registry();
  using Clock = std::chrono::steady_clock;
  Clock::duration validating{};
  Clock::duration parsing{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(parse_json(text));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(registry.validate_graph(graph));
    const auto t2 = Clock::now();
    parsing += t1 - t0;
    validating += t2 - t1;
  }
  const double runs = static_cast<double>(state.iterations()) * NODES;
  const double validate_ns = std::chrono::duration<double, std::nano>(validating).count() / runs;
  const double parse_ns = std::chrono::duration<double, std::nano>(parsing).count() / runs;
  state.counters["validate_ns_per_node"] = validate_ns;
  state.counters["parse_ns_per_node"] = parse_ns;
  state.counters["validate_to_parse"] = validate_ns / parse_ns;
}
BENCHMARK(BM_ValidateVersusParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
