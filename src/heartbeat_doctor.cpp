// The self-checks the heartbeat and the remote `doctor` command report.
#include <fmt/format.h>

#include "config_runtime.h"
#include "device.h"
#include "processing.h"
#include "transcribe/engine.h"

namespace quillfen::heartbeat {

namespace {

// A failure's own message followed by each cause, each after ": ".
std::string full_text(const std::exception& e) { return e.what(); }

// A failure's own message without its causes.
std::string own_message(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->top();
  return e.what();
}

DoctorCheck account_check(const config::Config& config) {
  try {
    const device::DeviceClient client = device::client_for_pairing(config);
    device::check_capabilities(client);
    return {"at least one registered device grants `transcripts`", "account", "pass"};
  } catch (const std::exception& e) {
    return {full_text(e), "account", "fail"};
  }
}

DoctorCheck speech_check(const config::Config& config, const EngineFactory& make_engine) {
  const std::string backend = config.effective_backend();
  const processing::Processing settings = processing::load_settings(config.data_dir);
  std::optional<std::string> model;
  if (settings.transcription.provider == "local") model = settings.transcription.model;
  std::unique_ptr<transcribe::Transcriber> engine;
  try {
    engine = make_engine(backend, model, std::nullopt);
  } catch (const std::exception& e) {
    return {own_message(e), "speech_backend", "fail"};
  }
  try {
    engine->check();
  } catch (const std::exception& e) {
    return {fmt::format("{} — {}", backend, own_message(e)), "speech_backend", "fail"};
  }
  return {fmt::format("{} ready", engine->name()), "speech_backend", "pass"};
}

}  // namespace

std::vector<DoctorCheck> doctor_checks(const config::Config& config, const EngineFactory& make_engine) {
  std::vector<DoctorCheck> checks;
  checks.push_back(account_check(config));
  checks.push_back(speech_check(config, make_engine));
  return checks;
}

std::vector<DoctorCheck> doctor_checks(const config::Config& config) {
  return doctor_checks(config, [](std::string_view name, const std::optional<std::string>& model,
                                  const std::optional<std::string>& language) {
    return transcribe::make_transcriber(name, model, language);
  });
}

nlohmann::json doctor_check_to_json(const DoctorCheck& check) { return json::to_value(check); }

}  // namespace quillfen::heartbeat
