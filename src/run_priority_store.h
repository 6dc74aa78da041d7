// The owner's run priority: stored in run-priority.json, read back and
// reported. A serving daemon holds it in force (run_priority_in_force.h).
//
// Nothing is cached: every load reads the file again, so a value saved by
// the command line, the local API or the heartbeat is seen by the next
// reader. Saves are not serialised across processes; the last completed
// rename decides the stored value.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json.h"
#include "run_priority.h"

namespace quillfen::run_priority {

inline constexpr std::string_view kFileName = "run-priority.json";
// The LaunchAgent property list under $HOME that carries the macOS keys.
inline constexpr std::string_view kLaunchAgentPlist = "Library/LaunchAgents/com.brellam.quillfen.tavro.plist";

// The file's text: "{\n  \"priority\": \"high\"\n}", with no line end after
// the brace.
std::string file_text(RunPriority p);

// Creates the data directory when missing and replaces run-priority.json
// through run-priority.json.tmp. Throws the I/O error with "creating {dir}"
// or "writing {path}" as context; the previous file then stays in place.
void save(const std::filesystem::path& data_dir, RunPriority p);

// The stored value; balanced when the file is missing, unreadable, not JSON,
// has no `priority`, or holds anything but "low", "balanced" or "high" in
// lower case (the file is read case-sensitively, unlike parse_run_priority).
// Other keys are ignored. Never fails, never logs.
RunPriority load(const std::filesystem::path& data_dir);

// The keys of the LaunchAgent property list for `p`, one "Key=value" line
// each: low "ProcessType=Background"; balanced "ProcessType=Standard" and
// "Nice=5"; high "ProcessType=Standard".
std::vector<std::string> plist_keys(RunPriority p);

// The effective-priority report {"nice", "processType"}.
struct Effective {
  int nice = 0;
  std::optional<std::string> process_type;
  bool operator==(const Effective&) const = default;
};

// The text between the first "<string>" after the first
// "<key>ProcessType</key>" and the next "</string>", unchanged; nullopt when
// any of the three is missing.
std::optional<std::string> process_type_in_plist(std::string_view plist);

// The ProcessType of the LaunchAgent installed under `home`; nullopt without
// a home folder, without a readable property list, or without the key.
std::optional<std::string> installed_process_type(const std::optional<std::string>& home);

// `nice` is the nice value in force, read back from the calling thread (a
// serving daemon runs at nice_for of its stored choice, or at what it kept
// when it could not lower it); `processType` the installed LaunchAgent's
// ProcessType under $HOME. Never fails.
Effective effective();

// The nice value the daemon runs at for `p` on Linux: low 10, balanced 5 (as
// the LaunchAgent's Nice), high 0.
int nice_for(RunPriority p);

}  // namespace quillfen::run_priority

namespace quillfen::json {

template <>
struct Shape<run_priority::Effective> {
  using T = run_priority::Effective;
  static constexpr std::string_view name = "Effective";
  static constexpr auto fields =
      std::tuple{json::required("nice", &T::nice), json::optional("processType", &T::process_type)};
};

}  // namespace quillfen::json
