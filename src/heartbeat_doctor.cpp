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

// `failure`'s text by `text`; null gives "".
std::string failure_text(const std::exception_ptr& failure, std::string (*text)(const std::exception&)) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return text(e);
  } catch (...) {
    return "an unknown failure";
  }
  return "";
}

DoctorCheck account_check(const config::Config& config) {
  if (auto failure = check_pairing(config)) return {failure_text(failure, full_text), "account", "fail"};
  return {"at least one registered device grants `transcripts`", "account", "pass"};
}

DoctorCheck speech_check(const config::Config& config, const EngineFactory& make_engine) {
  const EngineReadiness engine = check_engine(config, make_engine);
  if (engine.build_failure) return {failure_text(engine.build_failure, own_message), "speech_backend", "fail"};
  if (engine.check_failure) {
    return {fmt::format("{} — {}", engine.backend, failure_text(engine.check_failure, own_message)), "speech_backend",
            "fail"};
  }
  return {fmt::format("{} ready", engine.name), "speech_backend", "pass"};
}

}  // namespace

EngineFactory engine_factory() {
  return [](std::string_view name, const std::optional<std::string>& model, const std::optional<std::string>& language) {
    return transcribe::make_transcriber(name, model, language);
  };
}

std::exception_ptr check_pairing(const config::Config& config) {
  try {
    device::check_capabilities(device::client_for_pairing(config));
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

EngineReadiness check_engine(const config::Config& config, const EngineFactory& make_engine) {
  return check_engine(config, make_engine, config.effective_backend());
}

EngineReadiness check_engine(const config::Config& config, const EngineFactory& make_engine,
                             const std::string& backend) {
  return check_engine(config.data_dir, make_engine, backend);
}

EngineReadiness check_engine(const std::filesystem::path& data_dir, const EngineFactory& make_engine,
                             const std::string& backend) {
  EngineReadiness out;
  out.backend = backend;
  std::optional<std::string> model;
  try {
    const processing::Processing settings = processing::load_settings(data_dir);
    if (settings.transcription.provider == "local") model = settings.transcription.model;
  } catch (const std::exception&) {
    // Unreadable processing settings leave the engine's own default model.
  }
  std::unique_ptr<transcribe::Transcriber> engine;
  try {
    engine = make_engine(out.backend, model, std::nullopt);
    out.name = engine->name();
  } catch (...) {
    out.build_failure = std::current_exception();
    return out;
  }
  try {
    engine->check();
  } catch (...) {
    out.check_failure = std::current_exception();
    return out;
  }
  try {
    out.fetches = engine->fetch_notes();
  } catch (const std::exception&) {
    // What cannot be looked at now is found by the job itself.
  }
  return out;
}

std::string EngineReadiness::reason() const {
  if (build_failure) return failure_text(build_failure, own_message);
  if (check_failure) return failure_text(check_failure, own_message);
  return "";
}

std::string EngineReadiness::detail() const {
  if (!ready()) return reason();
  std::string text = name;
  for (const auto& fetch : fetches) text += "; " + fetch;
  return text;
}

std::vector<DoctorCheck> doctor_checks(const config::Config& config, const EngineFactory& make_engine) {
  std::vector<DoctorCheck> checks;
  checks.push_back(account_check(config));
  checks.push_back(speech_check(config, make_engine));
  return checks;
}

std::vector<DoctorCheck> doctor_checks(const config::Config& config) { return doctor_checks(config, engine_factory()); }

nlohmann::json doctor_check_to_json(const DoctorCheck& check) { return json::to_value(check); }

}  // namespace quillfen::heartbeat
