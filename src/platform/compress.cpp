/*
 * Picks a content coding from an Accept-Encoding style list and compresses whole bodies in memory
 * with zlib, Brotli or Zstandard. choose() turns the list into one coding, or none when nothing
 * offered has a weight above zero; encode() sends that coding to its library helper, which returns
 * the full result or throws Error. Cache::get() puts encode() behind a map shared between threads,
 * so a constant body is compressed once per coding. Only that map outlives a call.
 */
#include "platform/compress.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/error.h"

namespace quillfen::compress {

namespace {

// choose() indexes its picks by position in this array, so its own array of four must grow with
// it. The order also settles ties: a bare "*" yields Gzip.
constexpr std::array<Coding, 4> kOffered = {Coding::Gzip, Coding::Deflate, Coding::Br, Coding::Zstd};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A qvalue: "0", "1", "0.d{0,3}" or "1.0{0,3}", as a weight in thousandths.
std::optional<int> parse_qvalue(std::string_view v) {
  // Weights are whole thousandths so that they compare exactly. "0.5" reads frac 5 from one digit,
  // is padded to 500 and returns 500; "1.001" is refused because nothing may exceed 1000.
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  int frac = 0, digits = 0;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    frac = frac * 10 + (c - '0');
    ++digits;
  }
  for (; digits < 3; ++digits) frac *= 10;
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

std::string zlib_encode(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("zlib could not start compressing");
  // The bound is asked after deflateInit2 because it depends on the stream's settings and wrapper.
  // The single Z_FINISH call below needs room for the whole output, as there is no loop to supply
  // more.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw Error(fmt::format("zlib compression failed ({})", rc));
  return out;
}

std::string brotli_encode(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // The library returns 0 when its bound would overflow, so a plain guess stands in; if that
  // proves too small, the call below fails and throws.
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  // size goes in as the buffer's capacity and comes back as the length written, hence the resize
  // after it.
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Error("Brotli compression failed");
  out.resize(size);
  return out;
}

std::string zstd_encode(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), ZSTD_CLEVEL_DEFAULT);
  // Zstandard returns errors in the same value as the length, so n must be tested before it is
  // used as a size.
  if (ZSTD_isError(n)) throw Error(fmt::format("Zstandard compression failed: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace

std::string_view coding_name(Coding coding) {
  switch (coding) {
    case Coding::Gzip: return "gzip";
    case Coding::Deflate: return "deflate";
    case Coding::Br: return "br";
    case Coding::Zstd: return "zstd";
  }
  return "";
}

std::optional<Coding> choose(std::string_view accept) {
  // Per offered coding: its weight and the place of the element that gave
  // it; named codings first, "*" fills the rest afterwards.
  struct Pick {
    // -1 means not named, which lets "*" apply; 0 means named and refused, which "*" must not
    // override. With "gzip;q=0, *" Gzip is skipped and Deflate wins at 1000.
    int weight = -1;
    std::size_t place = 0;
  };
  std::array<Pick, 4> named{};
  std::optional<Pick> star;
  std::size_t place = 0;
  while (true) {
    auto comma = accept.find(',');
    std::string_view element = trim(accept.substr(0, comma));
    if (!element.empty()) {
      auto semi = element.find(';');
      std::string_view name = trim(element.substr(0, semi));
      int weight = 1000;
      bool ok = true;
      if (semi != std::string_view::npos) {
        std::string_view params = element.substr(semi + 1);
        while (true) {
          auto next = params.find(';');
          std::string_view param = trim(params.substr(0, next));
          auto eq = param.find('=');
          if (eq != std::string_view::npos && ascii::iequals(trim(param.substr(0, eq)), "q")) {
            auto q = parse_qvalue(trim(param.substr(eq + 1)));
            if (q) weight = *q;
            else ok = false;
          }
          if (next == std::string_view::npos) break;
          params.remove_prefix(next + 1);
        }
      }
      // An element with a malformed weight is dropped whole, so its coding counts as unnamed, yet
      // it still uses up a place. For repeated names the first valid element counts.
      if (ok) {
        if (name == "*") {
          if (!star) star = Pick{weight, place};
        } else {
          for (std::size_t i = 0; i < kOffered.size(); ++i)
            if (named[i].weight < 0 && ascii::iequals(name, coding_name(kOffered[i]))) named[i] = {weight, place};
        }
      }
      ++place;
    }
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  std::optional<Coding> best;
  Pick best_pick;
  for (std::size_t i = 0; i < kOffered.size(); ++i) {
    Pick p = named[i].weight >= 0 ? named[i] : star.value_or(Pick{});
    if (p.weight <= 0) continue;
    // Strictly better weight, or the same weight named earlier; codings
    // that "*" covers share its place and keep the offered order.
    if (!best || p.weight > best_pick.weight || (p.weight == best_pick.weight && p.place < best_pick.place)) {
      best = kOffered[i];
      best_pick = p;
    }
  }
  return best;
}

std::string encode(Coding coding, std::string_view data) {
  switch (coding) {
    // Adding 16 to the window bits makes zlib write a gzip wrapper; plain 15 gives the zlib
    // wrapper that HTTP calls deflate.
    case Coding::Gzip: return zlib_encode(data, 15 + 16);
    case Coding::Deflate: return zlib_encode(data, 15);
    case Coding::Br: return brotli_encode(data);
    case Coding::Zstd: return zstd_encode(data);
  }
  throw Error("unknown content coding");
}

const std::string& Cache::get(std::string_view constant_body, Coding coding) {
  // The key takes the body's address and length, not its content, so the bytes must stay unchanged
  // at that address while the cache is in use.
  const Key key{constant_body.data(), constant_body.size(), coding};
  {
    std::shared_lock lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  }
  std::unique_lock lock(mutex_);
  // Another thread may have stored the entry between the two locks, so look again. Encoding under
  // the exclusive lock avoids duplicate work but holds up other callers meanwhile; if it throws,
  // nothing is stored and a later call tries again.
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  return entries_.emplace(key, encode(coding, constant_body)).first->second;
}

}  // namespace quillfen::compress
