// The remote configuration: the account's choices, cached in
// remote_config.json.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "compute.h"
#include "platform/json.h"
#include "priority.h"
#include "processing.h"
#include "proxy.h"

namespace quillfen::remote_config {

// ===========================================================================
// Records: the remote configuration document and its small sections
//
// Every section is optional. Written in file form (json::write_pretty):
// "engine" to "priority" always, null for an absent section; "runPriority"
// last and only when present. The small sections also have a value form
// (json::to_value) for the local API's configuration view.

// The feed watcher's switch and pass interval.
struct WatchOverride {
  std::optional<bool> enabled;
  std::optional<std::uint64_t> interval_seconds;
  bool operator==(const WatchOverride&) const = default;
};

// A daily window of quiet hours ("HH:MM").
struct QuietHours {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> timezone;
  bool operator==(const QuietHours&) const = default;
};

// The segment kinds the account enables; always written, [] when empty.
struct SegmentsOverride {
  std::vector<std::string> enabled_kinds;
  bool operator==(const SegmentsOverride&) const = default;
};

struct RemoteConfig {
  std::optional<std::string> engine;
  std::optional<compute::Policy> compute_lanes;
  std::optional<proxy::Settings> proxy;
  std::optional<WatchOverride> watch;
  std::optional<QuietHours> quiet_hours;
  std::optional<SegmentsOverride> segments;
  std::optional<processing::Processing> processing;
  std::optional<priority::Policy> priority;
  std::optional<std::string> run_priority;  // not checked here
  bool operator==(const RemoteConfig&) const = default;
};

// remote_config.json: {"revision": ..., "config": {...}}.
struct Stored {
  std::int64_t revision = 0;
  RemoteConfig config;
  bool operator==(const Stored&) const = default;
};

}  // namespace quillfen::remote_config

namespace quillfen {
using remote_config::RemoteConfig;
}

namespace quillfen::json {

template <>
struct Shape<remote_config::WatchOverride> {
  using T = remote_config::WatchOverride;
  static constexpr std::string_view name = "WatchOverride";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::tuple{json::optional("enabled", &T::enabled), json::optional("intervalSeconds", &T::interval_seconds)};
};

template <>
struct Shape<remote_config::QuietHours> {
  using T = remote_config::QuietHours;
  static constexpr std::string_view name = "QuietHours";
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{json::optional("start", &T::start), json::optional("end", &T::end),
                                            json::optional("timezone", &T::timezone)};
};

template <>
struct Shape<remote_config::SegmentsOverride> {
  using T = remote_config::SegmentsOverride;
  static constexpr std::string_view name = "SegmentsOverride";
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{json::defaulted("enabledKinds", &T::enabled_kinds)};
};

template <>
struct Shape<remote_config::RemoteConfig> {
  using T = remote_config::RemoteConfig;
  static constexpr std::string_view name = "RemoteConfig";
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{
      json::optional("engine", &T::engine),
      json::optional("computeLanes", &T::compute_lanes),
      json::optional("proxy", &T::proxy),
      json::optional("watch", &T::watch),
      json::optional("quietHours", &T::quiet_hours),
      json::optional("segments", &T::segments),
      json::optional("processing", &T::processing),
      json::optional("priority", &T::priority),
      json::optional("runPriority", &T::run_priority, json::omit_when_unset)};
};

template <>
struct Shape<remote_config::Stored> {
  using T = remote_config::Stored;
  static constexpr std::string_view name = "Stored";
  static constexpr auto fields =
      std::tuple{json::required("revision", &T::revision), json::required("config", &T::config)};
};

}  // namespace quillfen::json
