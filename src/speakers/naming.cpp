/*
 * Gives each diarized speaker of an episode a name, or a numbered label when nothing is sure
 * enough. Several passes look for hints in the cue texts, the publisher's transcript, the feed's
 * person list, voice matches and a language model's answer. They put weighted evidence into one
 * table keyed by speaker and lower-cased name, where repeated hints for the same pair strengthen
 * each other. The table is then resolved greedily, strongest first, and one last pass infers a
 * lone guest from an already named host, so it has to run after that first resolution. A separate
 * function builds the prompt whose answer can come back in as one of the inputs.
 */
#include "speakers/naming.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "platform/json.h"
#include "platform/text_utf8.h"
#include "text_unicode.h"

namespace quillfen::speakers::naming {

// The "<index>" asked for here is the 0-based "index" that speaker_summaries writes, not the
// number shown in "Speaker 1" labels.
const std::string_view kSystemPrompt =
    "You identify podcast speakers. Given candidate names (from the podcast feed) and sample lines per anonymous "
    "speaker, answer JSON {\"speakers\": {\"<index>\": \"<full name>\"}} naming ONLY speakers you can identify from "
    "what is said (self-introductions, being addressed or introduced by name, the show's host opening the show). "
    "Omit anyone you cannot identify. Never guess from topic alone.";

namespace {

// Least combined confidence that names a speaker. One hint of exactly 0.55 passes, because
// resolve_evidence skips only what is strictly lower.
constexpr double kAccept = 0.55;

struct CodePoint {
  UChar32 c;
  std::size_t at;    // first byte
  std::size_t next;  // one past its last byte
};

// Decodes UTF-8 into code points with their byte ranges. A malformed sequence becomes U+FFFD but
// keeps the range of its original bytes, so slices of `s` taken by range stay correct.
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    out.push_back({c, static_cast<std::size_t>(at), static_cast<std::size_t>(i)});
  }
  return out;
}

// Numbers of every kind count, not just decimal digits. A combining accent such as U+0301 is not
// alphabetic, so it ends a word in tokens() and words().
bool is_alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_upper(UChar32 c) { return u_isUUppercase(c); }
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr UChar32 kRightQuote = 0x2019;

std::vector<std::string_view> split_ws(std::string_view s) { return text::split_white_space(s); }

std::size_t word_count(std::string_view name) { return split_ws(name).size(); }

bool has_upper(std::string_view s) {
  for (auto& cp : code_points(s))
    if (is_upper(cp.c)) return true;
  return false;
}

std::string lower(std::string_view s) { return text::to_lower_unicode(s); }

// The lower-cased text with, for every byte of it, the end (in the original)
// of the character it came from, so that a position found in the copy maps
// back to a character boundary of the original.
struct Lowered {
  std::string text;
  // As long as `text`: one entry per byte of the copy.
  std::vector<std::size_t> source_end;
};

// Lowers one character at a time because lower case can change the byte length: the Kelvin sign
// takes 3 bytes and becomes the 1-byte "k", whose single entry is then the end of all 3.
Lowered lowered_with_map(std::string_view s) {
  Lowered out;
  for (auto& cp : code_points(s)) {
    std::string piece = text::to_lower_unicode(s.substr(cp.at, cp.next - cp.at));
    out.text += piece;
    out.source_end.insert(out.source_end.end(), piece.size(), cp.next);
  }
  return out;
}

// Letters, digits, "'" and U+2019 (as "'") runs, of the lower-cased text.
std::vector<std::string> tokens(std::string_view text) {
  std::string low = lower(text);
  std::vector<std::string> out;
  std::string cur;
  for (auto& cp : code_points(low)) {
    if (is_alnum(cp.c) || cp.c == '\'' || cp.c == kRightQuote) {
      if (cp.c == kRightQuote) {
        cur += '\'';
      } else {
        cur.append(low, cp.at, cp.next - cp.at);
      }
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be emptied before the next run is
      // collected.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The word without leading and trailing characters that are neither
// letters, digits, "-" nor "'".
std::string_view trim_word(std::string_view w) {
  auto cps = code_points(w);
  // U+2019 is not kept at the edges, but inside a word it survives, so read_name can still see the
  // possessive ending written with it.
  auto keep = [](UChar32 c) { return is_alnum(c) || c == '-' || c == '\''; };
  std::size_t b = 0, e = cps.size();
  while (b < e && !keep(cps[b].c)) ++b;
  while (e > b && !keep(cps[e - 1].c)) --e;
  if (b == e) return {};
  return w.substr(cps[b].at, cps[e - 1].next - cps[b].at);
}

bool is_stop_word(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Reads a capitalised name of up to three words from the start of `rest`.
std::optional<std::string> read_name(std::string_view rest) {
  // Phrases end right before the name, so the separating blanks and commas come first: ", Anna
  // Smith" is read from "Anna".
  std::size_t skip = 0;
  while (skip < rest.size() && (rest[skip] == ',' || rest[skip] == ' ')) ++skip;
  rest.remove_prefix(skip);
  std::vector<std::string> name;
  for (auto raw : split_ws(rest)) {
    auto w = trim_word(raw);
    if (w.empty()) break;
    auto first = code_points(w).front().c;
    // Ends the name at the first word without a capital: "Anna Smith from Oslo" gives "Anna
    // Smith".
    if (!is_upper(first)) break;
    if (is_stop_word(w)) break;
    // The possessive word is dropped entirely, not shortened: "Anna Smith's show" gives "Anna".
    if (w.ends_with("'s") || w.ends_with("\u2019s")) break;
    name.emplace_back(w);
    // Looks at the untrimmed word, since trim_word has removed the punctuation that marks the end
    // of the name. In "Anna Smith, Ben" the comma after "Smith" keeps "Ben" out.
    const char last = raw.back();
    if (last == ':' || last == ';' || last == '?' || last == '!' || last == ',' || last == '.' || name.size() == 3)
      break;
  }
  if (name.empty()) return std::nullopt;
  return join(name, " ");
}

}  // namespace

// ---------------------------------------------------------------------------
// Phrases

std::vector<std::string> names_after_phrase(std::string_view text, std::string_view phrase) {
  std::vector<std::string> out;
  if (phrase.empty()) return out;
  // The search runs on the lower-cased copy, so `phrase` has to be in lower case to be found.
  auto low = lowered_with_map(text);
  for (std::size_t from = 0;;) {
    auto at = low.text.find(phrase, from);
    if (at == std::string::npos) break;
    const std::size_t end = at + phrase.size();
    // Advancing before the boundary test lets the `continue` below move on too; otherwise a
    // rejected hit would be found again forever.
    from = end;
    // Rejects a hit that starts inside a word, as "his" would in "this". Only ASCII letters and
    // digits before the phrase count.
    if (at > 0 && is_ascii_alnum(low.text[at - 1])) continue;
    // Goes back to the original text at the end of the phrase's last character, because read_name
    // depends on the capitals the copy has lost.
    const std::size_t source = low.source_end[end - 1];
    if (auto name = read_name(text.substr(source))) out.push_back(std::move(*name));
  }
  return out;
}

// Counterpart of names_after_phrase for transcripts without capitals, where a name can't be
// recognised by its shape. Only feed persons can be found, by comparing whole tokens after the
// phrase, and the result is the feed's full name even if just the first name was said. A single
// capital anywhere in the text yields nothing.
std::vector<std::string> feed_names_after_phrases(std::string_view text, std::span<const std::string_view> table,
                                                  const std::vector<feed::FeedPerson>& persons) {
  std::vector<std::string> out;
  if (persons.empty() || has_upper(text)) return out;
  const auto t = tokens(text);
  std::vector<std::vector<std::string>> person_tokens;
  for (auto& p : persons) person_tokens.push_back(tokens(p.name));
  for (auto phrase : table) {
    std::vector<std::string> words;
    for (auto w : split_ws(phrase)) words.emplace_back(w);
    if (words.empty() || words.size() > t.size()) continue;
    for (std::size_t f = 0; f + words.size() <= t.size(); ++f) {
      if (!std::equal(words.begin(), words.end(), t.begin() + static_cast<std::ptrdiff_t>(f))) continue;
      const std::size_t r = f + words.size();
      const std::size_t rest = t.size() - r;
      int best = 0;
      std::size_t best_person = 0;
      for (std::size_t k = 0; k < persons.size(); ++k) {
        const auto& q = person_tokens[k];
        int score = 0;
        if (!q.empty() && rest >= q.size() &&
            std::equal(q.begin(), q.end(), t.begin() + static_cast<std::ptrdiff_t>(r))) {
          // A full name scores at least 11 and so beats a bare first name, and longer names beat
          // shorter ones: for "ann lee", the person "Ann Lee" (12) wins over "Ann" (11).
          score = 10 + static_cast<int>(q.size());
        } else if (!q.empty() && rest > 0 && q.front() == t[r]) {
          score = 1;
        }
        // On equal scores the later person in the feed wins.
        if (score > 0 && score >= best) {
          best = score;
          best_person = k;
        }
      }
      if (best == 0) continue;
      // A first name alone counts only if one person in the feed has it; with two Annas listed,
      // "anna" names nobody.
      if (best == 1) {
        auto sharing = std::count_if(person_tokens.begin(), person_tokens.end(),
                                     [&](const auto& q) { return !q.empty() && q.front() == t[r]; });
        if (sharing != 1) continue;
      }
      out.push_back(persons[best_person].name);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Text helpers

std::vector<std::string> words(std::string_view text) {
  // Forms the same runs as tokens() but keeps the case of the text.
  std::vector<std::string> out;
  std::string cur;
  for (auto& cp : code_points(text)) {
    if (is_alnum(cp.c) || cp.c == '\'' || cp.c == kRightQuote) {
      if (cp.c == kRightQuote) {
        cur += '\'';
      } else {
        cur.append(text.substr(cp.at, cp.next - cp.at));
      }
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// `key` must already be in lower case. It matches the first or last word of the name, or, with two
// or more words, the beginning of the name. For "Anna Maria Smith", the keys "anna", "smith" and
// "anna maria" match, while "maria" and "maria smith" do not.
bool name_matches(const feed::FeedPerson& person, std::string_view key) {
  const std::string name = lower(person.name);
  auto name_words = split_ws(name);
  if (!name_words.empty() && (key == name_words.front() || key == name_words.back())) return true;
  if (split_ws(key).size() >= 2) return name.starts_with(key);
  return false;
}

std::vector<feed::FeedPerson> persons_matching_name(const std::vector<feed::FeedPerson>& persons,
                                                    std::string_view key) {
  std::vector<feed::FeedPerson> out;
  for (auto& p : persons)
    if (name_matches(p, key)) out.push_back(p);
  return out;
}

std::vector<feed::FeedPerson> feed_hosts(const std::vector<feed::FeedPerson>& persons) {
  std::vector<feed::FeedPerson> out;
  for (auto& p : persons)
    if (feed::is_host_role(p.role)) out.push_back(p);
  return out;
}

std::vector<feed::FeedPerson> item_guests(const std::vector<feed::FeedPerson>& persons) {
  std::vector<feed::FeedPerson> out;
  for (auto& p : persons)
    if (p.role == "guest" && p.from_item) out.push_back(p);
  return out;
}

// Indices in [first, last) of speakers with at least 5 % of `total`, but no less than 30 s. A
// total of 3600 s asks for 180 s; one of 400 s would ask for 20 s and gets the 30 s floor. A
// `last` beyond the vector is cut to its size.
std::vector<std::size_t> main_speakers(const std::vector<double>& seconds, std::size_t first, std::size_t last,
                                       double total) {
  // fmax: a total that is not a number leaves the 30 s floor.
  const double floor = std::fmax(0.05 * total, 30.0);
  std::vector<std::size_t> out;
  for (std::size_t i = first; i < last && i < seconds.size(); ++i)
    if (seconds[i] >= floor) out.push_back(i);  // false for NaN
  return out;
}

// The main speakers of the whole episode, longest first. Gatherer::host relies on that order when
// it takes the front one.
std::vector<std::size_t> major_speakers(const std::vector<double>& seconds) {
  double total = 0;
  for (double s : seconds) total += s;
  auto out = main_speakers(seconds, 0, seconds.size(), total);
  // NaN entries were already dropped by main_speakers, which keeps this comparison a valid
  // ordering. Equal times stay in index order.
  std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return seconds[a] > seconds[b]; });
  return out;
}

nlohmann::json speaker_summaries(const std::vector<std::size_t>& indices, const std::vector<double>& seconds,
                                 const std::map<std::size_t, std::vector<std::string>>& lines) {
  auto out = nlohmann::json::array();
  for (auto i : indices) {
    nlohmann::json o = nlohmann::json::object();
    o["index"] = static_cast<std::uint64_t>(i);
    const double s = i < seconds.size() ? seconds[i] : 0.0;
    // JSON has no number for infinity or NaN, so these are written as null.
    if (std::isfinite(s)) {
      o["secondsSpoken"] = std::round(s);
    } else {
      o["secondsSpoken"] = nullptr;
    }
    auto it = lines.find(i);
    o["lines"] = it == lines.end() ? nlohmann::json::array() : nlohmann::json(it->second);
    out.push_back(std::move(o));
  }
  return out;
}

nlohmann::json candidates_json(const std::vector<feed::FeedPerson>& persons) {
  auto out = nlohmann::json::array();
  for (auto& p : persons) out.push_back({{"name", p.name}, {"role", p.role}});
  return out;
}

std::vector<std::pair<double, double>> speaker_spans(const std::vector<SpeakerTurn>& turns, std::uint32_t speaker) {
  std::vector<std::pair<double, double>> out;
  for (auto& t : turns)
    if (t.speaker == speaker) out.emplace_back(t.start, t.end);
  return out;
}

// ---------------------------------------------------------------------------
// Naming

Candidate resolve_candidate(const std::vector<feed::FeedPerson>& persons, std::string_view raw) {
  // Blanks go first, then trailing punctuation, then any blanks that stood before it: "Anna Smith
  // !" becomes "Anna Smith". Text with nothing else in it leaves an empty name, which add_evidence
  // drops.
  std::string_view c = utf8::trim(raw);
  while (!c.empty() && std::string_view("!,.;?:").find(c.back()) != std::string_view::npos) c.remove_suffix(1);
  c = utf8::trim(c);
  const std::string l = lower(c);
  for (auto& p : persons)
    if (lower(p.name) == l) return {p.name, p.href, true};
  // A partial name is accepted only when it fits one person. If it fits two, the text comes back
  // as a name from outside the feed, without a URL.
  auto partial = persons_matching_name(persons, l);
  if (partial.size() == 1) return {partial.front().name, partial.front().href, true};
  return {std::string(c), std::nullopt, false};
}

void add_evidence(EvidenceTable& table, std::size_t speaker, const Candidate& candidate, bool from_feed,
                  double confidence, std::string_view source) {
  if (candidate.name.empty()) return;
  // validate_person returns the text of a failing rule, so a value here means the name or URL is
  // not acceptable and the hint is dropped.
  if (library::validate_person({candidate.name, candidate.url, std::nullopt})) return;
  // The lower-cased key merges spellings that differ only in case; the first one seen is the one
  // shown.
  auto [it, fresh] = table.try_emplace({speaker, lower(candidate.name)});
  Evidence& e = it->second;
  if (fresh) {
    e.speaker = speaker;
    e.name = candidate.name;
    e.url = candidate.url;
  }
  // The cap keeps a single hint from making a name certain. A NaN confidence ends up as 0, because
  // std::max returns its first argument when the comparison is false.
  const double p = std::min(0.99, std::max(0.0, confidence));
  // Combines hints as independent chances of being right: 0.3 followed by 0.8 gives 1 - 0.2 * 0.7
  // = 0.86, in either order. Repeats of one source also count, though its name is listed once.
  e.confidence = 1 - (1 - p) * (1 - e.confidence);
  if (std::find(e.sources.begin(), e.sources.end(), source) == e.sources.end()) e.sources.emplace_back(source);
  e.from_feed = e.from_feed || from_feed;
  if (!e.url) e.url = candidate.url;
}

// Gives out names greedily, at most one per speaker and one speaker per name. If speaker 0 has
// "Anna" at 0.9 and speaker 1 has "Anna" at 0.8 and "Ben" at 0.6, speaker 1 becomes Ben. Entries
// already in `names` are kept, so a second call after more evidence only fills gaps.
void resolve_evidence(const EvidenceTable& table, NameMap& names) {
  std::vector<const EvidenceTable::value_type*> order;
  for (auto& kv : table) order.push_back(&kv);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
    if (a->second.confidence != b->second.confidence) return a->second.confidence > b->second.confidence;
    // Makes ties independent of anything but the keys: the lower speaker number goes first.
    return a->first < b->first;  // speaker, then lower-cased name
  });
  for (auto* kv : order) {
    const Evidence& e = kv->second;
    if (e.confidence < kAccept) continue;
    if (names.count(e.speaker)) continue;
    const bool taken = std::any_of(names.begin(), names.end(), [&](const auto& n) {
      return n.first != e.speaker && lower(n.second.name) == kv->first.second;
    });
    if (taken) continue;
    // Stores a copy, so evidence added to the table later does not change the confidence or
    // sources of a speaker already named.
    names[e.speaker] = e;
  }
}

std::vector<SpeakerName> build_results(const std::vector<std::optional<library::VoiceprintMatch>>& matches,
                                       const NameMap& names, std::size_t speaker_count) {
  std::vector<SpeakerName> out;
  out.reserve(speaker_count);
  for (std::size_t i = 0; i < speaker_count; ++i) {
    SpeakerName r;
    r.speaker = i;
    if (auto it = names.find(i); it != names.end()) {
      const Evidence& e = it->second;
      r.label = e.name;
      r.kind = NameKind::Evidence;
      r.source = join(e.sources, ",");
      r.person = PersonRef{e.name, e.url};
      r.confidence = e.confidence;
      r.from_feed = e.from_feed;
    } else {
      r.label = fmt::format("Speaker {}", i + 1);
      const auto* m = i < matches.size() && matches[i] ? &*matches[i] : nullptr;
      // An unsure voice match is passed on only as a hint beside the numbered label. An identified
      // one went through the evidence table instead; if it won no name there, the speaker ends up
      // with kind None and no hint.
      if (m && m->state == library::SpeakerState::Unsure) {
        r.kind = NameKind::Library;
        r.source = "library";
        r.library = LibraryHint{m->name, m->person_id, m->score};
      } else {
        r.kind = NameKind::None;
        r.source = "none";
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

struct Gatherer {
  // A reference, so the input has to outlive the Gatherer.
  const NamingInput& in;
  EvidenceTable table;
  std::vector<std::size_t> major;
  std::size_t cue_count = 0;

  explicit Gatherer(const NamingInput& input) : in(input) {
    major = major_speakers(in.seconds);
    // Cues and their speakers are parallel lists; only the part both of them cover is read.
    cue_count = std::min(in.cues.size(), in.cue_speakers.size());
  }

  bool is_major(std::size_t s) const { return std::find(major.begin(), major.end(), s) != major.end(); }

  void add(std::size_t speaker, const Candidate& c, double confidence, std::string_view source) {
    add_evidence(table, speaker, c, c.from_feed, confidence, source);
  }

  // Sums, for each speaker, how long its cues overlap each name in the publisher's transcript. The
  // best name needs 20 s and 60 % of the overlap with named segments: 30 s of Anna against 15 s of
  // Ben passes (67 %), 30 s against 25 s does not (55 %).
  void publisher() {
    if (!in.publisher_segments) return;
    for (std::size_t k = 0; k < in.speaker_count; ++k) {
      std::map<std::string, double> sums;
      double total = 0;
      for (std::size_t i = 0; i < cue_count; ++i) {
        if (in.cue_speakers[i] != k) continue;
        const Cue& cue = in.cues[i];
        for (auto& seg : *in.publisher_segments) {
          if (!seg.speaker) continue;
          const double overlap = std::min(cue.end, seg.end_time) - std::max(cue.start, seg.start_time);
          if (overlap > 0) {
            sums[*seg.speaker] += overlap;
            total += overlap;
          }
        }
      }
      const std::string* best = nullptr;
      double best_sum = 0;
      for (auto& [name, sum] : sums) {
        if (!best || sum > best_sum) {
          best = &name;
          best_sum = sum;
        }
      }
      if (best && best_sum >= 20.0 && best_sum >= 0.6 * total)
        add(k, resolve_candidate(in.feed_persons, *best), 0.9, "publisher-transcript");
    }
  }

  // The speaker introduced by `s` in cue `i`: the next different one to start less than 120 s
  // after the cue ends. Main speakers are required when there are any, so a short interjection is
  // passed over. Stopping at the first late cue relies on cues being in order of their start.
  std::optional<std::size_t> introduced(std::size_t i, std::size_t s) const {
    const double limit = in.cues[i].end + 120.0;
    for (std::size_t j = i + 1; j < cue_count; ++j) {
      if (in.cues[j].start >= limit) return std::nullopt;
      auto t = in.cue_speakers[j];
      if (t && *t != s && (major.empty() || is_major(*t))) return *t;
    }
    return std::nullopt;
  }

  void cue_passes() {
    for (std::size_t i = 0; i < cue_count; ++i) {
      if (!in.cue_speakers[i]) continue;
      const std::size_t s = *in.cue_speakers[i];
      const std::string& text = in.cues[i].text;
      const std::string low = lower(text);

      for (auto phrase : kSelfIntroPhrases) {
        for (auto& name : names_after_phrase(text, phrase)) {
          const std::string ln = lower(name);
          // A name followed directly by a handover such as "and this is" is typical of a show's
          // opening and earns the higher confidence below.
          const bool opener = low.find(ln + " and this is") != std::string::npos ||
                              low.find(ln + ", and this is") != std::string::npos ||
                              low.find(ln + ". this is") != std::string::npos;
          auto c = resolve_candidate(in.feed_persons, name);
          double conf;
          if (c.from_feed) {
            conf = opener ? 0.9 : 0.8;
          } else if (word_count(c.name) >= 2) {
            conf = opener ? 0.75 : 0.6;
          } else {
            // A single word that matches nobody in the feed is too weak to be taken as a person's
            // name.
            continue;
          }
          add(s, c, conf, "self-introduction");
        }
      }

      std::vector<std::string> intro_names;
      for (auto phrase : kIntroPhrases)
        for (auto& name : names_after_phrase(text, phrase)) intro_names.push_back(std::move(name));
      for (auto& name : names_after_phrase(text, kWelcomePhrase)) {
        // These views point into `name`, so the test has to come before the move.
        auto first = split_ws(name);
        if (!first.empty() &&
            std::find(kWelcomeNotNames.begin(), kWelcomeNotNames.end(), first.front()) != kWelcomeNotNames.end())
          continue;
        intro_names.push_back(std::move(name));
      }
      // The outer optional says whether the search was made, the inner one whether it found
      // somebody, so an unsuccessful search isn't repeated for the next name.
      std::optional<std::optional<std::size_t>> target;  // computed once, when needed
      auto introduced_speaker = [&] {
        if (!target) target = introduced(i, s);
        return *target;
      };
      for (auto& name : intro_names) {
        auto c = resolve_candidate(in.feed_persons, name);
        double conf;
        if (c.from_feed) {
          conf = 0.7;
        } else if (word_count(c.name) >= 2) {
          // Just reaches kAccept, so one introduction with a full name is enough even when the
          // feed doesn't list the person.
          conf = 0.55;
        } else {
          continue;
        }
        if (auto t = introduced_speaker()) add(*t, c, conf, "introduced");
      }

      // Cannot count a phrase twice with the cased pass above: that one needs a capital, and this
      // one returns nothing for a text containing any.
      for (auto& name : feed_names_after_phrases(text, kUncasedSelfIntro, in.feed_persons))
        add(s, resolve_candidate(in.feed_persons, name), 0.8, "self-introduction");
      for (auto& name : feed_names_after_phrases(text, kUncasedIntro, in.feed_persons))
        if (auto t = introduced_speaker()) add(*t, resolve_candidate(in.feed_persons, name), 0.7, "introduced");

      // Only with exactly two main speakers is it clear who is being thanked. At 0.3 each, two
      // thanks reach 0.51 and are not enough by themselves; three reach 0.657.
      if (major.size() == 2 && is_major(s)) {
        const std::size_t other = major[0] == s ? major[1] : major[0];
        for (auto& name : feed_names_after_phrases(text, kUncasedThanks, in.feed_persons))
          add(other, resolve_candidate(in.feed_persons, name), 0.3, "thanked");
        for (auto phrase : kThanksPhrases) {
          for (auto& name : names_after_phrase(text, phrase)) {
            auto c = resolve_candidate(in.feed_persons, name);
            if (!c.from_feed && word_count(c.name) < 2) continue;
            add(other, c, 0.3, "thanked");
          }
        }
      }
    }
  }

  // Weak hints for a feed with a single host: 0.35 for the first main speaker heard and 0.25 for
  // the one who talks longest. When both are the same speaker they give 1 - 0.65 * 0.75 = 0.5125,
  // still under kAccept, so some other evidence must agree.
  void host() {
    auto hosts = feed_hosts(in.feed_persons);
    if (hosts.size() != 1 || major.empty()) return;
    Candidate c{hosts.front().name, hosts.front().href, true};
    for (std::size_t i = 0; i < cue_count; ++i) {
      if (in.cue_speakers[i] && is_major(*in.cue_speakers[i])) {
        add(*in.cue_speakers[i], c, 0.35, "feed-host");
        break;
      }
    }
    add(major.front(), c, 0.25, "feed-host");
  }

  void library_matches() {
    for (std::size_t k = 0; k < in.speaker_count && k < in.matches.size(); ++k) {
      const auto& m = in.matches[k];
      if (!m || m->state != library::SpeakerState::Identified) continue;
      auto c = resolve_candidate(in.feed_persons, m->name);
      // The feed's URL takes precedence; the library's only fills a gap.
      if (!c.url) c.url = m->url;
      const double score = static_cast<double>(m->score);
      // Keeps the score within 0.6 to 0.95: 0.5 becomes 0.6, 0.7 stays, 1.0 becomes 0.95. Even the
      // lowest value lies above kAccept, so an identified voice can name a speaker alone.
      add(k, c, std::min(0.95, std::max(0.0, score - 0.6) + 0.6), "library");
    }
  }

  void model() {
    if (!in.model_names) return;
    for (auto& [k, name] : *in.model_names) {
      // The index comes from the model's answer and may not belong to any speaker.
      if (k >= in.speaker_count) continue;
      auto c = resolve_candidate(in.feed_persons, name);
      add(k, c, c.from_feed ? 0.75 : 0.65, "model");
    }
  }

  // Names the guest by elimination: with one guest on the item and two main speakers, one of them
  // already named as a host, the other must be the guest. The 0.55 is enough by itself, but the
  // second resolution leaves a speaker who already has a name unchanged.
  void guest(NameMap& names) {
    std::vector<feed::FeedPerson> guests;
    for (auto& p : in.feed_persons)
      if (p.role == "guest" && p.from_item) guests.push_back(p);
    if (guests.size() != 1 || major.size() != 2 || names.empty()) return;
    auto hosts = feed_hosts(in.feed_persons);
    auto named_host = [&](std::size_t s) {
      auto it = names.find(s);
      if (it == names.end()) return false;
      return std::any_of(hosts.begin(), hosts.end(), [&](const auto& h) { return h.name == it->second.name; });
    };
    std::optional<std::size_t> target;
    if (named_host(major[0])) {
      target = major[1];
    } else if (named_host(major[1])) {
      target = major[0];
    }
    if (!target) return;
    add(*target, Candidate{guests.front().name, guests.front().href, true}, 0.55, "feed-guest");
    resolve_evidence(table, names);
  }
};

}  // namespace

std::vector<SpeakerName> name_from_transcript(const NamingInput& input) {
  // The order of the passes does not affect the combined confidence, but the first to mention a
  // name fixes its spelling and the order of its sources.
  Gatherer g(input);
  g.publisher();
  g.cue_passes();
  g.host();
  g.library_matches();
  g.model();
  NameMap names;
  resolve_evidence(g.table, names);
  g.guest(names);
  return build_results(input.matches, names, input.speaker_count);
}

NamingPrompt build_llm_prompt(const NamingInput& input) {
  std::map<std::size_t, std::vector<std::string>> lines;
  const std::size_t n = std::min(input.cues.size(), input.cue_speakers.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!input.cue_speakers[i]) continue;
    auto& list = lines[*input.cue_speakers[i]];
    // Keeps the first 12 cues of each speaker, which bounds the prompt and favours the opening,
    // where introductions are likely. A cue at 83.2 s is written as "[83s] ...".
    if (list.size() < 12) list.push_back(fmt::format("[{:.0f}s] {}", std::nearbyint(input.cues[i].start), input.cues[i].text));
  }
  nlohmann::json user = nlohmann::json::object();
  user["candidates"] = candidates_json(input.feed_persons);
  user["show"] = input.show_title ? nlohmann::json(*input.show_title) : nlohmann::json(nullptr);
  // Only main speakers are sent; lines collected for others are left out here.
  user["speakers"] = speaker_summaries(major_speakers(input.seconds), input.seconds, lines);
  return {std::string(kSystemPrompt), json::dump(user)};
}

}  // namespace quillfen::speakers::naming
