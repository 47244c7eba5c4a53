/*
 * Decides which of three service features a report depends on, by matching exact text in the
 * report against word lists. Some of the words are compiled in here; the rest are gathered from
 * the operation-binding document into a vocabulary that the caller passes to the check. Loading
 * goes from file bytes to parsed JSON to vocabulary, and a missing or malformed file raises a
 * fixed message. The check itself reads no file and keeps no state, so one vocabulary can serve
 * many reports.
 */
#include "diagnostics/report_compatibility.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"

namespace tessary::diagnostics {

namespace fs = std::filesystem;
using core::Json;

namespace {

// 16 MiB, or 16,777,216 bytes. The file read and the JSON parser both take this cap, so the two
// limits move together.
constexpr std::size_t MAX_BINDING_DOCUMENT_BYTES = 16u * 1024u * 1024u;
constexpr std::string_view INVALID_BINDINGS = "The packaged operation bindings are invalid";

// Operation identifiers that make a report need first-frame-origin support. The version suffix is
// part of the compared text: the entry fal_seedance_2_text_to_video_v4 does not cover the same
// name ending in _v5, which would need its own entry.
constexpr std::string_view ORIGIN_V1_OPERATIONS[] = {
    "fal_flux_2_dev_edit_v1",
    "fal_flux_2_dev_text_v1",
    "fal_flux_2_klein_4b_base_edit_v1",
    "fal_flux_2_klein_4b_base_text_v1",
    "fal_flux_2_klein_4b_edit_v1",
    "fal_flux_2_klein_4b_text_v1",
    "fal_flux_2_klein_9b_base_edit_v1",
    "fal_flux_2_klein_9b_base_text_v1",
    "fal_flux_2_klein_9b_edit_v1",
    "fal_flux_2_klein_9b_text_v1",
    "fal_joyai_image_edit_v1",
    "fal_minimax_h3_image_to_video_v1",
    "fal_minimax_h3_max_image_to_video_v2",
    "fal_minimax_h3_max_reference_to_video_v2",
    "fal_minimax_h3_max_text_to_video_v2",
    "fal_minimax_h3_max_turbo_image_to_video_v1",
    "fal_minimax_h3_max_turbo_text_to_video_v1",
    "fal_minimax_h3_reference_to_video_v1",
    "fal_minimax_h3_text_to_video_v1",
    "fal_minimax_image_01_text_v1",
    "fal_omnigen_2_edit_v1",
    "fal_omnigen_2_text_v1",
    "fal_seedance_2_fast_image_to_video_v4",
    "fal_seedance_2_fast_reference_to_video_v3",
    "fal_seedance_2_fast_text_to_video_v4",
    "fal_seedance_2_image_to_video_v4",
    "fal_seedance_2_reference_to_video_v3",
    "fal_seedance_2_text_to_video_v4",
};

// Models with the same effect as the operations above, for reports that name a model but no listed
// operation. A match is on the whole name, so "seedance-2" covers neither "seedance-2-mini" nor
// "seedance-2.5"; both have entries of their own.
constexpr std::string_view ORIGIN_V1_MODELS[] = {
    "anthropic/claude-sonnet-5",
    "bria_expand",
    "fal-ai/qwen-image-2/edit",
    "flux_2_pro",
    "google/gemini-2.5-flash",
    "hunyuan3d-v3.1-pro",
    "hunyuan3d-v3.1-rapid",
    "kling-o3-pro",
    "kling-o3-standard",
    "kling-v3-pro",
    "meshy-6",
    "minimax-h3",
    "minimax-h3-max",
    "minimax-h3-max-turbo",
    "openai/gpt-5",
    "recraftv2",
    "rodin-v2",
    "sam-3d",
    "seedance-1.5-pro",
    "seedance-2",
    "seedance-2-fast",
    "seedance-2-mini",
    "seedance-2.5",
    "sora-2",
    "sora-2-pro",
    "trellis-2",
    "tripo-h3.1",
    "veo-3.1",
};

// Compared letter for letter with the report's source_module and with the path of its frames. Some
// entries are bare names and others carry the web/ folder and the .mjs ending, so a new entry must
// be written just as reports spell it.
constexpr std::string_view ORIGIN_V1_SOURCE_PATHS[] = {
    "bundled_workflow_authoring",
    "default_export_directory",
    "execution_seedance_v23_settings",
    "expanded_managed_input_preparation",
    "expanded_managed_media_metadata",
    "expanded_managed_remote_media",
    "native_desktop_activation",
    "native_macos_evaluation",
    "kiv_price_projection",
    "run_group_validation",
    "web/automatic_export_notice.mjs",
    "web/browser_exception_origin.mjs",
    "web/bundled_workflow_authoring_ui.mjs",
    "web/copied_node_reference_model.mjs",
    "web/customer-credit-formula.mjs",
    "web/fal-expanded-execution-profiles.mjs",
    "web/library_workflow_name_ui.mjs",
    "web/managed-expanded-image-settings.mjs",
    "web/managed-expanded-video-settings.mjs",
    "web/managed_account_generation_runtime.mjs",
    "web/managed_expanded_image_model.mjs",
    "web/managed_expanded_video_model.mjs",
    "web/managed_node_admission.mjs",
    "web/managed_node_dependency_scope.mjs",
    "web/managed_node_run_lifecycle.mjs",
    "web/managed_node_run_owners.mjs",
    "web/managed_seedance_v23_settings_model.mjs",
    "web/managed_workflow_invocation_owners.mjs",
    "web/storage_image_ownership.mjs",
    "web/video_playback_progress.mjs",
    "web/workflow_media_references.mjs",
};

// Unlike the other lists, this one is not searched by report_needs itself: fixed_report_vocabulary
// copies it into the vocabulary. A vocabulary built without that function would miss these names.
constexpr std::string_view DICTIONARY_OPERATIONS[] = {
    "plugin.frame_capture.frame_capture",
    "plugin.gen_angle.gen_angle",
};

// Source paths that tie a report to the contract identity. A report with frames from both this
// list and the origin paths gets both needs. Watch near-identical names:
// web/managed_workflow_node_admission.mjs belongs here, web/managed_node_admission.mjs is an
// origin path.
constexpr std::string_view DICTIONARY_SOURCE_PATHS[] = {
    "byteplus_execution_profiles",
    "byteplus_provider",
    "execution_fal_batch_one",
    "execution_fal_profiles",
    "export_publication",
    "managed_delivery_queue_routes",
    "diagnostic_alert_notice",
    "diagnostic_notice_versions",
    "external_plugins/frame_capture",
    "external_plugins/gen_angle",
    "media_covers",
    "portable_media_metadata",
    "portable_references",
    "windows_creative_qualification",
    "native_service_startup",
    "local_media_processes",
    "batch_video_inputs",
    "managed_batch_preparation",
    "managed_batch_shape",
    "native_brainstorm_media",
    "native_clipboard_pixels",
    "native_copy_paste_command",
    "native_media_session",
    "web/byteplus_execution_profiles_model.mjs",
    "web/byteplus_managed_operation_model.mjs",
    "web/video_provider_catalog_model.mjs",
    "web/background_node_estimates.mjs",
    "web/browser_failure_attribution.mjs",
    "web/fal_batch_one_contracts.mjs",
    "web/fal_profile_app_settings.mjs",
    "web/managed_fal_profile_model.mjs",
    "web/managed_execution_observation.mjs",
    "web/managed_generation_admission.mjs",
    "web/managed_generation_intent.mjs",
    "web/managed_node_error_notice_ui.mjs",
    "web/managed_node_error_presentation.mjs",
    "web/managed_workflow_node_admission.mjs",
    "web/managed_confirmation_observation.mjs",
    "web/managed_run_credit_presentation.mjs",
    "web/unified_provider_param_update_model.mjs",
    "web/canvas_click_layers.mjs",
    "web/managed_delivery_queue_actions.mjs",
    "web/managed_workflow_configuration.mjs",
    "web/managed_workflow_input_readiness.mjs",
    "web/managed_workflow_run_exclusions.mjs",
    "web/node_run_portal.mjs",
    "web/queue_job_detail_ui.mjs",
    "web/queue_job_row_ui.mjs",
    "web/queue_recovery_organization.mjs",
    "web/queue_recovery_workspace_ui.mjs",
    "web/workflow_save_button.mjs",
    "web/wire_settings_ui.mjs",
    "web/asset_cover_ui.mjs",
    "web/asset_organization_model.mjs",
    "web/diagnostic_alert_notice.mjs",
    "web/diagnostic_alert_notice_ui.mjs",
    "web/frame_capture_download.mjs",
    "web/frame_capture_execution.mjs",
    "web/frame_capture_model.mjs",
    "web/frame_capture_preview.mjs",
    "web/frame_capture_ui.mjs",
    "web/gen_angle_model.mjs",
    "web/gen_angle_scene.mjs",
    "web/gen_angle_scene_math.mjs",
    "web/gen_angle_ui.mjs",
    "web/library_outputs_ui.mjs",
    "web/managed_workflow_cost_preview.mjs",
    "web/media_cover_menu_ui.mjs",
    "web/workflow_cover_model.mjs",
    "web/workflow_cover_ui.mjs",
    "web/workflow_library_entries_model.mjs",
    "web/workflow_library_list_ui.mjs",
    "web/workflow_projects_model.mjs",
    "web/workflow_projects_ui.mjs",
    "web/workflow_run_button_ui.mjs",
    "web/workflow_run_selection.mjs",
    "web/native_desktop_close.mjs",
    "web/bundled_preview_inspector_ui.mjs",
    "web/bundled_preview_settings_model.mjs",
    "web/image_aspect_retention.mjs",
    "web/inspector_guidance_ui.mjs",
    "web/reference_rows_control_ui.mjs",
    "web/right_selection_surface.mjs",
    "web/workflow_drop_overlay_ui.mjs",
    "web/adaptive_canvas_background.mjs",
    "web/generation_cost_selection_model.mjs",
    "web/generation_review_lifecycle.mjs",
    "web/graph_edit_geometry.mjs",
    "web/managed_preparation_queue.mjs",
    "web/reference_collection_inputs.mjs",
    "web/wire_grab_ui.mjs",
    "web/workflow_title_expansion.mjs",
    "web/managed_workflow_recovery_model.mjs",
    "web/managed_workflow_retirement.mjs",
    "web/asset_panel_media_events.mjs",
    "web/brainstorm_native_media_lifecycle.mjs",
    "web/brainstorm_native_media_receipt.mjs",
    "web/brainstorm_native_pixel_payload.mjs",
    "web/bundled_transparency_control.mjs",
    "web/image_source_identity.mjs",
    "web/input_preparation_model.mjs",
    "web/managed_batch_plan.mjs",
    "web/managed_workflow_parallel_plan.mjs",
    "web/managed_workflow_projection.mjs",
    "web/native_media_command.mjs",
    "web/unavailable_node_model.mjs",
    "web/unavailable_node_ui.mjs",
    "web/wire_middle_pan_ui.mjs",
    "web/managed_input_recovery.mjs",
    "web/managed_submission_binding.mjs",
    "web/managed_submission_restorer.mjs",
};

// The presence of one of these keys is enough; its value is not looked at, so even a null counts.
constexpr std::string_view CONTRACT_IDENTITY_MEMBERS[] = {
    "estimate_trigger", "estimate_uncovered_count", "estimate_uncovered_nodes",
    "resource_element", "resource_component",       "resize_observer_activity",
};

// The array's length is deduced from the reference, so a list can grow without a count to update.
// The search is linear and case-sensitive.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view text) {
  for (const auto entry : list) {
    if (entry == text) return true;
  }
  return false;
}

// Whether the report's source module or any frame's path satisfies `test`.
template <typename Test>
bool any_source_path(const Json& report, const Test& test) {
  // A matching module settles the answer at once. Otherwise the frames are still searched, so a
  // report with an unlisted module can qualify through a single frame.
  if (const auto* module = core::text_member(report, "source_module"); module && test(*module)) return true;
  const auto frames = report.find("frames");
  if (frames == report.end() || !frames->is_array()) return false;
  for (const Json& frame : *frames) {
    // A malformed frame is passed over instead of ending the search, because a later frame may
    // still match.
    if (!frame.is_object()) continue;
    if (const auto* path = core::text_member(frame, "path"); path && test(*path)) return true;
  }
  return false;
}

}  // namespace

// The span looks at an array with static storage, so it stays valid for the whole run and the
// caller owns nothing.
std::span<const std::string_view> first_frame_origin_operations() noexcept { return ORIGIN_V1_OPERATIONS; }

// dictionary_models stays empty here, so with this vocabulary alone a model name cannot raise the
// contract-identity need; operations, member names and source paths still can.
ReportVocabulary fixed_report_vocabulary() {
  ReportVocabulary vocabulary;
  for (const auto name : DICTIONARY_OPERATIONS) vocabulary.dictionary_operations.emplace(name);
  return vocabulary;
}

// Strict about the outer structure and lenient inside it: a wrong version or a missing operations
// object raises, while an operation with odd contents just adds fewer words. An operation "x" with
// the fal batch shape and bindings [{"model": "m"}, 7] adds "x" and "m" and skips the 7.
ReportVocabulary parse_operation_binding_vocabulary(const Json& document) {
  const auto invalid = [] { return ValueError(std::string(INVALID_BINDINGS)); };
  if (!document.is_object()) throw invalid();
  const auto version = document.find("schema_version");
  // Only the integer 1 passes; 1.0 and "1" are refused. The order matters, since the iterator may
  // be read only after the end test and the number only after the type test.
  if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) throw invalid();
  const auto operations = document.find("operations");
  if (operations == document.end() || !operations->is_object()) throw invalid();
  ReportVocabulary vocabulary = fixed_report_vocabulary();
  for (const auto& [id, binding] : operations->items()) {
    // Judged by the identifier alone, before the binding is looked at, so such an operation counts
    // even when its value is not an object. Its models are added only if it also has the fal batch
    // shape below.
    if (id.starts_with("byteplus_")) vocabulary.dictionary_operations.insert(id);
    if (!binding.is_object()) continue;
    const auto* shape = core::text_member(binding, "input_shape");
    if (shape == nullptr || *shape != FAL_BATCH_ONE_INPUT_SHAPE) continue;
    // Added before the bindings are examined, so an operation without a usable bindings array is
    // still known by its identifier.
    vocabulary.dictionary_operations.insert(id);
    const auto bindings = binding.find("bindings");
    if (bindings == binding.end() || !bindings->is_array()) continue;
    for (const Json& entry : *bindings) {
      if (!entry.is_object()) continue;
      if (const auto* model = core::text_member(entry, "model")) vocabulary.dictionary_models.insert(*model);
    }
  }
  return vocabulary;
}

ReportVocabulary load_operation_binding_vocabulary(const fs::path& interface_folder) {
  const fs::path file = interface_folder / OPERATION_BINDINGS_FILE;
  std::string bytes;
  try {
    bytes = core::read_file(file, core::Links::follow, MAX_BINDING_DOCUMENT_BYTES);
  } catch (const FileNotFoundError&) {
    throw FileNotFoundError("The packaged operation bindings " + std::string(OPERATION_BINDINGS_FILE) + " are missing");
  }
  Json document;
  try {
    document = core::parse_json(bytes, core::JsonLimits{.max_bytes = MAX_BINDING_DOCUMENT_BYTES});
  } catch (const ValueError&) {
    throw ValueError(std::string(INVALID_BINDINGS));
  }
  return parse_operation_binding_vocabulary(document);
}

// The three needs are judged independently and can all be set together. A report naming only the
// operation plugin.gen_angle.gen_angle, checked with a vocabulary that holds the fixed terms, gets
// contract_identity and nothing else.
ReportNeeds report_needs(const Json& report, const ReportVocabulary& vocabulary) noexcept {
  ReportNeeds needs;
  if (!report.is_object()) return needs;
  const auto* endpoint = core::text_member(report, "endpoint");
  // Reports from this endpoint need the feature even when they carry no reason. The endpoint must
  // match exactly, so "/api/run/1" does not count.
  needs.validation_reason = report.contains("validation_reason") || (endpoint && *endpoint == "/api/run");

  const auto* operation = core::text_member(report, "operation");
  const auto* model = core::text_member(report, "model");
  needs.first_frame_origin =
      report.contains("first_frame_origin") || (operation && listed(ORIGIN_V1_OPERATIONS, *operation)) ||
      (model && listed(ORIGIN_V1_MODELS, *model)) ||
      any_source_path(report, [](const std::string& path) { return listed(ORIGIN_V1_SOURCE_PATHS, path); });

  bool dictionary = false;
  for (const auto member : CONTRACT_IDENTITY_MEMBERS) dictionary = dictionary || report.contains(std::string(member));
  // Operations and models are looked up in the vocabulary, so this answer depends on the loaded
  // document, whereas the origin test above uses compiled-in lists alone.
  dictionary = dictionary || (operation && vocabulary.dictionary_operations.contains(*operation)) ||
               (model && vocabulary.dictionary_models.contains(*model)) ||
               any_source_path(report, [](const std::string& path) { return listed(DICTIONARY_SOURCE_PATHS, path); });
  needs.contract_identity = dictionary;
  return needs;
}

}  // namespace tessary::diagnostics
