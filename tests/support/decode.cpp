/*
 * Turns an encoded body back into plain bytes: decode picks a decoder by the coding's name, and
 * the decoder hands back the whole output as one string or throws std::runtime_error. The zlib and
 * Brotli decoders also refuse input with bytes left over after the stream's end.
 */
#include "support/decode.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace quillfen::test {

namespace {

std::string inflate_all(std::string_view data, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  // Input cut short makes inflate return Z_BUF_ERROR once it can make no progress, which ends the
  // loop without Z_STREAM_END.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) throw std::runtime_error("not a whole zlib stream");
  return out;
}

std::string brotli_all(std::string_view data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t in_left = data.size();
  const uint8_t* in = reinterpret_cast<const uint8_t*>(data.data());
  std::string out;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All the input is offered at once, so a request for more input means a cut-off stream and ends
  // the loop as a failure.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    std::size_t out_left = sizeof(buf);
    uint8_t* next = buf;
    r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &next, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof(buf) - out_left);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) throw std::runtime_error("not a whole Brotli stream");
  return out;
}

std::string zstd_all(std::string_view data) {
  auto size = ZSTD_getFrameContentSize(data.data(), data.size());
  // The output is allocated once from the size in the frame's header, so a frame that does not
  // state its size is refused too.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) throw std::runtime_error("not a zstd frame");
  std::string out(size, '\0');
  auto n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n) || n != size) throw std::runtime_error("zstd decoding failed");
  return out;
}

}  // namespace

std::string decode(std::string_view coding, std::string_view data) {
  // Adding 16 makes zlib expect a gzip wrapper; plain 15 expects the zlib wrapper, so headerless
  // deflate data is refused.
  if (coding == "gzip") return inflate_all(data, 15 + 16);
  if (coding == "deflate") return inflate_all(data, 15);
  if (coding == "br") return brotli_all(data);
  if (coding == "zstd") return zstd_all(data);
  throw std::runtime_error("unknown coding " + std::string(coding));
}

}  // namespace quillfen::test
