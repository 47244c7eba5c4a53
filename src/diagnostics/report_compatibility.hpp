// report_compatibility.hpp — which service features a report needs before it may be sent.
//
// Some reports name things that the account service learned to accept only in
// a later version: validation reasons, first-frame origins and the terms of
// the local contract's dictionary (operations, models and source paths that
// only a service announcing the same contract identity knows). A report that
// needs such a feature waits in the outbox until the service's capability
// answer says it has it.
//
// The fixed word lists live here. The dictionary's operations and models also
// come from the packaged operation-binding document
// ("execution_operation_bindings.json" in the interface data folder): its
// operations run through one fal batch request (input shape
// "prompt_and_fal_batch_one_settings") with the models they bind, and its
// BytePlus operations (identifiers starting "byteplus_"). The document is read
// once at start-up; the application does not start without it.
//
// Pure functions over immutable values; any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/json_text.hpp"
#include "diagnostics/report_contract.hpp"

namespace tessary::diagnostics {

inline constexpr std::string_view OPERATION_BINDINGS_FILE = "execution_operation_bindings.json";
inline constexpr std::string_view FAL_BATCH_ONE_INPUT_SHAPE = "prompt_and_fal_batch_one_settings";

// The dictionary terms the operation-binding document adds.
struct ReportVocabulary {
  NameSet dictionary_operations;  // the fixed plug-in node types included
  NameSet dictionary_models;
};

// The vocabulary of a binding document: {"schema_version": 1, "operations":
// {id: {"input_shape", "bindings": [{"model"}...]}...}}. Anything else raises
// ValueError "The packaged operation bindings are invalid".
ReportVocabulary parse_operation_binding_vocabulary(const core::Json& document);
// Reads the document (UTF-8 JSON); a missing file raises FileNotFoundError
// "The packaged operation bindings execution_operation_bindings.json are
// missing".
ReportVocabulary load_operation_binding_vocabulary(const std::filesystem::path& interface_folder);
// The fixed terms only (no binding document).
ReportVocabulary fixed_report_vocabulary();

// The managed operations whose reports need first-frame-origin support; the
// packaged contract lists them, so such a report keeps its operation.
std::span<const std::string_view> first_frame_origin_operations() noexcept;

// What a report needs from the service.
struct ReportNeeds {
  bool validation_reason = false;   // the service accepts validation reasons
  bool first_frame_origin = false;  // the service accepts first-frame origins
  bool contract_identity = false;   // the service announced the local contract's identity
  bool any() const noexcept { return validation_reason || first_frame_origin || contract_identity; }
};

ReportNeeds report_needs(const core::Json& report, const ReportVocabulary& vocabulary) noexcept;

}  // namespace tessary::diagnostics
