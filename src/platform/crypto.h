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
// Standard base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view data);

}  // namespace quillfen::crypto
