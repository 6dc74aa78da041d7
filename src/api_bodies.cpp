/*
 * Reads integers from query strings and URL paths, and turns unusable input into 400 refusals. The
 * query reader picks out the keys it knows and hands their text to a strict parser that throws
 * with the key's name. The path reader is split in two: one function reports failure as an empty
 * optional, the other turns that into a refusal. A separate check tests whether a text parses as
 * JSON.
 */
#include "api_bodies.h"
#include "api/json_bodies.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/http_server.h"

namespace quillfen::api {

// ===========================================================================
// Records: the episode list's query

namespace {

// Being noreturn, it lets callers continue without an else: parse_int64 can call front() right
// after its empty test.
[[noreturn]] void refuse_query(const std::string& message) {
  throw http::Refusal(400, "Failed to deserialize query string: " + message);
}

// An optional sign and decimal digits, within the int64 range.
std::int64_t parse_int64(const std::string& key, std::string_view text) {
  if (text.empty()) refuse_query(key + ": cannot parse integer from empty string");
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Only one sign was removed, so "+-5" leaves "-5" and is refused here, as is a lone "-".
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    refuse_query(key + ": invalid digit found in string");
  // from_chars takes a leading "-" but not "+"; parse the magnitude with the
  // sign in front so that the int64 minimum still reads.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec == std::errc::result_out_of_range)
    refuse_query(key + (negative ? ": number too small to fit in target type" : ": number too large to fit in target type"));
  if (ec != std::errc() || end != signed_text.data() + signed_text.size())
    refuse_query(key + ": invalid digit found in string");
  return value;
}

}  // namespace

EpisodeListQuery read_episode_list_query(const std::vector<std::pair<std::string, std::string>>& query) {
  EpisodeListQuery out;
  for (const auto& [key, value] : query) {
    std::optional<std::int64_t>* field = key == "limit" ? &out.limit : key == "offset" ? &out.offset : nullptr;
    if (!field) continue;
    // Tested before the value is parsed, so limit=5&limit=x reports the duplicate, and
    // limit=5&limit=5 is refused too.
    if (*field) refuse_query("duplicate field `" + key + "`");
    *field = parse_int64(key, value);
  }
  return out;
}

EpisodeListQuery read_episode_list_query(const http::Request& req) { return read_episode_list_query(req.query()); }

std::optional<std::int64_t> parse_path_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  // Parses the original text, sign included. Success requires that all of it was consumed: "12x"
  // stops at the "x" and yields nothing, as does a value beyond int64.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void refuse_unless_json(std::string_view text) {
  try {
    (void)json::parse(text);
  } catch (const json::ReadError& e) {
    // Errors classed as data errors are deliberately let through; the rest become refusals.
    if (!e.is_data()) throw http::body_read_refusal(e, false);
  }
}

std::int64_t path_i64(const http::Request& req, std::string_view name) {
  if (auto v = parse_path_i64(req.capture(name))) return *v;
  throw http::Refusal(400, fmt::format("Invalid URL: the path parameter `{}` is not a decimal 64-bit integer", name));
}

}  // namespace quillfen::api
