// report_contract.hpp — the packaged contract of the optional error reports.
//
// An optional error report may only carry values that a closed list allows:
// phases, categories, codes, providers, operations, models, error type names,
// source paths and a few named enumerations and integer ranges. Those lists
// are shared with the web interface and the account service through one
// packaged file, "automatic_diagnostics_contract.json" in the interface data
// folder; the sanitizer, the error context and the job observation records
// read them from a `DiagnosticContract`.
//
// The contract is loaded once at start-up (`load_packaged_diagnostic_contract`)
// and installed process-wide; the application does not start without it.
// Until one is installed, `packaged_diagnostic_contract()` answers an empty
// contract, which lists nothing, so every report is refused and every error
// context is empty: reporting fails closed.
//
// A contract is immutable once built; the installed one is held through a
// shared pointer, so any thread may read it while another installs a new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::diagnostics {

// The packaged file's name inside the interface data folder.
inline constexpr std::string_view DIAGNOSTIC_CONTRACT_FILE = "automatic_diagnostics_contract.json";

// An inclusive integer range [lower, upper].
struct IntegerBounds {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  bool contains(std::int64_t value) const noexcept { return value >= lower && value <= upper; }
};

using NameSet = std::set<std::string, std::less<>>;

struct DiagnosticContract {
  NameSet phases;
  NameSet categories;
  NameSet codes;
  NameSet providers;
  NameSet operations;
  NameSet models;  // empty when the contract lists none: no model is ever kept
  NameSet error_types;
  NameSet source_paths;
  // Field name to allowed strings / integer bounds, in the contract's order.
  std::vector<std::pair<std::string, NameSet>> diagnostic_enums;
  std::vector<std::pair<std::string, IntegerBounds>> browser_numbers;
  std::vector<std::pair<std::string, NameSet>> setting_enums;
  std::vector<std::pair<std::string, IntegerBounds>> setting_numbers;
  struct EstimateContext {
    NameSet triggers;
    std::int64_t max_count = 0;
    std::int64_t max_nodes = 0;
    NameSet node_types;
  } estimate_context;
  // SHA-256 of the exact bytes the contract was read from (empty when it was
  // built from a value): the local diagnostic identity the service compares.
  std::string file_sha256;

  // The allowed strings of a `diagnostic_enums` member, or null.
  const NameSet* diagnostic_enum(std::string_view name) const noexcept;
};

// Builds a contract from its JSON document. Every member of the table must be
// present with its type (`models` and `browser_numbers` may be absent), and
// the values the system itself produces must be listed: the phases
// "execution", "local_api", "browser" and "recovery", the categories
// "validation", "provider", "unexpected" and "recovered", the codes
// "unexpected_error", "invalid_request" and "recovery_completed" and the error
// type "ExecutionShapeError". Anything else raises ValueError
// "Diagnostic report contract is invalid".
DiagnosticContract parse_diagnostic_contract(const core::Json& document);

// Reads and parses a contract file (UTF-8 JSON, at most 4 MiB); records the
// SHA-256 of its bytes. Raises the file's OSError kind when it cannot be read
// and ValueError when it is not a valid contract.
DiagnosticContract load_diagnostic_contract(const std::filesystem::path& file);

// Loads "<interface folder>/automatic_diagnostics_contract.json" and installs
// it as the packaged contract; raises as `load_diagnostic_contract`.
std::shared_ptr<const DiagnosticContract> load_packaged_diagnostic_contract(
    const std::filesystem::path& interface_folder);

// Installs (or, with null, removes) the process-wide contract.
void install_packaged_diagnostic_contract(std::shared_ptr<const DiagnosticContract> contract) noexcept;

// The installed contract, or an empty one when none is installed. Never null.
std::shared_ptr<const DiagnosticContract> packaged_diagnostic_contract() noexcept;

}  // namespace tessary::diagnostics
