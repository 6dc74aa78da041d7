// Typed reads of result columns for the spool's own queries. A value of the
// wrong storage class (or a NULL where a value is required) is an Error that
// names the column, so a damaged row never reads as some other value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlite.h"

namespace quillfen::spool::columns {

std::string required_text(const sqlite::Statement& row, int column);
std::optional<std::string> optional_text(const sqlite::Statement& row, int column);
std::int64_t required_int(const sqlite::Statement& row, int column);
std::optional<std::int64_t> optional_int(const sqlite::Statement& row, int column);
// A stored integer is widened.
double required_real(const sqlite::Statement& row, int column);
std::optional<double> optional_real(const sqlite::Statement& row, int column);
// A stored integer of at least 0.
std::uint64_t required_unsigned(const sqlite::Statement& row, int column);

}  // namespace quillfen::spool::columns
