/*
 * Runs a statement on a test's connection and copies its result into plain values, so that nothing
 * returned depends on the statement afterwards.
 */
#include "support/temp_spool.h"

namespace quillfen::test {

std::optional<std::int64_t> query_int(sqlite::Connection& db, std::string_view sql) { return db.query_int64(sql); }

std::optional<std::string> query_text(sqlite::Connection& db, std::string_view sql) {
  sqlite::Statement s = db.prepare(sql);
  if (!s.step()) return std::nullopt;
  return s.column_optional_text(0);
}

std::vector<std::string> query_rows(sqlite::Connection& db, std::string_view sql) {
  sqlite::Statement s = db.prepare(sql);
  std::vector<std::string> rows;
  while (s.step()) {
    std::string row;
    for (int i = 0; i < s.column_count(); ++i) {
      // The separator precedes every column but the first: 1, NULL and 'a' give 1|NULL|a.
      if (i) row += '|';
      row += s.is_null(i) ? std::string("NULL") : s.column_text(i);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quillfen::test
