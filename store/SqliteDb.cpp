/*
 * Wraps the SQLite C API for the history. SqliteConnection opens one connection with extended
 * result codes and a busy timeout, and SqliteStatement prepares, binds, steps and reads columns on
 * it. Every failure is thrown as a SqliteError that carries SQLite's extended code, its message
 * and, when known, the system errno. A statement keeps the raw connection it was prepared on, so
 * the connection must outlive it.
 */
#include "store/SqliteDb.h"

#include <sqlite3.h>
#include <sys/stat.h>

SqliteError::SqliteError(int code, const std::string& message)
    : std::runtime_error(message), m_code(code) {}

SqliteError sqliteError(sqlite3* db, int rc) {
  // On a failed open there may be no connection, only the code.
  SqliteError e(db != nullptr ? sqlite3_extended_errcode(db) : rc,
                db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  // The errno is only known with a connection; otherwise it stays 0.
  if (db != nullptr) e.setSystemErrno(sqlite3_system_errno(db));
  return e;
}

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : m_db(db) {
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
  if (rc != SQLITE_OK) throw sqliteError(db, rc);
}

// A moved-from statement holds null, which sqlite3_finalize ignores.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(m_stmt); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : m_stmt(other.m_stmt), m_db(other.m_db) {
  // Only ownership of the statement moves; the connection pointer stays with both.
  other.m_stmt = nullptr;
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps a statement from finalising itself before taking itself over.
    sqlite3_finalize(m_stmt);
    m_stmt = other.m_stmt;
    m_db = other.m_db;
    other.m_stmt = nullptr;
  }
  return *this;
}

void SqliteStatement::check(int rc) const {
  if (rc != SQLITE_OK) throw sqliteError(m_db, rc);
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(m_stmt, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  check(
      sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
  check(sqlite3_bind_null(m_stmt, index));
  return *this;
}

bool SqliteStatement::step() {
  const int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement must be usable again after a failure (a busy database).
  const SqliteError e = sqliteError(m_db, rc);
  sqlite3_reset(m_stmt);
  throw e;
}

void SqliteStatement::run() {
  // Any rows are read and thrown away.
  while (step()) {
  }
  reset();
}

void SqliteStatement::reset() { sqlite3_reset(m_stmt); }

std::int64_t SqliteStatement::integer(int column) const {
  return sqlite3_column_int64(m_stmt, column);
}

std::string SqliteStatement::text(int column) const {
  const auto* p = sqlite3_column_text(m_stmt, column);
  const int n = sqlite3_column_bytes(m_stmt, column);
  // A NULL column reads as an empty string; isNull() tells the two apart.
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
                      : std::string();
}

bool SqliteStatement::isNull(int column) const {
  return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::open(const std::string& path, int flags, int busyTimeoutMs) {
  close();
  // Only a regular file: SQLite's first read of a FIFO or a device would
  // wait for a writer that never comes.
  struct stat st {};
  // A failed stat, such as for a path that does not exist yet, is left to sqlite3_open_v2 and its
  // flags.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw SqliteError(SQLITE_CANTOPEN, "it is not a regular file");
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const SqliteError e = sqliteError(db, rc);
    // sqlite3_open_v2 can hand back a handle even when it fails, and it must still be closed.
    sqlite3_close_v2(db);
    throw e;
  }
  m_db = db;
  sqlite3_extended_result_codes(m_db, 1);
  sqlite3_busy_timeout(m_db, busyTimeoutMs);
}

void SqliteConnection::close() {
  // Closing twice, or before any open, does nothing.
  if (m_db == nullptr) return;
  sqlite3_close_v2(m_db);
  m_db = nullptr;
}

void SqliteConnection::exec(const char* sql) {
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw sqliteError(m_db, rc);
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(m_db); }
