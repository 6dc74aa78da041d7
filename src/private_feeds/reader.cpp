// Feed documents: the channel facts and usable items of an RSS document, in
// one pass over the pull reader's events.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/text_utf8.h"
#include "platform/xml_pull.h"
#include "private_feeds.h"

namespace quillfen::private_feeds {

namespace {

// Makes an element with blank text count the same as an absent one.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A private feed is read leniently: one stray entity, "&" or Latin-1 byte
// in one description would otherwise lose every episode of the show.
class FeedBuilder {
 public:
  // The builder keeps the pointer to the callback without owning it, so the callback must outlive
  // the run.
  FeedBuilder(bool utf8_checked, bool legacy_1252, const std::function<void(FeedItem&&)>* take)
      : mode_{.utf8_checked = utf8_checked, .lenient = true, .legacy_1252 = legacy_1252}, take_(take) {}

  void run(std::string_view document) {
    xml::PullReader reader(document);
    for (;;) {
      switch (reader.next()) {
        case xml::Event::StartElement: {
          const auto& open = reader.open_elements();
          // At a start tag the reader's list already ends with the new element, so its parent is
          // the last but one.
          const std::string_view parent = open.size() >= 2 ? open[open.size() - 2] : std::string_view();
          start(reader.name(), parent, reader.attributes());
          // Text before a nested tag is dropped here and text inside it at its end:
          // "<title>a<b>x</b>c</title>" gives "c".
          buffer_.clear();
          break;
        }
        case xml::Event::EmptyElement: {
          const auto& open = reader.open_elements();
          // A self-closed element is not itself in the open list, so the last entry is its parent,
          // unlike at a start tag. Enclosures written "<enclosure ... />" arrive here and do not
          // pass through start().
          if (reader.name() == "enclosure" && !open.empty() && open.back() == "item" && item_) {
            take_enclosure(reader.attributes());
          }
          break;
        }
        case xml::Event::EndElement:
          end(reader.name(), reader.open_elements());
          break;
        case xml::Event::Text:
          // Only text an element of interest can end with is read; the
          // lenient reading has no fault to find in the rest.
          if (kept_text(reader.open_elements())) xml::unescape(reader.raw(), buffer_, fault_, mode_);
          break;
        case xml::Event::CData:
          // CDATA is appended to the same buffer as plain text, so a value made of both comes out
          // joined: "A<![CDATA[B]]>" gives "AB".
          if (kept_text(reader.open_elements())) {
            xml::append_cdata(reader.raw(), buffer_, mode_.utf8_checked, mode_.legacy_1252);
          }
          break;
        case xml::Event::EndDocument:
          return;
      }
    }
  }

  // Moves the result out, so it is called once, after run().
  ParsedFeed finish() { return std::move(feed_); }

 private:
  // Whether text inside the innermost open element can become a value: the
  // buffer is read only when that element ends (any other tag empties it).
  static bool kept_text(const std::vector<std::string_view>& open) {
    if (open.size() < 2) return false;
    const std::string_view name = open.back();
    const std::string_view parent = open[open.size() - 2];
    // The parent is checked so that the title of an image inside the channel does not replace the
    // show's own.
    if (parent == "channel") return name == "title" || name == "language";
    if (parent == "item") {
      return name == "title" || name == "guid" || name == "language" || name == "pubDate" ||
             name == "itunes:duration";
    }
    return false;
  }

  // Needs item_ to be set, which both callers check. When an item has several enclosures the last
  // one with a url attribute wins; one without it leaves the earlier URL in place.
  void take_enclosure(const std::vector<xml::Attribute>& attributes) {
    const xml::Attribute* url = xml::find_attribute(attributes, "url");
    if (!url) return;
    std::string value;
    std::string fault;
    // A copy, so that attribute mode does not carry over to the element text read later.
    xml::TextMode mode = mode_;
    mode.attribute = true;
    xml::unescape(url->raw_value, value, fault, mode);
    item_->enclosure_url = std::string(utf8::trim(value));
  }

  void start(std::string_view name, std::string_view parent, const std::vector<xml::Attribute>& attributes) {
    if (name == "enclosure" && parent == "item" && item_) {
      take_enclosure(attributes);
    } else if (name == "item" && parent == "channel") {
      // Starts from a blank item, so nothing of the previous one leaks in. An item that is not
      // directly under a channel leaves item_ unset, and its fields are ignored.
      item_.emplace();
    }
  }

  // The ended element is already off the open list, so the last entry is its parent. The text is
  // copied before the buffer is emptied for whatever follows.
  void end(std::string_view name, const std::vector<std::string_view>& open) {
    const std::string_view top = open.empty() ? std::string_view() : open.back();
    std::string text(utf8::trim(buffer_));
    buffer_.clear();
    if (name == "item" && top == "channel") {
      // An item without an enclosure URL has nothing to fetch and is dropped. This can be decided
      // only here, since the enclosure may come anywhere within the item.
      if (item_ && !item_->enclosure_url.empty()) {
        if (take_) {
          (*take_)(std::move(*item_));
        } else {
          feed_.items.push_back(std::move(*item_));
        }
      }
      item_.reset();
    } else if (top == "channel") {
      if (name == "title") feed_.title = non_empty(std::move(text));
      if (name == "language") feed_.language = non_empty(std::move(text));
    } else if (top == "item" && item_) {
      if (name == "title") {
        item_->title = std::move(text);
      } else if (name == "guid") {
        item_->guid = non_empty(std::move(text));
      } else if (name == "language") {
        item_->language = non_empty(std::move(text));
      } else if (name == "pubDate") {
        // An unreadable date leaves the item undated rather than rejecting it; NewestItems then
        // ranks it after every dated one.
        item_->published = parse_rfc2822_date(text);
      } else if (name == "itunes:duration") {
        item_->duration = parse_duration(text);
      }
    }
  }

  xml::TextMode mode_;
  std::string buffer_;
  std::string fault_;
  std::optional<FeedItem> item_;
  ParsedFeed feed_;
  const std::function<void(FeedItem&&)>* take_;  // none: finished items join feed_
};

ParsedFeed parse(std::string_view bytes, const std::function<void(FeedItem&&)>* take) {
  // Declared out here because document is only a view, and the text behind it must last until the
  // run is over.
  std::string converted;
  bool valid = false;
  const std::string_view document = xml::document_as_utf8(bytes, converted, valid);
  // A document that names no encoding (nor carries a byte-order mark) and
  // is not UTF-8 is most likely windows-1252, Latin-1's superset.
  const bool legacy = !valid && !bytes.starts_with("\xEF\xBB\xBF") && xml::declared_encoding(bytes).empty();
  FeedBuilder builder(valid, legacy, take);
  try {
    builder.run(document);
  } catch (const xml::MarkupError& e) {
    // Items handed to take before the fault stay handed over. The poll discards them, because this
    // throw comes before it collects its newest items.
    throw Error(fmt::format("the feed is not valid XML: {}", e.what()));
  }
  return builder.finish();
}

// ---------------------------------------------------------------------------
// RFC 2822 dates

struct Cursor {
  std::string_view s;
  std::size_t at = 0;
  void skip_space() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r' || s[at] == '\n')) ++at;
  }
  bool done() const { return at >= s.size(); }
  // A run of 1..max digits.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    std::size_t end = at;
    while (end < s.size() && end - at < max && s[end] >= '0' && s[end] <= '9') ++end;
    // On failure the cursor stays where it was. Digits beyond max are left for the next step: with
    // max 2, "123" gives 12 and leaves "3".
    if (end - at < min) return std::nullopt;
    int v = 0;
    std::from_chars(s.data() + at, s.data() + end, v);
    at = end;
    return v;
  }
  // May be empty, which then matches no day, month or zone name.
  std::string_view letters() {
    const std::size_t start = at;
    while (at < s.size() && ascii::is_alpha(s[at])) ++at;
    return s.substr(start, at - start);
  }
  bool eat(char c) {
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day falls at the end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, which lies in era -1,
  // not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969: era 4, yoe 369, doy 306 and doe 135080. Then 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table; parse_rfc2822_date takes it from its own
  // month list.
  return m == 2 && leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// The zone's offset east of UTC in minutes.
std::optional<int> zone_offset(Cursor& c) {
  if (c.eat('+') || (c.at < c.s.size() && c.s[c.at] == '-')) {
    // After '+' the cursor has moved past the sign, while '-' is still under it and is stepped
    // over next. Looking one byte back needs text before the cursor, which the caller has by then,
    // having read the time.
    const bool negative = c.s[c.at - 1] != '+';
    if (negative) ++c.at;
    const std::size_t start = c.at;
    auto hhmm = c.digits(4, 4);
    if (!hhmm || c.at - start != 4) return std::nullopt;
    // "-0530" reads as 530, so 5 hours and 30 minutes, giving -330. "+05:30" has already failed
    // for want of four digits in a row.
    const int hours = *hhmm / 100, minutes = *hhmm % 100;
    if (minutes > 59) return std::nullopt;
    const int offset = hours * 60 + minutes;
    return negative ? -offset : offset;
  }
  const std::string zone = ascii::lowered(c.letters());
  static const std::array<std::pair<std::string_view, int>, 11> kZones = {{{"ut", 0},
                                                                          {"gmt", 0},
                                                                          {"utc", 0},
                                                                          {"est", -5 * 60},
                                                                          {"edt", -4 * 60},
                                                                          {"cst", -6 * 60},
                                                                          {"cdt", -5 * 60},
                                                                          {"mst", -7 * 60},
                                                                          {"mdt", -6 * 60},
                                                                          {"pst", -8 * 60},
                                                                          {"pdt", -7 * 60}}};
  for (const auto& [name, offset] : kZones) {
    if (zone == name) return offset;
  }
  // Military letters (J excepted) carry no reliable meaning: -0000.
  if (zone.size() == 1 && zone != "j") return 0;
  return std::nullopt;
}

}  // namespace

ParsedFeed parse_feed_xml(std::string_view bytes) { return parse(bytes, nullptr); }

// Items go to take in document order as each one ends, and the returned feed's own list stays
// empty. The callback is used only during this call.
ParsedFeed parse_feed_xml(std::string_view bytes, const std::function<void(FeedItem&&)>& take) {
  return parse(bytes, &take);
}

// Gives seconds since 1970 in UTC, or nothing when any part fails to match. "Fri, 02 Jan 1970
// 01:30 +0100" is 1 * 86400 + 3600 + 1800 - 3600 = 88200.
std::optional<std::int64_t> parse_rfc2822_date(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  Cursor c{utf8::trim(text)};
  // The weekday may be left out, but if present it must be a three-letter name with a comma after
  // it. It is not compared with the date.
  if (c.at < c.s.size() && ascii::is_alpha(c.s[c.at])) {
    const std::string day = ascii::lowered(c.letters());
    if (std::find(kDays.begin(), kDays.end(), day) == kDays.end()) return std::nullopt;
    c.skip_space();
    if (!c.eat(',')) return std::nullopt;
  }
  c.skip_space();
  const auto day = c.digits(1, 2);
  if (!day) return std::nullopt;
  c.skip_space();
  // Takes the whole run of letters, so a full name such as "September" is refused.
  const std::string month_name = ascii::lowered(c.letters());
  const auto month_it = std::find(kMonths.begin(), kMonths.end(), month_name);
  if (month_it == kMonths.end()) return std::nullopt;
  const int month = static_cast<int>(month_it - kMonths.begin()) + 1;
  c.skip_space();
  const std::size_t year_start = c.at;
  auto year = c.digits(2, 4);
  if (!year) return std::nullopt;
  const std::size_t year_digits = c.at - year_start;
  // The count of digits written decides the century, not the value: "49" is 2049, "50" is 1950,
  // "103" is 2003 and "0049" stays 49.
  if (year_digits == 2) {
    *year += *year < 50 ? 2000 : 1900;
  } else if (year_digits == 3) {
    *year += 1900;
  }
  c.skip_space();
  const auto hour = c.digits(1, 2);
  if (!hour || !c.eat(':')) return std::nullopt;
  const auto minute = c.digits(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  // Seconds may be left out, but a second colon must be followed by two digits.
  if (c.eat(':')) {
    const auto s = c.digits(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  c.skip_space();
  const auto offset = zone_offset(c);
  if (!offset) return std::nullopt;
  c.skip_space();
  // Anything after the zone, such as a comment in brackets, refuses the date.
  if (!c.done()) return std::nullopt;
  // Second 60 admits a leap second, which comes out equal to the first second of the next minute.
  // The month is already known to be valid here.
  if (*day < 1 || *day > days_in_month(*year, month) || *hour > 23 || *minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(month), static_cast<unsigned>(*day));
  // The offset is east of UTC, so it is subtracted to get from local time to UTC.
  return days * 86400 + *hour * 3600 + *minute * 60 + second - std::int64_t{*offset} * 60;
}

// Reads seconds, minutes:seconds or hours:minutes:seconds, each part a number that may have a
// fraction.
std::optional<double> parse_duration(std::string_view text) {
  std::vector<double> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    const std::string_view part =
        utf8::trim(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    double v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The whole part must be a number, so "12s" and the empty part in ":30" refuse the text.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    parts.push_back(v);
    if (parts.size() > 3) return std::nullopt;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  double seconds = 0;
  // Each further part moves the earlier ones up by a factor of 60: "1:02:03" goes 1, 62, 3723.
  for (double p : parts) seconds = seconds * 60 + p;
  // from_chars also accepts "inf" and "nan", which are turned away here along with negative
  // totals.
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

}  // namespace quillfen::private_feeds
