#include "platform/xml_pull.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillfen;

namespace {

// The events of a document, one line each: "<a x=1>", "<a/>" (self-closing), "</a>",
// "t:text" (raw), "c:cdata", or "!" plus the error text.
std::vector<std::string> events(std::string_view doc) {
  std::vector<std::string> out;
  xml::PullReader r(doc);
  try {
    for (;;) {
      const xml::Event event = r.next();
      switch (event) {
        case xml::Event::StartElement:
        case xml::Event::EmptyElement: {
          std::string line = "<" + std::string(r.name());
          for (const auto& a : r.attributes()) line += " " + std::string(a.name) + "=" + std::string(a.raw_value);
          out.push_back(line + (event == xml::Event::EmptyElement ? "/>" : ">"));
          break;
        }
        case xml::Event::EndElement:
          out.push_back("</" + std::string(r.name()) + ">");
          break;
        case xml::Event::Text:
          out.push_back("t:" + std::string(r.raw()));
          break;
        case xml::Event::CData:
          out.push_back("c:" + std::string(r.raw()));
          break;
        case xml::Event::EndDocument:
          return out;
      }
    }
  } catch (const xml::MarkupError& e) {
    out.push_back(std::string("!") + e.what());
  }
  return out;
}

// The kinds of events only: S, E (empty), /, T, C.
std::string kinds(std::string_view doc) {
  std::string out;
  xml::PullReader r(doc);
  for (;;) {
    switch (r.next()) {
      case xml::Event::StartElement: out += 'S'; break;
      case xml::Event::EmptyElement: out += 'E'; break;
      case xml::Event::EndElement: out += '/'; break;
      case xml::Event::Text: out += 'T'; break;
      case xml::Event::CData: out += 'C'; break;
      case xml::Event::EndDocument: return out;
    }
  }
}

}  // namespace

TEST(XmlPull, EventsInDocumentOrder) {
  EXPECT_EQ(events("<?xml version=\"1.0\"?><!-- c --><!DOCTYPE rss [<!ENTITY a \"]>\">]><rss v='2'><b/>x<![CDATA[<&>]]></rss>"),
            (std::vector<std::string>{"<rss v=2>", "<b/>", "t:x", "c:<&>", "</rss>"}));
  // A self-closing tag is one event; a start and an end tag are two.
  EXPECT_EQ(kinds("<a><b/><b></b><b /></a>"), "SES/E/");
  // Markup before the declaration and several top-level elements are read.
  EXPECT_EQ(kinds(" <!-- x --><?xml version=\"1.0\"?><a/><b></b>"), "TE" "S/");
  // Elements still open when the input ends simply end the document.
  EXPECT_EQ(kinds("<a><b>text"), "SST");
  EXPECT_EQ(events("<a x=\"1\" y = '>' z=\"a'b\">"), (std::vector<std::string>{"<a x=1 y=> z=a'b>"}));
  EXPECT_EQ(events(""), std::vector<std::string>{});
}

TEST(XmlPull, MarkupFaultsNameWhatAndWhere) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"<a><b></a>", "!the end tag </a> does not match the open element <b> at offset 6"},
      {"<a></a></a>", "!the end tag </a> closes no open element at offset 7"},
      {"<a><b x=\"1", "!the document ends inside a tag at offset 3"},
      {"<a><b", "!the document ends inside a tag at offset 3"},
      {"<a><!-- open", "!the document ends inside a comment at offset 3"},
      {"<a><![CDATA[x", "!the document ends inside a CDATA section at offset 3"},
      {"<!DOCTYPE a [", "!the document ends inside a declaration at offset 0"},
      {"<a x=1>", "!the value of the attribute x is not quoted at offset 5"},
      {"<a x>", "!the attribute x has no value at offset 4"},
      {"< a>", "!a tag without a name at offset 0"},
  };
  for (const auto& c : cases) {
    const auto got = events(c.doc);
    ASSERT_FALSE(got.empty()) << c.doc;
    EXPECT_EQ(got.back(), c.error) << c.doc;
  }
}

// The open-element stack is bounded: a document of nothing but start tags
// is refused at the limit, whatever its size; empty elements and closed ones
// do not count.
TEST(XmlPull, NestingIsBounded) {
  const auto nested = [](std::size_t depth, std::string_view inner = "") {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i) doc += "<a>";
    doc += inner;
    for (std::size_t i = 0; i < depth; ++i) doc += "</a>";
    return doc;
  };
  const auto error = [](std::string_view doc, std::size_t max_depth = xml::kMaxDepth) {
    xml::PullReader r(doc, max_depth);
    try {
      while (r.next() != xml::Event::EndDocument) {
      }
    } catch (const xml::MarkupError& e) {
      return std::string(e.what());
    }
    return std::string("(none)");
  };
  EXPECT_EQ(xml::kMaxDepth, 512u);
  EXPECT_EQ(error(nested(512, "<b/>text")), "(none)");
  EXPECT_EQ(error(nested(512) + nested(512)), "(none)");
  EXPECT_EQ(error(nested(512, "<b>")), "elements nested deeper than 512 levels at offset 1536");
  EXPECT_EQ(error(nested(3, "<b></b>"), 3), "elements nested deeper than 3 levels at offset 9");
  // Ten million start tags: refused where the limit is passed.
  std::string opened;
  opened.reserve(30'000'000);
  for (int i = 0; i < 10'000'000; ++i) opened += "<a>";
  EXPECT_EQ(error(opened), "elements nested deeper than 512 levels at offset 1536");
}

TEST(XmlPull, UnescapeResolvesOnlyXmlReferences) {
  struct Case {
    std::string raw;
    bool ok;
    std::string want;  // the text, or the fault
    bool attribute = false;
  };
  const std::vector<Case> cases = {
      {"a &amp; b &lt;&gt;&quot;&apos;", true, "a & b <>\"'"},
      {"&#65;&#x42;&#x1F600;", true, "AB\xF0\x9F\x98\x80"},
      {"caf\xC3\xA9\r\nnext\rlast", true, "caf\xC3\xA9\nnext\nlast"},
      {"tab\there\nline", true, "tab here line", true},
      {"&nbsp;", false, "an unknown entity reference &nbsp;"},
      {"AT&T", false, "a bare \"&\""},
      {"a & b;", false, "a bare \"&\""},
      {"&#0;", false, "a character reference &#0; to no character"},
      {"&#xD800;", false, "a character reference &#xD800; to no character"},
      {"&#x110000;", false, "a character reference &#x110000; to no character"},
      {"&#xZZ;", false, "a character reference &#xZZ; to no character"},
      {"bad \xFF byte", false, "invalid UTF-8"},
      {"overlong \xC0\xAF", false, "invalid UTF-8"},
      {"surrogate \xED\xA0\x80", false, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string out, fault;
    const bool ok = xml::unescape(c.raw, out, fault, {.attribute = c.attribute});
    EXPECT_EQ(ok, c.ok) << c.raw;
    EXPECT_EQ(ok ? out : fault, c.want) << c.raw;
    std::string check_fault;
    EXPECT_EQ(xml::check_text(c.raw, check_fault, {.attribute = c.attribute}), c.ok) << c.raw;
    if (!c.ok) {
      EXPECT_EQ(check_fault, c.want) << c.raw;
    }
    if (c.want == "invalid UTF-8") continue;
    // Text of a document already known to be UTF-8 reads the same.
    std::string checked, checked_fault;
    EXPECT_EQ(xml::unescape(c.raw, checked, checked_fault, {.attribute = c.attribute, .utf8_checked = true}), c.ok);
    EXPECT_EQ(ok ? checked : checked_fault, c.want) << c.raw;
  }
}

TEST(XmlPull, DocumentsAreReadAsUtf8) {
  std::string storage;
  bool valid = false;
  // Valid UTF-8 stays a view of the bytes, without its byte-order mark.
  const std::string utf8 = "\xEF\xBB\xBF<a>\xC3\xA9</a>";
  EXPECT_EQ(xml::document_as_utf8(utf8, storage, valid), "<a>\xC3\xA9</a>");
  // A legacy document is converted from the encoding it declares.
  const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>";
  EXPECT_EQ(xml::document_as_utf8(latin, storage, valid), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xC3\xA9</a>");
  const std::string cp1252 = "<?xml version='1.0' encoding='windows-1252'?><a>\x93q\x94</a>";
  EXPECT_EQ(xml::document_as_utf8(cp1252, storage, valid),
            "<?xml version='1.0' encoding='windows-1252'?><a>\xE2\x80\x9Cq\xE2\x80\x9D</a>");
  const std::string utf16{"\xFF\xFE<\0a\0/\0>\0", 10};
  EXPECT_EQ(xml::document_as_utf8(utf16, storage, valid), "<a/>");
  EXPECT_TRUE(valid);
  // Bad bytes under a UTF-8 declaration, an unknown encoding or none stay
  // as they are, so their text faults.
  for (std::string doc : {std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xE9</a>"),
                          std::string("<?xml version=\"1.0\" encoding=\"x-no-such\"?><a>\xE9</a>"),
                          std::string("<a>\xE9</a>")}) {
    EXPECT_EQ(xml::document_as_utf8(doc, storage, valid), doc);
    EXPECT_FALSE(valid);
  }
}
