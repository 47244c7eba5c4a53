// node_builder.hpp — the one way a built-in node type declares itself.
//
// A node family writes its declaration as a chain of calls, each naming one
// field, so a misspelt field or a value of the wrong type is a compile error:
//
//   return NodeBuilder("video_trim", "Video Trim", "Video")
//       .help("Set a non-destructive exact-time range on each incoming clip.")
//       .reactive()
//       .inputs({Port("video", PortType::VIDEO, "Video")})
//       .outputs({Port("video", PortType::VIDEO, "Video")})
//       .params({Param::number("in_seconds", "In", 0.0).min(0.0).step(0.001),
//                Param::boolean("loop_play", "Loop Play", true)})
//       .handler(video_trim_handler)
//       .build();
//
// `Param` and `Port` convert to the graph's checked `ParamSchema` and
// `PortSchema`, so a group of parameters several types share is a plain
// `std::vector<ParamSchema>` function. Values keep their kind: a bound
// written `0` is published as an integer, `0.0` as a float. What the schema
// rules refuse (a default outside the choices, a bound of the wrong kind)
// raises when the declaration is converted or built, while the catalogue is
// built at start-up, as every faulty declaration does.
//
// Pure; any thread may build declarations.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "graph/node_definition.hpp"
#include "graph/node_schema.hpp"

namespace tessary::graph {

using NodeFields = NodeDefinition::Fields;

// One parameter. Named constructors give the kind and the default; the
// remaining fields are set by name.
class Param {
 public:
  Param(std::string_view name, std::string_view label, ParamKind kind);
  // The fields of a declared parameter, to declare a changed copy.
  explicit Param(const ParamSchema& declared) : fields_(declared.fields()) {}

  static Param text(std::string_view name, std::string_view label);
  static Param text(std::string_view name, std::string_view label, std::string_view default_value);
  static Param number(std::string_view name, std::string_view label, core::Value default_value);
  static Param integer(std::string_view name, std::string_view label, core::Value default_value);
  static Param boolean(std::string_view name, std::string_view label, bool default_value);
  static Param select(std::string_view name, std::string_view label, core::Value default_value,
                      const std::vector<std::string>& choices);
  static Param path(std::string_view name, std::string_view label);
  static Param path(std::string_view name, std::string_view label, std::string_view default_value);
  static Param json(std::string_view name, std::string_view label, core::Value default_value);

  Param& default_to(core::Value value);
  Param& no_default();
  Param& required();
  Param& nullable();
  Param& choices(core::List choices);
  Param& choices(const std::vector<std::string>& choices);
  // Choices still valid in saved graphs that cannot be picked; `why` is the
  // inspector's explanation.
  Param& disabled(const std::vector<std::string>& choices, std::string_view why);
  // Bounds and the step; nothing leaves one unset.
  Param& min(std::optional<core::Value> minimum);
  Param& max(std::optional<core::Value> maximum);
  Param& range(std::optional<core::Value> minimum, std::optional<core::Value> maximum);
  Param& slider_max(std::optional<core::Value> maximum);
  Param& step(std::optional<core::Value> step);
  Param& help(std::string_view text);
  Param& control(std::string_view control);
  Param& slider() { return control("slider"); }
  Param& advanced();
  Param& secret();
  Param& hidden();
  Param& multiline();
  Param& accept(std::string_view accept);
  Param& not_overrideable();
  // Shown only while parameter `param` holds `value`.
  Param& visible_when(std::string_view param, core::Value value);

  // Checks every schema rule; ValueError / TypeError with the rule's message.
  operator ParamSchema() const;  // NOLINT(google-explicit-constructor): a declaration is its schema
  const ParamFields& fields() const noexcept { return fields_; }

 private:
  ParamFields fields_;
};

// One input or output port: required and single-valued (Video: many) unless
// said otherwise.
class Port {
 public:
  Port(std::string_view name, PortType type, std::string_view label);

  Port& optional();
  Port& many();
  Port& single();
  Port& accepts_many();
  Port& collect_many();
  Port& map_many();
  Port& accepts_collection();
  Port& joins_text();

  operator PortSchema() const;  // NOLINT(google-explicit-constructor): a declaration is its schema

 private:
  PortFields fields_;
};

// A whole node type. Ports and parameters are appended in the order given;
// `set` names any other field of the definition by member, for the roles and
// hooks only a few types carry.
class NodeBuilder {
 public:
  using Fields = NodeDefinition::Fields;

  NodeBuilder(std::string_view type_id, std::string_view label, std::string_view category);

  NodeBuilder& behavior(Behavior behavior);
  NodeBuilder& version(std::string_view version);
  NodeBuilder& help(std::string_view text);
  NodeBuilder& reactive();
  NodeBuilder& not_cacheable();
  NodeBuilder& manual_only();
  NodeBuilder& palette_hidden();
  NodeBuilder& generative(bool generative = true);
  NodeBuilder& slow();
  NodeBuilder& retention(CacheRetention retention);

  NodeBuilder& input(PortSchema port);
  NodeBuilder& inputs(const std::vector<PortSchema>& ports);
  NodeBuilder& output(PortSchema port);
  NodeBuilder& outputs(const std::vector<PortSchema>& ports);
  NodeBuilder& param(ParamSchema param);
  NodeBuilder& params(const std::vector<ParamSchema>& params);

  NodeBuilder& handler(NodeHandler handler);

  template <typename T>
  NodeBuilder& set(T Fields::*member, std::type_identity_t<T> value) {
    fields_.*member = std::move(value);
    return *this;
  }

  // The fields so far, to read.
  const Fields& fields() const noexcept { return fields_; }
  // The fields, moved out.
  Fields take() { return std::move(fields_); }
  // The checked definition (see NodeDefinition); the builder is spent.
  NodeDefinitionPtr build();

 private:
  Fields fields_;
};

// Texts as a list of values.
core::List text_values(const std::vector<std::string>& items);

// Appends `more` to `list`.
template <typename T>
void append(std::vector<T>& list, const std::vector<T>& more) {
  list.insert(list.end(), more.begin(), more.end());
}

}  // namespace tessary::graph
