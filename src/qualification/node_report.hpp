// node_report.hpp — the node report of a started build: `nodes.json`.
//
// `packaged_node_report` checks, in a fixed order, that the installed build
// can compute without the network: every component of the local model stack
// loads (and says its version), the retired SDXL libraries are not in the
// package, the tile planner's memory guard refuses an oversized canvas, the
// tensor runtime computes on the CPU, a one-node graph runs through the
// application's executor, the OpenAI image operations keep their fixed square
// tiers and (when asked) the packaged video tools export a clip. A failing
// check adds "<label>: <error kind>: <message>" to `errors` and the next one
// runs; the plug-in load issues follow as "<filename>: <reason>".
//
// The report is written whole (receipts.hpp: one line, sorted keys) before
// and after every check, through a temporary and a rename, so a run that
// dies leaves the last whole state: `current_check` names the check in
// progress, `completed_checks` the finished ones, and `ok` stays false until
// the end. No check downloads weights, reaches the network or allocates a
// large canvas.
//
// Runs on the launcher's thread; the memory guard check holds the process's
// memory query turn (imaging/canvas_guard.hpp) while it plans.
#pragma once

#include <filesystem>
#include <optional>

#include "core/json_text.hpp"
#include "qualification/smoke_services.hpp"

namespace tessary::qualification {

inline constexpr std::string_view NODE_REPORT_FILE = "nodes.json";

struct NodeReportOptions {
  // Adds the packaged video export check ("bundled video export").
  bool require_bundled_video = false;
};

core::Json packaged_node_report(const SmokeServices& services, const std::optional<std::filesystem::path>& destination,
                                const NodeReportOptions& options = {});

// The tile planner's memory guard against a controlled figure of 8 GiB:
// {ok, dependency_version, available_bytes, memory_reads,
// accepted_tile_count, rejected_input, rejected_message}. RuntimeError with
// the failing step's sentence.
core::Json packaged_canvas_memory_guard_report();

// {ok, checks: {<library>: {module_absent, metadata_absent}}} for the
// retired SDXL libraries, over the install tree of `resource_root` and the
// program's folder.
core::Json packaged_excluded_dependency_report(const std::filesystem::path& resource_root);

}  // namespace tessary::qualification
