// The `quillfen` command line: the parsed record, the parser and the device
// targets of `run` and its shorthands.
//
// The parser is our own small table-driven one. Each command is a table of
// arguments (positionals and long options with value names, defaults, short
// and long help, repeatable or not, global or not, conflicts) and of nested
// subcommands; parsing walks the words once, left to right, and either fills
// `Cli` or yields the text to print and the exit status (help and version:
// stdout, 0; any usage error: stderr, 2). Nothing is run or touched while
// parsing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// resolve_targets' template body returns an optional value, which needs the full type.
#include <nlohmann/json.hpp>

namespace quillfen::cli {

// The device-target options of `run` and its shorthands.
struct TargetArgs {
  std::vector<std::string> devices;  // --device, repeatable, command-line order
  bool all = false;                  // --all
  std::optional<std::string> form_factor;
  std::optional<std::string> platform;
  bool operator==(const TargetArgs&) const = default;
};

// ---- One record per subcommand, in the order of the command table. ----

struct Diarize {
  std::filesystem::path file;
  std::string model = "default";
  std::optional<std::filesystem::path> reference;  // --ref
  std::optional<std::filesystem::path> cues;
  std::optional<std::int32_t> threads;
  std::optional<float> threshold;
  std::optional<float> merge;
  std::optional<float> shift;
  std::optional<std::uint64_t> speakers;
  std::optional<double> start;
  std::optional<double> duration;
  std::optional<std::filesystem::path> output;
  std::optional<std::filesystem::path> library;
  std::optional<std::string> episode_id;
  std::optional<std::filesystem::path> persons;
  std::vector<std::string> confirm;
  bool operator==(const Diarize&) const = default;
};

struct BenchStt {
  std::filesystem::path file;
  std::string engine = "auto";
  std::optional<std::string> language;
  std::string model = "default";
  std::filesystem::path output;
  bool operator==(const BenchStt&) const = default;
};

struct Version {
  bool json = false;
  bool operator==(const Version&) const = default;
};

struct Tui {
  bool operator==(const Tui&) const = default;
};

struct ModelsCommand {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Download {
    std::string id;
    bool operator==(const Download&) const = default;
  };
  struct Remove {
    std::string id;
    bool operator==(const Remove&) const = default;
  };
  struct Op {
    std::string op;
    std::vector<std::string> params;
    bool operator==(const Op&) const = default;
  };
  std::variant<List, Download, Remove, Op> value;
  bool operator==(const ModelsCommand&) const = default;
};

struct Models {
  std::optional<ModelsCommand> command;  // absent: list
  bool json = false;
  bool operator==(const Models&) const = default;
};

struct Priority {
  std::string action;
  std::optional<std::string> value;
  bool operator==(const Priority&) const = default;
};

struct ProxyCommand {
  struct Get {
    bool operator==(const Get&) const = default;
  };
  struct Set {
    std::filesystem::path file;
    bool operator==(const Set&) const = default;
  };
  std::variant<Get, Set> value;
  bool operator==(const ProxyCommand&) const = default;
};

struct Proxy {
  ProxyCommand command;
  bool operator==(const Proxy&) const = default;
};

struct ProcessingCommand {
  struct Get {
    bool operator==(const Get&) const = default;
  };
  struct Set {
    std::filesystem::path file;
    bool operator==(const Set&) const = default;
  };
  struct Key {
    std::string id;
    bool operator==(const Key&) const = default;
  };
  struct Job {
    std::int64_t id = 0;
    bool operator==(const Job&) const = default;
  };
  struct Usage {
    bool operator==(const Usage&) const = default;
  };
  std::variant<Get, Set, Key, Job, Usage> value;
  bool operator==(const ProcessingCommand&) const = default;
};

struct Processing {
  ProcessingCommand command;
  bool operator==(const Processing&) const = default;
};

struct Serve {
  bool operator==(const Serve&) const = default;
};

struct Dashboard {
  bool no_start = false;
  bool operator==(const Dashboard&) const = default;
};

struct Doctor {
  bool operator==(const Doctor&) const = default;
};

struct Add {
  std::string episode_id;
  std::string title;
  std::optional<std::string> language;
  bool operator==(const Add&) const = default;
};

struct Pair {
  std::optional<std::string> device;
  bool account = false;
  std::optional<std::string> code;
  std::string api;
  bool operator==(const Pair&) const = default;
};

struct Status {
  bool operator==(const Status&) const = default;
};

struct DashboardToken {
  bool operator==(const DashboardToken&) const = default;
};

struct DashboardSecure {
  bool operator==(const DashboardSecure&) const = default;
};

struct Devices {
  bool json = false;
  bool operator==(const Devices&) const = default;
};

struct Commands {
  std::optional<std::string> filter;
  bool json = false;
  bool operator==(const Commands&) const = default;
};

struct Run {
  std::string command_id;
  std::vector<std::string> params;  // --param, repeatable
  std::vector<std::string> query;   // --query, repeatable
  std::optional<std::string> body;
  TargetArgs target;
  bool json = false;
  bool operator==(const Run&) const = default;
};

struct Now {
  TargetArgs target;
  bool json = false;
  bool operator==(const Now&) const = default;
};

struct Play {
  std::optional<std::string> episode_id;
  TargetArgs target;
  bool json = false;
  bool operator==(const Play&) const = default;
};

struct Pause {
  TargetArgs target;
  bool json = false;
  bool operator==(const Pause&) const = default;
};

struct Skip {
  std::optional<double> seconds;
  TargetArgs target;
  bool json = false;
  bool operator==(const Skip&) const = default;
};

struct Seek {
  double seconds = 0;
  TargetArgs target;
  bool json = false;
  bool operator==(const Seek&) const = default;
};

struct Transcribe {
  std::string episode_id;
  std::string title;
  std::optional<std::string> language;
  bool operator==(const Transcribe&) const = default;
};

struct Retitle {
  std::vector<std::string> episodes;  // --episode, repeatable
  std::optional<std::string> show;
  bool all = false;
  bool apply = false;
  bool crowd = false;
  bool force = false;
  std::optional<std::filesystem::path> revert;
  std::optional<std::uint64_t> limit;
  bool operator==(const Retitle&) const = default;
};

struct Jobs {
  bool json = false;
  bool operator==(const Jobs&) const = default;
};

struct Update {
  bool install = false;
  bool rollback = false;
  bool operator==(const Update&) const = default;
};

struct UpdateHelpers {
  std::filesystem::path data_dir;
  bool operator==(const UpdateHelpers&) const = default;
};

struct UpdateWatchdog {
  std::filesystem::path data_dir;
  std::filesystem::path exe;
  bool operator==(const UpdateWatchdog&) const = default;
};

struct MigrateAppId {
  bool operator==(const MigrateAppId&) const = default;
};

struct Segments {
  std::filesystem::path primary;
  std::optional<std::filesystem::path> secondary;
  std::optional<std::filesystem::path> cues;
  std::optional<double> feed_duration;
  bool json = false;
  bool operator==(const Segments&) const = default;
};

struct Chapters {
  std::filesystem::path cues;
  std::optional<std::filesystem::path> audio;
  std::optional<std::string> show;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> out;
  bool operator==(const Chapters&) const = default;
};

using Command = std::variant<Diarize, BenchStt, Version, Tui, Models, Priority, Proxy, Processing, Serve, Dashboard,
                             Doctor, Add, Pair, Status, DashboardToken, DashboardSecure, Devices, Commands, Run, Now,
                             Play, Pause, Skip, Seek, Transcribe, Retitle, Jobs, Update, UpdateHelpers, UpdateWatchdog,
                             MigrateAppId, Segments, Chapters>;

inline constexpr std::string_view kDefaultListen = "127.0.0.1:7788";

// The parsed command line. Read-only once parsed.
struct Cli {
  bool licenses = false;
  std::optional<std::string> device;
  std::optional<std::string> backend;
  std::optional<std::string> work_dir;
  std::string listen = std::string(kDefaultListen);
  bool listen_given = false;  // --listen was typed, not defaulted
  bool require_token = false;
  std::optional<Command> command;  // absent: serve
  bool operator==(const Cli&) const = default;
};

// The subcommand's name as typed on the command line ("bench-stt").
std::string_view command_name(const Command& c);

// ---- Parsing ----

struct ParseSettings {
  // Printed first in the top-level help (then two line feeds) when not empty.
  std::string banner;
  // The default of `pair --api`: the account service's built-in base URL.
  std::string api_default;
};

// What the parser answers instead of a `Cli`: help or version text for
// stdout with status 0, or a usage error for stderr with status 2.
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` are the process arguments, the program path first.
std::variant<Cli, Exit> parse(const std::vector<std::string>& args, const ParseSettings& settings);

// The four-line version text (no line end after the last line).
std::string version_text();

// ---- Device targets ----

// The two fields of an account device the resolver reads.
struct DeviceName {
  std::string_view device_id;
  std::string_view name;
};

// Equal length, and equal bytes once "A".."Z" are mapped to "a".."z".
bool names_match(std::string_view a, std::string_view b);

// The devices whose `name` matches `name` (ASCII case only), in list order.
// `Device` is any record with `device_id` and `name` text members.
template <class Device>
std::vector<const Device*> devices_named(const std::vector<Device>& devices, std::string_view name) {
  std::vector<const Device*> out;
  for (const auto& d : devices) {
    if (names_match(d.name, name)) out.push_back(&d);
  }
  return out;
}

// The target of a device command: "all", {"formFactor": ..}, {"platform": ..}
// or {"devices": [ids]}; nullopt when no target option was given. Throws
// Error with the owner-facing message when a `--device` value matches no
// device or several. Pure: no I/O, no state.
std::optional<nlohmann::json> resolve_targets(const TargetArgs& target, std::span<const DeviceName> devices);

template <class Device>
std::optional<nlohmann::json> resolve_targets(const TargetArgs& target, const std::vector<Device>& devices) {
  std::vector<DeviceName> names;
  names.reserve(devices.size());
  for (const auto& d : devices) names.push_back({d.device_id, d.name});
  return resolve_targets(target, std::span<const DeviceName>(names));
}

// The `Run` a shorthand stands for: `now` is "status", `play` carries
// {"episodeId": ..}, `skip` {"seconds": n or 30.0}, `seek` {"position": n};
// a number is written with a fraction, a non-finite one as null.
Run as_run(const Now& c);
Run as_run(const Play& c);
Run as_run(const Pause& c);
Run as_run(const Skip& c);
Run as_run(const Seek& c);

}  // namespace quillfen::cli
