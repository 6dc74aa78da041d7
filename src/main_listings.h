// The `jobs` and `devices` listings, and the account-mode guard of the
// commands that speak to the account's devices.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "device.h"
#include "spool.h"

namespace quillfen::main {

// Throws the account-mode text unless the configuration is in account mode.
void require_account_mode(const AppState& state);

// `text` when it has at most `max` characters, else its first max − 1
// characters and "…". Characters are Unicode scalar values.
std::string truncate_chars(std::string_view text, std::size_t max);

// `text` left-aligned in `width` characters (Unicode scalar values), padded
// with spaces; a longer value is kept whole and widens its line.
std::string column(std::string_view text, std::size_t width);

// One compact JSON array of the rows, members in the records' order.
std::string jobs_to_json(const std::vector<Job>& jobs);
std::string devices_to_json(const std::vector<device::AccountDevice>& devices);

// The tables as printed: a header line, then one line per row.
std::string jobs_table(const std::vector<Job>& jobs);
std::string devices_table(const std::vector<device::AccountDevice>& devices);

// The commands: their whole output, printed by the caller.
std::string jobs_command(const AppState& state, bool json);
std::string devices_command(const AppState& state, bool json);

}  // namespace quillfen::main
