// The audio proxy: episode audio served to the phone through a disk cache.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace quillfen::proxy {

// Whether two enclosure URLs name the same audio file: equal texts always
// do; otherwise both must be http(s) URLs whose hosts (ASCII case ignored)
// and parsed paths are equal, the first naming a file with an extension
// ("a.mp3", not "/" or a bare id). Scheme, port, user information and
// fragment are ignored, and so is the query unless both URLs have one: two
// queries must then be equal ("?id=1" names another file than "?id=2").
bool same_enclosure_url(std::string_view first, std::string_view second);

// ===========================================================================
// Records: the proxy policy (proxy-settings.json, PUT /api/proxy/settings,
// the remote configuration's `proxy` section)
//
// Unknown keys are skipped. File form json::write_pretty, compact form
// json::write.

// What the proxy prefetches.
struct Prefetch {
  bool up_next = false;
  bool playlists = false;
  bool download_rules = false;
  bool operator==(const Prefetch&) const = default;
};

// One override of the policy; which modes exist is the proxy's rule.
struct Override {
  std::string mode;
  bool operator==(const Override&) const = default;
};

struct Settings {
  bool enabled = false;
  std::uint64_t connect_timeout_ms = 0;
  std::uint64_t read_idle_timeout_ms = 15000;
  std::uint32_t retry_count = 0;
  std::uint64_t retry_backoff_ms = 0;
  std::uint64_t hold_hours = 0;
  std::uint64_t max_age_hours = 0;
  std::uint64_t disk_budget_bytes = 0;
  Prefetch prefetch;
  std::vector<std::string> prefetch_playlist_ids;
  // Keyed by what each override applies to; a key given twice keeps the
  // later value.
  std::map<std::string, Override> overrides;
  bool operator==(const Settings&) const = default;
};

}  // namespace quillfen::proxy

namespace quillfen::json {

template <>
struct Shape<proxy::Prefetch> {
  using T = proxy::Prefetch;
  static constexpr std::string_view name = "Prefetch";
  static constexpr auto fields = std::tuple{json::required("upNext", &T::up_next),
                                            json::required("playlists", &T::playlists),
                                            json::required("downloadRules", &T::download_rules)};
};

template <>
struct Shape<proxy::Override> {
  using T = proxy::Override;
  static constexpr std::string_view name = "Override";
  static constexpr auto fields = std::tuple{json::required("mode", &T::mode)};
};

template <>
struct Shape<proxy::Settings> {
  using T = proxy::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      json::required("enabled", &T::enabled),
      json::required("connectTimeoutMs", &T::connect_timeout_ms),
      json::defaulted("readIdleTimeoutMs", &T::read_idle_timeout_ms),
      json::required("retryCount", &T::retry_count),
      json::required("retryBackoffMs", &T::retry_backoff_ms),
      json::required("holdHours", &T::hold_hours),
      json::required("maxAgeHours", &T::max_age_hours),
      json::required("diskBudgetBytes", &T::disk_budget_bytes),
      json::required("prefetch", &T::prefetch),
      json::defaulted("prefetchPlaylistIds", &T::prefetch_playlist_ids),
      json::required("overrides", &T::overrides)};
};

}  // namespace quillfen::json
