// A thin hold on the SQLite C API for the history: a connection, prepared
// statements, and failures as one exception type that the history code throws
// and catches inside itself (its callers get results, never the exception).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

class SqliteError : public std::runtime_error {
 public:
  // code: an extended result code; message: SQLite's own words.
  SqliteError(int code, const std::string& message);
  int code() const { return m_code; }
  int primaryCode() const { return m_code & 0xFF; }
  // The errno of the last failed system call, when SQLite knew one.
  int systemErrno() const { return m_errno; }
  void setSystemErrno(int e) { m_errno = e; }

 private:
  int m_code;
  int m_errno = 0;
};

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3* db, std::string_view sql);  // throws SqliteError
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool valid() const { return m_stmt != nullptr; }
  // Parameters count from 1. Text is copied.
  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bindNull(int index);
  // True while a row is there; false when done. Throws on failure.
  bool step();
  // Runs to the end and resets; for statements without rows.
  void run();
  // Makes the statement ready to run again (bindings stay).
  void reset();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  bool isNull(int column) const;

 private:
  void check(int rc) const;
  sqlite3_stmt* m_stmt = nullptr;
  sqlite3* m_db = nullptr;
};

class SqliteConnection {
 public:
  SqliteConnection() = default;
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Opens (flags as sqlite3_open_v2 takes them) with extended result codes
  // and the busy timeout. Throws SqliteError; the connection is closed then.
  // Anything at the path but a regular file is refused.
  void open(const std::string& path, int flags, int busyTimeoutMs);
  // Closes; statements must have been finalised before.
  void close();
  bool isOpen() const { return m_db != nullptr; }
  sqlite3* handle() const { return m_db; }
  // Runs statements without results. Throws SqliteError.
  void exec(const char* sql);
  SqliteStatement prepare(std::string_view sql) { return SqliteStatement(m_db, sql); }
  // The number of rows the last statement changed.
  std::int64_t changes() const;

 private:
  sqlite3* m_db = nullptr;
};

// The error of the last call on db as an exception to throw.
SqliteError sqliteError(sqlite3* db, int rc);
