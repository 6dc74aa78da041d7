/*
 * Exercises private feeds from raw XML to downloaded audio: the reader, ids, logins, fetching over
 * HTTP, the memory budget, the account's list, episode resolution and the sharing policy. Parsing
 * tests compare returned values or error texts directly, while the fetching tests talk to servers
 * on the loopback address whose handlers check the Authorization header and whose recorded
 * requests show what went out on each hop. A login travels as a scope that ties it to one host,
 * scheme and port, and the same scope is followed from the account's list through a stored row to
 * the audio download. Budget tests run takes on several threads and step them by the count of
 * waiting takes, so their order of releases matters.
 */
#include "private_feeds.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "errors.h"
#include "platform/crypto.h"
#include "platform/os.h"
#include "spool/private_episodes.h"
#include "support/log_capture.h"
#include "support/raw_peer.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

using namespace quillfen;
using namespace quillfen::private_feeds;

namespace {

// Runs f and turns the outcome into a string, so that a failure can be compared by its text. What
// is caught derives from std::exception; anything else leaves this function and fails the test
// that called it.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A distinct text rather than an empty one: a test that expects success compares with it and
  // prints the real error when there was one.
  return "(no error)";
}

// Five items, of which three come out. The third has no enclosure, and the fourth ends with a
// blank url that replaces its good one, so indexes 0, 1 and 2 in the test below are the first,
// second and fifth items here.
const std::string kFeed = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"
     xmlns:podcast="https://podcastindex.org/namespace/1.0">
<channel>
  <title>Members &amp; Friends</title>
  <language>en-GB</language>
  <image><title>Not the channel title</title><url>https://ex.com/a.png</url></image>
  <itunes:author>Someone</itunes:author>
  <podcast:locked>yes</podcast:locked>
  <item>
    <title><![CDATA[Q&amp;A <b>live</b>]]></title>
    <description>&lt;p&gt;An &lt;em&gt;escaped&lt;/em&gt; body&lt;/p&gt;</description>
    <guid isPermaLink="false"> ep-2 </guid>
    <pubDate>Tue, 02 Jan 2024 03:04:05 +0200</pubDate>
    <itunes:duration>1:02:03</itunes:duration>
    <enclosure url="  https://cdn.ex.com/a.mp3?x=1&amp;y=2 " type="audio/mpeg" length="1"/>
    <podcast:transcript url="https://ex.com/t.vtt" type="text/vtt"/>
    <podcast:person role="host">Ann</podcast:person>
  </item>
  <item>
    <title>Tom &amp; Jerry</title>
    <pubDate>Wed, 02 Jan 2024 03:04:05 GMT</pubDate>
    <itunes:duration>59:30</itunes:duration>
    <language>de</language>
    <enclosure url="https://cdn.ex.com/first.mp3"/>
    <enclosure type="audio/mpeg"/>
    <enclosure url="https://cdn.ex.com/b.mp3"/>
  </item>
  <item><title>No audio</title></item>
  <item><title>Empty url</title><enclosure url="https://x/a.mp3"/><enclosure url=" "/></item>
  <item>
    <title>Later</title><title></title>
    <duration>12</duration>
    <itunes:duration>90.5</itunes:duration>
    <pubDate>2024-01-02T03:04:05Z</pubDate>
    <enclosure url="https://cdn.ex.com/c.mp3"></enclosure>
  </item>
</channel>
</rss>
)";

}  // namespace

// ---------------------------------------------------------------------------
// Reader

TEST(FeedXml, ReadsChannelAndItemsInDocumentOrder) {
  // The channel holds a second title inside <image>, placed after the real one. The expected title
  // shows that a nested title does not replace the channel's own, although the last title wins
  // among siblings, as the fifth item shows.
  const ParsedFeed feed = parse_feed_xml(kFeed);
  EXPECT_EQ(feed.title, "Members & Friends");
  EXPECT_EQ(feed.language, "en-GB");
  // An assertion that ends the test, because the lines below index the vector and a short list
  // would be read out of bounds.
  ASSERT_EQ(feed.items.size(), 3u);

  const FeedItem& a = feed.items[0];
  EXPECT_EQ(a.title, "Q&amp;A <b>live</b>");  // CDATA is taken as written
  EXPECT_EQ(a.guid, "ep-2");
  // 03:04:05 at +0200 is 01:04:05 UTC, which is 7200 seconds before the 1704164645 of the second
  // item: the same clock time, but given in GMT.
  EXPECT_EQ(a.published, 1704157445);
  // 1:02:03 is 1 * 3600 + 2 * 60 + 3 = 3723 seconds.
  EXPECT_EQ(a.duration, 3723);
  // The attribute is written with spaces around it and with &amp; between the parameters; both the
  // trimming and the reference have to be done for this to match.
  EXPECT_EQ(a.enclosure_url, "https://cdn.ex.com/a.mp3?x=1&y=2");
  EXPECT_EQ(a.language, std::nullopt);

  const FeedItem& b = feed.items[1];
  EXPECT_EQ(b.title, "Tom & Jerry");
  EXPECT_EQ(b.published, 1704164645);  // the day name is not checked
  EXPECT_EQ(b.duration, 3570);
  EXPECT_EQ(b.language, "de");
  // The middle enclosure has a type but no url and therefore changes nothing; b.mp3 then replaces
  // first.mp3.
  EXPECT_EQ(b.enclosure_url, "https://cdn.ex.com/b.mp3");  // the last enclosure with a url

  const FeedItem& c = feed.items[2];
  EXPECT_EQ(c.title, "");  // the last title wins, also when empty
  // The item also has a plain <duration> of 12. The value comes from the itunes element, and a
  // fraction of a second is kept.
  EXPECT_EQ(c.duration, 90.5);
  EXPECT_EQ(c.published, std::nullopt);  // ISO 8601 is not RSS's form
  EXPECT_EQ(c.enclosure_url, "https://cdn.ex.com/c.mp3");
}

TEST(FeedXml, EdgeDocuments) {
  struct Case {
    const char* what;
    std::string doc;
    std::size_t items;
    std::optional<std::string> title;
  };
  // Each row gives the document, the number of items kept and the channel title. An item counts
  // once its end tag has been read and it has a usable url inside the channel, so a document cut
  // in its second item still yields the first. A blank title is reported as none, and with two
  // channels the later title stands.
  const std::vector<Case> cases = {
      {"empty", "", 0, std::nullopt},
      {"plain text", "no markup at all", 0, std::nullopt},
      {"no channel", "<rss><item><enclosure url=\"https://x/a.mp3\"/></item></rss>", 0, std::nullopt},
      {"RSS 1.0 items beside the channel",
       "<rdf:RDF><channel><title>T</title></channel><item><enclosure url=\"https://x/a.mp3\"/></item></rdf:RDF>", 0,
       "T"},
      {"empty channel title", "<rss><channel><title> </title></channel></rss>", 0, std::nullopt},
      {"a self-closing item is no item", "<rss><channel><item/><enclosure url=\"https://x/a.mp3\"/></channel></rss>",
       0, std::nullopt},
      {"cut inside text keeps the finished items",
       "<rss><channel><title>T</title><item><enclosure url=\"https://x/a.mp3\"/></item><item><title>cut", 1, "T"},
      {"elements open at the end", "<rss><channel><item><enclosure url=\"https://x/a.mp3\"/>", 0, std::nullopt},
      {"a BOM and several top-level elements",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?><rss><channel><title>A</title></channel></rss><rss><channel><title>B</"
       "title></channel></rss>",
       0, "B"},
      {"legacy encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><title>Caf\xE9</title></channel></rss>", 0,
       "Caf\xC3\xA9"},
      {"a url that is white space once read replaces the earlier one",
       "<rss><channel><item><enclosure url=\"https://x/a.mp3\"/><enclosure url=\"&nbsp;\"/></item></channel></rss>", 0,
       std::nullopt},
  };
  // The description is streamed into each check because a failure in a loop would otherwise not
  // say which row it came from.
  for (const auto& c : cases) {
    const auto feed = parse_feed_xml(c.doc);
    EXPECT_EQ(feed.items.size(), c.items) << c.what;
    EXPECT_EQ(feed.title, c.title) << c.what;
  }
}

// Faults in the tag structure fail the whole feed, whereas a bad reference in a text is tolerated.
// The two middle rows place the same bad reference before and after a wrong end tag: the
// structural fault has to be reported in either order.
TEST(FeedXml, BrokenMarkupFailsTheFeed) {
  struct Case {
    const char* what;
    std::string doc;
    std::string prefix;
  };
  // The offset counts bytes from the start of the document to the tag at fault. In the cut
  // document <rss> takes 5 bytes, <channel> 9 and <item> 6, so the unfinished <enclosure starts at
  // offset 20.
  const std::vector<Case> cases = {
      {"mismatched end tag", "<rss><channel><title>x</channel></rss>",
       "the feed is not valid XML: the end tag </channel> does not match the open element <title> at offset "},
      {"cut inside a tag", "<rss><channel><item><enclosure url=\"https://x",
       "the feed is not valid XML: the document ends inside a tag at offset 20"},
      {"after a text fault", "<rss><channel><title>&bad;</title></wrong></rss>", "the feed is not valid XML: "},
      {"before a text fault", "<rss></wrong><channel><title>&bad;</title></channel></rss>",
       "the feed is not valid XML: "},
      {"an HTML page with its unclosed tags",
       "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Sign in</title></head><body>&nbsp;<br></body></html>",
       "the feed is not valid XML: the end tag </head> does not match the open element <meta>"},
  };
  for (const auto& c : cases) {
    // Compared by its start, since several rows leave out the offset or the detail that follows.
    const std::string got = error_of([&] { parse_feed_xml(c.doc); });
    EXPECT_TRUE(got.starts_with(c.prefix)) << c.what << ": " << got;
  }
  // A page that happens to be well-formed is no feed either: no items.
  const auto page = parse_feed_xml("<html><head><title>Moved</title></head><body><p>a&nbsp;b</p></body></html>");
  // Its title lies under <head>, not in a channel, so it is not taken as the feed's title either.
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.title, std::nullopt);
}

// Feeds nest a few levels; a document nested past the reader's limit is
// refused in the reader's form, naming the limit, before its stack grows
// with the document.
TEST(FeedXml, NestingHasALimitFarAboveRealFeeds) {
  // The inner <div> elements are markup inside a description. They have to be read through without
  // harm to the item around them, whose title and enclosure stand on either side of the nest.
  std::string deep = "<rss><channel><title>Deep</title><item><title>One</title><description>";
  for (int i = 0; i < 96; ++i) deep += "<div>";  // 100 levels with rss, channel, item, description
  deep += "text";
  for (int i = 0; i < 96; ++i) deep += "</div>";
  deep += "</description><enclosure url=\"https://cdn.ex.com/1.mp3\"/></item></channel></rss>";
  const ParsedFeed read = parse_feed_xml(deep);
  ASSERT_EQ(read.items.size(), 1u);
  EXPECT_EQ(read.items[0].title, "One");
  EXPECT_EQ(read.title, "Deep");

  // Ten million open tags and no end tag, 30 MB in all. A reader that went down one call per level
  // would use up its stack here, so the limit has to act while reading and not after it.
  std::string opened;
  opened.reserve(30'000'000);
  for (int i = 0; i < 10'000'000; ++i) opened += "<a>";
  // Each <a> takes 3 bytes, so the 512 allowed levels fill offsets 0 to 1535 and the tag that goes
  // one deeper starts at 512 * 3 = 1536.
  EXPECT_EQ(error_of([&] { parse_feed_xml(opened); }),
            "the feed is not valid XML: elements nested deeper than 512 levels at offset 1536");
}

// Items handed out as they are read, and the newest of them picked as they
// come, give what the whole list and its selection give.
TEST(FeedXml, ItemsTakenAsTheyComeMatchTheWholeList) {
  // The remainders mix the cases on purpose. Item 3 gives 3 % 7 == 3 and so reuses url 1.mp3 of
  // item 1; every fifth item has no date, every eleventh no enclosure, and the days lie between 1
  // and 28, so that many dates are equal.
  std::string doc = "<rss><channel><title>Many</title>";
  for (int i = 0; i < 3000; ++i) {
    // Repeated enclosures, equal dates, undated items and items without audio.
    const std::string url = "https://cdn.ex.com/" + std::to_string(i % 7 == 3 ? i / 2 : i) + ".mp3";
    doc += "<item><title>t" + std::to_string(i) + "</title>";
    if (i % 5 != 0) doc += "<pubDate>Mon, " + std::to_string(1 + (i * 37) % 28) + " Jan 2024 00:00:00 GMT</pubDate>";
    if (i % 11 != 0) doc += "<enclosure url=\"" + url + "\"/>";
    doc += "</item>";
  }
  doc += "</channel></rss>";
  const ParsedFeed whole = parse_feed_xml(doc);
  // With a callback the reader hands over each finished item and leaves the returned list empty,
  // while the channel's own fields still come back in the result.
  std::vector<FeedItem> handed;
  const ParsedFeed head = parse_feed_xml(doc, [&](FeedItem&& item) { handed.push_back(std::move(item)); });
  EXPECT_EQ(handed, whole.items);
  EXPECT_TRUE(head.items.empty());
  EXPECT_EQ(head.title, "Many");
  // Titles are unique in this document (t0 to t2999), so comparing them compares both which items
  // were chosen and their order.
  const auto titles = [](const std::vector<FeedItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.title);
    return out;
  };
  // Zero must give nothing, and 5000 is more than the 3000 items, so nothing may be cut there.
  for (const std::size_t limit : {0, 1, 3, 100, 5000}) {
    SCOPED_TRACE(limit);
    // Items are offered in document order, one at a time, and the selection has to come out the
    // same as one made with the whole list at hand.
    NewestItems newest(limit);
    parse_feed_xml(doc, [&](FeedItem&& item) { newest.offer(std::move(item)); });
    // The selection spelled out: first sightings, stable by date, cut.
    std::vector<FeedItem> expected;
    // The first item with a url is kept even when a later one is newer: item 1 is dated 10 January
    // and item 3, with the same url, 28 January, yet item 3 is the one dropped.
    std::set<std::string> seen;
    for (const auto& item : whole.items) {
      if (seen.insert(item.enclosure_url).second) expected.push_back(item);
    }
    // Dated items come before undated ones and newer before older. The sort must be stable, since
    // items with equal dates, and those without any, keep their document order. The first line
    // settles the mixed case, so when a has a date in the second line b has one as well.
    std::stable_sort(expected.begin(), expected.end(), [](const FeedItem& a, const FeedItem& b) {
      if (a.published.has_value() != b.published.has_value()) return a.published.has_value();
      return a.published && *a.published > *b.published;
    });
    if (expected.size() > limit) expected.resize(limit);
    EXPECT_EQ(titles(newest.take()), titles(expected));
  }
}

// A stray character in one text must not lose the show: what a fault
// leaves is read the way a feed reader would, and every item stays.
TEST(FeedXml, TextFaultsStayInTheirText) {
  // The prolog is a field of its own because the same bytes are read differently depending on
  // whether an encoding was declared.
  struct Case {
    const char* what;
    std::string prolog;  // before <rss>
    std::string title;   // the item's title as written
    std::string expect;  // as read
  };
  // Expanded, &a; would give 8 characters and &b; four times that, and &ext; would name a file.
  // The expected text keeps the references as they were written, so neither growth nor file access
  // can come from a document type.
  const std::string dtd = "<!DOCTYPE rss [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">"
                          "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>";
  const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // Without a declared encoding, a byte that fits no UTF-8 sequence is read as windows-1252:
  // \xE2\x82 followed by a space gives U+00E2 and U+201A. \x81 has no character there and becomes
  // U+FFFD. With UTF-8 declared, the stray \xE9 becomes U+FFFD instead of a letter.
  const std::vector<Case> cases = {
      {"an HTML entity", "", "a&nbsp;b", "a\u00a0b"},
      {"HTML entities are case-sensitive", "", "&Eacute;t&eacute; &hellip; &mdash;", "\u00c9t\u00e9 \u2026 \u2014"},
      {"an HTML5 name", "", "5&period;1", "5.1"},
      {"names HTML does not know stay as written", "", "wait&ellip; &gtgt; more", "wait&ellip; &gtgt; more"},
      {"a bare ampersand", "", "AT&T", "AT&T"},
      {"an ampersand between words", "", "Tom & Jerry", "Tom & Jerry"},
      {"a reference without its semicolon", "", "fish &amp chips &nbsp", "fish &amp chips &nbsp"},
      {"a character reference to no character", "", "x&#0;y&#xD800;z", "x&#0;y&#xD800;z"},
      {"the XML references still resolve", "", "&lt;&amp;&gt;&quot;&apos;&#233;&#x263A;",
       "<&>\"'\u00e9\u263a"},
      {"a DTD's entities are never expanded", dtd, "&b; &ext;", "&b; &ext;"},
      {"undeclared Latin-1", "", "Caf\xE9", "Caf\u00e9"},
      {"undeclared windows-1252", "", "\x93quoted\x94 \x80 \x81", "\u201cquoted\u201d \u20ac \ufffd"},
      {"undeclared bytes that begin no UTF-8", "", "\xC3(", "\u00c3("},
      {"undeclared UTF-8 touching a stray byte", "", "caf\xC3\xA9\x80", "caf\u00e9\u20ac"},
      {"a stray byte between two UTF-8 letters", "", "\xC3\xA9\xE9\xE2\x82\xAC", "\u00e9\u00e9\u20ac"},
      {"a sequence cut short", "", "\xE2\x82 x", "\u00e2\u201a x"},
      {"declared UTF-8 that is not", declared, "Caf\xE9", "Caf\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's title stands among other faults that are the same in each round: an unknown
    // reference in the description and a bare ampersand in the next item's url. Both items must
    // come through, so a fault may neither end the reading nor spill into a neighbouring text.
    const std::string doc = c.prolog + "<rss><channel><title>Show &amp; Co</title><item><title>" + c.title +
                            "</title><description>a&nbsp;b &copy; AT&T &bogus;</description>"
                            "<enclosure url=\"https://x/a.mp3\"/></item><item><title>Next</title>"
                            "<enclosure url=\"https://x/b.mp3?a=1&b=2\"/></item></channel></rss>";
    ParsedFeed feed;
    // The assignment happens inside the wrapped call, so feed is filled only when no error came;
    // the assertion ends the test before an empty feed is looked at.
    ASSERT_EQ(error_of([&] { feed = parse_feed_xml(doc); }), "(no error)");
    EXPECT_EQ(feed.title, "Show & Co");
    ASSERT_EQ(feed.items.size(), 2u);
    EXPECT_EQ(feed.items[0].title, c.expect);
    EXPECT_EQ(feed.items[1].title, "Next");
    EXPECT_EQ(feed.items[1].enclosure_url, "https://x/b.mp3?a=1&b=2");
  }
}

// One stray byte in an undeclared document reads as windows-1252 where it
// stands; the UTF-8 around it, in other texts and in CDATA, stays UTF-8.
TEST(FeedXml, AStrayLegacyByteLeavesTheUtf8AroundIt) {
  // Each item mixes the two encodings in another way: a stray byte in the title with a UTF-8 url,
  // both within one text, and both side by side. A hex escape also takes in any hex digits that
  // follow it, so the character after one has to be something else, as the v in na\xEFve is.
  const std::string doc =
      "<rss><channel><title>Caf\xC3\xA9</title>"
      "<item><title>na\xEFve</title><enclosure url=\"https://x/\xC3\xA9.mp3\"/></item>"
      "<item><title><![CDATA[\xC3\xA9t\xE9]]></title><enclosure url=\"https://x/b\xE9.mp3\"/></item>"
      "<item><title><![CDATA[caf\xC3\xA9\x80]]></title><enclosure url=\"https://x/\xC3\xA9\x80.mp3\"/></item>"
      "</channel></rss>";
  const ParsedFeed feed = parse_feed_xml(doc);
  EXPECT_EQ(feed.title, "Caf\u00e9");
  ASSERT_EQ(feed.items.size(), 3u);
  EXPECT_EQ(feed.items[0].title, "na\u00efve");
  EXPECT_EQ(feed.items[0].enclosure_url, "https://x/\u00e9.mp3");
  EXPECT_EQ(feed.items[1].title, "\u00e9t\u00e9");
  EXPECT_EQ(feed.items[1].enclosure_url, "https://x/b\u00e9.mp3");
  // Touching the stray byte, the UTF-8 still stays.
  EXPECT_EQ(feed.items[2].title, "caf\u00e9\u20ac");
  EXPECT_EQ(feed.items[2].enclosure_url, "https://x/\u00e9\u20ac.mp3");
}

// Both parsers answer std::nullopt for text they do not accept instead of guessing or throwing,
// which lets an item keep its place without a date or a duration.
TEST(FeedXml, DurationsAndDates) {
  struct Duration {
    const char* text;
    std::optional<double> want;
  };
  // One to three fields are read in base 60, so 59:30 is 59 * 60 + 30 = 3570. Spaces around a
  // field are allowed, but an empty field, a fourth field, a sign or a word such as inf makes the
  // whole text invalid.
  for (const auto& [text, want] : std::vector<Duration>{{"3600", 3600},
                                                        {"59:30", 3570},
                                                        {"1:02:03", 3723},
                                                        {" 1 : 02 : 03 ", 3723},
                                                        {"90.5", 90.5},
                                                        {"1:2:3:4", std::nullopt},
                                                        {"ab", std::nullopt},
                                                        {"-5", std::nullopt},
                                                        {"", std::nullopt},
                                                        {"1::3", std::nullopt},
                                                        {"inf", std::nullopt}}) {
    EXPECT_EQ(parse_duration(text), want) << text;
  }
  struct Date {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const std::int64_t base = 1704164645;  // 2024-01-02 03:04:05 UTC
  // A zone ahead of UTC is subtracted and one behind it is added: +0200 gives base - 7200, -0130
  // gives base + 5400. Missing seconds count as 0, hence base - 5. Two-digit years 24 and 99
  // become 2024 and 1999. A missing or short zone, an hour of 24, a day the month does not have
  // and anything after the zone are refused.
  for (const auto& [text, want] : std::vector<Date>{
           {"Tue, 02 Jan 2024 03:04:05 +0200", base - 7200},
           {"Wed, 02 Jan 2024 03:04:05 GMT", base},
           {"02 Jan 2024 03:04:05 UT", base},
           {"tue, 2 JAN 2024 03:04 UTC", base - 5},
           {"2 jan 24 03:04:05 -0130", base + 5400},
           {"2 Jan 24 03:04:05 EST", base + 5 * 3600},
           {"2 Jan 24 03:04:05 PDT", base + 7 * 3600},
           {"2 Jan 24 03:04:05 Z", base},
           {"2 Jan 1999 00:00:00 +0000", 915235200},
           {"2 Jan 99 00:00:00 +0000", 915235200},
           {"Tuesday, 02 Jan 2024 03:04:05 GMT", std::nullopt},
           {"02 January 2024 03:04:05 GMT", std::nullopt},
           {"2024-01-02T03:04:05Z", std::nullopt},
           {"31 Feb 2024 03:04:05 GMT", std::nullopt},
           {"02 Jan 2024 24:00:00 GMT", std::nullopt},
           {"02 Jan 2024 03:04:05", std::nullopt},
           {"02 Jan 2024 03:04:05 +02", std::nullopt},
           {"02 Jan 2024 03:04:05 GMT trailing", std::nullopt},
       }) {
    EXPECT_EQ(parse_rfc2822_date(text), want) << text;
  }
}

// ---------------------------------------------------------------------------
// Ids

TEST(PrivateIds, MadeAndParsed) {
  // These are the first 32 of the 64 hex digits of the SHA-256 of the text. The values are written
  // out because ids built from them are stored, and another hash or length would no longer match
  // existing rows.
  EXPECT_EQ(short_hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(short_hash(""), "e3b0c44298fc1c149afbf4c8996fb924");
  const std::string id = private_episode_id("https://f.ex/feed", "https://cdn.ex/a.mp3");
  EXPECT_EQ(id, "feed." + short_hash("https://f.ex/feed") + "." + short_hash("https://cdn.ex/a.mp3"));
  // 5 for "feed.", 32 for the feed's hash, 1 for the dot and 32 for the audio's hash. The audio's
  // half therefore begins at 5 + 32 + 1 = 38, the position used with substr below.
  EXPECT_EQ(id.size(), 70u);
  // The same audio in another feed keeps its second half while the first half changes with the
  // feed.
  EXPECT_EQ(private_episode_id("https://other/feed", "https://cdn.ex/a.mp3").substr(38), id.substr(38));
  EXPECT_EQ(parse_private_episode_id(id), std::pair(id.substr(5, 32), id.substr(38)));

  const std::string h(32, 'a');
  const std::string upper(32, 'F');
  // Upper-case hex digits are accepted and returned as they were given, not lowered.
  EXPECT_EQ(parse_private_episode_id("feed." + upper + "." + upper), std::pair(upper, upper));
  // Each of these breaks one part of the form: the prefix and its case, a half of 31 or 33
  // characters, a character that is no hex digit, a further part at the end, or the missing dot.
  // The one with \xC3\xA9 has the right length of 32 bytes, so a check of the length alone would
  // let it pass.
  for (const std::string& bad : {std::string(""), std::string("feed"), "Feed." + h + "." + h, "feed." + h.substr(1) + "." + h,
                                "feed." + h + "a." + h, "feed." + h + "." + h.substr(1) + "g",
                                "feed." + h + "." + h.substr(2) + "\xC3\xA9", "feed." + h + "." + h + ".x",
                                "feed." + h + h, std::string("episode-42")}) {
    EXPECT_EQ(parse_private_episode_id(bad), std::nullopt) << bad;
  }
}

// ---------------------------------------------------------------------------
// Logins

TEST(PrivateLogins, FeedEntriesAndExplicitLogins) {
  // want has two levels: std::nullopt means the entry is dropped, while a PrivateFeed without
  // authorization means that the feed is kept but has no usable login.
  struct Entry {
    const char* what;
    nlohmann::json entry;
    std::optional<PrivateFeed> want;
  };
  // An empty password is still a login: "u:" encodes to dTo=. A password that is missing
  // altogether, or a scheme other than basic, leaves the feed without one. The url is trimmed and
  // must be absolute http or https, an empty title becomes none, and the id must be a string,
  // though it may be empty.
  const std::vector<Entry> entries = {
      {"a login", {{"subscriptionId", "s"}, {"feedUrl", " https://f.ex/x "}, {"title", "T"},
                   {"privateAuth", {{"scheme", "BASIC"}, {"username", "u"}, {"password", ""}}}},
       PrivateFeed{"s", "T", "https://f.ex/x", "Basic dTo="}},
      {"bearer scheme", {{"subscriptionId", "s"}, {"feedUrl", "http://f.ex/x"}, {"title", ""},
                         {"privateAuth", {{"scheme", "bearer"}, {"username", "u"}, {"password", "p"}}}},
       PrivateFeed{"s", std::nullopt, "http://f.ex/x", std::nullopt}},
      {"no password", {{"subscriptionId", ""}, {"feedUrl", "http://f.ex/x"},
                       {"privateAuth", {{"scheme", "basic"}, {"username", "u"}}}},
       PrivateFeed{"", std::nullopt, "http://f.ex/x", std::nullopt}},
      {"numeric id", {{"subscriptionId", 7}, {"feedUrl", "http://f.ex/x"}}, std::nullopt},
      {"missing url", {{"subscriptionId", "s"}}, std::nullopt},
      {"relative url", {{"subscriptionId", "s"}, {"feedUrl", "/feed"}}, std::nullopt},
      {"ftp url", {{"subscriptionId", "s"}, {"feedUrl", "ftp://f.ex/feed"}}, std::nullopt},
      {"file url", {{"subscriptionId", "s"}, {"feedUrl", "file:///feed"}}, std::nullopt},
      {"not an object", nlohmann::json::array({1}), std::nullopt},
  };
  for (const auto& e : entries) EXPECT_EQ(parse_private_feed(e.entry), e.want) << e.what;

  struct Login {
    std::string value;
    std::optional<std::string> want;
  };
  // The password holds a space on purpose. Encoding hides it, so the token stays one word, unlike
  // the row below that has a space inside the base64 itself.
  const std::string token = crypto::base64_encode("user:pa ss");
  // An accepted value is rewritten to "Basic", one space and the token, whatever the case and
  // spacing were. The token is also decoded: it has to hold a colon between name and password,
  // which "nocolon" does not, and the row with \xFF before the colon is refused as well.
  const std::vector<Login> logins = {
      {"Basic " + token, "Basic " + token},
      {"  BASIC " + token + "  ", "Basic " + token},
      {"basic    " + token, "Basic " + token},
      {"Bearer " + token, std::nullopt},
      {"   ", std::nullopt},
      {"Basic " + std::string(4100, 'A'), std::nullopt},
      {"Basic dXNlcjpw YQ==", std::nullopt},
      {"Basic not*base64", std::nullopt},
      {"Basic " + crypto::base64_encode("nocolon"), std::nullopt},
      {"Basic " + crypto::base64_encode("\xFF:x"), std::nullopt},
      {"Basic" + token, std::nullopt},
  };
  for (const auto& l : logins) EXPECT_EQ(normalize_basic_login(l.value), l.want) << l.value;
}

TEST(PrivateLogins, TheLoginGoesOnlyToTheFeedsOrigin) {
  // The last two fields are whether the feed is https and its port, where std::nullopt stands for
  // the scheme's default port. The three scopes differ in just these fields.
  const FeedLoginScope https{"s", "f.ex", "Basic x", true, std::nullopt};
  const FeedLoginScope http{"s", "f.ex", "Basic x", false, std::nullopt};
  const FeedLoginScope http8080{"s", "f.ex", "Basic x", false, 8080};
  struct Case {
    const FeedLoginScope* scope;
    const char* target;
    bool sent;
  };
  // Host, scheme and port must all agree, with the host compared without regard to case. The one
  // exception is a move from http to https on port 443, which is accepted even for a feed on 8080.
  // A subdomain such as cdn.f.ex counts as another host.
  const std::vector<Case> cases = {
      {&https, "https://f.ex/a", true},
      {&https, "https://F.EX:443/a", true},
      {&https, "https://u:p@f.ex/a", true},
      {&https, "http://f.ex/a", false},  // never https → http
      {&https, "https://f.ex:8443/a", false},
      {&https, "https://cdn.f.ex/a", false},
      {&http, "http://f.ex/a", true},
      {&http, "https://F.ex/a", true},  // upgraded to https at 443
      {&http, "https://f.ex:8443/a", false},
      {&http, "http://f.ex:81/a", false},
      {&http8080, "http://f.ex:8080/a", true},
      {&http8080, "http://f.ex/a", false},
      {&http8080, "https://f.ex/a", true},
      {&http, "ftp://f.ex/a", false},
  };
  for (const auto& c : cases) {
    // The answer is an optional login, so has_value tells whether one would be sent to the target.
    EXPECT_EQ(login_allowed_for(*c.scope, url::parse(c.target)).has_value(), c.sent) << c.target;
  }
  // A scope without a login yields nothing even for a target on the very same origin.
  FeedLoginScope none = https;
  none.authorization.reset();
  EXPECT_EQ(login_allowed_for(none, url::parse("https://f.ex/a")), std::nullopt);

  // The scope is derived from the feed's own url: the host comes out in lower case and the
  // explicit port is kept, which makes it equal to http8080 above. A mailto url has no host to tie
  // a login to and gives none.
  PrivateFeed feed{"s", std::nullopt, "http://F.ex:8080/feed", "Basic x"};
  EXPECT_EQ(feed_url_parts(feed), http8080);
  feed.feed_url = "mailto:a@b";
  EXPECT_EQ(feed_url_parts(feed), std::nullopt);
}

// ---------------------------------------------------------------------------
// Fetching on the wire

namespace {

// A publisher with a login check, redirects and size tricks.
struct Publisher {
  // Records each request it serves, and the tests read the headers back from there. The handlers
  // set up below keep a pointer to this object, so a Publisher has to stay where it was built.
  test::StandIn server;
  std::string login = "Basic " + crypto::base64_encode("member:secret-password");
  Publisher() {
    // The login is compared as a whole string. A fetch that drops or alters the header gets a 401,
    // so success at this path proves that it arrived unchanged.
    server.get("/feed", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != login) {
        res.status = 401;
        return;
      }
      res.set_content("<rss/>", "application/rss+xml");
    });
    server.get("/open", [](const httplib::Request&, httplib::Response& res) { res.set_content("open", "text/plain"); });
    // The number is how many redirects are still to come: /chain/10 takes ten of them and eleven
    // requests. Odd numbers answer 301 and even ones 307, so one chain goes through both kinds.
    server.get("/chain/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("end", "text/plain");
      res.status = n % 2 ? 301 : 307;
      res.set_header("Location", "/chain/" + std::to_string(n - 1));
    });
    // Sends the client to whatever the u parameter names, so one route serves for targets on the
    // same origin, on other origins and for invalid ones.
    server.get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("u"));
    });
    server.get("/moved-nowhere", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    // A 304 is normally no redirect, but this one has a Location, which the client is expected to
    // follow.
    server.get("/not-modified", [](const httplib::Request&, httplib::Response& res) {
      res.status = 304;
      res.set_header("Location", "/open");
    });
    server.get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.get("/big", [](const httplib::Request&, httplib::Response& res) {
      // Chunked, so no length is announced and the limit has to be found by counting. Pieces of
      // 1000 bytes go out at offsets 0, 1000 and 2000, and the call at 3000 ends the body.
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 3000) {
          sink.done();
          return true;
        }
        const std::string piece(1000, 'x');
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    server.start();
  }
  std::string url(const std::string& path) const { return server.url() + path; }
  // Matches this server exactly: plain http, the numeric host and the actual port. A target that
  // says localhost reaches the same server but is another host to the scope.
  FeedLoginScope scope() const {
    return FeedLoginScope{"sub", "127.0.0.1", login, false, static_cast<std::uint16_t>(server.port())};
  }
  // One "path=login" entry per request, in order of arrival. Nothing after the equals sign means
  // that the request had no Authorization header.
  std::vector<std::string> logins() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path + "=" + r.header("authorization"));
    return out;
  }
};

}  // namespace

TEST(FeedFetch, TheLoginStaysOnTheOriginAcrossRedirects) {
  // Two servers on the same host, so they differ in their port alone.
  Publisher pub;
  Publisher other;
  EXPECT_EQ(fetch_feed_text(pub.url("/feed"), kFeedDocumentLimit, pub.scope()), "<rss/>");
  // Another port is another origin; "localhost" another host.
  fetch_feed_text(pub.url("/to?u=" + other.url("/open")), kFeedDocumentLimit, pub.scope());
  // This goes back to the same server under another host name, so the request for /open is
  // recorded by pub, but without a login.
  fetch_feed_text(pub.url("/to?u=http://localhost:" + std::to_string(pub.server.port()) + "/open"),
                  kFeedDocumentLimit, pub.scope());
  // A relative target stays on the origin, and the login goes along on each hop of the chain.
  fetch_feed_text(pub.url("/to?u=/chain/1"), kFeedDocumentLimit, pub.scope());
  // The four fetches in order: /feed; /to, whose target was the other server; /to followed by
  // /open through localhost; and /to followed by both links of the chain.
  EXPECT_EQ(pub.logins(), (std::vector<std::string>{"/feed=" + pub.login, "/to=" + pub.login, "/to=" + pub.login,
                                                    "/open=", "/to=" + pub.login, "/chain/1=" + pub.login,
                                                    "/chain/0=" + pub.login}));
  EXPECT_EQ(other.logins(), std::vector<std::string>{"/open="});
  EXPECT_EQ(pub.server.requests()[0].header("user-agent"), PUBLISHER_USER_AGENT());
  EXPECT_EQ(pub.server.requests()[0].header("x-quillfen-client"), "");

  // Credentials a caller adds stay on the first origin too.
  const http::Client client = feed_http_client(std::chrono::seconds(5), std::chrono::seconds(5));
  // The sender is passed in and called once per hop, which keeps following redirects and choosing
  // headers apart from the transport. It refers to client, so client has to live as long as it
  // does.
  const HopSend send = [&](const http::ClientRequest& r) { return client.send(r); };
  http_get_with_login(pub.url("/to?u=" + other.url("/open")),
                      {{"Cookie", "c=1"}, {"X-Extra", "e"}, {"Proxy-Authorization", "p"}}, std::nullopt, send);
  // On the change of origin Cookie and Proxy-Authorization are dropped, as they are credentials,
  // whereas an ordinary header such as X-Extra is sent on.
  const auto last = other.server.requests().back();
  EXPECT_EQ(last.header("cookie"), "");
  EXPECT_EQ(last.header("proxy-authorization"), "");
  EXPECT_EQ(last.header("x-extra"), "e");
  EXPECT_EQ(pub.server.requests().back().header("cookie"), "c=1");

  // No login at all: no Authorization on any hop.
  FeedLoginScope without = pub.scope();
  without.authorization.reset();
  EXPECT_EQ(error_of([&] { fetch_feed_text(pub.url("/feed"), 100, without); }), "the server answered HTTP 401");
  EXPECT_EQ(pub.server.requests().back().header("authorization"), "");
}

TEST(FeedFetch, RedirectsStatusesAndFaults) {
  Publisher pub;
  // Wraps a fetch from this publisher and returns its error text; a test that expects a body calls
  // fetch_feed_text directly instead.
  const auto fetch = [&](const std::string& path, std::uint64_t limit = kFeedDocumentLimit) {
    return error_of([&] { fetch_feed_text(pub.url(path), limit, pub.scope()); });
  };
  // Ten redirects are followed and the eleventh is refused, so these two lines mark both sides of
  // the limit.
  EXPECT_EQ(fetch_feed_text(pub.url("/chain/10"), kFeedDocumentLimit, pub.scope()), "end");
  EXPECT_EQ(fetch("/chain/11"), "too many redirects");
  // Without a Location there is nowhere to go, so the status itself becomes the error.
  EXPECT_EQ(fetch("/moved-nowhere"), "the server answered HTTP 302");
  EXPECT_EQ(fetch_feed_text(pub.url("/not-modified"), kFeedDocumentLimit, pub.scope()), "open");
  EXPECT_EQ(fetch("/missing"), "the server answered HTTP 404");
  // A redirect may lead to http or https. An ftp target and one with an unclosed IPv6 bracket end
  // the fetch with the same message.
  EXPECT_EQ(fetch("/to?u=ftp://127.0.0.1/x"), "a redirect named an invalid URL");
  EXPECT_EQ(fetch("/to?u=http://[::1"), "a redirect named an invalid URL");
  // The body has 3000 bytes. A limit of 2999 fails and one of exactly 3000 passes, so the limit
  // itself is still allowed.
  EXPECT_EQ(fetch("/big", 2999), "the resource is larger than 2999 bytes");
  EXPECT_EQ(fetch_feed_text(pub.url("/big"), 3000, pub.scope()).size(), 3000u);
  EXPECT_EQ(error_of([&] { fetch_feed_text("not a url", 10, pub.scope()); }), "the URL is not valid");
  FeedLoginScope bad = pub.scope();
  // A line break in the value would end the header and start another one, so the fetch is refused
  // with an error of its own.
  bad.authorization = "Basic a\nX-Injected: 1";
  EXPECT_EQ(error_of([&] { fetch_feed_text(pub.url("/feed"), 10, bad); }), "the stored login is not a valid header");
  // Nothing listens on a port that was just found free, so connecting fails. Only the start is
  // compared because the rest comes from the transport.
  const std::string refused = error_of([&] { fetch_feed_text("http://127.0.0.1:" + std::to_string(test::free_port()), 10, pub.scope()); });
  EXPECT_TRUE(refused.starts_with("request failed: ")) << refused;
}

TEST(FeedFetch, DeclaredLengthsAndStallsAreBounded) {
  FetchLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(500);
  const FeedLoginScope scope{"s", "127.0.0.1", std::nullopt, false, std::nullopt};
  {
    // The declared length fails the fetch before any body byte: the peer
    // never sends one and holds the connection open.
    test::RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 41943040\r\n\r\n", true);
    // Long on purpose: if the declared length were not checked, the fetch would sit here waiting
    // for a body rather than fail with some other quick error.
    limits.idle_timeout = std::chrono::seconds(60);
    // The peer announces 41943040 bytes, which is 40 MiB, against a limit of 33554432, which is 32
    // MiB.
    EXPECT_EQ(error_of([&] { fetch_feed_text(peer.url() + "/f", kFeedDocumentLimit, scope, limits); }),
              "the resource is larger than 33554432 bytes");
  }
  {
    // Announces 100 bytes, sends three and keeps the connection open, so neither an end of the
    // stream nor a limit ends the fetch, just the idle time.
    test::RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true);
    limits.idle_timeout = std::chrono::milliseconds(500);
    const std::string got = error_of([&] { fetch_feed_text(peer.url() + "/f", kFeedDocumentLimit, scope, limits); });
    EXPECT_TRUE(got.starts_with("download failed: ")) << got;
  }
  {
    // The stop flag ends a fetch that would otherwise wait on.
    test::RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true);
    limits.idle_timeout = std::chrono::seconds(60);
    limits.stop = process::make_stop_flag();
    // Set before the fetch begins, which makes the outcome independent of timing. With an idle
    // time of 60 s the flag is what ends it.
    limits.stop->store(true);
    const std::string got = error_of([&] { fetch_feed_text(peer.url() + "/f", kFeedDocumentLimit, scope, limits); });
    EXPECT_TRUE(got.ends_with(" was stopped")) << got;
  }
}

// A body that makes no real progress fails its fetch under the floor rate,
// having held no more than its opening share, however much it announced;
// one that keeps coming above the floor is read whatever its length.
TEST(FeedFetch, ABodyUnderTheFloorRateFails) {
  const FeedLoginScope scope{"s", "127.0.0.1", std::nullopt, false, std::nullopt};
  // A budget of the test's own, so its counters show these fetches alone. The limits hold a
  // pointer to it, so it has to outlive every fetch that uses them.
  FeedBudget budget;
  FetchLimits limits;
  limits.budget = &budget;
  limits.min_rate = 1024;
  limits.rate_window = std::chrono::milliseconds(300);
  const std::string slower = "download failed: the body came slower than 1024 bytes a second over 0.3 s";
  // Three ways to stall: a long announced body with a little of it sent, a chunked body that stops
  // after one piece, and a head with nothing after it.
  for (const std::string answer : {"HTTP/1.1 200 OK\r\nContent-Length: 33000000\r\n\r\n<rss><channel>",
                                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<rss>\r\n",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 33000000\r\n\r\n"}) {
    SCOPED_TRACE(answer);
    test::RawPeer peer(answer, true);
    EXPECT_EQ(error_of([&] { fetch_feed_document(peer.url() + "/f", kFeedDocumentLimit, scope, limits); }), slower);
    // A failed fetch has to give its share back, or the bytes would be lost to later fetches.
    EXPECT_EQ(budget.in_flight(), 0u);
    // Memory follows the bytes that arrive, not those announced: 33000000 were declared in two of
    // the answers, and still no more than the opening share was taken at any time.
    EXPECT_EQ(budget.peak(), kFeedOpeningShare);
  }

  // 4 KB every 50 ms for a second, past the opening share: far above the floor.
  const std::string doc = "<rss>" + std::string(1'300'000, 'x') + "</rss>";
  test::StandIn pub;
  pub.get("/steady", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(doc.size(), "text/xml", [&](std::size_t at, std::size_t, httplib::DataSink& sink) {
      // 4096 bytes at a time until offset 80000 is passed, which takes 20 pieces and about a
      // second of pauses, and then all the rest in one piece. That is some 80 KB a second against
      // a floor of 1024 bytes.
      const std::size_t n = at < 80'000 ? 4096 : doc.size() - at;
      if (!sink.write(doc.data() + at, std::min(n, doc.size() - at))) return false;
      if (at < 80'000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    });
  });
  pub.start();
  limits.rate_window = std::chrono::seconds(1);
  const FeedDocument got = fetch_feed_document(pub.url() + "/steady", kFeedDocumentLimit, scope, limits);
  EXPECT_EQ(got.bytes, doc);
  // The share has grown from the opening size to the document's full size, and it is returned
  // together with the bytes it accounts for.
  EXPECT_EQ(got.share.bytes(), doc.size());
}

// A failure names what ended the fetch: a body that keeps coming above the
// floor but is not whole by the deadline says so, and so does a host that
// never answers; the fetch's latest end, when it comes first, is named as
// such; a body under the floor says that.
TEST(FeedFetch, AFailureSaysWhatEndedIt) {
  const FeedLoginScope scope{"s", "127.0.0.1", std::nullopt, false, std::nullopt};
  // Both handlers loop until this is set. It is declared before the server so that it is still
  // there when the server is torn down.
  std::atomic<bool> done{false};
  test::StandIn pub;
  pub.get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/xml", [&](std::size_t, httplib::DataSink& sink) {
      // 150 bytes every 100 ms is about 1500 bytes a second: above the floor of 200 used in most
      // rows and far below the 100000 of the last one.
      const std::string piece(150, 'x');
      while (!done && sink.write(piece.data(), piece.size())) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    });
  });
  pub.get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.set_content("<rss/>", "text/xml");
  });
  pub.start();
  // end_in is a span rather than a point in time, because the rows run one after another and a
  // time fixed here would be long past for the later ones.
  struct Case {
    std::string path;
    std::chrono::milliseconds total;
    std::optional<std::chrono::milliseconds> end_in;
    std::uint64_t min_rate;
    std::string error;
  };
  using std::chrono::milliseconds;
  // In each row one bound is far tighter than the others, so it has to be the one named. The first
  // two end at the total timeout, the next two at end_by after one second while the total is 60 s,
  // and the last at the floor rate.
  const std::vector<Case> cases = {
      {"/trickle", milliseconds(1000), std::nullopt, 200,
       "download failed: the body was not whole at the deadline of 1 s"},
      {"/silent", milliseconds(1500), std::nullopt, 200, "request failed: no answer came within the deadline of 1.5 s"},
      {"/trickle", milliseconds(60'000), milliseconds(1000), 200,
       "download failed: the body was not whole when the time given to the fetch ran out"},
      {"/silent", milliseconds(60'000), milliseconds(1000), 200,
       "request failed: no answer came before the time given to the fetch ran out"},
      {"/trickle", milliseconds(60'000), std::nullopt, 100'000,
       "download failed: the body came slower than 100000 bytes a second over 0.5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FetchLimits limits;
    limits.total_timeout = c.total;
    // Made absolute just before the fetch, so each row gets its full span.
    if (c.end_in) limits.end_by = std::chrono::steady_clock::now() + *c.end_in;
    limits.min_rate = c.min_rate;
    limits.rate_window = std::chrono::milliseconds(500);
    EXPECT_EQ(error_of([&] { fetch_feed_document(pub.url() + c.path, kFeedDocumentLimit, scope, limits); }), c.error);
  }
  // Lets the handlers that are still looping return, so the server can shut down.
  done = true;
}

// ---------------------------------------------------------------------------
// The byte budget of documents in flight

namespace {

// A deadline that does not pass, for takes that should end by being served or stopped.
const auto kNever = std::chrono::steady_clock::time_point::max();

// Waits (bounded) until `done` holds.
void wait_until(const std::function<bool()>& done) {
  // At most 3000 rounds of 10 ms, about 30 seconds. It returns quietly when the time is up, which
  // is why callers that depend on the condition assert it once more.
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TEST(FeedBudget, SharesWaitTheirTurnFirstComeFirstServed) {
  // The three numbers are the room for large shares, the size of an opening share and the room
  // kept for opening shares, here none.
  FeedBudget budget(100, 10, 0);
  auto a = budget.take(30, nullptr, kNever);
  auto b = budget.take(30, nullptr, kNever);
  EXPECT_EQ(budget.in_flight(), 60u);
  std::mutex m;
  std::vector<std::string> order;
  // Each thread moves its share into a slot of its own, which keeps the bytes taken after the
  // thread has ended. Left in the local variable, the share would go back to the budget at once.
  std::vector<FeedBudget::Share> kept(2);
  // Asks for 90 while 60 are taken, which makes 150 of 100, so it has to wait.
  std::jthread large([&] {
    auto s = budget.take(90, nullptr, kNever);
    std::lock_guard l(m);
    order.push_back("large");
    kept[0] = std::move(s);
  });
  // The thread must be in line before the next steps, as they test what others may do while it
  // waits.
  wait_until([&] { return budget.waiting() == 1; });
  ASSERT_EQ(budget.waiting(), 1u);
  // While the large one waits, no share grows, though there would be room;
  // an opening share that fits goes beside it, a larger take queues behind.
  EXPECT_FALSE(a.try_grow(40));
  // 60 + 10 fits, and an opening share may pass the large take that is waiting.
  auto opening = budget.take(10, nullptr, kNever);
  EXPECT_EQ(budget.in_flight(), 70u);
  // 70 + 20 would fit, but this is more than an opening share, so it queues behind the large take.
  // Otherwise a stream of middling takes could hold the large one back for good.
  std::jthread medium([&] {
    auto s = budget.take(20, nullptr, kNever);
    std::lock_guard l(m);
    order.push_back("medium");
    kept[1] = std::move(s);
  });
  wait_until([&] { return budget.waiting() == 2; });
  ASSERT_EQ(budget.waiting(), 2u);
  // 70 - 30 leaves 40 in flight; releasing b afterwards leaves the 10 of the opening share.
  a.release();
  EXPECT_EQ(budget.waiting(), 2u);  // 40 + 90 does not fit
  b.release();
  large.join();  // 10 + 90 does
  EXPECT_EQ(budget.in_flight(), 100u);
  opening.release();
  EXPECT_EQ(budget.waiting(), 1u);  // 90 + 20 does not fit
  kept[0].release();
  medium.join();
  EXPECT_EQ(order, (std::vector<std::string>{"large", "medium"}));
  EXPECT_EQ(budget.in_flight(), 20u);
  EXPECT_EQ(budget.peak(), 100u);
  // Destroying a share returns its bytes, just as release does.
  kept.clear();
  EXPECT_EQ(budget.in_flight(), 0u);

  // A take of more than the capacity gets the whole of it, and a share of
  // the whole capacity may grow past it: it is alone.
  auto all = budget.take(500, nullptr, kNever);
  // Cut to the capacity of 100, since a take of 500 could otherwise not be met at any time.
  EXPECT_EQ(all.bytes(), 100u);
  EXPECT_TRUE(all.try_grow(150));
  EXPECT_EQ(budget.in_flight(), 150u);
  // Waits end with the stop or the time given, and leave the line.
  const auto stop = process::make_stop_flag();
  // 150 bytes are in flight at this point, so not even one byte can be granted and both takes
  // below have to end through their stop or their deadline.
  stop->store(true);
  EXPECT_EQ(error_of([&] { budget.take(1, stop, kNever); }), "the fetch was stopped while it waited for memory");
  EXPECT_EQ(error_of([&] { budget.take(1, nullptr, std::chrono::steady_clock::now()); }),
            "no memory came free for the feed in time");
  // Takes that gave up must leave the line, or they would block those behind them.
  EXPECT_EQ(budget.waiting(), 0u);
  all.release();
  EXPECT_EQ(budget.in_flight(), 0u);
  // The budget still serves after the failed waits. The share is a temporary and goes back at the
  // end of the statement.
  EXPECT_EQ(budget.take(5, nullptr, kNever).bytes(), 5u);
}

// Beside the large shares a budget keeps room that only opening shares use:
// small feeds go on while the large room is full or a large document waits
// for it, and the largest share with the room kept is the capacity.
TEST(FeedBudget, RoomIsKeptForOpeningSharesBesideTheLarge) {
  const auto now = [] { return std::chrono::steady_clock::now(); };  // a take that must not wait
  {
    FeedBudget budget;
    // 33554432 for the largest share plus 4 * 1048576 kept for opening shares is 37748736.
    EXPECT_EQ(budget.capacity(), 37'748'736u);
    auto whole = budget.take(kFeedDocumentLimit + 1, nullptr, now());
    EXPECT_EQ(whole.bytes(), kFeedDocumentLimit);
    std::vector<FeedBudget::Share> openings;
    // With the largest share taken, exactly four opening shares still fit beside it without
    // waiting.
    for (int i = 0; i < 4; ++i) openings.push_back(budget.take(kFeedOpeningShare, nullptr, now()));
    EXPECT_EQ(budget.in_flight(), budget.capacity());
    // One byte more than an opening share makes it a large one, and the room for those is full.
    EXPECT_FALSE(openings[0].try_grow(kFeedOpeningShare + 1));
  }
  // 100 for large shares, opening shares of 10 and 20 kept beside them, so up to 120 in flight.
  FeedBudget budget(100, 10, 20);
  auto large = budget.take(60, nullptr, now());
  auto grown = budget.take(10, nullptr, now());
  auto opening = budget.take(10, nullptr, now());
  EXPECT_TRUE(grown.try_grow(40));     // the large room is full: 60 + 40
  EXPECT_FALSE(opening.try_grow(11));  // the kept room is not grown into
  EXPECT_EQ(budget.large_in_flight(), 100u);
  // By growing, the share of 40 moved over to the large room and left 10 free in the kept room,
  // which this one takes: 100 + 10 + 10 = 120.
  auto second = budget.take(10, nullptr, now());
  EXPECT_EQ(budget.in_flight(), 120u);

  // A large take waits for the large room; an opening that comes after it
  // goes first, as soon as the kept room has space.
  std::mutex m;
  std::vector<std::string> order;
  // Declared outside the thread so that the opening share stays taken to the end; the large take's
  // share goes back when its thread finishes.
  FeedBudget::Share small_share;
  // The large room is full with 60 + 40, so a take of 50 waits.
  std::jthread big([&] {
    auto s = budget.take(50, nullptr, kNever);
    std::lock_guard l(m);
    order.push_back("large");
  });
  wait_until([&] { return budget.waiting() == 1; });
  // The kept room is full too, with two shares of 10, so this one has to queue behind the large
  // take at first.
  std::jthread small([&] {
    auto s = budget.take(10, nullptr, kNever);
    std::lock_guard l(m);
    order.push_back("opening");
    small_share = std::move(s);
  });
  wait_until([&] { return budget.waiting() == 2; });
  ASSERT_EQ(budget.waiting(), 2u);
  // Frees 10 of the kept room. That helps the opening take, which goes first although it came
  // second, and does nothing for the large one.
  second.release();
  small.join();
  grown.release();  // 60 + 50 is still more than the large room
  EXPECT_EQ(budget.waiting(), 1u);
  large.release();
  big.join();
  EXPECT_EQ(order, (std::vector<std::string>{"opening", "large"}));
  // What is left are the two opening shares of 10 that the test still holds.
  EXPECT_EQ(budget.in_flight(), 20u);
}

// A document larger than the share it could get is dropped unread and asked
// for again once its whole size is free; the body read is the document.
TEST(FeedBudget, AFetchThatCannotGrowAsksAgainInItsTurn) {
  const std::string doc = "<rss>" + std::string(40'000, 'x') + "</rss>";
  test::StandIn pub;
  pub.get("/feed", [&](const httplib::Request&, httplib::Response& res) { res.set_content(doc, "text/xml"); });
  pub.get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // No length is announced here, so the fetch learns as it reads that the document outgrows its
    // share, unlike /feed, which declares its size at the start.
    res.set_chunked_content_provider("text/xml", [&](std::size_t at, httplib::DataSink& sink) {
      if (at >= doc.size()) {
        sink.done();
        return true;
      }
      return sink.write(doc.data() + at, std::min<std::size_t>(1000, doc.size() - at));
    });
  });
  pub.start();
  const FeedLoginScope scope{"s", "127.0.0.1", std::nullopt, false, static_cast<std::uint16_t>(pub.port())};
  for (const std::string path : {"/feed", "/chunked"}) {
    SCOPED_TRACE(path);
    // The document has 40011 bytes. With 90000 held out of 100000, the fetch gets its opening
    // share but cannot grow to the whole size.
    FeedBudget budget(100'000, 1'000);
    auto held = budget.take(90'000, nullptr, kNever);
    FetchLimits limits;
    limits.budget = &budget;
    // Lives outside the thread because the document owns its share, and the bytes count as in
    // flight until it is reset below.
    std::optional<FeedDocument> got;
    std::string error = "(no error)";
    std::jthread fetch([&] {
      error = error_of([&] { got = fetch_feed_document(pub.url() + path, kFeedDocumentLimit, scope, limits); });
    });
    // The waiting take is the fetch's second one, made after it gave up its first attempt.
    wait_until([&] { return budget.waiting() == 1; });
    ASSERT_EQ(budget.waiting(), 1u);
    held.release();
    fetch.join();
    ASSERT_EQ(error, "(no error)");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, doc);
    // At least the document's size rather than exactly it, as a body without a declared length may
    // be given a larger share.
    EXPECT_GE(got->share.bytes(), doc.size());
    EXPECT_EQ(budget.in_flight(), got->share.bytes());
    got.reset();
    EXPECT_EQ(budget.in_flight(), 0u);
  }
  // Two requests for each path: the first was dropped unread and the second, made after the memory
  // came free, delivered the document.
  const auto asked = pub.requests();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].path, "/feed");
  EXPECT_EQ(asked[1].path, "/feed");
  EXPECT_EQ(asked[3].path, "/chunked");
}

// ---------------------------------------------------------------------------
// The account's list

namespace {

// Stands in for the account's server, with two paths that both serve a list of private feeds.
// Handlers read the status and body members at each request, so a test changes an answer by
// assigning to them between calls.
struct Account {
  test::StandIn server;
  int tavro_status = 200;
  int companions_status = 200;
  std::string tavro_body = R"({"privateFeeds":[{"subscriptionId":"a","feedUrl":"https://a.ex/f"}]})";
  // The number 7 between the two feeds is no valid entry. It has to be skipped without losing the
  // feed after it.
  std::string companions_body =
      R"({"privateFeeds":[{"subscriptionId":"b","feedUrl":"https://b.ex/f"},7,{"subscriptionId":"c","feedUrl":"http://c.ex/f","privateAuth":{"scheme":"BASIC","username":"u","password":""}}]})";
  Account() {
    server.get("/v1/tavro/private-feeds", [this](const httplib::Request&, httplib::Response& res) {
      res.status = tavro_status;
      res.set_content(tavro_body, "application/json");
    });
    server.get("/v1/companions/private-feeds", [this](const httplib::Request&, httplib::Response& res) {
      res.status = companions_status;
      res.set_content(companions_body, "application/json");
    });
    server.start();
  }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

// Giving the state a base address for the account puts it in account mode; a TestState without it
// is in phone mode and sends no requests to these servers.
test::TestStateOptions account_mode(const test::StandIn& server) {
  test::TestStateOptions o;
  o.account_api_base = server.url();
  return o;
}

// Writes each feed as its id, followed by "=" and the login if it has one, so one comparison
// covers the order, the ids and the logins.
std::vector<std::string> ids(const std::vector<PrivateFeed>& feeds) {
  std::vector<std::string> out;
  for (const auto& f : feeds) out.push_back(f.subscription_id + (f.authorization ? "=" + *f.authorization : ""));
  return out;
}

}  // namespace

TEST(PrivateFeedList, FallbackCacheAndFailures) {
  Account account;
  test::TestState st(account_mode(account.server));
  PrivateFeedCache cache;
  // A maximum age of zero means that no cached list is fresh enough, so this call has to ask the
  // server. The cache is filled with the result for later calls.
  EXPECT_EQ(ids(list_private_feeds(*st, std::chrono::seconds(0), cache)), std::vector<std::string>{"a"});

  // The first path refused: the fallback's feeds.
  account.tavro_status = 404;
  EXPECT_EQ(ids(list_private_feeds(*st, std::chrono::seconds(0), cache)),
            (std::vector<std::string>{"b", "c=Basic dTo="}));
  // Within the maximum age the cache answers without a request.
  const std::size_t asked = account.server.requests().size();
  EXPECT_EQ(ids(list_private_feeds(*st, std::chrono::seconds(300), cache)),
            (std::vector<std::string>{"b", "c=Basic dTo="}));
  EXPECT_EQ(account.server.requests().size(), asked);

  // Both failing: the first path's error, and the cache keeps its list.
  account.companions_status = 500;
  const std::string got = error_of([&] { list_private_feeds(*st, std::chrono::seconds(0), cache); });
  EXPECT_TRUE(got.starts_with("GET /v1/tavro/private-feeds")) << got;
  // A failed refresh must not clear the cache: the list from the last good reply is still served
  // while it is young enough.
  EXPECT_EQ(ids(list_private_feeds(*st, std::chrono::seconds(300), cache)),
            (std::vector<std::string>{"b", "c=Basic dTo="}));

  // A reply without a list is an empty list, and the fallback is not asked.
  account.tavro_status = 200;
  account.tavro_body = R"({"privateFeeds":null})";
  // The fallback serves for a first path that fails, not for one that answers without feeds, so
  // its count must stay the same.
  const std::size_t fallbacks = account.count("/v1/companions/private-feeds");
  EXPECT_TRUE(list_private_feeds(*st, std::chrono::seconds(0), cache).empty());
  EXPECT_EQ(account.count("/v1/companions/private-feeds"), fallbacks);
}

TEST(PrivateFeedList, PhoneModeListsNothingWithoutARequest) {
  test::TestState st;  // phone mode, device at 127.0.0.1:9
  PrivateFeedCache cache;
  // The zero age rules out a cached answer, so the empty list has to come from the mode itself.
  EXPECT_TRUE(list_private_feeds(*st, std::chrono::seconds(0), cache).empty());
}

// ---------------------------------------------------------------------------
// Episode sources and private audio

namespace {

struct AudioPublisher {
  test::StandIn server;
  std::string login = "Basic " + crypto::base64_encode("member:secret-password");
  // 5005 bytes, long enough to exceed the limit of 100 bytes used in the test of the download cap.
  std::string body = std::string(5000, 'a') + "audio";
  AudioPublisher() {
    server.get("/a.mp3", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != login) {
        res.status = 403;
        return;
      }
      res.set_content(body, "audio/mpeg");
    });
    // Relative, so the target stays on the same origin and the login has to be sent again to the
    // second path, which demands it.
    server.get("/moved.mp3", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/a.mp3");
    });
    server.get("/missing.mp3", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.start();
  }
  std::string url(const std::string& path) const { return server.url() + path; }
};

// Builds a stored row for an episode on the loopback host. No login is put in it: the row holds
// the feed's origin, and the login has to come from the account's list when the episode is
// resolved.
spool::PrivateEpisode row_for(const std::string& feed_url, const std::string& enclosure, std::uint16_t port) {
  spool::PrivateEpisode row;
  row.episode_id = private_episode_id(feed_url, enclosure);
  row.subscription_id = "sub";
  row.feed_host = "127.0.0.1";
  row.feed_https = false;
  row.title = "Members only";
  row.show_title = "Show";
  row.enclosure_url = enclosure;
  row.duration = 12.5;
  row.guid = "g";
  row.feed_port = port;
  return row;
}

// Searches every regular file below root for the given texts and returns the paths that hold one,
// so an empty result means that nothing was written there. A file with several of the texts is
// listed once for each.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& root,
                                                 const std::vector<std::string>& secrets) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // The bytes are read raw, up to a bound of 64 MiB, so that databases and other binary files
    // are searched as well.
    const std::string bytes = os::read_file(entry.path(), std::size_t{64} << 20);
    for (const auto& s : secrets) {
      if (bytes.find(s) != std::string::npos) out.push_back(entry.path());
    }
  }
  return out;
}

}  // namespace

TEST(EpisodeSources, APrivateJobsAudioComesWithTheStoredLogin) {
  // Started first and at the most detailed level, since the checks at the end are worth no more
  // than what was captured.
  test::LogCapture logs("trace");
  AudioPublisher pub;
  Account account;
  const std::string feed_url = pub.url("/feed");
  account.tavro_body = nlohmann::json{{"privateFeeds",
                                       {{{"subscriptionId", "sub"},
                                         {"feedUrl", feed_url},
                                         {"privateAuth",
                                          {{"scheme", "basic"}, {"username", "member"}, {"password", "secret-password"}}}}}}}
                           .dump();
  test::TestState st(account_mode(account.server));
  const auto port = static_cast<std::uint16_t>(pub.server.port());
  // The episode id is made from the hash of the same feed url that the account lists, which is how
  // the row and the stored login come together.
  const auto row = row_for(feed_url, pub.url("/moved.mp3"), port);
  st->spool.with([&](Spool& s) { spool::upsert_private_episode(s, row); });

  PrivateFeedCache cache;
  const auto episode = resolve_private_episode(*st, row.episode_id, std::nullopt, cache);
  ASSERT_TRUE(episode);
  EXPECT_EQ(episode->title, "Members only");
  // The show's id is the first part of the episode id, without the audio's half.
  EXPECT_EQ(episode->show_id, "feed." + short_hash(feed_url));
  EXPECT_EQ(episode->audio_url, pub.url("/moved.mp3"));
  EXPECT_EQ(episode->feed_login, (FeedLoginScope{"sub", "127.0.0.1", pub.login, false, port}));
  // The first letter's case counts, and other ids are not private.
  EXPECT_FALSE(resolve_private_episode(*st, "F" + row.episode_id.substr(1), std::nullopt, cache));
  // 5 + 65 makes 70 characters, the length of a valid id, but the dot in the middle is missing.
  EXPECT_FALSE(resolve_private_episode(*st, "feed." + std::string(65, 'a'), std::nullopt, cache));

  test::TempDir work;
  // The job folder does not exist yet, so the fetch has to create it.
  const auto got = fetch_episode_audio(*episode, *episode->audio_url, work.path() / "job");
  EXPECT_EQ(got.path, work.path() / "job" / "episode.audio");
  // The body arrived by way of a redirect to a path that demands the login, so the right hash also
  // shows that the login was sent on the second hop.
  EXPECT_EQ(got.sha256, crypto::sha256_hex(pub.body));
  EXPECT_EQ(got.size, pub.body.size());
  EXPECT_EQ(os::read_file(got.path, 1 << 20), pub.body);
  EXPECT_FALSE(std::filesystem::exists(work.path() / "job" / "episode.audio.part"));

  const std::string missing = error_of([&] { fetch_episode_audio(*episode, pub.url("/missing.mp3"), work.path() / "job"); });
  EXPECT_EQ(missing, "private feed audio: the server answered HTTP 404");
  // The first download had left episode.audio in this folder. After the failed one it is gone too,
  // so a job cannot pick up the audio of an earlier fetch by mistake.
  EXPECT_TRUE(std::filesystem::is_empty(work.path() / "job"));

  // A folder that cannot be made: the file system's error, wrapped.
  std::ofstream(work.path() / "plain-file") << "x";
  // The parent of the folder is a regular file, so creating it fails on any account, even one with
  // full rights.
  const std::string unwritable =
      error_of([&] { fetch_episode_audio(*episode, *episode->audio_url, work.path() / "plain-file" / "job"); });
  EXPECT_TRUE(unwritable.starts_with("private feed audio: writing the downloaded audio: ")) << unwritable;

  // An explicit login is used as given; an unusable one falls back to the
  // stored login.
  const std::string mine = "Basic " + crypto::base64_encode("me:mine");
  EXPECT_EQ(resolve_private_episode(*st, row.episode_id, "BASIC " + crypto::base64_encode("me:mine"), cache)
                ->feed_login->authorization,
            mine);
  // A Bearer value cannot be turned into a Basic login, so the one from the account's list is used
  // instead of none.
  EXPECT_EQ(resolve_private_episode(*st, row.episode_id, "Bearer x", cache)->feed_login->authorization, pub.login);

  // Neither the password nor its base64 is in a log line or a stored file.
  const std::string base64 = crypto::base64_encode("member:secret-password");
  EXPECT_EQ(logs.text().find("secret-password"), std::string::npos);
  EXPECT_EQ(logs.text().find(base64), std::string::npos);
  EXPECT_EQ(missing.find(base64), std::string::npos);
  EXPECT_TRUE(files_holding(st.data_dir(), {"secret-password", base64}).empty());
  EXPECT_TRUE(files_holding(work.path(), {"secret-password", base64}).empty());
}

TEST(EpisodeSources, PrivateDownloadsShareTheTransfersCapAndStop) {
  AudioPublisher pub;
  const FeedLoginScope scope{"sub", "127.0.0.1", pub.login, false, static_cast<std::uint16_t>(pub.server.port())};
  test::TempDir work;
  audio::DownloadLimits limits;
  // The body has 5005 bytes, so the cap is passed during the transfer. The folder must then be
  // empty, with no partial file left over.
  limits.max_bytes = 100;
  EXPECT_EQ(error_of([&] {
              download_private_audio(pub.url("/a.mp3"), work.path(), "episode.audio", PUBLISHER_USER_AGENT(), scope,
                                     limits);
            }),
            "download failed: the download is larger than the limit of 100 bytes");
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  {
    // A declared length over the cap ends the download before any body.
    test::RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", true);
    // The peer sends no body, and the long idle time means that only the check of the declared
    // length can end the download promptly.
    limits.idle_timeout = std::chrono::seconds(60);
    EXPECT_EQ(error_of([&] { download_private_audio(peer.url() + "/a", work.path(), "x", "agent", scope, limits); }),
              "download failed: the download is larger than the limit of 100 bytes");
  }
  // Back to the default cap, so that the stop flag alone can end the next download.
  limits.max_bytes = audio::DownloadLimits{}.max_bytes;
  limits.stop = process::make_stop_flag();
  limits.stop->store(true);
  // A stop is reported by an exception type of its own and not as a failed download, so callers
  // can tell a cancelled job from a broken one.
  EXPECT_THROW(download_private_audio(pub.url("/a.mp3"), work.path(), "episode.audio", PUBLISHER_USER_AGENT(), scope,
                                      limits),
               JobCancelled);
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  // A user agent that would break the request head is replaced.
  limits.stop.reset();
  download_private_audio(pub.url("/a.mp3"), work.path(), "episode.audio", "bad\x01agent", scope, limits);
  EXPECT_EQ(pub.server.requests().back().header("user-agent"), PUBLISHER_USER_AGENT());
}

TEST(EpisodeSources, RowsWithoutAFeedOrLoginAndPlainEpisodes) {
  AudioPublisher pub;
  test::StandIn account;
  account.get("/v1/companions/episodes/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] != "plain-1") {
      res.status = 404;
      return;
    }
    res.set_content(R"({"id":"plain-1","title":"Plain","audioURL":"http://x/a.mp3"})", "application/json");
  });
  account.get("/v1/tavro/private-feeds", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"privateFeeds":[]})", "application/json");
  });
  account.start();
  test::TestState st(account_mode(account));
  // The enclosure lies on the publisher, which wants a login, while the feed's url is one that the
  // account's empty list does not contain.
  const auto row = row_for("https://f.ex/feed", pub.url("/a.mp3"), 0);
  st->spool.with([&](Spool& s) { spool::upsert_private_episode(s, row); });

  // A private row whose feed the account does not list: no login.
  const device::Episode priv = resolve_episode_source(*st, row.episode_id);
  // The scope is there but holds no login. That still marks the episode as private, and its audio
  // goes through the private fetch, where the publisher answers 403.
  ASSERT_TRUE(priv.feed_login);
  EXPECT_EQ(priv.feed_login->authorization, std::nullopt);
  test::TempDir work;
  EXPECT_EQ(error_of([&] { fetch_episode_audio(priv, *priv.audio_url, work.path()); }),
            "private feed audio: the server answered HTTP 403");

  EXPECT_EQ(resolve_episode_source(*st, "plain-1").title, "Plain");
  // A plain episode has no scope at all, which is what tells it from a private one without a
  // login.
  EXPECT_EQ(resolve_episode_source(*st, "plain-1").feed_login, std::nullopt);
  // A "feed." id without a row is the account's to answer.
  const std::string unknown = error_of([&] { resolve_episode_source(*st, "feed." + std::string(32, 'a') + "." + std::string(32, 'b')); });
  // The id has a valid form but no row, so the lookup goes on to the account's episode path, and
  // that path's 404 shows in the error.
  EXPECT_NE(unknown.find("404"), std::string::npos) << unknown;
}

// ---------------------------------------------------------------------------
// Sharing policy

TEST(SharingPolicy, ShowsOverridesAndWrongTypes) {
  // The document mixes good values with wrong types: a string where a flag belongs, a show that is
  // just true, and one show that appears under both keys.
  const nlohmann::json settings = nlohmann::json::parse(R"({
    "privateFeeds": {
      "shareFingerprints": true, "shareTranscripts": "yes",
      "shows": {"s1": {"shareFingerprints": true}, "s2": true, "s3": {"shareTranscripts": false}},
      "showOverrides": {"s1": {"shareTranscripts": true}}
    }})");
  const auto policy = parse_sharing_policy(&settings);
  EXPECT_TRUE(policy.share_fingerprints);
  EXPECT_FALSE(policy.share_transcripts);
  // An entry in showOverrides replaces the one in shows as a whole. s1 had shareFingerprints
  // there, yet it ends with that value unset and shareTranscripts set. s2 is no object, so it is
  // kept with neither value set, meaning that it says nothing of its own.
  EXPECT_EQ(policy.shows, (std::map<std::string, ShowSharing>{{"s1", {std::nullopt, true}},
                                                              {"s2", {std::nullopt, std::nullopt}},
                                                              {"s3", {std::nullopt, false}}}));
  // A missing section, or one of the wrong type at any level, gives the defaults and no error.
  for (const char* text : {"null", "[]", R"({"other":1})", R"({"privateFeeds":[]})"}) {
    const auto value = nlohmann::json::parse(text);
    EXPECT_EQ(parse_sharing_policy(&value), PrivateFeedSharing{}) << text;
  }
  EXPECT_EQ(parse_sharing_policy(nullptr), PrivateFeedSharing{});
}

TEST(SharingPolicy, LoadedFromTheAccountOrDefaults) {
  test::StandIn account;
  // Captured by reference, so that the later assignment changes what the running server answers.
  int status = 200;
  account.get("/sync/settings", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(R"({"settings":{"privateFeeds":{"shareTranscripts":true}}})", "application/json");
  });
  account.start();
  test::TestState st(account_mode(account));
  EXPECT_TRUE(load_sharing_policy(*st).share_transcripts);

  status = 500;
  // Started after the successful load, so the lines it holds belong to the failure alone.
  test::LogCapture logs("quillfen::private_feeds=debug");
  // A failing account does not raise an error here: the defaults are returned, and the cause can
  // be seen in the log alone.
  EXPECT_EQ(load_sharing_policy(*st), PrivateFeedSharing{});
  EXPECT_NE(logs.text().find("account settings unavailable; using the default private-feed sharing policy"),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("GET /sync/settings"), std::string::npos) << logs.text();

  // Default options give phone mode, which has no account to ask. The defaults must come back
  // without a request, as the unchanged count shows.
  test::TestState phone;
  const std::size_t asked = account.requests().size();
  EXPECT_EQ(load_sharing_policy(*phone), PrivateFeedSharing{});
  EXPECT_EQ(account.requests().size(), asked);
}
