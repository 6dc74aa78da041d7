// Decoders of the content codings the listener sends, for tests that check
// an answer's bytes.
#pragma once
#include <string>
#include <string_view>

namespace quillfen::test {

// `data` decoded from "gzip", "deflate", "br" or "zstd". Throws
// std::runtime_error when the bytes are not of that coding.
std::string decode(std::string_view coding, std::string_view data);

}  // namespace quillfen::test
