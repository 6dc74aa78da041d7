// Cached audio to the phone: one byte range at most, read from the file in
// large pieces as the phone takes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "proxy/internal.h"

namespace quillfen::proxy {

namespace fs = std::filesystem;

namespace {

bool header_text(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view text, std::uint64_t size) {
  if (text.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string_view rest = text.substr(6);
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (size == 0) return std::nullopt;
  const std::string_view first = rest.substr(0, dash), last = rest.substr(dash + 1);
  std::uint64_t start = 0, end = size - 1;
  if (first.empty()) {
    const auto n = ascii::decimal_u64(last);
    if (!n) return std::nullopt;
    start = *n >= size ? 0 : size - *n;
    if (*n == 0) return std::nullopt;
  } else {
    const auto s = ascii::decimal_u64(first);
    if (!s) return std::nullopt;
    start = *s;
    if (!last.empty()) {
      const auto e = ascii::decimal_u64(last);
      if (!e) return std::nullopt;
      end = std::min(*e, size - 1);
    }
  }
  if (start >= size || end < start) return std::nullopt;
  return std::pair(start, end);
}

std::uint64_t send_file_piece(const http::FileBody& file, std::uint64_t offset, std::uint64_t want,
                              http::BodySink& sink) {
  // Pieces of this size read at disk speed; 4096-byte reads ran at 0.4 of it.
  constexpr std::uint64_t kReadPiece = 256 * 1024;
  std::string buf(static_cast<std::size_t>(std::min(want, kReadPiece)), '\0');
  const ssize_t n = ::pread(file.fd, buf.data(), buf.size(), static_cast<off_t>(file.offset + offset));
  if (n <= 0) return 0;
  return sink.write(std::string_view(buf.data(), static_cast<std::size_t>(n))) ? static_cast<std::uint64_t>(n) : 0;
}

http::Response stream_from_cache(CacheMeta meta, const fs::path& base, const std::optional<std::string>& range) {
  // 1-2. The range: only one range of bytes is served, any other text is
  // refused.
  const bool ranged = range.has_value();
  std::uint64_t start = 0, length = meta.size;
  if (ranged) {
    const auto r = parse_byte_range(*range, meta.size);
    if (!r) {
      http::Response refused = http::empty(416);
      refused.headers.emplace_back("content-range", fmt::format("bytes */{}", meta.size));
      return refused;
    }
    start = r->first;
    length = r->second - r->first + 1;
  }

  // 3-4. The file, at the first offset.
  const int fd = ::open(with_extension(base, "audio").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error_response(404, "cache file unavailable");
  auto file = std::make_shared<http::FileBody>(fd, start, length);
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return error_response(500, "cache seek failed");

  // 5-6. Status and headers.
  http::Response res;
  res.status = ranged ? 206 : 200;
  res.headers.emplace_back("accept-ranges", "bytes");
  if (ranged) res.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", start, start + length - 1, meta.size));
  if (meta.content_type && header_text(*meta.content_type)) res.content_type = *meta.content_type;
  if (header_text(meta.sha256)) {
    res.headers.emplace_back("etag", "\"" + meta.sha256 + "\"");
    res.headers.emplace_back("x-tavro-audio-sha256", meta.sha256);
  }

  // 7. The body: the server sends the file's part itself (sendfile); a
  // reader in this process gets the slice it asks for, read a large piece
  // at a time. A file that ends early cuts the answer.
  res.sized_length = length;
  res.file = file;
  res.sized = [file](std::uint64_t offset, std::uint64_t want, http::BodySink& sink) {
    return send_file_piece(*file, offset, want, sink) > 0;
  };
  // 8. The entry was served.
  touch_cache_meta(base, std::move(meta));
  return res;
}

}  // namespace quillfen::proxy
