/*
 * Checks URL parsing, serialisation and reference resolution by comparing results with fixed
 * expected strings. Most cases sit in tables: a loop passes each row to parse or resolve, then
 * compares href() or the ParseError text with the row. Single assertions cover the separate Url
 * fields, origin, effective port and try_parse. The tests share no state, so they can run in any
 * order.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace quillfen::url {
namespace {

// One row of the normalisation table. The host column separates a URL without a host, as with
// mailto, from one whose host is present but empty, as with file.
struct Normalised {
  const char* input;
  const char* href;
  const char* host;  // "(none)" for no host
};

// Each row pins the serialised form as well as the host. A port is compared as a number after
// parsing: 0080 becomes 80, the http default, and so disappears from the href, while 8080 stays.
TEST(UrlTest, NormalisesWhatItParses) {
  // A single IPv4 number fills all four bytes: 2130706433 is 127 * 2^24 + 1, so 127.0.0.1. In
  // 0x7f.1 the last part fills the remaining three bytes, and 0177 is octal for 127. When two zero
  // runs in an IPv6 address are equally long, the first is compressed, so 1:0:0:2:0:0:3:0 gives
  // 1::2:0:0:3:0.
  const Normalised cases[] = {
      {"https://Example.COM/v1", "https://example.com/v1", "example.com"},
      {"http://LOCALHOST:8080/v1", "http://localhost:8080/v1", "localhost"},
      {"  http://h/a\t/b\n ", "http://h/a/b", "h"},
      {"http://h", "http://h/", "h"},
      {"https:h/x", "https://h/x", "h"},
      {"http:\\\\h\\a\\b", "http://h/a/b", "h"},
      {"https://h:443/", "https://h/", "h"},
      {"http://h:0080/", "http://h/", "h"},
      {"http://h:8080/", "http://h:8080/", "h"},
      {"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d", "h"},
      {"http://h/a b<c>", "http://h/a%20b%3Cc%3E", "h"},
      {"http://h/?q=a b'", "http://h/?q=a%20b%27", "h"},
      {"foo://h/?q='", "foo://h/?q='", "h"},
      {"http://h/#a b", "http://h/#a%20b", "h"},
      {"http://h/ü", "http://h/%C3%BC", "h"},
      // IPv4 in all its numeric forms.
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://127.1./", "http://127.0.0.1/", "127.0.0.1"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      // IPv6, compressed in brackets.
      {"http://[::1]/", "http://[::1]/", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]:81/", "http://[::1]:81/", "[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
      // International names become punycode.
      {"https://Bücher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      // Credentials, query and fragment are kept apart, even when empty.
      {"https://u:p@h/", "https://u:p@h/", "h"},
      {"https://a@b@h/", "https://a%40b@h/", "h"},
      {"https://h/?", "https://h/?", "h"},
      {"https://h/#", "https://h/#", "h"},
      // Non-special schemes.
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "(none)"},
      {"foo://Host/x", "foo://Host/x", "Host"},
      {"file:///C|/x", "file:///C:/x", ""},
      {"file://localhost/etc", "file:///etc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Declared outside the macro because ASSERT_NO_THROW wraps its statement in a scope of its
    // own, and the checks below still need the result.
    Url u;
    ASSERT_NO_THROW(u = parse(c.input));
    EXPECT_EQ(u.href(), c.href);
    // An empty host passes through value_or unchanged; only an absent one turns into "(none)".
    EXPECT_EQ(u.host.value_or("(none)"), c.host);
  }
}

TEST(UrlTest, KeepsCredentialsQueryAndFragmentApart) {
  Url u = parse("HTTPS://user:pa%20ss@h:8443/p?q#f");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.username, "user");
  // The password keeps its percent-encoding; the field is not decoded to a space.
  EXPECT_EQ(u.password, "pa%20ss");
  EXPECT_EQ(u.port, 8443);
  EXPECT_EQ(u.path, "/p");
  EXPECT_EQ(u.query, "q");
  EXPECT_EQ(u.fragment, "f");

  Url plain = parse("https://h/p");
  EXPECT_EQ(plain.username, "");
  EXPECT_EQ(plain.password, "");
  // Absent and empty differ here: without a "?" the query holds no value, while the bare "?" below
  // gives a present, empty string. The fragment follows the same rule.
  EXPECT_FALSE(plain.query);
  EXPECT_FALSE(plain.fragment);
  EXPECT_EQ(parse("https://h/?").query, "");
  EXPECT_EQ(parse("https://h/#").fragment, "");
  // With both username and password empty, the serialiser leaves out the colon and the "@" as
  // well.
  EXPECT_EQ(parse("https://:@h/").href(), "https://h/");
}

// An origin drops path, query and default port. Schemes such as foo and file yield the literal
// string "null", not an empty value.
TEST(UrlTest, OriginAndEffectivePort) {
  EXPECT_EQ(parse("https://H:443/a?b").origin(), "https://h");
  EXPECT_EQ(parse("http://h:8080/x").origin(), "http://h:8080");
  EXPECT_EQ(parse("http://[::1]:1/").origin(), "http://[::1]:1");
  EXPECT_EQ(parse("foo://h/").origin(), "null");
  EXPECT_EQ(parse("file:///x").origin(), "null");
  EXPECT_EQ(parse("https://h/").effective_port(), 443);
  EXPECT_EQ(parse("http://h:81/").effective_port(), 81);
  // The foo scheme has no default port and the URL names none, so the result is empty.
  EXPECT_FALSE(parse("foo://h/").effective_port());
}

// Each row gives the exact ParseError message, so rewording a message in the parser breaks this
// test. A null reason marks an input that must parse. The port row uses 65536, one above the
// 16-bit maximum.
TEST(UrlTest, RefusesWhatIsNotAnAbsoluteUrl) {
  const struct {
    const char* input;
    const char* reason;
  } cases[] = {
      {"", "relative URL without a base"},
      {"example.com/v1", "relative URL without a base"},
      {"/v1", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://u@/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:80a/", "invalid port number"},
      {"http://h h/", "invalid domain character"},
      {"http://h%25/", "invalid domain character"},
      {"http://a^b/", "invalid domain character"},
      {"http://1.2.3.256/", "invalid IPv4 address: a part is out of range"},
      {"http://1.2.3.4.5/", "invalid IPv4 address: too many parts"},
      {"http://1.2.3.0x/", nullptr},
      {"http://foo.09/", "invalid IPv4 address: a part is not a number"},
      {"http://[::1/", "invalid IPv6 address: no closing bracket"},
      {"http://[1::2::3]/", "invalid IPv6 address: more than one \"::\""},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address: too many pieces"},
      {"http://[1:2]/", "invalid IPv6 address: too few pieces"},
      {"http://[::1.2.3]/", "invalid IPv6 address: too few IPv4 parts"},
      {"http://[::g]/", "invalid IPv6 address: an invalid character"},
      {"http://xn--a/", "invalid international domain name"},
      {"foo://h h/", "invalid host character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      auto u = parse(c.input);
      // Reaching this point means parse did not throw, which is right only for a row with a null
      // reason.
      if (c.reason) {
        ADD_FAILURE() << "parsed as " << u.href();
      } else {
        EXPECT_EQ(u.host, "1.2.3.0");  // "0x" alone is the number 0
      }
    } catch (const ParseError& e) {
      // Stops the test with the parser's message if a row that should parse was refused.
      ASSERT_NE(c.reason, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
  // try_parse reports failure through an empty result; an exception escaping here would fail the
  // test.
  EXPECT_FALSE(try_parse("not a url"));
  EXPECT_TRUE(try_parse("http://h/"));
}

// A relative path replaces the last segment of the base: ../d.mp3 drops c.xml, then b, giving
// /a/d.mp3, and surplus ".." steps stop at the root. Credentials and port carry over unless the
// reference names its own host. The base fragment is never inherited, so an empty reference
// returns the base without #f.
TEST(UrlResolve, ReferencesAgainstABase) {
  const Url base = parse("https://u:p@Ex.com:8443/a/b/c.xml?q=1#f");
  struct Case {
    const char* ref;
    const char* want;  // nullptr: not a URL
  };
  const Case cases[] = {
      {"http://other.test/x", "http://other.test/x"},
      {"//cdn.test/y", "https://cdn.test/y"},
      {"/root?z", "https://u:p@ex.com:8443/root?z"},
      {"d.mp3", "https://u:p@ex.com:8443/a/b/d.mp3"},
      {"../d.mp3", "https://u:p@ex.com:8443/a/d.mp3"},
      {"../../../../d", "https://u:p@ex.com:8443/d"},
      {"./", "https://u:p@ex.com:8443/a/b/"},
      {"?r=2", "https://u:p@ex.com:8443/a/b/c.xml?r=2"},
      {"#g", "https://u:p@ex.com:8443/a/b/c.xml?q=1#g"},
      {"", "https://u:p@ex.com:8443/a/b/c.xml?q=1"},
      {"  \\back\\slash ", "https://u:p@ex.com:8443/back/slash"},
      {"\\\\cdn.test\\y", "https://cdn.test/y"},
      {"d e.mp3", "https://u:p@ex.com:8443/a/b/d%20e.mp3"},
      {"ftp://files.test/x", "ftp://files.test/x"},
      {"http://[::1", nullptr},
      {"//", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    try {
      const Url got = resolve(base, c.ref);
      // A row with a null want must throw, so getting a URL back is a failure and the message
      // shows what was produced.
      ASSERT_NE(c.want, nullptr) << got.href();
      EXPECT_EQ(got.href(), c.want);
    } catch (const ParseError& e) {
      EXPECT_EQ(c.want, nullptr) << e.what();
    }
  }
  // A mailto path is opaque, with no segments to resolve against, so such a base accepts a
  // fragment but refuses a relative path.
  EXPECT_EQ(resolve(parse("mailto:a@b"), "#x").href(), "mailto:a@b#x");
  EXPECT_THROW(resolve(parse("mailto:a@b"), "x"), ParseError);
}

}  // namespace
}  // namespace quillfen::url
