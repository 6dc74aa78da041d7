#include "models_hub.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "device.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/http_status.h"

#include "platform/os.h"
#include "platform/text_utf8.h"

namespace quillfen::models {

namespace {

constexpr std::string_view kPublicHub = "https://huggingface.co";

bool loopback_http(std::string_view v) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost"}) {
    if (v.substr(0, host.size()) != host) continue;
    if (v.size() == host.size() || v[host.size()] == ':' || v[host.size()] == '/') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> accepted_endpoint(std::string_view raw) {
  std::string_view v = utf8::trim(raw);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  bool https = v.size() > 8 && v.substr(0, 8) == "https://";
  if (https || loopback_http(v)) return std::string(v);
  return std::nullopt;
}

std::string hf_endpoint() {
  // A value that is not text is no choice at all.
  const auto raw = os::env_var("ZADODIZEV_HF_ENDPOINT");
  auto chosen = raw ? accepted_endpoint(*raw) : std::nullopt;
  return chosen ? *chosen : std::string(kPublicHub);
}

namespace {

// One path segment, percent-encoded. The client would resolve a literal
// "." or ".." against the path, so those are encoded too.
std::string encode_segment(std::string_view piece) {
  if (piece == "." || piece == "..") return piece.size() == 1 ? "%2E" : "%2E%2E";
  return device::encode_path_segment(piece);
}

// Each "/"-separated piece encoded, the separators kept.
std::string encode_path(std::string_view path) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    out += encode_segment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// A header of the probe's answer as the hub means it: visible ASCII (tabs
// allowed), surrounding double quotes removed; "" when it is missing or
// holds anything else.
std::string unquoted_header(const http::ClientResponse& reply, std::string_view name) {
  auto value = reply.header(name);
  if (!value) return "";
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "";
  }
  std::string_view v = *value;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

std::string hf_file_url(const std::string& repo, const std::string& revision, const std::string& name) {
  return hf_endpoint() + "/" + encode_path(repo) + "/resolve/" + encode_segment(revision) + "/" +
         encode_path(name);
}

ProbedFile probe_hf_file(const std::string& repo, const std::string& file, const std::string& revision) {
  // A redirect towards the storage carries the headers; following it would
  // lose them.
  const http::Client client = http::ClientBuilder().no_redirects().timeout(std::chrono::seconds(30)).build();
  http::ClientRequest request("HEAD", hf_file_url(repo, revision, file));
  if (auto token = os::env_var("ZADODIZEV_HF_TOKEN")) request.header("authorization", "Bearer " + *token);
  const http::ClientResponse reply = client.send(request);
  if (reply.status < 200 || reply.status > 399) {
    throw Error(fmt::format("Hugging Face answered {} for {}/{}", http::status_text(reply.status), repo, file));
  }
  ProbedFile out;
  out.revision = unquoted_header(reply, "x-repo-commit");
  if (out.revision.size() != 40) throw Error(fmt::format("no commit for {}@{}", repo, revision));
  // Lower-cased: file digests are compared in the lower-case hex that
  // hashing gives, and a digest of any other characters would refuse every
  // copy of the file only after it was fetched.
  out.sha256 = ascii::lowered(unquoted_header(reply, "x-linked-etag"));
  if (out.sha256.size() != 64 || !std::all_of(out.sha256.begin(), out.sha256.end(), ascii::is_hex_digit)) {
    throw Error(fmt::format("{} is not stored with a SHA-256 on Hugging Face (not an LFS file)", file));
  }
  const auto size = ascii::decimal_u64(unquoted_header(reply, "x-linked-size"));
  if (!size) throw Error(fmt::format("no size for {}", file));
  out.size = *size;
  return out;
}

}  // namespace quillfen::models
