/*
 * Turns a loosely written language hint into a normalised tag, and that tag into an ordered list
 * of speech locales to probe. A hint is trimmed, cut, lower-cased and split; its first non-empty
 * piece gives the primary subtag and a later piece may give the region. The locale search starts
 * from that tag, adds the regions from the table and asks the prober about one candidate at a time
 * until one is accepted. Display names take a separate path and look up the code as given, without
 * normalising it.
 */
#include "language.h"

#include <array>
#include <utility>

#include "errors.h"
#include "platform/ascii.h"
#include "processing/language.h"
#include "text_unicode.h"
#include "transcribe/speech_helper.h"

namespace quillfen {

namespace {

// A language with two three-letter codes needs a row for each: "fra" and "fre" both give "fr". The
// array length must follow the rows, as too many do not compile and too few leave empty pairs at
// the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kThreeLetterCodes{{
    {"eng", "en"}, {"spa", "es"}, {"fra", "fr"}, {"fre", "fr"}, {"deu", "de"}, {"ger", "de"},
    {"ita", "it"}, {"por", "pt"}, {"nld", "nl"}, {"dut", "nl"}, {"rus", "ru"}, {"jpn", "ja"},
    {"kor", "ko"}, {"zho", "zh"}, {"chi", "zh"}, {"ara", "ar"}, {"hin", "hi"}, {"ind", "id"},
    {"swe", "sv"}, {"nor", "no"}, {"dan", "da"}, {"fin", "fi"}, {"pol", "pl"}, {"tur", "tr"},
    {"ell", "el"}, {"gre", "el"}, {"heb", "he"}, {"ces", "cs"}, {"cze", "cs"}, {"ron", "ro"},
    {"rum", "ro"}, {"ukr", "uk"}, {"vie", "vi"}, {"tha", "th"}, {"msa", "ms"}, {"may", "ms"},
}};

struct RegionRow {
  std::string_view primary;
  std::vector<std::string_view> regions;
};

// Built on the first call and unchanged afterwards, so references to its rows stay valid.
const std::vector<RegionRow>& region_table() {
  static const std::vector<RegionRow> table{
      {"en", {"US", "GB", "AU", "CA", "IN", "IE", "NZ", "ZA"}},
      {"es", {"ES", "MX", "US", "AR", "CO", "CL"}},
      {"fr", {"FR", "CA", "BE", "CH"}},
      {"de", {"DE", "AT", "CH"}},
      {"pt", {"BR", "PT"}},
      {"zh", {"CN", "TW", "HK"}},
      {"it", {"IT", "CH"}},
      {"nl", {"NL", "BE"}},
      {"ar", {"SA", "AE"}},
      {"ja", {"JP"}},
      {"ko", {"KR"}},
      {"ru", {"RU"}},
      {"sv", {"SE"}},
      {"ro", {"RO"}},
      {"ms", {"MY"}},
      {"da", {"DK"}},
      {"fi", {"FI"}},
      {"pl", {"PL"}},
      {"tr", {"TR"}},
      {"nb", {"NO"}},
      {"he", {"IL"}},
      {"hi", {"IN"}},
      {"id", {"ID"}},
      {"th", {"TH"}},
      {"vi", {"VN"}},
      {"uk", {"UA"}},
      {"cs", {"CZ"}},
      {"el", {"GR"}},
      {"hu", {"HU"}},
  };
  return table;
}

// Looked up with a lower-cased base, so a key with capitals would never match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kDisplayNames{{
    {"en", "English"},    {"es", "Spanish"},    {"fr", "French"},     {"de", "German"},
    {"it", "Italian"},    {"pt", "Portuguese"}, {"nl", "Dutch"},      {"ru", "Russian"},
    {"ja", "Japanese"},   {"ko", "Korean"},     {"zh", "Chinese"},    {"ar", "Arabic"},
    {"hi", "Hindi"},      {"sv", "Swedish"},    {"no", "Norwegian"},  {"nb", "Norwegian"},
    {"da", "Danish"},     {"fi", "Finnish"},    {"pl", "Polish"},     {"tr", "Turkish"},
    {"el", "Greek"},      {"he", "Hebrew"},     {"cs", "Czech"},      {"ro", "Romanian"},
    {"uk", "Ukrainian"},  {"vi", "Vietnamese"}, {"th", "Thai"},       {"id", "Indonesian"},
    {"ms", "Malay"},      {"bg", "Bulgarian"},  {"hr", "Croatian"},   {"et", "Estonian"},
    {"hu", "Hungarian"},  {"lv", "Latvian"},    {"lt", "Lithuanian"}, {"mt", "Maltese"},
    {"sk", "Slovak"},     {"sl", "Slovenian"},  {"ca", "Catalan"},    {"yue", "Cantonese"},
}};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty string, so callers test the length themselves or pass a piece known to be
// non-empty.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// The primary subtag from the piece that holds it, or nullopt.
std::optional<std::string> primary_subtag(const std::string& piece) {
  if (!all_of(piece, is_ascii_alpha)) return std::nullopt;
  if (piece.size() == 2) return piece;
  if (piece.size() == 3) {
    for (const auto& [from, to] : kThreeLetterCodes) {
      if (piece == from) return std::string(to);
    }
    // Both have the shape of a language code but name no language, so they must be refused before
    // the piece is returned as it stands.
    if (piece == "und" || piece == "zxx") return std::nullopt;
    return piece;
  }
  // English names ("english") and one-letter codes.
  auto mapped = processing::normalize_language(piece);
  // The length limit keeps longer words out of the tag, whose primary has at most three letters.
  if (!mapped || mapped->size() > 3 || *mapped == "und" || *mapped == "zxx") return std::nullopt;
  return mapped;
}

}  // namespace

std::optional<std::string> normalize_language_tag(std::string_view hint) {
  auto s = text::trim_unicode(hint);
  // Cuts a POSIX encoding or modifier: "en_US.UTF-8" becomes "en_US". The second trim removes
  // blanks that stood before the cut.
  s = s.substr(0, s.find_first_of("@."));
  s = text::trim_unicode(s);
  if (s.empty()) return std::nullopt;

  std::string lowered(s);
  for (auto& c : lowered) c = c == '_' ? '-' : ascii::lower(c);

  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t dash = lowered.find('-', start);
    pieces.push_back(lowered.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  // Leading separators leave empty pieces, as in "_en". A hint of separators alone has no other
  // pieces and gives nullopt.
  size_t first = 0;
  while (first < pieces.size() && pieces[first].empty()) ++first;
  if (first == pieces.size()) return std::nullopt;

  auto primary = primary_subtag(pieces[first]);
  if (!primary) return std::nullopt;

  for (size_t i = first + 1; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    // The first piece shaped like a region wins. "zh-Hant-TW" passes over "hant" for its four
    // letters and gives "zh-TW"; "es-419" matches by its three digits.
    if ((p.size() == 2 && all_of(p, is_ascii_alpha)) || (p.size() == 3 && all_of(p, is_ascii_digit))) {
      return *primary + "-" + ascii::uppered(p);
    }
  }
  return primary;
}

std::optional<std::string> language_tag_or_none(std::string_view hint) {
  auto tag = normalize_language_tag(hint);
  if (!tag) return std::nullopt;
  return tag->substr(0, tag->find('-'));
}

const std::vector<std::string_view>& language_regions(std::string_view primary) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::vector<std::string_view> kNone;
  for (const auto& row : region_table()) {
    if (row.primary == primary) return row.regions;
  }
  return kNone;
}

std::string language_display_name(std::string_view code) {
  size_t cut = code.find_first_of("-_");
  std::string base(code.substr(0, cut));
  for (auto& c : base) c = ascii::lower(c);
  // A code that starts with a separator, such as "-US", has no base to look up.
  if (base.empty()) return std::string(code);
  for (const auto& [key, name] : kDisplayNames) {
    if (base == key) {
      if (cut == std::string_view::npos) return std::string(name);
      // The code keeps the caller's spelling: "EN_gb" gives "English (EN_gb)".
      return std::string(name) + " (" + std::string(code) + ")";
    }
  }
  return std::string(code);
}

LocaleProber speech_helper_prober(std::filesystem::path helper) {
  // The lambda owns the path, so the prober can outlive the caller's argument.
  return LocaleProber{[helper = std::move(helper)](const std::string& locale) {
                        return transcribe::probe_speech_locale(helper, locale);
                      },
                      nullptr};
}

std::string expand_language_to_locales(std::string_view hint, LocaleProber& prober) {
  auto tag = normalize_language_tag(hint);
  if (!tag) throw NoSpeechModel(std::string(hint), {}, false);

  size_t dash = tag->find('-');
  std::string primary = tag->substr(0, dash);
  std::optional<std::string> region;
  if (dash != std::string::npos) region = tag->substr(dash + 1);
  // Must come before the region lookup: the table has a row for "nb" and none for "no". The tag
  // itself still says "no", and that is what the exception reports.
  if (primary == "no") primary = "nb";

  std::vector<std::string> candidates;
  auto add = [&](std::string locale) {
    if (std::find(candidates.begin(), candidates.end(), locale) == candidates.end()) {
      candidates.push_back(std::move(locale));
    }
  };
  // Added first so that it is probed first; the duplicate check then skips it among the usual
  // regions. "en-GB" gives en-GB, en-US, en-AU and so on, ending with en.
  if (region) add(primary + "-" + *region);
  const auto& regions = language_regions(primary);
  for (auto r : regions) add(primary + "-" + std::string(r));
  // Guesses the region from the language: "bg" gives bg-BG, then bg.
  if (regions.empty() && !region) add(primary + "-" + ascii::uppered(primary));
  add(primary);

  for (const auto& locale : candidates) {
    try {
      if (prober.probe(locale)) return locale;
    } catch (...) {
      // A failure does not end the search, as a later candidate may still be accepted. It stays in
      // the prober, where the caller can tell failed probes from declined ones.
      if (!prober.first_failure) prober.first_failure = std::current_exception();
    }
  }
  throw NoSpeechModel(*tag, std::move(candidates), false);
}

}  // namespace quillfen
