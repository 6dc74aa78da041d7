/*
 * Wraps OpenSSL's hashing, HMAC, random and Ed25519 calls, and adds its own hex, base64 decoding
 * and secret comparison. When OpenSSL fails to compute a digest, a MAC or random bytes, Error is
 * thrown; malformed base64 gives none, and a signature that cannot be checked gives false. Hex
 * results come from hex_lower, and a file is hashed through one Sha256 object, which takes updates
 * until finish_hex ends it.
 */
#include "platform/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/error.h"

namespace quillfen::crypto {

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    throw Error("computing SHA-256");
  }
  return out;
}

std::string hex_lower(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte goes first, so 0x3f gives "3f".
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 0xf];
  }
  return s;
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return hex_lower(d.data(), d.size());
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing, which covers a failed allocation.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw Error("computing SHA-256");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw Error("computing SHA-256");
  }
}

std::string Sha256::finish_hex() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // Finalizing ends the context, and nothing here initializes it again, so neither update nor a
  // second finish may follow.
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size()) {
    throw Error("computing SHA-256");
  }
  return hex_lower(out.data(), out.size());
}

std::string random_hex(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  if (bytes > 0 && RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) throw Error("drawing random bytes");
  return hex_lower(buf.data(), buf.size());
}

bool equal_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // The differences are gathered with OR to the end; returning at the first mismatch would let the
  // time taken tell how much of a guess was right.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string base64_encode(std::string_view data) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

// The value of a base64 digit, or -1.
int base64_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding shortens just the last group; an "=" anywhere else is looked up as a digit and
    // refused.
    const std::size_t digits = last ? 4 - pad : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // A padded place counts as 0, so the real digits keep their positions in the 24-bit group.
      int v = 0;
      if (k < digits) {
        v = base64_digit(static_cast<unsigned char>(text[i + k]));
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // One digit with padding carries no whole byte; unused bits must be zero.
    if (digits == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    // Three digits hold 18 bits for 2 bytes, which leaves 2 over: "QUI=" is 0x414200 and gives
    // "AB", while "QUJ=" is 0x414240 and is refused.
    if (digits == 3 && (group & 0xFF) != 0) return std::nullopt;
    if (digits < 2) return std::nullopt;
    out += static_cast<char>((group >> 16) & 0xFF);
    if (digits >= 3) out += static_cast<char>((group >> 8) & 0xFF);
    if (digits == 4) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    throw Error(fmt::format("opening {}", path.string()), std::system_error(err, std::generic_category()));
  }
  // Closes the descriptor on each way out, exceptions included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Sha256 digest;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before data came, so it is tried again.
      if (errno == EINTR) continue;
      const int err = errno;
      throw Error(fmt::format("reading {}", path.string()), std::system_error(err, std::generic_category()));
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) ||
      len != out.size()) {
    throw Error("computing HMAC-SHA256");
  }
  return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the whole message
  // in one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A wrong signature gives 0 and other failures may give a negative value, so only 1 counts as
  // valid.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace quillfen::crypto
