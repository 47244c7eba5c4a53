// diagnostic_database.hpp — one connection to the optional reports' database.
//
// The outbox, the notice decision and the alert-notice record share one small
// SQLite file. Every operation opens its own connection, runs its statements
// in one transaction and closes it again, so several threads (and processes)
// share the file through SQLite's own locking:
// - a path that is a symbolic link is refused ("Diagnostic storage cannot be
//   a symlink"), also by SQLite itself while it opens the file;
// - a busy writer is waited for at most 2 seconds;
// - `secure_delete` is on, so deleted reports are overwritten in the file;
// - writers begin with BEGIN IMMEDIATE (they take the write lock at once
//   instead of failing when they upgrade later); readers begin deferred and
//   never take the exclusive lock. The rollback journal lets one reader work
//   beside one writer that has not committed yet.
// Values only ever reach SQL as bound parameters.
//
// A connection and its statements belong to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tessary::diagnostics {

inline constexpr int DIAGNOSTIC_BUSY_TIMEOUT_MS = 2000;
inline constexpr std::string_view DIAGNOSTIC_SYMLINK_MESSAGE = "Diagnostic storage cannot be a symlink";

// How a transaction takes the database lock.
enum class TransactionMode {
  read,   // deferred: a shared lock on the first read, never the write lock
  write,  // immediate: the write lock at BEGIN
};

// One prepared statement; parameters are numbered from 1.
class DiagnosticStatement {
 public:
  DiagnosticStatement(sqlite3* db, std::string_view sql);
  ~DiagnosticStatement();
  DiagnosticStatement(const DiagnosticStatement&) = delete;
  DiagnosticStatement& operator=(const DiagnosticStatement&) = delete;

  DiagnosticStatement& bind(int index, std::string_view text);
  DiagnosticStatement& bind(int index, double value);
  DiagnosticStatement& bind(int index, std::int64_t value);
  DiagnosticStatement& bind_null(int index);
  DiagnosticStatement& bind_optional(int index, const std::optional<std::string>& text);

  // Runs the statement one step: true while it yields a row.
  bool step();
  // Runs it to the end.
  void run();

  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  double real(int column) const;
  std::int64_t integer(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

class DiagnosticConnection {
 public:
  // Opens (creating when absent) the database at `path`; refuses a link.
  explicit DiagnosticConnection(const std::filesystem::path& path);
  ~DiagnosticConnection();
  DiagnosticConnection(const DiagnosticConnection&) = delete;
  DiagnosticConnection& operator=(const DiagnosticConnection&) = delete;

  void execute(std::string_view sql);
  DiagnosticStatement prepare(std::string_view sql) { return DiagnosticStatement(db_, sql); }
  // Whether `table` has a column named `column`.
  bool has_column(std::string_view table, std::string_view column);

 private:
  sqlite3* db_ = nullptr;
};

// Raises ValueError DIAGNOSTIC_SYMLINK_MESSAGE when `path` itself is a
// symbolic link.
void refuse_diagnostic_link(const std::filesystem::path& path);

// Opens a connection, runs `work` in one transaction of `mode`, commits when
// it returns and rolls back when it raises; the connection is closed on every
// path.
void with_diagnostic_transaction(const std::filesystem::path& path, TransactionMode mode,
                                 const std::function<void(DiagnosticConnection&)>& work);

}  // namespace tessary::diagnostics
