#include "proxy.h"

#include <gtest/gtest.h>

using namespace quillfen;

TEST(ProxyEnclosure, SameEnclosureUrl) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  const Case cases[] = {
      {"not a url", "not a url", true},
      {"not a url", "not a url ", false},
      {"http://ex.com/a/s.mp3", "https://ex.com/a/s.mp3", true},
      {"https://ex.com/a/s.mp3", "https://ex.com/a/s.mp3?token=1", true},
      {"https://ex.com/a/s.mp3", "https://ex.com:8443/a/s.mp3#t=3", true},
      {"https://u:p@ex.com/a/s.mp3", "https://ex.com/a/s.mp3", true},
      {"https://EX.com/a/s.mp3", "https://ex.COM/a/s.mp3", true},
      {"https://ex.com/a/s.mp3", "https://ex.com/A/s.mp3", false},
      {"https://ex.com/a/./b/../s.mp3", "https://ex.com/a/s.mp3", true},
      {"https://ex.com/a/s.mp3", "https://other.com/a/s.mp3", false},
      {"https://ex.com/a/", "https://ex.com/a/?x", false},
      {"https://ex.com/redirect/abc123", "http://ex.com/redirect/abc123", false},
      {"https://ex.com/a/.", "https://ex.com/a/.?x", false},
      {"ftp://ex.com/s.mp3", "http://ex.com/s.mp3", false},
      {"ftp://ex.com/s.mp3", "ftp://ex.com/s.mp3", true},
      // Two queries must agree: they may name different files.
      {"https://ex.com/s.mp3?id=1", "https://ex.com/s.mp3?id=2", false},
      {"https://ex.com/s.mp3?id=1", "http://ex.com/s.mp3?id=1", true},
      {"https://ex.com/s.mp3?", "https://ex.com/s.mp3?id=2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::same_enclosure_url(c.first, c.second), c.same) << c.first << " ~ " << c.second;
  }
}
