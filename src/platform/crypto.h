// Published-standard primitives over OpenSSL's EVP interface.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::crypto {

std::array<uint8_t, 32> sha256(std::string_view data);
// Lower-case hexadecimal of the SHA-256 digest.
std::string sha256_hex(std::string_view data);
std::string hex_lower(const uint8_t* data, size_t n);
// `bytes` bytes from OpenSSL's generator (seeded by the operating system),
// as lower-case hexadecimal: 2 * bytes characters. Throws Error only when the
// generator cannot be seeded.
std::string random_hex(size_t bytes);
// Whether two secrets are equal, in a time that depends on their lengths only.
bool equal_secret(std::string_view a, std::string_view b);
// Standard base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view data);
// The bytes of canonical standard base64, or none: the length is a multiple
// of 4, "=" stands only in the last two places, no other byte outside the
// alphabet (no white space), and the bits a final group leaves unused are
// zero, so each byte string has exactly one text that decodes to it.
std::optional<std::string> base64_decode_strict(std::string_view text);

// Lower-case hexadecimal of the SHA-256 of a file's bytes, read in pieces so
// a large file is never held whole. Throws Error naming the file when it
// cannot be opened or read.
std::string sha256_file_hex(const std::filesystem::path& path);

// HMAC-SHA256 (RFC 2104) of `message` under `key`: the 32 raw bytes.
std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message);

// Whether `signature` is a valid Ed25519 signature (RFC 8032, pure variant:
// no pre-hash, no context) of `message` under the raw 32-byte `public_key`.
// A key of another length or a signature not of 64 bytes is not valid.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// A SHA-256 digest taken piece by piece, for bytes that are never held
// whole (a download streamed to disk).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Lower-case hexadecimal of everything given so far; ends the digest.
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace quillfen::crypto
