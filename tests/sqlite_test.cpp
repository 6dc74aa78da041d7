/*
 * Checks the SQLite wrapper against an in-memory database and files in a temporary folder. Values
 * go through bind, run and reset and come back through step and the column readers. Failures are
 * examined as SqliteError, whose text, code and chain of messages should say what went wrong and
 * with which file.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "platform/sqlite.h"
#include "support/temp_dir.h"

using namespace quillfen;

TEST(Sqlite, BlobsBindAndReadBack) {
  auto db = sqlite::Connection::open(":memory:", sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)");
  // The zero bytes would cut the value short if it were handled as a C string; 0xff is not valid
  // UTF-8 anywhere.
  const std::array<std::byte, 4> bytes = {std::byte{0}, std::byte{0xff}, std::byte{0}, std::byte{7}};
  auto insert = db.prepare("INSERT INTO t (b) VALUES (?1)");
  insert.bind(1, sqlite::Blob{bytes}).run();
  // An empty blob stays a blob; an unset optional binds NULL.
  insert.reset();
  insert.bind(1, sqlite::Blob{}).run();
  // SQLite refuses to bind to a statement that has been stepped and not reset, so a reset stands
  // between runs.
  insert.reset();
  insert.bind(1, std::optional<sqlite::Blob>{}).run();

  // typeof tells the empty blob from NULL; column_blob gives an empty range for both.
  auto s = db.prepare("SELECT typeof(b), length(b), b FROM t ORDER BY id");
  std::vector<std::string> types;
  while (s.step()) {
    types.push_back(s.column_text(0));
    if (types.size() == 1) {
      const auto got = s.column_blob(2);
      EXPECT_EQ(std::vector<std::byte>(got.begin(), got.end()), std::vector<std::byte>(bytes.begin(), bytes.end()));
    } else {
      EXPECT_TRUE(s.column_blob(2).empty());
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"blob", "blob", "null"}));
}

TEST(Sqlite, AFileThatCannotBeOpenedSaysWhy) {
  test::TempDir tmp;
  test::write_file(tmp / "a-file", "x");
  std::filesystem::create_directories(tmp / "a-folder");
  const int create = sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate;
  // A path through a regular file, a missing parent, an absent file without the create flag, and a
  // folder each have their own system reason in brackets.
  struct Case {
    std::filesystem::path path;
    int flags;
    std::string message;
  } cases[] = {
      {tmp / "a-file" / "db.sqlite3", create, "unable to open database file (Not a directory)"},
      {tmp / "missing" / "db.sqlite3", create, "unable to open database file (No such file or directory)"},
      {tmp / "absent.sqlite3", sqlite::open_flags::kReadWrite,
       "unable to open database file (No such file or directory)"},
      {tmp / "a-folder", create, "unable to open database file (Is a directory)"},
  };
  for (const auto& c : cases) {
    try {
      sqlite::Connection::open(c.path, c.flags);
      ADD_FAILURE() << c.path << " opened";
    } catch (const sqlite::SqliteError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.path;
    }
  }
}

TEST(Sqlite, AFullDatabaseNamesItsFile) {
  test::TempDir dir;
  const auto path = dir / "spool.sqlite3";
  auto db = sqlite::Connection::open(path, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  db.exec("CREATE TABLE t (b BLOB)");
  // As a full disk does, SQLite refuses to grow the file past this.
  db.exec("PRAGMA max_page_count = 4");
  // At the usual page size of 4096 bytes, four pages hold 16384, so a blob of 100000 cannot fit.
  auto expect_full = [&](const std::function<void()>& write) {
    try {
      write();
      FAIL() << "the write went through";
    } catch (const sqlite::SqliteError& e) {
      // The low byte of an extended result code is the primary code.
      EXPECT_EQ(e.code() & 0xff, 13);  // SQLITE_FULL
      EXPECT_EQ(e.chain(), (std::vector<std::string>{"writing " + path.string(), "database or disk is full"}));
    }
  };
  // Through a statement and through exec: the same chain.
  expect_full([&] { db.prepare("INSERT INTO t VALUES (zeroblob(100000))").run(); });
  expect_full([&] { db.exec("INSERT INTO t VALUES (zeroblob(100000))"); });
  // Errors that are not about the file keep their own message alone.
  try {
    db.exec("SELECT nope FROM t");
    FAIL();
  } catch (const sqlite::SqliteError& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"no such column: nope"});
  }
}
