/*
 * Transcribes 16 kHz audio through a sherpa-onnx recognizer, with whisper-cli as the alternative
 * route. run_parakeet walks the samples in chunks: the recognizer returns JSON, read_result parses
 * it, chunk_words turns tokens into timed words and group_cues cuts those into cues.
 * LocalParakeetEngine sits on top and picks the route for each run from the language setting, a
 * language vote and the presence of whisper-cli. Its prepare step fetches models by similar tests
 * but before any vote, so the route taken later can differ from the one prepared for.
 */
#include "transcribe/parakeet.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compute.h"
#include "errors.h"
#include "language.h"
#include "models.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/sherpa.h"
#include "transcribe/langvote.h"
#include "transcribe/shellout.h"

namespace quillfen::transcribe::parakeet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "quillfen::transcribe::parakeet";
constexpr unsigned kSampleRate = 16000;
// Seconds given to a token for which the recognizer reports no positive duration.
constexpr double kDefaultDuration = 0.25;
// Like a plain blank, this prefix on a token opens a new word; a token without either continues
// the word before it.
constexpr std::string_view kMarker = "\xE2\x96\x81";

bool starts_word(std::string_view token) { return token.starts_with(kMarker) || token.starts_with(' '); }

// Removes any mix of leading markers and blanks, so a token made only of them becomes empty. The
// result points into the caller's string and must not outlive it.
std::string_view strip_markers(std::string_view token) {
  for (;;) {
    if (token.starts_with(kMarker)) {
      token.remove_prefix(kMarker.size());
    } else if (token.starts_with(' ')) {
      token.remove_prefix(1);
    } else {
      return token;
    }
  }
}

bool ends_sentence(const std::string& text) {
  return !text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!');
}

// run_parakeet calls this before each chunk, so a stop request takes effect between decodes and
// does not interrupt one.
void check_stop() {
  if (compute::stop_requested()) throw JobCancelled();
}

// A missing key and a null value both give no list. A value of the wrong type throws a JSON
// exception, which read_result converts into its own error.
std::optional<std::vector<float>> float_list(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  return it->get<std::vector<float>>();
}

}  // namespace

namespace {

constexpr const char* kInitError = "could not initialize sherpa-onnx Parakeet";

// The library, or the engine's init error over why it cannot load.
const sherpa::Api& library() {
  try {
    return sherpa::api();
  } catch (const std::exception& e) {
    throw Error(kInitError, e);
  }
}

std::int32_t recognizer_threads() {
  // The standard lets hardware_concurrency return 0 when the count is unknown; 4 threads are used
  // then. A 16-thread machine gets 8.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : static_cast<std::int32_t>(std::min(n, 8u));
}

// Owns the recognizer handle and destroys it once, hence no copies. The library table is held by
// reference and has to outlive the object.
class SherpaRecognizer final : public Recognizer {
 public:
  SherpaRecognizer(const sherpa::Api& api, const sherpa::OfflineRecognizer* r) : api_(api), r_(r) {}
  ~SherpaRecognizer() override { api_.destroy_recognizer(r_); }
  SherpaRecognizer(const SherpaRecognizer&) = delete;
  SherpaRecognizer& operator=(const SherpaRecognizer&) = delete;

  std::string decode(std::span<const float> samples) override {
    // The sample count is handed over as a 32-bit signed integer, so the size is checked before
    // the narrowing cast below.
    if (samples.size() > static_cast<size_t>(std::numeric_limits<std::int32_t>::max())) {
      throw Error("Parakeet chunk is too long");
    }
    const sherpa::OfflineStream* stream = api_.create_offline_stream(r_);
    if (stream == nullptr) throw Error("sherpa-onnx could not create a stream");
    // Releases the stream on every way out, including an exception while the result is copied.
    struct StreamGuard {
      const sherpa::Api& api;
      const sherpa::OfflineStream* s;
      ~StreamGuard() { api.destroy_offline_stream(s); }
    } guard{api_, stream};
    api_.offline_accept_waveform(stream, static_cast<std::int32_t>(kSampleRate), samples.data(),
                                 static_cast<std::int32_t>(samples.size()));
    api_.decode_offline_stream(r_, stream);
    const char* json = api_.offline_result_json(stream);
    // The empty string is not valid JSON, so read_result fails on it and names the chunk in its
    // error.
    if (json == nullptr) return {};  // read as no result
    // The text is copied first because the next call frees the library's buffer.
    std::string out(json);
    api_.destroy_offline_result_json(json);
    return out;
  }

 private:
  const sherpa::Api& api_;
  const sherpa::OfflineRecognizer* r_;
};

}  // namespace

bool recognizer_available() { return sherpa::available(); }

std::unique_ptr<Recognizer> open_recognizer(const fs::path& folder) {
  const sherpa::Api& api = library();
  // The configuration below stores only pointers into these strings, so they must stay alive and
  // unchanged until create_recognizer returns. Passing c_str() of a temporary would leave it
  // dangling.
  const std::string encoder = (folder / "encoder.int8.onnx").string();
  const std::string decoder = (folder / "decoder.int8.onnx").string();
  const std::string joiner = (folder / "joiner.int8.onnx").string();
  const std::string tokens = (folder / "tokens.txt").string();
  // The empty braces zero every field that is not set below.
  sherpa::OfflineRecognizerConfig c{};
  c.feat_config.sample_rate = static_cast<std::int32_t>(kSampleRate);
  c.feat_config.feature_dim = 80;
  c.model_config.transducer.encoder = encoder.c_str();
  c.model_config.transducer.decoder = decoder.c_str();
  c.model_config.transducer.joiner = joiner.c_str();
  c.model_config.tokens = tokens.c_str();
  c.model_config.num_threads = recognizer_threads();
  c.model_config.provider = "cpu";
  c.model_config.model_type = "nemo_transducer";
  c.decoding_method = "greedy_search";
  const sherpa::OfflineRecognizer* r = api.create_recognizer(&c);
  if (r == nullptr) {
    throw Error(kInitError, Error(fmt::format("sherpa-onnx could not load the model in {}", folder.string())));
  }
  return std::make_unique<SherpaRecognizer>(api, r);
}

namespace {

bool digests_pinned() {
  return std::all_of(models::parakeet_files.begin(), models::parakeet_files.end(),
                     [](const models::BuiltinFile& f) { return !f.sha256.empty(); });
}

// Whether the engine can reach a recognizer: the library loads and the
// model files can be checked. Throws the init error over why not.
void require_runnable() {
  (void)library();
  if (!digests_pinned()) {
    // No download could pass its check, so none is started.
    throw Error(kInitError, Error("this build has no pinned digests for the Parakeet model files"));
  }
}

// Turns the exception into a yes or no for callers that can choose another route; prepare calls
// require_runnable itself when it wants the reason.
bool runnable() {
  try {
    require_runnable();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::unique_ptr<Recognizer> make_builtin_recognizer(const fs::path& folder) {
  // Load the library before anything is fetched: no model download for an
  // engine that cannot run.
  require_runnable();
  // A damaged file can end the whole process inside the library, so only
  // files whose digests were just checked reach it.
  models::download_verified_files(std::string(models::PARAKEET_MODEL_ID), models::parakeet_download_items(folder),
                                  [](std::optional<double>) {});
  return open_recognizer(folder);
}

// Only "text" is required. Missing tokens leave an empty list and missing timestamps an empty
// optional; chunk_words rejects either one when the text is not blank. Parse errors, absent keys
// and wrong types all end in the same error with the chunk index.
ChunkResult read_result(std::string_view json, size_t index) {
  try {
    auto doc = nlohmann::json::parse(json);
    ChunkResult r;
    r.text = doc.at("text").get<std::string>();
    if (auto it = doc.find("tokens"); it != doc.end() && !it->is_null()) r.tokens = it->get<std::vector<std::string>>();
    r.timestamps = float_list(doc, "timestamps");
    r.durations = float_list(doc, "durations");
    return r;
  } catch (const nlohmann::json::exception& e) {
    throw Error(fmt::format("Parakeet returned no result for chunk {}", index), Error(e.what()));
  }
}

// Token times count from the chunk's start, and adding the offset makes them absolute. With offset
// 30 and no durations, " he" at 0.4 and "llo" at 0.6 give 30.4 to 30.6 and 30.6 to 30.85, which
// merge into one word "hello" from 30.4 to 30.85.
std::vector<Word> chunk_words(const ChunkResult& result, double offset, double length) {
  std::vector<Word> words;
  // Leaves before the timestamp checks, so a chunk without speech is no error.
  if (ascii::trimmed(result.text).empty()) return words;
  if (!result.timestamps) throw Error("Parakeet returned no token timestamps");
  const auto& ts = *result.timestamps;
  // Equal sizes are what allow the loop below to index both lists with the same i.
  if (ts.empty() || ts.size() != result.tokens.size()) throw Error("Parakeet returned malformed token timestamps");
  const double chunk_end = offset + length;
  for (size_t i = 0; i < result.tokens.size(); ++i) {
    // Looks for the first later token that starts more than a millisecond after this one. Tokens
    // sharing a timestamp are passed over, as they would otherwise cut this token to zero length.
    // The last token is bounded by the chunk's length.
    double next = length;
    for (size_t j = i + 1; j < ts.size(); ++j) {
      if (ts[j] > ts[i] + 0.001f) {
        next = ts[j];
        break;
      }
    }
    const double start = std::clamp(offset + ts[i], offset, chunk_end);
    double duration = kDefaultDuration;
    // The index is checked for each token because the durations list, unlike the timestamps, may
    // be shorter than the token list.
    if (result.durations && i < result.durations->size() && (*result.durations)[i] > 0) {
      duration = (*result.durations)[i];
    }
    double end = std::min(start + duration, offset + next);
    // A start that was clamped up to the offset can lie after the next token's time, so the end is
    // raised to the start first and then held inside the chunk.
    end = std::min(std::max(end, start), chunk_end);

    const std::string& raw = result.tokens[i];
    const bool word_start = starts_word(raw);
    const std::string_view text = strip_markers(raw);
    // Tokens that are empty after stripping or begin with "<|" add no text, yet their timestamps
    // still limit the end of the token before them.
    if (text.empty() || (text.size() >= 2 && text.starts_with("<|"))) continue;
    // The first token kept in a chunk opens a word even without a marker, as there is nothing to
    // extend. A word cut by a chunk border therefore comes out as two.
    if (!word_start && !words.empty()) {
      words.back().text += text;
      words.back().end = end;
    } else {
      words.push_back(Word{start, end, std::string(text)});
    }
  }
  if (words.empty()) throw Error("Parakeet returned text without timed words");
  return words;
}

// Needs at least one word, since front and back are read unchecked; group_cues calls it only with
// a filled group.
Cue make_cue(const std::vector<Word>& words) {
  Cue cue;
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  cue.text = std::move(text);
  cue.start = words.front().start;
  cue.end = words.back().end;
  cue.words = words;
  return cue;
}

std::vector<Cue> group_cues(const std::vector<Word>& words) {
  std::vector<Cue> cues;
  std::vector<Word> group;
  for (const auto& w : words) {
    if (!group.empty()) {
      // With the last word ending at 4.0, a word starting at 4.9 opens a new cue and one starting
      // at 4.7 does not.
      const bool pause = w.start - group.back().end > 0.8;
      // Sentence ends count only once the group holds 35 words, and at 45 it is cut regardless.
      // The tests run before the new word is added, so that word starts the next cue and no cue
      // exceeds 45 words.
      const bool sentence = group.size() > 34 && ends_sentence(group.back().text);
      if (pause || sentence || group.size() > 44) {
        cues.push_back(make_cue(group));
        group.clear();
      }
    }
    group.push_back(w);
  }
  if (!group.empty()) cues.push_back(make_cue(group));
  return cues;
}

Transcript run_parakeet(const fs::path& folder, const AudioInput& input, const RunProgress& progress,
                        const RecognizerMaker& maker) {
  const DecodedAudio& audio = require_decoded(input);
  // Chunk offsets, lengths and the rate given to the recognizer all assume this rate; other audio
  // would get wrong times.
  if (audio.sample_rate != kSampleRate) throw Error("Parakeet requires 16 kHz audio");
  auto recognizer = maker ? maker(folder) : make_builtin_recognizer(folder);
  const std::span<const float> all(audio.samples);
  const size_t total = all.size();
  Transcript t;
  for (size_t i = 0, at = 0; at < total; ++i, at += kChunkSamples) {
    check_stop();
    const auto chunk = all.subspan(at, std::min(kChunkSamples, total - at));
    // The offset advances by 30 s per chunk while the position advances by kChunkSamples, so that
    // constant has to equal 480000 samples at 16 kHz. The third chunk, i = 2, starts at 60 s.
    const double offset = static_cast<double>(i) * 30.0;
    // Taken from the real chunk size, because the last chunk may be shorter and its words must not
    // end after the audio.
    const double length = static_cast<double>(chunk.size()) / kSampleRate;
    const ChunkResult result = read_result(recognizer->decode(chunk), i);
    if (!ascii::trimmed(result.text).empty()) {
      // Grouping is done per chunk, so a cue never spans two chunks.
      auto cues = group_cues(chunk_words(result, offset, length));
      t.cues.insert(t.cues.end(), std::make_move_iterator(cues.begin()), std::make_move_iterator(cues.end()));
    }
    if (progress) progress(static_cast<double>(std::min(total, at + kChunkSamples)) / static_cast<double>(total));
  }
  // Empty audio ends here too, as the loop then never runs.
  if (t.cues.empty()) throw Error("Parakeet returned no timed speech");
  t.audio_duration = static_cast<double>(total) / kSampleRate;
  return t;
}

namespace {

// Keeps the settings and the optional recognizer maker for both routes. transcribe records the
// route in use_parakeet and name reads it, so the reported name follows the current or latest run.
class LocalParakeetEngine final : public Transcriber {
 public:
  LocalParakeetEngine(LocalEngine engine, RecognizerMaker maker)
      : engine_(std::move(engine)), maker_(std::move(maker)) {}

  std::string name() const override {
    return engine_.use_parakeet ? std::string(kModelId) : shellout::whisper_label(engine_);
  }

  void check() const override {
    const bool have_cli = models::find_whisper_cli().has_value();
    if (engine_.language && supports_language(*engine_.language)) return;
    // With no language set, Parakeet is the route when it is forced or when whisper-cli is absent.
    // Only languages and programs are judged here, not whether the recognizer library loads.
    if (!engine_.language && (!have_cli || engine_.force_parakeet)) return;
    if (models::find_whisper_cli()) return;
    throw UnsupportedLanguage(engine_.language.value_or("auto"));
  }

  void prepare(const PrepareProgress& progress) const override {
    const bool have_cli = models::find_whisper_cli().has_value();
    auto listener = [&](std::optional<double> f) {
      if (progress) progress(ModelProgress{ModelProgress::Download{f}});
    };
    if (!engine_.language && have_cli && !engine_.force_parakeet) {
      // The vote has not been held yet, so the tiny model and the whisper model are fetched. If
      // the vote then picks Parakeet, the built-in recognizer maker fetches that model's files
      // during the run.
      models::ensure_whisper_model(models::models_dir(), "ggml-tiny", listener);
      (void)shellout::resolve_whisper_model(engine_, &progress);
    } else if (engine_.language && !supports_language(*engine_.language)) {
      (void)shellout::resolve_whisper_model(engine_, &progress);
    } else if (maker_ || runnable()) {
      // With a maker supplied, the library and digest tests are skipped, because run_parakeet will
      // not use the built-in recognizer.
      models::ensure_parakeet_files(models::models_dir(), listener);
    } else if (have_cli) {
      // The recognizer cannot be reached here, so the run goes to
      // whisper-cli: fetch its model rather than files nothing can use.
      (void)shellout::resolve_whisper_model(engine_, &progress);
    } else {
      // Nothing can run: say so before any audio or model is fetched.
      require_runnable();
    }
  }

  std::vector<std::string> fetch_notes() const override {
    LocalFetchFacts facts = local_fetch_facts(engine_);
    // Loading the library is only worth it when something is missing.
    if (facts.parakeet || facts.whisper) facts.parakeet_runs = maker_ || runnable();
    return local_fetch_notes(facts);
  }

  Transcript transcribe(const AudioInput& input, const RunProgress& progress) const override {
    const bool have_cli = models::find_whisper_cli().has_value();
    std::optional<langvote::Vote> vote;
    if (!engine_.language && have_cli && !engine_.force_parakeet) {
      const DecodedAudio& audio = require_decoded(input);
      try {
        vote = langvote::vote_language(audio, true);
      } catch (const JobCancelled&) {
        // Has to pass the general handler below, which would otherwise swallow the cancellation
        // and go on to a full transcription.
        throw;
      } catch (const std::exception&) {
        // A failed vote counts as no result.
      }
    }
    // A set language decides by whether it is supported, and otherwise the vote's language does.
    // With neither, Parakeet runs only if forced or if whisper-cli is absent, so a failed vote
    // leads to whisper-cli.
    bool use = false;
    if (engine_.language && supports_language(*engine_.language)) {
      use = true;
    } else if (!engine_.language && vote) {
      use = supports_language(vote->language);
    } else if (!engine_.language) {
      use = engine_.force_parakeet || !have_cli;
    }
    std::optional<std::string> effective = engine_.language;
    if (!effective && vote) effective = normalize_language_tag(vote->language);
    if (!use && !have_cli) throw UnsupportedLanguage(effective.value_or("auto"));

    std::optional<Transcript> t;
    if (use) {
      // Set before the run starts, so that name already gives the right label while chunks are
      // being decoded.
      engine_.use_parakeet = true;
      try {
        t = run_parakeet(models::parakeet_model_dir(models::models_dir()), input, progress, maker_);
      } catch (const JobCancelled&) {
        throw;
      } catch (const std::exception& e) {
        // Without whisper-cli there is no second route, so the original error goes to the caller.
        // Otherwise whisper-cli starts again from the full input, and the caller's progress may
        // fall back.
        if (!have_cli) throw;
        log::warn(kLogTarget, "Parakeet failed; trying whisper-cli", {{"error", std::string(e.what())}});
        engine_.use_parakeet = false;
      }
    } else {
      engine_.use_parakeet = false;
    }
    if (!t) {
      WhisperCli record = shellout::resolve_whisper_model(engine_, nullptr);
      // A set or voted language is handed on to whisper-cli; with neither, the record keeps what
      // resolve_whisper_model put there.
      if (effective) record.language = normalize_language_tag(*effective);
      t = shellout::run_whisper_cli(record, input, progress);
    }
    // A language reported by the run itself takes precedence over the set or voted one.
    if (!t->language) t->language = effective;
    if (vote) {
      t->detected_language = normalize_language_tag(vote->language);
      t->language_confidence = vote->probability;
    }
    // The explicit move is needed because the function returns the optional's content; a plain
    // return of *t would copy all cues.
    return std::move(*t);
  }

 private:
  LocalEngine engine_;
  RecognizerMaker maker_;
};

}  // namespace

// An empty maker selects make_builtin_recognizer, which verifies the model files before opening
// them.
std::unique_ptr<Transcriber> make_local_engine(LocalEngine engine, RecognizerMaker maker) {
  return std::make_unique<LocalParakeetEngine>(std::move(engine), std::move(maker));
}

}  // namespace quillfen::transcribe::parakeet
