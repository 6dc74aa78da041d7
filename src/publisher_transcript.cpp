/*
 * Turns caption text or publisher JSON into timed speaker turns. JSON segments map almost directly
 * to turns, while both caption kinds go through one cue reader: line endings are unified, blocks
 * are cut at blank lines, the timing line is read, and the text is split at voice tags or searched
 * for a speaker prefix. Markup is removed before character references are decoded, and that order
 * matters. The helpers pass views into the caller's text or a local copy, so text is copied into
 * strings before it is stored in a turn.
 */
#include "publisher_transcript.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/text_utf8.h"

namespace quillfen::publisher_transcript {
namespace {

// Code points of well-formed UTF-8 (an ill-formed byte reads as U+FFFD).
template <class F>
void each_code_point(std::string_view s, F&& f) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    // The callback gets the byte offset where the code point starts and the offset just after it,
    // so callers can cut the original text without splitting a character.
    f(c, static_cast<std::size_t>(at), static_cast<std::size_t>(i));
  }
}

bool is_ws(UChar32 c) { return u_isUWhiteSpace(c); }

std::string_view trim(std::string_view s) { return utf8::trim(s); }

// The words are views into `s`, which must outlive them. `start` is npos while the scan stands
// between words.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  each_code_point(s, [&](UChar32 c, std::size_t at, std::size_t) {
    if (is_ws(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  });
  // A word that runs to the end of the text has no whitespace after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Joins the words with single spaces, leaving none at either end: "  a \n b " gives "a b".
std::string fold_ws(std::string_view s) {
  std::string out;
  for (auto w : split_ws(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// `from` must not be empty, since an empty pattern is found at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement is never matched again in the same pass:
    // "&amp;amp;" becomes "&amp;", not "&".
    pos += to.size();
  }
  return s;
}

// The C library's text-to-number rule over the whole token: sign, digits,
// fraction, exponent, inf and nan in any case; nothing may follow.
std::optional<double> read_number(const std::string& s) {
  // strtod would skip leading whitespace by itself, so such text is refused beforehand.
  if (s.empty() || is_ws(static_cast<unsigned char>(s.front()))) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  // strtod also reads hexadecimal forms; captions never mean those.
  if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
  // An infinite or undefined time would poison every comparison after it.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::vector<Turn> parse_json(std::string_view text) {
  JsonTranscript doc;
  try {
    doc = json::read<JsonTranscript>(text);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<Turn> turns;
  for (auto& seg : doc.segments) {
    if (!seg.body) continue;
    auto body = trim(*seg.body);
    // A segment needs both spoken text and a start time; without either it is left out.
    if (body.empty() || !seg.start_time) continue;
    Turn t;
    t.text = std::string(body);
    if (seg.speaker) {
      auto sp = trim(*seg.speaker);
      if (!sp.empty()) t.speaker = std::string(sp);
    }
    t.start = *seg.start_time;
    // A missing end gives a turn of zero length, and an end before the start is raised to it: 8 to
    // 5 becomes 8 to 8.
    t.end = seg.end_time ? std::max(*seg.end_time, *seg.start_time) : *seg.start_time;
    turns.push_back(std::move(t));
  }
  // Some publishers write one segment per word: fold those back into
  // sentences so that overlaps with cues mean something.
  std::size_t single = 0;
  // A turn without a space counts as a single word; the text was trimmed above, so a space can
  // only stand between words.
  for (auto& t : turns) single += t.text.find(' ') == std::string::npos ? 1 : 0;
  // Folds only from 20 turns up, and when at least 80% are single words, in whole numbers: of 20
  // turns, 16 suffice (160 against 160) and 15 do not (150 against 160).
  if (turns.size() < 20 || single * 10 < turns.size() * 8) return turns;
  std::vector<Turn> folded;
  for (auto& t : turns) {
    if (!folded.empty()) {
      auto& last = folded.back();
      // Two absent speakers compare equal, so unnamed words are joined too. The length is tested
      // before the word is added, so a folded turn may end somewhat above 400 bytes.
      if (last.speaker == t.speaker && t.start - last.end < 1.5 && last.text.size() < 400) {
        last.text += ' ';
        last.text += t.text;
        // Moving the end along makes the next gap count from the latest word, not from the start
        // of the sentence.
        last.end = t.end;
        continue;
      }
    }
    folded.push_back(std::move(t));
  }
  return folded;
}

// Part of one cue, with its markup and character references still in place; parse_cues cleans the
// text afterwards.
struct Piece {
  std::optional<std::string> speaker;
  std::string text;
};

// Splits a cue at its voice tags ("<v Name>"); text before the first tag is a
// piece without a speaker.
std::vector<Piece> voice_pieces(std::string_view cue) {
  std::vector<Piece> out;
  // The name from the latest voice tag, applied to the text that follows it until the next tag.
  std::optional<std::string> current;
  std::string_view rest = cue;
  for (;;) {
    std::size_t tag = std::string_view::npos;
    for (std::size_t from = 0;;) {
      auto at = rest.find("<v", from);
      if (at == std::string_view::npos) break;
      if (at + 2 < rest.size() && (rest[at + 2] == ' ' || rest[at + 2] == '.' || rest[at + 2] == '\t')) tag = at;
      break;
    }
    // A closing tag becomes a space so that the words on its two sides do not run together.
    std::string segment = replace_all(std::string(rest.substr(0, tag)), "</v>", " ");
    // Emptiness is judged without markup, but the raw segment is kept.
    if (!trim(strip_tags(segment)).empty()) out.push_back({current, segment});
    if (tag == std::string_view::npos) break;
    auto close = rest.find('>', tag);
    // A voice tag that is never closed ends the split, and what follows it is dropped, as
    // strip_tags does with an unclosed "<".
    if (close == std::string_view::npos) break;
    auto inside = rest.substr(tag + 2, close - tag - 2);
    // Anything between "<v" and the first blank is a class, not part of the name: "<v.loud Ada>"
    // leaves ".loud Ada" here and gives "Ada".
    auto sep = inside.find_first_of(" \t");
    std::string name = sep == std::string_view::npos ? std::string() : decode_entities(trim(inside.substr(sep + 1)));
    if (name.empty()) {
      // A tag without a name ends the previous speaker's text instead of continuing it.
      current.reset();
    } else {
      current = std::move(name);
    }
    rest = rest.substr(close + 1);
  }
  return out;
}

// A piece's own speaker prefix, "[Ada] ..." or "Ada: ...".
void prefixed_turn(const std::string& t, double start, double end, std::vector<Turn>& turns) {
  // `u` is the view in which the prefix is searched, while `t` stays whole, so text without a
  // usable prefix is stored unchanged. ">> Ada: Hello" gives speaker "Ada" and text "Hello".
  std::string_view u = t;
  auto skip_ws = [&] {
    std::size_t i = 0;
    each_code_point(u, [&](UChar32 c, std::size_t at, std::size_t next) {
      // `i` moves only while each character starts exactly where it stands, so the first character
      // that is not whitespace stops it.
      if (i == at && is_ws(c)) i = next;
    });
    u = u.substr(i);
  };
  skip_ws();
  while (u.starts_with(">>")) u.remove_prefix(2);
  skip_ws();
  auto unnamed = [&] {
    if (!t.empty()) turns.push_back({t, std::nullopt, start, end});
  };
  if (u.starts_with('[')) {
    auto close = u.find(']', 1);
    if (close == std::string_view::npos) return unnamed();
    auto name = trim(u.substr(1, close - 1));
    // A bracketed label such as "[Music]" is no name, so the text keeps its brackets and gets no
    // speaker.
    if (!is_speaker_name(name)) return unnamed();
    auto rest = trim(u.substr(close + 1));
    // A name with nothing spoken after it gives no turn, which keeps the text of every turn
    // non-empty.
    if (rest.empty()) return;
    turns.push_back({std::string(rest), std::string(name), start, end});
    return;
  }
  auto colon = u.find(':');
  if (colon == std::string_view::npos) return unnamed();
  auto after = u.substr(colon + 1);
  // A colon before "//" belongs to a web address, and a colon at the end introduces nothing; both
  // stay plain text.
  if (trim(after).empty() || after.starts_with("//")) return unnamed();
  auto name = trim(u.substr(0, colon));
  if (!is_speaker_name(name)) return unnamed();
  turns.push_back({std::string(trim(after)), std::string(name), start, end});
}

std::vector<Turn> parse_cues(std::string_view text) {
  // The pairs must go first: replacing lone carriage returns first would turn each CR LF into two
  // line feeds, which reads as a blank line and would cut every cue apart.
  std::string s = replace_all(std::string(text), "\r\n", "\n");
  std::replace(s.begin(), s.end(), '\r', '\n');
  std::vector<Turn> turns;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    auto brk = s.find("\n\n", pos);
    std::string_view block = std::string_view(s).substr(pos, brk == std::string::npos ? std::string::npos : brk - pos);
    // One past the size ends the loop after the last block, since a position equal to the size is
    // still accepted.
    pos = brk == std::string::npos ? s.size() + 1 : brk + 2;

    std::vector<std::string_view> lines;
    for (std::size_t b = 0; b <= block.size();) {
      auto nl = block.find('\n', b);
      auto line = trim(block.substr(b, nl == std::string_view::npos ? std::string_view::npos : nl - b));
      // Dropping empty lines also absorbs extra line feeds left at a block's start by more than
      // one blank line.
      if (!line.empty()) lines.push_back(line);
      if (nl == std::string_view::npos) break;
      b = nl + 1;
    }
    if (lines.empty()) continue;
    const auto first = lines.front();
    if (first.starts_with("WEBVTT") || first.starts_with("NOTE") || first.starts_with("STYLE") ||
        first.starts_with("REGION"))
      continue;
    std::size_t at = 0;
    // A cue may carry an identifier or number on the line above its timing, so the arrow is looked
    // for in the first line and then in the second.
    if (lines[0].find("-->") == std::string_view::npos) at = 1;
    if (at >= lines.size() || lines[at].find("-->") == std::string_view::npos) continue;
    auto timing = lines[at];
    auto arrow = timing.find("-->");
    auto end_text = timing.substr(arrow + 3);
    if (auto second = end_text.find("-->"); second != std::string_view::npos) end_text = end_text.substr(0, second);
    auto start = parse_timestamp(timing.substr(0, arrow));
    auto end = parse_timestamp(end_text);
    if (!start || !end) continue;
    const double cue_end = std::max(*start, *end);
    // The lines are joined before tags are looked for, so a tag broken across two lines is whole
    // again.
    std::string cue_text;
    for (std::size_t i = at + 1; i < lines.size(); ++i) {
      if (!cue_text.empty()) cue_text += ' ';
      cue_text += lines[i];
    }
    std::vector<Piece> pieces;
    if (cue_text.find("<v ") != std::string::npos || cue_text.find("<v.") != std::string::npos ||
        cue_text.find("<v\t") != std::string::npos) {
      pieces = voice_pieces(cue_text);
    } else {
      pieces.push_back({std::nullopt, cue_text});
    }
    for (auto& p : pieces) {
      // Tags go first, so an escaped "&lt;b&gt;" survives as the spoken text "<b>" instead of
      // being removed as markup. Folding comes last to absorb the whitespace that "&nbsp;" leaves.
      std::string norm = fold_ws(decode_entities(strip_tags(p.text)));
      if (p.speaker) {
        // A speaker from a voice tag is final; a prefix in the text is not searched for.
        if (!norm.empty()) turns.push_back({norm, p.speaker, *start, cue_end});
      } else {
        prefixed_turn(norm, *start, cue_end, turns);
      }
    }
  }
  const bool any_named = std::any_of(turns.begin(), turns.end(), [](const Turn& t) { return t.speaker.has_value(); });
  if (any_named && turns.size() >= 2) {
    for (std::size_t i = 1; i < turns.size(); ++i) {
      // Runs in order, so a name passes along a chain of unnamed turns while each gap is below 2
      // s. If Ada's turn ends at 10, an unnamed one starting at 11.5 becomes hers, and one
      // starting at 12 or later does not.
      if (!turns[i].speaker && turns[i].start - turns[i - 1].end < 2.0) turns[i].speaker = turns[i - 1].speaker;
    }
  }
  return turns;
}

}  // namespace

std::vector<Turn> parse(std::string_view text, Kind kind) {
  // WebVTT and SRT share a reader because parse_timestamp takes either a point or a comma before
  // the fraction.
  return kind == Kind::Json ? parse_json(text) : parse_cues(text);
}

std::optional<double> parse_timestamp(std::string_view text) {
  auto tokens = split_ws(trim(text));
  if (tokens.empty()) return std::nullopt;
  std::vector<std::string> parts;
  // Only the first word is read, which is what leaves out cue settings such as "align:start".
  std::string_view token = tokens.front();
  for (std::size_t b = 0;;) {
    auto c = token.find(':', b);
    // Empty parts are kept, so "1::2" has three parts and fails when the middle one is read as a
    // number.
    parts.emplace_back(token.substr(b, c == std::string_view::npos ? std::string_view::npos : c - b));
    if (c == std::string_view::npos) break;
    b = c + 1;
  }
  if (parts.size() > 3) return std::nullopt;
  std::string last = parts.back();
  std::replace(last.begin(), last.end(), ',', '.');
  auto seconds = read_number(last);
  if (!seconds) return std::nullopt;
  double total = *seconds;
  if (parts.size() >= 2) {
    auto minutes = read_number(parts[parts.size() - 2]);
    if (!minutes) return std::nullopt;
    // Minutes have no upper limit, so "62:03,5" gives 3.5 + 3720 = 3723.5, the same as
    // "01:02:03.500".
    total += 60 * *minutes;
  }
  if (parts.size() == 3) {
    auto hours = read_number(parts[0]);
    if (!hours) return std::nullopt;
    total += 3600 * *hours;
  }
  return total;
}

std::string strip_tags(std::string_view text) {
  std::string out;
  bool in_tag = false;
  // A ">" outside a tag is ordinary text and is kept, so "a > b" passes unchanged.
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>' && in_tag) {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

std::string decode_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kRefs = {{{"&amp;", "&"},
                                                                                         {"&lt;", "<"},
                                                                                         {"&gt;", ">"},
                                                                                         {"&nbsp;", " "},
                                                                                         {"&lrm;", ""},
                                                                                         {"&rlm;", ""},
                                                                                         {"&#39;", "'"},
                                                                                         {"&quot;", "\""}}};
  std::string s(text);
  // Each pass works on the result of the one before, so the order of the table affects the
  // outcome.
  for (auto [from, to] : kRefs) s = replace_all(std::move(s), from, to);
  return s;
}

bool is_speaker_name(std::string_view candidate) {
  static constexpr std::array<std::string_view, 12> kLabels = {
      "note",  "warning", "update",     "source",   "correction", "editor's note",
      "transcript", "music", "applause", "laughter", "ad",         "sponsor"};
  static constexpr std::array<std::string_view, 9> kParticles = {"van", "von", "del", "bin", "de",
                                                                 "da",  "la",  "le",  "al"};
  auto words = split_ws(candidate);
  if (words.empty() || words.size() > 4) return false;
  std::size_t chars = 0;
  // Counts characters rather than bytes, so accented names are not cut short by their longer
  // encoding.
  each_code_point(candidate, [&](UChar32, std::size_t, std::size_t) { ++chars; });
  if (chars > 40) return false;
  if (candidate.find_first_of("0123456789") != std::string_view::npos) return false;
  // Labels are compared with the whole candidate, ignoring ASCII case: "MUSIC" is refused, "Music
  // Box" is not. The candidate must come trimmed, as prefixed_turn passes it.
  for (auto label : kLabels)
    if (ascii::iequals(candidate, label)) return false;
  for (auto w : words) {
    // Particles match only in lower case, which lets "Vincent van Gogh" through, while "Here is
    // why" fails at "is".
    if (std::find(kParticles.begin(), kParticles.end(), w) != kParticles.end()) continue;
    bool upper = false;
    bool first = true;
    each_code_point(w, [&](UChar32 c, std::size_t, std::size_t) {
      if (first) upper = u_isUUppercase(c);
      first = false;
    });
    if (!upper) return false;
  }
  return true;
}

}  // namespace quillfen::publisher_transcript
