// Where model repositories are fetched from, and the downloads of catalog
// and own models through it.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "model_registry.h"
#include "models.h"

namespace quillfen::models {

// ZADODIZEV_HF_ENDPOINT trimmed and without trailing "/" when it is https,
// or plain http to 127.0.0.1 or localhost; else the public hub. Read afresh
// on every call; never ends in "/".
std::string hf_endpoint();

// One item per file of the entry, in file order: its place in the models
// folder and "{endpoint}/{repo}/resolve/{revision}/{name}".
std::vector<DownloadItem> file_download_items(const std::filesystem::path& models, const ModelEntry& model);

// Makes every file of the entry present and verified (downloading on the
// calling thread under the entry's id) and returns their paths in file
// order. Throws the download's error.
std::vector<std::filesystem::path> download_catalog_model(const std::filesystem::path& models,
                                                          const ModelEntry& model, const DownloadListener& listener);

// Starts the entry's download on a thread of its own and returns at once;
// does nothing while a download of that id is registered and not failed.
void start_catalog_download(const ModelEntry& model, const std::filesystem::path& models);

// The body of that thread: download, then finish or fail the registry entry.
void catalog_download_thread(ModelEntry model, std::filesystem::path models);

}  // namespace quillfen::models
