// The replies of the account's pairing and heartbeat routes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"
#include "remote_config.h"

namespace quillfen::heartbeat {

// The answer to POST /v1/companions/heartbeat.
struct HeartbeatReply {
  std::optional<std::string> user_id;        // null counts as absent
  std::optional<std::string> account_email;  // null counts as absent
  RemoteConfig config;                       // every section absent by default
  std::int64_t config_revision = 0;
};

// The answer to POST /v1/companions/pair.
struct PairResponse {
  std::string companion_id;
  std::optional<std::string> user_id;
  std::optional<std::string> account_email;
  std::string token;
};

// Strict reads: a repeated key, a wrong type or anything after the object
// throws json::ReadError; unknown keys are skipped.
HeartbeatReply read_heartbeat_reply(std::string_view text);
PairResponse read_pair_response(std::string_view text);

}  // namespace quillfen::heartbeat

namespace quillfen::json {

template <>
struct Shape<heartbeat::HeartbeatReply> {
  using T = heartbeat::HeartbeatReply;
  static constexpr std::string_view name = "HeartbeatReply";
  static constexpr bool object_only = true;
  static constexpr bool all_default = true;
  static constexpr auto fields = std::tuple{
      json::optional("userId", &T::user_id), json::optional("accountEmail", &T::account_email),
      json::defaulted("config", &T::config), json::defaulted("configRevision", &T::config_revision)};
};

template <>
struct Shape<heartbeat::PairResponse> {
  using T = heartbeat::PairResponse;
  static constexpr std::string_view name = "PairResponse";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{json::required("companionId", &T::companion_id), json::optional("userId", &T::user_id),
                 json::optional("accountEmail", &T::account_email), json::required("token", &T::token)};
};

}  // namespace quillfen::json
