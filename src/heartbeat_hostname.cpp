// The host facts a heartbeat reports: host name, LAN addresses, port and the
// recent error lines.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "activity.h"
#include "heartbeat.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/text_utf8.h"
#include "text_unicode.h"

namespace quillfen::heartbeat {

namespace {

// A system program that hangs must not hold a heartbeat forever.
constexpr std::chrono::milliseconds kProgramLimit{5'000};

// The program's standard output, or nothing when it could not start or was
// killed for running too long; the exit status is the caller's to judge.
std::optional<process::Result> run_program(const std::string& program, std::vector<std::string> args,
                                           std::chrono::milliseconds limit) {
  try {
    process::Options opts;
    opts.program = program;
    opts.args = std::move(args);
    opts.stdin_data = "";
    opts.timeout = limit;
    process::Result r = process::run(opts);
    if (r.timed_out) return std::nullopt;
    return r;
  } catch (...) {
    return std::nullopt;
  }
}

// 0 to 255, one to three digits, no leading zero.
bool quad_part(std::string_view p, int& value) {
  if (p.empty() || p.size() > 3) return false;
  if (p.size() > 1 && p.front() == '0') return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::from_chars(p.data(), p.data() + p.size(), value);
  return value <= 255;
}

std::optional<std::array<int, 4>> dotted_quad(std::string_view text) {
  std::array<int, 4> parts{};
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = i < 3 ? text.substr(0, dot) : text;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (!quad_part(part, parts[static_cast<std::size_t>(i)])) return std::nullopt;
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_private(const std::array<int, 4>& q) {
  return q[0] == 10 || (q[0] == 172 && q[1] >= 16 && q[1] <= 31) || (q[0] == 192 && q[1] == 168);
}

}  // namespace

std::string hostname_from(const std::optional<std::string>& override_value, const std::optional<std::string>& env_value,
                          const std::optional<std::string>& program_output) {
  if (override_value && !override_value->empty()) return *override_value;
  if (env_value && !env_value->empty()) return *env_value;
  if (program_output && os::is_valid_utf8(*program_output)) {
    auto trimmed = utf8::trim(*program_output);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "unknown-host";
}

std::string hostname_with(const std::string& program, std::chrono::milliseconds limit) {
  auto override_value = os::env_var("ZADODIZEV_HOSTNAME_OVERRIDE");
  if (override_value && !override_value->empty()) return *override_value;
  auto env_value = os::env_var("HOSTNAME");
  if (env_value && !env_value->empty()) return *env_value;
  std::optional<std::string> output;
  if (auto r = run_program(program, {}, limit)) output = std::move(r->out);
  return hostname_from(std::nullopt, std::nullopt, output);
}

std::string hostname() { return hostname_with("hostname", kProgramLimit); }

std::vector<std::string> lan_addresses_in(std::string_view output) {
  std::vector<std::string> found;
  const auto words = text::split_white_space(output);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "inet") continue;
    std::string_view candidate = words[++i];
    candidate = candidate.substr(0, candidate.find('/'));
    if (candidate.size() > 15) continue;
    auto quad = dotted_quad(candidate);
    if (!quad || !is_private(*quad)) continue;
    if (std::find(found.begin(), found.end(), candidate) != found.end()) continue;
    found.emplace_back(candidate);
  }
  if (found.size() > 8) found.resize(8);
  return found;
}

std::vector<std::string> lan_addresses() {
  const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {"ip", {"-4", "-o", "addr"}}, {"ifconfig", {}}};
  for (const auto& [program, args] : programs) {
    auto r = run_program(program, args, kProgramLimit);
    if (!r || !r->success() || !os::is_valid_utf8(r->out)) continue;
    return lan_addresses_in(r->out);
  }
  return {};
}

std::optional<std::uint16_t> listen_port(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = listen.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

std::vector<std::string> recent_errors(const std::vector<Event>& newest_first, std::size_t max) {
  std::vector<std::string> lines;
  for (auto it = newest_first.rbegin(); it != newest_first.rend() && lines.size() < max; ++it) {
    if (it->kind != "deferred" && it->kind != "failed") continue;
    std::string line = fmt::format("{} {}", it->kind, it->episode_id ? *it->episode_id : "?");
    if (it->title) line += fmt::format(" \"{}\"", *it->title);
    if (it->detail) line += fmt::format(" — {}", *it->detail);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace quillfen::heartbeat
