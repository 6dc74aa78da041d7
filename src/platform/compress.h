// Response compression: the content codings the dashboard listener offers
// (gzip, deflate, br, zstd), the choice among them by a request's
// Accept-Encoding, and a cache that compresses each constant body once per
// coding.
#pragma once
#include <cstddef>
#include <map>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quillfen::compress {

// In the order the listener prefers them when a client's weights tie on
// codings it did not name (a "*").
enum class Coding { Gzip, Deflate, Br, Zstd };

// The Content-Encoding token: "gzip", "deflate", "br", "zstd".
std::string_view coding_name(Coding coding);

// The coding an Accept-Encoding value asks for, or none (send as is).
// Codings are compared without regard to case; each may carry ";q=W" with W
// from 0 to 1 (a malformed weight drops the element). The highest weight
// wins; q=0 refuses a coding; among equal weights the one the client named
// first wins; "*" gives its weight to every offered coding the value does
// not name, at the place "*" stands. No coding with a weight above 0: none.
std::optional<Coding> choose(std::string_view accept_encoding);

// `data` compressed with `coding` at the coding's default level: gzip and
// deflate (the zlib format, as HTTP means it) through zlib, br through
// Brotli, zstd through Zstandard. Throws Error when the library fails.
std::string encode(Coding coding, std::string_view data);

// Compressed forms of bodies that never change (compiled-in files), each
// made on first use and kept for the life of the process. A body is known
// by where its bytes lie, so only bytes that outlive the cache (program
// data) may be given. Safe from any thread: lookups share the lock, and a
// compression runs under it exclusively, so concurrent first uses of one
// body compress it once. Entries are never dropped, so the reference stays
// valid for the cache's life.
class Cache {
 public:
  const std::string& get(std::string_view constant_body, Coding coding);

 private:
  using Key = std::tuple<const char*, std::size_t, Coding>;
  std::shared_mutex mutex_;
  std::map<Key, std::string> entries_;  // guarded by mutex_
};

}  // namespace quillfen::compress
