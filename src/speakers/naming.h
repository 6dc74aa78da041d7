// Naming speakers from evidence: what the publisher's transcript, the cues
// (self-introductions, introductions, thanks), the feed, the voiceprint
// library and the owner's model say about each anonymous speaker, weighed
// and handed out one name per speaker, and the texts of the request to the
// owner's model. Everything here is pure computation and cannot fail.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "speakers/feed.h"
#include "speakers/library.h"
#include "speakers/turns.h"
#include "transcript.h"

namespace quillfen::speakers::naming {

// ===========================================================================
// Records

// What naming reads for one episode. Only the first min(cues, cue_speakers)
// cues are looked at; a speaker beyond the end of `matches` has no match.
struct NamingInput {
  std::vector<Cue> cues;
  std::vector<std::optional<std::uint32_t>> cue_speakers;
  std::vector<double> seconds;  // speech seconds per speaker
  std::vector<feed::FeedPerson> feed_persons;
  std::vector<std::optional<library::VoiceprintMatch>> matches;
  std::size_t speaker_count = 0;
  std::optional<std::string> show_title;
  std::optional<std::vector<feed::JsonSegment>> publisher_segments;
  std::optional<std::map<std::size_t, std::string>> model_names;
};

// A name ready to be weighed; `from_feed` when it was matched to a feed person.
struct Candidate {
  std::string name;
  std::optional<std::string> url;
  bool from_feed = false;
  bool operator==(const Candidate&) const = default;
};

enum class NameKind { None, Library, Evidence };

struct PersonRef {
  std::string name;
  std::optional<std::string> url;
  bool operator==(const PersonRef&) const = default;
};

// An unsure voiceprint suggestion offered for review.
struct LibraryHint {
  std::string name;
  std::int64_t person_id = 0;
  float score = 0;
  bool operator==(const LibraryHint&) const = default;
};

// One speaker's naming result. `label` is the name, or "Speaker {index+1}".
struct SpeakerName {
  std::size_t speaker = 0;
  std::string label;
  NameKind kind = NameKind::None;
  std::string source;  // sources joined by ",", or "library", or "none"
  std::optional<PersonRef> person;     // kind Evidence only
  double confidence = 0;               // kind Evidence only
  bool from_feed = false;              // kind Evidence only
  std::optional<LibraryHint> library;  // kind Library only
  bool operator==(const SpeakerName&) const = default;
};

// All evidence for one (speaker, lower-cased name).
struct Evidence {
  std::size_t speaker = 0;
  std::vector<std::string> sources;  // each once, in order of first contribution
  std::string name;                  // as first given
  std::optional<std::string> url;    // the first one given
  double confidence = 0;
  bool from_feed = false;
};
using EvidenceTable = std::map<std::pair<std::size_t, std::string>, Evidence>;
// Speaker index to the entry accepted for it.
using NameMap = std::map<std::size_t, Evidence>;

struct NamingPrompt {
  std::string system;
  std::string user;
};

// ===========================================================================
// Phrases

inline constexpr std::array<std::string_view, 4> kSelfIntroPhrases = {"i'm ", "i am ", "my name is ", "my name's "};
inline constexpr std::array<std::string_view, 23> kIntroPhrases = {
    "welcome to the show, ", "welcome to the program, ", "welcome to the podcast, ", "welcome back to the show, ",
    "joining me today is ",  "joining me now is ",       "joining me is ",           "joining us today is ",
    "joining us is ",        "my guest today is ",       "my guest is ",             "our guest today is ",
    "our guest is ",         "please welcome ",          "i'm joined by ",           "i'm joined today by ",
    "i'm here with ",        "with me today is ",        "with me is ",              "i'm talking to ",
    "i'm talking with ",     "today i'm talking to ",    "welcome, "};
inline constexpr std::string_view kWelcomePhrase = "welcome ";
// First words after "welcome " that greet the audience, not a person.
inline constexpr std::array<std::string_view, 4> kWelcomeNotNames = {"To", "Back", "Everyone", "Everybody"};
inline constexpr std::array<std::string_view, 5> kThanksPhrases = {"thank you, ", "thank you so much, ", "thanks, ",
                                                                   "thanks so much, ", "thank you very much, "};
inline constexpr std::array<std::string_view, 70> kStopWords = {
    "Not",       "So",       "Just",       "Going",    "Gonna",      "Sure",        "Here",         "There",
    "Really",    "Very",     "Also",       "Still",    "Back",       "Happy",       "Glad",         "Excited",
    "Sorry",     "Thrilled", "Delighted",  "Joined",   "Joining",    "Talking",     "With",         "The",
    "A",         "An",       "And",        "But",      "Your",       "My",          "Our",          "This",
    "That",      "Today",    "Now",        "Always",   "Never",      "American",    "Jewish",       "Catholic",
    "Black",     "White",    "Christian",  "Muslim",   "Canadian",   "British",     "Republican",   "Democrat",
    "Democratic", "Conservative", "Liberal", "Fine",   "Good",       "Great",       "Okay",         "OK",
    "Curious",   "Interested", "Worried",  "Afraid",   "Old",        "New",         "In",           "On",
    "At",        "Of",       "From",       "For",      "To",         "It"};
inline constexpr std::array<std::string_view, 4> kUncasedSelfIntro = {"i'm", "i am", "my name is", "my name's"};
inline constexpr std::array<std::string_view, 14> kUncasedIntro = {
    "welcome to the show", "welcome to the program", "welcome to the podcast", "joining me today is",
    "joining me is",       "joining us today is",    "joining us is",          "my guest today is",
    "my guest is",         "our guest is",           "please welcome",         "i'm joined by",
    "i'm here with",       "with me today is"};
inline constexpr std::array<std::string_view, 3> kUncasedThanks = {"thank you", "thanks so much", "thanks"};

// The names written with capitals after each counting occurrence of
// `phrase` (lower case, with its trailing space or comma), in text order,
// duplicates kept. A name has at most three words and ends at a stop word,
// a possessive, a word without a capital or a word ending in punctuation.
std::vector<std::string> names_after_phrase(std::string_view text, std::string_view phrase);

// For text without any capital letter: the feed persons' names (as the feed
// writes them) whose tokens follow a phrase of `table`, in the order found.
std::vector<std::string> feed_names_after_phrases(std::string_view text, std::span<const std::string_view> table,
                                                  const std::vector<feed::FeedPerson>& persons);

// ===========================================================================
// Text helpers

// Maximal runs of letters, digits, "'" and U+2019 (written as "'"); case kept.
std::vector<std::string> words(std::string_view text);

// Whether `key` (lower case) is the person's first or last name word, or, for
// a key of several words, a prefix of the person's lower-cased name.
bool name_matches(const feed::FeedPerson& person, std::string_view key);
std::vector<feed::FeedPerson> persons_matching_name(const std::vector<feed::FeedPerson>& persons, std::string_view key);

std::vector<feed::FeedPerson> feed_hosts(const std::vector<feed::FeedPerson>& persons);
// Role exactly "guest", declared on the episode's item.
std::vector<feed::FeedPerson> item_guests(const std::vector<feed::FeedPerson>& persons);

// The indices in [first, last), ascending, with at least max(5 % of `total`,
// 30 s) of speech; NaN never qualifies.
std::vector<std::size_t> main_speakers(const std::vector<double>& seconds, std::size_t first, std::size_t last,
                                       double total);
// The speakers that matter: main_speakers over all, ordered by seconds (most
// first, ties by index).
std::vector<std::size_t> major_speakers(const std::vector<double>& seconds);

// One {"index","lines","secondsSpoken"} object per index, in the list's order.
nlohmann::json speaker_summaries(const std::vector<std::size_t>& indices, const std::vector<double>& seconds,
                                 const std::map<std::size_t, std::vector<std::string>>& lines);
// One {"name","role"} object per feed person, in feed order.
nlohmann::json candidates_json(const std::vector<feed::FeedPerson>& persons);

// The (start, end) pairs of the speaker's turns, in turn order.
std::vector<std::pair<double, double>> speaker_spans(const std::vector<SpeakerTurn>& turns, std::uint32_t speaker);

// ===========================================================================
// Naming

// The feed person the raw name stands for (exactly, else by a unique partial
// match), else the cleaned raw name.
Candidate resolve_candidate(const std::vector<feed::FeedPerson>& persons, std::string_view raw);

// Combines the confidence into the (speaker, name) entry by noisy-or. Empty
// or invalid names are ignored.
void add_evidence(EvidenceTable& table, std::size_t speaker, const Candidate& candidate, bool from_feed,
                  double confidence, std::string_view source);

// Accepts entries of at least 0.55, highest first, one name per speaker and
// one speaker per name; adds to `names` and may be called again.
void resolve_evidence(const EvidenceTable& table, NameMap& names);

std::vector<SpeakerName> build_results(const std::vector<std::optional<library::VoiceprintMatch>>& matches,
                                       const NameMap& names, std::size_t speaker_count);

// Exactly speaker_count results, entry i for speaker i.
std::vector<SpeakerName> name_from_transcript(const NamingInput& input);

// ===========================================================================
// The owner's model

// The fixed system text of the naming request (383 characters).
extern const std::string_view kSystemPrompt;

// The system text and the compact JSON user text {candidates, show, speakers}.
NamingPrompt build_llm_prompt(const NamingInput& input);

}  // namespace quillfen::speakers::naming
