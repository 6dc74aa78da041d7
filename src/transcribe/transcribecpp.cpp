/*
 * Transcribes decoded audio by writing it to a WAV file, running a command-line program on it and
 * turning the printed text into timed cues. engine_for_model builds the settings record, checks
 * it, fetches the model files and only then wraps it in an engine, while make_engine skips those
 * steps. The record carries program, model, language and thread count into the run. The output is
 * read line by line into segments and words; if there are words, they are regrouped into cues and
 * the segments are ignored.
 */
#include "transcribe/transcribecpp.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "compute.h"
#include "language.h"
#include "models.h"
#include "models_hub.h"
#include "platform/error.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/text_utf8.h"
#include "text_unicode.h"
#include "transcribe/shellout.h"

namespace quillfen::transcribe::transcribecpp {

namespace fs = std::filesystem;

const std::string_view kNotInstalled =
    "quillfen-transcribe is not installed beside Tavro. It ships with Tavro on Apple Silicon; choose another engine "
    "in Settings on this computer.";

namespace {

// Adapts the free functions below to the Transcriber interface. It owns its record, so it does not
// depend on the caller's copy staying alive.
class TranscribeCppEngine final : public Transcriber {
 public:
  explicit TranscribeCppEngine(TranscribeCpp record) : record_(std::move(record)) {}
  std::string name() const override { return engine_name(record_); }
  // The qualified name is needed: inside the class a plain check or prepare would find the member
  // instead of the free function.
  void check() const override { transcribecpp::check(record_); }
  void prepare(const PrepareProgress& progress) const override { transcribecpp::prepare(record_, progress); }
  Transcript transcribe(const AudioInput& input, const RunProgress& progress) const override {
    return run_transcribecpp(record_, input, progress);
  }

 private:
  TranscribeCpp record_;
};

// Lines split at "\n", a "\r" before it dropped; a final line without "\n"
// stays as it is, and a final "\n" opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// Keeps the last five lines, joined by " | ", so that an error message stays on one line. With
// seven lines, from is 2 and the third to seventh are kept.
std::string stderr_tail(std::string_view err) {
  auto lines = split_lines(err);
  const std::size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out.append(lines[i]);
  }
  return out;
}

// A decimal number with optional sign, fraction and exponent; "inf" and
// "nan" parse too and are refused by the caller as not finite.
std::optional<double> parse_number(std::string_view text) {
  // std::from_chars accepts a leading "-" but no "+", so the plus is removed here. A second sign
  // is refused, or "+-3" would be read as -3.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: for "1.5s" parsing stops at the "s" and the result is none.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

// trim_unicode gives a view into s, so the pointer difference is the number of leading bytes to
// drop: for "  ab " it is 2, leaving "ab ". An empty result is handled first, since its pointer
// need not lie within s.
std::string_view trim_start(std::string_view s) {
  std::string_view trimmed = text::trim_unicode(s);
  if (trimmed.empty()) return {};
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

std::string_view trim_end(std::string_view s) {
  std::string_view trimmed = text::trim_unicode(s);
  if (trimmed.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

// The text is a view into the helper's output, so an entry must not outlive that string.
// parse_helper_output copies the text when it builds words and cues.
struct Entry {
  double start;
  double end;
  std::string_view text;
};

// "[start -> end] text" after leading white space; none when malformed.
std::optional<Entry> parse_entry(std::string_view line) {
  line = trim_start(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  const std::size_t close = line.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  // For "[1.20 -> 2.50] hi" the inside is "1.20 -> 2.50" with the arrow at index 5. The halves
  // "1.20 " and " 2.50" are trimmed before they are parsed.
  const std::string_view inside = line.substr(1, close - 1);
  const std::size_t arrow = inside.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  auto start = parse_number(text::trim_unicode(inside.substr(0, arrow)));
  auto end = parse_number(text::trim_unicode(inside.substr(arrow + 2)));
  // An entry whose start equals its end is accepted; only a reversed one is refused.
  if (!start || !end || !std::isfinite(*start) || !std::isfinite(*end) || *start > *end) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return Entry{*start, *end, trim_end(rest)};
}

// These marks can follow the end of a sentence, so they are skipped when looking for it.
bool is_closing_mark(char32_t c) { return c == U'\u2019' || c == U'\u201D' || c == U'"' || c == U'\'' || c == U')'; }

// Covers the ideographic full stop, the full-width question and exclamation marks and the ellipsis
// besides the ASCII marks.
bool is_final_mark(char32_t c) {
  return c == U'.' || c == U'?' || c == U'!' || c == U'\u3002' || c == U'\uFF1F' || c == U'\uFF01' || c == U'\u2026';
}

// The last character before any trailing closing marks, or 0.
char32_t last_meaningful_char(std::string_view s) {
  // The text is decoded first because several marks take more than one byte in UTF-8. For
  // `done.")` the bracket and the quote are removed and "." is returned. A text of closing marks
  // alone gives 0, which is no final mark.
  std::vector<char32_t> chars;
  std::size_t pos = 0;
  while (pos < s.size()) chars.push_back(text::next_char(s, pos));
  while (!chars.empty() && is_closing_mark(chars.back())) chars.pop_back();
  return chars.empty() ? 0 : chars.back();
}

// Chinese, Japanese and Thai are written without spaces between words, so their words are joined
// directly. An unknown language gets a space.
std::string separator_for(const std::optional<std::string>& language) {
  if (language) {
    auto primary = language_tag_or_none(*language);
    if (primary && (*primary == "zh" || *primary == "ja" || *primary == "th")) return "";
  }
  return " ";
}

}  // namespace

TranscribeCpp helper_settings(const model_registry::ModelEntry& model, const std::optional<std::string>& language) {
  return helper_settings(model, language, models::models_dir());
}

TranscribeCpp helper_settings(const model_registry::ModelEntry& model, const std::optional<std::string>& language,
                              fs::path models) {
  TranscribeCpp record;
  record.model_id = model.id;
  record.model = model;
  record.program = models::find_transcribe_cli();
  record.language = language ? normalize_language_tag(*language) : std::nullopt;
  record.threads = shellout::thread_count();
  record.models = std::move(models);
  return record;
}

std::string engine_name(const TranscribeCpp& record) { return "transcribe-cpp/" + record.model_id; }

void check(const TranscribeCpp& record) {
  if (!record.program) throw Error(std::string(kNotInstalled));
  if (!record.language) {
    throw Error(fmt::format("{} needs the episode's language; Tavro detects it first when the feed does not say",
                            record.model.title));
  }
}

void prepare(const TranscribeCpp& record, const PrepareProgress& progress) {
  models::download_catalog_model(record.models, record.model, [&](std::optional<double> fraction) {
    // The callback may be empty, and the fraction may be absent; an absent one is passed on as it
    // is.
    if (progress) progress(ModelProgress{ModelProgress::Download{fraction}});
  });
}

std::vector<std::string> helper_args(const TranscribeCpp& record, const fs::path& wav) {
  // Without this check front() below would be undefined on an empty list. The first file listed is
  // the one given to "-m".
  if (record.model.files.empty()) throw Error(fmt::format("{} has no files", record.model.id));
  const fs::path model_file = models::model_file_path(record.model, record.models, record.model.files.front());
  std::vector<std::string> args = {"-m", utf8::lossy(model_file.string()), "-q", "--threads",
                                   std::to_string(record.threads)};
  const auto& flags = record.model.flags;
  // Word timestamps are only the default. A model whose flags already hold "--timestamps" keeps
  // its own setting, and the option is not given twice.
  if (std::find(flags.begin(), flags.end(), "--timestamps") == flags.end()) {
    args.push_back("--timestamps");
    args.push_back("word");
  }
  args.insert(args.end(), flags.begin(), flags.end());
  if (record.language) {
    if (auto code = language_tag_or_none(*record.language)) {
      args.push_back("-l");
      args.push_back(*code);
    }
  }
  args.push_back(utf8::lossy(wav.string()));
  return args;
}

Transcript run_transcribecpp(const TranscribeCpp& record, const AudioInput& input, const RunProgress& progress) {
  const DecodedAudio& audio = require_decoded(input);
  // Checked again because an engine from make_engine can get here without check, and the optional
  // is dereferenced below.
  if (!record.program) throw Error("quillfen-transcribe is not installed");
  const std::string program = record.program->string();

  // Declared outside the block so that the output survives it. The scratch folder with the WAV
  // file is gone before parsing starts, and also when the run throws.
  std::string out;
  {
    ScratchDir scratch(kTranscribeCppScratch);
    const fs::path wav = scratch.path() / "audio.wav";
    write_wav(wav, audio);
    if (progress) progress(0.05);

    process::Options opts;
    opts.program = *record.program;
    opts.args = helper_args(record, wav);
    // Both pipes are drained by the process layer's reader threads while
    // the child runs; a reader that cannot start fails the spawn.
    std::optional<process::Child> child;
    with_context(fmt::format("running {}", program), [&] { child.emplace(process::spawn(opts)); });
    const int code = compute::wait_child(*child);
    // A stream that is not UTF-8 counts as empty.
    const std::string& raw_out = child->out();
    const std::string& raw_err = child->err();
    std::string err = os::is_valid_utf8(raw_err) ? raw_err : std::string();
    if (os::is_valid_utf8(raw_out)) out = raw_out;
    if (code != 0) throw Error(fmt::format("{} exited with {}: {}", program, code, stderr_tail(err)));
  }
  if (progress) progress(0.95);

  Transcript transcript;
  transcript.cues = parse_helper_output(out, record.language);
  // The language is the one asked for; nothing in the helper's output changes it.
  transcript.language = record.language;
  transcript.audio_duration = duration_seconds(audio);
  if (progress) progress(1.0);
  return transcript;
}

std::vector<Cue> parse_helper_output(std::string_view out, const std::optional<std::string>& language) {
  // The section says how the indented lines that follow are read. Another unindented line with
  // text ends it, while blank lines leave it open.
  enum class Section { None, Segments, Words };
  Section section = Section::None;
  bool seen_status = false;
  std::vector<Entry> segments;
  std::vector<Word> words;
  for (std::string_view line : split_lines(out)) {
    if (line.substr(0, 5) == "run: ") {
      seen_status = true;
      if (line.find("ok") == std::string_view::npos) throw Error(fmt::format("transcribe.cpp reported {}", line));
      section = Section::None;
    } else if (line.substr(0, 9) == "segments:") {
      section = Section::Segments;
    } else if (line.substr(0, 6) == "words:") {
      section = Section::Words;
    } else if (!line.empty() && line.front() == ' ') {
      auto entry = parse_entry(line);
      // Malformed indented lines are skipped without an error. A well-formed one outside both
      // sections is dropped as well.
      if (!entry) continue;
      if (section == Section::Segments) {
        segments.push_back(*entry);
      } else if (section == Section::Words) {
        std::string_view text = text::trim_unicode(entry->text);
        if (!text.empty()) words.push_back(Word{entry->start, entry->end, std::string(text)});
      }
    } else if (!text::trim_unicode(line).empty()) {
      section = Section::None;
    }
  }
  // A "run: " line that passed the test above, or "text:" anywhere, shows that the helper did
  // report. No entries then means an empty cue list, not an error.
  if (segments.empty() && words.empty() && !seen_status && out.find("text:") == std::string_view::npos) {
    throw Error("transcribe.cpp printed no transcript");
  }
  // Words come first because they allow cues to be cut at pauses and sentence ends; segments serve
  // only when there are no words.
  if (!words.empty()) return cues_from_words(std::move(words), separator_for(language));
  std::vector<Cue> cues;
  for (const Entry& s : segments) {
    std::string_view text = text::trim_unicode(s.text);
    if (text.empty()) continue;
    cues.push_back(Cue{s.start, s.end, std::string(text), std::nullopt, std::nullopt});
  }
  return cues;
}

std::vector<Cue> cues_from_words(std::vector<Word> words, std::string_view separator) {
  std::vector<Cue> cues;
  std::vector<Word> buffer;
  // Turns the buffer into one cue. It reads front() and back(), so it may only be called while the
  // buffer holds a word.
  auto close = [&] {
    Cue cue;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (i > 0) cue.text.append(separator);
      cue.text += buffer[i].text;
    }
    cue.start = buffer.front().start;
    cue.end = buffer.back().end;
    cue.words = std::move(buffer);
    // A moved-from vector has an unspecified content, so it is cleared before it is used again.
    buffer.clear();
    cues.push_back(std::move(cue));
  };
  for (Word& w : words) {
    // These limits are tested before the word is added, so the word that breaks one opens the next
    // cue. With a buffer starting at 0.0, a word from 11.6 to 12.3 closes it, while one ending at
    // exactly 12.0 still joins. The first word of a cue skips the test, so a word longer than 12
    // seconds is kept whole.
    if (!buffer.empty() &&
        (w.end - buffer.front().start > 12.0 || w.start - buffer.back().end >= 1.0 || buffer.size() >= 40)) {
      close();
    }
    buffer.push_back(std::move(w));
    // w has been moved from, so its text must be read from the buffer.
    const Word& last = buffer.back();
    // A sentence end closes the cue only from 1.5 seconds on. "No." from 0.0 to 0.4 therefore
    // stays open and is joined with the words after it, unless a limit above is met.
    if (is_final_mark(last_meaningful_char(last.text)) && last.end - buffer.front().start >= 1.5) close();
  }
  // The last words may have no final mark, and without this they would be lost.
  if (!buffer.empty()) close();
  return cues;
}

std::unique_ptr<Transcriber> make_engine(TranscribeCpp record) {
  return std::make_unique<TranscribeCppEngine>(std::move(record));
}

std::unique_ptr<Transcriber> engine_for_model(const model_registry::ModelEntry& model,
                                              const std::optional<std::string>& language, const fs::path& models,
                                              const PrepareProgress& progress) {
  TranscribeCpp record = helper_settings(model, language, models);
  // The check precedes prepare so that no download starts for a run that would be refused anyway.
  check(record);
  prepare(record, progress);
  return make_engine(std::move(record));
}

}  // namespace quillfen::transcribe::transcribecpp
