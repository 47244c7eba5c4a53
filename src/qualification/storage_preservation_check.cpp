/*
 * Checks end to end that export, removal, restore, overwrite and damaged inbox records leave the
 * right files untouched, and validates the receipt of such a run. check_storage_preservation first
 * confirms the isolated profile, then StorageAcceptance runs its steps in a fixed order, handing
 * paths, bytes and descriptors on through its members. Its API requests go through storage_api,
 * which limits routes and time and compares the status, over a PagePost that fetches from inside
 * the page. A failed step throws, so a record is returned only when the steps passed.
 * validate_storage_preservation_report later accepts that record from a receipt file only with the
 * exact expected values.
 */
#include "qualification/storage_preservation_check.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/regular_file.hpp"
#include "executor/image_runtime.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_descriptor.hpp"
#include "image_io/image_store.hpp"
#include "image_io/workflow_metadata.hpp"
#include "managed/managed_delivery_inbox.hpp"
#include "nodes/export_node.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/page_helpers.hpp"
#include "qualification/synthetic_inputs.hpp"
#include "server/app_state.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::qualification {
namespace {

constexpr std::string_view INBOX_ROUTE = "/api/kiv-account/managed/delivery-inbox";

// Matched as whole strings by is_storage_acceptance_route, so a new request needs its full path
// here, run id included. The dismiss-queue and library-visibility entries must equal what
// inbox_route builds from STORAGE_INBOX_RUN, or storage_api refuses them before sending.
constexpr std::array<std::string_view, 9> STORAGE_ROUTES = {
    "/api/image/specs",
    "/api/export-result",
    "/api/workflow/from-image",
    "/api/generation/export/remove",
    "/api/generation/export/restore",
    "/api/storage/plan",
    INBOX_ROUTE,
    "/api/kiv-account/managed/delivery-inbox/qualification-storage-run/dismiss-queue",
    "/api/kiv-account/managed/delivery-inbox/qualification-storage-run/library-visibility",
};

// The predicates that must be exactly true (a 1 or "true" is not).
constexpr std::array<std::string_view, 7> TRUE_PREDICATES = {"ok",
                                                             "frozen",
                                                             "collision_preserved",
                                                             "same_png_finalization",
                                                             "older_file_preserved",
                                                             "explicit_overwrite",
                                                             "synthetic_inputs_only"};

bool exactly_true(const core::Json& record, std::string_view key) { return core::boolean_member(record, key) == true; }

// An absent member is neither true nor false, so a record without paid_calls fails instead of
// passing as false.
bool exactly_false(const core::Json& record, std::string_view key) {
  return core::boolean_member(record, key) == false;
}

bool predicates_hold(const core::Json& receipt) {
  const core::Json* mode = core::find_member(receipt, "mode");
  const core::Json* errors = core::array_member(receipt, "errors");
  const core::Json* record = core::object_member(receipt, "storage_acceptance");
  if (mode == nullptr || *mode != "ui-connected" || !exactly_true(receipt, "ok")) return false;
  if (errors == nullptr || !errors->empty() || record == nullptr) return false;
  const core::Json* schema = core::find_member(*record, "schema");
  if (schema == nullptr || *schema != STORAGE_ACCEPTANCE_SCHEMA) return false;
  for (const std::string_view key : TRUE_PREDICATES) {
    if (!exactly_true(*record, key)) return false;
  }
  return exactly_false(*record, "paid_calls");
}

// One row per corrupted place, "index" and "retained", each with its four
// typed refusals and every byte kept.
bool both_corruptions_refused(const core::Json& record) {
  const core::Json* rows = core::array_member(record, "invalid_utf8");
  if (rows == nullptr || rows->size() != 2) return false;
  bool seen_index = false;
  bool seen_retained = false;
  // The rows may come in either order. With exactly two rows, a second "index" finds seen_index
  // set and falls to the last branch, so a duplicate cannot stand in for the missing place.
  for (const core::Json& row : *rows) {
    if (!row.is_object()) return false;
    const core::Json* location = core::find_member(row, "location");
    const core::Json* refusals = core::find_member(row, "typed_refusals");
    if (location == nullptr || refusals == nullptr || !exactly_true(row, "bytes_preserved")) return false;
    // The integer test comes before the read, so 4.0 or "4" is refused instead of converted.
    if (!refusals->is_number_integer() || refusals->get<std::int64_t>() != STORAGE_TYPED_REFUSALS) return false;
    if (*location == "index" && !seen_index) {
      seen_index = true;
    } else if (*location == "retained" && !seen_retained) {
      seen_retained = true;
    } else {
      return false;
    }
  }
  return seen_index && seen_retained;
}

namespace fs = std::filesystem;
using core::Json;

constexpr std::string_view STORAGE_FOLDER = "qualification-storage";
constexpr std::string_view EXPORT_NODE = "qualification-export";
constexpr std::string_view INBOX_ACCOUNT = "packaged-fixture";
constexpr const char* COLLISION_REPLACED = "Storage acceptance collision replaced the first export";
constexpr const char* LOST_WORKFLOW = "Storage acceptance export lost its embedded Workflow";
constexpr const char* CHANGED_PIXELS = "Storage acceptance finalization changed pixels";
constexpr const char* RENAMED_OR_LOST = "Storage acceptance same-PNG finalization renamed or lost metadata";
constexpr const char* WRONG_FILE_REMOVED = "Storage acceptance generation removal changed the wrong file";
constexpr const char* RESTORE_LOST = "Storage acceptance restore lost the exact export";
constexpr const char* OVERWRITE_REFUSED = "Storage acceptance refused explicit overwrite";
constexpr const char* CORRUPTION_CHANGED = "Storage acceptance corruption handling changed records or media";

std::string inbox_route(std::string_view action) {
  return std::string(INBOX_ROUTE) + "/" + std::string(STORAGE_INBOX_RUN) + "/" + std::string(action);
}

// The file's bytes, never through a final link; nothing when it cannot be
// read as a regular file.
std::optional<std::string> bytes_of(const fs::path& path) {
  try {
    // A file over MAX_STORAGE_REPORT_BYTES also gives nullopt. Two failed reads compare equal, so
    // a caller that compares two results must first know that one of them holds bytes.
    std::optional<core::RegularFile> file = core::read_regular_file(path, MAX_STORAGE_REPORT_BYTES);
    if (!file || file->too_large) return std::nullopt;
    return std::move(file->bytes);
  } catch (const OSError&) {
    return std::nullopt;
  }
}

bool same_file(const fs::path& left, const fs::path& right) {
  std::error_code error;
  // Compares file identity, not spelling, so two paths to one file match. A missing file or
  // another error counts as different.
  return fs::equivalent(left, right, error) && !error;
}

bool decoded_equal(const image_io::PixelArray& left, const image_io::PixelArray& right) {
  // Dimensions and byte counts come first: std::equal reads as many bytes from right as left has,
  // so a smaller right would be read past its end.
  return left.width() == right.width() && left.height() == right.height() && left.size_bytes() == right.size_bytes() &&
         std::equal(left.data(), left.data() + left.size_bytes(), right.data());
}

// The workflow embedded in `path` carries `name` and, in its first node, the
// filler text.
bool embeds(const Json& graph, std::string_view name, const std::string& filler) {
  const std::string* found_name = core::text_member(graph, "name");
  const Json* nodes = core::array_member(graph, "nodes");
  if (found_name == nullptr || *found_name != name || nodes == nullptr || nodes->empty()) return false;
  const Json* params = core::object_member((*nodes)[0], "params");
  const std::string* text = params != nullptr ? core::text_member(*params, "text") : nullptr;
  return text != nullptr && *text == filler;
}

// The acceptance's steps over one page and one application.
class StorageAcceptance {
 public:
  StorageAcceptance(const PagePost& post, const StorageCheckServices& services, const fs::path& mode_folder,
                    CheckClock::time_point deadline)
      : post_(post), services_(services), mode_folder_(mode_folder), deadline_(deadline) {}

  // The order matters. embedded_workflows expects the original names, so it precedes
  // finalize_in_place, which renames the workflow in the second file. remove_and_restore compares
  // the first file with first_bytes_, so it precedes explicit_overwrite, which replaces that file.
  // The corruption cases need only the source image and its descriptor, and each has its own inbox
  // folder.
  Json run() {
    make_source();
    exports_and_collision();
    embedded_workflows();
    finalize_in_place();
    remove_and_restore();
    explicit_overwrite();
    Json rows = Json::array();
    rows.push_back(corruption_case("retained"));
    rows.push_back(corruption_case("index"));
    Json record = Json::object();
    record["schema"] = std::string(STORAGE_ACCEPTANCE_SCHEMA);
    // These values are constants because a failed step throws, so reaching this point is the
    // proof. The keys must stay in step with TRUE_PREDICATES. frozen comes from the services
    // instead: when it is false, validate_storage_preservation_report refuses the record.
    record["ok"] = true;
    record["collision_preserved"] = true;
    record["same_png_finalization"] = true;
    record["older_file_preserved"] = true;
    record["explicit_overwrite"] = true;
    record["invalid_utf8"] = std::move(rows);
    record["synthetic_inputs_only"] = true;
    record["paid_calls"] = false;
    record["frozen"] = services_.frozen;
    return record;
  }

 private:
  Json api(std::string_view path, const Json& body, int status = 200,
           std::optional<std::string_view> code = std::nullopt) {
    return storage_api(post_, path, body, deadline_, status, code);
  }

  Json specs(const fs::path& path, bool metadata_only) {
    Json body = {{"result", {{"path", path.string()}}}};
    if (metadata_only) body["metadata_only"] = true;
    const Json answer = api("/api/image/specs", body);
    const Json* result = core::object_member(answer, "result");
    if (result == nullptr) throw RuntimeError("Storage acceptance API status or category differs");
    return *result;
  }

  fs::path export_once(const Json& workflow, bool overwrite) {
    return accepted_export_path(api("/api/export-result", storage_export_request(source_, workflow, overwrite)),
                                mode_folder_);
  }

  // B.2, B.3: the synthetic JPEG in a folder of its own in the image store.
  void make_source() {
    const fs::path folder = services_.paths.images / std::string(STORAGE_FOLDER);
    // Never a folder someone made before: the check must own every byte in it.
    if (!fs::create_directory(folder)) {
      raise_os_error(EEXIST, "The storage acceptance's folder exists already", folder.string());
    }
    source_path_ = folder / "synthetic.jpg";
    source_bytes_ = flat_jpeg(96, 64, {160, 40, 20}, 90);
    create_private_file(source_path_, source_bytes_);
    source_ = specs(source_path_, true);
  }

  // B.5, B.6: two exports under one name pattern; the second takes a new
  // name and the first keeps its bytes.
  void exports_and_collision() {
    first_workflow_ = storage_filler_workflow("First Workflow");
    first_ = export_once(first_workflow_, false);
    first_bytes_ = bytes_of(first_).value_or(std::string());
    first_descriptor_ = specs(first_, false);
    second_workflow_ = first_workflow_;
    second_workflow_["name"] = "Second Workflow";
    second_workflow_["nodes"][0]["generations"] = Json::array({{{"result", first_descriptor_}}});
    second_ = export_once(second_workflow_, false);
    // bytes_of gives an optional, and nullopt differs from any string, so a first export that
    // vanished is caught by the same comparison as one that changed. The emptiness test catches a
    // first read that failed and became an empty string.
    if (same_file(first_, second_) || bytes_of(first_) != first_bytes_ || first_bytes_.empty()) {
      throw RuntimeError(COLLISION_REPLACED);
    }
  }

  // B.7: both exports give their own workflow back.
  void embedded_workflows() {
    const std::string filler = storage_filler_text();
    for (const auto& [path, name] : {std::pair{first_, "First Workflow"}, std::pair{second_, "Second Workflow"}}) {
      const Json answer = api("/api/workflow/from-image", {{"path", path.string()}});
      const Json* graph = core::object_member(answer, "graph");
      if (graph == nullptr || !embeds(*graph, name, filler)) throw RuntimeError(LOST_WORKFLOW);
    }
  }

  // B.8: the second export finalised twice in place by the application's
  // own export code, over its stores.
  void finalize_in_place() {
    // Read once before both passes, so the second rewrite is compared with the original pixels and
    // not with the first rewrite. A small loss in each pass cannot add up unseen.
    const image_io::DecodedSource before = image_io::read_source(second_);
    executor::ImageRuntime runtime(services_.paths, {.config_store = services_.config_store,
                                                     .export_provenance = services_.export_provenance,
                                                     .workflow_graph = std::make_shared<Json>(second_workflow_)});
    const image_io::ImageResult source = runtime.services()->image_store.reference(source_path_);
    for (int pass = 0; pass < 2; ++pass) {
      // Each pass starts from second_workflow_ and sets a new name, "Finalized Workflow 0" and
      // then "Finalized Workflow 1". A second pass that kept the old metadata would still carry
      // the 0 and fail the name test.
      Json workflow = second_workflow_;
      workflow["name"] = "Finalized Workflow " + std::to_string(pass);
      runtime.set_workflow_graph(workflow);
      nodes::ExportParams params;
      params.format = "jpg";
      const fs::path rewritten = nodes::rewrite_export_workflow(runtime, source, second_, params);
      if (!decoded_equal(image_io::read_source(rewritten).pixels, before.pixels)) {
        throw RuntimeError(CHANGED_PIXELS);
      }
      const std::optional<Json> embedded = image_io::read_workflow_metadata(rewritten);
      const std::string* name = embedded ? core::text_member(*embedded, "name") : nullptr;
      if (!same_file(rewritten, second_) || name == nullptr || *name != workflow["name"])
        throw RuntimeError(RENAMED_OR_LOST);
    }
  }

  // B.9, B.10: removing the first export's generation moves exactly that
  // file, and restoring brings back its very bytes.
  void remove_and_restore() {
    // Read here and not earlier, since finalize_in_place has rewritten the second file.
    const std::optional<std::string> second_bytes = bytes_of(second_);
    const Json* sha = core::find_member(first_descriptor_, "content_sha256");
    const Json removed = api("/api/generation/export/remove",
                             {{"node_id", std::string(EXPORT_NODE)}, {"content_sha256", sha ? *sha : Json()}});
    std::error_code error;
    // symlink_status looks at the path itself, so a dangling link left in place of the file still
    // counts as present. second_bytes must hold a value, because two failed reads would compare
    // equal.
    if (core::boolean_member(removed, "moved") != true || fs::exists(fs::symlink_status(first_, error)) ||
        !second_bytes || bytes_of(second_) != second_bytes) {
      throw RuntimeError(WRONG_FILE_REMOVED);
    }
    const Json* token = core::find_member(removed, "token");
    const Json restored = api("/api/generation/export/restore", {{"token", token ? *token : Json()}});
    if (core::boolean_member(restored, "restored") != true || bytes_of(first_) != first_bytes_) {
      throw RuntimeError(RESTORE_LOST);
    }
  }

  // B.11: "overwrite" replaces the first export's file.
  void explicit_overwrite() {
    // The same name pattern without overwrite gave the second export a new name, so landing on
    // first_ shows that on_existing took effect. The file must not be compared with first_bytes_
    // after this.
    if (!same_file(export_once(second_workflow_, true), first_)) throw RuntimeError(OVERWRITE_REFUSED);
  }

  // B.12: a fresh inbox behind the routes, one record corrupted, four typed
  // refusals, and not one byte changed.
  Json corruption_case(std::string_view location) {
    const fs::path root = mode_folder_ / ("qualification-storage-" + std::string(location));
    // Held in a local until the function returns, so the requests below run while the inbox is
    // redirected to root.
    const managed::ManagedDeliveryInbox::RootOverride swapped = services_.delivery_inbox.override_root(root);
    const Json item = storage_inbox_item(source_);
    const Json dismissal = {{"account_id", std::string(INBOX_ACCOUNT)}};
    // Both requests must succeed on the intact inbox, because the record damaged next has to come
    // from them.
    api(INBOX_ROUTE, item);
    api(inbox_route("dismiss-queue"), dismissal);
    const fs::path index = root / "index.json";
    // The retained record's name is the SHA-256 of the run id in hex plus .json, which has to
    // agree with how the inbox names its files.
    const fs::path corrupted =
        location == "index" ? index : root / "retained-outputs" / (core::sha256_hex(STORAGE_INBOX_RUN) + ".json");
    // 0xFF and 0xFE cannot occur anywhere in well-formed UTF-8, so no reading of these two bytes
    // is valid text.
    const std::string invalid = "\xFF\xFE";
    // Without this test the write below would create a missing file, and the case would run on a
    // stray file instead of a damaged record.
    if (!bytes_of(corrupted)) throw RuntimeError(CORRUPTION_CHANGED);
    core::write_file_atomic(corrupted, invalid);
    // Taken after the damage: for "index" this is the invalid content itself, for "retained" the
    // index as the two requests left it.
    const std::optional<std::string> index_bytes = bytes_of(index);
    constexpr std::string_view INBOX_UNAVAILABLE = "managed_delivery_inbox_unavailable";
    // The same item and dismissal that passed above must now give 409, so the damage accounts for
    // the change. Four refused requests follow. STORAGE_TYPED_REFUSALS in the returned row is a
    // constant and not a tally, so adding or dropping a request means changing it too.
    api(INBOX_ROUTE, item, 409, INBOX_UNAVAILABLE);
    api(inbox_route("dismiss-queue"), dismissal, 409, INBOX_UNAVAILABLE);
    api(inbox_route("library-visibility"), {{"account_id", std::string(INBOX_ACCOUNT)}, {"hidden", true}}, 409,
        INBOX_UNAVAILABLE);
    api("/api/storage/plan", {{"categories", Json::array({"unused_images"})}, {"age_days", 0}}, 409,
        "storage_ownership_unavailable");
    // Covers the damaged file, the index and the source image, so a service that repaired, reset
    // or deleted one of them while refusing is caught.
    if (bytes_of(corrupted) != invalid || !index_bytes || bytes_of(index) != index_bytes ||
        bytes_of(source_path_) != source_bytes_) {
      throw RuntimeError(CORRUPTION_CHANGED);
    }
    return Json{
        {"location", std::string(location)}, {"typed_refusals", STORAGE_TYPED_REFUSALS}, {"bytes_preserved", true}};
  }

  // post_ and services_ refer to the caller's objects, which must outlive this one.
  // check_storage_preservation meets this by calling run on a temporary within one expression.
  const PagePost& post_;
  const StorageCheckServices& services_;
  fs::path mode_folder_;
  CheckClock::time_point deadline_;
  fs::path source_path_;
  std::string source_bytes_;
  Json source_;
  Json first_workflow_;
  Json second_workflow_;
  fs::path first_;
  fs::path second_;
  std::string first_bytes_;
  Json first_descriptor_;
};

}  // namespace

std::string storage_request_script() {
  // The text is a function body, not a whole script: it uses await, return and the names path and
  // body, which the caller must supply through an async function. It calls readBounded without
  // defining it, so the reader script is joined in front. Errors are caught, so the abort after 5
  // seconds, a redirect or invalid UTF-8 ends as {ok: false} without a status.
  return std::string(bounded_body_reader_script()) + R"JS(
const controller = new AbortController();
const timer = setTimeout(() => controller.abort(), 5000);
try {
  const response = await fetch(path, {method: 'POST', credentials: 'same-origin', cache: 'no-store',
    redirect: 'error', signal: controller.signal, headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body)});
  if (new URL(response.url).origin !== window.location.origin || !response.body) return {ok: false};
  // A declared length within the bound is read in one step; anything else
  // (no length, or one past the bound) through the bounded reader.
  const declared = Number(response.headers.get('content-length'));
  const whole = Number.isSafeInteger(declared) && declared >= 0 && declared <= 262144;
  const bytes = whole ? new Uint8Array(await response.arrayBuffer()) : await readBounded(response, 262144);
  if (bytes.byteLength > 262144) return {ok: false};
  const value = JSON.parse(new TextDecoder('utf-8', {fatal: true}).decode(bytes));
  return {ok: true, status: response.status, value};
} catch (error) {
  return {ok: false};
} finally {
  clearTimeout(timer);
}
)JS";
}

PagePost page_post_through(AsyncPageEvaluation evaluate) {
  return
      [evaluate = std::move(evaluate)](std::string_view path, const core::Json& body, CheckClock::time_point deadline) {
        core::Json arguments = core::Json::object();
        arguments["path"] = std::string(path);
        arguments["body"] = body;
        const std::vector<core::Json> values = evaluate(storage_request_script(), arguments, deadline);
        const core::Json* status = values.size() == 1 ? core::find_member(values[0], "status") : nullptr;
        const core::Json* value = values.size() == 1 ? core::find_member(values[0], "value") : nullptr;
        if (values.size() != 1 || core::boolean_member(values[0], "ok") != true || status == nullptr ||
            !status->is_number_integer() || value == nullptr) {
          throw RuntimeError("Storage acceptance page request did not complete");
        }
        return PageAnswer{static_cast<int>(status->get<std::int64_t>()), *value};
      };
}

std::string storage_filler_text() {
  constexpr std::size_t FILLER_BYTES = 90'000;
  // The C++ standard fixes the sequence of std::mt19937_64, so seed 13 gives the same text on each
  // call and platform. embedded_workflows relies on this when it generates the text again to
  // compare it.
  std::mt19937_64 generator(13);
  std::string bytes;
  bytes.reserve(FILLER_BYTES);
  while (bytes.size() < FILLER_BYTES) {
    std::uint64_t draw = generator();
    // Takes the eight bytes of a draw lowest first by shifting, so the machine's byte order has no
    // effect. 90,000 bytes use 11,250 draws; the size test matters once the count is not a
    // multiple of eight.
    for (int index = 0; index < 8 && bytes.size() < FILLER_BYTES; ++index, draw >>= 8) {
      bytes.push_back(static_cast<char>(draw & 0xFF));
    }
  }
  // Two hex digits per byte give 180,000 characters.
  return core::to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

core::Json storage_filler_workflow(std::string_view name) {
  core::Json node = core::Json::object();
  // This id must match node_id in storage_export_request and EXPORT_NODE in the removal request,
  // since they name the same node.
  node["id"] = "qualification-export";
  node["type"] = "prompt";
  node["params"] = {{"text", storage_filler_text()}};
  core::Json workflow = core::Json::object();
  workflow["schema_version"] = 1;
  workflow["id"] = "qualification-storage";
  workflow["name"] = std::string(name);
  workflow["nodes"] = core::Json::array({std::move(node)});
  workflow["edges"] = core::Json::array();
  workflow["settings"] = core::Json::object();
  return workflow;
}

core::Json storage_export_request(const core::Json& source, const core::Json& workflow, bool overwrite) {
  core::Json params = {{"format", "jpg"},
                       {"quality", 97},
                       {"node_id", "qualification-export"},
                       {"filename_pattern", "qualification-storage"}};
  if (overwrite) params["on_existing"] = "overwrite";
  return {{"result", source}, {"workflow", workflow}, {"params", std::move(params)}};
}

core::Json storage_inbox_item(const core::Json& source) {
  // The account must equal INBOX_ACCOUNT, which the dismissal and visibility requests send for the
  // same run id.
  return {{"account_id", "packaged-fixture"},
          {"run_id", STORAGE_INBOX_RUN},
          {"workflow_id", "qualification-storage"},
          {"node_id", "qualification-export"},
          {"operation_id", "synthetic"},
          {"settled_credits", "7"},
          {"entries", core::Json::array({{{"result", source}}})}};
}

void check_storage_profile(const std::filesystem::path& mode_folder, std::string_view mode,
                           std::string_view combined_phase, const std::filesystem::path& data_folder,
                           CheckClock::time_point deadline) {
  std::error_code mode_error;
  std::error_code data_error;
  // canonical resolves links and fails for a missing folder, so the names and parents compared
  // below are those of the real folders.
  const std::filesystem::path resolved = std::filesystem::canonical(mode_folder, mode_error);
  const std::filesystem::path data = std::filesystem::canonical(data_folder, data_error);
  // The data folder must sit directly in the mode folder, as in ui-connected/Tessary Data. An
  // expired deadline is refused here too, before StorageAcceptance writes a file.
  if (mode_error || data_error || resolved.filename() != "ui-connected" || mode != "ui-connected" ||
      !combined_phase.empty() || data != resolved / "Tessary Data" || CheckClock::now() >= deadline) {
    throw RuntimeError("Storage acceptance requires the isolated connected profile and original deadline");
  }
}

std::filesystem::path accepted_export_path(const core::Json& answer, const std::filesystem::path& mode_folder) {
  constexpr const char* ESCAPED = "Storage acceptance export escaped its synthetic output";
  const std::string* text = core::text_member(answer, "path");
  if (text == nullptr || text->empty()) throw RuntimeError(ESCAPED);
  const std::filesystem::path path(*text);
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  // The path itself is tested before it is resolved, because canonical would follow a link and
  // hide it.
  if (error || std::filesystem::is_symlink(status) || !std::filesystem::is_regular_file(status) ||
      path.extension() != ".png") {
    throw RuntimeError(ESCAPED);
  }
  std::error_code exports_error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  const std::filesystem::path exports = std::filesystem::canonical(mode_folder / "Exports", exports_error);
  const std::filesystem::path relative = resolved.lexically_relative(exports);
  // With exports at /m/Exports, /m/Exports/a.png gives a.png and passes, while /m/other/a.png
  // gives ../other/a.png and is refused. The error from canonical is tested first, since file_size
  // reuses the same variable.
  if (error || exports_error || relative.empty() || *relative.begin() == ".." ||
      std::filesystem::file_size(resolved, error) > MAX_STORAGE_REPORT_BYTES || error) {
    throw RuntimeError(ESCAPED);
  }
  return path;
}

PagePost page_post_of(ProbeWindow& window) {
  // The window is captured by reference and must outlive the returned function.
  return [&window](std::string_view path, const core::Json& body, CheckClock::time_point deadline) {
    // The path and body reach the page as JSON literals, never as code.
    const std::string script = "(async (path, body) => {" + storage_request_script() + "})(" +
                               core::to_compact_json(Json(std::string(path)), core::JsonEscaping::ascii) + ", " +
                               core::to_compact_json(body, core::JsonEscaping::ascii) + ")";
    const Json answer = page_js(window, script, deadline);
    const Json* status = core::find_member(answer, "status");
    const Json* value = core::find_member(answer, "value");
    if (status == nullptr || !status->is_number_integer() || value == nullptr) {
      throw RuntimeError("Storage acceptance page request did not complete");
    }
    return PageAnswer{static_cast<int>(status->get<std::int64_t>()), *value};
  };
}

StorageCheckServices storage_check_services_of(server::AppState& state) {
  if (!state.paths || !state.config_store || !state.export_provenance || !state.managed_delivery_inbox) {
    throw RuntimeError("Kiv's stores are not ready for the storage acceptance.");
  }
  return StorageCheckServices{.paths = *state.paths,
                              .config_store = state.config_store,
                              .export_provenance = state.export_provenance,
                              .delivery_inbox = *state.managed_delivery_inbox,
                              .frozen = storage::is_packaged_app()};
}

Json check_storage_preservation(const PagePost& post, const StorageCheckServices& services,
                                const QualificationRecord& record, CheckClock::time_point deadline) {
  // The profile is checked before the acceptance object exists, so a wrong folder is refused
  // before a step has written to it.
  check_storage_profile(record.root, record.mode, record.combined_phase.value_or(std::string()), services.paths.root,
                        deadline);
  return StorageAcceptance(post, services, fs::canonical(record.root), deadline).run();
}

bool is_storage_acceptance_route(std::string_view path) noexcept {
  for (const std::string_view route : STORAGE_ROUTES) {
    if (path == route) return true;
  }
  return false;
}

core::Json storage_api(const PagePost& post, std::string_view path, const core::Json& body,
                       CheckClock::time_point deadline, int expected_status,
                       std::optional<std::string_view> expected_code) {
  // Nothing is sent for an unlisted route or after the deadline. The clock is read again once the
  // answer is in, so a late answer is refused even if it is right.
  if (!is_storage_acceptance_route(path) || CheckClock::now() >= deadline) {
    throw RuntimeError("Storage acceptance refused route or expired original deadline");
  }
  PageAnswer answer = post(path, body, deadline);
  if (CheckClock::now() >= deadline) throw RuntimeError("Storage acceptance exceeded its original deadline");
  // The code is looked at only when the status matches and a code was asked for. Where 409 is
  // expected, a 409 with another code fails just as a 200 does, so an unrelated refusal does not
  // count.
  bool expected = answer.status == expected_status;
  if (expected && expected_code) {
    const std::string* code = core::text_member(answer.value, "code");
    expected = code != nullptr && *code == *expected_code;
  }
  if (!expected) throw RuntimeError("Storage acceptance API status or category differs");
  return std::move(answer.value);
}

core::Json validate_storage_preservation_report(const std::filesystem::path& receipt) {
  // Read without following a final link; a link, a folder or a FIFO gives
  // nothing, and a file past the bound is not kept.
  std::optional<core::RegularFile> file;
  try {
    file = core::read_regular_file(receipt, MAX_STORAGE_REPORT_BYTES);
  } catch (const OSError&) {
    file.reset();
  }
  if (!file || file->too_large || file->bytes.empty()) {
    throw RuntimeError("Storage acceptance report is unavailable or unbounded");
  }
  core::Json parsed;
  try {
    parsed = core::parse_json(file->bytes);
  } catch (const ValueError&) {
    // A parse failure becomes null, so broken JSON and a valid non-object such as [] share one
    // message.
    parsed = nullptr;
  }
  if (!parsed.is_object()) throw RuntimeError("Frozen storage acceptance report must be an object");
  if (!predicates_hold(parsed)) throw RuntimeError("Frozen storage acceptance predicates are missing or refused");
  // The member can be read without a test, because predicates_hold has shown that it is present as
  // an object.
  if (!both_corruptions_refused(parsed.at("storage_acceptance"))) {
    throw RuntimeError("Frozen storage acceptance lacks both typed corruption cases");
  }
  core::Json result = core::Json::object();
  result["ok"] = true;
  // Hashed from the bytes that were parsed, so the digest belongs to the receipt that was judged
  // even if the file changes later.
  result["report_sha256"] = core::sha256_hex(file->bytes);
  // One count for each damaged place: with four refusals each, this is 8.
  result["typed_refusals"] = 2 * STORAGE_TYPED_REFUSALS;
  return result;
}

}  // namespace tessary::qualification
