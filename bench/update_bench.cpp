// The update status of a saved signed newer release with two signed helpers,
// beside the least that view must do: read update-state.json twice (once
// for the fields, once in the gate) and verify three Ed25519 signatures.
// Prints both times and their ratio.
//
//   update_bench [--rounds R]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/crypto.h"
#include "support/signing.h"
#include "update.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace update = quillfen::update;

// Used both in the signed messages and in the entries they cover; the two must agree for the
// signatures to match.
const std::string kDigest(64, 'd');

// Returns the whole file; one that cannot be opened gives an empty string, on which json::parse in
// run throws.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Borrows the key, which main frees. The signatures are stored already decoded, so base64 work
// stays out of the reference time.
struct Reference {
  EVP_PKEY* key = nullptr;
  std::vector<std::pair<std::string, std::string>> signed_messages;  // message, raw signature

  // Collects the result with &= rather than returning early, so a failed check does not cut out
  // the ones after it.
  bool run(const std::filesystem::path& file) const {
    bool ok = true;
    for (int i = 0; i < 2; ++i) ok &= nlohmann::json::parse(read_text(file)).contains("lastManifest");
    for (const auto& [message, sig] : signed_messages) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      // Ed25519 takes no separate digest, hence the null arguments, and verifies in one call over
      // the whole message. The comparison is with exactly 1 because errors can come back negative.
      ok &= EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
      EVP_MD_CTX_free(ctx);
    }
    return ok;
  }
};

// Mean microseconds per call, after 20 untimed calls. The count must be above zero, which main
// ensures by raising lower values to 1.
template <class F>
double per_call_us(int rounds, F&& f) {
  for (int i = 0; i < 20; ++i) f();
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("update_bench_{}", ::getpid());
  const quillfen::test::SigningKey key;
  const auto trust = key.trust();

  update::ReleaseManifest m;
  m.version = "0.7.5";
  m.notes_markdown = std::string(2000, 'n');
  // The version goes into this message and into those of the helpers, so it is set first.
  const std::string main_message = update::release_message("linux", "x86_64", m.version, kDigest);
  update::Artifact a{"https://example.invalid/quillfen", kDigest, 1000,
                     update::ArtifactSignature{"quillfen-2026", key.sign(main_message)}, {}};
  Reference ref;
  ref.signed_messages.emplace_back(main_message, *quillfen::crypto::base64_decode_strict(a.signature->sig));
  for (const char* name : {"quillfen-speech", "quillfen-whisper"}) {
    const std::string message = update::helper_message("linux", "x86_64", m.version, name, kDigest);
    const std::string sig = key.sign(message);
    a.helpers.push_back({name, "https://example.invalid/helper", kDigest, 500,
                         update::ArtifactSignature{"quillfen-2026", sig}});
    ref.signed_messages.emplace_back(message, *quillfen::crypto::base64_decode_strict(sig));
  }
  // Copied only now that the loop has added both helpers; an earlier copy would lack them.
  m.artifact = a;
  // Both timed sides work from this saved state, so it has to be in place before status and run
  // are called.
  update::modify_state(dir, [&](update::UpdateState& s) {
    s.last_manifest = m;
    s.last_checked_at = 1700000000;
  });
  const auto raw_key = *quillfen::crypto::base64_decode_strict(trust.public_key);
  ref.key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size());

  const auto exe = dir / "quillfen";
  const auto st = update::status(dir, exe, trust);
  // Both sides must succeed before the timing starts; otherwise a blocked update or a failed
  // signature could be timed as if it were the full check.
  if (!st.update_available || st.install_block_reason || !ref.run(dir / "update-state.json")) {
    std::fprintf(stderr, "the fixture does not verify\n");
    return 1;
  }
  const double reference = per_call_us(rounds, [&] { return ref.run(dir / "update-state.json"); });
  const double ours = per_call_us(rounds, [&] { return update::status(dir, exe, trust); });
  std::printf("two nlohmann reads + three EVP_DigestVerify: %9.1f us/call (reference)\n", reference);
  std::printf("update::status, signed release, two helpers: %9.1f us/call\n", ours);
  // The limit is only printed; the exit status does not depend on it.
  std::printf("ratio ours / reference: %.2f (limit 1.50)\n", ours / reference);
  EVP_PKEY_free(ref.key);
  std::filesystem::remove_all(dir);
  return 0;
}
