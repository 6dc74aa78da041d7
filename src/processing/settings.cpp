#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/os.h"
#include "processing.h"
#include "remote_config_store.h"

namespace quillfen::processing {

namespace fs = std::filesystem;

namespace {

// The presets predate the sponsor-chapter and repeat tunables: their policy
// has thirteen keys and the reader fills in the rest with its per-key
// defaults (no sponsor chapter patterns, no sponsor chapter boost).
constexpr std::string_view kBundledPresets = R"({
  "providers": [],
  "transcription": {"provider": "local", "model": "default", "params": {}},
  "classification": {"provider": "local", "model": "heuristics", "params": {}},
  "diarization": {"provider": "local", "model": "pyannote-titanet-small", "params": {}},
  "classificationPolicy": {
    "version": "tavro-segments-16",
    "skippableConfidence": 0.8,
    "mergeGapSeconds": 6.0,
    "boundarySearchSeconds": 2.0,
    "recurrenceBoost": 0.08,
    "acousticBoost": 0.05,
    "speakerBoost": 0.03,
    "loudnessJumpDb": 6.0,
    "musicFluxThreshold": 0.55,
    "teaseMaxSeconds": 18.0,
    "maxSponsorReadSeconds": 600.0,
    "explicitSponsorConfidence": 0.85,
    "classificationWindowOverlapSeconds": 20.0
  }
})";

}  // namespace

Processing deserialize_processing(std::string_view text) { return json::read<Processing>(text); }

Processing bundled_presets() {
  try {
    return deserialize_processing(kBundledPresets);
  } catch (const std::exception&) {
    std::fputs("bundled processing presets\n", stderr);
    std::abort();
  }
}

Processing load_settings(const fs::path& data_dir) {
  try {
    if (auto remote = remote_config::competing_section(data_dir, kSettingsFile, &RemoteConfig::processing)) {
      try {
        validate(*remote);
        return std::move(*remote);
      } catch (const Error&) {
        // An invalid section is passed over as if the account had sent none.
      }
    }
    if (auto text = os::read_file_if_readable(data_dir / kSettingsFile)) {
      try {
        return deserialize_processing(*text);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return bundled_presets();
}

void save_settings(const fs::path& data_dir, const Processing& settings) {
  validate(settings);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw os::io_error(ec);
  os::write_file_atomic(data_dir / kSettingsFile, serialize_processing(settings));
}

}  // namespace quillfen::processing
