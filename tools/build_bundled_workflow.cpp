// build_bundled_workflow — packages one saved workflow as a shipped
// catalogue folder (manifest.json, <id>/graph.json, <id>/assets/).
//
//   build_bundled_workflow --source PATH --destination PATH --id ID
//                          [--keep-image-history] [--no-first-run]
//
// Prints one line of JSON with sorted keys: {"asset_bytes", "assets",
// "edges", "id", "name", "nodes"}.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "workflows/bundled_workflow_build.hpp"

namespace {

// Goes to stderr ahead of a usage error and to stdout ahead of HELP, so HELP starts with a blank
// line and leaves the synopsis out.
constexpr const char* USAGE =
    "usage: build_bundled_workflow [-h] --source SOURCE --destination DESTINATION --id ID [--keep-image-history]\n"
    "                              [--no-first-run]\n";

constexpr const char* HELP =
    "\nAuthor one deterministic Kiv bundled workflow resource\n\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --source SOURCE       the workflow JSON file to package\n"
    "  --destination DESTINATION\n"
    "                        the folder to create; it must not exist\n"
    "  --id ID               the workflow id and the name of its resource folder\n"
    "  --keep-image-history  keep every generation of every node\n"
    "  --no-first-run        do not offer the workflow on a first run\n";

// Returns the exit status instead of exiting, so main has to return the result for parsing to
// stop. Status 2 keeps a bad command line apart from status 1, a failed build or a failed write of
// the report.
int usage_error(const std::string& message) {
  std::fputs(USAGE, stderr);
  std::fprintf(stderr, "build_bundled_workflow: error: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Optionals tell an option that was not given from one given as an empty string: --id "" passes
  // the required check below and reaches build() as it is.
  std::optional<std::string> source, destination, id;
  tessary::workflows::BundledBuildOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Moves i on to the value, so the loop does not read that value as an option. It returns false
    // when the option is the last argument. The value is not inspected: "--id --no-first-run" sets
    // the id to "--no-first-run" and leaves first_run alone. If an option is repeated, the last
    // value wins.
    auto value = [&](std::optional<std::string>& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    // Arguments are handled from left to right, so help works without the required options, but
    // "--bogus --help" still ends with status 2.
    if (argument == "-h" || argument == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs(HELP, stdout);
      return 0;
    } else if (argument == "--source") {
      if (!value(source)) return usage_error("argument --source: expected one argument");
    } else if (argument == "--destination") {
      if (!value(destination)) return usage_error("argument --destination: expected one argument");
    } else if (argument == "--id") {
      if (!value(id)) return usage_error("argument --id: expected one argument");
    } else if (argument == "--keep-image-history") {
      options.keep_image_history = true;
    } else if (argument == "--no-first-run") {
      options.first_run = false;
    } else {
      return usage_error("unrecognized arguments: " + argument);
    }
  }
  // Checked after the loop because the options may come in any order.
  if (!source || !destination || !id)
    return usage_error("the following arguments are required: --source, --destination, --id");
  try {
    const tessary::core::Json entry = tessary::workflows::build(*source, *destination, *id, options);
    // The whole line is composed before any output, so an exception from the build or the report
    // leaves stdout empty.
    const std::string line = tessary::core::to_spaced_json(tessary::workflows::build_report(entry)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // stdout may be buffered, so an error such as a full disk can first show up at the flush; its
    // result therefore decides the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "build_bundled_workflow: %s\n", error.what());
    return 1;
  }
}
