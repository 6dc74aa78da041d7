#include "models_hub.h"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/log.h"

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

std::vector<DownloadItem> file_download_items(const std::filesystem::path& models, const ModelEntry& model) {
  const std::string endpoint = hf_endpoint();
  std::vector<DownloadItem> items;
  for (const FileEntry& file : model.files) {
    items.push_back(DownloadItem{model_file_path(model, models, file),
                                 fmt::format("{}/{}/resolve/{}/{}", endpoint, file.repo, file.revision, file.name),
                                 file.sha256, file.size});
  }
  return items;
}

std::vector<std::filesystem::path> download_catalog_model(const std::filesystem::path& models,
                                                          const ModelEntry& model, const DownloadListener& listener) {
  auto items = file_download_items(models, model);
  download_verified_files(model.id, items, listener ? listener : DownloadListener([](std::optional<double>) {}));
  std::vector<std::filesystem::path> paths;
  for (auto& item : items) paths.push_back(std::move(item.path));
  return paths;
}

void start_catalog_download(const ModelEntry& model, const std::filesystem::path& models) {
  if (auto status = download_status(model.id); status && status->phase != DownloadPhase::Failed) return;
  std::uint64_t total = 0;
  for (const FileEntry& file : model.files) total += file.size;
  register_download(model.id, DownloadPhase::Downloading, total);
  try {
    std::thread(catalog_download_thread, model, models).detach();
  } catch (const std::system_error& e) {
    fail_download(model.id, Error("starting the download", e).what());
  }
}

void catalog_download_thread(ModelEntry model, std::filesystem::path models) {
  try {
    download_catalog_model(models, model, {});
    finish_download(model.id);
  } catch (const std::exception& e) {
    log::warn("quillfen::models", "background model download failed",
              {{"model", model.id}, {"err", std::string(e.what())}});
    if (auto status = download_status(model.id); !status || status->phase != DownloadPhase::Failed) {
      fail_download(model.id, e.what());
    }
  }
}

}  // namespace quillfen::models
