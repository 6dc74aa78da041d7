/*
 * Checks the crypto helpers against fixed vectors and against OpenSSL itself. Base64 is tried with
 * a table of accepted and refused texts and then with a round trip through the encoder, and a
 * file's digest must equal the digest of the same bytes in memory. For Ed25519 the test makes a
 * key and a signature with OpenSSL, then changes one input at a time and expects a refusal. The
 * tests share no state and can run in any order.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "platform/error.h"
#include "support/temp_dir.h"

namespace quillfen::crypto {
namespace {

TEST(Base64Strict, AcceptsOnlyCanonicalText) {
  struct Case {
    const char* text;
    // nullopt means the text is refused. Empty text is not: it decodes to an empty string, and the
    // comparison tells the two apart.
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYmFy", std::string("foobar")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zg=", std::nullopt},      // length not a multiple of 4
      {"Zh==", std::nullopt},     // unused bits set
      {"Zm9=", std::nullopt},     // unused bits set
      {"Z===", std::nullopt},     // one digit carries no byte
      {"Zg==Zg==", std::nullopt}, // padding in the middle
      {"Zm 9", std::nullopt},     // white space
      {"Zm9v\n", std::nullopt},
      {"Zm-_", std::nullopt},     // the URL alphabet is another encoding
      {"=Zg=", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode_strict(c.text), c.bytes) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths are 0, 37, 74 and so on to 222. Modulo 3 they go round 0, 1, 2, so the encoder has
  // to write no padding, two signs and one sign in turn.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    auto piece = all.substr(0, n);
    EXPECT_EQ(base64_decode_strict(base64_encode(piece)), piece) << n;
  }
}

TEST(FileDigest, MatchesTheInMemoryDigestAndNamesAMissingFile) {
  test::TempDir dir;
  auto path = dir.path() / "f.bin";
  std::string bytes(3 << 20, 'x');
  // With one odd byte the digest depends on where each part of the content stands; a file of equal
  // bytes would hide parts hashed in the wrong order.
  bytes[12345] = 'y';
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is hashed.
  std::ofstream(path, std::ios::binary) << bytes;
  EXPECT_EQ(sha256_file_hex(path), sha256_hex(bytes));
  std::ofstream(dir.path() / "empty", std::ios::binary);
  EXPECT_EQ(sha256_file_hex(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  try {
    sha256_file_hex(dir.path() / "missing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
}

TEST(Hmac, Rfc4231Case2) {
  auto mac = hmac_sha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(hex_lower(mac.data(), mac.size()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Ed25519, VerifiesOnlyTheSignedMessageUnderItsKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(key);
  unsigned char pub[32];
  size_t pub_len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len), 1);
  const std::string message = "release 0.7.5";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL wants a null digest here.
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  ASSERT_EQ(EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()),
            1);
  const std::string pk(reinterpret_cast<char*>(pub), pub_len);
  const std::string s(reinterpret_cast<char*>(sig), sig_len);
  EXPECT_TRUE(ed25519_verify(pk, message, s));
  EXPECT_FALSE(ed25519_verify(pk, message + " ", s));
  std::string flipped = s;
  // One bit changes but the length stays 64, so a length check alone cannot refuse it. The two
  // calls after it try wrong lengths, 63 and 31.
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(pk, message, flipped));
  EXPECT_FALSE(ed25519_verify(pk, message, s.substr(0, 63)));
  EXPECT_FALSE(ed25519_verify(pk.substr(0, 31), message, s));
  std::string other = pk;
  other[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(other, message, s));
}

}  // namespace
}  // namespace quillfen::crypto
