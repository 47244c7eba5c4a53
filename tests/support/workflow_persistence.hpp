// workflow_persistence.hpp — a saved workflow carried the ways a user carries
// it: saved in a library and read back by a new library object, written into a
// "full_archive" workflow package with its input media, and imported from that
// package into a fresh assets folder and library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "media/video_tool_lookup.hpp"
#include "packages/portable_import.hpp"
#include "packages/portable_package.hpp"
#include "workflows/graph_library.hpp"

namespace tessary::test {

struct CarriedWorkflow {
  core::Json original_reopened;
  std::filesystem::path package;
  packages::ImportedPackage imported;
  core::Json imported_reopened;
};

// The library's document without what saving adds (`saved_at`).
inline core::Json saved_graph(core::Json document) {
  document.erase("saved_at");
  return document;
}

// Carries `graph`, whose only media is `input`, through `root`'s folders
// `original-library`, `workflow-intent.kiv`, `imported-assets` and
// `imported-library`; `work` is the transient work folder. A package that
// asks for any other asset is refused.
inline CarriedWorkflow carry_workflow(const core::Json& graph, const std::filesystem::path& input,
                                      const std::filesystem::path& root, const std::filesystem::path& work) {
  CarriedWorkflow out;
  workflows::GraphLibrary(root / "original-library").save(graph);
  out.original_reopened =
      saved_graph(workflows::GraphLibrary(root / "original-library").load(graph["id"].get<std::string>()));

  packages::PackageOptions options;
  options.intent = "full_archive";
  options.work_folder = work;
  options.tools = [](std::string_view name) { return media::resolve_tool(name); };
  const packages::MediaResolver only_input = [&](const std::vector<std::string>& paths) {
    std::vector<std::optional<std::filesystem::path>> found;
    for (const std::string& path : paths) {
      if (std::filesystem::path(path) != input) {
        throw RuntimeError("Workflow export attempted an asset other than the generated input");
      }
      found.emplace_back(input);
    }
    return found;
  };
  out.package = packages::write_package("workflow", {out.original_reopened}, only_input, root / "workflow-intent.kiv",
                                        {}, options);

  packages::ImportOptions import;
  import.asset_root = root / "imported-assets";
  import.resolver = [](const std::vector<std::string>& paths) {
    return std::vector<std::optional<std::filesystem::path>>(paths.size());
};
import.workflow_validator = [](const core::Json&){};
import.expected_kind = "workflow";
import.work_folder = work;
out.imported = packages::read_package(out.package, import);
if (out.imported.graphs.size() == 1) {
  workflows::GraphLibrary(root / "imported-library").save(out.imported.graphs[0]);
  out.imported_reopened =
      saved_graph(workflows::GraphLibrary(root / "imported-library").load(graph["id"].get<std::string>()));
}
return out;
}  // namespace tessary::test

}  // namespace tessary::test
