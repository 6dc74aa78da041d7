// Where model repositories are fetched from. The downloads of catalog and
// own models through it are declared with the other downloads in models.h.
#pragma once
#include <string>

namespace quillfen::models {

// ZADODIZEV_HF_ENDPOINT trimmed and without trailing "/" when it is https,
// or plain http to 127.0.0.1 or localhost; else the public hub. Read afresh
// on every call; never ends in "/".
std::string hf_endpoint();

// "{endpoint}/{repo}/resolve/{revision}/{name}" over hf_endpoint, nothing
// escaped.
std::string hf_file_url(const std::string& repo, const std::string& revision, const std::string& name);

}  // namespace quillfen::models
