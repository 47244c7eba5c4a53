#include "graph/node_builder.hpp"

namespace tessary::graph {

core::List text_values(const std::vector<std::string>& items) {
  core::List out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// ---- Param

Param::Param(std::string_view name, std::string_view label, ParamKind kind)
    : fields_{.name = std::string(name), .label = std::string(label), .kind = kind} {}

Param Param::text(std::string_view name, std::string_view label) { return Param(name, label, ParamKind::TEXT); }

Param Param::text(std::string_view name, std::string_view label, std::string_view default_value) {
  return text(name, label).default_to(std::move(default_value));
}

Param Param::number(std::string_view name, std::string_view label, core::Value default_value) {
  return Param(name, label, ParamKind::NUMBER).default_to(std::move(default_value));
}

Param Param::integer(std::string_view name, std::string_view label, core::Value default_value) {
  return Param(name, label, ParamKind::INTEGER).default_to(std::move(default_value));
}

Param Param::boolean(std::string_view name, std::string_view label, bool default_value) {
  return Param(name, label, ParamKind::BOOLEAN).default_to(default_value);
}

Param Param::select(std::string_view name, std::string_view label, core::Value default_value,
                    const std::vector<std::string>& choices) {
  return Param(name, label, ParamKind::SELECT).default_to(std::move(default_value)).choices(choices);
}

Param Param::path(std::string_view name, std::string_view label) { return Param(name, label, ParamKind::PATH); }

Param Param::path(std::string_view name, std::string_view label, std::string_view default_value) {
  return path(name, label).default_to(std::move(default_value));
}

Param Param::json(std::string_view name, std::string_view label, core::Value default_value) {
  return Param(name, label, ParamKind::JSON).default_to(std::move(default_value));
}

Param& Param::default_to(core::Value value) {
  fields_.default_value = std::move(value);
  return *this;
}

Param& Param::no_default() {
  fields_.default_value = MISSING;
  return *this;
}

Param& Param::required() {
  fields_.required = true;
  return *this;
}

Param& Param::nullable() {
  fields_.nullable = true;
  return *this;
}

Param& Param::choices(core::List choices) {
  fields_.choices = std::move(choices);
  return *this;
}

Param& Param::choices(const std::vector<std::string>& choices) { return this->choices(text_values(choices)); }

Param& Param::disabled(const std::vector<std::string>& choices, std::string_view why) {
  fields_.disabled_choices = text_values(choices);
  fields_.unavailable_help = std::string(why);
  return *this;
}

Param& Param::min(std::optional<core::Value> minimum) {
  fields_.minimum = std::move(minimum);
  return *this;
}

Param& Param::max(std::optional<core::Value> maximum) {
  fields_.maximum = std::move(maximum);
  return *this;
}

Param& Param::range(std::optional<core::Value> minimum, std::optional<core::Value> maximum) {
  return min(std::move(minimum)).max(std::move(maximum));
}

Param& Param::slider_max(std::optional<core::Value> maximum) {
  fields_.slider_maximum = std::move(maximum);
  return *this;
}

Param& Param::step(std::optional<core::Value> step) {
  fields_.step = std::move(step);
  return *this;
}

Param& Param::help(std::string_view text) {
  fields_.help_text = std::string(text);
  return *this;
}

Param& Param::control(std::string_view control) {
  fields_.control = std::string(control);
  return *this;
}

Param& Param::advanced() {
  fields_.advanced = true;
  return *this;
}

Param& Param::secret() {
  fields_.secret = true;
  return *this;
}

Param& Param::hidden() {
  fields_.hidden = true;
  return *this;
}

Param& Param::multiline() {
  fields_.multiline = true;
  return *this;
}

Param& Param::accept(std::string_view accept) {
  fields_.accept = std::string(accept);
  return *this;
}

Param& Param::not_overrideable() {
  fields_.overrideable = false;
  return *this;
}

Param& Param::visible_when(std::string_view param, core::Value value) {
  fields_.visible_when = std::string(param);
  fields_.visible_value = std::move(value);
  return *this;
}

Param::operator ParamSchema() const { return ParamSchema(fields_); }

// ---- Port

Port::Port(std::string_view name, PortType type, std::string_view label)
    : fields_{.name = std::string(name), .port_type = type, .label = std::string(label)} {}

Port& Port::optional() {
  fields_.required = false;
  return *this;
}

Port& Port::many() {
  fields_.many = true;
  return *this;
}

Port& Port::single() {
  fields_.many = false;
  return *this;
}

Port& Port::accepts_many() {
  fields_.accepts_many = true;
  return *this;
}

Port& Port::collect_many() {
  fields_.collect_many = true;
  return *this;
}

Port& Port::map_many() {
  fields_.map_many = true;
  return *this;
}

Port& Port::accepts_collection() {
  fields_.accepts_collection = true;
  return *this;
}

Port& Port::joins_text() {
  fields_.joins_text = true;
  return *this;
}

Port::operator PortSchema() const { return PortSchema(fields_); }

// ---- NodeBuilder

NodeBuilder::NodeBuilder(std::string_view type_id, std::string_view label, std::string_view category) {
  fields_.type_id = std::string(type_id);
  fields_.label = std::string(label);
  fields_.category = std::string(category);
}

NodeBuilder& NodeBuilder::behavior(Behavior behavior) { return set(&Fields::behavior, behavior); }
NodeBuilder& NodeBuilder::version(std::string_view version) { return set(&Fields::version, std::string(version)); }
NodeBuilder& NodeBuilder::help(std::string_view text) { return set(&Fields::help_text, std::string(text)); }
NodeBuilder& NodeBuilder::reactive() { return set(&Fields::reactive, true); }
NodeBuilder& NodeBuilder::not_cacheable() { return set(&Fields::cacheable, false); }
NodeBuilder& NodeBuilder::manual_only() { return set(&Fields::manual_only, true); }
NodeBuilder& NodeBuilder::palette_hidden() { return set(&Fields::palette_hidden, true); }
NodeBuilder& NodeBuilder::generative(bool generative) { return set(&Fields::generative, generative); }
NodeBuilder& NodeBuilder::slow() { return set(&Fields::slow, true); }
NodeBuilder& NodeBuilder::retention(CacheRetention retention) { return set(&Fields::cache_retention, retention); }

NodeBuilder& NodeBuilder::input(PortSchema port) {
  fields_.inputs.push_back(std::move(port));
  return *this;
}

NodeBuilder& NodeBuilder::inputs(const std::vector<PortSchema>& ports) {
  append(fields_.inputs, ports);
  return *this;
}

NodeBuilder& NodeBuilder::output(PortSchema port) {
  fields_.outputs.push_back(std::move(port));
  return *this;
}

NodeBuilder& NodeBuilder::outputs(const std::vector<PortSchema>& ports) {
  append(fields_.outputs, ports);
  return *this;
}

NodeBuilder& NodeBuilder::param(ParamSchema param) {
  fields_.params.push_back(std::move(param));
  return *this;
}

NodeBuilder& NodeBuilder::params(const std::vector<ParamSchema>& params) {
  append(fields_.params, params);
  return *this;
}

NodeBuilder& NodeBuilder::handler(NodeHandler handler) { return set(&Fields::handler, std::move(handler)); }

NodeDefinitionPtr NodeBuilder::build() { return NodeDefinition::create(std::move(fields_)); }

}  // namespace tessary::graph
