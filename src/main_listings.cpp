/*
 * Turns job rows and account devices into compact JSON or fixed-width text tables. Each command
 * fetches its rows first, jobs from the spool and devices through a client for the paired account,
 * then its flag picks the writer. Table cells go through column, which pads by UTF-8 characters
 * instead of bytes. The jobs table also cuts episode ids and titles with truncate_chars
 * beforehand, so those two cells cannot push later columns out of line.
 */
#include "main_listings.h"

#include <fmt/format.h>

#include "device_cli.h"
#include "platform/error.h"
#include "platform/json.h"

namespace quillfen::main {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts once.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view state_name(JobState state) {
  switch (state) {
    case JobState::Queued: return "Queued";
    case JobState::Working: return "Working";
    case JobState::Pending: return "Pending";
    case JobState::Done: return "Done";
    case JobState::Failed: return "Failed";
  }
  return "?";
}

}  // namespace

void require_account_mode(const AppState& state) {
  if (state.config->mode != config::Mode::account) throw Error(device::account_mode_needed());
}

std::string truncate_chars(std::string_view text, std::size_t max) {
  if (char_count(text) <= max) return std::string(text);
  // Without this case max - 1 would wrap round to the largest size_t and nothing would be cut.
  if (max == 0) return "";
  std::size_t keep = max - 1, chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops on the first byte of the character that no longer fits, so no character is split:
      // "abcdef" with max 4 keeps 3 and gives "abc…".
      if (chars == keep) break;
      ++chars;
    }
  }
  return std::string(text.substr(0, i)) + "…";
}

std::string column(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string jobs_to_json(const std::vector<Job>& jobs) { return json::write(jobs); }

std::string devices_to_json(const std::vector<device::AccountDevice>& devices) { return json::write(devices); }

std::string jobs_table(const std::vector<Job>& jobs) {
  std::string out = fmt::format("{} {} {} {} {} ERROR\n", column("ID", 5), column("STATE", 10), column("PROG", 6),
                                column("EPISODE", 24), column("TITLE", 32));
  for (const auto& j : jobs) {
    // The error comes last because it is neither cut nor padded.
    out += fmt::format("{} {} {} {} {} {}\n", column(std::to_string(j.id), 5), column(state_name(j.state), 10),
                       column(fmt::format("{:.0f}%", j.progress * 100), 6),
                       column(truncate_chars(j.episode_id, 24), 24), column(truncate_chars(j.title, 32), 32),
                       j.error.value_or(""));
  }
  return out;
}

std::string devices_table(const std::vector<device::AccountDevice>& devices) {
  std::string out =
      fmt::format("{} {} {} DEVICE ID\n", column("NAME", 24), column("PLATFORM/FORM", 18), column("CONN", 10));
  for (const auto& d : devices) {
    std::string form = fmt::format("{}/{}", d.platform.value_or("?"), d.form_factor.value_or("?"));
    out += fmt::format("{} {} {} {}\n", column(d.name, 24), column(form, 18), column(d.connection, 10), d.device_id);
  }
  return out;
}

std::string jobs_command(const AppState& state, bool json) {
  // The lock is held for the query only, never while the rows are written.
  std::vector<Job> jobs = state.spool.with([](Spool& s) { return spool::recent_jobs(s, 100); });
  return json ? jobs_to_json(jobs) + "\n" : jobs_table(jobs);
}

std::string devices_command(const AppState& state, bool json) {
  // Checked before a client is made, so another mode fails without a request.
  require_account_mode(state);
  std::vector<device::AccountDevice> devices = device::client_for_pairing(*state.config).devices();
  return json ? devices_to_json(devices) + "\n" : devices_table(devices);
}

}  // namespace quillfen::main
