/*
 * Turns the packet of one edge into a single prompt when the edge ends at a scalar text input.
 * scalar_prompt_packets checks the target port first, then joinable_output traces the source
 * through reroutes, and joined_text_item builds the item. Runs and estimates share the templates;
 * the combine_flags overloads cover the one difference, the flags their item types carry. No state
 * is kept between calls.
 */
#include "executor/execution_text_collections.hpp"

#include <unordered_set>

#include "core/digest.hpp"
#include "core/text_rules.hpp"
#include "graph/name_rules.hpp"

namespace tessary::executor {

using graph::PortType;

namespace {

bool has_slot(std::string_view handle) {
  try {
    return graph::port_slot(handle).has_value();
  } catch (const Error&) {
    return true;  // a slot too large to read is still a slot
  }
}

// Whether the output `handle` of `node_id` offers its texts joined, looking
// through reroutes that have exactly one incoming edge.
bool joinable_output(const graph::NodeRegistry& registry, const NodeMap& nodes, const IncomingMap& incoming,
                     std::string node_id, std::string handle) {
  // The reroutes passed: only a chain of them can come back to where it
  // started.
  std::unordered_set<std::string> visited;
  while (true) {
    // Checked again after each reroute, so a slot handle anywhere along the chain prevents the
    // join.
    if (has_slot(handle)) return false;
    const auto node = nodes.find(node_id);
    if (node == nodes.end()) return false;
    const graph::NodeDefinition* definition = registry.find(node->second.type_id());
    if (definition == nullptr) return false;
    if (definition->routing() == graph::ValueRouting::INPUT_VALUE) {
      if (!visited.insert(node_id).second) return false;
      const graph::GraphEdge* only = nullptr;
      std::size_t count = 0;
      if (const auto ports = incoming.find(node_id); ports != incoming.end()) {
        for (const auto& port : ports->second) {
          for (const auto& edge : port.edges) {
            only = &edge;
            ++count;
          }
        }
      }
      // Edges are counted over all ports of the reroute. With none, `only` is still null, so this
      // test must come before it is read.
      if (count != 1) return false;
      node_id = only->source();
      handle = only->source_port();
      continue;
    }
    const std::string logical = graph::logical_port_name(handle);
    for (const auto& output : definition->outputs()) {
      if (output.name() == logical) return output.joins_text();
    }
    return false;
  }
}

void combine_flags(RuntimeItem& joined, const Packet<RuntimeItem>& packet, bool) {
  bool all_cached = true;
  for (const auto& item : packet) all_cached = all_cached && item.cached;
  joined.cached = all_cached;
}

// Starts from all_text, so a join that fell back to a non-text value is inexact even when its
// items all claim to be exact.
void combine_flags(PlanItem& joined, const Packet<PlanItem>& packet, bool all_text) {
  bool all_exact = all_text;
  for (const auto& item : packet) all_exact = all_exact && item.exact;
  joined.exact = all_exact;
}

}  // namespace

// The packet must not be empty, because front() is read. The first non-text value replaces the
// whole join: "a", unknown, "b" gives unknown.
template <typename Item>
Item joined_text_item(const Packet<Item>& packet) {
  const core::Value* first_other = nullptr;
  for (const auto& item : packet) {
    if (!item.value.is_text()) {
      first_other = &item.value;
      break;
    }
  }
  core::Value joined;
  if (first_other != nullptr) {
    joined = *first_other;
  } else {
    std::string text;
    for (const auto& item : packet) {
      const std::string& part = item.value.as_text();
      // Stripping only decides whether a part is blank; the part is added unstripped. "a", " ",
      // "b" gives "a\n\nb", and blank parts alone give one empty text.
      if (core::strip_text(part).empty()) continue;
      if (!text.empty()) text += "\n\n";
      text += part;
    }
    joined = core::Value(std::move(text));
  }
  // Hashes of blank parts count too, and so does the order: h1 and h2 give
  // "joined-prompt-v1:h1:h2". Editing the prefix changes the hash of every joined item.
  std::string identity = "joined-prompt-v1:";
  for (std::size_t i = 0; i < packet.size(); ++i) {
    if (i > 0) identity += ':';
    identity += packet[i].state_hash;
  }
  const std::string digest = core::sha256_hex(identity);

  // Fields not overwritten below, such as a plan item's source_filename, stay those of the first
  // item.
  Item result = packet.front();
  result.value = std::move(joined);
  result.state_hash = digest;
  result.compatibility_hashes = {digest, digest};
  combine_flags(result, packet, first_other == nullptr);
  return result;
}

template <typename Item>
Packet<Item> scalar_prompt_packets(const graph::NodeRegistry& registry, const NodeMap& nodes,
                                   const IncomingMap& incoming, const graph::NodeDefinition& consumer,
                                   const graph::GraphEdge& edge, Packet<Item> packet) {
  const graph::PortSchema* port = nullptr;
  if (consumer.inputs().empty()) return packet;
  const std::string target = graph::logical_port_name(edge.target_port());
  for (const auto& input : consumer.inputs()) {
    if (input.name() == target) port = &input;
  }
  if (port == nullptr || port->port_type() != PortType::TEXT || port->many() || port->collect_many() ||
      port->map_many()) {
    return packet;
  }
  // The emptiness test guards joined_text_item's precondition. A packet of one text is joined as
  // well and gets a new hash.
  if (packet.empty() || !joinable_output(registry, nodes, incoming, edge.source(), edge.source_port())) {
    return packet;
  }
  return {joined_text_item(packet)};
}

// The template bodies live in this source file, so another item type needs its own instantiations
// here and a combine_flags overload.
template RuntimeItem joined_text_item(const Packet<RuntimeItem>&);
template PlanItem joined_text_item(const Packet<PlanItem>&);
template Packet<RuntimeItem> scalar_prompt_packets(const graph::NodeRegistry&, const NodeMap&, const IncomingMap&,
                                                   const graph::NodeDefinition&, const graph::GraphEdge&,
                                                   Packet<RuntimeItem>);
template Packet<PlanItem> scalar_prompt_packets(const graph::NodeRegistry&, const NodeMap&, const IncomingMap&,
                                                const graph::NodeDefinition&, const graph::GraphEdge&,
                                                Packet<PlanItem>);

}  // namespace tessary::executor
