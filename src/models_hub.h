// Where model repositories are fetched from. The downloads of catalog and
// own models through it are declared with the other downloads in models.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::models {

// A base URL the owner named, trimmed and without trailing "/", when it is
// https, or plain http to 127.0.0.1 or localhost (a stand-in on this
// machine); none for anything else.
std::optional<std::string> accepted_endpoint(std::string_view raw);

// ZADODIZEV_HF_ENDPOINT trimmed and without trailing "/" when it is https,
// or plain http to 127.0.0.1 or localhost; else the public hub. Read afresh
// on every call; never ends in "/".
std::string hf_endpoint();

// "{endpoint}/{repo}/resolve/{revision}/{name}" over hf_endpoint. Each
// segment is percent-encoded, so a name can never reach another path or add
// a query; the "/" between the parts of the repo and inside the file's path
// stays, the revision (a branch may hold "/") is one segment.
std::string hf_file_url(const std::string& repo, const std::string& revision, const std::string& name);

// One repository file pinned by its hub's answer.
struct ProbedFile {
  std::string revision;  // the commit the requested revision resolved to
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const ProbedFile&) const = default;
};

// Asks the hub (one HEAD, redirects not followed, 30 s) for the commit,
// SHA-256 and size of `file` at `revision`. ZADODIZEV_HF_TOKEN, when set,
// goes along as a bearer token. Blocking; throws the hub's refusal or the
// client's error.
ProbedFile probe_hf_file(const std::string& repo, const std::string& file, const std::string& revision);

}  // namespace quillfen::models
