/*
 * Keeps the chosen priority in a small JSON file and translates it for the platform. save and load
 * share that file under the data directory, and load falls back to balanced when it cannot be read
 * or parsed. plist_keys and nice_for express a choice as LaunchAgent keys and as a nice value,
 * while effective ignores the stored choice and reports what holds: the calling thread's nice
 * value and the installed ProcessType.
 */
#include "run_priority_store.h"

#include <sys/resource.h>

#include <cerrno>

#include "platform/os.h"

namespace quillfen::run_priority {

namespace fs = std::filesystem;

std::string file_text(RunPriority p) { return json::write_pretty(Stored{p}); }

void save(const fs::path& data_dir, RunPriority p) {
  os::save_in_folder(data_dir, kFileName, file_text(p));
}

RunPriority load(const fs::path& data_dir) {
  auto text = os::read_file_if_readable(data_dir / kFileName);
  if (!text) return RunPriority::Balanced;
  try {
    return json::read<Stored>(*text).priority;
  } catch (const std::exception&) {
    return RunPriority::Balanced;
  }
}

std::vector<std::string> plist_keys(RunPriority p) {
  switch (p) {
    case RunPriority::Low: return {"ProcessType=Background"};
    case RunPriority::Balanced: return {"ProcessType=Standard", "Nice=5"};
    case RunPriority::High: return {"ProcessType=Standard"};
  }
  return {};
}

std::optional<std::string> process_type_in_plist(std::string_view plist) {
  constexpr std::string_view kKey = "<key>ProcessType</key>", kOpen = "<string>", kClose = "</string>";
  const auto key = plist.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  // The search goes on from behind the key, so the string value of an earlier key is not taken for
  // this one.
  const auto open = plist.find(kOpen, key + kKey.size());
  if (open == std::string_view::npos) return std::nullopt;
  const auto start = open + kOpen.size();
  const auto close = plist.find(kClose, start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(plist.substr(start, close - start));
}

std::optional<std::string> installed_process_type(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  auto text = os::read_file_if_readable(fs::path(*home) / kLaunchAgentPlist);
  if (!text) return std::nullopt;
  return process_type_in_plist(*text);
}

Effective effective() {
  // The calling thread's value: a serving daemon holds every thread at the
  // same one (run_priority_in_force.h), and a child started now takes it.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  // -1 is also a real nice value; only errno, cleared before the call, tells it from a failure,
  // which is reported as 0.
  if (nice == -1 && errno != 0) nice = 0;
  return Effective{nice, installed_process_type(os::env_var("HOME"))};
}

int nice_for(RunPriority p) {
  switch (p) {
    case RunPriority::Low: return 10;
    case RunPriority::Balanced: return 5;
    case RunPriority::High: return 0;
  }
  return 0;
}

}  // namespace quillfen::run_priority
