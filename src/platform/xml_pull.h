// A forward-only XML pull reader for feed documents.
//
// The reader hands out the events of a document in document order and never
// builds a tree: start tags, self-closing tags (one event, told apart from a
// start tag followed by its end tag), end tags, text and CDATA sections.
// Comments, processing instructions, the XML declaration and document type
// declarations are stepped over; a DTD is never read, so no entity it
// declares is ever known and nothing it names is ever opened.
//
// Markup is checked as it is read: a mismatched or unmatched end tag, a tag
// or comment cut short, an attribute without a quoted value, or elements
// nested deeper than the reader's limit throw MarkupError. A document that ends while elements are still open simply
// ends. Text is handed out raw; `unescape` resolves it (the five predefined
// entities and numeric character references only) and checks its UTF-8, so
// a builder decides what a text fault means for it.
//
// Views returned by the reader point into the document, which must outlive
// them.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quillfen::xml {

enum class Event {
  StartElement,  // <a ...>
  EmptyElement,  // <a .../>
  EndElement,    // </a>
  Text,          // character data between tags, raw
  CData,         // the content of <![CDATA[...]]>, verbatim
  EndDocument,
};

struct Attribute {
  std::string_view name;
  std::string_view raw_value;  // between the quotes, references unresolved
};

// Malformed markup; what() is "{description} at offset {byte offset}".
class MarkupError : public Error {
 public:
  using Error::Error;
};

// The deepest a document's elements may nest. Feeds use a few dozen levels
// at most; without a bound, the open-element stack of a document of nothing
// but start tags would grow with its size (16 bytes a level, 160 MB for ten
// million "<a>").
inline constexpr std::size_t kMaxDepth = 512;

class PullReader {
 public:
  // A start tag that would open more than `max_depth` elements at once
  // throws MarkupError "elements nested deeper than {max_depth} levels".
  explicit PullReader(std::string_view document, std::size_t max_depth = kMaxDepth);

  // The next event. Throws MarkupError; after EndDocument it keeps
  // answering EndDocument.
  Event next();

  // The element's name (the three element events), as written.
  std::string_view name() const { return name_; }
  // Text and CData: the bytes of the event.
  std::string_view raw() const { return raw_; }
  // StartElement and EmptyElement: the attributes in document order.
  const std::vector<Attribute>& attributes() const { return attributes_; }
  // The byte offset where the current event begins.
  std::size_t offset() const { return offset_; }
  // The names of the open elements, outermost first.
  const std::vector<std::string_view>& open_elements() const { return stack_; }

 private:
  [[noreturn]] void fail(std::string_view what, std::size_t at) const;
  std::size_t skip_space(std::size_t at) const;
  void read_tag_name(std::size_t& at);
  void skip_declaration(std::size_t& at);

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::size_t offset_ = 0;
  std::string_view name_;
  std::string_view raw_;
  std::vector<Attribute> attributes_;
  std::size_t max_depth_;
  std::vector<std::string_view> stack_;
};

// How unescape reads its text.
struct TextMode {
  bool attribute = false;  // tabs and line ends become spaces
  bool utf8_checked = false;  // the whole document is known to be UTF-8
  // Text faults stay in their text instead of failing it: a named
  // reference that is not one of the five is decoded when HTML names it
  // and kept as written otherwise (as is a character reference to no
  // character), a "&" that begins no reference is kept as text, and bytes
  // that are not UTF-8 read as `legacy_1252` says.
  bool lenient = false;
  // With `lenient`: bytes that are not UTF-8 read as windows-1252 (for a
  // document that declares no encoding); otherwise each becomes U+FFFD.
  bool legacy_1252 = false;
};

// Appends the text `raw` to `out` with references resolved and line ends
// normalised to "\n". Answers false and sets `fault` to a description ("an
// unknown entity reference &nbsp;", "a bare \"&\"", "a character reference
// &#0; to no character", "invalid UTF-8") when `raw` is not valid UTF-8 or
// holds a reference that cannot be resolved; `out` then holds an unspecified
// prefix. In the lenient mode it never fails.
bool unescape(std::string_view raw, std::string& out, std::string& fault, TextMode mode = {});

// Appends a CDATA section's bytes as they are, ill-formed UTF-8 replaced by
// U+FFFD, or with `legacy_1252` read as windows-1252 (nothing to replace in
// a document known to be UTF-8).
void append_cdata(std::string_view raw, std::string& out, bool utf8_checked, bool legacy_1252 = false);

// The text an HTML named character reference stands for, by its name
// without "&" and ";" (case-sensitive: "eacute", "Eacute"), or none.
std::optional<std::string_view> html_named_reference(std::string_view name);

// The encoding the XML declaration at the start of `bytes` names, as
// written, or "" when there is no declaration or it names none.
std::string declared_encoding(std::string_view bytes);

// unescape's check alone, for text that is not kept.
bool check_text(std::string_view raw, std::string& fault, TextMode mode = {});

// The first attribute named exactly `name`, or none.
const Attribute* find_attribute(const std::vector<Attribute>& attributes, std::string_view name);

// The document as UTF-8 without a byte-order mark: valid UTF-8 as it is
// (a view of `bytes`); a UTF-16 document with its byte-order mark, or other
// bytes whose XML declaration names an encoding ICU knows, converted into
// `storage`; anything else as it is, so its text faults later. `valid` tells
// whether the answer is known to be UTF-8 throughout.
std::string_view document_as_utf8(std::string_view bytes, std::string& storage, bool& valid);

}  // namespace quillfen::xml
