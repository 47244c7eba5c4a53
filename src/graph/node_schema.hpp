// node_schema.hpp — the vocabulary in which every node type declares itself.
//
// A node type is assembled from declarations of its parameters (`ParamSchema`)
// and of its input and output ports (`PortSchema`), plus its item behaviour
// (`Behavior`). This header also holds the port types (`PortType`), which pairs
// of them may be connected, and the list-shape rule of a connection.
//
// Declarations check their own rules when they are built and throw ValueError
// or TypeError with a fixed message, so that a faulty node type stops the
// catalogue at start-up instead of failing inside a run. Once built they are
// immutable values: copies share one checked field table.
//
// Two ways to build one, running the same checks in the same order:
// - typed: `ParamSchema(ParamFields{.name = ..., .label = ..., .kind = ...})`;
// - dynamic: `ParamSchema::build(mapping)`, for plug-ins and other declarations read as data,
//   where every field is a `core::Value` keyed by its field name ("default" for
//   the default), the kind and the port type are given as their texts, and a
//   field may hold a value of the wrong kind. Absent keys take the field's
//   default; a null bound, control, accept, visible_when or `many` means absent.
//
// Both declarations publish a public JSON form (`to_public_dict`) from which the
// web interface draws canvas sockets and the parameter inspector; its keys and
// their order are fixed.
//
// Everything here is pure and stateless; declarations may be shared and read
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::graph {

// ---------------------------------------------------------------------------
// Port types

// The types a port can carry. The declaration order is the published order of
// the type list; the display text is also the JSON form.
enum class PortType : std::uint8_t {
  ANY,               // "Any"
  VIDEO,             // "Video"
  IMAGE,             // "Image"
  MEDIA,             // "Image / Video"
  AUDIO,             // "Audio"
  MASK,              // "Mask"
  TIMELINE,          // "Timeline"
  CURVE,             // "Curve"
  LUT,               // "LUT"
  TEXT,              // "Text"
  NUMBER,            // "Number"
  REFERENCES,        // "References"
  MEDIA_COLLECTION,  // "Media Collection"
  KEYPOINTS,         // "Keypoints"
  PALETTE,           // "Palette"
  LORA,              // "LoRA"
  MODEL_3D,          // "3D Model"
};

std::string_view to_text(PortType type) noexcept;
// The member whose display text is exactly `text`, else nothing.
std::optional<PortType> port_type_from_text(std::string_view text) noexcept;
// Every member in declaration order.
std::span<const PortType> all_port_types() noexcept;

// Whether an output of type `source` may feed an input of type `target`: Any on
// either side; Image or Video into "Image / Video"; equal types; Image into
// References. Nothing else.
bool port_types_compatible(PortType source, PortType target) noexcept;

// ---------------------------------------------------------------------------
// Behaviours and parameter kinds

// How a node treats the items of its inputs: once per row (map), once per row
// with a variable number of outputs (expand), or once over all rows (reduce).
enum class Behavior : std::uint8_t { MAP, EXPAND, REDUCE };
using NodeBehavior = Behavior;

std::string_view to_text(Behavior behavior) noexcept;
std::optional<Behavior> behavior_from_text(std::string_view text) noexcept;

enum class ParamKind : std::uint8_t { TEXT, NUMBER, INTEGER, BOOLEAN, SELECT, PATH, JSON };

std::string_view to_text(ParamKind kind) noexcept;
std::optional<ParamKind> param_kind_from_text(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Parameters

// A parameter default: nothing (`MISSING`) means that no default is declared;
// a contained null is a real default of null.
using ParamDefault = std::optional<core::Value>;
inline constexpr std::nullopt_t MISSING = std::nullopt;

// The fields of a parameter declaration, in declaration order, for the typed
// constructor (designated initializers follow this order). Bounds are integers
// or floats and keep their kind in the public form.
struct ParamFields {
  std::string name;
  std::string label;
  ParamKind kind = ParamKind::TEXT;
  ParamDefault default_value = MISSING;
  bool required = false;
  bool nullable = false;
  core::List choices = {};
  core::List disabled_choices = {};
  std::string unavailable_help = {};
  std::optional<core::Value> minimum = std::nullopt;
  std::optional<core::Value> maximum = std::nullopt;
  std::optional<core::Value> slider_maximum = std::nullopt;  // the inspector's slider end only
  std::optional<core::Value> step = std::nullopt;            // the inspector's step only
  std::string help_text = {};
  std::optional<std::string> control = std::nullopt;
  bool advanced = false;
  bool secret = false;
  bool hidden = false;
  bool multiline = false;
  std::optional<std::string> accept = std::nullopt;
  bool overrideable = true;
  std::optional<std::string> visible_when = std::nullopt;
  core::Value visible_value = true;
};

class ParamSchema {
 public:
  // Checks every rule; throws ValueError or TypeError with the rule's message.
  explicit ParamSchema(const ParamFields& fields);
  // Builds from dynamic fields (see the header comment). Unknown field names
  // and a missing name, label or kind are TypeErrors.
  static ParamSchema build(const core::Mapping& fields);
  static ParamSchema build(const core::FrozenDict& fields);

  const std::string& name() const noexcept { return data_->name; }
  const std::string& label() const noexcept { return data_->label; }
  ParamKind kind() const noexcept { return data_->kind; }
  const ParamDefault& default_value() const noexcept { return data_->default_value; }
  bool required() const noexcept { return data_->required; }
  bool nullable() const noexcept { return data_->nullable; }
  const core::List& choices() const noexcept { return data_->choices; }
  const core::List& disabled_choices() const noexcept { return data_->disabled_choices; }
  const std::string& unavailable_help() const noexcept { return data_->unavailable_help; }
  const std::optional<core::Value>& minimum() const noexcept { return data_->minimum; }
  const std::optional<core::Value>& maximum() const noexcept { return data_->maximum; }
  const std::optional<core::Value>& slider_maximum() const noexcept { return data_->slider_maximum; }
  const std::optional<core::Value>& step() const noexcept { return data_->step; }
  const std::string& help_text() const noexcept { return data_->help_text; }
  const std::optional<std::string>& control() const noexcept { return data_->control; }
  bool advanced() const noexcept { return data_->advanced; }
  bool secret() const noexcept { return data_->secret; }
  bool hidden() const noexcept { return data_->hidden; }
  bool multiline() const noexcept { return data_->multiline; }
  const std::optional<std::string>& accept() const noexcept { return data_->accept; }
  bool overrideable() const noexcept { return data_->overrideable; }
  const std::optional<std::string>& visible_when() const noexcept { return data_->visible_when; }
  const core::Value& visible_value() const noexcept { return data_->visible_value; }
  // All fields, for building a changed copy.
  const ParamFields& fields() const noexcept { return *data_; }

  bool has_default() const noexcept { return data_->default_value.has_value(); }
  // `control` when set; otherwise derived from the kind ("textarea" for a
  // multi-line text, "toggle", "select", "path", "json", "number", "text").
  std::string inspector_control() const;
  // Returns `value` itself when it is acceptable, else throws; never converts.
  const core::Value& validate(const core::Value& value) const;
  core::Json to_public_dict() const;

  bool operator==(const ParamSchema& other) const;

 private:
  explicit ParamSchema(std::shared_ptr<const ParamFields> data) : data_(std::move(data)) {}
  std::shared_ptr<const ParamFields> data_;
};
using ParamSpec = ParamSchema;

// ---------------------------------------------------------------------------
// Ports

struct PortFields {
  std::string name;
  PortType port_type = PortType::ANY;
  std::string label;
  bool required = true;
  std::optional<bool> many = std::nullopt;  // absent: true for Video, false otherwise
  bool accepts_many = false;
  bool collect_many = false;
  bool map_many = false;
  bool accepts_collection = false;
  bool joins_text = false;
};

class PortSchema {
 public:
  explicit PortSchema(const PortFields& fields);
  static PortSchema build(const core::Mapping& fields);
  static PortSchema build(const core::FrozenDict& fields);

  const std::string& name() const noexcept { return data_->name; }
  PortType port_type() const noexcept { return data_->port_type; }
  const std::string& label() const noexcept { return data_->label; }
  bool required() const noexcept { return data_->required; }
  // Always set once built.
  bool many() const noexcept { return *data_->many; }
  bool accepts_many() const noexcept { return data_->accepts_many; }
  bool collect_many() const noexcept { return data_->collect_many; }
  bool map_many() const noexcept { return data_->map_many; }
  bool accepts_collection() const noexcept { return data_->accepts_collection; }
  bool joins_text() const noexcept { return data_->joins_text; }
  // All fields (with the effective `many`), for building a changed copy.
  const PortFields& fields() const noexcept { return *data_; }

  core::Json to_public_dict() const;

  bool operator==(const PortSchema& other) const;

 private:
  explicit PortSchema(std::shared_ptr<const PortFields> data) : data_(std::move(data)) {}
  std::shared_ptr<const PortFields> data_;
};
using PortSpec = PortSchema;

// Whether a connection from `source` to `target` agrees in list shape. The only
// refused shape is a list source into a single-valued target that neither
// accepts many nor maps, except for joinable text, Any, and a list of images
// into a single image.
bool port_shapes_compatible(const PortSchema& source, const PortSchema& target) noexcept;

}  // namespace tessary::graph
