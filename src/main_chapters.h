// The `chapters` command: chapters for a cues file, offline.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "processing.h"
#include "segments.h"
#include "transcript.h"

namespace quillfen::main {

struct ChaptersRun {
  std::vector<Chapter> chapters;
  std::optional<std::string> reason;  // why there are none
};

// The worker's chapter derivation with titles, as the command runs it.
ChaptersRun run_chapters_command(const processing::Processing& settings, const std::filesystem::path& data_dir,
                                 const std::vector<Cue>& cues, const std::vector<Segment>& segments,
                                 const std::optional<std::string>& title, const std::optional<std::string>& show);

// The whole text of `path`; a read error gets the context "reading {path}".
std::string read_text_file(const std::filesystem::path& path);

// The command's arm: diagnostics on standard error, the result on standard
// output or in the --out document. Throws Error on failure.
void chapters_command(const cli::Chapters& args);

}  // namespace quillfen::main
