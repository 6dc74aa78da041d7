// Re-titling results already on the account: the re-titled result document
// and its version stamps, the run folder with backups, report and summary,
// and the `retitle` command with its revert.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_state.h"
#include "chapter_titles.h"
#include "cli.h"
#include "device.h"
#include "transcript.h"

namespace quillfen::retitle {

// The document PUT back to the account: the new chapters and version, the
// episode id, "source" "companion", the stored members copied unchanged
// (only the transcription, diarization and classification stages kept).
nlohmann::json result_body(const nlohmann::json& stored, std::string_view episode_id,
                           const std::vector<Chapter>& chapters, const std::vector<Chapter>& suggested,
                           std::string_view classifier_version);
// True when the version holds "+titles-v2".
bool is_current_titles_version(const std::optional<std::string>& version);
// The base before the first "+titles" ("tavro" without a version), "+",
// the tag, ".", the stamp.
std::string mark_titles_version(const std::optional<std::string>& version, std::string_view tag,
                                std::string_view stamp);
// Whole seconds since 1970 as decimal text; "0" before it.
std::string run_stamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The elements that read as a Chapter; nothing for a value that is not an
// array.
std::vector<Chapter> read_chapter_list(const nlohmann::json& value);
// The "episodeId" strings of the reply's "results" array.
std::vector<std::string> listed_episode_ids(const nlohmann::json& reply);
// Span records from the stored "segments" (kind, start, end; confidence 1.0
// when it has none).
std::vector<chapter_titles::TitleSpan> stored_spans(const nlohmann::json& stored);
// [[startTime, title], ...], null for a start that is not finite.
nlohmann::json chapter_rows(const std::vector<Chapter>& chapters);
// [[startTime, title, source], ...] for the shorter of the two lists.
nlohmann::json titled_rows(const std::vector<Chapter>& chapters, const std::vector<chapter_titles::TitleSource>& sources);

// retitle/{secs}-{mode} under the data directory with its backup folder.
// An existing folder is never reused: the name then takes "-2", "-3", ...
std::filesystem::path backup_dir(const std::filesystem::path& data_dir, std::string_view mode,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The account's stored result of an episode; nothing on 404.
std::optional<nlohmann::json> account_result(const DeviceClient& client, std::string_view episode_id);
// PUT the document back, after the privacy guard.
void put_account_result(const DeviceClient& client, std::string_view episode_id, const nlohmann::json& body);

// What a run writes to and reads the time from (tests replace them).
struct Io {
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  std::function<std::chrono::system_clock::time_point()> now;
  std::optional<chapter_titles::RetryWait> wait;  // a plain sleep when unset
};

// The command: account mode only; a revert, or the targets titled anew, as
// a dry run unless `apply`. Throws what ends the command.
void run(const cli::Retitle& options, const AppState& state, const Io& io = {});
// Restores the backups of an applied run folder.
void revert(const std::filesystem::path& folder, bool apply, bool crowd, const AppState& state, const Io& io = {});

}  // namespace quillfen::retitle
