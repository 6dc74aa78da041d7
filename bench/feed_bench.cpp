// Reading a large private feed: parse_feed_xml over a generated 5,000-item
// RSS document (about 10 MB, iTunes and Podcasting 2.0 elements, CDATA and
// escaped HTML), beside pugixml's load_buffer of the same bytes in the same
// run. Prints both medians and the ratio ours / pugixml (want <= 2).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "private_feeds.h"
#include "timing.h"

namespace {

// Builds the document in memory, so no file reading enters the timings. Everything but the item
// number is fixed, so the same count gives the same bytes on every run.
std::string feed_document(int items) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
      "xmlns:podcast=\"https://podcastindex.org/namespace/1.0\">\n<channel>\n"
      "<title>Members &amp; Friends</title><language>en</language>\n"
      "<itunes:author>Someone</itunes:author><podcast:locked>yes</podcast:locked>\n";
  // Escaped twice, as HTML inside XML: &amp;apos; becomes &apos; after the XML pass and needs an
  // HTML pass to become an apostrophe. The \x bytes are the UTF-8 forms of é and ï.
  const std::string paragraph =
      "&lt;p&gt;In this episode we talk about the week&amp;apos;s news, answer listener mail and "
      "hear from our &lt;a href=&quot;https://ex.com/sponsor?id=42&amp;amp;ref=feed&quot;&gt;sponsor&lt;/a&gt;. "
      "Caf\xC3\xA9 talk, na\xC3\xAFve questions and a long tail of show notes follow.&lt;/p&gt;\n";
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    // The bare & and <live> are legal only because CDATA holds them; in plain element text they
    // would break the XML.
    doc += "<item>\n<title><![CDATA[Episode " + n + ": Q&A <live>]]></title>\n";
    doc += "<guid isPermaLink=\"false\">urn:uuid:0000-" + n + "</guid>\n";
    doc += "<pubDate>Tue, 02 Jan 2024 03:04:05 +0200</pubDate>\n";
    doc += "<itunes:duration>1:02:03</itunes:duration><itunes:episode>" + n + "</itunes:episode>\n";
    doc += "<itunes:summary>Summary of episode " + n + "</itunes:summary>\n";
    doc += "<description>";
    // Four copies make this entity-heavy text the largest part of an item.
    for (int k = 0; k < 4; ++k) doc += paragraph;
    doc += "</description>\n";
    doc += "<content:encoded><![CDATA[<p>Notes for " + n + "</p>" + std::string(300, 'n') + "]]></content:encoded>\n";
    doc += "<enclosure url=\"https://cdn.ex.com/audio/" + n + ".mp3?token=abc&amp;x=1\" length=\"123456\" type=\"audio/mpeg\"/>\n";
    doc += "<podcast:transcript url=\"https://ex.com/t/" + n + ".vtt\" type=\"text/vtt\"/>\n";
    doc += "<podcast:person role=\"host\" href=\"https://ex.com/ann\">Ann Example</podcast:person>\n";
    doc += "</item>\n";
  }
  doc += "</channel>\n</rss>\n";
  return doc;
}

// Times each call of f separately, including the destruction of whatever f creates, and returns
// the median, so that one slow call does not shift the result.
template <class F>
double median_seconds(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t = std::chrono::steady_clock::now();
    f();
    times.push_back(quillfen::bench::seconds_since(t));
  }
  return quillfen::bench::median(times);
}

}  // namespace

int main() {
  const std::string doc = feed_document(5000);
  // Overwritten by each run of ours; the last count is printed and decides the exit status.
  std::size_t items = 0;
  const auto ours = [&] { items = quillfen::private_feeds::parse_feed_xml(doc).items.size(); };
  const auto reference = [&] {
    // A fresh document per call, so its allocation and teardown are timed too. load_buffer parses
    // a copy and leaves doc unchanged for the next run.
    pugi::xml_document d;
    if (!d.load_buffer(doc.data(), doc.size())) std::puts("pugixml refused the document");
  };
  ours();  // warm up both
  reference();
  const double t_ours = median_seconds(15, ours);
  const double t_ref = median_seconds(15, reference);
  std::printf("feed document: %.1f MB, %zu items\n", static_cast<double>(doc.size()) / 1e6, items);
  std::printf("parse_feed_xml:      %.2f ms\n", t_ours * 1e3);
  std::printf("pugixml load_buffer: %.2f ms\n", t_ref * 1e3);
  std::printf("ratio ours / pugixml: %.2f (want <= 2)\n", t_ours / t_ref);
  // The ratio is only printed: a slow run still exits with 0, while an item count other than 5000
  // gives 1.
  return items == 5000 ? 0 : 1;
}
