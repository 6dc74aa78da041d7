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
