/*
 * Checks that SRT, WebVTT and JSON transcripts become lists of timed turns with an optional
 * speaker, both from literal text and after a fetch over HTTP. Tables pair an input with the turns
 * expected from it, and the helpers for times, names, tags and entities are also tested alone. The
 * last test starts a loopback server, derives the kind from a link's declared type and URL, and
 * passes the size-limited body to the parser.
 */
#include "publisher_transcript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <httplib.h>

#include "platform/error.h"
#include "speakers/feed.h"
#include "support/stand_in.h"

using namespace quillfen;
using publisher_transcript::Kind;
using publisher_transcript::Turn;

namespace {

struct Case {
  const char* what;
  std::string text;
  Kind kind;
  // Empty for input the parser refuses, since it returns no turns instead of throwing.
  // Initialisers run text, speaker, start, end, with times in seconds.
  std::vector<Turn> want;
};

// Builds n one-word segments of 0.5 s for a single speaker, so segment i starts at i * (0.5 +
// gap). With a gap of 0.3 the starts are 0, 0.8, 1.6 and so on.
std::string words_json(int n, double gap) {
  std::string s = "{\"segments\":[";
  double t = 0;
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"speaker\":\"Ada\",\"startTime\":" + std::to_string(t) + ",\"endTime\":" + std::to_string(t + 0.5) +
         ",\"body\":\"w\"}";
    t += 0.5 + gap;
  }
  return s + "]}";
}

}  // namespace

TEST(PublisherTranscript, ReadsCuesAndJson) {
  // For the carry-over, "one" ends at 2 and "two" starts at 3.9, a pause of 1.9 s, so "two"
  // inherits Ada; "three" starts 2 s after "two" ends and gets no name. An end before its start is
  // raised to the start, so 9 to 8 becomes 9 to 9. Escaped brackets survive as text because tags
  // are stripped before entities are decoded.
  const std::vector<Case> cases = {
      {"srt block with a speaker prefix", "1\n00:00:01,000 --> 00:00:04,000\nADA LIND: Welcome back\n", Kind::Srt,
       {{"Welcome back", "ADA LIND", 1, 4}}},
      {"header without empty line loses its cue", "WEBVTT\n00:00.000 --> 00:01.000\nHi\n", Kind::Vtt, {}},
      {"cue settings and a reversed end", "WEBVTT\n\n00:00.000 --> 00:05.000 align:start line:0\nHi\n\n00:09.000 --> 00:08.000\nYo",
       Kind::Vtt, {{"Hi", std::nullopt, 0, 5}, {"Yo", std::nullopt, 9, 9}}},
      {"two lines without timing", "a\nb\n00:00:01.000 --> 00:00:02.000\nHi", Kind::Vtt, {}},
      {"lines joined", "00:01.000 --> 00:02.000\nHello\nthere", Kind::Vtt, {{"Hello there", std::nullopt, 1, 2}}},
      {"voice tags", "00:01.000 --> 00:02.000\n<v Ada>Hi</v> <v Ben>Hello", Kind::Vtt,
       {{"Hi", "Ada", 1, 2}, {"Hello", "Ben", 1, 2}}},
      {"voice classes", "00:01.000 --> 00:02.000\n<v.loud Ada>Hi", Kind::Vtt, {{"Hi", "Ada", 1, 2}}},
      {"prefix forms", "00:01.000 --> 00:02.000\nDr. Ada Lind: Thanks\n\n00:10.000 --> 00:11.000\nAda van Lind: Hi",
       Kind::Vtt, {{"Thanks", "Dr. Ada Lind", 1, 2}, {"Hi", "Ada van Lind", 10, 11}}},
      {"not prefixes", "00:01.000 --> 00:02.000\nada: hi\n\n00:10.000 --> 00:11.000\nSpeaker 1: hi\n\n"
                       "00:20.000 --> 00:21.000\nWelcome To The Big Show: tonight\n\n00:30.000 --> 00:31.000\nsee http://x",
       Kind::Vtt,
       {{"ada: hi", std::nullopt, 1, 2},
        {"Speaker 1: hi", std::nullopt, 10, 11},
        {"Welcome To The Big Show: tonight", std::nullopt, 20, 21},
        {"see http://x", std::nullopt, 30, 31}}},
      {"brackets", "00:01.000 --> 00:02.000\n[Ada]\n\n00:10.000 --> 00:11.000\n[Laughter]\n\n00:20.000 --> 00:21.000\n>> Ada: hi",
       Kind::Vtt, {{"[Laughter]", std::nullopt, 10, 11}, {"hi", "Ada", 20, 21}}},
      {"carry-over below 2 s only",
       "00:01.000 --> 00:02.000\nAda: one\n\n00:03.900 --> 00:04.000\ntwo\n\n00:06.000 --> 00:07.000\nthree", Kind::Vtt,
       {{"one", "Ada", 1, 2}, {"two", "Ada", 3.9, 4}, {"three", std::nullopt, 6, 7}}},
      {"entities after tags", "00:01.000 --> 00:02.000\n&lt;b&gt; &amp;lt;", Kind::Vtt,
       {{"<b> <", std::nullopt, 1, 2}}},
      {"json segments", R"({"segments":[{"speaker":"  ","startTime":1,"body":" a b "},{"startTime":null,"body":"x"},)"
                        R"({"speaker":"Ada","startTime":2,"endTime":1,"body":"c d"},["Ben",3,4,"e f"]]})",
       Kind::Json, {{"a b", std::nullopt, 1, 1}, {"c d", "Ada", 2, 2}, {"e f", "Ben", 3, 4}}},
      {"json duplicate key", R"({"segments":[],"segments":[]})", Kind::Json, {}},
      {"json trailing comma", R"({"segments":[{"startTime":1,"body":"a b"},]})", Kind::Json, {}},
      {"json time as text", R"({"segments":[{"startTime":"00:01","body":"a b"}]})", Kind::Json, {}},
      {"json byte-order mark", "\xEF\xBB\xBF{\"segments\":[{\"startTime\":1,\"body\":\"a b\"}]}", Kind::Json, {}},
      {"19 word segments stay", words_json(19, 0.3), Kind::Json, {}},
      {"carry-over stops at exactly 2 s and needs a name somewhere",
       "00:01.000 --> 00:02.000\nAda: one\n\n00:04.000 --> 00:05.000\ntwo", Kind::Vtt,
       {{"one", "Ada", 1, 2}, {"two", std::nullopt, 4, 5}}},
      {"no name anywhere", "00:01.000 --> 00:02.000\none\n\n00:02.500 --> 00:03.000\ntwo", Kind::Srt,
       {{"one", std::nullopt, 1, 2}, {"two", std::nullopt, 2.5, 3}}},
      {"unterminated voice tag cuts the cue", "00:01.000 --> 00:02.000\nbefore <v Ada and the rest", Kind::Vtt,
       {{"before", std::nullopt, 1, 2}}},
      {"text before a voice tag takes the prefix rules", "00:01.000 --> 00:02.000\nBen: so <v Ada>yes", Kind::Vtt,
       {{"so", "Ben", 1, 2}, {"yes", "Ada", 1, 2}}},
      {"voice tag without a name", "00:01.000 --> 00:02.000\n<v.loud>Hi", Kind::Vtt, {{"Hi", std::nullopt, 1, 2}}},
      {"infinite or undefined times skip the block",
       "00:01.000 --> inf\nA\n\nnan --> 00:02.000\nB\n\n1e999 --> 00:03.000\nC\n\n00:04.000 --> 00:05.000\nD", Kind::Srt,
       {{"D", std::nullopt, 4, 5}}},
      {"CRLF and CR line ends", "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi\r\n\r\n2\r00:00:03,000 --> 00:00:04,000\rYo",
       Kind::Srt, {{"Hi", std::nullopt, 1, 2}, {"Yo", std::nullopt, 3, 4}}},
      {"header blocks by prefix", "WEBVTT - episode 12\n\nNOTES\n00:01.000 --> 00:02.000\nx\n\nSTYLE\n::cue{}\n\n"
                                  "00:03.000 --> 00:04.000\ny", Kind::Vtt, {{"y", std::nullopt, 3, 4}}},
      {"json array forms", R"([[["Ada",1,2,"a b"],["Ben",3],[null,4,null,"c d"]]])", Kind::Json,
       {{"a b", "Ada", 1, 2}, {"c d", std::nullopt, 4, 4}}},
      {"json without segments", R"({"other":[1,2]})", Kind::Json, {}},
      {"json trailing text", R"({"segments":[]} x)", Kind::Json, {}},
      {"json not a document", "", Kind::Json, {}},
  };
  for (const auto& c : cases) {
    auto got = publisher_transcript::parse(c.text, c.kind);
    // This case leaves want empty although 19 turns are expected, so just the count is checked.
    // The match is on the description: renaming the case alone would send it to the full
    // comparison, where it fails.
    if (std::string(c.what) == "19 word segments stay") {
      EXPECT_EQ(got.size(), 19u) << c.what;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Folding starts at 20 segments: with the same 0.3 s pauses, the 19 segments in the table above
// stay separate.
TEST(PublisherTranscript, FoldsWordSegments) {
  auto merged = publisher_transcript::parse(words_json(20, 0.3), Kind::Json);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].speaker, "Ada");
  EXPECT_DOUBLE_EQ(merged[0].start, 0);
  // The last segment starts at 19 * 0.8 = 15.2 and ends at 15.7. The tolerance covers repeated
  // addition and the six decimals that to_string writes.
  EXPECT_NEAR(merged[0].end, 19 * 0.8 + 0.5, 1e-6);
  // A pause of exactly 1.5 s starts a new turn.
  EXPECT_EQ(publisher_transcript::parse(words_json(20, 1.5), Kind::Json).size(), 20u);
}

TEST(PublisherTranscript, Timestamps) {
  // Both 1 * 3600 + 2 * 60 + 3.5 and 62 * 60 + 3.5 give 3723.5. Minutes may pass 59 when no hours
  // are given, and text after the time is ignored so that cue settings can follow it.
  for (const char* t : {"3723.5", "1:02:03.5", "01:02:03,5", "62:03.5", " 01:02:03.500 align:start"}) {
    auto v = publisher_transcript::parse_timestamp(t);
    ASSERT_TRUE(v) << t;
    EXPECT_DOUBLE_EQ(*v, 3723.5) << t;
  }
  // strtod would accept inf, nan and 0x10 as numbers, but here they must yield no time.
  for (const char* t : {"1:2:3:4", "", "abc", "1:x", "inf", "nan", "1:NaN", "-Infinity", "0x10"}) EXPECT_FALSE(publisher_transcript::parse_timestamp(t)) << t;
}

TEST(PublisherTranscript, SpeakerNames) {
  for (const char* yes : {"Ada", "Dr. Ada Lind", "Ada van Lind", "ADA LIND", "Émile"})
    EXPECT_TRUE(publisher_transcript::is_speaker_name(yes)) << yes;
  // The longest entry has four words and 43 characters, so it tests the length where "A B C D E"
  // tests the word count.
  for (const char* no : {"ada", "Speaker 1", "Editor's note", "MUSIC", "A B C D E", "",
                         "Abcdefghij Abcdefghij Abcdefghij Abcdefghij"})
    EXPECT_FALSE(publisher_transcript::is_speaker_name(no)) << no;
  // A tag closes at the first '>', so the second one stays as text, and an unclosed '<' drops
  // everything after it.
  EXPECT_EQ(publisher_transcript::strip_tags("a<b>c</b>>d<e"), "ac>d");
  // "&amp;lt;" ends as "<" because the ampersand it yields takes part in a further entity. "&lrm;"
  // leaves nothing and "&nbsp;" an ordinary space.
  EXPECT_EQ(publisher_transcript::decode_entities("&amp;lt; &#39;&quot;&lrm;&nbsp;"), "< '\" ");
}

namespace {

// A publisher on loopback serving one transcript of each kind.
struct TranscriptHost {
  test::StandIn server;
  TranscriptHost() {
    server.get("/t/one.vtt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("WEBVTT\n\n00:01.000 --> 00:02.000\n<v Ada Lind>Hello", "text/plain");
    });
    // The path has no extension, so the kind has to come from the type given with the link.
    server.get("/t/sub", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("1\n00:00:03,000 --> 00:00:04,000\nBEN: Hi there\n", "application/x-subrip");
    });
    server.get("/t/doc.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"segments":[{"speaker":"Cy","startTime":5,"endTime":6,"body":"Yes indeed"}]})", "text/plain");
    });
    // One byte over 8 MiB (8 * 1024 * 1024 = 8388608); the next route serves exactly that size.
    server.get("/t/big.vtt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(8'388'609, 'x'), "text/vtt");
    });
    server.get("/t/exact.vtt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(8'388'608, '\n'), "text/vtt");
    });
    // Redirects to whatever follows "/to/", which lets a test choose a target with another scheme.
    server.get("/to/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", std::string(req.matches[1]));
    });
    server.start();
  }
  std::string url(const std::string& path) const { return server.url() + path; }
};

}  // namespace

TEST(PublisherTranscript, FetchedAndParsedByTheirKind) {
  namespace feed = speakers::feed;
  TranscriptHost host;
  struct Link {
    std::string type, path;
    Turn want;
  };
  const std::vector<Link> links = {
      {"", "/t/one.vtt", {"Hello", "Ada Lind", 1, 2}},
      {"application/x-subrip", "/t/sub", {"Hi there", "BEN", 3, 4}},
      {"", "/t/doc.json", {"Yes indeed", "Cy", 5, 6}},
  };
  for (const auto& l : links) {
    const std::string url = host.url(l.path);
    auto kind = feed::transcript_kind(l.type, url);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(kind) << l.path;
    const auto body = feed::fetch_feed(url, feed::kTranscriptLimit);
    EXPECT_EQ(publisher_transcript::parse(body, *kind), std::vector<Turn>{l.want}) << l.path;
  }
  // The limit is inclusive: a body of exactly 8388608 bytes is returned whole.
  EXPECT_EQ(feed::fetch_feed(host.url("/t/exact.vtt"), feed::kTranscriptLimit).size(), 8'388'608u);
  // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
  try {
    feed::fetch_feed(host.url("/t/big.vtt"), feed::kTranscriptLimit);
    FAIL() << "a body over the limit was read";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "larger than 8388608 bytes");
  }
  for (std::string bad : {"file:///etc/hostname", "ftp://127.0.0.1/t.vtt"}) {
    EXPECT_THROW(feed::fetch_feed(bad, feed::kTranscriptLimit), Error) << bad;
    // The first address is plain HTTP and the refused scheme appears in the Location header, so
    // checking the scheme of the initial URL alone would not be enough.
    EXPECT_THROW(feed::fetch_feed(host.url("/to/" + bad), feed::kTranscriptLimit), Error) << bad;
  }
}
