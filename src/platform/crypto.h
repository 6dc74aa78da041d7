// Published-standard primitives over OpenSSL's EVP interface.
#pragma once
#include <array>
#include <cstdint>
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
