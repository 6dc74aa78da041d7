// Ed25519 signing for tests: a fresh key pair, or the build's release test
// key read from its PEM file, signing messages as the maker's tool would.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "build_trust.h"

namespace quillfen::test {

class SigningKey {
 public:
  // A new random pair.
  SigningKey();
  // The private key of a PEM file (`openssl genpkey -algorithm ed25519`).
  explicit SigningKey(const std::filesystem::path& pem);
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The raw 32-byte public key as standard base64.
  std::string public_key_base64() const;
  // The 64 raw bytes of the signature of `message`.
  std::string sign_raw(std::string_view message) const;
  // The same as standard base64.
  std::string sign(std::string_view message) const;
  // This key under `key_id`, as the verifier takes it.
  build::TrustedKey trust(std::string key_id = "quillfen-2026") const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace quillfen::test
