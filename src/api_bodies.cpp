#include "api_bodies.h"

#include <algorithm>
#include <charconv>

#include "platform/http_server.h"

namespace quillfen::api {

// ===========================================================================
// Records: the episode list's query

namespace {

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
    if (*field) refuse_query("duplicate field `" + key + "`");
    *field = parse_int64(key, value);
  }
  return out;
}

EpisodeListQuery read_episode_list_query(const http::Request& req) { return read_episode_list_query(req.query()); }

}  // namespace quillfen::api
