#include "storage/sqlite_connection.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <sqlite3.h>

#include "core/logging.hpp"

namespace tessary::storage {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_sqlite(sqlite3* db, int code, const std::string& prefix) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteError(prefix + (text != nullptr ? text : "unknown error"));
}

}  // namespace

void refuse_database_link(const fs::path& path, std::string_view message) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) throw ValueError(std::string(message));
}

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql, const std::string* error_prefix)
    : db_(db), error_prefix_(error_prefix) {
  const int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
  if (code != SQLITE_OK) raise_sqlite(db_, code, *error_prefix_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)), error_prefix_(other.error_prefix_) {}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

#define TESSARY_SQLITE_CHECK(call)                                \
  do {                                                            \
    const int code_ = (call);                                     \
    if (code_ != SQLITE_OK) raise_sqlite(db_, code_, *error_prefix_); \
  } while (false)

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  TESSARY_SQLITE_CHECK(
      sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
  TESSARY_SQLITE_CHECK(sqlite3_bind_double(statement_, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  TESSARY_SQLITE_CHECK(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  TESSARY_SQLITE_CHECK(sqlite3_bind_null(statement_, index));
  return *this;
}

#undef TESSARY_SQLITE_CHECK

SqliteStatement& SqliteStatement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

bool SqliteStatement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  raise_sqlite(db_, code, *error_prefix_);
}

void SqliteStatement::run() {
  while (step()) {
  }
}

void SqliteStatement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

bool SqliteStatement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::string SqliteStatement::text(int column) const {
  const auto* data = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  return data == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> SqliteStatement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

double SqliteStatement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::int64_t SqliteStatement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

SqliteConnection::SqliteConnection(const fs::path& path, SqliteOptions options) : options_(std::move(options)) {
  refuse_database_link(path, options_.link_message);
  // NOFOLLOW closes the gap between the check above and the open.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    const bool link = sqlite3_extended_errcode(db_) == SQLITE_CANTOPEN_SYMLINK;
    std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close(db_);
    db_ = nullptr;
    if (link) throw ValueError(options_.link_message);
    throw SqliteError(options_.error_prefix + text);
  }
  try {
    const int timeout = sqlite3_busy_timeout(db_, options_.busy_timeout_ms);
    if (timeout != SQLITE_OK) raise_sqlite(db_, timeout, options_.error_prefix);
    if (options_.secure_delete) execute("PRAGMA secure_delete = ON");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteConnection::~SqliteConnection() {
  if (db_ != nullptr && sqlite3_close(db_) != SQLITE_OK) core::log_warning("A database connection did not close");
}

void SqliteConnection::execute(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (code != SQLITE_OK) raise_sqlite(db_, code, options_.error_prefix);
}

bool SqliteConnection::has_column(std::string_view table, std::string_view column) {
  // PRAGMA arguments cannot be bound; the table function form can.
  SqliteStatement statement = prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  statement.bind(1, table).bind(2, column);
  return statement.step();
}

std::int64_t SqliteConnection::integer_of(std::string_view sql) {
  SqliteStatement statement = prepare(sql);
  return statement.step() ? statement.integer(0) : 0;
}

void with_sqlite_transaction(const fs::path& path, const SqliteOptions& options, TransactionMode mode,
                             const std::function<void(SqliteConnection&)>& work) {
  SqliteConnection connection(path, options);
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

}  // namespace tessary::storage
