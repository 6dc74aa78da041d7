// Verified model downloads for the diarization presets: each file is made
// present with its pinned SHA-256, fetched resumably through a ".partial"
// file that moves into place only once it matches.
#pragma once
#include <string>
#include <vector>

#include "speakers/diarize.h"

namespace quillfen::speakers::fetch {

// Skips files already present with the right digest (counting their size as
// done), fetches the others, and reports (done, total) bytes, finally (1, 1).
// A failed or damaged download leaves nothing at the file's final path.
void download_verified_files(const std::string& id, const std::vector<diarize::PinnedFile>& files,
                             const diarize::DownloadProgress& progress);

}  // namespace quillfen::speakers::fetch
