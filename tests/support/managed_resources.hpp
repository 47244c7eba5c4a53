// managed_resources.hpp — packaged resources for the managed routes' tests:
// a copy of the source tree's data files whose operation bindings hold the
// operations a test names, each with the limits every managed operation has.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/reviewed_plan_fixtures.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::test {

// A binding of input shape `shape` with a 16 MiB asset and a 32 MiB
// manifest of which 64 KiB is the prompt.
inline core::Json limited_binding(const std::string& shape) {
  core::Json binding = operation_binding(1, shape, "test_managed_node", "");
  binding["maximum_input_asset_bytes"] = 16'777'216;
  binding["maximum_input_manifest_bytes"] = 33'554'432;
  binding["maximum_prompt_bytes"] = 65'536;
  return binding;
}

// Copies the data files and the bundled workflows into `root` and binds
// `operations` ({operation id: binding}).
inline void write_managed_resources(const std::filesystem::path& root, const core::Json& operations) {
  namespace fs = std::filesystem;
  fs::copy(fs::path(source_root()) / "web", root / "web", fs::copy_options::recursive);
  fs::copy(fs::path(source_root()) / "bundled_workflows", root / "bundled_workflows", fs::copy_options::recursive);
  spit(root / "web" / "execution_operation_bindings.json",
       core::to_compact_json(core::Json{{"schema_version", 1}, {"operations", operations}}));
}

}  // namespace tessary::test
