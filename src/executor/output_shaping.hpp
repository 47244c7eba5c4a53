// output_shaping.hpp — turning what a handler returns into checked output
// packets, and naming the source file of a value.
//
// A handler (or a node-cache entry) gives either a mapping from output port
// names to values or one bare value. `named_output` turns that into the
// named outputs, accepting a bare value only where it is unambiguous and a
// partial set of outputs only for the few node types that are allowed to
// omit one; anything else is a `HandlerOutputError`. `output_values` then
// gives every declared output port its tuple of values (empty when absent,
// list-shaped ports from a list, single ports wrapped) and checks every value
// against its port type (`runtime_type`, a TypeError "Port {name} requires a
// {type} value").
//
// `source_filename` names the file a value stems from (a clip's original
// file, a path's last component, a mapping's or record's file name fields);
// it becomes the item key downstream.
//
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_schema.hpp"

namespace tessary::executor {

// Output port name -> tuple of checked values, one entry per declared
// output, in declaration order.
using OutputValues = std::vector<std::pair<std::string, std::vector<core::Value>>>;

std::optional<std::string> source_filename(const core::Value& value);

// HandlerOutputError "Handlers with multiple outputs must return a mapping",
// or "Handler outputs are invalid: missing {names}; unknown {names}".
core::Mapping named_output(const graph::NodeDefinition& definition, const core::Value& value);

// The check `named_output` makes of a mapping's names, without copying it.
void check_output_names(const graph::NodeDefinition& definition, const core::Mapping& named);

// HandlerOutputError "Output {port} must be a list" for a list-shaped port
// given anything but a list or tuple; the TypeError of `runtime_type` for the
// first value that does not fit its port.
OutputValues output_values(const graph::NodeDefinition& definition, const core::Mapping& named);

// The items of a list or tuple; HandlerOutputError "Output {port} must be a
// list" otherwise.
std::vector<core::Value> sequence(const core::Value& value, std::string_view port_name);

// Returns when the value fits the port's type; TypeError "Port {name}
// requires a {type display value} value" otherwise.
void runtime_type(const graph::PortSchema& port, const core::Value& value);

}  // namespace tessary::executor
