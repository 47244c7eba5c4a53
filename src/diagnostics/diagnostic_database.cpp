#include "diagnostics/internal/diagnostic_database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include <sqlite3.h>

#include "core/error.hpp"
#include "core/logging.hpp"

namespace tessary::diagnostics {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_sqlite(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw OSError(std::string("Diagnostic storage failed: ") + (text != nullptr ? text : "unknown error"));
}

void check(sqlite3* db, int code) {
  if (code != SQLITE_OK) raise_sqlite(db, code);
}

}  // namespace

void refuse_diagnostic_link(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
    throw ValueError(std::string(DIAGNOSTIC_SYMLINK_MESSAGE));
}

DiagnosticStatement::DiagnosticStatement(sqlite3* db, std::string_view sql) : db_(db) {
  check(db_, sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr));
}

DiagnosticStatement::~DiagnosticStatement() { sqlite3_finalize(statement_); }

DiagnosticStatement& DiagnosticStatement::bind(int index, std::string_view text) {
  check(db_, sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

DiagnosticStatement& DiagnosticStatement::bind(int index, double value) {
  check(db_, sqlite3_bind_double(statement_, index, value));
  return *this;
}

DiagnosticStatement& DiagnosticStatement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(statement_, index, value));
  return *this;
}

DiagnosticStatement& DiagnosticStatement::bind_null(int index) {
  check(db_, sqlite3_bind_null(statement_, index));
  return *this;
}

DiagnosticStatement& DiagnosticStatement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

bool DiagnosticStatement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  raise_sqlite(db_, code);
}

void DiagnosticStatement::run() {
  while (step()) {
  }
}

bool DiagnosticStatement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::string DiagnosticStatement::text(int column) const {
  const auto* data = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  return data == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> DiagnosticStatement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

double DiagnosticStatement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::int64_t DiagnosticStatement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

DiagnosticConnection::DiagnosticConnection(const fs::path& path) {
  refuse_diagnostic_link(path);
  // NOFOLLOW closes the gap between the check above and the open.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    const bool link = sqlite3_extended_errcode(db_) == SQLITE_CANTOPEN_SYMLINK;
    std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close(db_);
    db_ = nullptr;
    if (link) throw ValueError(std::string(DIAGNOSTIC_SYMLINK_MESSAGE));
    throw OSError("Diagnostic storage failed: " + text);
  }
  try {
    check(db_, sqlite3_busy_timeout(db_, DIAGNOSTIC_BUSY_TIMEOUT_MS));
    execute("PRAGMA secure_delete = ON");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

DiagnosticConnection::~DiagnosticConnection() {
  if (db_ != nullptr && sqlite3_close(db_) != SQLITE_OK)
    core::log_warning("A diagnostic storage connection did not close");
}

void DiagnosticConnection::execute(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (code != SQLITE_OK) raise_sqlite(db_, code);
}

bool DiagnosticConnection::has_column(std::string_view table, std::string_view column) {
  // PRAGMA arguments cannot be bound; the table function form can.
  DiagnosticStatement statement(db_, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  statement.bind(1, table).bind(2, column);
  return statement.step();
}

void with_diagnostic_transaction(const fs::path& path, TransactionMode mode,
                                 const std::function<void(DiagnosticConnection&)>& work) {
  DiagnosticConnection connection(path);
  connection.execute(mode == TransactionMode::write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  try {
    work(connection);
    connection.execute("COMMIT");
  } catch (...) {
    try {
      connection.execute("ROLLBACK");
    } catch (const std::exception&) {
      // The failed statement may have ended the transaction already.
    }
    throw;
  }
}

}  // namespace tessary::diagnostics
