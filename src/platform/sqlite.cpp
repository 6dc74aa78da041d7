/*
 * Wraps SQLite connections and prepared statements in movable owners and turns failing result
 * codes into SqliteError with fuller messages. A Statement comes either from prepare(), which
 * gives an owned one, or from cached(), which may lend one out of the connection's map; the in_use
 * pointer tells the two apart and decides how it is released. Lent statements point into that map,
 * so they must be gone before the connection is closed or assigned over. Errors are built from the
 * connection's last error state, so this has to happen before another call on the connection
 * changes it.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace quillfen::sqlite {

namespace {
// A full disk or an I/O failure names the database file it could not
// write or read: "writing {path}" over SQLite's own message.
void name_the_file(sqlite3* db, SqliteError& e) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // is 10, SQLITE_IOERR.
  const int primary = e.code() & 0xff;
  if (!db || (primary != SQLITE_FULL && primary != SQLITE_IOERR)) return;
  const char* file = sqlite3_db_filename(db, "main");
  // An in-memory or temporary database has no file to name.
  if (!file || !*file) return;
  const bool read = e.code() == SQLITE_IOERR_READ || e.code() == SQLITE_IOERR_SHORT_READ;
  e.push_context(std::string(read ? "reading " : "writing ") + file);
}

// SQLite's message for `code`, made to say what a full disk is.
SqliteError make_error(sqlite3* db, std::string text, int code) {
  // "disk I/O error" alone does not say that the disk is full.
  if (db && code == SQLITE_IOERR_SHMSIZE) {
    text += " (the -shm file could not grow: the disk may be full)";
  } else if (db && (code & 0xff) == SQLITE_IOERR) {
    // The -shm code also has SQLITE_IOERR as its low byte, so it had to be tested before this more
    // general branch.
    if (const int err = sqlite3_system_errno(db); err != 0) text += fmt::format(" ({})", std::strerror(err));
  }
  SqliteError e(std::move(text), code);
  name_the_file(db, e);
  return e;
}

// Why `path` could not be opened, as the system says it: "unable to open
// database file" alone does not say. SQLite's own last errno misleads here
// (after a refused create it retries read-only and keeps that ENOENT), so
// the file, or the folder it would be made in, is asked directly.
std::optional<std::string> open_failure_reason(const std::filesystem::path& path, int flags) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    // Asks only for the rights the open needed, so a read-only file is no reason for a read-only
    // open to fail.
    const int wanted = (flags & SQLITE_OPEN_READWRITE) ? R_OK | W_OK : R_OK;
    if (::access(path.c_str(), wanted) != 0) return std::strerror(errno);
    return std::nullopt;
  }
  // Only a missing file that was to be created leads on to the folder. Otherwise stat's own errno,
  // such as EACCES from a folder on the way, is the answer.
  if (errno != ENOENT || !(flags & SQLITE_OPEN_CREATE)) return std::strerror(errno);
  // A bare name such as "a.db" has no parent path, and its folder is the current one.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Making a file takes both write and search permission on its folder.
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return std::nullopt;
}

// With a connection, the message and the extended code come from its last error, and rc serves
// only as a fallback for the text. Without one, as when a failed open leaves no handle, both come
// from rc.
SqliteError error_from(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return make_error(db, msg ? msg : sqlite3_errstr(rc), db ? sqlite3_extended_errcode(db) : rc);
}
}  // namespace

// ---- Statement

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), in_use_(other.in_use_) {
  other.stmt_ = nullptr;
  other.in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = other.stmt_;
    in_use_ = other.in_use_;
    other.stmt_ = nullptr;
    other.in_use_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  // A default-constructed or moved-from statement holds nothing, which also makes a second release
  // harmless.
  if (!stmt_) return;
  if (in_use_) {
    // The result is ignored because reset repeats the error of the last step, which step() has
    // already thrown. The flag is lowered last, when the statement is ready for its next borrower.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

void Statement::fail() const { throw error_from(sqlite3_db_handle(stmt_), sqlite3_errcode(sqlite3_db_handle(stmt_))); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail();
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // A zero-length text must still bind as '' rather than NULL.
  const char* data = value.data() ? value.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) fail();
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail();
  return *this;
}

Statement& Statement::bind(int index, Blob value) {
  // A null pointer would bind NULL: an empty blob still points somewhere.
  static const std::byte kEmpty{};
  const void* data = value.bytes.empty() ? &kEmpty : value.bytes.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes before it returns, so the span need not outlive
  // this call.
  if (sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail();
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Built before the reset, while the connection still holds the message and code of the failed
  // step.
  SqliteError e = error_from(sqlite3_db_handle(stmt_), rc);
  // Leave the statement usable after a failure (busy, constraint).
  sqlite3_reset(stmt_);
  throw e;
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? std::string_view(n) : std::string_view();
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its length, because this call may convert the value and
  // sqlite3_column_bytes must measure the result. Using that length also keeps any NUL inside the
  // text.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  // column_text reads NULL as an empty string, so only the type tells the two apart. It is asked
  // first because SQLite leaves the type undefined once a read has converted the value.
  if (is_null(index)) return std::nullopt;
  return column_text(index);
}

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
  // SQLite would read NULL as 0.
  if (is_null(index)) return std::nullopt;
  return column_int64(index);
}

std::span<const std::byte> Statement::column_blob(int index) const {
  const void* p = sqlite3_column_blob(stmt_, index);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty span; column_type tells them apart.
  if (!p) return {};
  return {static_cast<const std::byte*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

// ---- Connection

Connection Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error text. It is read here and
    // the handle closed afterwards.
    SqliteError e = error_from(db, rc);
    if ((e.code() & 0xff) == SQLITE_CANTOPEN) {
      if (const auto reason = open_failure_reason(path, flags)) {
        // Gives, for example, "unable to open database file (Permission denied)", with the code
        // unchanged.
        e = SqliteError(fmt::format("{} ({})", e.what(), *reason), e.code());
      }
    }
    sqlite3_close_v2(db);
    throw e;
  }
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.db_ = db;
  // The map lives on the heap so that moving the connection moves only a pointer, and lent
  // statements keep valid in_use flags. A default-constructed connection has no map, so cached()
  // needs one made by open().
  c.cache_ = std::make_unique<std::unordered_map<std::string, Cached, Hash, std::equal_to<>>>();
  return c;
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (cache_) {
    // This finalizes lent statements too, so none may still be in use.
    for (auto& [sql, c] : *cache_) sqlite3_finalize(c.stmt);
    cache_.reset();
  }
  // If owned statements are still alive, close_v2 puts off the real closing until the last of them
  // is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::fail(int rc) const { throw error_from(db_, rc); }

void Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) fail(rc);
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec wants NUL-terminated text, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message is copied because SQLite allocated it and it must be freed before the throw.
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    throw make_error(db_, std::move(m), sqlite3_extended_errcode(db_));
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; as no tail pointer is passed, text after it is
  // ignored without an error.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  // Text holding only blanks or comments compiles without an error but yields no statement.
  if (!stmt) throw SqliteError("empty statement", SQLITE_MISUSE);
  return Statement(stmt, nullptr);
}

Statement Connection::cached(std::string_view sql) {
  // The transparent hash lets a string_view be looked up without building a std::string. The match
  // is on exact text, so a different space or letter case makes a separate entry.
  auto it = cache_->find(sql);
  if (it == cache_->end()) {
    sqlite3_stmt* stmt = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long, so it spares its
    // small pool of lookaside memory.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) fail(rc);
    if (!stmt) throw SqliteError("empty statement", SQLITE_MISUSE);
    it = cache_->emplace(std::string(sql), Cached{stmt, false}).first;
  }
  // The nested statement is an owned one, so dropping it leaves the flag of the outer borrower
  // raised.
  if (it->second.in_use) return prepare(sql);
  it->second.in_use = true;
  return Statement(it->second.stmt, &it->second.in_use);
}

std::optional<std::int64_t> Connection::query_int64(std::string_view sql) {
  Statement s = prepare(sql);
  if (!s.step()) return std::nullopt;
  // No row and a NULL in the first column both give nullopt. Further rows are not read.
  return s.column_optional_int64(0);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string_view type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "an integer";
    case ColumnType::Real: return "a real";
    case ColumnType::Text: return "text";
    case ColumnType::Blob: return "a blob";
    case ColumnType::Null: return "NULL";
  }
  // Reached only by a value outside the enumerators.
  return "an unknown value";
}

}  // namespace quillfen::sqlite
