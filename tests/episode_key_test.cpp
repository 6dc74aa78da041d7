#include <gtest/gtest.h>

#include "episode_key.h"
#include "platform/crypto.h"

using quillfen::episode_key::episode_key;

TEST(EpisodeKey, VariantsOfOneIdentityShareAKey) {
  const std::string base = episode_key("https://feeds.example.com/Show/ep1", true);
  EXPECT_EQ(base.size(), 68u);
  EXPECT_EQ(base.rfind("pf1:", 0), 0u);
  const char* same[] = {
      "HTTPS://Feeds.Example.COM/Show/ep1",
      "https://user:pw@feeds.example.com/Show/ep1",
      "https://feeds.example.com/Show/ep1?token=abc",
      "https://feeds.example.com/Show/ep1#t=10",
      " \t\nhttps://feeds.example.com/Show/ep1\r\n\v\f",
  };
  for (const char* s : same) EXPECT_EQ(episode_key(s, true), base) << s;
}

TEST(EpisodeKey, DifferencesThatMatter) {
  const std::string base = episode_key("https://feeds.example.com/Show/ep1", true);
  EXPECT_NE(episode_key("https://feeds.example.com/show/ep1", true), base);  // path case kept
  EXPECT_NE(episode_key("https://example.com", true), episode_key("https://example.com/", true));
  // Non-ASCII white space is not trimmed; GUIDs that are not URLs keep their case.
  EXPECT_NE(episode_key("\u00a0abc", true), episode_key("abc", true));
  EXPECT_NE(episode_key("urn:uuid:ABC", true), episode_key("urn:uuid:abc", true));
  // An empty host hashes the whole trimmed text, case and all.
  EXPECT_EQ(quillfen::episode_key::normalize_identity(" File:///Tmp/X "), "File:///Tmp/X");
  EXPECT_EQ(quillfen::episode_key::normalize_identity("HTTP://a@B:8080/P?q"), "http://b:8080/P");
}

// Other daemons compute the same keys: the label and the normalised text are
// hashed back to back, nothing between or after them.
TEST(EpisodeKey, HashesTheLabelFollowedByTheNormalisedText) {
  const struct {
    const char* identity;
    const char* hashed;
  } cases[] = {
      {" HTTPS://u:p@Feeds.Example.com:8443/Show/Ep1?t=1#x\n", "https://feeds.example.com:8443/Show/Ep1"},
      {"urn:uuid:ABC-def", "urn:uuid:ABC-def"},
      {"tag:example.com,2024:Ep1", "tag:example.com,2024:Ep1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(episode_key(c.identity, true),
              "pf1:" + quillfen::crypto::sha256_hex(std::string("quillfen.episode-key.v1") + c.hashed))
        << c.identity;
  }
  // The digest itself, computed independently, for one identity.
  EXPECT_EQ(episode_key("abc", true), "pf1:5b67772360380f50585b536e01f545a33c084f72a6c810ce568bd70ddab9c8e7");
}

TEST(EpisodeKey, ExistingKeysAndPublicFeeds) {
  const std::string key = "pf1:" + std::string(64, 'a');
  EXPECT_EQ(episode_key(key, true), key);
  std::string upper = key;
  upper[10] = 'A';
  EXPECT_NE(episode_key(upper, true), upper);
  EXPECT_EQ(episode_key("", true), "pf1:" + quillfen::crypto::sha256_hex("quillfen.episode-key.v1"));
  EXPECT_EQ(episode_key("  Some GUID ", false), "  Some GUID ");
}
