/*
 * Turns the packaged JSON contract into sets of allowed names and number ranges, and holds one
 * such contract for the whole process. Loading reads the file, parses it strictly and records its
 * digest; the packaged loader installs the result only after all of that has succeeded. Readers
 * take a shared pointer to the installed contract under a mutex, so a later install does not
 * disturb them. Until something is installed they get an empty contract instead of null.
 */
#include "diagnostics/report_contract.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "storage/packaged_contracts.hpp"

namespace tessary::diagnostics {

namespace {

using core::Json;

constexpr std::size_t MAX_CONTRACT_BYTES = 4u * 1024u * 1024u;

[[noreturn]] void invalid_contract() { throw ValueError("Diagnostic report contract is invalid"); }

const Json& member(const Json& document, const char* name) {
  const Json* found = core::find_member(document, name);
  if (found == nullptr) invalid_contract();
  return *found;
}

NameSet string_set(const Json& value) {
  if (!value.is_array()) invalid_contract();
  NameSet names;
  for (const auto& entry : value) {
    if (!entry.is_string()) invalid_contract();
    names.insert(entry.get<std::string>());
  }
  return names;
}

// The library's integer test is true for signed and unsigned values alike, hence the two branches.
// 9223372036854775808 is refused because it does not fit the signed result, and 2.0 because it is
// stored as a floating-point number.
std::int64_t integer(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  invalid_contract();
}

// [5, 5] is accepted; [5, 1] and an array of three numbers are not.
IntegerBounds bounds(const Json& value) {
  if (!value.is_array() || value.size() != 2) invalid_contract();
  IntegerBounds result{integer(value[0]), integer(value[1])};
  if (result.lower > result.upper) invalid_contract();
  return result;
}

std::vector<std::pair<std::string, NameSet>> enum_table(const Json& value) {
  if (!value.is_object()) invalid_contract();
  std::vector<std::pair<std::string, NameSet>> table;
  for (const auto& [name, allowed] : value.items()) table.emplace_back(name, string_set(allowed));
  return table;
}

std::vector<std::pair<std::string, IntegerBounds>> bounds_table(const Json& value) {
  if (!value.is_object()) invalid_contract();
  std::vector<std::pair<std::string, IntegerBounds>> table;
  for (const auto& [name, range] : value.items()) table.emplace_back(name, bounds(range));
  return table;
}

void require_listed(const NameSet& names, std::initializer_list<const char*> required) {
  for (const char* name : required) {
    if (!names.contains(std::string_view(name))) invalid_contract();
  }
}

std::mutex& installed_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Access this only while holding installed_mutex, as both callers below do; the returned reference
// gives no protection of its own.
std::shared_ptr<const DiagnosticContract>& installed_contract() {
  static std::shared_ptr<const DiagnosticContract> contract;
  return contract;
}

}  // namespace

// The result points into this contract's own table, so the caller must keep the contract alive
// while using it. Null means the name is not in the table, which differs from a name listed with
// an empty set.
const NameSet* DiagnosticContract::diagnostic_enum(std::string_view name) const noexcept {
  for (const auto& [field, allowed] : diagnostic_enums) {
    if (field == name) return &allowed;
  }
  return nullptr;
}

// A broken rule throws before the return, so a half-filled contract never reaches the caller.
// file_sha256 is left to the loader, because only the loader has read the file.
DiagnosticContract parse_diagnostic_contract(const Json& document) {
  if (!document.is_object()) invalid_contract();
  DiagnosticContract contract;
  contract.phases = string_set(member(document, "phases"));
  contract.categories = string_set(member(document, "categories"));
  contract.codes = string_set(member(document, "codes"));
  contract.providers = string_set(member(document, "providers"));
  contract.operations = string_set(member(document, "operations"));
  // models and browser_numbers may be absent, which adds no entries for them; when present they
  // are checked as strictly as the other tables.
  if (document.contains("models")) contract.models = string_set(document["models"]);
  contract.error_types = string_set(member(document, "error_types"));
  contract.source_paths = string_set(member(document, "source_paths"));
  contract.diagnostic_enums = enum_table(member(document, "diagnostic_enums"));
  if (document.contains("browser_numbers")) contract.browser_numbers = bounds_table(document["browser_numbers"]);
  contract.setting_enums = enum_table(member(document, "setting_enums"));
  contract.setting_numbers = bounds_table(member(document, "setting_numbers"));

  const Json& estimate = member(document, "estimate_context");
  if (!estimate.is_object()) invalid_contract();
  contract.estimate_context.triggers = string_set(member(estimate, "triggers"));
  contract.estimate_context.max_count = integer(member(estimate, "max_count"));
  contract.estimate_context.max_nodes = integer(member(estimate, "max_nodes"));
  contract.estimate_context.node_types = string_set(member(estimate, "node_types"));
  // integer admits negative values, so these two limits need their own test; zero passes.
  if (contract.estimate_context.max_count < 0 || contract.estimate_context.max_nodes < 0) invalid_contract();

  // The system produces these values itself; a contract without them could
  // never carry its own reports.
  require_listed(contract.phases, {"execution", "local_api", "browser", "recovery"});
  require_listed(contract.categories, {"validation", "provider", "unexpected", "recovered"});
  require_listed(contract.codes, {"unexpected_error", "invalid_request", "recovery_completed"});
  require_listed(contract.error_types, {"ExecutionShapeError"});
  return contract;
}

DiagnosticContract load_diagnostic_contract(const std::filesystem::path& file) {
  const storage::ContractFile read = storage::read_contract_file(file, MAX_CONTRACT_BYTES);
  DiagnosticContract contract = parse_diagnostic_contract(read.parse());
  contract.file_sha256 = read.sha256;
  return contract;
}

std::shared_ptr<const DiagnosticContract> load_packaged_diagnostic_contract(
    const std::filesystem::path& interface_folder) {
  // If loading throws, the install below is not reached and the contract installed earlier stays
  // in force.
  auto contract = std::make_shared<const DiagnosticContract>(
      load_diagnostic_contract(interface_folder / std::string(DIAGNOSTIC_CONTRACT_FILE)));
  install_packaged_diagnostic_contract(contract);
  return contract;
}

// Passing null is allowed and returns readers to the empty contract.
void install_packaged_diagnostic_contract(std::shared_ptr<const DiagnosticContract> contract) noexcept {
  std::lock_guard lock(installed_mutex());
  installed_contract() = std::move(contract);
}

std::shared_ptr<const DiagnosticContract> packaged_diagnostic_contract() noexcept {
  static const auto empty = std::make_shared<const DiagnosticContract>();
  // The return value is copied while the lock is still held, so no install can replace the pointer
  // between the null test and the copy.
  std::lock_guard lock(installed_mutex());
  return installed_contract() ? installed_contract() : empty;
}

}  // namespace tessary::diagnostics
