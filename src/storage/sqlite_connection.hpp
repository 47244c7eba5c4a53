// sqlite_connection.hpp — one connection to one of the profile's small SQLite
// databases (the reports' outbox, the workflow version history).
//
// Every operation of those stores opens its own connection, runs its
// statements in one transaction and closes it again, so threads and processes
// share the file through SQLite's own locking:
// - a path that is a symbolic link is refused with the store's own message,
//   also by SQLite itself while it opens the file (SQLITE_OPEN_NOFOLLOW);
// - a busy writer is waited for at most the store's busy timeout;
// - writers begin with BEGIN IMMEDIATE (they take the write lock at once
//   instead of failing when they upgrade later); readers begin deferred.
// Values only ever reach SQL as bound parameters. The descriptors SQLite opens
// are close-on-exec, so no child process inherits the database.
//
// Failures of SQLite raise `SqliteError` (an OSError) whose message starts
// with the store's prefix. A connection and its statements belong to one
// thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tessary::storage {

TESSARY_ERROR_KIND(SqliteError, OSError);

struct SqliteOptions {
  int busy_timeout_ms = 2000;
  bool secure_delete = false;
  // ValueError raised for a database path that is a symbolic link.
  std::string link_message = "Database storage cannot be a symlink";
  // Start of every SqliteError message, followed by SQLite's own text.
  std::string error_prefix = "Database storage failed: ";
};

// How a transaction takes the database lock.
enum class TransactionMode {
  read,   // deferred: a shared lock on the first read, never the write lock
  write,  // immediate: the write lock at BEGIN
};

// One prepared statement; parameters are numbered from 1.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql, const std::string* error_prefix);
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind(int index, double value);
  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind_null(int index);
  SqliteStatement& bind_optional(int index, const std::optional<std::string>& text);

  // Runs the statement one step: true while it yields a row.
  bool step();
  // Runs it to the end.
  void run();
  // Makes it ready to run again with new parameters.
  void reset();

  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  double real(int column) const;
  std::int64_t integer(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  const std::string* error_prefix_;
};

class SqliteConnection {
 public:
  // Opens (creating when absent) the database at `path`; refuses a link.
  SqliteConnection(const std::filesystem::path& path, SqliteOptions options);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  void execute(std::string_view sql);
  SqliteStatement prepare(std::string_view sql) { return SqliteStatement(db_, sql, &options_.error_prefix); }
  // Whether `table` has a column named `column`.
  bool has_column(std::string_view table, std::string_view column);
  // The integer the query's first row holds in its first column (0 for none).
  std::int64_t integer_of(std::string_view sql);

 private:
  SqliteOptions options_;
  sqlite3* db_ = nullptr;
};

// Raises ValueError `message` when `path` itself is a symbolic link.
void refuse_database_link(const std::filesystem::path& path, std::string_view message);

// Opens a connection, runs `work` in one transaction of `mode`, commits when
// it returns and rolls back when it raises; the connection is closed on every
// path.
void with_sqlite_transaction(const std::filesystem::path& path, const SqliteOptions& options, TransactionMode mode,
                             const std::function<void(SqliteConnection&)>& work);

}  // namespace tessary::storage
