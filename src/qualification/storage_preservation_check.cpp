#include "qualification/storage_preservation_check.hpp"

#include <array>
#include <random>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/regular_file.hpp"

namespace tessary::qualification {
namespace {

constexpr std::string_view INBOX_ROUTE = "/api/kiv-account/managed/delivery-inbox";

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
  for (const core::Json& row : *rows) {
    if (!row.is_object()) return false;
    const core::Json* location = core::find_member(row, "location");
    const core::Json* refusals = core::find_member(row, "typed_refusals");
    if (location == nullptr || refusals == nullptr || !exactly_true(row, "bytes_preserved")) return false;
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

}  // namespace

std::string storage_request_script() {
  return std::string(bounded_body_reader_script()) + R"JS(
const controller = new AbortController();
const timer = setTimeout(() => controller.abort(), 5000);
try {
  const response = await fetch(path, {method: 'POST', credentials: 'same-origin', cache: 'no-store',
    redirect: 'error', signal: controller.signal, headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body)});
  if (new URL(response.url).origin !== window.location.origin || !response.body) return {ok: false};
  const bytes = await readBounded(response, 262144);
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
  std::mt19937_64 generator(13);
  std::string bytes;
  bytes.reserve(FILLER_BYTES);
  while (bytes.size() < FILLER_BYTES) {
    std::uint64_t draw = generator();
    for (int index = 0; index < 8 && bytes.size() < FILLER_BYTES; ++index, draw >>= 8) {
      bytes.push_back(static_cast<char>(draw & 0xFF));
    }
  }
  return core::to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

core::Json storage_filler_workflow(std::string_view name) {
  core::Json node = core::Json::object();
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
  const std::filesystem::path resolved = std::filesystem::canonical(mode_folder, mode_error);
  const std::filesystem::path data = std::filesystem::canonical(data_folder, data_error);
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
  if (error || std::filesystem::is_symlink(status) || !std::filesystem::is_regular_file(status) ||
      path.extension() != ".png") {
    throw RuntimeError(ESCAPED);
  }
  std::error_code exports_error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  const std::filesystem::path exports = std::filesystem::canonical(mode_folder / "Exports", exports_error);
  const std::filesystem::path relative = resolved.lexically_relative(exports);
  if (error || exports_error || relative.empty() || *relative.begin() == ".." ||
      std::filesystem::file_size(resolved, error) > MAX_STORAGE_REPORT_BYTES || error) {
    throw RuntimeError(ESCAPED);
  }
  return path;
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
  if (!is_storage_acceptance_route(path) || CheckClock::now() >= deadline) {
    throw RuntimeError("Storage acceptance refused route or expired original deadline");
  }
  PageAnswer answer = post(path, body, deadline);
  if (CheckClock::now() >= deadline) throw RuntimeError("Storage acceptance exceeded its original deadline");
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
    parsed = nullptr;
  }
  if (!parsed.is_object()) throw RuntimeError("Frozen storage acceptance report must be an object");
  if (!predicates_hold(parsed)) throw RuntimeError("Frozen storage acceptance predicates are missing or refused");
  if (!both_corruptions_refused(parsed.at("storage_acceptance"))) {
    throw RuntimeError("Frozen storage acceptance lacks both typed corruption cases");
  }
  core::Json result = core::Json::object();
  result["ok"] = true;
  result["report_sha256"] = core::sha256_hex(file->bytes);
  result["typed_refusals"] = 2 * STORAGE_TYPED_REFUSALS;
  return result;
}

}  // namespace tessary::qualification
