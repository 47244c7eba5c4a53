/*
 * Turns parameter and port declarations, typed or dynamic, into checked tables that cannot change
 * afterwards, and answers which ports may be joined. Both routes first fill a raw struct of
 * dynamic values (RawParam or RawPort), which check_param or check_port then tests rule by rule
 * and copies into a shared table. The schema objects hold only a pointer to that table, so
 * validation, publishing and comparison read fields whose rules already hold. Enum texts come from
 * arrays indexed by the enum value, so their order has to follow the enum declarations in the
 * header. The compatibility functions at the end of each group treat type and list shape as
 * separate questions, and a caller needs both answers.
 */
#include "graph/node_schema.hpp"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/value_json.hpp"
#include "graph/name_rules.hpp"

namespace tessary::graph {

namespace {

// Kept in enum order because all_port_types hands out a span over this array. Its static storage
// keeps that span valid for the whole program.
constexpr std::array<PortType, 17> PORT_TYPES = {
    PortType::ANY,
    PortType::VIDEO,
    PortType::IMAGE,
    PortType::MEDIA,
    PortType::AUDIO,
    PortType::MASK,
    PortType::TIMELINE,
    PortType::CURVE,
    PortType::LUT,
    PortType::TEXT,
    PortType::NUMBER,
    PortType::REFERENCES,
    PortType::MEDIA_COLLECTION,
    PortType::KEYPOINTS,
    PortType::PALETTE,
    PortType::LORA,
    PortType::MODEL_3D,
};

// Indexed by the numeric value of PortType: MEDIA is 3, so it reads "Image / Video". A new member
// needs its text at the same position here, or every later type takes its neighbour's text.
constexpr std::array<std::string_view, 17> PORT_TYPE_TEXTS = {
    "Any",  "Video",  "Image",      "Image / Video",    "Audio",     "Mask",    "Timeline", "Curve",    "LUT",
    "Text", "Number", "References", "Media Collection", "Keypoints", "Palette", "LoRA",     "3D Model",
};

constexpr std::array<std::string_view, 3> BEHAVIOR_TEXTS = {"map", "expand", "reduce"};

// Same indexing rule, in ParamKind order: INTEGER is 2 and reads "integer".
constexpr std::array<std::string_view, 7> PARAM_KIND_TEXTS = {"text",   "number", "integer", "boolean",
                                                              "select", "path",   "json"};

// Inverse of the to_text lookups: the position of the matching text becomes the enum value, so
// "reduce" at index 2 gives Behavior::REDUCE. This works only while the enum counts from 0 without
// gaps. The match is exact, including case.
template <typename Enum, std::size_t N>
std::optional<Enum> enum_from_text(const std::array<std::string_view, N>& texts, std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// NaN has to be refused here, because it compares false against both bounds and would slip through
// the range checks in validate_value.
bool is_finite_number(const core::Value& value) {
  if (value.is_int()) return true;
  return value.is_float() && std::isfinite(value.as_float());
}

// Every field as a dynamic value, before any check. A null bound, control,
// accept or visibility dependency means absent; `default_value` keeps the
// difference between no default and a null default.
struct RawParam {
  core::Value name;
  core::Value label;
  std::optional<ParamKind> kind;  // nothing: the given kind was not a ParamKind
  ParamDefault default_value;
  core::Value required = false;
  core::Value nullable = false;
  // The empty list stands for an absent key. An explicit null is not the same thing: it replaces
  // this list and is then refused by as_sequence.
  core::Value choices = core::List{};
  core::Value disabled_choices = core::List{};
  core::Value unavailable_help = "";
  core::Value minimum;
  core::Value maximum;
  core::Value slider_maximum;
  core::Value step;
  core::Value help_text = "";
  core::Value control;
  core::Value advanced = false;
  core::Value secret = false;
  core::Value hidden = false;
  core::Value multiline = false;
  core::Value accept;
  core::Value overrideable = true;
  core::Value visible_when;
  core::Value visible_value = true;
};

// The initial values stand for absent keys, so they have to agree with the defaults in PortFields
// for both ways of building to give the same port.
struct RawPort {
  core::Value name;
  std::optional<PortType> port_type;  // nothing: the given type was not a PortType
  core::Value label;
  core::Value required = true;
  // Null until given; check_port then derives the value from the port type.
  core::Value many;
  core::Value accepts_many = false;
  core::Value collect_many = false;
  core::Value map_many = false;
  core::Value accepts_collection = false;
  core::Value joins_text = false;
};

// These helpers translate between the typed form, where absence is an empty optional, and the raw
// form, where it is null. The typed constructors use the first two, the check functions the other
// two.
core::Value optional_value(const std::optional<core::Value>& value) { return value ? *value : core::Value(); }
core::Value optional_text(const std::optional<std::string>& text) { return text ? core::Value(*text) : core::Value(); }
std::optional<core::Value> present(const core::Value& value) {
  if (value.is_null()) return std::nullopt;
  return value;
}
// The value has to be null or text already, so check_param tests the kind before each call.
std::optional<std::string> present_text(const core::Value& value) {
  if (value.is_null()) return std::nullopt;
  return value.as_text();
}

// A sequence field (list or tuple) as a list. Any other value, text included,
// is refused: a text would otherwise be taken for a sequence of characters.
core::List as_sequence(const core::Value& value) {
  if (value.kind() == core::Value::Kind::List) return value.as_list();
  if (value.kind() == core::Value::Kind::Tuple) return value.as_tuple().items;
  throw TypeError("Parameter choices must be a list or a tuple");
}

// Linear search with the equality of core::Value; an empty list contains nothing.
bool contains(const core::List& items, const core::Value& value) {
  for (const auto& item : items) {
    if (item == value) return true;
  }
  return false;
}

// Shared by ParamSchema::validate and the default check in check_param, so a default obeys the
// same rules as a later value. A value of the wrong kind is a TypeError; a right kind with a bad
// content, such as an unknown choice or a number out of range, is a ValueError. The result refers
// to the argument itself and lives only as long as it does.
const core::Value& validate_value(const ParamFields& p, const core::Value& value) {
  // Null is settled before anything else, so a nullable select accepts null even when null is not
  // among its choices, and bounds are not consulted.
  if (value.is_null()) {
    if (p.nullable) return value;
    throw TypeError("Parameter " + p.name + " cannot be null");
  }
  switch (p.kind) {
    case ParamKind::TEXT:
    case ParamKind::SELECT:
    case ParamKind::PATH:
      if (!value.is_text()) throw TypeError("Parameter " + p.name + " must be text");
      // An empty path is refused only for a required parameter; an optional one may use it.
      if (p.kind == ParamKind::PATH && p.required && value.as_text().empty()) {
        throw ValueError("Parameter " + p.name + " path cannot be empty");
      }
      break;
    case ParamKind::INTEGER:
      if (!value.is_int()) throw TypeError("Parameter " + p.name + " must be an integer");
      break;
    case ParamKind::NUMBER:
      // Integers pass as well and stay integers, since nothing is converted.
      if (!is_finite_number(value)) throw TypeError("Parameter " + p.name + " must be a finite number");
      break;
    case ParamKind::BOOLEAN:
      if (!value.is_bool()) throw TypeError("Parameter " + p.name + " must be boolean");
      break;
    case ParamKind::JSON: core::check_json(value); break;
  }
  // Only membership in choices counts. Disabled choices are a subset of them and pass here too.
  if (p.kind == ParamKind::SELECT && !contains(p.choices, value)) {
    throw ValueError("Parameter " + p.name + " has an invalid choice");
  }
  if (p.kind == ParamKind::INTEGER || p.kind == ParamKind::NUMBER) {
    // Both bounds are inclusive: with a minimum of 0 and a maximum of 10, the value 10 passes and
    // 10.5 throws. The slider maximum plays no part, so with a slider end of 5 the value 8 is
    // still accepted.
    const double number = value.as_number();
    if (p.minimum && number < p.minimum->as_number()) {
      throw ValueError("Parameter " + p.name + " is below its minimum");
    }
    if (p.maximum && number > p.maximum->as_number()) {
      throw ValueError("Parameter " + p.name + " is above its maximum");
    }
  }
  return value;
}

// Applies the rules in a fixed order and throws at the first one broken, so the order decides
// which message a declaration with several faults gets. The table is filled along the way, because
// later rules read fields that earlier steps have stored. It leaves as a pointer to const, which
// lets copies of a schema share it.
std::shared_ptr<const ParamFields> check_param(const RawParam& raw) {
  if (!raw.name.is_text() || !is_identifier(raw.name.as_text())) {
    throw ValueError("Parameter names must use lowercase identifier syntax");
  }
  if (!raw.label.is_text() || raw.label.as_text().empty()) {
    throw ValueError("Parameter labels cannot be empty");
  }
  if (!raw.kind) throw TypeError("Parameter kinds must be ParamKind values");
  // All flags are tested before the first as_bool below reads one.
  for (const core::Value* flag :
       {&raw.required, &raw.nullable, &raw.advanced, &raw.secret, &raw.hidden, &raw.multiline, &raw.overrideable}) {
    if (!flag->is_bool()) throw TypeError("Parameter flags must be boolean");
  }

  auto p = std::make_shared<ParamFields>();
  p->name = raw.name.as_text();
  p->label = raw.label.as_text();
  p->kind = *raw.kind;
  p->required = raw.required.as_bool();
  p->nullable = raw.nullable.as_bool();
  p->advanced = raw.advanced.as_bool();
  p->secret = raw.secret.as_bool();
  p->hidden = raw.hidden.as_bool();
  p->multiline = raw.multiline.as_bool();
  p->overrideable = raw.overrideable.as_bool();

  // Lists and tuples both end up as lists, so the rest of the code handles one sequence type.
  p->choices = as_sequence(raw.choices);
  p->disabled_choices = as_sequence(raw.disabled_choices);
  if (p->kind == ParamKind::SELECT && p->choices.empty()) {
    throw ValueError("Select parameters require choices");
  }
  if (p->kind != ParamKind::SELECT && !p->choices.empty()) {
    throw ValueError("Only select parameters can declare choices");
  }
  for (const auto& choice : p->choices) core::check_json(choice);
  // This also bars disabled choices from every other kind: a parameter that is not a select has no
  // choices by now, so nothing could match.
  for (const auto& disabled : p->disabled_choices) {
    if (!contains(p->choices, disabled)) {
      throw ValueError("Disabled choices must be declared select choices");
    }
  }
  if (!raw.unavailable_help.is_text()) throw TypeError("Unavailable choice help must be text");
  p->unavailable_help = raw.unavailable_help.as_text();

  // The kind test has to precede the comparisons below, which read the bounds as numbers.
  for (const core::Value* bound : {&raw.minimum, &raw.maximum, &raw.slider_maximum, &raw.step}) {
    if (!bound->is_null() && !is_finite_number(*bound)) {
      throw TypeError("Parameter bounds must be finite numbers");
    }
  }
  p->minimum = present(raw.minimum);
  p->maximum = present(raw.maximum);
  p->slider_maximum = present(raw.slider_maximum);
  p->step = present(raw.step);
  // Equal bounds are allowed; a minimum and maximum of 5 leave 5 as the only valid number.
  if (p->minimum && p->maximum && p->minimum->as_number() > p->maximum->as_number()) {
    throw ValueError("Parameter minimum cannot exceed its maximum");
  }
  if (p->step && p->step->as_number() <= 0.0) throw ValueError("Parameter steps must be positive");
  if (p->slider_maximum) {
    if (p->kind != ParamKind::NUMBER && p->kind != ParamKind::INTEGER) {
      throw ValueError("Only numeric parameters can declare a slider maximum");
    }
    if (p->minimum && p->slider_maximum->as_number() < p->minimum->as_number()) {
      throw ValueError("Parameter slider maximum cannot be below its minimum");
    }
  }

  // A null default counts as a default here, because the test is whether the optional is set, not
  // what it contains.
  if (p->required && raw.default_value) {
    throw ValueError("Required parameters cannot declare a default");
  }
  // Has to follow the assignments of kind, nullable, choices and bounds, which validate_value
  // reads from the table. An integer parameter with a minimum of 1 and a default of 0 is refused
  // here, as is a null default without the nullable flag. A parameter that gets this far with a
  // default is not required, so an empty path is accepted as one.
  if (raw.default_value) validate_value(*p, *raw.default_value);
  p->default_value = raw.default_value;

  // Only the syntax of the name is checked. A single declaration does not know its siblings, so
  // whether the named parameter exists is not tested here.
  if (!raw.visible_when.is_null() && (!raw.visible_when.is_text() || !is_identifier(raw.visible_when.as_text()))) {
    throw ValueError("Parameter visibility dependencies must use lowercase identifier syntax");
  }
  p->visible_when = present_text(raw.visible_when);
  // Checked even when no visibility dependency is given, since the value is stored either way.
  core::check_json(raw.visible_value);
  p->visible_value = raw.visible_value;

  // Free-text fields only need to be texts to be stored and published.
  if (!raw.help_text.is_text()) throw TypeError("Parameter help text must be text");
  if (!raw.control.is_null() && !raw.control.is_text()) {
    throw TypeError("Parameter controls must be text");
  }
  if (!raw.accept.is_null() && !raw.accept.is_text()) {
    throw TypeError("Parameter file filters must be text");
  }
  p->help_text = raw.help_text.as_text();
  p->control = present_text(raw.control);
  p->accept = present_text(raw.accept);
  return p;
}

// Counterpart of check_param for ports. Names may follow either the identifier rule or the
// storyboard port rule, while parameter names have only the first.
std::shared_ptr<const PortFields> check_port(const RawPort& raw) {
  if (!raw.name.is_text() || !(is_identifier(raw.name.as_text()) || is_storyboard_port_name(raw.name.as_text()))) {
    throw ValueError("Port names must use lowercase identifier syntax");
  }
  if (!raw.port_type) throw TypeError("Port types must be PortType values");
  if (!raw.label.is_text() || raw.label.as_text().empty()) {
    throw ValueError("Port labels cannot be empty");
  }
  if (!raw.required.is_bool()) throw TypeError("Port required state must be boolean");
  if (!raw.accepts_many.is_bool()) throw TypeError("Port flexible list state must be boolean");
  if (!raw.collect_many.is_bool()) throw TypeError("Port collection state must be boolean");
  if (!raw.map_many.is_bool()) throw TypeError("Port mapping state must be boolean");

  // Settles the effective list state before the rules that depend on it. With null, a Video port
  // gets true and an Image port false; a given value is kept, whatever its kind, for the next line
  // to test.
  const core::Value many = raw.many.is_null() ? core::Value(*raw.port_type == PortType::VIDEO) : raw.many;
  if (!many.is_bool()) throw TypeError("Port list state must be boolean");
  // Reached with false only when the declaration said so explicitly, as the derived value for
  // Video is true.
  if (*raw.port_type == PortType::VIDEO && !many.as_bool()) {
    throw ValueError("Every Video port must carry a list");
  }
  if (!raw.accepts_collection.is_bool()) {
    throw TypeError("Port collection-input state must be boolean");
  }
  if (raw.collect_many.as_bool() && !raw.accepts_many.as_bool()) {
    throw ValueError("Collection ports must accept list-shaped inputs");
  }
  // Tests the effective state, so a Video port may accept a collection without declaring its list
  // state.
  if (raw.accepts_collection.as_bool() && !many.as_bool()) {
    throw ValueError("Only a list-shaped port can accept a whole collection");
  }
  // A value that is not boolean shares this ValueError with a wrong port type, unlike the other
  // flags, which raise a TypeError.
  if (!raw.joins_text.is_bool() || (raw.joins_text.as_bool() && *raw.port_type != PortType::TEXT)) {
    throw ValueError("Only Text ports can offer joined text");
  }

  auto port = std::make_shared<PortFields>();
  port->name = raw.name.as_text();
  port->port_type = *raw.port_type;
  port->label = raw.label.as_text();
  port->required = raw.required.as_bool();
  // Stored on every path, even when the declaration left it out. PortSchema::many and
  // to_public_dict dereference the optional without a test and depend on this.
  port->many = many.as_bool();
  port->accepts_many = raw.accepts_many.as_bool();
  port->collect_many = raw.collect_many.as_bool();
  port->map_many = raw.map_many.as_bool();
  port->accepts_collection = raw.accepts_collection.as_bool();
  port->joins_text = raw.joins_text.as_bool();
  return port;
}

// Reads dynamic fields into a raw declaration. `what` names the declaration in
// the errors about unknown or missing fields.
template <typename Raw, typename Assign>
Raw read_fields(const core::Pairs& pairs, const char* what, std::initializer_list<const char*> required,
                Assign assign) {
  // Starts from the defaults in the raw struct, so keys that are not given keep them.
  Raw raw;
  // Runs before any assignment, so a missing field is reported ahead of an unknown one. Only
  // presence counts: a name given as null passes here and is refused later by the check function.
  for (const char* field : required) {
    bool found = false;
    for (const auto& member : pairs) found = found || member.first == field;
    if (!found) throw TypeError(std::string(what) + " declarations require the field '" + field + "'");
  }
  // Were a key to occur twice in the pairs, the later value would win.
  for (const auto& [key, value] : pairs) {
    if (!assign(raw, key, value)) {
      throw TypeError(std::string(what) + " declarations have no field '" + key + "'");
    }
  }
  return raw;
}

// Sets the member `fields` lists under `key`; false when none is listed.
template <typename Raw, std::size_t N>
bool assign_listed(Raw& raw, const std::string& key, const core::Value& value,
                   const std::pair<const char*, core::Value Raw::*> (&fields)[N]) {
  for (const auto& [field, member] : fields) {
    if (key == field) {
      // Stores the value unchecked; a wrong kind is left for the check function to report with its
      // own message.
      raw.*member = value;
      return true;
    }
  }
  return false;
}

// Kind and default are handled apart from the table because their members are not plain
// core::Value objects.
RawParam raw_param_from(const core::Pairs& pairs) {
  return read_fields<RawParam>(pairs, "Parameter", {"name", "label", "kind"},
                               [](RawParam& raw, const std::string& key, const core::Value& value) {
                                 if (key == "kind") {
                                   // Both a value that is not text and an unknown text end as
                                   // nothing, which check_param turns into a TypeError. Returning
                                   // true still marks the key as known, so the message is about
                                   // the kind and not about an unknown field.
                                   raw.kind = value.is_text() ? param_kind_from_text(value.as_text()) : std::nullopt;
                                   return true;
                                 }
                                 if (key == "default") {
                                   // Assigning sets the optional even when the value is null,
                                   // which is how a declared null default stays distinct from an
                                   // absent key.
                                   raw.default_value = value;
                                   return true;
                                 }
                                 // These keys are the accepted field names. A member left out of
                                 // the table would have its key rejected as unknown.
                                 const std::pair<const char*, core::Value RawParam::*> fields[] = {
                                     {"name", &RawParam::name},
                                     {"label", &RawParam::label},
                                     {"required", &RawParam::required},
                                     {"nullable", &RawParam::nullable},
                                     {"choices", &RawParam::choices},
                                     {"disabled_choices", &RawParam::disabled_choices},
                                     {"unavailable_help", &RawParam::unavailable_help},
                                     {"minimum", &RawParam::minimum},
                                     {"maximum", &RawParam::maximum},
                                     {"slider_maximum", &RawParam::slider_maximum},
                                     {"step", &RawParam::step},
                                     {"help_text", &RawParam::help_text},
                                     {"control", &RawParam::control},
                                     {"advanced", &RawParam::advanced},
                                     {"secret", &RawParam::secret},
                                     {"hidden", &RawParam::hidden},
                                     {"multiline", &RawParam::multiline},
                                     {"accept", &RawParam::accept},
                                     {"overrideable", &RawParam::overrideable},
                                     {"visible_when", &RawParam::visible_when},
                                     {"visible_value", &RawParam::visible_value},
                                 };
                                 return assign_listed(raw, key, value, fields);
                               });
}

// Works as raw_param_from does, with the port type as the one member that needs translating from
// text.
RawPort raw_port_from(const core::Pairs& pairs) {
  return read_fields<RawPort>(pairs, "Port", {"name", "port_type", "label"},
                              [](RawPort& raw, const std::string& key, const core::Value& value) {
                                if (key == "port_type") {
                                  raw.port_type = value.is_text() ? port_type_from_text(value.as_text()) : std::nullopt;
                                  return true;
                                }
                                const std::pair<const char*, core::Value RawPort::*> fields[] = {
                                    {"name", &RawPort::name},
                                    {"label", &RawPort::label},
                                    {"required", &RawPort::required},
                                    {"many", &RawPort::many},
                                    {"accepts_many", &RawPort::accepts_many},
                                    {"collect_many", &RawPort::collect_many},
                                    {"map_many", &RawPort::map_many},
                                    {"accepts_collection", &RawPort::accepts_collection},
                                    {"joins_text", &RawPort::joins_text},
                                };
                                return assign_listed(raw, key, value, fields);
                              });
}

core::Json number_json(const core::Value& number) { return core::json_ready(number); }

// Keeps the order of the items, so choices are published as declared.
core::Json list_json(const core::List& items) {
  core::Json out = core::Json::array();
  for (const auto& item : items) out.push_back(core::json_ready(item));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations

std::string_view to_text(PortType type) noexcept { return PORT_TYPE_TEXTS[static_cast<std::size_t>(type)]; }

std::optional<PortType> port_type_from_text(std::string_view text) noexcept {
  return enum_from_text<PortType>(PORT_TYPE_TEXTS, text);
}

std::span<const PortType> all_port_types() noexcept { return PORT_TYPES; }

// Like the other to_text functions, it indexes without a range check, so the argument has to be a
// declared member of the enum.
std::string_view to_text(Behavior behavior) noexcept { return BEHAVIOR_TEXTS[static_cast<std::size_t>(behavior)]; }

std::optional<Behavior> behavior_from_text(std::string_view text) noexcept {
  return enum_from_text<Behavior>(BEHAVIOR_TEXTS, text);
}

std::string_view to_text(ParamKind kind) noexcept { return PARAM_KIND_TEXTS[static_cast<std::size_t>(kind)]; }

std::optional<ParamKind> param_kind_from_text(std::string_view text) noexcept {
  return enum_from_text<ParamKind>(PARAM_KIND_TEXTS, text);
}

// The relation has a direction. Video may feed "Image / Video" but not the reverse, and Image may
// feed References while References may not feed Image. List shape is left to
// port_shapes_compatible.
bool port_types_compatible(PortType source, PortType target) noexcept {
  if (source == PortType::ANY || target == PortType::ANY) return true;
  if (target == PortType::MEDIA && (source == PortType::IMAGE || source == PortType::VIDEO)) {
    return true;
  }
  if (source == target) return true;
  return source == PortType::IMAGE && target == PortType::REFERENCES;
}

// ---------------------------------------------------------------------------
// ParamSchema

ParamSchema::ParamSchema(const ParamFields& fields) {
  // The typed fields take the detour through the raw form so that both ways of building meet in
  // the one check_param. A new field therefore has to be added here as well as to RawParam, the
  // key table, check_param, the public form where it is published, and the comparison; if it is
  // missed here, typed declarations silently lose its value.
  RawParam raw;
  raw.name = fields.name;
  raw.label = fields.label;
  raw.kind = fields.kind;
  raw.default_value = fields.default_value;
  raw.required = fields.required;
  raw.nullable = fields.nullable;
  raw.choices = fields.choices;
  raw.disabled_choices = fields.disabled_choices;
  raw.unavailable_help = fields.unavailable_help;
  // Absent bounds become null for the check and return to empty optionals through present().
  raw.minimum = optional_value(fields.minimum);
  raw.maximum = optional_value(fields.maximum);
  raw.slider_maximum = optional_value(fields.slider_maximum);
  raw.step = optional_value(fields.step);
  raw.help_text = fields.help_text;
  raw.control = optional_text(fields.control);
  raw.advanced = fields.advanced;
  raw.secret = fields.secret;
  raw.hidden = fields.hidden;
  raw.multiline = fields.multiline;
  raw.accept = optional_text(fields.accept);
  raw.overrideable = fields.overrideable;
  raw.visible_when = optional_text(fields.visible_when);
  raw.visible_value = fields.visible_value;
  data_ = check_param(raw);
}

// The table is checked before the private constructor receives it, so that constructor can simply
// adopt the pointer.
ParamSchema ParamSchema::build(const core::Mapping& fields) {
  return ParamSchema(check_param(raw_param_from(fields.items)));
}

ParamSchema ParamSchema::build(const core::FrozenDict& fields) {
  return ParamSchema(check_param(raw_param_from(fields.items_tuple())));
}

std::string ParamSchema::inspector_control() const {
  // A control that is set wins even if its text is empty, since only the presence of the optional
  // is tested.
  if (data_->control) return *data_->control;
  switch (data_->kind) {
    case ParamKind::TEXT: return data_->multiline ? "textarea" : "text";
    case ParamKind::BOOLEAN: return "toggle";
    case ParamKind::SELECT: return "select";
    case ParamKind::PATH: return "path";
    case ParamKind::JSON: return "json";
    case ParamKind::NUMBER:
    case ParamKind::INTEGER: return "number";
  }
  // No declared kind reaches this line; it gives the function a result for a value outside the
  // enum.
  return "text";
}

// The result is the argument, not a copy, so a reference kept from a call with a temporary would
// dangle.
const core::Value& ParamSchema::validate(const core::Value& value) const { return validate_value(*data_, value); }

// The first group of keys is always present; the others appear only when they carry something, so
// a reader has to treat a missing key as unset.
core::Json ParamSchema::to_public_dict() const {
  const ParamFields& p = *data_;
  core::Json out = core::Json::object();
  out["name"] = p.name;
  out["label"] = p.label;
  out["kind"] = std::string(to_text(p.kind));
  out["required"] = p.required;
  out["nullable"] = p.nullable;
  // Publishes the resolved control, so the interface need not repeat the derivation from the kind.
  out["control"] = inspector_control();
  out["advanced"] = p.advanced;
  out["secret"] = p.secret;
  out["hidden"] = p.hidden;
  out["multiline"] = p.multiline;
  out["overrideable"] = p.overrideable;
  // A default of null is still published, which tells it apart from having no default.
  if (p.default_value) out["default"] = core::json_ready(*p.default_value);
  if (!p.choices.empty()) out["choices"] = list_json(p.choices);
  if (!p.disabled_choices.empty()) out["disabled_choices"] = list_json(p.disabled_choices);
  if (!p.unavailable_help.empty()) out["unavailable_help"] = p.unavailable_help;
  if (p.minimum) out["minimum"] = number_json(*p.minimum);
  if (p.maximum) out["maximum"] = number_json(*p.maximum);
  if (p.slider_maximum) out["slider_maximum"] = number_json(*p.slider_maximum);
  if (p.step) out["step"] = number_json(*p.step);
  if (!p.help_text.empty()) out["help"] = p.help_text;
  if (p.accept) out["accept"] = *p.accept;
  // The two keys travel together, because the value means nothing without the parameter it is
  // compared with.
  if (p.visible_when) {
    out["visible_when"] = *p.visible_when;
    out["visible_value"] = core::json_ready(p.visible_value);
  }
  return out;
}

bool ParamSchema::operator==(const ParamSchema& other) const {
  // Copies share one table, so the pointer test settles them without comparing fields. Separately
  // built declarations fall through to the full comparison.
  if (data_ == other.data_) return true;
  const ParamFields& a = *data_;
  const ParamFields& b = *other.data_;
  // Every field counts, including a visible value that goes unpublished for lack of a dependency,
  // so two unequal schemas can have the same public form. A missing default and a null default
  // also differ.
  return a.name == b.name && a.label == b.label && a.kind == b.kind && a.default_value == b.default_value &&
         a.required == b.required && a.nullable == b.nullable && a.choices == b.choices &&
         a.disabled_choices == b.disabled_choices && a.unavailable_help == b.unavailable_help &&
         a.minimum == b.minimum && a.maximum == b.maximum && a.slider_maximum == b.slider_maximum && a.step == b.step &&
         a.help_text == b.help_text && a.control == b.control && a.advanced == b.advanced && a.secret == b.secret &&
         a.hidden == b.hidden && a.multiline == b.multiline && a.accept == b.accept &&
         a.overrideable == b.overrideable && a.visible_when == b.visible_when && a.visible_value == b.visible_value;
}

// ---------------------------------------------------------------------------
// PortSchema

PortSchema::PortSchema(const PortFields& fields) {
  RawPort raw;
  raw.name = fields.name;
  raw.port_type = fields.port_type;
  raw.label = fields.label;
  raw.required = fields.required;
  // An absent state is passed on as null so that check_port derives it. Fields taken from a built
  // port carry the effective state instead: a Video port's fields changed to Image keep true
  // unless the state is reset.
  raw.many = fields.many ? core::Value(*fields.many) : core::Value();
  raw.accepts_many = fields.accepts_many;
  raw.collect_many = fields.collect_many;
  raw.map_many = fields.map_many;
  raw.accepts_collection = fields.accepts_collection;
  raw.joins_text = fields.joins_text;
  data_ = check_port(raw);
}

PortSchema PortSchema::build(const core::Mapping& fields) {
  return PortSchema(check_port(raw_port_from(fields.items)));
}

PortSchema PortSchema::build(const core::FrozenDict& fields) {
  return PortSchema(check_port(raw_port_from(fields.items_tuple())));
}

core::Json PortSchema::to_public_dict() const {
  const PortFields& p = *data_;
  core::Json out = core::Json::object();
  out["name"] = p.name;
  out["type"] = std::string(to_text(p.port_type));
  out["label"] = p.label;
  out["required"] = p.required;
  out["many"] = *p.many;
  out["accepts_many"] = p.accepts_many;
  out["collect_many"] = p.collect_many;
  out["map_many"] = p.map_many;
  out["accepts_collection"] = p.accepts_collection;
  // Published only when true, unlike the other flags.
  if (p.joins_text) out["joins_text"] = true;
  return out;
}

// Compares effective list states, so a Video port that left its state out equals one that declared
// true, if the rest matches.
bool PortSchema::operator==(const PortSchema& other) const {
  if (data_ == other.data_) return true;
  const PortFields& a = *data_;
  const PortFields& b = *other.data_;
  return a.name == b.name && a.port_type == b.port_type && a.label == b.label && a.required == b.required &&
         a.many == b.many && a.accepts_many == b.accepts_many && a.collect_many == b.collect_many &&
         a.map_many == b.map_many && a.accepts_collection == b.accepts_collection && a.joins_text == b.joins_text;
}

// Judges shape alone and expects the types to be checked by port_types_compatible. The exceptions
// come first, since each of them accepts a list into a single-valued target that the general rules
// below would refuse.
bool port_shapes_compatible(const PortSchema& source, const PortSchema& target) noexcept {
  if (source.joins_text() && source.port_type() == PortType::TEXT && target.port_type() == PortType::TEXT) {
    return true;
  }
  if (source.port_type() == PortType::ANY || target.port_type() == PortType::ANY) return true;
  // Holds only for Image on both ends. A list of images into a single "Image / Video" target gets
  // no exception and needs a target that accepts many or maps.
  if (source.port_type() == PortType::IMAGE && target.port_type() == PortType::IMAGE && source.many() &&
      !target.many()) {
    return true;
  }
  if (source.many() == target.many()) return true;
  if (source.many() && (target.accepts_many() || target.map_many())) return true;
  // The shapes differ by now, so one side is a list and the other is not. A single value into a
  // list target gives true; an Audio list into a single Audio target that neither accepts many nor
  // maps gives false.
  return target.many() && !source.many();
}

}  // namespace tessary::graph
