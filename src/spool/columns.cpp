/*
 * Checks the storage class of a result column before reading it, because SQLite's own accessors
 * convert silently: the text "abc" read as an integer gives 0. A mismatch goes to one shared
 * helper that throws, so the read after a check meets an accepted class only. The optional readers
 * test for NULL first and return nullopt for it. Nothing is kept between calls, and the statement
 * must be standing on a row.
 */
#include "spool/columns.h"

#include <fmt/format.h>

#include "platform/error.h"

namespace quillfen::spool::columns {

namespace {

// Being noreturn, it lets the readers above their final read go without an else branch.
[[noreturn]] void wrong_type(const sqlite::Statement& row, int column, std::string_view wanted) {
  throw Error(fmt::format("decoding column {}: expected {}, found {}", row.column_name(column), wanted,
                          sqlite::type_name(row.column_type(column))));
}

}  // namespace

std::string required_text(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ColumnType::Text) wrong_type(row, column, "text");
  return row.column_text(column);
}

std::optional<std::string> optional_text(const sqlite::Statement& row, int column) {
  const auto t = row.column_type(column);
  if (t == sqlite::ColumnType::Null) return std::nullopt;
  if (t != sqlite::ColumnType::Text) wrong_type(row, column, "text or NULL");
  return row.column_text(column);
}

std::int64_t required_int(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ColumnType::Integer) wrong_type(row, column, "an integer");
  return row.column_int64(column);
}

std::optional<std::int64_t> optional_int(const sqlite::Statement& row, int column) {
  const auto t = row.column_type(column);
  if (t == sqlite::ColumnType::Null) return std::nullopt;
  if (t != sqlite::ColumnType::Integer) wrong_type(row, column, "an integer or NULL");
  return row.column_int64(column);
}

// A whole number may carry the Integer class, so 3 reads as 3.0; beyond 2^53 the low digits can be
// lost.
double required_real(const sqlite::Statement& row, int column) {
  const auto t = row.column_type(column);
  if (t != sqlite::ColumnType::Real && t != sqlite::ColumnType::Integer) wrong_type(row, column, "a number");
  return row.column_double(column);
}

std::optional<double> optional_real(const sqlite::Statement& row, int column) {
  const auto t = row.column_type(column);
  if (t == sqlite::ColumnType::Null) return std::nullopt;
  if (t != sqlite::ColumnType::Real && t != sqlite::ColumnType::Integer) wrong_type(row, column, "a number or NULL");
  return row.column_double(column);
}

// The sign is tested before the cast, which would turn -1 into 18446744073709551615.
std::uint64_t required_unsigned(const sqlite::Statement& row, int column) {
  const std::int64_t v = required_int(row, column);
  if (v < 0) {
    throw Error(fmt::format("decoding column {}: expected an integer of at least 0, found {}", row.column_name(column), v));
  }
  return static_cast<std::uint64_t>(v);
}

}  // namespace quillfen::spool::columns
