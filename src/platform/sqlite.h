// A thin layer over the SQLite C API: a connection, prepared statements with
// bound values, and a per-connection cache of prepared statements.
//
// Errors come out as SqliteError carrying SQLite's own message and extended
// result code. Neither type is safe for use by two threads at once; the owner
// serialises access (the spool keeps its connection behind a mutex).
#pragma once
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillfen::sqlite {

class SqliteError : public Error {
 public:
  SqliteError(std::string message, int code) : Error(std::move(message)), code_(code) {}
  // The extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...).
  int code() const { return code_; }

 private:
  int code_;
};

// Column storage classes as SQLite reports them.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// "an integer", "a real", "text", "a blob" or "NULL", for decoding errors.
std::string_view type_name(ColumnType t);

class Connection;

// Bytes bound as a BLOB (text binds as TEXT). A zero-length blob stays a
// blob, never NULL.
struct Blob {
  std::span<const std::byte> bytes;
};

// A prepared statement. Either owned (finalized when dropped) or borrowed
// from its connection's cache (reset and unbound when dropped, so it never
// keeps a read transaction open and the next user starts clean).
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text is copied, so temporaries are fine.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, Blob value);
  template <std::integral T>
  Statement& bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Statement& bind_all(const A&... values) {
    int i = 0;
    (bind(++i, values), ...);
    return *this;
  }

  // Advances to the next row: true when one is ready, false at the end.
  bool step();
  // Steps to the end, skipping any rows; for statements run for their effect.
  void run();
  // Rewinds the statement so that it can be bound and run again; bound
  // values stay until rebound.
  void reset();

  // Columns of the current row, numbered from 0.
  int column_count() const;
  std::string_view column_name(int index) const;
  ColumnType column_type(int index) const;
  bool is_null(int index) const { return column_type(index) == ColumnType::Null; }
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  std::optional<std::int64_t> column_optional_int64(int index) const;
  // The column's bytes as a blob (text reads as its bytes, NULL as none).
  // Valid until the next step, reset or column read of this statement.
  std::span<const std::byte> column_blob(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  [[noreturn]] void fail() const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // set when borrowed from a cache
};

// SQLITE_OPEN_* flags, spelled out so callers need not include sqlite3.h.
namespace open_flags {
inline constexpr int kReadOnly = 0x00000001;
inline constexpr int kReadWrite = 0x00000002;
inline constexpr int kCreate = 0x00000004;
inline constexpr int kUri = 0x00000040;
inline constexpr int kNoMutex = 0x00008000;
}  // namespace open_flags

class Connection {
 public:
  // Opens (with kCreate, creates) the database at `path`. The error carries
  // SQLite's message only; callers name the path.
  static Connection open(const std::filesystem::path& path, int flags);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  void set_busy_timeout(int milliseconds);
  // Runs a batch of statements separated by semicolons, none with parameters.
  void exec(std::string_view sql);
  // Prepares a new statement, finalized when the Statement goes.
  Statement prepare(std::string_view sql);
  // The connection's cached statement for this exact text, prepared on first
  // use. While one borrowed copy is alive, asking again for the same text
  // prepares a fresh one, so nesting is safe.
  Statement cached(std::string_view sql);
  // Single-valued helpers for a one-row, one-column query.
  std::optional<std::int64_t> query_int64(std::string_view sql);
  // Runs f() between BEGIN IMMEDIATE and COMMIT. When f throws, the
  // transaction is rolled back (a failing rollback is dropped) and the error
  // goes on to the caller.
  template <class F>
  void immediate_transaction(F&& f) {
    in_transaction("BEGIN IMMEDIATE", std::forward<F>(f));
  }
  // The same between BEGIN DEFERRED and COMMIT: the write lock is taken at
  // the first write, so a pass that only reads never blocks other writers.
  template <class F>
  void deferred_transaction(F&& f) {
    in_transaction("BEGIN DEFERRED", std::forward<F>(f));
  }

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class F>
  void in_transaction(std::string_view begin, F&& f) {
    exec(begin);
    try {
      std::forward<F>(f)();
    } catch (...) {
      try {
        exec("ROLLBACK");
      } catch (const std::exception&) {
      }
      throw;
    }
    exec("COMMIT");
  }
  void close() noexcept;
  [[noreturn]] void fail(int rc) const;

  sqlite3* db_ = nullptr;
  // Node-based, so the in_use flags lent to borrowed statements stay put.
  std::unique_ptr<std::unordered_map<std::string, Cached, Hash, std::equal_to<>>> cache_;
};

}  // namespace quillfen::sqlite
