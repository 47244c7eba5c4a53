#include "diagnostics/internal/diagnostic_database.hpp"

namespace tessary::diagnostics {

storage::SqliteOptions diagnostic_database_options() {
  storage::SqliteOptions options;
  options.busy_timeout_ms = DIAGNOSTIC_BUSY_TIMEOUT_MS;
  options.secure_delete = true;
  options.link_message = std::string(DIAGNOSTIC_SYMLINK_MESSAGE);
  options.error_prefix = "Diagnostic storage failed: ";
  return options;
}

void refuse_diagnostic_link(const std::filesystem::path& path) {
  storage::refuse_database_link(path, DIAGNOSTIC_SYMLINK_MESSAGE);
}

void with_diagnostic_transaction(const std::filesystem::path& path, TransactionMode mode,
                                 const std::function<void(storage::SqliteConnection&)>& work) {
  storage::with_sqlite_transaction(path, diagnostic_database_options(), mode, work);
}

}  // namespace tessary::diagnostics
