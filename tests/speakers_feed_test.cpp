/*
 * Drives the feed reader from two sides. The parsing tests hand feed text, built by small string
 * helpers, straight to the parser and compare the persons and transcripts it returns. The later
 * tests start a loopback HTTP server and go through the download, the cache and the evidence
 * functions, with the clock, the fetch and the private feed listing replaced where a test has to
 * control or count them. Failures of the evidence functions show up as log text and empty results,
 * so those tests start the log capture before the call they check.
 */
#include "speakers/feed.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "device.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "support/stand_in.h"
#include "support/log_capture.h"

using namespace quillfen;
using namespace quillfen::speakers;
using feed::FeedMatch;
using feed::FeedPerson;

namespace {

// Narrows the shared capture to the speakers log target, so an empty text() means that module
// stayed silent, whatever the rest of the program logged.
struct LogCapture : test::LogCapture {
  LogCapture() : test::LogCapture("quillfen::speakers=info") {}
};

// Both arguments are pasted in unescaped, which lets a test inject broken entities or CDATA.
// Channel elements come before the items.
std::string rss(const std::string& channel, const std::string& items) {
  return "<?xml version=\"1.0\"?><rss xmlns:podcast=\"https://podcastindex.org/namespace/1.0\"><channel>" + channel +
         items + "</channel></rss>";
}

// The attributes follow the tag name directly, so the caller's string must begin with a space, as
// in " role=\"guest\"".
std::string person(const std::string& name, const std::string& attrs = "") {
  return "<podcast:person" + attrs + ">" + name + "</podcast:person>";
}

// Flattens each person to name/role, plus /item when it came from the episode's item, so one
// vector comparison checks names, roles, origin and order together. An item guest named ann reads
// as "ann/guest/item".
std::vector<std::string> names(const feed::FeedEvidence& ev) {
  std::vector<std::string> out;
  for (auto& p : ev.persons) out.push_back(p.name + "/" + p.role + (p.from_item ? "/item" : ""));
  return out;
}

}  // namespace

TEST(FeedReader, PersonsOfChannelAndItem) {
  // Untidy on purpose: the guid and one role are padded, roles are in mixed case and a name is
  // broken over two lines. The expected "Bo Diaz/host/item" shows that whitespace inside a name
  // shrinks to one space and that roles are lower-cased.
  const std::string item = "<item><guid> g1 </guid><title>Ep 1</title><enclosure url=\"https://ex.com/a.mp3\"/>" +
                           person("ann", " role=\" Guest \"") + person("Bo\n  Diaz", " role=\"HOST\"") + "</item>";
  struct Case {
    const char* what;
    std::string channel;
    // Filled in the order guid, enclosure address, title; an absent field is not a criterion.
    FeedMatch match;
    std::vector<std::string> want;
  };
  // At most two hosts survive, and those of the item are counted first: Bo Diaz takes one place,
  // H1 the second, H2 is dropped, while the guest Zed needs no place. An absent or empty role
  // reads as host. When item and channel name the same person in different capitals, the item's
  // spelling and role win.
  const std::vector<Case> cases = {
      {"three hosts keep two, guests after them stay",
       person("H1") + person("H2", " role=\"\"") + person("H3", " role=\"cohost\"") + person("G", " role=\"guest\""),
       {}, {"H1/host", "H2/host", "G/guest"}},
      {"item person beats channel person of another case", person("Ann"), {"g1", {}, {}},
       {"ann/guest/item", "Bo Diaz/host/item"}},
      {"item hosts count against channel hosts", person("H1") + person("H2") + person("Zed", " role=\"guest\""),
       {"g1", {}, {}}, {"ann/guest/item", "Bo Diaz/host/item", "H1/host", "Zed/guest"}},
      {"a guid miss can match by enclosure", "", {"other", "http://ex.com/a.mp3?x=1", {}},
       {"ann/guest/item", "Bo Diaz/host/item"}},
      {"enclosure letter case differs: no match", "", {{}, "https://EX.com/a.mp3", {}}, {}},
      {"title only when neither guid nor address", "", {{}, {}, " EP 1 "}, {"ann/guest/item", "Bo Diaz/host/item"}},
      {"title not consulted with a guid", "", {"nope", {}, "Ep 1"}, {}},
      {"121-character name dropped, 120 kept", person(std::string(121, 'x')) + person(std::string(120, 'y')), {},
       {std::string(120, 'y') + "/host"}},
      {"self-closing person gives none", "<podcast:person role=\"host\" href=\"https://x\"/>", {}, {}},
  };
  for (const auto& c : cases) {
    auto ev = feed::parse_feed(rss(c.channel, item), c.match);
    EXPECT_EQ(names(ev), c.want) << c.what;
  }
}

TEST(FeedReader, TranscriptsAttributesAndFirstMatch) {
  // Of the first item's four transcripts, the one without a url and the one with a blank url are
  // dropped. The second item repeats the guid, and its late.vtt must not appear, which pins down
  // that the first matching item wins.
  const std::string items =
      "<item><guid>a</guid><podcast:transcript url=\" https://t/1.json \" type=\"application/json\" rel=\"captions\"/>"
      "<podcast:transcript type=\"text/vtt\"/><podcast:transcript url=\"  \"/>"
      "<podcast:transcript url=\"https://t/2.srt\" language=\"en\"></podcast:transcript></item>"
      "<item><guid>a</guid><podcast:transcript url=\"https://t/late.vtt\"/></item>";
  auto ev = feed::parse_feed(rss(person("Host", " href=\"https://h\" img=\" \""), items), {"a", {}, {}});
  EXPECT_TRUE(ev.matched);
  ASSERT_EQ(ev.transcripts.size(), 2u);
  // Fields are url, type, language and rel. A missing type becomes an empty string, whereas a
  // missing language or rel stays nullopt.
  EXPECT_EQ(ev.transcripts[0], (feed::FeedTranscript{"https://t/1.json", "application/json", std::nullopt, "captions"}));
  EXPECT_EQ(ev.transcripts[1], (feed::FeedTranscript{"https://t/2.srt", "", "en", std::nullopt}));
  ASSERT_EQ(ev.persons.size(), 1u);
  EXPECT_EQ(ev.persons[0].href, "https://h");
  // An attribute holding only blanks counts as absent.
  EXPECT_EQ(ev.persons[0].img, std::nullopt);

  // A guid miss costs only what the item would give; the channel's persons are still reported.
  auto none = feed::parse_feed(rss(person("Host"), items), {"zzz", {}, {}});
  EXPECT_FALSE(none.matched);
  EXPECT_TRUE(none.transcripts.empty());
  EXPECT_EQ(names(none), std::vector<std::string>{"Host/host"});
}

TEST(FeedReader, BadInput) {
  // Caught by hand, since the message matters too. Only its prefix is compared; the detail after
  // the colon is left open.
  try {
    feed::parse_feed("<rss><channel><item></channel>", {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("the feed is not valid XML: ")) << e.what();
  }
  // Text without markup is a document without a channel.
  EXPECT_EQ(feed::parse_feed("not xml at all", {}), feed::FeedEvidence{});
  // Nested entities are never expanded, and parsing stays quick: the text
  // naming one is left out, so the person has no name.
  std::string doctype = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">";
  // Defines b to j, each as ten references to the entity before it. With a at 10 characters, b
  // would be 100 and j 10^10, so any real expansion would exhaust time or memory.
  for (int i = 1; i < 10; ++i) {
    std::string prev(1, static_cast<char>('a' + i - 1));
    doctype += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"";
    for (int k = 0; k < 10; ++k) doctype += "&" + prev + ";";
    doctype += "\">";
  }
  doctype += "]><rss><channel><podcast:person>&j;</podcast:person></channel></rss>";
  auto ev = feed::parse_feed(doctype, {});
  EXPECT_TRUE(ev.persons.empty());
  // Only the faulty text is left out; the text around it counts.
  auto partly = feed::parse_feed(rss(person("Ann &nbsp;<![CDATA[Lee]]>"), ""), {});
  // XML does not predefine nbsp, so the text run holding it is lost together with "Ann ". The
  // CDATA section is a run of its own and survives.
  EXPECT_EQ(names(partly), std::vector<std::string>{"Lee/host"});
  // A child element written as a start and an end tag empties the text
  // buffer; a self-closing one does not.
  auto child = feed::parse_feed(rss(person("Ann <b></b>"), ""), {});
  EXPECT_TRUE(child.persons.empty());
  auto empty_child = feed::parse_feed(rss(person("Ann <b/>"), ""), {});
  EXPECT_EQ(names(empty_child), std::vector<std::string>{"Ann/host"});
  // A self-closing person names nobody and leaves the pending one alone.
  auto self_closing = feed::parse_feed(
      rss("<podcast:person role=\"guest\">Bo <podcast:person role=\"host\"/></podcast:person>", ""), {});
  EXPECT_EQ(names(self_closing), std::vector<std::string>{"Bo/guest"});
}

TEST(FeedReader, UrlKeyAndTranscriptKind) {
  // The scheme, query, fragment and outer blanks go, but the host keeps its capitals. That is why
  // http matched https in the person cases above while EX.com did not match ex.com.
  EXPECT_EQ(feed::url_key("  https://Ex.com/a.mp3?x=1 "), "Ex.com/a.mp3");
  EXPECT_EQ(feed::url_key("http://a/b#c"), "a/b");
  using K = feed::TranscriptKind;
  struct Case {
    const char* type;
    const char* url;
    std::optional<K> want;
  };
  // A known type is enough without a file extension. With text/html or an empty type the extension
  // decides, read without regard to case and with the query or fragment cut off.
  for (const auto& c : std::vector<Case>{{"application/x-subrip", "https://x/t", K::Srt},
                                         {"text/html", "https://x/t.VTT?token=1", K::Vtt},
                                         {"text/html", "https://x/t.txt", std::nullopt},
                                         {"application/json", "https://x/t", K::Json},
                                         {"", "https://x/t.srt#x", K::Srt}})
    EXPECT_EQ(feed::transcript_kind(c.type, c.url), c.want) << c.type << " " << c.url;
}

// ---------------------------------------------------------------------------
// Downloads and evidence against a loopback publisher

namespace {

// A small web site whose paths say how it should behave. Handlers run on the server's threads,
// hence the atomic counter; feed_body is a plain string, so tests change it only between requests.
// One handler captures this, so the object has to stay where it was built.
struct Publisher {
  test::StandIn server;
  std::atomic<int> feed_hits{0};
  std::string feed_body;
  Publisher() {
    server.get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
      ++feed_hits;
      res.set_content(feed_body, "application/rss+xml");
    });
    // The path gives the body's length, which lets a test land exactly on a size limit or one byte
    // past it.
    server.get("/size/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    // Everything after /to/ becomes the Location header, so an absolute URL with its own slashes
    // can be the target.
    server.get("/to/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", std::string(req.matches[1]));
    });
    server.get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // A well-formed transcript without a speaker, for the case where reading succeeds but is of no
    // use.
    server.get("/t/empty.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"segments":[{"startTime":1,"endTime":2,"body":"nobody named"}]})", "application/json");
    });
    // The byte \xff is never valid UTF-8; the transcript test expects it to come back as a
    // replacement character.
    server.get("/t/named.vtt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("WEBVTT\n\n00:01.000 --> 00:30.000\nAda Lind: hello \xff there\n", "text/vtt");
    });
    // Started last, once all routes are registered.
    server.start();
  }
  std::string url(const std::string& path) const { return server.url() + path; }
};

// The guid g1 is the one the matching items in these tests carry.
device::Episode episode_of(const std::string& feed_url) {
  device::Episode e;
  e.id = "ep-1";
  e.title = "Ep 1";
  e.guid = "g1";
  e.feed_url = feed_url;
  return e;
}

}  // namespace

TEST(FeedFetch, LimitsSchemesAndStatuses) {
  Publisher pub;
  // The limit is inclusive: 1000 bytes pass a limit of 1000, and 1001 fail below.
  EXPECT_EQ(feed::fetch_feed(pub.url("/size/1000"), 1000).size(), 1000u);
  try {
    feed::fetch_feed(pub.url("/size/1001"), 1000);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "larger than 1000 bytes");
  }
  EXPECT_EQ(feed::fetch_feed(pub.url("/to/" + pub.url("/size/5")), 100), "xxxxx");
  // A redirect must not lead out of HTTP to a file or to FTP, and an error status is thrown, not
  // returned as an empty body.
  for (std::string bad : {"/to/file:///etc/passwd", "/to/ftp://127.0.0.1/x", "/gone"})
    EXPECT_THROW(feed::fetch_feed(pub.url(bad), 100), Error) << bad;
}

TEST(FeedFetch, FullSizeFeedPassesAndOneMoreByteIsLogged) {
  Publisher pub;
  LogCapture logs;
  std::size_t got = 0;
  feed::FeedCache cache;
  // Wraps the real download to record how much arrived. got is set only when fetch_feed returns,
  // so it proves the body passed the limit that episode_evidence chose.
  feed::EvidenceOptions opts{&cache, nullptr, [&](const std::string& url, std::size_t limit) {
                               auto body = feed::fetch_feed(url, limit);
                               got = body.size();
                               return body;
                             }};
  // 33554432 is 32 * 1024 * 1024. The body is plain x characters, which parse as a document
  // without a channel, so nothing is logged for it.
  feed::episode_evidence(episode_of(pub.url("/size/33554432")), opts);
  EXPECT_EQ(got, 33554432u);
  EXPECT_EQ(logs.text().find("feed not read"), std::string::npos);
  feed::episode_evidence(episode_of(pub.url("/size/33554433")), opts);
  // The oversized download does not throw out of episode_evidence; the log line is its only trace.
  EXPECT_NE(logs.text().find("feed not read for speaker names: larger than 33554432 bytes"), std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("episode=ep-1"), std::string::npos) << logs.text();
}

TEST(FeedEvidence, CacheAndUnusableUrls) {
  Publisher pub;
  pub.feed_body = rss(person("Ann"), "");
  LogCapture logs;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
  // The cache reads now through the reference, so adding hours to the variable ages its entries
  // without waiting.
  feed::FeedCache cache([&] { return now; });
  runtime::BlockingPool pool(1);
  feed::EvidenceOptions opts{&cache, &pool};

  auto ev = feed::episode_evidence(episode_of(pub.url("/feed.xml")), opts);
  EXPECT_EQ(names(ev), std::vector<std::string>{"Ann/host"});
  // Five hours after the fetch the stored copy still serves; at six hours the feed is requested
  // again.
  now += std::chrono::hours(5);
  feed::episode_evidence(episode_of(pub.url("/feed.xml")), opts);
  EXPECT_EQ(pub.feed_hits, 1);
  now += std::chrono::hours(1);
  feed::episode_evidence(episode_of(pub.url("/feed.xml")), opts);
  EXPECT_EQ(pub.feed_hits, 2);

  // The scheme check is case-sensitive, so even HTTPS in capitals is refused, and no refusal here
  // is logged.
  for (std::string bad : {"ftp://127.0.0.1/feed.xml", "HTTPS://127.0.0.1/feed.xml", ""}) {
    EXPECT_EQ(feed::episode_evidence(episode_of(bad), opts), feed::FeedEvidence{}) << bad;
  }
  auto priv = episode_of(pub.url("/feed.xml"));
  // The address works, but the scope carries no credential and the options have no private feed
  // listing, so the feed must not even be requested; the hit count stays at 2.
  priv.feed_login = private_feeds::FeedLoginScope{"sub", "127.0.0.1", std::nullopt, false};
  EXPECT_EQ(feed::episode_evidence(priv, opts), feed::FeedEvidence{});
  EXPECT_EQ(pub.feed_hits, 2);
  EXPECT_EQ(logs.text(), "");

  pub.feed_body = "<rss><channel><item></channel>";
  // A new cache is needed because the first one still holds the good body under the same address
  // and would hide the broken one.
  feed::FeedCache other;
  feed::episode_evidence(episode_of(pub.url("/feed.xml")), {&other});
  EXPECT_NE(logs.text().find("feed not parsed for speaker names: the feed is not valid XML"), std::string::npos)
      << logs.text();
}

TEST(FeedEvidence, APrivateEpisodeReadsItsFeedAndTranscriptsWithTheStoredLogin) {
  LogCapture logs;
  Publisher pub;
  pub.feed_body = rss(person("Ann"), "<item><guid>g1</guid><podcast:transcript url=\"" + pub.url("/t/named.vtt") +
                                         "\" type=\"text/vtt\"/></item>");
  const private_feeds::PrivateFeed feed{"sub", std::nullopt, pub.url("/feed.xml"), "Basic dTpw"};
  feed::FeedCache cache;
  feed::EvidenceOptions opts{&cache};
  int listings = 0;
  // Lists another subscription first, so a lookup that merely took the first entry would fail. The
  // counter shows that one evidence call asks for one listing.
  opts.private_feeds = [&] {
    ++listings;
    return std::vector<private_feeds::PrivateFeed>{{"other", std::nullopt, "https://elsewhere.test/f", "Basic eDp5"},
                                                   feed};
  };
  auto priv = episode_of("");  // a private episode's record has no feed URL
  // The scope names the server's host and port, and the transcript lives there too, so its request
  // below carries the same login.
  priv.feed_login = private_feeds::FeedLoginScope{"sub", "127.0.0.1", "Basic dTpw", false,
                                                  static_cast<std::uint16_t>(pub.server.port())};

  const auto ev = feed::episode_evidence(priv, opts);
  EXPECT_EQ(names(ev), std::vector<std::string>{"Ann/host"});
  EXPECT_EQ(listings, 1);
  // Private feeds are cached under the subscription id, not under their address.
  EXPECT_TRUE(cache.fresh("private:sub"));
  ASSERT_EQ(pub.server.requests().size(), 1u);
  EXPECT_EQ(pub.server.requests()[0].header("authorization"), "Basic dTpw");

  const auto segs = feed::publisher_transcript(ev, priv);
  ASSERT_TRUE(segs);
  EXPECT_EQ((*segs)[0].speaker, "Ada Lind");
  ASSERT_EQ(pub.server.requests().size(), 2u);
  EXPECT_EQ(pub.server.requests()[1].path, "/t/named.vtt");
  EXPECT_EQ(pub.server.requests()[1].header("authorization"), "Basic dTpw");
  EXPECT_EQ(logs.text(), "");

  // A subscription the account does not list: no evidence, no log line.
  priv.feed_login->subscription_id = "gone";
  EXPECT_EQ(feed::episode_evidence(priv, opts), feed::FeedEvidence{});
  EXPECT_EQ(logs.text(), "");
  // A listing that fails is logged and gives no evidence.
  opts.private_feeds = []() -> std::vector<private_feeds::PrivateFeed> { throw Error("GET /v1/tavro/private-feeds"); };
  EXPECT_EQ(feed::episode_evidence(priv, opts), feed::FeedEvidence{});
  EXPECT_NE(logs.text().find("feed not read for speaker names: GET /v1/tavro/private-feeds"), std::string::npos)
      << logs.text();
  // Checked last, over everything logged in this test: the credential must not show up even in the
  // failure messages.
  EXPECT_EQ(logs.text().find("dTpw"), std::string::npos);
}

TEST(FeedEvidence, SeventeenthFeedEvictsTheOldest) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  feed::FeedCache cache([&] { return now; });
  // One second between puts gives each key its own age, so which entry is the oldest is never in
  // doubt.
  for (int i = 0; i < 16; ++i) {
    cache.put("k" + std::to_string(i), "b");
    now += std::chrono::seconds(1);
  }
  cache.put("k0", "again");  // refreshed: now the newest
  now += std::chrono::seconds(1);
  // The seventeenth key. As k0 was renewed, k1 is now the oldest and has to go.
  cache.put("k16", "b");
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_TRUE(cache.fresh("k0"));
  EXPECT_FALSE(cache.fresh("k1"));
  // A clock that reads earlier than the fetch still counts as fresh.
  now -= std::chrono::hours(1);
  EXPECT_TRUE(cache.fresh("k16"));
}

TEST(FeedEvidence, PublisherTranscriptTakesTheFirstThatNamesSomeone) {
  Publisher pub;
  feed::FeedEvidence ev;
  // The order is chosen to differ from the expected one: JSON is tried before VTT although the VTT
  // entry comes first. The file address and the HTML page never reach the fetch.
  ev.transcripts = {{pub.url("/t/named.vtt"), "text/vtt", {}, {}},
                    {pub.url("/gone"), "application/json", {}, {}},
                    {"file:///etc/passwd.json", "application/json", {}, {}},
                    {pub.url("/t/empty.json"), "application/json", {}, {}},
                    {pub.url("/t/page.html"), "text/html", {}, {}}};
  std::vector<std::string> asked;
  auto fetch = [&](const std::string& url, std::size_t limit) {
    // Keeps only the last path segment, as the server's port changes between runs.
    asked.push_back(url.substr(url.rfind('/')));
    EXPECT_EQ(limit, feed::kTranscriptLimit);
    return feed::fetch_feed(url, limit);
  };
  auto segs = feed::publisher_transcript(ev, episode_of(""), fetch);
  // The 404 and the transcript without names are each passed over, and the search goes on to the
  // next.
  EXPECT_EQ(asked, (std::vector<std::string>{"/gone", "/empty.json", "/named.vtt"}));
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_EQ((*segs)[0].speaker, "Ada Lind");
  EXPECT_EQ((*segs)[0].body, "hello \xEF\xBF\xBD there");

  // Without named.vtt no transcript names a speaker, and the result is empty, not the unnamed
  // segments.
  ev.transcripts.erase(ev.transcripts.begin());
  EXPECT_FALSE(feed::publisher_transcript(ev, episode_of(""), fetch));
}
