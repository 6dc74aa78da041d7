// A fresh spool in its own temporary folder, and small query helpers for
// looking at its tables from a test.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spool.h"
#include "support/temp_dir.h"

namespace quillfen::test {

class TempSpool {
 public:
  TempSpool() : path_(dir_.path() / "spool.sqlite3"), spool_(spool::open(path_)) {}
  Spool& operator*() { return spool_; }
  Spool* operator->() { return &spool_; }
  Spool& spool() { return spool_; }
  sqlite::Connection& db() { return spool_.db(); }
  const std::filesystem::path& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  Spool spool_;
};

// The first column of the first row as an integer; nullopt for no row or NULL.
std::optional<std::int64_t> query_int(sqlite::Connection& db, std::string_view sql);
// The first column of the first row as text; nullopt for no row or NULL.
std::optional<std::string> query_text(sqlite::Connection& db, std::string_view sql);
// Every row, each column rendered as text ("NULL" for NULL), joined by "|".
std::vector<std::string> query_rows(sqlite::Connection& db, std::string_view sql);

}  // namespace quillfen::test
