// The phone's remote-control command contract, compiled into the build, and
// the `commands` listing of it.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace quillfen::catalog {

// One command of the contract (and one listing row).
struct CommandSpec {
  std::string id;
  std::string method;
  std::string path;
  std::vector<std::string> params;
  std::string scope;
  std::string kind;
  bool operator==(const CommandSpec&) const = default;
};

struct Catalog {
  std::vector<CommandSpec> commands;
};

// The build's catalogue, parsed on first use and shared read-only after.
// A contract that does not parse ends the process: the build is broken.
const Catalog& command_catalog();

// The first command whose id equals `id` byte for byte.
const CommandSpec* find_command(std::string_view id);

// Parameter names of a model operation's parameter text: pieces between "|"
// and ",", trimmed, trailing "?" removed, kept when non-empty and free of
// blanks and "+".
std::vector<std::string> op_param_names(std::string_view params);

// The listing row of a model operation.
CommandSpec op_spec_row(std::string_view op, std::string_view params, bool mutates);

// The rows `commands` lists for a filter, catalogue first, then operations.
std::vector<CommandSpec> listing_rows(const std::optional<std::string>& filter);

// The listing as text (header and fixed-width rows) or as one JSON line.
std::string render_commands(const std::vector<CommandSpec>& rows, bool json);

// The `commands` subcommand: the listing on standard output.
void print_commands(const std::optional<std::string>& filter, bool json);

}  // namespace quillfen::catalog

namespace quillfen::json {

template <>
struct Shape<catalog::CommandSpec> {
  using T = catalog::CommandSpec;
  static constexpr std::string_view name = "CommandSpec";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),       json::required("method", &T::method),
      json::required("path", &T::path),   json::defaulted("params", &T::params),
      json::required("scope", &T::scope), json::defaulted("kind", &T::kind)};
};

template <>
struct Shape<catalog::Catalog> {
  using T = catalog::Catalog;
  static constexpr std::string_view name = "Catalog";
  static constexpr auto fields = std::tuple{json::required("commands", &T::commands)};
};

}  // namespace quillfen::json
