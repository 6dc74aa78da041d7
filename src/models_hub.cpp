#include "models_hub.h"

#include <cstdlib>
#include <string_view>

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

std::string hf_endpoint() {
  // A value that is not text is no choice at all.
  const auto raw = os::env_var("ZADODIZEV_HF_ENDPOINT");
  if (!raw) return std::string(kPublicHub);
  std::string_view v = utf8::trim(*raw);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  bool https = v.size() > 8 && v.substr(0, 8) == "https://";
  if (https || loopback_http(v)) return std::string(v);
  return std::string(kPublicHub);
}

std::string hf_file_url(const std::string& repo, const std::string& revision, const std::string& name) {
  return hf_endpoint() + "/" + repo + "/resolve/" + revision + "/" + name;
}

}  // namespace quillfen::models
