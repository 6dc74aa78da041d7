#include "transcribe/engine.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "language.h"
#include "models.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "transcribe/parakeet.h"
#include "transcribe/routed.h"
#include "transcribe/shellout.h"

namespace quillfen::transcribe {

namespace {

// The "whisper" engine: a LocalEngine that runs whisper-cli with the best
// installed model, fetching the default one when none is.
class WhisperEngine final : public Transcriber {
 public:
  explicit WhisperEngine(LocalEngine engine) : engine_(std::move(engine)) {}
  std::string name() const override { return shellout::whisper_engine_name(engine_); }
  void check() const override { shellout::whisper_check(); }
  void prepare(const PrepareProgress& progress) const override { shellout::whisper_prepare(engine_, progress); }
  std::vector<std::string> fetch_notes() const override {
    LocalFetchFacts facts = local_fetch_facts(engine_);
    facts.whisper_only = true;
    return local_fetch_notes(facts);
  }
  Transcript transcribe(const AudioInput& input, const RunProgress& progress) const override {
    return shellout::transcribe_whisper(engine_, input, progress);
  }

 private:
  LocalEngine engine_;
};

class WhisperCliEngine final : public Transcriber {
 public:
  explicit WhisperCliEngine(WhisperCli record) : record_(std::move(record)) {}
  std::string name() const override { return shellout::whisper_cli_name(record_); }
  void check() const override { shellout::whisper_cli_check(record_); }
  void prepare(const PrepareProgress&) const override {}
  Transcript transcribe(const AudioInput& input, const RunProgress& progress) const override {
    return shellout::run_whisper_cli(record_, input, progress);
  }

 private:
  WhisperCli record_;
};

}  // namespace

namespace {

std::string fetch_clause(std::string_view who, const PendingFetch& fetch) {
  return fmt::format("{} first fetch {} ({})", who, fetch.what, models::size_text(fetch.bytes));
}

// The Whisper model, and the vote's model when those jobs' language is unknown.
std::string whisper_and_tiny_clause(std::string_view who, const PendingFetch& whisper, const PendingFetch& tiny) {
  return fmt::format("{}, and {} ({}) when their language is unknown", fetch_clause(who, whisper), tiny.what,
                     models::size_text(tiny.bytes));
}

// Whisper-cli runs for every job: its model, and the vote's model for jobs
// of unknown language unless those go to Parakeet.
void whisper_road(std::vector<std::string>& out, std::string_view who, const LocalFetchFacts& f, bool votes) {
  if (f.whisper && f.tiny && votes) {
    out.push_back(whisper_and_tiny_clause(who, *f.whisper, *f.tiny));
  } else if (f.whisper) {
    out.push_back(fetch_clause(who, *f.whisper));
  } else if (f.tiny && votes) {
    out.push_back(fetch_clause("jobs of unknown language", *f.tiny));
  }
}

}  // namespace

std::vector<std::string> local_fetch_notes(const LocalFetchFacts& f) {
  std::vector<std::string> out;
  if (f.whisper_only) {
    if (f.have_cli && f.whisper) out.push_back(fetch_clause("jobs", *f.whisper));
    return out;
  }
  if (f.language) {
    // One road for every job of this engine.
    if (parakeet::supports_language(*f.language)) {
      if (f.parakeet_runs && f.parakeet) out.push_back(fetch_clause("jobs", *f.parakeet));
      if (!f.parakeet_runs && f.have_cli && f.whisper) out.push_back(fetch_clause("jobs", *f.whisper));
    } else if (f.have_cli && f.whisper) {
      out.push_back(fetch_clause("jobs", *f.whisper));
    }
    return out;
  }
  if (!f.have_cli) {
    // Every job that can run here runs on Parakeet; where the recognizer
    // cannot be reached nothing is fetched (the job fails before that).
    if (f.parakeet_runs && f.parakeet) out.push_back(fetch_clause("jobs", *f.parakeet));
    return out;
  }
  if (!f.parakeet_runs) {
    // Parakeet's road falls back to whisper-cli before fetching its files.
    whisper_road(out, "jobs", f, !f.force_parakeet);
    return out;
  }
  if (f.parakeet) {
    out.push_back(fetch_clause(f.force_parakeet ? "jobs in a Parakeet language or of unknown language"
                                                : "jobs in a Parakeet language",
                               *f.parakeet));
  }
  whisper_road(out, f.force_parakeet ? "jobs in other languages" : "other jobs", f, !f.force_parakeet);
  return out;
}

LocalFetchFacts local_fetch_facts(const LocalEngine& engine) {
  LocalFetchFacts facts;
  facts.have_cli = models::find_whisper_cli().has_value();
  facts.force_parakeet = engine.force_parakeet;
  facts.language = engine.language;
  const std::filesystem::path models = models::models_dir();

  // Complete means the catalog size exactly, as "installed" does.
  const std::filesystem::path folder = models::parakeet_model_dir(models);
  std::uint64_t count = 0, bytes = 0;
  for (const auto& row : models::parakeet_files) {
    if (models::regular_file_size(folder / std::string(row.name)) == row.size) continue;
    ++count;
    bytes += row.size;
  }
  if (count > 0) facts.parakeet = PendingFetch{fmt::format("its {} file{}", count, count == 1 ? "" : "s"), bytes};

  auto missing = [&](std::string_view id) -> std::optional<PendingFetch> {
    for (const auto& row : models::BUILTIN_WHISPER_MODELS) {
      if (row.id != id) continue;
      if (models::regular_file_size(models / std::string(row.file)) == row.size) return std::nullopt;
      return PendingFetch{std::string(row.id), row.size};
    }
    return std::nullopt;
  };
  // Only the default setting fetches a model; a named one must already be there.
  if (engine.model == "default" && !models::best_multilingual_whisper_model(models))
    facts.whisper = missing(models::default_whisper_model());
  facts.tiny = missing("ggml-tiny");
  return facts;
}

std::vector<std::string> compiled_engines() { return {"whisper-cli", "auto", "parakeet", "whisper", "routed"}; }

std::string compiled_engines_text() {
  // JSON string syntax is the quoted form the texts show.
  std::vector<std::string> quoted;
  for (const auto& n : compiled_engines()) quoted.push_back(nlohmann::json(n).dump());
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

std::unique_ptr<Transcriber> whisper_cli_engine(WhisperCli record) {
  return std::make_unique<WhisperCliEngine>(std::move(record));
}

std::string default_engine() { return "auto"; }

void local_engine_config(LocalEngine& engine, const std::optional<std::string>& language, bool force) {
  engine.language = language ? normalize_language_tag(*language) : std::nullopt;
  engine.force_parakeet = force;
  const bool have_cli = models::find_whisper_cli().has_value();
  engine.use_parakeet = engine.language ? parakeet::supports_language(*engine.language) : (force || !have_cli);
}

const DecodedAudio& require_decoded(const AudioInput& input) {
  if (const DecodedAudio* audio = input.audio()) return *audio;
  throw Error(fmt::format("this backend wants decoded audio, got the file {}",
                          std::get<std::filesystem::path>(input.value).string()));
}

std::unique_ptr<Transcriber> make_transcriber(std::string_view name, const std::optional<std::string>& model,
                                              const std::optional<std::string>& language) {
  if (name == "auto" || name == "parakeet") {
    LocalEngine engine;
    engine.model = model.value_or("default");
    local_engine_config(engine, language, name == "parakeet");
    return parakeet::make_local_engine(std::move(engine));
  }
  if (name == "whisper") {
    LocalEngine engine;
    engine.model = model.value_or("default");
    local_engine_config(engine, language, false);
    return std::make_unique<WhisperEngine>(std::move(engine));
  }
  if (name == "whisper-cli") {
    WhisperCli record = shellout::whisper_cli_settings(model.value_or("default"));
    if (language) record.language = normalize_language_tag(*language);
    return std::make_unique<WhisperCliEngine>(std::move(record));
  }
  if (name == "routed") return routed::make_engine(routed::new_engine(language, model));
  throw Error(fmt::format("no transcriber {} in this build; compiled: {}", nlohmann::json(std::string(name)).dump(),
                          compiled_engines_text()));
}

std::unique_ptr<Transcriber> open_transcriber(std::string_view name, const std::optional<std::string>& model,
                                              const std::optional<std::string>& language,
                                              const PrepareProgress& progress) {
  auto engine = make_transcriber(name, model, language);
  engine->check();
  engine->prepare(progress);
  return engine;
}

}  // namespace quillfen::transcribe

namespace quillfen::transcribe::parakeet {

bool supports_language(std::string_view language) {
  static constexpr std::array<std::string_view, 25> kCodes = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr",
                                                              "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt",
                                                              "ro", "sk", "sl", "es", "sv", "ru", "uk"};
  const std::string tag = ascii::lowered(ascii::trimmed(language));
  auto primary = tag.substr(0, tag.find_first_of("-_"));
  if (primary.size() > 3 && tag.find_first_of("-_") == std::string::npos) {
    // An English language name ("French") maps to its code.
    auto normalised = language_tag_or_none(language);
    if (!normalised) return false;
    primary = *normalised;
  }
  return std::find(kCodes.begin(), kCodes.end(), primary) != kCodes.end();
}

}  // namespace quillfen::transcribe::parakeet
