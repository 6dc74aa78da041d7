// The dashboard access token, which the dashboard asks for whenever it
// listens off loopback.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillfen::main {

// The token is 32 random bytes written as 64 lower-case hex digits.
inline constexpr std::size_t kDashboardTokenBytes = 32;

// The dashboard token for `data_dir`: ZADODIZEV_DASHBOARD_TOKEN as set when
// it is Unicode and not blank (never written anywhere, settings.json not
// read), else settings.json's `dashboard_token` as stored when not blank,
// else a new token stored there with every other setting kept. A
// settings.json that cannot be read or parsed is that error and is left
// untouched; a failed save is the save's error. Blocking file work: for the
// start and for commands, not for request handlers.
std::string dashboard_token(const std::filesystem::path& data_dir);

}  // namespace quillfen::main
