/*
 * Keeps one private key in an OpenSSL EVP_PKEY and derives signatures and the public key from it.
 * Both constructors throw rather than leave a null key, so the other methods use it unchecked.
 * sign() and trust() build on sign_raw() and public_key_base64().
 */
#include "support/signing.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/crypto.h"

namespace quillfen::test {

// Frees the key even when a constructor throws after making key_; EVP_PKEY_free accepts null.
struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key_->pkey) throw std::runtime_error("Ed25519 key generation failed");
}

SigningKey::SigningKey(const std::filesystem::path& pem) : key_(std::make_unique<Key>()) {
  FILE* f = std::fopen(pem.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + pem.string());
  key_->pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key_->pkey) throw std::runtime_error("no private key in " + pem.string());
}

// Defaulted here, where Key is complete, because unique_ptr cannot delete the incomplete type the
// header shows.
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;

std::string SigningKey::public_key_base64() const {
  unsigned char pub[32];
  size_t len = sizeof pub;
  // A PEM file may hold another kind of key, such as RSA, which has no raw form and is turned down
  // here.
  if (EVP_PKEY_get_raw_public_key(key_->pkey, pub, &len) != 1 || len != 32)
    throw std::runtime_error("no raw Ed25519 public key");
  return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(pub), len));
}

std::string SigningKey::sign(std::string_view message) const { return crypto::base64_encode(sign_raw(message)); }

std::string SigningKey::sign_raw(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The digest stays null because Ed25519 does its own hashing, and the whole message goes into
  // one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return std::string(reinterpret_cast<const char*>(sig), len);
}

build::TrustedKey SigningKey::trust(std::string key_id) const {
  return build::TrustedKey{std::move(key_id), public_key_base64()};
}

}  // namespace quillfen::test
