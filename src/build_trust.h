// What a program trusts and calls itself: its version and the maker's
// signing key. Defined once per executable, outside the core library, so
// that nothing the daemon reads at run time can change which key it trusts:
// `quillfen` and the tests carry the maker's public key, the test-only
// programs a key the build makes for them.
#pragma once
#include <string>
#include <string_view>

namespace quillfen::build {

// The running version ("0.7.4"): reported to the account service, compared
// with release versions and shown to the owner.
std::string_view version();

// The key a signed release or catalog must carry. Only tests pass another
// one; no setting reaches it.
struct TrustedKey;

}  // namespace quillfen::build

namespace quillfen::model_registry {

// The id of the maker's signing key (13 ASCII characters), compared with
// the `kid` of every release and catalog signature.
extern const std::string_view CATALOG_KEY_ID;
// The public half of the maker's Ed25519 signing key: 32 bytes as standard
// base64. The private half never enters the tree.
extern const std::string_view CATALOG_PUBLIC_KEY;

}  // namespace quillfen::model_registry

namespace quillfen::build {

struct TrustedKey {
  std::string key_id{model_registry::CATALOG_KEY_ID};
  std::string public_key{model_registry::CATALOG_PUBLIC_KEY};  // standard base64 of 32 bytes
};

}  // namespace quillfen::build
