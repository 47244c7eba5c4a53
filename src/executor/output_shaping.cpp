/*
 * Turns the value a handler returned into checked values for each output port, and derives a file
 * name from a value. named_output settles which port each value belongs to and has
 * check_output_names compare the names with the declared ones. output_values then walks the
 * declared ports, splits list-shaped ones through sequence and tests each value with runtime_type,
 * which relies on fits. It looks up declared names only, so an unknown name goes unnoticed unless
 * check_output_names ran first. source_filename is independent of that path and returns nothing,
 * not an error, when it finds no name.
 */
#include "executor/output_shaping.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "executor/executor_errors.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"

namespace tessary::executor {

using core::Value;
using graph::PortType;

namespace {

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The original path wins over the clip's own name: "/in/cat.mp4" gives "cat.mp4". The name is the
// fallback when that path is missing, empty or not text, and it is used whole, without cutting it
// at separators.
std::optional<std::string> clip_source_filename(const Value& clip) {
  if (const Value* meta = core::member_of(clip, "meta")) {
    if (const Value* input = core::mapping_entry(*meta, "input"); input != nullptr && core::is_mapping_value(*input)) {
      const Value* original = core::mapping_entry(*input, "original_path");
      if (original != nullptr && original->is_text() && !original->as_text().empty()) {
        return non_empty(core::last_path_component(original->as_text()));
      }
    }
  }
  const Value* name = core::member_of(clip, "name");
  if (name != nullptr && name->is_text()) return non_empty(name->as_text());
  return std::nullopt;
}

using NameSet = std::set<std::string>;

NameSet declared_outputs(const graph::NodeDefinition& definition) {
  NameSet names;
  for (const auto& port : definition.outputs()) names.insert(port.name());
  return names;
}

// The partial output sets a node type may return instead of all outputs.
bool accepted_partial(const graph::NodeDefinition& definition, const NameSet& given) {
  // The given names must equal one listed set exactly, so a smaller part of a listed set is
  // refused. Order does not matter, because both sides are compared as sets.
  const auto& partials = definition.fields().partial_outputs;
  return std::any_of(partials.begin(), partials.end(), [&](const std::vector<std::string>& names) {
    return NameSet(names.begin(), names.end()) == given;
  });
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

bool has_file(const Value& value) { return core::has_members(value, {"path", "content_sha256"}); }

bool fits(PortType type, const Value& value) {
  switch (type) {
    case PortType::VIDEO: return media::is_clip_value(value);
    case PortType::MEDIA: return media::is_clip_value(value) || has_file(value);
    case PortType::TEXT: return value.is_text();
    // Infinity and NaN are floats too, but they do not fit a number port.
    case PortType::NUMBER: return value.is_int() || (value.is_float() && std::isfinite(value.as_float()));
    case PortType::IMAGE:
    case PortType::AUDIO:
    case PortType::MASK:
    case PortType::LUT: return value.get_if<core::Path>() != nullptr || value.is_text() || has_file(value);
    case PortType::REFERENCES: {
      if (image_io::is_reference_collection_value(value) || has_file(value)) return true;
      const auto* items = core::list_items(value);
      // An empty list fits as well, since all_of holds when there is nothing to test.
      return items != nullptr && std::all_of(items->begin(), items->end(), has_file);
    }
    case PortType::MEDIA_COLLECTION: {
      const Value* items = core::mapping_entry(value, "items");
      // Only the presence of a list under "items" is tested here; what the list holds is not
      // looked at.
      return items != nullptr && core::list_items(*items) != nullptr;
    }
    case PortType::LORA: {
      const Value* url = core::mapping_entry(value, "url");
      if (url == nullptr || url->is_null()) return false;
      // A url of nothing but whitespace strips to empty text and is refused like a missing one. A
      // url that is not text is judged by its text form.
      return !core::strip_text(url->is_text() ? url->as_text() : core::text_form(*url)).empty();
    }
    case PortType::MODEL_3D: return core::has_members(value, {"path", "content_sha256", "provider", "model"});
    case PortType::ANY:
    case PortType::TIMELINE:
    case PortType::CURVE:
    case PortType::KEYPOINTS:
    case PortType::PALETTE: return !value.is_null();
  }
  return false;
}

}  // namespace

std::optional<std::string> source_filename(const Value& value) {
  // Clips are tested first, so the general key lookups below never see one.
  if (media::is_clip_value(value)) return clip_source_filename(value);
  if (const auto* path = value.get_if<core::Path>()) return non_empty(core::last_path_component(path->text));
  if (core::is_mapping_value(value)) {
    // The keys are tried in order of preference and empty entries are passed over: a "filename" of
    // "" beside a "name" of "a/b.png" gives "b.png".
    for (const char* key : {"source_filename", "filename", "name"}) {
      const Value* entry = core::mapping_entry(value, key);
      if (entry != nullptr && entry->is_text() && !entry->as_text().empty()) {
        return non_empty(core::last_path_component(entry->as_text()));
      }
    }
    return std::nullopt;
  }
  // Unlike the mapping branch, this one also accepts path members and tries "original_path" last.
  // A path member ends the search even when it yields no name.
  for (const char* key : {"source_filename", "filename", "name", "original_path"}) {
    const Value* member = core::member_of(value, key);
    if (member == nullptr) continue;
    if (const auto* path = member->get_if<core::Path>()) return non_empty(core::last_path_component(path->text));
    if (member->is_text() && !member->as_text().empty()) return non_empty(core::last_path_component(member->as_text()));
  }
  return std::nullopt;
}

core::Mapping named_output(const graph::NodeDefinition& definition, const Value& value) {
  core::Mapping named;
  // A mapping is read as port names even when the node has a single output, so a handler whose one
  // value is itself a mapping must wrap it under the port's name.
  if (const auto* mapping = value.get_if<core::Mapping>()) {
    named = *mapping;
  } else if (const auto* frozen = value.get_if<core::FrozenDict>()) {
    for (const auto& [key, item] : *frozen) named.items.push_back({key, item});
  } else if (definition.outputs().size() == 1) {
    named.set(definition.outputs().front().name(), value);
  } else if (!definition.fields().bare_value_output.empty()) {
    named.set(definition.fields().bare_value_output, value);
  } else {
    throw HandlerOutputError("Handlers with multiple outputs must return a mapping");
  }
  // Bare values pass through this check too: on a node with several outputs, the single name set
  // above is accepted only if it forms one of the partial sets.
  check_output_names(definition, named);
  return named;
}

void check_output_names(const graph::NodeDefinition& definition, const core::Mapping& named) {
  // The common case without building sets: the same names both ways.
  const auto& outputs = definition.outputs();
  const auto declared_name = [&](const std::string& name) {
    return std::any_of(outputs.begin(), outputs.end(),
                       [&](const graph::PortSchema& port) { return port.name() == name; });
  };
  // Both directions are needed: the first test alone would let unknown names through, the second
  // alone would miss absent ports.
  if (std::all_of(outputs.begin(), outputs.end(),
                  [&](const graph::PortSchema& port) { return named.find(port.name()) != nullptr; }) &&
      std::all_of(named.items.begin(), named.items.end(),
                  [&](const core::Member& item) { return declared_name(item.first); })) {
    return;
  }
  const NameSet declared = declared_outputs(definition);
  NameSet given;
  for (const auto& [key, item] : named.items) given.insert(key);
  if (given == declared || accepted_partial(definition, given)) return;

  std::vector<std::string> missing;
  std::vector<std::string> unknown;
  // set_difference needs sorted ranges, which the sets provide, so the message lists names in
  // sorted order. With image and mask declared and image and depth given, it reads "missing mask;
  // unknown depth".
  std::set_difference(declared.begin(), declared.end(), given.begin(), given.end(), std::back_inserter(missing));
  std::set_difference(given.begin(), given.end(), declared.begin(), declared.end(), std::back_inserter(unknown));
  std::string details;
  if (!missing.empty()) details = "missing " + joined(missing);
  if (!unknown.empty()) details += (details.empty() ? "" : "; ") + std::string("unknown ") + joined(unknown);
  throw HandlerOutputError("Handler outputs are invalid: " + details);
}

std::vector<Value> sequence(const Value& value, std::string_view port_name) {
  if (const auto* items = core::list_items(value)) return *items;
  throw HandlerOutputError("Output " + std::string(port_name) + " must be a list");
}

void runtime_type(const graph::PortSchema& port, const Value& value) {
  if (fits(port.port_type(), value)) return;
  throw TypeError("Port " + port.name() + " requires a " + std::string(graph::to_text(port.port_type())) + " value");
}

OutputValues output_values(const graph::NodeDefinition& definition, const core::Mapping& named) {
  OutputValues result;
  result.reserve(definition.outputs().size());
  for (const auto& port : definition.outputs()) {
    std::vector<Value> values;
    if (const Value* given = named.find(port.name())) {
      // This points into the caller's mapping, or below into a tuple held there, so nothing is
      // copied until the value is stored.
      const Value* value = given;
      // A single 3D model may arrive inside a tuple of one, which is unwrapped only if its element
      // has the model's members. Any other tuple stays as it is and is left to the type check.
      if (!port.many() && port.port_type() == PortType::MODEL_3D) {
        const auto* tuple = given->get_if<core::Tuple>();
        if (tuple != nullptr && tuple->items.size() == 1 &&
            core::has_members(tuple->items.front(), {"path", "content_sha256", "provider", "model"})) {
          value = &tuple->items.front();
        }
      }
      if (port.many()) {
        values = sequence(*value, port.name());
      } else {
        values.push_back(*value);
      }
      // List-shaped ports are checked item by item, not as a whole, so an empty list passes for
      // every port type.
      for (const auto& item : values) runtime_type(port, item);
    }
    // A port without a given value still gets its entry, with no values, so the result keeps one
    // entry per declared port even for a partial set.
    result.emplace_back(port.name(), std::move(values));
  }
  return result;
}

}  // namespace tessary::executor
