// Local API and dashboard: the JSON request bodies of the write routes, the
// sign-in and the setup page's pairing, and the episode list's query.
//
// Each body is read with http::json_body<T>, which refuses what does not fit
// before the route runs (415, 413, 400, 422 with plain text). Unknown keys
// are skipped; a key with a second name fills one field and errors name the
// first.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

// The Shape bodies below build and return values, so the full type is needed.
#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace quillfen::http {
class Request;
}

namespace quillfen::api {

// ===========================================================================
// Records: request bodies

// PUT /api/run-priority; the text goes through run_priority::parse_run_priority.
struct RunPriorityBody {
  std::string priority;
};

// PUT /api/processing/keys/:id. Carries a secret: its reader errors are kept
// out of logs.
struct ProviderKeyBody {
  std::string key;
};

// PUT /api/update/settings; an unset field leaves the setting unchanged.
struct UpdateSettingsPatch {
  std::optional<bool> auto_check;
  std::optional<bool> auto_install;
  std::optional<std::string> channel;
  std::optional<std::uint64_t> interval_hours;
};

// Inside ConfigPatch, the two nested patches report a fault inside them
// under their own key only ("sharing: invalid type: string ...", without
// ".toAccount"), at the end of the nested object.
struct SharingPatch {
  std::optional<bool> to_account;
  std::optional<bool> to_crowdsource;
};

struct DashboardPatch {
  std::optional<bool> require_token;
};

// PATCH /api/config.
struct ConfigPatch {
  std::optional<std::string> backend;  // also read as "engine"
  std::optional<SharingPatch> sharing;
  std::optional<DashboardPatch> dashboard;
  std::optional<std::string> work_dir;
  bool move_existing = false;
  bool dismiss_engine_migration_notice = false;
};

// POST /api/crowd/guidelines/accept.
struct AcceptGuidelines {
  std::string version;
};

// POST /api/jobs.
struct Enqueue {
  std::string episode_id;  // also read as "episodeId"
  std::optional<std::string> title;
  std::optional<std::string> language;
};

// POST /api/setup/pair on the setup server.
struct Pair {
  std::string code;
  bool local_store = false;
};

// POST /unlock. Carries a secret: its reader errors are kept out of logs.
struct UnlockBody {
  std::string token;
};

// PUT /api/speakers/persons/:id and the speaker confirm route.
struct PersonBody {
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> guid;
};

// ===========================================================================
// Records: the episode list's query

// limit and offset of GET /api/episodes, each an optional decimal int64.
struct EpisodeListQuery {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  bool operator==(const EpisodeListQuery&) const = default;
};

// Reads the decoded query pairs: other keys are ignored, a key given twice
// is refused ("duplicate field `limit`"), as is a value that is not an
// optional sign and digits within the int64 range. Refusal 400 "Failed to
// deserialize query string: ..." (http::Refusal).
EpisodeListQuery read_episode_list_query(const std::vector<std::pair<std::string, std::string>>& query);
EpisodeListQuery read_episode_list_query(const http::Request& req);

// ===========================================================================
// Path parameters

// A path capture as a decimal signed 64-bit integer (an optional "-", then
// digits), or nothing.
std::optional<std::int64_t> parse_path_i64(std::string_view text);
// The capture `name` read by parse_path_i64; refused with 400 and a plain
// text naming the parameter when it does not read.
std::int64_t path_i64(const http::Request& req, std::string_view name);

namespace detail {
// The field records behind SharingPatch and DashboardPatch. The patches
// themselves are value-mapped onto these, which is how the JSON layer keeps
// an inner failure under the outer key alone.
struct SharingPatchRecord : SharingPatch {};
struct DashboardPatchRecord : DashboardPatch {};

template <class Record, class T>
T read_without_inner_path(const nlohmann::json& v) {
  try {
    return json::from_value<Record>(v);
  } catch (const json::ReadError& e) {
    throw json::Invalid(e.message());
  }
}
}  // namespace detail

}  // namespace quillfen::api

namespace quillfen::json {

template <>
struct Shape<api::RunPriorityBody> {
  using T = api::RunPriorityBody;
  static constexpr std::string_view name = "RunPriorityBody";
  static constexpr auto fields = std::tuple{json::required("priority", &T::priority)};
};

template <>
struct Shape<api::ProviderKeyBody> {
  using T = api::ProviderKeyBody;
  static constexpr std::string_view name = "ProviderKeyBody";
  static constexpr bool carries_secret = true;  // read by http::json_body
  static constexpr auto fields = std::tuple{json::required("key", &T::key)};
};

template <>
struct Shape<api::UpdateSettingsPatch> {
  using T = api::UpdateSettingsPatch;
  static constexpr std::string_view name = "UpdateSettingsPatch";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::tuple{json::optional("autoCheck", &T::auto_check), json::optional("autoInstall", &T::auto_install),
                 json::optional("channel", &T::channel), json::optional("intervalHours", &T::interval_hours)};
};

template <>
struct Shape<api::detail::SharingPatchRecord> {
  using T = api::SharingPatch;
  static constexpr std::string_view name = "SharingPatch";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::tuple{json::optional("toAccount", &T::to_account), json::optional("toCrowdsource", &T::to_crowdsource)};
};

template <>
struct Shape<api::SharingPatch> {
  static api::SharingPatch from_value(const nlohmann::json& v) {
    return api::detail::read_without_inner_path<api::detail::SharingPatchRecord, api::SharingPatch>(v);
  }
  static nlohmann::json to_value(const api::SharingPatch& p) {
    return json::to_value(api::detail::SharingPatchRecord{p});
  }
};

template <>
struct Shape<api::detail::DashboardPatchRecord> {
  using T = api::DashboardPatch;
  static constexpr std::string_view name = "DashboardPatch";
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{json::optional("requireToken", &T::require_token)};
};

template <>
struct Shape<api::DashboardPatch> {
  static api::DashboardPatch from_value(const nlohmann::json& v) {
    return api::detail::read_without_inner_path<api::detail::DashboardPatchRecord, api::DashboardPatch>(v);
  }
  static nlohmann::json to_value(const api::DashboardPatch& p) {
    return json::to_value(api::detail::DashboardPatchRecord{p});
  }
};

template <>
struct Shape<api::ConfigPatch> {
  using T = api::ConfigPatch;
  static constexpr std::string_view name = "ConfigPatch";
  static constexpr auto fields = std::tuple{
      json::optional("backend", &T::backend, json::alias("engine")),
      json::optional("sharing", &T::sharing),
      json::optional("dashboard", &T::dashboard),
      json::optional("workDir", &T::work_dir),
      json::defaulted("moveExisting", &T::move_existing),
      json::defaulted("dismissEngineMigrationNotice", &T::dismiss_engine_migration_notice)};
};

template <>
struct Shape<api::AcceptGuidelines> {
  using T = api::AcceptGuidelines;
  static constexpr std::string_view name = "AcceptGuidelines";
  static constexpr auto fields = std::tuple{json::required("version", &T::version)};
};

template <>
struct Shape<api::Enqueue> {
  using T = api::Enqueue;
  static constexpr std::string_view name = "Enqueue";
  static constexpr auto fields =
      std::tuple{json::required("episode_id", &T::episode_id, json::alias("episodeId")),
                 json::optional("title", &T::title), json::optional("language", &T::language)};
};

template <>
struct Shape<api::Pair> {
  using T = api::Pair;
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields =
      std::tuple{json::required("code", &T::code), json::defaulted("local_store", &T::local_store)};
};

template <>
struct Shape<api::UnlockBody> {
  using T = api::UnlockBody;
  static constexpr std::string_view name = "UnlockBody";
  static constexpr bool carries_secret = true;  // read by http::json_body
  static constexpr auto fields = std::tuple{json::required("token", &T::token)};
};

template <>
struct Shape<api::PersonBody> {
  using T = api::PersonBody;
  static constexpr std::string_view name = "PersonBody";
  static constexpr auto fields = std::tuple{json::required("name", &T::name), json::optional("url", &T::url),
                                            json::optional("guid", &T::guid)};
};

}  // namespace quillfen::json
