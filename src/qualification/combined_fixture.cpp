/*
 * Builds the source picture, the stored workflow around it and the record that ties them together.
 * seed_combined_storage_fixture takes the steps in order of dependence: the PNG must exist before
 * the image store can reference it, the descriptor that comes back goes into the workflow, and the
 * record hashes the same bytes that were written. The other functions only build values and touch
 * no file. combined_nonce serves twice: the record stores its result, and later launches compute
 * it again to compare.
 */
#include "qualification/combined_fixture.hpp"

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "image_io/image_descriptor.hpp"
#include "image_io/image_store.hpp"
#include "nodes/compositor_nodes.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/persistence_check.hpp"
#include "qualification/receipts.hpp"
#include "qualification/synthetic_inputs.hpp"
#include "storage/storage_locations.hpp"
#include "workflows/graph_library.hpp"

namespace tessary::qualification {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The Scribble node's default drawing on a 320 by 480 canvas of `background`.
Json scribble_state(const Json& background) {
  // Canvas and first layer get the same size, so a position given as a fraction means the same
  // spot on both.
  Json state = nodes::SCRIBBLE_DEFAULT_STATE();
  state["canvas"]["width"] = COMBINED_SOURCE_WIDTH;
  state["canvas"]["height"] = COMBINED_SOURCE_HEIGHT;
  state["canvas"]["background"] = background;
  state["layers"][0]["paint"]["width"] = COMBINED_SOURCE_WIDTH;
  state["layers"][0]["paint"]["height"] = COMBINED_SOURCE_HEIGHT;
  return state;
}

Json scribble_node(std::string_view id, double x, const Json& background) {
  return Json{{"id", std::string(id)},
              {"type", std::string(nodes::SCRIBBLE_TYPE)},
              {"position", {{"x", x}, {"y", 0}}},
              {"params", {{"state", scribble_state(background)}}},
              {"ui", {{"style", {{"width", 420}, {"height", 760}}}}},
              {"generations", Json::array()},
              {"generation_index", 0}};
}

}  // namespace

// A name of 40 characters loses its first 8; one of 32 or fewer is kept whole. The path must have
// no trailing slash, which would make parent_path() drop only the slash and pick the wrong folder.
std::string combined_nonce(const fs::path& mode_folder) {
  const std::string name = mode_folder.parent_path().parent_path().filename().string();
  return name.size() > 32 ? name.substr(name.size() - 32) : name;
}

std::string combined_source_png() {
  return flat_png(COMBINED_SOURCE_WIDTH, COMBINED_SOURCE_HEIGHT, {40, 100, 200, 255});
}

Json combined_seeded_workflow(const Json& source) {
  Json source_node = {{"id", std::string(SYNTHETIC_SOURCE)},
                      {"type", "image_source"},
                      {"position", {{"x", -480}, {"y", 0}}},
                      {"params", {{"path", source.at("path")}}},
                      {"ui", {{"collapsed", true}}},
                      {"generations", Json::array({{{"result", source}}})},
                      {"generation_index", 0}};
  Json edge = {{"id", "synthetic-image-edge"},
               {"source", std::string(SYNTHETIC_SOURCE)},
               {"sourceHandle", "image"},
               {"target", std::string(SCRIBBLE_CONNECTED)},
               {"targetHandle", "image"}};
  Json workflow = Json::object();
  workflow["schema_version"] = 1;
  workflow["id"] = std::string(COMBINED_GRAPH);
  workflow["name"] = std::string(COMBINED_GRAPH_NAME);
  workflow["settings"] = {{"budget_ceiling", 5}};
  // The first canvas is opaque white. The second is fully transparent, so the connected source
  // image can show through wherever nothing is painted.
  workflow["nodes"] = Json::array({std::move(source_node), scribble_node(SCRIBBLE_WHITE, 0, {255, 255, 255, 255}),
                                   scribble_node(SCRIBBLE_CONNECTED, 520, {0, 0, 0, 0})});
  workflow["edges"] = Json::array({std::move(edge)});
  return workflow;
}

Json seed_combined_storage_fixture(const fs::path& mode_folder) {
  // The service's own folders: the ones its locations pointer names.
  const storage::TessaryPaths paths =
      storage::TessaryPaths::create(std::nullopt, std::nullopt, mode_folder / "locations.json");
  const fs::path source_path = mode_folder / std::string(COMBINED_SOURCE_FILE);
  const std::string source_bytes = combined_source_png();
  // A repeated seeding stops here, before the save below could put the seeded workflow over one
  // that was drawn on.
  create_private_file(source_path, source_bytes);

  const image_io::ImageStore images(paths.images);
  const Json source = image_io::image_descriptor(images.reference(source_path, COMBINED_SOURCE_FILE));
  workflows::GraphLibrary(paths.graphs).save(combined_seeded_workflow(source));

  Json record = Json::object();
  record["schema"] = std::string(COMBINED_FIXTURE_SCHEMA);
  record["nonce"] = combined_nonce(mode_folder);
  record["graph_id"] = std::string(COMBINED_GRAPH);
  record["graph_name"] = std::string(COMBINED_GRAPH_NAME);
  record["source_sha256"] = core::sha256_hex(source_bytes);
  record["source_dimensions"] = {COMBINED_SOURCE_WIDTH, COMBINED_SOURCE_HEIGHT};
  record["account_id"] = std::string(COMBINED_ACCOUNT);
  record["occurrence_id"] = std::string(COMBINED_OCCURRENCE);
  record["synthetic_inputs_only"] = true;
  record["paid_calls"] = false;
  const fs::path fixture = mode_folder / std::string(COMBINED_FIXTURE_FILE);
  // Written last, so a seeding that failed earlier leaves no record and check_combined_fixture
  // refuses the profile. The file is made read-only only once its content is complete.
  create_receipt(fixture, record, ReceiptLayout::indented_in_order);
  core::restrict_file_to_owner(fixture, {}, {.writable = false});
  return record;
}

}  // namespace tessary::qualification
