/*
 * Tests the choice of a content coding, the four codings themselves and the cache of compressed
 * bodies. A table feeds Accept-Encoding values to choose() and compares the optional coding. The
 * round trip packs with encode() and unpacks with test::decode(), which is picked by the name from
 * coding_name(), so both sides must agree on that name. The cache test calls get() from eight
 * threads and compares addresses before contents, because sharing one stored result is what it
 * checks.
 */
#include "platform/compress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/decode.h"

using namespace quillfen;
using compress::Coding;

TEST(Compress, ChoosesByWeightThenByTheClientsOrder) {
  struct Case {
    std::string accept;
    std::optional<Coding> chosen;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"identity", std::nullopt},
      {"gzip", Coding::Gzip},
      {"GZip", Coding::Gzip},
      {"deflate", Coding::Deflate},
      {"br", Coding::Br},
      {"zstd", Coding::Zstd},
      {"gzip, deflate, br, zstd", Coding::Gzip},  // ties: the client's first
      {"br, gzip", Coding::Br},
      {"zstd;q=1, gzip;q=0.5", Coding::Zstd},
      {"gzip;q=0.5, zstd;q=1", Coding::Zstd},
      {"gzip;q=0.5, br;q=0.500", Coding::Gzip},
      {"gzip;q=0", std::nullopt},  // q=0 refuses
      {"gzip;q=0.000, br;q=0.001", Coding::Br},
      {"*", Coding::Gzip},
      {"*;q=0", std::nullopt},
      {"br;q=0.2, *;q=0.5", Coding::Gzip},  // "*" covers the rest, in our order
      {"*;q=0.5, br;q=0.5", Coding::Gzip},  // "*" stands first
      {"gzip;q=0, *", Coding::Deflate},     // a named refusal beats "*"
      {"gzip;q=0, deflate;q=0, *", Coding::Br},
      {"compress, x-gzip", std::nullopt},
      {"gzip;q=2", std::nullopt},        // malformed weights drop the element
      {"gzip;q=abc, br", Coding::Br},
      {"gzip;q=1.5, br;q=0.1", Coding::Br},
      {"gzip;q=0.1234, zstd;q=0.2", Coding::Zstd},
      {" gzip ; q=0.3 ,, br ; Q=0.9 ", Coding::Br},
      {"gzip;level=9", Coding::Gzip},
  };
  for (const auto& c : cases) EXPECT_EQ(compress::choose(c.accept), c.chosen) << "'" << c.accept << "'";
}

TEST(Compress, EveryCodingRoundTrips) {
  std::string text;
  // The number runs 0, 919, 838 and so on and repeats after 1000 lines, giving about 90 KB that
  // varies yet still packs well.
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
  for (Coding c : {Coding::Gzip, Coding::Deflate, Coding::Br, Coding::Zstd}) {
    const std::string name(compress::coding_name(c));
    for (const std::string& data : {text, std::string(), std::string("x")}) {
      const std::string packed = compress::encode(c, data);
      EXPECT_EQ(test::decode(name, packed), data) << name << " of " << data.size() << " bytes";
      // Size is checked on the long text alone: the format's own bytes make a packed empty or
      // one-byte body larger than its source.
      if (data.size() > 1000) {
        EXPECT_LT(packed.size(), data.size() / 4) << name;
      }
    }
  }
  // gzip carries its magic; deflate is the zlib format HTTP means by it.
  EXPECT_EQ(compress::encode(Coding::Gzip, text).substr(0, 2), "\x1f\x8b");
  // The low four bits of a zlib stream's first byte name the method, 8 for deflate: 0x78 & 0x0f is
  // 8.
  EXPECT_EQ(static_cast<unsigned char>(compress::encode(Coding::Deflate, text)[0]) & 0x0f, 8);
}

TEST(Compress, CacheCompressesEachBodyOncePerCoding) {
  static const std::string body(10000, 'q');  // outlives the cache, as program data does
  static const std::string other(10000, 'r');
  compress::Cache cache;
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
  // joins come before the elements are read.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &cache.get(body, Coding::Br); });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(test::decode("br", *seen[0]), body);
  EXPECT_NE(&cache.get(body, Coding::Gzip), seen[0]);
  EXPECT_EQ(test::decode("gzip", cache.get(other, Coding::Gzip)), other);
  EXPECT_EQ(&cache.get(body, Coding::Gzip), &cache.get(body, Coding::Gzip));
  // A view of the same bytes' first half is another body.
  EXPECT_EQ(test::decode("gzip", cache.get(std::string_view(body).substr(0, 5000), Coding::Gzip)), body.substr(0, 5000));
}
