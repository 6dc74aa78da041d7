// Loads a stored, signed catalog the way every model operation does, and
// beside it the bare steps such a load cannot avoid, coded here directly:
// both files read, the built-in and the stored text validated, one SHA-256
// and one Ed25519 verification. Prints both medians and their ratio.
//
//   catalog_bench [--rounds R]
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.h"
#include "model_registry.h"
#include "support/signing.h"
#include "platform/crypto.h"
#include "platform/json.h"

namespace {

namespace fs = std::filesystem;
namespace registry = quillfen::model_registry;
using quillfen::bench::median;
using quillfen::bench::seconds_since;

// Reads the whole file in binary mode, so the bytes hashed later are exactly those on disk. A file
// that can't be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The steps of a load, without anything of ours around them.
std::uint64_t reference_load(const fs::path& models, const std::string& public_key) {
  // Parsed on every call, even though only its revision is used and only when verification fails:
  // this validation is one of the steps being timed.
  const registry::Catalog builtin = registry::parse_catalog(registry::BUILTIN_CATALOG_JSON);
  const std::string bytes = slurp(models / "catalog.json");
  const auto sig = quillfen::json::read<registry::Signature>(slurp(models / "catalog.json.sig"));
  const std::string raw_sig = *quillfen::crypto::base64_decode_strict(sig.sig);
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // The signed text is the context, a newline, the lower-case hex SHA-256 of the catalog bytes and
  // a final newline. It must match what registry::catalog_signed_message builds byte for byte, or
  // the signature made in main does not verify here.
  std::string message(registry::CATALOG_SIGNING_CONTEXT);
  message += '\n';
  message += quillfen::crypto::hex_lower(digest, len);
  message += '\n';
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest type is given, and the message is verified in one call
  // rather than in updates.
  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw_sig.data()), raw_sig.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A failed check falls back to the built-in revision, which main notices because it expects 2.
  if (ok != 1) return builtin.revision;
  return registry::parse_catalog(bytes).revision;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path models = fs::temp_directory_path() / fmt::format("quillfen-catalog-bench-{}", ::getpid());
  fs::create_directories(models);

  const quillfen::test::SigningKey key;
  const registry::CatalogTrust trust = key.trust();
  const std::string public_raw = *quillfen::crypto::base64_decode_strict(trust.public_key);
  // The stored copy differs from the built-in catalog only in its revision, 2 instead of 1, so the
  // number returned tells which of the two a load took. The search needs this exact spelling in
  // the built-in text; without it, replace throws std::out_of_range.
  std::string text(registry::BUILTIN_CATALOG_JSON);
  const std::string from = "\"revision\": 1,";
  text.replace(text.find(from), from.size(), "\"revision\": 2,");
  // Signed after the revision is changed, since the signature covers the digest of the final text.
  const registry::Signature sig{trust.key_id,
                                key.sign(registry::catalog_signed_message(text))};
  // Both streams are temporaries, closed and flushed at the end of their statements, so the files
  // are complete before the first load.
  std::ofstream(models / "catalog.json", std::ios::binary) << text;
  std::ofstream(models / "catalog.json.sig", std::ios::binary) << quillfen::json::write(sig);

  std::vector<double> ours, reference;
  for (int i = 0; i < rounds; ++i) {
    // Alternate, so both see the same machine.
    auto t0 = std::chrono::steady_clock::now();
    const auto revision = registry::load_catalog(models, trust).revision;
    ours.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    const auto ref_revision = reference_load(models, public_raw);
    reference.push_back(seconds_since(t0));
    // Checked outside both timed spans. A side that fell back to the built-in catalog did
    // different work, so its time would mean nothing.
    if (revision != 2 || ref_revision != 2) {
      std::fprintf(stderr, "the stored catalog was not taken (%llu, %llu)\n", static_cast<unsigned long long>(revision),
                   static_cast<unsigned long long>(ref_revision));
      fs::remove_all(models);
      return 1;
    }
  }
  fs::remove_all(models);
  const double a = median(ours) * 1e6, b = median(reference) * 1e6;
  std::printf("load_catalog      %8.1f us (median of %d)\n", a, rounds);
  std::printf("reference steps   %8.1f us\n", b);
  std::printf("ratio             %8.3f\n", a / b);
  return 0;
}
