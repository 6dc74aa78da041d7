/*
 * Walks a list of pinned files over one HTTP client, checking each on disk and fetching those that
 * are missing or do not match. A fetch writes to a sibling path, compares size and digest there,
 * and renames as its last step, so a failure on the way throws before the final path is touched.
 * Progress is one byte count over the whole list, which is why a fetch is told how many bytes come
 * before it.
 */
#include "speakers/fetch.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace quillfen::speakers::fetch {

namespace fs = std::filesystem;

namespace {

bool present_and_intact(const diarize::PinnedFile& f) {
  std::error_code ec;
  if (!fs::is_regular_file(f.path, ec)) return false;
  // The size is compared before hashing, so a truncated file is refused without being read
  // through.
  if (fs::file_size(f.path, ec) != f.size || ec) return false;
  return crypto::sha256_file_hex(f.path) == f.sha256;
}

void fetch_one(const http::Client& client, const diarize::PinnedFile& f, std::uint64_t done_before,
               std::uint64_t total, const diarize::DownloadProgress& progress) {
  std::error_code ec;
  fs::create_directories(f.path.parent_path(), ec);
  if (ec) throw os_error(fmt::format("creating {}", f.path.parent_path().string()), ec.value());
  fs::path partial = f.path;
  // The suffix is appended to the full file name, which keeps the partial in the same directory
  // and the later rename a plain move.
  partial += ".partial";
  // A partial file longer than the pinned size cannot become the file.
  if (fs::exists(partial, ec) && fs::file_size(partial, ec) > f.size) fs::remove(partial, ec);

  http::DownloadOptions opts;
  opts.resume = true;
  opts.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
    // The clamp keeps a file from counting beyond its pinned size: with 100 bytes done before and
    // a 50-byte file, a report of 60 shows as 150.
    if (progress) progress(done_before + std::min(done, f.size), total);
  };
  auto dl = with_context(fmt::format("downloading {}", f.url),
                         [&] { return client.download(http::ClientRequest::get(f.url), partial, opts); });
  if (!dl.response.success()) {
    throw Error(std::vector<std::string>{fmt::format("downloading {}", f.url),
                                         fmt::format("the server answered {} {}", dl.response.status,
                                                     dl.response.reason)});
  }
  auto size = fs::file_size(partial, ec);
  std::string digest = ec ? std::string() : crypto::sha256_file_hex(partial);
  if (ec || size != f.size || digest != f.sha256) {
    // The next attempt resumes from whatever lies at this path, so bad bytes left here would
    // become the start of it.
    fs::remove(partial, ec);
    throw Error(std::vector<std::string>{
        "damaged download", fmt::format("{} has {} bytes with SHA-256 {}, expected {} bytes with {}",
                                        f.path.filename().string(), size, digest, f.size, f.sha256)});
  }
  fs::rename(partial, f.path, ec);
  if (ec) throw os_error(fmt::format("moving {} into place", f.path.string()), ec.value());
}

}  // namespace

void download_verified_files(const std::string& id, const std::vector<diarize::PinnedFile>& files,
                             const diarize::DownloadProgress& progress) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  auto client = http::ClientBuilder()
                    .connect_timeout(std::chrono::seconds(20))
                    .read_timeout(std::chrono::seconds(120))
                    .build();
  std::uint64_t done = 0;
  (void)id;  // the shared download registry keys on it once downloads have one
  for (const auto& f : files) {
    if (!present_and_intact(f)) {
      std::error_code ec;
      fs::remove(f.path, ec);  // a damaged file must not stay where a model is looked for
      fetch_one(client, f, done, total, progress);
    }
    done += f.size;
    if (progress) progress(done, total);
  }
  if (progress) progress(1, 1);
}

}  // namespace quillfen::speakers::fetch
