// Language hints, normalised once for everything that compares languages or
// picks an engine, model or locale for one.
//
// Hints arrive as BCP-47 tags (en-US), POSIX locale names (en_US.UTF-8),
// three-letter codes (eng, ger), English names (English) and engine output
// ("auto"). A normalised tag is `primary` or `primary-REGION`: primary is one
// to three ASCII lower-case letters, REGION two ASCII upper-case letters or
// three digits; scripts, variants and extensions are dropped.
#pragma once
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen {

// The normalised tag of `hint`, or nullopt when it names no usable language
// (blank, "und", "zxx", "auto", digits, words that are no language name).
std::optional<std::string> normalize_language_tag(std::string_view hint);

// The primary subtag of the normalised tag ("en" for "en_GB"), or nullopt.
std::optional<std::string> language_tag_or_none(std::string_view hint);

// The regions tried for a primary subtag, most common first; empty when the
// language has no row (including "no": Norwegian locales go by "nb").
const std::vector<std::string_view>& language_regions(std::string_view primary);

// An English name for the owner: "Norwegian" for "nb", "English (en-US)"
// for "en-US"; any code without a name comes back unchanged.
std::string language_display_name(std::string_view code);

// Asks the platform speech helper whether it can transcribe in one locale.
// `probe` answers true (usable now) or false (declined) and throws when the
// helper could not be asked. The first such failure is kept in
// `first_failure`; later ones are dropped.
struct LocaleProber {
  std::function<bool(const std::string& locale)> probe;
  std::exception_ptr first_failure;
};

// The prober that runs the platform speech helper `helper` for each locale
// (transcribe::probe_speech_locale).
LocaleProber speech_helper_prober(std::filesystem::path helper);

// The first locale for `hint` that the speech helper accepts. Candidates, in
// order and without repeats: the hint's own region, the language's usual
// regions, `xx-XX` for a language without a row (only when the hint has no
// region), then the bare language; "no" is asked for as "nb". Declined and
// failing probes are passed over.
// Throws NoSpeechModel when the hint does not normalise (language: the hint
// as given, tried: nothing; the helper is not asked) or when no candidate is
// accepted (language: the normalised tag, tried: every candidate in order).
std::string expand_language_to_locales(std::string_view hint, LocaleProber& prober);

}  // namespace quillfen
