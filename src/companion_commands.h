// The account's command queue for this daemon: polled at a fixed pace, each
// command run inside the daemon and its result reported back.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "platform/json.h"

namespace quillfen::companion_commands {

// One command the account relays; `params` is null when absent.
struct RemoteCommand {
  std::string id;
  std::string kind;
  nlohmann::json params;
};

struct CommandsReply {
  std::vector<RemoteCommand> commands;
};

// "done" or "failed", with the command's result value.
struct Dispatched {
  std::string status;
  nlohmann::json result;
};

// Runs one command; every failure becomes a "failed" result.
Dispatched dispatch_command(const AppState& state, const RemoteCommand& command);

// The pause between polls: ZADODIZEV_COMMAND_POLL_INTERVAL seconds when it is
// a positive decimal (one optional "+"), else 30 s.
std::chrono::seconds poll_interval();
// The same rule over the variable's value (nullopt when unset).
std::chrono::seconds poll_interval_from(const std::optional<std::string>& value);

// One tick: poll, then run and report each command in reply order. Throws the
// poll's failure; report failures are logged and do not stop the tick.
// `refused` carries the "refusal already warned" flag between ticks.
void poll_once(const AppState& state, bool& refused);

// The task: polls at once, then `pause()` after every tick, until `stop`.
// Without `pause`, poll_interval() is read at every pause.
void run_command_poller(AppState state, std::stop_token stop,
                        std::function<std::chrono::milliseconds()> pause = {});

}  // namespace quillfen::companion_commands

namespace quillfen::json {

template <>
struct Shape<companion_commands::RemoteCommand> {
  using T = companion_commands::RemoteCommand;
  static constexpr std::string_view name = "RemoteCommand";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{required("id", &T::id), required("kind", &T::kind), defaulted("params", &T::params)};
};

template <>
struct Shape<companion_commands::CommandsReply> {
  using T = companion_commands::CommandsReply;
  static constexpr std::string_view name = "CommandsReply";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{defaulted("commands", &T::commands)};
};

}  // namespace quillfen::json
