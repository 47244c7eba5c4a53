// diagnostic_database.hpp — one connection to the optional reports' database.
//
// The outbox, the notice decision and the alert-notice record share one small
// SQLite file, reached through the profile's SQLite connection
// (storage/sqlite_connection.hpp) with the reports' own settings: a busy
// writer is waited for at most 2 seconds, `secure_delete` is on so deleted
// reports are overwritten in the file, and a linked path is refused with
// "Diagnostic storage cannot be a symlink".
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "storage/sqlite_connection.hpp"

namespace tessary::diagnostics {

inline constexpr int DIAGNOSTIC_BUSY_TIMEOUT_MS = 2000;
inline constexpr std::string_view DIAGNOSTIC_SYMLINK_MESSAGE = "Diagnostic storage cannot be a symlink";

using storage::TransactionMode;
using DiagnosticStatement = storage::SqliteStatement;

// The reports' connection settings.
storage::SqliteOptions diagnostic_database_options();

using DiagnosticConnection = storage::SqliteConnection;

// Raises ValueError DIAGNOSTIC_SYMLINK_MESSAGE when `path` itself is a
// symbolic link.
void refuse_diagnostic_link(const std::filesystem::path& path);

// Opens a connection, runs `work` in one transaction of `mode`, commits when
// it returns and rolls back when it raises; the connection is closed on every
// path.
void with_diagnostic_transaction(const std::filesystem::path& path, TransactionMode mode,
                                 const std::function<void(storage::SqliteConnection&)>& work);

}  // namespace tessary::diagnostics
