#include "models_hub.h"

#include <cstdlib>
#include <string_view>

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
  const char* raw = std::getenv("ZADODIZEV_HF_ENDPOINT");
  if (raw == nullptr) return std::string(kPublicHub);
  std::string_view v(raw);
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  auto first = v.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::string(kPublicHub);
  v = v.substr(first, v.find_last_not_of(kBlank) - first + 1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  bool https = v.size() > 8 && v.substr(0, 8) == "https://";
  if (https || loopback_http(v)) return std::string(v);
  return std::string(kPublicHub);
}

std::string hf_file_url(const std::string& repo, const std::string& revision, const std::string& name) {
  return hf_endpoint() + "/" + repo + "/resolve/" + revision + "/" + name;
}

}  // namespace quillfen::models
